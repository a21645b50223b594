/** @file
  The boot manager's checkpoints and the records it shares with the
  firmware's handler lists.

  The boot manager (BDS) announces named stages of its work by installing a
  protocol under the checkpoint's GUID; the interface is the checkpoint's
  data. Handlers registered on the first board variant are protocol-notify
  events on that GUID. On the second variant the boot manager also walks the
  checkpoint records ("VPCH") of the shared handler lists, priority by
  priority, in the boot-service database and in the SMM database.

  The record offsets are fixed: separately built images and the boot manager
  share the lists.
**/
#ifndef FIRMWARE_PROTOCOL_BDS_CHECKPOINT_H_
#define FIRMWARE_PROTOCOL_BDS_CHECKPOINT_H_

#include <Uefi.h>

#define BDS_CP_READY_TO_BOOT_BEFORE_GUID \
  { 0x463EE173, 0x1485, 0x4749, { 0xB7, 0x82, 0x91, 0x30, 0xDD, 0xF2, 0x2E, 0xAA } }
#define BDS_CP_EXIT_BOOT_SERVICES_BEFORE_GUID \
  { 0x1DD55B9D, 0x3E0C, 0x41B1, { 0xB0, 0xCF, 0x5B, 0xFD, 0x70, 0xB5, 0xC2, 0x12 } }
#define BDS_CP_END_OF_BDS_BOOT_SELECTION_GUID \
  { 0xC9C83B9B, 0x81E7, 0x4D76, { 0xA3, 0x5F, 0x06, 0x8B, 0xC0, 0xCB, 0x97, 0xAE } }
/// The stage at which the BIOS protection is armed (ahead of the boot selection).
#define BIOS_PROTECT_CHECKPOINT_GUID \
  { 0xD74EF78E, 0xC75B, 0x4786, { 0xBA, 0x79, 0xD2, 0xC2, 0xB6, 0x72, 0x52, 0x50 } }

/// First variant: the shared list of "VBCP" handler records (a LIST_ENTRY head).
#define CHECKPOINT_LIST_PROTOCOL_GUID \
  { 0xD1D417D5, 0x5264, 0x4369, { 0xA3, 0x83, 0xF5, 0xF3, 0xC6, 0x19, 0x49, 0x28 } }
/// Second variant: the shared list of "VPCH" checkpoint records (a LIST_ENTRY head),
/// one in the boot-service database and one in the SMM database.
#define CP_HANDLER_LIST_PROTOCOL_GUID \
  { 0xF4540D21, 0x18C6, 0x4E74, { 0xBC, 0x2D, 0x3C, 0x6F, 0xA0, 0x8D, 0x8B, 0xC6 } }

extern EFI_GUID  gBdsCpReadyToBootBeforeGuid;
extern EFI_GUID  gBdsCpExitBootServicesBeforeGuid;
extern EFI_GUID  gBdsCpEndOfBdsBootSelectionGuid;
extern EFI_GUID  gBiosProtectCheckpointGuid;
extern EFI_GUID  gCheckpointListProtocolGuid;
extern EFI_GUID  gCpHandlerListProtocolGuid;

#define BDS_CP_HANDLER_SIGNATURE     SIGNATURE_32 ('V', 'B', 'C', 'P')
#define BDS_CP_CHECKPOINT_SIGNATURE  SIGNATURE_32 ('V', 'P', 'C', 'H')
#define BDS_CP_PRIORITY_SIGNATURE    SIGNATURE_32 ('V', 'P', 'C', 'P')

/// The priorities of the second variant's lists, in walking order (list index 0 to 4).
#define BDS_CP_PRIORITY_COUNT  5
#define BDS_CP_PRIORITIES      { 16, 9, 8, 7, 6 }

/// The offsets below are those of the 64-bit DXE build.

///
/// First variant: one handler registration (48 bytes).
///
typedef struct {
  UINT32        Signature;          ///< "VBCP"
  UINT32        Reserved;
  LIST_ENTRY    Link;               ///< in the shared list
  EFI_GUID      Checkpoint;
  EFI_EVENT     Event;              ///< protocol-notify event on Checkpoint
} BDS_CP_HANDLER_RECORD;

///
/// Second variant: one checkpoint and its handlers by priority (224 bytes).
///
typedef struct {
  UINT32        Signature;          ///< "VPCH"
  UINT32        Reserved;
  LIST_ENTRY    Link;               ///< in the shared list
  LIST_ENTRY    HandlerList[BDS_CP_PRIORITY_COUNT];
  LIST_ENTRY    PendingList[BDS_CP_PRIORITY_COUNT];  ///< handlers still to run while the checkpoint is dispatched
  UINT64        TriggerCount;       ///< non-zero once the boot manager has triggered the checkpoint
  UINT32        CurrentTpl;         ///< the priority being dispatched, 0 when idle
  EFI_GUID      Checkpoint;
  UINT8         Reserved2[12];
} BDS_CP_CHECKPOINT_RECORD;

///
/// Second variant: one handler (96 bytes; the handle returned to the registrar).
///
typedef struct {
  UINT32            Signature;      ///< "VPCP"
  UINT32            Reserved;
  LIST_ENTRY        Link;           ///< in HandlerList[index of Tpl]
  LIST_ENTRY        PendingLink;    ///< in PendingList[index of Tpl]
  EFI_GUID          Checkpoint;
  UINT32            Tpl;
  UINT32            Reserved2;
  EFI_EVENT_NOTIFY  Handler;
  CONST CHAR8       *HandlerName;
  CONST CHAR8       *FunctionName;
  CONST CHAR8       *FileName;
} BDS_CP_PRIORITY_HANDLER_RECORD;

static_assert (sizeof (VOID *) != 8 || sizeof (BDS_CP_HANDLER_RECORD) == 48, "VBCP record size");
static_assert (sizeof (VOID *) != 8 || __builtin_offsetof (BDS_CP_HANDLER_RECORD, Event) == 40, "VBCP event");
static_assert (sizeof (VOID *) != 8 || sizeof (BDS_CP_CHECKPOINT_RECORD) == 224, "VPCH record size");
static_assert (sizeof (VOID *) != 8 || __builtin_offsetof (BDS_CP_CHECKPOINT_RECORD, HandlerList) == 24, "VPCH handler lists");
static_assert (sizeof (VOID *) != 8 || __builtin_offsetof (BDS_CP_CHECKPOINT_RECORD, PendingList) == 104, "VPCH pending lists");
static_assert (sizeof (VOID *) != 8 || __builtin_offsetof (BDS_CP_CHECKPOINT_RECORD, TriggerCount) == 184, "VPCH trigger count");
static_assert (sizeof (VOID *) != 8 || __builtin_offsetof (BDS_CP_CHECKPOINT_RECORD, CurrentTpl) == 192, "VPCH current priority");
static_assert (sizeof (VOID *) != 8 || __builtin_offsetof (BDS_CP_CHECKPOINT_RECORD, Checkpoint) == 196, "VPCH checkpoint");
static_assert (sizeof (VOID *) != 8 || sizeof (BDS_CP_PRIORITY_HANDLER_RECORD) == 96, "VPCP record size");
static_assert (sizeof (VOID *) != 8 || __builtin_offsetof (BDS_CP_PRIORITY_HANDLER_RECORD, PendingLink) == 24, "VPCP pending link");
static_assert (sizeof (VOID *) != 8 || __builtin_offsetof (BDS_CP_PRIORITY_HANDLER_RECORD, Tpl) == 56, "VPCP priority");
static_assert (sizeof (VOID *) != 8 || __builtin_offsetof (BDS_CP_PRIORITY_HANDLER_RECORD, Handler) == 64, "VPCP handler");
static_assert (sizeof (VOID *) != 8 || __builtin_offsetof (BDS_CP_PRIORITY_HANDLER_RECORD, FileName) == 88, "VPCP file name");

///
/// The boot manager's record of one boot option ("VBLO"), linked into its
/// option list. Offsets 0, 8, 24, 104 and 112 are fixed (readers outside the
/// boot manager use them); the rest is the boot manager's own.
///
#define BDS_BOOT_OPTION_SIGNATURE  SIGNATURE_32 ('V', 'B', 'L', 'O')

typedef struct {
  UINT32                    Signature;        ///< "VBLO"
  UINT16                    OptionNumber;     ///< the #### of its "Boot####" variable
  UINT16                    Reserved;
  LIST_ENTRY                Link;
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath;
  UINT32                    Attributes;       ///< LOAD_OPTION_* of the variable
  UINT32                    Reserved2;
  CHAR16                    *Description;
  UINT8                     Reserved3[56];
  CHAR16                    *Text;            ///< the text that name rules compare
  VOID                      *LoadOptions;     ///< legacy option: BBS_TABLE (69 bytes) then the UINT16 BBS index
  UINT32                    LoadOptionsSize;
  UINT32                    Reserved4;
} BDS_BOOT_OPTION;

static_assert (sizeof (VOID *) != 8 || __builtin_offsetof (BDS_BOOT_OPTION, Link) == 8, "VBLO link");
static_assert (sizeof (VOID *) != 8 || __builtin_offsetof (BDS_BOOT_OPTION, DevicePath) == 24, "VBLO device path");
static_assert (sizeof (VOID *) != 8 || __builtin_offsetof (BDS_BOOT_OPTION, Text) == 104, "VBLO text");
static_assert (sizeof (VOID *) != 8 || __builtin_offsetof (BDS_BOOT_OPTION, LoadOptions) == 112, "VBLO load options");

///
/// The data the boot manager installs under each checkpoint GUID.
///
typedef struct {
  UINT32           Checkpoint;        ///< BDS_CP_STAGE_*
  UINT32           Trigger;           ///< 1 for the first trigger of this checkpoint in this boot
  UINT16           BootOptionNumber;  ///< the option being booted (0xFFFF: none yet)
  UINT16           Reserved[3];
  BDS_BOOT_OPTION  *BootOption;       ///< its record (NULL: none yet)
  LIST_ENTRY       *BootOptionList;   ///< the boot manager's option list, in boot order
} BDS_CP_DATA;

#define BDS_CP_STAGE_BIOS_PROTECT                1
#define BDS_CP_STAGE_END_OF_BDS_BOOT_SELECTION   2
#define BDS_CP_STAGE_READY_TO_BOOT_BEFORE        3
#define BDS_CP_STAGE_EXIT_BOOT_SERVICES_BEFORE   4

///
/// The boot manager's services: member 0 hands out its option list head.
///
#define BDS_SERVICES_PROTOCOL_GUID \
  { 0x2A1E7CD0, 0x5D1B, 0x4F53, { 0x9E, 0x64, 0x0B, 0x35, 0x57, 0xC2, 0x1D, 0x80 } }

typedef struct _BDS_SERVICES_PROTOCOL BDS_SERVICES_PROTOCOL;
typedef EFI_STATUS (EFIAPI *BDS_SERVICES_GET_BOOT_LIST)(IN BDS_SERVICES_PROTOCOL *This, OUT LIST_ENTRY **BootList);
struct _BDS_SERVICES_PROTOCOL {
  BDS_SERVICES_GET_BOOT_LIST  GetBootList;
};

extern EFI_GUID  gBdsServicesProtocolGuid;

///
/// The sorter of the boot options (called without an interface pointer).
///
#define BOOT_ORDER_RULE_PROTOCOL_GUID \
  { 0x3CF76034, 0x5042, 0x4C98, { 0x90, 0x30, 0x1E, 0x12, 0xC5, 0x68, 0x1E, 0x78 } }

typedef EFI_STATUS (EFIAPI *BOOT_ORDER_RULE_SORT_BOOT_OPTIONS)(IN OUT LIST_ENTRY **BootOptionList, OUT UINTN *OptionCount);

typedef struct {
  BOOT_ORDER_RULE_SORT_BOOT_OPTIONS  SortBootOptions;
  VOID                               *Reserved;
} BOOT_ORDER_RULE_PROTOCOL;

extern EFI_GUID  gBootOrderRuleProtocolGuid;

#endif // FIRMWARE_PROTOCOL_BDS_CHECKPOINT_H_
