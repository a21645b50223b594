/** @file
  PFAT service in SMM (producer outside the system): staged writes and
  erases executed as one script.
**/
#ifndef FIRMWARE_PROTOCOL_PFAT_PROTOCOL_H_
#define FIRMWARE_PROTOCOL_PFAT_PROTOCOL_H_

#include <Uefi.h>

#define PFAT_PROTOCOL_GUID \
  { 0xC3E156E4, 0x27B3, 0x4DFF, { 0xB8, 0x96, 0xFB, 0x11, 0x3B, 0x2E, 0x68, 0xB5 } }

typedef struct _PFAT_PROTOCOL PFAT_PROTOCOL;

struct _PFAT_PROTOCOL {
  VOID       (EFIAPI *Write) (IN PFAT_PROTOCOL *This, IN UINT32 Address, IN UINT32 Size, IN UINT8 *Buffer);
  VOID       (EFIAPI *Erase) (IN PFAT_PROTOCOL *This, IN UINT32 Address);
  EFI_STATUS (EFIAPI *Execute) (IN PFAT_PROTOCOL *This, IN BOOLEAN IsS3);
};

extern EFI_GUID  gPfatProtocolGuid;

#endif // FIRMWARE_PROTOCOL_PFAT_PROTOCOL_H_
