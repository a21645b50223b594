// Branches of the flash step that go through the second ZAPCI layer: the
// secure hand-over of a signed image and the ROM selection.
#include "FlashRoadFixture.h"
#include "SecondLayerDoubles.h"

namespace zapci_test {

using flash_test::gSecondLayer;

// gSecondLayer is one global shared by all tests of the program, so this fixture puts it back to
// its defaults on both sides of a test. Without that, a flag such as SecurePlatform set by one
// test would steer the next one. The reset follows the base set-up, which also drops whatever that
// set-up left there.
class FlashBranchTest : public FlashRoadTest {
 protected:
  void SetUp () override
  {
    FlashRoadTest::SetUp ();
    gSecondLayer = {};
  }
  void TearDown () override
  {
    gSecondLayer = {};
    FlashRoadTest::TearDown ();
  }

  // A signed tool image: the secure-image marker and a BIOS block.
  std::vector<uint8_t> SecureImage ()
  {
    std::vector<uint8_t> Image (0x2000, 0);
    static const uint8_t Marker[20] = { '$', 'Q', 'S', 'B', 0x33, 0x38, 0xA1, 0xDD, 0x42, 0xC3,
                                        0xAE, 0x4E, 0xB5, 0xC9, 0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8 };
    std::memcpy (Image.data () + 0x100, Marker, sizeof (Marker));
    std::memcpy (Image.data () + 0x200, "I#EFI#DRV_", 10);
    // The tag before it is copied without a terminator and ends at 0x200 + 10 = 0x20A, where the
    // version text must begin. Five bytes take "V2.1" with its terminator, which ends the text.
    std::memcpy (Image.data () + 0x20A, "V2.1", 5);
    return Image;
  }
};

struct HandOverCase {
  const char *Name;
  uint8_t BiosAction;
  std::function<void ()> Set;
  // Expected CL of the 16h call. It does not count like BiosAction: a wanted action of 1 ends as
  // code 2, and a wanted action of 2 as code 1.
  uint8_t Code;
};

class HandOverTest : public FlashBranchTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P (HandOverTest, SignedImageGoesToTheBiosAndTheFinalActionFollows)
{
  const auto &C = GetParam ();
  if (C.Set) {
    C.Set ();
  }
  gSecondLayer.SecurePlatform = true;
  gSecondLayer.CapsuleAction  = C.BiosAction;
  auto Image = SecureImage ();
  // This check must run before the version query below, which takes no image and can only return
  // what the check saved.
  ASSERT_TRUE (IsSecureImageCheck (Image.data (), Image.size ()));
  CHAR8 Text[16];
  ASSERT_TRUE (GetSavedSecurityFlashVersion (Text));
  EXPECT_STREQ (Text, "V2.1");
  std::vector<uint8_t> Block;
  // The block is copied while the call runs, because the memory behind RSI belongs to the engine
  // and need not survive the call.
  Bios.On (0x16, [&] (HOST_SMI_REGISTERS &R) { Block = Bios.Read (R.Rsi & 0xFFFFFFFF, 13); return uint8_t (0); });
  ASSERT_TRUE (FlashROM (Image.data (), Image.size ()));
  ASSERT_EQ (gSecondLayer.CapsuleCalls.size (), 1u);
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  auto Calls = Bios.CallsOf (0x16);
  ASSERT_EQ (Calls.size (), 1u);
  EXPECT_EQ (Cl (Calls[0].In), C.Code);
  EXPECT_EQ (Ch (Calls[0].In), 0);
  ASSERT_EQ (Block.size (), 13u);
  EXPECT_EQ (std::string (Block.begin (), Block.begin () + 8), "$FINISHI");
}

INSTANTIATE_TEST_SUITE_P (
  Flash, HandOverTest,
  ::testing::Values (
    HandOverCase { "S3AsksForAReboot", 0, nullptr, 2 },
    HandOverCase { "Reboot", 1, nullptr, 2 },
    HandOverCase { "Shutdown", 2, nullptr, 1 },
    HandOverCase { "Nothing", 3, nullptr, 0 },
    HandOverCase { "OverrideShutdown", 1, [] { g_sFunctionalSwitch.OverrideShutdown = 1; }, 1 },
    HandOverCase { "OverrideDoNothing", 2, [] { g_sFunctionalSwitch.OverrideDoNothing = 1; }, 0 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (FlashBranchTest, RefusedHandOverWritesNothing)
{
  gSecondLayer.SecurePlatform = true;
  // The image passes the check and the platform is secure, so the refused capsule is the one thing
  // that can stop this run. Neither a block write nor a final action may follow it.
  gSecondLayer.CapsuleAccepts = false;
  auto Image = SecureImage ();
  ASSERT_TRUE (IsSecureImageCheck (Image.data (), Image.size ()));
  EXPECT_FALSE (FlashROM (Image.data (), Image.size ()));
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  EXPECT_EQ (Bios.CountOf (0x16), 0u);
  EXPECT_NE (Screen ().find ("onboard BIOS does not support Secure Flash."), std::string::npos);
}

TEST_F (FlashBranchTest, NormalImageOnASecurePlatformIsRefused)
{
  gSecondLayer.SecurePlatform = true;
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  EXPECT_FALSE (FlashROM (Image.data (), kRom));
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  EXPECT_NE (Screen ().find ("The image to be updated is not a secure BIOS."), std::string::npos);
  // With a secure-data option the normal flash goes on.
  World.ClearScreen ();
  g_sFunctionalSwitch.SecureDataOem = 1;
  // The map read fails on purpose: GetSecureDataMap then leaves the map empty, and the option
  // switch alone has to let the normal image through.
  Bios.Status (0x1E, 0xEF);
  GetSecureDataMap ();
  EXPECT_TRUE (FlashROM (Image.data (), kRom));
}

struct RomSelectCase {
  const char *Name;
  int32_t Current;
  uint32_t Selected;
  // ROM numbers in the order they are switched to. An empty list means no switch at all; { 1, 0 }
  // means over to ROM 1 for the flash and back to ROM 0 afterwards.
  std::vector<uint32_t> Switches;
};

class RomSelectTest : public FlashBranchTest, public ::testing::WithParamInterface<RomSelectCase> {};

TEST_P (RomSelectTest, SwitchesAndSwitchesBack)
{
  const auto &C = GetParam ();
  gSecondLayer.CurrentRom = C.Current;
  g_sFunctionalSwitch.SelectFlashRom = 1;
  g_sFunctionalSwitch.SelectNumber   = C.Selected;
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  ASSERT_TRUE (FlashROM (Image.data (), kRom));
  EXPECT_EQ (gSecondLayer.RomSwitches, C.Switches);
}

INSTANTIATE_TEST_SUITE_P (
  Flash, RomSelectTest,
  ::testing::Values (
    RomSelectCase { "AlreadyCurrent", 1, 1, {} },
    RomSelectCase { "OtherRom", 0, 1, { 1, 0 } }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (FlashBranchTest, FailedFlashOnTheSelectedRomSwitchesBack)
{
  gSecondLayer.CurrentRom = 0;
  g_sFunctionalSwitch.SelectFlashRom = 1;
  g_sFunctionalSwitch.SelectNumber   = 1;
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  // Sixteen failures are queued so that a retry fails as well; with a single one, the second try
  // could succeed and the failure path would not be reached.
  Bios.FailNext (0x15, std::vector<uint8_t> (16, 0x01));
  EXPECT_FALSE (FlashROM (Image.data (), kRom));
  EXPECT_EQ (gSecondLayer.RomSwitches, (std::vector<uint32_t> { 1, 0 }));
}

TEST_F (FlashBranchTest, BiosImageCheckRefusalWritesNothing)
{
  gSecondLayer.ImageCheckAccepts = false;
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  EXPECT_FALSE (LoadFileEx (Image.data (), kRom));
  // The count shows that the refusal came from the BIOS's check and not from an earlier rule that
  // also makes the load fail.
  EXPECT_EQ (gSecondLayer.ImageChecks, 1);
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
}

TEST_F (FlashBranchTest, ModelCheckByTheBiosRunsOnlyWithoutTheEnginesModelCheck)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  // The engine checks the model itself: the BIOS is not asked.
  ASSERT_TRUE (FlashROM (Image.data (), kRom));
  EXPECT_EQ (gSecondLayer.ModelChecks, 0);
  // Without the engine's check the BIOS decides, and a refusal writes nothing.
  Writes.clear ();
  g_sFunctionalSwitch.CheckModelName = 0;
  gSecondLayer.ModelCheckAccepts     = false;
  // The image taken in by LoadFileEx above is flashed again, so only the two switches differ from
  // the run that succeeded.
  EXPECT_FALSE (FlashROM (Image.data (), kRom));
  EXPECT_EQ (gSecondLayer.ModelChecks, 1);
  EXPECT_TRUE (Writes.empty ());
}

}  // namespace zapci_test
