/** @file
  The two password gates of a flash run: the setup password through the
  BIOS's setup-password service, and the OEM password through the OEM
  password SMI. No password is printed or logged, and every buffer that
  held one is wiped after use.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "EngineHelpers.h"
#include "EngineLog.h"
#include "FunctionalSwitch.h"
#include "CommandLine.h"
#include "SetupPasswordProtocol.h"
#include "ZapciCalls2.h"
#include "EngineSupport.h"

// Decides whether a flash run may go on by putting two password checks in front of it, each
// answering TRUE to continue and FALSE to refuse. Both return TRUE without printing anything when
// their own password does not apply. The setup check keeps the typed text in a local buffer and
// gives one attempt. The OEM check works on the shared text in g_sFunctionalSwitch, which may
// already be filled on entry and which ReadOemPassword refills between tries.
EFI_GUID  gSetupPasswordProtocolGuid = SETUP_PASSWORD_PROTOCOL_GUID;

SUPPORT_REPLACEABLE
BOOLEAN
CheckSetupPassword (
  VOID
  )
{
  SETUP_PASSWORD_PROTOCOL  *Service;
  UINT16                   Flags;
  UINTN                    Unused[4];
  UINT16                   Result;
  CHAR16                   Password[SETUP_PASSWORD_MAX_CHARS + 1];
  EFI_STATUS               Status;

  Service = NULL;
  if ((gBS == NULL) ||
      EFI_ERROR (gBS->LocateProtocol (&gSetupPasswordProtocolGuid, NULL, (VOID **)&Service)) ||
      (Service == NULL) || (Service->GetStatus == NULL) || (Service->CheckPassword == NULL))
  {
    return TRUE;
  }
  Flags = 0;
  ZeroMem (Unused, sizeof (Unused));
  Status = Service->GetStatus (Service, SETUP_PASSWORD_REQUEST_STATUS, &Flags, &Unused[0], &Unused[1], &Unused[2], &Unused[3]);
  if (EFI_ERROR (Status) || ((Flags & SETUP_PASSWORD_INSTALLED) == 0)) {
    return TRUE;
  }

  ConsolePrint (u"\r\nEnter SetUp Password:");
  ZeroMem (Password, sizeof (Password));
  // Password has one element more than the limit passed here, because ReadLine adds a terminator
  // after up to that many characters.
  ReadLine (Password, SETUP_PASSWORD_MAX_CHARS);
  Result = 0;
  Status = Service->CheckPassword (Service, SETUP_PASSWORD_REQUEST_CHECK, SETUP_PASSWORD_KIND_SUPERVISOR, Password, &Result);
  ZeroMem (Password, sizeof (Password));
  if (EFI_ERROR (Status)) {
    ConsolePrint (u"\r\nCheck Password Fail\n\r");
    return FALSE;
  }
  ConsolePrint (u"\r\nCheck Password Pass\n\r");
  return TRUE;
}

//
// Reads a line from the console into the OEM password text (8-bit).
//
STATIC
VOID
ReadOemPassword (
  VOID
  )
{
  CHAR16  Line[OEM_PASSWORD_MAX_CHARS + 1];
  UINTN   Index;

  ZeroMem (Line, sizeof (Line));
  ReadLine (Line, OEM_PASSWORD_MAX_CHARS);
  ZeroMem (g_sFunctionalSwitch.PasswordText, sizeof (g_sFunctionalSwitch.PasswordText));
  // ReadLine ends the line with a zero, so the copy stops there, and the zeroed rest of
  // PasswordText terminates the 8-bit string.
  for (Index = 0; (Index < OEM_PASSWORD_MAX_CHARS) && (Line[Index] != 0); Index++) {
    g_sFunctionalSwitch.PasswordText[Index] = (CHAR8)Line[Index];
  }
  ZeroMem (Line, sizeof (Line));
}

SUPPORT_REPLACEABLE
BOOLEAN
CheckOemPassword (
  VOID
  )
{
  UINTN    Try;
  UINT8    LockedOut;
  BOOLEAN  Right;

  if (!IsVendorId (ENGINE_VENDOR_ID_OEM2)) {
    return TRUE;
  }
  if ((OemSmiCheckPapInstall () == 0) || (OemSmiCheckRequireAdminPassword () == 0)) {
    return TRUE;
  }
  if (g_sFunctionalSwitch.PasswordText[0] == '\0') {
    ConsolePrint (u"Please input password: ");
    ReadOemPassword ();
  }

  Right = FALSE;
  // A password already present on entry uses up the first try. With three tries that leaves two
  // retry prompts, each refilling PasswordText before the loop checks it again.
  for (Try = 1; Try <= OEM_PASSWORD_TRIES; Try++) {
    LockedOut = 0;
    Right     = OemSmiCheckPassword (g_sFunctionalSwitch.PasswordText, &LockedOut);
    if (Right) {
      break;
    }
    // A lockout reported by the SMI ends the loop at once, however many tries are left.
    if (LockedOut != 0) {
      ConsolePrint (u"\nInput password %d times fail.\n", (UINTN)OEM_PASSWORD_TRIES);
      break;
    }
    if (Try < OEM_PASSWORD_TRIES) {
      ConsolePrint (u"\nPassword fail!   Please retry password: ");
      ReadOemPassword ();
    } else {
      ConsolePrint (u"\nInput password %d times fail.\n", (UINTN)OEM_PASSWORD_TRIES);
    }
  }
  ConsolePrint (u"\n");

  //
  // The password has served: no copy of it stays in the engine.
  //
  ZeroMem (g_sFunctionalSwitch.PasswordText, sizeof (g_sFunctionalSwitch.PasswordText));
  // The command line options hold their own copy of the text, so wiping the switch alone would
  // leave one behind.
  ZeroMem (gCommandLineOptions.PasswordText, sizeof (gCommandLineOptions.PasswordText));
  return Right;
}
