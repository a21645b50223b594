/** @file
  SMM chipset services: the chipset side of the BIOS's software-SMI flash
  interface. The ZAPCI dispatcher calls these slots around every flash
  access and for permissions, power state, ROM maps, completion, resets and
  the OEM extra data.

  The table begins with its byte size; slot N sits at byte 8 + 8 * N and may
  be called only when Size >= 16 + 8 * N and the slot is not NULL
  (SMM_CS_SLOT_PRESENT).
**/
#ifndef FIRMWARE_PROTOCOL_SMM_CHIPSET_SERVICES_H_
#define FIRMWARE_PROTOCOL_SMM_CHIPSET_SERVICES_H_

#include <Uefi/UefiBaseType.h>

#define SMM_CHIPSET_SERVICES_PROTOCOL_GUID \
  { 0x42B70AB8, 0xB17F, 0x48B9, { 0x93, 0x35, 0x10, 0x24, 0xA6, 0xE0, 0x0A, 0x7B } }

#define SMM_CHIPSET_SERVICES_SIZE      248
#define SMM_CHIPSET_SERVICES_SLOTS     30
/// The ZAPCI status a refused ME-region write answers with.
#define SMM_CHIPSET_ME_WRITE_REFUSED   41

/// Byte offset of slot N in the table as the dispatcher sees it.
#define SMM_CS_SLOT_OFFSET(N)          (8 + 8 * (N))
/// Smallest Size that covers slot N completely.
#define SMM_CS_SIZE_FOR_SLOT(N)        (16 + 8 * (N))

typedef EFI_STATUS (EFIAPI *SMM_CS_FLASH_WRITE_ACCESS_CTRL) (IN BOOLEAN Enable);
typedef EFI_STATUS (EFIAPI *SMM_CS_LEGACY_REGION_ACCESS_CTRL) (IN UINT32 Start, IN UINT32 Length, IN UINT32 Mode);
typedef EFI_STATUS (EFIAPI *SMM_CS_RESET_SYSTEM) (IN UINTN ResetType);
typedef EFI_STATUS (EFIAPI *SMM_CS_RESET_SATA_PORT) (IN UINTN PortIndex);
typedef VOID       (EFIAPI *SMM_CS_GET_PERMISSION) (IN VOID *ToolInfo, OUT UINT16 *Permission);
typedef UINT8      (EFIAPI *SMM_CS_GET_BYTE) (VOID);
typedef EFI_STATUS (EFIAPI *SMM_CS_GET_OEM_FLASH_MAP) (OUT VOID **RomMap, OUT VOID **PrivateMap);
typedef EFI_STATUS (EFIAPI *SMM_CS_BEFORE_FLASH_WRITE) (IN UINTN Reserved, IN OUT UINTN *Size, IN OUT UINTN *Address);
typedef EFI_STATUS (EFIAPI *SMM_CS_AFTER_FLASH_WRITE) (IN EFI_STATUS WriteStatus);
typedef EFI_STATUS (EFIAPI *SMM_CS_VOID) (VOID);
typedef EFI_STATUS (EFIAPI *SMM_CS_FLASH_COMPLETE_HOOK) (IN UINT8 Action);
typedef UINT32     (EFIAPI *SMM_CS_GET_PART_INFO) (IN UINTN Argument);
/// ZAPCI 41h: Input and Output are 52-byte SMM_CS_EXTRA_DATA_RECORDs in SMRAM.
typedef EFI_STATUS (EFIAPI *SMM_CS_OEM_EXTRA_DATA_COMM) (IN OUT VOID *Input, IN OUT VOID *Output);
/// ZAPCI 42h: the data type; the caller's buffer is named by its saved RSI/RDI.
typedef EFI_STATUS (EFIAPI *SMM_CS_OEM_EXTRA_DATA_WRITE) (IN UINT8 Type);

typedef struct {
  UINT32                             Size;
  SMM_CS_FLASH_WRITE_ACCESS_CTRL     FlashWriteAccessCtrl;              // 0
  SMM_CS_LEGACY_REGION_ACCESS_CTRL   LegacyRegionAccessCtrl;            // 1
  SMM_CS_RESET_SYSTEM                SmmResetSystem;                    // 2
  SMM_CS_RESET_SATA_PORT             ResetSataPort;                     // 3
  SMM_CS_GET_PERMISSION              ZapciS10HookGetPermission;         // 4
  SMM_CS_GET_BYTE                    ZapciS10HookGetACStatus;           // 5
  SMM_CS_GET_BYTE                    ZapciS10HookGetBatterylife;        // 6
  SMM_CS_GET_BYTE                    ZapciS11HookDovoApCheck;           // 7
  SMM_CS_GET_OEM_FLASH_MAP           ZapciS12HookGetOemFlashMap;        // 8
  SMM_CS_BEFORE_FLASH_WRITE          BeforeFlashWrite;                  // 9
  SMM_CS_AFTER_FLASH_WRITE           AfterFlashWrite;                   // 10
  SMM_CS_VOID                        BeforeFlashAccess;                 // 11
  SMM_CS_VOID                        AfterFlashAccess;                  // 12
  SMM_CS_VOID                        Reserved13;                        // 13
  SMM_CS_VOID                        Reserved14;                        // 14
  SMM_CS_VOID                        Reserved15;                        // 15
  SMM_CS_FLASH_COMPLETE_HOOK         FlashCompleteHook;                 // 16
  SMM_CS_VOID                        PowerOffSystem;                    // 17
  SMM_CS_VOID                        RebootSystem;                      // 18
  SMM_CS_VOID                        Reserved19;                        // 19
  SMM_CS_VOID                        ZapciS20HookFetsDoBeforeFlashing;  // 20
  SMM_CS_VOID                        ZapciS20HookFetsEcFlash;           // 21
  SMM_CS_VOID                        ZapciS20HookFetsDoAfterFlashing;   // 22
  SMM_CS_VOID                        PowerCycleReset;                   // 23
  SMM_CS_VOID                        PowerOffSystem2;                   // 24
  SMM_CS_VOID                        ZapciS20HookFetsEcIdle;            // 25
  SMM_CS_GET_PART_INFO               ZapciS21FetsGetPartInfoHook;       // 26
  SMM_CS_OEM_EXTRA_DATA_COMM         OemExtraDataCommHook;              // 27
  SMM_CS_OEM_EXTRA_DATA_WRITE        OemExtraDataWriteHook;             // 28
  SMM_CS_VOID                        Reserved29;                        // 29
} SMM_CHIPSET_SERVICES_PROTOCOL;

#if !defined(PLATFORM_TARGET_BUILD) || defined(MDE_CPU_X64)
static_assert (sizeof (SMM_CHIPSET_SERVICES_PROTOCOL) == SMM_CHIPSET_SERVICES_SIZE, "header plus 30 slots");
static_assert (OFFSET_OF (SMM_CHIPSET_SERVICES_PROTOCOL, OemExtraDataWriteHook) == SMM_CS_SLOT_OFFSET (28), "slot 28");
#endif

/// TRUE when slot N of Table may be called: Size covers it and it is filled.
#define SMM_CS_SLOT_PRESENT(Table, N, Member) \
  (((Table) != NULL) && ((Table)->Size >= SMM_CS_SIZE_FOR_SLOT (N)) && ((Table)->Member != NULL))

#pragma pack(1)
/// One platform ROM map row of slot 8; Type 0xFF ends the list.
typedef struct {
  UINT8   Type;
  UINT32  Base;
  UINT32  Size;
} SMM_CS_ROM_MAP_ENTRY;
/// One private map row of slot 8; a first byte of 0xFF ends the list.
typedef struct {
  UINT32  Base;
  UINT32  Size;
} SMM_CS_PRIVATE_MAP_ENTRY;

/// The OEM extra-data record of ZAPCI 41h (input and output have this shape).
typedef struct {
  UINT32  Signature;        ///< output: "$EDO"
  UINT32  RecordSize;       ///< output: 52
  UINT8   DataType;         ///< input: data type; output: 0 or 0xFF
  UINT8   SubFunction;      ///< input: OA30 sub-function; output: echoed
  UINT32  DataSize;
  UINT16  StatusFlags;
  UINT8   PfatStatus[8];
  UINT8   Reserved[28];
} SMM_CS_EXTRA_DATA_RECORD;
#pragma pack()
static_assert (sizeof (SMM_CS_ROM_MAP_ENTRY) == 9, "ROM map row is 9 bytes");
static_assert (sizeof (SMM_CS_PRIVATE_MAP_ENTRY) == 8, "private map row is 8 bytes");
static_assert (sizeof (SMM_CS_EXTRA_DATA_RECORD) == 52, "extra-data record is 52 bytes");
static_assert (OFFSET_OF (SMM_CS_EXTRA_DATA_RECORD, DataType) == 8, "data type at 8");
static_assert (OFFSET_OF (SMM_CS_EXTRA_DATA_RECORD, DataSize) == 10, "data size at 10");
static_assert (OFFSET_OF (SMM_CS_EXTRA_DATA_RECORD, StatusFlags) == 14, "status flags at 14");
static_assert (OFFSET_OF (SMM_CS_EXTRA_DATA_RECORD, PfatStatus) == 16, "PFAT status at 16");

#define SMM_CS_EXTRA_DATA_SIGNATURE        SIGNATURE_32 ('$', 'E', 'D', 'O')
#define SMM_CS_EXTRA_FLAG_OA30_ABSENT      0x0008
#define SMM_CS_EXTRA_FLAG_PFAT_STATUS      0x2000
#define SMM_CS_EXTRA_FLAG_PFAT_UNAVAILABLE 0x8000

/// Extra-data types of ZAPCI 41h/42h.
#define SMM_CS_EXTRA_TYPE_VBIOS            0x01
#define SMM_CS_EXTRA_TYPE_OA30             0x50
#define SMM_CS_EXTRA_TYPE_OA30_ERASE       0x51
#define SMM_CS_EXTRA_TYPE_LOGO             0x54
#define SMM_CS_EXTRA_TYPE_BIOS_SIGN        0x55
#define SMM_CS_EXTRA_TYPE_PFAT             0x58
#define SMM_CS_EXTRA_TYPE_PFAT_STATUS      0x5A

/// OEM activation data in flash.
#define SMM_CS_OA30_ADDRESS                0xFFDAAF00U
#define SMM_CS_OA30_DATA_SIZE              49
#define SMM_CS_OA30_WINDOW_SIZE            0x1000

/// PFAT update package: header, two sections, certificate.
#define SMM_CS_PFAT_HEADER_SIZE            48
#define SMM_CS_PFAT_SECTION1_OFFSET        28
#define SMM_CS_PFAT_SECTION2_OFFSET        32
#define SMM_CS_PFAT_CERTIFICATE_SIZE       524
#define SMM_CS_PFAT_CERTIFICATE_FROM_END   0x28000

extern EFI_GUID  gSmmChipsetServicesProtocolGuid;

#endif // FIRMWARE_PROTOCOL_SMM_CHIPSET_SERVICES_H_
