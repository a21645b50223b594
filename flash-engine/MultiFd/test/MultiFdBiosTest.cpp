// Multi-FD runs before the shell run has read the platform information: an
// ID entry is then compared with the model name the BIOS reports (11h).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Zapci2TestSupport.h"

#include "EngineInit.h"
#include "MultiFd.h"
#include "PlatformIni.h"

namespace zapci_test {
namespace {

void PutWide (uint8_t *P, const std::u16string &Text)
{
  std::memcpy (P, Text.c_str (), (Text.size () + 1) * sizeof (char16_t));
}

TEST_F (Zapci2Test, IdEntryComparesTheModelTheBiosReports)
{
  Bios.On (0x11, [this] (HOST_SMI_REGISTERS &R) {
    PutWide (Bios.Mem (R.Rdi & 0xFFFFFFFF, 0x1000), u"RIZO-B");
    return uint8_t (0);
  });
  std::string Text = "[MULTI_FD]\nFlag=1\nFD#00=ID,RIZO-A,a.fd\nFD#01=ID,RIZO-B,b.fd,b.me,b.ini\n";
  UINTN Length     = Text.size ();
  CheckLoadOption (Text.data (), &Length);
  g_sFunctionalSwitch.EnableMultiFd = 1;
  StartPools = World.LivePoolAllocations ();

  ASSERT_TRUE (ProcessMultiFd (&g_sFunctionalSwitch));
  EXPECT_EQ (std::u16string (g_sFunctionalSwitch.MFDFileBios), u"b.fd");
  EXPECT_EQ (std::u16string (g_sFunctionalSwitch.MFDFileIni), u"b.ini");
  EXPECT_EQ (Bios.CountOf (0x11), 1u);
  EXPECT_TRUE (BuffersBalanced ());

  // Once the run knows its platform, the BIOS is not asked again.
  Bios.Log.clear ();
  std::memcpy (g_sCurrentPlatformInfo.ModelName, u"RIZO-A", sizeof (u"RIZO-A"));
  ASSERT_TRUE (ProcessMultiFd (&g_sFunctionalSwitch));
  EXPECT_EQ (std::u16string (g_sFunctionalSwitch.MFDFileBios), u"a.fd");
  EXPECT_EQ (Bios.CountOf (0x11), 0u);

  // A BIOS that cannot tell its model: no ID entry holds.
  std::memset (g_sCurrentPlatformInfo.ModelName, 0, sizeof (g_sCurrentPlatformInfo.ModelName));
  Bios.Status (0x11, 0x86);
  EXPECT_FALSE (ProcessMultiFd (&g_sFunctionalSwitch));
  EXPECT_TRUE (BuffersBalanced ());
  FreeKeptIniText ();
}

}  // namespace
}  // namespace zapci_test
