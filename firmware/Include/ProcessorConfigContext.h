/** @file
  The processor configuration context: what the processor initialisation
  code leaves for DXE drivers, one record per logical processor. Its address
  is the dynamic setting PCD_PROCESSOR_CONFIG_CONTEXT (UINT64).
**/
#ifndef PROCESSOR_CONFIG_CONTEXT_H_
#define PROCESSOR_CONFIG_CONTEXT_H_

#include <Uefi.h>

///
/// One CPUID leaf (sub-leaf 0) as the processor answered it.
///
typedef struct {
  UINT32  RegEax;
  UINT32  RegEbx;
  UINT32  RegEcx;
  UINT32  RegEdx;
} PROCESSOR_CPUID_LEAF;

///
/// One P-state: its core ratio first.
///
typedef struct {
  UINT8   Ratio;
  UINT8   Reserved[3];
  UINT32  PowerMilliwatts;
} PROCESSOR_PSTATE;

typedef struct {
  UINT32  Package;
  UINT32  Core;
  UINT32  Thread;
} PROCESSOR_LOCATION;

typedef struct {
  UINT64            NumberOfPStates;
  PROCESSOR_PSTATE  *PStates;
} PROCESSOR_MISC_DATA;

typedef struct {
  PROCESSOR_CPUID_LEAF  *CpuidLeaves;      ///< indexed by leaf number
  UINTN                 NumberOfCpuidLeaves;
  PROCESSOR_LOCATION    ProcessorLocation;
  UINT32                ApicId;
  PROCESSOR_MISC_DATA   CpuMiscData;
  BOOLEAN               PStateDataValid;   ///< this record's P-state data are the package's
} PROCESSOR_CONFIG_RECORD;

typedef struct {
  UINTN                    NumberOfProcessors;
  PROCESSOR_CONFIG_RECORD  *Processors;
} PROCESSOR_CONFIG_CONTEXT;

#endif
