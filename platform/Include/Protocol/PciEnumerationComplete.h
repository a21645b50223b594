/** @file
  PCI enumeration complete: installed (without an interface) once the PCI
  bus driver has enumerated every root bridge and placed every resource.
**/
#ifndef PLATFORM_PROTOCOL_PCI_ENUMERATION_COMPLETE_H_
#define PLATFORM_PROTOCOL_PCI_ENUMERATION_COMPLETE_H_

#include <Uefi.h>

#define EFI_PCI_ENUMERATION_COMPLETE_GUID \
  { 0x30CFE3E7, 0x3DE1, 0x4586, { 0xBE, 0x20, 0xDE, 0xAB, 0xA1, 0xB3, 0xB7, 0x93 } }

extern EFI_GUID  gEfiPciEnumerationCompleteProtocolGuid;

#endif // PLATFORM_PROTOCOL_PCI_ENUMERATION_COMPLETE_H_
