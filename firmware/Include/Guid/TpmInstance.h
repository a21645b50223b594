/** @file
  TPM device instances: the value of PcdSelectedTpmInstance names the TPM
  the firmware works with at this boot.
**/
#ifndef FIRMWARE_GUID_TPM_INSTANCE_H_
#define FIRMWARE_GUID_TPM_INSTANCE_H_

#include <Uefi/UefiBaseType.h>

#define TPM_DEVICE_INSTANCE_NONE_GUID \
  { 0x00000000, 0x0000, 0x0000, { 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00 } }
#define TPM_DEVICE_INSTANCE_TPM12_GUID \
  { 0x8B01E5B6, 0x4F19, 0x46E8, { 0xAB, 0x93, 0x1C, 0x53, 0x67, 0x1B, 0x90, 0xCC } }
#define TPM_DEVICE_INSTANCE_TPM20_DTPM_GUID \
  { 0x286BF25A, 0xC2C3, 0x408C, { 0xB3, 0xB4, 0x25, 0xE6, 0x75, 0x8B, 0x73, 0x17 } }

extern EFI_GUID  gEfiTpmDeviceInstanceNoneGuid;
extern EFI_GUID  gEfiTpmDeviceInstanceTpm12Guid;
extern EFI_GUID  gEfiTpmDeviceInstanceTpm20DtpmGuid;

#endif // FIRMWARE_GUID_TPM_INSTANCE_H_
