/** @file
  Platform-type protocol: a record describing the board, produced by the
  platform code. Readers locate it to know that the platform is described
  and read its fields by byte offset; byte 180 is the platform type, which
  chooses the memory topology (1-5: one node with 2 DIMMs per channel;
  other values: two nodes with 3 DIMMs per channel).
**/
#ifndef FIRMWARE_PROTOCOL_PLATFORM_TYPE_H_
#define FIRMWARE_PROTOCOL_PLATFORM_TYPE_H_

#include <Uefi/UefiBaseType.h>

#define PLATFORM_TYPE_PROTOCOL_GUID \
  { 0x171E9398, 0x269C, 0x4081, { 0x90, 0x99, 0x38, 0x44, 0xE2, 0x60, 0x46, 0x6C } }

#define PLATFORM_TYPE_OFFSET  180

#pragma pack(1)
typedef struct {
  UINT8  Reserved0[PLATFORM_TYPE_OFFSET];
  UINT8  PlatformType;        ///< byte 180
  UINT8  Reserved1[75];
} PLATFORM_TYPE_PROTOCOL;
#pragma pack()

static_assert (__builtin_offsetof (PLATFORM_TYPE_PROTOCOL, PlatformType) == 180, "platform type byte");
static_assert (sizeof (PLATFORM_TYPE_PROTOCOL) == 256, "record size");

/// The board's platform type: one node, two DIMMs per channel.
#define PLATFORM_TYPE_BOARD_DEFAULT  3

extern EFI_GUID  gPlatformTypeProtocolGuid;

#endif // FIRMWARE_PROTOCOL_PLATFORM_TYPE_H_
