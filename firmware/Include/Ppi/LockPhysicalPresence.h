/** @file
  The lock-physical-presence PPI: PEI asks it whether TPM physical presence
  may be locked at this boot. It answers FALSE while a physical-presence
  request waits in the "PhysicalPresence" variable (the request needs
  presence later in the boot) and TRUE otherwise.
**/
#ifndef FIRMWARE_PPI_LOCK_PHYSICAL_PRESENCE_H_
#define FIRMWARE_PPI_LOCK_PHYSICAL_PRESENCE_H_

#include <PiPei.h>

#define PEI_LOCK_PHYSICAL_PRESENCE_PPI_GUID \
  { 0xef9aefe5, 0x2bd3, 0x4031, { 0xaf, 0x7d, 0x5e, 0xfe, 0x5a, 0xbb, 0x9a, 0x0d } }

typedef struct _PEI_LOCK_PHYSICAL_PRESENCE_PPI PEI_LOCK_PHYSICAL_PRESENCE_PPI;

typedef BOOLEAN (EFIAPI *PEI_LOCK_PHYSICAL_PRESENCE) (IN CONST EFI_PEI_SERVICES **PeiServices);

struct _PEI_LOCK_PHYSICAL_PRESENCE_PPI {
  PEI_LOCK_PHYSICAL_PRESENCE  LockPhysicalPresence;
};

extern EFI_GUID  gPeiLockPhysicalPresencePpiGuid;

#endif // FIRMWARE_PPI_LOCK_PHYSICAL_PRESENCE_H_
