/** @file
  PCI configuration PPI. The interface itself is part of the PEI services
  table (Pi/PiPeiCis.h); this header names its GUID.
**/
#ifndef PLATFORM_PPI_PCI_CFG2_H_
#define PLATFORM_PPI_PCI_CFG2_H_

#include <PiPei.h>

#define EFI_PEI_PCI_CFG2_PPI_GUID \
  { 0x057a449a, 0x1fdc, 0x4c06, { 0xbf, 0xc9, 0xf5, 0x3f, 0x6a, 0x99, 0xbb, 0x92 } }

#endif // PLATFORM_PPI_PCI_CFG2_H_
