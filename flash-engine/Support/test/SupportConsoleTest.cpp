// The banner, the password line input and the hex dump.
#include "SupportTestSupport.h"

namespace support_test {
namespace {

// Expected is the whole screen output, so an empty string means that nothing at all may be
// printed.
struct BannerCase {
  const char *Name;
  BOOLEAN WithBuild;
  UINT8 Summarize;
  UINT8 Hide;
  std::string Expected;
};

class BannerTest : public SupportTest, public ::testing::WithParamInterface<BannerCase> {};

TEST_P (BannerTest, Forms)
{
  const auto &C = GetParam ();
  g_sFunctionalSwitch.SummarizeDisplay = C.Summarize;
  g_sFunctionalSwitch.HideBannerInfo   = C.Hide;
  ShowBanner (C.WithBuild);
  EXPECT_EQ (Screen (), C.Expected);
}

// The build number adds ".00" to the version. In "Summarized" it is requested too, which shows
// that the summary setting suppresses the banner whatever WithBuild says.
INSTANTIATE_TEST_SUITE_P (
  Forms, BannerTest,
  ::testing::Values (
    BannerCase { "Short", FALSE, 0, 0,
                 "\r\n\r\n          Tamrik V5NFFT (Flash Firmware Tool) Version (Vqt) 200.00.00.05\r\n\r\n\r\n\r\n" },
    BannerCase { "WithBuildNumber", TRUE, 0, 0,
                 "\r\n\r\n          Tamrik V5NFFT (Flash Firmware Tool) Version (Vqt) 200.00.00.05.00\r\n\r\n\r\n\r\n" },
    BannerCase { "Summarized", TRUE, 1, 0, "" },
    BannerCase { "Hidden", FALSE, 0, 1, "" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// ---------------------------------------------------------------------------
// Line input
// ---------------------------------------------------------------------------

EFI_INPUT_KEY Char (CHAR16 C) { return EFI_INPUT_KEY { 0, C }; }
// A key with only a scan code, such as an arrow; its character is 0.
EFI_INPUT_KEY Scan (UINT16 S) { return EFI_INPUT_KEY { S, 0 }; }

// Echo is the exact console output. It holds one star for each accepted character and never the
// character itself.
struct LineCase {
  const char *Name;
  std::vector<EFI_INPUT_KEY> Keys;
  // Characters the line may hold, without its terminator.
  UINTN MaxCount;
  std::u16string Line;
  std::string Echo;
};

class ReadLineTest : public SupportTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P (ReadLineTest, KeysMakeTheLine)
{
  const auto &C = GetParam ();
  for (const auto &K : C.Keys) {
    World.Keys.push_back (K);
  }
  // One element more than MaxCount, for the terminator. The comparison below reads up to that
  // terminator.
  std::vector<CHAR16> Buffer (C.MaxCount + 1, 0);
  ReadLine (Buffer.data (), C.MaxCount);
  EXPECT_EQ (std::u16string (Buffer.data ()), C.Line);
  EXPECT_EQ (Screen (), C.Echo);
}

// BackspaceAndLeftArrowRemove in steps: "a" and "b" print two stars, backspace prints "\b \b" and
// leaves "a", "c" prints a star, and scan code 0x04 removes it in the same way. In
// CharactersBeyondTheLimitAreIgnored the "4" is neither stored nor echoed. The last case has no
// carriage return: the line ends by itself and keeps what was typed.
INSTANTIATE_TEST_SUITE_P (
  Keys, ReadLineTest,
  ::testing::Values (
    LineCase { "Typed", { Char ('a'), Char ('B'), Char ('3'), Char (0x0D) }, 8, u"aB3", "***" },
    LineCase { "BackspaceOnEmptyLinePrintsNothing", { Char (0x08), Scan (0x04), Char ('x'), Char (0x0D) }, 8, u"x", "*" },
    LineCase { "BackspaceAndLeftArrowRemove", { Char ('a'), Char ('b'), Char (0x08), Char ('c'), Scan (0x04), Char (0x0D) }, 8,
               u"a", "**\b \b*\b \b" },
    LineCase { "KeysWithAScanCodeAreIgnored", { Scan (0x01), Char ('q'), Scan (0x17), Char (0x0D) }, 8, u"q", "*" },
    LineCase { "CharactersBeyondTheLimitAreIgnored", { Char ('1'), Char ('2'), Char ('3'), Char ('4'), Char (0x0D) }, 3,
               u"123", "***" },
    LineCase { "NoKeyEndsTheLineAfterTheWait", { Char ('z') }, 8, u"z", "*" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// ---------------------------------------------------------------------------
// Hex dump
// ---------------------------------------------------------------------------

TEST_F (SupportTest, HexDumpOfTwentyBytes)
{
  // The dump is read back from the log file, so the log must be open at its level before
  // DumpHexBuffer is called.
  StartLog ();
  // Twenty bytes make one full row of 16 and a second row of 4, which covers the short last row.
  std::vector<uint8_t> Data (20);
  for (size_t I = 0; I < Data.size (); I++) {
    Data[I] = static_cast<uint8_t> (I);
  }
  DumpHexBuffer (Data.data (), Data.size ());
  std::string Log = LogLf ();
  EXPECT_NE (Log.find ("0000:  00 01 02 03 04 05 06 07-08 09 0A 0B 0C 0D 0E 0F     ................\n"), std::string::npos)
    << Log;
  // The hex column is 48 wide whatever the number of bytes.
  const std::string Second = "0010:  " + std::string ("10 11 12 13 ") + std::string (36, ' ') + "    ....\n";
  // Four bytes take 12 characters and 36 spaces fill the column up to 48, so the text part starts
  // at the same place as in a full row.
  EXPECT_NE (Log.find (Second), std::string::npos) << Log;
}

TEST_F (SupportTest, HexDumpShowsPrintableBytesUpToLowerZ)
{
  StartLog ();
  // "z" (7A) is the last byte shown as itself. "{" (7B) and "~" (7E) become dots although they are
  // printable ASCII, a space stays a space, and 1F is a dot again. The expected text is therefore
  // "Az.. .".
  const std::string Data = "Az{~ \x1f";
  DumpHexBuffer (Data.data (), Data.size ());
  EXPECT_NE (LogLf ().find ("41 7A 7B 7E 20 1F"), std::string::npos);
  EXPECT_NE (LogLf ().find ("    Az.. .\n"), std::string::npos) << LogLf ();
}

}  // namespace
}  // namespace support_test
