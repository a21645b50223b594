// Secure hand-over (48h in place and through the BIOS command buffer), OEM
// secure flash (4Ch) and factory copy (49h) against the fake BIOS.
#include "Zapci2TestSupport.h"

// Stand-ins of the later layers the hand-over calls, counted here.
static int gIniOverrideCalls = 0;
static int gEspCopies        = 0;
// Set to false to make the stubbed ESP copy report failure, which lets a test see whether 48h is
// still called afterwards.
static bool gEspCopyResult   = true;
BOOLEAN SetIniOverrideVariable (VOID) { gIniOverrideCalls++; return TRUE; }
BOOLEAN SecureUpdateViaEsp (IN VOID *, IN UINT32) { gEspCopies++; return gEspCopyResult ? TRUE : FALSE; }

namespace zapci_test {

namespace {

// What the BIOS saw of one 48h call.
struct CapsuleCall {
  uint32_t Size;          // RCX
  // Low 32 bits of RSI; the block count sits at this address and the descriptors start 8 bytes
  // further on.
  uint64_t TableAddress;  // RSI
  uint32_t Count;
  std::vector<std::pair<uint64_t, uint64_t>> Descriptors;   // length, address
  std::string Ext;
  uint32_t ExtSize;
  uint8_t Mode;
  // Filled in only when the call carries exactly one descriptor of at most 64 KiB; empty
  // otherwise.
  std::vector<uint8_t> FirstPiece;                          // data of descriptor 0
};

class SecureTest : public Zapci2Test {
 protected:
  void SetUp () override
  {
    Zapci2Test::SetUp ();
    // These counters are file globals and outlive the fixture object that is built for each test,
    // so they have to be reset here or counts would leak from one test into the next.
    gIniOverrideCalls = 0;
    gEspCopies        = 0;
    gEspCopyResult    = true;
  }
  // Records every 48h call; the BIOS answers Status with CL = Cl and, when
  // AnswerMode >= 0, "$EXO" with that mode.
  void Capture (uint8_t Status, uint8_t ClAnswer = 0, int AnswerMode = -1)
  {
    // The settings are captured by value because the handler runs after Capture has returned; this
    // stays captured so the handler can reach Bios and Calls.
    Bios.On (0x48, [=, this] (HOST_SMI_REGISTERS &R) {
      CapsuleCall C {};
      C.Size         = static_cast<uint32_t> (R.Rcx);
      C.TableAddress = R.Rsi & 0xFFFFFFFF;
      uint8_t *T     = Bios.Mem (C.TableAddress, 8);
      C.Count        = Get32 (T);
      for (uint32_t I = 0; I < C.Count && I < 512; I++) {
        uint64_t L, A;
        std::memcpy (&L, Bios.Mem (C.TableAddress + 8 + 16 * I, 8), 8);
        std::memcpy (&A, Bios.Mem (C.TableAddress + 16 + 16 * I, 8), 8);
        C.Descriptors.push_back ({ L, A });
      }
      // The bytes are copied during the call because the command-buffer form reuses one data area:
      // the next piece overwrites the previous one at the same address. The count test comes
      // first, so an empty table never reaches Descriptors[0].
      if (C.Count == 1 && C.Descriptors[0].first <= 0x10000) {
        C.FirstPiece = Bios.Read (C.Descriptors[0].second, C.Descriptors[0].first);
      }
      // RDI points to a 9-byte block: 4 bytes of signature, a 32-bit size at offset 4 and the mode
      // byte at offset 8.
      uint64_t Ext = R.Rdi & 0xFFFFFFFF;
      C.Ext        = std::string (reinterpret_cast<char *> (Bios.Mem (Ext, 4)), 4);
      C.ExtSize    = Get32 (Bios.Mem (Ext + 4, 4));
      C.Mode       = *Bios.Mem (Ext + 8);
      // Stored before the answer is written below, so Ext and Mode hold what the caller sent and
      // not the "$EXO" reply that overwrites the same block.
      Calls.push_back (C);
      if (AnswerMode >= 0) {
        std::memcpy (Bios.Mem (Ext, 4), "$EXO", 4);
        *Bios.Mem (Ext + 8) = static_cast<uint8_t> (AnswerMode);
      }
      SetCl (R, ClAnswer);
      return Status;
    });
  }
  // Offers a BIOS command buffer of Size bytes at an arena address.
  uint64_t OfferCommandBuffer (uint32_t Size)
  {
    // With AllocateMaxAddress this value is an input as well as an output: it is the highest
    // address allowed. The buffer therefore lies below 4 GiB and its address fits the 32-bit
    // register halves that the handlers read.
    EFI_PHYSICAL_ADDRESS A = 0xFFFFFFFF;
    // EXPECT and not ASSERT, because a fatal gtest assertion needs a function that returns void
    // and this one returns the address.
    EXPECT_EQ (gBS->AllocatePages (AllocateMaxAddress, EfiReservedMemoryType, EFI_SIZE_TO_PAGES (Size), &A), EFI_SUCCESS);
    Bios.On (0x83, [=] (HOST_SMI_REGISTERS &R) {
      R.Rcx = A;
      R.Rdx = Size;
      R.Rsi = 0;
      R.Rdi = 0;
      return uint8_t (0);
    });
    // Comes after the new 83h handler is in place, so the next lookup gets this buffer and not an
    // earlier cached answer.
    ResetBiosCommandBufferCache ();
    // Takes the page baseline again after the allocation above. The command buffer is not freed by
    // the tests and would otherwise count as pages left behind by the code under test.
    StartPages = World.LivePageAllocations ();
    return A;
  }
  std::vector<CapsuleCall> Calls;
};

// ---------------------------------------------------------------------------
// The 64 KiB descriptor table
// ---------------------------------------------------------------------------

struct TableCase {
  const char *Name;
  uint32_t ImageSize;
  uint32_t Count;
  // Length of the final descriptor; a full 0x10000 when the image size is a multiple of 64 KiB,
  // since no empty descriptor is added at the end.
  uint64_t LastLength;
};

class CapsuleTableTest : public SecureTest, public ::testing::WithParamInterface<TableCase> {};

// Hands over an image in the page-based form and checks the table that the handler recorded:
// contiguous 64 KiB pieces starting at the image's physical address, with the remainder in the
// last one. CL must come back in Answer.
TEST_P (CapsuleTableTest, ImageCutIntoSixtyFourKiBPieces)
{
  const TableCase &C = GetParam ();
  uint8_t *Image = ArenaBuffer (C.ImageSize);
  Capture (0x00, 0x03);
  UINT8 Answer = 0;
  ASSERT_TRUE (SMI_SecureCapsuleFlash (Image, C.ImageSize, &Answer)) << Screen ();
  EXPECT_EQ (Answer, 0x03);
  ASSERT_EQ (Calls.size (), 1u);
  const CapsuleCall &Call = Calls[0];
  EXPECT_EQ (Call.Size, C.ImageSize);
  EXPECT_EQ (Call.Count, C.Count);
  ASSERT_EQ (Call.Descriptors.size (), C.Count);
  for (uint32_t I = 0; I < C.Count; I++) {
    SCOPED_TRACE (I);
    EXPECT_EQ (Call.Descriptors[I].second, Phys (Image) + uint64_t (I) * 0x10000);
    // For 0x1000001 bytes, 256 full pieces cover 0x1000000 and descriptor 256 has length 1. For
    // 0x30000 bytes the third piece is full and is also the last.
    EXPECT_EQ (Call.Descriptors[I].first, I + 1 == C.Count ? C.LastLength : 0x10000u);
  }
  // The table and the $EXT block lie below 32 MiB; $EXT follows the table.
  EXPECT_LT (Call.TableAddress + 0x2008 + 9, 0x2000000u);
  // 0x2008 is the size of the full table: 8 bytes of header plus 512 descriptors of 16 bytes. The
  // $EXT block keeps this offset however few descriptors are used.
  EXPECT_EQ (Bios.CallsOf (0x48)[0].In.Rdi & 0xFFFFFFFF, Call.TableAddress + 0x2008);
  EXPECT_EQ (Call.Ext, "$EXT");
  EXPECT_EQ (Call.ExtSize, 9u);
  EXPECT_EQ (Call.Mode, 0);
  // The override variable is set once per accepted hand-over; the refusal tests below expect zero
  // calls.
  EXPECT_EQ (gIniOverrideCalls, 1);
  EXPECT_TRUE (Traced ("SMI_SecureCapsuleFlash"));
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Secure, CapsuleTableTest,
  ::testing::Values (
    TableCase { "OnePiece", 0x8000, 1, 0x8000 },
    TableCase { "ExactPieces", 0x30000, 3, 0x10000 },
    TableCase { "SixteenMiB", 0x1000000, 256, 0x10000 },
    TableCase { "SixteenMiBAndOneByte", 0x1000001, 257, 1 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// Calls DescribeCapsuleImage directly with a bare address, so the limits can be tried without
// allocating an image. The guard bytes behind the table show a write past descriptor 511.
TEST (CapsuleTable, DescribesUpToThirtyTwoMiBAndNeverWritesPastItsEnd)
{
  struct Guarded {
    CAPSULE_BLOCK_TABLE Table;
    uint8_t Guard[64];
  };
  auto G = std::make_unique<Guarded> ();
  std::memset (G.get (), 0xA5, sizeof (Guarded));
  // 0x2000000 / 0x10000 = 512 pieces, which fills the table exactly. The last one starts at
  // 0x100000 + 0x1FF0000 = 0x20F0000.
  ASSERT_TRUE (DescribeCapsuleImage (&G->Table, 0x100000, 0x2000000));
  EXPECT_EQ (uint32_t (G->Table.Count), 512u);
  EXPECT_EQ (uint64_t (G->Table.Descriptor[511].Address), 0x100000u + 511u * 0x10000u);
  EXPECT_EQ (uint64_t (G->Table.Descriptor[511].Length), 0x10000u);
  for (uint8_t B : G->Guard) {
    EXPECT_EQ (B, 0xA5);
  }
  // The pattern is restored so that the next check can tell an untouched Count from one left by
  // the successful call.
  std::memset (G.get (), 0xA5, sizeof (Guarded));
  // One byte more would need a 513th descriptor. Count must keep the fill pattern, so the size is
  // refused before the table is written.
  EXPECT_FALSE (DescribeCapsuleImage (&G->Table, 0x100000, 0x2000001));
  EXPECT_EQ (uint32_t (G->Table.Count), 0xA5A5A5A5u);
  // Rounding this size up in 32 bits would wrap: 0xFFFFFFFF + 0xFFFF gives 0xFFFE, which is zero
  // pieces. The image would then pass as an empty one, so the limit has to hold without that
  // overflow.
  EXPECT_FALSE (DescribeCapsuleImage (&G->Table, 0x100000, 0xFFFFFFFF));
  // Size zero is valid and gives an empty table; the 48h probe also sends a count of zero.
  ASSERT_TRUE (DescribeCapsuleImage (&G->Table, 0x100000, 0));
  EXPECT_EQ (uint32_t (G->Table.Count), 0u);
}

TEST_F (SecureTest, ImageLargerThanTheTableIsRefusedWithAMessage)
{
  // No memory is touched for the image: the size alone is refused.
  Capture (0x00);
  UINT8 Answer = 0xAA;
  uint8_t *Image = ArenaBuffer (16);
  // The claimed size is one byte over 32 MiB while the buffer has 16 bytes, so the refusal must
  // come before the image is read or a 48h call is made.
  EXPECT_FALSE (SMI_SecureCapsuleFlash (Image, 0x2000001, &Answer));
  EXPECT_EQ (Calls.size (), 0u);
  EXPECT_TRUE (Shows ("larger than the secure flash table can describe")) << Screen ();
  EXPECT_TRUE (Traced ("SMI_SecureCapsuleFlash (CallDriver SMI_OEM_CAPSULE_FLASH fail)"));
  EXPECT_EQ (gIniOverrideCalls, 0);
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (SecureTest, RefusedHandOverIsAFailure)
{
  uint8_t *Image = ArenaBuffer (0x1000);
  Capture (0x05, 0x02);
  UINT8 Answer = 0;
  EXPECT_FALSE (SMI_SecureCapsuleFlash (Image, 0x1000, &Answer));
  // CL is passed on even when the status reports a refusal, so the caller can still read the
  // BIOS's answer.
  EXPECT_EQ (Answer, 0x02);
  EXPECT_EQ (gIniOverrideCalls, 0);
  EXPECT_TRUE (Traced ("SMI_SecureCapsuleFlash (byBiosReturn != ZAPCI_SUCCESS)"));
  // One call only: 48h is not retried.
  EXPECT_EQ (Bios.CountOf (0x48), 1u);
}

// In ESP mode the image goes through SecureUpdateViaEsp, so 48h carries the full size in RCX but a
// count of zero, and the $EXT mode byte is 1.
TEST_F (SecureTest, EspModeCopiesFirstAndSendsNoDescriptors)
{
  g_sFunctionalSwitch.EspSecureUpdate = 1;
  uint8_t *Image = ArenaBuffer (0x20000);
  Capture (0x00, 0, 1);
  UINT8 Answer = 0;
  EXPECT_TRUE (SMI_SecureCapsuleFlash (Image, 0x20000, &Answer));
  EXPECT_EQ (gEspCopies, 1);
  ASSERT_EQ (Calls.size (), 1u);
  EXPECT_EQ (Calls[0].Count, 0u);
  EXPECT_EQ (Calls[0].Mode, 1);
  EXPECT_EQ (Calls[0].Size, 0x20000u);

  // With the copy failing, the hand-over must stop before 48h. Calls still holds the one entry
  // from the successful run above, so a size of 1 means that no second call was made.
  gEspCopyResult = false;
  EXPECT_FALSE (SMI_SecureCapsuleFlash (Image, 0x20000, &Answer));
  EXPECT_EQ (Calls.size (), 1u);
}

// ---------------------------------------------------------------------------
// The 48h probe
// ---------------------------------------------------------------------------

struct ProbeCase {
  const char *Name;
  uint8_t EspMode;
  uint8_t Status;
  int AnswerMode;       // -1: no "$EXO"
  // Expected result of the check itself; of the statuses tried here, 0xEF alone makes it false.
  bool Available;
  // Whether the configured mode can be used. Memory mode needs no reply block, while ESP mode
  // counts only once the BIOS has answered "$EXO" with mode 1.
  bool Method;
  const char *Exit;
};

class SecureProbeTest : public SecureTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P (SecureProbeTest, SetsThePlatformFlags)
{
  const ProbeCase &C = GetParam ();
  g_sFunctionalSwitch.EspSecureUpdate = C.EspMode;
  Capture (C.Status, 0, C.AnswerMode);
  // The check has to run first: it makes the 48h call and sets the flags. The two queries after it
  // answer from those flags, which is why one recorded call is expected for all three.
  EXPECT_EQ (IsSecurePlatformCheck (), C.Available);
  EXPECT_EQ (IsSecureFlashPlatform (), C.Available);
  EXPECT_EQ (IsSecureFlashMethod (), C.Method);
  ASSERT_EQ (Calls.size (), 1u);
  EXPECT_EQ (Calls[0].Size, 0u);
  EXPECT_EQ (Calls[0].Count, 0u);
  EXPECT_EQ (Calls[0].Mode, C.EspMode);
  EXPECT_TRUE (Traced (C.Exit));
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Secure, SecureProbeTest,
  ::testing::Values (
    ProbeCase { "MemoryModeNoExo", 0, 0x00, -1, true, true, "IsSecurePlatformCheck" },
    ProbeCase { "EspModeNoExo", 1, 0x00, -1, true, false, "IsSecurePlatformCheck" },
    ProbeCase { "EspModeAnswered", 1, 0x00, 1, true, true, "IsSecurePlatformCheck" },
    ProbeCase { "OtherStatusCountsAsAvailable", 0, 0x07, -1, true, true, "IsSecurePlatformCheck" },
    ProbeCase { "NotSupported", 0, 0xEF, -1, false, false, "IsSecurePlatformCheck (BIOS not support 48h)" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// ---------------------------------------------------------------------------
// The command-buffer form
// ---------------------------------------------------------------------------

TEST_F (SecureTest, CommandBufferFormSendsOnePiecePerCall)
{
  // 0x13000 bytes hold the 64 KiB data area, the 0x2008-byte table and the 9-byte $EXT block,
  // which end at 0x12011, rounded up to whole 4 KiB pages.
  uint64_t Cb = OfferCommandBuffer (0x13000);
  const uint32_t Size = 100 * 1024;
  uint8_t *Image = ArenaBuffer (Size);
  for (uint32_t I = 0; I < Size; I++) {
    Image[I] = static_cast<uint8_t> (I * 31 + 7);
  }
  Capture (0x00, 0x09);
  UINT8 Answer = 0;
  ASSERT_TRUE (SMI_SecureCapsuleFlash (Image, Size, &Answer)) << Screen ();
  EXPECT_EQ (Answer, 0x09);
  ASSERT_EQ (Calls.size (), 2u);
  // 100 KiB is 0x19000 bytes, so the second piece has 0x9000.
  const uint32_t Lengths[2] = { 0x10000, Size - 0x10000 };
  for (size_t N = 0; N < 2; N++) {
    SCOPED_TRACE (N);
    EXPECT_EQ (Calls[N].Size, Size);                 // RCX: the whole image
    EXPECT_EQ (Calls[N].TableAddress, Cb + 0x10000);
    EXPECT_EQ (Calls[N].Count, 1u);
    EXPECT_EQ (Calls[N].Descriptors[0].first, Lengths[N]);
    EXPECT_EQ (Calls[N].Descriptors[0].second, Cb);  // the data area
    // Fatal on a mismatch because the std::equal below takes its length from FirstPiece; a longer
    // piece would make it read beyond the end of Image.
    ASSERT_EQ (Calls[N].FirstPiece.size (), Lengths[N]);
    EXPECT_TRUE (std::equal (Calls[N].FirstPiece.begin (), Calls[N].FirstPiece.end (), Image + N * 0x10000));
    EXPECT_EQ (Calls[N].Ext, "$EXT");
  }
  // The $EXT block follows the full-size table here too: 0x10000 + 0x2008.
  EXPECT_EQ (Bios.CallsOf (0x48)[0].In.Rdi & 0xFFFFFFFF, Cb + 0x12008);
  EXPECT_TRUE (Traced ("FuncSecureCapsuleFlashFor83h"));
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (SecureTest, CommandBufferFormStopsAtTheFirstRefusedPiece)
{
  OfferCommandBuffer (0x13000);
  uint8_t *Image = ArenaBuffer (0x50000);
  // The queued 0x00 answers piece 0 without running the handler below, so N starts counting at
  // piece 1. N == 2 is then piece 2 of the five, and three calls are counted in all.
  Bios.FailNext (0x48, { 0x00 });
  int N = 0;
  Bios.On (0x48, [&] (HOST_SMI_REGISTERS &) { return uint8_t (++N == 2 ? 0x31 : 0x00); });
  UINT8 Answer = 0;
  EXPECT_FALSE (SMI_SecureCapsuleFlash (Image, 0x50000, &Answer));
  EXPECT_EQ (Bios.CountOf (0x48), 3u);   // pieces 0 and 1 taken, piece 2 refused; 3 and 4 never sent
  EXPECT_TRUE (Traced ("FuncSecureCapsuleFlashFor83h ( byResult != ZAPCI_SUCCESS )"));
  EXPECT_TRUE (Traced ("SMI_SecureCapsuleFlash (CallDriver SMI_OEM_CAPSULE_FLASH fail)"));
}

// A 0x10000-byte buffer has room for the data area but none for the table and $EXT block behind
// it. The hand-over must fail without a 48h call, even for an image of 0x1000 bytes.
TEST_F (SecureTest, CommandBufferTooSmallFailsWithoutPages)
{
  OfferCommandBuffer (0x10000);
  uint8_t *Image = ArenaBuffer (0x1000);
  Capture (0x00);
  // Read after the buffer was offered, so equal counts at the end mean that the failed attempt
  // left no pages allocated.
  size_t Pages = World.LivePageAllocations ();
  UINT8 Answer = 0;
  EXPECT_FALSE (SMI_SecureCapsuleFlash (Image, 0x1000, &Answer));
  EXPECT_EQ (Calls.size (), 0u);
  EXPECT_EQ (World.LivePageAllocations (), Pages);
}

// ---------------------------------------------------------------------------
// 49h
// ---------------------------------------------------------------------------

struct FactoryCase {
  const char *Name;
  uint8_t Status;
  // Word the BIOS writes at offset 14 of the request block. It is separate from the status: 0x8000
  // makes the call fail even when the status is 0.
  uint16_t Result;
  bool Expected;
  const char *Exit;
};

class FactoryCopyTest : public SecureTest, public ::testing::WithParamInterface<FactoryCase> {};

TEST_P (FactoryCopyTest, AnswersOfTheBios)
{
  const FactoryCase &C = GetParam ();
  std::vector<uint8_t> Seen;
  Bios.On (0x49, [&] (HOST_SMI_REGISTERS &R) {
    uint64_t A = R.Rcx & 0xFFFFFFFF;
    // The request is copied before the result word is written into the same block, so the checks
    // below see what was sent.
    Seen = Bios.Read (A, 16);
    Put16 (Bios.Mem (A + 14, 2), C.Result);
    return C.Status;
  });
  EXPECT_EQ (SMI_FactoryCopyRestore (), C.Expected);
  EXPECT_TRUE (Traced (C.Exit));
  ASSERT_EQ (Seen.size (), 16u);
  // Layout of the 16-byte block: signature at 0, its own size at 4, single bytes at 8 and 9, a
  // zero dword at 10 and the result word at 14.
  EXPECT_EQ (std::string (Seen.begin (), Seen.begin () + 4), "$RDI");
  EXPECT_EQ (Get32 (Seen.data () + 4), 16u);
  EXPECT_EQ (Seen[8], 4);
  EXPECT_EQ (Seen[9], 0xFE);
  EXPECT_EQ (Get32 (Seen.data () + 10), 0u);
  auto Call = Bios.CallsOf (0x49).back ();
  EXPECT_EQ (Call.In.Rsi & 0xFFFFFFFF, 0u);
  EXPECT_EQ (Call.In.Rdi & 0xFFFFFFFF, 0u);
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Secure, FactoryCopyTest,
  ::testing::Values (
    FactoryCase { "Done", 0x00, 0x0000, true, "SMI_FactoryCopyRestore" },
    FactoryCase { "UnknownType", 0x00, 0x8000, false, "SMI_FactoryCopyRestore (BIOS cannot recognize the new type)" },
    FactoryCase { "Refused", 0x03, 0x0000, false, "SMI_FactoryCopyRestore (byBiosReturn != ZAPCI_SUCCESS)" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// Two failures are followed by the standing 0x00, so the third call succeeds. The expected count
// of 3 shows that retrying stops at the first success and does not use up the limit of 5. 48h, in
// contrast, is sent once.
TEST_F (SecureTest, FactoryCopyIsRetried)
{
  g_sFunctionalSwitch.SMIErrorRetryCount = 5;
  Bios.Status (0x49, 0x00);
  Bios.FailNext (0x49, { 0x01, 0x01 });
  EXPECT_TRUE (SMI_FactoryCopyRestore ());
  EXPECT_EQ (Bios.CountOf (0x49), 3u);
}

// ---------------------------------------------------------------------------
// 4Ch
// ---------------------------------------------------------------------------

struct OemCall {
  uint32_t Size;
  // Low 32 bits of RDI. Here the register carries a plain value, where 48h passes the address of
  // its $EXT block.
  uint32_t Param;
  uint32_t Count;
  std::vector<std::pair<uint64_t, uint64_t>> Descriptors;
};

class OemSecureTest : public SecureTest {
 protected:
  // Installs a 4Ch handler that records the request and then replies with the status in AL, flag
  // bits in AH and a value in CL. The table has the same layout as for 48h.
  void Answer (uint8_t Al, uint8_t AhBits, uint8_t ClValue)
  {
    Bios.On (0x4C, [=, this] (HOST_SMI_REGISTERS &R) {
      OemCall C {};
      C.Size  = static_cast<uint32_t> (R.Rcx);
      C.Param = static_cast<uint32_t> (R.Rdi);
      uint64_t T = R.Rsi & 0xFFFFFFFF;
      // The whole table, 8 + 512 * 16 = 0x2008 bytes, has to lie below 32 MiB, even when few
      // descriptors are in use.
      EXPECT_LT (T + 0x2008, 0x2000000u);
      C.Count = Get32 (Bios.Mem (T, 4));
      for (uint32_t I = 0; I < C.Count && I < 512; I++) {
        uint64_t L, A;
        std::memcpy (&L, Bios.Mem (T + 8 + 16 * I, 8), 8);
        std::memcpy (&A, Bios.Mem (T + 16 + 16 * I, 8), 8);
        C.Descriptors.push_back ({ L, A });
      }
      Calls4C.push_back (C);
      SetAh (R, AhBits);
      SetCl (R, ClValue);
      return Al;
    });
  }
  std::vector<OemCall> Calls4C;
};

struct OemCase {
  const char *Name;
  uint8_t Al;
  uint8_t Ah;
  bool Expected;
  // Element 0 is CL; elements 1 to 3 are bits 0 to 2 of AH; element 4 is set when the status is
  // 20h. AH = 0x05 therefore gives 1, 0, 1 in the middle, and AH = 0x02 gives 0, 1, 0.
  uint8_t Answer[5];
  const char *Exit;
};

class OemSecureFlashTest : public OemSecureTest, public ::testing::WithParamInterface<OemCase> {};

TEST_P (OemSecureFlashTest, AnswerFieldsAndVerdict)
{
  const OemCase &C = GetParam ();
  uint8_t *Image = ArenaBuffer (0x18000);
  Answer (C.Al, C.Ah, 0x42);
  // Filled with 9, a value that no case expects, so an element the call leaves unwritten fails the
  // comparison. This also covers the refused case, where all five must still be set.
  UINT8 Out[5] = { 9, 9, 9, 9, 9 };
  EXPECT_EQ (SMI_OemSecureFlash (Image, 0x18000, 1, Out), C.Expected);
  for (int I = 0; I < 5; I++) {
    EXPECT_EQ (Out[I], C.Answer[I]) << I;
  }
  ASSERT_EQ (Calls4C.size (), 1u);
  EXPECT_EQ (Calls4C[0].Size, 0x18000u);
  EXPECT_EQ (Calls4C[0].Param, 1u);
  ASSERT_EQ (Calls4C[0].Count, 2u);
  // 0x18000 bytes split into one full 64 KiB piece and a rest of 0x8000 that starts 0x10000
  // further on.
  EXPECT_EQ (Calls4C[0].Descriptors[0], std::make_pair (uint64_t (0x10000), Phys (Image)));
  EXPECT_EQ (Calls4C[0].Descriptors[1], std::make_pair (uint64_t (0x8000), Phys (Image) + 0x10000));
  EXPECT_TRUE (Traced (C.Exit));
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Secure, OemSecureFlashTest,
  ::testing::Values (
    OemCase { "Done", 0x00, 0x05, true, { 0x42, 1, 0, 1, 0 }, "SMI_OemSecureFlash" },
    OemCase { "DeniedCountsAsDone", 0x20, 0x02, true, { 0x42, 0, 1, 0, 1 }, "SMI_OemSecureFlash" },
    OemCase { "Refused", 0x07, 0x00, false, { 0x42, 0, 0, 0, 0 }, "SMI_OemSecureFlash (byBiosReturn != ZAPCI_SUCCESS)" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// The 32 MiB limit and its message are the same as for 48h, and 4Ch must not be called.
TEST_F (OemSecureTest, OemImageLargerThanTheTableIsRefused)
{
  Answer (0x00, 0, 0);
  uint8_t *Image = ArenaBuffer (16);
  UINT8 Out[5] = {};
  EXPECT_FALSE (SMI_OemSecureFlash (Image, 0x2000001, 0, Out));
  EXPECT_TRUE (Calls4C.empty ());
  EXPECT_TRUE (Shows ("larger than the secure flash table can describe"));
  EXPECT_TRUE (Traced ("SMI_OemSecureFlash (CallDriver OemSecureFlash fail)"));
}

struct OemProbeCase {
  const char *Name;
  uint8_t Al;
  bool Available;
  const char *Exit;
};

class OemProbeTest : public OemSecureTest, public ::testing::WithParamInterface<OemProbeCase> {};

TEST_P (OemProbeTest, ProbeSendsOneEmptyDescriptor)
{
  const OemProbeCase &C = GetParam ();
  Answer (C.Al, 0, 0);
  // One 4Ch call is expected for both lines: the check sends the probe, and IsOemSecurePlatform
  // repeats its result without asking the BIOS again.
  EXPECT_EQ (IsOemSecurePlatformCheck (), C.Available);
  EXPECT_EQ (IsOemSecurePlatform (), C.Available);
  ASSERT_EQ (Calls4C.size (), 1u);
  EXPECT_EQ (Calls4C[0].Param, 1u);
  EXPECT_EQ (Calls4C[0].Size, 0u);
  ASSERT_EQ (Calls4C[0].Count, 1u);
  // The 4Ch probe sends a count of 1 with a zero length and address, unlike the 48h probe, whose
  // count is 0.
  EXPECT_EQ (Calls4C[0].Descriptors[0], std::make_pair (uint64_t (0), uint64_t (0)));
  EXPECT_TRUE (Traced ("FuncOemSecureFlashNoErrorOutput"));
  EXPECT_TRUE (Traced (C.Exit));
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Secure, OemProbeTest,
  ::testing::Values (
    OemProbeCase { "Offered", 0x00, true, "IsOemSecurePlatformCheck" },
    // The probe keeps a 20h in its status: it still counts as offered.
    OemProbeCase { "DeniedStillOffered", 0x20, true, "IsOemSecurePlatformCheck" },
    OemProbeCase { "NotSupported", 0xEF, false, "IsOemSecurePlatformCheck (BIOS not support 4Ch)" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// SMI_OemSecureFlash turns a 20h status into success plus a flag in its answer. The probe function
// leaves 20h in Status and Denied at 0, so its callers have to judge the raw status themselves.
TEST_F (OemSecureTest, ProbeKeepsDeniedInTheStatus)
{
  Answer (0x20, 0, 0);
  OEM_SECURE_REQUEST R {};
  ASSERT_TRUE (FuncOemSecureFlashNoErrorOutput (&R));
  EXPECT_EQ (R.Status, 0x20);
  EXPECT_EQ (R.Denied, 0);
}

}  // namespace

}  // namespace zapci_test
