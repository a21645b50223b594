/** @file
  The two PPIs the early platform policy offers the memory initialisation
  (outside the system): the size of memory PEI needs for itself
  (PLATFORM_MEMORY_SIZE_PPI) and the platform's memory-range choice
  (PLATFORM_MEMORY_RANGE_PPI, four masks the chipset hooks fill).

  The memory initialisation reads the second mask as the SMRAM choice: bit 31
  asks for cacheable SMRAM; zero means no choice.
**/
#ifndef FIRMWARE_PPI_PLATFORM_MEMORY_H_
#define FIRMWARE_PPI_PLATFORM_MEMORY_H_

#include <PiPei.h>

#define PLATFORM_MEMORY_SIZE_PPI_GUID \
  { 0x9A7EF41E, 0xC140, 0x4BD1, { 0xB8, 0x84, 0x1E, 0x11, 0x24, 0x0B, 0x4C, 0xE6 } }
#define PLATFORM_MEMORY_RANGE_PPI_GUID \
  { 0x30EB2979, 0xB0F7, 0x4D60, { 0xB2, 0xDC, 0x1A, 0x2C, 0x96, 0xCE, 0xB1, 0xF4 } }

extern EFI_GUID  gPlatformMemorySizePpiGuid;
extern EFI_GUID  gPlatformMemoryRangePpiGuid;

typedef struct _PLATFORM_MEMORY_SIZE_PPI   PLATFORM_MEMORY_SIZE_PPI;
typedef struct _PLATFORM_MEMORY_RANGE_PPI  PLATFORM_MEMORY_RANGE_PPI;

/// The memory PEI needs for itself, in bytes.
typedef EFI_STATUS (EFIAPI *PLATFORM_GET_MEMORY_SIZE) (
  IN  EFI_PEI_SERVICES          **PeiServices,
  IN  PLATFORM_MEMORY_SIZE_PPI  *This,
  OUT UINT64                    *MemorySize
  );

typedef EFI_STATUS (EFIAPI *PLATFORM_GET_MEMORY_RANGE_MASKS) (
  IN  EFI_PEI_SERVICES           **PeiServices,
  IN  PLATFORM_MEMORY_RANGE_PPI  *This,
  OUT UINT32                     *Mask1,
  OUT UINT32                     *Mask2,
  OUT UINT32                     *Mask3,
  OUT UINT32                     *Mask4
  );

struct _PLATFORM_MEMORY_SIZE_PPI {
  PLATFORM_GET_MEMORY_SIZE  GetPlatformMemorySize;
};

struct _PLATFORM_MEMORY_RANGE_PPI {
  PLATFORM_GET_MEMORY_RANGE_MASKS  GetMemoryRangeMasks;
};

#define PLATFORM_MEMORY_RANGE_SMRAM_CACHEABLE  0x80000000u  ///< in the SMRAM choice (Mask2)

#endif // FIRMWARE_PPI_PLATFORM_MEMORY_H_
