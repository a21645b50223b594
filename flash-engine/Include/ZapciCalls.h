/** @file
  The engine's ZAPCI layer: the BIOS's software-SMI flash interface.

  - Discovery of the SMI value ("$ZAPCI" marker in E0000h-E1FFFh) and of the
    SMI command port (RSDP -> RSDT -> FADT SMI_CMD).
  - Call stubs (Asm*): one software SMI each, with the caller signature in
    EBX, the function in AH, the SMI value in AL and the port in DX.
  - Wrappers (SMI_*): buffer from the SMI buffer allocator, up to
    SMIErrorRetryCount attempts with SMIErrorRetryDelay between them, the
    buffer released on every path.
  - The set-up of a flash run (InitialSmi), the query options, the reads of
    the current ROM and the settings kept in the FlashINISettings variable.
**/
#ifndef FLASH_ENGINE_ZAPCI_CALLS_H_
#define FLASH_ENGINE_ZAPCI_CALLS_H_

#include <Uefi.h>
#include "FunctionalSwitch.h"
#include "EngineInterfaces.h"
#include "SettingsExternal.h"

// ---------------------------------------------------------------------------
// Register contract
// ---------------------------------------------------------------------------

/// "$V5N" packed with '$' in bits 31-24: the caller signature in EBX.
#define ZAPCI_CALLER_SIGNATURE      0x2456354EU

#define ZAPCI_DEFAULT_SMI_VALUE     0xEF
#define ZAPCI_HOOK_SMI_PORT         0xB2
#define ZAPCI_HOOK_SMI_PORT_AMD     0xB0
#define ZAPCI_MARKER_AREA_BASE      0xE0000U
#define ZAPCI_MARKER_AREA_SIZE      0x2000U
#define ZAPCI_MARKER_STEP           16

//
// Function numbers (AH).
//
#define ZAPCI_FN_IS_SUPPORT             0x10
#define ZAPCI_FN_GET_PLATFORM_INFO      0x11
#define ZAPCI_FN_GET_PLATFORM_ROM_MAP   0x12
#define ZAPCI_FN_GET_FLASH_PART_INFO    0x13
#define ZAPCI_FN_READ_ROM               0x14
#define ZAPCI_FN_WRITE_ROM              0x15
#define ZAPCI_FN_FLASH_COMPLETE         0x16
#define ZAPCI_FN_GET_EXTERNAL_ROM_MAP   0x17
#define ZAPCI_FN_OEM_ODM_CUSTOMIZATION  0x19
#define ZAPCI_FN_OEM_ODM_CUSTOM2        0x1A
#define ZAPCI_FN_SKIP_MODEL_CHECK       0x1B
#define ZAPCI_FN_IS_ATP_SUPPORT         0x1C
#define ZAPCI_FN_GET_WHOLE_ROM_MAP      0x1E
#define ZAPCI_FN_AP_HOOK_POINT          0x1F
#define ZAPCI_FN_EC_WRITE               0x20
#define ZAPCI_FN_EC_IS_SUPPORT          0x21
#define ZAPCI_FN_WRITE_NATIVE_ME        0x32
#define ZAPCI_FN_OEM_EXTRA_DATA_COMM    0x41
#define ZAPCI_FN_OEM_EXTRA_DATA_WRITE   0x42
#define ZAPCI_FN_FLASH_BY_BIOS_CHECK    0x44
#define ZAPCI_FN_CHECK_COND_DATA        0x45
#define ZAPCI_FN_GET_OEM1_INFORMATION   0x46
#define ZAPCI_FN_SECURE_CAPSULE_FLASH   0x48
#define ZAPCI_FN_FACTORY_COPY_RESTORE   0x49
#define ZAPCI_FN_OEM_SECURE_FLASH       0x4C
#define ZAPCI_FN_IMAGE_SPECIFIC_CHECK   0x4D
#define ZAPCI_FN_PASS_IMAGE_TO_BIOS     0x50
#define ZAPCI_FN_NEW_WRITE_ROM          0x51
#define ZAPCI_FN_BIOS_ROM_INDEX         0x54
#define ZAPCI_FN_BIOS_COMMAND_BUFFER    0x83

//
// Status bytes (AL).
//
#define ZAPCI_SUCCESS                   0x00
#define ZAPCI_SIGNATURE_FAILED          0x01
#define DOVO_PERMISSION_DENY            0x20
#define ZAPCI_NEED_MORE_DATA            0x28
#define ZAPCI_SAME_DATA                 0x29
#define ZAPCI_ME_LOCKED                 0x2A
#define ZAPCI_FUN_NOT_SUPPORTED         0xEF
/// What a wrapper's status holds before its first attempt.
#define ZAPCI_STATUS_NOT_CALLED         0xFF

///
/// In/out block of the generic register call.
///
typedef struct {
  UINT32  Eax;
  UINT32  Ebx;
  UINT32  Ecx;
  UINT32  Edx;
  UINT32  Esi;
  UINT32  Edi;
} ZAPCI_REGISTERS;

static_assert (sizeof (ZAPCI_REGISTERS) == 24, "ZAPCI_REGISTERS layout");

// ---------------------------------------------------------------------------
// Interface state and discovery
// ---------------------------------------------------------------------------

BOOLEAN FindSMICommadPort (VOID);
UINT8   GetZapciSmiValue (VOID);
UINT16  GetZapciSmiPort (VOID);
/// Back to load defaults (value EFh, no port, no set-up, clean write state).
VOID    ResetZapciState (VOID);

// ---------------------------------------------------------------------------
// Call stubs (one SMI each; addresses are 32-bit physical addresses)
// ---------------------------------------------------------------------------

UINT32  AsmIsSupport (IN UINT32 Buffer);
UINT16  AsmGetPlatformInfo (IN UINT32 Buffer, OUT UINT32 *Flags, IN UINT32 Ext);
UINT8   AsmGetPlatformRomMap (IN UINT32 Map, IN UINT32 PrivateMap);
UINT8   AsmGetFlashPartInfo (IN UINT32 Info, IN UINT32 BlockMap, IN UINT8 Device);
UINT8   AsmReadRom (IN UINT32 Buffer, IN UINT32 Size, IN UINT32 Address);
UINT8   AsmWriteRom (IN UINT32 Buffer, IN UINT32 Size, IN UINT32 Address, IN UINT16 Flag);
UINT16  AsmNewWriteRom (IN UINT32 Offset, IN UINT32 Size, IN UINT32 Buffer, IN UINT16 Flag);
UINT16  AsmPassImageToBios (IN UINT32 Source, IN UINT32 Size);
UINT8   AsmFlashComplete (IN UINT8 Ch, IN UINT8 Cl, IN UINT32 Block);
UINT8   AsmGetExternalRomMap (IN UINT32 Output, IN UINT32 Input, IN UINT32 Size);
UINT8   AsmOemOdmCustomization (IN UINT32 Buffer);
UINT8   AsmOemOdmCustom2 (IN UINT8 Cl, IN UINT8 Ch);
UINT8   AsmSkipModelCheckVerify (IN UINT32 Size, IN UINT32 Buffer, IN UINT32 Address);
UINT16  AsmIsATpSupport (VOID);
UINT8   AsmGetWholeRomMap (IN UINT32 Buffer);
UINT8   AsmAPHookPoint (IN UINT32 Point);
UINT8   AsmEcWrite (IN UINT32 Buffer, IN UINT32 Size, IN UINT8 Cl, IN UINT8 Ch);
UINT16  AsmEcIsSupport (IN UINT8 SizeCode, IN UINT32 Buffer);
UINT8   AsmWriteNativeMe (IN UINT32 Header, IN UINT32 Data);
UINT8   AsmOemExtraDataComm (IN UINT32 Buffer);
UINT8   AsmOemExtraDataWrite (IN UINT8 Type, IN UINT32 Size, IN UINT32 Buffer, IN UINT8 Offset);
UINT8   AsmFlashByBiosCheck (IN UINT32 Input, IN UINT32 Data);
UINT8   AsmCheckCondData (IN UINT32 Buffer);
UINT8   AsmGetOem1Information (IN UINT32 Buffer);
UINT16  AsmSecureCapsuleFlash (IN UINT32 Table, IN UINT32 Size, IN UINT32 Ext);
UINT8   AsmFactoryCopyRestore (IN UINT32 Buffer);
UINT32  AsmOemSecureFlash (IN UINT32 Table, IN UINT32 Size, IN UINT32 Param);

/// Loads the six registers of In (DX replaced by the port), raises the SMI
/// and stores the registers into Out (In and Out may be the same block).
VOID    AsmZapciRegisterCall (IN CONST ZAPCI_REGISTERS *In, OUT ZAPCI_REGISTERS *Out);

// AsmGetBiosCommandBuffer: declared in EngineInterfaces.h.

//
// OEM password SMI (AL = 40h, its own value, on the same port).
//
#define OEM_PASSWORD_SMI_VALUE      0x40
#define OEM_PASSWORD_SMI_TAG        0x534D0000U

#pragma pack(1)
typedef struct {
  UINT8   Function;
  UINT8   Argument;
  UINT32  Value1;
  UINT32  Value2;
} OEM_PASSWORD_REQUEST;
#pragma pack()

static_assert (sizeof (OEM_PASSWORD_REQUEST) == 10, "OEM_PASSWORD_REQUEST layout");
static_assert (OFFSET_OF (OEM_PASSWORD_REQUEST, Value1) == 2, "Value1 offset");
static_assert (OFFSET_OF (OEM_PASSWORD_REQUEST, Value2) == 6, "Value2 offset");

/// Result receives EAX, ECX, ESI after the call; returns EAX.
UINT32  CallOemPasswordSmi (IN CONST OEM_PASSWORD_REQUEST *Request, OUT UINT32 Result[3]);

//
// Port and processor routines of the stub set.
//
UINT8   AsmIoRead8 (IN UINT16 Port);
UINT16  AsmIoRead16 (IN UINT16 Port);
VOID    AsmIoWrite8 (IN UINT16 Port, IN UINT8 Value);
VOID    AsmIoWrite16 (IN UINT16 Port, IN UINT16 Value);
/// CPUID with EAX = ECX = Leaf; Regs receives EAX, EBX, ECX, EDX.
VOID    AsmCpuid (IN UINT32 Leaf, OUT UINT32 Regs[4]);

/// Waits SMIErrorRetryDelay microseconds (between two attempts).
VOID    ZapciRetryWait (VOID);

// ---------------------------------------------------------------------------
// Support and platform queries
// ---------------------------------------------------------------------------

#define ZAPCI_PAGE_SIZE                 0x1000
#define ZAPCI_TOOL_INFO_SIZE            19
#define ZAPCI_FILTER_HEAD_SIZE          12
#define ZAPCI_EXT_AREA_OFFSET           0x100
#define ZAPCI_EXT_FIRST_ENTRY_OFFSET    0x10C
#define ZAPCI_EXT_ENTRY_HEAD_SIZE       5
#define ZAPCI_EXT_TYPE_BUILD_DATE       2
#define ZAPCI_PART_INFO_ROM_SIZE_OFFSET 0x44
#define ZAPCI_BLOCK_MAP_OFFSET          0x800
#define ZAPCI_BLOCK_MAP_ENTRIES         64

/// Writes the 19-byte tool information block the BIOS reads with 10h.
VOID    InputToolInformation (OUT UINT8 *Buffer);

BOOLEAN SMI_GetFlashPartInfo (OUT UINT32 *RomSize, OUT UINT32 *BlockSize, OUT FLASH_BLOCK_ENTRY *Blocks);
BOOLEAN SMI_IsATpSupport (VOID);
/// Blocks of the last flash part answer.
UINT32  GetFlashBlockCount (VOID);

// ---------------------------------------------------------------------------
// ROM map, read, write and completion
// ---------------------------------------------------------------------------

#pragma pack(1)
typedef struct {
  UINT8   Type;
  UINT32  Address;
  UINT32  Size;
} ROM_MAP_ENTRY;

typedef struct {
  UINT32  Base;
  UINT32  Size;
} PRIVATE_MAP_ENTRY;

typedef struct {
  UINT8   Type;
  UINT32  StartAddress;
  UINT32  Size;
  UINT32  Attribute;
} WHOLE_ROM_MAP_ENTRY;

typedef struct {
  UINT8   Type;
  UINT32  Offset;
  UINT32  Size;
  UINT32  StartAddress;
  UINT32  EndAddress;
  UINT32  Attribute;
} WHOLE_ROM_MAP_ITEM;

typedef struct {
  CHAR8   Signature[8];
  UINT32  Size;
  UINT8   Status;
} FLASH_COMPLETE_BLOCK;
#pragma pack()

static_assert (sizeof (ROM_MAP_ENTRY) == 9, "ROM_MAP_ENTRY layout");
static_assert (sizeof (PRIVATE_MAP_ENTRY) == 8, "PRIVATE_MAP_ENTRY layout");
static_assert (sizeof (WHOLE_ROM_MAP_ENTRY) == 13, "WHOLE_ROM_MAP_ENTRY layout");
static_assert (OFFSET_OF (WHOLE_ROM_MAP_ENTRY, Attribute) == 9, "Attribute offset");
static_assert (sizeof (WHOLE_ROM_MAP_ITEM) == 21, "WHOLE_ROM_MAP_ITEM layout");
static_assert (OFFSET_OF (WHOLE_ROM_MAP_ITEM, EndAddress) == 13, "EndAddress offset");
static_assert (sizeof (FLASH_COMPLETE_BLOCK) == 13, "FLASH_COMPLETE_BLOCK layout");

#define PROTECT_AREA_ROWS               254
#define ROM_MAP_TYPE_PRIVATE            0xFE
#define ROM_MAP_TYPE_END                0xFF
#define ROM_MAP_TYPE_VARIABLE           2
#define ROM_MAP_CLEARED_BYTES           2304
#define WHOLE_ROM_MAP_ITEM_COUNT        128

typedef struct {
  UINT8   Type[PROTECT_AREA_ROWS];
  UINT32  Start[PROTECT_AREA_ROWS];
  UINT32  End[PROTECT_AREA_ROWS];
} PROTECT_AREA_TABLE;

extern PROTECT_AREA_TABLE  gProtectAreaTable;

//
// Write state of a flash run (block writes of 15h and 51h).
//
extern BOOLEAN  WriteStarted;
extern INT32    NewWriteBlockIndex;
extern UINT32   NewWriteOffset;
extern UINT32   NewWriteBase;
extern UINT8    NewWriteContinue;
extern UINT32   RomSize;

/// Clean write state for a new flash run (block index, offset, continue
/// answer, write-started mark).
VOID    ResetZapciWriteState (VOID);

/// Printable name of a ROM map type ("" for unknown types).
CONST CHAR16 *GetRomMapTypeName (IN UINT8 Type);

BOOLEAN SMI_GetPlatformRomMap (VOID);
BOOLEAN SMI_GetWholeRomMap (OUT WHOLE_ROM_MAP_ITEM *Items, IN INT32 Count);
/// The query of the whole ROM map (1Eh, 128 entries) for ProcessQueryCommand,
/// which it ends: its exit trace and 1, or -1 when the map cannot be read.
INT32   QueryWholeRomMap (VOID);
UINT8   SMI_ReadRom (IN UINT32 Address, IN UINT32 Size, OUT VOID *Destination);
BOOLEAN SMI_WriteRom (IN UINT32 Address, IN CONST UINT8 *Data, IN UINT32 Size);
BOOLEAN SMI_PassImageToBios (IN UINT32 Source, IN UINT32 Size, OUT UINT8 *BiosAnswer);
INT32   SMI_NewWriteRom (OUT UINT32 *Offset, IN CONST UINT8 *Data, IN BOOLEAN Compare, IN BOOLEAN Verify,
                         IN INT32 VerifyRetries);
BOOLEAN SMI_FlashComplete (IN BOOLEAN Cancel);
BOOLEAN SMI_OemOdmCustom2 (IN UINT8 Cl, IN UINT8 Ch);
// SMI_APHookPoint: declared in EngineInterfaces.h.

/// TRUE when any of the secure-data options is set.
BOOLEAN IsSecureDataFlag (VOID);

// ---------------------------------------------------------------------------
// Set-up, queries and ROM read
// ---------------------------------------------------------------------------

BOOLEAN    InitialSmi (IN BOOLEAN CommonFlashCheck);
BOOLEAN    IsInitialSmiDone (VOID);
BOOLEAN    IsSecureBootSupport (OUT BOOLEAN *OneEhFailed);
INT32      ProcessQueryCommand (VOID);
EFI_STATUS ReadRomData (OUT UINT8 *Buffer, IN BOOLEAN ShowProgress);
EFI_STATUS ReadRomBiosOnlyData (OUT UINT8 *Buffer, IN UINT32 RegionOffset, IN UINT32 Size, IN BOOLEAN ShowProgress);
EFI_STATUS ReadRomToBuffer (OUT UINT8 *Buffer, IN OUT UINT32 *Size);
EFI_STATUS GetOnboardBiosImage (OUT UINT8 *Buffer OPTIONAL, IN OUT UINT32 *Size);
EFI_STATUS GetOnboardBiosOnlyImage (OUT UINT8 *Buffer OPTIONAL, IN OUT UINT32 *Size);
/// TRUE when the last whole-ROM read met an ME-locked block.
BOOLEAN    IsMeLocked (VOID);

/// Size of the new image of the flash run (the ROM size once set up).
extern UINT32  NewImageSize;

#define FLASH_INI_SETTINGS_NAME  u"FlashINISettings"
extern EFI_GUID  gFlashToolVariableGuid;

// ---------------------------------------------------------------------------
// Services of later layers the ZAPCI layer calls (stand-ins until they land)
// ---------------------------------------------------------------------------

BOOLEAN CommonFlashFeatureCheck (IN PLATFORM_INFO *RunningInfo, IN PLATFORM_INFO *NewInfo);
BOOLEAN IsBvdtRomMapLoaded (VOID);
BOOLEAN GetPlatformRomMapBvdt (VOID);
BOOLEAN DumpExternalRomMap (VOID);
/// 17h with no image: the BIOS region's offset and size in the platform
/// region map. FALSE when the call failed; *Found FALSE when no BIOS entry.
BOOLEAN GetExternalBiosRegion (OUT BOOLEAN *Found, OUT UINT32 *Offset, OUT UINT32 *Size);
BOOLEAN GetProtectRegionInfoForSecureBootFeature (VOID);
/// Keeps the secure-boot ranges (types 6 and 16h, the last entry of a type
/// wins) of a whole ROM map read for the secure-boot check; Items NULL
/// clears them.
VOID    KeepSecureBootRanges (IN CONST WHOLE_ROM_MAP_ITEM *Items OPTIONAL, IN UINTN Count);
VOID    GetFlashByBiosAction (IN OUT UINT8 *FinalAction);
BOOLEAN SetAutoWakeupAlarm (IN UINT32 Seconds);
BOOLEAN IsOemStatusHookPresent (VOID);
BOOLEAN IsSecureImageFlagSet (VOID);
BOOLEAN IsSecureFlashPlatform (VOID);
BOOLEAN IsOemSecurePlatform (VOID);
EFI_STATUS WriteOemCompleteActionToVariable (VOID);

#endif // FLASH_ENGINE_ZAPCI_CALLS_H_
