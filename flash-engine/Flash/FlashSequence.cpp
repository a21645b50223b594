/** @file
  The main flash sequence of a shell run: the checks, the flash step and
  the BIOS's final action. Every failure after the BIOS was told that
  flashing started ends the BIOS flash state in its cancel form.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "ZapciInternal.h"
#include "FlashEngineFlash.h"
#include "EngineBuild.h"
#include "CommandFilter.h"

// Carries a flash run from the first look at the input image to the closing call to the BIOS.
// RunShellUpdate is the outer path: it answers queries, enters the BIOS flash state through
// InitialSmi, then takes the EC, partial or full-image route. The last two meet in FlashROM, which
// picks between secure hand-over, OEM secure flash, PFAT and block writes. IsSecureImageCheck has
// to run before FlashROM, because the flag it leaves in mSecureImage steers that choice.
// LoadFileEx has to come before the steps that read or patch the working image.
VOID RecordSecurityFlashVersion (IN CONST UINT8 *Image, IN UINT32 ImageSize);
VOID ResetPermissionState (VOID);

// Raised by IsSecureImageCheck and lowered by ResetFlashState alone. A normal image handled after
// a secure one would still be routed as secure without that reset in between.
STATIC BOOLEAN  mSecureImage;
// Borrowed from the caller of RunShellUpdate and never freed here, so the buffer has to outlive
// the run.
STATIC CONST UINT8  *mCurrentImage;
STATIC UINT32   mCurrentImageSize;

/// "$QSB" and the secure-image GUID {DDA13833-C342-4EAE-B5C9-C2D7D613DBB8}.
STATIC CONST UINT8  mSecureMarkerTail[20] = {
  '#', 'Q', 'S', 'B',
  0x33, 0x38, 0xA1, 0xDD, 0x42, 0xC3, 0xAE, 0x4E, 0xB5, 0xC9, 0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8
};

// Also clears the partial-flash size and the EC facts, which other code fills in. The image
// pointer is just forgotten, since the buffer belongs to the caller.
VOID
ResetFlashState (
  VOID
  )
{
  mSecureImage      = FALSE;
  mCurrentImage     = NULL;
  mCurrentImageSize = 0;
  gPartialFlashSize = 0;
  gEcImagePresent   = FALSE;
  gEcImageSize      = 0;
  ResetPermissionState ();
}

BOOLEAN
IsSecureImageFlagSet (
  VOID
  )
{
  return mSecureImage;
}

// A hit at any offset makes the image secure. The result matters less than the side effects:
// RunShellUpdate ignores the return value and later code reads mSecureImage and the changed
// switches. FALSE leaves the flag as it was.
BOOLEAN
IsSecureImageCheck (
  IN CONST UINT8  *Image,
  IN UINT32       Size
  )
{
  UINT8   Marker[20];
  UINT32  Offset;
  UINT32  BiosSize;
  UINT32  MeSize;

  TraceEnter (u"IsSecureImageCheck");
  RecordSecurityFlashVersion (Image, Size);
  // The stored table starts with '#', so the searchable form with '$' exists only in this local
  // copy.
  CopyMem (Marker, mSecureMarkerTail, sizeof (Marker));
  Marker[0] = '$';
  if ((Image == NULL) || !FindPattern (Image, Size, Marker, sizeof (Marker), &Offset)) {
    TraceExit (u"IsSecureImageCheck (Normal BIOS)");
    return FALSE;
  }
  mSecureImage = TRUE;
  // RunShellUpdate tests two of these switches later to enter its EC-only route. Clearing them
  // here keeps a secure image out of that route even when the user asked for it.
  g_sFunctionalSwitch.UpdateEcWithBiosAndPercentage = 0;
  g_sFunctionalSwitch.UpdateEcWithPercentage        = 0;
  g_sFunctionalSwitch.UpdateEcWithBios              = 0;
  g_sFunctionalSwitch.UpdateEc                      = 0;
  // An ME-only package carries a BIOS block whose header says 0 bytes and an ME block with a
  // nonzero size. For example, sizes 0 and 0x200000 set NativeMeOnlyImage, while a BIOS size of
  // 0x1000000 ends the test before the ME block is searched for.
  if (FindImageBlock (Image, Size, "#_QFLASH_BIOSIMG", &Offset, &BiosSize) && (BiosSize == 0) &&
      FindImageBlock (Image, Size, "#_QFLASH_ME_IMG_", &Offset, &MeSize) && (MeSize != 0)) {
    g_sFunctionalSwitch.NativeMeOnlyImage = 1;
    LevelPrint (4, u"Updata Native Me case!\n");
  }
  TraceExit (u"IsSecureImageCheck (Secure BIOS)");
  return TRUE;
}

// Looks in the working image, not in the file the user gave, so the answer means something only
// after LoadFileEx has run.
BOOLEAN
HasBvdtInNewImage (
  VOID
  )
{
  return (BOOLEAN)((m_pbyNewBiosImage != NULL) && (RomSize != 0) &&
                   FindBvdtTable (m_pbyNewBiosImage, RomSize, NULL));
}

/// Switches back to the ROM index that was current before the flash.
STATIC
BOOLEAN
RestoreRomIndex (
  IN BOOLEAN  Switched,
  IN INT32    Previous
  )
{
  // Having nothing to undo counts as success, so exits can call this without first checking
  // whether a switch took place. Previous is meaningful only when Switched is TRUE.
  if (!Switched) {
    return TRUE;
  }
  return SMI_V5NSetBiosRomIdx ((UINT32)Previous);
}

// Ch is 1 after a successful flash and 2 after a failed one. A refusal is only logged, because the
// outcome of the flash is already settled.
STATIC
VOID
OemCustomAfterFlash (
  IN UINT8  Ch
  )
{
  if (!SMI_OemOdmCustom2 (2, Ch)) {
    LevelPrint (4, u"SMI_OemOdmCustom2 after flash fail\n");
  }
}

CONST UINT8 *
GetShellUpdateImage (
  OUT UINT32  *Size
  )
{
  *Size = mCurrentImageSize;
  return mCurrentImage;
}

BOOLEAN
AskFlashConfirmation (
  VOID
  )
{
  EFI_INPUT_KEY  Key;
  EFI_STATUS     Status;

  ConsolePrint (u"\r\n                Dangerous! Do you want to flash BIOS? (Y/N)\r\n");
  // Zeroed so that a key left unfilled reads as neither Y nor y and therefore counts as a refusal.
  Key.ScanCode    = 0;
  Key.UnicodeChar = 0;
  Status          = WaitForKey (&Key);
  if (Status == EFI_TIMEOUT) {
    // Nobody answered: not the user's refusal.
    ConsolePrint (u"\r\n                No answer came within %d minutes.\r\n", ENGINE_KEY_WAIT_LIMIT_MINUTES);
    return FALSE;
  }
  if (EFI_ERROR (Status) || ((Key.UnicodeChar != u'Y') && (Key.UnicodeChar != u'y'))) {
    ConsolePrint (u"\r\n                Exit by user.\r\n");
    return FALSE;
  }
  return TRUE;
}

// The refusals that need no undoing come first. Once the ROM selection below may have switched
// parts, every exit has to go through RestoreRomIndex.
BOOLEAN
FlashROM (
  IN CONST UINT8  *Image,
  IN UINT32       Size
  )
{
  BOOLEAN        SecureData;
  BOOLEAN        SecurePlatform;
  BOOLEAN        OemSecure;
  BOOLEAN        Flashed;
  BOOLEAN        Switched;
  BOOLEAN        ContinueAnyway;
  BOOLEAN        PfatImage;
  BOOLEAN        PfatValid;
  BOOLEAN        PfatEnable;
  UINT8          BiosAction;
  UINT32         RomCount;
  INT32          Previous;
  EFI_STATUS     PfatStatus;
  UINT64         PfatCode;
  UINT32         PfatHdr;
  UINT32         PfatCer;

  TraceEnter (u"FlashROM");
  // The block-flag helpers walk as many blocks as the flash part answer
  // gave; without the count they would mark nothing and the protected
  // areas would be written over.
  SetBlockCount (GetFlashBlockCount ());
  MarkReservedBlock ();
  // The short circuit matters: the BIOS is asked only while CheckModelName is 0.
  if (!g_sFunctionalSwitch.CheckModelName &&
      !SMI_SkipModelCheckVerify (RomSize, gEcImageSize, BlockTable, m_pbyNewBiosImage, m_pbyEcImage)) {
    TraceExit (u"FlashROM (SMI_SkipModelCheckVerify fail)");
    return FALSE;
  }
  if (g_sFunctionalSwitch.Confirm) {
    BOOLEAN  Confirmed;
    //
    // The earlier engine tells the BIOS (ZAPCI 19h) before it asks.
    //
    if constexpr (kEarlierEngineBuild) {
      Confirmed = SMI_FlashBeforeConfirm ();
    } else {
      Confirmed = AskFlashConfirmation ();
    }
    if (!Confirmed) {
      TraceExit (u"FlashROM (Exit by user)");
      return FALSE;
    }
  }
  SecureData     = IsSecureDataFlag ();
  SecurePlatform = IsSecureFlashPlatform ();
  OemSecure      = IsOemSecurePlatform ();
  if (IsVendorId (0x17AA) && !CheckOemPassword ()) {
    TraceExit (u"FlashROM (OEM password check fail)");
    return FALSE;
  }
  // SecureData lifts this refusal and also bars both secure hand-overs below, so such a run
  // reaches the PFAT or block-write step. DirectFlash does not lift the refusal.
  if (SecurePlatform && !SecureData && !mSecureImage) {
    if (IsVendorId (0x1025)) {
      ConsolePrint (u"Please update to the same type of BIOS (v2.x)\r\n");
    } else {
      ConsolePrint (u"It only supports to flash secure BIOS on current platform.\nThe image to be updated is not a secure BIOS.\r\n");
    }
    TraceExit (u"FlashROM (Flash normal BIOS on secure platform.)");
    return FALSE;
  }

  // Secure hand-over of the whole signed image.
  if (mSecureImage && SecurePlatform && !SecureData && !g_sFunctionalSwitch.DirectFlash) {
    // The ME update and the before-flash hook come ahead of the capsule call, so either can still
    // stop the run before the BIOS is given the image.
    if (!ProcUpdOemME_extern ()) {
      TraceExit (u"FlashROM (ProcUpdOemME_extern fail)");
      return FALSE;
    }
    if (!SMI_OemOdmCustom2 (1, 0)) {
      TraceExit (u"FlashROM (SMI_OemOdmCustom2 before flash fail)");
      return FALSE;
    }
    if (IsVendorId (0x1028)) {
      WriteKorvelCommandToVariable ();
    }
    // Action 3 is the starting answer. If it is left unchanged and no override applies,
    // SecureFlashShutDown turns it into code 0.
    BiosAction = 3;
    if (!SMI_SecureCapsuleFlash ((VOID *)Image, Size, &BiosAction)) {
      ConsolePrint (u"The BIOS image to be updated is invalid or\r\n onboard BIOS does not support Secure Flash.\r\n");
      TraceExit (u"FlashROM (Invalid image, can't run secure flash)");
      return FALSE;
    }
    SecureFlashShutDown (BiosAction);
    TraceExit (u"FlashROM (Secure update OK)");
    return TRUE;
  }

  // OEM secure flash.
  if (OemSecure && !SecureData && !g_sFunctionalSwitch.DirectFlash) {
    LevelPrint (4, u"OEM secure flash mode.\n");
    WriteKorvelCommandToVariable ();
    if (!SMI_OemOdmCustom2 (1, 0)) {
      TraceExit (u"FlashROM (SMI_OemOdmCustom2 before flash fail)");
      return FALSE;
    }
    // Starts as FALSE so that a failed OEM flash ends the run unless RunOemSecureFlash explicitly
    // allows falling through to the ordinary route.
    ContinueAnyway = FALSE;
    if (RunOemSecureFlash ((VOID *)Image, Size, &ContinueAnyway)) {
      OemCustomAfterFlash (1);
      TraceExit (u"FlashROM (OEM secure flash OK)");
      return TRUE;
    }
    if (!ContinueAnyway) {
      OemCustomAfterFlash (2);
      TraceExit (u"FlashROM (Validation fail, not continue to flash.)");
      return FALSE;
    }
    LevelPrint (4, u"Validation fail, continue to flash.\n");
  }

  if (!ProcUpdOemME_extern ()) {
    TraceExit (u"FlashROM (ProcUpdOemME_extern fail)");
    return FALSE;
  }
  Switched = FALSE;
  Previous = 0;
  //
  // The earlier engine has no ROM selection (ZAPCI 54h).
  //
  if (g_sFunctionalSwitch.SelectFlashRom && !kEarlierEngineBuild) {
    RomCount = 0;
    // Switches only when another ROM is wanted. With Previous 0 and SelectNumber 1, index 1 is set
    // and later exits put 0 back; with both 1, nothing is switched or restored. A failed query is
    // not treated as an error.
    if (SMI_V5NGetBiosRomIdx (&RomCount, &Previous) && ((UINT32)Previous != g_sFunctionalSwitch.SelectNumber)) {
      if (!SMI_V5NSetBiosRomIdx (g_sFunctionalSwitch.SelectNumber)) {
        TraceExit (u"FlashROM (SMI_SetBiosRomIdx fail)");
        return FALSE;
      }
      Switched = TRUE;
    }
  }
  if (!SMI_OemOdmCustom2 (1, 0)) {
    // The restore happens inside the argument of the trace call, here and at the later failure
    // exits. Removing the trace, or compiling it out, would leave the other ROM selected.
    TraceExit (RestoreRomIndex (Switched, Previous) ? u"FlashROM (SMI_OemOdmCustom2 before flash fail)"
                                                    : u"FlashROM (SMI_SetBiosRomIdx fail 2)");
    return FALSE;
  }

  PfatValid  = FALSE;
  PfatHdr    = 0;
  PfatCer    = 0;
  PfatImage  = IsPfatImage (Image, Size, &PfatHdr, &PfatCer, &PfatValid);
  PfatEnable = IsPfatSupport ();
  LevelPrint (4, u"bPfatImage - %d, bPfatValid - %d, bPfatEnable - %d\n", (UINTN)PfatImage, (UINTN)PfatValid, (UINTN)PfatEnable);
  // Both conditions are needed: a PFAT image on a platform without PFAT support goes to the
  // block-write branch, where PfatValid plays no part.
  if (PfatImage && PfatEnable) {
    if (!PfatValid) {
      ConsolePrint (u"Error : PFAT image NOT valid.\r\n");
      TraceExit (RestoreRomIndex (Switched, Previous) ? u"FlashROM (PFAT image not valid)" : u"FlashROM (SMI_SetBiosRomIdx fail 3)");
      return FALSE;
    }
    PfatCode   = 0;
    PfatStatus = RunPfatFlash (Image, PfatHdr, PfatCer, 0, &PfatCode);
    if (EFI_ERROR (PfatStatus)) {
      PrintPfatFailure (PfatStatus, PfatCode);
    }
    Flashed = (BOOLEAN)!EFI_ERROR (PfatStatus);
  } else {
    if (SecureData) {
      ProcessSecureDataBlock ();
    }
    ReProcessBlock (m_pbyNewBiosImage);
    // Placed after the marking steps so that it overrides the flags they left, including those
    // from MarkReservedBlock.
    if (g_sFunctionalSwitch.FlatForceFlash) {
      // Flat force: every block of the part is written.
      SetAllBlockFlags (0);
    }
    if (g_sFunctionalSwitch.DirectFlash) {
      // On secure platforms the BIOS receives the image exactly as supplied, otherwise the
      // ROM-sized working image. The fallback to Image serves a caller that enters FlashROM
      // without going through RunShellUpdate.
      if ((mSecureImage && SecurePlatform) || OemSecure) {
        Flashed = (mCurrentImage != NULL) ? RunNewNormalFlash (mCurrentImage, mCurrentImageSize) : RunNewNormalFlash (Image, Size);
      } else {
        Flashed = RunNewNormalFlash (m_pbyNewBiosImage, RomSize);
      }
    } else {
      Flashed = RunNormalFlash (Image, Size);
    }
  }

  // The hook is told of the failure while the selected ROM is still current; the index goes back
  // afterwards.
  if (!Flashed) {
    OemCustomAfterFlash (2);
    TraceExit (RestoreRomIndex (Switched, Previous) ? u"FlashROM (Flash failed)" : u"FlashROM (SMI_SetBiosRomIdx fail 4)");
    return FALSE;
  }
  LevelPrint (4, u"Flash Completed\n");
  OemCustomAfterFlash (1);
  if (IsVendorId (0x1028) && g_sFunctionalSwitch.OemCommand[OEM_COMMAND_RET2DOS]) {
    // Back to the shell: the BIOS ends its flash state without its final action.
    SMI_FlashComplete (TRUE);
    if (!RestoreRomIndex (Switched, Previous)) {
      TraceExit (u"FlashROM (SMI_SetBiosRomIdx fail 5)");
      return FALSE;
    }
    TraceExit (u"FlashROM");
    return TRUE;
  }
  // FALSE here does not mean the part is unwritten: the flash succeeded, but the earlier ROM could
  // not be selected again, and the caller treats that as a failed run.
  if (!RestoreRomIndex (Switched, Previous)) {
    TraceExit (u"FlashROM (SMI_SetBiosRomIdx fail 6)");
    return FALSE;
  }
  TraceExit (u"FlashROM");
  return TRUE;
}

// Closes the BIOS flash state itself on failure but leaves it open on success. That is why
// RunShellUpdate only frees resources after a failure and sends the normal completion after a
// success.
BOOLEAN
UpdateFSAMain (
  IN CONST UINT8  *Image,
  IN UINT32       Size
  )
{
  TraceEnter (u"UpdateFSAMain");
  if (!NewFSACheck (Size)) {
    SMI_FlashComplete (TRUE);
    TraceExit (u"UpdateFSAMain (NewFSACheck fail)");
    return FALSE;
  }
  ShowConsoleCursor (FALSE);
  // The write loop takes the partial image from UpdateOffset itself.
  if (!FlashROM (Image, Size)) {
    // A failed partial flash ends in the cancel form as every failure does.
    SMI_FlashComplete (TRUE);
    ShowConsoleCursor (TRUE);
    TraceExit (u"UpdateFSAMain (Flash ROM fail)");
    return FALSE;
  }
  ShowConsoleCursor (TRUE);
  TraceExit (u"UpdateFSAMain");
  return TRUE;
}

VOID
SecureFlashShutDown (
  IN UINT8  BiosAction
  )
{
  FLASH_COMPLETE_BLOCK  *Block;
  SMI_BUFFER            Buffer;
  UINT32                Address;
  UINT8                 Code;
  UINT8                 Status;
  UINTN                 Attempt;

  TraceEnter (u"SecureFlashShutDown");
  // The first override set wins, in the order S3, reboot, shutdown, do nothing, and replaces the
  // BIOS's own choice.
  if (g_sFunctionalSwitch.OverrideS3) {
    BiosAction = 0;
  } else if (g_sFunctionalSwitch.OverrideReboot) {
    BiosAction = 1;
  } else if (g_sFunctionalSwitch.OverrideShutdown) {
    BiosAction = 2;
  } else if (g_sFunctionalSwitch.OverrideDoNothing) {
    BiosAction = 3;
  }
  // Translates the action into the code 16h takes. A BIOS answer of 3 with OverrideShutdown set
  // becomes action 2, hence code 1. Actions 0 and 1, and unknown values, share code 2.
  switch (BiosAction) {
    case 2:  Code = 1; break;
    case 3:  Code = 0; break;
    default: Code = 2; break;
  }
  // Applied after the mapping, so it beats the override switches too.
  if (IsOemSecurePlatform () && g_sFunctionalSwitch.OemCommand[OEM_COMMAND_RET2DOS]) {
    Code = 0;
  }
  // An address of 0 is a failure even when the allocation reported success, so the buffer is
  // released on this path as well. No 16h call is made then.
  if (!ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Address) || (Address == 0)) {
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"SecureFlashShutDown (Allocate buffer failed)");
    return;
  }
  Block = (FLASH_COMPLETE_BLOCK *)ZapciPointer (Address, sizeof (FLASH_COMPLETE_BLOCK));
  BuildSignature (Block->Signature, "#FINISHI", sizeof (Block->Signature));
  Block->Size   = sizeof (FLASH_COMPLETE_BLOCK);
  Block->Status = (UINT8)((IsVendorId (0x1028) && g_sFunctionalSwitch.OemCommand[OEM_COMMAND_WIPECLEAN]) ? 1 : 0);
  // With a retry count of 0 the loop never runs, and this value makes the trace report a failure.
  Status = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    Status = AsmFlashComplete (0, Code, Address);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
    ZapciRetryWait ();
  }
  // Released only after the last attempt, since each call passes the address of the same block.
  ReleaseSmiBuffer (&Buffer);
  TraceExit ((Status == ZAPCI_SUCCESS) ? u"SecureFlashShutDown" : u"SecureFlashShutDown (16h failed)");
}

/// The end of a run after the BIOS was told that flashing started: the
/// cancel form of the completion and the engine's resources freed.
STATIC
BOOLEAN
FailAfterStart (
  IN CONST CHAR16  *Reason
  )
{
  // The completion call goes out before the engine's resources are freed. The result is always
  // FALSE, so callers can return this call directly.
  SMI_FlashComplete (TRUE);
  TraceExit (Reason);
  FreeResource ();
  return FALSE;
}

// InitialSmi divides the exits. Those before it only clean up, while a failure after it must also
// end the BIOS flash state, normally through FailAfterStart. A new exit has to follow the side it
// sits on.
BOOLEAN
RunShellUpdate (
  IN CONST UINT8  *Image,
  IN UINT32       Size
  )
{
  INT32    Query;
  BOOLEAN  Flashed;

  TraceEnter (u"RunShellUpdate");
  mCurrentImage     = Image;
  mCurrentImageSize = Size;
  if (gEngineIsAmdProcessor) {
    g_sFunctionalSwitch.SkipRegionCheck = 1;
  }
  // The table is loaded on every run, but a failure is fatal only when the user asked to use or
  // query the ROM map.
  if (!LoadZapciRegionTable (Image, Size) && (g_sFunctionalSwitch.UseBvdtRomMap || g_sFunctionalSwitch.QueryBvdtMap)) {
    ConsolePrint (u"Error: Get BVDT ROM map failed\r\n");
    TraceExit (u"RunShellUpdate (Get BVDT ROM map filed)");
    return FALSE;
  }
  // -1 is a failed query and 1 an answered one, both ending the run; other values mean go on to
  // flash. This precedes the NULL test so that a query can be served without an image.
  Query = ProcessQueryCommand ();
  if (Query == -1) {
    TraceExit (u"RunShellUpdate (Process query command fail)");
    FreeResource ();
    return FALSE;
  }
  if (Query == 1) {
    TraceExit (u"RunShellUpdate (Process query command success)");
    FreeResource ();
    return TRUE;
  }
  if (Image == NULL) {
    TraceExit (u"RunShellUpdate (Input buffer is NULL)");
    FreeResource ();
    return FALSE;
  }
  if (!VerifyRbuImage (Image, Size)) {
    TraceExit (u"RunShellUpdate (RBU image check fail)");
    FreeResource ();
    return FALSE;
  }
  IsSecureImageCheck (Image, Size);
  if (!kEarlierEngineBuild && IsBiosOnlyImg (Image, Size)) {
    g_sFunctionalSwitch.Bios = 1;
  }
  if (!InitialSmi (TRUE)) {
    TraceExit (u"RunShellUpdate (InitialSmi fail)");
    FreeResource ();
    return FALSE;
  }
  // From here on the BIOS is in its flash state.
  if (IsSecurePlatformCheck () && mSecureImage) {
    CHAR8  Text[16];
    if (!GetSavedSecurityFlashVersion (Text)) {
      ConsolePrint (u"The secure BIOS is signed by older version of security flash.\r\n");
      return FailAfterStart (u"RunShellUpdate (Old security flash)");
    }
    if (!IsSecureFlashPlatform ()) {
      ConsolePrint (u"Platform Secure flash not support specific method.\r\n");
      return FailAfterStart (u"RunShellUpdate (Secure flash method not supported)");
    }
  }
  // The return value is dropped here; FlashROM gets its answer from IsOemSecurePlatform.
  IsOemSecurePlatformCheck ();
  if (!CheckSetupPassword ()) {
    return FailAfterStart (u"RunShellUpdate (Setup password check fail)");
  }
  // Ends the run without writing a BIOS image. If both switches are set, the percentage form is
  // used.
  if (g_sFunctionalSwitch.UpdateEcWithPercentage || g_sFunctionalSwitch.UpdateEc) {
    BOOLEAN  EcDone;
    EcDone = g_sFunctionalSwitch.UpdateEcWithPercentage ? EcForceFlashWithPercentage () : EcForceFlash ();
    if (!EcDone) {
      return FailAfterStart (g_sFunctionalSwitch.UpdateEcWithPercentage ? u"RunShellUpdate (EcForceFlashWithPercentage fail)"
                                                                        : u"RunShellUpdate (EcForceFlash fail)");
    }
    SMI_FlashComplete (FALSE);
    TraceExit (g_sFunctionalSwitch.UpdateEcWithPercentage ? u"RunShellUpdate (EcForceFlashWithPercentage success)"
                                                          : u"RunShellUpdate (EcForceFlash success)");
    FreeResource ();
    return TRUE;
  }
  // Leaves before LoadFileEx, so the version table test and the DMI preservation below do not
  // apply to a partial flash.
  if (g_sFunctionalSwitch.UpdateFSA) {
    if (!UpdateFSAMain (Image, Size)) {
      TraceExit (u"RunShellUpdate (Update FSA fail)");
      FreeResource ();
      return FALSE;
    }
    SMI_FlashComplete (FALSE);
    TraceExit (u"RunShellUpdate (Update FSA success)");
    return TRUE;
  }
  if (!LoadFileEx (Image, Size)) {
    return FailAfterStart (u"RunShellUpdate (Load file fail)");
  }
  // A working image without a version table is accepted only under a flat force or a
  // protected-area flash.
  if (!HasBvdtInNewImage () && !g_sFunctionalSwitch.FlatForceFlash && !g_sFunctionalSwitch.FlashProtectArea) {
    return FailAfterStart (u"RunShellUpdate (Get new image info fail)");
  }
  // The running board's records are saved, then patched into the working image. Both steps must
  // precede FlashROM, or the write would use the records that came with the file.
  if (g_sFunctionalSwitch.PreserveDmiData) {
    SaveSmbiosStructures ();
    RestoreSmbiosStructures (m_pbyNewBiosImage);
  }
  GetSecureDataMap ();
  ShowConsoleCursor (FALSE);
  Flashed = FlashROM (Image, Size);
  ShowConsoleCursor (TRUE);
  if (!Flashed) {
    return FailAfterStart (u"RunShellUpdate (Update BIOS Fail!)");
  }
  // Only logged: the image is already written, so a failure here does not turn the run into a
  // failed one.
  if (!FunctionsAfterFlash ()) {
    LevelPrint (4, u"RunShellUpdate (FunctionsAfterFlash Fail!)\n");
  }
  // The pause comes before the completion call because the BIOS's final action may restart or
  // power off the machine and take the message with it.
  if (g_sFunctionalSwitch.FlashCompletePause) {
    CHAR16  Text[MESSAGE_STRING2_LENGTH];
    // Widened because ConsolePrint takes 16-bit text. Passing it as an argument to %s keeps
    // percent signs in the message from being read as format codes.
    AsciiStrToUnicodeStrS (g_sFunctionalSwitch.MessageString2, Text, MESSAGE_STRING2_LENGTH);
    ConsolePrint (u"%s\n", Text);
    WaitForKey (NULL);
  }
  SMI_FlashComplete (FALSE);
  TraceExit (u"RunShellUpdate");
  return TRUE;
}
