// The engine's second family of ZAPCI calls against the BIOS's dispatcher on
// a booted board: the boot runner boots the board, the dispatcher serves the
// functions on the SMM core, and at ready-to-boot the engine's own wrappers
// run with the DXE core's tables as the engine's boot services. Registers,
// buffers and answers are read back from the dispatcher's call log and from
// what it kept.
#include <gtest/gtest.h>

#include <board/board.h>

#include <Host/HostBridge.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DispatcherBoard.h"
#include "FlashBlockStandIn.h"
#include "ZapciDispatcher.h"
#include "cores/BootRunner.h"

#include "EngineHelpers.h"
#include "EngineInit.h"
#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "SettingsExternal.h"
#include "ZapciCalls.h"
#include "ZapciCalls2.h"

namespace {

using standin::ZapciCall;
using standin::ZapciDispatcher;

// Checks the engine's wrappers by comparing what they return with what the dispatcher saw. A
// typical test walks a table of cases: it puts the dispatcher's settings into Config, calls
// OnBoard to boot a board with them, and in the body sets the engine's switches, calls the wrapper
// and picks the recorded calls by function number with R.Of. Config has to be filled before
// OnBoard; settings known only on the running board go through mutable_config. Where Live is taken
// before the wrapper and compared after it, an allocation left behind fails the case.
constexpr uint32_t kFlashBase = 0xFF000000;
constexpr uint32_t kFlashSize = 0x01000000;

// One BIOS region spans the whole window. It ends exactly at 4 GiB (0xFF000000 + 0x01000000), so
// an end address computed in 32 bits wraps to 0.
std::vector<FW_BLOCK_REGION_ENTRY> FlashRegions ()
{
  FW_BLOCK_REGION_ENTRY Bios {};
  Bios.Type = FW_BLOCK_REGION_BIOS;
  Bios.Base = kFlashBase;
  Bios.Size = kFlashSize;
  return { Bios };
}

// The dispatcher's status is the low byte of EAX, and the cast drops the rest. The tests expect
// 00h for success, EFh for a function that is not offered, and 20h or 28h for a refusal.
uint8_t AlOut (const ZapciCall &C) { return static_cast<uint8_t> (C.out.eax); }

using Ready = zapcitest::DispatcherBoard;

// Googletest builds a new fixture for each TEST_F, so Config starts from its defaults in every
// test. Between the cases of one test it keeps its values, so a case must set every field that an
// earlier case changed.
class Zapci2DispatcherBoardTest : public ::testing::Test {
 protected:
  // Boots the board once and runs Body at ready-to-boot with the ZAPCI port
  // found by discovery, the engine speaking the dispatcher's version, and
  // one attempt per call.
  void OnBoard (const std::function<void (Ready &)> &Body)
  {
    // The flash starts out as all FFh, the erased state.
    zapcitest::RunOnDispatcherBoard ({ kFlashBase, std::vector<uint8_t> (kFlashSize, 0xFF), FlashRegions (), Config }, [&] (Ready &R) {
      // The engine keeps its state in globals that outlast a board, and one test may boot several
      // boards, so this state is set up again before each body.
      ResetBiosCommandBufferCache ();
      InitialFunctionalSwitch (TRUE);
      // Major goes in the high byte and minor in the low one: 18h and 08h give 1808h. The
      // assignments follow InitialFunctionalSwitch so that these values are the ones that stand.
      g_sFunctionalSwitch.ZAPCIVersion       = static_cast<UINT16> ((Config.version_major << 8) | Config.version_minor);
      g_sFunctionalSwitch.SMIErrorRetryCount = 1;
      g_sFunctionalSwitch.SMIErrorRetryDelay = 0;
      RomSize = kFlashSize;
      void *Ec = nullptr;
      ASSERT_EQ (gBS->AllocatePool (EfiBootServicesData, 0x200000, &Ec), EFI_SUCCESS);
      // AllocatePool does not clear memory. The zeros matter when a block form sends bytes beyond
      // EcSize, as a 0x28000 image sent in full 64 KiB blocks does.
      std::memset (Ec, 0, 0x200000);
      m_pbyEcImage = static_cast<UINT8 *> (Ec);
      ASSERT_TRUE (FindSMICommadPort ());
      // Empties the log after discovery, so that the exact call counts in the bodies cover only
      // what the body itself triggers.
      R.Zapci.ClearCalls ();
      Body (R);
      // This is reached even when an ASSERT in Body fails, because such an ASSERT returns only
      // from the body's own lambda.
      gBS->FreePool (m_pbyEcImage);
      m_pbyEcImage = nullptr;
    });
  }

  standin::ZapciConfig Config;
};

// ---------------------------------------------------------------------------
// EC flash: 21h part size, 20h blocks
// ---------------------------------------------------------------------------

TEST_F (Zapci2DispatcherBoardTest, EcSizeCheckSendsTheCodeAndThePageAndReadsThePart)
{
  struct Case {
    const char *Name;
    uint8_t PartCode;         // the dispatcher's EC part (FFh: no EC)
    std::vector<uint32_t> Sizes;  // or a part of several sizes (answered as code FFh)
    uint32_t FileSize;
    int32_t Expected;
  };
  // The expected value is the size of the part, not of the file: LargerPart asks for 0x10000 and
  // gets 0x200000. Several sizes count by their sum, so 0x10000 + 0x10000 just holds 0x20000,
  // while 0x10000 + 0x8000 = 0x18000 does not and gives -1.
  const std::vector<Case> Cases = {
    { "PartFits", 2, {}, 0x40000, 0x40000 },
    { "LargerPart", 5, {}, 0x10000, 0x200000 },
    { "FileTooLarge", 0, {}, 0x20000, -1 },
    { "NoEc", 0xFF, {}, 0x10000, -1 },
    { "TwoSizes", 0xFF, { 0x10000, 0x10000 }, 0x20000, 0x20000 },
    { "SizesTooSmall", 0xFF, { 0x10000, 0x8000 }, 0x20000, -1 },
  };
  for (const Case &C : Cases) {
    Config.ec_size_code  = C.PartCode;
    Config.ec_part_sizes = C.Sizes;
    OnBoard ([&] (Ready &R) {
      const size_t Live = R.Live ();
      EXPECT_EQ (SMI_EcIsSupport (C.FileSize), C.Expected) << C.Name;
      auto Calls = R.Of (0x21);
      ASSERT_EQ (Calls.size (), 1u) << C.Name;
      // The file's size code is sent twice, in CH and in CL, so a code of 2 makes CX 0202h.
      const uint8_t Code = EcSizeToCode (C.FileSize);
      EXPECT_EQ (Calls[0].in.ecx & 0xFFFF, uint32_t (Code) << 8 | Code) << C.Name;
      EXPECT_EQ (Calls[0].in.ebx, standin::zapci::kSignature);
      // Code FFh alone means no EC, but FFh together with a list of sizes is a present part, so
      // both fields have to be looked at.
      const bool Present = C.PartCode != 0xFF || !C.Sizes.empty ();
      EXPECT_EQ (AlOut (Calls[0]), Present ? 0x00 : 0xEF) << C.Name;
      if (Present) {
        ASSERT_EQ (Calls[0].buffers.size (), 1u);
        EXPECT_TRUE (Calls[0].buffers[0].accepted);
        // ESI carries the address of the page, and the dispatcher must have taken that very
        // address as its buffer.
        EXPECT_EQ (Calls[0].buffers[0].address, Calls[0].in.esi);
        EXPECT_EQ (Calls[0].out.ecx & 0xFF, C.PartCode);
      }
      EXPECT_EQ (R.Live (), Live) << C.Name;
    });
  }
}

// Ch, Cl and Length run in parallel: entry N of each describes call N, and the length of Ch is
// also the expected number of calls. The three lists of a case must therefore be equally long.
struct EcFlowCase {
  const char *Name;
  uint8_t Minor;            // dispatcher version 18xxh: from 08h the new block form
  uint32_t EcBytes;
  uint32_t BlockKiB;
  std::vector<uint8_t> Ch;  // block number of each 20h call
  // In the new form CL is EFh for every block but the last, which carries the action. In the old
  // form each call carries the action, and an extra call with CH = EFh closes the transfer.
  std::vector<uint8_t> Cl;
  std::vector<uint32_t> Length;
  // May exceed EcBytes, because the new form fills up the last block. The old form's closing call
  // adds nothing to it.
  uint32_t Received;        // EC bytes the dispatcher kept
  uint8_t Action;
};

TEST_F (Zapci2DispatcherBoardTest, EcBlocksReachTheDispatcherInOrderWithTheAction)
{
  // With 0x28000 bytes and 64 KiB blocks there are two full blocks and 0x8000 left. The new form
  // makes three calls of 0x10000, and the dispatcher keeps 0x30000. The old form sends 0x10000,
  // 0x10000 and 0x8000, then the closing call, which repeats the last length, and the dispatcher
  // keeps 0x28000.
  const std::vector<EcFlowCase> Cases = {
    { "NewFormWhole", 0x08, 0x30000, 64, { 0, 1, 2 }, { 0xEF, 0xEF, 1 }, { 0x10000, 0x10000, 0x10000 }, 0x30000, 1 },
    // The new form sends the last block at full length.
    { "NewFormRemainder", 0x08, 0x28000, 64, { 0, 1, 2 }, { 0xEF, 0xEF, 1 }, { 0x10000, 0x10000, 0x10000 }, 0x30000, 1 },
    { "OldFormWhole", 0x04, 0x20000, 64, { 0, 1, 0xEF }, { 1, 1, 1 }, { 0x10000, 0x10000, 0x10000 }, 0x20000, 1 },
    { "OldFormRemainder", 0x04, 0x28000, 64, { 0, 1, 2, 0xEF }, { 1, 1, 1, 1 }, { 0x10000, 0x10000, 0x8000, 0x8000 },
      0x28000, 1 },
  };
  for (const EcFlowCase &C : Cases) {
    Config.ec_size_code  = 5;  // 2 MiB
    Config.version_minor = C.Minor;
    // Without a list of sizes the part is described by its code alone.
    Config.ec_part_sizes.clear ();
    OnBoard ([&] (Ready &R) {
      // The switch counts in KiB: 64 gives the block length of 0x10000 expected in EDI.
      g_sFunctionalSwitch.EcBlockSize = C.BlockKiB;
      // These switches must come out as action 1. The one-call test below sets Shutdown to 1 with
      // the same EcAction20h and expects 5.
      g_sFunctionalSwitch.EcAction20h = 1;
      g_sFunctionalSwitch.Reboot      = 1;
      g_sFunctionalSwitch.Shutdown    = 0;
      EcSize                          = C.EcBytes;
      for (uint32_t I = 0; I < C.EcBytes; I++) {
        m_pbyEcImage[I] = static_cast<uint8_t> (I * 13 + 5);
      }
      const size_t Live = R.Live ();
      ASSERT_TRUE (FlashEc ()) << C.Name;
      auto Calls = R.Of (0x20);
      // An ASSERT rather than an EXPECT, because the loop below indexes the case's lists by call
      // number.
      ASSERT_EQ (Calls.size (), C.Ch.size ()) << C.Name;
      for (size_t N = 0; N < Calls.size (); N++) {
        EXPECT_EQ (static_cast<uint8_t> (Calls[N].in.ecx >> 8), C.Ch[N]) << C.Name << " call " << N;
        EXPECT_EQ (static_cast<uint8_t> (Calls[N].in.ecx), C.Cl[N]) << C.Name << " call " << N;
        EXPECT_EQ (Calls[N].in.edi, C.Length[N]) << C.Name << " call " << N;
        ASSERT_EQ (Calls[N].buffers.size (), 1u);
        EXPECT_TRUE (Calls[N].buffers[0].accepted);
        EXPECT_EQ (Calls[N].buffers[0].address, Calls[N].in.esi);
        EXPECT_EQ (AlOut (Calls[N]), 0x00);
      }
      // The size check came first.
      ASSERT_FALSE (R.Zapci.Calls ().empty ());
      EXPECT_EQ (R.Of (0x21).size (), 1u);
      const auto &Got = R.Zapci.ec_image ();
      // The size has to be settled first, since the comparison reads EcBytes bytes from Got
      // without a bound of its own. Only the image's own bytes are compared, so the filling behind
      // 0x28000 is left out.
      ASSERT_EQ (Got.size (), C.Received) << C.Name;
      EXPECT_TRUE (std::equal (m_pbyEcImage, m_pbyEcImage + C.EcBytes, Got.begin ())) << C.Name;
      ASSERT_TRUE (R.Zapci.ec_action ().has_value ()) << C.Name;
      EXPECT_EQ (*R.Zapci.ec_action (), C.Action) << C.Name;
      EXPECT_EQ (R.Live (), Live) << C.Name;
    });
  }
}

TEST_F (Zapci2DispatcherBoardTest, EcImageInOneCallCarriesTheWholeImage)
{
  struct Case {
    const char *Name;
    uint8_t Minor;
    uint8_t Ch;
    uint8_t Cl;
  };
  // The block number tells the forms apart: a single call is block 0 in the new form and goes
  // straight to EFh in the old one. CX is therefore 0005h or EF05h.
  for (const Case &C : { Case { "NewForm", 0x08, 0, 5 }, Case { "OldForm", 0x04, 0xEF, 5 } }) {
    Config.ec_size_code  = 5;
    Config.version_minor = C.Minor;
    OnBoard ([&] (Ready &R) {
      g_sFunctionalSwitch.EcAction20h = 1;
      g_sFunctionalSwitch.Shutdown    = 1;
      // 96 KiB is no multiple of 64 KiB, so a transfer split into blocks would show up in the call
      // count and in EDI.
      EcSize                          = 0x18000;
      for (uint32_t I = 0; I < EcSize; I++) {
        m_pbyEcImage[I] = static_cast<uint8_t> (I * 3 + 1);
      }
      ASSERT_TRUE (FlashEcWithoutProcess ()) << C.Name;
      auto Calls = R.Of (0x20);
      ASSERT_EQ (Calls.size (), 1u);
      EXPECT_EQ (Calls[0].in.ecx & 0xFFFF, uint32_t (C.Ch) << 8 | C.Cl) << C.Name;
      EXPECT_EQ (Calls[0].in.edi, 0x18000u);
      const auto &Got = R.Zapci.ec_image ();
      ASSERT_EQ (Got.size (), 0x18000u) << C.Name;
      EXPECT_TRUE (std::equal (Got.begin (), Got.end (), m_pbyEcImage));
      // An empty optional never equals a value, so this also fails when no action arrived.
      EXPECT_EQ (R.Zapci.ec_action (), C.Cl);
      // Hook point 4 went before the write.
      ASSERT_FALSE (R.Zapci.hook_points ().empty ());
      EXPECT_EQ (R.Zapci.hook_points ().back (), 4);
    });
  }
}

// ---------------------------------------------------------------------------
// Secure capsule (48h)
// ---------------------------------------------------------------------------

TEST_F (Zapci2DispatcherBoardTest, SecureProbeReadsTheOfferAndTheAnsweredMode)
{
  // EspMode is what the engine asks for and AnsweredMode what the BIOS replies. Platform needs
  // only a served call, while Method also needs the modes to agree: in EspRefused 1 is asked and 0
  // answered, so the platform counts as secure but the method does not.
  struct Case {
    const char *Name;
    bool Offered;
    uint8_t EspMode;
    uint8_t AnsweredMode;
    bool Platform;
    bool Method;
  };
  for (const Case &C : { Case { "NotOffered", false, 0, 0, false, false }, Case { "MemoryMode", true, 0, 0, true, true },
                         Case { "EspAnswered", true, 1, 1, true, true }, Case { "EspRefused", true, 1, 0, true, false } }) {
    Config.secure_capsule     = C.Offered;
    Config.secure_mode_answer = C.AnsweredMode;
    OnBoard ([&] (Ready &R) {
      g_sFunctionalSwitch.EspSecureUpdate = C.EspMode;
      const size_t Live = R.Live ();
      // The three queries together may cause just one 48h call, so the answer has to be kept from
      // one query to the next.
      EXPECT_EQ (IsSecurePlatformCheck (), C.Platform) << C.Name;
      EXPECT_EQ (IsSecureFlashPlatform (), C.Platform) << C.Name;
      EXPECT_EQ (IsSecureFlashMethod (), C.Method) << C.Name;
      auto Calls = R.Of (0x48);
      ASSERT_EQ (Calls.size (), 1u);
      EXPECT_EQ (Calls[0].in.ecx, 0u);       // an empty image
      EXPECT_NE (Calls[0].in.edi, 0u);       // the "$EXT" block
      EXPECT_LT (Calls[0].in.esi, 0x2000000u);
      EXPECT_EQ (AlOut (Calls[0]), C.Offered ? 0x00 : 0xEF);
      EXPECT_TRUE (R.Zapci.secure_image ().empty ());
      EXPECT_EQ (R.Live (), Live) << C.Name;
    });
  }
}

TEST_F (Zapci2DispatcherBoardTest, SecureHandOverInPlaceDescribesTheImageIn64KiBPieces)
{
  // Descriptors is Size divided by 0x10000, rounded up, and LastLength is what remains for the
  // last piece. 0x19000 gives 2 pieces with 0x9000 in the last; 0x1000000 gives 256 full ones; one
  // byte more adds a 257th piece of length 1.
  struct Case {
    const char *Name;
    uint32_t Size;
    size_t Descriptors;
    uint64_t LastLength;
  };
  for (const Case &C : { Case { "Small", 0x19000, 2, 0x9000 }, Case { "SixteenMiB", 0x1000000, 256, 0x10000 },
                         Case { "SixteenMiBAndOne", 0x1000001, 257, 1 } }) {
    Config.secure_capsule = true;
    OnBoard ([&] (Ready &R) {
      g_sFunctionalSwitch.EspSecureUpdate = 0;
      // The image is allocated before Live is read, so it does not count as a leak of the wrapper.
      uint8_t *Image = R.Image (C.Size);
      const size_t Live = R.Live ();
      // AAh is none of the expected answers, so an answer that was not written is noticed.
      UINT8 Answer = 0xAA;
      ASSERT_TRUE (SMI_SecureCapsuleFlash (Image, C.Size, &Answer)) << C.Name;
      EXPECT_EQ (Answer, 0x00);
      auto Calls = R.Of (0x48);
      ASSERT_EQ (Calls.size (), 1u) << C.Name;
      const ZapciCall &Call = Calls[0];
      EXPECT_EQ (Call.in.ecx, C.Size);
      EXPECT_LT (Call.in.esi, 0x2000000u) << "the table lies below 32 MiB";
      EXPECT_EQ (Call.in.edi, Call.in.esi + CAPSULE_EXT_OFFSET);
      // "$EXT", the table head, the whole table, then every piece.
      ASSERT_EQ (Call.buffers.size (), 3 + C.Descriptors) << C.Name;
      EXPECT_EQ (Call.buffers[0].address, Call.in.edi);
      EXPECT_EQ (Call.buffers[0].size, 9u);
      EXPECT_EQ (Call.buffers[2].address, Call.in.esi);
      // The table has a head of 8 bytes and 16 bytes per descriptor: 2 descriptors take 40 bytes,
      // 256 take 4104. The two large cases thus need a table longer than one 4 KiB page.
      EXPECT_EQ (Call.buffers[2].size, 8 + C.Descriptors * 16) << C.Name;
      // The log holds physical addresses, whereas Image is a host pointer, so it is translated
      // before the comparison.
      const uint64_t Base = R.Ctx.board.memory ().PointerToPhysical (Image);
      for (size_t I = 0; I < C.Descriptors; I++) {
        const auto &B = Call.buffers[3 + I];
        ASSERT_TRUE (B.accepted) << C.Name << " piece " << I;
        EXPECT_EQ (B.address, Base + I * 0x10000) << C.Name << " piece " << I;
        EXPECT_EQ (B.size, I + 1 == C.Descriptors ? C.LastLength : 0x10000u) << C.Name << " piece " << I;
      }
      ASSERT_TRUE (R.Zapci.secure_image_complete ()) << C.Name;
      EXPECT_EQ (R.Zapci.secure_function (), 0x48);
      ASSERT_EQ (R.Zapci.secure_image ().size (), C.Size);
      EXPECT_TRUE (std::equal (Image, Image + C.Size, R.Zapci.secure_image ().begin ())) << C.Name;
      EXPECT_EQ (R.Live (), Live) << C.Name;
    });
  }
}

TEST_F (Zapci2DispatcherBoardTest, SecureHandOverThroughTheCommandBufferSendsOnePiecePerCall)
{
  struct Case {
    const char *Name;
    uint32_t Size;
    // The pieces expected, one per call: 100 KiB is 0x19000, which splits into 0x10000 and 0x9000.
    std::vector<uint32_t> Lengths;
  };
  for (const Case &C : { Case { "HundredKiB", 100 * 1024, { 0x10000, 0x9000 } }, Case { "OnePiece", 0x10000, { 0x10000 } },
                         Case { "ThreeAndOne", 0x30001, { 0x10000, 0x10000, 0x10000, 1 } } }) {
    Config.secure_capsule = true;
    OnBoard ([&] (Ready &R) {
      g_sFunctionalSwitch.EspSecureUpdate = 0;
      // The buffer can be allocated only on the running board, so its address goes into the
      // dispatcher's live settings. This has to happen before the wrapper is called, or the
      // wrapper would find no command buffer to use.
      const uint32_t Buffer = R.Pages (CAPSULE_83H_PAGES);
      R.Zapci.mutable_config ().command_buffer      = Buffer;
      R.Zapci.mutable_config ().command_buffer_size = CAPSULE_83H_PAGES * 0x1000;
      uint8_t *Image = R.Image (C.Size, 0x5A);
      UINT8 Answer   = 0xAA;
      ASSERT_TRUE (SMI_SecureCapsuleFlash (Image, C.Size, &Answer)) << C.Name;
      auto Calls = R.Of (0x48);
      ASSERT_EQ (Calls.size (), C.Lengths.size ()) << C.Name;
      for (size_t N = 0; N < Calls.size (); N++) {
        const ZapciCall &Call = Calls[N];
        EXPECT_EQ (Call.in.ecx, C.Size) << "every call carries the whole size";
        EXPECT_EQ (Call.in.esi, Buffer + CAPSULE_83H_TABLE_OFFSET);
        EXPECT_EQ (Call.in.edi, Buffer + CAPSULE_83H_EXT_OFFSET);
        ASSERT_EQ (Call.buffers.size (), 4u) << C.Name << " call " << N;
        EXPECT_EQ (Call.buffers[2].size, 8u + 16u) << "one descriptor";
        // Each piece lands at the same address and overwrites the one before. The complete image
        // checked below therefore shows that the dispatcher collected every piece during its own
        // call.
        EXPECT_EQ (Call.buffers[3].address, Buffer) << "the piece sits in the data area";
        EXPECT_EQ (Call.buffers[3].size, C.Lengths[N]) << C.Name << " call " << N;
        EXPECT_EQ (AlOut (Call), 0x00);
      }
      ASSERT_TRUE (R.Zapci.secure_image_complete ()) << C.Name;
      ASSERT_EQ (R.Zapci.secure_image ().size (), C.Size);
      EXPECT_TRUE (std::equal (Image, Image + C.Size, R.Zapci.secure_image ().begin ())) << C.Name;
    });
  }
}

// ---------------------------------------------------------------------------
// Factory copy (49h), OEM secure flash (4Ch)
// ---------------------------------------------------------------------------

TEST_F (Zapci2DispatcherBoardTest, FactoryCopyHandsTheRestoreBlock)
{
  for (bool Offered : { true, false }) {
    Config.factory_copy = Offered;
    OnBoard ([&] (Ready &R) {
      const size_t Live = R.Live ();
      EXPECT_EQ (SMI_FactoryCopyRestore (), Offered);
      auto Calls = R.Of (0x49);
      ASSERT_EQ (Calls.size (), 1u);
      // The block is expected in both cases, offered or not. A refusal shows only in AL and in the
      // missing restore request.
      ASSERT_EQ (Calls[0].buffers.size (), 1u);
      EXPECT_EQ (Calls[0].buffers[0].address, Calls[0].in.ecx);
      EXPECT_TRUE (Calls[0].buffers[0].accepted);
      EXPECT_EQ (AlOut (Calls[0]), Offered ? 0x00 : 0xEF);
      EXPECT_EQ (R.Zapci.factory_restore_requested (), Offered);
      EXPECT_EQ (R.Live (), Live);
    });
  }
}

TEST_F (Zapci2DispatcherBoardTest, OemSecureProbeAndHandOver)
{
  // Flags holds three bits that come back as separate answers: 5 (101b) gives 1, 0, 1 in Answer[1]
  // to Answer[3], and 2 (010b) gives 0, 1, 0.
  struct Case {
    const char *Name;
    bool Offered;
    uint8_t Flags;
    bool Deny;
  };
  for (const Case &C : { Case { "NotOffered", false, 0, false }, Case { "Plain", true, 0, false },
                         Case { "Flags", true, 5, false }, Case { "Denied", true, 2, true } }) {
    Config.oem_secure       = C.Offered;
    Config.oem_secure_flags = C.Flags;
    Config.oem_secure_deny  = C.Deny;
    OnBoard ([&] (Ready &R) {
      // Both queries must be met by a single 4Ch call, so the second one relies on the result of
      // the first.
      EXPECT_EQ (IsOemSecurePlatformCheck (), C.Offered) << C.Name;
      EXPECT_EQ (IsOemSecurePlatform (), C.Offered) << C.Name;
      auto Probe = R.Of (0x4C);
      ASSERT_EQ (Probe.size (), 1u);
      EXPECT_EQ (Probe[0].in.edi, 1u) << "the probe is phase 1";
      EXPECT_EQ (Probe[0].in.ecx, 0u);
      // Leaves only this body; the loop goes on with the next case.
      if (!C.Offered) {
        return;
      }
      // Drops the probe from the log, so that entries 0 and 1 below are the calls of phase 1 and
      // phase 0, in the order of the loop.
      R.Zapci.ClearCalls ();
      const uint32_t Size = 0x18000;
      uint8_t *Image      = R.Image (Size, 0x33);
      const size_t Live   = R.Live ();
      for (UINT8 Phase : { UINT8 (1), UINT8 (0) }) {
        UINT8 Answer[5] = { 0xAA, 0xAA, 0xAA, 0xAA, 0xAA };
        EXPECT_TRUE (SMI_OemSecureFlash (Image, Size, Phase, Answer)) << C.Name;
        EXPECT_EQ (Answer[0], 0x00);
        EXPECT_EQ (Answer[1], C.Flags & 1);
        EXPECT_EQ (Answer[2], (C.Flags >> 1) & 1);
        EXPECT_EQ (Answer[3], (C.Flags >> 2) & 1);
        // A denial does not make the wrapper fail: it still returns TRUE with 00h in Answer[0],
        // although AL was 20h, and reports the refusal here. A caller has to look at this byte.
        EXPECT_EQ (Answer[4], C.Deny ? 1 : 0) << C.Name;
      }
      auto Calls = R.Of (0x4C);
      ASSERT_EQ (Calls.size (), 2u);
      for (size_t N = 0; N < 2; N++) {
        EXPECT_EQ (Calls[N].in.edi, N == 0 ? 1u : 0u);
        EXPECT_EQ (Calls[N].in.ecx, Size);
        EXPECT_LT (Calls[N].in.esi, 0x2000000u);
        EXPECT_EQ (AlOut (Calls[N]), C.Deny ? 0x20 : 0x00);
      }
      // The hand-over of phase 0 carried the whole image in two pieces.
      ASSERT_EQ (Calls[1].buffers.size (), 4u);
      EXPECT_EQ (Calls[1].buffers[3].size, 0x8000u);
      ASSERT_TRUE (R.Zapci.secure_image_complete ()) << C.Name;
      EXPECT_EQ (R.Zapci.secure_function (), 0x4C);
      ASSERT_EQ (R.Zapci.secure_image ().size (), Size);
      EXPECT_TRUE (std::equal (Image, Image + Size, R.Zapci.secure_image ().begin ()));
      EXPECT_EQ (R.Live (), Live) << C.Name;
    });
  }
}

// ---------------------------------------------------------------------------
// Image checks (1Bh, 45h, 4Dh) and ROM selection (54h)
// ---------------------------------------------------------------------------

TEST_F (Zapci2DispatcherBoardTest, SkipModelCheckSendsPagesUntilTheBiosAgrees)
{
  struct Case {
    const char *Name;
    std::string Marker;       // the dispatcher's text (empty: 1Bh not offered)
    int MarkerPage;           // the image page holding it (-1: none)
    bool Expected;
    size_t Calls;
  };
  // The wrapper stops at the first page that the BIOS accepts, so a marker in page 2 takes three
  // calls. Without a marker all four full pages are sent. A BIOS that does not offer 1Bh ends the
  // check after one call, and this counts as agreement.
  for (const Case &C : { Case { "ThirdPage", "SKIP-OK", 2, true, 3 }, Case { "NoPage", "SKIP-OK", -1, false, 4 },
                         Case { "FirstPage", "SKIP-OK", 0, true, 1 }, Case { "NotOffered", "", 1, true, 1 } }) {
    Config.skip_model_marker = C.Marker;
    OnBoard ([&] (Ready &R) {
      const uint32_t Size = 4 * 0x1000 + 0x800;  // the partial page is not sent
      std::vector<uint8_t> Image (Size, 0x11);
      if (C.MarkerPage >= 0) {
        // Page 2 puts the text at 0x2000 + 0x100 = 0x2100, well inside the page, so it does not
        // cross into the next one.
        std::memcpy (Image.data () + C.MarkerPage * 0x1000 + 0x100, "SKIP-OK", 7);
      }
      std::vector<FLASH_BLOCK_ENTRY> Blocks (5);
      for (size_t I = 0; I < Blocks.size (); I++) {
        Blocks[I].Address = kFlashBase + 0x100000 + static_cast<uint32_t> (I) * 0x1000;
        Blocks[I].Size    = 0x1000;
      }
      const size_t Live = R.Live ();
      EXPECT_EQ (SMI_SkipModelCheckVerify (Size, 0, Blocks.data (), Image.data (), nullptr), C.Expected) << C.Name;
      auto Calls = R.Of (0x1B);
      ASSERT_EQ (Calls.size (), C.Calls) << C.Name;
      for (size_t N = 0; N < Calls.size (); N++) {
        EXPECT_EQ (Calls[N].in.ecx, 0x1000u);
        // EDI names the flash address of the page, taken from the block list: page 2 is
        // 0xFF102000.
        EXPECT_EQ (Calls[N].in.edi, uint32_t (Blocks[N].Address)) << C.Name << " page " << N;
        // For MarkerPage -1 the conversion to size_t gives the largest value, which no page number
        // reaches, so every call is expected to answer 28h.
        EXPECT_EQ (AlOut (Calls[N]), C.Marker.empty () ? 0xEF : (N == size_t (C.MarkerPage) ? 0x00 : 0x28));
      }
      EXPECT_EQ (R.Live (), Live) << C.Name;
    });
  }
}

TEST_F (Zapci2DispatcherBoardTest, ConditionCheckReadsTheBiosVerdict)
{
  for (uint8_t Verdict : { uint8_t (0), uint8_t (1), uint8_t (7) }) {
    Config.condition_result = Verdict;
    OnBoard ([&] (Ready &R) {
      const size_t Live = R.Live ();
      UINT8 Result = 0xAA;
      // TRUE says only that the BIOS answered. The verdict itself, here 0, 1 or 7, is passed on
      // unchanged in Result.
      EXPECT_TRUE (SMI_CheckCondData (2, 1, 5, "1.2.3", &Result));
      EXPECT_EQ (Result, Verdict);
      auto Calls = R.Of (0x45);
      ASSERT_EQ (Calls.size (), 1u);
      ASSERT_EQ (Calls[0].buffers.size (), 1u);
      EXPECT_EQ (Calls[0].buffers[0].address, Calls[0].in.ecx);
      EXPECT_TRUE (Calls[0].buffers[0].accepted);
      EXPECT_EQ (R.Live (), Live);
    });
  }
}

TEST_F (Zapci2DispatcherBoardTest, SpecificCheckServesTheSlicesTheBiosAsksFor)
{
  struct Case {
    const char *Name;
    std::vector<std::pair<uint32_t, uint32_t>> Slices;
    uint32_t Permission;
    uint32_t Mask;
    bool Expected;
  };
  // A permission denies only if it shares a bit with the mask: 1 & 1 refuses, 2 & 1 is 0 and
  // passes. A slice may have 0x10000 bytes and may end at 4 GiB, as the second one of TwoSlices
  // does; 0x10001 bytes, or a start below the flash window, is refused.
  const std::vector<Case> Cases = {
    { "TwoSlices", { { kFlashBase + 0x10000, 0x1000 }, { 0xFFFF0000, 0x10000 } }, 0, 1, true },
    { "NoSlice", {}, 0, 1, true },
    { "Denied", { { kFlashBase, 0x200 } }, 1, 1, false },
    { "OtherBit", { { kFlashBase, 0x200 } }, 2, 1, true },
    { "TooLarge", { { kFlashBase, 0x10001 } }, 0, 1, false },
    { "OutsideTheWindow", { { 0xFE000000, 0x100 } }, 0, 1, false },
  };
  for (const Case &C : Cases) {
    Config.specific_slices     = C.Slices;
    Config.specific_permission = C.Permission;
    OnBoard ([&] (Ready &R) {
      std::vector<uint8_t> Image (kFlashSize);
      for (size_t I = 0; I < Image.size (); I++) {
        // Mixing in the higher address bytes makes the 64 KiB stretches differ, so a slice cut at
        // a wrong offset is noticed: offset 0 holds 0, offset 0x10000 holds 1.
        Image[I] = static_cast<uint8_t> (I ^ (I >> 8) ^ (I >> 16));
      }
      const size_t Live = R.Live ();
      EXPECT_EQ (SMI_SpecificCheckByBios (Image.data (), kFlashSize, C.Mask), C.Expected) << C.Name;
      auto Calls = R.Of (0x4D);
      ASSERT_FALSE (Calls.empty ());
      EXPECT_EQ (Calls[0].in.ecx, 0u) << "the first exchange carries no slice";
      EXPECT_EQ (Calls[0].in.esi, 0u);
      // The std::string makes this a comparison of text; two plain character pointers would be
      // compared by address.
      if (C.Name == std::string ("TooLarge") || C.Name == std::string ("OutsideTheWindow")) {
        EXPECT_EQ (Calls.size (), 1u) << "the engine refuses the slice without sending it";
        EXPECT_TRUE (R.Zapci.specific_slices_received ().empty ());
      } else {
        // The first exchange brings no data, so slice N travels in call N + 1, and two slices take
        // three calls.
        ASSERT_EQ (Calls.size (), C.Slices.size () + 1) << C.Name;
        ASSERT_EQ (R.Zapci.specific_slices_received ().size (), C.Slices.size ());
        for (size_t N = 0; N < C.Slices.size (); N++) {
          // The BIOS asks by flash address, the image starts at the window's base: 0xFF010000
          // becomes offset 0x10000.
          const uint32_t Offset = C.Slices[N].first - kFlashBase;
          const auto &Got       = R.Zapci.specific_slices_received ()[N];
          EXPECT_EQ (Calls[N + 1].in.ecx, C.Slices[N].second);
          ASSERT_EQ (Got.size (), C.Slices[N].second);
          EXPECT_TRUE (std::equal (Got.begin (), Got.end (), Image.begin () + Offset)) << C.Name << " slice " << N;
        }
        // The permission is read from the last answer; with no slices that is the answer to the
        // first exchange. AL is 20h for any nonzero permission, even in OtherBit, where the mask
        // still lets the check pass.
        EXPECT_EQ (Calls.back ().out.esi, C.Permission);
        EXPECT_EQ (AlOut (Calls.back ()), C.Permission != 0 ? 0x20 : 0x00);
      }
      EXPECT_EQ (R.Live (), Live) << C.Name;
    });
  }
}

TEST_F (Zapci2DispatcherBoardTest, RomSelectionReadsAndSelectsTheBiosRom)
{
  struct Case {
    const char *Name;
    uint8_t Count;
    uint8_t Current;
    uint32_t Select;
    bool SelectOk;
  };
  // ROM numbers start at 0, so with three ROMs the highest is 2, and selecting 3 must fail and
  // leave ROM 1 selected.
  for (const Case &C : { Case { "TwoRoms", 2, 0, 1, true }, Case { "SevenRoms", 7, 5, 6, true },
                         Case { "NoSuchRom", 3, 1, 3, false }, Case { "OneRom", 1, 0, 0, true } }) {
    Config.rom_count   = C.Count;
    Config.current_rom = C.Current;
    OnBoard ([&] (Ready &R) {
      UINT32 Count   = 0;
      INT32 Current  = -1;
      ASSERT_TRUE (SMI_V5NGetBiosRomIdx (&Count, &Current)) << C.Name;
      EXPECT_EQ (Count, C.Count);
      EXPECT_EQ (Current, C.Current);
      EXPECT_EQ (SMI_V5NSetBiosRomIdx (C.Select), C.SelectOk) << C.Name;
      EXPECT_EQ (R.Zapci.selected_rom (), C.SelectOk ? C.Select : C.Current) << C.Name;
      auto Calls = R.Of (0x54);
      ASSERT_EQ (Calls.size (), 2u);
      EXPECT_EQ (Calls[0].in.ecx, 0u);
      // Bit 7 of ECX turns the query into a selection: ROM 1 is sent as 81h, ROM 6 as 86h, while a
      // plain 0 only reads.
      EXPECT_EQ (Calls[1].in.ecx, C.Select | 0x80);
      EXPECT_EQ (Calls[0].in.ebx, standin::zapci::kSignature);
    });
  }
}

// ---------------------------------------------------------------------------
// OEM password SMI
// ---------------------------------------------------------------------------

std::vector<uint8_t> Password (const std::string &Text)
{
  // The buffer has a fixed length and is padded with zeros. Text must not be longer than
  // OEM_PASSWORD_LENGTH, because the copy takes its full length.
  std::vector<uint8_t> P (OEM_PASSWORD_LENGTH, 0);
  std::memcpy (P.data (), Text.data (), Text.size ());
  return P;
}

TEST_F (Zapci2DispatcherBoardTest, PasswordQueriesReadTheBoardSettings)
{
  struct Case {
    std::string Admin;
    bool PowerOn;
  };
  for (const Case &C : { Case { "", false }, Case { "Board-Admin", false }, Case { "x", true } }) {
    Config.admin_password              = C.Admin;
    Config.power_on_password_installed = C.PowerOn;
    OnBoard ([&] (Ready &R) {
      EXPECT_EQ (OemSmiCheckRequireAdminPassword () != 0, !C.Admin.empty ());
      EXPECT_EQ (OemSmiCheckPapInstall () != 0, C.PowerOn);
      auto Admin = R.Of (0, true);
      ASSERT_EQ (Admin.size (), 1u);
      // Password calls are told apart by a tag in the upper half of EAX, not by the signature in
      // EBX that the other functions carry.
      EXPECT_EQ (Admin[0].in.eax >> 16, standin::zapci::kOemPasswordTag);
      EXPECT_EQ (Admin[0].in.ebx & 0xFF, 0x80u);
      auto Pap = R.Of (1, true);
      ASSERT_EQ (Pap.size (), 1u);
      EXPECT_EQ (Pap[0].in.ebx & 0xFF, 0u);
    });
  }
}

TEST_F (Zapci2DispatcherBoardTest, PasswordCheckAnswersRightWrongAndLockedOut)
{
  Config.admin_password = "Board-Admin";
  // All tries share one boot, because the count of wrong passwords has to survive from one try to
  // the next.
  OnBoard ([&] (Ready &R) {
    struct Try {
      std::string Text;
      bool Correct;
      uint8_t LockedOut;
    };
    // A right one resets the count; three wrong ones lock the check, and
    // then even the right one is refused.
    const std::vector<Try> Tries = { { "Board-Admin", true, 0 }, { "board-admin", false, 0 }, { "", false, 0 },
                                     { "Board-Admin", true, 0 }, { "a", false, 0 },           { "b", false, 0 },
                                     { "c", false, 1 },          { "Board-Admin", false, 1 } };
    const size_t Live = R.Live ();
    for (size_t N = 0; N < Tries.size (); N++) {
      const std::vector<uint8_t> P = Password (Tries[N].Text);
      UINT8 Locked = 0xAA;
      // Clearing the log keeps the two steps of this try at entries 0 and 1. The dispatcher's
      // count of wrong tries is not affected, as the later lock shows.
      R.Zapci.ClearCalls ();
      EXPECT_EQ (OemSmiCheckPassword (P.data (), &Locked), Tries[N].Correct) << "try " << N;
      EXPECT_EQ (Locked, Tries[N].LockedOut) << "try " << N;
      // Step 1 hands the page, step 2 the token step 1 answered.
      std::vector<ZapciCall> Calls;
      for (const ZapciCall &Call : R.Zapci.Calls ()) {
        if (Call.oem_password) {
          Calls.push_back (Call);
        }
      }
      ASSERT_EQ (Calls.size (), 2u);
      EXPECT_EQ (Calls[0].in.ebx & 0xFF, 1u);
      EXPECT_EQ (Calls[1].in.ebx & 0xFF, 5u);
      EXPECT_EQ (Calls[1].in.esi, Calls[0].in.esi);
      // The token comes back in ESI but is sent in EDI, since ESI must still hold the password
      // page in step 2.
      EXPECT_EQ (Calls[1].in.edi, Calls[0].out.esi);
      ASSERT_EQ (Calls[0].buffers.size (), 1u);
      EXPECT_TRUE (Calls[0].buffers[0].accepted);
      EXPECT_EQ (Calls[0].buffers[0].size, uint64_t (OEM_PASSWORD_LENGTH));
    }
    EXPECT_EQ (R.Live (), Live);
  });
}

}  // namespace
