/** @file
  Software SMI dispatch protocol: handlers registered per SMI command value.
**/
#ifndef PLATFORM_PROTOCOL_SMM_SW_DISPATCH2_H_
#define PLATFORM_PROTOCOL_SMM_SW_DISPATCH2_H_

#include <PiSmm.h>

// Lets an SMM driver attach a handler to one software SMI command value and detach it later.
// Register takes the value in a register context and hands back a handle, and UnRegister needs
// that same handle, so the driver must keep it for as long as it may want to detach.
#define EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID \
  { 0x18a3c6dc, 0x5eea, 0x48c8, { 0xa1, 0xc1, 0xb5, 0x33, 0x89, 0xf9, 0x89, 0x99 } }

typedef struct {
  UINTN  SwSmiInputValue;
} EFI_SMM_SW_REGISTER_CONTEXT;

// On IA32 this is 4 + 1 + 1 bytes plus 2 bytes of tail padding, which gives the 8 asserted below.
typedef struct {
  UINTN  SwSmiCpuIndex;
  UINT8  CommandPort;
  UINT8  DataPort;
} EFI_SMM_SW_CONTEXT;

typedef struct _EFI_SMM_SW_DISPATCH2_PROTOCOL EFI_SMM_SW_DISPATCH2_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_SMM_SW_REGISTER2) (IN CONST EFI_SMM_SW_DISPATCH2_PROTOCOL *This, IN EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction, IN OUT EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext, OUT EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS (EFIAPI *EFI_SMM_SW_UNREGISTER2) (IN CONST EFI_SMM_SW_DISPATCH2_PROTOCOL *This, IN EFI_HANDLE DispatchHandle);

// Callers reach the members by offset (0, 4 and 8 on IA32), so their order and width are a binary
// contract.
struct _EFI_SMM_SW_DISPATCH2_PROTOCOL {
  EFI_SMM_SW_REGISTER2    Register;
  EFI_SMM_SW_UNREGISTER2  UnRegister;
  UINTN                   MaximumSwiValue;
};

#if defined(PLATFORM_TARGET_BUILD) && defined(MDE_CPU_IA32)
static_assert (sizeof (EFI_SMM_SW_DISPATCH2_PROTOCOL) == 12, "IA32 EFI_SMM_SW_DISPATCH2_PROTOCOL size");
static_assert (sizeof (EFI_SMM_SW_CONTEXT) == 8, "IA32 EFI_SMM_SW_CONTEXT size");
#endif

extern EFI_GUID  gEfiSmmSwDispatch2ProtocolGuid;

#endif // PLATFORM_PROTOCOL_SMM_SW_DISPATCH2_H_
