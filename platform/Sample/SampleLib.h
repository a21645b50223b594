/** @file
  Two small libraries of the sample module, each with a constructor and a
  destructor, to show the entry glue runs them in link order.
**/
#ifndef PLATFORM_SAMPLE_SAMPLE_LIB_H_
#define PLATFORM_SAMPLE_SAMPLE_LIB_H_

#include <Base.h>

/// Number of SampleLib/SampleCounterLib constructors that have run.
UINTN EFIAPI SampleConstructedCount (VOID);

#endif // PLATFORM_SAMPLE_SAMPLE_LIB_H_
