/** @file
  Names shared by the secure-flash road: the variables that offer the
  secure-flash certificate while a flash tool image is loaded, the result
  protocol of a finished update, and the region firmware management
  protocol over whole flash regions.
**/
#ifndef FIRMWARE_GUID_SECURE_FLASH_H_
#define FIRMWARE_GUID_SECURE_FLASH_H_

#include <Uefi.h>

/// Vendor GUID of "SecureFlashSetupMode" and "SecureFlashCertData".
#define FLASH_TOOL_VARIABLE_GUID \
  { 0x382AF2BB, 0xFFFF, 0xABCD, { 0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77 } }

/// Present (one byte 0, BS+RT) only while a flash tool image is being loaded:
/// the image-security layer then accepts only images signed with the
/// certificate of "SecureFlashCertData".
#define SECURE_FLASH_SETUP_MODE_NAME  u"SecureFlashSetupMode"
/// One EFI_SIGNATURE_LIST of type EFI_CERT_X509_GUID holding the certificate.
#define SECURE_FLASH_CERT_DATA_NAME   u"SecureFlashCertData"

/// Owner GUID of the certificate in "SecureFlashCertData".
#define SECURE_FLASH_CERT_OWNER_GUID \
  { 0x726D6154, 0x6B69, 0xBBAA, { 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x23, 0x45, 0x67 } }
/// Firmware file whose first raw section is the secure-flash certificate.
#define SECURE_FLASH_CERT_FILE_GUID \
  { 0x9F4F421C, 0xCE02, 0x42C1, { 0x92, 0xFB, 0xCF, 0x26, 0xC5, 0x2B, 0x95, 0x26 } }

/// Installed once by the component that finished a secure flash or capsule
/// update; the interface points to the EFI_STATUS of the update.
#define SECURE_FLASH_RESULT_PROTOCOL_GUID \
  { 0x2719F233, 0xDD1A, 0xABCD, { 0xA9, 0xDC, 0xAA, 0xE0, 0x7B, 0x67, 0x88, 0xF2 } }

/// Firmware file name of the driver that publishes the region firmware
/// management protocol (one descriptor per flash region, ImageTypeId = the
/// region type; GetImage and SetImage read and write the whole region).
#define REGION_FMP_DRIVER_FILE_GUID \
  { 0xB795675E, 0x7583, 0x4F98, { 0xAC, 0x6A, 0xF9, 0xDD, 0xBB, 0xCC, 0x32, 0xE8 } }
/// Region types of the region firmware management protocol.
#define FLASH_REGION_VARIABLE_GUID \
  { 0x74CE7B6D, 0xE98F, 0x4B02, { 0x9E, 0x54, 0x24, 0x80, 0x24, 0x28, 0x0A, 0xE4 } }
#define FLASH_REGION_FACTORY_COPY_GUID \
  { 0xEC9266F9, 0xD860, 0x4FE7, { 0xB2, 0x6E, 0x82, 0x94, 0x3F, 0xE5, 0x26, 0x19 } }

#endif // FIRMWARE_GUID_SECURE_FLASH_H_
