/** @file
  PciLib: PCI configuration space through the memory-mapped (ECAM) window at
  PCI_EXPRESS_BASE_ADDRESS. Addresses are built with PCI_LIB_ADDRESS.
**/
#ifndef PLATFORM_LIBRARY_PCI_LIB_H_
#define PLATFORM_LIBRARY_PCI_LIB_H_

#include <Base.h>

// Gives register access to PCI configuration space, with an address macro that packs bus, device,
// function and register into one offset and accessors that take the result. The base is the start
// of the window in which each function owns 4 KiB.
#define PCI_EXPRESS_BASE_ADDRESS  0x80000000U

// Bus 0, device 31, function 3, register 0x40 gives 0xF8000 + 0x3000 + 0x40 = 0xFB040. Arguments
// aren't masked, so device must stay below 32, function below 8 and register below 0x1000, or they
// spill into the next field. The S3 boot script macro uses a different layout.
#define PCI_LIB_ADDRESS(Bus, Device, Function, Register) \
  ((((UINTN)(Bus)) << 20) | (((UINTN)(Device)) << 15) | (((UINTN)(Function)) << 12) | ((UINTN)(Register)))

UINT8   EFIAPI PciRead8 (IN UINTN Address);
UINT8   EFIAPI PciWrite8 (IN UINTN Address, IN UINT8 Value);
UINT8   EFIAPI PciOr8 (IN UINTN Address, IN UINT8 OrData);
UINT8   EFIAPI PciAnd8 (IN UINTN Address, IN UINT8 AndData);
UINT8   EFIAPI PciAndThenOr8 (IN UINTN Address, IN UINT8 AndData, IN UINT8 OrData);
UINT16  EFIAPI PciRead16 (IN UINTN Address);
UINT16  EFIAPI PciWrite16 (IN UINTN Address, IN UINT16 Value);
UINT16  EFIAPI PciOr16 (IN UINTN Address, IN UINT16 OrData);
UINT16  EFIAPI PciAnd16 (IN UINTN Address, IN UINT16 AndData);
UINT16  EFIAPI PciAndThenOr16 (IN UINTN Address, IN UINT16 AndData, IN UINT16 OrData);
UINT32  EFIAPI PciRead32 (IN UINTN Address);
UINT32  EFIAPI PciWrite32 (IN UINTN Address, IN UINT32 Value);
// At offset 4 this also rewrites the Status half, whose write-one-to-clear bits would be lost; a
// 16-bit access touches Command alone.
UINT32  EFIAPI PciOr32 (IN UINTN Address, IN UINT32 OrData);
UINT32  EFIAPI PciAnd32 (IN UINTN Address, IN UINT32 AndData);
UINT32  EFIAPI PciAndThenOr32 (IN UINTN Address, IN UINT32 AndData, IN UINT32 OrData);

#endif // PLATFORM_LIBRARY_PCI_LIB_H_
