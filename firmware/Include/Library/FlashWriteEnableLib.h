/** @file
  Opens and closes the BIOS write window around every program and erase.
**/
#ifndef FIRMWARE_LIBRARY_FLASH_WRITE_ENABLE_LIB_H_
#define FIRMWARE_LIBRARY_FLASH_WRITE_ENABLE_LIB_H_

#include <FlashDevice.h>

EFI_STATUS EFIAPI FlashWriteEnable (IN FLASH_DEVICE *Device);
EFI_STATUS EFIAPI FlashWriteDisable (IN FLASH_DEVICE *Device);
/// TRUE between the first enable and the next disable.
BOOLEAN    EFIAPI FlashWriteModeActive (VOID);

EFI_STATUS EFIAPI FlashWriteEnableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif // FIRMWARE_LIBRARY_FLASH_WRITE_ENABLE_LIB_H_
