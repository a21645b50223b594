/** @file
  SMM base 2 protocol: am I in SMM, and where is the SMM system table.
**/
#ifndef PLATFORM_PROTOCOL_SMM_BASE2_H_
#define PLATFORM_PROTOCOL_SMM_BASE2_H_

#include <PiSmm.h>

// Lets a driver that may run both inside and outside SMM tell which case it is in. It normally
// calls InSmm first and, when InSmram comes back TRUE, GetSmstLocation to obtain the table of SMM
// services.
#define EFI_SMM_BASE2_PROTOCOL_GUID \
  { 0xf4ccbfb7, 0xf6e0, 0x47fd, { 0x9d, 0xd4, 0x10, 0xa8, 0xf1, 0x50, 0xc1, 0x91 } }

typedef struct _EFI_SMM_BASE2_PROTOCOL EFI_SMM_BASE2_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_SMM_INSIDE_OUT2) (IN CONST EFI_SMM_BASE2_PROTOCOL *This, OUT BOOLEAN *InSmram);
typedef EFI_STATUS (EFIAPI *EFI_SMM_GET_SMST_LOCATION2) (IN CONST EFI_SMM_BASE2_PROTOCOL *This, IN OUT EFI_SMM_SYSTEM_TABLE2 **Smst);

struct _EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2         InSmm;
  EFI_SMM_GET_SMST_LOCATION2  GetSmstLocation;
};

#if defined(PLATFORM_TARGET_BUILD) && defined(MDE_CPU_IA32)
// Two 4-byte function pointers and no data members.
static_assert (sizeof (EFI_SMM_BASE2_PROTOCOL) == 8, "IA32 EFI_SMM_BASE2_PROTOCOL size");
#endif

extern EFI_GUID  gEfiSmmBase2ProtocolGuid;

#endif // PLATFORM_PROTOCOL_SMM_BASE2_H_
