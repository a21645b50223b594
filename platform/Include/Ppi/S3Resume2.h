/** @file
  The S3 resume PPI: on a boot in S3 resume mode the hand-off step calls its
  S3RestoreConfig2 instead of loading DXE. It returns only on failure.
**/
#ifndef PLATFORM_PPI_S3_RESUME2_H_
#define PLATFORM_PPI_S3_RESUME2_H_

#include <PiPei.h>

#define EFI_PEI_S3_RESUME2_PPI_GUID \
  { 0x6d582dbc, 0xdb85, 0x4514, { 0x8f, 0xcc, 0x5a, 0xdf, 0x62, 0x27, 0xb1, 0x47 } }

typedef struct _EFI_PEI_S3_RESUME2_PPI EFI_PEI_S3_RESUME2_PPI;

typedef EFI_STATUS (EFIAPI *EFI_PEI_S3_RESUME_RESTORE_CONFIG2)(IN EFI_PEI_S3_RESUME2_PPI *This);

struct _EFI_PEI_S3_RESUME2_PPI {
  EFI_PEI_S3_RESUME_RESTORE_CONFIG2  S3RestoreConfig2;
};

extern EFI_GUID  gEfiPeiS3Resume2PpiGuid;

#endif // PLATFORM_PPI_S3_RESUME2_H_
