/** @file
  PCI configuration access through the ECAM window (MMIO in both builds).
**/
#include <Library/PciLib.h>
#include <Library/IoLib.h>

namespace {

// Turns a PCI address into its place in the ECAM window and leaves the access to the Mmio function
// of the same width. The mask keeps 28 bits: 8 of bus, 5 of device, 3 of function and 12 of
// register. Bus 1, device 2, function 0, register 0x10 is 0x110010 from the base.
inline UINTN Ecam (UINTN Address) { return PCI_EXPRESS_BASE_ADDRESS + (Address & 0x0FFFFFFF); }

}  // namespace

#define PCI_FUNCTIONS(Bits)                                                                                    \
  UINT##Bits EFIAPI PciRead##Bits (IN UINTN Address) { return MmioRead##Bits (Ecam (Address)); }              \
  UINT##Bits EFIAPI PciWrite##Bits (IN UINTN Address, IN UINT##Bits Value) { return MmioWrite##Bits (Ecam (Address), Value); } \
  UINT##Bits EFIAPI PciOr##Bits (IN UINTN Address, IN UINT##Bits OrData) { return MmioOr##Bits (Ecam (Address), OrData); } \
  UINT##Bits EFIAPI PciAnd##Bits (IN UINTN Address, IN UINT##Bits AndData) { return MmioAnd##Bits (Ecam (Address), AndData); } \
  UINT##Bits EFIAPI PciAndThenOr##Bits (IN UINTN Address, IN UINT##Bits AndData, IN UINT##Bits OrData)      \
  {                                                                                                           \
    return MmioAndThenOr##Bits (Ecam (Address), AndData, OrData);                                             \
  }

// A width can be added only if IoLib has the matching Mmio functions.
PCI_FUNCTIONS (8)
PCI_FUNCTIONS (16)
PCI_FUNCTIONS (32)
