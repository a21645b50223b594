/** @file
  OEM secure flash: on a platform whose BIOS offers ZAPCI 4Ch the whole
  image goes to the BIOS twice, first for validation, then for the update.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FlashEngine.h"
#include "EngineLog.h"
#include "ZapciCalls2.h"
#include "FlashEngineFlash.h"
#include "SecureFlash.h"

// Drives a two-phase exchange in which bytes of the BIOS's five-byte answer decide whether the run
// goes on. Validation must pass before the update call is made, and a completed update ends in the
// shutdown step. The platform flag kept here is not consulted by the run itself, so callers have
// to query it first.
#define OEM_SECURE_PHASE_UPDATE      0
#define OEM_SECURE_PHASE_VALIDATE    1
#define OEM_SECURE_ANSWER_BIOS_VALUE 0
#define OEM_SECURE_ANSWER_FLAG0      1
#define OEM_SECURE_ANSWER_FLAG1      2
#define OEM_SECURE_ANSWER_FLAG2      3
#define OEM_SECURE_ANSWER_DENIED     4
#define OEM_SECURE_COMPLETE_STALL_US 200

STATIC BOOLEAN  mOemSecurePlatform = FALSE;

VOID
SetOemSecurePlatform (
  IN BOOLEAN  Value
  )
{
  mOemSecurePlatform = Value;
}

BOOLEAN
IsOemSecurePlatform (
  VOID
  )
{
  return mOemSecurePlatform;
}

// Returns TRUE only once the update is reported as done and SecureFlashShutDown has returned.
// ContinueAnyway can become TRUE only together with a FALSE result.
BOOLEAN
RunOemSecureFlash (
  IN  VOID     *Image,
  IN  UINT32   ImageSize,
  OUT BOOLEAN  *ContinueAnyway
  )
{
  UINT8  Answer[5];

  TraceEnter (u"RunOemSecureFlash");
  *ContinueAnyway = FALSE;
  ZeroMem (Answer, sizeof (Answer));
  if (!SMI_OemSecureFlash (Image, ImageSize, OEM_SECURE_PHASE_VALIDATE, Answer)) {
    ConsolePrint (u"Some error occur during calling secure flash interface.\r\n");
    TraceExit (u"RunSecureCapsuleFlash (Can't run secure flash)");
    return FALSE;
  }
  // Tested ahead of the signature flag, so a denied image leaves ContinueAnyway FALSE even when
  // byte 2 is set.
  if (Answer[OEM_SECURE_ANSWER_DENIED] != 0) {
    ConsolePrint (u"The BIOS image does not support the current hardware configuration.\nFlash update is aborted.");
    TraceExit (u"RunSecureCapsuleFlash (Feature Flag Fail)");
    return FALSE;
  }
  // An answer of 0, 0, 1, 0, 0 fails here but sets ContinueAnyway; with byte 2 also zero it stays
  // FALSE.
  if (Answer[OEM_SECURE_ANSWER_FLAG0] == 0) {
    ConsolePrint (u"ROM file digital signature failed authentication.\r\n");
    *ContinueAnyway = (BOOLEAN)(Answer[OEM_SECURE_ANSWER_FLAG1] != 0);
    TraceExit (u"RunSecureCapsuleFlash (Invalid image, can't run secure flash)");
    return FALSE;
  }
  ConsolePrint (u"Update will take several minutes. Please wait...\r\n");
  if (!SMI_OemSecureFlash (Image, ImageSize, OEM_SECURE_PHASE_UPDATE, Answer)) {
    ConsolePrint (u"Some error occur during calling secure flash interface.\r\n");
    TraceExit (u"RunSecureCapsuleFlash (Call secure flash interface failed)");
    return FALSE;
  }
  if (Answer[OEM_SECURE_ANSWER_FLAG2] == 0) {
    ConsolePrint (u"Secure update failed!\r\n");
    TraceExit (u"RunSecureCapsuleFlash (Secure flash result failed)");
    return FALSE;
  }
  ConsolePrint (u"\r\n                        Flash complete!\r\n");
  if (gBS != NULL) {
    gBS->Stall (OEM_SECURE_COMPLETE_STALL_US);
  }
  TraceExit (u"RunOemSecureFlash");
  // Hands on byte 0 as it stands after the update call, not the value seen after validation alone.
  SecureFlashShutDown (Answer[OEM_SECURE_ANSWER_BIOS_VALUE]);
  return TRUE;
}
