/** @file
  Types of recovery capsules a device recovery module reports: the medium
  the capsule file came from. The recovery loader accepts these three.
**/
#ifndef FIRMWARE_GUID_RECOVERY_DEVICE_H_
#define FIRMWARE_GUID_RECOVERY_DEVICE_H_

#include <Base.h>

#define RECOVERY_ON_FAT_IDE_DISK_GUID \
  { 0xB38573B6, 0x6200, 0x4AC5, { 0xB5, 0x1D, 0x82, 0xE6, 0x59, 0x38, 0xD7, 0x83 } }
#define RECOVERY_ON_DATA_CD_GUID \
  { 0x5CAC0099, 0x0DC9, 0x48E5, { 0x80, 0x68, 0xBB, 0x95, 0xF5, 0x40, 0x0A, 0x9F } }
#define RECOVERY_ON_FAT_USB_DISK_GUID \
  { 0x0FFBCE19, 0x324C, 0x4690, { 0xA0, 0x09, 0x98, 0xC6, 0xAE, 0x2E, 0xB1, 0x86 } }

extern EFI_GUID  gRecoveryOnFatIdeDiskGuid;
extern EFI_GUID  gRecoveryOnDataCdGuid;
extern EFI_GUID  gRecoveryOnFatUsbDiskGuid;

#endif // FIRMWARE_GUID_RECOVERY_DEVICE_H_
