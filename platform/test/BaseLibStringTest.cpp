// BaseLib strings: the bounded *S forms, comparisons, searching, number
// parsing and the CHAR8/CHAR16 conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <Library/BaseLib.h>

namespace {

// Checks the BaseLib string functions by both outcomes a caller sees: the returned status and what
// the destination or output pointers hold afterwards. Copies, comparisons and number parsing run
// from tables, one struct per table, while the remaining tests are short call sequences in which a
// later step may rely on the text an earlier one left behind. Comparison and parsing cases are
// written once as narrow text and widened in the loop, so the CHAR8 and CHAR16 forms are held to
// the same results.
struct CopyCase {
  const char    *Source;
  UINTN         DestMax;
  UINTN         Length;      // MAX_UINTN: the unbounded form
  RETURN_STATUS Status;
  const char    *Result;     // destination after the call ("keep" = untouched)
};

TEST (BaseLibStrings, AsciiCopyFormsCheckRoomAndTerminate)
{
  // Room includes the terminator: "abc" needs 4, so 3 is too small. With a length, only the
  // characters copied count: 3 out of "abcdef" fit in 4, while 4 would need 5.
  const CopyCase  Cases[] = {
    { "abc", 4, MAX_UINTN, RETURN_SUCCESS, "abc" },
    { "abc", 3, MAX_UINTN, RETURN_BUFFER_TOO_SMALL, "keep" },
    { "", 1, MAX_UINTN, RETURN_SUCCESS, "" },
    { "abc", 0, MAX_UINTN, RETURN_INVALID_PARAMETER, "keep" },
    { "abc", ASCII_RSIZE_MAX + 1, MAX_UINTN, RETURN_INVALID_PARAMETER, "keep" },
    { "abcdef", 4, 3, RETURN_SUCCESS, "abc" },
    { "abcdef", 4, 4, RETURN_BUFFER_TOO_SMALL, "keep" },
    { "ab", 8, 5, RETURN_SUCCESS, "ab" },
    { "abcdef", 8, 0, RETURN_SUCCESS, "" },
  };
  for (const auto &C : Cases) {
    // Refilled for each case, so a surviving "keep" proves that a refused call wrote nothing. The
    // array is far smaller than ASCII_RSIZE_MAX + 1, so that row relies on the size being refused
    // before any write.
    char  Dest[16] = "keep";
    RETURN_STATUS  Status = (C.Length == MAX_UINTN) ? AsciiStrCpyS (Dest, C.DestMax, C.Source)
                                                    : AsciiStrnCpyS (Dest, C.DestMax, C.Source, C.Length);
    EXPECT_EQ (Status, C.Status) << C.Source << " into " << C.DestMax;
    EXPECT_STREQ (Dest, C.Result) << C.Source << " into " << C.DestMax;
  }
}

TEST (BaseLibStrings, CopyRefusesNullAndOverlap)
{
  char  Buffer[16] = "overlap";
  EXPECT_EQ (AsciiStrCpyS (nullptr, 4, "a"), RETURN_INVALID_PARAMETER);
  EXPECT_EQ (AsciiStrCpyS (Buffer, 4, nullptr), RETURN_INVALID_PARAMETER);
  // The source occupies bytes 0 to 7 with its terminator and the destination starts at byte 2, so
  // copying would overwrite text still to be read.
  EXPECT_EQ (AsciiStrCpyS (Buffer + 2, 10, Buffer), RETURN_ACCESS_DENIED);
  EXPECT_STREQ (Buffer, "overlap");
  char16_t  Wide[8] = u"xyz";
  EXPECT_EQ (StrCpyS (Wide + 1, 6, Wide), RETURN_ACCESS_DENIED);
}

TEST (BaseLibStrings, UnicodeCopyAndCatWorkInCharacters)
{
  // Sizes passed to the wide forms count characters, not bytes: this array holds five plus the
  // terminator.
  char16_t  Dest[6] = u"";
  EXPECT_EQ (StrCpyS (Dest, 6, u"ab"), RETURN_SUCCESS);
  EXPECT_EQ (StrCatS (Dest, 6, u"cd"), RETURN_SUCCESS);
  EXPECT_EQ (std::u16string (Dest), u"abcd");
  // Four characters present, two more and the terminator make 7, over the limit of 6. Adding one
  // character, as below, makes exactly 6.
  EXPECT_EQ (StrCatS (Dest, 6, u"ef"), RETURN_BUFFER_TOO_SMALL);
  EXPECT_EQ (std::u16string (Dest), u"abcd");
  EXPECT_EQ (StrCatS (Dest, 6, u"e"), RETURN_SUCCESS);
  EXPECT_EQ (std::u16string (Dest), u"abcde");
  // Appending zero characters succeeds even though Dest is already full.
  EXPECT_EQ (StrnCatS (Dest, 6, u"zz", 0), RETURN_SUCCESS);
  EXPECT_EQ (StrnCpyS (Dest, 6, u"123456", 2), RETURN_SUCCESS);
  EXPECT_EQ (std::u16string (Dest), u"12");
  EXPECT_EQ (StrLen (u"hello"), 5u);
  // StrSize counts bytes with the terminator: (5 + 1) * 2 = 12.
  EXPECT_EQ (StrSize (u"hello"), 12u);
}

TEST (BaseLibStrings, CatRejectsUnterminatedDestination)
{
  char  Dest[4] = { 'a', 'b', 'c', 'd' };
  // No terminator lies within the four characters, so there is no end to append at. This has its
  // own status, distinct from a lack of room.
  EXPECT_EQ (AsciiStrCatS (Dest, 4, "x"), RETURN_BAD_BUFFER_SIZE);
  char  Ok[8] = "ab";
  EXPECT_EQ (AsciiStrnCatS (Ok, 8, "cdefgh", 3), RETURN_SUCCESS);
  EXPECT_STREQ (Ok, "abcde");
}

TEST (BaseLibStrings, BoundedLengths)
{
  EXPECT_EQ (AsciiStrnLenS ("abcdef", 3), 3u);
  EXPECT_EQ (AsciiStrnLenS ("ab", 10), 2u);
  EXPECT_EQ (AsciiStrnLenS (nullptr, 10), 0u);
  EXPECT_EQ (AsciiStrnLenS ("ab", 0), 0u);
  EXPECT_EQ (StrnLenS (u"abcdef", 4), 4u);
  EXPECT_EQ (StrnSizeS (u"ab", 10), 6u);
  // No terminator is found within 2 characters, so the size is the bound plus one. A result above
  // the bound tells the caller that the string was not terminated in range.
  EXPECT_EQ (AsciiStrnSizeS ("abc", 2), 3u);
}

struct CompareCase {
  const char *A;
  const char *B;
  UINTN      Length;
  int        Sign;        // sign of StrCmp / StrnCmp
  int        FoldedSign;  // sign of AsciiStriCmp / AsciiStrniCmp
};

// Reduces a result to -1, 0 or 1, so the table depends on the direction of a difference and not on
// its size.
int Sign (INTN Value) { return (Value > 0) - (Value < 0); }

TEST (BaseLibStrings, ComparisonsExactAndCaseFolded)
{
  const CompareCase  Cases[] = {
    { "abc", "abc", 3, 0, 0 },
    { "abc", "abd", 3, -1, -1 },
    { "abd", "abc", 3, 1, 1 },
    { "ab", "abc", 3, -1, -1 },
    { "abc", "ABC", 3, 1, 0 },
    { "abcX", "abcY", 3, 0, 0 },
    { "Setup", "SETUP", 5, 1, 0 },
    { "\xE9", "a", 1, 1, 1 },   // bytes compare unsigned
  };
  for (const auto &C : Cases) {
    std::u16string  WideA (C.A, C.A + std::strlen (C.A));
    std::u16string  WideB (C.B, C.B + std::strlen (C.B));
    // Where char is signed, 0xE9 widens to 0xFFE9. Going through unsigned char brings it back to
    // 0x00E9.
    for (auto &Ch : WideA) { Ch = (char16_t)(unsigned char)Ch; }
    for (auto &Ch : WideB) { Ch = (char16_t)(unsigned char)Ch; }
    EXPECT_EQ (Sign (AsciiStrnCmp (C.A, C.B, C.Length)), C.Sign) << C.A << " vs " << C.B;
    EXPECT_EQ (Sign (StrnCmp (WideA.c_str (), WideB.c_str (), C.Length)), C.Sign) << C.A << " vs " << C.B;
    EXPECT_EQ (Sign (AsciiStrniCmp (C.A, C.B, C.Length)), C.FoldedSign) << C.A << " vs " << C.B;
    // The unbounded forms see the whole strings, so they share the expected sign only when Length
    // cuts nothing off. "abcX" and "abcY" match for 3 characters but differ as a whole.
    if (std::strlen (C.A) <= C.Length && std::strlen (C.B) <= C.Length) {
      EXPECT_EQ (Sign (AsciiStrCmp (C.A, C.B)), C.Sign);
      EXPECT_EQ (Sign (StrCmp (WideA.c_str (), WideB.c_str ())), C.Sign);
      EXPECT_EQ (Sign (AsciiStriCmp (C.A, C.B)), C.FoldedSign);
    }
  }
  EXPECT_EQ (AsciiStrnCmp ("abc", "xyz", 0), 0);
}

TEST (BaseLibStrings, SearchAndCase)
{
  const char  *Text = "flash engine protocol";
  EXPECT_EQ (AsciiStrStr (Text, "engine"), Text + 6);
  EXPECT_EQ (AsciiStrStr (Text, "enginex"), nullptr);
  EXPECT_EQ (AsciiStrStr (Text, ""), Text);
  const char16_t  *Wide = u"\\EFI\\BOOT\\BOOTX64.EFI";
  // "\EFI\BOOT\" is 10 characters long. The search is case-sensitive, so "boot" is not found.
  EXPECT_EQ (StrStr (Wide, u"BOOTX64"), Wide + 10);
  EXPECT_EQ (StrStr (Wide, u"boot"), nullptr);
  EXPECT_EQ (AsciiCharToUpper ('q'), 'Q');
  EXPECT_EQ (AsciiCharToUpper ('1'), '1');
  EXPECT_EQ (CharToUpper (u'z'), u'Z');
}

// Consumed is how far the end pointer moves from the start of Text, counting leading blanks and a
// hex prefix. Value is checked on overflow as well.
struct NumberCase {
  const char    *Text;
  bool          Hex;
  UINT64        Value;
  RETURN_STATUS Status;
  UINTN         Consumed;
};

TEST (BaseLibStrings, NumberParsingSkipsBlanksAcceptsHexPrefixAndReportsOverflow)
{
  // In "  \t42abc" three blanks and two digits make 5. On overflow the end pointer stays at the
  // digit that no longer fits, hence 19 of 20 decimal digits and 16 of 17 hex digits. An x without
  // a leading 0 is no prefix, so "x12" consumes nothing.
  const NumberCase  Cases[] = {
    { "0", false, 0, RETURN_SUCCESS, 1 },
    { "  \t42abc", false, 42, RETURN_SUCCESS, 5 },
    { "007", false, 7, RETURN_SUCCESS, 3 },
    { "18446744073709551615", false, MAX_UINT64, RETURN_SUCCESS, 20 },
    { "18446744073709551616", false, MAX_UINT64, RETURN_UNSUPPORTED, 19 },
    { "ff", true, 0xFF, RETURN_SUCCESS, 2 },
    { "0x1F", true, 0x1F, RETURN_SUCCESS, 4 },
    { "0X1f", true, 0x1F, RETURN_SUCCESS, 4 },
    { " DEADbeef", true, 0xDEADBEEF, RETURN_SUCCESS, 9 },
    { "x12", true, 0, RETURN_SUCCESS, 0 },
    { "FFFFFFFFFFFFFFFF", true, MAX_UINT64, RETURN_SUCCESS, 16 },
    { "10000000000000000", true, MAX_UINT64, RETURN_UNSUPPORTED, 16 },
    { "zz", true, 0, RETURN_SUCCESS, 0 },
  };
  for (const auto &C : Cases) {
    // A nonzero start value shows that the parser stores a result even when it finds no digits.
    UINT64  Value = 12345;
    CHAR8   *End  = nullptr;
    RETURN_STATUS  Status = C.Hex ? AsciiStrHexToUint64S (C.Text, &End, &Value)
                                  : AsciiStrDecimalToUint64S (C.Text, &End, &Value);
    EXPECT_EQ (Status, C.Status) << C.Text;
    EXPECT_EQ (Value, C.Value) << C.Text;
    EXPECT_EQ ((UINTN)(End - C.Text), C.Consumed) << C.Text;
    // The forms without a status return the same value, so on overflow they give MAX_UINT64 and
    // the caller cannot tell it from a real maximum.
    EXPECT_EQ (C.Hex ? AsciiStrHexToUint64 (C.Text) : AsciiStrDecimalToUint64 (C.Text), C.Value) << C.Text;

    // The texts are plain ASCII, so widening needs no unsigned step here.
    std::u16string  Wide (C.Text, C.Text + std::strlen (C.Text));
    CHAR16          *WideEnd = nullptr;
    UINT64          WideValue = 0;
    EXPECT_EQ (C.Hex ? StrHexToUint64S (Wide.c_str (), &WideEnd, &WideValue)
                     : StrDecimalToUint64S (Wide.c_str (), &WideEnd, &WideValue), C.Status) << C.Text;
    EXPECT_EQ (WideValue, C.Value) << C.Text;
    EXPECT_EQ ((UINTN)(WideEnd - Wide.c_str ()), C.Consumed) << C.Text;
  }
  EXPECT_EQ (AsciiStrDecimalToUintn ("99"), 99u);
  EXPECT_EQ (StrHexToUintn (u"0x10"), 16u);
  EXPECT_EQ (StrDecimalToUintn (u"12"), 12u);
  EXPECT_EQ (AsciiStrHexToUintn ("a"), 10u);
  UINTN  Unused;
  EXPECT_EQ (AsciiStrDecimalToUintnS (nullptr, nullptr, &Unused), RETURN_INVALID_PARAMETER);
}

TEST (BaseLibStrings, ConversionsRefuseCharactersWithoutAnAsciiForm)
{
  char  Narrow[8] = "keep";
  EXPECT_EQ (UnicodeStrToAsciiStrS (u"abc", Narrow, 8), RETURN_SUCCESS);
  EXPECT_STREQ (Narrow, "abc");
  // The character without an ASCII form comes after a convertible one, yet the old text stays
  // whole and is not cut to "a".
  EXPECT_EQ (UnicodeStrToAsciiStrS (u"a\u263Ab", Narrow, 8), RETURN_INVALID_PARAMETER);
  EXPECT_STREQ (Narrow, "abc") << "nothing written on refusal";
  // Eight characters and the terminator need 9.
  EXPECT_EQ (UnicodeStrToAsciiStrS (u"abcdefgh", Narrow, 8), RETURN_BUFFER_TOO_SMALL);
  UINTN  Length = 0;
  // The limit of 3 applies to the source, so the long string now fits. Length receives the
  // characters converted, without the terminator.
  EXPECT_EQ (UnicodeStrnToAsciiStrS (u"abcdefgh", 3, Narrow, 8, &Length), RETURN_SUCCESS);
  EXPECT_STREQ (Narrow, "abc");
  EXPECT_EQ (Length, 3u);

  char16_t  Wide[8] = u"";
  EXPECT_EQ (AsciiStrToUnicodeStrS ("Setup", Wide, 8), RETURN_SUCCESS);
  EXPECT_EQ (std::u16string (Wide), u"Setup");
  EXPECT_EQ (AsciiStrToUnicodeStrS ("\xE9", Wide, 8), RETURN_SUCCESS);
  EXPECT_EQ (Wide[0], u'\u00E9') << "bytes widen without sign extension";
  EXPECT_EQ (AsciiStrToUnicodeStrS ("12345678", Wide, 8), RETURN_BUFFER_TOO_SMALL);
  EXPECT_EQ (AsciiStrToUnicodeStrS ("x", Wide, 0), RETURN_INVALID_PARAMETER);
}

}  // namespace
