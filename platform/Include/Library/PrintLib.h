/** @file
  PrintLib: formatted output into CHAR8 and CHAR16 buffers.

  Format: %[flags][width][.precision][L|l]type
    flags      '-' left-justify, '+' sign, ' ' blank for sign, '0' zero pad,
               ',' thousands separators (decimal), 'L'/'l' 64-bit argument
    width      digits or '*' (argument), precision: '.' digits or '.*'
    types      %a CHAR8 string, %s / %S CHAR16 string, %c CHAR16 character,
               %d / %i signed decimal, %u unsigned decimal, %x / %X hex (lower
               / upper case; %X also zero-pads to the width), %p pointer,
               %g GUID pointer, %t EFI_TIME pointer, %r status code name, %%

  %d, %u, %x and %X read an int-sized argument unless 'l' or 'L' is given.
  A '\n' in the format is written as "\r\n" (and "\n\r" / "\r\n" as "\r\n"),
  as the serial consoles of the firmware expect.

  BufferSize is in bytes. Output never exceeds the buffer and is always
  terminated when BufferSize allows one character. The return value is the
  number of characters written, terminator not counted.
**/
#ifndef PLATFORM_LIBRARY_PRINT_LIB_H_
#define PLATFORM_LIBRARY_PRINT_LIB_H_

#include <Base.h>

//
// Flags of UnicodeValueToStringS / AsciiValueToStringS.
//
#define LEFT_JUSTIFY  0x01
#define COMMA_TYPE    0x08
#define PREFIX_ZERO   0x20
#define RADIX_HEX     0x80

#define MAXIMUM_VALUE_CHARACTERS  38

UINTN EFIAPI UnicodeVSPrint (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, IN VA_LIST Marker);
UINTN EFIAPI UnicodeSPrint (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...);
UINTN EFIAPI UnicodeVSPrintAsciiFormat (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN VA_LIST Marker);
UINTN EFIAPI UnicodeSPrintAsciiFormat (OUT CHAR16 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);
UINTN EFIAPI AsciiVSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, IN VA_LIST Marker);
UINTN EFIAPI AsciiSPrint (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR8 *FormatString, ...);
UINTN EFIAPI AsciiVSPrintUnicodeFormat (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, IN VA_LIST Marker);
UINTN EFIAPI AsciiSPrintUnicodeFormat (OUT CHAR8 *StartOfBuffer, IN UINTN BufferSize, IN CONST CHAR16 *FormatString, ...);

///
/// Value to text. Flags: LEFT_JUSTIFY, COMMA_TYPE (decimal only),
/// PREFIX_ZERO, RADIX_HEX. Width (< MAXIMUM_VALUE_CHARACTERS) is the minimum
/// field width. BufferSize is in bytes.
/// @retval RETURN_INVALID_PARAMETER  Buffer NULL, Width too large, or
///                                   COMMA_TYPE with RADIX_HEX, or unknown flags.
/// @retval RETURN_BUFFER_TOO_SMALL   The text and terminator do not fit.
///
RETURN_STATUS EFIAPI UnicodeValueToStringS (IN OUT CHAR16 *Buffer, IN UINTN BufferSize, IN UINTN Flags, IN INT64 Value, IN UINTN Width);
RETURN_STATUS EFIAPI AsciiValueToStringS (IN OUT CHAR8 *Buffer, IN UINTN BufferSize, IN UINTN Flags, IN INT64 Value, IN UINTN Width);

///
/// Number of characters the formatted text would take (terminator excluded).
///
UINTN EFIAPI SPrintLength (IN CONST CHAR16 *FormatString, IN VA_LIST Marker);
UINTN EFIAPI SPrintLengthAsciiFormat (IN CONST CHAR8 *FormatString, IN VA_LIST Marker);

#endif // PLATFORM_LIBRARY_PRINT_LIB_H_
