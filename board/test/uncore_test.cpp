// Uncore and PCH registers with behaviour: the DMI root-complex block that
// 0:0:0 0x50 places, its channels' negotiation-pending bits clearing a while
// after programming (or never: a hang), the south-complex strap mailbox with
// its busy bit, and the PCH root ports' power-management registers.
#include <gtest/gtest.h>

#include <string>

#include "board/board.h"
#include "board/devices/uncore.h"

namespace board {
namespace {

constexpr uint64_t kDmiBase = 0xFED18000;
constexpr uint8_t kUncore0 = 0x7F;

TEST(DmiBlock, AppearsAtTheBaseWhileEnabledAndLeavesOnReset) {
  Board b;
  EXPECT_EQ(b.MmioRead(kDmiBase + uncore::kDmiVcControl[0], 4), 0xFFFFFFFFu);  // nothing there yet
  b.PciWrite(0, 0, 0, uncore::kDmiBar, 4, kDmiBase);  // base without enable
  EXPECT_EQ(b.MmioRead(kDmiBase + uncore::kDmiVcControl[0], 4), 0xFFFFFFFFu);
  b.PciWrite(0, 0, 0, uncore::kDmiBar, 4, kDmiBase | uncore::kDmiBarEnable);
  EXPECT_EQ(b.PciRead(0, 0, 0, uncore::kDmiBar, 4), kDmiBase | 1);
  EXPECT_EQ(b.MmioRead(kDmiBase + uncore::kDmiVcControl[0], 4), uncore::kDmiVcEnable | 0xFFu);  // VC0, every TC
  b.MmioWrite(kDmiBase + uncore::kDmiPortVcCap1, 1, 0xFF);
  EXPECT_EQ(b.MmioRead(kDmiBase + uncore::kDmiPortVcCap1, 1), 0x07u);
  // Cleared again (as the set-up does when done): the block goes away.
  b.PciWrite(0, 0, 0, uncore::kDmiBar, 4, 0);
  EXPECT_EQ(b.MmioRead(kDmiBase + uncore::kDmiPortVcCap1, 1), 0xFFu);
  b.PciWrite(0, 0, 0, uncore::kDmiBar, 4, kDmiBase | 1);
  EXPECT_EQ(b.MmioRead(kDmiBase + uncore::kDmiPortVcCap1, 1), 0x07u);  // the block kept its registers
  b.Reset(ResetKind::kWarm);
  EXPECT_EQ(b.PciRead(0, 0, 0, uncore::kDmiBar, 4), 0u);
  EXPECT_EQ(b.MmioRead(kDmiBase + uncore::kDmiPortVcCap1, 1), 0xFFu);
  // The standard capability list starts past the register.
  EXPECT_EQ(b.PciRead(0, 0, 0, 0x34, 1), 0x90u);
}

struct ChannelCase {
  const char* name;
  unsigned vc;
};
class DmiNegotiation : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(DmiNegotiation, PendingClearsAWhileAfterTheChannelIsEnabled) {
  Board b;
  const unsigned vc = GetParam().vc;
  b.PciWrite(0, 0, 0, uncore::kDmiBar, 4, kDmiBase | 1);
  const uint64_t control = kDmiBase + uncore::kDmiVcControl[vc], status = kDmiBase + uncore::kDmiVcStatus[vc];
  EXPECT_EQ(b.MmioRead(status, 2) & uncore::kDmiVcNegotiationPending, 0u);
  // Channel id 1, TC1, enabled: negotiation pending until the link partner agrees.
  b.MmioWrite(control, 4, uncore::kDmiVcEnable | (1u << 24) | 0x02);
  EXPECT_EQ(b.MmioRead(control, 4), uncore::kDmiVcEnable | (1u << 24) | 0x02);
  EXPECT_NE(b.MmioRead(status, 2) & uncore::kDmiVcNegotiationPending, 0u);
  const PhaseOutcome waited = b.RunPhase([&] {
    while (b.MmioRead(status, 2) & uncore::kDmiVcNegotiationPending) {
      b.AdvanceTime(1000);
    }
  });
  EXPECT_TRUE(waited.completed()) << waited.message;
  // The other channels were not touched.
  for (unsigned other = 0; other < 4; ++other) {
    if (other == vc) continue;
    EXPECT_EQ(b.MmioRead(kDmiBase + uncore::kDmiVcStatus[other], 2), 0u) << other;
  }
  // A channel that never negotiates: the unbounded wait ends as a hang.
  b.pci_topology().dmi().block().set_stuck(vc, true);
  b.MmioWrite(control, 4, uncore::kDmiVcEnable | (1u << 24) | 0x02);
  const PhaseOutcome out = b.RunPhase([&] {
    while (b.MmioRead(status, 2) & uncore::kDmiVcNegotiationPending) {
    }
  });
  EXPECT_EQ(out.kind, PhaseOutcome::Kind::kHang) << out.message;
}

INSTANTIATE_TEST_SUITE_P(Channels, DmiNegotiation,
                         ::testing::Values(ChannelCase{"Vc0", 0}, ChannelCase{"Vc1", 1}, ChannelCase{"Vcp", 2},
                                           ChannelCase{"Vcm", 3}),
                         [](const ::testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

// The mailbox as the LAN strap override drives it.
uint32_t Mailbox(Board& b, uint8_t bus, uint32_t command, uint32_t data) {
  while (b.PciRead(bus, uncore::kScDev, uncore::kScFn, uncore::kScMailboxCommand, 4) & uncore::kScMailboxBusy) {
  }
  b.PciWrite(bus, uncore::kScDev, uncore::kScFn, uncore::kScMailboxData, 4, data);
  b.PciWrite(bus, uncore::kScDev, uncore::kScFn, uncore::kScMailboxCommand, 4, command | uncore::kScMailboxBusy);
  uint32_t value = 0;
  while ((value = static_cast<uint32_t>(b.PciRead(bus, uncore::kScDev, uncore::kScFn, uncore::kScMailboxCommand, 4))) &
         uncore::kScMailboxBusy) {
  }
  return value;
}

TEST(ScStrapMailbox, ReadsAndWritesTheStrapWordWhichTheNextResetLatches) {
  Board b;
  ScStrapMailbox& mailbox = b.pci_topology().strap_mailbox(0);
  mailbox.set_strap_word(0x1);  // LAN port select 0 set
  PhaseOutcome out = b.RunPhase([&] {
    EXPECT_EQ(Mailbox(b, kUncore0, uncore::kScStrapRead, 0), 0u);
    EXPECT_EQ(b.PciRead(kUncore0, uncore::kScDev, uncore::kScFn, uncore::kScMailboxData, 4), 0x1u);
    EXPECT_EQ(Mailbox(b, kUncore0, uncore::kScStrapWrite, 0x2), 0u);
  });
  ASSERT_TRUE(out.completed()) << out.message;
  EXPECT_EQ(mailbox.strap_word(), 0x2u);
  EXPECT_EQ(mailbox.latched_word(), 0x1u);  // not before a reset
  EXPECT_EQ(b.pci_topology().strap_mailbox(1).strap_word(), 0u);  // the other socket's is its own
  b.Reset(ResetKind::kWarm);
  EXPECT_EQ(mailbox.latched_word(), 0x2u);
  out = b.RunPhase([&] {
    EXPECT_EQ(Mailbox(b, kUncore0, uncore::kScStrapRead, 0), 0u);
    EXPECT_EQ(b.PciRead(kUncore0, uncore::kScDev, uncore::kScFn, uncore::kScMailboxData, 4), 0x2u);
    // An unknown command completes with an error and changes nothing.
    EXPECT_EQ(Mailbox(b, kUncore0, 0x42, 0x5), uncore::kScMailboxUnknownCommand);
  });
  ASSERT_TRUE(out.completed()) << out.message;
  EXPECT_EQ(mailbox.strap_word(), 0x2u);
}

TEST(ScStrapMailbox, BusyTakesAWhileIgnoresWritesAndAStuckMailboxHangsTheWaiter) {
  Board b;
  const uint16_t cmd = uncore::kScMailboxCommand;
  b.PciWrite(kUncore0, uncore::kScDev, uncore::kScFn, cmd, 4, uncore::kScStrapRead | uncore::kScMailboxBusy);
  b.PciWrite(kUncore0, uncore::kScDev, uncore::kScFn, cmd, 4, uncore::kScStrapWrite | uncore::kScMailboxBusy);
  EXPECT_EQ(b.PciRead(kUncore0, uncore::kScDev, uncore::kScFn, cmd, 4), uncore::kScStrapRead | uncore::kScMailboxBusy);
  b.AdvanceTime(uncore::kScMailboxNs);
  EXPECT_EQ(b.PciRead(kUncore0, uncore::kScDev, uncore::kScFn, cmd, 4), 0u);
  EXPECT_EQ(b.pci_topology().strap_mailbox(0).commands(), 1u);
  // A write without the busy bit is only stored.
  b.PciWrite(kUncore0, uncore::kScDev, uncore::kScFn, cmd, 4, uncore::kScStrapWrite);
  EXPECT_EQ(b.pci_topology().strap_mailbox(0).commands(), 1u);
  b.pci_topology().strap_mailbox(0).set_stuck(true);
  const PhaseOutcome out = b.RunPhase([&] { Mailbox(b, kUncore0, uncore::kScStrapRead, 0); });
  EXPECT_EQ(out.kind, PhaseOutcome::Kind::kHang) << out.message;
}

TEST(PchRootPorts, PowerManagementRegistersHoldWhatIsWrittenUntilReset) {
  Board b;
  const uint16_t regs[] = {pcie::kPchRpEoi, pcie::kPchRpAspmOptions, pcie::kPchRpLtrValue, pcie::kPchRpLtrEnable};
  for (uint8_t fn = 0; fn < 8; ++fn) {
    SCOPED_TRACE(static_cast<int>(fn));
    for (uint16_t reg : regs) {
      const unsigned width = reg == pcie::kPchRpEoi ? 1 : 4;
      const uint32_t value = reg == pcie::kPchRpEoi ? 0x1A : 0x88031000u + fn;
      EXPECT_EQ(b.PciRead(0, 28, fn, reg, width), 0u);
      b.PciWrite(0, 28, fn, reg, width, value);
      EXPECT_EQ(b.PciRead(0, 28, fn, reg, width), value) << reg;
    }
  }
  b.Reset(ResetKind::kWarm);
  for (uint16_t reg : regs) EXPECT_EQ(b.PciRead(0, 28, 3, reg, 4) & (reg == pcie::kPchRpEoi ? 0xFF : ~0u), 0u) << reg;
}

struct SeriesCase {
  const char* name;
  uint16_t lpc_id;
  bool low_power;
};
class ClkreqPins : public ::testing::TestWithParam<SeriesCase> {};

TEST_P(ClkreqPins, PinConfigurationDwordsOnlyOnTheLowPowerSeries) {
  BoardConfig config;
  config.lpc_device_id = GetParam().lpc_id;
  Board b(config);
  ASSERT_EQ(b.low_power_pch(), GetParam().low_power);
  const uint16_t gpio = b.lpc().gpio_base();
  for (unsigned port = 0; port < 8; ++port) {
    SCOPED_TRACE(port);
    const uint16_t pin = static_cast<uint16_t>(gpio + pchsmi::kGpioPinConfig + 8 * (pchsmi::kClkreqGpio0 + port));
    if (!GetParam().low_power) {
      EXPECT_EQ(b.IoRead(pin, 4), 0xFFFFFFFFu);  // nothing decodes there
      continue;
    }
    EXPECT_EQ(b.IoRead(pin, 4) & 1, 0u);  // native CLKREQ# after reset
    b.IoWrite(pin, 4, port & 1);          // odd ports: the pin becomes a GPIO
    EXPECT_EQ(b.IoRead(pin, 4), port & 1);
  }
  // The classic registers stay where they were.
  b.IoWrite(gpio + pchsmi::kGpiInv, 4, 0x40);
  EXPECT_EQ(b.IoRead(gpio + pchsmi::kGpiInv, 4), 0x40u);
  b.Reset(ResetKind::kCold);
  if (GetParam().low_power) {
    EXPECT_EQ(b.IoRead(gpio + pchsmi::kGpioPinConfig + 8 * 19, 4), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Series, ClkreqPins,
                         ::testing::Values(SeriesCase{"ServerSeries", 0x8C54, false},
                                           SeriesCase{"LowPowerSeries", 0x9C43, true}),
                         [](const ::testing::TestParamInfo<SeriesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace board
