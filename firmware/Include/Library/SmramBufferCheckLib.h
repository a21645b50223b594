/** @file
  Buffer checks for SMI handlers.

  A buffer handed in from outside SMM is used only when it lies wholly
  outside SMRAM and wholly in system memory: an address in MMIO, in the flash
  window or past the end of RAM is refused like one in SMRAM. The SMRAM
  ranges and the system-memory ranges are taken when the image loads (the
  SMM access protocol and the boot-services memory map); until they are
  known every buffer is refused.
**/
#ifndef FIRMWARE_LIBRARY_SMRAM_BUFFER_CHECK_LIB_H_
#define FIRMWARE_LIBRARY_SMRAM_BUFFER_CHECK_LIB_H_

#include <Uefi.h>

/// TRUE when [Buffer, Buffer + Length) does not wrap and touches no SMRAM byte.
BOOLEAN EFIAPI SmmIsBufferOutsideSmram (IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length);

/// TRUE when [Buffer, Buffer + Length) does not wrap and lies wholly in
/// system memory as the memory map described it when the image loaded.
BOOLEAN EFIAPI SmmIsBufferInSystemRam (IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length);

/// TRUE when a caller's buffer may be read and written by an SMI handler:
/// Length is not 0, the range lies below 4 GiB, wholly in system memory and
/// wholly outside SMRAM.
BOOLEAN EFIAPI SmmIsCallerBufferValid (IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length);

/// Memory-type mask bit of SmmIsBufferOfMemoryType.
#define SMM_MEMORY_TYPE_BIT(Type)  (1u << (UINT32)(Type))

/// Boot time only (BootServices must still be usable): TRUE when every byte
/// of [Buffer, Buffer + Length) lies in memory whose type is in TypeMask by
/// the current memory map. Used to check, before SMM is locked, that a range
/// the firmware published for SMM is the memory reserved for it.
BOOLEAN EFIAPI SmmIsBufferOfMemoryType (
  IN EFI_BOOT_SERVICES     *BootServices,
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length,
  IN UINT32                TypeMask
  );

/// Reads the SMRAM ranges through the SMM access protocol and the
/// system-memory ranges from the memory map (boot services).
EFI_STATUS EFIAPI SmramBufferCheckLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif // FIRMWARE_LIBRARY_SMRAM_BUFFER_CHECK_LIB_H_
