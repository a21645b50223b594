// PFAT images: recognition and the checks of their tables against the
// image, the block list against the block plan, the hand-over of each block
// (41h request, 42h data, 41h result) and the first failure ending it.
#include "SecureFixture.h"

#include <Library/MemoryAllocationLib.h>

namespace secure_test {

// Checks PFAT recognition, the block list and the hand-over to the BIOS on images built in memory.
// The helpers of the fixture run an image through IsPfatImage and RunPfatFlash and read back what
// gDoubles recorded. Recognition has to come first, since RunPfatFlash sends only the image last
// found valid. The parameterised suites cover damaged tables and refused calls, and the last tests
// go through FlashROM.
class PfatTest : public SecureTest {
 protected:
  // Runs IsPfatImage and then RunPfatFlash on Image.
  EFI_STATUS Run (const std::vector<uint8_t> &Image, UINT64 *Code = nullptr)
  {
    UINT32 Hdr = 0, Cer = 0;
    BOOLEAN Valid = FALSE;
    // EXPECT is used because the fatal ASSERT macros of GoogleTest need a function that returns
    // void, and this one returns the status.
    EXPECT_TRUE (IsPfatImage (Image.data (), static_cast<UINT32> (Image.size ()), &Hdr, &Cer, &Valid));
    EXPECT_TRUE (Valid);
    UINT64 Local = 0xFFFF;
    EFI_STATUS Status = RunPfatFlash (Image.data (), Hdr, Cer, 0, Code != nullptr ? Code : &Local);
    // Checked on each run, so the failure cases also prove that buffers are given back when the
    // flash stops early.
    EXPECT_TRUE (BuffersBalanced ());
    return Status;
  }
  std::vector<uint8_t> Types () const
  {
    std::vector<uint8_t> T;
    for (const auto &W : gDoubles.Writes) {
      T.push_back (W.Type);
    }
    return T;
  }
  // Lists the offset byte of each 42h write in the order sent; a skipped block shows up as a
  // missing number.
  std::vector<uint8_t> Offsets () const
  {
    std::vector<uint8_t> T;
    for (const auto &W : gDoubles.Writes) {
      T.push_back (W.Offset);
    }
    return T;
  }
  // Counts how often one progress line was printed. Percent must be three characters wide, as in "
  // 33", because the engine pads the number to that width.
  size_t Progress (const std::string &Percent) const
  {
    std::string Line = "PFAT updating    " + Percent + " % ";
    size_t Count = 0;
    for (size_t At = Screen ().find (Line); At != std::string::npos; At = Screen ().find (Line, At + 1)) {
      Count++;
    }
    return Count;
  }
};

// Build is a function, so each image is made when its test runs and not when the case list is set
// up.
struct RecogniseCase {
  const char *Name;
  std::function<std::vector<uint8_t> ()> Build;
  bool ExpectPfat;
  bool ExpectValid;
};

class PfatRecogniseTest : public PfatTest, public ::testing::WithParamInterface<RecogniseCase> {};

TEST_P (PfatRecogniseTest, BlocksFoundAndTablesCheckedAgainstTheImage)
{
  const auto &C = GetParam ();
  auto Image = C.Build ();
  // Start values that the call must replace: the offsets have to become 0 on failure, while Valid
  // has to stay 2.
  UINT32 Hdr = 0xAAAA, Cer = 0xBBBB;
  BOOLEAN Valid = 2;
  EXPECT_EQ (IsPfatImage (Image.data (), static_cast<UINT32> (Image.size ()), &Hdr, &Cer, &Valid) != FALSE, C.ExpectPfat);
  if (!C.ExpectPfat) {
    EXPECT_EQ (Hdr, 0u);
    EXPECT_EQ (Cer, 0u);
    EXPECT_EQ (Valid, 2);                       // not written
    EXPECT_TRUE (Traced ("IsPfatImage (Fail)"));
    return;
  }
  EXPECT_EQ (Image[Hdr], '$');
  EXPECT_EQ (std::string (reinterpret_cast<char *> (&Image[Cer]), 8), "$PFATCER");
  EXPECT_EQ (Valid != FALSE, C.ExpectValid);
  if (!C.ExpectValid) {
    EXPECT_TRUE (Shows ("PFAT block tables run past the end of the image"));
    // Nothing of such an image is sent.
    UINT64 Code = 0;
    EXPECT_EQ (RunPfatFlash (Image.data (), Hdr, Cer, 0, &Code), EFI_INVALID_PARAMETER);
    EXPECT_TRUE (gDoubles.PfatCalls.empty ());
  }
}

// Overwrites one 32-bit field of the header block and can cut bytes off the end of the image. The
// header block follows the BIOS blocks, so it starts at Blocks x BlockSize. FieldFromHdr 12 is the
// block count, 16 the record size and 20 the block size.
static std::vector<uint8_t> Patched (PfatLayout L, size_t FieldFromHdr, uint32_t Value, size_t TrimEnd = 0)
{
  auto Image = MakePfatImage (L);
  size_t Hdr = size_t (L.Blocks) * L.BlockSize;
  Put32 (Image.data () + Hdr + FieldFromHdr, Value);
  Image.resize (Image.size () - TrimEnd);
  return Image;
}

INSTANTIATE_TEST_SUITE_P (Images, PfatRecogniseTest, ::testing::Values (
    RecogniseCase { "BothBlocks", [] { return MakePfatImage ({}); }, true, true },
    // The stored checksum is only logged: a wrong one is still valid.
    RecogniseCase { "WrongChecksum", [] { PfatLayout L; L.Checksum = 0xDEAD; return MakePfatImage (L); }, true, true },
    RecogniseCase { "HeaderWithoutCertificate", [] {
      // Changing the first character of one signature hides that block and leaves the rest of the
      // image as it was.
      auto I = MakePfatImage ({}); auto At = std::search (I.begin (), I.end (), "$PFATCER", "$PFATCER" + 8); *At = '#'; return I; },
      false, false },
    RecogniseCase { "CertificateWithoutHeader", [] {
      auto I = MakePfatImage ({}); auto At = std::search (I.begin (), I.end (), "$PFATHDR", "$PFATHDR" + 8); *At = '#'; return I; },
      false, false },
    // The certificate table is cut short: the header's count reaches past it.
    RecogniseCase { "TruncatedCertificates", [] { return Patched ({}, 12, 3, 4); }, true, false },
    RecogniseCase { "CountPastRecords", [] { return Patched ({}, 12, 1000); }, true, false },
    // 65536 x 65536 wraps to 0 in 32 bits.
    RecogniseCase { "RecordTableWraps", [] {
      // Two fields are needed for the wrap: Patched sets the record size at 16, and this line sets
      // the count at 12. The literal 3 * 0x100 has to match the header offset of the default
      // layout.
      auto I = Patched ({}, 16, 0x10000); Put32 (I.data () + 3 * 0x100 + 12, 0x10000); return I; }, true, false },
    RecogniseCase { "BlockSizePastImage", [] { return Patched ({}, 20, 0x10000000); }, true, false },
    RecogniseCase { "ZeroBlockSize", [] { return Patched ({}, 20, 0); }, true, false }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (PfatTest, ThreeBlocksGoWithTheirRecordAndCertificate)
{
  PfatLayout L;
  auto Image = MakePfatImage (L);
  UINT64 Code = 0xFFFF;
  ASSERT_EQ (Run (Image, &Code), EFI_SUCCESS);
  EXPECT_EQ (Code, 0u);
  // Each block takes three calls, the request, the data and the result, and the next block starts
  // only after the result.
  EXPECT_EQ (gDoubles.PfatCalls, (std::vector<std::string> { "58", "42", "5A", "58", "42", "5A", "58", "42", "5A" }));
  // EFh announces that more blocks follow; the last block carries the LastType argument, which Run
  // passes as 0.
  EXPECT_EQ (Types (), (std::vector<uint8_t> { 0xEF, 0xEF, 0x00 }));
  EXPECT_EQ (Offsets (), (std::vector<uint8_t> { 0, 1, 2 }));
  uint32_t Request = L.RecordSize + L.BlockSize + L.CertSize;
  EXPECT_EQ (gDoubles.PfatRequestSizes, (std::vector<uint32_t> { Request, Request, Request }));
  // Every part of every block has its own fill byte, so a swapped part or a wrong index shows.
  // Block 1 must be 11h bytes, then 41h, then 81h.
  for (uint8_t I = 0; I < 3; I++) {
    std::vector<uint8_t> Expected (L.RecordSize, uint8_t (0x10 + I));
    Expected.insert (Expected.end (), L.BlockSize, uint8_t (0x40 + I));
    Expected.insert (Expected.end (), L.CertSize, uint8_t (0x80 + I));
    EXPECT_EQ (gDoubles.Writes[I].Data, Expected) << "block " << int (I);
  }
  // The percentage is rounded down: 1 of 3 blocks gives 33 and 2 of 3 gives 66.
  EXPECT_EQ (Progress (" 33"), 1u);
  EXPECT_EQ (Progress (" 66"), 1u);
  EXPECT_EQ (Progress ("100"), 1u);
  EXPECT_TRUE (Traced ("RunPfatFlash"));
  // The engine writes nothing itself.
  EXPECT_TRUE (Writes.empty ());
}

TEST_F (PfatTest, OffsetByteWrapsAfter256Blocks)
{
  PfatLayout L;
  L.Blocks = 300;
  L.BlockSize = 0x100;
  L.RecordSize = 4;
  L.CertSize = 4;
  ASSERT_EQ (Run (MakePfatImage (L)), EFI_SUCCESS);
  ASSERT_EQ (gDoubles.Writes.size (), 300u);
  EXPECT_EQ (gDoubles.Writes[255].Offset, 255);
  EXPECT_EQ (gDoubles.Writes[256].Offset, 0);
  // The offset is a single byte: 299 - 256 = 43. The type byte below shows that the last block is
  // still recognised past the wrap.
  EXPECT_EQ (gDoubles.Writes[299].Offset, 43);
  EXPECT_EQ (gDoubles.Writes[299].Type, 0);
  EXPECT_EQ (gDoubles.Writes[298].Type, 0xEF);
}

TEST_F (PfatTest, SkippedBlockKeepsThePositionsOfTheNext)
{
  PfatLayout L;
  // One PFAT block now covers exactly one flash block, so the flag on the second flash block drops
  // PFAT block 1 and nothing else.
  L.BlockSize = kBlock;
  auto Image = MakePfatImage (L);
  BlockTable[1].Flag = 1;                      // the second flash block is kept
  ASSERT_EQ (Run (Image), EFI_SUCCESS);
  ASSERT_EQ (gDoubles.Writes.size (), 2u);
  // Offset 2 and not 1: the position comes from the block's index in the image, not from the
  // number of writes so far. Record, data and certificate follow the same index.
  EXPECT_EQ (Offsets (), (std::vector<uint8_t> { 0, 2 }));
  EXPECT_EQ (gDoubles.Writes[1].Data.front (), 0x12);                           // record 2
  EXPECT_EQ (gDoubles.Writes[1].Data[L.RecordSize], 0x42);                      // block 2
  EXPECT_EQ (gDoubles.Writes[1].Data.back (), 0x82);                            // certificate 2
  // Two blocks with three calls each; the skipped one causes no call at all.
  EXPECT_EQ (gDoubles.PfatCalls.size (), 6u);
  EXPECT_EQ (Progress (" 33"), 1u);
  // A skipped block prints no progress, so the display goes from 33 straight to 100.
  EXPECT_EQ (Progress (" 66"), 0u);
  EXPECT_EQ (Progress ("100"), 1u);
}

TEST_F (PfatTest, BlockListStartsAtTheBiosRegion)
{
  // The BIOS region begins one flash block above kBase, and the list must begin there too.
  // BlockTable[2] is the flash block at kBase + 2 * kBlock, so with PFAT blocks of half that size
  // entries 2 and 3 fall into it.
  PlatformRegions = { { 0, 0, kBlock, 1 }, { 1, kBlock, 3 * kBlock, 1 } };
  BlockTable[2].Flag = 1;
  PFAT_BLOCK_ENTRY *List = BuildPfatBlockList (4, kBlock / 2);
  ASSERT_NE (List, nullptr);
  std::vector<std::tuple<uint32_t, uint32_t, uint8_t>> Got;
  for (int I = 0; I < 4; I++) {
    // The entries are packed: their fields are copied, not referred to.
    uint32_t Address = List[I].Address, Size = List[I].Size;
    uint8_t Skip = List[I].Skip;
    Got.push_back ({ Address, Size, Skip });
  }
  FreePool (List);
  EXPECT_EQ (Got, (std::vector<std::tuple<uint32_t, uint32_t, uint8_t>> {
                    { kBase + kBlock, kBlock / 2, 0 }, { kBase + kBlock + kBlock / 2, kBlock / 2, 0 },
                    { kBase + 2 * kBlock, kBlock / 2, 1 }, { kBase + 2 * kBlock + kBlock / 2, kBlock / 2, 1 } }));
  // A PFAT block that straddles a kept flash block is still sent.
  List = BuildPfatBlockList (2, kBlock);
  // With full-size blocks entry 0 matches flash block 1, and entry 1 matches the flagged flash
  // block 2.
  ASSERT_NE (List, nullptr);
  EXPECT_EQ (List[0].Skip, 0);
  EXPECT_EQ (List[1].Skip, 1);
  FreePool (List);
}

struct FailureCase {
  const char *Name;
  std::function<void ()> Script;
  EFI_STATUS Expected;
  size_t Calls;              // 41h/42h calls made before the stop
  // All ones means that the error code is not compared for this case.
  uint64_t Code;
  const char *Message;
};

class PfatFailureTest : public PfatTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P (PfatFailureTest, FirstFailingBlockEndsTheFlash)
{
  const auto &C = GetParam ();
  // Has to run before the flash, because it sets the answers that the BIOS double will give.
  C.Script ();
  UINT64 Code = 0xFFFF;
  EXPECT_EQ (Run (MakePfatImage ({}), &Code), C.Expected);
  EXPECT_EQ (gDoubles.PfatCalls.size (), C.Calls);
  if (C.Code != ~0ULL) {
    EXPECT_EQ (Code, C.Code);
  }
  PrintPfatFailure (C.Expected, Code);
  EXPECT_TRUE (Shows (C.Message)) << Screen ();
}

// The call counts follow from three calls per block. A refused second request makes 3 + 1 = 4, a
// refused first write 2, a refused third result 9, and an error code in the second result 6.
INSTANTIATE_TEST_SUITE_P (Answers, PfatFailureTest, ::testing::Values (
    FailureCase { "RequestRefused", [] { gDoubles.RequestAnswers = { true, false }; }, EFI_LOAD_ERROR, 4, ~0ULL,
                  "Error : PFAT interface error.\r\n" },
    FailureCase { "WriteRefused", [] { gDoubles.WriteAnswers = { false }; }, EFI_INVALID_PARAMETER, 2, ~0ULL,
                  "Error : PFAT write error.\r\n" },
    FailureCase { "ResultRefused", [] { gDoubles.DoneAnswers = { true, true, false }; gDoubles.Codes = { 0, 0, 7 }; },
                  EFI_UNSUPPORTED, 9, 7, "ZAPCI : Extra Data communcation error in SMI!\r\n" },
    FailureCase { "ErrorCode", [] { gDoubles.Codes = { 0, 0x1234 }; }, EFI_BAD_BUFFER_SIZE, 6, 0x1234,
                  "Error : PFAT update failed.\r\nError code : 0x0000000000001234\r\n" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (PfatTest, OnlyTheCheckedImageIsSent)
{
  auto Image = MakePfatImage ({});
  // Has the same bytes at another address, so the refusal shows that the check is tied to the
  // buffer and not to its contents. The second call shows that the offsets must match as well.
  auto Other = Image;
  UINT32 Hdr = 0, Cer = 0;
  BOOLEAN Valid = FALSE;
  ASSERT_TRUE (IsPfatImage (Image.data (), static_cast<UINT32> (Image.size ()), &Hdr, &Cer, &Valid));
  UINT64 Code = 0;
  EXPECT_EQ (RunPfatFlash (Other.data (), Hdr, Cer, 0, &Code), EFI_INVALID_PARAMETER);
  EXPECT_EQ (RunPfatFlash (Image.data (), Hdr + 1, Cer, 0, &Code), EFI_INVALID_PARAMETER);
  EXPECT_TRUE (gDoubles.PfatCalls.empty ());
}

TEST_F (PfatTest, ShellFlashRefusesATruncatedPfatImageBeforeAnyWrite)
{
  gDoubles.PfatSupport = true;
  // Still recognised as PFAT although its tables are cut short, so FlashROM must refuse it with
  // the PFAT message.
  auto Image = Patched ({}, 12, 3, 4);
  EXPECT_FALSE (FlashROM (Image.data (), static_cast<UINT32> (Image.size ())));
  EXPECT_TRUE (Shows ("Error : PFAT image NOT valid.\r\n"));
  // PfatCalls records the hand-over to the BIOS and Writes the engine's own block writes; both
  // must stay empty.
  EXPECT_TRUE (gDoubles.PfatCalls.empty ());
  EXPECT_TRUE (Writes.empty ());
}

TEST_F (PfatTest, ShellFlashHandsAValidPfatImageOver)
{
  gDoubles.PfatSupport = true;
  auto Image = MakePfatImage ({});
  EXPECT_TRUE (FlashROM (Image.data (), static_cast<UINT32> (Image.size ())));
  // The three blocks reach the BIOS through 42h, while the engine's own write list stays empty.
  EXPECT_EQ (gDoubles.Writes.size (), 3u);
  EXPECT_TRUE (Writes.empty ());
}

}  // namespace secure_test
