/** @file
  PCI configuration access (subset), kept only until the platform layer's
  own header is in the tree.
**/
#ifndef PENDING_PCI_LIB_H_
#define PENDING_PCI_LIB_H_
#include <Base.h>
#define PCI_LIB_ADDRESS(Bus, Device, Function, Register) \
  ((((UINTN)(Register)) & 0xfff) | ((((UINTN)(Function)) & 0x07) << 12) | \
   ((((UINTN)(Device)) & 0x1f) << 15) | ((((UINTN)(Bus)) & 0xff) << 20))
UINT32 EFIAPI PciRead32 (IN UINTN Address);
#endif
