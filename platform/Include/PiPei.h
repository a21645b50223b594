/** @file
  Everything a PEIM needs: base types, the PEI services table and HOBs.
**/
#ifndef PLATFORM_PI_PEI_H_
#define PLATFORM_PI_PEI_H_

#include <Base.h>
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiMultiPhase.h>
#include <Pi/PiBootMode.h>
#include <Pi/PiMultiPhase.h>
#include <Pi/PiHob.h>
#include <Pi/PiPeiCis.h>

#endif // PLATFORM_PI_PEI_H_
