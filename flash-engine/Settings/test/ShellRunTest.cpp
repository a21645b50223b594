// The settings as a shell run uses them: platform.ini of the current
// directory, the command line, the BIOS's filter bitmap and the messages
// the run shows for a refused command line.
#include "SettingsTestSupport.h"

#include <ostream>

#include <Library/UefiBootServicesTableLib.h>

#include <cstring>

#include "ZapciDouble.h"

using namespace settings_test;
using engine_test::gZapci;

namespace {

class ShellRunTest : public SettingsTest {
protected:
  void SetUp () override
  {
    SettingsTest::SetUp ();
    gZapci.Reset ();
    gZapci.SupportResult = 1;
    gZapci.SupportMajor = 0x18;
    gZapci.SupportMinor = 0x08;
    gZapci.PlatformInfoResult = true;
  }

  void TearDown () override
  {
    EndProgram ();
    SettingsTest::TearDown ();
  }

  BOOLEAN Run (const std::vector<std::u16string> &Args)
  {
    auto &Vector = ArgvStore.emplace_back (Args.size () + 1, nullptr);
    for (size_t I = 0; I < Args.size (); I++) {
      VOID *Copy = nullptr;
      gBS->AllocatePool (EfiBootServicesData, (Args[I].size () + 1) * sizeof (CHAR16), &Copy);
      std::memcpy (Copy, Args[I].c_str (), (Args[I].size () + 1) * sizeof (CHAR16));
      Vector[I] = static_cast<CHAR16 *> (Copy);
    }
    SetCommandLineArgument (static_cast<UINT32> (Args.size ()), Vector.data ());
    return ShellFlashMain ();
  }

  std::vector<std::vector<CHAR16 *>> ArgvStore;
};

struct RefusalCase {
  const char *Name;
  std::vector<UINT8> Bitmap;
  std::vector<std::u16string> Args;
  std::string Message;
};

void PrintTo (const RefusalCase &C, std::ostream *Out) { *Out << C.Name; }


class ShellRefusalTest : public ShellRunTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P (ShellRefusalTest, ExactMessage)
{
  const RefusalCase &C = GetParam ();
  gZapci.FilterBitmap = C.Bitmap;
  EXPECT_FALSE (Run (C.Args)) << C.Name;
  EXPECT_NE (ConsoleText ().find (C.Message), std::string::npos) << C.Name << "\n" << ConsoleText ();
}

const std::vector<UINT8> kAll (10, 0xFF);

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
    RefusalCase{"long option cut to eleven", kAll, {u"FlashTool.efi", u"-rt:12345,678"},
                "Error command: -rt:12345,6 (Not supports on current platform)\r\n\r\n"}));

TEST_F (ShellRunTest, SettingsFileAndCommandLineReachTheSwitch)
{
  World.WriteHostFile ("tools/platform.ini",
                       "[Bios_Version_Check]\r\nFlag=1\r\n[Others]\r\nSMIErrorRetry=8\r\nVerifyErrorRetry=6\r\n[FlashComplete]\r\nAction=1\r\n");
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
  Bitmap[5] &= (UINT8)~(1u << 2);
  gZapci.FilterBitmap = Bitmap;
  Run ({u"FlashTool.efi", u"-n"});
  EXPECT_EQ (gPlatformIniSettings.PlatformCheckFlag, 3);
  EXPECT_EQ (gPlatformIniSettings.PlatformVersionFlag, 0);
}

}  // namespace
