// The BIOS's command filter, the usage text, the power status and the block
// flag helpers.
#include "SettingsTestSupport.h"

#include <ostream>

#include <cstring>
#include <functional>

using namespace settings_test;

namespace {

// One command line run against one bitmap. Refused is compared only when Permitted is false.
struct ArgvFilterCase {
  const char *Name;
  std::vector<UINT8> Bitmap;
  std::string CommandText;
  bool Permitted;
  std::string Refused;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of a raw byte
// dump.
void PrintTo (const ArgvFilterCase &C, std::ostream *Out) { *Out << C.Name; }


class ArgvFilterTest : public SettingsTest, public ::testing::WithParamInterface<ArgvFilterCase> {};

TEST_P (ArgvFilterTest, Decides)
{
  const ArgvFilterCase &C = GetParam ();
  std::u16string Text = Wide (C.CommandText);
  // The filter takes a non-const pointer, so it gets a terminated copy, which is compared with the
  // original text at the end.
  std::vector<CHAR16> Buffer (Text.begin (), Text.end ());
  Buffer.push_back (0);
  CHAR16 Refused[FILTER_REFUSED_OPTION_CHARS];
  std::memset (Refused, 0, sizeof (Refused));
  std::vector<UINT8> Bitmap = C.Bitmap;
  // An empty vector is passed as a null pointer, which is how the table below expresses having no
  // bitmap.
  BOOLEAN Result = ChkFilterTblArgv (Bitmap.empty () ? nullptr : Bitmap.data (), (UINT32)Bitmap.size (), Buffer.data (),
                                     Refused);
  EXPECT_EQ (Result != 0, C.Permitted) << C.Name;
  if (!C.Permitted) {
    EXPECT_EQ (Narrow (Refused), C.Refused) << C.Name;
  }
  // The caller's text is left as it was.
  EXPECT_EQ (Narrow (Buffer.data ()), C.CommandText) << C.Name;
}

// Ten bytes give 80 positions, all permitted.
const std::vector<UINT8> AllSet (10, 0xFF);

// Permits everything except one position: Without (6, 0) turns byte 6 into 0xFE. Bits count from
// the least significant one.
std::vector<UINT8> Without (UINT8 Byte, UINT8 Bit)
{
  std::vector<UINT8> B = AllSet;
  B[Byte] &= (UINT8)~(1u << Bit);
  return B;
}

// Refusal has three sources here: a cleared bit, a position beyond the end of the bitmap, and an
// option that stays refused with every bit set, such as -v or -rt. The reported text keeps the
// slash, case and value the user typed, cut to 11 characters.
INSTANTIATE_TEST_SUITE_P (
  Table, ArgvFilterTest,
  ::testing::Values (
    ArgvFilterCase{"no bitmap permits everything", {}, " -v -rt:3,100 -x -anything", true, ""},
    ArgvFilterCase{"listed options with all bits", AllSet, " -all /B -FT:1A -edt03:file.bin -n", true, ""},
    ArgvFilterCase{"unlisted option refused", AllSet, " -all -v", false, "-v"},
    ArgvFilterCase{"retry option refused", AllSet, " -rt:3,100", false, "-rt:3,100"},
    ArgvFilterCase{"one byte refuses -fn", {0xFF}, " -all -fn", false, "-fn"},
    ArgvFilterCase{"cleared bit refuses", Without (0, 0), " /ALL", false, "/ALL"},
    ArgvFilterCase{"third option refused", Without (7, 2), " -n -r -s", false, "-s"},
    ArgvFilterCase{"-h and -? share a position (h)", Without (6, 0), " -h", false, "-h"},
    ArgvFilterCase{"-h and -? share a position (?)", Without (6, 0), " /?", false, "/?"},
    ArgvFilterCase{"refused text cut to 11", AllSet, " -VeryLongUnknownOption", false, "-VeryLongUn"},
    ArgvFilterCase{"ft value ignored", Without (1, 1), " -ft:12", false, "-ft:12"},
    ArgvFilterCase{"edt of any number", Without (1, 4), " -edt0Af:x", false, "-edt0Af:x"},
    ArgvFilterCase{"long value after colon still matched", AllSet, " -e:" + std::string (300, '1'), true, ""},
    ArgvFilterCase{"long token refused", AllSet, " -" + std::string (200, 'a'), false, "-aaaaaaaaaa"},
    ArgvFilterCase{"empty command text", AllSet, "", true, ""}));

TEST_F (SettingsTest, IniFilterWithOneByteBitmap)
{
  LoadIniText ("[ForceFlash]\nALL=1\nBB_PEI=1\nType#06=1\nType#11=1\nType#10=1\n[SecurityFlashFactoryUpdate]\nUpdateNvStorage=1\n"
               "[Platform_Check]\nFlag=1\n[PlatformVersion]\nFlag=1\n[FlashComplete]\nAction=0\n[UpdateEC]\nProgress_Bar=0\n");
  // Proves that the load really set this type; otherwise the zero expected after the filter would
  // show nothing.
  ASSERT_EQ (g_sFunctionalSwitch.FlashType[0x06], 1);
  UINT8 Bitmap[1] = {0xFF};
  EXPECT_TRUE (ChkFilterTblIni (Bitmap, 1, &g_sFunctionalSwitch, &gPlatformIniSettings));
  // Byte 0 permitted: flash-all and the first area types stay.
  EXPECT_EQ (g_sFunctionalSwitch.FlashAll, 1);
  EXPECT_EQ (g_sFunctionalSwitch.FlashType[0x00], 1);
  // Byte 1 and beyond are not in the bitmap: their features fall back.
  EXPECT_EQ (g_sFunctionalSwitch.FlashType[0x10], 0);
  EXPECT_EQ (g_sFunctionalSwitch.FlashType[0x06], 0);
  EXPECT_EQ (g_sFunctionalSwitch.FlashType[0x11], 0);
  EXPECT_FALSE (gPlatformIniSettings.UpdateNvStorage);
  // The refused features do not all fall back to 0. The platform check goes from 1 to 3 and the
  // completion action from 0 to 2, so a new row needs its own fallback value here.
  EXPECT_EQ (gPlatformIniSettings.PlatformCheckFlag, 3);
  EXPECT_EQ (gPlatformIniSettings.PlatformVersionFlag, 0);
  EXPECT_EQ (gPlatformIniSettings.FlashCompleteAction, 2);
  EXPECT_TRUE (gPlatformIniSettings.EcProgressBar);
  // The ini text sets neither this flag nor the override action, yet both must hold their fallback
  // values after the filter.
  EXPECT_EQ (gPlatformIniSettings.BiosVersionCheckFlag, 2);
  EXPECT_EQ (gPlatformIniSettings.SecureOverrideAction, 1);
}

TEST_F (SettingsTest, IniFilterPermittedRowsChangeNothing)
{
  LoadIniText ("[Platform_Check]\nFlag=1\n[ForceFlash]\nType#20=1\n");
  std::vector<UINT8> Bitmap (10, 0xFF);
  // Both snapshots are taken after the load, so the byte-wise comparisons below show only what the
  // filter itself changed.
  FUNCTIONAL_SWITCH Before = g_sFunctionalSwitch;
  PLATFORM_INI_SETTINGS SettingsBefore = gPlatformIniSettings;
  EXPECT_TRUE (ChkFilterTblIni (Bitmap.data (), (UINT32)Bitmap.size (), &g_sFunctionalSwitch, &gPlatformIniSettings));
  EXPECT_EQ (std::memcmp (&Before, &g_sFunctionalSwitch, sizeof (Before)), 0);
  EXPECT_EQ (std::memcmp (&SettingsBefore, &gPlatformIniSettings, sizeof (SettingsBefore)), 0);
  // No bitmap at all changes nothing either.
  EXPECT_TRUE (ChkFilterTblIni (nullptr, 0, &g_sFunctionalSwitch, &gPlatformIniSettings));
  EXPECT_EQ (gPlatformIniSettings.PlatformCheckFlag, 1);
}

// Ties single bitmap positions to the settings they control. Each row arranges values that differ
// from the fallback, clears just its own bit and then checks the result.
TEST_F (SettingsTest, IniFilterByPosition)
{
  struct Row {
    UINT8 Byte, Bit;
    std::function<void ()> Arrange;
    std::function<void ()> Check;
  };
  // Some rows also check a neighbour that must survive: byte 2 bit 2 clears ME but leaves Bios,
  // and byte 1 bit 1 clears type 0x20 but leaves 0x0F.
  std::vector<Row> Rows = {
    {5, 2, [] { gPlatformIniSettings.PlatformCheckFlag = 1; gPlatformIniSettings.PlatformVersionFlag = 1; },
     [] { EXPECT_EQ (gPlatformIniSettings.PlatformCheckFlag, 3); EXPECT_EQ (gPlatformIniSettings.PlatformVersionFlag, 0); }},
    {5, 3, [] { gPlatformIniSettings.BiosVersionCheckFlag = 0; gPlatformIniSettings.CheckByBios = 1; gPlatformIniSettings.BIOSVFEnable = 1; },
     [] { EXPECT_EQ (gPlatformIniSettings.BiosVersionCheckFlag, 2); EXPECT_FALSE (gPlatformIniSettings.CheckByBios); EXPECT_FALSE (gPlatformIniSettings.BIOSVFEnable); }},
    {5, 0, [] { gPlatformIniSettings.BatteryCheck = 1; }, [] { EXPECT_EQ (gPlatformIniSettings.BatteryCheck, 0); }},
    {5, 1, [] { gPlatformIniSettings.AcFlag = 0; }, [] { EXPECT_EQ (gPlatformIniSettings.AcFlag, 1); }},
    {7, 4, [] { gPlatformIniSettings.EnableFlashSecureBIOSOverride = 1; gPlatformIniSettings.SecureOverrideAction = 3; },
     [] { EXPECT_FALSE (gPlatformIniSettings.EnableFlashSecureBIOSOverride); EXPECT_EQ (gPlatformIniSettings.SecureOverrideAction, 1); }},
    {4, 7, [] { gPlatformIniSettings.SkipSecureBootProtectionCheck = 1; }, [] { EXPECT_FALSE (gPlatformIniSettings.SkipSecureBootProtectionCheck); }},
    {2, 5, [] { g_sFunctionalSwitch.SkipRegionCheck = 1; }, [] { EXPECT_EQ (g_sFunctionalSwitch.SkipRegionCheck, 0); }},
    {2, 2, [] { g_sFunctionalSwitch.ME = 1; g_sFunctionalSwitch.Bios = 1; },
     [] { EXPECT_EQ (g_sFunctionalSwitch.ME, 0); EXPECT_EQ (g_sFunctionalSwitch.Bios, 1); }},
    {3, 3, [] { gPlatformIniSettings.EcProgressBar = 0; }, [] { EXPECT_TRUE (gPlatformIniSettings.EcProgressBar); }},
    {1, 1, [] { g_sFunctionalSwitch.FlashType[0x20] = 1; g_sFunctionalSwitch.FlashType[0x0F] = 1; },
     [] { EXPECT_EQ (g_sFunctionalSwitch.FlashType[0x20], 0); EXPECT_EQ (g_sFunctionalSwitch.FlashType[0x0F], 1); }},
  };
  for (auto &R : Rows) {
    // Both globals are reset before Arrange, so a row sees nothing of the previous one; resetting
    // after it would wipe the arranged values.
    SetIniDefaults ();
    InitialFunctionalSwitch (TRUE);
    R.Arrange ();
    std::vector<UINT8> Bitmap (10, 0xFF);
    // For byte 5 bit 2 the mask is 0xFB, which leaves the other seven positions of that byte
    // permitted.
    Bitmap[R.Byte] &= (UINT8)~(1u << R.Bit);
    // The casts to int matter because a UINT8 would be streamed as a character.
    SCOPED_TRACE (testing::Message () << "byte " << int (R.Byte) << " bit " << int (R.Bit));
    ChkFilterTblIni (Bitmap.data (), (UINT32)Bitmap.size (), &g_sFunctionalSwitch, &gPlatformIniSettings);
    R.Check ();
  }
}

TEST_F (SettingsTest, UsageWithoutBitmapPrintsEveryRow)
{
  // Three keys are queued and one must be left, so exactly two page breaks are expected. By the
  // counting rule noted below, the 61 rows split into pages of 19, 23 and 19.
  for (int i = 0; i < 3; i++) {
    World.Keys.push_back ({0, u' '});
  }
  DisplayUsage (nullptr, 0);
  const std::string Out = ConsoleText ();
  size_t Rows = 0;
  for (size_t i = 0; gUsageTable[i].Text != nullptr; i++) {
    Rows++;
    // The search includes the line break and the eight-blank indent, so a row text that merely
    // occurs inside another line does not count.
    EXPECT_NE (Out.find ("\r\n        " + Narrow (gUsageTable[i].Text)), std::string::npos) << i;
  }
  EXPECT_EQ (Rows, 61u);
  // Counter starts at 4: the first break comes before the row that would
  // reach 24 counted lines, later pages hold 23.
  EXPECT_EQ (World.Keys.size (), 1u);
  size_t FirstBreak = Out.find ("\r\n Press a key to continue");
  ASSERT_NE (FirstBreak, std::string::npos);
  EXPECT_NE (Out.find ("-ECB              Flash EC with BIOS"), std::string::npos);
  // These two checks pin the first break between the -ECP row and the -EC row. The run of blanks
  // after -EC keeps the search from matching -ECB or -ECP.
  EXPECT_LT (Out.find ("-ECP              Flash EC with percentage"), FirstBreak);
  EXPECT_GT (Out.find ("-EC               Flash EC"), FirstBreak);
  EXPECT_NE (Out.find ("\r\n\r\nIf you found any bugs for feedback, please mail to "), std::string::npos);
  const std::string Tail = "example.com. Thanks.\r\n";
  // Compares the very end of the output, so anything printed after the closing line fails the
  // test.
  EXPECT_EQ (Out.substr (Out.size () - Tail.size ()), Tail);
  EXPECT_NE (Out.find ("-O                Save current BIOS to file. \r\n"), std::string::npos);  // trailing blank kept
}

TEST_F (SettingsTest, UsageWithBitmapLeavesOutRefusedAndUnmaskedRows)
{
  std::vector<UINT8> Bitmap (10, 0xFF);
  // Only the help row loses its permission. The other rows missing below are left out although
  // every remaining bit is set, because their bit values name no position within a byte.
  Bitmap[6] &= (UINT8)~1u;  // -? , H
  DisplayUsage (Bitmap.data (), (UINT32)Bitmap.size ());
  const std::string Out = ConsoleText ();
  EXPECT_EQ (Out.find ("This flash utility help."), std::string::npos);
  EXPECT_EQ (Out.find ("-C                Clear CMOS."), std::string::npos);   // bit 81h
  EXPECT_EQ (Out.find ("-DF               Use Direct Flash"), std::string::npos); // bit 8
  EXPECT_EQ (Out.find ("-RVA"), std::string::npos);                            // bit 9
  EXPECT_NE (Out.find ("-CM               Clear CMOS after flash complete."), std::string::npos);
  EXPECT_NE (Out.find ("-ALL              Flash all."), std::string::npos);
  // Printed rows: 61 minus the 11 rows with bit 81h, 8 or 9, minus the help row.
  size_t Printed = 0;
  for (size_t i = 0; gUsageTable[i].Text != nullptr; i++) {
    if (Out.find ("\r\n        " + Narrow (gUsageTable[i].Text)) != std::string::npos) {
      Printed++;
    }
  }
  // 61 rows less 11 without a usable bit and less the help row leaves 49.
  EXPECT_EQ (Printed, 61u - 12u);
  // Short bitmap: rows of bytes beyond it are left out.
  World.ClearScreen ();
  // The key is queued only to show that it is not taken. The later count of 1 also relies on the
  // queue being empty at this point.
  World.Keys.push_back ({0, u' '});
  UINT8 Short[1] = {0xFF};
  DisplayUsage (Short, 1);
  EXPECT_NE (ConsoleText ().find ("-ALL"), std::string::npos);
  EXPECT_EQ (ConsoleText ().find ("-BIOS"), std::string::npos);
  EXPECT_EQ (World.Keys.size (), 1u);  // no page break, no key taken
}

// Expected holds the charge in its top byte and the bound in the next one: 80 and 30 give 0x50 and
// 0x1E, hence 0x501E0101.
struct PowerCase {
  UINT8 AC, BatLife, BatBound, DC;
  INT32 IniBound;
  UINT32 Expected;
};

TEST_F (SettingsTest, PowerStatusValue)
{
  // A nonzero ini bound takes the place of the one from the BIOS, and only its low byte is kept,
  // so 0x1FF arrives as 0xFF.
  PowerCase Cases[] = {
    {1, 80, 30, 1, 0, 0x501E0101u},      // bound from the BIOS when the ini says 0
    {1, 25, 30, 1, 30, 0x191E0101u},     // ini bound
    {0, 0, 20, 0, 20, 0x00140000u},
    {1, 100, 0, 1, 0x1FF, 0x64FF0101u},  // low byte of the ini bound
  };
  for (auto &C : Cases) {
    gPowerStatus = {C.AC, C.BatLife, C.BatBound, C.DC};
    gPlatformIniSettings.BatteryBound = C.IniBound;
    UINT32 Value = 0;
    GetPowerStatus (&Value);
    EXPECT_EQ (Value, C.Expected);
  }
  // Bound 30 with a charge of 25: the power check sees charge below bound.
  gPowerStatus = {1, 25, 10, 1};
  // The ini bound differs from the BIOS's 10 on purpose. With 10 in use the charge of 25 would lie
  // above the bound and the last check would fail.
  gPlatformIniSettings.BatteryBound = 30;
  UINT32 Value = 0;
  GetPowerStatus (&Value);
  EXPECT_LT ((Value >> 24) & 0xFF, (Value >> 16) & 0xFF);
}

TEST_F (SettingsTest, BlockFlags)
{
  // Eight adjoining blocks of 64 KiB starting at 0xFF800000, so block i begins at 0xFF800000 + i *
  // 0x10000.
  for (UINT32 i = 0; i < 8; i++) {
    BlockTable[i] = {0xFF800000u + i * 0x10000u, 0x10000u, 0};
  }
  SetBlockCount (8);
  SetAllBlockFlags (1);
  for (UINT32 i = 0; i < 8; i++) {
    EXPECT_EQ (BlockTable[i].Flag, 1);
  }
  // Start rounded down to the block size; End not rounded.
  SetBlockFlagByAddress (0xFF812345u, 0xFF830000u, 0);
  // The start 0xFF812345 rounds down to 0xFF810000, which is block 1. The end 0xFF830000 is the
  // address of block 3 and is included, so blocks 1 to 3 are cleared and block 4 keeps its flag.
  std::vector<int> Want = {1, 0, 0, 0, 1, 1, 1, 1};
  for (UINT32 i = 0; i < 8; i++) {
    EXPECT_EQ (BlockTable[i].Flag, Want[i]) << i;
  }
  // Entries past the count are never touched.
  BlockTable[8] = {0xFF880000u, 0x10000u, 7};
  SetAllBlockFlags (0);
  EXPECT_EQ (BlockTable[8].Flag, 7);
  // A first entry of size 0 makes the address helper do nothing.
  BlockTable[0].Size = 0;
  // The range covers every address, so only the zero size of the first entry can keep block 3 at
  // the 0 set just before.
  SetBlockFlagByAddress (0, 0xFFFFFFFFu, 1);
  EXPECT_EQ (BlockTable[3].Flag, 0);
  // The count is bounded by the table.
  SetBlockCount (0xFFFFFFFFu);
  EXPECT_EQ (GetBlockCount (), (UINT32)FLASH_BLOCK_TABLE_MAX);
  // The count outlives the test, so it is put back to 0 instead of being left at the table's
  // maximum.
  SetBlockCount (0);
}

TEST_F (SettingsTest, TablesHaveTheirSizes)
{
  size_t Options = 0;
  // The table ends with a row whose Byte is FILTER_TABLE_END, and that row is not counted. Adding
  // or removing an option means changing the expected 43.
  while (gOptionFilterTable[Options].Byte != FILTER_TABLE_END) {
    Options++;
  }
  EXPECT_EQ (Options, 43u);
}

}  // namespace
