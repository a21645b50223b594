/** @file
  Everything a DXE driver needs: the UEFI tables, HOBs and the DXE services.
**/
#ifndef PLATFORM_PI_DXE_H_
#define PLATFORM_PI_DXE_H_

#include <Uefi.h>
#include <Pi/PiBootMode.h>
#include <Pi/PiMultiPhase.h>
#include <Pi/PiHob.h>
#include <Pi/PiDxeCis.h>

#endif // PLATFORM_PI_DXE_H_
