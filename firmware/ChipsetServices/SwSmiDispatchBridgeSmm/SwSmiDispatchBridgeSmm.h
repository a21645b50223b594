/** @file
  Internal interface of the software-SMI dispatch bridge (unit tests).
**/
#ifndef SW_SMI_DISPATCH_BRIDGE_SMM_H_
#define SW_SMI_DISPATCH_BRIDGE_SMM_H_

#include <PiSmm.h>
#include <Protocol/FrameworkSmmDispatch.h>
#include <Protocol/SmmSwDispatch2.h>

// One record per successful PI registration, allocated from SMM pool by SwRegister, owned by
// mSwThunkList and freed by SwUnRegister.
typedef struct {
  LIST_ENTRY                    Link;
  // Handle issued by the Framework dispatcher; SwUnRegister searches by it.
  EFI_HANDLE                    DispatchHandle;
  // The value actually registered, which SwSmiThunk uses as its search key.
  UINTN                         SwSmiInputValue;
  EFI_SMM_HANDLER_ENTRY_POINT2  DispatchFunction;
} SW_THUNK_CONTEXT;

extern EFI_SMM_SW_DISPATCH2_PROTOCOL  mSwDispatch2;
extern LIST_ENTRY                     mSwThunkList;

EFI_STATUS EFIAPI SwSmiDispatchBridgeEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID       EFIAPI SwSmiThunk (IN EFI_HANDLE DispatchHandle, IN EFI_SMM_SW_DISPATCH_CONTEXT *DispatchContext);
VOID       EFIAPI SwSmiBridgeResetState (VOID);

#endif // SW_SMI_DISPATCH_BRIDGE_SMM_H_
