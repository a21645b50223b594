/** @file
  Sleep-state SMI dispatch (PI): handlers for the entry into S1-S5.
**/
#ifndef PLATFORM_PROTOCOL_SMM_SX_DISPATCH_2_H_
#define PLATFORM_PROTOCOL_SMM_SX_DISPATCH_2_H_

#include <PiSmm.h>

// Lets an SMM driver attach a handler to one pair of sleep state and phase. The caller fills a
// register context, passes it to Register and keeps the returned handle for UnRegister.
#define EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID \
  { 0x456d2859, 0xa84b, 0x4e47, { 0xa2, 0xee, 0x32, 0x76, 0xd8, 0x86, 0x99, 0x7d } }

// The values follow position, so SxS3 is 3; EfiMaximumSleepType is 6, a bound and not a state.
typedef enum { SxS0, SxS1, SxS2, SxS3, SxS4, SxS5, EfiMaximumSleepType } EFI_SLEEP_TYPE;
typedef enum { SxEntry, SxExit, EfiMaximumPhase } EFI_SLEEP_PHASE;
typedef struct {
  EFI_SLEEP_TYPE   Type;
  EFI_SLEEP_PHASE  Phase;
} EFI_SMM_SX_REGISTER_CONTEXT;
typedef struct _EFI_SMM_SX_DISPATCH2_PROTOCOL EFI_SMM_SX_DISPATCH2_PROTOCOL;
struct _EFI_SMM_SX_DISPATCH2_PROTOCOL {
  // RegisterContext is CONST here, so the pair is pure input.
  EFI_STATUS (EFIAPI *Register) (IN CONST EFI_SMM_SX_DISPATCH2_PROTOCOL *This, IN EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                 IN CONST EFI_SMM_SX_REGISTER_CONTEXT *RegisterContext, OUT EFI_HANDLE *DispatchHandle);
  EFI_STATUS (EFIAPI *UnRegister) (IN CONST EFI_SMM_SX_DISPATCH2_PROTOCOL *This, IN EFI_HANDLE DispatchHandle);
};

#endif // PLATFORM_PROTOCOL_SMM_SX_DISPATCH_2_H_
