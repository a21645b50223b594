/** @file
  The upper sample library: needs SampleCounterLib constructed first.
**/
#include <Library/DebugLib.h>
#include "SampleLib.h"

VOID EFIAPI SampleCounterBump (VOID);

RETURN_STATUS
EFIAPI
SampleLibConstructor (VOID)
{
  DEBUG ((DEBUG_INFO, "SampleLib constructor (after %d)\n", (INT32)SampleConstructedCount ()));
  SampleCounterBump ();
  return RETURN_SUCCESS;
}

RETURN_STATUS
EFIAPI
SampleLibDestructor (VOID)
{
  DEBUG ((DEBUG_INFO, "SampleLib destructor\n"));
  return RETURN_SUCCESS;
}
