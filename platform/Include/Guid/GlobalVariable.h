/** @file
  The vendor GUID of the architecturally defined variables ("Boot####",
  "BootOrder", "ConIn", "SecureBoot", ...).
**/
#ifndef PLATFORM_GUID_GLOBAL_VARIABLE_H_
#define PLATFORM_GUID_GLOBAL_VARIABLE_H_

#include <Uefi.h>

#define EFI_GLOBAL_VARIABLE \
  { 0x8BE4DF61, 0x93CA, 0x11d2, { 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C } }

#endif // PLATFORM_GUID_GLOBAL_VARIABLE_H_
