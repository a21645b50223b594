/** @file
  The lower sample library: counts constructions.
**/
#include <Library/DebugLib.h>
#include "SampleLib.h"

namespace {
// Raised by this library's constructor and by SampleCounterBump; the destructor does not lower it.
UINTN  mConstructed = 0;
}

UINTN EFIAPI SampleConstructedCount (VOID) { return mConstructed; }

RETURN_STATUS
EFIAPI
SampleCounterLibConstructor (VOID)
{
  mConstructed++;
  DEBUG ((DEBUG_INFO, "SampleCounterLib constructor\n"));
  return RETURN_SUCCESS;
}

RETURN_STATUS
EFIAPI
SampleCounterLibDestructor (VOID)
{
  DEBUG ((DEBUG_INFO, "SampleCounterLib destructor\n"));
  return RETURN_SUCCESS;
}

// SampleLibConstructor logs the count before calling this: constructed second, it logs 1 and
// leaves 2.
VOID EFIAPI SampleCounterBump (VOID) { mConstructed++; }
