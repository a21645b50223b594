/** @file
  The formatter behind every Print function. One template body serves CHAR8
  and CHAR16 format strings and output buffers; output is bounded by the
  buffer and always terminated.
**/
#include <Library/PrintLib.h>
#include <Uefi/UefiBaseType.h>

namespace {

//
// Internal flags.
//
constexpr UINTN  kLeft      = 0x0001;
// The flags are single bits, so a conversion can combine them. They are separate from the public
// flags of the value-to-string functions, which ValueToText translates.
constexpr UINTN  kSign      = 0x0002;
constexpr UINTN  kBlank     = 0x0004;
constexpr UINTN  kComma     = 0x0008;
// Selects a 64-bit argument for the d, i, u, x and X conversions; the other types read their
// argument without looking at it.
constexpr UINTN  kLong      = 0x0010;
constexpr UINTN  kZero      = 0x0020;
// This bit and the next record that a number was given at all, because a precision of 0 means
// something different from no precision.
constexpr UINTN  kWidth     = 0x0040;
constexpr UINTN  kPrecision = 0x0080;

// Indexed directly by the status value, with success at 0, so the order is fixed by the warning
// codes.
const CHAR8  *const  mWarningNames[] = {
  "Success",
  "Warning Unknown Glyph",
  "Warning Delete Failure",
  "Warning Write Failure",
  "Warning Buffer Too Small",
  "Warning Stale Data",
  "Warning File System",
  "Warning Reset Required",
};

// Entry n - 1 names error code n, counted without the error bit. The two reserved entries hold the
// places of codes 29 and 30: without them code 31, End of File, would print the wrong name.
const CHAR8  *const  mErrorNames[] = {
  "Load Error",
  "Invalid Parameter",
  "Unsupported",
  "Bad Buffer Size",
  "Buffer Too Small",
  "Not Ready",
  "Device Error",
  "Write Protected",
  "Out of Resources",
  "Volume Corrupt",
  "Volume Full",
  "No Media",
  "Media changed",
  "Not Found",
  "Access Denied",
  "No Response",
  "No mapping",
  "Time out",
  "Not started",
  "Already started",
  "Aborted",
  "ICMP Error",
  "TFTP Error",
  "Protocol Error",
  "Incompatible Version",
  "Security Violation",
  "CRC Error",
  "End of Media",
  "Reserved (29)",
  "Reserved (30)",
  "End of File",
  "Invalid Language",
  "Compromised Data",
  "IP Address Conflict",
  "HTTP Error",
};

///
/// Bounded writer: CHAR8 or CHAR16 cells, Capacity cells including the
/// terminator. With Buffer NULL it only counts.
///
struct Writer {
  VOID     *Buffer;
  // Counted in cells, not bytes; a 16-byte CHAR16 buffer has a capacity of 8.
  UINTN    Capacity;
  // Describes the output buffer and is independent of the format string's character type.
  BOOLEAN  Wide;
  UINTN    Count;      // cells written (or counted)

  // Characters that do not fit are dropped silently and leave Count alone. With Capacity 4, the
  // cells 0, 1 and 2 are filled; at Count 3 the test 3 + 1 >= 4 stops further writes, which leaves
  // the last cell for Terminate.
  VOID
  Put (UINTN Char)
  {
    if (Buffer == NULL) {
      Count++;
      return;
    }
    if (Count + 1 >= Capacity) {
      return;
    }
    if (Wide) {
      ((CHAR16 *)Buffer)[Count] = (CHAR16)Char;
    } else {
      ((CHAR8 *)Buffer)[Count] = (CHAR8)Char;
    }
    Count++;
  }

  VOID
  Repeat (UINTN Char, UINTN Times)
  {
    for (UINTN Index = 0; Index < Times; Index++) {
      Put (Char);
    }
  }

  // Does not advance Count, so the reported length excludes the terminator. Put keeps Count below
  // Capacity, so the write stays inside the buffer.
  VOID
  Terminate ()
  {
    if ((Buffer == NULL) || (Capacity == 0)) {
      return;
    }
    if (Wide) {
      ((CHAR16 *)Buffer)[Count] = 0;
    } else {
      ((CHAR8 *)Buffer)[Count] = 0;
    }
  }
};

// Reads one character as an unsigned value. Without the cast, a CHAR8 of 0x80 or above could be
// sign-extended to a huge UINTN where char is signed.
template <typename CharT>
UINTN
Cell (const CharT *String, UINTN Index)
{
  if constexpr (sizeof (CharT) == 1) {
    return (UINT8)String[Index];
  } else {
    return (UINT16)String[Index];
  }
}

//
// A small fixed-size text used for %g, %t and %r.
//
struct Scratch {
  // Holds 47 characters and the terminator; a GUID needs 36. An instance has to start zeroed,
  // since Add relies on Length and an empty text must already be terminated.
  CHAR8  Text[48];
  UINTN  Length;

  VOID Add (CHAR8 Char) { if (Length + 1 < sizeof (Text)) { Text[Length++] = Char; Text[Length] = 0; } }

  // Writes exactly Digits digits, highest first; higher bits of Value are cut off. Hex (0x1A, 4,
  // FALSE) gives "001a".
  VOID
  Hex (UINT64 Value, UINTN Digits, BOOLEAN Upper)
  {
    const CHAR8  *Set = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (UINTN Index = Digits; Index > 0; Index--) {
      Add (Set[(Value >> ((Index - 1) * 4)) & 0xF]);
    }
  }

  // Division yields the lowest digit first, so the digits are collected backwards and then read
  // out from the end. Dec (7, 2) collects one digit, adds one zero and gives "07". MinDigits is a
  // minimum: longer values are not cut.
  VOID
  Dec (UINT64 Value, UINTN MinDigits)
  {
    CHAR8  Reversed[24];
    UINTN  Count = 0;
    do {
      Reversed[Count++] = (CHAR8)('0' + (Value % 10));
      Value /= 10;
    } while (Value != 0 && Count < sizeof (Reversed));
    for (UINTN Index = Count; Index < MinDigits; Index++) {
      Add ('0');
    }
    while (Count > 0) {
      Add (Reversed[--Count]);
    }
  }
};

///
/// A string argument (CHAR8 or CHAR16 cells) with width and precision.
///
VOID
EmitText (Writer &Out, const VOID *Text, BOOLEAN WideText, UINTN Flags, UINTN Width, UINTN Precision)
{
  UINTN  Length = 0;
  for ( ; ; Length++) {
    // The precision is tested before the character is read, so a text without a terminator can be
    // printed as long as the precision does not exceed its length.
    if (((Flags & kPrecision) != 0) && (Length >= Precision)) {
      break;
    }
    UINTN  Char = WideText ? ((const CHAR16 *)Text)[Length] : (UINT8)((const CHAR8 *)Text)[Length];
    if (Char == 0) {
      break;
    }
  }
  // The comparison comes first because the subtraction is unsigned and would wrap for a text
  // longer than the width. A width of 8 with "abc" gives 5 spaces; a width of 2 gives none.
  UINTN  Pad = (((Flags & kWidth) != 0) && (Width > Length)) ? Width - Length : 0;
  if ((Flags & kLeft) == 0) {
    Out.Repeat (' ', Pad);
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    UINTN  Char = WideText ? ((const CHAR16 *)Text)[Index] : (UINT8)((const CHAR8 *)Text)[Index];
    // A narrow buffer receives the low byte of a wide character: 0x0141 is stored as 0x41.
    Out.Put (Out.Wide ? Char : (Char & 0xFF));
  }
  if ((Flags & kLeft) != 0) {
    Out.Repeat (' ', Pad);
  }
}

///
/// A number: Magnitude in Radix, optional Prefix character ('-', '+', ' ').
///
VOID
EmitNumber (Writer &Out, UINT64 Magnitude, CHAR8 Prefix, UINTN Radix, BOOLEAN Upper, UINTN Flags, UINTN Width, UINTN Precision)
{
  const CHAR8  *Set = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  CHAR8        Reversed[64];
  UINTN        Digits = 0;
  BOOLEAN      Comma  = (BOOLEAN)(((Flags & kComma) != 0) && (Radix == 10));

  // The default of one digit makes zero print as "0". An explicit precision of 0 prints no digits
  // for the value zero.
  UINTN  MinDigits = ((Flags & kPrecision) != 0) ? Precision : 1;
  // Grouping with commas overrides the precision, so the zeros added below cannot end up in front
  // of a grouped number.
  if (Comma) {
    MinDigits = 1;
  }
  if ((Magnitude != 0) || (MinDigits != 0)) {
    do {
      Reversed[Digits++] = Set[Magnitude % Radix];
      Magnitude /= Radix;
    } while (Magnitude != 0);
  }
  UINTN  Shown = Digits;
  // One comma per full group of three after the first digit: 1234567 has 7 digits, (7 - 1) / 3 = 2
  // commas, and 9 characters are shown.
  if (Comma && (Digits != 0)) {
    Shown += (Digits - 1) / 3;
  }
  UINTN  PrefixLength = (Prefix != 0) ? 1 : 0;
  // Zero fill needs a width and gives way to left alignment, a precision or commas. It is done by
  // raising the digit count, so the sign stays in front: "%05d" with -42 needs 5 - 1 = 4 digits,
  // adds two zeros and prints "-0042".
  if (((Flags & (kZero | kLeft | kWidth | kPrecision)) == (kZero | kWidth)) && !Comma) {
    if (Width > PrefixLength + MinDigits) {
      MinDigits = Width - PrefixLength;
    }
  }
  UINTN  Zeros = (MinDigits > Shown) ? MinDigits - Shown : 0;
  UINTN  Body  = PrefixLength + Zeros + Shown;
  UINTN  Pad   = (((Flags & kWidth) != 0) && (Width > Body)) ? Width - Body : 0;

  if ((Flags & kLeft) == 0) {
    Out.Repeat (' ', Pad);
  }
  if (Prefix != 0) {
    Out.Put ((UINTN)Prefix);
  }
  Out.Repeat ('0', Zeros);
  for (UINTN Index = Digits; Index > 0; Index--) {
    Out.Put ((UINTN)Reversed[Index - 1]);
    // Index - 1 is the number of digits still to come. For 1234567 it is 6 after the "1" and 3
    // after the "4", giving "1,234,567"; the test for Index > 1 prevents a comma at the end.
    if (Comma && (Index > 1) && ((Index - 1) % 3 == 0)) {
      Out.Put (',');
    }
  }
  if ((Flags & kLeft) != 0) {
    Out.Repeat (' ', Pad);
  }
}

VOID
StatusText (Scratch &S, RETURN_STATUS Status)
{
  const CHAR8  *Name = NULL;
  if (RETURN_ERROR (Status)) {
    // Clears the error bit to get the plain code; code 14 then reads entry 13, "Not Found".
    UINTN  Index = Status & ~((UINTN)MAX_BIT);
    if ((Index > 0) && (Index <= ARRAY_SIZE (mErrorNames))) {
      Name = mErrorNames[Index - 1];
    }
  } else if (Status < ARRAY_SIZE (mWarningNames)) {
    Name = mWarningNames[Status];
  }
  if (Name != NULL) {
    while (*Name != 0) {
      S.Add (*Name++);
    }
    return;
  }
  // Unknown codes print in hex with every significant bit (the error bit included).
  UINT64  Value = (UINT64)Status;
  // Values above 32 bits take 16 digits and others 8, so an unknown warning 0x2A prints as
  // "0000002A".
  S.Hex (Value, (Value > 0xFFFFFFFFULL) ? 16 : 8, TRUE);
}

// Arguments are taken from Marker strictly in the order in which the conversions ask for them, so
// one wrong argument size shifts all that follow. The result is the number of cells written, or
// counted when Out has no buffer.
template <typename FormatT>
UINTN
FormatInto (Writer &Out, const FormatT *Format, VA_LIST Marker)
{
  if (Format == NULL) {
    Out.Terminate ();
    return 0;
  }

  UINTN  Index = 0;
  for ( ; ; ) {
    UINTN  Char = Cell (Format, Index);
    if (Char == 0) {
      break;
    }
    // A line feed is written as carriage return and line feed. A carriage return directly after it
    // is skipped, so "\n\r" yields one line end instead of two.
    if (Char == '\n') {
      Out.Put ('\r');
      Out.Put ('\n');
      Index++;
      if (Cell (Format, Index) == '\r') {
        Index++;
      }
      continue;
    }
    // An existing "\r\n" is consumed as a pair here; otherwise its line feed would go through the
    // branch above and add a second carriage return.
    if (Char == '\r') {
      Out.Put ('\r');
      Index++;
      if (Cell (Format, Index) == '\n') {
        Out.Put ('\n');
        Index++;
      }
      continue;
    }
    if (Char != '%') {
      Out.Put (Char);
      Index++;
      continue;
    }

    //
    // %[flags][width][.precision][L|l]type
    //
    Index++;
    UINTN  Flags     = 0;
    UINTN  Width     = 0;
    UINTN  Precision = 0;
    UINTN  Type      = 0;
    for (BOOLEAN Done = FALSE; !Done; ) {
      Type = Cell (Format, Index);
      switch (Type) {
        case '-': Flags |= kLeft;  Index++; break;
        case '+': Flags |= kSign;  Index++; break;
        case ' ': Flags |= kBlank; Index++; break;
        case ',': Flags |= kComma; Index++; break;
        case 'L':
        case 'l': Flags |= kLong;  Index++; break;
        case '.': Flags |= kPrecision; Precision = 0; Index++; break;
        // Takes an unsigned int from the argument list before the value itself. In "%*.*d" the
        // arguments are width, precision and number, in that order.
        case '*': {
          UINTN  Value = (UINTN)VA_ARG (Marker, unsigned int);
          if ((Flags & kPrecision) != 0) {
            Precision = Value;
          } else {
            Flags |= kWidth;
            Width  = Value;
          }
          Index++;
          break;
        }
        // A leading zero sets the fill flag and is then read as part of the number, so "%08x"
        // gives zero fill and width 8. After a point it is just a digit of the precision.
        case '0':
          if ((Flags & kPrecision) == 0) {
            Flags |= kZero;
          }
          [[fallthrough]];
        case '1': case '2': case '3': case '4': case '5':
        case '6': case '7': case '8': case '9': {
          UINTN  Value = 0;
          while (Cell (Format, Index) >= '0' && Cell (Format, Index) <= '9') {
            // Stops growing once the value has reached 100000 but still skips the remaining
            // digits, so a long digit string can neither overflow nor be printed as text. The
            // largest result is 999999.
            if (Value < 100000) {
              Value = Value * 10 + (Cell (Format, Index) - '0');
            }
            Index++;
          }
          if ((Flags & kPrecision) != 0) {
            Precision = Value;
          } else {
            Flags |= kWidth;
            Width  = Value;
          }
          break;
        }
        default:
          Done = TRUE;
          break;
      }
    }
    // The format ended inside a conversion. Index still stands on the terminator, and leaving here
    // keeps the loop from reading beyond it.
    if (Type == 0) {
      break;
    }
    Index++;

    switch (Type) {
      case 'd':
      case 'i':
      case 'u': {
        BOOLEAN  IsSigned = (BOOLEAN)(Type != 'u');
        UINT64   Magnitude;
        CHAR8    Prefix = 0;
        if (IsSigned) {
          // Smaller integers arrive as int through the variadic promotions. A 64-bit argument
          // needs the l or L flag.
          INT64  Value = ((Flags & kLong) != 0) ? VA_ARG (Marker, INT64) : (INT64)VA_ARG (Marker, int);
          if (Value < 0) {
            Prefix    = '-';
            // Negating as unsigned also works for the smallest INT64, whose positive counterpart
            // does not fit in an INT64.
            Magnitude = 0 - (UINT64)Value;
          } else {
            Magnitude = (UINT64)Value;
            if ((Flags & kSign) != 0) {
              Prefix = '+';
            } else if ((Flags & kBlank) != 0) {
              Prefix = ' ';
            }
          }
        } else {
          Magnitude = ((Flags & kLong) != 0) ? VA_ARG (Marker, UINT64) : (UINT64)VA_ARG (Marker, unsigned int);
        }
        EmitNumber (Out, Magnitude, Prefix, 10, FALSE, Flags, Width, Precision);
        break;
      }

      case 'p':
        Flags &= ~(kSign | kBlank | kZero | kComma);
        // Zero fill has an effect only together with a width: "%p" prints 0x1000 as "1000", "%16p"
        // as "0000000000001000". No "0x" is added.
        Flags |= kZero;
        EmitNumber (Out, (UINT64)(UINTN)VA_ARG (Marker, VOID *), 0, 16, TRUE, Flags & ~kComma, Width, Precision);
        break;

      case 'X':
        // Upper-case hex fills with zeros even without a 0 flag: with 0x1F, "%8X" gives "0000001F"
        // while "%8x" pads with spaces.
        Flags |= kZero;
        [[fallthrough]];
      case 'x': {
        UINT64  Value = ((Flags & kLong) != 0) ? VA_ARG (Marker, UINT64) : (UINT64)VA_ARG (Marker, unsigned int);
        EmitNumber (Out, Value, 0, 16, (BOOLEAN)(Type == 'X'), Flags & ~kComma, Width, Precision);
        break;
      }

      case 'c': {
        // The character becomes a one-character wide string so that EmitText can pad it. A zero
        // character is an empty string and prints padding alone. The precision is removed because
        // it could otherwise cut the character.
        CHAR16  Text[2] = { (CHAR16)VA_ARG (Marker, int), 0 };
        EmitText (Out, Text, TRUE, Flags & ~kPrecision, Width, 0);
        break;
      }

      case 'a': {
        const CHAR8  *Text = VA_ARG (Marker, const CHAR8 *);
        if (Text == NULL) {
          Text = "<null string>";
        }
        EmitText (Out, Text, FALSE, Flags, Width, Precision);
        break;
      }

      // The letter decides the argument type, not the format string or the buffer: s and S take
      // CHAR16 text, a takes CHAR8 text.
      case 's':
      case 'S': {
        const CHAR16  *Text = VA_ARG (Marker, const CHAR16 *);
        if (Text == NULL) {
          EmitText (Out, "<null string>", FALSE, Flags, Width, Precision);
        } else {
          EmitText (Out, Text, TRUE, Flags, Width, Precision);
        }
        break;
      }

      case 'g': {
        const GUID  *Guid = VA_ARG (Marker, const GUID *);
        Scratch     S     = {};
        if (Guid == NULL) {
          EmitText (Out, "<null guid>", FALSE, Flags, Width, Precision);
          break;
        }
        S.Hex (Guid->Data1, 8, FALSE);
        S.Add ('-');
        S.Hex (Guid->Data2, 4, FALSE);
        S.Add ('-');
        S.Hex (Guid->Data3, 4, FALSE);
        S.Add ('-');
        S.Hex (Guid->Data4[0], 2, FALSE);
        S.Hex (Guid->Data4[1], 2, FALSE);
        S.Add ('-');
        for (UINTN Byte = 2; Byte < 8; Byte++) {
          S.Hex (Guid->Data4[Byte], 2, FALSE);
        }
        EmitText (Out, S.Text, FALSE, Flags, Width, Precision);
        break;
      }

      case 't': {
        const EFI_TIME  *Time = VA_ARG (Marker, const EFI_TIME *);
        Scratch         S     = {};
        if (Time == NULL) {
          EmitText (Out, "<null time>", FALSE, Flags, Width, Precision);
          break;
        }
        // Gives month/day/year, two spaces, then hour:minute. Seconds are not shown.
        S.Dec (Time->Month, 2);
        S.Add ('/');
        S.Dec (Time->Day, 2);
        S.Add ('/');
        S.Dec (Time->Year, 4);
        S.Add (' ');
        S.Add (' ');
        S.Dec (Time->Hour, 2);
        S.Add (':');
        S.Dec (Time->Minute, 2);
        EmitText (Out, S.Text, FALSE, Flags, Width, Precision);
        break;
      }

      case 'r': {
        Scratch  S = {};
        StatusText (S, VA_ARG (Marker, RETURN_STATUS));
        EmitText (Out, S.Text, FALSE, Flags, Width, Precision);
        break;
      }

      default: {
        // '%%' and unknown types print the character itself.
        CHAR16  Text[2] = { (CHAR16)Type, 0 };
        // No argument is consumed here, so the next conversion receives the one a caller may have
        // passed for an unknown type.
        EmitText (Out, Text, TRUE, Flags & ~kPrecision, Width, 0);
        break;
      }
    }
  }

  // After truncation the count is what was stored, not what the full text would need; the
  // SPrintLength functions give the full length.
  Out.Terminate ();
  return Out.Count;
}

template <typename FormatT>
UINTN
PrintToBuffer (VOID *Buffer, UINTN BufferSize, BOOLEAN Wide, const FormatT *Format, VA_LIST Marker)
{
  // BufferSize is in bytes for both output types. An odd last byte of a CHAR16 buffer is left
  // unused: 7 bytes give 3 cells.
  UINTN  Cells = Wide ? BufferSize / sizeof (CHAR16) : BufferSize;
  if ((Buffer == NULL) || (Cells == 0)) {
    return 0;
  }
  Writer  Out = { Buffer, Cells, Wide, 0 };
  return FormatInto (Out, Format, Marker);
}

VOID
ValueToText (Writer &Out, UINTN Flags, INT64 Value, UINTN Width)
{
  UINTN    Internal = 0;
  CHAR8    Prefix   = 0;
  UINT64   Magnitude;
  BOOLEAN  Hex      = (BOOLEAN)((Flags & RADIX_HEX) != 0);
  if ((Flags & LEFT_JUSTIFY) != 0) {
    Internal |= kLeft;
  }
  if ((Flags & COMMA_TYPE) != 0) {
    Internal |= kComma;
  }
  if (((Flags & PREFIX_ZERO) != 0) && ((Flags & LEFT_JUSTIFY) == 0)) {
    Internal |= kZero;
  }
  if (Width != 0) {
    Internal |= kWidth;
  }
  // Hex shows the two's complement bits without a sign, so -1 prints as sixteen F digits, while
  // decimal prints "-1".
  if (!Hex && (Value < 0)) {
    Prefix    = '-';
    Magnitude = 0 - (UINT64)Value;
  } else {
    Magnitude = (UINT64)Value;
  }
  EmitNumber (Out, Magnitude, Prefix, Hex ? 16 : 10, TRUE, Internal, Width, 0);
}

template <typename CharT>
RETURN_STATUS
ValueToStringS (CharT *Buffer, UINTN BufferSize, UINTN Flags, INT64 Value, UINTN Width)
{
  if ((Buffer == NULL) || (Width >= MAXIMUM_VALUE_CHARACTERS) ||
      ((Flags & ~((UINTN)(LEFT_JUSTIFY | COMMA_TYPE | PREFIX_ZERO | RADIX_HEX))) != 0) ||
      (((Flags & COMMA_TYPE) != 0) && ((Flags & RADIX_HEX) != 0)))
  {
    return RETURN_INVALID_PARAMETER;
  }
  // A first pass only counts, so a buffer that is too small is reported before anything is written
  // to it. Both passes must get the same arguments for the count to hold.
  Writer  Counter = { NULL, 0, FALSE, 0 };
  ValueToText (Counter, Flags, Value, Width);
  // The extra cell is the terminator: "-1" needs 3 cells, which is 6 bytes for CHAR16.
  if (Counter.Count + 1 > BufferSize / sizeof (CharT)) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  Writer  Out = { Buffer, Counter.Count + 1, (BOOLEAN)(sizeof (CharT) == 2), 0 };
  ValueToText (Out, Flags, Value, Width);
  Out.Terminate ();
  return RETURN_SUCCESS;
}

}  // namespace

UINTN EFIAPI UnicodeVSPrint (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, IN VA_LIST Marker)
{
  return PrintToBuffer (StartOfBuffer, BufferSize, TRUE, FormatString, Marker);
}

UINTN EFIAPI UnicodeSPrint (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...)
{
  VA_LIST  Marker;
  VA_START (Marker, FormatString);
  UINTN  Count = UnicodeVSPrint (StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END (Marker);
  return Count;
}

UINTN EFIAPI UnicodeVSPrintAsciiFormat (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN VA_LIST Marker)
{
  return PrintToBuffer (StartOfBuffer, BufferSize, TRUE, FormatString, Marker);
}

UINTN EFIAPI UnicodeSPrintAsciiFormat (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...)
{
  VA_LIST  Marker;
  VA_START (Marker, FormatString);
  UINTN  Count = UnicodeVSPrintAsciiFormat (StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END (Marker);
  return Count;
}

UINTN EFIAPI AsciiVSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN VA_LIST Marker)
{
  return PrintToBuffer (StartOfBuffer, BufferSize, FALSE, FormatString, Marker);
}

UINTN EFIAPI AsciiSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...)
{
  VA_LIST  Marker;
  VA_START (Marker, FormatString);
  UINTN  Count = AsciiVSPrint (StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END (Marker);
  return Count;
}

UINTN EFIAPI AsciiVSPrintUnicodeFormat (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, IN VA_LIST Marker)
{
  return PrintToBuffer (StartOfBuffer, BufferSize, FALSE, FormatString, Marker);
}

UINTN EFIAPI AsciiSPrintUnicodeFormat (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...)
{
  VA_LIST  Marker;
  VA_START (Marker, FormatString);
  UINTN  Count = AsciiVSPrintUnicodeFormat (StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END (Marker);
  return Count;
}

RETURN_STATUS EFIAPI UnicodeValueToStringS (IN OUT CHAR16 *Buffer, IN UINTN BufferSize, IN UINTN Flags, IN INT64 Value, IN UINTN Width)
{
  return ValueToStringS (Buffer, BufferSize, Flags, Value, Width);
}

RETURN_STATUS EFIAPI AsciiValueToStringS (IN OUT CHAR8 *Buffer, IN UINTN BufferSize, IN UINTN Flags, IN INT64 Value, IN UINTN Width)
{
  return ValueToStringS (Buffer, BufferSize, Flags, Value, Width);
}

// Returns the length in characters without the terminator, so a caller adds one cell for it. The
// call uses up Marker; formatting the same arguments afterwards needs a copy made beforehand.
UINTN EFIAPI SPrintLength (IN CONST CHAR16 *FormatString, IN VA_LIST Marker)
{
  Writer  Counter = { NULL, 0, TRUE, 0 };
  return FormatInto (Counter, FormatString, Marker);
}

UINTN EFIAPI SPrintLengthAsciiFormat (IN CONST CHAR8 *FormatString, IN VA_LIST Marker)
{
  Writer  Counter = { NULL, 0, FALSE, 0 };
  return FormatInto (Counter, FormatString, Marker);
}
