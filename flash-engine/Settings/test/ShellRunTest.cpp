// The settings as a shell run uses them: platform.ini of the current
// directory, the command line, the BIOS's filter bitmap and the messages
// the run shows for a refused command line.
#include "SettingsTestSupport.h"

#include <ostream>

#include <Library/UefiBootServicesTableLib.h>

#include <cctype>
#include <cstring>

#include "ZapciDouble.h"

using namespace settings_test;
using engine_test::gZapci;

namespace {

// Drives complete runs through ShellFlashMain and checks the console text, the settings record and
// the functional switch they leave behind. SetUp scripts gZapci, the BIOS double, with answers
// that let a run proceed; a test then adds a filter bitmap or writes tools/platform.ini, and only
// after that calls Run, since the run reads both. Two tables cover refused command lines and
// refused ini values, and the single tests cover accepted values and which source wins.
class ShellRunTest : public SettingsTest {
protected:
  void SetUp () override
  {
    SettingsTest::SetUp ();
    // Reset comes before the assignments so that it cannot wipe the answers scripted here.
    gZapci.Reset ();
    gZapci.SupportResult = 1;
    gZapci.SupportMajor = 0x18;
    gZapci.SupportMinor = 0x08;
    gZapci.PlatformInfoResult = true;
  }

  void TearDown () override
  {
    // Ends the program before the base class resets the module state, so EndProgram still works on
    // what the run left.
    EndProgram ();
    SettingsTest::TearDown ();
  }

  // Args starts with the tool's own name, as argv does, so the first real option or file name is
  // Args[1].
  BOOLEAN Run (const std::vector<std::u16string> &Args)
  {
    // One slot more than there are arguments, so the array ends in a null pointer: three arguments
    // give four slots, while the count passed on stays three.
    auto &Vector = ArgvStore.emplace_back (Args.size () + 1, nullptr);
    for (size_t I = 0; I < Args.size (); I++) {
      VOID *Copy = nullptr;
      // Each argument gets its own pool block with room for the closing zero: "-n" takes 3 CHAR16,
      // or 6 bytes.
      gBS->AllocatePool (EfiBootServicesData, (Args[I].size () + 1) * sizeof (CHAR16), &Copy);
      std::memcpy (Copy, Args[I].c_str (), (Args[I].size () + 1) * sizeof (CHAR16));
      Vector[I] = static_cast<CHAR16 *> (Copy);
    }
    SetCommandLineArgument (static_cast<UINT32> (Args.size ()), Vector.data ());
    return ShellFlashMain ();
  }

  // Keeps the pointer arrays alive past Run, until after EndProgram in TearDown. When the outer
  // vector grows, the inner ones are moved and keep their heap buffers, so pointers from an
  // earlier Run stay valid.
  std::vector<std::vector<CHAR16 *>> ArgvStore;
};

struct RefusalCase {
  const char *Name;
  std::vector<UINT8> Bitmap;
  std::vector<std::u16string> Args;
  std::string Message;
};

// GoogleTest finds this through the argument's namespace, so it must stay beside the type; without
// it a failing case is printed as raw bytes.
void PrintTo (const RefusalCase &C, std::ostream *Out) { *Out << C.Name; }


class ShellRefusalTest : public ShellRunTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P (ShellRefusalTest, ExactMessage)
{
  const RefusalCase &C = GetParam ();
  gZapci.FilterBitmap = C.Bitmap;
  EXPECT_FALSE (Run (C.Args)) << C.Name;
  // Searches for a substring, so other output may surround the message, but the line ends written
  // in the table must match too.
  EXPECT_NE (ConsoleText ().find (C.Message), std::string::npos) << C.Name << "\n" << ConsoleText ();
}

// Ten bytes with all 80 bits set, so a refusal under this bitmap cannot come from a clear bit.
const std::vector<UINT8> kAll (10, 0xFF);

// The messages also pin how much of an option is shown. The password case shows "-pass:" and 25
// letters, 31 characters in all; "-rt:12,6789A" has 12 characters and loses the last. In the
// clear-bit case 0xFE clears bit 0 of byte 0, and the message names /ALL although -n comes before
// it.
INSTANTIATE_TEST_SUITE_P (
  Table, ShellRefusalTest,
  ::testing::Values (
    RefusalCase{"unknown option", {}, {u"FlashTool.efi", u"bios.bin", u"-bogus"}, "Error command: -bogus (Invalid command)\r\n"},
    RefusalCase{"bad value", {}, {u"FlashTool.efi", u"-ft:FF"}, "Error command: -ft:FF (Invalid command)\r\n"},
    RefusalCase{"overlong password", {}, {u"FlashTool.efi", u"-pass:" + std::u16string (64, u'p')},
                "Error command: -pass:" + std::string (25, 'p') + " (Invalid command)\r\n"},
    RefusalCase{"option the filter does not list", kAll, {u"FlashTool.efi", u"bios.bin", u"-v"},
                "Error command: -v (Not supports on current platform)\r\n\r\n"},
    RefusalCase{"option whose bit is clear", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {u"FlashTool.efi", u"bios.bin", u"-n", u"/ALL"},
                "Error command: /ALL (Not supports on current platform)\r\n\r\n"},
    RefusalCase{"long option cut to eleven", kAll, {u"FlashTool.efi", u"-rt:12,6789A"},
                "Error command: -rt:12,6789 (Not supports on current platform)\r\n\r\n"},
    RefusalCase{"retry count that would wrap", {}, {u"FlashTool.efi", u"-rt:100"}, "Error command: -rt:100 (Invalid command)\r\n"},
    RefusalCase{"retry delay past a second", {}, {u"FlashTool.efi", u"bios.bin", u"-rt:5,FFFFFFFF"},
                "Error command: -rt:5,FFFFFFFF (Invalid command)\r\n"},
    RefusalCase{"verify retries not a number", {}, {u"FlashTool.efi", u"-vrt:x"}, "Error command: -vrt:x (Invalid command)\r\n"}),
  [] (const ::testing::TestParamInfo<RefusalCase> &Info) {
    std::string Name;
    for (char C : std::string (Info.param.Name)) {
      // Test names may hold only letters, digits and underscores, so "bad value" becomes
      // "bad_value". The cast matters because isalnum is undefined for negative char values.
      Name += std::isalnum (static_cast<unsigned char> (C)) ? C : '_';
    }
    return Name;
  });

// Numeric keys of the settings file out of their range, or not numbers:
// the run stops with the key named, before the BIOS is asked for anything.
struct IniRefusalCase {
  // Used unchanged as the test name, so it must be unique and contain no spaces or punctuation.
  const char *Name;
  std::string Ini;
  // Section, key and value as printed; the test adds the words before and after.
  std::string Message;
};

void PrintTo (const IniRefusalCase &C, std::ostream *Out) { *Out << C.Name; }

class IniRefusalTest : public ShellRunTest, public ::testing::WithParamInterface<IniRefusalCase> {};

TEST_P (IniRefusalTest, RefusedBeforeAnythingRuns)
{
  const IniRefusalCase &C = GetParam ();
  World.WriteHostFile ("tools/platform.ini", C.Ini);
  EXPECT_FALSE (Run ({u"FlashTool.efi", u"bios.bin"}));
  EXPECT_NE (ConsoleText ().find ("Error command: " + C.Message + " (Invalid value)"), std::string::npos) << ConsoleText ();
  // Looks only for calls containing "IsSupport"; other recorded calls do not fail the test.
  for (const auto &Call : gZapci.Calls) {
    EXPECT_EQ (Call.find ("IsSupport"), std::string::npos) << "the BIOS was asked: " << Call;
  }
}

// Many values sit just past a limit: 256, 1000001 and 101 here against 255, 1000000 and 100 in the
// accepting test below. The last one, 4294967297, is 2^32 + 1 and would turn into a valid 1 if cut
// to 32 bits.
INSTANTIATE_TEST_SUITE_P (
  Table, IniRefusalTest,
  ::testing::Values (
    IniRefusalCase{"RetryThatWouldWrap", "[Others]\r\nSMIErrorRetry=256\r\n", "[Others] SMIErrorRetry=256"},
    IniRefusalCase{"NoRetryAtAll", "[Others]\nSMIErrorRetry=0\n", "[Others] SMIErrorRetry=0"},
    IniRefusalCase{"DelayOverflowingItsType", "[Others]\nSMIErrorRetryDelay=99999999999999999999\n",
                   "[Others] SMIErrorRetryDelay=99999999999999999999"},
    IniRefusalCase{"DelayPastASecond", "[Others]\nSMIErrorRetryDelay=1000001\n", "[Others] SMIErrorRetryDelay=1000001"},
    IniRefusalCase{"NegativeDelay", "[Others]\nSMIErrorRetryDelay=-1\n", "[Others] SMIErrorRetryDelay=-1"},
    IniRefusalCase{"VerifyRetriesNotANumber", "[Others]\nVerifyErrorRetry=many\n", "[Others] VerifyErrorRetry=many"},
    IniRefusalCase{"BatteryBoundPastHundred", "[AC_Adapter]\nBatteryBound=101\n", "[AC_Adapter] BatteryBound=101"},
    IniRefusalCase{"DigitsRunningIntoText", "[FlashComplete]\nAction=2x\n", "[FlashComplete] Action=2x"},
    IniRefusalCase{"UnknownCompleteAction", "[FlashComplete]\nAction=3\n", "[FlashComplete] Action=3"},
    IniRefusalCase{"ChipsetRegionPastAByte", "[Region]\nChipsetRegion#03=256\n", "[Region] ChipsetRegion#03=256"},
    IniRefusalCase{"PreserveTypePastAByte", "[PreserveDmiData]\nFlag=2\nPreserveType2=300\n", "[PreserveDmiData] PreserveType2=300"},
    IniRefusalCase{"EcBlockOfNothing", "[UpdateEC]\nEC_BlockSize=0\n", "[UpdateEC] EC_BlockSize=0"},
    IniRefusalCase{"FlagThatOverflows", "[MULTI_FD]\nFlag=4294967297\n", "[MULTI_FD] Flag=4294967297"}),
  [] (const ::testing::TestParamInfo<IniRefusalCase> &Info) { return std::string (Info.param.Name); });

TEST_F (ShellRunTest, NumbersInRangeWithANoteAreAccepted)
{
  // "255 tries" passes because a space ends the number, whereas "2x" in the table above is
  // refused.
  World.WriteHostFile ("tools/platform.ini",
                       "[Others]\nSMIErrorRetry=255 tries\nSMIErrorRetryDelay=1000000\nVerifyErrorRetry=0\n"
                       "[AC_Adapter]\nBatteryBound=100\n[FlashComplete]\nAction=0\n[Log_file]\nLevel=9\n");
  // The result is ignored: this test asks only whether the values were accepted and stored.
  Run ({u"FlashTool.efi", u"bios.bin"});
  EXPECT_EQ (ConsoleText ().find ("Invalid value"), std::string::npos) << ConsoleText ();
  EXPECT_EQ (g_sFunctionalSwitch.SMIErrorRetryCount, 255);
  EXPECT_EQ (g_sFunctionalSwitch.SMIErrorRetryDelay, 1000000u);
}

TEST_F (ShellRunTest, SettingsFileAndCommandLineReachTheSwitch)
{
  World.WriteHostFile ("tools/platform.ini",
                       "[Bios_Version_Check]\r\nFlag=1\r\n[Others]\r\nSMIErrorRetry=8\r\nVerifyErrorRetry=6\r\n[FlashComplete]\r\nAction=1\r\n");
  // The BIOS says 0 and the file says 1, so the 1 expected in CheckVersion can only have come from
  // the file.
  gZapci.Control.bCheckVersion = 0;
  Run ({u"FlashTool.efi", u"-rt:2", u"-vrt:4"});
  EXPECT_EQ (gPlatformIniSettings.BiosVersionCheckFlag, 1);
  EXPECT_EQ (g_sFunctionalSwitch.CheckVersion, 1);            // ini over the BIOS
  EXPECT_EQ (g_sFunctionalSwitch.SMIErrorRetryCount, 2);      // command line over ini
  EXPECT_EQ (g_sFunctionalSwitch.VerifyErrorRetryCount, 4u);
  EXPECT_EQ (g_sFunctionalSwitch.Shutdown, 1);                 // ini kept where no option speaks
  EXPECT_TRUE (IsIniSettingsLoaded ());
}

TEST_F (ShellRunTest, FilterForcesSettingsBackToDefaults)
{
  World.WriteHostFile ("tools/platform.ini", "[Platform_Check]\nFlag=1\n[PlatformVersion]\nFlag=1\n");
  std::vector<UINT8> Bitmap (10, 0xFF);
  // Clears bit 2 of byte 5, turning 0xFF into 0xFB and leaving the other bits set. Both flags are
  // 1 in the file and are expected to end as 3 and 0.
  Bitmap[5] &= (UINT8)~(1u << 2);
  gZapci.FilterBitmap = Bitmap;
  Run ({u"FlashTool.efi", u"-n"});
  EXPECT_EQ (gPlatformIniSettings.PlatformCheckFlag, 3);
  EXPECT_EQ (gPlatformIniSettings.PlatformVersionFlag, 0);
}

}  // namespace
