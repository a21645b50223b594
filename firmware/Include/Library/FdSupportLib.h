/** @file
  Flash part support: the current part and its read, program, erase and
  recognise operations, dispatched by part type.
**/
#ifndef FIRMWARE_LIBRARY_FD_SUPPORT_LIB_H_
#define FIRMWARE_LIBRARY_FD_SUPPORT_LIB_H_

#include <FlashDevice.h>

EFI_STATUS EFIAPI SetFlashDevice (IN FLASH_DEVICE *Device);
FLASH_DEVICE * EFIAPI GetFlashDevice (VOID);
EFI_STATUS EFIAPI FlashDeviceRecognize (VOID);
EFI_STATUS EFIAPI FlashDeviceRead (OUT UINT8 *Dest, IN UINTN FlashAddress, IN UINTN Size);
EFI_STATUS EFIAPI FlashDeviceProgram (IN UINT8 *FlashAddress, IN UINT8 *Source, IN OUT UINTN *NumBytes, IN UINTN LbaWriteAddress);
EFI_STATUS EFIAPI FlashDeviceErase (IN UINTN FlashAddress, IN UINTN Size);
UINTN      EFIAPI FlashDeviceBlockSize (VOID);

/// LPC command sets (memory-mapped flash).
EFI_STATUS EFIAPI LpcType1Recognize (IN FLASH_DEVICE *Device);
EFI_STATUS EFIAPI LpcType1Program (IN FLASH_DEVICE *Device, IN UINTN Address, IN CONST UINT8 *Source, IN OUT UINTN *NumBytes);
EFI_STATUS EFIAPI LpcType1Erase (IN FLASH_DEVICE *Device, IN UINTN Address, IN UINTN Size);
EFI_STATUS EFIAPI LpcType2Recognize (IN FLASH_DEVICE *Device);
EFI_STATUS EFIAPI LpcType2Program (IN FLASH_DEVICE *Device, IN UINTN Address, IN CONST UINT8 *Source, IN OUT UINTN *NumBytes, IN UINTN LbaWriteAddress);
EFI_STATUS EFIAPI LpcType2Erase (IN FLASH_DEVICE *Device, IN UINTN Address, IN UINTN Size);

/// Poll bounds of the LPC command sets (rounds of 2 us).
#define LPC_TYPE1_PROGRAM_POLL_ROUNDS  50000
#define LPC_TYPE1_ERASE_POLL_ROUNDS    500000     ///< 1 s: longer than any 64 KB block erase
#define LPC_TYPE2_POLL_LIMIT_US        10000000

EFI_STATUS EFIAPI FdSupportLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FdSupportLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif // FIRMWARE_LIBRARY_FD_SUPPORT_LIB_H_
