// The platform-feature libraries on the board model: the FPGA window behind
// the LPC generic memory range, CMOS through the RTC ports with the NMI bit,
// and the TCO watchdog counting down on virtual time to its SMI and reset.
#include <gtest/gtest.h>

#include <Host/HostBridge.h>
#include <Library/CmosAccessLib.h>
#include <Library/PlatformFpgaLib.h>
#include <Library/TcoWatchdogLib.h>

#include "board/board.h"

namespace {

constexpr uint16_t kLgmr = 0x98;             // LPC generic memory range
constexpr uint32_t kFpgaWindow = 0xFC800000;

class BoardLibrariesTest : public ::testing::Test {
 protected:
  void SetUp() override { HostBridgeInstall(board_.host_bridge()); }
  void OpenFpgaWindow() { board_.PciWrite(0, 31, 0, kLgmr, 4, kFpgaWindow | 1); }

  board::Board board_{board::BoardConfig{.variant = 1}};
};

TEST_F(BoardLibrariesTest, FpgaRegistersAreReachedOnlyThroughAnOpenWindow) {
  board_.fpga().Poke(0x20E, 1, 0x5A);
  EXPECT_EQ(PlatformFpgaRead8(0x20E), 0xFF) << "the window floats before LGMR is programmed";

  OpenFpgaWindow();
  EXPECT_EQ(PlatformFpgaRead8(0x20E), 0x5A);
  PlatformFpgaWrite8(0x20A, 0xA5);
  EXPECT_EQ(board_.fpga().Peek(0x20A, 1), 0xA5u);
  EXPECT_EQ(PlatformFpgaRead8(0x20A), 0xA5);

  // The boot-rule table belongs to the FPGA: the BIOS only reads it.
  board_.fpga().Poke(0x300, 1, 0x11);
  PlatformFpgaWrite8(0x300, 0xEE);
  EXPECT_EQ(PlatformFpgaRead8(0x300), 0x11);
}

TEST_F(BoardLibrariesTest, FpgaContentsSurviveAReset) {
  OpenFpgaWindow();
  PlatformFpgaWrite8(0x20A, 0x3C);
  board_.Reset(board::ResetKind::kCold);
  EXPECT_EQ(PlatformFpgaRead8(0x20A), 0xFF) << "LGMR is volatile: the window is closed again";
  OpenFpgaWindow();
  EXPECT_EQ(PlatformFpgaRead8(0x20A), 0x3C);
}

TEST_F(BoardLibrariesTest, CmosValuesAndTheNmiBitArePreserved) {
  board_.IoWrite(0x70, 1, 0x80);  // NMI disabled
  CmosWrite8(0x40, 0x12);
  CmosWriteUpperByte(0x10, 0x34);
  EXPECT_EQ(CmosRead8(0x40), 0x12);
  EXPECT_EQ(CmosReadUpperByte(0x10), 0x34);
  EXPECT_EQ(board_.IoRead(0x70, 1) & 0x80, 0x80u) << "the NMI-disable bit must be kept";

  board_.Reset(board::ResetKind::kCold);
  HostBridgeInstall(board_.host_bridge());
  EXPECT_EQ(CmosRead8(0x40), 0x12) << "CMOS is battery backed";
  EXPECT_EQ(CmosReadUpperByte(0x10), 0x34);
}

TEST_F(BoardLibrariesTest, ArmedWatchdogRaisesItsSmiThenResetsTheBoard) {
  uint64_t smis = 0;
  board_.SetSmiSink([&](board::SmiEvent& e) {
    if (e.source == board::SmiSource::kTcoTimeout) ++smis;
  });
  board::PhaseOutcome outcome = board_.RunPhase([&] {
    TcoWatchdogSetTimeout(3);
    TcoWatchdogResume();
    board_.AdvanceTime(10ULL * 1000 * 1000 * 1000);  // ten virtual seconds
    FAIL() << "the second time-out must reset the board";
  });
  EXPECT_TRUE(outcome.is_reset()) << outcome.message;
  EXPECT_EQ(outcome.reset, board::ResetKind::kWatchdog);
  EXPECT_GE(smis, 1u);
}

TEST_F(BoardLibrariesTest, StoppedWatchdogNeverFires) {
  board::PhaseOutcome outcome = board_.RunPhase([&] {
    TcoWatchdogSetTimeout(3);
    TcoWatchdogResume();
    TcoWatchdogReload();
    EXPECT_EQ(TcoWatchdogStop(), EFI_SUCCESS);
    board_.AdvanceTime(60ULL * 1000 * 1000 * 1000);
  });
  EXPECT_TRUE(outcome.completed()) << outcome.message;
}

}  // namespace
