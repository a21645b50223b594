// The earlier engine's write path through the scripted fake BIOS: the block
// writer of the plan (compare, 29h, verify and its rewrite, retries, read
// failures), the secure run's write sequence, the fixed-size-area writer,
// the BIOS-region reader and the package reader.
#include "EarlierFixture.h"

#include "ZapciCalls2.h"

namespace zapci_test {
namespace {

// Base of the write tests. It puts a version 2.00 image into the engine's new-image buffer, marks
// the blocks for writing and sets a 15h handler that copies the caller's data into Flash. Tests
// drive the writer block by block through WriteCurrent or run a longer sequence such as
// FlashROM_S, then judge return codes, call counts, the addresses in Writes and the bytes in
// Flash.
class WriteTest : public EarlierTest {
 protected:
  void SetUp () override
  {
    EarlierTest::SetUp ();
    SetBlockCount (GetFlashBlockCount ());
    // Flag 0 puts a block in the plan and flag 1 makes the writer pass over it, so the default
    // here is to write the whole part.
    SetAllBlockFlags (0);
    // The writer keeps its position in NewWriteBlockIndex and NewWriteOffset between calls; these
    // tests count on starting at block 0.
    ResetZapciWriteState ();
    Image = MakeImage ("KORVEL-S1", "2.00");
    std::memcpy (m_pbyNewBiosImage, Image.data (), kRom);
    // Writes that land wrong: the first CorruptWrites writes flip a byte.
    Bios.On (0x15, [this] (HOST_SMI_REGISTERS &R) {
      uint32_t Address = R.Rdi & 0xFFFFFFFF, Size = R.Rcx & 0xFFFFFFFF;
      Writes.push_back (Address);
      auto Data = Bios.Read (R.Rsi & 0xFFFFFFFF, Size);
      if (CorruptWrites > 0) {
        CorruptWrites--;
        // Inverting the bits gives a byte that differs from the wanted one whatever its value, 42h
        // becoming BDh, so the verify has a mismatch to find.
        Data[0] ^= 0xFF;
      }
      // Flash is indexed from the start of the part: address FFFD0000h with kBase at FFFC0000h
      // lands at index 10000h, the start of block 1.
      std::copy (Data.begin (), Data.end (), Flash.begin () + (Address - kBase));
      return uint8_t (0);
    });
  }

  // One SMI_WriteRom call on the current block of the plan.
  INT32 WriteCurrent (BOOLEAN Compare, BOOLEAN Verify, UINT32 Retries)
  {
    // Progress starts at 0 on each call, yet four calls end with kRom in it: SMI_WriteRom stores
    // the total reached so far and does not add to the caller's value.
    UINT32 Progress = 0;
    // The source pointer follows NewWriteOffset, which the writer itself moves on, so data and
    // target block stay in step when this is called again.
    INT32 Result    = SMI_WriteRom (&Progress, m_pbyNewBiosImage + NewWriteOffset, Compare, Verify, Retries);
    LastProgress    = Progress;
    return Result;
  }

  std::vector<uint8_t> Image;
  int CorruptWrites     = 0;
  UINT32 LastProgress   = 0;
};

// A return of 0 means that blocks remain and 1 that the plan is at its end, so the fourth call is
// the first to return 1. Skipped blocks count toward progress (4 * 10000h = 40000h) but cost
// neither a read nor a write.
TEST_F (WriteTest, AnAllSkippedPlanWalksToTheEndWithoutAWrite)
{
  SetAllBlockFlags (1);
  EXPECT_EQ (WriteCurrent (TRUE, TRUE, 3), 0);
  EXPECT_EQ (WriteCurrent (TRUE, TRUE, 3), 0);
  EXPECT_EQ (WriteCurrent (TRUE, TRUE, 3), 0);
  EXPECT_EQ (WriteCurrent (TRUE, TRUE, 3), 1);
  EXPECT_EQ (LastProgress, kRom);
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  EXPECT_EQ (Bios.CountOf (0x14), 0u);
}

// Only block 0 of Flash already holds the new data, so the compare passes it and the position
// moves to block 1. WriteStarted is set all the same, so the mark alone does not prove that a 15h
// was sent.
TEST_F (WriteTest, AnEqualBlockIsNotWrittenAndCountsAsDone)
{
  std::copy (Image.begin (), Image.begin () + kBlock, Flash.begin ());
  EXPECT_EQ (WriteCurrent (TRUE, TRUE, 3), 0);
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  EXPECT_EQ (NewWriteBlockIndex, 1);
  EXPECT_EQ (LastProgress, kBlock);
  EXPECT_TRUE (WriteStarted);
  EXPECT_TRUE (BuffersBalanced ());
}

// On the first write of a block 29h counts as success: the call returns 0 and no 14h read follows,
// though a verify was asked for.
TEST_F (WriteTest, A29hAnswerSkipsTheVerify)
{
  Bios.FailNext (0x15, { 0x29 });
  EXPECT_EQ (WriteCurrent (FALSE, TRUE, 3), 0);
  EXPECT_EQ (Bios.CountOf (0x14), 0u);
  // On the rewrite after a verify mismatch 29h is a failure.
  World.ClearScreen ();
  auto Before = Bios.CountOf (0x15);
  // Calls lives in the lambda and counts from 0: write 0 stores a wrong first byte, so the verify
  // fails, and write 1, the rewrite, answers 29h. CorruptWrites plays no part in this handler.
  Bios.On (0x15, [this, Calls = 0] (HOST_SMI_REGISTERS &R) mutable {
    uint32_t Address = R.Rdi & 0xFFFFFFFF, Size = R.Rcx & 0xFFFFFFFF;
    if (Calls++ == 1) {
      return uint8_t (0x29);
    }
    auto Data = Bios.Read (R.Rsi & 0xFFFFFFFF, Size);
    Data[0] ^= 0xFF;
    std::copy (Data.begin (), Data.end (), Flash.begin () + (Address - kBase));
    return uint8_t (0);
  });
  EXPECT_EQ (WriteCurrent (FALSE, TRUE, 3), -1);
  EXPECT_EQ (Bios.CountOf (0x15), Before + 2);
  EXPECT_NE (Screen ().find ("ZAPCI 15h return not success on write retry! (0x29)"), std::string::npos) << Screen ();
  EXPECT_TRUE (BuffersBalanced ());
}

// Corrupt is how many leading writes land wrong, Retries the count given to SMI_WriteRom and
// Writes the 15h calls expected.
struct VerifyCase {
  const char *Name;
  int Corrupt;
  UINT32 Retries;
  INT32 Result;
  size_t Writes;
};

class VerifyTest : public WriteTest, public ::testing::WithParamInterface<VerifyCase> {};

// SMI_WriteRom makes its one rewrite whatever Retries says; the count only picks the code when the
// rewrite is wrong too. With Corrupt at 2, a count of 3 gives -6 (the caller may try the block
// again) and a count of 0 gives -3 (final), both after two writes.
TEST_P (VerifyTest, OneRewriteThenTheCallerDecides)
{
  const auto &C = GetParam ();
  CorruptWrites = C.Corrupt;
  EXPECT_EQ (WriteCurrent (FALSE, TRUE, C.Retries), C.Result);
  EXPECT_EQ (Bios.CountOf (0x15), C.Writes);
  // A failed block stays the current one.
  EXPECT_EQ (NewWriteBlockIndex, C.Result == 0 ? 1 : 0);
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Earlier, VerifyTest,
  ::testing::Values (
    VerifyCase { "Clean", 0, 3, 0, 1 },
    VerifyCase { "RewriteHeals", 1, 3, 0, 2 },
    VerifyCase { "StaysWrongWithRetries", 2, 3, -6, 2 },
    VerifyCase { "StaysWrongWithoutRetries", 2, 0, -3, 2 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// Both reads use 14h and fail with -2; the flags decide which one takes the scripted failure. The
// compare read comes before the write, so nothing has been sent yet. By the time of the verify
// read the 15h has gone out and flash may have changed.
TEST_F (WriteTest, ReadFailures)
{
  // The compare read: the write-started mark is taken back.
  Bios.FailNext (0x14, { 0x01 });
  World.ClearScreen ();
  EXPECT_EQ (WriteCurrent (TRUE, FALSE, 3), -2);
  EXPECT_FALSE (WriteStarted);
  EXPECT_NE (Screen ().find ("Read ROM failed!"), std::string::npos);
  // The verify read: the mark stays.
  Bios.FailNext (0x14, { 0x01 });
  EXPECT_EQ (WriteCurrent (FALSE, TRUE, 3), -2);
  EXPECT_TRUE (WriteStarted);
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (WriteTest, AFailedWriteIsReported)
{
  Bios.FailNext (0x15, { 0x01 });
  World.ClearScreen ();
  EXPECT_EQ (WriteCurrent (FALSE, FALSE, 3), -1);
  EXPECT_NE (Screen ().find ("ZAPCI 15h fail (0x01)."), std::string::npos) << Screen ();
  EXPECT_TRUE (BuffersBalanced ());
}

// The ROM shrinks to 30000h bytes while the table keeps four blocks. Block 3 starts at 30000h,
// right at the new end, and index 4 lies past the table; both give -1 before a 15h call.
TEST_F (WriteTest, ABlockTableBeyondTheRomIsRefused)
{
  RomSize = kRom - kBlock;
  NewWriteBlockIndex = 3;
  NewWriteOffset     = 3 * kBlock;
  EXPECT_EQ (WriteCurrent (FALSE, FALSE, 3), -1);
  NewWriteBlockIndex = 4;   // past the table
  EXPECT_EQ (WriteCurrent (FALSE, FALSE, 3), -1);
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  RomSize = kRom;
}

// ---------------------------------------------------------------------------
// FlashROM_S
// ---------------------------------------------------------------------------

TEST_F (WriteTest, TheSecureRunWritesThePlan)
{
  // Block 0 is passed by the compare and block 3 by its flag. That leaves blocks 1 and 2, so
  // Writes holds FFFD0000h and FFFE0000h in that order.
  g_sFunctionalSwitch.CompareBeforeWrite = 1;
  BlockTable[3].Flag                     = 1;
  std::copy (Image.begin (), Image.begin () + kBlock, Flash.begin ());
  EXPECT_EQ (FlashROM_S (), 1);
  EXPECT_EQ (std::vector<uint8_t> (Flash.begin (), Flash.begin () + 3 * kBlock),
             std::vector<uint8_t> (Image.begin (), Image.begin () + 3 * kBlock));
  EXPECT_EQ (Writes, (std::vector<uint32_t> { kBase + kBlock, kBase + 2 * kBlock }));
  EXPECT_EQ (Bios.CountOf (0x1A), 2u);
}

// VerifyErrorRetryCount counts the calls on a block after the first one. Two bad writes use up the
// first call, and the second writes block 0 correctly. With 1000 bad writes, 1 + 2 calls of two
// writes each give the six entries for kBase.
TEST_F (WriteTest, WholeBlockRetriesFollowTheRetryCount)
{
  g_sFunctionalSwitch.VerifyAfterWrite      = 1;
  g_sFunctionalSwitch.VerifyErrorRetryCount = 2;
  CorruptWrites                             = 2;   // one call: the write and its rewrite
  EXPECT_EQ (FlashROM_S (), 1);
  EXPECT_EQ (Flash, Image);
  CorruptWrites = 1000;
  Writes.clear ();
  EXPECT_EQ (FlashROM_S (), -1);
  // Three calls of two writes on the first block, nothing after it.
  EXPECT_EQ (Writes, std::vector<uint32_t> (6, kBase));
}

// A count of 0 still leaves the rewrite inside SMI_WriteRom, hence two 15h calls and not one.
TEST_F (WriteTest, WithoutRetriesAVerifyFailureEndsAtOnce)
{
  g_sFunctionalSwitch.VerifyAfterWrite      = 1;
  g_sFunctionalSwitch.VerifyErrorRetryCount = 0;
  CorruptWrites                             = 1000;
  EXPECT_EQ (FlashROM_S (), -1);
  EXPECT_EQ (Bios.CountOf (0x15), 2u);
}

// The statuses carry over between the three runs. 1Bh still fails in the last one, which
// nevertheless gets as far as the user's answer, so that status stops the run only while
// CheckModelName is 0. Declining returns 5000, which keeps it apart from the error -1.
TEST_F (WriteTest, TheSecureRunStopsBeforeWritingWhenTheBiosSaysNo)
{
  g_sFunctionalSwitch.CheckModelName = 0;
  Bios.Status (0x1B, 0x01);
  EXPECT_EQ (FlashROM_S (), -1);
  g_sFunctionalSwitch.CheckModelName = 1;
  Bios.Status (0x1A, 0x01);
  EXPECT_EQ (FlashROM_S (), -1);
  Bios.Status (0x1A, 0x00);
  g_sFunctionalSwitch.Confirm = 1;
  Bios.Status (0x19, 0x00);
  World.Keys.push_back ({ 0, u'n' });
  EXPECT_EQ (FlashROM_S (), 5000);
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  EXPECT_EQ (Bios.CountOf (0x19), 1u);
}

TEST_F (WriteTest, AFailedFactoryCopyRestoreFailsTheRun)
{
  g_sFunctionalSwitch.RestoreFactoryCopy = 1;
  Bios.Status (0x49, 0x01);
  World.Keys.push_back ({ 0, u' ' });
  World.ClearScreen ();
  EXPECT_EQ (FlashROM_S (), -1);
  EXPECT_NE (Screen ().find ("Restoring factory copy failed."), std::string::npos) << Screen ();
}

// ---------------------------------------------------------------------------
// SMI_WriteFSA
// ---------------------------------------------------------------------------

TEST_F (WriteTest, TheFixedSizeAreaIsWrittenInBlocksUpToItsEnd)
{
  // The area starts at block 1 and is 18000h bytes long. The target is UpdateAddress plus
  // Progress, so the first call covers 10000h bytes and returns 0, and the second covers the last
  // 8000h and returns 1.
  g_sFunctionalSwitch.UpdateAddress = kBase + kBlock;
  gPartialFlashSize                 = kBlock + kBlock / 2;
  std::vector<uint8_t> Area (gPartialFlashSize, 0x42);
  UINT32 Progress = 0;
  EXPECT_EQ (SMI_WriteFSA (&Progress, Area.data (), FALSE), 0);
  EXPECT_EQ (Progress, kBlock);
  EXPECT_EQ (SMI_WriteFSA (&Progress, Area.data () + Progress, FALSE), 1);
  EXPECT_EQ (Progress, kBlock + kBlock / 2);
  EXPECT_EQ (std::vector<uint8_t> (Flash.begin () + kBlock, Flash.begin () + 2 * kBlock + kBlock / 2), Area);
  // The last step wrote only what was left of the area.
  EXPECT_EQ (Flash[2 * kBlock + kBlock / 2], 0x5A);
  EXPECT_EQ (SMI_WriteFSA (&Progress, Area.data (), FALSE), -1);   // past the area
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (WriteTest, AnEqualAreaBlockIsSkippedAndFailuresAreTold)
{
  g_sFunctionalSwitch.UpdateAddress = kBase;
  gPartialFlashSize                 = kBlock;
  std::vector<uint8_t> Area (Flash.begin (), Flash.begin () + kBlock);
  UINT32 Progress = 0;
  EXPECT_EQ (SMI_WriteFSA (&Progress, Area.data (), TRUE), 1);
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  Area[0] ^= 1;
  Progress      = 0;
  CorruptWrites = 1;
  // One bad write is enough for -3: unlike SMI_WriteRom, this writer makes no rewrite, which would
  // have come out right with CorruptWrites at 1.
  EXPECT_EQ (SMI_WriteFSA (&Progress, Area.data (), FALSE), -3);
  Bios.FailNext (0x15, { 0x01 });
  EXPECT_EQ (SMI_WriteFSA (&Progress, Area.data (), FALSE), -1);
  Bios.FailNext (0x14, { 0x01 });
  // Progress was not set back after the failures above. It must still be 0 for this call to get to
  // the read; at 10000h, the size of the area, the call would return -1 as past the end.
  EXPECT_EQ (SMI_WriteFSA (&Progress, Area.data (), TRUE), -2);
  EXPECT_FALSE (WriteStarted);
  EXPECT_TRUE (BuffersBalanced ());
}

// ---------------------------------------------------------------------------
// ReadBiosRomData
// ---------------------------------------------------------------------------

TEST_F (WriteTest, OnlyTheBiosRegionIsRead)
{
  gCurrentRegionMap[RegionRecordBios] = { 2 * kBlock, 2 * kBlock, 1 };
  std::vector<uint8_t> Buffer (kRom, 0);
  ASSERT_EQ (ReadBiosRomData (Buffer.data (), FALSE), EFI_SUCCESS);
  EXPECT_EQ (Bios.CountOf (0x14), 2u);
  EXPECT_EQ (std::vector<uint8_t> (Buffer.begin () + 2 * kBlock, Buffer.end ()),
             std::vector<uint8_t> (Flash.begin () + 2 * kBlock, Flash.end ()));
  // Data keeps its ROM offset in the buffer, and bytes below the region stay as the caller had
  // them.
  EXPECT_EQ (Buffer[0], 0);
  // Without a BIOS offset every block is read.
  gCurrentRegionMap[RegionRecordBios] = { 0, 0, 0 };
  ASSERT_EQ (ReadBiosRomData (Buffer.data (), TRUE), EFI_SUCCESS);
  EXPECT_EQ (Buffer, Flash);
  Bios.FailNext (0x14, { 0x01 });
  EXPECT_EQ (ReadBiosRomData (Buffer.data (), FALSE), EFI_UNSUPPORTED);
}

// The SMBIOS save step reads through ReadBiosRomData: a "$DMI" area is taken
// from the BIOS region only, and its range is the area's ROM offset (where
// the restore puts it back into the working image).
TEST_F (WriteTest, TheSmbiosSaveReadsTheBiosRegionInPlace)
{
  // The area in block 0 lies outside the BIOS region and would be met first by a search of the
  // whole ROM. It has one structure and the wanted one has two, so the saved range tells them
  // apart.
  const auto Outside = DmiArea ({ { 0x01, 8 } });
  const auto Inside  = DmiArea ({ { 0x01, 8 }, { 0x02, 6 } });
  std::copy (Outside.begin (), Outside.end (), Flash.begin () + 0x100);
  std::copy (Inside.begin (), Inside.end (), Flash.begin () + 3 * kBlock + 0x100);
  gCurrentRegionMap[RegionRecordBios] = { 2 * kBlock, 2 * kBlock, 1 };
  g_sFunctionalSwitch.PreserveDmiType[0x01] = 1;
  ASSERT_EQ (SaveSmbiosStructures (), EFI_SUCCESS);
  EXPECT_EQ (Bios.CountOf (0x14), 2u);
  EXPECT_NE (Screen ().find ("Save SMBIOS Structures"), std::string::npos);
  UINT32 Start = 0, End = 0;
  GetSavedDmiRange (&Start, &End);
  // The range starts after the four signature bytes, at 30104h, and spans both structures, 8 + 6 =
  // 14 bytes, although only type 1 is preserved.
  EXPECT_EQ (Start, 3 * kBlock + 0x104);
  EXPECT_EQ (End, 3 * kBlock + 0x104 + 14);
  RestoreSmbiosStructures (m_pbyNewBiosImage);
  EXPECT_EQ (std::vector<uint8_t> (m_pbyNewBiosImage + Start, m_pbyNewBiosImage + Start + 8),
             std::vector<uint8_t> (Inside.begin () + 4, Inside.begin () + 12));
  // A failed read keeps nothing.
  Bios.FailNext (0x14, { 0x01 });
  EXPECT_EQ (SaveSmbiosStructures (), EFI_UNSUPPORTED);
  GetSavedDmiRange (&Start, &End);
  EXPECT_EQ (End, Start);
  EXPECT_TRUE (BuffersBalanced ());
}

// ---------------------------------------------------------------------------
// The plan's write loop
// ---------------------------------------------------------------------------

// The block that holds the version table goes last in this build too: the
// BIOS region comes from the flash's region map, read for the write.
TEST_F (WriteTest, TheVersionTableBlockIsWrittenLast)
{
  PlatformRegions = { { 1, kBlock, 3 * kBlock, 1 } };
  g_sFunctionalSwitch.CompareBeforeWrite = 0;
  ASSERT_TRUE (RunNormalFlash (NULL, kRom));
  std::vector<uint32_t> Order;
  for (uint32_t Address : Writes) {
    const uint32_t Block = (Address - kBase) / kBlock;
    // Successive writes into the same block count once, so the check is on the order of the blocks
    // and not on how many 15h calls a block takes.
    if (Order.empty () || (Order.back () != Block)) {
      Order.push_back (Block);
    }
  }
  EXPECT_EQ (Order, (std::vector<uint32_t> { 0, 1, 3, 2 }));
  EXPECT_EQ (Flash, Image);
}

// ---------------------------------------------------------------------------
// LoadPackageFD
// ---------------------------------------------------------------------------

// A package: "$ROM_PACK" (first FD), "$EXT_PACK" with the count and the
// first name, then "$ROM_Pnn_" entries.
struct PackageBuilder {
  std::vector<uint8_t> Bytes;
  void Put32At (size_t At, uint32_t V) { std::memcpy (&Bytes[At], &V, 4); }
  // The data offset is at +9, the data size at +13 and the zero-ended name at +17, so Sign must be
  // 9 characters long. The offset counts from the header's own start: with an empty name it is 9 +
  // 4 + 4 + 1 = 18.
  size_t Header (const std::string &Sign, const std::vector<uint8_t> &Data, const std::string &Name)
  {
    size_t At = Bytes.size ();
    Bytes.insert (Bytes.end (), Sign.begin (), Sign.end ());
    Bytes.resize (At + 17, 0);
    Bytes.insert (Bytes.end (), Name.begin (), Name.end ());
    Bytes.push_back (0);
    Put32At (At + 9, static_cast<uint32_t> (Bytes.size () - At));
    Put32At (At + 13, static_cast<uint32_t> (Data.size ()));
    Bytes.insert (Bytes.end (), Data.begin (), Data.end ());
    return At;
  }
  // The count sits at +13 and includes the FD of "$ROM_PACK", so ThreeFds passes 3 with only two
  // numbered entries. The first FD gets its name from here.
  void Ext (uint8_t Count, const std::string &FirstName)
  {
    const std::string Sign = "$EXT_PACK";
    Bytes.insert (Bytes.end (), Sign.begin (), Sign.end ());
    Bytes.resize (Bytes.size () + 4, 0);
    Bytes.push_back (Count);
    Bytes.insert (Bytes.end (), FirstName.begin (), FirstName.end ());
    Bytes.push_back (0);
  }
};

struct PackageCase {
  const char *Name;
  std::function<void (PackageBuilder &)> Build;
  const char16_t *FdName;
  EFI_STATUS Status;
  uint8_t FirstByte;
};

class PackageTest : public EarlierTest, public ::testing::WithParamInterface<PackageCase> {};

TEST_P (PackageTest, Reads)
{
  const auto &C = GetParam ();
  PackageBuilder P;
  C.Build (P);
  UINT64 Out  = 0;
  UINT32 Size = 0;
  std::u16string Name = C.FdName;
  // On success the caller owns the returned pool buffer and must free it. The live count must
  // match on failure too, so a buffer kept on an error path shows up here.
  const size_t Pools  = World.LivePoolAllocations ();
  EXPECT_EQ (LoadPackageFD (reinterpret_cast<const CHAR8 *> (P.Bytes.data ()), P.Bytes.size (), Name.c_str (), &Out, &Size), C.Status);
  if (C.Status == EFI_SUCCESS) {
    ASSERT_NE (Out, 0u);
    EXPECT_EQ (Size, 16u);
    EXPECT_EQ (*reinterpret_cast<uint8_t *> (Out), C.FirstByte);
    gBS->FreePool (reinterpret_cast<void *> (Out));
  } else {
    EXPECT_EQ (Out, 0u);
  }
  EXPECT_EQ (World.LivePoolAllocations (), Pools);
}

static void ThreeFds (PackageBuilder &P)
{
  P.Header ("$ROM_PACK", std::vector<uint8_t> (16, 0xA1), "");
  P.Ext (3, "first.fd");
  P.Header ("$ROM_P01_", std::vector<uint8_t> (16, 0xB2), "second.fd");
  P.Header ("$ROM_P02_", std::vector<uint8_t> (16, 0xC3), "third.fd");
}

// The two range cases use values whose 32-bit sum would wrap and look small: 18 + FFFFFFF0h gives
// 2, and FFFFFFFFh + 16 gives 15. In HeaderCutOff the signature sits at offset 2 and is found, so
// the answer is EFI_VOLUME_CORRUPTED and not the EFI_VOLUME_FULL of a package without one.
INSTANTIATE_TEST_SUITE_P (
  Earlier, PackageTest,
  ::testing::Values (
    PackageCase { "NoRomPack", [] (PackageBuilder &P) { P.Bytes.assign (64, 0); }, u"a", EFI_VOLUME_FULL, 0 },
    PackageCase { "NoExtPackAnyName",
                  [] (PackageBuilder &P) { P.Header ("$ROM_PACK", std::vector<uint8_t> (16, 0xA1), ""); }, u"whatever", EFI_SUCCESS, 0xA1 },
    PackageCase { "FirstByName", ThreeFds, u"first.fd", EFI_SUCCESS, 0xA1 },
    PackageCase { "ThirdByName", ThreeFds, u"third.fd", EFI_SUCCESS, 0xC3 },
    PackageCase { "NamesAreCaseSensitive", ThreeFds, u"THIRD.fd", EFI_BAD_BUFFER_SIZE, 0 },
    PackageCase { "CountOfOne",
                  [] (PackageBuilder &P) {
                    P.Header ("$ROM_PACK", std::vector<uint8_t> (16, 0xA1), "");
                    // A count of 1 covers the first FD alone, so second.fd is not found even
                    // though its entry follows.
                    P.Ext (1, "first.fd");
                    P.Header ("$ROM_P01_", std::vector<uint8_t> (16, 0xB2), "second.fd");
                  },
                  u"second.fd", EFI_BAD_BUFFER_SIZE, 0 },
    PackageCase { "DataPastTheEnd",
                  [] (PackageBuilder &P) { P.Header ("$ROM_PACK", std::vector<uint8_t> (16, 0xA1), ""); P.Put32At (13, 0xFFFFFFF0); },
                  u"x", EFI_VOLUME_CORRUPTED, 0 },
    PackageCase { "OffsetWraps",
                  [] (PackageBuilder &P) { P.Header ("$ROM_PACK", std::vector<uint8_t> (16, 0xA1), ""); P.Put32At (9, 0xFFFFFFFF); },
                  u"x", EFI_VOLUME_CORRUPTED, 0 },
    PackageCase { "HeaderCutOff", [] (PackageBuilder &P) { const std::string S = "xx$ROM_PACK\x01"; P.Bytes.assign (S.begin (), S.end ()); },
                  u"x", EFI_VOLUME_CORRUPTED, 0 },
    PackageCase { "ExtHeaderCutOff",
                  [] (PackageBuilder &P) { P.Header ("$ROM_PACK", std::vector<uint8_t> (16, 0xA1), ""); const std::string S = "$EXT_PACK"; P.Bytes.insert (P.Bytes.end (), S.begin (), S.end ()); },
                  u"x", EFI_VOLUME_CORRUPTED, 0 },
    PackageCase { "NameUnterminated",
                  [] (PackageBuilder &P) { P.Header ("$ROM_PACK", std::vector<uint8_t> (16, 0xA1), ""); P.Ext (2, "first"); P.Bytes.pop_back (); },
                  u"x", EFI_VOLUME_CORRUPTED, 0 },
    PackageCase { "EmptyImage",
                  [] (PackageBuilder &P) { P.Header ("$ROM_PACK", {}, ""); },
                  u"x", EFI_VOLUME_CORRUPTED, 0 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// The failing pool size is 16, the size of the FD data, so the name is found before the allocation
// fails. PackageTest serves as a plain fixture here, so GetParam must not be called.
TEST_F (PackageTest, AFailedAllocationIsOutOfResources)
{
  PackageBuilder P;
  ThreeFds (P);
  UINT64 Out  = 0;
  UINT32 Size = 0;
  World.PoolFailSize = 16;
  EXPECT_EQ (LoadPackageFD (reinterpret_cast<const CHAR8 *> (P.Bytes.data ()), P.Bytes.size (), u"third.fd", &Out, &Size),
             EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (LoadPackageFD (nullptr, 0, u"x", &Out, &Size), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace zapci_test
