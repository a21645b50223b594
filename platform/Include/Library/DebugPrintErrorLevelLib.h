/** @file
  The error-level mask that filters DEBUG () output.
**/
#ifndef PLATFORM_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_
#define PLATFORM_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_

#include <Base.h>

UINT32   EFIAPI GetDebugPrintErrorLevel (VOID);
BOOLEAN  EFIAPI SetDebugPrintErrorLevel (UINT32 ErrorLevel);

#endif // PLATFORM_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_
