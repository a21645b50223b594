/** @file
  The contract between an image's entry glue and the list functions that
  add_firmware_module() generates for each module (library constructors in
  link order, the module's entry point, its unload hook, destructors in
  reverse order).

  A module writes only its entry function, named by ENTRY, with the phase's
  signature:
    PEIM:            EFI_STATUS EFIAPI Entry (EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **)
    DXE/SMM/UEFI:    EFI_STATUS EFIAPI Entry (EFI_HANDLE, EFI_SYSTEM_TABLE *)
  and optionally an unload function (UNLOAD): EFI_STATUS EFIAPI Unload (EFI_HANDLE).
**/
#ifndef PLATFORM_LIBRARY_MODULE_ENTRY_POINT_H_
#define PLATFORM_LIBRARY_MODULE_ENTRY_POINT_H_

#include <PiPei.h>
#include <Uefi.h>

//
// PEIM.
//
/// Runs the library constructors in link order; stops at and returns the first failure.
EFI_STATUS  EFIAPI ProcessPeimLibraryConstructorList (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);
VOID        EFIAPI ProcessPeimLibraryDestructorList (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS  EFIAPI ProcessPeimEntryPointList (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);

//
// DXE, SMM, runtime and UEFI images.
//
/// Runs the library constructors in link order; stops at and returns the first failure.
EFI_STATUS  EFIAPI ProcessLibraryConstructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID        EFIAPI ProcessLibraryDestructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS  EFIAPI ProcessModuleEntryPointList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
/// Returns EFI_UNSUPPORTED when the module has no unload hook.
EFI_STATUS  EFIAPI ProcessModuleUnloadList (IN EFI_HANDLE ImageHandle);
BOOLEAN     EFIAPI ModuleHasUnloadHook (VOID);

#if defined(PLATFORM_HOST_BUILD)
#define MODULE_EXPORT  __attribute__ ((visibility ("default")))
#else
#define MODULE_EXPORT
#endif

/// The image entry point (exported by host images, the PE entry of target images).
extern "C" MODULE_EXPORT EFI_STATUS EFIAPI _ModuleEntryPoint (IN VOID *Handle, IN VOID *Services);

#endif // PLATFORM_LIBRARY_MODULE_ENTRY_POINT_H_
