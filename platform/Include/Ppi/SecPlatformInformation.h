/** @file
  SEC platform information PPI: the built-in self-test results of the
  processors, as SEC hands them to PEI.
**/
#ifndef PLATFORM_PPI_SEC_PLATFORM_INFORMATION_H_
#define PLATFORM_PPI_SEC_PLATFORM_INFORMATION_H_

#include <PiPei.h>

#define EFI_SEC_PLATFORM_INFORMATION_GUID \
  { 0x6F8C2B35, 0xFEF4, 0x448D, { 0x82, 0x56, 0xE1, 0x1B, 0x19, 0xD6, 0x10, 0x77 } }

typedef union {
  struct {
    UINT32  Status          : 2;
    UINT32  Tested          : 1;
    UINT32  Reserved1       : 13;
    UINT32  VirtualMemoryUnavailable : 1;
    UINT32  Ia32ExecutionUnavailable : 1;
    UINT32  FloatingPointUnavailable : 1;
    UINT32  MiscFeaturesUnavailable  : 1;
    UINT32  Reserved2       : 12;
  } Bits;
  UINT32  Uint32;
} EFI_HEALTH_FLAGS;

/// One record per processor: its health flags (BIST result).
typedef struct {
  EFI_HEALTH_FLAGS  IA32HealthFlags;
} EFI_SEC_PLATFORM_INFORMATION_RECORD;

typedef EFI_STATUS (EFIAPI *EFI_SEC_PLATFORM_INFORMATION) (IN CONST EFI_PEI_SERVICES **PeiServices,
                                                           IN OUT UINT64 *StructureSize,
                                                           OUT EFI_SEC_PLATFORM_INFORMATION_RECORD *PlatformInformationRecord);

typedef struct {
  EFI_SEC_PLATFORM_INFORMATION  PlatformInformation;
} EFI_SEC_PLATFORM_INFORMATION_PPI;

#endif // PLATFORM_PPI_SEC_PLATFORM_INFORMATION_H_
