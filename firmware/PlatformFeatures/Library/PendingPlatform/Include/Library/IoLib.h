/** @file
  Port and MMIO access (the subset the platform-feature libraries use), kept
  only until the platform layer's own header is in the tree.
**/
#ifndef PENDING_IO_LIB_H_
#define PENDING_IO_LIB_H_
#include <Base.h>
UINT8  EFIAPI IoRead8 (IN UINTN Port);
UINT8  EFIAPI IoWrite8 (IN UINTN Port, IN UINT8 Value);
UINT16 EFIAPI IoRead16 (IN UINTN Port);
UINT16 EFIAPI IoWrite16 (IN UINTN Port, IN UINT16 Value);
UINT8  EFIAPI MmioRead8 (IN UINTN Address);
UINT8  EFIAPI MmioWrite8 (IN UINTN Address, IN UINT8 Value);
#endif
