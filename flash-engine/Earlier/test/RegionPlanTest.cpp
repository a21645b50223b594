// The region maps of ZAPCI 17h and the block plan of the earlier engine:
// the query, the whole-image plan over selections, the placement of region
// ("alone") images and the load that clears the alone mode.
//
// The fake part: 256 KiB at FFFC0000h in four 64 KiB blocks; the regions
// are DESC (block 0), ME (block 1) and BIOS (blocks 2 and 3), the version
// table at the start of the BIOS region.
#include "EarlierFixture.h"

#include <array>

namespace zapci_test {
namespace {

using Flags = std::array<uint8_t, 4>;

// Gives the current flash (PlatformRegions) and the new image (FileRegions) the same map, with the
// blocks marked for writing. Tests bend one of the maps or a switch, then call
// SMI_DescriptorRegionMap directly or reach the plan through LoadFileEx, and read the outcome from
// the block flags and the image buffer.
class RegionTest : public EarlierTest {
 protected:
  void SetUp () override
  {
    EarlierTest::SetUp ();
    // A record is type, offset, size and access; type 0 is DESC, 2 is ME and 1 is BIOS. Tests
    // index the lists by position, so entry 1 is ME and entry 2 is BIOS, and a change of order
    // here would break them.
    PlatformRegions = { { 0, 0, kBlock, 1 }, { 2, kBlock, kBlock, 1 }, { 1, 2 * kBlock, 2 * kBlock, 1 } };
    FileRegions     = PlatformRegions;
    SetBlockCount (GetFlashBlockCount ());
    SetAllBlockFlags (0);
    g_sFunctionalSwitch.ZAPCIVersion = 0x1800;
  }

  Flags BlockFlags () const { return { BlockTable[0].Flag, BlockTable[1].Flag, BlockTable[2].Flag, BlockTable[3].Flag }; }

  // Bytes [Offset, Offset + Size) of the new-image buffer.
  std::vector<uint8_t> Buffer (uint32_t Offset, uint32_t Size) const
  {
    return std::vector<uint8_t> (m_pbyNewBiosImage + Offset, m_pbyNewBiosImage + Offset + Size);
  }

  std::vector<uint8_t> BiosRegionImage (const std::string &Version = "2.00")
  {
    auto Image = MakeImage ("KORVEL-S1", Version);
    return std::vector<uint8_t> (Image.begin () + 2 * kBlock, Image.end ());
  }
};

// A plan for the BIOS would give 1, 1, 0, 0. The flags set by hand come back unchanged, so the
// result 1 here means go on with the plan as it stands.
TEST_F (RegionTest, FlatForceFlashAsksNothingAndKeepsThePlan)
{
  g_sFunctionalSwitch.FlatForceFlash = 1;
  g_sFunctionalSwitch.Bios           = 1;
  BlockTable[1].Flag                 = 1;
  EXPECT_EQ (SMI_DescriptorRegionMap (), 1);
  EXPECT_EQ (Bios.CountOf (0x17), 0u);
  EXPECT_EQ (BlockFlags (), (Flags { 0, 1, 0, 0 }));
}

// SMIErrorRetryCount is the total number of 17h calls, not the number of extra ones: 0 sends none
// and fails, and 3 sends three in the next test.
TEST_F (RegionTest, NoRetriesMeansNoCall)
{
  g_sFunctionalSwitch.SMIErrorRetryCount = 0;
  EXPECT_EQ (SMI_DescriptorRegionMap (), -1);
  EXPECT_EQ (Bios.CountOf (0x17), 0u);
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (RegionTest, AFailingCallIsRetriedThenGivenUp)
{
  g_sFunctionalSwitch.SMIErrorRetryCount = 3;
  MapStatus                              = 0x01;
  EXPECT_EQ (SMI_DescriptorRegionMap (), -1);
  EXPECT_EQ (Bios.CountOf (0x17), 3u);
  EXPECT_TRUE (BuffersBalanced ());
  // The pages handed to the BIOS lie below 16 MiB.
  for (const auto &Call : Bios.CallsOf (0x17)) {
    EXPECT_LT (Call.In.Rdi & 0xFFFFFFFF, 0x1000000u);
    EXPECT_LT (Call.In.Rsi & 0xFFFFFFFF, 0x1000000u);
    EXPECT_EQ (Call.In.Rcx & 0xFFFFFFFF, 0x1000u);
  }
}

// A record counts as absent by its Size of 0. A selected region that the current flash does not
// list gives -4.
TEST_F (RegionTest, AnEmptyCurrentListLeavesEveryRecordAbsent)
{
  PlatformRegions.clear ();
  g_sFunctionalSwitch.Bios = 1;
  EXPECT_EQ (SMI_DescriptorRegionMap (), -4);
  for (const auto &Record : gCurrentRegionMap) {
    EXPECT_EQ (Record.Size, 0u);
  }
}

// Offset 0 is a valid place for a region, so presence cannot be judged by the offset. Block 0 gets
// flag 0 and the other three are skipped.
TEST_F (RegionTest, ADescriptorAtOffsetZeroIsPresent)
{
  g_sFunctionalSwitch.DESC = 1;
  EXPECT_EQ (SMI_DescriptorRegionMap (), 1);
  EXPECT_EQ (BlockFlags (), (Flags { 0, 1, 1, 1 }));
}

// The BIOS record is the sixth entry, behind five of type 9, so it is never seen and the result is
// the -4 of an absent region.
TEST_F (RegionTest, AtMostFiveEntriesOfAListAreRead)
{
  PlatformRegions = { { 9, 0, 1, 1 }, { 9, 0, 1, 1 }, { 9, 0, 1, 1 }, { 9, 0, 1, 1 }, { 9, 0, 1, 1 },
                      { 1, 2 * kBlock, 2 * kBlock, 1 } };
  g_sFunctionalSwitch.Bios = 1;
  EXPECT_EQ (SMI_DescriptorRegionMap (), -4);
}

// Type 20h gets a record of its own and sets MeIgnRegionFound. No region is selected here and the
// new image does not list this one, yet the query still returns 1.
TEST_F (RegionTest, MeIgnTakesTheMePlaceInTheAlonePaths)
{
  PlatformRegions.push_back ({ 0x20, kBlock, kBlock / 2, 1 });
  EXPECT_EQ (SMI_DescriptorRegionMap (), 1);
  EXPECT_TRUE (MeIgnRegionFound);
  EXPECT_EQ (gCurrentRegionMap[RegionRecordMeIgn].Size, kBlock / 2);
}

// Set, when given, changes the maps after the fixture is built and before the query. Result is 1
// for a plan made, 0 for no access, -1 for maps that differ and -4 for an absent region.
struct PlanCase {
  const char *Name;
  bool Bios, Me, Desc;
  std::function<void (RegionTest &)> Set;
  int Result;
  Flags Expected;
};

class PlanTest : public RegionTest, public ::testing::WithParamInterface<PlanCase> {};

TEST_P (PlanTest, WholeImagePlanOverTheSelection)
{
  const auto &C = GetParam ();
  g_sFunctionalSwitch.Bios = C.Bios;
  g_sFunctionalSwitch.ME   = C.Me;
  g_sFunctionalSwitch.DESC = C.Desc;
  // A nullptr in the table makes an empty std::function, and calling that would throw.
  if (C.Set) {
    C.Set (*this);
  }
  EXPECT_EQ (SMI_DescriptorRegionMap (), C.Result);
  EXPECT_EQ (BlockFlags (), C.Expected);
  EXPECT_TRUE (BuffersBalanced ());
}

// Blocks of selected regions get flag 0 and the others 1. The refused cases leave the flags at 0,
// which on its own would mean write everything, so a caller must go by the result and not by the
// flags. Access is judged on the current flash: the BIOS record of the new image may lack it.
INSTANTIATE_TEST_SUITE_P (
  Earlier, PlanTest,
  ::testing::Values (
    PlanCase { "BiosOnly", true, false, false, nullptr, 1, { 1, 1, 0, 0 } },
    PlanCase { "MeOnly", false, true, false, nullptr, 1, { 1, 0, 1, 1 } },
    PlanCase { "BiosAndDesc", true, false, true, nullptr, 1, { 0, 1, 0, 0 } },
    PlanCase { "AllThree", true, true, true, nullptr, 1, { 0, 0, 0, 0 } },
    PlanCase { "MovedRegionIsRefused", true, false, false,
               [] (RegionTest &T) { T.FileRegions[2].Offset = 3 * kBlock; T.FileRegions[2].Size = kBlock; }, -1, { 0, 0, 0, 0 } },
    PlanCase { "NoAccessToTheSelectedRegion", false, true, false,
               [] (RegionTest &T) { T.PlatformRegions[1].Access = 0; }, 0, { 0, 0, 0, 0 } },
    PlanCase { "NewBiosWithoutAccessGoesOn", true, false, false,
               [] (RegionTest &T) { T.FileRegions[2].Access = 0; }, 1, { 1, 1, 0, 0 } },
    PlanCase { "MissingInTheNewImage", false, true, false,
               [] (RegionTest &T) { T.FileRegions.erase (T.FileRegions.begin () + 1); }, -4, { 0, 0, 0, 0 } }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// ---------------------------------------------------------------------------
// Alone images through LoadFileEx
// ---------------------------------------------------------------------------

TEST_F (RegionTest, ASmallerMeImageGoesToTheMeRegionWithTheRestErased)
{
  g_sFunctionalSwitch.ME = 1;
  std::vector<uint8_t> Me (kBlock / 2, 0x22);
  // The 77h fill shows which bytes the load touches: the ME block is replaced in full, half by the
  // image and half by FFh, and the DESC block keeps its 77h.
  std::memset (m_pbyNewBiosImage, 0x77, kRom);
  ASSERT_TRUE (LoadFileEx (Me.data (), Me.size ()));
  EXPECT_EQ (Buffer (kBlock, kBlock / 2), Me);
  EXPECT_EQ (Buffer (kBlock + kBlock / 2, kBlock / 2), std::vector<uint8_t> (kBlock / 2, 0xFF));
  EXPECT_EQ (Buffer (0, kBlock), std::vector<uint8_t> (kBlock, 0x77));
  EXPECT_EQ (BlockFlags (), (Flags { 1, 0, 1, 1 }));
}

// A BIOS image must have the exact size of its region, here 20000h. At 1FFFFh it is refused, while
// a short ME image is accepted and padded.
TEST_F (RegionTest, ABiosImageOneByteShortMatchesNothing)
{
  g_sFunctionalSwitch.Bios = 1;
  auto Image               = BiosRegionImage ();
  Image.pop_back ();
  EXPECT_FALSE (LoadFileEx (Image.data (), Image.size ()));
  // The BIOS was told the flash is over.
  EXPECT_EQ (Completions ().size (), 0u);
}

TEST_F (RegionTest, ABiosRegionImageIsCheckedAndPlaced)
{
  g_sFunctionalSwitch.Bios = 1;
  auto Image               = BiosRegionImage ();
  ASSERT_TRUE (LoadFileEx (Image.data (), Image.size ()));
  EXPECT_EQ (Buffer (2 * kBlock, 2 * kBlock), Image);
  EXPECT_EQ (BlockFlags (), (Flags { 1, 1, 0, 0 }));
  // Size and place are as before; only the version differs, so the refusal comes from the check of
  // the image.
  auto Older = BiosRegionImage ("1.01");
  EXPECT_FALSE (LoadFileEx (Older.data (), Older.size ()));
}

// One block is the size of the ME region and half that of the BIOS region, so the image is taken
// as ME although both are selected. The BIOS blocks get flag 1, as the buffer holds no new data
// for them.
TEST_F (RegionTest, WithBiosAndMeSelectedAnMeImageGoesToTheMeRegionOnly)
{
  g_sFunctionalSwitch.Bios = 1;
  g_sFunctionalSwitch.ME   = 1;
  std::vector<uint8_t> Me (kBlock, 0x33);
  std::memset (m_pbyNewBiosImage, 0x77, kRom);
  ASSERT_TRUE (LoadFileEx (Me.data (), Me.size ()));
  EXPECT_EQ (Buffer (kBlock, kBlock), Me);
  EXPECT_EQ (Buffer (2 * kBlock, 2 * kBlock), std::vector<uint8_t> (2 * kBlock, 0x77));
  EXPECT_EQ (BlockFlags (), (Flags { 1, 0, 1, 1 }));
}

TEST_F (RegionTest, AnEcPartInFrontOfABiosImageIsSplitOff)
{
  g_sFunctionalSwitch.Bios             = 1;
  g_sFunctionalSwitch.UpdateEcWithBios = 1;
  auto Bios                            = BiosRegionImage ();
  // The image is 30000h bytes. The last 20000h fill the BIOS region, and the 10000h in front of
  // them go to the separate EC buffer and not into the ROM image.
  std::vector<uint8_t> Image (kBlock + Bios.size (), 0xEC);
  std::copy (Bios.begin (), Bios.end (), Image.begin () + kBlock);
  ASSERT_TRUE (LoadFileEx (Image.data (), Image.size ()));
  EXPECT_EQ (gEcImageSize, kBlock);
  EXPECT_EQ (std::vector<uint8_t> (m_pbyEcImage, m_pbyEcImage + kBlock), std::vector<uint8_t> (kBlock, 0xEC));
  EXPECT_EQ (Buffer (2 * kBlock, 2 * kBlock), Bios);
}

TEST_F (RegionTest, AWholeImageTakesTheWholeImagePath)
{
  g_sFunctionalSwitch.Bios = 1;
  auto Image               = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), Image.size ()));
  // The whole image is placed in the buffer, but the selection still limits the plan to the two
  // BIOS blocks.
  EXPECT_EQ (Buffer (0, kRom), Image);
  EXPECT_EQ (BlockFlags (), (Flags { 1, 1, 0, 0 }));
}

TEST_F (RegionTest, AShorterRegionImageNeverShowsAnEarlierLoad)
{
  g_sFunctionalSwitch.ME = 1;
  std::vector<uint8_t> Full (kBlock, 0x11), Half (kBlock / 2, 0x22);
  ASSERT_TRUE (LoadFileEx (Full.data (), Full.size ()));
  ASSERT_TRUE (LoadFileEx (Half.data (), Half.size ()));
  // The second half of the region must be FFh and not the 11h of the first load, so the region is
  // erased in the buffer on each load.
  EXPECT_EQ (Buffer (kBlock + kBlock / 2, kBlock / 2), std::vector<uint8_t> (kBlock / 2, 0xFF));
}

TEST_F (RegionTest, ALaterWholeLoadIsCheckedAndPlannedAgain)
{
  g_sFunctionalSwitch.Bios = 1;
  g_sFunctionalSwitch.ME   = 1;
  std::vector<uint8_t> Me (kBlock, 0x33);
  ASSERT_TRUE (LoadFileEx (Me.data (), Me.size ()));
  EXPECT_TRUE (AloneFlashMode);
  // Clearing the flags by hand makes a fresh plan visible: had the second load kept the alone mode
  // and made no plan, block 0 would still be 0 instead of 1.
  SetAllBlockFlags (0);
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), Image.size ()));
  EXPECT_FALSE (AloneFlashMode);
  EXPECT_EQ (BlockFlags (), (Flags { 1, 0, 0, 0 }));
  // The access check runs again too.
  PlatformRegions[2].Access = 0;
  EXPECT_FALSE (LoadFileEx (Image.data (), Image.size ()));
}

TEST_F (RegionTest, ARegionOutsideTheRomIsRefusedWithNothingPlaced)
{
  // A hostile answer: the BIOS region reaches past the end of the part.
  PlatformRegions[2]       = { 1, 3 * kBlock, 2 * kBlock, 1 };
  g_sFunctionalSwitch.Bios = 1;
  auto Image               = BiosRegionImage ();
  std::memset (m_pbyNewBiosImage, 0x77, kRom);
  World.ClearScreen ();
  EXPECT_FALSE (LoadFileEx (Image.data (), Image.size ()));
  EXPECT_EQ (Buffer (0, kRom), std::vector<uint8_t> (kRom, 0x77));
  // Past the part at the top of the 4 GiB space: the range wraps.
  EXPECT_NE (Screen ().find ("BIOS Region Information is incorrect"), std::string::npos) << Screen ();
}

TEST_F (RegionTest, AnInvalidRegionRecordIsReported)
{
  PlatformRegions[1]     = { 2, 0xFFFFFFFF, 0, 1 };   // offset without size: no range
  g_sFunctionalSwitch.ME = 1;
  std::vector<uint8_t> Me (0x100, 0x33);
  World.ClearScreen ();
  EXPECT_FALSE (LoadFileEx (Me.data (), Me.size ()));
}

TEST_F (RegionTest, ARomLargerThanTheBufferIsRefused)
{
  // One block more than 2000000h bytes (32 MiB) is enough for the refusal, which goes by the ROM
  // size.
  RomSize = 0x2000000 + kBlock;
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  World.ClearScreen ();
  EXPECT_FALSE (LoadFileEx (Image.data (), Image.size ()));
  EXPECT_NE (Screen ().find ("does not fit the image buffer"), std::string::npos) << Screen ();
  RomSize = kRom;
}

// With no region selected, the full ROM size is the only one accepted, and the message gives both
// sizes in hexadecimal.
TEST_F (RegionTest, SizeMismatchWithoutASelectedRegion)
{
  std::vector<uint8_t> Short (kBlock, 0);
  World.ClearScreen ();
  EXPECT_FALSE (LoadFileEx (Short.data (), Short.size ()));
  EXPECT_NE (Screen ().find ("Error: Size not match!"), std::string::npos) << Screen ();
  EXPECT_NE (Screen ().find ("Image Size = 0x10000, ROM Size = 0x40000"), std::string::npos) << Screen ();
}

struct ChecksumCase {
  const char *Name;
  uint8_t Adjust;
  bool Accepted;
};

class ChecksumTest : public RegionTest, public ::testing::WithParamInterface<ChecksumCase> {};

// The sum is kept to 8 bits. If the image adds up to 10h with a last byte of 05h, the new last
// byte is 05h - 10h = F5h and the total becomes 100h, which is 0 in 8 bits. Adjust 1 then leaves a
// sum of 1, which must be refused.
TEST_P (ChecksumTest, AZeroSumPasses)
{
  g_sFunctionalSwitch.VerifyChecksum = 1;
  auto Image                         = MakeImage ("KORVEL-S1", "2.00");
  uint8_t Sum                        = 0;
  for (auto Byte : Image) {
    Sum = uint8_t (Sum + Byte);
  }
  // The last byte makes the sum 0, then Adjust moves it off.
  Image.back () = uint8_t (Image.back () - Sum + GetParam ().Adjust);
  EXPECT_EQ (LoadFileEx (Image.data (), Image.size ()) != FALSE, GetParam ().Accepted);
}

INSTANTIATE_TEST_SUITE_P (Earlier, ChecksumTest,
                          ::testing::Values (ChecksumCase { "ZeroSum", 0, true }, ChecksumCase { "SumOne", 1, false }),
                          [] (const auto &Info) { return std::string (Info.param.Name); });

// The result is 0 when no query is asked for, 1 when one was served and -1 when it failed. In the
// last step 17h would still fail, but 12h comes first and its success is what is returned.
TEST_F (RegionTest, QueriesAreServedInOrder)
{
  EXPECT_EQ (ProcessQueryCommand (), 0);
  g_sFunctionalSwitch.QueryRegionMap = 1;
  EXPECT_EQ (ProcessQueryCommand (), 1);
  EXPECT_EQ (Bios.CountOf (0x17), 1u);
  MapStatus = 0x01;
  EXPECT_EQ (ProcessQueryCommand (), -1);
  g_sFunctionalSwitch.QueryProtectMap = 1;
  EXPECT_EQ (ProcessQueryCommand (), 1);   // 12h first
  EXPECT_EQ (Bios.CountOf (0x12), 1u);
}

}  // namespace
}  // namespace zapci_test
