// Stand-in of the BIOS's setup-password service. The engine sees only the
// protocol table (SetupPasswordProtocol.h); a test sets whether a setup
// password is installed, which password is right and what the entries
// answer, and reads what the engine asked.
#pragma once

#include <Uefi.h>

#include <string>

#include "SetupPasswordProtocol.h"

namespace standins {

class SetupPasswordService {
 public:
  SetupPasswordService ();
  ~SetupPasswordService ();
  SetupPasswordService (const SetupPasswordService &) = delete;
  SetupPasswordService &operator= (const SetupPasswordService &) = delete;

  SETUP_PASSWORD_PROTOCOL *Protocol () { return &Table.Protocol; }

  // Installs the protocol on a new handle of the boot services.
  EFI_STATUS Install (EFI_BOOT_SERVICES *BootServices);

  // Settings.
  bool Installed = true;                    // bit 0 of the status flags
  std::u16string Password = u"";            // the right setup password
  EFI_STATUS StatusAnswer = EFI_SUCCESS;    // answer of the status entry

  // What the engine asked.
  int StatusCalls = 0;
  int CheckCalls = 0;
  UINT16 LastStatusRequest = 0;
  UINT16 LastCheckRequest = 0;
  UINT16 LastCheckKind = 0;
  // Length of the last password the engine handed over (its text is not
  // kept: a test sees only whether it was right).
  size_t LastCheckLength = 0;
  bool LastCheckRight = false;

 private:
  struct ServiceTable {
    SETUP_PASSWORD_PROTOCOL Protocol;
    SetupPasswordService *Self;
  } Table {};
  EFI_HANDLE Handle = nullptr;
  static EFI_STATUS EFIAPI First (SETUP_PASSWORD_PROTOCOL *This);
  static EFI_STATUS EFIAPI GetStatus (SETUP_PASSWORD_PROTOCOL *This, UINT16 Request, UINT16 *Flags, UINTN *Out1,
                                      UINTN *Out2, UINTN *Out3, UINTN *Out4);
  static EFI_STATUS EFIAPI Check (SETUP_PASSWORD_PROTOCOL *This, UINT16 Request, UINT16 Kind, CHAR16 *Password,
                                  UINT16 *Result);
  static SetupPasswordService &Of (SETUP_PASSWORD_PROTOCOL *This);
};

}  // namespace standins
