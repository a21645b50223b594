/*
 * Triggers resets and sleep transitions on a simulated board through the ports firmware uses, then
 * checks which ResetKind came out and what state survived. The triggering code runs in a lambda
 * under RunPhase, and a reset unwinds out of that lambda, so statements after the triggering write
 * do not run. Unless told otherwise, RunPhase has also applied the reset before it returns, so
 * later reads see the machine at its next boot. The LPC window in front of the FPGA closes with a
 * reset and has to be opened again before its registers can be reached.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/board.h"

namespace board {
namespace {

// Firmware-like frames between the runner and the reset: the unwind must
// pass through them and run their destructors.
int g_frames_unwound = 0;
struct Frame {
  ~Frame() { ++g_frames_unwound; }
};
// Recurses until depth is 0 and writes the value to port 0xCF9 from the innermost call. Each level
// holds one Frame, so a depth of 5 stacks six of them, for depths 5 down to 0. The write is
// expected not to return; if it does, a failure is recorded and the calls return normally.
void DeepFirmwareCall(const HOST_BRIDGE* bridge, int depth, uint8_t value) {
  Frame frame;
  if (depth == 0) {
    bridge->IoWrite(0xCF9, 1, value);
    ADD_FAILURE() << "the reset returned";
    return;
  }
  DeepFirmwareCall(bridge, depth - 1, value);
}

struct Cf9Case {
  uint8_t value;
  bool global_bit;
  ResetKind expect;  // kNone: no reset
};

TEST(ResetControl, Cf9ValuesChooseTheKind) {
  // No row without 0x04 resets. With it, 0x08 gives a full reset whether or not 0x02 is set, 0x02
  // alone gives a cold one, and neither gives a warm one. The global bit turns a cold or full
  // reset into a global one but starts nothing by itself, as the last row shows.
  const Cf9Case cases[] = {
      {0x02, false, ResetKind::kNone}, {0x08, false, ResetKind::kNone}, {0x04, false, ResetKind::kWarm},
      {0x06, false, ResetKind::kCold}, {0x0E, false, ResetKind::kFull}, {0x0C, false, ResetKind::kFull},
      {0x06, true, ResetKind::kGlobal}, {0x0E, true, ResetKind::kGlobal}, {0x02, true, ResetKind::kNone},
  };
  for (const Cf9Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << int(c.value) << " global " << c.global_bit);
    Board b;
    if (c.global_bit) b.PciWrite(0, 31, 0, lpc::kPmir, 4, lpc::kPmirCf9GlobalReset);
    PhaseOutcome outcome = b.RunPhase([&] { b.host_bridge()->IoWrite(0xCF9, 1, c.value); });
    if (c.expect == ResetKind::kNone) {
      EXPECT_TRUE(outcome.completed());
      EXPECT_EQ(b.IoRead(0xCF9, 1), c.value & 0x0Au);  // the kind bits are kept, RST_CPU never sticks
    } else {
      EXPECT_EQ(outcome.kind, PhaseOutcome::Kind::kReset);
      EXPECT_EQ(outcome.reset, c.expect);
      EXPECT_FALSE(b.lpc().global_reset_armed());  // cleared by the reset
    }
  }
}

TEST(ResetControl, PchSequenceOfPrepareThenResetIsOneReset) {
  // The PCH reset service writes 0x02 first, then the final value.
  Board b;
  PhaseOutcome outcome = b.RunPhase([&] {
    b.host_bridge()->IoWrite(0xCF9, 1, 0x02);
    b.host_bridge()->IoWrite(0xCF9, 1, 0x06);
  });
  EXPECT_EQ(outcome.reset, ResetKind::kCold);
  // The preparing write of 0x02 must leave no entry of its own; the single entry names the value
  // that fired.
  ASSERT_EQ(b.reset_history().size(), 1u);
  EXPECT_NE(b.reset_history()[0].cause.find("0x06"), std::string::npos);
}

TEST(Reset, Cf9InsideAPhaseUnwindsAndKeepsPersistentState) {
  Board b;
  const HOST_BRIDGE* bridge = b.host_bridge();
  // Open the FPGA window and put state everywhere.
  b.MmioWrite(0x800F8098, 4, 0xFC800001);
  // These writes reach the FPGA only because the window was opened first.
  b.MmioWrite(0xFC80020B, 1, 0x01);
  b.MmioWrite(0xFC800209, 1, 0x00);
  b.MmioWrite(0xFC801000, 1, 0x42);
  // CMOS is reached by index and data port pairs, 0x70/0x71 for the standard bank and 0x72/0x73
  // for the upper one, so the index has to be written before the data.
  b.IoWrite(0x70, 1, 0x78);
  b.IoWrite(0x71, 1, 0x5A);
  b.IoWrite(0x72, 1, 0x2D);
  b.IoWrite(0x73, 1, 0x99);
  b.IoWrite(0x46E, 1, 'U');
  std::memset(b.PhysicalToPointer(0x300000, 16), 0xAB, 16);
  uint64_t page = 0;
  // Leaves one page allocated, so that a count of zero after the reset shows the allocator was
  // cleared.
  ASSERT_EQ(b.allocator().AllocatePages(kAllocateAnyPages, kEfiBootServicesData, 1, &page), EFI_SUCCESS);
  b.IoWrite(0x430, 4, 0);  // SMI_EN (volatile)
  b.uart().Write(0, 1, 'x');

  g_frames_unwound = 0;
  bool after_reset = false;
  PhaseOutcome outcome = b.RunPhase([&] {
    DeepFirmwareCall(bridge, 5, 0x0E);
    after_reset = true;
  });
  ASSERT_EQ(outcome.kind, PhaseOutcome::Kind::kReset);
  EXPECT_EQ(outcome.reset, ResetKind::kFull);
  EXPECT_FALSE(after_reset);
  EXPECT_EQ(g_frames_unwound, 6);
  ASSERT_EQ(b.reset_history().size(), 1u);
  EXPECT_EQ(b.reset_history()[0].kind, ResetKind::kFull);

  // Kept: CMOS (both banks), FPGA contents, port 0x46E.
  EXPECT_EQ(b.cmos().standard(0x78), 0x5A);
  EXPECT_EQ(b.cmos().upper(0x2D), 0x99);
  EXPECT_EQ(b.fpga().Peek(fpga::kBiosStatus, 1), 0x01u);
  EXPECT_EQ(b.fpga().Peek(0x1000, 1), 0x42u);
  EXPECT_EQ(b.IoRead(0x46E, 1), static_cast<uint64_t>('U'));
  // Cleared: RAM, allocations, the LPC window setting (so the FPGA is out
  // of reach until firmware opens it again), SMI_EN back to its power-on value.
  EXPECT_EQ(*static_cast<uint8_t*>(b.PhysicalToPointer(0x300000, 1)), 0);
  EXPECT_EQ(b.allocator().live_allocations(), 0u);
  EXPECT_EQ(b.lpc().lgmr(), 0u);
  // Peek looks at the FPGA directly, while this read goes through the closed window and gets all
  // ones.
  EXPECT_EQ(b.MmioRead(0xFC80020B, 1), 0xFFu);
  EXPECT_EQ(b.IoRead(0x430, 4), b.config().smi_en_at_reset);
  // The time keeps running across the reset.
  EXPECT_GT(b.now_ns(), 0u);
  // Re-opened, the FPGA shows its kept registers.
  b.MmioWrite(0x800F8098, 4, 0xFC800001);
  EXPECT_EQ(b.MmioRead(0xFC801000, 1), 0x42u);
}

TEST(Reset, RunnerMayKeepTheMachineAsItWas) {
  Board b;
  std::memset(b.PhysicalToPointer(0x300000, 4), 0xAB, 4);
  PhaseOptions keep;
  // With apply_reset off, RunPhase still unwinds and reports the kind but leaves RAM and devices
  // alone. The caller then applies the reset itself by passing outcome.reset to Reset.
  keep.apply_reset = false;
  PhaseOutcome outcome = b.RunPhase([&] { b.IoWrite(0xCF9, 1, 0x06); }, keep);
  EXPECT_EQ(outcome.reset, ResetKind::kCold);
  EXPECT_EQ(*static_cast<uint8_t*>(b.PhysicalToPointer(0x300000, 1)), 0xAB);
  b.Reset(outcome.reset);
  EXPECT_EQ(*static_cast<uint8_t*>(b.PhysicalToPointer(0x300000, 1)), 0);
}

TEST(Reset, DeadLoopAfterAResetRequestUnwindsWithThatKind) {
  Board b;
  // RequestReset only records the kind and returns, and the debug output after it does not fire
  // the reset either. DeadLoop finds the pending request and unwinds with it instead of reporting
  // a hang, and the message carries both texts.
  PhaseOutcome outcome = b.RunPhase([&] {
    b.RequestReset(ResetKind::kWarm, "ResetSystem(EfiResetWarm)");
    b.host_bridge()->DebugWrite("waiting\n", 8);
    b.host_bridge()->DeadLoop("CpuDeadLoop in ResetSystem");
  });
  EXPECT_EQ(outcome.reset, ResetKind::kWarm);
  EXPECT_NE(outcome.message.find("ResetSystem(EfiResetWarm)"), std::string::npos);
  EXPECT_NE(outcome.message.find("CpuDeadLoop in ResetSystem"), std::string::npos);
  EXPECT_EQ(b.pending_reset(), ResetKind::kNone);
}

struct SleepCase {
  uint32_t sleep_type;
  ResetKind expect;
};

TEST(SleepControl, SlpEnEntersTheSleepState) {
  const SleepCase cases[] = {
      {pm::kSlpTypS5, ResetKind::kPowerOff},
      {pm::kSlpTypS4, ResetKind::kSleepS4},
      {pm::kSlpTypS3, ResetKind::kSleepS3},
      {pm::kSlpTypS0, ResetKind::kNone},
      {pm::kSlpTypS1, ResetKind::kNone},
  };
  for (const SleepCase& c : cases) {
    SCOPED_TRACE(c.sleep_type);
    Board b;
    std::memset(b.PhysicalToPointer(0x300000, 4), 0xAB, 4);
    const uint32_t cnt = c.sleep_type << pm::kSlpTypShift;
    PhaseOutcome outcome = b.RunPhase([&] {
      // The sleep type is written first without the enable bit, which must not start anything, and
      // then again with it. S0 and S1 complete the phase with no reset.
      b.host_bridge()->IoWrite(0x404, 4, cnt);
      b.host_bridge()->IoWrite(0x404, 4, cnt | pm::kPm1CntSlpEn);
    });
    EXPECT_EQ(outcome.reset, c.expect);
    EXPECT_EQ(b.IoRead(0x404, 4) & pm::kPm1CntSlpEn, 0u);  // reads as 0
    if (c.expect != ResetKind::kNone) {
      // The next boot sees the wake status and the sleep type it came from.
      EXPECT_NE(b.IoRead(0x400, 2) & pm::kPm1StsWake, 0u);
      EXPECT_EQ((b.IoRead(0x404, 4) & pm::kSlpTypMask) >> pm::kSlpTypShift, c.sleep_type);
      // S3 keeps RAM, so the fill pattern survives; S4 and S5 come back with zeroed memory.
      EXPECT_EQ(*static_cast<uint8_t*>(b.PhysicalToPointer(0x300000, 1)), c.expect == ResetKind::kSleepS3 ? 0xAB : 0);
    }
  }
}

TEST(SleepControl, SmiOnSleepEnableHandsTheTransitionToSmm) {
  Board b;
  std::vector<SmiEvent> seen;
  // The sink runs inside the port write that raised the SMI. Its own write of the enable bit
  // unwinds through the sink and the interrupted write up to RunPhase, which reports the
  // power-off.
  b.SetSmiSink([&](SmiEvent& e) {
    seen.push_back(e);
    // The handler does its work, turns the trap off and sleeps for real.
    b.IoWrite(0x434, 4, kSmiStsSleep);
    // This has to come before the next write: with the trap still on, that write would raise
    // another sleep SMI rather than enter S5.
    b.IoWrite(0x430, 4, b.IoRead(0x430, 4) & ~kSmiEnSleep);
    b.IoWrite(0x404, 4, (pm::kSlpTypS5 << pm::kSlpTypShift) | pm::kPm1CntSlpEn);
  });
  b.IoWrite(0x430, 4, b.IoRead(0x430, 4) | kSmiEnSleep);
  PhaseOutcome outcome = b.RunPhase(
      [&] { b.host_bridge()->IoWrite(0x404, 4, (pm::kSlpTypS5 << pm::kSlpTypShift) | pm::kPm1CntSlpEn); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].source, SmiSource::kSleep);
  EXPECT_EQ(seen[0].sleep_type, pm::kSlpTypS5);
  EXPECT_EQ(outcome.reset, ResetKind::kPowerOff);
}

TEST(ChassisFpgaReset, FlashToggleSwapsTheBootChipAtTheNextReset) {
  Board b;
  b.MmioWrite(0x800F8098, 4, 0xFC800001);
  EXPECT_FALSE(b.fpga().booting_from_flash_b());
  // The bit is flipped relative to its current value, because a change of the toggle selects the
  // other chip, not its level. The sequence is toggle and reset to B, plain reset stays on B,
  // toggle and reset back to A.
  b.MmioWrite(0xFC80020B, 1, b.MmioRead(0xFC80020B, 1) ^ fpga::kStatusFlashToggle);
  EXPECT_FALSE(b.fpga().booting_from_flash_b());  // not before the reset
  b.RunPhase([&] { b.IoWrite(0xCF9, 1, 0x0E); });
  EXPECT_TRUE(b.fpga().booting_from_flash_b());
  b.RunPhase([&] { b.IoWrite(0xCF9, 1, 0x0E); });
  EXPECT_TRUE(b.fpga().booting_from_flash_b());  // unchanged toggle: same chip
  // The resets closed the window. Without this line the read below would return 0xFF rather than
  // the register, and the flip would start from the wrong value.
  b.MmioWrite(0x800F8098, 4, 0xFC800001);
  b.MmioWrite(0xFC80020B, 1, b.MmioRead(0xFC80020B, 1) ^ fpga::kStatusFlashToggle);
  b.RunPhase([&] { b.IoWrite(0xCF9, 1, 0x0E); });
  EXPECT_FALSE(b.fpga().booting_from_flash_b());
}

}  // namespace
}  // namespace board

namespace board {
namespace {

TEST(Reset, PowerLossKeepsBatteryAndFlashStateAndFlagsTheFailure) {
  Board b;
  b.IoWrite(0x70, 1, 0x77);
  b.IoWrite(0x71, 1, 0x01);
  b.fpga().SetResetReason(0xAABBCCDD);
  std::memset(b.PhysicalToPointer(0x300000, 4), 0xAB, 4);
  // ResetNow unwinds on the spot, unlike RequestReset, and its text becomes the outcome's message
  // unchanged.
  PhaseOutcome outcome = b.RunPhase([&] { b.ResetNow(ResetKind::kPowerLoss, "power cut after the 3rd erase"); });
  EXPECT_EQ(outcome.reset, ResetKind::kPowerLoss);
  EXPECT_EQ(outcome.message, "power cut after the 3rd erase");
  EXPECT_EQ(b.cmos().standard(0x77), 0x01);
  EXPECT_EQ(b.fpga().reset_reason(), 0xAABBCCDDu);
  EXPECT_EQ(*static_cast<uint8_t*>(b.PhysicalToPointer(0x300000, 1)), 0);
  EXPECT_EQ(b.PciRead(0, 31, 0, lpc::kGenPmCon3, 1) & 0x02, 0x02u);
  // The power failure flag is cleared by writing 1 to it; writing back 0 would not acknowledge it.
  b.PciWrite(0, 31, 0, lpc::kGenPmCon3, 1, 0x02);  // firmware acknowledges it
  EXPECT_EQ(b.PciRead(0, 31, 0, lpc::kGenPmCon3, 1) & 0x02, 0u);
}

}  // namespace
}  // namespace board
