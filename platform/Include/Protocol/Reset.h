/** @file
  Reset architectural protocol (PI): installed with no interface by the
  driver that makes the runtime services' ResetSystem work.
**/
#ifndef PLATFORM_PROTOCOL_RESET_H_
#define PLATFORM_PROTOCOL_RESET_H_

#include <Uefi/UefiBaseType.h>

#define EFI_RESET_ARCH_PROTOCOL_GUID \
  { 0x27cfac88, 0x46cc, 0x11d4, { 0x9a, 0x38, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } }

extern EFI_GUID  gEfiResetArchProtocolGuid;

#endif // PLATFORM_PROTOCOL_RESET_H_
