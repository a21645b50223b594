// Scripted double of the later layers (see ZapciDouble.h).
#include "ZapciDouble.h"

#include <Library/UefiBootServicesTableLib.h>

#include <cstdio>
#include <cstring>

#include "EngineFixture.h"
#include "EngineLog.h"
#include "EnginePackage.h"

namespace engine_test {
// Answers the engine's calls into its later layers from this one global: a test sets the results
// beforehand and reads the records afterwards. Many functions add their name to Calls and then
// return a scripted field, while others use a list or counter of their own or leave no trace. Some
// also write engine state, such as g_sFunctionalSwitch. Records build up until Reset restores the
// defaults.
ZapciDouble gZapci;
}

using engine_test::gZapci;

// Points go to their own list, so their order relative to the names in Calls is not kept.
BOOLEAN SMI_APHookPoint (IN UINT32 Point)
{
  gZapci.HookPoints.push_back (Point);
  return TRUE;
}

// Info is filled in whatever the result, so a test can pair a failure code with a version and
// vendor.
INT32 SMI_IsSupport (IN OUT ZAPCI_SUPPORT_INFO *Info)
{
  gZapci.Calls.push_back ("SMI_IsSupport");
  Info->MajorVersion = gZapci.SupportMajor;
  Info->MinorVersion = gZapci.SupportMinor;
  Info->VendorId     = gZapci.SupportVendor;
  Info->FilterSize   = 0;
  Info->FilterData   = 0;
  if (!gZapci.FilterBitmap.empty ()) {
    // The engine gets a pool copy that it can free without touching FilterBitmap. Nothing here
    // frees it, so it counts as a live pool allocation until the engine does.
    VOID *Copy = nullptr;
    gBS->AllocatePool (EfiBootServicesData, gZapci.FilterBitmap.size (), &Copy);
    std::memcpy (Copy, gZapci.FilterBitmap.data (), gZapci.FilterBitmap.size ());
    Info->FilterSize = static_cast<UINT32> (gZapci.FilterBitmap.size ());
    Info->FilterData = reinterpret_cast<UINT64> (Copy);
  }
  // Only a result of 1 updates the global switch; other values leave it alone. Major 3 and minor 2
  // are packed as 0x0302.
  if (gZapci.SupportResult == 1) {
    g_sFunctionalSwitch.VendorID     = gZapci.SupportVendor;
    g_sFunctionalSwitch.ZAPCIVersion = static_cast<UINT16> ((gZapci.SupportMajor << 8) | gZapci.SupportMinor);
  }
  return gZapci.SupportResult;
}

BOOLEAN SMI_OEMODMCustomization (VOID)
{
  gZapci.Calls.push_back ("SMI_OEMODMCustomization");
  return TRUE;
}

BOOLEAN SMI_GetPlatformInfo (OUT PLATFORM_INFO *Info, OUT BIOS_CONTROL_SWITCH *Control)
{
  gZapci.Calls.push_back ("SMI_GetPlatformInfo");
  // On failure both outputs keep what the caller had in them.
  if (!gZapci.PlatformInfoResult) {
    return FALSE;
  }
  std::memset (Info, 0, sizeof (*Info));
  // The extra character is the terminator: the default model has 7 characters, so 16 bytes are
  // copied. A longer Model must still fit ModelName.
  std::memcpy (Info->ModelName, gZapci.Model.c_str (), (gZapci.Model.size () + 1) * sizeof (CHAR16));
  *Control = gZapci.Control;
  return TRUE;
}

BOOLEAN SMI_GetOem1InformationExtending (IN OUT PLATFORM_INFO *, IN OUT BIOS_CONTROL_SWITCH *)
{
  gZapci.Calls.push_back ("SMI_GetOem1InformationExtending");
  return TRUE;
}

BOOLEAN FindSMICommadPort (VOID)
{
  gZapci.Calls.push_back ("FindSMICommadPort");
  return gZapci.FindPortResult ? TRUE : FALSE;
}

// Status 0 means success, and only then are the outputs written, in the order address, size,
// address, size. Calls are counted rather than named.
UINT8 AsmGetBiosCommandBuffer (OUT UINT32 *Address1, OUT UINT32 *Size1, OUT UINT32 *Address2, OUT UINT32 *Size2)
{
  gZapci.CommandBufferAsks++;
  if (gZapci.CommandBufferStatus == 0) {
    *Address1 = gZapci.CommandBuffer[0];
    *Size1    = gZapci.CommandBuffer[1];
    *Address2 = gZapci.CommandBuffer[2];
    *Size2    = gZapci.CommandBuffer[3];
  }
  return gZapci.CommandBufferStatus;
}

// FALSE past the end lets a caller count up from 0 until the list is exhausted; an empty list
// fails at once.
BOOLEAN GetPlatformProtectArea (IN UINTN Index, OUT ENGINE_ROM_AREA *Area)
{
  if (Index >= gZapci.ProtectAreas.size ()) {
    return FALSE;
  }
  *Area = gZapci.ProtectAreas[Index];
  return TRUE;
}

// The first entry of the type wins, so a later duplicate in WholeRomMap is never returned.
BOOLEAN GetSecureBootRange (IN UINT8 Type, OUT ENGINE_ROM_AREA *Area)
{
  for (auto &Entry : gZapci.WholeRomMap) {
    if (Entry.Type == Type) {
      *Area = Entry;
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN IsSecureBootPresent (VOID)
{
  return gZapci.SecureBoot ? TRUE : FALSE;
}

EFI_STATUS ReportOemStatus (IN UINT32 Code, IN UINT8 Value)
{
  gZapci.StatusReports.emplace_back (Code, Value);
  return EFI_SUCCESS;
}

EFI_STATUS ReportOemProgress (IN UINT8 Value)
{
  gZapci.ProgressReports.push_back (Value);
  return EFI_SUCCESS;
}

BOOLEAN IsHookMode (VOID)
{
  return gZapci.HookMode ? TRUE : FALSE;
}

EFI_STATUS SaveCurrentRomToFile (IN CHAR16 *)
{
  gZapci.Calls.push_back ("SaveCurrentRomToFile");
  return gZapci.SaveRomStatus;
}

EFI_STATUS AppCmdQuery (IN CHAR16 *FilePath)
{
  gZapci.Calls.push_back ("AppCmdQuery");
  // Keeps a copy of the text, so the test can compare it after the caller's buffer is gone.
  // FilePath must not be null.
  gZapci.QueryPath = reinterpret_cast<const char16_t *> (FilePath);
  return gZapci.QueryStatus;
}

EFI_STATUS AppCmdWriteRomFromFile (IN CHAR16 *, IN BOOLEAN)
{
  gZapci.Calls.push_back ("AppCmdWriteRomFromFile");
  // Copies the password at the moment of the call, so later changes to the switch don't show.
  // strnlen stops at the field's end if there is no terminator.
  gZapci.PasswordSeen.assign (g_sFunctionalSwitch.PasswordText,
                              strnlen (g_sFunctionalSwitch.PasswordText, sizeof (g_sFunctionalSwitch.PasswordText)));
  return gZapci.WriteStatus;
}

BOOLEAN UpdateNativeMe (IN VOID *, IN UINT32 MeSize, IN VOID *OemId OPTIONAL)
{
  gZapci.Calls.push_back ("UpdateNativeMe");
  gZapci.NativeMeSize  = MeSize;
  // Only the pointer is kept and it is not read here, so it serves for comparing with null or a
  // known address.
  gZapci.NativeMeOemId = OemId;
  return gZapci.NativeMeResult ? TRUE : FALSE;
}

BOOLEAN ProcessMultiFd (IN OUT FUNCTIONAL_SWITCH *Switch)
{
  gZapci.Calls.push_back ("ProcessMultiFd");
  // A match needs both the switch's flag and a scripted BIOS name. The call is already recorded by
  // then, so a refusal still shows in Calls.
  if (!Switch->EnableMultiFd || gZapci.MultiFdBios.empty ()) {
    return FALSE;
  }
  std::memcpy (Switch->MFDFileBios, gZapci.MultiFdBios.c_str (), (gZapci.MultiFdBios.size () + 1) * sizeof (CHAR16));
  std::memcpy (Switch->MFDFileIni, gZapci.MultiFdIni.c_str (), (gZapci.MultiFdIni.size () + 1) * sizeof (CHAR16));
  return TRUE;
}

// ---- front-end package -----------------------------------------------------

static std::vector<CHAR8> gPackageIniBuffer;
// These buffers back the pointers returned below. A pointer holds until the next call of the same
// function, and the caller must not free it.
static std::vector<CHAR8> gPackageOptionBuffer;

BOOLEAN SetPackageStatus (VOID)
{
  gZapci.Calls.push_back ("SetPackageStatus");
  // Stores the loading flag as it stands during the call, which shows whether the engine had set
  // it by then.
  gZapci.PackageStatusLoadingFlag.push_back (GetPackageLoadingFlag () != 0);
  return gZapci.PackageStatusResult ? TRUE : FALSE;
}

BOOLEAN IsPackaged (VOID)
{
  return gZapci.Packaged ? TRUE : FALSE;
}

// Null means not packaged; a package without options gives an empty string instead.
CHAR8 *GetPackageOptions (VOID)
{
  if (!gZapci.Packaged) {
    return nullptr;
  }
  gPackageOptionBuffer.assign (gZapci.PackageOptions.begin (), gZapci.PackageOptions.end ());
  gPackageOptionBuffer.push_back (0);
  return gPackageOptionBuffer.data ();
}

// Size leaves out the terminator. Empty settings text still gives a valid pointer with size 0,
// unlike a package without a settings block.
CHAR8 *GetPackageIniText (OUT UINTN *Size)
{
  gZapci.Calls.push_back ("GetPackageIniText");
  if (!gZapci.PackageHasIni) {
    *Size = 0;
    return nullptr;
  }
  gPackageIniBuffer.assign (gZapci.PackageIni.begin (), gZapci.PackageIni.end ());
  gPackageIniBuffer.push_back (0);
  *Size = gZapci.PackageIni.size ();
  return gPackageIniBuffer.data ();
}

// Does a real search rather than a scripted one, starting at the incoming Index, which changes
// only on a match. Only the argument is lowered, and only A to Z, so Option must be given in lower
// case: "/P" on the command line matches "/p".
BOOLEAN IsCommandFound (IN UINTN Argc, IN CHAR16 **Argv, IN CONST CHAR16 *Option, IN OUT UINTN *Index)
{
  for (UINTN I = *Index; I < Argc; I++) {
    std::u16string Arg = reinterpret_cast<const char16_t *> (Argv[I]);
    std::u16string Want = reinterpret_cast<const char16_t *> (Option);
    for (auto &C : Arg) {
      C = (C >= u'A' && C <= u'Z') ? static_cast<char16_t> (C - u'A' + u'a') : C;
    }
    if (Arg == Want) {
      *Index = I;
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS FuncCommand_extrfd (IN CHAR16 *ToolFile)
{
  gZapci.Calls.push_back ("FuncCommand_extrfd");
  gZapci.Extracted.push_back (reinterpret_cast<const char16_t *> (ToolFile));
  return EFI_SUCCESS;
}

// ---- secure run ------------------------------------------------------------

BOOLEAN GetEmbeddedIniCopy (OUT CHAR8 **Buffer, OUT UINTN *Size)
{
  gZapci.Calls.push_back ("GetEmbeddedIniCopy");
  if (!gZapci.EmbeddedIniCopyResult) {
    return FALSE;
  }
  UINT32 DataSize = 0;
  // The text comes from the engine's package slot, not from PackageIni, so a test must provide it
  // there.
  const UINT8 *Data = GetPackageData (PackageSlotIni, &DataSize);
  // One byte more than the data makes room for the terminator, which Size doesn't count. The pool
  // buffer passes to the caller.
  gBS->AllocatePool (EfiBootServicesData, DataSize + 1, reinterpret_cast<VOID **> (Buffer));
  std::memcpy (*Buffer, Data, DataSize);
  (*Buffer)[DataSize] = 0;
  *Size = DataSize;
  return TRUE;
}

BOOLEAN LoadOptionFromVariable (VOID)
{
  gZapci.Calls.push_back ("LoadOptionFromVariable");
  return gZapci.OptionFromVariable ? TRUE : FALSE;
}

BOOLEAN AppSecureUpdate (VOID)
{
  gZapci.Calls.push_back ("AppSecureUpdate");
  return gZapci.SecureUpdateResult ? TRUE : FALSE;
}

VOID ShowPowerWarning (VOID)
{
  gZapci.Calls.push_back ("ShowPowerWarning");
}
