/** @file
  EDID discovered protocol: the EDID the graphics controller read from the
  display, unchanged.
**/
#ifndef PLATFORM_PROTOCOL_EDID_DISCOVERED_H_
#define PLATFORM_PROTOCOL_EDID_DISCOVERED_H_

#include <Uefi/UefiBaseType.h>

#define EFI_EDID_DISCOVERED_PROTOCOL_GUID \
  { 0x1c0c34f6, 0xd380, 0x41fa, { 0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa } }

typedef struct {
  UINT32  SizeOfEdid;
  UINT8   *Edid;        // NULL when SizeOfEdid is 0
} EFI_EDID_DISCOVERED_PROTOCOL;

extern EFI_GUID  gEfiEdidDiscoveredProtocolGuid;

#endif // PLATFORM_PROTOCOL_EDID_DISCOVERED_H_
