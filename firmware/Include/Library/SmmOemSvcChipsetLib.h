/** @file
  Board hooks of the SMM chipset services. Every hook of the default
  instance is OemSvcChipsetDefaultHook, which answers EFI_UNSUPPORTED: the
  hook did not handle the call and the caller keeps its own value. A board
  replaces single hooks; EFI_MEDIA_CHANGED tells that the hook supplied data.
**/
#ifndef FIRMWARE_LIBRARY_SMM_OEM_SVC_CHIPSET_LIB_H_
#define FIRMWARE_LIBRARY_SMM_OEM_SVC_CHIPSET_LIB_H_

#include <Uefi/UefiBaseType.h>

EFI_STATUS EFIAPI OemSvcChipsetDefaultHook (VOID);

EFI_STATUS EFIAPI OemSvcZapciS10HookGetPermission (IN OUT UINT16 *Permission);
EFI_STATUS EFIAPI OemSvcZapciS10HookGetACStatus (IN OUT UINT8 *AcStatus);
EFI_STATUS EFIAPI OemSvcZapciS10HookGetBatterylife (IN OUT UINT8 *BatteryLife);
EFI_STATUS EFIAPI OemSvcZapciS11HookDovoApCheck (IN OUT UINT8 *ApCheck);
EFI_STATUS EFIAPI OemSvcZapciS12HookGetOemFlashMap (IN OUT UINTN *RomMapCount, IN OUT VOID **RomMap,
                                                    IN OUT UINTN *PrivateMapCount, IN OUT VOID **PrivateMap);
EFI_STATUS EFIAPI OemSvcZapciS20HookFetsDoBeforeFlashing (VOID);
EFI_STATUS EFIAPI OemSvcZapciS20HookFetsEcFlash (VOID);
EFI_STATUS EFIAPI OemSvcZapciS20HookFetsDoAfterFlashing (VOID);
EFI_STATUS EFIAPI OemSvcZapciS20HookFetsEcIdle (VOID);
EFI_STATUS EFIAPI OemSvcZapciS21FetsGetPartInfoHook (IN OUT UINT32 *PartInfo, IN UINTN Argument);
EFI_STATUS EFIAPI OemSvcZapciS41T1VbiosFunction (IN OUT VOID *Input, IN OUT VOID *Output);
EFI_STATUS EFIAPI OemSvcZapciS41T50HookOa30ReadWriteFunction (IN OUT VOID *Input, IN OUT VOID *Output);
EFI_STATUS EFIAPI OemSvcZapciS41T54LogoUpdateFunction (IN OUT VOID *Input, IN OUT VOID *Output);
EFI_STATUS EFIAPI OemSvcZapciS41T55CheckBiosSignBySystemBiosFunction (IN OUT VOID *Input, IN OUT VOID *Output);
EFI_STATUS EFIAPI OemSvcZapciS41ReservedFunction (IN OUT VOID *Input, IN OUT VOID *Output);

#endif // FIRMWARE_LIBRARY_SMM_OEM_SVC_CHIPSET_LIB_H_
