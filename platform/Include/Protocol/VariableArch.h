/** @file
  Variable architectural protocols (PI): the variable driver installs them
  (with no interface) once the runtime services' variable functions work:
  the first for reads, the second for writes.
**/
#ifndef PLATFORM_PROTOCOL_VARIABLE_ARCH_H_
#define PLATFORM_PROTOCOL_VARIABLE_ARCH_H_

#include <Uefi/UefiBaseType.h>

#define EFI_VARIABLE_ARCH_PROTOCOL_GUID \
  { 0x1e5668e2, 0x8481, 0x11d4, { 0xbc, 0xf1, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81 } }
#define EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID \
  { 0x6441f818, 0x6362, 0x4e44, { 0xb5, 0x70, 0x7d, 0xba, 0x31, 0xdd, 0x24, 0x53 } }

extern EFI_GUID  gEfiVariableArchProtocolGuid;
extern EFI_GUID  gEfiVariableWriteArchProtocolGuid;

#endif // PLATFORM_PROTOCOL_VARIABLE_ARCH_H_
