/** @file
  Default board hooks of the SMM chipset services: none handles anything.
**/
#include <Uefi.h>
#include <Library/SmmOemSvcChipsetLib.h>

// Supplies board hooks that handle nothing: each one forwards to this function, so its return
// value is the answer of them all. EFI_UNSUPPORTED is an error status, so EFI_ERROR() is true for
// every hook. The parameters are unnamed because no hook reads or writes them.
EFI_STATUS EFIAPI OemSvcChipsetDefaultHook (VOID) { return EFI_UNSUPPORTED; }

// The IN OUT value keeps what the caller put there, so a caller has to check the status before
// using it as an answer.
EFI_STATUS EFIAPI OemSvcZapciS10HookGetPermission (IN OUT UINT16 *) { return OemSvcChipsetDefaultHook (); }
EFI_STATUS EFIAPI OemSvcZapciS10HookGetACStatus (IN OUT UINT8 *) { return OemSvcChipsetDefaultHook (); }
EFI_STATUS EFIAPI OemSvcZapciS10HookGetBatterylife (IN OUT UINT8 *) { return OemSvcChipsetDefaultHook (); }
EFI_STATUS EFIAPI OemSvcZapciS11HookDovoApCheck (IN OUT UINT8 *) { return OemSvcChipsetDefaultHook (); }
// None of the four outputs is set, so pointers and sizes the caller left uninitialised stay that
// way.
EFI_STATUS EFIAPI OemSvcZapciS12HookGetOemFlashMap (IN OUT UINTN *, IN OUT VOID **, IN OUT UINTN *, IN OUT VOID **) { return OemSvcChipsetDefaultHook (); }
EFI_STATUS EFIAPI OemSvcZapciS20HookFetsDoBeforeFlashing (VOID) { return OemSvcChipsetDefaultHook (); }
EFI_STATUS EFIAPI OemSvcZapciS20HookFetsEcFlash (VOID) { return OemSvcChipsetDefaultHook (); }
EFI_STATUS EFIAPI OemSvcZapciS20HookFetsDoAfterFlashing (VOID) { return OemSvcChipsetDefaultHook (); }
EFI_STATUS EFIAPI OemSvcZapciS20HookFetsEcIdle (VOID) { return OemSvcChipsetDefaultHook (); }
EFI_STATUS EFIAPI OemSvcZapciS21FetsGetPartInfoHook (IN OUT UINT32 *, IN UINTN) { return OemSvcChipsetDefaultHook (); }
// Neither pointer is dereferenced, so NULL is harmless in this default.
EFI_STATUS EFIAPI OemSvcZapciS41T1VbiosFunction (IN OUT VOID *, IN OUT VOID *) { return OemSvcChipsetDefaultHook (); }
EFI_STATUS EFIAPI OemSvcZapciS41T50HookOa30ReadWriteFunction (IN OUT VOID *, IN OUT VOID *) { return OemSvcChipsetDefaultHook (); }
EFI_STATUS EFIAPI OemSvcZapciS41T54LogoUpdateFunction (IN OUT VOID *, IN OUT VOID *) { return OemSvcChipsetDefaultHook (); }
EFI_STATUS EFIAPI OemSvcZapciS41T55CheckBiosSignBySystemBiosFunction (IN OUT VOID *, IN OUT VOID *) { return OemSvcChipsetDefaultHook (); }
EFI_STATUS EFIAPI OemSvcZapciS41ReservedFunction (IN OUT VOID *, IN OUT VOID *) { return OemSvcChipsetDefaultHook (); }
