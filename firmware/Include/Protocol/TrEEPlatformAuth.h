/** @file
  The platform authorization that the TrEE protocol instance carries right
  behind its four members: a TPM2B (UINT16 size, then at most 64 bytes),
  the value that authorizes TPM2 commands on the platform hierarchy.
**/
#ifndef FIRMWARE_PROTOCOL_TREE_PLATFORM_AUTH_H_
#define FIRMWARE_PROTOCOL_TREE_PLATFORM_AUTH_H_

#include <Protocol/TrEEProtocol.h>

#define TREE_PLATFORM_AUTH_MAX  64

typedef struct {
  UINT16  size;
  UINT8   buffer[TREE_PLATFORM_AUTH_MAX];
} TREE_PLATFORM_AUTH;

typedef struct {
  EFI_TREE_PROTOCOL   Protocol;
  TREE_PLATFORM_AUTH  PlatformAuth;
} TREE_PROTOCOL_INSTANCE;

static_assert (OFFSET_OF (TREE_PROTOCOL_INSTANCE, PlatformAuth) == sizeof (EFI_TREE_PROTOCOL), "TPM2B right behind the members");

#endif // FIRMWARE_PROTOCOL_TREE_PLATFORM_AUTH_H_
