/** @file
  The output backend of BaseDebugLib: one per build.
**/
#ifndef PLATFORM_BASE_DEBUG_LIB_INTERNAL_H_
#define PLATFORM_BASE_DEBUG_LIB_INTERNAL_H_

#include <Base.h>

/// Writes Length bytes of text to the debug sink.
VOID DebugLibWrite (IN CONST CHAR8 *Text, IN UINTN Length);

/// Stops after a failed assertion; Message is the line already printed.
VOID DebugLibAssertStop (IN CONST CHAR8 *Message);

#endif // PLATFORM_BASE_DEBUG_LIB_INTERNAL_H_
