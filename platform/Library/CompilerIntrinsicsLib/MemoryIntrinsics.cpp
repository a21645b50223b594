/** @file
  The four memory routines a freestanding compiler may call on its own (for
  structure copies and for loops it recognises). Target build only; compiled
  with -fno-builtin so these loops stay loops.
**/
#include <Base.h>

typedef __SIZE_TYPE__  SIZE_T;

extern "C" {

VOID *
memcpy (VOID *Destination, const VOID *Source, SIZE_T Count)
{
  volatile UINT8  *D = (volatile UINT8 *)Destination;
  const UINT8     *S = (const UINT8 *)Source;
  while (Count-- != 0) {
    *D++ = *S++;
  }
  return Destination;
}

VOID *
memmove (VOID *Destination, const VOID *Source, SIZE_T Count)
{
  volatile UINT8  *D = (volatile UINT8 *)Destination;
  const UINT8     *S = (const UINT8 *)Source;
  if ((UINTN)D < (UINTN)S) {
    while (Count-- != 0) {
      *D++ = *S++;
    }
  } else {
    while (Count != 0) {
      Count--;
      D[Count] = S[Count];
    }
  }
  return Destination;
}

VOID *
memset (VOID *Buffer, int Value, SIZE_T Count)
{
  volatile UINT8  *D = (volatile UINT8 *)Buffer;
  while (Count-- != 0) {
    *D++ = (UINT8)Value;
  }
  return Buffer;
}

int
memcmp (const VOID *First, const VOID *Second, SIZE_T Count)
{
  const UINT8  *A = (const UINT8 *)First;
  const UINT8  *B = (const UINT8 *)Second;
  for ( ; Count != 0; Count--, A++, B++) {
    if (*A != *B) {
      return (int)*A - (int)*B;
    }
  }
  return 0;
}

// Referenced by the MSVC-style ABI whenever floating point appears.
int  _fltused = 0;

}  // extern "C"
