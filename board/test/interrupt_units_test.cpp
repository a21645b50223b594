// The interrupt and remapping units of the board: the HPET window placed by
// HPTC, the PCH and IIO I/O APICs, and the VT-d units with their
// invalidation queues, driven the way the remapping set-up drives them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"

namespace board {
namespace {

constexpr uint64_t kHptc = lpc::kDefaultRcba + kRcbaHptc;

struct HptcCase {
  const char* name;
  uint32_t hptc;
  uint64_t base;  // 0: no window
};

class HptcTable : public ::testing::TestWithParam<HptcCase> {};

TEST_P(HptcTable, PlacesAndEnablesTheHpetWindow) {
  const HptcCase& c = GetParam();
  Board b;
  EXPECT_EQ(b.hpet_base(), 0u);  // off after a reset
  b.MmioWrite(kHptc, 4, c.hptc);
  EXPECT_EQ(b.MmioRead(kHptc, 4), c.hptc & 0x83u);
  EXPECT_EQ(b.hpet_base(), c.base);
  for (uint64_t at = kHpetBase; at < kHpetBase + 0x4000; at += 0x1000) {
    SCOPED_TRACE(at);
    const uint64_t caps = b.MmioRead(at + Hpet::kCapabilities, 8);
    EXPECT_EQ(caps >> 32, at == c.base ? 69841279u : 0xFFFFFFFFu);
  }
  if (c.base == 0) return;
  // The counter runs at the placed window once started there.
  b.MmioWrite(c.base + Hpet::kConfig, 4, 1);
  b.AdvanceTime(kNsPerMs);
  EXPECT_GT(b.MmioRead(c.base + Hpet::kMainCounter, 4), 14000u);
  // A reset switches the decode off again.
  b.Reset(ResetKind::kCold);
  EXPECT_EQ(b.hpet_base(), 0u);
  EXPECT_EQ(b.MmioRead(c.base, 4), 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Hpet, HptcTable,
                         ::testing::Values(HptcCase{"Off", 0x00, 0}, HptcCase{"SelectWithoutEnable", 0x02, 0},
                                           HptcCase{"Window0", 0x80, 0xFED00000}, HptcCase{"Window1", 0x81, 0xFED01000},
                                           HptcCase{"Window2", 0x82, 0xFED02000},
                                           HptcCase{"Window3AndReservedBits", 0xFF, 0xFED03000}),
                         [](const ::testing::TestParamInfo<HptcCase>& info) { return std::string(info.param.name); });

TEST(HpetCapabilities, TimerFieldIsSettable) {
  Board b;
  b.MmioWrite(kHptc, 4, kHptcEnable);
  EXPECT_EQ((b.MmioRead(kHpetBase, 4) >> 8) & 0x1F, 7u);
  b.hpet().set_timer_field(31);
  EXPECT_EQ((b.MmioRead(kHpetBase, 4) >> 8) & 0x1F, 31u);
  b.MmioWrite(kHpetBase, 4, 0);  // read-only
  EXPECT_EQ((b.MmioRead(kHpetBase, 4) >> 8) & 0x1F, 31u);
}

// ---- I/O APICs ------------------------------------------------------------------------------

uint32_t ApicRead(Board& b, uint64_t base, uint8_t index) {
  b.MmioWrite(base + ioapic::kIndex, 4, index);
  return static_cast<uint32_t>(b.MmioRead(base + ioapic::kData, 4));
}
void ApicWrite(Board& b, uint64_t base, uint8_t index, uint32_t value) {
  b.MmioWrite(base + ioapic::kIndex, 4, index);
  b.MmioWrite(base + ioapic::kData, 4, value);
}

TEST(IoApics, PchWindowFollowsOicAndEachUnitKeepsItsOwnRegisters) {
  Board b;
  const uint64_t pch = 0xFEC00000 + 0x1000ULL * (b.MmioRead(lpc::kDefaultRcba + ioapic::kRcbaOic, 2) & 0xFF);
  EXPECT_EQ(pch, 0xFEC00000u);
  EXPECT_EQ(b.pch_ioapic_base(), pch);
  EXPECT_EQ(ApicRead(b, pch, ioapic::kRegVersion), 0x00170020u);  // 24 entries
  // Identifier bits 27:24; version read-only.
  ApicWrite(b, pch, ioapic::kRegId, 0xFF000000);
  EXPECT_EQ(ApicRead(b, pch, ioapic::kRegId), 0x0F000000u);
  ApicWrite(b, pch, ioapic::kRegVersion, 0);
  EXPECT_EQ(ApicRead(b, pch, ioapic::kRegVersion), 0x00170020u);
  // Entries start masked; delivery status and remote IRR are read-only.
  EXPECT_EQ(ApicRead(b, pch, 0x3E), 1u << 16);
  ApicWrite(b, pch, 0x3E, ApicRead(b, pch, 0x3E) | 0x5700);
  EXPECT_EQ(ApicRead(b, pch, 0x3E), (1u << 16) | 0x0700);
  ApicWrite(b, pch, 0x3E, ApicRead(b, pch, 0x3E) & ~0x700u);  // the chipset set-up's step
  EXPECT_EQ(ApicRead(b, pch, 0x3E), 1u << 16);
  ApicWrite(b, pch, 0x11, 0x10000);  // remappable format, handle 0
  EXPECT_EQ(b.pch_ioapic().RedirectionEntry(0), 0x0001000000010000ULL);
  // The IIO I/O APICs: their own identifiers, unaffected by the PCH one.
  ASSERT_EQ(b.socket_count(), 2u);
  for (unsigned s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const uint64_t base = ioapic::SocketBase(s);
    ApicWrite(b, base, ioapic::kRegId, (9u + s) << 24);
    ApicWrite(b, base, ioapic::kRegBootConfig, 1);
    EXPECT_EQ(ApicRead(b, base, ioapic::kRegId) >> 24, 9u + s);
    EXPECT_EQ(ApicRead(b, base, ioapic::kRegBootConfig), 1u);
    EXPECT_EQ(b.socket_ioapic(s).RedirectionEntry(0), 1u << 16);
  }
  EXPECT_EQ(ApicRead(b, pch, ioapic::kRegId), 0x0F000000u);
  // OIC moves the PCH window; a move onto an IIO I/O APIC is a fault.
  b.MmioWrite(lpc::kDefaultRcba + ioapic::kRcbaOic, 2, 0x104);
  EXPECT_EQ(b.pch_ioapic_base(), 0xFEC04000u);
  EXPECT_EQ(ApicRead(b, 0xFEC04000, ioapic::kRegId), 0x0F000000u);
  EXPECT_EQ(b.MmioRead(0xFEC00000, 4), 0xFFFFFFFFu);
  PhaseOutcome out = b.RunPhase([&] { b.MmioWrite(lpc::kDefaultRcba + ioapic::kRcbaOic, 2, 0x101); });
  EXPECT_EQ(out.kind, PhaseOutcome::Kind::kFault);
  EXPECT_NE(out.message.find("IIO I/O APIC 0"), std::string::npos) << out.message;
  // A reset brings back power-on values.
  b.Reset(ResetKind::kCold);
  EXPECT_EQ(b.pch_ioapic_base(), 0xFEC00000u);
  EXPECT_EQ(ApicRead(b, 0xFEC00000, ioapic::kRegId), 0u);
  EXPECT_EQ(ApicRead(b, ioapic::SocketBase(1), ioapic::kRegId), 0u);
}

// ---- VT-d --------------------------------------------------------------------------------

constexpr uint64_t kIrt = 0x300000;         // interrupt remapping table
constexpr uint64_t kQueues = 0x200000;      // one page per unit
constexpr uint64_t kStatusWords = 0x310000; // one dword per unit

// Polls GSTS for `bit` at most 4096 times; a unit that never answers halts
// in a dead loop, as the remapping set-up does.
void WaitStatus(const HOST_BRIDGE* bridge, uint64_t bar, uint32_t bit) {
  for (int i = 0; i < 4096; ++i) {
    if (bridge->MmioRead(bar + vtd::kGsts, 4) & bit) return;
  }
  bridge->DeadLoop("VT-d unit does not acknowledge the command");
}

// The interrupt-remapping enable sequence over the given units.
void EnableInterruptRemapping(Board& b, const std::vector<uint64_t>& bars) {
  const HOST_BRIDGE* bridge = b.host_bridge();
  auto* irt = static_cast<uint64_t*>(b.PhysicalToPointer(kIrt, 24 * 16));
  std::memset(irt, 0, 24 * 16);
  irt[0] = 0xE3;
  for (size_t u = 0; u < bars.size(); ++u) {
    const uint64_t queue = kQueues + 0x1000 * u;
    const uint64_t status = kStatusWords + 4 * u;
    auto* q = static_cast<uint64_t*>(b.PhysicalToPointer(queue, 0x1000));
    q[0] = 0x4;  // interrupt entry cache, global
    q[1] = 0;
    q[2] = 0x100000065ULL;  // wait: status write of 1, fence
    q[3] = status;
    *static_cast<uint32_t*>(b.PhysicalToPointer(status, 4)) = 0;
    bridge->MmioWrite(bars[u] + vtd::kIrta, 8, kIrt | 0x807);
    bridge->MmioWrite(bars[u] + vtd::kGcmd, 4, bridge->MmioRead(bars[u] + vtd::kGsts, 4) | vtd::kSirtp);
    WaitStatus(bridge, bars[u], vtd::kSirtp);
    bridge->MmioWrite(bars[u] + vtd::kIqa, 8, queue);
  }
  for (uint64_t bar : bars) {
    bridge->MmioWrite(bar + vtd::kGcmd, 4, bridge->MmioRead(bar + vtd::kGsts, 4) | vtd::kQie);
    WaitStatus(bridge, bar, vtd::kQie);
    bridge->MmioWrite(bar + vtd::kIqt, 8, 0x20);
  }
  for (size_t u = 0; u < bars.size(); ++u) {
    const auto* status = static_cast<volatile uint32_t*>(b.PhysicalToPointer(kStatusWords + 4 * u, 4));
    int polls = 0;
    while ((*status & 1) == 0) {
      if (++polls > 4096) bridge->DeadLoop("VT-d invalidation wait never completes");
      bridge->Stall(1000);
    }
    bridge->MmioWrite(bars[u] + vtd::kGcmd, 4, bridge->MmioRead(bars[u] + vtd::kGsts, 4) | vtd::kIre);
    WaitStatus(bridge, bars[u], vtd::kIre);
  }
}

TEST(VtdUnits, RegistersAndCapabilities) {
  Board b;
  for (unsigned s = 0; s < 2; ++s) {
    for (unsigned e = 0; e < 2; ++e) {
      SCOPED_TRACE(std::to_string(s) + "/" + std::to_string(e));
      const uint64_t bar = vtd::SocketBar(s) + e * vtd::kSecondEngine;
      EXPECT_EQ(b.MmioRead(bar + vtd::kVer, 4), 0x10u);
      const uint64_t ecap = b.MmioRead(bar + vtd::kEcap, 8);
      EXPECT_NE(ecap & vtd::kEcapIr, 0u);
      EXPECT_NE(ecap & vtd::kEcapQi, 0u);
      EXPECT_NE(ecap & vtd::kEcapDeviceTlb, 0u);
      EXPECT_EQ((b.MmioRead(bar + vtd::kCap, 8) >> 16) & 0x3F, 47u);  // 48-bit addresses
      b.MmioWrite(bar + vtd::kEcap, 8, 0);
      EXPECT_EQ(b.MmioRead(bar + vtd::kEcap, 8), ecap);
      EXPECT_NE(b.mmio().RangeName(bar).find("VT-d " + std::to_string(s)), std::string::npos);
    }
  }
  EXPECT_NE(vtd::SocketBar(0), vtd::SocketBar(1));
}

TEST(VtdUnits, CommandsAreAcknowledgedAfterADelay) {
  Board b;
  VtdUnit& unit = b.vtd(0);
  const uint64_t bar = vtd::SocketBar(0);
  b.MmioWrite(bar + vtd::kGcmd, 4, vtd::kQie);
  EXPECT_EQ(b.MmioRead(bar + vtd::kGcmd, 4), 0u);  // write-only
  EXPECT_EQ(unit.status() & vtd::kQie, 0u);
  b.AdvanceTime(vtd::kAckDelayNs);
  EXPECT_EQ(unit.status(), vtd::kQie);
  // A one-shot command clears its status at once and sets it when done.
  b.MmioWrite(bar + vtd::kIrta, 8, kIrt | 0x80F);
  b.MmioWrite(bar + vtd::kGcmd, 4, vtd::kQie | vtd::kSirtp);
  EXPECT_EQ(unit.status(), vtd::kQie);
  b.AdvanceTime(vtd::kAckDelayNs);
  EXPECT_EQ(unit.status(), vtd::kQie | vtd::kSirtp);
  EXPECT_EQ(unit.latched_irta(), kIrt | 0x80F);
  // Clearing a persistent enable turns it off; the queue head goes back to 0.
  b.MmioWrite(bar + vtd::kGcmd, 4, 0);
  b.AdvanceTime(vtd::kAckDelayNs);
  EXPECT_EQ(unit.status() & vtd::kQie, 0u);
  EXPECT_EQ(b.MmioRead(bar + vtd::kIqh, 8), 0u);
}

TEST(VtdUnits, EnableSequenceLandsTheStatusWordsOnEveryUnit) {
  Board b;
  const std::vector<uint64_t> bars = {vtd::SocketBar(0), vtd::SocketBar(1), vtd::SocketBar(1) + vtd::kSecondEngine};
  PhaseOutcome out = b.RunPhase([&] { EnableInterruptRemapping(b, bars); });
  ASSERT_TRUE(out.completed()) << out.message;
  const VtdUnit* units[] = {&b.vtd(0), &b.vtd(1), &b.vtd(1, 1)};
  for (size_t u = 0; u < bars.size(); ++u) {
    SCOPED_TRACE(u);
    EXPECT_EQ(*static_cast<uint32_t*>(b.PhysicalToPointer(kStatusWords + 4 * u, 4)), 1u);
    EXPECT_EQ(b.MmioRead(bars[u] + vtd::kGsts, 4) & (vtd::kSirtp | vtd::kQie | vtd::kIre),
              vtd::kSirtp | vtd::kQie | vtd::kIre);
    EXPECT_EQ(b.MmioRead(bars[u] + vtd::kIqh, 8), 0x20u);  // both descriptors consumed
    EXPECT_EQ(units[u]->latched_irta(), kIrt | 0x807);
    ASSERT_EQ(units[u]->played().size(), 2u);
    EXPECT_EQ(units[u]->played()[0].type(), vtd::kDescInterruptEntryCache);
    EXPECT_EQ(units[u]->played()[1].type(), vtd::kDescWait);
    EXPECT_TRUE(units[u]->queue_error().empty());
  }
  EXPECT_TRUE(b.vtd(0, 1).played().empty());  // untouched engine
}

TEST(VtdUnits, SilentUnitIsReportedAsAHang) {
  Board b;
  b.vtd(1).set_silent(true);
  PhaseOutcome out = b.RunPhase([&] { EnableInterruptRemapping(b, {vtd::SocketBar(0), vtd::SocketBar(1)}); });
  ASSERT_EQ(out.kind, PhaseOutcome::Kind::kHang) << out.message;
  EXPECT_NE(out.message.find("does not acknowledge"), std::string::npos) << out.message;
  EXPECT_EQ(b.MmioRead(vtd::SocketBar(1) + vtd::kGsts, 4), 0u);
  EXPECT_NE(b.MmioRead(vtd::SocketBar(0) + vtd::kGsts, 4) & vtd::kSirtp, 0u);
}

struct QueueFaultCase {
  const char* name;
  uint64_t low, high;
  const char* reason;
};

class QueueFaults : public ::testing::TestWithParam<QueueFaultCase> {};

TEST_P(QueueFaults, StopTheQueueWithTheQueueError) {
  const QueueFaultCase& c = GetParam();
  Board b;
  const uint64_t bar = vtd::SocketBar(0);
  auto* q = static_cast<uint64_t*>(b.PhysicalToPointer(kQueues, 0x1000));
  q[0] = 0x4;
  q[1] = 0;
  q[2] = c.low;
  q[3] = c.high;
  q[4] = 0x100000025ULL;  // a wait that must not run after the fault
  q[5] = kStatusWords;
  *static_cast<uint32_t*>(b.PhysicalToPointer(kStatusWords, 4)) = 0;
  b.MmioWrite(bar + vtd::kIqa, 8, kQueues);
  b.MmioWrite(bar + vtd::kGcmd, 4, vtd::kQie);
  b.AdvanceTime(vtd::kAckDelayNs);
  b.MmioWrite(bar + vtd::kIqt, 8, 0x30);
  EXPECT_NE(b.MmioRead(bar + vtd::kFsts, 4) & vtd::kFstsIqe, 0u);
  EXPECT_EQ(b.MmioRead(bar + vtd::kIqh, 8), 0x10u);  // stopped at the bad descriptor
  EXPECT_NE(b.vtd(0).queue_error().find(c.reason), std::string::npos) << b.vtd(0).queue_error();
  EXPECT_EQ(*static_cast<uint32_t*>(b.PhysicalToPointer(kStatusWords, 4)), 0u);
  // Write 1 clears the error.
  b.MmioWrite(bar + vtd::kFsts, 4, vtd::kFstsIqe);
  EXPECT_EQ(b.MmioRead(bar + vtd::kFsts, 4), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Vtd, QueueFaults,
    ::testing::Values(QueueFaultCase{"UnknownType", 0xF, 0, "type 15"},
                      QueueFaultCase{"StatusInSmram", 0x100000025ULL, (1ULL << 30) - 0x1000, "outside SMRAM"},
                      QueueFaultCase{"StatusPastRam", 0x100000025ULL, 0xFED00000, "not in DRAM"}),
    [](const ::testing::TestParamInfo<QueueFaultCase>& info) { return std::string(info.param.name); });

TEST(VtdUnits, WaitWithInterruptFlagSetsCompletionStatus) {
  Board b;
  const uint64_t bar = vtd::SocketBar(0);
  auto* q = static_cast<uint64_t*>(b.PhysicalToPointer(kQueues, 0x1000));
  q[0] = 0x15;  // wait with the interrupt flag, no status write
  q[1] = 0;
  b.MmioWrite(bar + vtd::kIqa, 8, kQueues);
  b.MmioWrite(bar + vtd::kIqt, 8, 0x10);  // written before the queue is on: played when it comes on
  EXPECT_EQ(b.MmioRead(bar + vtd::kIcs, 4), 0u);
  b.MmioWrite(bar + vtd::kGcmd, 4, vtd::kQie);
  b.AdvanceTime(vtd::kAckDelayNs);
  EXPECT_EQ(b.MmioRead(bar + vtd::kIcs, 4), 1u);
  b.MmioWrite(bar + vtd::kIcs, 4, 1);
  EXPECT_EQ(b.MmioRead(bar + vtd::kIcs, 4), 0u);
}

}  // namespace
}  // namespace board
