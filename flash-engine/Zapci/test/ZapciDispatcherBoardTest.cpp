// The engine's ZAPCI calls against the BIOS's dispatcher on a booted board:
// the boot runner boots the board (ACPI tables in the configuration table),
// the dispatcher serves the functions on the SMM core, and at ready-to-boot
// the engine's own wrappers run with the DXE core's tables as the engine's
// boot services. Registers and buffers are read back from the dispatcher's
// call log.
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

#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineHelpers.h"
#include "ZapciCalls.h"
#include "EngineInterfaces.h"

namespace {

using standin::ZapciAnswer;
using standin::ZapciCall;
using standin::ZapciDispatcher;

// Checks which registers and buffers the engine's wrappers hand to the BIOS dispatcher, and what
// they make of its answers. Each OnBoard call boots a fresh board with a patterned flash part,
// sets the switches, runs discovery if wanted and calls the test body at ready-to-boot. The body
// calls a wrapper, the SMI reaches the dispatcher, and the body compares the logged call with what
// it asked for. The board ends with the OnBoard call, so no address or log entry may be used after
// it.
constexpr uint32_t kFlashBase = 0xFF000000;
// 16 MiB from FF000000h end exactly at 4 GiB: the last byte is at FFFFFFFFh, while base plus size
// wraps to 0 in 32 bits.
constexpr uint32_t kFlashSize = 0x01000000;
constexpr uint32_t kBiosBase  = kFlashBase + 0x200000;
constexpr uint8_t  kSmi       = standin::zapci::kDefaultSmiValue;

// A part with a descriptor region and a BIOS region; every byte tells its
// own offset so reads show where they came from.
std::vector<uint8_t> FlashContents ()
{
  std::vector<uint8_t> Image (kFlashSize);
  for (size_t I = 0; I < Image.size (); I++) {
    // I * 7 alone repeats every 256 bytes, so the page number is mixed in to tell neighbouring 4
    // KiB pages apart. At offset 203000h the product ends in 00h and the page number in 03h, which
    // gives 03h. The pattern starts again after 1 MiB.
    Image[I] = static_cast<uint8_t> ((I * 7) ^ (I >> 12));
  }
  return Image;
}

std::vector<FW_BLOCK_REGION_ENTRY> FlashRegions ()
{
  FW_BLOCK_REGION_ENTRY Descriptor {};
  Descriptor.Type = FW_BLOCK_REGION_DESCRIPTOR;
  Descriptor.Base = kFlashBase;
  Descriptor.Size = 0x1000;
  FW_BLOCK_REGION_ENTRY Bios {};
  Bios.Type = FW_BLOCK_REGION_BIOS;
  Bios.Base = kBiosBase;
  // E00000h bytes, from FF200000h to the end of the part. The range between the descriptor's 1000h
  // bytes and this region belongs to neither entry.
  Bios.Size = kFlashSize - 0x200000;
  return { Descriptor, Bios };
}

using Ready = zapcitest::DispatcherBoard;

class ZapciDispatcherBoardTest : public ::testing::Test {
 protected:
  // Boots the board once and runs Body at ready-to-boot with the ZAPCI port
  // found by discovery.
  void OnBoard (const std::function<void (Ready &)> &Body, bool Discover = true)
  {
    zapcitest::RunOnDispatcherBoard ({ kFlashBase, FlashContents (), FlashRegions (), Config }, [&] (Ready &R) {
      // The switches are set just before Body, so a test that needs other values has to change
      // them inside Body.
      InitialFunctionalSwitch (TRUE);
      // A failed ASSERT leaves this lambda only: Body is skipped, but the cleanup in
      // RunOnDispatcherBoard still runs.
      if (Discover) {
        ASSERT_TRUE (FindSMICommadPort ());
      }
      Body (R);
    });
  }

  // Copied when OnBoard is called, so changes must come before that. Flash base and size are
  // overwritten during the board setup.
  standin::ZapciConfig Config;
};

// The registers the engine left for the dispatcher's last call.
uint8_t Ah (const ZapciCall &C) { return static_cast<uint8_t> (C.in.eax >> 8); }
uint8_t AlIn (const ZapciCall &C) { return static_cast<uint8_t> (C.in.eax); }

TEST_F (ZapciDispatcherBoardTest, DiscoveryFindsTheDispatchersMarkerAndTheFadtPort)
{
  struct Case {
    uint32_t Marker;
    uint8_t  Value;
  };
  // The start of the legacy area and two places further in, each on a 16-byte boundary. Every case
  // boots its own board, so no marker is left over from the case before.
  for (const Case &C : { Case { 0xE0000, 0xD0 }, Case { 0xE1FF0, 0xD3 }, Case { 0xE0A50, 0x5A } }) {
    Config.marker_address = C.Marker;
    Config.smi_value      = C.Value;
    OnBoard ([&] (Ready &R) {
      EXPECT_EQ (std::memcmp (R.Ptr (C.Marker, 7), "$ZAPCI", 6), 0);
      EXPECT_EQ (GetZapciSmiValue (), C.Value) << std::hex << C.Marker;
      EXPECT_EQ (GetZapciSmiPort (), 0xB2);
      // The value found is the one the dispatcher answers on.
      ZAPCI_SUPPORT_INFO Info {};
      EXPECT_EQ (SMI_IsSupport (&Info), 1);
      ASSERT_FALSE (R.Zapci.Calls ().empty ());
      EXPECT_EQ (AlIn (R.Last ()), C.Value);
    });
  }
}

TEST_F (ZapciDispatcherBoardTest, SupportQueryHandsTheToolBlockAndReadsTheAnswer)
{
  OnBoard ([] (Ready &R) {
    const size_t Live = R.Live ();
    ZAPCI_SUPPORT_INFO Info {};
    EXPECT_EQ (SMI_IsSupport (&Info), 1);
    EXPECT_EQ (+Info.MajorVersion, 0x18);
    EXPECT_EQ (+Info.MinorVersion, 0x04);
    EXPECT_EQ (+Info.VendorId, 0x1D0F);
    const ZapciCall &C = R.Last ();
    EXPECT_EQ (Ah (C), 0x10);
    EXPECT_EQ (C.in.ebx, standin::zapci::kSignature);
    EXPECT_EQ (C.in.edx & 0xFFFF, 0xB2u);
    EXPECT_EQ (static_cast<uint8_t> (C.out.eax), 0x00);
    EXPECT_EQ (C.out.ecx & 0xFFFF, 0x1804u);
    // Stops here if the count is wrong, as the next lines index the first buffer.
    ASSERT_EQ (C.buffers.size (), 1u);
    EXPECT_TRUE (C.buffers[0].accepted);
    EXPECT_EQ (C.buffers[0].address, C.in.edi);
    EXPECT_EQ (R.Live (), Live);
  });
}

TEST_F (ZapciDispatcherBoardTest, RetriesFollowTheConfiguredCountAndStall)
{
  struct Case {
    uint8_t  Count;
    uint32_t Delay;
    int      Failures;     // scripted failing answers before a real one
    int      Calls;        // 10h calls the engine makes
    bool     Supported;
  };
  // Count is the total number of attempts, not of extra ones. With { 3, 300, 2, 3, true } two
  // answers of 86h are followed by success on the third call, after at least 2 * 300 microseconds.
  // With { 2, 1000, 2, 2, false } the attempts run out before the good answer is reached.
  for (const Case &C : { Case { 3, 300, 2, 3, true }, Case { 2, 1000, 2, 2, false }, Case { 5, 10, 0, 1, true },
                         Case { 1, 500, 1, 1, false } }) {
    OnBoard ([&] (Ready &R) {
      std::vector<ZapciAnswer> Script (C.Failures, ZapciAnswer::Status (0x86));
      Script.push_back (ZapciAnswer::Performed (0x00));
      R.Zapci.Script (0x10, Script);
      R.Zapci.ClearCalls ();
      g_sFunctionalSwitch.SMIErrorRetryCount = C.Count;
      g_sFunctionalSwitch.SMIErrorRetryDelay = C.Delay;
      const size_t Live = R.Live ();
      const uint64_t Before = R.Board ().now_ns ();
      ZAPCI_SUPPORT_INFO Info {};
      const INT32 Answer = SMI_IsSupport (&Info);
      int Tens = 0;
      for (const ZapciCall &Call : R.Zapci.Calls ()) {
        // Counts 10h alone, because the support query can also raise other functions, such as 83h.
        Tens += (Call.function == 0x10) ? 1 : 0;
      }
      EXPECT_EQ (Tens, C.Calls) << int (C.Count);
      EXPECT_EQ (Answer == 1, C.Supported) << int (C.Count) << " answered " << Answer;
      // Waits lie between attempts, so n calls need at least n - 1 delays. It is a lower bound,
      // since other work may advance the clock too.
      EXPECT_GE (R.Board ().now_ns () - Before, uint64_t (C.Calls - 1) * C.Delay * 1000) << int (C.Count);
      EXPECT_EQ (R.Live (), Live);
    });
  }
}

TEST_F (ZapciDispatcherBoardTest, PlatformInfoMapsAndPartInfoPassTheirBuffersInTheGivenRegisters)
{
  OnBoard ([] (Ready &R) {
    // Two pages each, because the 12h case uses A + 1000h as its second buffer.
    const uint32_t A = R.Pages (2), B = R.Pages (2);
    struct Case {
      const char *Name;
      std::function<uint8_t ()> Call;
      uint8_t Function;
      uint32_t Edi, Esi;
    };
    UINT32 Flags = 0;
    const Case Cases[] = {
      { "11h", [&] { return static_cast<uint8_t> (AsmGetPlatformInfo (A, &Flags, B)); }, 0x11, A, B },
      { "12h", [&] { return AsmGetPlatformRomMap (A, A + 0x1000); }, 0x12, A, A + 0x1000 },
      { "13h", [&] { return AsmGetFlashPartInfo (A, B, 0); }, 0x13, A, B },
      { "1Eh", [&] { return AsmGetWholeRomMap (A); }, 0x1E, A, 0 },
    };
    for (const Case &C : Cases) {
      // The cases share A and an answer may overwrite it, so the block is written anew for each
      // call.
      std::memcpy (R.Ptr (A, 6), "$VER\x04\x00", 6);
      R.Zapci.ClearCalls ();
      // The returned status is not looked at; this test is about the registers and whether the
      // buffers were accepted.
      C.Call ();
      ASSERT_EQ (R.Zapci.Calls ().size (), 1u) << C.Name;
      const ZapciCall &Call = R.Last ();
      EXPECT_EQ (Ah (Call), C.Function) << C.Name;
      EXPECT_EQ (AlIn (Call), kSmi) << C.Name;
      EXPECT_EQ (Call.in.ebx, standin::zapci::kSignature) << C.Name;
      EXPECT_EQ (Call.in.edi, C.Edi) << C.Name;
      EXPECT_EQ (Call.in.esi, C.Esi) << C.Name;
      for (const auto &Buffer : Call.buffers) {
        EXPECT_TRUE (Buffer.accepted) << C.Name << " " << std::hex << Buffer.address;
      }
    }
    R.Free (A, 2);
    R.Free (B, 2);
  });
}

TEST_F (ZapciDispatcherBoardTest, ReadAndWriteCarryFlashAddressSizeAndBuffer)
{
  OnBoard ([] (Ready &R) {
    const size_t Live = R.Live ();
    // 14h through the engine's wrapper: bytes as they stand in the part.
    std::vector<uint8_t> Read (0x1000);
    const uint32_t At = kBiosBase + 0x3000;
    ASSERT_EQ (SMI_ReadRom (At, 0x1000, Read.data ()), 0x00);
    // The part's contents are indexed by offset, the calls use addresses: FF203000h is offset
    // 203000h.
    EXPECT_EQ (std::memcmp (Read.data (), R.Flash.contents ().data () + (At - kFlashBase), 0x1000), 0);
    // C refers to an entry of the call log, so its checks come before the next SMI is raised.
    const ZapciCall &C = R.Last ();
    EXPECT_EQ (Ah (C), 0x14);
    EXPECT_EQ (C.in.ecx, 0x1000u);
    EXPECT_EQ (C.in.edi, At);
    ASSERT_EQ (C.buffers.size (), 1u);
    EXPECT_EQ (C.buffers[0].address, C.in.esi);
    EXPECT_TRUE (C.buffers[0].accepted);
    // Compared before the test allocates a page of its own, which would count as live.
    EXPECT_EQ (R.Live (), Live);

    // 15h with a page of the engine's kind: the block lands in the part.
    const uint32_t Page = R.Pages (1);
    for (uint32_t I = 0; I < 0x1000; I++) {
      // Differs from the old contents, for example A5h against 10h in the first byte, so the
      // comparison below cannot pass without a write.
      R.Ptr (Page, 0x1000)[I] = static_cast<uint8_t> (0xA5 ^ I);
    }
    const uint32_t To = kBiosBase + 0x10000;
    // AsmWriteRom takes the block by its 32-bit address, so the test provides the page;
    // SMI_WriteRom allocates and fills such a buffer itself.
    EXPECT_EQ (AsmWriteRom (Page, 0x1000, To, 0), 0x00);
    const ZapciCall &W = R.Last ();
    EXPECT_EQ (Ah (W), 0x15);
    EXPECT_EQ (W.in.ecx, 0x1000u);
    EXPECT_EQ (W.in.esi, Page);
    EXPECT_EQ (W.in.edi, To);
    EXPECT_EQ (W.in.edx >> 16, 0u);
    EXPECT_EQ (std::memcmp (R.Flash.contents ().data () + (To - kFlashBase), R.Ptr (Page, 0x1000), 0x1000), 0);
    R.Free (Page, 1);
  });
}

TEST_F (ZapciDispatcherBoardTest, HookPointsReachTheBiosInClInTheirOrder)
{
  OnBoard ([] (Ready &R) {
    // Not in ascending order, so the final comparison proves the order of the calls and not just
    // the set of points.
    const uint32_t Points[] = { 0x01, 0x02, 0x7F, 0x03 };
    for (uint32_t Point : Points) {
      EXPECT_TRUE (SMI_APHookPoint (Point)) << Point;
      const ZapciCall &C = R.Last ();
      EXPECT_EQ (Ah (C), 0x1F);
      // Compares all of ECX, so nothing may be left in the bits above CL.
      EXPECT_EQ (C.in.ecx, Point);
      EXPECT_TRUE (C.buffers.empty ());
    }
    EXPECT_EQ (R.Zapci.hook_points (), (std::vector<uint8_t> { 0x01, 0x02, 0x7F, 0x03 }));
  });
}

TEST_F (ZapciDispatcherBoardTest, CompletionHandsTheActionAndTheFinishBlock)
{
  Config.run_final_action = false;
  OnBoard ([] (Ready &R) {
    const uint32_t Page = R.Pages (1);
    FLASH_COMPLETE_BLOCK Block {};
    // Exactly eight characters, copied without a terminator.
    std::memcpy (Block.Signature, "$FINISHI", 8);
    Block.Size   = sizeof (Block);
    Block.Status = 0x00;
    std::memcpy (R.Ptr (Page, sizeof (Block)), &Block, sizeof (Block));
    EXPECT_EQ (AsmFlashComplete (0x00, 0x02, Page), 0x00);
    const ZapciCall &C = R.Last ();
    EXPECT_EQ (Ah (C), 0x16);
    // The second argument arrives in CL and is recorded as action 2, while CH stays 0.
    EXPECT_EQ (C.in.ecx & 0xFFFF, 0x0002u);
    EXPECT_EQ (C.in.esi, Page);
    EXPECT_TRUE (R.Zapci.completion ().done);
    EXPECT_EQ (R.Zapci.completion ().action, 2);
    EXPECT_EQ (R.Zapci.completion ().clear_cmos, 0);
    R.Free (Page, 1);
  });
}

TEST_F (ZapciDispatcherBoardTest, BuffersInsideSmramAreRefusedWithoutTouchingThem)
{
  OnBoard ([] (Ready &R) {
    const uint64_t Smram = R.Board ().memory ().smram_base ();
    const uint32_t Inside = static_cast<uint32_t> (Smram + 0x2000);
    const std::vector<uint8_t> Before (R.Ptr (Inside, 0x1000), R.Ptr (Inside, 0x1000) + 0x1000);
    // Starts 800h bytes below SMRAM and is used with a length of 1000h, so its second half lies
    // inside. A check of the start address alone would accept it.
    const uint32_t Straddle = static_cast<uint32_t> (Smram - 0x800);
    struct Case {
      const char *Name;
      std::function<uint8_t ()> Call;
    };
    // The 10h case shifts its result because AsmIsSupport returns the status in bits 16 to 23 of a
    // wider value.
    const Case Cases[] = {
      { "14h into SMRAM", [&] { return AsmReadRom (Inside, 0x1000, kBiosBase); } },
      { "14h across its start", [&] { return AsmReadRom (Straddle, 0x1000, kBiosBase); } },
      { "15h from SMRAM", [&] { return AsmWriteRom (Inside, 0x1000, kBiosBase, 0); } },
      { "10h page in SMRAM", [&] { return static_cast<uint8_t> (AsmIsSupport (Inside) >> 16); } },
      { "12h maps in SMRAM", [&] { return AsmGetPlatformRomMap (Inside, Inside + 0x1000); } },
      { "13h part info in SMRAM", [&] { return AsmGetFlashPartInfo (Inside, Inside + 0x800, 0); } },
    };
    for (const Case &C : Cases) {
      R.Zapci.ClearCalls ();
      EXPECT_EQ (C.Call (), standin::zapci::kBadParameter) << C.Name;
      ASSERT_EQ (R.Zapci.Calls ().size (), 1u) << C.Name;
      // One refused buffer is enough, as 12h and 13h hand over two.
      bool Refused = false;
      for (const auto &B : R.Last ().buffers) {
        Refused = Refused || !B.accepted;
      }
      EXPECT_TRUE (Refused) << C.Name;
    }
    // Before was copied ahead of the first case, so this one comparison covers the page at Inside
    // for all of them.
    EXPECT_EQ (std::memcmp (Before.data (), R.Ptr (Inside, 0x1000), 0x1000), 0);
  });
}

}  // namespace
