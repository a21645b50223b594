/** @file
  S3 boot-script save library: records register writes and calls that the
  resume path replays before the operating system wakes.

  Every module that links the library appends to the one table of the boot
  (found through its configuration table, created by the first writer). The
  table is closed when DXE hands over to third-party code (end of DXE and SMM
  ready-to-lock); a write after that is refused with RETURN_WRITE_PROTECTED.
**/
#ifndef PLATFORM_LIBRARY_S3_BOOT_SCRIPT_LIB_H_
#define PLATFORM_LIBRARY_S3_BOOT_SCRIPT_LIB_H_

#include <Base.h>
#include <Pi/PiS3BootScript.h>

typedef EFI_BOOT_SCRIPT_WIDTH  S3_BOOT_SCRIPT_LIB_WIDTH;

///
/// PCI configuration address of a script entry: bus, device, function and
/// register (bits 11:8 of an extended register go to bits 43:40).
///
#define S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(Bus, Device, Function, Register) \
  ((UINT64) ((((UINTN) (Bus) & 0xff) << 24) | (((UINTN) (Device) & 0x1f) << 16) | \
             (((UINTN) (Function) & 0x07) << 8) | ((UINTN) (Register) & 0xff)) | \
   (((UINT64) (Register) & 0xf00) << 32))

#ifdef __cplusplus
extern "C" {
#endif

/// Count values of Width written to I/O port Address, taken from Buffer.
RETURN_STATUS EFIAPI S3BootScriptSaveIoWrite (S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer);
/// Port Address := (port AND *DataMask) OR *Data.
RETURN_STATUS EFIAPI S3BootScriptSaveIoReadWrite (S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data, VOID *DataMask);
/// Count values of Width written to memory (or MMIO) at Address.
RETURN_STATUS EFIAPI S3BootScriptSaveMemWrite (S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer);
/// Memory at Address := (value AND *DataMask) OR *Data.
RETURN_STATUS EFIAPI S3BootScriptSaveMemReadWrite (S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data, VOID *DataMask);
/// Count values written to PCI configuration space (S3_BOOT_SCRIPT_LIB_PCI_ADDRESS).
RETURN_STATUS EFIAPI S3BootScriptSavePciCfgWrite (S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer);
/// PCI configuration register := (value AND *DataMask) OR *Data.
RETURN_STATUS EFIAPI S3BootScriptSavePciCfgReadWrite (S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data, VOID *DataMask);
/// A pause of Duration microseconds.
RETURN_STATUS EFIAPI S3BootScriptSaveStall (UINTN Duration);
/// A call of EntryPoint (ImageHandle and SystemTable NULL).
RETURN_STATUS EFIAPI S3BootScriptSaveDispatch (VOID *EntryPoint);
/// A call of EntryPoint with Context.
RETURN_STATUS EFIAPI S3BootScriptSaveDispatch2 (VOID *EntryPoint, VOID *Context);

#ifdef __cplusplus
}
#endif

#endif // PLATFORM_LIBRARY_S3_BOOT_SCRIPT_LIB_H_
