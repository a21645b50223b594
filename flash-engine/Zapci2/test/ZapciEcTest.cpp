// EC flash calls: the size check (21h) and the EC image hand-over (20h) in
// one call or in blocks, old and new block forms, against the fake BIOS.
#include "Zapci2TestSupport.h"

namespace zapci_test {

namespace {

// The 21h answer: status, the size code returned in CL, and the record the
// BIOS leaves in the page (count and sizes).
struct SupportCase {
  const char *Name;
  uint32_t FileSize;
  uint8_t Status;
  // A code stands for 64 KiB shifted left by it: 0 gives 0x10000, 2 gives 0x40000, 3 gives
  // 0x80000. FFh is no size; it sends the caller to the listed sizes instead.
  uint8_t Code;
  std::vector<uint32_t> Sizes;   // written as Count + sizes when not empty
  // Part size in bytes that the call returns, or -1 when the flash must not go on. It is the size
  // of the part, not of the file: a 0x10000 file on a 0x80000 part returns 0x80000.
  int32_t Expected;
  const char *Exit;
  bool ShowsError;
};

class EcSupportTest : public Zapci2Test, public ::testing::WithParamInterface<SupportCase> {};

TEST_P (EcSupportTest, SizeCheckAnswers)
{
  const SupportCase &C = GetParam ();
  std::memcpy (g_sFunctionalSwitch.MessageString8, "EC part unknown", 16);
  std::vector<uint8_t> Seen;
  Bios.On (0x21, [&] (HOST_SMI_REGISTERS &R) {
    // The request is copied first, because the answer below goes into the same page from offset 8
    // on. The 52 bytes are an 8-byte signature, a dword and ten dwords of sizes: 12 + 10 * 4.
    Seen = Bios.Read (R.Rsi & 0xFFFFFFFF, 52);
    uint8_t *P = Bios.Mem (R.Rsi & 0xFFFFFFFF, 4096);
    if (!C.Sizes.empty ()) {
      Put32 (P + 8, static_cast<uint32_t> (C.Sizes.size ()));
      for (size_t I = 0; I < C.Sizes.size (); I++) {
        Put32 (P + 12 + 4 * I, C.Sizes[I]);
      }
    }
    SetCl (R, C.Code);
    return C.Status;
  });
  EXPECT_EQ (SMI_EcIsSupport (C.FileSize), C.Expected);
  EXPECT_TRUE (Traced (C.Exit)) << Screen ();
  EXPECT_EQ (Shows ("Error: EC part unknown"), C.ShowsError);
  ASSERT_GE (Bios.CountOf (0x21), 1u);
  auto Call = Bios.CallsOf (0x21)[0];
  // CH and CL both carry the code of the file size on entry. The handler puts the code of the part
  // into CL afterwards, so the comparison needs the registers as logged before the answer.
  uint8_t Code = EcSizeToCode (C.FileSize);
  EXPECT_EQ (Cl (Call.In), Code);
  EXPECT_EQ (Ch (Call.In), Code);
  EXPECT_EQ (Call.In.Rdi & 0xFFFFFFFF, 0u);
  ASSERT_EQ (Seen.size (), 52u);
  EXPECT_EQ (std::string (Seen.begin (), Seen.begin () + 8), "$BUFFER_");
  EXPECT_EQ (Get32 (Seen.data () + 8), C.FileSize);
  EXPECT_TRUE (BuffersBalanced ());
}

// A listed part size is the sum of the entries: 0x10000 + 0x10000 makes 0x20000. Where twelve
// entries are written, ten are added, 0xA0000, which a file of 0xA0000 just fits. EFh fails
// outright, while status 01h prints the error text and still lets the size code decide.
INSTANTIATE_TEST_SUITE_P (
  Ec, EcSupportTest,
  ::testing::Values (
    SupportCase { "PartBySizeCode", 0x40000, 0x00, 2, {}, 0x40000, "SMI_EcIsSupport", false },
    SupportCase { "LargerPartIsFine", 0x10000, 0x00, 3, {}, 0x80000, "SMI_EcIsSupport", false },
    SupportCase { "PartFromListedSizes", 0x20000, 0x00, 0xFF, { 0x10000, 0x10000 }, 0x20000, "SMI_EcIsSupport", false },
    SupportCase { "FileLargerThanPart", 0x80000, 0x00, 2, {}, -1, "SMI_EcIsSupport (Ec file is larger than Ec rom part)", false },
    SupportCase { "NotSupported", 0x10000, 0xEF, 0, {}, -1, "SMI_EcIsSupport (ZAPCI 21h failed)", true },
    SupportCase { "OtherStatusStillChecksSize", 0x10000, 0x01, 0, {}, 0x10000, "SMI_EcIsSupport", true },
    SupportCase { "OtherStatusTooSmallPart", 0x20000, 0x01, 0, {}, -1, "SMI_EcIsSupport (Ec file is larger than Ec rom part)", true },
    // Only the ten sizes the record holds are read, whatever the count says.
    SupportCase { "CountBeyondTenIsCut", 0xA0000, 0x00, 0xFF,
                  { 0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000, 0x10000 },
                  0xA0000, "SMI_EcIsSupport", false }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// The pause falls between attempts and not after the last one: three attempts give two pauses of
// 250, so 500 in all.
TEST_F (Zapci2Test, EcSizeCheckRetriesUpToTheCountThenFails)
{
  g_sFunctionalSwitch.SMIErrorRetryCount = 3;
  g_sFunctionalSwitch.SMIErrorRetryDelay = 250;
  Bios.Status (0x21, 0xEF);
  World.StalledUs = 0;
  EXPECT_EQ (SMI_EcIsSupport (0x10000), -1);
  EXPECT_EQ (Bios.CountOf (0x21), 3u);
  EXPECT_EQ (World.StalledUs, 500u);
}

// A count of 0 means no attempt at all, not one. The call has to take the failure path by itself,
// since no status arrives to send it there.
TEST_F (Zapci2Test, EcSizeCheckWithoutAttemptsRaisesNoSmiAndFails)
{
  // No answer was read, so no part size can be taken from it.
  g_sFunctionalSwitch.SMIErrorRetryCount = 0;
  EXPECT_EQ (SMI_EcIsSupport (0x10000), -1);
  EXPECT_EQ (Bios.CountOf (0x21), 0u);
  EXPECT_TRUE (Traced ("SMI_EcIsSupport (ZAPCI 21h failed)"));
  EXPECT_TRUE (BuffersBalanced ());
}

// ---------------------------------------------------------------------------
// 20h
// ---------------------------------------------------------------------------

struct EcCall {
  uint8_t Cl;
  uint8_t Ch;
  uint32_t Length;
  // Copied while the call runs, since the sender may reuse or free its buffer before the test
  // compares the bytes.
  std::vector<uint8_t> Data;
};

class EcWriteTest : public Zapci2Test {
 protected:
  // Sets default answers for the three calls of the flow: 20h records and succeeds, 21h reports a
  // large part, 1Fh succeeds. A test that wants a different answer sets it after this call,
  // because the later handler for a function takes the place of the earlier one.
  void Capture ()
  {
    Bios.On (0x20, [this] (HOST_SMI_REGISTERS &R) {
      EcCall Call { Cl (R), Ch (R), static_cast<uint32_t> (R.Rdi), Bios.Read (R.Rsi & 0xFFFFFFFF, static_cast<uint32_t> (R.Rdi)) };
      Calls.push_back (Call);
      return uint8_t (0);
    });
    // A 32 MiB EC part: every test image fits.
    Bios.On (0x21, [] (HOST_SMI_REGISTERS &R) { SetCl (R, 9); return uint8_t (0); });
    Bios.Status (0x1F, 0x00);
  }
  // Sets the two globals the flash code reads, so Size must fit the image buffer. The pattern
  // repeats every 256 bytes: it reveals a shift within that span, while the order of blocks is
  // told by CH.
  void FillEcImage (uint32_t Size)
  {
    EcSize = Size;
    for (uint32_t I = 0; I < Size; I++) {
      m_pbyEcImage[I] = static_cast<uint8_t> (I * 13 + 5);
    }
  }
  std::vector<EcCall> Calls;
};

struct ActionCase {
  const char *Name;
  uint16_t Version;
  bool Action20h;
  bool Reboot;
  bool Shutdown;
  uint8_t LastCl;     // CL of the last (new) or every (old) block
};

class EcActionTest : public EcWriteTest, public ::testing::WithParamInterface<ActionCase> {};

// With the action flag set, CL is 0 when neither option is on, 1 for reboot and 5 for shutdown,
// and shutdown wins when both are on. With the flag clear the options are ignored: the new form
// sends 0, the old form 1.
TEST_P (EcActionTest, OneCallCarriesTheActionAfterTheFlash)
{
  const ActionCase &C = GetParam ();
  Capture ();
  FillEcImage (0x10000);
  g_sFunctionalSwitch.ZAPCIVersion = C.Version;
  g_sFunctionalSwitch.EcAction20h  = C.Action20h;
  g_sFunctionalSwitch.Reboot       = C.Reboot;
  g_sFunctionalSwitch.Shutdown     = C.Shutdown;
  ASSERT_TRUE (FlashEcWithoutProcess ());
  ASSERT_EQ (Calls.size (), 1u);
  EXPECT_EQ (Calls[0].Cl, C.LastCl);
  // New form: CH = block 0; old form: the single call is the closing one.
  EXPECT_EQ (Calls[0].Ch, C.Version >= 0x1808 ? 0 : 0xEF);
  EXPECT_EQ (Calls[0].Length, 0x10000u);
  EXPECT_TRUE (std::equal (Calls[0].Data.begin (), Calls[0].Data.end (), m_pbyEcImage));
  // Hook point 4 precedes the write.
  auto Hooks = Bios.CallsOf (0x1F);
  ASSERT_EQ (Hooks.size (), 1u);
  EXPECT_EQ (Hooks[0].In.Rcx & 0xFFFFFFFF, 4u);
  EXPECT_TRUE (Traced ("FlashEcWithoutProcess"));
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Ec, EcActionTest,
  ::testing::Values (
    ActionCase { "NewNoActionFlag", 0x1808, false, true, true, 0 },
    ActionCase { "NewNothingSet", 0x1808, true, false, false, 0 },
    ActionCase { "NewReboot", 0x1808, true, true, false, 1 },
    ActionCase { "NewShutdownWins", 0x1900, true, true, true, 5 },
    ActionCase { "OldNoActionFlag", 0x1807, false, false, true, 1 },
    ActionCase { "OldNothingSet", 0x1700, true, false, false, 0 },
    ActionCase { "OldReboot", 0x1807, true, true, false, 1 },
    ActionCase { "OldShutdown", 0x1807, true, false, true, 5 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

struct BlockCase {
  const char *Name;
  uint16_t Version;
  uint32_t EcBytes;
  uint32_t BlockKiB;
  // The old form adds a closing call after the data: 0x180000 bytes in 64 KiB blocks are 24 calls
  // in the new form and 25 in the old.
  size_t Calls;                 // 20h calls in all
  uint32_t LastLength;          // length of the last data block
};

class EcBlockTest : public EcWriteTest, public ::testing::WithParamInterface<BlockCase> {};

// Both forms number the blocks in CH from 0. The new form keeps CL at EFh until the last block,
// whose CL holds the action. The old form sends the action with every block and ends with an extra
// call, CH = EFh, that repeats the last length.
TEST_P (EcBlockTest, BlocksGoOutInOrder)
{
  const BlockCase &C = GetParam ();
  Capture ();
  FillEcImage (C.EcBytes);
  g_sFunctionalSwitch.ZAPCIVersion = C.Version;
  g_sFunctionalSwitch.EcBlockSize  = C.BlockKiB;
  g_sFunctionalSwitch.EcAction20h  = 1;
  g_sFunctionalSwitch.Reboot       = 1;
  ASSERT_TRUE (FlashEc ()) << Screen ();
  ASSERT_EQ (Calls.size (), C.Calls);
  const uint32_t Block = C.BlockKiB * 1024;
  const bool NewForm   = C.Version >= 0x1808;
  const size_t DataBlocks = NewForm ? C.Calls : C.Calls - 1;
  for (size_t N = 0; N < DataBlocks; N++) {
    SCOPED_TRACE (N);
    // With 256 blocks N runs to 255, the most CH can hold. Block 239 then has CH = EFh as a plain
    // number, which is no closing mark in the new form.
    EXPECT_EQ (Calls[N].Ch, N);
    if (NewForm) {
      EXPECT_EQ (Calls[N].Cl, N + 1 == DataBlocks ? 1 : 0xEF);
      EXPECT_EQ (Calls[N].Length, Block);
    } else {
      EXPECT_EQ (Calls[N].Cl, 1);
      EXPECT_EQ (Calls[N].Length, N + 1 == DataBlocks ? C.LastLength : Block);
    }
    // A padded last block is compared only as far as the image reaches. For 0x18000 bytes and N =
    // 1 that is min (0x10000, 0x18000 - 0x10000) = 0x8000.
    uint32_t Valid = std::min<uint32_t> (Calls[N].Length, C.EcBytes - static_cast<uint32_t> (N) * Block);
    EXPECT_TRUE (std::equal (Calls[N].Data.begin (), Calls[N].Data.begin () + Valid, m_pbyEcImage + N * Block));
  }
  if (!NewForm) {
    EXPECT_EQ (Calls.back ().Ch, 0xEF);
    EXPECT_EQ (Calls.back ().Cl, 1);
    EXPECT_EQ (Calls.back ().Length, C.LastLength);
  }
  EXPECT_EQ (Bios.CountOf (0x21), 1u);
  EXPECT_TRUE (Traced ("FlashEc"));
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Ec, EcBlockTest,
  ::testing::Values (
    BlockCase { "NewOneAndAHalfMiB", 0x1808, 0x180000, 64, 24, 0x10000 },
    BlockCase { "OldOneAndAHalfMiB", 0x1807, 0x180000, 64, 25, 0x10000 },
    BlockCase { "NewRemainderSentAtFullLength", 0x1808, 0x18000, 64, 2, 0x10000 },
    BlockCase { "OldRemainderSentShort", 0x1807, 0x18000, 64, 3, 0x8000 },
    BlockCase { "NewLargerBlocks", 0x1808, 0x200000, 256, 8, 0x40000 },
    BlockCase { "NewExactly256Blocks", 0x1808, 0x100000, 4, 256, 0x1000 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// 0x101000 bytes in 4 KiB blocks are 257, and the last number, 256, does not fit the byte in CH.
// The refusal comes even before the size check, so the BIOS sees neither 21h nor 20h.
TEST_F (EcWriteTest, MoreThan256BlocksAreRefusedBeforeAnyCall)
{
  Capture ();
  FillEcImage (0x101000);
  g_sFunctionalSwitch.EcBlockSize = 4;
  EXPECT_FALSE (FlashEc ());
  EXPECT_EQ (Bios.CountOf (0x20), 0u);
  EXPECT_EQ (Bios.CountOf (0x21), 0u);
  EXPECT_TRUE (Shows ("at most 256 can be sent"));
  EXPECT_TRUE (Traced ("FlashEc (EC write fail)"));
}

TEST_F (EcWriteTest, ZeroBlockSizeIsRefused)
{
  Capture ();
  FillEcImage (0x10000);
  g_sFunctionalSwitch.EcBlockSize = 0;
  EXPECT_FALSE (FlashEc ());
  EXPECT_EQ (Bios.CountOf (0x20), 0u);
}

// No block size is set here: two calls for 0x20000 bytes rely on the 64 KiB of the fixture.
TEST_F (EcWriteTest, IgnoringTheSizeCheckSkipsTwentyOneH)
{
  Capture ();
  FillEcImage (0x20000);
  g_sFunctionalSwitch.EcIgnore21h = 1;
  g_sFunctionalSwitch.ZAPCIVersion = 0x1808;
  EXPECT_TRUE (FlashEc ());
  EXPECT_EQ (Bios.CountOf (0x21), 0u);
  EXPECT_EQ (Calls.size (), 2u);
}

TEST_F (EcWriteTest, FailedSizeCheckStopsBeforeTheWrite)
{
  Capture ();
  Bios.Status (0x21, 0xEF);
  FillEcImage (0x10000);
  EXPECT_FALSE (EcForceFlashWithPercentage ());
  EXPECT_FALSE (EcForceFlash ());
  EXPECT_EQ (Bios.CountOf (0x20), 0u);
  EXPECT_TRUE (Shows ("Get EC part information fail."));
  EXPECT_TRUE (Traced ("EcForceFlash ()"));
  EXPECT_TRUE (Traced ("EcForceFlashWithPercentage ()"));
}

TEST_F (EcWriteTest, FailedBlockEndsTheFlow)
{
  Capture ();
  FillEcImage (0x30000);
  g_sFunctionalSwitch.ZAPCIVersion = 0x1808;
  g_sFunctionalSwitch.SMIErrorRetryCount = 2;
  int N = 0;
  // This handler replaces the one of Capture, so Calls stays empty and N does the counting. The
  // comma expression adds one to N and then yields 05h as the status of block 1.
  Bios.On (0x20, [&] (HOST_SMI_REGISTERS &R) { return uint8_t (Ch (R) == 1 ? (N++, 0x05) : 0x00); });
  EXPECT_FALSE (FlashEc ());
  EXPECT_EQ (N, 2);                     // block 1 tried twice
  EXPECT_EQ (Bios.CountOf (0x20), 3u);  // block 2 never sent
  EXPECT_TRUE (Traced ("SMI_EcWrite (Ec write fail BIOS return not ZAPCI_SUCCESS)"));
  EXPECT_TRUE (Traced ("FlashEc (EC write fail)"));
  EXPECT_TRUE (BuffersBalanced ());
}

struct EmbeddedCase {
  const char *Name;
  uint32_t Size;
  bool Accepted;
};

class EcEmbeddedTest : public EcWriteTest, public ::testing::WithParamInterface<EmbeddedCase> {};

// The limit includes 2 MiB itself: 0x200000 goes out, one byte more is refused with no call. The
// size check is switched off so that this limit alone decides.
TEST_P (EcEmbeddedTest, EmbeddedBlockUpToTwoMiB)
{
  const EmbeddedCase &C = GetParam ();
  Capture ();
  SetEmbeddedEc (C.Size, 3);
  g_sFunctionalSwitch.UpdateEc  = 1;
  g_sFunctionalSwitch.EcIgnore21h = 1;
  EXPECT_EQ (EcForceFlash (), C.Accepted);
  if (C.Accepted) {
    ASSERT_EQ (Calls.size (), 1u);
    EXPECT_EQ (Calls[0].Length, C.Size);
    // The data to send starts behind the package header; the header itself must not reach the
    // BIOS.
    EXPECT_TRUE (std::equal (Calls[0].Data.begin (), Calls[0].Data.end (), EcBlock.begin () + sizeof (PACKAGE_BLOCK_HEADER)));
    EXPECT_TRUE (Shows ("Flash EC"));
    EXPECT_TRUE (Traced ("EcForceFlash"));
  } else {
    EXPECT_EQ (Calls.size (), 0u);
    EXPECT_TRUE (Traced ("EcForceFlash (EC size too big. bigger then 2M.)"));
  }
}

INSTANTIATE_TEST_SUITE_P (
  Ec, EcEmbeddedTest,
  ::testing::Values (
    EmbeddedCase { "Small", 0x8000, true },
    EmbeddedCase { "TwoMiB", 0x200000, true },
    EmbeddedCase { "TwoMiBAndOneByte", 0x200001, false }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// Calls is not cleared between the two halves, so the two calls counted at the end also show that
// the oversized block sent nothing.
TEST_F (EcWriteTest, EmbeddedBlockInBlocksUsesItsOwnTexts)
{
  Capture ();
  SetEmbeddedEc (0x200001);
  g_sFunctionalSwitch.UpdateEcWithPercentage = 1;
  EXPECT_FALSE (EcForceFlashWithPercentage ());
  EXPECT_TRUE (Traced ("EcForceFlashWithPercentage (EC size too big. bigger then 2M.)"));

  SetEmbeddedEc (0x20000, 9);
  g_sFunctionalSwitch.ZAPCIVersion = 0x1808;
  EXPECT_TRUE (EcForceFlashWithPercentage ());
  ASSERT_EQ (Calls.size (), 2u);
  EXPECT_EQ (EcSize, 0x20000u);
  EXPECT_TRUE (std::equal (Calls[1].Data.begin (), Calls[1].Data.end (), EcBlock.begin () + sizeof (PACKAGE_BLOCK_HEADER) + 0x10000));
}

}  // namespace

}  // namespace zapci_test
