/** @file
  Framework CPU I/O protocol: the earlier form of CPU I/O 2 (the same
  accesses and layout under its own GUID), which older drivers locate.
**/
#ifndef PLATFORM_PROTOCOL_FRAMEWORK_CPU_IO_H_
#define PLATFORM_PROTOCOL_FRAMEWORK_CPU_IO_H_

#include <Protocol/CpuIo2.h>

#define EFI_CPU_IO_PROTOCOL_GUID \
  { 0xB0732526, 0x38C8, 0x4B40, { 0x88, 0x77, 0x61, 0xC7, 0xB0, 0x6A, 0xAC, 0x45 } }

/// Same members as CPU I/O 2 (Mem, Io; Read and Write each).
typedef EFI_CPU_IO2_PROTOCOL  EFI_CPU_IO_PROTOCOL;

extern EFI_GUID  gEfiCpuIoProtocolGuid;

#endif // PLATFORM_PROTOCOL_FRAMEWORK_CPU_IO_H_
