/** @file
  EDID active protocol: the EDID the graphics output uses (the discovered
  one, or an override).
**/
#ifndef PLATFORM_PROTOCOL_EDID_ACTIVE_H_
#define PLATFORM_PROTOCOL_EDID_ACTIVE_H_

#include <Uefi/UefiBaseType.h>

#define EFI_EDID_ACTIVE_PROTOCOL_GUID \
  { 0xbd8c1056, 0x9f36, 0x44ec, { 0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86 } }

typedef struct {
  UINT32  SizeOfEdid;
  UINT8   *Edid;
} EFI_EDID_ACTIVE_PROTOCOL;

extern EFI_GUID  gEfiEdidActiveProtocolGuid;

#endif // PLATFORM_PROTOCOL_EDID_ACTIVE_H_
