/** @file
  The setup-password service of the BIOS, as the flash engine uses it: the
  second entry tells whether a setup (supervisor) password is installed,
  the third checks a typed password. The service itself is outside the
  engine.
**/
#ifndef FLASH_ENGINE_SETUP_PASSWORD_PROTOCOL_H_
#define FLASH_ENGINE_SETUP_PASSWORD_PROTOCOL_H_

#include <Uefi.h>

#define SETUP_PASSWORD_PROTOCOL_GUID \
  { 0xA30B00C8, 0xA5D4, 0x441D, { 0xA9, 0xE3, 0x52, 0x01, 0x6A, 0x08, 0xC3, 0x24 } }

/// Request code of the status entry and of the check entry.
#define SETUP_PASSWORD_REQUEST_STATUS   2
#define SETUP_PASSWORD_REQUEST_CHECK    3
/// Password kind of the check entry: the setup (supervisor) password.
#define SETUP_PASSWORD_KIND_SUPERVISOR  2
/// Bit of the status entry's Flags: a setup password is installed.
#define SETUP_PASSWORD_INSTALLED        BIT0

typedef struct _SETUP_PASSWORD_PROTOCOL  SETUP_PASSWORD_PROTOCOL;

/// First entry of the table; the engine does not call it.
typedef EFI_STATUS (EFIAPI *SETUP_PASSWORD_FIRST_ENTRY)(
  IN SETUP_PASSWORD_PROTOCOL  *This
  );

typedef EFI_STATUS (EFIAPI *SETUP_PASSWORD_GET_STATUS)(
  IN  SETUP_PASSWORD_PROTOCOL  *This,
  IN  UINT16                   Request,
  OUT UINT16                   *Flags,
  OUT UINTN                    *Out1,
  OUT UINTN                    *Out2,
  OUT UINTN                    *Out3,
  OUT UINTN                    *Out4
  );

/// EFI_SUCCESS when Password (zero-terminated) is right, an error otherwise.
typedef EFI_STATUS (EFIAPI *SETUP_PASSWORD_CHECK)(
  IN  SETUP_PASSWORD_PROTOCOL  *This,
  IN  UINT16                   Request,
  IN  UINT16                   Kind,
  IN  CHAR16                   *Password,
  OUT UINT16                   *Result
  );

struct _SETUP_PASSWORD_PROTOCOL {
  SETUP_PASSWORD_FIRST_ENTRY  First;
  SETUP_PASSWORD_GET_STATUS   GetStatus;
  SETUP_PASSWORD_CHECK        CheckPassword;
};

extern EFI_GUID  gSetupPasswordProtocolGuid;

#endif
