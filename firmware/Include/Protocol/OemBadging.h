/** @file
  OEM badging protocol: the logo images of the board and where each goes on
  the screen.

  GetImage hands the images out in turn: *Instance starts at 0 and is
  advanced past the image returned; after the last one it answers
  EFI_NOT_FOUND. It returns the image's format, then its type (0 for a logo),
  then its bytes in boot-services pool, which the caller frees.
  GetPlacement answers where an image of Width x Height is drawn on the
  current graphics mode, or an error when it has no place for it.
**/
#ifndef FIRMWARE_PROTOCOL_OEM_BADGING_H_
#define FIRMWARE_PROTOCOL_OEM_BADGING_H_

#include <Uefi.h>

#define OEM_BADGING_PROTOCOL_GUID \
  { 0x4b11ff5b, 0x590c, 0x4bfe, { 0x96, 0xa5, 0x04, 0xbc, 0x5c, 0xca, 0x5c, 0x11 } }

#define OEM_BADGING_FORMAT_BMP  0   // the other formats are told by number
#define OEM_BADGING_TYPE_LOGO   0

typedef struct _OEM_BADGING_PROTOCOL OEM_BADGING_PROTOCOL;

typedef EFI_STATUS (EFIAPI *OEM_BADGING_GET_IMAGE) (IN OEM_BADGING_PROTOCOL *This, IN OUT UINT32 *Instance, OUT UINT32 *Format, OUT UINT32 *Type, OUT UINT8 **ImageData, OUT UINTN *ImageSize);
typedef EFI_STATUS (EFIAPI *OEM_BADGING_GET_PLACEMENT) (IN OEM_BADGING_PROTOCOL *This, IN UINTN Width, IN UINTN Height, OUT UINTN *X, OUT UINTN *Y);

struct _OEM_BADGING_PROTOCOL {
  OEM_BADGING_GET_IMAGE      GetImage;
  OEM_BADGING_GET_PLACEMENT  GetPlacement;
};

extern EFI_GUID  gOemBadgingProtocolGuid;

#endif // FIRMWARE_PROTOCOL_OEM_BADGING_H_
