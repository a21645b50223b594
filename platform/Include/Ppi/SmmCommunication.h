/** @file
  PEI SMM communication PPI: hand a buffer to a GUID-named SMI handler from
  PEI (an S3 resume reaches the SMM that stayed in SMRAM).
**/
#ifndef PLATFORM_PPI_SMM_COMMUNICATION_H_
#define PLATFORM_PPI_SMM_COMMUNICATION_H_

#include <PiPei.h>

#define EFI_PEI_SMM_COMMUNICATION_PPI_GUID \
  { 0xae933e1c, 0xcc47, 0x4e38, { 0x8f, 0x0e, 0xe2, 0xf6, 0x1d, 0x26, 0x05, 0xdf } }

typedef struct _EFI_PEI_SMM_COMMUNICATION_PPI EFI_PEI_SMM_COMMUNICATION_PPI;

typedef EFI_STATUS (EFIAPI *EFI_PEI_SMM_COMMUNICATE)(IN CONST EFI_PEI_SMM_COMMUNICATION_PPI *This,
                                                    IN OUT VOID *CommBuffer, IN OUT UINTN *CommSize);

struct _EFI_PEI_SMM_COMMUNICATION_PPI {
  EFI_PEI_SMM_COMMUNICATE  Communicate;
};

extern EFI_GUID  gEfiPeiSmmCommunicationPpiGuid;

#endif // PLATFORM_PPI_SMM_COMMUNICATION_H_
