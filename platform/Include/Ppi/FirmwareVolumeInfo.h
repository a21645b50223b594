/** @file
  Firmware-volume information PPIs: a PEIM tells the PEI core about a
  firmware volume (its format, where it lies and where it came from); the
  core then dispatches the PEIMs it holds.
**/
#ifndef PLATFORM_PPI_FIRMWARE_VOLUME_INFO_H_
#define PLATFORM_PPI_FIRMWARE_VOLUME_INFO_H_

#include <PiPei.h>

#define EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID \
  { 0x49edb1c1, 0xbf21, 0x4761, { 0xbb, 0x12, 0xeb, 0x00, 0x31, 0xaa, 0xbb, 0x39 } }
#define EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID \
  { 0xea7ca24b, 0xded5, 0x4dad, { 0xa3, 0x89, 0xbf, 0x82, 0x7e, 0x8f, 0x9b, 0x38 } }

typedef struct {
  EFI_GUID  FvFormat;        ///< file system of the volume (FFS2, FFS3)
  VOID      *FvInfo;         ///< the volume header
  UINT32    FvInfoSize;      ///< bytes of the volume
  EFI_GUID  *ParentFvName;   ///< volume of the file it came from, or NULL
  EFI_GUID  *ParentFileName; ///< file it came from, or NULL
} EFI_PEI_FIRMWARE_VOLUME_INFO_PPI;

typedef struct {
  EFI_GUID  FvFormat;
  VOID      *FvInfo;
  UINT32    FvInfoSize;
  EFI_GUID  *ParentFvName;
  EFI_GUID  *ParentFileName;
  UINT32    AuthenticationStatus;
} EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI;

#if defined(PLATFORM_TARGET_BUILD) && defined(MDE_CPU_IA32)
static_assert (sizeof (EFI_PEI_FIRMWARE_VOLUME_INFO_PPI) == 32, "IA32 EFI_PEI_FIRMWARE_VOLUME_INFO_PPI size");
static_assert (sizeof (EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI) == 36, "IA32 EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI size");
#endif

extern EFI_GUID  gEfiPeiFirmwareVolumeInfoPpiGuid;
extern EFI_GUID  gEfiPeiFirmwareVolumeInfo2PpiGuid;

#endif // PLATFORM_PPI_FIRMWARE_VOLUME_INFO_H_
