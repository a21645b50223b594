// The command of the run after a secure-flash reset: what it shows, the
// power check and the hand-over of the engine's own blocks to the secure
// flash sequence.
#include "SupportTestSupport.h"

#include "EngineInit.h"
#include "SettingsExternal.h"

namespace {

// One recorded hand-over. The bytes are copied, so a test can compare them after AppSecureUpdate
// has returned, whatever became of the engine's buffers. An empty Ec stands for a null EcImage as
// well as for a block of size zero.
struct SecureRunCall {
  std::vector<uint8_t> Image;
  std::vector<uint8_t> Ec;
};
std::vector<SecureRunCall> gSecureRuns;
// The answer the recorder gives for the next runs. SetUp puts it back to true, so a test that
// makes the sequence fail does not affect the next one.
bool gSecureRunResult = true;

}  // namespace

// The secure flash sequence itself is another layer: record what it gets.
BOOLEAN
RunSecureUpdate (IN CONST UINT8 *Image, IN UINT32 ImageSize, IN CONST UINT8 *EcImage, IN UINT32 EcSize)
{
  gSecureRuns.push_back ({ std::vector<uint8_t> (Image, Image + ImageSize),
                           EcImage == nullptr ? std::vector<uint8_t> () : std::vector<uint8_t> (EcImage, EcImage + EcSize) });
  return gSecureRunResult ? TRUE : FALSE;
}

namespace support_test {
namespace {

// A BIOS image carrying a version table with Model and Version.
std::vector<uint8_t> BiosImage (const std::string &Model, const std::string &Version)
{
  // 8 KB of 0xFF with the table at 0x1000. Without the table the same fill serves as the refused
  // image in ImageWithoutVersionTableIsRefusedBeforeTheSequence.
  std::vector<uint8_t> Image (0x2000, 0xFF);
  uint8_t *Bvdt = Image.data () + 0x1000;
  std::memset (Bvdt, 0, 96);
  std::memcpy (Bvdt, "$BVDT", 5);
  std::string V = "$" + Version, M = "$" + Model;
  // Both texts are stored with a leading "$" and their terminating zero, hence size + 1: "1.07"
  // takes the 6 bytes 13 to 18. The model starts at 38, so a version text has 25 bytes at most,
  // "$" and zero included, before it would run into the model.
  std::memcpy (Bvdt + 13, V.c_str (), V.size () + 1);
  std::memcpy (Bvdt + 38, M.c_str (), M.size () + 1);
  // The marker's 10 characters fill 0x1F6 to 0x1FF of the table, so the table is 0x200 bytes long.
  // No terminating zero is copied.
  std::memcpy (Bvdt + 0x200 - 10, "$ENDOFBVDT", 10);   // a whole table ends with its marker
  return Image;
}

// Fixture with a platform at model KORVEL-S1, version 1.05, and a package BIOS at KORVEL-S2,
// version 1.07. All four texts differ, so a displayed line shows which side its value came from.
class SecureRunTest : public SupportTest {
 protected:
  void SetUp () override
  {
    SupportTest::SetUp ();
    // The record is a global of this file and outlives a test, so it is emptied before each one;
    // otherwise the size checks would count earlier runs.
    gSecureRuns.clear ();
    gSecureRunResult = true;
    std::u16string M = u"KORVEL-S1", V = u"1.05";
    // The size is in bytes: two per character, with the terminator included. "KORVEL-S1" copies (9
    // + 1) * 2 = 20 bytes.
    std::memcpy (g_sCurrentPlatformInfo.ModelName, M.c_str (), (M.size () + 1) * 2);
    std::memcpy (g_sCurrentPlatformInfo.Version, V.c_str (), (V.size () + 1) * 2);
    Bios = BiosImage ("KORVEL-S2", "1.07");
    SetBlock (PackageSlotBios, Bios);
    // This points into the storage of Blocks, just past the header. SetBlock may move that
    // storage, so the pointer has to be set again after each new BIOS block.
    g_pbyBiosImageData = Blocks[PackageSlotBios].data () + sizeof (PACKAGE_BLOCK_HEADER);
    g_sFunctionalSwitch.ShowModelName = 1;
    g_sFunctionalSwitch.ShowVersion   = 1;
    // Both power checks are off here, so the display and hand-over tests do not depend on the
    // power state. The power test switches on the one it needs.
    g_sFunctionalSwitch.CheckAC       = 0;
    g_sFunctionalSwitch.CheckDC       = 0;
  }
  void TearDown () override
  {
    // The pointer leads into Blocks, which is destroyed with the fixture, so the global must not
    // keep it.
    g_pbyBiosImageData = nullptr;
    SupportTest::TearDown ();
  }
  std::vector<uint8_t> Bios;
};

// One display form. Lines are pieces of output expected in this order; other text may stand
// between them.
struct DisplayCase {
  const char *Name;
  UINT8 Summarize;
  UINT8 MultiModelName;
  std::vector<std::string> Lines;
};

class SecureRunDisplayTest : public SecureRunTest, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P (SecureRunDisplayTest, ShowsWhatWillBeFlashed)
{
  const auto &C = GetParam ();
  g_sFunctionalSwitch.SummarizeDisplay = C.Summarize;
  g_sFunctionalSwitch.MultiModelName   = C.MultiModelName;

  EXPECT_TRUE (AppSecureUpdate ());

  // The summary goes to the serial port as 8-bit text.
  std::string Text = C.Summarize ? Lf (World.Serial) : ScreenLf ();
  // At is the end of the last match. Searching from there proves the order of the lines and not
  // just their presence. A missing line ends the test through ASSERT, so the position is never
  // computed from npos.
  size_t At = 0;
  for (const auto &Line : C.Lines) {
    size_t Found = Text.find (Line, At);
    ASSERT_NE (Found, std::string::npos) << Line << "\nin:\n" << Text;
    At = Found + Line.size ();
  }
}

// With MultiModelName set, the line for the new model repeats the platform's KORVEL-S1 although
// the image carries KORVEL-S2, while the new version is still the image's 1.07.
INSTANTIATE_TEST_SUITE_P (
  Forms, SecureRunDisplayTest,
  ::testing::Values (
    DisplayCase { "Long", 0, 0,
                  { "Tamrik V5NFFT (Flash Firmware Tool) Version (Vqt) 200.00.00.05\n",
                    "                           Current BIOS Model Name: KORVEL-S1\n",
                    "                           New     BIOS Model Name: KORVEL-S2\n",
                    "                           Current System BIOS Version: 1.05\n",
                    "                           New     BIOS  Image Version: 1.07\n",
                    "\n\n",
                    "                           Update Progress: Completed  \n\n" } },
    DisplayCase { "LongMultiModelName", 0, 1,
                  { "                           Current BIOS Model Name: KORVEL-S1\n",
                    "                           New     BIOS Model Name: KORVEL-S1\n",
                    "                           New     BIOS  Image Version: 1.07\n" } },
    DisplayCase { "Summary", 1, 0,
                  { "        Platform    Name: KORVEL-S1\n",
                    "        Current  Version: 1.05\n",
                    "        Update   Version: 1.07\n" } }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// The counterpart of the "Summary" case: that one proves what the serial port gets, this one that
// the long form stays off the screen.
TEST_F (SecureRunTest, SummaryShowsNoBannerNorLongLines)
{
  g_sFunctionalSwitch.SummarizeDisplay = 1;
  EXPECT_TRUE (AppSecureUpdate ());
  EXPECT_EQ (ScreenLf ().find ("Tamrik V5NFFT"), std::string::npos);
  EXPECT_EQ (ScreenLf ().find ("Update Progress"), std::string::npos);
  EXPECT_EQ (ScreenLf ().find ("BIOS Model Name"), std::string::npos);
}

TEST_F (SecureRunTest, HandsTheOwnBiosAndEcBlocksToTheSecureSequence)
{
  const auto Ec = engine_test::Pattern (0x300, 3);
  SetBlock (PackageSlotEc, Ec);
  EXPECT_TRUE (AppSecureUpdate ());
  ASSERT_EQ (gSecureRuns.size (), 1u);
  // Bios is the data given to SetBlock, without the block header. Equality therefore proves that
  // the sequence gets exactly the 0x2000 data bytes, with no header in front and no length padding
  // behind.
  EXPECT_EQ (gSecureRuns[0].Image, Bios);
  EXPECT_EQ (gSecureRuns[0].Ec, Ec);
}

// A refused or failed sequence is never shown as completed.
TEST_F (SecureRunTest, FailedSequenceIsNotShownAsCompleted)
{
  gSecureRunResult = false;
  EXPECT_FALSE (AppSecureUpdate ());
  // The absence has to be checked before the second run, because a successful run prints this very
  // text.
  EXPECT_EQ (ScreenLf ().find ("Update Progress: Completed"), std::string::npos);
  // The second run succeeds in the same set-up. It shows that the failure leaves nothing behind
  // that blocks a later run, and that the text searched for above is the one really printed.
  gSecureRunResult = true;
  EXPECT_TRUE (AppSecureUpdate ());
  EXPECT_NE (ScreenLf ().find ("Update Progress: Completed  \n\n"), std::string::npos);
}

TEST_F (SecureRunTest, ImageWithoutVersionTableIsRefusedBeforeTheSequence)
{
  // The new block replaces the one from SetUp and is all 0xFF, so no "$BVDT" can be found in it.
  // The image pointer is then set again to the new storage.
  SetBlock (PackageSlotBios, std::vector<uint8_t> (0x2000, 0xFF));
  g_pbyBiosImageData = Blocks[PackageSlotBios].data () + sizeof (PACKAGE_BLOCK_HEADER);
  EXPECT_FALSE (AppSecureUpdate ());
  EXPECT_TRUE (gSecureRuns.empty ());

  // Second refusal: the BIOS slot holds no block at all. The record is still empty from the first
  // half, so one check covers both calls.
  g_sPackageBlock[PackageSlotBios] = nullptr;
  EXPECT_FALSE (AppSecureUpdate ());
  EXPECT_TRUE (gSecureRuns.empty ());
}

// Runs is the expected outcome for a machine of this vendor on battery while AC is required.
struct PowerCase {
  const char *Name;
  UINT16 Vendor;
  bool Runs;
};

class SecureRunPowerTest : public SecureRunTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P (SecureRunPowerTest, OnBatteryWithAcRequired)
{
  const auto &C = GetParam ();
  SetVendorId (C.Vendor);
  // CheckDC stays 0 from SetUp, so only the missing AC can stop the run.
  g_sFunctionalSwitch.CheckAC = 1;
  gPowerStatus.AC = 0;
  gPowerStatus.DC = 1;
  gPowerStatus.BatLife = 90;

  // Result, number of hand-overs and warning must agree: a refused run returns FALSE, records
  // nothing and prints the warning, and a permitted run does the opposite in all three.
  EXPECT_EQ (AppSecureUpdate () != FALSE, C.Runs);
  EXPECT_EQ (gSecureRuns.size (), C.Runs ? 1u : 0u);
  EXPECT_EQ (ScreenLf ().find ("Warning: No AC Connected") != std::string::npos, !C.Runs);
}

INSTANTIATE_TEST_SUITE_P (
  Vendors, SecureRunPowerTest,
  ::testing::Values (PowerCase { "Default", 0x1656, false }, PowerCase { "Oem1SkipsTheCheck", 0x1028, true }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

}  // namespace
}  // namespace support_test
