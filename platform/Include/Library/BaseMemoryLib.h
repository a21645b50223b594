/** @file
  BaseMemoryLib: copy, fill, compare and scan memory; GUID helpers.
**/
#ifndef PLATFORM_LIBRARY_BASE_MEMORY_LIB_H_
#define PLATFORM_LIBRARY_BASE_MEMORY_LIB_H_

#include <Base.h>

// Source and destination may overlap, as with memmove.
VOID *   EFIAPI CopyMem (OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);
// Length comes before Value, the reverse of memset; swapped arguments can still compile.
VOID *   EFIAPI SetMem (OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value);
VOID *   EFIAPI SetMem16 (OUT VOID *Buffer, IN UINTN Length, IN UINT16 Value);
// Length is in bytes, not elements: 16 stores four values. It must be a multiple of 4.
VOID *   EFIAPI SetMem32 (OUT VOID *Buffer, IN UINTN Length, IN UINT32 Value);
VOID *   EFIAPI SetMem64 (OUT VOID *Buffer, IN UINTN Length, IN UINT64 Value);
VOID *   EFIAPI SetMemN (OUT VOID *Buffer, IN UINTN Length, IN UINTN Value);
VOID *   EFIAPI ZeroMem (OUT VOID *Buffer, IN UINTN Length);
// Zero means equal, so the result reads opposite to the BOOLEAN of CompareGuid.
INTN     EFIAPI CompareMem (IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);
// Returns a pointer to the first match, or NULL if there is none.
VOID *   EFIAPI ScanMem8 (IN CONST VOID *Buffer, IN UINTN Length, IN UINT8 Value);
VOID *   EFIAPI ScanMem16 (IN CONST VOID *Buffer, IN UINTN Length, IN UINT16 Value);
VOID *   EFIAPI ScanMem32 (IN CONST VOID *Buffer, IN UINTN Length, IN UINT32 Value);
VOID *   EFIAPI ScanMem64 (IN CONST VOID *Buffer, IN UINTN Length, IN UINT64 Value);
BOOLEAN  EFIAPI CompareGuid (IN CONST GUID *Guid1, IN CONST GUID *Guid2);
GUID *   EFIAPI CopyGuid (OUT GUID *DestinationGuid, IN CONST GUID *SourceGuid);
BOOLEAN  EFIAPI IsZeroGuid (IN CONST GUID *Guid);
BOOLEAN  EFIAPI IsZeroBuffer (IN CONST VOID *Buffer, IN UINTN Length);
// Advances a whole 16-byte GUID at a time, so a match at another offset is not found.
VOID *   EFIAPI ScanGuid (IN CONST VOID *Buffer, IN UINTN Length, IN CONST GUID *Guid);

#endif // PLATFORM_LIBRARY_BASE_MEMORY_LIB_H_
