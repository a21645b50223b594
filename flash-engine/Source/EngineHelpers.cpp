/** @file
  Shared helpers of the flash engine.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/PhysicalAddressLib.h>

#include "EngineHelpers.h"
#include "EngineInterfaces.h"
#include "EngineLog.h"

// ---------------------------------------------------------------------------
// Numbers and strings
// ---------------------------------------------------------------------------

STATIC
BOOLEAN
IsDecimalDigit (
  IN CHAR16  Char
  )
{
  return (BOOLEAN)(Char >= '0' && Char <= '9');
}

// Returns -1 for a character that is no hexadecimal digit, so callers use the sign to find the end
// of a number.
STATIC
INTN
HexDigitValue (
  IN CHAR16  Char
  )
{
  if (Char >= '0' && Char <= '9') {
    return Char - '0';
  }
  if (Char >= 'a' && Char <= 'f') {
    return Char - 'a' + 10;
  }
  if (Char >= 'A' && Char <= 'F') {
    return Char - 'A' + 10;
  }
  return -1;
}

// Lenient reader: skips leading spaces, stops at the first other character and returns what it
// has, so " 12ab" gives 12. NULL or text without digits gives 0, which cannot be told from a real
// zero.
UINT64
AsciiStrToDecimal (
  IN CONST CHAR8  *Text
  )
{
  UINT64  Value;

  if (Text == NULL) {
    return 0;
  }
  while (*Text == ' ') {
    Text++;
  }
  Value = 0;
  while (IsDecimalDigit ((CHAR16)*Text)) {
    UINTN  Digit = (UINTN)(*Text - '0');
    //
    // Value * 10 + Digit must stay within 64 bits.
    //
    if ((Value > 0x1999999999999999ULL) || ((Value == 0x1999999999999999ULL) && (Digit > 5))) {
      // MAX_UINT64 is 18446744073709551615, so after 1844674407370955161 (0x1999999999999999) the
      // next digit may be at most 5. Anything larger saturates instead of wrapping.
      return MAX_UINT64;
    }
    Value = Value * 10 + Digit;
    Text++;
  }
  return Value;
}

//
// Shared hexadecimal reader over 8- or 16-bit text.
//
template <typename CharType>
STATIC
UINT32
HexToUint32 (
  IN CONST CharType  *Text,
  IN BOOLEAN         AllowPrefix
  )
{
  UINT32  Value;
  INTN    Digit;

  if (Text == NULL) {
    return 0;
  }
  while (*Text == ' ' || *Text == '\t') {
    Text++;
  }
  // Text[1] is read only after Text[0] proved to be '0', so an empty string is not read past its
  // end.
  if (AllowPrefix && (Text[0] == '0') && ((Text[1] == 'x') || (Text[1] == 'X'))) {
    Text += 2;
  }
  Value = 0;
  // There is no overflow check: each digit shifts the value by four bits, and only the last eight
  // digits survive. "123456789" gives 0x23456789.
  while ((Digit = HexDigitValue ((CHAR16)*Text)) >= 0) {
    Value = (Value << 4) | (UINT32)Digit;
    Text++;
  }
  return Value;
}

UINT32
AsciiStrToHex (
  IN CONST CHAR8  *Text
  )
{
  return HexToUint32 (Text, TRUE);
}

// Strict reader for a field of at most Length characters, which needs no terminator. Each
// character up to Length or the first NUL must be a digit, so a space or trailing letter fails the
// call. *Value is written only on success.
BOOLEAN
AsciiReadNumber (
  IN  CONST CHAR8  *Text,
  IN  UINTN        Length,
  IN  UINT32       Base,
  IN  UINT32       Max,
  OUT UINT32       *Value
  )
{
  UINT64  Result;
  UINTN   Index;
  INTN    Digit;

  if ((Text == NULL) || (Value == NULL) || ((Base != 10) && (Base != 16))) {
    return FALSE;
  }
  Index = 0;
  // The prefix is accepted for base 16 only. "0x" alone leaves no digit and is refused by the next
  // test.
  if ((Base == 16) && (Length >= 2) && (Text[0] == '0') && ((Text[1] == 'x') || (Text[1] == 'X'))) {
    Index = 2;
  }
  if ((Index >= Length) || (Text[Index] == '\0')) {
    return FALSE;                 // no digit
  }
  Result = 0;
  for ( ; (Index < Length) && (Text[Index] != '\0'); Index++) {
    Digit = (Base == 10) ? (IsDecimalDigit ((CHAR16)Text[Index]) ? (INTN)(Text[Index] - '0') : -1)
                         : HexDigitValue ((CHAR16)Text[Index]);
    if (Digit < 0) {
      return FALSE;
    }
    // Result is at most Max, a 32-bit value, before each step, so the product fits in 64 bits.
    // With base 10 and Max 255, "256" runs through 2 and 25, then fails at 256.
    Result = Result * Base + (UINT64)Digit;
    if (Result > Max) {
      return FALSE;               // also stops before the value could overflow
    }
  }
  *Value = (UINT32)Result;
  return TRUE;
}

// No prefix is accepted: "0x1F" stops at the 'x' and gives 0, where AsciiStrToHex gives 0x1F.
UINT32
AsciiHexToUint32 (
  IN CONST CHAR8  *Text
  )
{
  return HexToUint32 (Text, FALSE);
}

UINT32
StrHexToUint32 (
  IN CONST CHAR16  *Text
  )
{
  return HexToUint32 (Text, TRUE);
}

// The size of Dst is not passed in. Dst must hold the text and its terminator, which is at most
// ENGINE_COPY_MAX_CHARS + 1 characters; longer text is cut there without notice. Returns the
// length copied.
UINTN
AsciiToUnicodeCopy (
  IN  CONST CHAR8  *Src,
  OUT CHAR16       *Dst
  )
{
  UINTN  Index;

  if (Dst == NULL) {
    return 0;
  }
  Index = 0;
  if (Src != NULL) {
    while ((Index < ENGINE_COPY_MAX_CHARS) && (Src[Index] != '\0')) {
      // The step through UINT8 prevents sign extension where CHAR8 is signed: byte 0xE9 becomes
      // 0x00E9, not 0xFFE9.
      Dst[Index] = (CHAR16)(UINT8)Src[Index];
      Index++;
    }
  }
  Dst[Index] = 0;
  return Index;
}

// The counterpart of AsciiToUnicodeCopy, with the same demand on the size of Dst.
UINTN
UnicodeToAsciiCopy (
  IN  CONST CHAR16  *Src,
  OUT CHAR8         *Dst
  )
{
  UINTN  Index;

  if (Dst == NULL) {
    return 0;
  }
  Index = 0;
  if (Src != NULL) {
    while ((Index < ENGINE_COPY_MAX_CHARS) && (Src[Index] != 0)) {
      // Only the low byte is kept, so characters above 0xFF change: 0x0141 becomes 0x41, the
      // letter 'A'.
      Dst[Index] = (CHAR8)(Src[Index] & 0xFF);
      Index++;
    }
  }
  Dst[Index] = '\0';
  return Index;
}

// Folds A to Z only; accented letters compare as they are.
CHAR16
CharToLowerAZ (
  IN CHAR16  Char
  )
{
  if ((Char >= 'A') && (Char <= 'Z')) {
    return (CHAR16)(Char - 'A' + 'a');
  }
  return Char;
}

// TRUE means equal, the reverse of the strcmp convention. Two NULL pointers are equal, and a Count
// of 0 makes two non-NULL strings equal.
BOOLEAN
StrnCmpNoCase (
  IN CONST CHAR16  *A,
  IN CONST CHAR16  *B,
  IN UINTN         Count
  )
{
  UINTN  Index;

  if ((A == NULL) || (B == NULL)) {
    return (BOOLEAN)(A == B);
  }
  for (Index = 0; Index < Count; Index++) {
    if (CharToLowerAZ (A[Index]) != CharToLowerAZ (B[Index])) {
      return FALSE;
    }
    // The characters matched, so both strings end here; going on would read past their
    // terminators.
    if (A[Index] == 0) {
      break;
    }
  }
  return TRUE;
}

BOOLEAN
AsciiStrnCmpNoCase (
  IN CONST CHAR8  *A,
  IN CONST CHAR8  *B,
  IN UINTN        Count
  )
{
  UINTN  Index;

  if ((A == NULL) || (B == NULL)) {
    return (BOOLEAN)(A == B);
  }
  for (Index = 0; Index < Count; Index++) {
    if (CharToLowerAZ ((CHAR16)(UINT8)A[Index]) != CharToLowerAZ ((CHAR16)(UINT8)B[Index])) {
      return FALSE;
    }
    if (A[Index] == '\0') {
      break;
    }
  }
  return TRUE;
}

BOOLEAN
IsAsciiStrEmpty (
  IN CONST CHAR8  *Text
  )
{
  return (BOOLEAN)((Text == NULL) || (Text[0] == '\0'));
}

BOOLEAN
IsStrEmpty (
  IN CONST CHAR16  *Text
  )
{
  return (BOOLEAN)((Text == NULL) || (Text[0] == 0));
}

// Does not stop at a NUL, so Length must lie within the buffer. This also suits fixed fields
// without a terminator.
VOID
AsciiToUpperN (
  IN OUT CHAR8  *Text,
  IN UINTN      Length
  )
{
  UINTN  Index;

  if (Text == NULL) {
    return;
  }
  for (Index = 0; Index < Length; Index++) {
    if ((Text[Index] >= 'a') && (Text[Index] <= 'z')) {
      Text[Index] = (CHAR8)(Text[Index] - 'a' + 'A');
    }
  }
}

STATIC
BOOLEAN
IsAsciiDelimiter (
  IN CHAR8        Char,
  IN CONST CHAR8  *Delimiters
  )
{
  for ( ; *Delimiters != '\0'; Delimiters++) {
    if (*Delimiters == Char) {
      return TRUE;
    }
  }
  return FALSE;
}

// Position of the one tokenizing run in progress, pointing into the caller's text. Starting a
// second text drops the first, and the text must stay valid until the run ends.
STATIC CHAR8  *mAsciiTokenCursor = NULL;

// Pass the text on the first call and NULL on the following ones. The text is changed: "a,,b" with
// "," gives "a", then "b", then NULL, and the commas that ended a token are overwritten with NUL.
CHAR8 *
AsciiStrTokenize (
  IN CHAR8        *Text,
  IN CONST CHAR8  *Delimiters
  )
{
  CHAR8  *Token;

  if (Text != NULL) {
    mAsciiTokenCursor = Text;
  }
  if ((mAsciiTokenCursor == NULL) || (Delimiters == NULL)) {
    return NULL;
  }
  // Skipping whole runs of delimiters means an empty token is not returned.
  while ((*mAsciiTokenCursor != '\0') && IsAsciiDelimiter (*mAsciiTokenCursor, Delimiters)) {
    mAsciiTokenCursor++;
  }
  if (*mAsciiTokenCursor == '\0') {
    mAsciiTokenCursor = NULL;
    return NULL;
  }
  Token = mAsciiTokenCursor;
  while ((*mAsciiTokenCursor != '\0') && !IsAsciiDelimiter (*mAsciiTokenCursor, Delimiters)) {
    mAsciiTokenCursor++;
  }
  if (*mAsciiTokenCursor != '\0') {
    *mAsciiTokenCursor = '\0';
    mAsciiTokenCursor++;
  } else {
    // The token ended with the text, so the next call with NULL returns NULL.
    mAsciiTokenCursor = NULL;
  }
  return Token;
}

// Copies everything or nothing: text that does not fit leaves Dst empty and returns FALSE. A NULL
// Src counts as an empty string and succeeds.
BOOLEAN
StrCopyBounded (
  OUT CHAR16        *Dst,
  IN  UINTN         DstChars,
  IN  CONST CHAR16  *Src
  )
{
  UINTN  Length;

  if ((Dst == NULL) || (DstChars == 0)) {
    return FALSE;
  }
  if (Src == NULL) {
    Dst[0] = 0;
    return TRUE;
  }
  Length = 0;
  while (Src[Length] != 0) {
    // One place is kept for the terminator. With DstChars of 4, "abc" fits, while "abcd" fails at
    // Length 3. Src is not scanned further than Dst could hold.
    if (Length + 1 >= DstChars) {
      Dst[0] = 0;
      return FALSE;
    }
    Length++;
  }
  CopyMem (Dst, Src, (Length + 1) * sizeof (CHAR16));
  return TRUE;
}

// On failure Dst keeps its old text, unlike StrCopyBounded, which empties it. A caller chaining
// appends must deal with a partly built string itself.
BOOLEAN
StrAppendBounded (
  IN OUT CHAR16        *Dst,
  IN     UINTN         DstChars,
  IN     CONST CHAR16  *Src
  )
{
  UINTN  Used;
  UINTN  Length;

  if ((Dst == NULL) || (DstChars == 0)) {
    return FALSE;
  }
  Used = 0;
  while ((Used < DstChars) && (Dst[Used] != 0)) {
    Used++;
  }
  // No terminator within DstChars: Dst holds no valid string to append to.
  if (Used == DstChars) {
    return FALSE;
  }
  if (Src == NULL) {
    return TRUE;
  }
  Length = 0;
  while (Src[Length] != 0) {
    Length++;
  }
  // The added 1 is the terminator: 3 characters plus 4 new ones need a DstChars of 8.
  if (Used + Length + 1 > DstChars) {
    return FALSE;
  }
  CopyMem (Dst + Used, Src, (Length + 1) * sizeof (CHAR16));
  return TRUE;
}

// The 8-bit form of StrCopyBounded, with the same results for long and NULL text.
BOOLEAN
AsciiStrCopyBounded (
  OUT CHAR8        *Dst,
  IN  UINTN        DstChars,
  IN  CONST CHAR8  *Src
  )
{
  UINTN  Length;

  if ((Dst == NULL) || (DstChars == 0)) {
    return FALSE;
  }
  if (Src == NULL) {
    Dst[0] = '\0';
    return TRUE;
  }
  Length = 0;
  while (Src[Length] != '\0') {
    if (Length + 1 >= DstChars) {
      Dst[0] = '\0';
      return FALSE;
    }
    Length++;
  }
  CopyMem (Dst, Src, Length + 1);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Memory and comparison
// ---------------------------------------------------------------------------

VOID
ZeroBuffer (
  IN VOID   *Buffer,
  IN UINTN  Length
  )
{
  if ((Buffer == NULL) || (Length == 0)) {
    return;
  }
  gBS->SetMem (Buffer, Length, 0);
}

BOOLEAN
IsSameBytes (
  IN CONST VOID  *A,
  IN CONST VOID  *B,
  IN UINTN       Length
  )
{
  CONST UINT8  *PtrA;
  CONST UINT8  *PtrB;
  UINTN        Index;

  // A NULL pointer matches only another NULL, unless Length is 0, when there is nothing to
  // compare.
  if ((A == NULL) || (B == NULL)) {
    return (BOOLEAN)((A == B) || (Length == 0));
  }
  PtrA = (CONST UINT8 *)A;
  PtrB = (CONST UINT8 *)B;
  for (Index = 0; Index < Length; Index++) {
    if (PtrA[Index] != PtrB[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Mind the argument order: the upper limit comes before the lower one, and both belong to the
// range. (5, 10, 1) is TRUE, (5, 1, 10) is FALSE.
BOOLEAN
IsValueInRange (
  IN UINT64  Value,
  IN UINT64  High,
  IN UINT64  Low
  )
{
  return (BOOLEAN)((Low <= Value) && (Value <= High));
}

// A NULL argument gives FALSE, even when both are NULL, which differs from IsSameBytes.
BOOLEAN
IsSameGuid (
  IN CONST EFI_GUID  *A,
  IN CONST EFI_GUID  *B
  )
{
  UINTN  Index;

  if ((A == NULL) || (B == NULL)) {
    return FALSE;
  }
  if ((A->Data1 != B->Data1) || (A->Data2 != B->Data2) || (A->Data3 != B->Data3)) {
    return FALSE;
  }
  for (Index = 0; Index < 8; Index++) {
    if (A->Data4[Index] != B->Data4[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Keeps pointer and status in step: a non-NULL result comes with success, NULL with an error.
// Callers may test either one, and Status may be NULL.
VOID *
AllocatePoolWithStatus (
  IN  UINTN            Size,
  IN  EFI_MEMORY_TYPE  PoolType,
  OUT EFI_STATUS       *Status
  )
{
  VOID        *Buffer;
  EFI_STATUS  LocalStatus;

  Buffer      = NULL;
  LocalStatus = gBS->AllocatePool (PoolType, Size, &Buffer);
  if (EFI_ERROR (LocalStatus)) {
    Buffer = NULL;
  } else if (Buffer == NULL) {
    LocalStatus = EFI_OUT_OF_RESOURCES;
  }
  if (Status != NULL) {
    *Status = LocalStatus;
  }
  return Buffer;
}

VOID *
AllocateZeroPoolWithStatus (
  IN  UINTN            Size,
  IN  EFI_MEMORY_TYPE  PoolType,
  OUT EFI_STATUS       *Status
  )
{
  VOID  *Buffer;

  Buffer = AllocatePoolWithStatus (Size, PoolType, Status);
  if (Buffer != NULL) {
    ZeroBuffer (Buffer, Size);
  }
  return Buffer;
}

// Makes room but does not keep content: a buffer that is too small is freed and replaced by a
// zeroed one. One that is large enough stays as it is, old bytes included.
VOID
GrowBuffer (
  IN OUT VOID             **Buffer,
  IN OUT UINTN            *Capacity,
  IN     UINTN            Needed,
  IN     EFI_MEMORY_TYPE  PoolType,
  OUT    EFI_STATUS       *Status
  )
{
  EFI_STATUS  LocalStatus;

  LocalStatus = EFI_SUCCESS;
  if ((Buffer == NULL) || (Capacity == NULL)) {
    LocalStatus = EFI_INVALID_PARAMETER;
  } else if ((*Capacity < Needed) || (*Buffer == NULL)) {
    // Freeing first means the old and new blocks need not exist together. Should the allocation
    // fail, *Buffer is NULL and *Capacity 0, so the pair still agrees.
    FreePoolAndClear (Buffer);
    *Capacity = 0;
    *Buffer   = AllocateZeroPoolWithStatus (Needed, PoolType, &LocalStatus);
    if (*Buffer != NULL) {
      *Capacity = Needed;
    }
  }
  if (Status != NULL) {
    *Status = LocalStatus;
  }
}

// Clearing the pointer turns a repeated call into a no-op.
VOID
FreePoolAndClear (
  IN OUT VOID  **Buffer
  )
{
  if ((Buffer != NULL) && (*Buffer != NULL)) {
    gBS->FreePool (*Buffer);
    *Buffer = NULL;
  }
}

// Returns zeroed pages, or 0 on failure. The three outputs are optional and are also set on
// failure, to 0, 0 and the error. The page count is needed later for FreePagesAndClear.
EFI_PHYSICAL_ADDRESS
AllocatePagesBelow32M (
  IN  UINTN                 Size,
  OUT EFI_PHYSICAL_ADDRESS  *Address,
  OUT UINTN                 *Pages,
  OUT EFI_STATUS            *Status
  )
{
  EFI_PHYSICAL_ADDRESS  Memory;
  UINTN                 PageCount;
  EFI_STATUS            LocalStatus;

  // Rounds up to whole 4 KiB pages: a Size of 0x1001 takes 2 pages.
  PageCount   = EFI_SIZE_TO_PAGES (Size);
  // For AllocateMaxAddress this variable is the highest permitted address on input and the
  // allocated address on output.
  Memory      = ENGINE_BELOW_32M_LIMIT;
  LocalStatus = gBS->AllocatePages (AllocateMaxAddress, EfiBootServicesData, PageCount, &Memory);
  if (!EFI_ERROR (LocalStatus) && (Memory == 0)) {
    //
    // A page at address zero cannot be told from "no address": give it back.
    //
    gBS->FreePages (Memory, PageCount);
    LocalStatus = EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR (LocalStatus)) {
    Memory    = 0;
    PageCount = 0;
  } else {
    ZeroBuffer (PhysicalToPointer (Memory), EFI_PAGES_TO_SIZE (PageCount));
  }
  if (Address != NULL) {
    *Address = Memory;
  }
  if (Pages != NULL) {
    *Pages = PageCount;
  }
  if (Status != NULL) {
    *Status = LocalStatus;
  }
  return Memory;
}

// Pages must be the count from the allocation. An address of 0 stands for nothing allocated and is
// skipped.
VOID
FreePagesAndClear (
  IN OUT EFI_PHYSICAL_ADDRESS  *Address,
  IN     UINTN                 Pages
  )
{
  if ((Address != NULL) && (*Address != 0)) {
    gBS->FreePages (*Address, Pages);
    *Address = 0;
  }
}

// ---------------------------------------------------------------------------
// ZAPCI data buffers
// ---------------------------------------------------------------------------

STATIC BOOLEAN  mCommandBufferAsked = FALSE;
// Answer of the last query, kept for later calls; all zeros mean no buffer.
STATIC UINT32   mCommandBuffer[4];     // address 1, size 1, address 2, size 2

// Forgets the answer, so the next GetBiosCommandBuffer call queries again.
VOID
ResetBiosCommandBufferCache (
  VOID
  )
{
  mCommandBufferAsked = FALSE;
  SetMem (mCommandBuffer, sizeof (mCommandBuffer), 0);
}

// Reports up to two buffers, querying once and answering from the cache afterwards. The result
// speaks for the first buffer only. Outputs of an absent buffer are not written, so callers must
// set them to 0 beforehand to recognise the second.
BOOLEAN
GetBiosCommandBuffer (
  OUT UINT32  *Address1 OPTIONAL,
  OUT UINT32  *Size1 OPTIONAL,
  OUT UINT32  *Address2 OPTIONAL,
  OUT UINT32  *Size2 OPTIONAL
  )
{
  BOOLEAN  First;
  BOOLEAN  Second;

  if (!mCommandBufferAsked) {
    // Set before the query, so a failed one is remembered as well and not repeated until the cache
    // is reset.
    mCommandBufferAsked = TRUE;
    if (AsmGetBiosCommandBuffer (&mCommandBuffer[0], &mCommandBuffer[1], &mCommandBuffer[2], &mCommandBuffer[3]) != 0) {
      // A failing query may have filled some of the values; clearing them makes both buffers count
      // as absent.
      SetMem (mCommandBuffer, sizeof (mCommandBuffer), 0);
    }
  }
  // A buffer exists only if its address and its size are both non-zero.
  First  = (BOOLEAN)((mCommandBuffer[0] != 0) && (mCommandBuffer[1] != 0));
  Second = (BOOLEAN)((mCommandBuffer[2] != 0) && (mCommandBuffer[3] != 0));
  if (First) {
    if (Address1 != NULL) {
      *Address1 = mCommandBuffer[0];
    }
    if (Size1 != NULL) {
      *Size1 = mCommandBuffer[1];
    }
  }
  if (Second) {
    if (Address2 != NULL) {
      *Address2 = mCommandBuffer[2];
    }
    if (Size2 != NULL) {
      *Size2 = mCommandBuffer[3];
    }
  }
  return First;
}

BOOLEAN
IsBiosCommandBufferAvailable (
  VOID
  )
{
  return GetBiosCommandBuffer (NULL, NULL, NULL, NULL);
}

// Provides zeroed memory, taking the BIOS command buffer when there is one and allocated pages
// otherwise. Buffer->Kind records the source for ReleaseSmiBuffer. While the command buffer
// exists, each successful call returns and clears the same memory, so only one user at a time can
// rely on its content.
EFI_STATUS
AllocateSmiBuffer (
  IN     EFI_ALLOCATE_TYPE     AllocateType,
  IN     UINTN                 Pages,
  IN OUT EFI_PHYSICAL_ADDRESS  *Address,
  OUT    SMI_BUFFER            *Buffer
  )
{
  UINT32                CommandAddress;
  UINT32                CommandSize;
  EFI_PHYSICAL_ADDRESS  Memory;
  EFI_STATUS            Status;

  if ((Address == NULL) || (Buffer == NULL) || (Pages == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // Set before the first attempt, so passing Buffer to ReleaseSmiBuffer after a failure below
  // frees nothing.
  Buffer->Address = 0;
  Buffer->Pages   = 0;
  Buffer->Kind    = SMI_BUFFER_KIND_NONE;

  CommandAddress = 0;
  CommandSize    = 0;
  if (GetBiosCommandBuffer (&CommandAddress, &CommandSize, NULL, NULL)) {
    // A command buffer that is too small ends the call, with no fallback to pages. Four pages, for
    // instance, need a size of at least 0x4000.
    if ((UINT64)CommandSize < EFI_PAGES_TO_SIZE ((UINT64)Pages)) {
      return EFI_OUT_OF_RESOURCES;
    }
    ZeroBuffer (PhysicalToPointer (CommandAddress), EFI_PAGES_TO_SIZE (Pages));
    Buffer->Address = CommandAddress;
    Buffer->Pages   = Pages;
    Buffer->Kind    = SMI_BUFFER_KIND_COMMAND_BUFFER;
    *Address        = CommandAddress;
    PrintDebug (u"Using the command buffer(0x%x) as physical memory  NumOfPage:0x%x \n", CommandAddress, (UINT32)Pages);
    return EFI_SUCCESS;
  }

  // On this path *Address is also an input: the wanted or the highest address, depending on
  // AllocateType. The command buffer path ignores both.
  Memory = *Address;
  Status = gBS->AllocatePages (AllocateType, EfiBootServicesData, Pages, &Memory);
  // Address 0 serves as the mark for no buffer, so pages placed there are handed back and the call
  // fails.
  if (EFI_ERROR (Status) || (Memory == 0)) {
    if (!EFI_ERROR (Status)) {
      gBS->FreePages (Memory, Pages);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroBuffer (PhysicalToPointer (Memory), EFI_PAGES_TO_SIZE (Pages));
  Buffer->Address = Memory;
  Buffer->Pages   = Pages;
  Buffer->Kind    = SMI_BUFFER_KIND_PAGES;
  *Address        = Memory;
  PrintDebug (u"Using AllocatePages to request the physical memory 0x%llx,  NumOfPage:0x%x \n", Memory, (UINT32)Pages);
  return EFI_SUCCESS;
}

// Only allocated pages go back to the firmware; the command buffer was not allocated here and must
// not be freed. The cleared fields make a second release do nothing.
VOID
ReleaseSmiBuffer (
  IN OUT SMI_BUFFER  *Buffer
  )
{
  if (Buffer == NULL) {
    return;
  }
  if (Buffer->Kind == SMI_BUFFER_KIND_PAGES) {
    PrintDebug (u"Using FreePages to release the physical memory 0x%llx,  NumOfPage:0x%x \n", Buffer->Address, (UINT32)Buffer->Pages);
    if (Buffer->Address != 0) {
      gBS->FreePages (Buffer->Address, (UINTN)Buffer->Pages);
    }
  } else if (Buffer->Kind == SMI_BUFFER_KIND_COMMAND_BUFFER) {
    PrintDebug (u"Command buffer does not need to free memory.\n");
  }
  Buffer->Address = 0;
  Buffer->Pages   = 0;
  Buffer->Kind    = SMI_BUFFER_KIND_NONE;
}

// ---------------------------------------------------------------------------
// Search
// ---------------------------------------------------------------------------

BOOLEAN
FindPattern (
  IN  CONST VOID  *Data,
  IN  UINTN       DataLength,
  IN  CONST VOID  *Pattern,
  IN  UINTN       PatternLength,
  OUT UINT32      *Offset
  )
{
  CONST UINT8  *Bytes;
  CONST UINT8  *Wanted;
  UINTN        Start;

  // Besides refusing empty input, this keeps DataLength - PatternLength below from wrapping
  // around. *Offset is not written on this exit, whereas a search without a match leaves
  // 0xFFFFFFFF in it.
  if ((Data == NULL) || (Pattern == NULL) || (PatternLength == 0) || (DataLength < PatternLength)) {
    return FALSE;
  }
  if (Offset != NULL) {
    *Offset = 0xFFFFFFFF;
  }
  Bytes  = (CONST UINT8 *)Data;
  Wanted = (CONST UINT8 *)Pattern;
  //
  // Every start up to and including DataLength - PatternLength, so that a
  // pattern ending at the last byte of the data is found too.
  //
  for (Start = 0; Start <= DataLength - PatternLength; Start++) {
    // Comparing the first byte here saves a function call at most positions where the pattern does
    // not start.
    if ((Bytes[Start] == Wanted[0]) && IsSameBytes (Bytes + Start, Wanted, PatternLength)) {
      if (Offset != NULL) {
        *Offset = (UINT32)Start;
      }
      return TRUE;
    }
  }
  return FALSE;
}

// Unlike FindPattern, it writes its outputs only on a match, so a caller's preset values survive a
// miss. Length returns the pattern's own length, which helps in stepping past it.
BOOLEAN
FindMarker (
  IN  CONST VOID  *Data,
  IN  UINTN       DataLength,
  IN  CONST VOID  *Pattern,
  IN  UINTN       PatternLength,
  OUT UINT32      *Offset OPTIONAL,
  OUT UINT32      *Length OPTIONAL
  )
{
  UINT32  Found;

  if (!FindPattern (Data, DataLength, Pattern, PatternLength, &Found)) {
    return FALSE;
  }
  if (Offset != NULL) {
    *Offset = Found;
  }
  if (Length != NULL) {
    *Length = (UINT32)PatternLength;
  }
  return TRUE;
}

// Copies exactly Length characters and adds no terminator. Only a '#' in first place becomes '$';
// later ones stay.
VOID
BuildSignature (
  OUT CHAR8        *Buffer,
  IN  CONST CHAR8  *Text,
  IN  UINTN        Length
  )
{
  UINTN  Index;

  for (Index = 0; Index < Length; Index++) {
    Buffer[Index] = Text[Index];
  }
  if ((Length > 0) && (Buffer[0] == '#')) {
    Buffer[0] = '$';
  }
}

//
// Marker texts are kept with '#' in place of the leading '$' and built at
// run time, so the engine image does not carry them literally.
//
#define DEFINE_MARKER_FINDER(Function, Text)                                           \
  BOOLEAN                                                                              \
  Function (                                                                           \
    IN  CONST VOID  *Data,                                                             \
    IN  UINTN       DataLength,                                                        \
    OUT UINT32      *Offset OPTIONAL,                                                  \
    OUT UINT32      *Length OPTIONAL                                                   \
    )                                                                                  \
  {                                                                                    \
    CHAR8  Marker[sizeof (Text) - 1];                                                  \
    BuildSignature (Marker, Text, sizeof (Marker));                                    \
    return FindMarker (Data, DataLength, Marker, sizeof (Marker), Offset, Length);     \
  }

// The finders drop the terminating NUL from the search. "#BVDT" is looked up as "$BVDT", while
// "pTA$" and "I#EFI#DRV_" do not start with '#' and are searched for as written.
DEFINE_MARKER_FINDER (FindPtaMarker, "pTA$")
DEFINE_MARKER_FINDER (FindBvdtEndMarker, "#ENDOFBVDT")
DEFINE_MARKER_FINDER (FindBvdtMarker, "#BVDT")
DEFINE_MARKER_FINDER (FindOpLabelMarker, "#OPLABEL=")
DEFINE_MARKER_FINDER (FindEfiDriverMarker, "I#EFI#DRV_")
DEFINE_MARKER_FINDER (FindRomPackMarker, "#ROM_PACK")
DEFINE_MARKER_FINDER (FindIniPackMarker, "#INI_PACK")
DEFINE_MARKER_FINDER (FindIniImageMarker, "#_QFLASH_INI_IMG")
DEFINE_MARKER_FINDER (FindExtPackMarker, "#EXT_PACK")

BOOLEAN
FindBvdtTable (
  IN  CONST VOID  *Data,
  IN  UINTN       DataLength,
  OUT UINT32      *Offset OPTIONAL
  )
{
  // A "$BVDT" counts as a table only when the end marker follows within ENGINE_BVDT_SIZE bytes, so
  // the same text elsewhere in the data is passed over.
  CONST UINT8  *Bytes = (CONST UINT8 *)Data;
  UINTN        Start  = 0;
  UINT32       Found;
  UINTN        Table;
  UINTN        Room;

  while ((Start < DataLength) && FindBvdtMarker (Bytes + Start, DataLength - Start, &Found, NULL)) {
    // Found counts from Start, so the sum is the offset in the whole data: Start 0x101 and Found
    // 0x20 give 0x121.
    Table = Start + Found;
    Room  = DataLength - Table;
    // Near the end of the data less than a full table may remain; the search for the end marker
    // must not run past it.
    if (Room > ENGINE_BVDT_SIZE) {
      Room = ENGINE_BVDT_SIZE;
    }
    if (FindBvdtEndMarker (Bytes + Table, Room, NULL, NULL)) {
      if (Offset != NULL) {
        *Offset = (UINT32)Table;
      }
      return TRUE;
    }
    // Resumes one byte after the rejected marker, so it is not found again and a later table still
    // can be.
    Start = Table + 1;
  }
  return FALSE;
}

// Number 0 selects the marker without a number, 1 to 99 the numbered ones. Larger numbers do not
// fit the two digits and give FALSE.
BOOLEAN
FindRomPackNumberMarker (
  IN  CONST VOID  *Data,
  IN  UINTN       DataLength,
  IN  UINT32      Number,
  OUT UINT32      *Offset OPTIONAL,
  OUT UINT32      *Length OPTIONAL
  )
{
  // Exactly the nine characters of the marker, without a terminator; the search uses sizeof, so
  // the array must not grow.
  CHAR8  Marker[9];

  if (Number == 0) {
    return FindRomPackMarker (Data, DataLength, Offset, Length);
  }
  if (Number > 99) {
    return FALSE;
  }
  BuildSignature (Marker, "#ROM_P00_", sizeof (Marker));
  // Positions 6 and 7 are the two zeros of the template: 7 gives "$ROM_P07_" and 42 gives
  // "$ROM_P42_".
  Marker[6] = (CHAR8)('0' + Number / 10);
  Marker[7] = (CHAR8)('0' + Number % 10);
  return FindMarker (Data, DataLength, Marker, sizeof (Marker), Offset, Length);
}

// ---------------------------------------------------------------------------
// Console and keys
// ---------------------------------------------------------------------------

EFI_STATUS
WaitForKey (
  OUT EFI_INPUT_KEY  *Key OPTIONAL
  )
{
  EFI_INPUT_KEY  LocalKey;
  EFI_STATUS     Status;
  UINT64         Waited;

  SMI_APHookPoint (AP_HOOK_WAIT_KEY);
  // This is also the result when there is no console input; the loop is then skipped.
  Status = EFI_NOT_READY;
  Waited = 0;
  if ((gST != NULL) && (gST->ConIn != NULL)) {
    for ( ; ; ) {
      Status = gST->ConIn->ReadKeyStroke (gST->ConIn, &LocalKey);
      // A key or a real error ends the wait; only EFI_NOT_READY means try again.
      if (Status != EFI_NOT_READY) {
        break;
      }
      if (Waited >= ENGINE_KEY_WAIT_LIMIT_US) {
        Status = EFI_TIMEOUT;
        break;
      }
      gBS->Stall (ENGINE_KEY_WAIT_POLL_US);
      // Only the stalls are counted, not the time spent in ReadKeyStroke, so the real wait can be
      // somewhat longer than the limit.
      Waited += ENGINE_KEY_WAIT_POLL_US;
    }
  }
  if (!EFI_ERROR (Status) && (Key != NULL)) {
    *Key = LocalKey;
  }
  // Reached on each path, timeout and error included, so the hook before the wait is matched by
  // this one.
  SMI_APHookPoint (AP_HOOK_KEY_DONE);
  return Status;
}

// ---------------------------------------------------------------------------
// Small tables and values
// ---------------------------------------------------------------------------

VOID
ReadRomMapEntry8 (
  IN  CONST UINT8  *Entry,
  OUT UINT32       *First,
  OUT UINT32       *Second
  )
{
  *First  = ReadUnaligned32 ((CONST UINT32 *)Entry);
  *Second = ReadUnaligned32 ((CONST UINT32 *)(Entry + 4));
}

// A packed 9-byte entry: type at 0, address at 1 to 4, size at 5 to 8. The 32-bit values are not
// aligned, hence the unaligned reads.
VOID
ReadRomMapEntry9 (
  IN  CONST UINT8  *Entry,
  OUT UINT8        *Type,
  OUT UINT32       *Address,
  OUT UINT32       *Size
  )
{
  *Type    = Entry[0];
  *Address = ReadUnaligned32 ((CONST UINT32 *)(Entry + 1));
  *Size    = ReadUnaligned32 ((CONST UINT32 *)(Entry + 5));
}

// A packed 13-byte entry: one type byte, then three 32-bit values at offsets 1, 5 and 9.
VOID
ReadRomMapEntry13 (
  IN  CONST UINT8  *Entry,
  OUT UINT8        *Type,
  OUT UINT32       *Value1,
  OUT UINT32       *Value2,
  OUT UINT32       *Value3
  )
{
  *Type   = Entry[0];
  *Value1 = ReadUnaligned32 ((CONST UINT32 *)(Entry + 1));
  *Value2 = ReadUnaligned32 ((CONST UINT32 *)(Entry + 5));
  *Value3 = ReadUnaligned32 ((CONST UINT32 *)(Entry + 9));
}

// Each step doubles 64 KiB: code 0 is 64 KiB, 4 is 1 MiB and 11 is 128 MiB. Higher codes give 0.
UINT32
EcSizeCodeToBytes (
  IN UINT32  Code
  )
{
  if (Code > 11) {
    return 0;
  }
  return (UINT32)SIZE_64KB << Code;
}

// Matches exact sizes from 64 KiB (0) to 32 MiB (9) and gives 0xFF for the rest. Codes 10 and 11,
// which EcSizeCodeToBytes accepts, are not produced here.
UINT8
EcSizeToCode (
  IN UINT32  Size
  )
{
  UINT8  Code;

  for (Code = 0; Code <= 9; Code++) {
    if (Size == ((UINT32)SIZE_64KB << Code)) {
      return Code;
    }
  }
  return 0xFF;
}

// Rotates the bits within each byte by one place; the bytes keep their order. 0x81 becomes 0xC0,
// and eight calls restore the buffer.
BOOLEAN
RotateBytesRight (
  IN OUT UINT8  *Buffer,
  IN     UINTN  Length
  )
{
  UINTN  Index;

  if ((Buffer == NULL) || (Length == 0)) {
    return FALSE;
  }
  for (Index = 0; Index < Length; Index++) {
    // The shift is done in int, so the cast is needed to drop the bits above the low eight.
    Buffer[Index] = (UINT8)((Buffer[Index] << 7) | (Buffer[Index] >> 1));
  }
  return TRUE;
}

STATIC UINT32   mRomBaseAddress = 0;
STATIC BOOLEAN  mAntiTheftFlag  = FALSE;

VOID
SetRomBaseAddress (
  IN UINT32  Address
  )
{
  mRomBaseAddress = Address;
}

UINT32
GetRomBaseAddress (
  VOID
  )
{
  return mRomBaseAddress;
}

VOID
SetAntiTheftFlag (
  IN BOOLEAN  Flag
  )
{
  mAntiTheftFlag = Flag;
}

BOOLEAN
GetAntiTheftFlag (
  VOID
  )
{
  return mAntiTheftFlag;
}

// Puts the static state of these helpers back to its starting values. It also drops the token
// cursor, which would otherwise still point into a caller's text.
VOID
ResetHelperState (
  VOID
  )
{
  mAsciiTokenCursor = NULL;
  ResetBiosCommandBufferCache ();
  mRomBaseAddress = 0;
  mAntiTheftFlag  = FALSE;
}

// ---------------------------------------------------------------------------
// Plain file names
// ---------------------------------------------------------------------------

STATIC
BOOLEAN
IsPlainFileNameOf (
  IN CONST VOID  *Name,
  IN UINTN       CharSize,
  IN UINTN       MaxLength
  )
{
  UINTN   Index;
  UINT32  Char;
  UINT32  Next;

  if (Name == NULL) {
    return FALSE;
  }
  // Shared check for 8- and 16-bit names; CharSize decides how Name is indexed. It refuses empty
  // names, control characters, path separators, colons and "..", so an accepted name cannot lead
  // into another directory.
  for (Index = 0; ; Index++) {
    Char = (CharSize == 1) ? ((CONST UINT8 *)Name)[Index] : ((CONST CHAR16 *)Name)[Index];
    if (Char == 0) {
      break;
    }
    // Tested after the terminator, so a name of exactly MaxLength characters is accepted and one
    // more is refused.
    if (Index >= MaxLength) {
      return FALSE;
    }
    if ((Char < 0x20) || (Char == '\\') || (Char == '/') || (Char == ':')) {
      return FALSE;
    }
    // Char is not the terminator, so the next position still belongs to the string. "a.b" passes,
    // "a..b" does not.
    Next = (CharSize == 1) ? ((CONST UINT8 *)Name)[Index + 1] : ((CONST CHAR16 *)Name)[Index + 1];
    if ((Char == '.') && (Next == '.')) {
      return FALSE;
    }
  }
  return (BOOLEAN)(Index != 0);
}

BOOLEAN
IsPlainFileNameA (
  IN CONST CHAR8  *Name,
  IN UINTN        MaxLength
  )
{
  return IsPlainFileNameOf (Name, sizeof (CHAR8), MaxLength);
}

BOOLEAN
IsPlainFileNameW (
  IN CONST CHAR16  *Name,
  IN UINTN         MaxLength
  )
{
  return IsPlainFileNameOf (Name, sizeof (CHAR16), MaxLength);
}

VOID
ShowConsoleCursor (
  IN BOOLEAN  Visible
  )
{
  // Does nothing without a console output; the result of EnableCursor is ignored.
  if ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->EnableCursor != NULL)) {
    gST->ConOut->EnableCursor (gST->ConOut, Visible);
  }
}
