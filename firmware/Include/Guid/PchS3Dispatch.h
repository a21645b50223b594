/** @file
  The PCH S3 dispatch block and its HOBs: the PCH initialisation in DXE
  records settings to make again on an S3 resume as dispatch items in a block
  in SMRAM; the PCH S3 dispatch PEIM copies the block into its data HOB and
  executes one item per call from the boot script.

  The block starts on a 4 KiB boundary of SMRAM with its signature GUID.
**/
#ifndef FIRMWARE_GUID_PCH_S3_DISPATCH_H_
#define FIRMWARE_GUID_PCH_S3_DISPATCH_H_

#include <Uefi.h>

/// Signature of the dispatch block (its first 16 bytes).
#define PCH_S3_DISPATCH_DATA_GUID \
  { 0xd5beb067, 0xc08e, 0x40fb, { 0x8f, 0x27, 0x52, 0x00, 0xcf, 0xe4, 0x2c, 0x09 } }
/// GUID HOB of 28 bytes: the header, then UINT32 PchS3DispatchPeiEntry.
#define PCH_S3_ENTRY_HOB_GUID \
  { 0xd33ca878, 0xde8f, 0x47d0, { 0x9e, 0x47, 0x4d, 0x81, 0xb1, 0xa0, 0x9e, 0x88 } }
/// GUID HOB of 4096 bytes: the copied dispatch block.
#define PCH_S3_DATA_HOB_GUID \
  { 0x806e1de3, 0xc6c1, 0x495c, { 0x85, 0xf4, 0x1b, 0xda, 0xbf, 0x93, 0x00, 0x5d } }

/// Bytes of the data HOB's data: the most of a block that is ever copied.
#define PCH_S3_DATA_HOB_CAPACITY  4072

/// Item types.
#define PCH_S3_ITEM_SEND_CODEC_COMMAND       0
#define PCH_S3_ITEM_ROOT_PORT_POWER_MANAGE   2
#define PCH_S3_ITEM_ROOT_PORT_ASPM           3
#define PCH_S3_ITEM_PROGRAM_IOBP             4

/// Bytes of the root-port ASPM parameter record.
#define PCH_S3_ROOT_PORT_ASPM_PARAMETER_SIZE  40

#pragma pack(1)
typedef struct {
  EFI_GUID  Signature;          // PCH_S3_DISPATCH_DATA_GUID
  UINT32    Size;               // bytes of the block, items included
  UINT32    Reserved0;
  UINT32    NextDispatchItem;   // address of the item to execute next
  UINT32    Reserved1;
} PCH_S3_DISPATCH_DATA;         // the items follow

typedef struct {
  UINT32  Type;                 // PCH_S3_ITEM_*
  UINT32  Reserved;
} PCH_S3_DISPATCH_ITEM;         // the parameter record of the type follows

typedef struct {
  UINT32  HdaBar;
  UINT32  Verb;
} PCH_S3_PARAMETER_SEND_CODEC_COMMAND;

typedef struct {
  UINT8  RootPortBus;
  UINT8  RootPortDevice;
  UINT8  RootPortFunction;
  UINT8  TempBusNumberMin;
  UINT8  TempBusNumberMax;
  UINT8  Reserved[3];
} PCH_S3_PARAMETER_ROOT_PORT_POWER_MANAGE;

typedef struct {
  UINT32  Rcba;
  UINT32  Address;
  UINT32  AndMask;
  UINT32  OrValue;
} PCH_S3_PARAMETER_PROGRAM_IOBP;
#pragma pack()

#ifdef __cplusplus
static_assert (sizeof (PCH_S3_DISPATCH_DATA) == 32, "dispatch block header");
static_assert (OFFSET_OF (PCH_S3_DISPATCH_DATA, NextDispatchItem) == 24, "NextDispatchItem");
static_assert (sizeof (PCH_S3_DISPATCH_ITEM) == 8, "dispatch item header");
static_assert (sizeof (PCH_S3_PARAMETER_SEND_CODEC_COMMAND) == 8, "codec verb");
static_assert (sizeof (PCH_S3_PARAMETER_ROOT_PORT_POWER_MANAGE) == 8, "root-port power management");
static_assert (sizeof (PCH_S3_PARAMETER_PROGRAM_IOBP) == 16, "IOBP write");
#endif

/// Bytes of the parameter record of an item type (0 for a type not known).
static inline UINT32
PchS3ParameterSize (
  UINT32  Type
  )
{
  switch (Type) {
    case PCH_S3_ITEM_SEND_CODEC_COMMAND:     return sizeof (PCH_S3_PARAMETER_SEND_CODEC_COMMAND);
    case PCH_S3_ITEM_ROOT_PORT_POWER_MANAGE: return sizeof (PCH_S3_PARAMETER_ROOT_PORT_POWER_MANAGE);
    case PCH_S3_ITEM_ROOT_PORT_ASPM:         return PCH_S3_ROOT_PORT_ASPM_PARAMETER_SIZE;
    case PCH_S3_ITEM_PROGRAM_IOBP:           return sizeof (PCH_S3_PARAMETER_PROGRAM_IOBP);
    default:                                 return 0;
  }
}

extern EFI_GUID  gPchS3DispatchDataGuid;
extern EFI_GUID  gPchS3EntryHobGuid;
extern EFI_GUID  gPchS3DataHobGuid;

#endif // FIRMWARE_GUID_PCH_S3_DISPATCH_H_
