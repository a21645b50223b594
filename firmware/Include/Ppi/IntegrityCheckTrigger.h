/** @file
  The PPI whose installation starts the primary-BIOS integrity check. It
  carries no interface: a platform PEIM installs it at the point in PEI where
  the code regions of the flash are to be checked (before memory is
  initialised).
**/
#ifndef FIRMWARE_PPI_INTEGRITY_CHECK_TRIGGER_H_
#define FIRMWARE_PPI_INTEGRITY_CHECK_TRIGGER_H_

#include <Base.h>

#define INTEGRITY_CHECK_TRIGGER_PPI_GUID \
  { 0xDD12E306, 0xD1D3, 0x48ED, { 0xAF, 0xF5, 0x95, 0xC9, 0x7D, 0xF3, 0x6F, 0x0E } }

extern EFI_GUID  gIntegrityCheckTriggerPpiGuid;

#endif // FIRMWARE_PPI_INTEGRITY_CHECK_TRIGGER_H_
