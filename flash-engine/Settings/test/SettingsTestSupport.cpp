// Test support for the settings sources: the scripted condition-data call
// and the common set-up over the engine's test world.
#include "SettingsTestSupport.h"

#include <cstring>

namespace settings_test {

namespace {
// Plays the BIOS's side of a version check and puts the engine into a known state before each
// test. Tests set gCondData through CondData (), SMI_CheckCondData answers from it and records
// what it was sent, and SetUp replaces it so no script outlives its test. The text loaders copy
// their input into a writable, zero-ended buffer and pass a length that leaves out that zero.
CondDataScript gCondData;
}

const char kLogSection[] = "[Log_file]\nFlag=1\nLevel=4\nFileName=Settings.log\n";

CondDataScript &CondData ()
{
  return gCondData;
}

std::string Narrow (const CHAR16 *Text)
{
  std::string Out;
  for (; Text != nullptr && *Text != 0; Text++) {
    // Keeps only the low byte: 0x0141 becomes 0x41, so this suits text within one byte per
    // character.
    Out.push_back ((char)*Text);
  }
  return Out;
}

std::u16string Wide (const std::string &Text)
{
  std::u16string Out;
  // The unsigned type stops sign extension: byte 0xE9 becomes 0x00E9 and not 0xFFE9.
  for (unsigned char C : Text) {
    Out.push_back ((char16_t)C);
  }
  return Out;
}

void LoadIniText (const std::string &Text)
{
  std::vector<CHAR8> Buffer (Text.begin (), Text.end ());
  Buffer.push_back (0);
  UINTN Length = Text.size ();
  LoadOption (Buffer.data (), &Length);
}

void CheckLoadIniText (const std::string &Text)
{
  std::vector<CHAR8> Buffer (Text.begin (), Text.end ());
  Buffer.push_back (0);
  UINTN Length = Text.size ();
  CheckLoadOption (Buffer.data (), &Length);
}

std::string Normalize (const std::string &Text)
{
  std::vector<CHAR8> Buffer (Text.begin (), Text.end ());
  Buffer.push_back (0);
  UINTN Length = Text.size ();
  NormalizeIniText (Buffer.data (), &Length);
  // Cut to Length as the call leaves it, not to the buffer's size, which also counts the closing
  // zero.
  return std::string (Buffer.data (), Length);
}

void SettingsTest::SetUp ()
{
  gCondData = CondDataScript ();
  FlashEngineResetModuleState ();
  World.WriteHostFile ("tools/FlashTool.efi", "MZ");
  SetImageHandle (World.AddToolImage (u"\\tools\\FlashTool.efi"));
  CHAR16 Directory[128];
  SetCurrentDirectory (Directory);

  FreeKeptIniText ();
  SetIniDefaults ();
  // Fields the defaults leave alone start from zero in every test.
  gPlatformIniSettings.SummarizeDisplay = FALSE;
  gPlatformIniSettings.SkipRegionCheck = FALSE;
  gPlatformIniSettings.SkipSecureBootProtectNV = FALSE;
  gPlatformIniSettings.OemCompleteActionEnable = FALSE;
  gPlatformIniSettings.OemCompleteAction0 = 0;
  gPlatformIniSettings.OemCompleteAction1 = 0;
  std::memset (gPlatformIniSettings.PreserveType, 0, sizeof (gPlatformIniSettings.PreserveType));
  InitialFunctionalSwitch (TRUE);
  g_sBiosControlSwitch = {2, 1, 1, 1, 1, 1, 1, 1, 0};
  ResetCommandLineOptions (&gCommandLineOptions);
  gPowerStatus = {};
  SetBlockCount (0);
}

void SettingsTest::TearDown ()
{
  FreeKeptIniText ();
  FlashEngineResetModuleState ();
}

std::string SettingsTest::LogText () const
{
  // The name with "Driver" in it wins if both files exist; with neither, the result is an empty
  // string.
  for (const char *Name : {"tools/SettingsDriver.log", "tools/Settings.log"}) {
    if (World.HostFileExists (Name)) {
      return World.ReadHostFile (Name);
    }
  }
  return std::string ();
}

void SettingsTest::StartLog (UINTN Level)
{
  // A failed ASSERT_TRUE leaves only StartLog, so the calling test still runs on without its log.
  ASSERT_TRUE (SetLogLevel (Level));
  SetLogFileName (u"Settings.log", FALSE);
  ASSERT_TRUE (OpenLogFile (TRUE));
}

}  // namespace settings_test

// The BIOS's verdict on a new version, as the test scripts it.
BOOLEAN
SMI_CheckCondData (
  IN  UINT8        Condition,
  IN  UINT8        Format,
  IN  UINT16       DataSize,
  IN  CONST CHAR8  *Data,
  OUT UINT8        *Result
  )
{
  auto &C = settings_test::CondData ();
  C.Calls++;
  EXPECT_EQ (Condition, 4);
  EXPECT_EQ (Format, 1);
  // DataSize bounds the copy, so Data needs no closing zero. The call is recorded before the
  // scripted failure, which leaves *Result unwritten.
  C.Text.assign (Data, DataSize);
  if (!C.Succeeds) {
    return FALSE;
  }
  *Result = C.Verdict;
  return TRUE;
}
