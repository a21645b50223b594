/** @file
  Reloads a boot-service image as a runtime driver: reads its PE32 section
  from the firmware volumes, marks the copy as an EFI runtime driver and
  loads and starts it.
**/
#ifndef FIRMWARE_LIBRARY_IMAGE_RELOCATION_LIB_H_
#define FIRMWARE_LIBRARY_IMAGE_RELOCATION_LIB_H_

#include <Uefi.h>

#define IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER  12

EFI_STATUS EFIAPI RelocateImageToRuntime (IN EFI_HANDLE ImageHandle);

/// Marks an image in memory as a runtime driver: TE images (Subsystem byte
/// at offset 5) and PE32/PE32+ images ("MZ" or "PE" headers). Checks every
/// header offset against Size. EFI_UNSUPPORTED for anything else.
EFI_STATUS EFIAPI MarkImageAsRuntimeDriver (IN OUT UINT8 *Image, IN UINTN Size);

#endif // FIRMWARE_LIBRARY_IMAGE_RELOCATION_LIB_H_
