/** @file
  Variable vendor GUIDs named in the SMM OEM services' protected list.
**/
#ifndef FIRMWARE_GUID_CHIPSET_SERVICES_GUIDS_H_
#define FIRMWARE_GUID_CHIPSET_SERVICES_GUIDS_H_

#include <Uefi/UefiBaseType.h>

/// The image security database (db, dbx).
#define CHIPSET_IMAGE_SECURITY_DATABASE_GUID \
  { 0xD719B2CB, 0x3D3A, 0x4596, { 0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F } }
/// The platform maker's variables.
#define CHIPSET_BREVANT_VARIABLE_GUID \
  { 0x0104B6B0, 0xD30E, 0x481D, { 0xB4, 0x15, 0x32, 0x85, 0x84, 0xAC, 0xA4, 0x9A } }

extern EFI_GUID  gChipsetImageSecurityDatabaseGuid;
extern EFI_GUID  gChipsetBrevantVariableGuid;

#endif // FIRMWARE_GUID_CHIPSET_SERVICES_GUIDS_H_
