/** @file
  Reads the BIOS version data table's fields as text.

  Every read stays inside the table: a string without its zero byte ends at
  the end of the table, a tag is only matched where the tag and its value fit,
  and a block that does not start with "$BVDT" is not taken for a table.
**/
#include <Library/BvdtLib.h>

#if __has_include(<Library/DebugLib.h>)
#include <Library/DebugLib.h>
#endif
#ifndef ASSERT
#define ASSERT(Expression)
#endif

namespace {

constexpr UINT8  kDaysInMonth[12] = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
constexpr UINTN  kFormattedCapacity = 32;
constexpr UINTN  kTagLengthVerex    = 6;
constexpr UINTN  kTagLengthProdex   = 7;
constexpr UINTN  kTagLengthCcbvex   = 7;
constexpr UINTN  kTagLengthRdate    = 6;
constexpr UINTN  kTagLengthEsrt     = 5;

UINTN
TagLength (const CHAR8 *Tag)
{
  UINTN  Length = 0;

  while (Tag[Length] != 0) {
    Length++;
  }

  return Length;
}

//
// TRUE when the whole tag stands at Offset inside the table. The comparison
// stops early at a zero byte of the table (which then does not match).
//
BOOLEAN
TagAt (const UINT8 *Table, UINTN TableSize, UINTN Offset, const CHAR8 *Tag)
{
  UINTN  Length = TagLength (Tag);

  if ((Offset > TableSize) || (TableSize - Offset < Length)) {
    return FALSE;
  }

  for (UINTN Index = 0; Index < Length; Index++) {
    if (Table[Offset + Index] == 0) {
      return FALSE;
    }

    if (Table[Offset + Index] != (UINT8)Tag[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}

//
// First offset from the tag area on where Tag stands with ValueLength bytes
// of value behind it inside the table; TableSize when there is none.
//
UINTN
SearchTag (const UINT8 *Table, UINTN TableSize, const CHAR8 *Tag, UINTN ValueLength)
{
  UINTN  Length = TagLength (Tag);

  for (UINTN Offset = BVDT_TAG_AREA_OFFSET; Offset < TableSize; Offset++) {
    if (TableSize - Offset < Length + ValueLength) {
      break;
    }

    if (TagAt (Table, TableSize, Offset, Tag)) {
      return Offset;
    }
  }

  return TableSize;
}

//
// Length of the string at Offset, bounded by the end of the table.
//
UINTN
BoundedStringLength (const UINT8 *Table, UINTN TableSize, UINTN Offset)
{
  UINTN  Length = 0;

  while ((Offset + Length < TableSize) && (Table[Offset + Length] != 0)) {
    Length++;
  }

  return Length;
}

//
// Offset of the entry behind a string entry (tag, value, terminator) that
// begins at Offset.
//
UINTN
SkipStringEntry (const UINT8 *Table, UINTN TableSize, UINTN Offset, UINTN TagLen)
{
  UINTN  ValueOffset = Offset + TagLen;

  return ValueOffset + BoundedStringLength (Table, TableSize, ValueOffset) + 1;
}

VOID
ZeroTime (EFI_TIME *Time)
{
  UINT8  *Bytes = (UINT8 *)Time;

  for (UINTN Index = 0; Index < sizeof (EFI_TIME); Index++) {
    Bytes[Index] = 0;
  }
}

CHAR8 *
PutDecimal (CHAR8 *Out, UINTN Value, UINTN Digits)
{
  CHAR8  Text[20];
  UINTN  Count = 0;

  do {
    Text[Count++] = (CHAR8)('0' + (Value % 10));
    Value        /= 10;
  } while ((Value != 0) && (Count < sizeof (Text)));

  while (Count < Digits) {
    Text[Count++] = '0';
  }

  while (Count > 0) {
    *Out++ = Text[--Count];
  }

  return Out;
}

// "%02d/%02d/%04d" of month, day, year.
VOID
FormatDate (const EFI_TIME *Time, CHAR8 *Buffer)
{
  CHAR8  *Out = Buffer;

  Out    = PutDecimal (Out, Time->Month, 2);
  *Out++ = '/';
  Out    = PutDecimal (Out, Time->Day, 2);
  *Out++ = '/';
  Out    = PutDecimal (Out, Time->Year, 4);
  *Out   = 0;
}

// "%02d:%02d:%02d" of hour, minute, second.
VOID
FormatTime (const EFI_TIME *Time, CHAR8 *Buffer)
{
  CHAR8  *Out = Buffer;

  Out    = PutDecimal (Out, Time->Hour, 2);
  *Out++ = ':';
  Out    = PutDecimal (Out, Time->Minute, 2);
  *Out++ = ':';
  Out    = PutDecimal (Out, Time->Second, 2);
  *Out   = 0;
}

EFI_STATUS
CopyOut (const CHAR8 *Source, UINTN SourceLength, UINTN *StrBufferLen, CHAR16 *StrBuffer)
{
  UINTN  Needed   = SourceLength + 1;
  UINTN  Capacity = *StrBufferLen;

  *StrBufferLen = Needed;
  if (Capacity < Needed) {
    return EFI_BUFFER_TOO_SMALL;
  }

  for (UINTN Index = 0; Index < SourceLength; Index++) {
    StrBuffer[Index] = (CHAR16)(UINT8)Source[Index];
  }

  StrBuffer[SourceLength] = 0;
  return EFI_SUCCESS;
}

UINTN
AsciiLength (const CHAR8 *Text)
{
  UINTN  Length = 0;

  while (Text[Length] != 0) {
    Length++;
  }

  return Length;
}

} // namespace

UINT8
EFIAPI
BvdtBcdToDecimal (
  IN UINT8  Value
  )
{
  ASSERT (Value < 0xa0);
  ASSERT ((Value & 0xf) < 0xa);
  return (UINT8)((Value >> 4) * 10 + (Value & 0x0F));
}

EFI_STATUS
EFIAPI
BvdtDecodeBcdDate (
  IN CONST CHAR8  *Bcd,
  OUT EFI_TIME    *Time
  )
{
  if ((Bcd == NULL) || (Time == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Time->Year  = (UINT16)(BvdtBcdToDecimal ((UINT8)Bcd[0]) + 2000);
  Time->Month = BvdtBcdToDecimal ((UINT8)Bcd[1]);
  Time->Day   = BvdtBcdToDecimal ((UINT8)Bcd[2]);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
BvdtDecodeBcdTime (
  IN CONST CHAR8  *Bcd,
  OUT EFI_TIME    *Time
  )
{
  if ((Bcd == NULL) || (Time == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Time->Hour   = BvdtBcdToDecimal ((UINT8)Bcd[0]);
  Time->Minute = BvdtBcdToDecimal ((UINT8)Bcd[1]);
  Time->Second = BvdtBcdToDecimal ((UINT8)Bcd[2]);
  return EFI_SUCCESS;
}

BOOLEAN
EFIAPI
BvdtIsValidDateTime (
  IN CONST EFI_TIME  *Time
  )
{
  if (Time == NULL) {
    return FALSE;
  }

  if ((Time->Year < 1900) || (Time->Year > 9999)) {
    return FALSE;
  }

  if ((Time->Month < 1) || (Time->Month > 12)) {
    return FALSE;
  }

  if ((Time->Day < 1) || (Time->Day > kDaysInMonth[Time->Month - 1])) {
    return FALSE;
  }

  if (Time->Month == 2) {
    BOOLEAN  Leap = (BOOLEAN)(((Time->Year % 4) == 0) && (((Time->Year % 100) != 0) || ((Time->Year % 400) == 0)));
    if (!Leap && (Time->Day > 28)) {
      return FALSE;
    }
  }

  return (BOOLEAN)((Time->Hour <= 23) && (Time->Minute <= 59) && (Time->Second <= 59));
}

BOOLEAN
EFIAPI
BvdtIsValidTable (
  IN CONST UINT8  *Table,
  IN UINTN        TableSize
  )
{
  if ((Table == NULL) || (TableSize <= BVDT_TAG_AREA_OFFSET)) {
    return FALSE;
  }

  if (TableSize > BVDT_SIZE) {
    TableSize = BVDT_SIZE;
  }

  //
  // A table is whole only with its end marker inside it: without it the
  // tag area runs into whatever follows the table.
  //
  return (BOOLEAN)(TagAt (Table, TableSize, 0, BVDT_SIGNATURE) &&
                   (SearchTag (Table, TableSize, BVDT_TAG_END, 0) < TableSize));
}

CONST UINT8 *
EFIAPI
BvdtFindReleaseDate (
  IN CONST UINT8  *Table,
  IN UINTN        TableSize
  )
{
  if (!BvdtIsValidTable (Table, TableSize)) {
    return NULL;
  }

  if (TableSize > BVDT_SIZE) {
    TableSize = BVDT_SIZE;
  }

  UINTN  Offset = SearchTag (Table, TableSize, BVDT_TAG_RDATE, 3);
  return (Offset < TableSize) ? Table + Offset + kTagLengthRdate : NULL;
}

EFI_STATUS
EFIAPI
BvdtReadFieldFromTable (
  IN CONST UINT8  *Table,
  IN UINTN        TableSize,
  IN INT32        Type,
  IN OUT UINTN    *StrBufferLen,
  OUT CHAR16      *StrBuffer
  )
{
  if ((StrBuffer == NULL) || (StrBufferLen == NULL) || (Type < 0)) {
    return EFI_INVALID_PARAMETER;
  }

  if (!BvdtIsValidTable (Table, TableSize)) {
    return EFI_NOT_FOUND;
  }

  if (TableSize > BVDT_SIZE) {
    TableSize = BVDT_SIZE;
  }

  CHAR8        Formatted[kFormattedCapacity];
  const CHAR8  *Source      = NULL;
  UINTN        SourceOffset = 0;
  UINTN        FieldSize    = 0;       // 0: up to the end of the table
  EFI_TIME     Time;

  ZeroTime (&Time);

  switch (Type) {
    case BvdtBuildDate:
    case BvdtBuildTime:
      BvdtDecodeBcdDate ((const CHAR8 *)Table + BVDT_BUILD_DATE_OFFSET, &Time);
      BvdtDecodeBcdTime ((const CHAR8 *)Table + BVDT_BUILD_TIME_OFFSET, &Time);
      if (!BvdtIsValidDateTime (&Time)) {
        return EFI_NOT_FOUND;
      }

      if (Type == BvdtBuildDate) {
        FormatDate (&Time, Formatted);
      } else {
        FormatTime (&Time, Formatted);
      }

      Source = Formatted;
      break;

    //
    // The fixed fields are read within their own size: a field that fills
    // it without a terminator ends there, not in the next field.
    //
    case BvdtBiosVersion:
      SourceOffset = BVDT_BIOS_VERSION_OFFSET;
      FieldSize    = BVDT_BIOS_VERSION_LENGTH;
      break;

    case BvdtProductName:
      SourceOffset = BVDT_PRODUCT_NAME_OFFSET;
      FieldSize    = BVDT_PRODUCT_NAME_LENGTH;
      break;

    case BvdtCcbVersion:
      SourceOffset = BVDT_CCB_VERSION_OFFSET;
      FieldSize    = BVDT_BME_OFFSET - BVDT_CCB_VERSION_OFFSET;
      break;

    case BvdtBiosVersionEx:
      if (!TagAt (Table, TableSize, BVDT_TAG_AREA_OFFSET, BVDT_TAG_VEREX)) {
        return EFI_NOT_FOUND;
      }

      SourceOffset = BVDT_TAG_AREA_OFFSET + kTagLengthVerex;
      break;

    case BvdtProductNameEx:
    case BvdtCcbVersionEx:
    {
      UINTN  Position = BVDT_TAG_AREA_OFFSET;
      if (TagAt (Table, TableSize, Position, BVDT_TAG_VEREX)) {
        Position = SkipStringEntry (Table, TableSize, Position, kTagLengthVerex);
      }

      if (Type == BvdtProductNameEx) {
        if (!TagAt (Table, TableSize, Position, BVDT_TAG_PRODEX)) {
          return EFI_NOT_FOUND;
        }

        SourceOffset = Position + kTagLengthProdex;
        break;
      }

      if (TagAt (Table, TableSize, Position, BVDT_TAG_PRODEX)) {
        Position = SkipStringEntry (Table, TableSize, Position, kTagLengthProdex);
      }

      if (!TagAt (Table, TableSize, Position, BVDT_TAG_CCBVEX)) {
        return EFI_NOT_FOUND;
      }

      SourceOffset = Position + kTagLengthCcbvex;
      break;
    }

    case BvdtReleaseDate:
    {
      UINTN  Offset = SearchTag (Table, TableSize, BVDT_TAG_RDATE, 3);
      if (Offset >= TableSize) {
        return EFI_NOT_FOUND;
      }

      BvdtDecodeBcdDate ((const CHAR8 *)Table + Offset + kTagLengthRdate, &Time);
      if (!BvdtIsValidDateTime (&Time)) {
        return EFI_NOT_FOUND;
      }

      FormatDate (&Time, Formatted);
      Source = Formatted;
      break;
    }

    default:
      return EFI_INVALID_PARAMETER;
  }

  if (Source != NULL) {
    return CopyOut (Source, AsciiLength (Source), StrBufferLen, StrBuffer);
  }

  if ((FieldSize != 0) && (SourceOffset + FieldSize < TableSize)) {
    TableSize = SourceOffset + FieldSize;
  }

  return CopyOut (
           (const CHAR8 *)Table + SourceOffset,
           BoundedStringLength (Table, TableSize, SourceOffset),
           StrBufferLen,
           StrBuffer
           );
}

EFI_STATUS
EFIAPI
BvdtGetEsrtInfoFromTable (
  IN CONST UINT8  *Table,
  IN UINTN        TableSize,
  OUT EFI_GUID    *FirmwareClass,
  OUT UINT32      *Version
  )
{
  if ((FirmwareClass == NULL) || (Version == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (!BvdtIsValidTable (Table, TableSize)) {
    return EFI_NOT_FOUND;
  }

  if (TableSize > BVDT_SIZE) {
    TableSize = BVDT_SIZE;
  }

  UINTN  Offset = SearchTag (Table, TableSize, BVDT_TAG_ESRT, sizeof (BVDT_ESRT_VALUE));
  if (Offset >= TableSize) {
    return EFI_NOT_FOUND;
  }

  const UINT8  *Value = Table + Offset + kTagLengthEsrt;
  *Version = (UINT32)Value[0] | ((UINT32)Value[1] << 8) | ((UINT32)Value[2] << 16) | ((UINT32)Value[3] << 24);

  UINT8  *Class = (UINT8 *)FirmwareClass;
  for (UINTN Index = 0; Index < sizeof (EFI_GUID); Index++) {
    Class[Index] = Value[4 + Index];
  }

  return EFI_SUCCESS;
}
