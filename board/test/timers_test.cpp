/*
 * Checks the board's emulated PM timer, TSC, HPET, PIT counter 2, port 0x61 and TCO watchdog
 * against its virtual clock. GoogleTest builds a fresh fixture for each test, so every case starts
 * with its own Board. Tests move time with Stall or AdvanceTime and then compare register values
 * with tick counts worked out from nanoseconds; register reads cost time too, so many expectations
 * add a quantum or a tolerance. Cases that may end in a reset run inside RunPhase, whose outcome
 * tells how the phase ended.
 */
#include "board/devices/timers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "board/board.h"

namespace board {
namespace {

class TimersTest : public ::testing::Test {
 protected:
  Board b_;
  // Initialised from b_, so b_ must stay declared above it.
  const HOST_BRIDGE* bridge_ = b_.host_bridge();
};

TEST_F(TimersTest, PmTimerFollowsTheVirtualClockOnly) {
  const uint64_t quantum = b_.config().read_quantum_ns;
  struct Step {
    uint64_t stall_ns;
  } steps[] = {{0}, {1}, {279}, {1000}, {kNsPerMs}, {kNsPerSecond}, {4 * kNsPerSecond}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.stall_ns);
    bridge_->Stall(s.stall_ns);
    const uint64_t expected_time = b_.now_ns() + quantum;  // the read itself costs one quantum
    const uint32_t value = static_cast<uint32_t>(bridge_->IoRead(0x408, 4));
    EXPECT_EQ(value, NsToTicks(expected_time, kPmTimerHz) & 0xFFFFFF);
    EXPECT_EQ(value >> 24, 0u);
  }
  // Host time passing does not move it: spin without touching the board.
  const uint32_t before = static_cast<uint32_t>(b_.IoRead(0x408, 4));
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(20)) {
  }
  const uint32_t after = static_cast<uint32_t>(b_.IoRead(0x408, 4));
  // Only the second read's own quantum lies between the two samples, so the difference is the
  // ticks in that quantum, however long the host spun.
  EXPECT_EQ(after - before, NsToTicks(b_.now_ns(), kPmTimerHz) - NsToTicks(b_.now_ns() - quantum, kPmTimerHz));
}

TEST_F(TimersTest, PmTimerWrapsAt24Bits) {
  const uint64_t wrap_ns = TicksToNs(0x1000000, kPmTimerHz);  // about 4.69 s
  // 10 us is about 36 ticks, so the first read lands just below 0xFFFFFF and the second, 20 us
  // later, just past zero.
  bridge_->Stall(wrap_ns - 10 * kNsPerUs);
  const uint32_t high = static_cast<uint32_t>(b_.IoRead(0x408, 4));
  bridge_->Stall(20 * kNsPerUs);
  const uint32_t low = static_cast<uint32_t>(b_.IoRead(0x408, 4));
  EXPECT_GT(high, 0xFFFF00u);
  EXPECT_LT(low, 0x100u);
  EXPECT_EQ(b_.IoRead(0x40A, 2) >> 8, 0u);  // byte 3 reads 0
}

TEST_F(TimersTest, TscAdvancesWithStallAndMsrWriteSetsIt) {
  const uint64_t hz = b_.config().tsc_hz;
  const uint64_t t0 = bridge_->ReadTsc();
  bridge_->Stall(kNsPerMs);
  const uint64_t t1 = bridge_->ReadTsc();
  const uint64_t quantum_ticks = NsToTicks(b_.config().read_quantum_ns, hz);
  // One quantum is added for the second ReadTsc; the 2 ticks of slack absorb rounding.
  EXPECT_NEAR(static_cast<double>(t1 - t0), static_cast<double>(hz / 1000 + quantum_ticks), 2.0);
  EXPECT_EQ(bridge_->ReadMsr(kMsrTsc) >= t1, true);
  bridge_->WriteMsr(kMsrTsc, 1000);
  const uint64_t t2 = bridge_->ReadTsc();
  EXPECT_GE(t2, 1000u);
  // The counter runs on from the written 1000, so the bound leaves room for the time the accesses
  // themselves take.
  EXPECT_LT(t2, 1000 + 3 * quantum_ticks);
}

TEST_F(TimersTest, HpetCountsOnlyWhileEnabled) {
  // The HPET is switched on through the RCBA block before anything touches its registers at
  // kHpetBase.
  bridge_->MmioWrite(lpc::kDefaultRcba + kRcbaHptc, 4, kHptcEnable);
  const uint64_t caps = bridge_->MmioRead(kHpetBase + Hpet::kCapabilities, 8);
  EXPECT_EQ(caps >> 32, 69841279u);  // femtoseconds per tick
  EXPECT_EQ(bridge_->MmioRead(kHpetBase + Hpet::kMainCounter, 8), 0u);
  bridge_->Stall(kNsPerMs);
  EXPECT_EQ(bridge_->MmioRead(kHpetBase + Hpet::kMainCounter, 8), 0u);
  bridge_->MmioWrite(kHpetBase + Hpet::kConfig, 4, 1);
  bridge_->Stall(kNsPerMs);
  const uint64_t c1 = bridge_->MmioRead(kHpetBase + Hpet::kMainCounter, 8);
  // 1 ms is 10^12 fs, and 10^12 / 69841279 is about 14318 ticks; the slack covers the cost of the
  // accesses.
  EXPECT_NEAR(static_cast<double>(c1), 14318.0, 20.0);
  const uint32_t low = static_cast<uint32_t>(bridge_->MmioRead(kHpetBase + Hpet::kMainCounter, 4));
  EXPECT_GE(low, static_cast<uint32_t>(c1));
  bridge_->MmioWrite(kHpetBase + Hpet::kConfig, 4, 0);
  const uint64_t frozen = bridge_->MmioRead(kHpetBase + Hpet::kMainCounter, 8);
  bridge_->Stall(kNsPerSecond);
  EXPECT_EQ(bridge_->MmioRead(kHpetBase + Hpet::kMainCounter, 8), frozen);
}

// The calibration the platform's TSC library runs against counter 2.
uint64_t CalibrateTsc(const HOST_BRIDGE* bridge) {
  const uint8_t saved61 = static_cast<uint8_t>(bridge->IoRead(0x61, 1));
  // Read-back command that latches only the status of counter 2, so its old mode can be restored
  // later.
  bridge->IoWrite(0x43, 1, 0xE8);
  const uint8_t status = static_cast<uint8_t>(bridge->IoRead(0x42, 1));
  // Clears bit 1, the speaker, and sets bit 0, the counter 2 gate.
  bridge->IoWrite(0x61, 1, (saved61 & 0xFD) | 0x01);
  bridge->IoWrite(0x43, 1, 0xB0);
  // Low byte then high byte give 0x04A9 = 1193 counts, about 1 ms at the PIT's 1.193182 MHz.
  bridge->IoWrite(0x42, 1, 0xA9);
  bridge->IoWrite(0x42, 1, 0x04);
  bridge->IoRead(0x61, 1);
  const uint64_t start = bridge->ReadTsc();
  // Bit 5 is the counter 2 output, which in mode 0 goes high when the count runs out.
  while ((bridge->IoRead(0x61, 1) & 0x20) == 0) {
  }
  const uint64_t end = bridge->ReadTsc();
  // The low six status bits are the old access mode and counting mode; 0x80 selects counter 2, so
  // 0x36 becomes 0xB6.
  bridge->IoWrite(0x43, 1, (status & 0x3F) | 0x80);
  if ((status & 0x3F) == 0x36) {
    bridge->IoWrite(0x42, 1, 0x00);
    bridge->IoWrite(0x42, 1, 0x05);
  }
  bridge->IoWrite(0x61, 1, saved61);
  return (end - start) * 1000;
}

TEST_F(TimersTest, Counter2CalibrationFindsTheTscRate) {
  PhaseOutcome outcome = b_.RunPhase([&] {
    const uint64_t hz = CalibrateTsc(bridge_);
    EXPECT_NEAR(static_cast<double>(hz), static_cast<double>(b_.config().tsc_hz), b_.config().tsc_hz * 0.01);
  });
  EXPECT_TRUE(outcome.completed()) << outcome.message;
}

TEST_F(TimersTest, Counter2ModeZeroOutputAndGate) {
  bridge_->IoWrite(0x61, 1, 0x00);  // gate off
  bridge_->IoWrite(0x43, 1, 0xB0);
  bridge_->IoWrite(0x42, 1, 100);
  bridge_->IoWrite(0x42, 1, 0);
  // Twice the loaded count, so an ungated counter would have finished.
  bridge_->Stall(TicksToNs(200, kPitHz));
  EXPECT_EQ(bridge_->IoRead(0x61, 1) & 0x20, 0u);  // gated: no counting
  EXPECT_EQ(b_.pit().count2(), 100u);
  bridge_->IoWrite(0x61, 1, 0x01);
  bridge_->Stall(TicksToNs(50, kPitHz));
  EXPECT_EQ(bridge_->IoRead(0x61, 1) & 0x20, 0u);
  // Latch and read the count, low byte then high byte.
  bridge_->IoWrite(0x43, 1, 0x80);
  const uint16_t count = static_cast<uint16_t>(bridge_->IoRead(0x42, 1) | (bridge_->IoRead(0x42, 1) << 8));
  EXPECT_NEAR(count, 50, 2);
  // 50 + 60 ticks exceed the loaded 100, so the output must now be high.
  bridge_->Stall(TicksToNs(60, kPitHz));
  EXPECT_NE(bridge_->IoRead(0x61, 1) & 0x20, 0u);
  // Read-back status: output high, count loaded, mode 0 with both bytes.
  bridge_->IoWrite(0x43, 1, 0xE8);
  EXPECT_EQ(bridge_->IoRead(0x42, 1), 0x80u | 0x30u);
}

TEST_F(TimersTest, Port61RefreshBitToggles) {
  std::vector<uint64_t> bits;
  for (int i = 0; i < 8; ++i) {
    bits.push_back(bridge_->IoRead(0x61, 1) & 0x10);
    bridge_->Stall(kRefreshToggleNs);
  }
  for (size_t i = 1; i < bits.size(); ++i) EXPECT_NE(bits[i], bits[i - 1]) << i;
}

// ---------------------------------------------------------------- TCO

class TcoTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kTco = 0x460;
  // Loads the timer value, then writes the reload register to copy it into the count, and clears
  // halt last so counting starts from the full value. The 0 written to kRld is only a trigger: it
  // reads back as the count.
  void Arm(uint16_t ticks) {
    b_.IoWrite(kTco + tco::kTmr, 2, ticks);
    b_.IoWrite(kTco + tco::kRld, 2, 0);
    b_.IoWrite(kTco + tco::kTco1Cnt, 2, b_.IoRead(kTco + tco::kTco1Cnt, 2) & ~tco::kTco1CntHalt);
  }
  Board b_;
};

TEST_F(TcoTest, HaltedAtPowerOnAndReloadReadsBack) {
  EXPECT_FALSE(b_.tco().running());
  b_.AdvanceTime(100 * kNsPerSecond);
  EXPECT_EQ(b_.IoRead(kTco + tco::kTco1Sts, 2), 0u);
  Arm(10);
  EXPECT_EQ(b_.IoRead(kTco + tco::kRld, 2), 10u);
  b_.AdvanceTime(3 * kTcoTickNs);
  EXPECT_EQ(b_.IoRead(kTco + tco::kRld, 2), 7u);
  b_.IoWrite(kTco + tco::kTco1Cnt, 2, tco::kTco1CntHalt);  // halt freezes the count
  b_.AdvanceTime(100 * kTcoTickNs);
  EXPECT_EQ(b_.IoRead(kTco + tco::kRld, 2), 7u);
  EXPECT_EQ(b_.IoRead(kTco + tco::kTco1Sts, 2), 0u);
}

TEST_F(TcoTest, FirstTimeoutSmiThenSecondTimeoutReset) {
  std::vector<uint64_t> smi_times;
  b_.SetSmiSink([&](SmiEvent& e) {
    EXPECT_EQ(e.source, SmiSource::kTcoTimeout);
    smi_times.push_back(b_.now_ns());
  });
  Arm(4);
  // Taken right after halt is cleared, so the later differences measure from the start of
  // counting.
  const uint64_t armed = b_.now_ns();
  PhaseOutcome outcome = b_.RunPhase([&] {
    // One nanosecond short of the fourth tick, to pin the SMI to the exact boundary.
    b_.AdvanceTime(4 * kTcoTickNs - 1);
    EXPECT_TRUE(smi_times.empty());
    b_.AdvanceTime(1);
    ASSERT_EQ(smi_times.size(), 1u);
    EXPECT_EQ(smi_times[0] - armed, 4 * kTcoTickNs);
    EXPECT_NE(b_.IoRead(kTco + tco::kTco1Sts, 2) & tco::kTco1StsTimeout, 0u);
    EXPECT_NE(b_.IoRead(0x434, 4) & kSmiStsTco, 0u);
    b_.AdvanceTime(10 * kNsPerSecond);  // nobody cleared TIMEOUT: second time-out
    // Reached only if the reset fails to cut the phase short.
    ADD_FAILURE() << "no reset";
  });
  EXPECT_EQ(outcome.reset, ResetKind::kWatchdog);
  // The count reloads itself after the first time-out: 4 ticks to the SMI, 4 more to the reset.
  EXPECT_EQ(b_.reset_history().back().time_ns - armed, 8 * kTcoTickNs);
}

TEST_F(TcoTest, NoRebootKeepsTheBoardRunning) {
  b_.MmioWrite(lpc::kDefaultRcba + lpc::kRcbaGcs, 4, lpc::kGcsNoReboot);
  Arm(2);
  // With 2 ticks armed, ten ticks cover both time-outs; the second is recorded in TCO2_STS but
  // does not end the phase.
  PhaseOutcome outcome = b_.RunPhase([&] { b_.AdvanceTime(10 * kTcoTickNs); });
  EXPECT_TRUE(outcome.completed());
  EXPECT_NE(b_.IoRead(kTco + tco::kTco2Sts, 2) & tco::kTco2StsSecondTimeout, 0u);
  b_.IoWrite(kTco + tco::kTco2Sts, 2, tco::kTco2StsSecondTimeout);
  EXPECT_EQ(b_.IoRead(kTco + tco::kTco2Sts, 2) & tco::kTco2StsSecondTimeout, 0u);
}

// The board's TCO SMI handler: clear the time-out, then count time-outs in
// the marker port; the second one in a row resets the board by hand.
TEST_F(TcoTest, MarkerHandlerResetsAtTheSecondTimeoutInARow) {
  b_.SetSmiSink([&](SmiEvent& e) {
    if (e.source != SmiSource::kTcoTimeout) return;
    // With TIMEOUT cleared, the next expiry raises another SMI instead of the watchdog reset, so
    // the handler gets to see the second one.
    b_.IoWrite(kTco + tco::kTco1Sts, 2, tco::kTco1StsTimeout);
    b_.IoWrite(0x434, 4, kSmiStsTco);
    if (b_.IoRead(0x46E, 1) == 'U') {
      b_.IoWrite(0x46E, 1, 'V');
      // Loops because the reset is expected to end the phase from inside the write.
      for (;;) b_.IoWrite(0xCF9, 1, 6);
    }
    b_.IoWrite(0x46E, 1, 'U');
    b_.IoWrite(kTco + tco::kRld, 2, 0);
  });
  Arm(5);
  PhaseOutcome outcome = b_.RunPhase([&] {
    for (;;) b_.host_bridge()->Stall(kNsPerMs);  // the OS hand-over stalls
  });
  // kCold, not kWatchdog, shows that the handler's 0xCF9 write caused the reset.
  EXPECT_EQ(outcome.reset, ResetKind::kCold);
  EXPECT_EQ(b_.marker_46e(), 'V');  // survives for the next boot's report
  EXPECT_EQ(b_.IoRead(0x46E, 1), static_cast<uint64_t>('V'));
  EXPECT_FALSE(b_.tco().running());  // halted again after the reset
  EXPECT_EQ(b_.IoRead(kTco + tco::kTco1Sts, 2), 0u);
}

TEST_F(TcoTest, InjectedTimeout) {
  int smis = 0;
  b_.SetSmiSink([&](SmiEvent&) { ++smis; });
  b_.ExpireTcoNow();
  EXPECT_EQ(smis, 1);
  b_.IoWrite(0x430, 4, b_.IoRead(0x430, 4) & ~kSmiEnTco);  // TCO SMIs off
  // Clears the first injection's status so that the next one counts as a first time-out again; the
  // bit is then set without an SMI.
  b_.IoWrite(kTco + tco::kTco1Sts, 2, tco::kTco1StsTimeout);
  b_.ExpireTcoNow();
  EXPECT_EQ(smis, 1);
  EXPECT_NE(b_.IoRead(kTco + tco::kTco1Sts, 2) & tco::kTco1StsTimeout, 0u);
}

}  // namespace
}  // namespace board
