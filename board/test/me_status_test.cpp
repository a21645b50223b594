// The server ME as the host's configuration reads see it: the HECI
// functions' registers, the firmware status through the ME's life (power-on,
// host resets, global resets), the HSIO handshake and the recovery the
// chassis FPGA requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"

namespace board {
namespace {

// The address lies in the window that OpenFpgaWindow sets up, so call that before using it.
constexpr uint64_t kFpgaStatus = 0xFC800000 + fpga::kBiosStatus;

// Narrower reads come back zero-extended, so the tests can compare them directly with 32-bit
// values.
uint32_t Config(Board& b, uint8_t fn, uint16_t reg, unsigned width = 4) {
  return static_cast<uint32_t>(b.PciRead(0, heci::kDev, fn, reg, width));
}
uint32_t Fwsts1(Board& b) { return Config(b, heci::kFnHeci1, heci::kFwsts1); }
uint8_t State(Board& b) { return Fwsts1(b) & heci::kStateMask; }

// The low bit goes in together with the base. The setting is not relied on across a board reset:
// the recovery test calls this again before its next FPGA access.
void OpenFpgaWindow(Board& b) { b.PciWrite(0, lpc::kDev, lpc::kFn, lpc::kLgmr, 4, 0xFC800001); }

// Board with the ME past its initialisation.
struct ReadyBoard {
  // Uses the configured duration rather than a fixed number, so the tests follow a change of the
  // initialisation time.
  ReadyBoard() { b.AdvanceTime(b.me().config().init_ns); }
  Board b;
};

TEST(HeciConfig, IdentityAndReadOnlyRegisters) {
  Board b;
  struct Case {
    uint8_t fn;
    uint16_t reg;
    unsigned width;
    uint32_t value;
  };
  // In the standard PCI header, 0x80 at 0x0E marks function 0 as part of a multi-function device,
  // and 0x4 at 0x10 is an unplaced 64-bit memory BAR.
  const Case cases[] = {
      {0, 0x00, 4, 0x8C3A8086}, {1, 0x00, 4, 0x8C3B8086}, {0, 0x08, 4, 0x07800004}, {1, 0x08, 4, 0x07800004},
      {0, 0x0E, 1, 0x80},       {1, 0x0E, 1, 0x00},       {0, 0x10, 4, 0x4},        {0, 0x14, 4, 0},
      {0, 0x34, 1, 0x50},       {0, 0x3D, 1, 0x01},       {0, 0xA0, 4, 0},          {1, 0x40, 4, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Config(b, c.fn, c.reg, c.width), c.value) << "function " << int(c.fn) << " register " << c.reg;
  }
  // Status registers belong to the ME: host writes do not change them.
  const uint32_t before = Fwsts1(b);
  b.PciWrite(0, heci::kDev, 0, heci::kFwsts1, 4, 0x12345678);
  b.PciWrite(0, heci::kDev, 0, heci::kFwsts2, 4, 0x12345678);
  b.PciWrite(0, heci::kDev, 0, heci::kHsioVersion, 4, 0x12345678);
  b.PciWrite(0, heci::kDev, 1, heci::kNmfs, 4, 0x80000000);
  EXPECT_EQ(Fwsts1(b), before);
  EXPECT_EQ(Config(b, 0, heci::kFwsts2), 0u);
  EXPECT_EQ(Config(b, 0, heci::kHsioVersion), 0u);
  EXPECT_EQ(Config(b, 1, heci::kNmfs), 0u);
  // Host-owned ones take their bits.
  b.PciWrite(0, heci::kDev, 0, heci::kHidm, 4, 0xFFFFFFFF);
  // Only the two low bits of this register can be written.
  EXPECT_EQ(Config(b, 0, heci::kHidm), 3u);
  b.PciWrite(0, heci::kDev, 0, heci::kCommand, 2, 0xFFFF);
  // Bits 1, 2 and 10 stick: memory decode, bus mastering and interrupt disable. The I/O decode bit
  // stays 0, as the function has no I/O BAR.
  EXPECT_EQ(Config(b, 0, heci::kCommand, 2), 0x0406u);
}

TEST(HeciConfig, BarSizingReportsSixteenBytesOfSixtyFourBitMemory) {
  Board b;
  for (uint8_t fn : {heci::kFnHeci1, heci::kFnHeci2}) {
    b.PciWrite(0, heci::kDev, fn, heci::kBar, 4, 0xFFFFFFFF);
    b.PciWrite(0, heci::kDev, fn, heci::kBarHigh, 4, 0xFFFFFFFF);
    // The low four bits are the type, 0x4 for 64-bit memory. Without them the value is 0xFFFFFFF0,
    // whose two's complement is 0x10, the 16 bytes.
    EXPECT_EQ(Config(b, fn, heci::kBar), 0xFFFFFFF4u);
    EXPECT_EQ(Config(b, fn, heci::kBarHigh), 0xFFFFFFFFu);
    b.PciWrite(0, heci::kDev, fn, heci::kBar, 4, 0xFED1A003);
    b.PciWrite(0, heci::kDev, fn, heci::kBarHigh, 4, 0);
    // The type bits are read-only: the 3 written in the low nibble reads back as 4, and bar()
    // gives the address without them.
    EXPECT_EQ(Config(b, fn, heci::kBar), 0xFED1A004u);
    EXPECT_EQ(fn == 0 ? b.me().heci1().bar() : b.me().heci2().bar(), 0xFED1A000u);
  }
}

TEST(MeStatus, InitialisesThenRunsSpsFirmware) {
  Board b;
  EXPECT_EQ(State(b), heci::kStateInitialising);
  EXPECT_EQ((Fwsts1(b) & heci::kModeMask) >> heci::kModeShift, heci::kModeSps);
  EXPECT_EQ(Fwsts1(b) & heci::kFlagInitComplete, 0u);
  // Stops 100 us short of the end of initialisation, counting the time already on the clock. The
  // 200 us step below then crosses it.
  b.AdvanceTime(b.me().config().init_ns - b.now_ns() - 100 * kNsPerUs);
  EXPECT_EQ(State(b), heci::kStateInitialising);
  b.AdvanceTime(200 * kNsPerUs);
  // State 5 (normal), the init-complete flag 0x200 and mode 15 in the bits from 16 up.
  EXPECT_EQ(Fwsts1(b), 0x000F0205u);
}

TEST(MeStatus, TestsSetStateErrorModeAndFlags) {
  struct Case {
    const char* what;
    uint8_t state, error, mode;
    uint32_t flags;
    uint32_t fwsts1;
  };
  // The state is in the lowest bits, the error code starts at bit 12 and the mode at bit 16. State
  // 1, error 3, mode 4 and the 0x20 flag thus make 0x00043021.
  const Case cases[] = {
      {"recovery", 2, 0, 15, 0, 0x000F0002},
      {"normal with error code 2", 5, 2, 15, 0, 0x000F2005},
      {"transition", 7, 0, 15, heci::kFlagInitComplete, 0x000F0207},
      {"not ready, debug mode", 15, 0, 2, 0, 0x0002000F},
      {"bad partition table", 1, 3, 4, heci::kFlagFptBad, 0x00043021},
      {"update in progress, boot options", 5, 0, 15, heci::kFlagUpdateInProgress | heci::kFlagBootOptions,
       0x010F0805},
  };
  for (const Case& c : cases) {
    Board b;
    b.me().SetCurrentState(c.state);
    b.me().SetErrorCode(c.error);
    b.me().SetOperatingMode(c.mode);
    // Passing the whole mask replaces all the flags, so a row with 0 expects them cleared.
    b.me().SetFlags(heci::kFlagMask, c.flags);
    b.AdvanceTime(5 * kNsPerSecond);  // nothing the model does on its own overrides a test's values
    EXPECT_EQ(Fwsts1(b), c.fwsts1) << c.what;
  }
}

TEST(MeStatus, HostResetsKeepTheMeRunningGlobalResetRestartsIt) {
  ReadyBoard r;
  Board& b = r.b;
  // The resets follow each other on one board with no time advanced between them, so a restarted
  // ME would still show as initialising.
  for (ResetKind kind : {ResetKind::kWarm, ResetKind::kCold, ResetKind::kFull, ResetKind::kPowerOff}) {
    b.Reset(kind);
    EXPECT_EQ(State(b), heci::kStateNormal) << ResetKindName(kind);
  }
  for (ResetKind kind : {ResetKind::kGlobal, ResetKind::kPowerLoss}) {
    b.Reset(kind);
    EXPECT_EQ(State(b), heci::kStateInitialising) << ResetKindName(kind);
    // Waiting for normal operation matters for the next round as well: otherwise its initialising
    // state could be left over from this reset.
    b.AdvanceTime(b.me().config().init_ns);
    EXPECT_EQ(State(b), heci::kStateNormal) << ResetKindName(kind);
  }
}

TEST(MeStatus, NodeManagerStatusOnHeciTwo) {
  Board b;
  b.me().SetNodeManagerStatus(heci::kNmfsEnabled | 0x1234);
  EXPECT_EQ(Config(b, heci::kFnHeci2, heci::kNmfs), 0x80001234u);
  b.MmioWrite(lpc::kDefaultRcba + lpc::kRcbaFd2, 4, lpc::kFd2Heci2Disable);
  // A function disabled through FD2 no longer answers, and its configuration reads give all ones.
  EXPECT_EQ(Config(b, heci::kFnHeci2, heci::kNmfs), 0xFFFFFFFFu);
  b.Reset(ResetKind::kCold);  // FD2 back to 0: visible again, the ME's value kept
  EXPECT_EQ(Config(b, heci::kFnHeci2, heci::kNmfs), 0x80001234u);
}

// ---------------------------------------------------------------- HSIO handshake

struct HsioCase {
  const char* name;
  // When false, the command goes out during initialisation and is expected to stay unanswered,
  // even after the full wait.
  bool me_ready;        // the ME is in normal operation when the command comes
  bool never_ack;       // fault: the command is never acknowledged
  bool acknowledged;
};

class HsioHandshake : public ::testing::TestWithParam<HsioCase> {};

TEST_P(HsioHandshake, AckAndVersion) {
  const HsioCase& c = GetParam();
  Board b;
  if (c.me_ready) b.AdvanceTime(b.me().config().init_ns);
  if (c.never_ack) b.me().InjectFault(MeFault::kHsioNeverAcknowledged);
  b.PciWrite(0, heci::kDev, 0, heci::kHgs, 4, heci::kHgsGetHsioVersion);
  // The command reads back whether or not the ME will act on it, so only the top four bits of
  // FWSTS1 tell that it was acknowledged.
  EXPECT_EQ(Config(b, 0, heci::kHgs), heci::kHgsGetHsioVersion);
  EXPECT_EQ(Fwsts1(b) >> 28, 0u);
  b.AdvanceTime(100 * kNsPerMs);  // the firmware's whole acknowledgement wait
  if (!c.acknowledged) {
    EXPECT_EQ(Fwsts1(b) >> 28, 0u);
    EXPECT_EQ(Config(b, 0, heci::kHsioVersion), 0u);
    return;
  }
  EXPECT_EQ(Fwsts1(b) >> 28, heci::kAckHsio);
  // Masking off the acknowledgement shows that the handshake leaves the state, mode and flags as
  // they were.
  EXPECT_EQ(Fwsts1(b) & 0x0FFFFFFF, 0x000F0205u);
  EXPECT_EQ(Config(b, 0, heci::kHsioVersion), b.me().config().hsio_version);
  b.PciWrite(0, heci::kDev, 0, heci::kHgs, 4, heci::kHgsEndHsio);
  // The end command clears the acknowledgement at once, with no time advanced.
  EXPECT_EQ(Fwsts1(b) >> 28, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HsioHandshake,
                         ::testing::Values(HsioCase{"Acknowledged", true, false, true},
                                           HsioCase{"NeverAcknowledged", true, true, false},
                                           HsioCase{"SentBeforeMeReady", false, false, false}),
                         [](const ::testing::TestParamInfo<HsioCase>& info) { return info.param.name; });

TEST(HsioTiming, AckArrivesWithinTheFirmwaresWait) {
  ReadyBoard r;
  Board& b = r.b;
  b.PciWrite(0, heci::kDev, 0, heci::kHgs, 4, heci::kHgsGetHsioVersion);
  uint64_t waited_us = 0;
  // The cap of 100000 us ends the loop if the acknowledgement never comes; both checks below then
  // fail. A pass needs it within ten steps of 100 us.
  while ((Fwsts1(b) >> 28) != heci::kAckHsio && waited_us < 100000) {
    b.AdvanceTime(100 * kNsPerUs);
    waited_us += 100;
  }
  EXPECT_LE(waited_us, 1000u);
  EXPECT_EQ(Fwsts1(b) >> 28, heci::kAckHsio);
}

// ---------------------------------------------------------------- recovery through the FPGA

TEST(MeRecovery, FpgaIntegrityBitPutsTheMeIntoRecoveryWithinThreeSeconds) {
  ReadyBoard r;
  Board& b = r.b;
  OpenFpgaWindow(b);
  // Clears bit 5, sets the integrity bit and writes the other bits back as read.
  b.MmioWrite(kFpgaStatus, 1, (b.MmioRead(kFpgaStatus, 1) & 0xDF) | fpga::kStatusIntegrityFail);
  // The ME does not react to the write itself; time has to pass before it enters recovery.
  EXPECT_EQ(State(b), heci::kStateNormal);
  b.AdvanceTime(3 * kNsPerSecond);
  EXPECT_EQ(State(b), heci::kStateRecovery);
  // The cause is the three-bit field at bits 3:1 of FWSTS2.
  EXPECT_EQ((Config(b, 0, heci::kFwsts2) >> 1) & 7, heci::kRecoveryCausePlatform);
  // A host reset (the golden-flash switch) keeps it there.
  b.Reset(ResetKind::kFull);
  EXPECT_EQ(State(b), heci::kStateRecovery);
  // An ME reset with the bit still set comes up in recovery again; once
  // the FPGA lets go, the next ME reset is a normal start.
  b.Reset(ResetKind::kGlobal);
  // The check has to come after initialisation, because a global reset first puts the ME in the
  // initialising state.
  b.AdvanceTime(b.me().config().init_ns);
  EXPECT_EQ(State(b), heci::kStateRecovery);
  OpenFpgaWindow(b);
  b.MmioWrite(kFpgaStatus, 1, b.MmioRead(kFpgaStatus, 1) & ~fpga::kStatusIntegrityFail);
  // Clearing the bit does not end a recovery under way; it only decides how the next ME reset
  // comes up.
  EXPECT_EQ(State(b), heci::kStateRecovery);
  b.Reset(ResetKind::kGlobal);
  b.AdvanceTime(b.me().config().init_ns);
  EXPECT_EQ(State(b), heci::kStateNormal);
}

TEST(MeRecovery, IgnoredWhenTheTestSaysSo) {
  ReadyBoard r;
  Board& b = r.b;
  b.me().IgnoreFpgaRecoveryRequest(true);
  OpenFpgaWindow(b);
  b.MmioWrite(kFpgaStatus, 1, fpga::kStatusIntegrityFail);
  // Longer than the three seconds within which the request takes effect in the test above.
  b.AdvanceTime(5 * kNsPerSecond);
  EXPECT_EQ(State(b), heci::kStateNormal);
}

TEST(MeRecovery, OtherFpgaBitsLeaveTheMeAlone) {
  ReadyBoard r;
  Board& b = r.b;
  OpenFpgaWindow(b);
  b.MmioWrite(kFpgaStatus, 1, fpga::kStatusFlashToggle | fpga::kStatusBootedOk);
  // Every bit is set here, including the integrity bit's position, so a model that ignored the
  // byte address would wrongly enter recovery.
  b.MmioWrite(kFpgaStatus + 1, 1, 0xFF);  // the register after it
  b.AdvanceTime(5 * kNsPerSecond);
  EXPECT_EQ(State(b), heci::kStateNormal);
}

}  // namespace
}  // namespace board
