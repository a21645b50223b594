/** @file
  Secure-boot restore: rewrites the key databases (PK, KEK, db, dbx) from
  the platform's defaults. Mode 1 writes all four; an error status means the
  databases were not written.
**/
#ifndef FIRMWARE_PROTOCOL_SECURE_BOOT_RESTORE_H_
#define FIRMWARE_PROTOCOL_SECURE_BOOT_RESTORE_H_

#include <Uefi/UefiBaseType.h>

#define SECURE_BOOT_RESTORE_PROTOCOL_GUID \
  { 0xB701CFAE, 0x4DD4, 0x42FF, { 0xAE, 0x96, 0xF2, 0x14, 0x67, 0xA9, 0x2B, 0x3C } }

#define SECURE_BOOT_RESTORE_MODE_DEFAULTS  1

typedef struct _SECURE_BOOT_RESTORE_PROTOCOL SECURE_BOOT_RESTORE_PROTOCOL;

typedef EFI_STATUS (EFIAPI *SECURE_BOOT_RESTORE_DATABASES)(IN SECURE_BOOT_RESTORE_PROTOCOL *This, IN UINTN Mode);

struct _SECURE_BOOT_RESTORE_PROTOCOL {
  SECURE_BOOT_RESTORE_DATABASES  RestoreSecureBootDatabases;   ///< member 0
};

/// The image security database vendor (db, dbx).
#define IMAGE_SECURITY_DATABASE_GUID \
  { 0xD719B2CB, 0x3D3A, 0x4596, { 0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F } }

extern EFI_GUID  gSecureBootRestoreProtocolGuid;

#endif // FIRMWARE_PROTOCOL_SECURE_BOOT_RESTORE_H_
