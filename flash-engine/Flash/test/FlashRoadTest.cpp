// The flash road against the scripted fake BIOS with a fake flash behind
// it: image checks, permission rules, the normal flash and the block plan.
#include "FlashRoadFixture.h"

#include <functional>

#include <Library/PhysicalAddressLib.h>

#include <map>

namespace zapci_test {

// One image is spoiled step by step. A zero in byte 6 only costs the date, and the rest of the
// table is still reported. Replacing the '$' in front of the version makes the whole table
// unusable, just as a buffer without any table is.
TEST_F (FlashRoadTest, PlatformInfoComesFromTheVersionTable)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  PLATFORM_INFO Info {};
  ASSERT_EQ (GetPlatformInfoFromImageBuffer (Image.data (), kRom, &Info), EFI_SUCCESS);
  EXPECT_EQ (Narrow (Info.ModelName), "KORVEL-S1");
  EXPECT_EQ (Narrow (Info.Version), "2.00");
  EXPECT_EQ (Narrow (Info.BuildDate), "12/17/2026 20:15:09");
  Image[2 * kBlock + 6] = 0;
  ASSERT_EQ (GetPlatformInfoFromImageBuffer (Image.data (), kRom, &Info), EFI_SUCCESS);
  EXPECT_EQ (Narrow (Info.BuildDate), "N/A");
  Image[2 * kBlock + 13] = 'X';
  EXPECT_EQ (GetPlatformInfoFromImageBuffer (Image.data (), kRom, &Info), EFI_UNSUPPORTED);
  std::vector<uint8_t> Plain (0x1000, 0);
  EXPECT_EQ (GetPlatformInfoFromImageBuffer (Plain.data (), Plain.size (), &Info), EFI_UNSUPPORTED);
}

// The version and model fields are read within their sizes (24 and 25
// characters behind the '$'), also when they carry no terminator; a table
// without its end marker is no table, for the image checks and for the
// model and version rules alike.
TEST_F (FlashRoadTest, VersionTableFieldsAreReadWithinTheirSizes)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  uint8_t *Bvdt = Image.data () + 2 * kBlock;
  // The version fills bytes 14 to 37 completely and the model's '$' follows at 38, so a reader
  // that waits for a terminator would run on into the model.
  std::memset (Bvdt + 14, 'V', 24);                  // '$' at 38 follows at once
  std::memset (Bvdt + 39, 'M', 25);
  // The model ends at byte 63. Any 'T' in the result would show that the reader went past its 25
  // characters.
  std::memset (Bvdt + 64, 'T', 100);                 // no terminator behind the model either
  PLATFORM_INFO Info {};
  ASSERT_EQ (GetPlatformInfoFromImageBuffer (Image.data (), kRom, &Info), EFI_SUCCESS);
  EXPECT_EQ (Narrow (Info.Version), std::string (24, 'V'));
  EXPECT_EQ (Narrow (Info.ModelName), std::string (25, 'M'));

  // One wrong letter in the end marker is enough. The fields in front of it are untouched, so the
  // marker alone decides here.
  std::memcpy (Bvdt + 0x200 - 10, "$ENDOFBVDX", 10);
  EXPECT_EQ (GetPlatformInfoFromImageBuffer (Image.data (), kRom, &Info), EFI_UNSUPPORTED);
  auto Before = Flash;
  EXPECT_FALSE (LoadFileEx (Image.data (), kRom));
  EXPECT_EQ (Flash, Before);
  EXPECT_TRUE (Writes.empty ());
}

// The layout of the new image against the running flash: a flash device map
// must name the same regions in the same block (digests may differ), and the
// version table must stand where the running BIOS keeps its own. A mismatch
// is refused with its reason before anything is written.
// The same version over a flash that does not hold the image (an update cut
// off after its version table landed): the flash decides, and the update is
// completed instead of being refused as "the same".
TEST_F (FlashRoadTest, SameVersionOverAnUnfinishedUpdateIsCompleted)
{
  g_sFunctionalSwitch.AllowSameVersionUpdate = 0;
  // The version equals the running 1.05, so by version alone the update would be refused.
  const auto Image = MakeImage ("KORVEL-S1", "1.05");
  Flash = Image;
  // Offsets 0x20800 to 0x20FFF read as erased flash, while the table at 0x20000 to 0x201FF stays
  // whole. The flash thus names the new version without holding all of its bytes.
  std::memset (Flash.data () + 2 * kBlock + 0x800, 0xFF, 0x800);    // the table's block half programmed
  std::memset (Flash.data (), 0x5A, kBlock);                         // an older block
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom)) << Screen ();
  EXPECT_NE (Screen ().find ("The flash does not hold this BIOS completely: the update will complete it."), std::string::npos);
  EXPECT_EQ (Screen ().find ("same as current BIOS"), std::string::npos);
  ASSERT_TRUE (FlashROM (Image.data (), kRom));
  // Comparing the complete part shows that both damaged places were repaired, the one in the
  // table's block and the older block 0.
  EXPECT_EQ (Flash, Image);
}

TEST_F (FlashRoadTest, ImageWhoseLayoutDiffersFromTheBoardIsRefusedUpFront)
{
  // Builds a map of two entries at the start of block 1. The header takes 20 bytes and an entry
  // 84, so the total length is 20 + 2 * 84 = 188. Second moves only the second region, and Digest
  // changes bytes that the layout check has to ignore.
  auto PutMap = [] (std::vector<uint8_t> &Bytes, uint32_t Second, uint8_t Digest) {
    uint8_t *Map = Bytes.data () + kBlock;
    std::memset (Map, 0, 0x1000);
    std::memcpy (Map, "VFDM", 4);
    Put32 (Map + 4, 20 + 2 * 84);
    Put32 (Map + 8, 20);
    Put32 (Map + 12, 84);
    for (uint32_t Entry = 0; Entry < 2; Entry++) {
      uint8_t *E = Map + 20 + Entry * 84;
      // The first entry is filled with 30h and the second with 31h, so the two regions can be told
      // apart while image and flash agree on both.
      std::memset (E, 0x30 + Entry, 32);                  // type and identity
      Put32 (E + 32, Entry == 0 ? 0 : Second);            // offset
      Put32 (E + 40, 0x1000);                             // size
      std::memset (E + 52, Digest, 32);                   // digest
    }
  };
  struct Case {
    const char *Name;
    uint32_t    RunningSecond;      // 0: no map in the running flash
    uint32_t    ImageSecond;
    bool        MoveTable;          // the image keeps its version table elsewhere
    const char *Message;            // nullptr: accepted
  };
  // The addresses in the messages follow from the offsets: the map in block 1 lies at 0xFFFC0000 +
  // 0x10000 = FFFD0000h, and the moved table at 0xFFFC0000 + 0x20000 + 0x400 = FFFE0400h.
  const Case Cases[] = {
    { "same regions, new digests", 0x2000, 0x2000, false, nullptr },
    { "a region moved", 0x2000, 0x3000, false, "flash device map at FFFD0000h names region 2 not as the running BIOS's does" },
    { "no map in the running flash", 0, 0x2000, false, "flash device map at FFFD0000h is not where the running BIOS keeps its own" },
    { "version table elsewhere", 0x2000, 0x2000, true, "BIOS version table at FFFE0400h is not where the running BIOS keeps its own" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    auto Image = MakeImage ("KORVEL-S1", "2.00");
    PutMap (Image, C.ImageSecond, 0x11);
    if (C.RunningSecond != 0) {
      PutMap (Flash, C.RunningSecond, 0x22);
    } else {
      // Flash is kept from row to row, so the map planted by an earlier row has to be overwritten
      // to get a running BIOS without one.
      std::memset (Flash.data () + kBlock, 0x5A, 0x1000);
    }
    if (C.MoveTable) {
      // The table is copied out first, because the next line fills its old place. It must vanish
      // there, or the check would still find it where the running BIOS has its own.
      std::vector<uint8_t> Table (Image.begin () + 2 * kBlock, Image.begin () + 2 * kBlock + 0x200);
      std::memset (Image.data () + 2 * kBlock, 0x11, 0x200);
      std::copy (Table.begin (), Table.end (), Image.begin () + 2 * kBlock + 0x400);
    }
    // The copy is taken after the maps are planted, so the comparison below covers only what the
    // load does.
    auto Before = Flash;
    World.ClearScreen ();
    const bool Loaded = LoadFileEx (Image.data (), kRom);
    EXPECT_EQ (Loaded, C.Message == nullptr);
    if (C.Message != nullptr) {
      EXPECT_NE (Screen ().find (std::string ("Error: The new image does not fit this board: its ") + C.Message), std::string::npos)
          << Screen ();
    }
    EXPECT_TRUE (Writes.empty ());
    EXPECT_EQ (Flash, Before);
  }
}

// The block with the version table comes last, so a run that stops earlier leaves the running
// BIOS's table in the flash. Block 2 is therefore written after block 3, against the address
// order.
TEST_F (FlashRoadTest, NewerImageIsWrittenWithTheVersionBlockLast)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  ASSERT_TRUE (FlashROM (Image.data (), kRom));
  EXPECT_EQ (Flash, Image);
  ASSERT_EQ (Writes.size (), 4u);
  EXPECT_EQ (Writes.back (), kBase + 2 * kBlock);
}

TEST_F (FlashRoadTest, EveryDeferredVersionBlockIsWrittenLast)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  // Only the first 96 bytes are copied, without the end marker at 0x1F6, and block 0 is held back
  // all the same. Blocks 1 and 3 go first, then the deferred blocks 0 and 2 in address order.
  std::memcpy (Image.data (), Image.data () + 2 * kBlock, 96);
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  ASSERT_TRUE (FlashROM (Image.data (), kRom));
  EXPECT_EQ (Flash, Image);
  ASSERT_EQ (Writes.size (), 4u);
  EXPECT_EQ (Writes[2], kBase);
  EXPECT_EQ (Writes[3], kBase + 2 * kBlock);
}

TEST_F (FlashRoadTest, AVersionTableInsideItsBlockStillGoesLast)
{
  // The table moves 400h bytes into block 1: that block is written last.
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  std::vector<uint8_t> Table (Image.begin () + 2 * kBlock, Image.begin () + 2 * kBlock + 0x200);
  std::memset (Image.data () + 2 * kBlock, 0x11, 0x200);
  std::copy (Table.begin (), Table.end (), Image.begin () + kBlock + 0x400);
  // Without this copy the layout check would refuse the image, because its table would stand where
  // the running flash has none.
  std::copy (Table.begin (), Table.end (), Flash.begin () + kBlock + 0x400);   // the running BIOS keeps it there too
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  ASSERT_TRUE (FlashROM (Image.data (), kRom));
  EXPECT_EQ (Flash, Image);
  ASSERT_EQ (Writes.size (), 4u);
  EXPECT_EQ (Writes.back (), kBase + kBlock);
}

struct RefusalCase {
  const char *Name;
  std::string Model, Version;
  // The rows are built before any fixture exists, so a change to the test's world is passed as a
  // function that receives the fixture later. An empty function leaves the defaults of SetUp.
  std::function<void (FlashRoadTest &)> Set;
  const char *Message;
};

class RefusalTest : public FlashRoadTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P (RefusalTest, NothingIsWrittenAndTheReasonIsShown)
{
  const auto &C = GetParam ();
  // The change has to come before the load, which reads the switches, the region maps and the
  // flash.
  if (C.Set) {
    C.Set (*this);
  }
  auto Image = MakeImage (C.Model, C.Version);
  auto Before = Flash;
  EXPECT_FALSE (LoadFileEx (Image.data (), kRom));
  EXPECT_EQ (Flash, Before);
  // The BIOS's own call count is checked as well as the flash bytes, since a write of identical
  // bytes would leave the flash looking untouched.
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  if (C.Message != nullptr) {
    EXPECT_NE (Screen ().find (C.Message), std::string::npos) << Screen ();
  }
}

// Each row breaks one rule and keeps the others satisfied. SameVersion must also put the image
// into the flash, as otherwise the load would accept it to complete the update.
// SelectedRegionClosed closes the region in both maps, so they still agree and only the access
// refuses. In TooBig a 0x40000 byte image meets a part of 0x20000.
INSTANTIATE_TEST_SUITE_P (
  Flash, RefusalTest,
  ::testing::Values (
    RefusalCase { "ModelMismatch", "OTHER-X", "2.00", nullptr, "Model name not match." },
    RefusalCase { "OlderVersion", "KORVEL-S1", "1.01", nullptr, "Your BIOS is already the latest." },
    // The flash already holds the image: nothing to do.
    RefusalCase { "SameVersion", "KORVEL-S1", "1.05",
                  [] (FlashRoadTest &T) {
                    g_sFunctionalSwitch.AllowSameVersionUpdate = 0;
                    T.Flash = T.MakeImage ("KORVEL-S1", "1.05");
                  },
                  "The version of ROM file is the same as current BIOS." },
    RefusalCase { "RegionMismatch", "KORVEL-S1", "2.00",
                  [] (FlashRoadTest &T) { T.FileRegions = { { 1, 0x10000, kRom - 0x10000, 1 } }; }, nullptr },
    RefusalCase { "TooBig", "KORVEL-S1", "2.00", [] (FlashRoadTest &) { RomSize = kRom / 2; }, "Image Size too big" },
    RefusalCase { "SelectedRegionClosed", "KORVEL-S1", "2.00",
                  [] (FlashRoadTest &T) { g_sFunctionalSwitch.Bios = 1; T.PlatformRegions[0].Access = 0; T.FileRegions[0].Access = 0; }, nullptr },
    RefusalCase { "MapFailsWithRegionSelected", "KORVEL-S1", "2.00",
                  [] (FlashRoadTest &T) { g_sFunctionalSwitch.Bios = 1; T.MapStatus = 0x01; }, nullptr }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// The counterpart to the row MapFailsWithRegionSelected: the same failing region map only matters
// when a single region was chosen. A full image can do without it.
TEST_F (FlashRoadTest, MapFailureWithoutSelectionGoesOn)
{
  MapStatus = 0x01;
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  EXPECT_TRUE (LoadFileEx (Image.data (), kRom));
}

TEST_F (FlashRoadTest, WriteFailureEndsTheLoopAtOnce)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  FailWrites = std::vector<bool> (64, true);
  // The first write, block 0, lands and all later ones fail. The list is long enough to cover the
  // retries, so block 1 cannot get through in the end.
  FailWrites[0] = false;
  EXPECT_FALSE (FlashROM (Image.data (), kRom));
  // Every try after the first must be for block 1. A loop that went on to block 3 after giving up
  // would add another address and break this count.
  EXPECT_EQ (std::count (Writes.begin (), Writes.end (), kBase + kBlock), static_cast<long> (Writes.size () - 1));
  // The version block was never written.
  EXPECT_NE (std::vector<uint8_t> (Flash.begin () + 2 * kBlock, Flash.begin () + 3 * kBlock),
             std::vector<uint8_t> (Image.begin () + 2 * kBlock, Image.begin () + 3 * kBlock));
}

TEST_F (FlashRoadTest, ZeroRetriesWriteNothing)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  // With no round allowed, nothing is written, and that must be reported as a failure: a caller
  // that got success would go on to complete an update that never took place.
  g_sFunctionalSwitch.VerifyErrorRetryCount = 0;
  // No buffer is passed, so the image already taken in by LoadFileEx is the one to flash.
  EXPECT_FALSE (RunNormalFlash (nullptr, 0));
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
}

TEST_F (FlashRoadTest, PartialImageFillsItsRegionOnly)
{
  // The two regions halve the part, and the ME switch picks type 2 in the lower half. The file is
  // exactly as large as that region, 0x20000 bytes.
  PlatformRegions = { { 1, 0x20000, 0x20000, 1 }, { 2, 0x0, 0x20000, 1 } };
  g_sFunctionalSwitch.ME = 1;
  std::vector<uint8_t> Me (0x20000, 0xC3);
  ASSERT_TRUE (NewROMFileCheck (kRom, Me.size (), Me.data ()));
  // A Flag of 0 marks a block to be written and 1 a block to be skipped. The region covers blocks
  // 0 and 1; 2 and 3 must stay out of the plan.
  EXPECT_EQ (BlockTable[0].Flag, 0);
  EXPECT_EQ (BlockTable[1].Flag, 0);
  EXPECT_EQ (BlockTable[2].Flag, 1);
  EXPECT_EQ (BlockTable[3].Flag, 1);
  // The last byte of the region, which shows that the file was copied into the work image to its
  // very end.
  EXPECT_EQ (m_pbyNewBiosImage[0x1FFFF], 0xC3);
  // A partial image of another size than its region is refused.
  std::vector<uint8_t> Short (0x10000, 0xC3);
  EXPECT_FALSE (NewROMFileCheck (kRom, Short.size (), Short.data ()));
}

TEST_F (FlashRoadTest, PartialFlashStaysInsideItsRange)
{
  std::vector<uint8_t> File (0x30000, 0x11);
  g_sFunctionalSwitch.UpdateFSA     = 1;
  g_sFunctionalSwitch.UpdateAddress = kBase + kBlock;
  // The range uses the file up to its last byte: 0x10000 + 0x20000 = 0x30000. It lands on blocks 1
  // and 2, with a block on either side that must keep its filler.
  g_sFunctionalSwitch.UpdateOffset  = 0x10000;
  g_sFunctionalSwitch.UpdateSize    = 0x20000;
  ASSERT_TRUE (NewFSACheck (File.size ()));
  ASSERT_TRUE (RunNormalFlash (File.data (), File.size ()));
  EXPECT_EQ (Writes, (std::vector<uint32_t> { kBase + kBlock, kBase + 2 * kBlock }));
  EXPECT_EQ (Flash[0], 0x5A);
  EXPECT_EQ (Flash[3 * kBlock], 0x5A);
  // A range that leaves the part is refused.
  g_sFunctionalSwitch.UpdateAddress = kBase + 3 * kBlock;
  // The range would now run 0x10000 bytes past the part. In 32 bits its end, 0xFFFF0000 + 0x20000,
  // wraps to 0x10000, so a plain comparison of end addresses would not notice it.
  EXPECT_FALSE (NewFSACheck (File.size ()));
}

// Partial is the size left in gPartialFlashSize. It is 0 for each refused row, so a rejected call
// may not leave a usable size behind.
struct FsaCase { const char *Name; uint32_t Address, Offset, Size, File; bool Ok; uint32_t Partial; };
class FsaTest : public FlashRoadTest, public ::testing::WithParamInterface<FsaCase> {};

TEST_P (FsaTest, ArgumentRules)
{
  const auto &C = GetParam ();
  g_sFunctionalSwitch.UpdateAddress = C.Address;
  g_sFunctionalSwitch.UpdateOffset  = C.Offset;
  g_sFunctionalSwitch.UpdateSize    = C.Size;
  EXPECT_EQ (NewFSACheck (C.File) != FALSE, C.Ok);
  EXPECT_EQ (gPartialFlashSize, C.Partial);
}

// In EndPastFile the sum 0x8000 + 0x10000 = 0x18000 exceeds the file of 0x10000 bytes. Unaligned
// has a file that is large enough, so only the size of 0x800 is at fault. In SizeFromOffset a size
// of 0 means the rest of the file: 0x10000 - 0x1000 = 0xF000.
INSTANTIATE_TEST_SUITE_P (
  Flash, FsaTest,
  ::testing::Values (
    FsaCase { "AddressZero", 0, 0, 0, 0x10000, false, 0 },
    FsaCase { "BelowRom", kBase - 1, 0, 0, 0x10000, false, 0 },
    FsaCase { "OffsetPastFile", kBase, 0x20000, 0, 0x10000, false, 0 },
    FsaCase { "EndPastFile", kBase, 0x8000, 0x10000, 0x10000, false, 0 },
    FsaCase { "Unaligned", kBase, 0, 0x800, 0x10800, false, 0 },
    FsaCase { "SizeFromOffset", kBase, 0x1000, 0, 0x10000, true, 0xF000 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (FlashRoadTest, UnalignedProtectedAreaKeepsTheFlashBytes)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  for (auto &Row : gProtectAreaTable.Start) { Row = 0; }
  gProtectAreaTable.Type[0]  = 0x10;
  gProtectAreaTable.Start[0] = kBase + 0x8000;
  // End is the last protected byte, not the one after it. The area covers the upper half of block
  // 0 and all of blocks 1 and 2.
  gProtectAreaTable.End[0]   = kBase + 0x2FFFF;
  // A block that is protected as a whole is skipped. Block 0 is protected only in part and still
  // has to be written, so the bytes the flash holds from 0x8000 on are merged into the work image.
  ReProcessBlock (m_pbyNewBiosImage);
  EXPECT_EQ (BlockTable[0].Flag, 0);
  EXPECT_EQ (BlockTable[1].Flag, 1);
  EXPECT_EQ (BlockTable[2].Flag, 1);
  EXPECT_EQ (BlockTable[3].Flag, 0);
  // The last byte in front of the area still comes from the new image, and the next one already
  // from the flash.
  EXPECT_EQ (m_pbyNewBiosImage[0x7FFF], Image[0x7FFF]);
  EXPECT_EQ (m_pbyNewBiosImage[0x8000], 0x5A);
  EXPECT_EQ (m_pbyNewBiosImage[0xFFFF], 0x5A);
}

TEST_F (FlashRoadTest, CommonFlashRefusalShowsTheIniMessage)
{
  std::vector<uint8_t> Seen;
  Bios.On (0x44, [&] (HOST_SMI_REGISTERS &R) {
    uint8_t *List = Bios.Mem (R.Rdi & 0xFFFFFFFF, 6);
    // The argument list and the answer share one buffer, so the arguments have to be read before
    // the answer overwrites them.
    Seen = Bios.Read (R.Rdi & 0xFFFFFFFF, 16);
    Put16 (List, 0); Put16 (List + 2, 3); Put16 (List + 4, 0);
    return uint8_t (0);
  });
  // Leading blanks, the tab and the trailing blanks must all disappear. Each switch ends with a
  // zero byte and FFh closes the list: 3 + 4 + 1 = 8 bytes.
  std::strcpy (gPlatformIniSettings.SwitchString, "  -a\t-bc ");
  // The index matches the 3 that the handler returns in its second word; the engine uses it to
  // choose the text.
  std::strcpy (gPlatformIniSettings.ErrorMsg[3], "Battery low");
  PLATFORM_INFO New {};
  EXPECT_FALSE (CommonFlashFeatureCheck (&g_sCurrentPlatformInfo, &New)) << Screen () << Bios.CountOf (0x44);
  EXPECT_NE (Screen ().find ("Battery low"), std::string::npos);
  ASSERT_GE (Seen.size (), 8u);
  // The length is given explicitly, because a string built from the literal alone would end at the
  // first zero byte.
  EXPECT_EQ (std::string (Seen.begin (), Seen.begin () + 8), std::string ("-a\0-bc\0\xFF", 8));
  // These settings are global and are emptied by hand, so that later tests do not send switches to
  // the BIOS.
  gPlatformIniSettings.ErrorMsg[3][0] = 0;
  gPlatformIniSettings.SwitchString[0] = 0;
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (FlashRoadTest, CommonFlashUnsupportedGoesOn)
{
  // A failing status from 44h counts as a BIOS without this feature and must not stop the update.
  Bios.Status (0x44, 0xEF);
  PLATFORM_INFO New {};
  EXPECT_TRUE (CommonFlashFeatureCheck (&g_sCurrentPlatformInfo, &New));
}

TEST_F (FlashRoadTest, BiosImageCheckRefusalStopsTheLoad)
{
  // The second ZAPCI layer's 4Dh check stands in here as a refusal.
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  g_sFunctionalSwitch.SkipModelCheck = 1;
  EXPECT_TRUE (LoadFileEx (Image.data (), kRom));
}

// A confirmation nobody answers ends when the key wait runs out, and the
// screen says so; it is not shown as the user's refusal.
TEST_F (FlashRoadTest, UnansweredConfirmationsSayNoAnswerCame)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  // No key is queued, so the wait for an answer runs out. The result must still be a refusal, but
  // with its own message.
  g_sFunctionalSwitch.Confirm = 1;
  EXPECT_FALSE (FlashROM (Image.data (), kRom));
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  EXPECT_NE (Screen ().find ("No answer came within 10 minutes."), std::string::npos) << Screen ();
  EXPECT_EQ (Screen ().find ("Exit by user."), std::string::npos) << Screen ();

  World.ClearScreen ();
  // This vendor ID brings in the OEM rules, which have their own prompt and their own wording for
  // the same timeout.
  SetVendorId (0x1028);
  EXPECT_EQ (CheckNewRomFVPlatformInfo (Image.data (), kRom, 0x1808, g_sCurrentPlatformInfo.ModelName,
                                        g_sCurrentPlatformInfo.Version, &g_sFunctionalSwitch), -2);
  EXPECT_NE (Screen ().find ("ERROR: No answer came within 10 minutes"), std::string::npos) << Screen ();
  EXPECT_EQ (Screen ().find ("cancelled by user"), std::string::npos) << Screen ();
  // The vendor ID outlives the test, and the ordinary model and version rules apply only after it
  // is set back.
  SetVendorId (0);
}

TEST_F (FlashRoadTest, ConfirmationAnsweredNoWritesNothing)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  g_sFunctionalSwitch.Confirm = 1;
  // The key is queued before the call, since FlashROM asks and waits within this same thread.
  World.Keys.push_back ({ 0, u'n' });
  EXPECT_FALSE (FlashROM (Image.data (), kRom));
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  EXPECT_NE (Screen ().find ("Exit by user."), std::string::npos);
}

// ---------------------------------------------------------------------------
// Whole shell runs: write command, save command
// ---------------------------------------------------------------------------

TEST_F (ShellRunTest, NewerImageIsWrittenExceptTheKeptAreas)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  auto Before = Flash;
  ASSERT_EQ (WriteCommand (Image), EFI_SUCCESS) << Screen ();
  auto Expected = Image;
  // Two areas are kept in different ways. The OEM area fills only offsets 0x1000 to 0x1FFF of
  // block 0, so that block is written with the old bytes merged in. The private area is the whole
  // of block 3, which is not written at all.
  std::copy (Before.begin () + 0x1000, Before.begin () + 0x2000, Expected.begin () + 0x1000);
  std::copy (Before.begin () + 3 * kBlock, Before.end (), Expected.begin () + 3 * kBlock);
  EXPECT_TRUE (Flash == Expected);
  ASSERT_FALSE (Writes.empty ());
  EXPECT_EQ (Writes.back (), kBase + 2 * kBlock);
  EXPECT_EQ (std::count (Writes.begin (), Writes.end (), kBase + 3 * kBlock), 0);
  // The BIOS performs the final action: the complete form (reboot).
  ASSERT_FALSE (Completions ().empty ());
  EXPECT_EQ (Completions ().back (), 2);
}

struct ShellFailureCase {
  const char *Name;
  std::string Model, Version;
  std::function<void (ShellRunTest &)> Set;
  // False demands that no write was tried. True leaves it open, for failures that show up only
  // after blocks have been written.
  bool AnyWrite;
  const char *Message;
};

class ShellFailureTest : public ShellRunTest, public ::testing::WithParamInterface<ShellFailureCase> {};

TEST_P (ShellFailureTest, EndsWithTheCancelForm)
{
  const auto &C = GetParam ();
  if (C.Set) {
    C.Set (*this);
  }
  auto Image = MakeImage (C.Model, C.Version);
  // The command reports the same status for each kind of failure, so the message on the screen is
  // what tells the causes apart.
  EXPECT_EQ (WriteCommand (Image), EFI_UNSUPPORTED);
  if (!C.AnyWrite) {
    EXPECT_TRUE (Writes.empty ());
  }
  auto Done = Completions ();
  ASSERT_FALSE (Done.empty ());
  // Never the complete form.
  EXPECT_EQ (std::count (Done.begin (), Done.end (), uint8_t (2)), 0);
  if (C.Message != nullptr) {
    EXPECT_NE (Screen ().find (C.Message), std::string::npos) << Screen ();
  }
  // Makes sure the image really carries a table at this place; without one, the comparison that
  // follows would prove nothing.
  EXPECT_EQ (std::string (Image.begin () + 2 * kBlock, Image.begin () + 2 * kBlock + 5), "$BVDT");
  // The running BIOS's own table is still there, not the new one.
  EXPECT_NE (std::vector<uint8_t> (Flash.begin () + 2 * kBlock, Flash.begin () + 2 * kBlock + 0x200),
             std::vector<uint8_t> (Image.begin () + 2 * kBlock, Image.begin () + 2 * kBlock + 0x200));
}

// VerifyFailure is the one row in which writes are reported as done. In ScriptedWriteFailure
// Writes stays empty although 15h is called, because a scripted failure answers in place of the
// handler that records the address.
INSTANTIATE_TEST_SUITE_P (
  Flash, ShellFailureTest,
  ::testing::Values (
    ShellFailureCase { "ModelMismatch", "OTHER-X", "2.00", nullptr, false, "Model name not match." },
    ShellFailureCase { "OlderVersion", "KORVEL-S1", "1.00", nullptr, false, "Your BIOS is already the latest." },
    ShellFailureCase { "RegionMismatch", "KORVEL-S1", "2.00",
                       [] (ShellRunTest &T) { T.FileRegions = { { 1, 0, kRom / 2, 1 } }; }, false, nullptr },
    ShellFailureCase { "VerifyFailure", "KORVEL-S1", "2.00",
                       [] (ShellRunTest &T) {
                         g_sFunctionalSwitch.VerifyAfterWrite = 1;
                         // This handler reports success but leaves Flash as it was, so only the
                         // read-back after the write can reveal the failure.
                         T.Fake ().On (0x15, [&T] (HOST_SMI_REGISTERS &R) { T.Writes.push_back (R.Rdi & 0xFFFFFFFF); return uint8_t (0); });
                       }, true, nullptr },
    ShellFailureCase { "ScriptedWriteFailure", "KORVEL-S1", "2.00",
                       [] (ShellRunTest &T) { T.Fake ().FailNext (0x15, std::vector<uint8_t> (16, 0x01)); }, false, nullptr }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (ShellRunTest, SaveRomWritesTheFlashToAFile)
{
  for (size_t I = 0; I < Flash.size (); I++) {
    // A pattern of its own replaces the filler, so that swapped or shifted pieces in the saved
    // file would show. It also overwrites the version table, which saving does not need.
    Flash[I] = static_cast<uint8_t> (I * 31 + 3);
  }
  std::u16string Name = u"saved.rom";
  ASSERT_EQ (SaveCurrentRomToFile (Name.data ()), EFI_SUCCESS) << Screen ();
  auto Saved = World.ReadHostFile ("saved.rom");
  EXPECT_TRUE (Saved == std::string (Flash.begin (), Flash.end ()));
}

// ---------------------------------------------------------------------------
// Preserved areas
// ---------------------------------------------------------------------------

TEST_F (FlashRoadTest, SecureDataAreaIsWrittenAloneWithItsBlockEdgesKept)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  std::memset (gSecureDataMap, 0, sizeof (gSecureDataMap));
  // The members are type, size and address, in that order. The area covers offsets 0x1000 to
  // 0x2FFF, all within block 0.
  gSecureDataMap[0] = { 0x10, 0x2000, kBase + 0x1000 };
  // Here the plan works the other way round: an area in the secure data map is what gets written,
  // and blocks without one are skipped.
  ProcessSecureDataBlock ();
  EXPECT_EQ (BlockTable[0].Flag, 0);
  for (int I = 1; I < 4; I++) {
    EXPECT_EQ (BlockTable[I].Flag, 1) << I;
  }
  // This must run before the flash. It puts the flash's bytes around the area into the work image;
  // otherwise the whole of block 0 would be replaced by the new image.
  ReProcessBlock (m_pbyNewBiosImage);
  ASSERT_TRUE (RunNormalFlash (nullptr, 0));
  EXPECT_EQ (Writes, (std::vector<uint32_t> { kBase }));
  // The last byte before the area and the first one after it, 0x3000 below, still hold the filler.
  EXPECT_EQ (Flash[0xFFF], 0x5A);
  EXPECT_EQ (Flash[0x1000], Image[0x1000]);
  EXPECT_EQ (Flash[0x2FFF], Image[0x2FFF]);
  EXPECT_EQ (Flash[0x3000], 0x5A);
}

TEST_F (FlashRoadTest, SecureDataMapTakesTheChosenTypes)
{
  Bios.On (0x1E, [this] (HOST_SMI_REGISTERS &R) {
    uint8_t *P = Bios.Mem (R.Rdi & 0xFFFFFFFF, 0x1000);
    std::memset (P, 0, 0x1000);
    const std::tuple<uint8_t, uint32_t, uint32_t> Rows[] = {
      { 0x06, kBase + 0x10000, 0x8000 }, { 0x10, kBase + 0x20000, 0x1000 }, { 0x02, kBase + 0x30000, 0x4000 } };
    size_t At = 0;
    for (const auto &[Type, Start, Size] : Rows) {
      // A row takes 13 bytes: the type, then start, size and a third value of four bytes each. The
      // page is cleared first, so zeros follow the last row.
      P[At] = Type; Put32 (P + At + 1, Start); Put32 (P + At + 5, Size); Put32 (P + At + 9, 0);
      At += 13;
    }
    return uint8_t (0);
  });
  g_sFunctionalSwitch.SecureDataNvStorage = 1;
  // The two switches choose types 06h and 02h. The 10h row between them is dropped and the next
  // one moves up, so the map has no gaps and its first zero address marks the end.
  g_sFunctionalSwitch.SecureDataVariable  = 1;
  GetSecureDataMap ();
  EXPECT_EQ (static_cast<uint32_t> (gSecureDataMap[0].Type), 0x06u);
  EXPECT_EQ (static_cast<uint32_t> (gSecureDataMap[0].Address), kBase + 0x10000);
  EXPECT_EQ (static_cast<uint32_t> (gSecureDataMap[1].Type), 0x02u);
  EXPECT_EQ (static_cast<uint32_t> (gSecureDataMap[1].Size), 0x4000u);
  EXPECT_EQ (static_cast<uint32_t> (gSecureDataMap[2].Address), 0u);
  // A failed map read leaves the map empty.
  Bios.Status (0x1E, 0xEF);
  // The map still holds two entries from the call before, so this also shows that a failed read
  // clears old entries instead of leaving them in force.
  GetSecureDataMap ();
  EXPECT_EQ (static_cast<uint32_t> (gSecureDataMap[0].Address), 0u);
}

// The records of the preserved types are carried over into the new image,
// packed one after the other; past them the new image keeps its own bytes.
// Records beyond 4096 bytes are not kept: the save area holds the whole
// records that fit, and only those can be carried over.
struct DmiCarryCase {
  const char *Name;
  std::vector<std::pair<uint8_t, uint16_t>> Records;       // type, length
  std::vector<std::pair<uint32_t, uint32_t>> CarriedOver;  // record bytes [from, to) carried, in order
  uint32_t NewImageKept;                                    // bytes after them left as the new image has them
};

class DmiCarryTest : public FlashRoadTest, public ::testing::WithParamInterface<DmiCarryCase> {};

TEST_P (DmiCarryTest, PreservedTypesAreCarriedOverWhole)
{
  const auto &C = GetParam ();
  auto Area = DmiArea (C.Records);
  // The area is planted in the running flash, not in the image. The signature takes four bytes, so
  // the records start at 0x8004.
  std::copy (Area.begin (), Area.end (), Flash.begin () + 0x8000);
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  g_sFunctionalSwitch.PreserveDmiType[0x01] = 1;
  g_sFunctionalSwitch.PreserveDmiType[0x11] = 1;
  // Saving reads the running flash and therefore has to come before any block is written;
  // restoring then puts the saved records into the work image.
  ASSERT_EQ (SaveSmbiosStructures (), EFI_SUCCESS);
  uint32_t RecordBytes = 0;
  for (const auto &Record : C.Records) {
    RecordBytes += Record.second;
  }
  uint32_t Start = 0, End = 0;
  GetSavedDmiRange (&Start, &End);
  EXPECT_EQ (Start, 0x8004u);
  // The range spans the records of every type, kept or not, and leaves out the closing FFh. For
  // lengths 8, 6 and 7 it ends at 0x8004 + 21.
  EXPECT_EQ (End, 0x8004u + RecordBytes);
  RestoreSmbiosStructures (m_pbyNewBiosImage);
  std::vector<uint8_t> Expected;
  for (const auto &Range : C.CarriedOver) {
    // The ranges count from the first record, so the four signature bytes are added.
    Expected.insert (Expected.end (), Area.begin () + 4 + Range.first, Area.begin () + 4 + Range.second);
  }
  const uint32_t Carried = static_cast<uint32_t> (Expected.size ());
  EXPECT_EQ (std::vector<uint8_t> (m_pbyNewBiosImage + 0x8004, m_pbyNewBiosImage + 0x8004 + Carried), Expected);
  EXPECT_EQ (std::vector<uint8_t> (m_pbyNewBiosImage + 0x8004 + Carried, m_pbyNewBiosImage + 0x8004 + Carried + C.NewImageKept),
             std::vector<uint8_t> (Image.begin () + 0x8004 + Carried, Image.begin () + 0x8004 + Carried + C.NewImageKept));
  EXPECT_TRUE (BuffersBalanced ());
}

// In the first row 8 and 7 bytes are packed into 15, and the byte behind them is the image's own.
// In the second the first two records make 4000 bytes; the third would reach 5000 and pass the
// 4096 limit. The record of type 2 uses up space there although it is not carried over, and 5000 -
// 1500 = 3500 bytes remain the image's.
INSTANTIATE_TEST_SUITE_P (
  Flash, DmiCarryTest,
  ::testing::Values (
    // Types 1 and 11h kept, type 2 between them left out.
    DmiCarryCase { "ChosenRecordsArePackedTogether", { { 0x01, 8 }, { 0x02, 6 }, { 0x11, 7 } }, { { 0, 8 }, { 14, 21 } }, 1 },
    // 5000 bytes of records: the type-11h record lies past 4096 bytes, so the
    // new image keeps its own bytes there.
    DmiCarryCase { "RecordsPastTheSaveAreaAreNotKept", { { 0x01, 1500 }, { 0x02, 2500 }, { 0x11, 1000 } }, { { 0, 1500 } }, 3500 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

struct DmiCase { const char *Name; std::vector<uint8_t> Data; bool Found; };
class DmiWalkTest : public FlashRoadTest, public ::testing::WithParamInterface<DmiCase> {};

TEST_P (DmiWalkTest, DamagedAreasEndTheWalk)
{
  const auto &C = GetParam ();
  // The target has exactly the size the walk may fill, which is the limit the last two rows probe.
  std::vector<uint8_t> Save (SMBIOS_SAVE_AREA_SIZE, 0);
  EXPECT_EQ (FindDmiRecords (Save.data (), C.Data.data (), C.Data.size ()) != FALSE, C.Found);
}

// ZeroLength would keep a walk on the same record for ever. PastTheEnd claims 64 bytes in an area
// of 32. NoEndInside loses its FFh, so the records stop exactly at the end of the buffer. The last
// two rows sit on either side of the limit: 4096 bytes are kept, 4097 are not.
INSTANTIATE_TEST_SUITE_P (
  Flash, DmiWalkTest,
  ::testing::Values (
    DmiCase { "WellFormed", [] { auto A = DmiArea ({ { 1, 8 } }); A.resize (64, 0); return A; } (), true },
    DmiCase { "ZeroLength", [] { std::vector<uint8_t> A { '$', 'D', 'M', 'I', 1, 0, 0xFF, 0, 0 }; A.resize (64, 0); return A; } (), false },
    DmiCase { "PastTheEnd", [] { std::vector<uint8_t> A { '$', 'D', 'M', 'I', 1, 0, 0xFF, 0x40, 0 }; A.resize (32, 0); return A; } (), false },
    DmiCase { "NoEndInside", [] { auto A = DmiArea ({ { 1, 8 } }); A.pop_back (); return A; } (), false },
    DmiCase { "NoSignature", std::vector<uint8_t> (64, 0), false },
    // A first record larger than the save area keeps nothing; one that fills it is kept.
    DmiCase { "FirstRecordLargerThanTheSaveArea", DmiArea ({ { 0x01, 4097 } }), false },
    DmiCase { "RecordFillingTheSaveArea", DmiArea ({ { 0x01, 4096 } }), true }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (FlashRoadTest, FailedWholeMapReadIsNeverTheSameContent)
{
  // If a failed read counted as equal content, an update could be skipped as unnecessary although
  // nothing had been compared.
  Bios.Status (0x1E, 0xEF);
  EXPECT_FALSE (IsRomContentSame ());
}

TEST_F (FlashRoadTest, DirectFlashHandsTheImageOverAndTheBiosWritesIt)
{
  std::vector<uint8_t> Handed;
  Bios.On (0x50, [&] (HOST_SMI_REGISTERS &R) {
    uint32_t Source = R.Rdi & 0xFFFFFFFF, Size = R.Rcx & 0xFFFFFFFF;
    // A source of 0 is the announcement, which carries no data. The slices that follow are
    // appended in the order they arrive, so one that is missing or out of place makes Handed
    // differ from the image.
    if (Source != 0) {
      auto Data = Bios.Read (Source, Size);
      Handed.insert (Handed.end (), Data.begin (), Data.end ());
    }
    SetAh (R, 0);
    return uint8_t (0);
  });
  Bios.On (0x51, [this] (HOST_SMI_REGISTERS &R) {
    // Here RSI is an offset from the start of the part, unlike the physical address that 15h
    // takes, so kBase is not subtracted.
    uint32_t Offset = R.Rsi & 0xFFFFFFFF, Size = R.Rcx & 0xFFFFFFFF;
    auto Data = Bios.Read (R.Rdi & 0xFFFFFFFF, Size);
    std::copy (Data.begin (), Data.end (), Flash.begin () + Offset);
    SetCl (R, 0);
    return uint8_t (0);
  });
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  g_sFunctionalSwitch.DirectFlash = 1;
  ResetZapciWriteState ();
  // The image the BIOS takes lies in firmware memory, as a loaded file does.
  VOID *Pool = nullptr;
  ASSERT_EQ (gBS->AllocatePool (EfiBootServicesData, kRom, &Pool), EFI_SUCCESS);
  std::memcpy (Pool, Image.data (), kRom);
  EXPECT_TRUE (FlashROM (static_cast<UINT8 *> (Pool), kRom)) << Screen ();
  gBS->FreePool (Pool);
  EXPECT_TRUE (Handed == Image);
  EXPECT_TRUE (Flash == Image);
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  // The announcement first, then 64 KiB slices.
  EXPECT_EQ (Bios.CountOf (0x50), 1u + kRom / 0x10000);
}

// ---------------------------------------------------------------------------
// The OEM vendor's model and version gate
// ---------------------------------------------------------------------------

static std::map<std::u16string, std::vector<uint8_t>> gOemVariables;

// Stands in for the firmware's variable service, which is a plain function pointer and cannot
// capture a fixture; the variables therefore live in a file-level map. It keeps the UEFI contract
// for sizes: a buffer that is too small gets the needed size and EFI_BUFFER_TOO_SMALL, so a caller
// can ask first and allocate afterwards.
static EFI_STATUS EFIAPI OemGetVariable (CHAR16 *Name, EFI_GUID *, UINT32 *, UINTN *Size, VOID *Out)
{
  auto It = gOemVariables.find (reinterpret_cast<const char16_t *> (Name));
  if (It == gOemVariables.end ()) {
    return EFI_NOT_FOUND;
  }
  if (*Size < It->second.size ()) {
    *Size = It->second.size ();
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = It->second.size ();
  std::memcpy (Out, It->second.data (), It->second.size ());
  return EFI_SUCCESS;
}

struct OemCase {
  const char *Name;
  std::string Model, Version;
  bool Dcs;
  // A shorter list leaves the remaining flags as they were: { 0, 1, 1 } sets forcetype and
  // nopause, and an empty list sets nothing.
  std::vector<uint8_t> OemFlags;   // forceit, forcetype, nopause
  std::u16string Keys;
  // 1 lets the update go on, -1 stands for a wrong model and -2 for an update that was not carried
  // out, whether cancelled, unanswered or pointless.
  INTN Result;
  const char *Message;
};

class OemGateTest : public FlashRoadTest, public ::testing::WithParamInterface<OemCase> {};

TEST_P (OemGateTest, ConfirmationRules)
{
  const auto &C = GetParam ();
  gOemVariables.clear ();
  if (C.Dcs) {
    gOemVariables[u"DcsFlashType"] = { 1 };
  }
  std::u16string Reseller = u"Acme";
  // The value is kept as raw bytes with its terminator: four characters and the zero make 10
  // bytes.
  gOemVariables[u"R7KResellerName"].assign (reinterpret_cast<const uint8_t *> (Reseller.c_str ()),
                                             reinterpret_cast<const uint8_t *> (Reseller.c_str () + Reseller.size () + 1));
  World.RuntimeServices.GetVariable = &OemGetVariable;
  SetVendorId (0x1028);
  for (size_t I = 0; I < C.OemFlags.size (); I++) {
    g_sFunctionalSwitch.OemCommand[I] = C.OemFlags[I];
  }
  for (char16_t K : C.Keys) {
    World.Keys.push_back ({ 0, K });
  }
  // With the whole map unreadable, the contents count as different, so a row with the same version
  // reaches its prompt.
  Bios.Status (0x1E, 0xEF);
  auto Image = MakeImage (C.Model, C.Version);
  EXPECT_EQ (CheckNewRomFVPlatformInfo (Image.data (), kRom, 0x1808, g_sCurrentPlatformInfo.ModelName,
                                        g_sCurrentPlatformInfo.Version, &g_sFunctionalSwitch), C.Result);
  if (C.Message != nullptr) {
    EXPECT_NE (Screen ().find (C.Message), std::string::npos) << Screen ();
  }
  // The service hook and the variables are removed, so that no later code finds this test's
  // reseller name.
  World.RuntimeServices.GetVariable = nullptr;
  gOemVariables.clear ();
}

// Keys are used in order. In "nx" the n declines and the x closes the error box; the model
// mismatch has only the box to close. Rows without keys need no answer, except UpgradeUnanswered,
// where the wait has to run out. UpgradeWithDcsGoesOn shows that the DcsFlashType variable takes
// the prompt away.
INSTANTIATE_TEST_SUITE_P (
  Flash, OemGateTest,
  ::testing::Values (
    OemCase { "ModelMismatchShowsTheBox", "OTHER-X", "2.00", false, {}, u"x", -1, "Rom update not performed." },
    OemCase { "RebrandSkipsTheModel", "OTHER-X", "2.00", false, { 0, 1, 1 }, u"", 1, nullptr },
    OemCase { "UpgradeWithDcsGoesOn", "KORVEL-S1", "2.00", true, {}, u"", 1, nullptr },
    OemCase { "UpgradeConfirmed", "KORVEL-S1", "2.00", false, {}, u"y", 1, "About to replace Acme - " },
    OemCase { "UpgradeCancelled", "KORVEL-S1", "2.00", false, {}, u"nx", -2, "ERROR: BIOS update cancelled by user" },
    OemCase { "UpgradeUnanswered", "KORVEL-S1", "2.00", false, {}, u"", -2, "ERROR: No answer came within 10 minutes\r\nROM update not performed" },
    OemCase { "SameVersionNoPause", "KORVEL-S1", "1.05", false, { 0, 0, 1 }, u"", -2, "Upgrade will have no effect." },
    OemCase { "SameVersionForced", "KORVEL-S1", "1.05", false, { 1, 0, 1 }, u"", 1, "Flash contents already the same" },
    // The whole map cannot be read: the contents count as different.
    OemCase { "SameVersionConfirmed", "KORVEL-S1", "1.05", false, {}, u"Y", 1, "Press 'Y' to replace \"1.05\" BIOS with \"1.05\" BIOS" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// Every exit of the model and version rule names its status in the exit
// trace: "CheckNewRomFVPlatformInfo (<status>)".
TEST_F (FlashRoadTest, ModelAndVersionRuleExitTracesNameTheStatus)
{
  // Setup is a function because the anti-theft flag may only be set when its own row runs, not
  // while the table is being built.
  struct Case { const char *Name; std::function<std::vector<uint8_t> ()> Setup; INTN Result; const char *Exit; };
  // UEFI error codes have their top bit set and the trace prints only the number below it, so
  // EFI_NOT_READY appears as 6. The older and the newer version both print 1, and only the return
  // value tells them apart.
  const Case Cases[] = {
    { "anti-theft", [this] { SetAntiTheftFlag (TRUE); return MakeImage ("KORVEL-S1", "2.00"); },
      (INTN)EFI_NOT_READY, "CheckNewRomFVPlatformInfo (6)" },
    { "no version table", [] { return std::vector<uint8_t> (kRom, 0x00); },
      (INTN)EFI_INVALID_PARAMETER, "CheckNewRomFVPlatformInfo (2)" },
    { "older version", [this] { return MakeImage ("KORVEL-S1", "1.00"); },
      (INTN)EFI_LOAD_ERROR, "CheckNewRomFVPlatformInfo (1)" },
    { "model mismatch", [this] { return MakeImage ("OTHER-X", "2.00"); },
      (INTN)EFI_UNSUPPORTED, "CheckNewRomFVPlatformInfo (3)" },
    { "newer version", [this] { return MakeImage ("KORVEL-S1", "2.00"); }, 0, "CheckNewRomFVPlatformInfo (1)" },
  };
  g_sFunctionalSwitch.DebugMode = 1;
  for (const auto &C : Cases) {
    // Cleared for each row, since the trace of an earlier row could otherwise satisfy the search.
    World.ClearScreen ();
    auto Image = C.Setup ();
    EXPECT_EQ (CheckNewRomFVPlatformInfo (Image.data (), kRom, 0x1808, g_sCurrentPlatformInfo.ModelName,
                                          g_sCurrentPlatformInfo.Version, &g_sFunctionalSwitch), C.Result) << C.Name;
    EXPECT_NE (Screen ().find (std::string ("<=== ") + C.Exit + "\r\n"), std::string::npos) << C.Name << Screen ();
    // The flag is taken back after every row; left on, it would decide the rows that follow.
    SetAntiTheftFlag (FALSE);
  }
  g_sFunctionalSwitch.DebugMode = 0;
}

TEST_F (FlashRoadTest, OemModelErrorBoxLinesAreEightyColumns)
{
  SetVendorId (0x1028);
  World.Keys.push_back ({ 0, u'x' });
  auto Image = MakeImage ("MODEL-1234", "2.00");
  World.ClearScreen ();
  EXPECT_EQ (CheckNewRomFVPlatformInfo (Image.data (), kRom, 0x1808, g_sCurrentPlatformInfo.ModelName,
                                        g_sCurrentPlatformInfo.Version, &g_sFunctionalSwitch), -1);
  std::string S = Screen ();
  auto Box = S.find (" ====");
  ASSERT_NE (Box, std::string::npos);
  // The box is read as seven lines of 80 columns without line breaks between them, so line n
  // starts at n * 80.
  std::string Lines = S.substr (Box, 7 * 80);
  // The text up to BIOS has 31 characters; with 48 blanks and the closing one the line is 80 wide.
  // A name of another length has to change the padding, or all later lines shift.
  EXPECT_EQ (Lines.substr (80, 80), " Cannot use a \"MODEL-1234\" BIOS" + std::string (48, ' ') + " ");
  EXPECT_EQ (Lines.substr (0, 80), " " + std::string (37, '=') + " ERROR " + std::string (34, '=') + " ");
  // The last line is compared over 79 columns only, so its final column is left open.
  EXPECT_EQ (Lines.substr (6 * 80, 79), " " + std::string (78, '='));
}

TEST_F (ShellRunTest, SpecificAreaUpdateWritesOnlyThatArea)
{
  Areas = { { 0x10, kBase + 0x1000, 0x1000 }, { 0x10, kBase + 0x20000, 0x2000 } };
  // The data is spread over both areas of the type in order: 0x1000 bytes fill the first, and the
  // remaining 0x800 go to the start of the second, up to offset 0x207FF.
  std::vector<uint8_t> Data (0x1800, 0xA5);
  ASSERT_TRUE (UpdataSpecificProtectBlockByBuffer (0x10, Data.data (), Data.size ()));
  EXPECT_EQ (Flash[0x1000], 0xA5);
  EXPECT_EQ (Flash[0x1FFF], 0xA5);
  EXPECT_EQ (Flash[0x20000], 0xA5);
  EXPECT_EQ (Flash[0x207FF], 0xA5);
  // Only the blocks that contain the two areas are written, each of them once.
  EXPECT_EQ (Writes, (std::vector<uint32_t> { kBase, kBase + 2 * kBlock }));
  // Larger than the areas of that type: refused before anything is written.
  Writes.clear ();
  std::vector<uint8_t> Big (0x3001, 0xA5);
  // The two areas hold 0x1000 + 0x2000 = 0x3000 bytes together, so this buffer is one byte too
  // long. The total must be checked before the first area is filled.
  EXPECT_FALSE (UpdataSpecificProtectBlockByBuffer (0x10, Big.data (), Big.size ()));
  EXPECT_TRUE (Writes.empty ());
}

TEST_F (FlashRoadTest, PowerWarningCentresTheIniText)
{
  std::strcpy (g_sFunctionalSwitch.MessageString3, "Keep power on");
  World.ClearScreen ();
  ShowPowerWarning ();
  std::string S = Screen ();
  // The text has 13 characters, which leaves 67 of 80 columns; half of that, rounded down, gives
  // 33 blanks on each side.
  std::string Line = std::string (33, ' ') + "Keep power on" + std::string (33, ' ');
  EXPECT_NE (S.find (Line), std::string::npos) << S;
  g_sFunctionalSwitch.Silent = 1;
  World.ClearScreen ();
  ShowPowerWarning ();
  EXPECT_TRUE (Screen ().empty ());
}

// The second ZAPCI layer's checks, answered by the fake BIOS.

TEST_F (ShellRunTest, ImageCheckPermissionDeniedWritesNothing)
{
  // Denied with the permission bit the engine asks about.
  Bios.On (0x4D, [] (HOST_SMI_REGISTERS &R) { R.Rsi = 1; return uint8_t (DOVO_PERMISSION_DENY); });
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  EXPECT_EQ (WriteCommand (Image), EFI_UNSUPPORTED);
  EXPECT_GE (Bios.CountOf (0x4D), 1u);
  EXPECT_TRUE (Writes.empty ());
  auto Done = Completions ();
  ASSERT_FALSE (Done.empty ());
  // Code 2 is the complete form, so a denied image may only be closed with another code.
  EXPECT_EQ (std::count (Done.begin (), Done.end (), uint8_t (2)), 0);
}

TEST_F (ShellRunTest, ModelCheckRefusedByTheBiosWritesNothing)
{
  Bios.Status (0x1B, 0x01);
  // The BIOS is asked about the model only when the engine's own check is off; with it on, the
  // refusing status would have no effect.
  g_sFunctionalSwitch.CheckModelName = 0;
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  EXPECT_EQ (WriteCommand (Image), EFI_UNSUPPORTED);
  EXPECT_GE (Bios.CountOf (0x1B), 1u);
  EXPECT_TRUE (Writes.empty ());
  auto Done = Completions ();
  ASSERT_FALSE (Done.empty ());
  EXPECT_EQ (std::count (Done.begin (), Done.end (), uint8_t (2)), 0);
}

// ---------------------------------------------------------------------------
// The secure hand-over of a signed image (48h) and the final action (16h)
// ---------------------------------------------------------------------------

class SecureHandOverTest : public FlashRoadTest {
 protected:
  void TearDown () override
  {
    // A zero means that the test never built an image. The pages must be given back before the
    // base TearDown ends the world they came from.
    if (ImagePages != 0) {
      gBS->FreePages (ImagePages, EFI_SIZE_TO_PAGES (kSecureImageSize));
    }
    FlashRoadTest::TearDown ();
  }
  // A signed tool image in the machine's memory (the hand-over gives the
  // BIOS its address): the secure-image marker and a BIOS block.
  static constexpr uint32_t kSecureImageSize = 0x2000;
  uint8_t *SecureImage ()
  {
    // Goes in as the highest address allowed and comes back as the address of the pages. The limit
    // keeps the image below 4 GiB, where a 32-bit register can name it. Only one address is
    // remembered, so a test should build one image.
    ImagePages = 0xFFFFFFFF;
    EXPECT_EQ (gBS->AllocatePages (AllocateMaxAddress, EfiBootServicesData, EFI_SIZE_TO_PAGES (kSecureImageSize),
                                   &ImagePages), EFI_SUCCESS);
    uint8_t *Image = static_cast<uint8_t *> (PhysicalToPointer (ImagePages));
    // Allocated pages come with undefined contents, so they are cleared before the fields are set.
    std::memset (Image, 0, kSecureImageSize);
    static const uint8_t Marker[20] = { '$', 'Q', 'S', 'B', 0x33, 0x38, 0xA1, 0xDD, 0x42, 0xC3,
                                        0xAE, 0x4E, 0xB5, 0xC9, 0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8 };
    std::memcpy (Image + 0x100, Marker, sizeof (Marker));
    std::memcpy (Image + 0x200, "I#EFI#DRV_", 10);
    std::memcpy (Image + 0x20A, "V2.1", 5);
    return Image;
  }
  EFI_PHYSICAL_ADDRESS ImagePages = 0;
  // A BIOS that offers the secure hand-over: the probe (no image) is
  // answered with success; a hand-over with HandOverStatus and the BIOS's
  // wanted action in CL. Every hand-over's size is kept.
  void OfferSecureFlash (uint8_t HandOverStatus, uint8_t Action)
  {
    // The two parameters are captured by copy, because the handler runs long after this function
    // has returned.
    Bios.On (0x48, [=, this] (HOST_SMI_REGISTERS &R) {
      uint32_t Size = static_cast<uint32_t> (R.Rcx);
      if (Size == 0) {
        return uint8_t (0);
      }
      HandOvers.push_back (Size);
      SetCl (R, Action);
      return HandOverStatus;
    });
    // The first check sends the probe and the second reports what was found, so the handler must
    // be in place before both. A failing ASSERT here leaves only this helper; the test itself
    // would continue.
    ASSERT_TRUE (IsSecurePlatformCheck ());
    ASSERT_TRUE (IsSecureFlashPlatform ());
  }
  std::vector<uint32_t> HandOvers;
};

// The BIOS's wanted action (CL of 48h), an override from the settings,
// and the completion code 16h is then called with.
struct HandOverCase {
  const char *Name;
  uint8_t BiosAction;
  // Points to a member of the switch structure and not to a value, so the table can be built
  // before the switches are reset. A null pointer means no override.
  UINT8 FUNCTIONAL_SWITCH::*Override;
  uint8_t Code;
};

class HandOverTest : public SecureHandOverTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P (HandOverTest, SignedImageGoesToTheBiosAndTheFinalActionFollows)
{
  const auto &C = GetParam ();
  if (C.Override != nullptr) {
    g_sFunctionalSwitch.*C.Override = 1;
  }
  OfferSecureFlash (0, C.BiosAction);
  auto Image = SecureImage ();
  ASSERT_TRUE (IsSecureImageCheck (Image, kSecureImageSize));
  CHAR8 Text[16];
  ASSERT_TRUE (GetSavedSecurityFlashVersion (Text));
  EXPECT_STREQ (Text, "V2.1");
  std::vector<uint8_t> Block;
  // Replaces the plain status of the set-up to capture the completion block while the call is
  // still running.
  Bios.On (0x16, [&] (HOST_SMI_REGISTERS &R) { Block = Bios.Read (R.Rsi & 0xFFFFFFFF, 13); return uint8_t (0); });
  ASSERT_TRUE (FlashROM (Image, kSecureImageSize));
  // Exactly one hand-over, with the full size of the image; the probe has size 0 and is not
  // recorded.
  EXPECT_EQ (HandOvers, std::vector<uint32_t> { kSecureImageSize });
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  auto Calls = Bios.CallsOf (0x16);
  ASSERT_EQ (Calls.size (), 1u);
  // The code comes from the BIOS's answer in CL unless an override is set: a wanted 1 becomes 2,
  // but with OverrideShutdown it becomes 1.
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
    HandOverCase { "OverrideShutdown", 1, &FUNCTIONAL_SWITCH::OverrideShutdown, 1 },
    HandOverCase { "OverrideDoNothing", 2, &FUNCTIONAL_SWITCH::OverrideDoNothing, 0 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (SecureHandOverTest, RefusedHandOverWritesNothing)
{
  // The BIOS refuses but still names an action. That action must be ignored, which the missing 16h
  // call shows.
  OfferSecureFlash (0x05, 1);
  auto Image = SecureImage ();
  ASSERT_TRUE (IsSecureImageCheck (Image, kSecureImageSize));
  EXPECT_FALSE (FlashROM (Image, kSecureImageSize));
  // A refused hand-over is not tried a second time.
  EXPECT_EQ (HandOvers.size (), 1u);
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  EXPECT_EQ (Bios.CountOf (0x16), 0u);
  EXPECT_NE (Screen ().find ("onboard BIOS does not support Secure Flash."), std::string::npos);
}

TEST_F (SecureHandOverTest, NormalImageOnASecurePlatformIsRefused)
{
  OfferSecureFlash (0, 1);
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  // The load itself accepts the image; the secure platform makes itself felt only in FlashROM.
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  EXPECT_FALSE (FlashROM (Image.data (), kRom));
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  EXPECT_TRUE (HandOvers.empty ());
  EXPECT_NE (Screen ().find ("The image to be updated is not a secure BIOS."), std::string::npos);
  // With a secure-data option the normal flash goes on.
  World.ClearScreen ();
  g_sFunctionalSwitch.SecureDataOem = 1;
  // The failed read leaves the secure data map empty, so the switch alone opens the way for the
  // normal flash.
  Bios.Status (0x1E, 0xEF);
  GetSecureDataMap ();
  EXPECT_TRUE (FlashROM (Image.data (), kRom));
  EXPECT_TRUE (HandOvers.empty ());
}

// ---------------------------------------------------------------------------
// The model check by the BIOS (1Bh)
// ---------------------------------------------------------------------------

TEST_F (FlashRoadTest, ModelCheckByTheBiosRunsOnlyWithoutTheEnginesModelCheck)
{
  // The refusing answer is in place from the start, so the first flash can succeed only if the
  // question is never asked.
  Bios.Status (0x1B, 0x01);
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  ASSERT_TRUE (LoadFileEx (Image.data (), kRom));
  // The engine checks the model itself: the BIOS is not asked, and its
  // refusal therefore stops nothing.
  ASSERT_TRUE (FlashROM (Image.data (), kRom));
  EXPECT_EQ (Bios.CountOf (0x1B), 0u);
  EXPECT_FALSE (Writes.empty ());
  // Without the engine's check the BIOS decides, and a refusal writes nothing.
  Writes.clear ();
  g_sFunctionalSwitch.CheckModelName = 0;
  EXPECT_FALSE (FlashROM (Image.data (), kRom));
  EXPECT_GE (Bios.CountOf (0x1B), 1u);
  EXPECT_TRUE (Writes.empty ());
}

}  // namespace zapci_test
