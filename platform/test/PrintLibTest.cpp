// PrintLib: each specifier, flags, widths, truncation at the buffer size,
// status names and the GUID and time forms, in CHAR8 and CHAR16 output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "FakeHostBridge.h"

#include <Uefi.h>
#include <Library/PrintLib.h>

namespace {

// Formats values through the library and compares the text, the returned count and the bytes
// around it. Ascii and Unicode wrap the VA_LIST entry points so that a call fits in one
// expression, which is how the specifier tables are written. The later tests call the library
// directly, because they need control over buffer size and contents. Output is checked in both
// character widths, and the expected text uses CR LF wherever a format has a line feed.
std::string Ascii (const char *Format, ...)
{
  char     Buffer[256];
  VA_LIST  Marker;
  VA_START (Marker, Format);
  AsciiVSPrint (Buffer, sizeof (Buffer), Format, Marker);
  VA_END (Marker);
  return Buffer;
}

std::u16string Unicode (const char16_t *Format, ...)
{
  char16_t  Buffer[256];
  VA_LIST   Marker;
  VA_START (Marker, Format);
  // The size is in bytes, so 512 is passed for 256 characters.
  UnicodeVSPrint (Buffer, sizeof (Buffer), Format, Marker);
  VA_END (Marker);
  return Buffer;
}

// Holds finished text rather than a format. Ascii has already run when googletest builds the
// parameter list, so the parameterized test only compares two strings.
struct Case {
  std::string Got;
  std::string Want;
};

// Found by googletest through argument-dependent lookup; it makes the parameter show as its
// expected text.
void PrintTo (const Case &C, std::ostream *Os) { *Os << "want \"" << C.Want << "\""; }

class AsciiFormat : public ::testing::TestWithParam<Case> {};

TEST_P (AsciiFormat, ProducesExpectedText) { EXPECT_EQ (GetParam ().Got, GetParam ().Want); }

const EFI_GUID  kGuid = { 0x8BE4DF61, 0x93CA, 0x11d2, { 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C } };
// The values are year, month, day, hour, minute and second; %t prints no seconds, so the 59 must
// not appear.
const EFI_TIME  kTime = { 2026, 3, 7, 9, 5, 59, 0, 0, 0, 0, 0 };

// Without the l prefix an argument is 32 bits wide, so %x of -1 gives eight f digits and not
// sixteen. %a takes CHAR8 strings, while %s and %S take CHAR16 ones. An unknown specifier such as
// %q prints its own letter.
INSTANTIATE_TEST_SUITE_P (
  Specifiers, AsciiFormat,
  ::testing::Values (
    Case{ Ascii ("plain"), "plain" },
    Case{ Ascii ("%d", 42), "42" },
    Case{ Ascii ("%d", -42), "-42" },
    Case{ Ascii ("%i", -7), "-7" },
    Case{ Ascii ("%d", (int)0x80000000), "-2147483648" },
    Case{ Ascii ("%u", 4000000000u), "4000000000" },
    Case{ Ascii ("%ld", (INT64)-1234567890123LL), "-1234567890123" },
    Case{ Ascii ("%Ld", (INT64)9223372036854775807LL), "9223372036854775807" },
    Case{ Ascii ("%lu", (UINT64)18446744073709551615ULL), "18446744073709551615" },
    Case{ Ascii ("%x", 0xBEEFu), "beef" },
    Case{ Ascii ("%X", 0xBEEFu), "BEEF" },
    Case{ Ascii ("%x", -1), "ffffffff" },
    Case{ Ascii ("%lx", (UINT64)0x123456789ABCDEF0ULL), "123456789abcdef0" },
    Case{ Ascii ("%lX", (UINT64)0xFEDCBA9876543210ULL), "FEDCBA9876543210" },
    Case{ Ascii ("%c", (int)u'Z'), "Z" },
    Case{ Ascii ("%a", "ascii"), "ascii" },
    Case{ Ascii ("%s", u"wide"), "wide" },
    Case{ Ascii ("%S", u"Wide"), "Wide" },
    Case{ Ascii ("%a", (const char *)nullptr), "<null string>" },
    Case{ Ascii ("%s", (const char16_t *)nullptr), "<null string>" },
    Case{ Ascii ("100%%"), "100%" },
    Case{ Ascii ("%q"), "q" },
    Case{ Ascii ("%p", (void *)0x1234), "1234" }));

// Width is a minimum, so %2x of 0x12345 still prints five digits. Zero padding goes after the
// sign, as in -0042, and commas count towards the width: 1,234,567 is 9 characters, so width 10
// adds one space. Precision sets the least number of digits, and %.0d of 0 prints nothing. An
// upper-case %X pads with zeros even without the 0 flag, unless - asks for left alignment.
INSTANTIATE_TEST_SUITE_P (
  FlagsWidthPrecision, AsciiFormat,
  ::testing::Values (
    Case{ Ascii ("[%5d]", 42), "[   42]" },
    Case{ Ascii ("[%-5d]", 42), "[42   ]" },
    Case{ Ascii ("[%05d]", 42), "[00042]" },
    Case{ Ascii ("[%05d]", -42), "[-0042]" },
    Case{ Ascii ("[%+d]", 42), "[+42]" },
    Case{ Ascii ("[% d]", 42), "[ 42]" },
    Case{ Ascii ("[%+d]", -42), "[-42]" },
    Case{ Ascii ("[%.3d]", 5), "[005]" },
    Case{ Ascii ("[%6.3d]", 5), "[   005]" },
    Case{ Ascii ("[%.0d]", 0), "[]" },
    Case{ Ascii ("[%,d]", 1234567), "[1,234,567]" },
    Case{ Ascii ("[%,d]", -1234), "[-1,234]" },
    Case{ Ascii ("[%,d]", 999), "[999]" },
    Case{ Ascii ("[%,10d]", 1234567), "[ 1,234,567]" },
    Case{ Ascii ("[%08x]", 0xABu), "[000000ab]" },
    Case{ Ascii ("[%8X]", 0xABu), "[000000AB]" },
    Case{ Ascii ("[%-8X]", 0xABu), "[AB      ]" },
    Case{ Ascii ("[%2x]", 0x12345u), "[12345]" },
    Case{ Ascii ("[%*d]", 6, 7), "[     7]" },
    Case{ Ascii ("[%-*d]", 3, 7), "[7  ]" },
    Case{ Ascii ("[%.*a]", 3, "abcdef"), "[abc]" },
    Case{ Ascii ("[%8a]", "abc"), "[     abc]" },
    Case{ Ascii ("[%-8a]", "abc"), "[abc     ]" },
    Case{ Ascii ("[%.2s]", u"wide"), "[wi]" },
    Case{ Ascii ("[%3c]", (int)'x'), "[  x]" },
    Case{ Ascii ("[%016lx]", (UINT64)0xFEEDULL), "[000000000000feed]" }));

// A status without a name prints in hex: 16 digits for an error, where the top bit is set (100
// becomes 8000000000000064), and 8 digits otherwise. Null GUID and time pointers print a
// placeholder. Width applies to names too: "Not Found" has 9 characters, so %20r adds 11 spaces.
INSTANTIATE_TEST_SUITE_P (
  GuidTimeStatus, AsciiFormat,
  ::testing::Values (
    Case{ Ascii ("%g", &kGuid), "8be4df61-93ca-11d2-aa0d-00e098032b8c" },
    Case{ Ascii ("%g", (EFI_GUID *)nullptr), "<null guid>" },
    Case{ Ascii ("%t", &kTime), "03/07/2026  09:05" },
    Case{ Ascii ("%t", (EFI_TIME *)nullptr), "<null time>" },
    Case{ Ascii ("%r", EFI_SUCCESS), "Success" },
    Case{ Ascii ("%r", EFI_INVALID_PARAMETER), "Invalid Parameter" },
    Case{ Ascii ("%r", EFI_UNSUPPORTED), "Unsupported" },
    Case{ Ascii ("%r", EFI_NOT_FOUND), "Not Found" },
    Case{ Ascii ("%r", EFI_BUFFER_TOO_SMALL), "Buffer Too Small" },
    Case{ Ascii ("%r", EFI_OUT_OF_RESOURCES), "Out of Resources" },
    Case{ Ascii ("%r", EFI_DEVICE_ERROR), "Device Error" },
    Case{ Ascii ("%r", EFI_ACCESS_DENIED), "Access Denied" },
    Case{ Ascii ("%r", EFI_TIMEOUT), "Time out" },
    Case{ Ascii ("%r", EFI_NOT_STARTED), "Not started" },
    Case{ Ascii ("%r", EFI_MEDIA_CHANGED), "Media changed" },
    Case{ Ascii ("%r", EFI_SECURITY_VIOLATION), "Security Violation" },
    Case{ Ascii ("%r", EFI_END_OF_FILE), "End of File" },
    Case{ Ascii ("%r", EFI_HTTP_ERROR), "HTTP Error" },
    Case{ Ascii ("%r", EFI_WARN_BUFFER_TOO_SMALL), "Warning Buffer Too Small" },
    Case{ Ascii ("%r", EFI_WARN_RESET_REQUIRED), "Warning Reset Required" },
    Case{ Ascii ("%r", ENCODE_ERROR (100)), "8000000000000064" },
    Case{ Ascii ("%r", (EFI_STATUS)0x55), "00000055" },
    Case{ Ascii ("[%20r]", EFI_NOT_FOUND), "[           Not Found]" }));

// A lone line feed gains a carriage return, while \n\r and \r\n each come out as a single CR LF
// and are not doubled. A carriage return on its own passes through unchanged.
INSTANTIATE_TEST_SUITE_P (
  LineEnds, AsciiFormat,
  ::testing::Values (
    Case{ Ascii ("a\nb"), "a\r\nb" },
    Case{ Ascii ("a\n\rb"), "a\r\nb" },
    Case{ Ascii ("a\r\nb"), "a\r\nb" },
    Case{ Ascii ("a\rb"), "a\rb" },
    Case{ Ascii ("PROGRESS CODE: V%x I%x\n\r", 0x3040003u, 0u), "PROGRESS CODE: V3040003 I0\r\n" }));

TEST (PrintLibTruncation, NeverWritesPastTheBufferAndAlwaysTerminates)
{
  struct {
    UINTN       Size;
    const char *Want;
    // Characters written without the terminator. Size 5 leaves room for four, and size 11 is the
    // smallest that holds all ten.
    UINTN       Count;
  } const  Cases[] = {
    { 1, "", 0 }, { 2, "a", 1 }, { 5, "abcd", 4 }, { 11, "abcdefghij", 10 }, { 12, "abcdefghij", 10 },
  };
  for (const auto &C : Cases) {
    char  Buffer[16];
    // The filler reveals stray writes: each byte from C.Size onwards must still be '#'.
    std::memset (Buffer, '#', sizeof (Buffer));
    UINTN  Count = AsciiSPrint (Buffer, C.Size, "%a", "abcdefghij");
    EXPECT_EQ (Count, C.Count) << C.Size;
    EXPECT_STREQ (Buffer, C.Want) << C.Size;
    for (UINTN Index = C.Size; Index < sizeof (Buffer); Index++) {
      ASSERT_EQ (Buffer[Index], '#') << "byte " << Index << " written with size " << C.Size;
    }
  }
  char  Untouched = '#';
  // With size 0 there is no room even for a terminator, so the single byte must stay untouched.
  EXPECT_EQ (AsciiSPrint (&Untouched, 0, "abc"), 0u);
  EXPECT_EQ (Untouched, '#');
  EXPECT_EQ (AsciiSPrint (nullptr, 10, "abc"), 0u);
}

TEST (PrintLibTruncation, PaddingAndNumbersAreCutAtTheBufferToo)
{
  char  Buffer[6];
  // Eight spaces come before the 42, so the cut at five characters falls inside the padding and no
  // digit appears.
  EXPECT_EQ (AsciiSPrint (Buffer, sizeof (Buffer), "%10d", 42), 5u);
  EXPECT_STREQ (Buffer, "     ");
  EXPECT_EQ (AsciiSPrint (Buffer, sizeof (Buffer), "%,d", 123456789), 5u);
  EXPECT_STREQ (Buffer, "123,4");
}

TEST (PrintLibTruncation, UnicodeBufferSizeIsInBytes)
{
  char16_t  Buffer[8];
  std::fill (std::begin (Buffer), std::end (Buffer), u'#');
  // 7 bytes hold three CHAR16 cells: two characters and the terminator.
  EXPECT_EQ (UnicodeSPrint (Buffer, 7, u"%d", 12345), 2u);
  EXPECT_EQ (std::u16string (Buffer), u"12");
  // Byte 6 lies within the given size, but it is only half of cell 3, so that cell must not be
  // written.
  EXPECT_EQ (Buffer[3], u'#');
}

TEST (PrintLibUnicode, FormatsIntoCharacter16Buffers)
{
  EXPECT_EQ (Unicode (u"%s=%d", u"x", -5), u"x=-5");
  EXPECT_EQ (Unicode (u"%a|%g", "asc", &kGuid), u"asc|8be4df61-93ca-11d2-aa0d-00e098032b8c");
  // 0x263A does not fit in 8 bits, so this shows that %c keeps the full CHAR16 value.
  EXPECT_EQ (Unicode (u"%c%c", (int)0x263A, (int)u'!'), std::u16string (u"\u263A!"));
  EXPECT_EQ (Unicode (u"%r\n", EFI_ABORTED), u"Aborted\r\n");

  char16_t  Wide[32];
  // Format and output widths differ here. %a and %s still describe the argument, not the format or
  // the buffer.
  UnicodeSPrintAsciiFormat (Wide, sizeof (Wide), "%a-%08X", "id", 0x1Fu);
  EXPECT_EQ (std::u16string (Wide), u"id-0000001F");

  char  Narrow[32];
  AsciiSPrintUnicodeFormat (Narrow, sizeof (Narrow), u"%s %r", u"dev", EFI_NO_MEDIA);
  EXPECT_STREQ (Narrow, "dev No Media");
}

// One row serves both widths: Want is compared directly with the CHAR8 output and widened for the
// CHAR16 output.
struct ValueCase {
  UINTN       Flags;
  INT64       Value;
  UINTN       Width;
  const char *Want;
};

TEST (PrintLibValueToString, FormatsByFlags)
{
  // The sign counts towards the width, so -12 in six places is -00012. LEFT_JUSTIFY overrides
  // PREFIX_ZERO. Hex treats the value as unsigned 64-bit, so -1 gives sixteen F digits.
  const ValueCase  Cases[] = {
    { 0, 0, 0, "0" },
    { 0, -123, 0, "-123" },
    { 0, 123, 6, "   123" },
    { LEFT_JUSTIFY, 123, 6, "123   " },
    { PREFIX_ZERO, 123, 6, "000123" },
    { PREFIX_ZERO, -12, 6, "-00012" },
    { LEFT_JUSTIFY | PREFIX_ZERO, 7, 3, "7  " },
    { COMMA_TYPE, 1234567, 0, "1,234,567" },
    { RADIX_HEX, 0xBEEF, 0, "BEEF" },
    { RADIX_HEX | PREFIX_ZERO, 0xBEEF, 8, "0000BEEF" },
    { RADIX_HEX, -1, 0, "FFFFFFFFFFFFFFFF" },
  };
  for (const auto &C : Cases) {
    char  Buffer[MAXIMUM_VALUE_CHARACTERS];
    ASSERT_EQ (AsciiValueToStringS (Buffer, sizeof (Buffer), C.Flags, C.Value, C.Width), RETURN_SUCCESS) << C.Want;
    EXPECT_STREQ (Buffer, C.Want);
    char16_t  Wide[MAXIMUM_VALUE_CHARACTERS];
    ASSERT_EQ (UnicodeValueToStringS (Wide, sizeof (Wide), C.Flags, C.Value, C.Width), RETURN_SUCCESS);
    // Building the string from a pair of char pointers widens each character by itself, which is
    // exact for ASCII text.
    EXPECT_EQ (std::u16string (Wide), std::u16string (C.Want, C.Want + std::strlen (C.Want)));
  }
}

TEST (PrintLibValueToString, RejectsBadArgumentsAndSmallBuffers)
{
  char  Buffer[8] = "keep";
  EXPECT_EQ (AsciiValueToStringS (nullptr, 8, 0, 1, 0), RETURN_INVALID_PARAMETER);
  // Commas group decimal digits only, so combining them with hex is refused; the next call passes
  // a flag bit that is not accepted.
  EXPECT_EQ (AsciiValueToStringS (Buffer, 8, COMMA_TYPE | RADIX_HEX, 1, 0), RETURN_INVALID_PARAMETER);
  EXPECT_EQ (AsciiValueToStringS (Buffer, 8, 0x100, 1, 0), RETURN_INVALID_PARAMETER);
  // The width must stay below MAXIMUM_VALUE_CHARACTERS, so the limit itself is already too large.
  EXPECT_EQ (AsciiValueToStringS (Buffer, 8, 0, 1, MAXIMUM_VALUE_CHARACTERS), RETURN_INVALID_PARAMETER);
  // Five digits and the terminator need 6 bytes. Unlike AsciiSPrint, this function refuses a short
  // buffer instead of cutting the text.
  EXPECT_EQ (AsciiValueToStringS (Buffer, 4, 0, 12345, 0), RETURN_BUFFER_TOO_SMALL);
  EXPECT_STREQ (Buffer, "keep") << "a refused call leaves the buffer alone";
  EXPECT_EQ (AsciiValueToStringS (Buffer, 6, 0, 12345, 0), RETURN_SUCCESS);
  EXPECT_STREQ (Buffer, "12345");
}

// Wraps the VA_LIST entry point, which takes no buffer, so that tests can pass plain arguments.
UINTN LengthOf (const char *Format, ...)
{
  VA_LIST  Marker;
  VA_START (Marker, Format);
  UINTN  Length = SPrintLengthAsciiFormat (Format, Marker);
  VA_END (Marker);
  return Length;
}

TEST (PrintLibLength, CountsWithoutWriting)
{
  // "abc" is 3, the colon 1, the padded number 5 and the line end 2, because \n counts as CR LF:
  // 11 in all.
  EXPECT_EQ (LengthOf ("%a:%5d\n", "abc", 1), 11u);
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ (LengthOf ("%g", &kGuid), 36u);
}

}  // namespace
