// platform.ini: normalisation, lookup, number rules, the key table, load
// order, the dump and hostile texts.
#include "SettingsTestSupport.h"

#include <ostream>

#include <cstring>
#include <functional>

using namespace settings_test;

namespace {

// One row of the normaliser table: Out is the whole expected text, so a stray line feed or a
// missing one fails the row just like a wrong letter.
struct NormalizeCase {
  const char *Name;
  std::string In;
  std::string Out;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// NormalizeCase. Without it, parameters would be printed as raw bytes.
void PrintTo (const NormalizeCase &C, std::ostream *Out) { *Out << C.Name; }


// WithParamInterface adds the table parameter to the existing fixture, so the rows run with the
// same set-up as the plain TEST_F cases.
class NormalizeTest : public SettingsTest, public ::testing::WithParamInterface<NormalizeCase> {};

TEST_P (NormalizeTest, Rules)
{
  const NormalizeCase &C = GetParam ();
  EXPECT_EQ (Normalize (C.In), C.Out) << C.Name;
}

// The two rows without a final line feed differ by available room. "[UI]\nSilent=1" has 13 bytes
// and its result would need 14 with a line feed, so none is added. "[UI]\nSilent = 1" has 15
// bytes, so the 14-byte result with a line feed fits. The row with a zero byte needs std::string
// with an explicit length, since construction from a plain literal would stop at that byte and
// leave nothing to test.
INSTANTIATE_TEST_SUITE_P (
  Table, NormalizeTest,
  ::testing::Values (
    NormalizeCase{"comment and empty lines go", ";note\n\n\n[UI]\n", "[ui]\n"},
    NormalizeCase{"blanks around key and value", "  Flag  =  1  \n", "flag=1\n"},
    NormalizeCase{"value keeps case", "FileName=My.Log\n", "filename=My.Log\n"},
    NormalizeCase{"header lower-cased", "[ForceFlash]\n", "[forceflash]\n"},
    NormalizeCase{"carriage return kept", "[UI]\r\nSilent = 1 \r\n", "[ui]\r\nsilent=1\r\n"},
    NormalizeCase{"only first = splits", "VersionFormat = a=b\n", "versionformat=a=b\n"},
    NormalizeCase{"no final line feed", "[UI]\nSilent=1", "[ui]\nsilent=1"},
    NormalizeCase{"no final line feed, shorter", "[UI]\nSilent = 1", "[ui]\nsilent=1\n"},
    NormalizeCase{"tab is not a blank", "\tKey=1\n", "\tkey=1\n"},
    NormalizeCase{"stops at zero byte", std::string ("[UI]\nSilent=1\n\0[Region]\nBIOS=1\n", 30), "[ui]\nsilent=1\n"},
    NormalizeCase{"lone carriage return line dropped", "[UI]\n\r\nSilent=1\n", "[ui]\nsilent=1\n"},
    NormalizeCase{"empty text", "", ""},
    NormalizeCase{"only line feeds", "\n\n\n", ""},
    NormalizeCase{"unterminated section", "[Region\nBIOS=1\n", "[region\nbios=1\n"}));

// The text is rewritten inside the caller's buffer, with Length as input size and then as result
// size. Here 26 bytes shrink to 14, so bytes 14 to 25 must read as zero and no remains of the old
// text may follow the new end.
TEST_F (SettingsTest, NormalizeNeverGrowsAndZeroesTheTail)
{
  std::string Text = "; comment\n[UI]\nSilent = 1\n";
  std::vector<CHAR8> Buffer (Text.begin (), Text.end ());
  UINTN Length = Buffer.size ();
  NormalizeIniText (Buffer.data (), &Length);
  ASSERT_EQ (Length, std::string ("[ui]\nsilent=1\n").size ());
  for (size_t i = Length; i < Buffer.size (); i++) {
    EXPECT_EQ (Buffer[i], 0) << i;
  }
}

// An overlong line is dropped as a whole rather than cut. The first one has 11 + 300 = 311
// characters, and the Command line after it must still come through, which shows that reading
// resumes at the next line.
TEST_F (SettingsTest, NormalizeSkipsLinesLongerThanItsLineBuffer)
{
  std::string Long = "MEFileName=" + std::string (300, 'x');
  std::string Text = "[UpdateOEMME]\n" + Long + "\nCommand=run\n";
  EXPECT_EQ (Normalize (Text), "[updateoemme]\ncommand=run\n");
  // The longest line that fits: 254 characters.
  std::string Fits = "command=" + std::string (246, 'y');
  // 8 characters of "command=" plus 246 of filler give 254. The key is already lower case and has
  // no blanks, so the line must come back unchanged.
  EXPECT_EQ (Normalize ("[UpdateOEMME]\n" + Fits + "\n"), "[updateoemme]\n" + Fits + "\n");
}

struct LookupCase {
  const char *Name;
  std::string Ini;
  const char *Section;
  const char *Key;
  // When false, Value is not read and may be nullptr.
  bool Found;
  const char *Value;
};

void PrintTo (const LookupCase &C, std::ostream *Out) { *Out << C.Name; }


class LookupTest : public SettingsTest, public ::testing::WithParamInterface<LookupCase> {};

// Each text goes through the normaliser first, so the rows describe lookup in lower-cased text
// without blanks around the key and value.
TEST_P (LookupTest, GetIniString)
{
  const LookupCase &C = GetParam ();
  CheckLoadIniText (C.Ini);
  char Value[INI_STRING_SIZE];
  // A marker rather than an empty string, so that a failed lookup which writes to the buffer, even
  // only a terminator, is noticed.
  std::strcpy (Value, "untouched");
  EXPECT_EQ (GetIniString (C.Section, C.Key, Value) != 0, C.Found) << C.Name;
  EXPECT_STREQ (Value, C.Found ? C.Value : "untouched") << C.Name;
}

// A section ends at the next header, and only the first header of a name is searched, so a key
// below a repeated [A] is not found. The key is matched as text: with "MyKey=1" ahead of "Key=2",
// looking for "Key" stops at the tail of "mykey=" and gives "1". An empty value counts as absent,
// which lets callers fall back to their default.
INSTANTIATE_TEST_SUITE_P (
  Table, LookupTest,
  ::testing::Values (
    LookupCase{"plain", "[A]\nKey=v\n", "A", "Key", true, "v"},
    LookupCase{"case of names", "[FORCEFLASH]\nALL = 1\n", "forceflash", "all", true, "1"},
    LookupCase{"missing section", "[A]\nKey=v\n", "B", "Key", false, nullptr},
    LookupCase{"key only in later section", "[A]\nX=1\n[B]\nKey=v\n", "A", "Key", false, nullptr},
    LookupCase{"first header counts", "[A]\nX=1\n[B]\n[A]\nKey=v\n", "A", "Key", false, nullptr},
    LookupCase{"empty value absent", "[A]\nKey=\n", "A", "Key", false, nullptr},
    LookupCase{"value ends at =", "[A]\nKey=a=b\n", "A", "Key", true, "a"},
    LookupCase{"value ends at carriage return", "[A]\r\nKey=abc\r\n", "A", "Key", true, "abc"},
    LookupCase{"tail of longer key", "[A]\nMyKey=1\nKey=2\n", "A", "Key", true, "1"},
    LookupCase{"last line without line feed", "[A]\nKey=last", "A", "Key", true, "last"},
    LookupCase{"value keeps case", "[A]\nName=MiXed\n", "A", "Name", true, "MiXed"},
    LookupCase{"zero byte ends the text", std::string ("[A]\n\0Key=v\n", 11), "A", "Key", false, nullptr}));

// GetIniValue writes to the names it is given, so callers must pass writable arrays; modifying a
// string literal is undefined behaviour. The lower-casing is what makes upper-case names match the
// normalised text.
TEST_F (SettingsTest, LookupLowerCasesNamesInPlace)
{
  CheckLoadIniText ("[Log_file]\nFileName=A.log\n");
  char Section[] = "LOG_FILE";
  char Key[] = "FILENAME";
  char Value[INI_STRING_SIZE] = {};
  EXPECT_TRUE (GetIniValue (Section, Key, Value));
  EXPECT_STREQ (Section, "log_file");
  EXPECT_STREQ (Key, "filename");
  EXPECT_STREQ (Value, "A.log");
  EXPECT_TRUE (IsIniSectionFound ("LOG_FILE"));
  // A section name must match in full: "Log" is only the start of "log_file" and does not count.
  EXPECT_FALSE (IsIniSectionFound ("Log"));
}

struct NumberCase {
  const char *Value;
  INT32 Decimal;
  INT32 Hex;
};

// Digits are read up to the first character that does not fit the base, so "0x1F" is 0 in decimal
// and 0x1F in hex. The bases overflow differently: twenty nines give -1 in decimal, while hex
// keeps the low 32 bits, 0x99999999. The decimal value 4294967297 is 2^32 + 1 and ends up as 1.
// The INT32 casts are needed because a brace initialiser rejects narrowing constants.
TEST_F (SettingsTest, NumberRules)
{
  NumberCase Cases[] = {
    {"42", 42, 0x42},
    {"  7", 7, 0x7},
    {"1 note", 1, 0x1},
    {"x5", 0, 0},
    {"0x1F", 0, 0x1F},
    {"01", 1, 0x1},
    {"99999999999999999999", -1, (INT32)0x99999999},
    {"4294967297", 1, (INT32)0x94967297},
  };
  for (auto &C : Cases) {
    // The 1234 passed below differs from the expected results, so a present but unreadable value
    // such as "x5" is seen to give 0 and not the default.
    CheckLoadIniText (std::string ("[S]\nK=") + C.Value + "\n");
    EXPECT_EQ (GetIniDecimal ("S", "K", 1234), C.Decimal) << C.Value;
    EXPECT_EQ (GetIniHex ("S", "K", 1234), C.Hex) << C.Value;
  }
  // Only a missing key brings the caller's default, and a negative default comes back unchanged
  // from the hex reader too.
  CheckLoadIniText ("[S]\n");
  EXPECT_EQ (GetIniDecimal ("S", "K", 1234), 1234);
  EXPECT_EQ (GetIniHex ("S", "K", -5), -5);
}

// Nothing is loaded in the body, so these are the values the record holds once the fixture has
// been set up. Changing a default in the key table means changing it here as well.
TEST_F (SettingsTest, DefaultsOfTheKeyTable)
{
  const PLATFORM_INI_SETTINGS &S = gPlatformIniSettings;
  EXPECT_FALSE (S.EnableCommonFlash);
  EXPECT_TRUE (S.DisplayID);
  EXPECT_TRUE (S.VersionInfo);
  EXPECT_TRUE (S.TamrikInfo);
  EXPECT_EQ (S.AcFlag, 1);
  EXPECT_EQ (S.BatteryCheck, 0);
  EXPECT_EQ (S.BatteryBound, 20);
  EXPECT_EQ (S.PlatformCheckFlag, 3);
  EXPECT_EQ (S.BiosVersionCheckFlag, 2);
  EXPECT_EQ (S.FlashCompleteAction, 2);
  EXPECT_EQ (S.SecureOverrideAction, 1);
  // 255 marks a region the text did not mention; the region row of the key table relies on the
  // same value.
  for (int i = 0; i < INI_CHIPSET_REGION_COUNT; i++) {
    EXPECT_EQ (S.ChipsetRegion[i], 255);
  }
  EXPECT_TRUE (S.EcProgressBar);
  EXPECT_EQ (S.EcBlockSize, 64);
  EXPECT_STREQ (S.LogFileName, "TamrikFlash.Log");
  EXPECT_EQ (S.FileNotFound, 3);
  EXPECT_EQ (S.ErrorBeforeFlash, 4);
  EXPECT_EQ (S.BatteryNotConnect, 4);
  EXPECT_EQ (S.BatteryCapacityNotEnough, 4);
  EXPECT_EQ (S.WriteROMFail, 5);
  EXPECT_EQ (S.WriteECFail, 6);
  EXPECT_EQ (S.WriteExtraDataFail, 7);
  EXPECT_EQ (S.ReturnSuccessful, 0);
  EXPECT_EQ (S.ReturnModelCheckFail, 259);
  EXPECT_EQ (S.ReturnUserConfirmCancel, 1602);
  EXPECT_EQ (S.ReturnAcNotConnect, 1602);
  EXPECT_EQ (S.ReturnLoadDriverFail, 259);
  EXPECT_EQ (S.ReturnNeedReboot, 3010);
  EXPECT_EQ (S.ReturnUserExit, 1602);
  EXPECT_EQ (S.ReturnSameVersionCheck, 1602);
  EXPECT_EQ (S.VerifyErrorRetry, 3);
  EXPECT_EQ (S.SMIErrorRetryDelay, 100);
  EXPECT_EQ (S.SMIErrorRetry, 5);
  EXPECT_EQ (S.AutoWakeupInterval, 120);
}

// Some fields are left out of the reset on purpose of the key table's rules: SetIniDefaults runs
// after the load, yet the values read from the text must remain. BatteryBound is the
// counterexample that proves the reset really ran, going from 50 back to 20.
TEST_F (SettingsTest, NotResetFieldsSurviveSetIniDefaults)
{
  LoadIniText ("[UI]\nSummarizeDisplay=1\n[Region]\nSkipRegionCheck=1\n[SkipSecureBootProtectNV]\nEnable=1\n"
               "[OemCompleteAction]\nEnable=1\nAction0=0x1A\nAction1=ff\n[PreserveDmiData]\nPreserveType3=17\n"
               "[AC_Adapter]\nBatteryBound=50\n");
  SetIniDefaults ();
  const PLATFORM_INI_SETTINGS &S = gPlatformIniSettings;
  EXPECT_TRUE (S.SummarizeDisplay);
  EXPECT_TRUE (S.SkipRegionCheck);
  EXPECT_TRUE (S.SkipSecureBootProtectNV);
  EXPECT_TRUE (S.OemCompleteActionEnable);
  // The OEM actions are read as hex with or without a prefix: "0x1A" is 26 and "ff" is 255.
  EXPECT_EQ (S.OemCompleteAction0, 0x1A);
  EXPECT_EQ (S.OemCompleteAction1, 0xFF);
  // The key suffix counts from one and the array from zero, so PreserveType3 lands in element 2.
  EXPECT_EQ (S.PreserveType[2], 17);
  EXPECT_EQ (S.BatteryBound, 20);  // an ordinary key returns to its default
}

// A row carries its own checks as a function, since each text touches different fields. The
// lambdas take auto &, which deduces to a const reference here, so a check cannot alter the global
// record.
struct KeyCase {
  const char *Name;
  std::string Ini;
  std::function<void (const PLATFORM_INI_SETTINGS &)> Check;
};

void PrintTo (const KeyCase &C, std::ostream *Out) { *Out << C.Name; }


class KeyTableTest : public SettingsTest, public ::testing::WithParamInterface<KeyCase> {};

// This uses the full load, not the keys-only one, so the values are checked after every step of a
// normal start.
TEST_P (KeyTableTest, Apply)
{
  const KeyCase &C = GetParam ();
  LoadIniText (C.Ini);
  // The checks sit in shared lambdas; the trace adds the row's name to a failure reported from
  // inside one.
  SCOPED_TRACE (C.Name);
  C.Check (gPlatformIniSettings);
}

// Flag=2 shows two kinds of rows: a bool field needs the number 1 and becomes false, while a
// numeric field keeps the 2. "01" still counts as true because the number is compared, not the
// text. The log level is capped at 4, for 9 as well as for an overflowing value, whereas
// BatteryBound has no such cap and takes the -1 of the overflow.
INSTANTIATE_TEST_SUITE_P (
  Table, KeyTableTest,
  ::testing::Values (
    KeyCase{"empty log name keeps default", "[Log_file]\nFileName=\n",
            [] (auto &S) { EXPECT_STREQ (S.LogFileName, "TamrikFlash.Log"); }},
    KeyCase{"log name and level cap", "[Log_file]\nFlag=1\nFileName=Run.log\nLevel=9\n",
            [] (auto &S) { EXPECT_EQ (S.LogFlag, 1); EXPECT_STREQ (S.LogFileName, "Run.log"); EXPECT_EQ (S.LogLevel, 4); }},
    KeyCase{"overflowing level is capped", "[Log_file]\nLevel=99999999999999999999\n",
            [] (auto &S) { EXPECT_EQ (S.LogLevel, 4); }},
    KeyCase{"bool row needs exactly 1", "[AutoWakeup]\nFlag=2\n[Platform_Check]\nFlag=2\n",
            [] (auto &S) { EXPECT_FALSE (S.AutoWakeupFlag); EXPECT_EQ (S.PlatformCheckFlag, 2); }},
    KeyCase{"leading zero bool", "[AutoWakeup]\nFlag=01\nInterval=30\n",
            [] (auto &S) { EXPECT_TRUE (S.AutoWakeupFlag); EXPECT_EQ (S.AutoWakeupInterval, 30); }},
    KeyCase{"battery bound overflow", "[AC_Adapter]\nBatteryBound=99999999999999999999\n",
            [] (auto &S) { EXPECT_EQ (S.BatteryBound, -1); }},
    KeyCase{"flag with note", "[Platform_Check]\nFlag=1 ; on\n",
            [] (auto &S) { EXPECT_EQ (S.PlatformCheckFlag, 1); }},
    KeyCase{"format value stops at =", "[BIOSVersionFormat]\nBIOSVFEnable=1\nVersionFormat=a=b\n",
            [] (auto &S) { EXPECT_TRUE (S.BIOSVFEnable); EXPECT_STREQ (S.VersionFormat, "a"); }},
    KeyCase{"quotes removed", "[Bios_Version_Check]\nCheckByBiosErrorMessage=\"Refused\"\n",
            [] (auto &S) { EXPECT_STREQ (S.CheckByBiosErrorMessage, "Refused"); }},
    KeyCase{"common flash section presence", "[CommonFlash]\nSwitchString=abc\nErrorMsg0a=ten\nErrorMsg13=last\n",
            [] (auto &S) {
              // The section has no enabling key; its header alone turns this on.
              EXPECT_TRUE (S.EnableCommonFlash);
              EXPECT_STREQ (S.SwitchString, "abc");
              // The suffix is two hex digits: 0a is element 10 and 13 is element 19. The FD#
              // suffix in the next row is decimal instead, with 99 reaching element 99.
              EXPECT_STREQ (S.ErrorMsg[10], "ten");
              EXPECT_STREQ (S.ErrorMsg[19], "last");
            }},
    KeyCase{"multi fd entries", "[MULTI_FD]\nFlag=1\nFD#00=a.fd\nFD#99=z.fd\n",
            [] (auto &S) { EXPECT_EQ (S.MultiFdFlag, 1); EXPECT_STREQ (S.FdFile[0], "a.fd"); EXPECT_STREQ (S.FdFile[99], "z.fd"); }},
    KeyCase{"platform names and versions", "[Platform_Check]\nPlatformName1=A\nPlatformName20=T\n[PlatformVersion]\nFlag=1\nVersion2=2.0\n",
            [] (auto &S) {
              // Platform names and versions count from one in the text, so PlatformName20 fills
              // element 19. MessageString differs: its number is used directly as the index, and
              // reading stops at the first missing number.
              EXPECT_STREQ (S.PlatformName[0], "A");
              EXPECT_STREQ (S.PlatformName[19], "T");
              EXPECT_EQ (S.PlatformVersionFlag, 1);
              EXPECT_STREQ (S.Version[1], "2.0");
            }},
    KeyCase{"message strings stop at first gap", "[MessageStringTable]\nmessagestring1=\"one\"\nmessagestring3=three\n",
            [] (auto &S) { EXPECT_STREQ (S.MessageString[1], "one"); EXPECT_STREQ (S.MessageString[3], ""); }},
    KeyCase{"message string hex index", "[MessageStringTable]\nMessageString1=1\nMessageString2=2\nMessageString3=3\nMessageString4=4\n"
                                        "MessageString5=5\nMessageString6=6\nMessageString7=7\nMessageString8=8\nMessageString9=9\n"
                                        "MessageStringA=ten\nMessageStringB=eleven\n",
            [] (auto &S) { EXPECT_STREQ (S.MessageString[10], "ten"); EXPECT_STREQ (S.MessageString[11], "eleven"); }},
    KeyCase{"force flash area copy", "[ForceFlash]\nBB_PEI=1\nType#00=0\nLogo=1\nType#1a=1\nType#FE=1\n",
            [] (auto &S) {
              // BB_PEI and Type#00 share this element, and the named key wins: BB_PEI=1 stands
              // although the text also says Type#00=0. Logo shares element 5 in the same way.
              EXPECT_TRUE (S.AreaType[0x00]);
              EXPECT_TRUE (S.AreaType[0x05]);
              EXPECT_TRUE (S.AreaType[0x1A]);
              EXPECT_TRUE (S.AreaType[0xFE]);
              EXPECT_FALSE (S.AreaType[0x01]);
            }},
    KeyCase{"region keys", "[Region]\nBIOS=1\nME=1\nChipsetRegion#00=7\nChipsetRegion#09=8\nSkipRegionCheck=1\n",
            [] (auto &S) {
              EXPECT_EQ (S.RegionBios, 1);
              EXPECT_EQ (S.RegionMe, 1);
              EXPECT_EQ (S.RegionGbE, 0);
              EXPECT_EQ (S.ChipsetRegion[0], 7);
              EXPECT_EQ (S.ChipsetRegion[9], 8);
              EXPECT_EQ (S.ChipsetRegion[1], 255);
              EXPECT_TRUE (S.SkipRegionCheck);
            }},
    KeyCase{"secure override section name case", "[FlashSecureBIOSOverride]\nEnableFlashSecureBIOSOverride=1\nAction=3\n",
            [] (auto &S) { EXPECT_TRUE (S.EnableFlashSecureBIOSOverride); EXPECT_EQ (S.SecureOverrideAction, 3); }},
    KeyCase{"oem complete action hex", "[OemCompleteAction]\nEnable=1\nAction0=0X10\nAction1=  ab\n",
            [] (auto &S) { EXPECT_EQ (S.OemCompleteAction0, 0x10); EXPECT_EQ (S.OemCompleteAction1, 0xAB); }},
    KeyCase{"select flash rom", "[SelectFlashRom]\nEnable=1\nSelectAll=1\nSelectNumber=2\nAmdDualROM=1\n",
            [] (auto &S) { EXPECT_TRUE (S.SelectFlashRomEnable); EXPECT_TRUE (S.SelectAll); EXPECT_EQ (S.SelectNumber, 2); EXPECT_TRUE (S.AmdDualROM); }}));

// Loads build on one global record without a reset in between. A value key is written only when
// present, while the presence of the [CommonFlash] section is determined anew by each load.
TEST_F (SettingsTest, LaterLoadOverwritesOnlyItsKeys)
{
  LoadIniText ("[ForceFlash]\nType#00=1\n[AC_Adapter]\nBatteryBound=40\n[CommonFlash]\n");
  EXPECT_TRUE (gPlatformIniSettings.AreaType[0]);
  EXPECT_TRUE (gPlatformIniSettings.EnableCommonFlash);
  // A second file without those keys keeps the bound but not the common flash
  // section, and its BB_PEI=0 clears the area type set earlier.
  LoadIniText ("[ForceFlash]\nBB_PEI=0\n");
  EXPECT_FALSE (gPlatformIniSettings.AreaType[0]);
  EXPECT_EQ (gPlatformIniSettings.BatteryBound, 40);
  EXPECT_FALSE (gPlatformIniSettings.EnableCommonFlash);
}

// The kept text is compared through its reported length, so extra bytes at the end would show up
// too.
TEST_F (SettingsTest, KeptTextIsTheNormalisedText)
{
  EXPECT_FALSE (IsIniTextKept ());
  LoadIniText ("; c\n[UI]\r\nSilent = 1\r\n");
  UINTN Length = 0;
  const CHAR8 *Kept = GetKeptIniText (&Length);
  ASSERT_NE (Kept, nullptr);
  EXPECT_EQ (std::string (Kept, Length), "[ui]\r\nsilent=1\r\n");
  EXPECT_TRUE (IsIniTextKept ());
  // A missing file is loaded as an empty text and still counts as kept.
  FreeKeptIniText ();
  EXPECT_FALSE (IsIniTextKept ());
  UINTN Zero = 0;
  LoadOption (nullptr, &Zero);
  EXPECT_TRUE (IsIniTextKept ());
  GetKeptIniText (&Length);
  EXPECT_EQ (Length, 0u);
}

// The configured Flash.log is opened as FlashDriver.log, so a search for the name from the text
// would not find the file. The last two checks follow the same settings into the functional
// switches.
TEST_F (SettingsTest, FullLoadAppliesLogSettings)
{
  LoadIniText ("[Log_file]\nFlag=1\nFileName=Flash.log\nLevel=3\n");
  EXPECT_EQ (GetLogLevel (), 3u);
  EXPECT_NE (Narrow (GetLogFilePath ()).find ("FlashDriver.log"), std::string::npos) << Narrow (GetLogFilePath ());
  EXPECT_TRUE (IsLogActive ());
  EXPECT_TRUE (World.HostFileExists ("tools/FlashDriver.log"));
  EXPECT_EQ (g_sFunctionalSwitch.DebugLog, 1);
  EXPECT_EQ (g_sFunctionalSwitch.DebugLevel, 3);
}

// CheckVersion starts at 1 so that a merge of Flag=0 would be visible. The log section is included
// for the same reason: the record takes LogFlag=1, but no log may start and no dump may be
// written.
TEST_F (SettingsTest, KeysOnlyLoadDoesNotMergeOrDump)
{
  g_sFunctionalSwitch.CheckVersion = 1;
  CheckLoadIniText (std::string ("[Bios_Version_Check]\nFlag=0\n") + kLogSection);
  EXPECT_EQ (gPlatformIniSettings.BiosVersionCheckFlag, 0);
  EXPECT_EQ (gPlatformIniSettings.LogFlag, 1);
  EXPECT_EQ (g_sFunctionalSwitch.CheckVersion, 1);
  EXPECT_EQ (g_sFunctionalSwitch.DebugLog, 0);
  EXPECT_EQ (LogText (), "");
}

// The dump goes to the log, so the text must include the log section or there would be nothing to
// read. Numbered keys appear only when filled, while plain keys appear even when empty, as with
// the pair of quotes for CheckByBiosErrorMessage.
TEST_F (SettingsTest, DumpListsOnlyWhatIsSet)
{
  LoadIniText ("[CommonFlash]\nErrorMsg01=bad\n[MULTI_FD]\nFD#05=five.fd\n[Platform_Check]\nPlatformName2=B2\n"
               "[ForceFlash]\nType#1a=1\n[AutoWakeup]\nFlag=1\nInterval=9\n" + std::string (kLogSection));
  std::string Dump = LogText ();
  // Lines are searched with their "=" or line end, so "PlatformName1=" cannot match a longer
  // number such as PlatformName10.
  auto Has = [&] (const std::string &Line) { return Dump.find (Line) != std::string::npos; };
  EXPECT_TRUE (Has ("\r\n========== Platform.ini Settings Start ==========\r\n"));
  EXPECT_TRUE (Has ("EnableCommonFlash=1\r\n"));
  EXPECT_TRUE (Has ("ErrorMsg01=bad\r\n"));
  EXPECT_FALSE (Has ("ErrorMsg00="));
  EXPECT_TRUE (Has ("FD#05=five.fd\r\n"));
  EXPECT_FALSE (Has ("FD#00="));
  EXPECT_TRUE (Has ("PlatformName2=B2\r\n"));
  EXPECT_FALSE (Has ("PlatformName1="));
  EXPECT_TRUE (Has ("Type#1a=1\r\n"));
  EXPECT_FALSE (Has ("Type#00="));
  EXPECT_TRUE (Has ("CheckByBiosErrorMessage=\"\"\r\n"));
  EXPECT_TRUE (Has ("\r\n[AutoWakeup]\r\nFlag=1\r\nInterval=9\r\n"));
  EXPECT_FALSE (Has ("[SecurityFlashFactoryUpdate]"));
  EXPECT_FALSE (Has ("[EngineeringErrorDisable]"));
  EXPECT_TRUE (Has ("FileName=Settings.log\r\n"));
  EXPECT_TRUE (Has ("RETURN_NEED_REBOOT=3010\r\n"));
  EXPECT_TRUE (Has ("\r\n=========== Platform.ini Settings End ===========\r\n"));
  // The order of the sections.
  EXPECT_LT (Dump.find ("[CommonFlash]"), Dump.find ("[MULTI_FD]"));
  EXPECT_LT (Dump.find ("[Log_file]"), Dump.find ("[ReturnErrorCode]"));
  EXPECT_LT (Dump.find ("[SecureUpdate]"), Dump.find ("[AutoWakeup]"));
}

// Inside these sections too, only the keys that are set are listed, hence no UpdateNvStorage line.
TEST_F (SettingsTest, DumpShowsSecuritySectionsOnlyWhenSet)
{
  LoadIniText ("[SecurityFlashFactoryUpdate]\nUpdateFactoryCopy=1\n[EngineeringErrorDisable]\nSkipSecureBootProtectionCheck=1\n" +
               std::string (kLogSection));
  std::string Dump = LogText ();
  EXPECT_NE (Dump.find ("\r\n[SecurityFlashFactoryUpdate]\r\nUpdateFactoryCopy=1\r\n"), std::string::npos);
  EXPECT_EQ (Dump.find ("UpdateNvStorage="), std::string::npos);
  EXPECT_NE (Dump.find ("\r\n[EngineeringErrorDisable]\r\nSkipSecureBootProtectionCheck=1\r\n"), std::string::npos);
}

// The texts run one after another on the same record. Whatever the input, normalising must not
// make it longer; a text with a zero byte, overlong lines or an unclosed header may only shrink or
// stay equal.
TEST_F (SettingsTest, HostileTextsAreSurvived)
{
  std::vector<std::string> Texts = {
    std::string (),
    std::string (1, '\0'),
    std::string (5000, '\n'),
    std::string (5000, '['),
    std::string (5000, '='),
    std::string ("[") + std::string (4000, 'a'),
    "[Region]\nBIOS" + std::string (3000, ' ') + "=1",
    std::string ("\xff\xfe\x00\x01[UI]\nSilent=1\n", 18),
    "[Log_file]\nFileName=" + std::string (254 - 9, 'n') + "\n",
    "[UI",
    "=\n=\n==\n",
  };
  for (auto &T : Texts) {
    LoadIniText (T);
    UINTN Length = 0;
    GetKeptIniText (&Length);
    EXPECT_LE (Length, T.size ());
  }
  // The longest value that fits a line is taken whole.
  EXPECT_EQ (std::strlen (gPlatformIniSettings.LogFileName), 245u);
}

}  // namespace

namespace {

// The second load merges the whole record into the switches, not just its own keys. EnableMultiFd
// is therefore 1 although [MULTI_FD] was only in the first text, while Silent follows the later
// one.
TEST_F (SettingsTest, RunAfterResetTakesMissingSectionsFromTheEmbeddedText)
{
  // Keys-only load of the embedded text, then the kept text of the earlier
  // run (which lacks the sections it does not carry over).
  CheckLoadIniText ("[ReturnErrorCode]\nFileNotFound=9\n[MULTI_FD]\nFlag=1\n[UI]\nSilent=0\n[SecureFlashPlatformIniSetting]\nFlag=0\n");
  EXPECT_EQ (gPlatformIniSettings.SecureFlashPlatformIniFlag, 0);
  LoadIniText ("[UI]\nSilent=1\n[AC_Adapter]\nFlag=0\n");
  EXPECT_EQ (gPlatformIniSettings.FileNotFound, 9);
  EXPECT_EQ (gPlatformIniSettings.MultiFdFlag, 1);
  EXPECT_TRUE (gPlatformIniSettings.Silent);
  EXPECT_EQ (g_sFunctionalSwitch.Silent, 1);
  EXPECT_EQ (g_sFunctionalSwitch.CheckAC, 0);
  EXPECT_EQ (g_sFunctionalSwitch.EnableMultiFd, 1);
}

TEST_F (SettingsTest, KeptBufferAllocationFailureKeepsTheRecord)
{
  LoadIniText ("[UI]\nSilent=0\n");
  // The text has no log section, so the log is started by hand to catch the error message.
  StartLog (4);
  const std::string Text = "[UI]\nSilent=1\n";
  // The kept buffer is one byte larger than the text, 15 for these 14 bytes, and the size picks
  // out that single allocation. The earlier text has the same length, so the failure must be armed
  // only after it has loaded.
  World.PoolFailSize = Text.size () + 1;   // the kept buffer only
  LoadIniText (Text);
  World.PoolFailSize = 0;
  // Keys are applied only after the new text has been kept, so a failed load leaves both the
  // record and the old text in place.
  EXPECT_FALSE (gPlatformIniSettings.Silent);
  EXPECT_NE (LogText ().find ("<=== LoadOption (AllocatePool g_pbyIniBuffer fail: Out of Resources)\r\n"), std::string::npos)
    << LogText ();
  // The earlier kept text is still the one looked up.
  UINTN Length = 0;
  const CHAR8 *Kept = GetKeptIniText (&Length);
  EXPECT_EQ (std::string (Kept, Length), "[ui]\nsilent=0\n");
}

TEST_F (SettingsTest, WorkBufferAllocationFailureKeepsTheTextAsItStands)
{
  const std::string Text = "[UI]\nSilent=1\n[region]\nbios=1\n";
  // The work buffer is exactly as large as the text, 30 bytes here, so the kept buffer of 31 still
  // succeeds and the load goes on with unnormalised text.
  World.PoolFailSize = Text.size ();   // the normaliser's work buffer only
  LoadIniText (Text);
  World.PoolFailSize = 0;
  UINTN Length = 0;
  const CHAR8 *Kept = GetKeptIniText (&Length);
  EXPECT_EQ (std::string (Kept, Length), Text);
  // Keys written in upper or mixed case are then not found.
  EXPECT_FALSE (gPlatformIniSettings.Silent);
  // Lookups search for lower-case names, so the section already written in lower case is still
  // found.
  EXPECT_EQ (gPlatformIniSettings.RegionBios, 1);
}

}  // namespace
