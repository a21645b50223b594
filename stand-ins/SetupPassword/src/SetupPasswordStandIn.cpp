// Stand-in of the BIOS's setup-password service.
#include "SetupPassword/SetupPasswordStandIn.h"

#include <cstddef>


namespace standins {

namespace {
// Bounds the scan in Check, so a password without a terminator is read for at most 256 characters.
constexpr size_t kMaxPasswordChars = 256;
}

SetupPasswordService::SetupPasswordService ()
{
  Table.Protocol.First         = &First;
  Table.Protocol.GetStatus     = &GetStatus;
  Table.Protocol.CheckPassword = &Check;
  Table.Self                   = this;
}

SetupPasswordService::~SetupPasswordService () = default;

SetupPasswordService &SetupPasswordService::Of (SETUP_PASSWORD_PROTOCOL *This)
{
  // The cast holds because Protocol is the first member of ServiceTable: the pointer given out by
  // Protocol() is also the address of the table, with Self behind it. A separate copy of the
  // protocol structure would have no Self to follow.
  return *reinterpret_cast<ServiceTable *> (This)->Self;
}

EFI_STATUS SetupPasswordService::Install (EFI_BOOT_SERVICES *BootServices)
{
  EFI_GUID Guid = SETUP_PASSWORD_PROTOCOL_GUID;
  return BootServices->InstallProtocolInterface (&Handle, &Guid, EFI_NATIVE_INTERFACE, Protocol ());
}

EFI_STATUS EFIAPI SetupPasswordService::First (SETUP_PASSWORD_PROTOCOL *)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetupPasswordService::GetStatus (SETUP_PASSWORD_PROTOCOL *This, UINT16 Request, UINT16 *Flags,
                                                   UINTN *, UINTN *, UINTN *, UINTN *)
{
  auto &S = Of (This);
  // Counted before the argument check, so a refused call shows up in the counters too.
  S.StatusCalls++;
  S.LastStatusRequest = Request;
  if (Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Flags = S.Installed ? SETUP_PASSWORD_INSTALLED : 0;
  // The flags are already written here, even when StatusAnswer is an error.
  return S.StatusAnswer;
}

EFI_STATUS EFIAPI SetupPasswordService::Check (SETUP_PASSWORD_PROTOCOL *This, UINT16 Request, UINT16 Kind,
                                               CHAR16 *Password, UINT16 *Result)
{
  auto &S = Of (This);
  S.CheckCalls++;
  S.LastCheckRequest = Request;
  S.LastCheckKind    = Kind;
  if (Password == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  size_t Length = 0;
  while (Length < kMaxPasswordChars && Password[Length] != 0) {
    Length++;
  }
  S.LastCheckLength = Length;
  // Request, kind and text must all match. With Password left at its empty default, an empty entry
  // (length 0) is the right one.
  S.LastCheckRight  = Request == SETUP_PASSWORD_REQUEST_CHECK && Kind == SETUP_PASSWORD_KIND_SUPERVISOR &&
                     std::u16string (Password, Length) == S.Password;
  if (Result != nullptr) {
    *Result = S.LastCheckRight ? 0 : 1;
  }
  return S.LastCheckRight ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

}  // namespace standins
