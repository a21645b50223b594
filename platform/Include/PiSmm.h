/** @file
  Everything an SMM driver needs: the DXE view plus the SMM system table.
**/
#ifndef PLATFORM_PI_SMM_H_
#define PLATFORM_PI_SMM_H_

#include <PiDxe.h>
#include <Pi/PiSmmCis.h>

#endif // PLATFORM_PI_SMM_H_
