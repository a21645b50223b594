/** @file
  CHAR8 and CHAR16 string functions. One template body serves both widths;
  the exported functions are thin instantiations.
**/
#include <Library/BaseLib.h>

namespace {

// Measures, copies, appends, compares, searches, parses and converts zero-terminated strings of
// 8-bit or 16-bit characters. The exported functions pick the character type, a length limit and
// the radix or comparison flags, then hand over to a shared template. Copying, appending and
// converting run in one order: check arguments, measure the source within the destination's size,
// reject overlap, and only then write. Sizes and limits count characters, not bytes, except in the
// functions that return a string's size. No state is kept between calls.
template <typename CharT> struct CharTraits;
// Unsigned is the type of equal width used to widen a character without its sign, and MaxSize is
// the largest DestMax the copying functions accept for this width.
template <> struct CharTraits<CHAR8> {
  typedef UINT8 Unsigned;
  static constexpr UINTN MaxSize = ASCII_RSIZE_MAX;
};
template <> struct CharTraits<CHAR16> {
  typedef UINT16 Unsigned;
  static constexpr UINTN MaxSize = RSIZE_MAX;
};

template <typename CharT>
UINTN
Unsigned (CharT Char)
{
  // Goes through the unsigned type of the same width first. Where CHAR8 is signed, byte 0xE9 would
  // otherwise sign-extend to a huge UINTN instead of becoming 233.
  return (UINTN)(typename CharTraits<CharT>::Unsigned)Char;
}

template <typename CharT>
UINTN
Length (const CharT *String)
{
  UINTN  Count = 0;
  while (String[Count] != 0) {
    Count++;
  }
  return Count;
}

template <typename CharT>
UINTN
BoundedLength (const CharT *String, UINTN MaxSize)
{
  // A NULL string counts as empty, so the bounded length functions accept it.
  if ((String == NULL) || (MaxSize == 0)) {
    return 0;
  }
  UINTN  Count = 0;
  // The limit is tested before the character is read, so nothing at or beyond MaxSize is touched.
  // A result equal to MaxSize means that no terminator was found.
  while (Count < MaxSize && String[Count] != 0) {
    Count++;
  }
  return Count;
}

template <typename CharT>
BOOLEAN
Overlaps (const CharT *Destination, UINTN DestChars, const CharT *Source, UINTN SourceChars)
{
  UINTN  D    = (UINTN)Destination;
  UINTN  S    = (UINTN)Source;
  UINTN  DEnd = D + DestChars * sizeof (CharT);
  UINTN  SEnd = S + SourceChars * sizeof (CharT);
  // Treats both as half-open byte ranges: buffers that merely touch, with one ending where the
  // other begins, do not overlap.
  return (D < SEnd) && (S < DEnd);
}

//
// Copies at most Length characters of Source. Fails (destination untouched)
// on NULL, a zero or oversized DestMax, a source that does not fit with its
// terminator, or overlapping buffers.
//
template <typename CharT>
RETURN_STATUS
CopyN (CharT *Destination, UINTN DestMax, const CharT *Source, UINTN Length)
{
  if ((Destination == NULL) || (Source == NULL) || (DestMax == 0) || (DestMax > CharTraits<CharT>::MaxSize)) {
    return RETURN_INVALID_PARAMETER;
  }
  // Reads no more than DestMax characters, even from an unterminated source. With DestMax 4,
  // "abcd" measures 4 and is refused, "abc" fits with its terminator, and "abcd" with Length 2 is
  // cut to "ab" and succeeds.
  UINTN  SourceLen = BoundedLength (Source, MIN (DestMax, Length));
  if (SourceLen >= DestMax) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  // The whole destination capacity is tested, not just the part to be written, so a source lying
  // in its unused tail is refused too.
  if (Overlaps (Destination, DestMax, Source, SourceLen + 1)) {
    return RETURN_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < SourceLen; Index++) {
    Destination[Index] = Source[Index];
  }
  Destination[SourceLen] = 0;
  return RETURN_SUCCESS;
}

// Appends at most Length characters of Source after the existing text. Each check comes before the
// first write, so a failure leaves the destination as it was.
template <typename CharT>
RETURN_STATUS
CatN (CharT *Destination, UINTN DestMax, const CharT *Source, UINTN Length)
{
  if ((Destination == NULL) || (Source == NULL) || (DestMax == 0) || (DestMax > CharTraits<CharT>::MaxSize)) {
    return RETURN_INVALID_PARAMETER;
  }
  UINTN  DestLen = BoundedLength (Destination, DestMax);
  // Room includes the slot for the terminator. With DestMax 8 and "abc" present, Room is 5 and up
  // to 4 characters can be added.
  UINTN  Room    = DestMax - DestLen;
  if (Room == 0) {
    // The destination holds no terminator within DestMax.
    return RETURN_BAD_BUFFER_SIZE;
  }
  UINTN  SourceLen = BoundedLength (Source, MIN (Room, Length));
  if (SourceLen >= Room) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  if (Overlaps (Destination, DestMax, Source, SourceLen + 1)) {
    return RETURN_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < SourceLen; Index++) {
    // The first character lands on the old terminator, so the string is unterminated until the
    // closing zero is stored.
    Destination[DestLen + Index] = Source[Index];
  }
  Destination[DestLen + SourceLen] = 0;
  return RETURN_SUCCESS;
}

// Folds only a to z; accented and other letters pass through unchanged.
template <typename CharT>
CharT
ToUpper (CharT Char)
{
  if ((Char >= 'a') && (Char <= 'z')) {
    return (CharT)(Char - ('a' - 'A'));
  }
  return Char;
}

// Returns the difference of the first unequal characters, taken as unsigned. Length counts only
// when Bounded is TRUE, and a bounded compare of length 0 returns 0 without reading either string.
// Both pointers must be valid otherwise.
template <typename CharT>
INTN
Compare (const CharT *First, const CharT *Second, UINTN Length, BOOLEAN Bounded, BOOLEAN FoldCase)
{
  for (UINTN Index = 0; !Bounded || Index < Length; Index++) {
    CharT  A = First[Index];
    CharT  B = Second[Index];
    if (FoldCase) {
      // Folding upwards also affects ordering: '_' (0x5F) sorts after 'a' here, since 'a' becomes
      // 0x41, but before it in a plain compare.
      A = ToUpper (A);
      B = ToUpper (B);
    }
    // Testing A alone for zero is enough: if only B has ended, the characters already differ. Thus
    // "abc" against "ab" gives 'c' - 0 = 99.
    if ((A != B) || (A == 0)) {
      return (INTN)Unsigned (A) - (INTN)Unsigned (B);
    }
  }
  return 0;
}

template <typename CharT>
CharT *
Find (const CharT *String, const CharT *SearchString)
{
  // An empty search string matches at the start, even when String is empty as well; the loop below
  // would return NULL in that case.
  if (*SearchString == 0) {
    return (CharT *)String;
  }
  for ( ; *String != 0; String++) {
    UINTN  Index = 0;
    // Cannot run past the end of String, because its terminator never equals a nonzero search
    // character.
    while (SearchString[Index] != 0 && String[Index] == SearchString[Index]) {
      Index++;
    }
    if (SearchString[Index] == 0) {
      return (CharT *)String;
    }
  }
  return NULL;
}

template <typename CharT>
BOOLEAN
IsSpace (CharT Char)
{
  return (Char == ' ') || (Char == '\t');
}

template <typename CharT>
INTN
HexValue (CharT Char)
{
  if ((Char >= '0') && (Char <= '9')) {
    return Char - '0';
  }
  if ((Char >= 'a') && (Char <= 'f')) {
    return Char - 'a' + 10;
  }
  if ((Char >= 'A') && (Char <= 'F')) {
    return Char - 'A' + 10;
  }
  return -1;
}

//
// Decimal or hexadecimal text to an unsigned value no larger than Max. Leading
// blanks and zeros are skipped; hexadecimal accepts a "0x"/"0X" prefix. On
// overflow Data is Max and RETURN_UNSUPPORTED is returned; EndPointer (when
// given) points after the last digit used.
//
template <typename CharT, typename ValueT>
RETURN_STATUS
ToValue (const CharT *String, CharT **EndPointer, ValueT *Data, UINTN Radix, ValueT Max)
{
  if ((String == NULL) || (Data == NULL)) {
    return RETURN_INVALID_PARAMETER;
  }
  // Set early for the return that finds an 'x' without a leading zero: there the end pointer stays
  // at the original start, before any blanks.
  if (EndPointer != NULL) {
    *EndPointer = (CharT *)String;
  }
  while (IsSpace (*String)) {
    String++;
  }
  BOOLEAN  SawZero = FALSE;
  // Zeros are consumed here and remembered, because a hexadecimal prefix counts only after at
  // least one of them. A string of just "0" still ends with value 0.
  while (*String == '0') {
    SawZero = TRUE;
    String++;
  }
  if (Radix == 16 && ToUpper (*String) == 'X') {
    if (!SawZero) {
      *Data = 0;
      return RETURN_SUCCESS;
    }
    String++;
  }
  *Data = 0;
  for ( ; ; String++) {
    INTN  Digit = HexValue (*String);
    // HexValue also accepts a to f, so the radix test is what stops decimal parsing at a letter.
    // Text without digits ends here at once, giving 0 and success; callers that care must look at
    // the end pointer.
    if ((Digit < 0) || ((UINTN)Digit >= Radix)) {
      break;
    }
    // Checks before multiplying, so the product cannot wrap. Taking Max as 255 and radix 10, a
    // value of 25 accepts digit 5 since (255 - 5) / 10 is 25, but refuses 6 since (255 - 6) / 10
    // is 24.
    if (*Data > (ValueT)((Max - (ValueT)Digit) / Radix)) {
      *Data = Max;
      // On overflow the end pointer marks the digit that did not fit; any digits after it are not
      // skipped.
      if (EndPointer != NULL) {
        *EndPointer = (CharT *)String;
      }
      return RETURN_UNSUPPORTED;
    }
    *Data = (ValueT)(*Data * Radix + (ValueT)Digit);
  }
  if (EndPointer != NULL) {
    *EndPointer = (CharT *)String;
  }
  return RETURN_SUCCESS;
}

// Length counts source characters and DestMax destination characters. Each source character
// becomes exactly one destination character, so a single length serves both sides.
template <typename FromT, typename ToT>
RETURN_STATUS
Convert (const FromT *Source, UINTN Length, ToT *Destination, UINTN DestMax, UINTN *DestinationLength)
{
  if ((Source == NULL) || (Destination == NULL) || (DestMax == 0) || (DestMax > CharTraits<ToT>::MaxSize)) {
    return RETURN_INVALID_PARAMETER;
  }
  UINTN  SourceLen = BoundedLength (Source, MIN (DestMax, Length));
  if (SourceLen >= DestMax) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  // The two character types differ in size, so both ranges are passed in bytes: a DestMax of 10
  // for CHAR16 covers 20 bytes.
  if (Overlaps ((const UINT8 *)Destination, DestMax * sizeof (ToT), (const UINT8 *)Source, (SourceLen + 1) * sizeof (FromT))) {
    return RETURN_ACCESS_DENIED;
  }
  // A separate pass looks for characters above 0xFF before anything is written, so a rejected
  // string leaves the destination untouched.
  for (UINTN Index = 0; Index < SourceLen; Index++) {
    if (Unsigned (Source[Index]) > 0xFF) {
      return RETURN_INVALID_PARAMETER;
    }
  }
  for (UINTN Index = 0; Index < SourceLen; Index++) {
    // Widening without the sign turns CHAR8 0xE9 into 0x00E9 rather than 0xFFE9.
    Destination[Index] = (ToT)Unsigned (Source[Index]);
  }
  Destination[SourceLen] = 0;
  if (DestinationLength != NULL) {
    *DestinationLength = SourceLen;
  }
  return RETURN_SUCCESS;
}

}  // namespace

//
// CHAR16.
//
UINTN EFIAPI StrLen (IN CONST CHAR16 *String) { return (String == NULL) ? 0 : Length (String); }
// Size in bytes including the terminator: "abc" gives 8, an empty string 2, and NULL 0.
UINTN EFIAPI StrSize (IN CONST CHAR16 *String) { return (String == NULL) ? 0 : (Length (String) + 1) * sizeof (CHAR16); }
UINTN EFIAPI StrnLenS (IN CONST CHAR16 *String, IN UINTN MaxSize) { return BoundedLength (String, MaxSize); }
UINTN EFIAPI StrnSizeS (IN CONST CHAR16 *String, IN UINTN MaxSize)
{
  if (String == NULL) {
    return 0;
  }
  // One character is added for the terminator even when none was found within MaxSize.
  return (BoundedLength (String, MaxSize) + 1) * sizeof (CHAR16);
}
// MAX_UINTN as Length means no limit from the caller, which leaves DestMax as the only bound.
RETURN_STATUS EFIAPI StrCpyS (OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source) { return CopyN (Destination, DestMax, Source, MAX_UINTN); }
RETURN_STATUS EFIAPI StrnCpyS (OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source, IN UINTN Length) { return CopyN (Destination, DestMax, Source, Length); }
RETURN_STATUS EFIAPI StrCatS (IN OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source) { return CatN (Destination, DestMax, Source, MAX_UINTN); }
RETURN_STATUS EFIAPI StrnCatS (IN OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source, IN UINTN Length) { return CatN (Destination, DestMax, Source, Length); }
// The 0 is a placeholder, since an unbounded compare ignores Length.
INTN EFIAPI StrCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString) { return Compare (FirstString, SecondString, 0, FALSE, FALSE); }
INTN EFIAPI StrnCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString, IN UINTN Length) { return Compare (FirstString, SecondString, Length, TRUE, FALSE); }
CHAR16 * EFIAPI StrStr (IN CONST CHAR16 *String, IN CONST CHAR16 *SearchString) { return Find (String, SearchString); }
CHAR16 EFIAPI CharToUpper (IN CHAR16 Char) { return ToUpper (Char); }

// The value type is deduced from both Data and the maximum, so the two must match; the maximum is
// also what Data receives on overflow.
RETURN_STATUS EFIAPI StrDecimalToUintnS (IN CONST CHAR16 *String, OUT CHAR16 **EndPointer, OUT UINTN *Data) { return ToValue (String, EndPointer, Data, 10, MAX_UINTN); }
RETURN_STATUS EFIAPI StrDecimalToUint64S (IN CONST CHAR16 *String, OUT CHAR16 **EndPointer, OUT UINT64 *Data) { return ToValue (String, EndPointer, Data, 10, MAX_UINT64); }
RETURN_STATUS EFIAPI StrHexToUintnS (IN CONST CHAR16 *String, OUT CHAR16 **EndPointer, OUT UINTN *Data) { return ToValue (String, EndPointer, Data, 16, MAX_UINTN); }
RETURN_STATUS EFIAPI StrHexToUint64S (IN CONST CHAR16 *String, OUT CHAR16 **EndPointer, OUT UINT64 *Data) { return ToValue (String, EndPointer, Data, 16, MAX_UINT64); }

UINTN EFIAPI StrDecimalToUintn (IN CONST CHAR16 *String)
{
  UINTN  Value = 0;
  // The status is dropped: NULL leaves the initial 0, and overflow yields MAX_UINTN.
  StrDecimalToUintnS (String, NULL, &Value);
  return Value;
}

UINT64 EFIAPI StrDecimalToUint64 (IN CONST CHAR16 *String)
{
  UINT64  Value = 0;
  StrDecimalToUint64S (String, NULL, &Value);
  return Value;
}

UINTN EFIAPI StrHexToUintn (IN CONST CHAR16 *String)
{
  UINTN  Value = 0;
  StrHexToUintnS (String, NULL, &Value);
  return Value;
}

UINT64 EFIAPI StrHexToUint64 (IN CONST CHAR16 *String)
{
  UINT64  Value = 0;
  StrHexToUint64S (String, NULL, &Value);
  return Value;
}

//
// CHAR8.
//
UINTN EFIAPI AsciiStrLen (IN CONST CHAR8 *String) { return (String == NULL) ? 0 : Length (String); }
// A character is one byte here, so no scaling is needed as in StrSize.
UINTN EFIAPI AsciiStrSize (IN CONST CHAR8 *String) { return (String == NULL) ? 0 : Length (String) + 1; }
UINTN EFIAPI AsciiStrnLenS (IN CONST CHAR8 *String, IN UINTN MaxSize) { return BoundedLength (String, MaxSize); }
UINTN EFIAPI AsciiStrnSizeS (IN CONST CHAR8 *String, IN UINTN MaxSize)
{
  if (String == NULL) {
    return 0;
  }
  return BoundedLength (String, MaxSize) + 1;
}
RETURN_STATUS EFIAPI AsciiStrCpyS (OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source) { return CopyN (Destination, DestMax, Source, MAX_UINTN); }
RETURN_STATUS EFIAPI AsciiStrnCpyS (OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source, IN UINTN Length) { return CopyN (Destination, DestMax, Source, Length); }
RETURN_STATUS EFIAPI AsciiStrCatS (IN OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source) { return CatN (Destination, DestMax, Source, MAX_UINTN); }
RETURN_STATUS EFIAPI AsciiStrnCatS (IN OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source, IN UINTN Length) { return CatN (Destination, DestMax, Source, Length); }
INTN EFIAPI AsciiStrCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString) { return Compare (FirstString, SecondString, 0, FALSE, FALSE); }
INTN EFIAPI AsciiStrnCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString, IN UINTN Length) { return Compare (FirstString, SecondString, Length, TRUE, FALSE); }
INTN EFIAPI AsciiStriCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString) { return Compare (FirstString, SecondString, 0, FALSE, TRUE); }
INTN EFIAPI AsciiStrniCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString, IN UINTN Length) { return Compare (FirstString, SecondString, Length, TRUE, TRUE); }
CHAR8 * EFIAPI AsciiStrStr (IN CONST CHAR8 *String, IN CONST CHAR8 *SearchString) { return Find (String, SearchString); }
CHAR8 EFIAPI AsciiCharToUpper (IN CHAR8 Chr) { return ToUpper (Chr); }

RETURN_STATUS EFIAPI AsciiStrDecimalToUintnS (IN CONST CHAR8 *String, OUT CHAR8 **EndPointer, OUT UINTN *Data) { return ToValue (String, EndPointer, Data, 10, MAX_UINTN); }
RETURN_STATUS EFIAPI AsciiStrDecimalToUint64S (IN CONST CHAR8 *String, OUT CHAR8 **EndPointer, OUT UINT64 *Data) { return ToValue (String, EndPointer, Data, 10, MAX_UINT64); }
RETURN_STATUS EFIAPI AsciiStrHexToUintnS (IN CONST CHAR8 *String, OUT CHAR8 **EndPointer, OUT UINTN *Data) { return ToValue (String, EndPointer, Data, 16, MAX_UINTN); }
RETURN_STATUS EFIAPI AsciiStrHexToUint64S (IN CONST CHAR8 *String, OUT CHAR8 **EndPointer, OUT UINT64 *Data) { return ToValue (String, EndPointer, Data, 16, MAX_UINT64); }

UINTN EFIAPI AsciiStrDecimalToUintn (IN CONST CHAR8 *String)
{
  UINTN  Value = 0;
  AsciiStrDecimalToUintnS (String, NULL, &Value);
  return Value;
}

UINT64 EFIAPI AsciiStrDecimalToUint64 (IN CONST CHAR8 *String)
{
  UINT64  Value = 0;
  AsciiStrDecimalToUint64S (String, NULL, &Value);
  return Value;
}

UINTN EFIAPI AsciiStrHexToUintn (IN CONST CHAR8 *String)
{
  UINTN  Value = 0;
  AsciiStrHexToUintnS (String, NULL, &Value);
  return Value;
}

UINT64 EFIAPI AsciiStrHexToUint64 (IN CONST CHAR8 *String)
{
  UINT64  Value = 0;
  AsciiStrHexToUint64S (String, NULL, &Value);
  return Value;
}

//
// Conversions.
//
RETURN_STATUS EFIAPI UnicodeStrToAsciiStrS (IN CONST CHAR16 *Source, OUT CHAR8 *Destination, IN UINTN DestMax)
{
  return Convert (Source, MAX_UINTN, Destination, DestMax, NULL);
}

RETURN_STATUS EFIAPI UnicodeStrnToAsciiStrS (IN CONST CHAR16 *Source, IN UINTN Length, OUT CHAR8 *Destination, IN UINTN DestMax, OUT UINTN *DestinationLength)
{
  // DestinationLength is optional and receives the count without the terminator, on success only.
  return Convert (Source, Length, Destination, DestMax, DestinationLength);
}

RETURN_STATUS EFIAPI AsciiStrToUnicodeStrS (IN CONST CHAR8 *Source, OUT CHAR16 *Destination, IN UINTN DestMax)
{
  return Convert (Source, MAX_UINTN, Destination, DestMax, NULL);
}

RETURN_STATUS EFIAPI AsciiStrnToUnicodeStrS (IN CONST CHAR8 *Source, IN UINTN Length, OUT CHAR16 *Destination, IN UINTN DestMax, OUT UINTN *DestinationLength)
{
  return Convert (Source, Length, Destination, DestMax, DestinationLength);
}
