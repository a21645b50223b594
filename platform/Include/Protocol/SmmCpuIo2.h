/** @file
  SMM CPU I/O 2 protocol (also embedded in the SMM system table).
**/
#ifndef PLATFORM_PROTOCOL_SMM_CPU_IO2_H_
#define PLATFORM_PROTOCOL_SMM_CPU_IO2_H_

#include <Pi/PiSmmCis.h>

#endif // PLATFORM_PROTOCOL_SMM_CPU_IO2_H_
