/** @file
  CPU I/O PPI. The interface itself is part of the PEI services table
  (Pi/PiPeiCis.h); this header names its installation GUID.
**/
#ifndef PLATFORM_PPI_CPU_IO_H_
#define PLATFORM_PPI_CPU_IO_H_

#include <PiPei.h>

#define EFI_PEI_CPU_IO_PPI_INSTALLED_GUID \
  { 0xe6af1f7b, 0xfc3f, 0x46da, { 0xa8, 0x28, 0xa3, 0xb4, 0x57, 0xa4, 0x42, 0x82 } }

#endif // PLATFORM_PPI_CPU_IO_H_
