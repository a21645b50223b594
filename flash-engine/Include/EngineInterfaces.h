/** @file
  Services of the engine's later layers that the entry, initialisation and
  main flows call: the ZAPCI calls, the OEM hooks, the image checks, the
  package of the front end, the commands, and the settings layer. Declared
  here with their final names; the layers that own them provide the bodies.
**/
#ifndef FLASH_ENGINE_INTERFACES_H_
#define FLASH_ENGINE_INTERFACES_H_

#include <Uefi.h>
#include "FunctionalSwitch.h"

//
// The settings layer: option record, platform.ini, command filter and
// usage, block flags.
//
#include "CommandLine.h"
#include "PlatformIni.h"
#include "CommandFilter.h"

// ---------------------------------------------------------------------------
// Records the BIOS fills
// ---------------------------------------------------------------------------

#define PLATFORM_INFO_MODEL_LENGTH      256
#define PLATFORM_INFO_VERSION_LENGTH    256
#define PLATFORM_INFO_BUILD_DATE_LENGTH 32
#define PLATFORM_INFO_OEM_LABEL_LENGTH  256

///
/// Model name, version, build date and OEM label of an image or of the
/// running BIOS (zero-terminated CHAR16 texts).
///
typedef struct _PLATFORM_INFO {
  CHAR16  ModelName[PLATFORM_INFO_MODEL_LENGTH];
  CHAR16  Version[PLATFORM_INFO_VERSION_LENGTH];
  CHAR16  BuildDate[PLATFORM_INFO_BUILD_DATE_LENGTH];
  CHAR16  OemLabel[PLATFORM_INFO_OEM_LABEL_LENGTH];
} PLATFORM_INFO;

static_assert (sizeof (PLATFORM_INFO) == 1600, "PLATFORM_INFO size");

#pragma pack(1)
///
/// The caller's 32-byte record of the support query (ZAPCI 10h).
///
typedef struct {
  UINT8   Status;         ///< AL of the last attempt; FFh before any
  UINT8   Ah;
  UINT8   MajorVersion;   ///< CH
  UINT8   MinorVersion;   ///< CL
  UINT8   AC;
  UINT8   BatLife;
  UINT8   BatBound;
  UINT32  Value1;
  UINT32  Value2;
  UINT16  VendorId;
  UINT32  FilterSize;     ///< 0 when no filter block
  UINT64  FilterData;     ///< pool copy of the filter data, or 0
  UINT8   Reserved[3];
} ZAPCI_SUPPORT_INFO;
#pragma pack()

static_assert (sizeof (ZAPCI_SUPPORT_INFO) == 32, "ZAPCI_SUPPORT_INFO size");
static_assert (OFFSET_OF (ZAPCI_SUPPORT_INFO, MajorVersion) == 2, "MajorVersion offset");
static_assert (OFFSET_OF (ZAPCI_SUPPORT_INFO, Value1) == 7, "Value1 offset");
static_assert (OFFSET_OF (ZAPCI_SUPPORT_INFO, VendorId) == 15, "VendorId offset");
static_assert (OFFSET_OF (ZAPCI_SUPPORT_INFO, FilterSize) == 17, "FilterSize offset");
static_assert (OFFSET_OF (ZAPCI_SUPPORT_INFO, FilterData) == 21, "FilterData offset");

//
// Hook points of ZAPCI 1Fh.
//
#define AP_HOOK_TOOL_END      0
#define AP_HOOK_TOOL_START    1
#define AP_HOOK_BEFORE_READ   2
#define AP_HOOK_BEFORE_WRITE  3
#define AP_HOOK_WAIT_KEY      5
#define AP_HOOK_KEY_DONE      6

// ---------------------------------------------------------------------------
// ZAPCI calls
// ---------------------------------------------------------------------------

BOOLEAN SMI_APHookPoint (IN UINT32 Point);
INT32   SMI_IsSupport (IN OUT ZAPCI_SUPPORT_INFO *Info);
BOOLEAN SMI_OEMODMCustomization (VOID);
BOOLEAN SMI_GetPlatformInfo (OUT PLATFORM_INFO *Info, OUT BIOS_CONTROL_SWITCH *Control);
BOOLEAN SMI_GetOem1InformationExtending (IN OUT PLATFORM_INFO *Info, IN OUT BIOS_CONTROL_SWITCH *Control);
BOOLEAN FindSMICommadPort (VOID);
UINT8   AsmGetBiosCommandBuffer (OUT UINT32 *Address1, OUT UINT32 *Size1, OUT UINT32 *Address2, OUT UINT32 *Size2);

///
/// One area of the platform ROM map (ZAPCI 12h) and of the whole ROM map
/// (ZAPCI 1Eh), as the block marking reads them.
///
typedef struct {
  UINT8   Type;
  UINT32  Start;
  UINT32  End;
} ENGINE_ROM_AREA;

/// Protected area Index (0-253) of the platform ROM map; FALSE past the end.
BOOLEAN GetPlatformProtectArea (IN UINTN Index, OUT ENGINE_ROM_AREA *Area);
/// Whole-ROM-map area types of the secure-boot ranges.
#define ROM_AREA_TYPE_NV_STORAGE    0x06   ///< NV storage of the secure-boot variables
#define ROM_AREA_TYPE_FACTORY_COPY  0x16   ///< factory copy
/// The secure-boot range of Type (NV storage or factory copy) that the
/// secure-boot check kept from its own whole-ROM-map read; FALSE when it kept
/// none (it did not run in this run, its read failed, or the map has no such
/// area). Whole-ROM-map reads of other steps leave the ranges alone.
BOOLEAN GetSecureBootRange (IN UINT8 Type, OUT ENGINE_ROM_AREA *Area);
/// Whether the BIOS reports secure boot (its NV storage must be kept).
BOOLEAN IsSecureBootPresent (VOID);


// ---------------------------------------------------------------------------
// OEM hooks
// ---------------------------------------------------------------------------

#define OEM_STATUS_ENGINE_LOADING      0x00
#define OEM_STATUS_FLASH_PROGRESS      0x02
#define OEM_STATUS_INIT_FAILED         0x80
#define OEM_PROGRESS_INIT_FAILED       0x81

VOID       FindOemStatusHook (VOID);
EFI_STATUS FindOemProgressHook (VOID);
EFI_STATUS ReportOemStatus (IN UINT32 Code, IN UINT8 Value);
EFI_STATUS ReportOemProgress (IN UINT8 Value);
/// The hook-mode flag: a progress hook of the expected identity is present.
BOOLEAN    IsHookMode (VOID);
BOOLEAN    UpdateNativeMe (IN VOID *MeImage, IN UINT32 MeSize, IN VOID *OemId OPTIONAL);

// ---------------------------------------------------------------------------
// Front-end package, support services and commands
// ---------------------------------------------------------------------------

VOID       SetApplication (IN CONST CHAR16 *Argv0);
BOOLEAN    SetPackageStatus (VOID);
BOOLEAN    IsPackaged (VOID);
/// Option text the front end's package appends to the command line (or NULL).
CHAR8      *GetPackageOptions (VOID);
/// Settings text of the front end's package (NULL when none).
CHAR8      *GetPackageIniText (OUT UINTN *Size);
BOOLEAN    IsCommandFound (IN UINTN Argc, IN CHAR16 **Argv, IN CONST CHAR16 *Option, IN OUT UINTN *Index);
EFI_STATUS FuncCommand_extrfd (IN CHAR16 *ToolFile);
/// Frees the package's settings text and file buffer.
VOID       FreePackageResources (VOID);

BOOLEAN    ClearIniInVariable (VOID);
VOID       ShowBanner (IN BOOLEAN WithBuildNumber);
BOOLEAN    ProcessMultiFd (IN OUT FUNCTIONAL_SWITCH *Switch);
VOID       ShowPowerWarning (VOID);
EFI_STATUS SaveCurrentRomToFile (IN CHAR16 *FileName);
EFI_STATUS AppCmdQuery (IN CHAR16 *FilePath);
EFI_STATUS AppCmdWriteRomFromFile (IN CHAR16 *FileName, IN BOOLEAN Packaged);
BOOLEAN    GetEmbeddedIniCopy (OUT CHAR8 **Buffer, OUT UINTN *Size);
BOOLEAN    AppSecureUpdate (VOID);
BOOLEAN    LoadOptionFromVariable (VOID);
/// Frees the secure-run image copy.
VOID       FreeSecureRunImage (VOID);

#endif // FLASH_ENGINE_INTERFACES_H_
