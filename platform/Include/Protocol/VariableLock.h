/** @file
  Variable lock protocol: a driver asks, before the end of DXE, that a
  variable become read-only for the rest of the boot.
**/
#ifndef PLATFORM_PROTOCOL_VARIABLE_LOCK_H_
#define PLATFORM_PROTOCOL_VARIABLE_LOCK_H_

#include <Uefi/UefiBaseType.h>

#define EDKII_VARIABLE_LOCK_PROTOCOL_GUID \
  { 0xcd3d0a05, 0x9e24, 0x437c, { 0xa8, 0x91, 0x1e, 0xe0, 0x53, 0xdb, 0x76, 0x38 } }

typedef struct _EDKII_VARIABLE_LOCK_PROTOCOL EDKII_VARIABLE_LOCK_PROTOCOL;

/// EFI_SUCCESS: locked at the end of DXE; EFI_ACCESS_DENIED after it;
/// EFI_INVALID_PARAMETER for a missing or empty name or GUID.
typedef EFI_STATUS (EFIAPI *EDKII_VARIABLE_LOCK_PROTOCOL_REQUEST_TO_LOCK)(
  IN CONST EDKII_VARIABLE_LOCK_PROTOCOL  *This,
  IN       CHAR16                        *VariableName,
  IN       EFI_GUID                      *VendorGuid
  );

struct _EDKII_VARIABLE_LOCK_PROTOCOL {
  EDKII_VARIABLE_LOCK_PROTOCOL_REQUEST_TO_LOCK  RequestToLock;
};

extern EFI_GUID  gEdkiiVariableLockProtocolGuid;

#endif // PLATFORM_PROTOCOL_VARIABLE_LOCK_H_
