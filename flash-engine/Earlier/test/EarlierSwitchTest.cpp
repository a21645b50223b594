// The packed functional switch the earlier engine exchanges with its front
// end: its layout, the conversion to and from the engine's switch, the copy
// between record versions, the merge of BIOS flags and platform.ini, and the
// printed form against a stored transcript.
#include "EarlierFixture.h"

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "PlatformIni.h"

namespace zapci_test {
namespace {

class SwitchTest : public EarlierTest {
 protected:
  void SetUp () override
  {
    EarlierTest::SetUp ();
    // The switch is a global that keeps what an earlier test in the same program wrote, so the
    // defaults are forced back before each test.
    InitialFunctionalSwitch (TRUE);
  }

  // A caller record of Version whose every byte outside StructVersion is Fill.
  static PACKED_FUNCTIONAL_SWITCH Filled (UINT32 Version, uint8_t Fill)
  {
    PACKED_FUNCTIONAL_SWITCH Record;
    std::memset (&Record, Fill, sizeof (Record));
    // StructVersion is the first four bytes of the record and is written after the fill, which
    // would otherwise overwrite it.
    std::memcpy (&Record, &Version, sizeof (Version));
    return Record;
  }

  // Starts the log file of the engine in tools/ at level 4.
  void StartLog ()
  {
    // The tool image has to exist and be set as the image handle before the directory is asked
    // for, since the log is expected beside that tool. An ASSERT_TRUE that fails here leaves this
    // helper, not the test that called it.
    World.WriteHostFile ("tools/FlashTool.efi", "MZ");
    SetImageHandle (World.AddToolImage (u"\\tools\\FlashTool.efi"));
    CHAR16 Directory[128];
    SetCurrentDirectory (Directory);
    ASSERT_TRUE (SetLogLevel (4));
    SetLogFileName (u"FlashLog.txt", FALSE);
    ASSERT_TRUE (OpenLogFile (TRUE));
  }
  std::string LogText () { return World.ReadHostFile ("tools/FlashLog.txt"); }
};

// The record is packed, so fields sit at odd offsets such as 323 and 331 and are read from the
// bytes. An index counts in elements: FlashType[10h] is byte 27 + 16 = 43, while MFDFileIni[1]
// starts at 1106 + 2 because a character has two bytes. Silent comes out as QuietMode and
// OemCommand as KorvelCommand.
TEST_F (SwitchTest, FieldsLandAtTheirOffsets)
{
  g_sFunctionalSwitch.SMIErrorRetryDelay    = 0x11223344;
  g_sFunctionalSwitch.VerifyErrorRetryCount = 0x55667788;
  g_sFunctionalSwitch.FlashType[0x10]       = 1;
  g_sFunctionalSwitch.VendorID              = 0xABCD;
  g_sFunctionalSwitch.LogFileName[0]        = u'L';
  g_sFunctionalSwitch.MFDFileIni[63]        = 0;
  g_sFunctionalSwitch.MFDFileIni[1]         = u'i';
  g_sFunctionalSwitch.Silent                = 1;
  g_sFunctionalSwitch.OemCommand[8]         = 9;
  g_sFunctionalSwitch.FlatForceFlash        = 1;
  PACKED_FUNCTIONAL_SWITCH Packed;
  EngineSwitchToPacked (&Packed, &g_sFunctionalSwitch);
  const auto B = RecordBytes (Packed);
  ASSERT_EQ (B.size (), 1832u);
  EXPECT_EQ (Get32 (&B[0]), 3u);
  EXPECT_EQ (Get32 (&B[18]), 0x11223344u);
  EXPECT_EQ (Get32 (&B[22]), 0x55667788u);
  EXPECT_EQ (B[27 + 0x10], 1);
  EXPECT_EQ (Get16 (&B[323]), 0xABCD);
  EXPECT_EQ (Get16 (&B[331]), u'L');
  EXPECT_EQ (Get16 (&B[1106 + 2]), u'i');
  EXPECT_EQ (Get16 (&B[844]), 0x1808);
  EXPECT_EQ (B[1236], 1);        // QuietMode
  EXPECT_EQ (B[1754 + 8], 9);    // KorvelCommand[8]
  EXPECT_EQ (B[1831], 1);        // FlatForceFlash
}

TEST_F (SwitchTest, ConversionKeepsEveryFieldBothRecordsHave)
{
  // Every packed byte from StructVersion's end is set to a pattern the
  // engine's switch carries back; fields only the engine has stay.
  PACKED_FUNCTIONAL_SWITCH In;
  auto *P = reinterpret_cast<uint8_t *> (&In);
  for (size_t I = 0; I < sizeof (In); I++) {
    // The factor 7 is odd, so bytes less than 256 apart get different values (3, 10, 17 and so
    // on), and a field carried to a wrong offset nearby shows up.
    P[I] = static_cast<uint8_t> (I * 7 + 3);
  }
  // Text fields end inside their buffers in the engine.
  std::memset (P + 331 + 510, 0, 2);
  // The text fields at 850, 978 and 1106 hold 64 characters, 128 bytes, each. Offset 126 is the
  // last character, which becomes the terminator.
  std::memset (P + 850 + 126, 0, 2);
  std::memset (P + 978 + 126, 0, 2);
  std::memset (P + 1106 + 126, 0, 2);
  g_sFunctionalSwitch.AmdDualROM  = 1;
  g_sFunctionalSwitch.EcBlockSize = 64;
  PackedSwitchToEngine (&In, &g_sFunctionalSwitch);
  EXPECT_EQ (g_sFunctionalSwitch.AmdDualROM, 1);
  EXPECT_EQ (g_sFunctionalSwitch.EcBlockSize, 64u);
  PACKED_FUNCTIONAL_SWITCH Out;
  EngineSwitchToPacked (&Out, &g_sFunctionalSwitch);
  auto Expected = RecordBytes (In);
  // The pattern gives In the StructVersion 18110A03h, but the conversion back writes 3. This is
  // the one field in which the two records may differ.
  std::memcpy (Expected.data (), "\x03\x00\x00\x00", 4);   // the engine's own version
  EXPECT_EQ (RecordBytes (Out), Expected);
}

// V1 to V3 tell which field groups the copy is expected to carry over. A group needs both versions
// to reach its number, so the smaller one decides: 3 and 2 give groups one and two.
struct CopyCase {
  const char *Name;
  UINT32 Destination, Source;
  bool V1, V2, V3;
};

class CopyTest : public SwitchTest, public ::testing::WithParamInterface<CopyCase> {};

// Behind the version the source is all A5h and the destination all zero, so a byte's value tells
// where it came from. In the case Two, bytes 4 to 328 turn to A5h and 329 to 1233 stay zero.
TEST_P (CopyTest, GroupsFollowTheVersions)
{
  const auto &C = GetParam ();
  auto Destination = Filled (C.Destination, 0x00);
  const auto Source = Filled (C.Source, 0xA5);
  CopyFunctionalSwitch (&Destination, &Source);
  const auto D = RecordBytes (Destination);
  auto Range = [&] (size_t First, size_t End) {
    std::set<uint8_t> Seen (D.begin () + First, D.begin () + End);
    // A range of mixed bytes gives -1, which is neither A5h nor 0, so a half-copied group fails
    // whichever value is expected.
    return Seen.size () == 1 ? int (*Seen.begin ()) : -1;
  };
  EXPECT_EQ (Get32 (&D[0]), C.Destination);
  EXPECT_EQ (Range (4, 321), C.V1 ? 0xA5 : 0);
  EXPECT_EQ (Range (321, 329), C.V2 ? 0xA5 : 0);
  EXPECT_EQ (Range (329, 843), C.V3 ? 0xA5 : 0);       // DebugLog, DebugLevel, LogFileName
  EXPECT_EQ (Range (843, 849), 0);                      // never copied
  EXPECT_EQ (Range (849, 1234), C.V3 ? 0xA5 : 0);      // EnableMultiFd and the names
  EXPECT_EQ (Range (1234, 1761), 0xA5);                 // the run-time part, always
  EXPECT_EQ (Range (1761, 1763), 0);                    // KorvelCommand[7..8] stay
  EXPECT_EQ (Range (1763, 1832), 0xA5);
}

// Versions 7 and 4 lie above the three groups and open nothing further, so they act like 3 and 3.
// A zero on either side leaves just the run-time part.
INSTANTIATE_TEST_SUITE_P (
  Earlier, CopyTest,
  ::testing::Values (
    CopyCase { "Zero", 0, 3, false, false, false },
    CopyCase { "SourceZero", 3, 0, false, false, false },
    CopyCase { "One", 1, 3, true, false, false },
    CopyCase { "Two", 3, 2, true, true, false },
    CopyCase { "Three", 3, 3, true, true, true },
    CopyCase { "Newer", 7, 4, true, true, true }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (SwitchTest, AVersionOneCallerSetsOnlyItsGroupAndTheRunTimePart)
{
  g_sFunctionalSwitch.DebugLog       = 1;
  g_sFunctionalSwitch.MFDFileBios[0] = u'B';
  g_sFunctionalSwitch.MultiModelName = 1;
  PACKED_FUNCTIONAL_SWITCH Caller;
  Protocol->InitialFunctionalSwitch (&Caller, FALSE);
  // Bios belongs to group one and FlatForceFlash to the run-time part, so both reach the engine.
  // DebugLog and MultiModelName belong to later groups and keep 1 although the caller offers 0.
  // ZAPCIVersion lies in bytes 843 to 848, which the copy leaves out, so 1700h is ignored.
  Caller.StructVersion  = 1;
  Caller.Bios           = 1;
  Caller.DebugLog       = 0;
  Caller.MultiModelName = 0;
  Caller.ZAPCIVersion   = 0x1700;
  Caller.FlatForceFlash = 1;
  Protocol->SetFunctionalSwitch (&Caller);
  EXPECT_EQ (g_sFunctionalSwitch.Bios, 1);
  EXPECT_EQ (g_sFunctionalSwitch.FlatForceFlash, 1);
  EXPECT_EQ (g_sFunctionalSwitch.DebugLog, 1);
  EXPECT_EQ (g_sFunctionalSwitch.MultiModelName, 1);
  EXPECT_EQ (g_sFunctionalSwitch.MFDFileBios[0], u'B');
  EXPECT_EQ (g_sFunctionalSwitch.ZAPCIVersion, 0x1808);

  // Version 0 exchanges the run-time part only.
  Caller.StructVersion  = 0;
  Caller.Bios           = 0;
  Caller.FlatForceFlash = 0;
  Protocol->SetFunctionalSwitch (&Caller);
  EXPECT_EQ (g_sFunctionalSwitch.Bios, 1);
  EXPECT_EQ (g_sFunctionalSwitch.FlatForceFlash, 0);
}

TEST_F (SwitchTest, InitialSwitchSetsDefaultsOnceUnlessForced)
{
  // CheckAC is moved off its default of 1 to make a reset visible. Without force the call reports
  // the present 0; with force it restores 1.
  g_sFunctionalSwitch.CheckAC = 0;
  PACKED_FUNCTIONAL_SWITCH Out = Filled (3, 0);
  Protocol->InitialFunctionalSwitch (&Out, FALSE);
  EXPECT_EQ (Out.CheckAC, 0);
  Protocol->InitialFunctionalSwitch (&Out, TRUE);
  EXPECT_EQ (Out.CheckAC, 1);
  EXPECT_EQ (Out.SMIErrorRetryCount, 5);
  EXPECT_EQ (UINT32 (Out.SMIErrorRetryDelay), 100u);
  EXPECT_EQ (UINT32 (Out.VerifyErrorRetryCount), 3u);
  EXPECT_EQ (UINT16 (Out.VendorID), 0x1656);
  EXPECT_EQ (Out.Reboot, 1);
  EXPECT_EQ (Out.CompareBeforeWrite, 1);
  EXPECT_EQ (Out.VerifyAfterWrite, 0);     // 846: a field of the caller's own
  Protocol->InitialFunctionalSwitch (nullptr, FALSE);
}

TEST_F (SwitchTest, BiosControlSwitchIsCopiedAsFarAsBothVersionsAllow)
{
  g_sBiosControlSwitch = { 2, 1, 1, 1, 1, 1, 1, 1, 1 };
  // The caller sets dwVersion before the call to say how much it can take. At version 1 it gets
  // bVerifyChecksum but not AllowAlp, which needs version 2; at version 0 its bCheckModelName
  // stays 0 although the engine has 1.
  BIOS_CONTROL_SWITCH Caller = { 1, 0, 0, 0, 0, 0, 0, 0, 0 };
  Protocol->GetBiosControlSwitch (&Caller);
  EXPECT_EQ (Caller.dwVersion, 1u);
  EXPECT_EQ (Caller.bVerifyChecksum, 1);
  EXPECT_EQ (Caller.AllowAlp, 0);
  Caller.dwVersion = 2;
  Protocol->GetBiosControlSwitch (&Caller);
  EXPECT_EQ (Caller.AllowAlp, 1);
  Caller = { 0, 0, 0, 0, 0, 0, 0, 0, 0 };
  Protocol->GetBiosControlSwitch (&Caller);
  EXPECT_EQ (Caller.bCheckModelName, 0);
}

struct MergeCase {
  const char *Name;
  std::function<void (PLATFORM_INI_SETTINGS &, BIOS_CONTROL_SWITCH &)> Set;
  std::function<void (const FUNCTIONAL_SWITCH &)> Check;
};

class MergeTest : public SwitchTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P (MergeTest, Rule)
{
  // The ini settings are global and may hold a former case's values, so the defaults come first
  // and Set then changes just the inputs its rule is about.
  SetIniDefaults ();
  BIOS_CONTROL_SWITCH Control = { 2, 1, 1, 1, 1, 1, 1, 0, 0 };
  GetParam ().Set (gPlatformIniSettings, Control);
  MergeBiosSettingsToSwitch (&g_sFunctionalSwitch, &Control, &gPlatformIniSettings);
  GetParam ().Check (g_sFunctionalSwitch);
}

// FlatForceFlashEnable wins over the model check that PlatformCheckFlag 2 turns on. With
// DisableCompare 0 or BiosVersionCheckFlag 2 the BIOS flag decides. FlashCompleteAction 1 trades
// Reboot for Shutdown. DisplayID FALSE does not hide what the BIOS wants shown. SMIErrorRetry 107h
// gives a count of 7, its low byte.
INSTANTIATE_TEST_SUITE_P (
  Earlier, MergeTest,
  ::testing::Values (
    MergeCase { "PlatformCheckTwo",
                [] (auto &I, auto &) { I.PlatformCheckFlag = 2; },
                [] (const auto &S) { EXPECT_EQ (S.MultiModelName, 1); EXPECT_EQ (S.CheckModelName, 1); } },
    MergeCase { "FlatForceTurnsModelCheckOff",
                [] (auto &I, auto &) { I.PlatformCheckFlag = 2; I.FlatForceFlashEnable = TRUE; },
                [] (const auto &S) { EXPECT_EQ (S.CheckModelName, 0); EXPECT_EQ (S.FlatForceFlash, 1); EXPECT_EQ (S.SkipModelCheck, 1); } },
    MergeCase { "CompareStaysWithoutDisable",
                [] (auto &I, auto &C) { I.DisableCompare = 0; C.bCompareBeforeWrite = 1; },
                [] (const auto &S) { EXPECT_EQ (S.CompareBeforeWrite, 1); } },
    MergeCase { "CompareOffByTheBios",
                [] (auto &I, auto &C) { I.DisableCompare = 0; C.bCompareBeforeWrite = 0; },
                [] (const auto &S) { EXPECT_EQ (S.CompareBeforeWrite, 0); } },
    MergeCase { "ActionTwoKeepsReboot",
                [] (auto &I, auto &) { I.FlashCompleteAction = 2; },
                [] (const auto &S) { EXPECT_EQ (S.Reboot, 1); EXPECT_EQ (S.Shutdown, 0); } },
    MergeCase { "ActionOneShutsDown",
                [] (auto &I, auto &) { I.FlashCompleteAction = 1; },
                [] (const auto &S) { EXPECT_EQ (S.Reboot, 0); EXPECT_EQ (S.Shutdown, 1); } },
    MergeCase { "VersionCheckFromTheBios",
                [] (auto &I, auto &C) { I.BiosVersionCheckFlag = 2; C.bCheckVersion = 0; },
                [] (const auto &S) { EXPECT_EQ (S.CheckVersion, 0); } },
    MergeCase { "RegionsOnlyTurnOn",
                [] (auto &I, auto &) { I.RegionBios = 1; I.RegionMe = 0; },
                [] (const auto &S) { EXPECT_EQ (S.Bios, 1); EXPECT_EQ (S.ME, 0); } },
    MergeCase { "ShowFlagsOnlyFromTheBios",
                [] (auto &I, auto &C) { I.DisplayID = FALSE; C.bShowModelName = 1; },
                [] (const auto &S) { EXPECT_EQ (S.ShowModelName, 1); } },
    MergeCase { "RetriesAndLog",
                [] (auto &I, auto &) { I.SMIErrorRetry = 0x107; I.LogFlag = 1; I.LogLevel = 3; },
                [] (const auto &S) { EXPECT_EQ (S.SMIErrorRetryCount, 7); EXPECT_EQ (S.DebugLog, 1); EXPECT_EQ (S.DebugLevel, 3); } }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (SwitchTest, ActionZeroLeavesAShutdownAlone)
{
  SetIniDefaults ();
  // Action 0 clears Reboot, which starts at 1, but does not touch Shutdown. Setting Shutdown
  // beforehand tells "left alone" from "written as 0".
  g_sFunctionalSwitch.Shutdown = 1;
  gPlatformIniSettings.FlashCompleteAction = 0;
  MergeBiosSettingsToSwitch (&g_sFunctionalSwitch, &g_sBiosControlSwitch, &gPlatformIniSettings);
  EXPECT_EQ (g_sFunctionalSwitch.Shutdown, 1);
  EXPECT_EQ (g_sFunctionalSwitch.Reboot, 0);
}

TEST_F (SwitchTest, PrintedFormMatchesTheTranscript)
{
  StartLog ();
  g_sBiosControlSwitch                = { 2, 1, 1, 1, 1, 1, 1, 1, 0 };
  g_sFunctionalSwitch.FlashType[0x10] = 1;
  g_sFunctionalSwitch.FlashType[0x03] = 1;
  g_sFunctionalSwitch.Bios            = 1;
  std::u16string Name = u"Flash.log";
  // The length covers 9 characters and the terminator, 20 bytes. This changes the printed field,
  // not the open log, which stays FlashLog.txt for LogText to read.
  std::memcpy (g_sFunctionalSwitch.LogFileName, Name.c_str (), (Name.size () + 1) * 2);
  PrintFunctionalSwitch ();
  CloseLogFile ();
  // Binary mode keeps the transcript's line ends as stored, so they take part in the comparison.
  // The log is closed first so that LogText reads the finished file.
  std::ifstream File (FLASH_ENGINE_EARLIER_TEST_DATA "/PrintFunctionalSwitch.txt", std::ios::binary);
  ASSERT_TRUE (File.good ());
  std::stringstream Expected;
  Expected << File.rdbuf ();
  EXPECT_EQ (LogText (), Expected.str ());
}

TEST_F (SwitchTest, ControlSwitchDumpWithTheDebugLog)
{
  StartLog ();
  g_sBiosControlSwitch = { 2, 1, 0, 1, 0, 1, 0, 1, 0 };
  // With DebugLog set, reading the switch also writes the control switch dump to the log. Out has
  // version 3 because DebugLog is in group three and would not be copied otherwise. The
  // alternating flags above make a row printed with its neighbour's value stand out.
  g_sFunctionalSwitch.DebugLog = 1;
  PACKED_FUNCTIONAL_SWITCH Out = Filled (3, 0);
  Protocol->GetFunctionalSwitch (&Out);
  CloseLogFile ();
  EXPECT_EQ (Out.DebugLog, 1);
  const std::string Log = LogText ();
  EXPECT_NE (Log.find ("=== Control Switch Start ==="), std::string::npos) << Log;
  EXPECT_NE (Log.find ("\r\n[Version]\r\ndwVersion=2\r\n\r\n[ZAPCI 11h]\r\nbCheckModelName=1\r\nbCheckVersion=0\r\n"), std::string::npos)
    << ::testing::PrintToString (Log);
  EXPECT_NE (Log.find ("bVerifyChecksum=1\r\n"), std::string::npos) << Log;
  EXPECT_NE (Log.find ("=== Control Switch End ==="), std::string::npos) << Log;
}

TEST_F (SwitchTest, NameValueRowsOfEveryType)
{
  StartLog ();
  // Each row is printed with the value at the same index in Values, so the two arrays must keep
  // the same order. A first entry such as "[S]" is a heading on its own line, null continues the
  // section, and the last number is the byte count of a hex dump. A row of nulls closes the table.
  static const NAME_VALUE_ROW Rows[] = {
    { "[S]", "byte", NAME_VALUE_BYTE, 0 },   { nullptr, "word", NAME_VALUE_UINT32, 0 },
    { nullptr, "wide", NAME_VALUE_CHAR16, 0 }, { nullptr, "narrow", NAME_VALUE_CHAR8, 0 },
    { nullptr, "hex", NAME_VALUE_HEX_DUMP, 2 }, { nullptr, "other", 9, 0 },
    { nullptr, nullptr, 0, 0 } };
  UINT8 Byte = 7;
  UINT32 Word = 123456;
  const char16_t Wide[] = u"abc";
  const char Narrow8[] = "xyz";
  UINT8 Hex[2] = { 0xAB, 0xCD };
  const VOID *Values[] = { &Byte, &Word, Wide, Narrow8, Hex, &Byte, nullptr };
  DumpNameValueTable (Rows, Values);
  CloseLogFile ();
  const std::string Log = LogText ();
  // The log file ends its lines with CR LF.
  EXPECT_NE (Log.find ("\r\n[S]\r\nbyte=7\r\nword=123456\r\nwide=abc\r\nnarrow=xyz\r\nhex=\r\n0000:  AB CD "), std::string::npos)
    << ::testing::PrintToString (Log);
  // Type 9 is none of the known types, so its row is left out altogether, name included.
  EXPECT_EQ (Log.find ("other"), std::string::npos);
}

}  // namespace
}  // namespace zapci_test
