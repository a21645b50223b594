/** @file
  Internal interface of the SMM OEM services bridge (unit tests).
**/
#ifndef OEM_SERVICES_BRIDGE_SMM_H_
#define OEM_SERVICES_BRIDGE_SMM_H_

#include <PiSmm.h>
#include <Protocol/SmmOemServices.h>

extern SMM_OEM_SERVICES_RECORD  *mOemServicesRecord;
extern SMM_OEM_SERVICES_RECORD  *mOemServicesBootRecord;

EFI_STATUS EFIAPI OemServicesBridgeEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID       EFIAPI OemServicesBridgeResetState (VOID);

#endif // OEM_SERVICES_BRIDGE_SMM_H_
