// Basic types shared by the PSU tool's runtime units.
#pragma once

#include <cstdint>

typedef uint8_t UI8_T;
typedef uint16_t UI16_T;
typedef uint32_t UI32_T;
typedef int8_t I8_T;
typedef int16_t I16_T;
typedef int32_t I32_T;

// Result type of the runtime units. A few services also answer -1 for a NULL handle,
// so the type is a plain int.
typedef int BOOLEAN_T;
#ifndef FALSE
enum { FALSE = 0, TRUE = 1 };
#endif
