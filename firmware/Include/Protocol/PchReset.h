/** @file
  PCH reset protocol: the chipset's way of resetting the platform, produced
  by the PCH code outside this system. Its first member performs the reset
  and does not return when the reset happens. The producer keeps its record
  in runtime memory and converts its own members at the virtual-address
  change, so runtime callers may keep the protocol pointer.

  Types: 0 cold reset, 1 warm reset, 2 shutdown (S5).
**/
#ifndef FIRMWARE_PROTOCOL_PCH_RESET_H_
#define FIRMWARE_PROTOCOL_PCH_RESET_H_

#include <Uefi/UefiBaseType.h>

#define PCH_RESET_PROTOCOL_GUID \
  { 0xDB63592C, 0xB8CC, 0x44C8, { 0x91, 0x8C, 0x51, 0xF5, 0x34, 0x59, 0x8A, 0x5A } }

typedef struct _PCH_RESET_PROTOCOL PCH_RESET_PROTOCOL;

typedef enum {
  ColdReset     = 0,
  WarmReset     = 1,
  ShutdownReset = 2,
  PchResetTypeMax
} PCH_RESET_TYPE;

typedef
EFI_STATUS
(EFIAPI *PCH_RESET)(
  IN PCH_RESET_PROTOCOL  *This,
  IN PCH_RESET_TYPE      PchResetType
  );

struct _PCH_RESET_PROTOCOL {
  PCH_RESET  Reset;
};

extern EFI_GUID  gPchResetProtocolGuid;

#endif // FIRMWARE_PROTOCOL_PCH_RESET_H_
