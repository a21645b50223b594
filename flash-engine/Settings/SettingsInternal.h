/** @file
  Private helpers shared by the settings sources.
**/
#ifndef FLASH_ENGINE_SETTINGS_INTERNAL_H_
#define FLASH_ENGINE_SETTINGS_INTERNAL_H_

#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <EngineHelpers.h>

/// Length of Text, counting at most Max characters.
static inline UINTN
SettingsAsciiLength (
  IN CONST CHAR8  *Text,
  IN UINTN        Max
  )
{
  UINTN  Length = 0;
  if (Text == NULL) {
    return 0;
  }
  while (Length < Max && Text[Length] != '\0') {
    Length++;
  }
  return Length;
}

static inline UINTN
SettingsStrLength (
  IN CONST CHAR16  *Text,
  IN UINTN         Max
  )
{
  UINTN  Length = 0;
  if (Text == NULL) {
    return 0;
  }
  while (Length < Max && Text[Length] != 0) {
    Length++;
  }
  return Length;
}

/// Byte-wise comparison: the sign of the first differing byte decides.
static inline INTN
SettingsAsciiCompare (
  IN CONST CHAR8  *A,
  IN CONST CHAR8  *B
  )
{
  while (*A != '\0' && *A == *B) {
    A++;
    B++;
  }
  return (INTN)(UINT8)*A - (INTN)(UINT8)*B;
}

/// Bounded copy; FALSE (and an empty result) when Src does not fit.
static inline BOOLEAN
SettingsAsciiCopy (
  OUT CHAR8        *Dst,
  IN  UINTN        DstSize,
  IN  CONST CHAR8  *Src
  )
{
  return AsciiStrCopyBounded (Dst, DstSize, Src);
}

static inline VOID
SettingsZero (
  OUT VOID  *Buffer,
  IN  UINTN Length
  )
{
  ZeroMem (Buffer, Length);
}

/// Exit trace of the form "Name (status)".
VOID
SettingsTraceExitStatus (
  IN CONST CHAR16  *Name,
  IN EFI_STATUS    Status
  );

#endif
