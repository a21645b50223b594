/** @file
  SMM access 2 protocol: open, close and lock SMRAM, and describe it.
**/
#ifndef PLATFORM_PROTOCOL_SMM_ACCESS2_H_
#define PLATFORM_PROTOCOL_SMM_ACCESS2_H_

#include <PiDxe.h>

// Controls whether SMRAM is visible to code outside SMM. Open and Close switch that visibility
// until Lock ends the switching, while LockState and OpenState let callers read the current state
// without a call.
#define EFI_SMM_ACCESS2_PROTOCOL_GUID \
  { 0xc2702b74, 0x800c, 0x4131, { 0x87, 0x46, 0x8f, 0xb5, 0xb8, 0x9c, 0xe4, 0xac } }

typedef struct _EFI_SMM_ACCESS2_PROTOCOL EFI_SMM_ACCESS2_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_SMM_OPEN2) (IN EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS (EFIAPI *EFI_SMM_CLOSE2) (IN EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS (EFIAPI *EFI_SMM_LOCK2) (IN EFI_SMM_ACCESS2_PROTOCOL *This);
// SmramMapSize is in bytes; a first call with too small a size returns the size to allocate for
// the descriptor array.
typedef EFI_STATUS (EFIAPI *EFI_SMM_CAPABILITIES2) (IN CONST EFI_SMM_ACCESS2_PROTOCOL *This, IN OUT UINTN *SmramMapSize, IN OUT EFI_SMRAM_DESCRIPTOR *SmramMap);

struct _EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2          Open;
  EFI_SMM_CLOSE2         Close;
  EFI_SMM_LOCK2          Lock;
  EFI_SMM_CAPABILITIES2  GetCapabilities;
  BOOLEAN                LockState;
  BOOLEAN                OpenState;
};

#if defined(PLATFORM_TARGET_BUILD) && defined(MDE_CPU_IA32)
// Four 4-byte pointers and two 1-byte flags make 18, padded to 20.
static_assert (sizeof (EFI_SMM_ACCESS2_PROTOCOL) == 20, "IA32 EFI_SMM_ACCESS2_PROTOCOL size");
#endif

extern EFI_GUID  gEfiSmmAccess2ProtocolGuid;

#endif // PLATFORM_PROTOCOL_SMM_ACCESS2_H_
