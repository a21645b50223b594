/** @file
  Memory copy, fill, compare and scan written as plain loops (no libc). The
  target build provides memcpy/memset/memmove/memcmp in CompilerIntrinsicsLib
  for the loops the compiler recognises.
**/
#include <Library/BaseMemoryLib.h>

// Copies, fills, compares and searches raw memory, with lengths given in bytes throughout. Copying
// and byte filling move whole machine words where alignment allows and finish byte by byte, while
// the wider fills and scans step through typed elements. The GUID helpers are built on the byte
// routines, so they need no particular alignment. Nothing is checked for NULL, and no state is
// kept between calls.
VOID *
EFIAPI
CopyMem (OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length)
{
  UINT8        *Destination = (UINT8 *)DestinationBuffer;
  const UINT8  *Source      = (const UINT8 *)SourceBuffer;
  if ((Length == 0) || (Destination == Source)) {
    return DestinationBuffer;
  }
  // Copying upwards is correct when the destination starts below the source or past its end,
  // because no source byte is overwritten before it is read. With the source at 0x1000 and 16
  // bytes, a destination of 0x0FF8 goes forward, while 0x1008 must go backwards.
  if ((Destination < Source) || (Destination >= Source + Length)) {
    UINTN  Index = 0;
    //
    // Word copies when both sides are aligned and the word cannot overlap
    // bytes not yet read.
    //
    if ((((UINTN)Destination | (UINTN)Source) & (sizeof (UINTN) - 1)) == 0 &&
        ((Destination + sizeof (UINTN) <= Source) || (Destination >= Source + Length)))
    {
      // Stops when less than a word remains and leaves Index for the byte loop: with 8-byte words,
      // 20 bytes are two words and four single bytes.
      for ( ; Index + sizeof (UINTN) <= Length; Index += sizeof (UINTN)) {
        *(UINTN *)(Destination + Index) = *(const UINTN *)(Source + Index);
      }
    }
    for ( ; Index < Length; Index++) {
      Destination[Index] = Source[Index];
    }
  } else {
    // Destination overlaps the tail of the source: copy backwards.
    for (UINTN Index = Length; Index > 0; Index--) {
      Destination[Index - 1] = Source[Index - 1];
    }
  }
  return DestinationBuffer;
}

VOID *
EFIAPI
SetMem (OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value)
{
  UINT8  *Bytes = (UINT8 *)Buffer;
  UINTN  Index  = 0;
  UINTN  Word;
  //
  // Bytes up to a word boundary, then whole words of the value, then the
  // tail: clearing large records (settings, work buffers) stays cheap.
  //
  for ( ; (Index < Length) && ((((UINTN)(Bytes + Index)) & (sizeof (UINTN) - 1)) != 0); Index++) {
    Bytes[Index] = Value;
  }
  // Dividing all ones by 0xFF gives 0x01 in every byte, and multiplying by a value of at most 0xFF
  // never carries between bytes: 0xAB becomes 0xABAB and so on.
  Word = (UINTN)Value * (((UINTN)-1) / 0xFF);      // the byte in every byte of the word
  // With 8-byte words, an address ending in 5 and a Length of 20, three bytes go singly, two words
  // follow here, and one byte is left.
  for ( ; Index + sizeof (UINTN) <= Length; Index += sizeof (UINTN)) {
    *(UINTN *)(Bytes + Index) = Word;
  }
  for ( ; Index < Length; Index++) {
    Bytes[Index] = Value;
  }
  return Buffer;
}

namespace {

// Length is in bytes and rounded down to whole elements, so 7 bytes of UINT16 set three items and
// leave the last byte alone. Unlike SetMem it has no alignment step, so Buffer must be aligned for
// T.
template <typename T>
VOID *
Fill (VOID *Buffer, UINTN Length, T Value)
{
  T  *Items = (T *)Buffer;
  for (UINTN Index = 0; Index < Length / sizeof (T); Index++) {
    Items[Index] = Value;
  }
  return Buffer;
}

// Returns the first match or NULL. Only whole elements counted from the start of Buffer are
// examined, so a value straddling two of them is not found.
template <typename T>
VOID *
Scan (const VOID *Buffer, UINTN Length, T Value)
{
  const T  *Items = (const T *)Buffer;
  for (UINTN Index = 0; Index < Length / sizeof (T); Index++) {
    if (Items[Index] == Value) {
      return (VOID *)&Items[Index];
    }
  }
  return NULL;
}

}  // namespace

VOID * EFIAPI SetMem16 (OUT VOID *Buffer, IN UINTN Length, IN UINT16 Value) { return Fill (Buffer, Length, Value); }
VOID * EFIAPI SetMem32 (OUT VOID *Buffer, IN UINTN Length, IN UINT32 Value) { return Fill (Buffer, Length, Value); }
VOID * EFIAPI SetMem64 (OUT VOID *Buffer, IN UINTN Length, IN UINT64 Value) { return Fill (Buffer, Length, Value); }
VOID * EFIAPI SetMemN (OUT VOID *Buffer, IN UINTN Length, IN UINTN Value) { return Fill (Buffer, Length, Value); }
VOID * EFIAPI ZeroMem (OUT VOID *Buffer, IN UINTN Length) { return SetMem (Buffer, Length, 0); }

INTN
EFIAPI
CompareMem (IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length)
{
  const UINT8  *A = (const UINT8 *)DestinationBuffer;
  const UINT8  *B = (const UINT8 *)SourceBuffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      // Bytes are compared as unsigned, and the sign of the first difference gives the order. A
      // zero Length compares equal.
      return (INTN)A[Index] - (INTN)B[Index];
    }
  }
  return 0;
}

VOID * EFIAPI ScanMem8 (IN CONST VOID *Buffer, IN UINTN Length, IN UINT8 Value) { return Scan (Buffer, Length, Value); }
VOID * EFIAPI ScanMem16 (IN CONST VOID *Buffer, IN UINTN Length, IN UINT16 Value) { return Scan (Buffer, Length, Value); }
VOID * EFIAPI ScanMem32 (IN CONST VOID *Buffer, IN UINTN Length, IN UINT32 Value) { return Scan (Buffer, Length, Value); }
VOID * EFIAPI ScanMem64 (IN CONST VOID *Buffer, IN UINTN Length, IN UINT64 Value) { return Scan (Buffer, Length, Value); }

BOOLEAN
EFIAPI
CompareGuid (IN CONST GUID *Guid1, IN CONST GUID *Guid2)
{
  return (BOOLEAN)(CompareMem (Guid1, Guid2, sizeof (GUID)) == 0);
}

GUID *
EFIAPI
CopyGuid (OUT GUID *DestinationGuid, IN CONST GUID *SourceGuid)
{
  CopyMem (DestinationGuid, SourceGuid, sizeof (GUID));
  return DestinationGuid;
}

// An empty range counts as zero and returns TRUE.
BOOLEAN
EFIAPI
IsZeroBuffer (IN CONST VOID *Buffer, IN UINTN Length)
{
  const UINT8  *Bytes = (const UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Bytes[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN EFIAPI IsZeroGuid (IN CONST GUID *Guid) { return IsZeroBuffer (Guid, sizeof (GUID)); }

VOID *
EFIAPI
ScanGuid (IN CONST VOID *Buffer, IN UINTN Length, IN CONST GUID *Guid)
{
  const UINT8  *Bytes = (const UINT8 *)Buffer;
  // Moves one GUID at a time, so a match is found only at a multiple of sizeof (GUID) from Buffer;
  // a shorter tail is ignored.
  for (UINTN Offset = 0; Offset + sizeof (GUID) <= Length; Offset += sizeof (GUID)) {
    if (CompareGuid ((const GUID *)(Bytes + Offset), Guid)) {
      return (VOID *)(Bytes + Offset);
    }
  }
  return NULL;
}
