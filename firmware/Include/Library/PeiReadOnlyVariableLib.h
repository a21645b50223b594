/** @file
  Where a PEIM finds the read-only variable service.

  PEI has no global that names the variable service: each caller asks the PEI
  core for the first instance of the read-only variable PPI, and asks again on
  every use (a PEIM may run in place from flash and keeps nothing).
**/
#ifndef FIRMWARE_LIBRARY_PEI_READ_ONLY_VARIABLE_LIB_H_
#define FIRMWARE_LIBRARY_PEI_READ_ONLY_VARIABLE_LIB_H_

#include <PiPei.h>
#include <Ppi/ReadOnlyVariable2.h>

/**
  Instance 0 of the read-only variable PPI.

  @return The PPI's interface, or NULL when the PEI core's LocatePpi answers
          anything but EFI_SUCCESS (or no PEI services table is known yet).
**/
EFI_PEI_READ_ONLY_VARIABLE2_PPI *
EFIAPI
GetReadOnlyVariablePpi (
  VOID
  );

#endif // FIRMWARE_LIBRARY_PEI_READ_ONLY_VARIABLE_LIB_H_
