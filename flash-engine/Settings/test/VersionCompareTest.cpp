// Model and version comparison and the string helpers.
#include "SettingsTestSupport.h"

#include <ostream>

#include <cstring>

using namespace settings_test;

namespace {

// Checks model and version comparison with tables of pairs, and the string helpers with direct
// calls. The version comparers return everything in one INTN: zero for equal, a positive value for
// newer, and an error status for older or for a refusal. A row therefore asks either for an order,
// given as a Sign, or for an exact status, and ExpectResult applies the matching check. Tests of
// VersionCmp also script the BIOS verdict through CondData () and write the version format into
// the global ini record.
enum Sign { Older, Equal, Newer };

struct VerCase {
  const char *New;
  const char *Running;
  INTN Expected;  // exact status for errors; sign marker otherwise
  bool IsSign;
  Sign Want;
};

// Null texts are replaced by empty ones, because building a std::string from a null pointer is
// undefined.
void PrintTo (const VerCase &C, std::ostream *Out) { *Out << std::string (C.New ? C.New : "") + " vs " + (C.Running ? C.Running : ""); }


// Error statuses have their top bit set, so as INTN they are negative and cannot pass a check for
// a positive result.
INTN Status (EFI_STATUS S) { return (INTN)S; }

void ExpectResult (INTN Result, const VerCase &C)
{
  if (C.IsSign) {
    switch (C.Want) {
      // Older must be exactly EFI_LOAD_ERROR; accepting just any negative value would let a
      // refusal pass as "older".
      case Older: EXPECT_EQ (Result, Status (EFI_LOAD_ERROR)); break;
      case Equal: EXPECT_EQ (Result, 0); break;
      case Newer: EXPECT_GT (Result, 0); break;
    }
  } else {
    EXPECT_EQ (Result, C.Expected);
  }
}

class BiosVerCmpTest : public SettingsTest, public ::testing::WithParamInterface<VerCase> {};

TEST_P (BiosVerCmpTest, RightAlignedSegments)
{
  const VerCase &C = GetParam ();
  ExpectResult (BiosVerCmp (C.New, C.Running), C);
}

// Segments compare as if padded on the left to equal width. In "1.10" against "1.9" the last
// segments are "10" and " 9", so 1.10 is newer, although plain text order would put it first. Case
// counts: 'A' is 0x41 and 'a' is 0x61, which makes "A.1" older than "a.1".
INSTANTIATE_TEST_SUITE_P (
  Table, BiosVerCmpTest,
  ::testing::Values (
    VerCase{"1.10", "1.9", 0, true, Newer},
    VerCase{"1.9", "1.10", 0, true, Older},
    VerCase{"1.2", "1.2", 0, true, Equal},
    VerCase{"1.2.1", "1.2", 0, true, Newer},
    VerCase{"1.2", "1.2.1", 0, true, Older},
    VerCase{"A.1", "a.1", 0, true, Older},       // upper case sorts first
    VerCase{"a.1", "A.1", 0, true, Newer},
    VerCase{"1..2", "1.2", 0, true, Equal},      // empty segments vanish
    VerCase{"10", "9", 0, true, Newer},          // length before content
    VerCase{"02", "1", 0, true, Newer},
    VerCase{"R1.05", "R1.04", 0, true, Newer},
    VerCase{"", "", 0, true, Equal},
    VerCase{"...", "", 0, true, Equal}));

TEST_F (SettingsTest, BiosVerCmpRefusesVersionsTooLongForItsBuffers)
{
  // A single segment of 300 characters is too long before any padding.
  std::string Long (300, '1');
  EXPECT_EQ (BiosVerCmp (Long.c_str (), "1"), Status (EFI_VOLUME_CORRUPTED));
  // One long segment among many short ones: the padded form would not fit.
  std::string Segments;
  for (int i = 0; i < 40; i++) {
    Segments += "1.";
  }
  // The text has only 120 characters, but it holds 41 segments and the longest has 40. Padding
  // each one to that width would take 1640 characters, so a check of the input length alone would
  // not catch it.
  Segments += std::string (40, '9');
  EXPECT_EQ (BiosVerCmp (Segments.c_str (), "1"), Status (EFI_VOLUME_CORRUPTED));
}

struct FmtCase {
  const char *Format;
  const char *New;
  const char *Running;
  // Only the expected outcome is used here; the two text pointers stay null because the versions
  // come from this struct.
  VerCase Want;
};

void PrintTo (const FmtCase &C, std::ostream *Out) { *Out << std::string (C.Format) + " " + C.New + " vs " + C.Running; }


class BiosVerFmtCmpTest : public SettingsTest, public ::testing::WithParamInterface<FmtCase> {};

TEST_P (BiosVerFmtCmpTest, MaskAlignedRight)
{
  const FmtCase &C = GetParam ();
  ExpectResult (BiosVerFmtCmp (C.Format, C.New, C.Running), C.Want);
}

// Characters under X do not count, and those under D may be absent: with DDNN, "1234" equals "34".
// T ignores case where N does not. For "ab.10" against "AB.11", NN.NN says newer because 'a' sorts
// after 'A', while TT.NN treats the letters as equal and 10 against 11 makes it older. A version
// that does not fit the mask and a mask with an unknown letter give different statuses.
INSTANTIATE_TEST_SUITE_P (
  Table, BiosVerFmtCmpTest,
  ::testing::Values (
    FmtCase{"XXXX.NN.NN", "ABCD.01.03", "WXYZ.01.02", {nullptr, nullptr, 0, true, Newer}},
    FmtCase{"TT.NN", "ab.10", "AB.09", {nullptr, nullptr, 0, true, Newer}},
    FmtCase{"NN.NN", "ab.10", "AB.09", {nullptr, nullptr, 0, true, Newer}},
    FmtCase{"NN.NN", "ab.10", "AB.11", {nullptr, nullptr, 0, true, Newer}},
    FmtCase{"TT.NN", "ab.10", "AB.11", {nullptr, nullptr, 0, true, Older}},
    FmtCase{"TT.NN", "ab.10", "AB.10", {nullptr, nullptr, 0, true, Equal}},
    FmtCase{"DDNN", "1234", "34", {nullptr, nullptr, 0, true, Equal}},
    FmtCase{"DDNN", "1235", "34", {nullptr, nullptr, 0, true, Newer}},
    FmtCase{"NN", "123", "12", {nullptr, nullptr, Status (EFI_VOLUME_CORRUPTED), false, Equal}},
    FmtCase{"NNND", "12", "123", {nullptr, nullptr, Status (EFI_VOLUME_CORRUPTED), false, Equal}},
    FmtCase{"NNDD", "12", "123", {nullptr, nullptr, 0, true, Equal}},   // trailing D lets a version end early
    FmtCase{"NZN", "123", "123", {nullptr, nullptr, Status (EFI_OUT_OF_RESOURCES), false, Equal}},
    FmtCase{"ZZ", "12", "12", {nullptr, nullptr, Status (EFI_OUT_OF_RESOURCES), false, Equal}},
    FmtCase{"NN.XX", "10.99", "10.00", {nullptr, nullptr, 0, true, Equal}},
    FmtCase{"NN.NN", "09.99", "10.00", {nullptr, nullptr, 0, true, Older}}));

// CondSucceeds and Verdict matter only in rows with CheckByBios set, and Format only in rows with
// EnableFormat set.
struct VersionRuleCase {
  const char *Name;
  UINT8 CheckByBios;
  bool CondSucceeds;
  UINT8 Verdict;
  UINT8 EnableFormat;
  const char *Format;
  UINT8 AllowSame;
  const char *New;
  const char *Running;
  INTN Expected;    // exact value, or 1 for "positive"
};

void PrintTo (const VersionRuleCase &C, std::ostream *Out) { *Out << C.Name; }


class VersionCmpTest : public SettingsTest, public ::testing::WithParamInterface<VersionRuleCase> {};

TEST_P (VersionCmpTest, Rule)
{
  const VersionRuleCase &C = GetParam ();
  // Works on a copy, so the rule's settings never reach the global switch.
  FUNCTIONAL_SWITCH Switch = g_sFunctionalSwitch;
  Switch.VersionCheckByBios = C.CheckByBios;
  Switch.EnableVersionFormat = C.EnableFormat;
  Switch.AllowSameVersionUpdate = C.AllowSame;
  // VersionCmp has no parameter for the format, so it goes into the global ini record before the
  // call.
  std::strcpy (gPlatformIniSettings.VersionFormat, C.Format);
  CondData ().Succeeds = C.CondSucceeds;
  CondData ().Verdict = C.Verdict;

  INTN Result = VersionCmp (&Switch, C.New, C.Running);
  // The marker 1 cannot clash with a status, since error statuses are negative as INTN; zero and
  // errors are compared exactly.
  if (C.Expected == 1) {
    EXPECT_GT (Result, 0) << C.Name;
  } else {
    EXPECT_EQ (Result, C.Expected) << C.Name;
  }
  if (C.CheckByBios) {
    // One call carrying the whole new version shows that the BIOS was really asked, and asked
    // once. In the other rows the count must stay zero.
    EXPECT_EQ (CondData ().Calls, 1u) << C.Name;
    EXPECT_EQ (CondData ().Text, C.New) << C.Name;
  } else {
    EXPECT_EQ (CondData ().Calls, 0u) << C.Name;
  }
}

// With the BIOS deciding, verdict 0 allows and 1 refuses, and a failed call has a status of its
// own. A running version of "N/A" or an empty new one gives EFI_NOT_FOUND, even where the other
// version looks newer.
INSTANTIATE_TEST_SUITE_P (
  Table, VersionCmpTest,
  ::testing::Values (
    VersionRuleCase{"newer", 0, true, 0, 0, "", 1, "1.10", "1.9", 1},
    VersionRuleCase{"older", 0, true, 0, 0, "", 1, "1.8", "1.9", Status (EFI_LOAD_ERROR)},
    VersionRuleCase{"same allowed", 0, true, 0, 0, "", 1, "1.9", "1.9", 0},
    VersionRuleCase{"same refused", 0, true, 0, 0, "", 0, "1.9", "1.9", Status (EFI_WRITE_PROTECTED)},
    VersionRuleCase{"running N/A", 0, true, 0, 0, "", 1, "9.9", "N/A", Status (EFI_NOT_FOUND)},
    VersionRuleCase{"new empty", 0, true, 0, 0, "", 1, "", "1.0", Status (EFI_NOT_FOUND)},
    VersionRuleCase{"format newer", 0, true, 0, 1, "XX.NN", 1, "AB.02", "CD.01", 1},
    VersionRuleCase{"format fault", 0, true, 0, 1, "QQ", 1, "12", "11", Status (EFI_OUT_OF_RESOURCES)},
    VersionRuleCase{"format misfit", 0, true, 0, 1, "N", 1, "12", "11", Status (EFI_VOLUME_CORRUPTED)},
    VersionRuleCase{"bios allows", 1, true, 0, 0, "", 1, "2.0", "1.0", 1},
    VersionRuleCase{"bios refuses", 1, true, 1, 0, "", 1, "2.0", "1.0", Status (EFI_MEDIA_CHANGED)},
    VersionRuleCase{"bios unreachable", 1, false, 0, 0, "", 1, "2.0", "1.0", Status (EFI_NO_MEDIA)}));

TEST_F (SettingsTest, PlatformCmpSingleModel)
{
  FUNCTIONAL_SWITCH Switch = g_sFunctionalSwitch;
  Switch.MultiModelName = 0;
  INTN Index = 0;
  EXPECT_EQ (PlatformCmp (&Switch, "BoardA", "BoardA", &Index), EFI_SUCCESS);
  // Without a list there is no position to report, so Index receives this status instead. It
  // started at 0, which shows that it was written.
  EXPECT_EQ (Index, (INTN)EFI_LOAD_ERROR);
  EXPECT_EQ (PlatformCmp (&Switch, "BoardA", "boarda", &Index), EFI_UNSUPPORTED);
  // "BoardAB" begins with the whole of "BoardA", so a comparison of the common part alone would
  // wrongly accept it.
  EXPECT_EQ (PlatformCmp (&Switch, "BoardA", "BoardAB", &Index), EFI_UNSUPPORTED);
}

TEST_F (SettingsTest, PlatformCmpModelList)
{
  FUNCTIONAL_SWITCH Switch = g_sFunctionalSwitch;
  Switch.MultiModelName = 1;
  // Entries 1 and 4 leave gaps on purpose: empty entries are skipped, and Index reports the place
  // in the array, not a count of filled entries.
  std::strcpy (gPlatformIniSettings.PlatformName[1], "BoardB");
  std::strcpy (gPlatformIniSettings.PlatformName[4], "BoardE");
  INTN Index = 0;
  // The new image's model plays no part in list mode.
  EXPECT_EQ (PlatformCmp (&Switch, "Other", "BoardB", &Index), EFI_SUCCESS);
  EXPECT_EQ (Index, 1);
  EXPECT_EQ (PlatformCmp (&Switch, "Other", "BoardE", &Index), EFI_SUCCESS);
  EXPECT_EQ (Index, 4);
  EXPECT_EQ (PlatformCmp (&Switch, "BoardX", "BoardX", &Index), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ (Index, 4);  // last non-empty entry tried
  // With both entries emptied no name is tried, so Index must change from the 4 left by the
  // previous call to the "no entry" status.
  gPlatformIniSettings.PlatformName[1][0] = '\0';
  gPlatformIniSettings.PlatformName[4][0] = '\0';
  EXPECT_EQ (PlatformCmp (&Switch, "BoardX", "BoardX", &Index), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ (Index, (INTN)EFI_LOAD_ERROR);
}

TEST_F (SettingsTest, StringHelpers)
{
  // The helpers change text in place, so they need writable arrays, not string literals. Digits
  // and the hyphen must come through unchanged.
  char A[] = "AbC-xYz09";
  AsciiStrLower (A);
  EXPECT_STREQ (A, "abc-xyz09");

  CHAR16 W[] = u"AbC-Z";
  StrLower (W);
  EXPECT_EQ (Narrow (W), "abc-z");

  // Every matching character is removed from both ends but none from the middle, so text made only
  // of that character becomes empty. The same rows test the char and CHAR16 versions.
  struct { const char *In; char Ch; const char *Out; } Trims[] = {
    {"\"quoted\"", '"', "quoted"},
    {"\"\"\"", '"', ""},
    {"  both  ", ' ', "both"},
    {"inner\"quote", '"', "inner\"quote"},
    {"", '"', ""},
  };
  for (auto &T : Trims) {
    char Buffer[64];
    std::strcpy (Buffer, T.In);
    AsciiStrTrimChar (Buffer, T.Ch);
    EXPECT_STREQ (Buffer, T.Out) << T.In;
    std::u16string Wide16 = Wide (T.In);
    std::vector<CHAR16> WBuffer (Wide16.begin (), Wide16.end ());
    WBuffer.push_back (0);
    StrTrimChar (WBuffer.data (), (CHAR16)T.Ch);
    EXPECT_EQ (Narrow (WBuffer.data ()), T.Out) << T.In;
  }

  // One bad digit makes the whole value 0, and the x of "0x1F" counts as one. Nine digits keep the
  // low 32 bits: 123456789 gives 0x23456789.
  struct { const char16_t *In; UINT32 Out; } Hex[] = {
    {u"1F", 0x1F}, {u"1f", 0x1F}, {u"1G", 0}, {u"0x1F", 0}, {u"", 0}, {u"FFFFFFFF", 0xFFFFFFFF},
    {u"123456789", 0x23456789},
  };
  for (auto &H : Hex) {
    std::u16string Copy (H.In);
    std::vector<CHAR16> Buffer (Copy.begin (), Copy.end ());
    Buffer.push_back (0);
    // Starts from a value no row expects, so a 0 for bad input must have been written by the call.
    UINT32 Value = 0xDEAD;
    StrHexDigitsToUint32 (Buffer.data (), &Value);
    EXPECT_EQ (Value, H.Out);
  }
}

TEST_F (SettingsTest, TokenisersKeepTheirOwnPositions)
{
  // Passing null continues the previous text, so these arrays must stay alive between calls.
  // Leading and doubled separators yield no empty tokens: ",,a,b,,c" gives a, b, c and then null.
  // The calls are interleaved so that a position shared by the two tokenisers would show up.
  char Ascii[] = ",,a,b,,c";
  CHAR16 Unicode[] = u"  x y ";
  EXPECT_STREQ (AsciiNextToken (Ascii, ","), "a");
  EXPECT_EQ (Narrow (StrNextToken (Unicode, u" ")), "x");
  EXPECT_STREQ (AsciiNextToken (nullptr, ","), "b");
  EXPECT_EQ (Narrow (StrNextToken (nullptr, u" ")), "y");
  EXPECT_STREQ (AsciiNextToken (nullptr, ","), "c");
  EXPECT_EQ (AsciiNextToken (nullptr, ","), nullptr);
  EXPECT_EQ (StrNextToken (nullptr, u" "), nullptr);
  // A pass of the command-line tokeniser never moves these.
  char Again[] = "p.q";
  EXPECT_STREQ (AsciiNextToken (Again, "."), "p");
  CHAR16 Line[] = u"-a -b";
  EXPECT_EQ (Narrow (StrTokenize (Line, u" ")), "-a");
  EXPECT_STREQ (AsciiNextToken (nullptr, "."), "q");
  EXPECT_EQ (Narrow (StrTokenize (nullptr, u" ")), "-b");
}

}  // namespace
