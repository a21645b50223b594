/** @file
  The reset-request signal: a PPI without interface that silicon code
  installs when the platform must reset before the settings it changed take
  effect. The late platform policy resets the platform when it appears.
**/
#ifndef FIRMWARE_PPI_RESET_REQUEST_SIGNAL_H_
#define FIRMWARE_PPI_RESET_REQUEST_SIGNAL_H_

#include <PiPei.h>

#define RESET_REQUEST_SIGNAL_PPI_GUID \
  { 0xD0325011, 0x12B5, 0x4689, { 0xA7, 0x79, 0x65, 0x45, 0x3E, 0x55, 0xD7, 0xB3 } }

extern EFI_GUID  gResetRequestSignalPpiGuid;

#endif // FIRMWARE_PPI_RESET_REQUEST_SIGNAL_H_
