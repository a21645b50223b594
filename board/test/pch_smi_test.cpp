// The PCH's SMI sources on the board: GPIs through GPI_ROUT and the
// alternate-GPI enables, the I/O trap unit, the legacy keyboard trap, the
// GPIO-unlock SMI, the TCO events and the PCI Express wake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"

namespace board {
namespace {

struct PchSmiTest : ::testing::Test {
  Board b;
  std::vector<SmiEvent> smis;
  void SetUp() override {
    b.SetSmiSink([this](SmiEvent& e) { smis.push_back(e); });
  }
  uint16_t pm() { return b.lpc().pm_base(); }
  uint32_t SmiSts() { return static_cast<uint32_t>(b.IoRead(pm() + pm::kSmiSts, 4)); }
  void Route(unsigned gpi, uint32_t route) {
    uint32_t v = static_cast<uint32_t>(b.PciRead(0, 31, 0, pchsmi::kLpcGpiRout, 4));
    v = (v & ~(3u << (2 * gpi))) | (route << (2 * gpi));
    b.PciWrite(0, 31, 0, pchsmi::kLpcGpiRout, 4, v);
  }
};

TEST_F(PchSmiTest, GpiRaisesItsSmiOnlyWhenRoutedAndEnabled) {
  struct Case {
    const char* name;
    uint32_t route;
    bool enabled;
    bool invert;
    bool level;         // the level driven (from low)
    bool smi;           // an SMI follows
    bool alt_status;    // ALT_GP_SMI_STS bit 12
    bool gpe;           // GPE0 bit 28 (SCI)
  };
  const Case cases[] = {
      {"RoutedAndEnabled", 1, true, false, true, true, true, false},
      {"RoutedNotEnabled", 1, false, false, true, false, true, false},
      {"EnabledNotRouted", 0, true, false, true, false, false, false},
      {"RoutedToSci", 2, true, false, true, false, false, true},
      {"InvertedAssertsOnLow", 1, true, true, false, true, true, false},
      {"InvertedIgnoresHigh", 1, true, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.Reset(ResetKind::kCold);
    smis.clear();
    b.SetGpiInput(12, c.invert);  // idle level: not asserted
    Route(12, c.route);
    b.IoWrite(pm() + pchsmi::kAltGpSmiEn, 2, c.enabled ? 1u << 12 : 0);
    b.IoWrite(b.lpc().gpio_base() + pchsmi::kGpiInv, 4, c.invert ? 1u << 12 : 0);
    b.SetGpiInput(12, c.level);
    EXPECT_EQ(smis.size(), c.smi ? 1u : 0u);
    if (c.smi) {
      EXPECT_EQ(smis[0].detail, pchsmi::kDetailGpi | 12);
      EXPECT_NE(SmiSts() & pchsmi::kSmiStsGpi, 0u);
    }
    EXPECT_EQ((b.IoRead(pm() + pchsmi::kAltGpSmiSts, 2) >> 12) & 1, c.alt_status ? 1u : 0u);
    EXPECT_EQ((b.IoRead(pm() + pm::kGpe0Sts, 4) >> 28) & 1, c.gpe ? 1u : 0u);
    b.SetGpiInput(12, c.invert);
  }
  // The level reads back through GP_LVL for an input pin.
  b.IoWrite(b.lpc().gpio_base() + pchsmi::kGpIoSel, 4, 1u << 5);
  b.SetGpiInput(5, true);
  EXPECT_EQ((b.IoRead(b.lpc().gpio_base() + pchsmi::kGpLvl, 4) >> 5) & 1, 1u);
}

TEST_F(PchSmiTest, AlternateGpiStatusIsWriteOneToClear) {
  Route(3, 1);
  b.IoWrite(pm() + pchsmi::kAltGpSmiEn, 2, 1u << 3);
  b.SetGpiInput(3, true);
  ASSERT_EQ(smis.size(), 1u);
  EXPECT_EQ(b.IoRead(pm() + pchsmi::kAltGpSmiSts, 2), 1u << 3);
  b.IoWrite(pm() + pchsmi::kAltGpSmiSts, 2, 0);  // writing 0 keeps it
  EXPECT_EQ(b.IoRead(pm() + pchsmi::kAltGpSmiSts, 2), 1u << 3);
  b.IoWrite(pm() + pchsmi::kAltGpSmiSts, 2, 1u << 3);
  EXPECT_EQ(b.IoRead(pm() + pchsmi::kAltGpSmiSts, 2), 0u);
  EXPECT_EQ(SmiSts() & pchsmi::kSmiStsGpi, 0u);
  // A level held does not raise again; the next edge does.
  b.SetGpiInput(3, true);
  EXPECT_EQ(smis.size(), 1u);
  b.SetGpiInput(3, false);
  b.SetGpiInput(3, true);
  EXPECT_EQ(smis.size(), 2u);
}

TEST_F(PchSmiTest, IoTrapLatchesTheCycleAndRaisesAnSmi) {
  IoTrapUnit& trap = b.io_trap();
  trap.Program(1, 0x1800, 16, /*read=*/false, /*write=*/true);
  uint16_t base = 0, length = 0;
  bool r = true, w = false;
  ASSERT_TRUE(trap.Range(1, &base, &length, &r, &w));
  EXPECT_EQ(base, 0x1800u);
  EXPECT_EQ(length, 16u);
  EXPECT_FALSE(r);
  EXPECT_TRUE(w);
  b.IoRead(0x1804, 4);          // a read of a write trap: nothing
  b.IoWrite(0x1810, 1, 0x55);   // outside the range: nothing
  EXPECT_TRUE(smis.empty());
  b.IoWrite(0x1806, 2, 0xBEEF);
  ASSERT_EQ(smis.size(), 1u);
  EXPECT_EQ(smis[0].port, 0x1806u);
  EXPECT_EQ(smis[0].io_width, 2u);
  EXPECT_TRUE(smis[0].io_write);
  EXPECT_EQ(smis[0].io_data, 0xBEEFu);
  const uint64_t rcba = b.lpc().rcba_base();
  EXPECT_EQ(b.MmioRead(rcba + pchsmi::kRcbaIoTrap + pchsmi::kTrsr, 4), 1u << 1);
  const uint64_t cycle = b.MmioRead(rcba + pchsmi::kRcbaIoTrap + pchsmi::kTrcr, 8);
  EXPECT_EQ(cycle & 0xFFFC, 0x1804u);
  EXPECT_EQ((cycle >> 16) & 0xF, 0xCu);  // bytes 2 and 3 of the dword
  EXPECT_EQ((cycle >> 24) & 1, 1u);
  EXPECT_EQ(b.MmioRead(rcba + pchsmi::kRcbaIoTrap + pchsmi::kTwdr, 4), 0xBEEFu);
  EXPECT_NE(SmiSts() & pchsmi::kSmiStsMonitor, 0u);
  b.MmioWrite(rcba + pchsmi::kRcbaIoTrap + pchsmi::kTrsr, 4, 1u << 1);
  EXPECT_EQ(b.MmioRead(rcba + pchsmi::kRcbaIoTrap + pchsmi::kTrsr, 4), 0u);
  EXPECT_EQ(SmiSts() & pchsmi::kSmiStsMonitor, 0u);
  // Read-write trap of one dword.
  trap.Program(0, 0x1900, 4, true, true);
  b.IoRead(0x1902, 1);
  ASSERT_EQ(smis.size(), 2u);
  EXPECT_FALSE(smis[1].io_write);
  trap.Program(0, 0, 0, false, false);
  trap.Program(1, 0, 0, false, false);
  EXPECT_FALSE(trap.armed());
}

TEST_F(PchSmiTest, KeyboardTrapNeedsLegacyUsbEnable) {
  EXPECT_EQ(b.IoRead(0x64, 1), 0xFFu);  // no 8042 on this board
  b.PciWrite(0, 31, 0, pchsmi::kLpcKbTrap, 4, 0xF);
  b.IoRead(0x64, 1);
  EXPECT_TRUE(smis.empty());  // LEGACY_USB_EN clear
  EXPECT_EQ(b.PciRead(0, 31, 0, pchsmi::kLpcKbTrap, 4), 0x40Fu);  // read of 0x64 seen
  b.IoWrite(pm() + pm::kSmiEn, 4, b.IoRead(pm() + pm::kSmiEn, 4) | pchsmi::kSmiEnLegacyUsb);
  b.IoWrite(0x60, 1, 0xED);
  ASSERT_EQ(smis.size(), 1u);
  EXPECT_EQ(smis[0].port, 0x60u);
  EXPECT_EQ(smis[0].io_data, 0xEDu);
  EXPECT_EQ(b.PciRead(0, 31, 0, pchsmi::kLpcKbTrap, 4), 0x60Fu);
  EXPECT_NE(SmiSts() & pchsmi::kSmiStsLegacyUsb, 0u);
  // Writing the status bits back clears them and LEGACY_USB_STS.
  b.PciWrite(0, 31, 0, pchsmi::kLpcKbTrap, 4, 0x60F);
  EXPECT_EQ(b.PciRead(0, 31, 0, pchsmi::kLpcKbTrap, 4), 0xFu);
  EXPECT_EQ(SmiSts() & pchsmi::kSmiStsLegacyUsb, 0u);
  // Other ports and disabled directions are not trapped.
  b.PciWrite(0, 31, 0, pchsmi::kLpcKbTrap, 4, 0x1);  // reads of 0x60 only
  b.IoWrite(0x60, 1, 1);
  b.IoRead(0x61, 1);
  b.IoRead(0x62, 1);
  EXPECT_EQ(smis.size(), 1u);
  b.IoRead(0x60, 1);
  EXPECT_EQ(smis.size(), 2u);
}

TEST_F(PchSmiTest, ChipsetEventsReachSmiStatus) {
  // GPIO unlock: clearing the lockdown enable while set, with SMI_EN bit 27.
  b.PciWrite(0, 31, 0, lpc::kGpioCntl, 1, 0x11);
  b.PciWrite(0, 31, 0, lpc::kGpioCntl, 1, 0x10);
  EXPECT_TRUE(smis.empty());
  EXPECT_NE(SmiSts() & pchsmi::kSmiStsGpioUnlock, 0u);
  b.IoWrite(pm() + pm::kSmiSts, 4, pchsmi::kSmiStsGpioUnlock);
  b.IoWrite(pm() + pm::kSmiEn, 4, b.IoRead(pm() + pm::kSmiEn, 4) | pchsmi::kSmiEnGpioUnlock);
  b.PciWrite(0, 31, 0, lpc::kGpioCntl, 1, 0x11);
  b.PciWrite(0, 31, 0, lpc::kGpioCntl, 1, 0x10);
  ASSERT_EQ(smis.size(), 1u);
  EXPECT_EQ(smis[0].detail, pchsmi::kDetailGpioUnlock);
  // A write to TCO_DAT_IN is the OS's TCO SMI.
  b.IoWrite(pm() + tco::kOffset + tco::kDatIn, 1, 0x5A);
  ASSERT_EQ(smis.size(), 2u);
  EXPECT_NE(b.IoRead(pm() + tco::kOffset + tco::kTco1Sts, 2) & tco::kTco1StsOsTcoSmi, 0u);
  // A PCI Express wake with SCI_EN clear is a PM1 SMI; with it set, an SCI.
  b.pm().PciExpressWake();
  ASSERT_EQ(smis.size(), 3u);
  EXPECT_NE(b.IoRead(pm() + pm::kPm1Sts, 2) & pm::kPm1StsPciExpWake, 0u);
  b.IoWrite(pm() + pm::kPm1Sts, 2, pm::kPm1StsPciExpWake);
  EXPECT_EQ(b.IoRead(pm() + pm::kPm1Sts, 2) & pm::kPm1StsPciExpWake, 0u);
  b.IoWrite(pm() + pm::kPm1Cnt, 4, pm::kPm1CntSciEn);
  b.pm().PciExpressWake();
  EXPECT_EQ(smis.size(), 3u);
}

}  // namespace
}  // namespace board
