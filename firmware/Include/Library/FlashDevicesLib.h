/** @file
  Selection of the flash part the board carries from the supported-part
  settings table.
**/
#ifndef FIRMWARE_LIBRARY_FLASH_DEVICES_LIB_H_
#define FIRMWARE_LIBRARY_FLASH_DEVICES_LIB_H_

#include <FlashDevice.h>

FLASH_DEVICE *            EFIAPI FlashDevicesSelect (VOID);
FLASH_DEVICE_PCD_RECORD * EFIAPI FlashDevicesProbeEntry (IN UINTN *Token);
EFI_STATUS                EFIAPI FlashDevicesBuildDevice (IN FLASH_DEVICE_PCD_RECORD *Record, OUT FLASH_DEVICE *Device);
EFI_STATUS                EFIAPI FlashDevicesAttach (IN FLASH_DEVICE_PCD_RECORD *Record);
/// SizeCode of a part of Bytes bytes (the 32 MB code only in the second-variant build).
UINT8                     EFIAPI FlashDevicesSizeCode (IN UINT64 Bytes);

EFI_STATUS EFIAPI FlashDevicesLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif // FIRMWARE_LIBRARY_FLASH_DEVICES_LIB_H_
