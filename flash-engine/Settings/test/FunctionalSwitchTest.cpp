// The settings record: defaults, the once-per-load rule, the merge of the
// BIOS switches and platform.ini, and the precedence of all layers.
#include "SettingsTestSupport.h"

#include <ostream>

#include <cstring>
#include <functional>

using namespace settings_test;

namespace {

// Reads the global switch without initialising it here, so it also pins the state in which the
// fixture hands the record to each test. A changed default has to be changed here and in the tests
// that count on it, such as the precedence row "defaults".
TEST_F (SettingsTest, SwitchDefaults)
{
  const FUNCTIONAL_SWITCH &S = g_sFunctionalSwitch;
  EXPECT_EQ (S.StructVersion, 3u);
  EXPECT_EQ (S.Confirm, 0);
  EXPECT_EQ (S.VerifyChecksum, 0);
  EXPECT_EQ (S.CheckModelName, 1);
  EXPECT_EQ (S.CheckVersion, 1);
  EXPECT_EQ (S.ShowModelName, 1);
  EXPECT_EQ (S.ShowVersion, 1);
  EXPECT_EQ (S.AllowSameVersionUpdate, 1);
  // Out of the box only the adapter check is on; the battery check has to be asked for.
  EXPECT_EQ (S.CheckAC, 1);
  EXPECT_EQ (S.CheckDC, 0);
  EXPECT_EQ (S.SMIErrorRetryCount, 5);
  EXPECT_EQ (S.SMIErrorRetryDelay, 100u);
  EXPECT_EQ (S.VerifyErrorRetryCount, 3u);
  // 0xFF means that the slot names no region, whereas 0 in FlashType means that the area is not
  // selected.
  for (auto R : S.ChipsetRegion) {
    EXPECT_EQ (R, 0xFF);
  }
  for (auto T : S.FlashType) {
    EXPECT_EQ (T, 0);
  }
  EXPECT_EQ (S.CompareBeforeWrite, 1);
  EXPECT_EQ (S.Reboot, 1);
  EXPECT_EQ (S.VendorID, 0x1656);
  EXPECT_EQ (S.ZAPCIVersion, 0x1808);
  EXPECT_EQ (S.VerifyAfterWrite, 1);
  EXPECT_EQ (S.EcBlockSize, 64u);
  EXPECT_EQ (S.LogFileName[0], 0);
  EXPECT_EQ (S.PasswordText[0], 0);
  // The initialised flag is already set at this point, which is why later tests can call
  // InitialFunctionalSwitch (FALSE) and expect it to leave the record alone.
  EXPECT_TRUE (IsFunctionalSwitchInitialized ());
}

// FALSE means initialise if that has not been done yet, TRUE means do it again regardless. The
// test changes fields, makes both calls and looks at what survives each.
TEST_F (SettingsTest, InitialisedOncePerLoad)
{
  // Both values differ from the defaults 0 and 5, so a second initialisation could not go
  // unnoticed.
  g_sFunctionalSwitch.Confirm = 1;
  g_sFunctionalSwitch.SMIErrorRetryCount = 9;
  g_sBiosControlSwitch.bCheckVersion = 0;
  // The log has to be running before the call, because the early return is visible only through
  // the lines it writes.
  StartLog (2);
  InitialFunctionalSwitch (FALSE);
  EXPECT_EQ (g_sFunctionalSwitch.Confirm, 1);
  EXPECT_EQ (g_sFunctionalSwitch.SMIErrorRetryCount, 9);
  EXPECT_NE (LogText ().find ("===> InitialFunctionalSwitch"), std::string::npos) << LogText ();
  // Compared literally, spelling and line end included, so a change to the log text has to be made
  // here too.
  EXPECT_NE (LogText ().find ("<=== InitialFunctionalSwitch (Already initialed)\r\n"), std::string::npos) << LogText ();

  std::strcpy (g_sFunctionalSwitch.PasswordText, "secret");
  // The forced call goes back to the defaults: the retry count drops from 9 to 5 and the password
  // is emptied.
  InitialFunctionalSwitch (TRUE);
  EXPECT_EQ (g_sFunctionalSwitch.Confirm, 0);
  EXPECT_EQ (g_sFunctionalSwitch.SMIErrorRetryCount, 5);
  EXPECT_EQ (g_sFunctionalSwitch.PasswordText[0], 0);
  // The BIOS control switch keeps what the BIOS said.
  EXPECT_EQ (g_sBiosControlSwitch.bCheckVersion, 0);
}

// DisableAllCheck has to hold when a later step calls the initialiser again. A fresh set of
// defaults would turn CheckAC back to 1.
TEST_F (SettingsTest, DisableAllCheckSurvivesLaterInitialisation)
{
  // Set to 1 so that a 0 afterwards is a real change. CheckAC needs no line here, as its default
  // is already 1.
  g_sFunctionalSwitch.Confirm = 1;
  g_sFunctionalSwitch.VerifyChecksum = 1;
  g_sFunctionalSwitch.CheckDC = 1;
  g_sFunctionalSwitch.CheckModelName = 1;
  DisableAllCheck ();
  InitialFunctionalSwitch (FALSE);
  EXPECT_EQ (g_sFunctionalSwitch.Confirm, 0);
  EXPECT_EQ (g_sFunctionalSwitch.VerifyChecksum, 0);
  EXPECT_EQ (g_sFunctionalSwitch.CheckAC, 0);
  EXPECT_EQ (g_sFunctionalSwitch.CheckDC, 0);
  // The model check is not among the fields that DisableAllCheck clears.
  EXPECT_EQ (g_sFunctionalSwitch.CheckModelName, 1);
}

// One row for the merge of three sources: the switch as it stands, the BIOS record and the ini
// text. Bios and Before may be null when the defaults will do.
struct BiosMergeCase {
  const char *Name;
  std::string Ini;
  std::function<void (BIOS_CONTROL_SWITCH &)> Bios;
  std::function<void (FUNCTIONAL_SWITCH &)> Before;
  std::function<void (const FUNCTIONAL_SWITCH &)> Check;
};

void PrintTo (const BiosMergeCase &C, std::ostream *Out) { *Out << C.Name; }


class BiosMergeTest : public SettingsTest, public ::testing::WithParamInterface<BiosMergeCase> {};

// The row prepares both global records first and loads the text last, because the load itself
// performs the merge. Anything set after it would not take part.
TEST_P (BiosMergeTest, Merge)
{
  const BiosMergeCase &C = GetParam ();
  if (C.Bios) {
    C.Bios (g_sBiosControlSwitch);
  }
  // Used by rows that show a field being kept, such as Reboot with action 2, or CompareBeforeWrite
  // not being set back.
  if (C.Before) {
    C.Before (g_sFunctionalSwitch);
  }
  LoadIniText (C.Ini);  // a full load merges
  SCOPED_TRACE (C.Name);
  C.Check (g_sFunctionalSwitch);
}

// Platform_Check Flag 1 turns the check on, 2 also selects the model list, 3 takes the BIOS value
// and 5 turns it off. With no ini entry the version check follows the BIOS, while the UI settings
// override it. A retry count of 300 is stored as its low eight bits, 300 - 256 = 44. The third
// message is cut to 79 characters. Flat force flash also sets SkipModelCheck and so clears both
// the model and version checks.
INSTANTIATE_TEST_SUITE_P (
  Table, BiosMergeTest,
  ::testing::Values (
    BiosMergeCase{"platform check 3 follows the BIOS", "[Platform_Check]\nFlag=3\n", [] (auto &B) { B.bCheckModelName = 0; }, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.CheckModelName, 0); EXPECT_EQ (S.MultiModelName, 0); }},
    BiosMergeCase{"platform check 5 is off", "[Platform_Check]\nFlag=5\n", nullptr, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.CheckModelName, 0); }},
    BiosMergeCase{"platform check 2 is the list", "[Platform_Check]\nFlag=2\n", [] (auto &B) { B.bCheckModelName = 0; }, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.CheckModelName, 1); EXPECT_EQ (S.MultiModelName, 1); }},
    BiosMergeCase{"platform check 1 is on", "[Platform_Check]\nFlag=1\n", [] (auto &B) { B.bCheckModelName = 0; }, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.CheckModelName, 1); EXPECT_EQ (S.MultiModelName, 0); }},
    BiosMergeCase{"version check 2 follows the BIOS", "", [] (auto &B) { B.bCheckVersion = 0; }, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.CheckVersion, 0); }},
    BiosMergeCase{"version check 1", "[Bios_Version_Check]\nFlag=1\nCheckByBios=1\n", [] (auto &B) { B.bCheckVersion = 0; }, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.CheckVersion, 1); EXPECT_EQ (S.VersionCheckByBios, 1); }},
    BiosMergeCase{"version check 7 is off", "[Bios_Version_Check]\nFlag=7\n", nullptr, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.CheckVersion, 0); }},
    BiosMergeCase{"flash complete 0", "[FlashComplete]\nAction=0\n", nullptr, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.Reboot, 0); EXPECT_EQ (S.Shutdown, 0); }},
    BiosMergeCase{"flash complete 1", "[FlashComplete]\nAction=1\nPause=1\n", nullptr, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.Reboot, 0); EXPECT_EQ (S.Shutdown, 1); EXPECT_EQ (S.FlashCompletePause, 1); }},
    BiosMergeCase{"flash complete 2 keeps reboot", "[FlashComplete]\nAction=2\n", nullptr, [] (auto &S) { S.Reboot = 0; },
                  [] (auto &S) { EXPECT_EQ (S.Reboot, 0); EXPECT_EQ (S.Shutdown, 0); }},
    BiosMergeCase{"compare cleared by the BIOS", "[Others]\nDisableCompare=0\n", [] (auto &B) { B.bCompareBeforeWrite = 0; }, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.CompareBeforeWrite, 0); }},
    BiosMergeCase{"compare cleared by the ini", "[Others]\nDisableCompare=1\n", nullptr, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.CompareBeforeWrite, 0); }},
    BiosMergeCase{"compare never set back", "", nullptr, [] (auto &S) { S.CompareBeforeWrite = 0; },
                  [] (auto &S) { EXPECT_EQ (S.CompareBeforeWrite, 0); }},
    BiosMergeCase{"verify off by any value", "[Others]\nDisableVerify=5\n", nullptr, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.VerifyAfterWrite, 0); }},
    BiosMergeCase{"display id 0 wins over the BIOS", "[UI]\nDisplayID=0\nTamrikInfo=0\n", [] (auto &B) { B.bShowModelName = 1; }, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.ShowModelName, 0); EXPECT_EQ (S.ShowVersion, 1); EXPECT_EQ (S.HideBannerInfo, 1); }},
    BiosMergeCase{"ui defaults override the BIOS", "", [] (auto &B) { B.bShowVersion = 0; B.bShowModelName = 0; }, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.ShowModelName, 1); EXPECT_EQ (S.ShowVersion, 1); EXPECT_EQ (S.HideBannerInfo, 0); }},
    BiosMergeCase{"same version and checksum from the BIOS", "", [] (auto &B) { B.bAllowSameVersionUpdate = 0; B.bVerifyChecksum = 0; B.AllowAlp = 1; }, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.AllowSameVersionUpdate, 0); EXPECT_EQ (S.VerifyChecksum, 0); EXPECT_EQ (S.AllowAlp, 1); }},
    BiosMergeCase{"preserve flag 2 marks listed types", "[PreserveDmiData]\nFlag=2\nPreserveType1=1\nPreserveType2=17\nPreserveType3=0\n", nullptr, nullptr,
                  [] (auto &S) {
                    EXPECT_EQ (S.PreserveDmiData, 1);
                    // Each entry is 0 or 1, so the sum counts the marked types. Three are listed
                    // and two are expected: PreserveType3=0 marks nothing, while 1 and 17 do. The
                    // count also catches marks on types that were not listed.
                    int Count = 0;
                    for (int t = 0; t < 256; t++) Count += S.PreserveDmiType[t];
                    EXPECT_EQ (Count, 2);
                    EXPECT_EQ (S.PreserveDmiType[1], 1);
                    EXPECT_EQ (S.PreserveDmiType[17], 1);
                  }},
    BiosMergeCase{"preserve type out of range skipped", "[PreserveDmiData]\nFlag=2\nPreserveType1=300\nPreserveType2=99999999999\n", nullptr, nullptr,
                  [] (auto &S) {
                    int Count = 0;
                    for (int t = 0; t < 256; t++) Count += S.PreserveDmiType[t];
                    // Both numbers lie above 255 and must be dropped, not wrapped. Cut to eight
                    // bits, 300 would mark type 44 and 99999999999 would mark type 255.
                    EXPECT_EQ (Count, 0);
                  }},
    BiosMergeCase{"preserve flag 1 marks all", "[PreserveDmiData]\nFlag=1\n", nullptr, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.PreserveDmiType[0], 1); EXPECT_EQ (S.PreserveDmiType[255], 1); }},
    BiosMergeCase{"flat force flash", "[FlatForceFlash]\nEnable=1\n", nullptr, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.FlatForceFlash, 1); EXPECT_EQ (S.SkipModelCheck, 1); EXPECT_EQ (S.CheckModelName, 0); EXPECT_EQ (S.CheckVersion, 0); }},
    BiosMergeCase{"force flash and regions", "[ForceFlash]\nALL=1\nDXE=1\nType#33=1\nALP=1\nUseBvdtRomMap=1\n[Region]\nGbE=1\nDESC=1\nChipsetRegion#03=9\n",
                  nullptr, nullptr,
                  [] (auto &S) {
                    EXPECT_EQ (S.FlashAll, 1);
                    // DXE is the named form of area type 3; the command-line table reaches the
                    // same index with -p.
                    EXPECT_EQ (S.FlashType[3], 1);
                    // The number after Type# is hexadecimal, so 33 means index 0x33, or 51.
                    EXPECT_EQ (S.FlashType[0x33], 1);
                    EXPECT_EQ (S.FlashAllWithProtectArea, 1);
                    EXPECT_EQ (S.UseBvdtRomMap, 1);
                    EXPECT_EQ (S.GbE, 1);
                    EXPECT_EQ (S.DESC, 1);
                    // The region was not named in the text, so it stays off although others of its
                    // section are set.
                    EXPECT_EQ (S.Bios, 0);
                    // For regions the number after # is the slot and the value is the region: slot
                    // 3 holds 9, and slots without an entry keep 0xFF.
                    EXPECT_EQ (S.ChipsetRegion[3], 9);
                    EXPECT_EQ (S.ChipsetRegion[0], 0xFF);
                  }},
    BiosMergeCase{"area flags never cleared by the merge", "[ForceFlash]\nDXE=0\n", nullptr, [] (auto &S) { S.FlashType[3] = 1; },
                  [] (auto &S) { EXPECT_EQ (S.FlashType[3], 1); }},
    BiosMergeCase{"retry values", "[Others]\nSMIErrorRetry=300\nSMIErrorRetryDelay=7\nVerifyErrorRetry=2\n", nullptr, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.SMIErrorRetryCount, 44); EXPECT_EQ (S.SMIErrorRetryDelay, 7u); EXPECT_EQ (S.VerifyErrorRetryCount, 2u); }},
    BiosMergeCase{"power checks", "[AC_Adapter]\nFlag=0\nBatteryCheck=1\n", nullptr, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.CheckAC, 0); EXPECT_EQ (S.CheckDC, 1); }},
    BiosMergeCase{"secure override", "[FlashSecureBIOSOverride]\nEnableFlashSecureBIOSOverride=1\nAction=0\n", nullptr, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.OverrideS3, 1); EXPECT_EQ (S.OverrideReboot, 0); EXPECT_EQ (S.OverrideDoNothing, 0); }},
    BiosMergeCase{"secure override off keeps fields", "[FlashSecureBIOSOverride]\nAction=2\n", nullptr, [] (auto &S) { S.OverrideReboot = 1; },
                  [] (auto &S) { EXPECT_EQ (S.OverrideReboot, 1); EXPECT_EQ (S.OverrideShutdown, 0); }},
    BiosMergeCase{"messages", "[MessageStringTable]\nmessagestring1=a\nmessagestring2=\"Press a key\"\nmessagestring3=power\n"
                  "messagestring4=m4\nmessagestring5=m5\nmessagestring6=m6\nmessagestring7=m7 %BatteryBound%\nmessagestring8=ec\n",
                  nullptr, nullptr,
                  [] (auto &S) {
                    // The quotes around the ini value are not part of the message.
                    EXPECT_STREQ (S.MessageString2, "Press a key");
                    EXPECT_STREQ (S.MessageString3, "power");
                    // Messages 4 to 7 share one array, at index number minus 4: message 4 is entry
                    // 0 and message 7 is entry 3.
                    EXPECT_STREQ (S.PowerMessage[0], "m4");
                    // The placeholder passes through the merge unchanged.
                    EXPECT_STREQ (S.PowerMessage[3], "m7 %BatteryBound%");
                    EXPECT_STREQ (S.MessageString8, "ec");
                  }},
    BiosMergeCase{"long message 3 cut at its field", "[MessageStringTable]\nmessagestring1=a\nmessagestring2=b\nmessagestring3=" + std::string (120, 'w') + "\n",
                  nullptr, nullptr,
                  [] (auto &S) { EXPECT_EQ (std::strlen (S.MessageString3), 79u); }},
    BiosMergeCase{"log settings", "[Log_file]\nFlag=1\nFileName=Dbg.txt\nLevel=2\n", nullptr, nullptr,
                  [] (auto &S) { EXPECT_EQ (S.DebugLog, 1); EXPECT_EQ (S.DebugLevel, 2); EXPECT_EQ (Narrow (S.LogFileName), "Dbg.txt"); }},
    BiosMergeCase{"ec and misc", "[UpdateEC]\nBIOS_Only=1\nAction_20h=1\nEC_BlockSize=128\nIgnore_21h=1\n[DirectFlash]\nEnable=1\n"
                  "[SecureUpdate]\nviaESP=1\n[MULTI_FD]\nFlag=1\n[AutoWakeup]\nFlag=1\nInterval=60\n[SelectFlashRom]\nEnable=1\nSelectNumber=2\n"
                  "[FactoryCopy]\nRestore=1\n[SkipSecureBootProtectNV]\nEnable=1\n[Others]\nDisableSecureCapsuleFlash=1\nSkipImageSizeCheck=1\n",
                  nullptr, nullptr,
                  [] (auto &S) {
                    EXPECT_EQ (S.EcBiosOnly, 1);
                    EXPECT_EQ (S.EcAction20h, 1);
                    // Differs from the default of 64, so the check cannot pass on an entry that
                    // was ignored.
                    EXPECT_EQ (S.EcBlockSize, 128u);
                    EXPECT_EQ (S.EcIgnore21h, 1);
                    EXPECT_EQ (S.DirectFlash, 1);
                    EXPECT_EQ (S.EspSecureUpdate, 1);
                    EXPECT_EQ (S.EnableMultiFd, 1);
                    EXPECT_EQ (S.AutoWakeup, 1);
                    EXPECT_EQ (S.AutoWakeupInterval, 60u);
                    EXPECT_EQ (S.SelectFlashRom, 1);
                    EXPECT_EQ (S.SelectNumber, 2u);
                    EXPECT_EQ (S.RestoreFactoryCopy, 1);
                    EXPECT_EQ (S.SkipSecureBootProtectNV, 1);
                    // This and SkipImageSizeCheck come from the Others section, which also holds
                    // the retry and compare settings.
                    EXPECT_EQ (S.DisableSecureCapsuleFlash, 1);
                    EXPECT_EQ (S.SkipImageSizeCheck, 1);
                  }}));

// The layers in order: defaults < BIOS switches < platform.ini < command line.
struct PrecedenceCase {
  // Names the row in the test output and in the trace.
  const char *Name;
  std::function<void (BIOS_CONTROL_SWITCH &)> Bios;
  std::string Ini;
  // The options only; the test puts the tool name in front of them.
  std::vector<std::string> Argv;
  std::function<void (const FUNCTIONAL_SWITCH &)> Check;
};

void PrintTo (const PrecedenceCase &C, std::ostream *Out) { *Out << C.Name; }


class PrecedenceTest : public SettingsTest, public ::testing::WithParamInterface<PrecedenceCase> {};

// Runs all layers through the global records, in the order of a real run, and checks the final
// switch. The order is the point of the test: where two layers set the same field, the later merge
// decides.
TEST_P (PrecedenceTest, Layers)
{
  const PrecedenceCase &C = GetParam ();
  // What a shell run does: defaults, the command line parsed, the ini
  // loaded (merging the BIOS switches), the command line merged after it.
  InitialFunctionalSwitch (FALSE);
  // Puts the ini record into a known state before the first merge.
  SetIniDefaults ();
  if (C.Bios) {
    // Comes before both merges, since each of them can read the BIOS record.
    C.Bios (g_sBiosControlSwitch);
  }
  // Argument zero is the tool name and is not parsed, so without it the first option of a row
  // would be lost.
  std::vector<std::u16string> Storage = {u"tool"};
  for (auto &A : C.Argv) {
    Storage.push_back (Wide (A));
  }
  std::vector<CHAR16 *> Argv;
  // Pointers are taken only after the last push_back, because growing the vector can move the
  // strings and their characters.
  for (auto &S : Storage) {
    Argv.push_back (S.data ());
  }
  CHAR16 FileName[COMMAND_LINE_FILE_NAME_CHARS];
  CHAR16 CommandLine[COMMAND_LINE_TEXT_CHARS];
  CHAR16 BadToken[COMMAND_LINE_BAD_TOKEN_CHARS];
  // Parsing adds to the record rather than starting afresh, so it has to begin from the defaults.
  ResetCommandLineOptions (&gCommandLineOptions);
  ASSERT_TRUE (ParseArguments (Argv.size (), Argv.data (), FALSE, nullptr, FileName, CommandLine, BadToken));
  // A first merge before any settings text exists. The load below can overwrite what it sets, so
  // the final result does not rest on it.
  MergeCommandLineToSwitch (&g_sFunctionalSwitch, &g_sBiosControlSwitch, &gCommandLineOptions);
  LoadIniText (C.Ini);
  // The load has already merged once, so this is a second pass over the same records. It must stay
  // ahead of the last command-line merge, or the ini would win over the options.
  MergeBiosSettingsToSwitch (&g_sFunctionalSwitch, &g_sBiosControlSwitch, &gPlatformIniSettings);
  // Puts the options back on top. With Action=1 and -r, the ini leaves Reboot 0 and Shutdown 1,
  // and this call turns them into 1 and 0.
  MergeCommandLineToSwitch (&g_sFunctionalSwitch, &g_sBiosControlSwitch, &gCommandLineOptions);
  SCOPED_TRACE (C.Name);
  C.Check (g_sFunctionalSwitch);
}

// The rows add one layer at a time. -rt:2 shows that layers mix by field: the count becomes 2
// instead of the ini's 8, the delay becomes 0 because -rt without a second value means no delay,
// and the verify count stays at the ini's 6. Without a final-action option the ini's shutdown
// stands, although the option record holds Reboot 1 by default.
INSTANTIATE_TEST_SUITE_P (
  Table, PrecedenceTest,
  ::testing::Values (
    PrecedenceCase{"defaults", nullptr, "", {},
                   [] (auto &S) { EXPECT_EQ (S.CheckVersion, 1); EXPECT_EQ (S.Reboot, 1); EXPECT_EQ (S.SMIErrorRetryCount, 5); }},
    PrecedenceCase{"BIOS over defaults", [] (auto &B) { B.bCheckVersion = 0; }, "", {},
                   [] (auto &S) { EXPECT_EQ (S.CheckVersion, 0); }},
    PrecedenceCase{"ini over BIOS", [] (auto &B) { B.bCheckVersion = 0; }, "[Bios_Version_Check]\nFlag=1\n", {},
                   [] (auto &S) { EXPECT_EQ (S.CheckVersion, 1); }},
    PrecedenceCase{"command line over ini", nullptr, "[Bios_Version_Check]\nFlag=1\n", {"-mc"},
                   [] (auto &S) { EXPECT_EQ (S.CheckVersion, 0); EXPECT_EQ (S.CheckModelName, 0); }},
    PrecedenceCase{"ini retry over defaults, -rt over ini", nullptr, "[Others]\nSMIErrorRetry=8\nVerifyErrorRetry=6\n", {"-rt:2"},
                   [] (auto &S) { EXPECT_EQ (S.SMIErrorRetryCount, 2); EXPECT_EQ (S.SMIErrorRetryDelay, 0u); EXPECT_EQ (S.VerifyErrorRetryCount, 6u); }},
    PrecedenceCase{"ini final action, -r over it", nullptr, "[FlashComplete]\nAction=1\n", {"-r"},
                   [] (auto &S) { EXPECT_EQ (S.Reboot, 1); EXPECT_EQ (S.Shutdown, 0); }},
    PrecedenceCase{"ini final action kept without option", nullptr, "[FlashComplete]\nAction=1\n", {},
                   [] (auto &S) { EXPECT_EQ (S.Reboot, 0); EXPECT_EQ (S.Shutdown, 1); }},
    PrecedenceCase{"-ac over ini AC flag", nullptr, "[AC_Adapter]\nFlag=1\nBatteryCheck=1\n", {"-ac"},
                   [] (auto &S) { EXPECT_EQ (S.CheckAC, 0); EXPECT_EQ (S.CheckDC, 0); }},
    PrecedenceCase{"-dc over BIOS compare", [] (auto &B) { B.bCompareBeforeWrite = 1; }, "", {"-dc"},
                   [] (auto &S) { EXPECT_EQ (S.CompareBeforeWrite, 0); }},
    PrecedenceCase{"-q adds to ini silent", nullptr, "[UI]\nSilent=0\n", {"-q"},
                   [] (auto &S) { EXPECT_EQ (S.Silent, 1); }}));

}  // namespace
