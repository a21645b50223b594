/** @file
  Port switches handed from PEI to DXE: six UINT32 words, the data of the
  gPlatformHardwareSwitchHobGuid HOB (24 bytes). PEI fills them through the
  chipset services from "Setup"; the DXE PCH policy reads SwitchGroup0
  (SATA port i enabled by bit i), SwitchGroup2 (USB 2.0 port i by bit i)
  and SwitchGroup4 (PCI Express root port p by bit 2p).
**/
#ifndef FIRMWARE_GUID_PLATFORM_HARDWARE_SWITCH_H_
#define FIRMWARE_GUID_PLATFORM_HARDWARE_SWITCH_H_

#include <Uefi/UefiBaseType.h>

#define PLATFORM_HARDWARE_SWITCH_HOB_GUID \
  { 0x8D4D2344, 0x4185, 0x42D5, { 0xA5, 0x7B, 0x69, 0x59, 0x4E, 0x05, 0xAA, 0x8D } }

#pragma pack(1)
typedef struct {
  UINT32  SwitchGroup0;   ///< SATA ports; 0xFFFFFFFF
  UINT32  SwitchGroup1;   ///< 0xFFFFFFFF
  UINT32  SwitchGroup2;   ///< USB 2.0 ports: bit i cleared unless Setup byte 0x178 + i is nonzero
  UINT32  SwitchGroup3;   ///< 0xFFFFFFFF
  UINT32  SwitchGroup4;   ///< root ports: 0x55555555, two-bit field i from Setup byte 0x101 + i
  UINT32  SwitchGroup5;   ///< 0x55555555
} PLATFORM_HARDWARE_SWITCH;
#pragma pack()

static_assert (sizeof (PLATFORM_HARDWARE_SWITCH) == 24, "24-byte record");
static_assert (__builtin_offsetof (PLATFORM_HARDWARE_SWITCH, SwitchGroup4) == 16, "root-port word");

extern EFI_GUID  gPlatformHardwareSwitchHobGuid;

#endif // FIRMWARE_GUID_PLATFORM_HARDWARE_SWITCH_H_
