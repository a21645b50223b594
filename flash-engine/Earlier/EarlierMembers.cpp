/** @file
  The 33 members of the earlier engine's protocol. The front end sequences
  the work itself (set-up, platform information, settings, image check,
  flash) by calling them; most members are thin wrappers over the engine's
  services, with the argument forms of this interface.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "EarlierEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "EngineInit.h"
#include "EnginePackage.h"
#include "PlatformIni.h"
#include "CommandFilter.h"
#include "ZapciCalls.h"
#include "FlashEngineFlash.h"
#include "EngineSupport.h"

// Fronts the engine's services with a table of function pointers, gEarlierFlashEngineProtocol,
// which the driver entry installs on the image handle. The members act on engine-wide state (the
// functional switch, the BIOS control switch, the current platform record, the ini settings) and
// on the three variables below. Switches cross the interface in packed form and are converted on
// the way in and out. Members that need the BIOS's command filter query it afresh, use it and
// release it within the same call. Buffers handed out for embedded blocks belong to the caller.
STATIC VOID     *mCallerContext = NULL;
// The code last given to EarlierSetErrorCode; 0 means no error and is what EarlierGetErrorStatus
// tests for.
STATIC UINT32   mErrorCode      = 0;
STATIC BOOLEAN  mPackageMode    = FALSE;

// ---------------------------------------------------------------------------
// Slots 0-7
// ---------------------------------------------------------------------------

STATIC
BOOLEAN
EFIAPI
EarlierInitialSmi (
  VOID
  )
{
  return InitialSmi (TRUE);
}

STATIC
BOOLEAN
EFIAPI
EarlierInitialPlatformInfo (
  VOID
  )
{
  return InitialPlatformInfo ();
}

STATIC
EFI_STATUS
EFIAPI
EarlierRunShellUpdate (
  IN UINT8   *Image,
  IN UINT32  Size
  )
{
  // The service answers only yes or no, so each failure reaches the caller as the same
  // EFI_UNSUPPORTED.
  return RunShellUpdate (Image, Size) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

STATIC
EFI_STATUS
EFIAPI
EarlierGetImagePlatformInfo (
  IN  UINT8          *Image,
  IN  UINT32         Size,
  OUT PLATFORM_INFO  *Info
  )
{
  // The result is built in a local record and copied out only on success, so a failed call leaves
  // the caller's Info as it was.
  PLATFORM_INFO  Record;
  EFI_STATUS     Status;

  if ((Info == NULL) || (Image == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  ZeroMem (&Record, sizeof (Record));
  Status = GetPlatformInfoFromImageBuffer (Image, Size, &Record);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  CopyMem (Info, &Record, sizeof (Record));
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
EarlierGetOnboardPlatformInfo (
  OUT PLATFORM_INFO  *Info
  )
{
  if (Info == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Hands out a copy, so the caller cannot change the engine's record through it. Initialize
  // zeroes that record at load, and until it is filled a caller gets zeros with EFI_SUCCESS.
  CopyMem (Info, &g_sCurrentPlatformInfo, sizeof (g_sCurrentPlatformInfo));
  return EFI_SUCCESS;
}

STATIC
VOID
EFIAPI
EarlierSetCallerContext (
  IN VOID  *Context
  )
{
  mCallerContext = Context;
}

///
/// Runs SMI_IsSupport for the BIOS's command filter; the caller frees the
/// copy (Info->FilterData) with ReleaseFilter.
///
STATIC
VOID
QueryFilter (
  OUT ZAPCI_SUPPORT_INFO  *Info
  )
{
  // Must come before the query: ReleaseFilter frees whatever FilterData holds, so if the query
  // sets nothing the field has to read 0 and not a stray stack value.
  ZeroMem (Info, sizeof (*Info));
  SMI_IsSupport (Info);
}

STATIC
VOID
ReleaseFilter (
  IN OUT ZAPCI_SUPPORT_INFO  *Info
  )
{
  if (Info->FilterData != 0) {
    FreePool ((VOID *)(UINTN)Info->FilterData);
  }
  // Clearing both fields makes a second release of the same record harmless, since the test above
  // then finds 0.
  Info->FilterData = 0;
  Info->FilterSize = 0;
}

STATIC
EFI_STATUS
EFIAPI
EarlierLoadSettings (
  IN     CHAR8   *IniText,
  IN OUT UINT32  *IniSize
  )
{
  ZAPCI_SUPPORT_INFO  Info;
  UINTN               Length;

  // Options from the variable win: when they load, the caller's text is not read and *IniSize
  // keeps its value. The text is used only as the fallback, and only with both pointers given.
  if (!LoadOptionFromVariable () && (IniText != NULL) && (IniSize != NULL)) {
    // LoadOption takes a UINTN length, while the interface carries a UINT32. Passing IniSize
    // itself would let a 64-bit build touch 8 bytes where the caller owns 4.
    Length = *IniSize;
    LoadOption (IniText, &Length);
    *IniSize = (UINT32)Length;
  }
  if (IniNumberError () != NULL) {
    //
    // A numeric key out of its range (or not a number) stops the run before
    // anything is done with the settings.
    //
    ConsolePrint (u"Error command: %a (Invalid value)\n", IniNumberError ());
    return EFI_INVALID_PARAMETER;
  }
  ProcessMultiFd (&g_sFunctionalSwitch);
  QueryFilter (&Info);
  // Runs after the options are loaded because it works on the switch and settings they go into. If
  // the query returned no filter, it gets a NULL pointer and size 0.
  ChkFilterTblIni ((UINT8 *)(UINTN)Info.FilterData, Info.FilterSize, &g_sFunctionalSwitch, &gPlatformIniSettings);
  ReleaseFilter (&Info);
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
EarlierRunSecureUpdate (
  IN UINT8   *Image,
  IN UINT32  Size,
  IN VOID    *LoaderArgument,
  IN UINT32  LoaderSize
  )
{
  return RunSecureUpdate (Image, Size, (CONST UINT8 *)LoaderArgument, LoaderSize) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// Slots 8-13: embedded blocks, EC size code, the current ROM
// ---------------------------------------------------------------------------

///
/// A copy of a package block's data in runtime-services pool the caller
/// frees. FALSE for an empty block or a failed allocation (outputs left as
/// they were).
///
STATIC
BOOLEAN
CopyEmbeddedBlock (
  IN  PACKAGE_SLOT  Slot,
  OUT VOID          **Buffer,
  OUT UINT64        *Size,
  IN  BOOLEAN       Report
  )
{
  UINT32  DataSize;

  // Size is tested before the copy is made: afterwards there would be an allocated buffer whose
  // length could not be reported.
  if ((Size == NULL) || !CopyPackageData (Slot, EfiRuntimeServicesData, Report, Buffer, &DataSize)) {
    return FALSE;
  }
  *Size = DataSize;
  return TRUE;
}

STATIC
BOOLEAN
EFIAPI
EarlierGetEmbeddedBiosImage (
  OUT VOID    **Buffer,
  OUT UINT64  *Size
  )
{
  return CopyEmbeddedBlock (PackageSlotBios, Buffer, Size, FALSE);
}

STATIC
BOOLEAN
EFIAPI
EarlierGetEmbeddedIniImage (
  OUT VOID    **Buffer,
  OUT UINT64  *Size
  )
{
  return CopyEmbeddedBlock (PackageSlotIni, Buffer, Size, TRUE);
}

STATIC
BOOLEAN
EFIAPI
EarlierGetEmbeddedEcImage (
  OUT VOID    **Buffer,
  OUT UINT64  *Size
  )
{
  return CopyEmbeddedBlock (PackageSlotEc, Buffer, Size, FALSE);
}

STATIC
UINT32
EmbeddedEcSize (
  VOID
  )
{
  UINT32  DataSize;

  // Preset to 0 so that a block without data counts as size 0 even if the lookup does not write
  // the size.
  DataSize = 0;
  GetPackageData (PackageSlotEc, &DataSize);
  return DataSize;
}

STATIC
BOOLEAN
EFIAPI
EarlierIsEmbeddedEcImagePresent (
  VOID
  )
{
  // Presence is judged by size, because Initialize accepts an EC block that carries no data.
  return (BOOLEAN)(EmbeddedEcSize () != 0);
}

STATIC
BOOLEAN
EFIAPI
EarlierGetEcSizeCode (
  OUT UINT64  *Code
  )
{
  UINT32  Answer;

  Answer = (UINT32)SMI_EcIsSupport (EmbeddedEcSize ());
  // 0xFFFFFFFF is the refusal, the same value the image load path tests for. Any other answer is a
  // code, 0 included. Going through UINT32 keeps the upper half of *Code clear: 0x80000001 arrives
  // as 0x0000000080000001.
  if (Answer == 0xFFFFFFFFU) {
    return FALSE;
  }
  if (Code != NULL) {
    *Code = Answer;
  }
  return TRUE;
}

STATIC
BOOLEAN
EFIAPI
EarlierGetOnboardBiosImage (
  OUT    UINT8   *Buffer,
  IN OUT UINT32  *Size
  )
{
  if (Size == NULL) {
    return FALSE;
  }
  return (BOOLEAN)!EFI_ERROR (GetOnboardBiosImage (Buffer, Size));
}

// ---------------------------------------------------------------------------
// Slots 14-16, 21: the switches
// ---------------------------------------------------------------------------

STATIC
VOID
CopyEngineSwitchOut (
  OUT PACKED_FUNCTIONAL_SWITCH  *Caller
  )
{
  PACKED_FUNCTIONAL_SWITCH  Engine;

  // Two steps: the engine's switch is first brought into packed form in a local, then
  // CopyFunctionalSwitch moves it to the caller's structure.
  EngineSwitchToPacked (&Engine, &g_sFunctionalSwitch);
  CopyFunctionalSwitch (Caller, &Engine);
  ZeroMem (&Engine, sizeof (Engine));
}

STATIC
VOID
EFIAPI
EarlierInitialFunctionalSwitch (
  OUT PACKED_FUNCTIONAL_SWITCH  *Switch,
  IN  BOOLEAN                   Force
  )
{
  // Done before the copy so the caller sees the values after initialisation. A NULL Switch still
  // initialises the engine's own.
  InitialFunctionalSwitch (Force);
  if (Switch != NULL) {
    CopyEngineSwitchOut (Switch);
  }
}

STATIC
VOID
EFIAPI
EarlierSetFunctionalSwitch (
  IN PACKED_FUNCTIONAL_SWITCH  *Switch
  )
{
  PACKED_FUNCTIONAL_SWITCH  Engine;

  if (Switch == NULL) {
    return;
  }
  // Starts from the engine's current values, so a field that CopyFunctionalSwitch does not take
  // from the caller is written back unchanged instead of as stack garbage.
  EngineSwitchToPacked (&Engine, &g_sFunctionalSwitch);
  CopyFunctionalSwitch (&Engine, Switch);
  PackedSwitchToEngine (&Engine, &g_sFunctionalSwitch);
  ZeroMem (&Engine, sizeof (Engine));
  PrintFunctionalSwitch ();
}

STATIC
VOID
EFIAPI
EarlierGetBiosControlSwitch (
  IN OUT BIOS_CONTROL_SWITCH  *Control
  )
{
  if (Control == NULL) {
    return;
  }
  // The caller sets dwVersion beforehand to tell which fields its structure has; both sides must
  // know a field before it is written. With engine version 2 and caller version 1, the seven
  // fields here are filled and AllowAlp is not touched; with caller version 0 nothing is written.
  if ((g_sBiosControlSwitch.dwVersion >= 1) && (Control->dwVersion >= 1)) {
    Control->bCheckModelName         = g_sBiosControlSwitch.bCheckModelName;
    Control->bCheckVersion           = g_sBiosControlSwitch.bCheckVersion;
    Control->bShowModelName          = g_sBiosControlSwitch.bShowModelName;
    Control->bShowVersion            = g_sBiosControlSwitch.bShowVersion;
    Control->bAllowSameVersionUpdate = g_sBiosControlSwitch.bAllowSameVersionUpdate;
    Control->bCompareBeforeWrite     = g_sBiosControlSwitch.bCompareBeforeWrite;
    Control->bVerifyChecksum         = g_sBiosControlSwitch.bVerifyChecksum;
  }
  if ((g_sBiosControlSwitch.dwVersion >= 2) && (Control->dwVersion >= 2)) {
    Control->AllowAlp = g_sBiosControlSwitch.AllowAlp;
  }
}

STATIC
VOID
EFIAPI
EarlierGetFunctionalSwitch (
  OUT PACKED_FUNCTIONAL_SWITCH  *Switch
  )
{
  if (Switch != NULL) {
    CopyEngineSwitchOut (Switch);
  }
  // Independent of Switch: with DebugLog on, a call with NULL still dumps the BIOS control switch.
  if (g_sFunctionalSwitch.DebugLog) {
    DumpControlSwitchTable (&g_sBiosControlSwitch);
  }
}

// ---------------------------------------------------------------------------
// Slots 17-20, 22-25
// ---------------------------------------------------------------------------

STATIC
VOID
EFIAPI
EarlierGetPowerStatus (
  OUT UINT32  *PowerStatus
  )
{
  GetPowerStatus (PowerStatus);
}

///
/// Copies Text into a caller's header buffer (EARLIER_HEADER_TEXT_LENGTH
/// characters); NULL buffers are left alone.
///
STATIC
VOID
SetHeaderText (
  OUT CHAR16        *Buffer OPTIONAL,
  IN  CONST CHAR16  *First,
  IN  CONST CHAR16  *Second OPTIONAL
  )
{
  if (Buffer == NULL) {
    return;
  }
  // Emptying the buffer first turns the appends below into an overwrite, so old text does not
  // survive.
  Buffer[0] = 0;
  StrAppendBounded (Buffer, EARLIER_HEADER_TEXT_LENGTH, First);
  if (Second != NULL) {
    StrAppendBounded (Buffer, EARLIER_HEADER_TEXT_LENGTH, Second);
  }
}

STATIC
VOID
EFIAPI
EarlierGetShellFlashHeader (
  OUT    CHAR16  *Title,
  IN OUT CHAR16  *Version,
  OUT    CHAR16  *Build
  )
{
  UINTN  Length;

  SetHeaderText (Title, EARLIER_SHELL_FLASH_TITLE, NULL);
  if (Version != NULL) {
    //
    // The caller's text is kept; a text that does not end inside the
    // buffer is cut so that the version still fits.
    //
    for (Length = 0; (Length < EARLIER_HEADER_TEXT_LENGTH - 1) && (Version[Length] != 0); Length++) {
    }
    // Leaves room for the version and its terminator. For example, with a 32-character buffer and
    // a 9-character version, a text of 23 gives 32 and is cut to 32 - 1 - 9 = 22, so 22 + 9 + 1
    // fills the buffer exactly. The version must stay shorter than the buffer, or the subtraction
    // would wrap.
    if (Length + StrLen (EARLIER_ENGINE_VERSION) >= EARLIER_HEADER_TEXT_LENGTH) {
      Length = EARLIER_HEADER_TEXT_LENGTH - 1 - StrLen (EARLIER_ENGINE_VERSION);
    }
    // Also ends a text that had no terminator within the buffer, which the append needs to find
    // its starting point.
    Version[Length] = 0;
    StrAppendBounded (Version, EARLIER_HEADER_TEXT_LENGTH, EARLIER_ENGINE_VERSION);
  }
  SetHeaderText (Build, u".", u"02");
}

STATIC
BOOLEAN
EFIAPI
EarlierGetSecureImageInfo (
  OUT VOID  *Information
  )
{
  SECURE_IMAGE_INFO  Info;

  if (Information == NULL) {
    return FALSE;
  }
  ZeroMem (&Info, sizeof (Info));
  Info.Signed = (UINT8)(IsSecureImageFlagSet () ? 1 : 0);
  GetSavedSecurityFlashVersion (Info.SecurityFlashVersion);
  // Information is untyped, so the caller must provide at least sizeof (SECURE_IMAGE_INFO) bytes.
  // They are written even when the answer is FALSE.
  CopyMem (Information, &Info, sizeof (Info));
  return (BOOLEAN)(Info.Signed != 0);
}

STATIC
VOID
EFIAPI
EarlierGetEfrOderuHeader (
  OUT CHAR16  *Title,
  OUT CHAR16  *Version,
  OUT CHAR16  *Build
  )
{
  SetHeaderText (Title, EARLIER_EFR_ODERU_TITLE, NULL);
  // Unlike the shell flash header, this replaces the caller's text: the result is "Version
  // 100.00.06".
  SetHeaderText (Version, u"Version ", u"100.00.06");
  SetHeaderText (Build, u".", u"15");
}

STATIC
BOOLEAN
EFIAPI
EarlierIsSecureImageCheck (
  IN UINT8   *Image,
  IN UINT32  Size
  )
{
  return IsSecureImageCheck (Image, Size);
}

STATIC
VOID
EFIAPI
EarlierComparePlatformName (
  IN  CHAR16  *ModelName,
  IN  CHAR16  *Version,
  OUT CHAR16  *OutName,
  OUT CHAR16  *OutVersion
  )
{
  // All four pointers are required; with one missing, both outputs keep their old contents.
  if ((ModelName == NULL) || (Version == NULL) || (OutName == NULL) || (OutVersion == NULL)) {
    return;
  }
  GetDisplayNames (ModelName, Version, OutName, OutVersion);
}

STATIC
BOOLEAN
EFIAPI
EarlierChkFilterTblArgv (
  IN  CHAR8  *Option,
  OUT CHAR8  *Buffer
  )
{
  ZAPCI_SUPPORT_INFO  Info;
  CHAR16              Text[COMMAND_LINE_TEXT_CHARS];
  CHAR16              Refused[FILTER_REFUSED_OPTION_CHARS];
  UINTN               Index;
  BOOLEAN             Allowed;

  // No option means nothing to refuse; Buffer is not written in this case.
  if (Option == NULL) {
    return TRUE;
  }
  for (Index = 0; (Index < ARRAY_SIZE (Text) - 1) && (Option[Index] != 0); Index++) {
    // The step through UINT8 avoids sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9. Text
    // beyond COMMAND_LINE_TEXT_CHARS - 1 characters is cut.
    Text[Index] = (CHAR16)(UINT8)Option[Index];
  }
  Text[Index] = 0;
  // Zeroed so that Buffer receives an empty string when the filter names no refused option.
  ZeroMem (Refused, sizeof (Refused));
  QueryFilter (&Info);
  Allowed = ChkFilterTblArgv ((UINT8 *)(UINTN)Info.FilterData, Info.FilterSize, Text, Refused);
  ReleaseFilter (&Info);
  if (Buffer != NULL) {
    // Buffer has no size argument: the caller must provide FILTER_REFUSED_OPTION_CHARS bytes,
    // terminator included.
    for (Index = 0; (Index < FILTER_REFUSED_OPTION_CHARS - 1) && (Refused[Index] != 0); Index++) {
      Buffer[Index] = (CHAR8)Refused[Index];
    }
    Buffer[Index] = 0;
  }
  return Allowed;
}

STATIC
VOID
EFIAPI
EarlierDisplayUsage (
  VOID
  )
{
  ZAPCI_SUPPORT_INFO  Info;

  QueryFilter (&Info);
  DisplayUsage ((UINT8 *)(UINTN)Info.FilterData, Info.FilterSize);
  ReleaseFilter (&Info);
}

// ---------------------------------------------------------------------------
// Slots 26-31
// ---------------------------------------------------------------------------

STATIC
EFI_STATUS
EFIAPI
EarlierLoadPackageFD (
  IN  CHAR8   *Package,
  IN  UINT32  PackageSize,
  IN  CHAR16  *FdName,
  OUT UINT64  *Image,
  OUT UINT32  *ImageSize
  )
{
  return LoadPackageFD (Package, PackageSize, FdName, Image, ImageSize);
}

STATIC
VOID
EFIAPI
EarlierSetErrorCode (
  IN UINT32  Code
  )
{
  mErrorCode = Code;
}

STATIC
UINT64
EFIAPI
EarlierGetErrorStatus (
  VOID
  )
{
  // Sets bit 31 on a non-zero code: 5 is returned as 0x80000005. The upper 32 bits stay 0, so a
  // 64-bit caller should compare with 0; EFI_ERROR looks at bit 63 there.
  return (mErrorCode == 0) ? 0 : (UINT64)(mErrorCode | 0x80000000U);
}

STATIC
BOOLEAN
EFIAPI
EarlierGetMeLockStatus (
  VOID
  )
{
  return IsMeLocked ();
}

STATIC
VOID
EFIAPI
EarlierSetPackageMode (
  IN BOOLEAN  Mode
  )
{
  mPackageMode = Mode;
}

// Gives code outside this file read access to the mode, which only EarlierSetPackageMode and the
// reset change.
BOOLEAN
GetPackageMode (
  VOID
  )
{
  return mPackageMode;
}

// Declared here because the table needs its address while the definition sits with the name table
// in EarlierEntry.cpp.
VOID *
EFIAPI
EarlierGetFunctionByName (
  IN CONST CHAR16  *Name
  );

// The position is the interface: callers reach a member by its slot, so the order must not change
// and nothing may be inserted in between. EarlierInitialSmi is slot 0, EarlierGetFunctionalSwitch
// slot 21, EarlierGetFunctionByName slot 32; a NULL follows them.
EARLIER_FLASH_ENGINE_PROTOCOL  gEarlierFlashEngineProtocol = {
  EarlierInitialSmi,
  EarlierInitialPlatformInfo,
  EarlierRunShellUpdate,
  EarlierGetImagePlatformInfo,
  EarlierGetOnboardPlatformInfo,
  EarlierSetCallerContext,
  EarlierLoadSettings,
  EarlierRunSecureUpdate,
  EarlierGetEmbeddedBiosImage,
  EarlierGetEmbeddedIniImage,
  EarlierGetEmbeddedEcImage,
  EarlierIsEmbeddedEcImagePresent,
  EarlierGetEcSizeCode,
  EarlierGetOnboardBiosImage,
  EarlierInitialFunctionalSwitch,
  EarlierSetFunctionalSwitch,
  EarlierGetBiosControlSwitch,
  EarlierGetPowerStatus,
  EarlierGetShellFlashHeader,
  EarlierGetSecureImageInfo,
  EarlierGetEfrOderuHeader,
  EarlierGetFunctionalSwitch,
  EarlierIsSecureImageCheck,
  EarlierComparePlatformName,
  EarlierChkFilterTblArgv,
  EarlierDisplayUsage,
  EarlierLoadPackageFD,
  EarlierSetErrorCode,
  EarlierGetErrorStatus,
  EarlierGetMeLockStatus,
  EarlierSetPackageMode,
  SetShellExecuteCallback,
  EarlierGetFunctionByName,
  NULL
};

// Part of ResetEarlierEngineState. It restores the initial values of this file's own variables;
// the shared switches and platform record are not touched here.
VOID
ResetEarlierMemberState (
  VOID
  )
{
  mCallerContext = NULL;
  mErrorCode     = 0;
  mPackageMode   = FALSE;
}
