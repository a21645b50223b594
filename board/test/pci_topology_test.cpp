// The PCI Express tree of each board variant, checked by a walker written
// from the configuration-space layouts: every function reached through the
// bridges' bus numbers, every capability list ends with aligned offsets and
// the IDs the function declared; BAR sizing, link retraining, function-level
// reset and the per-socket SMRAM control against the memory seam.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "board/board.h"

namespace board {
namespace {

// One function the walker reached. The capabilities stay in the order they were linked, which the
// comparison with the declared list depends on.
struct Found {
  uint8_t bus, dev, fn;
  std::vector<DeclaredCapability> caps;  // as walked
  std::string problem;                   // empty when every list ended cleanly
};

// Walks one function's capability lists the way a PCI Express driver does.
void WalkCapabilities(Board& b, Found& f) {
  // Bit 4 of the status register says that a standard list exists; without it the pointer at 0x34
  // is not followed.
  const uint16_t status = static_cast<uint16_t>(b.PciRead(f.bus, f.dev, f.fn, 0x06, 2));
  if (status & 0x10) {
    uint8_t at = static_cast<uint8_t>(b.PciRead(f.bus, f.dev, f.fn, 0x34, 1));
    std::set<uint8_t> seen;
    while (at != 0) {
      // Standard capabilities sit above the 64-byte header on dword boundaries, so 0x42 is refused
      // because 0x42 & 3 is 2. A problem ends the whole walk, and the extended list is then not
      // read.
      if (at < 0x40 || (at & 3) != 0) {
        f.problem = "standard pointer " + std::to_string(at) + " out of place";
        return;
      }
      // An offset met twice means the list points back into itself; without this check the loop
      // would not end.
      if (!seen.insert(at).second) {
        f.problem = "standard list loops";
        return;
      }
      f.caps.push_back(DeclaredCapability{false, static_cast<uint16_t>(b.PciRead(f.bus, f.dev, f.fn, at, 1)), at});
      at = static_cast<uint8_t>(b.PciRead(f.bus, f.dev, f.fn, at + 1, 1));
    }
  }
  uint32_t header = static_cast<uint32_t>(b.PciRead(f.bus, f.dev, f.fn, 0x100, 4));
  // Zero or all ones at 0x100 means there is no extended list, which is a normal end and not a
  // problem.
  if (header == 0 || header == 0xFFFFFFFF) return;
  uint16_t at = 0x100;
  std::set<uint16_t> seen;
  for (;;) {
    if (!seen.insert(at).second) {
      f.problem = "extended list loops";
      return;
    }
    f.caps.push_back(DeclaredCapability{true, static_cast<uint16_t>(header & 0xFFFF), at});
    // The header holds the ID in bits 0 to 15 and the next offset in bits 20 to 31: 0x14010001
    // gives ID 1 and next 0x140. A next offset of 0 ends the list.
    const uint16_t next = static_cast<uint16_t>(header >> 20);
    if (next == 0) return;
    if (next < 0x100 || (next & 3) != 0) {
      f.problem = "extended pointer " + std::to_string(next) + " out of place";
      return;
    }
    at = next;
    header = static_cast<uint32_t>(b.PciRead(f.bus, f.dev, f.fn, at, 4));
  }
}

// Depth-first from bus 0 through every bridge's secondary bus.
void WalkBus(Board& b, uint8_t bus, std::vector<Found>& out, int depth) {
  // A fatal assertion returns from the current function only and needs it to return void, so the
  // results go out through a parameter.
  ASSERT_LT(depth, 8) << "bridges nest too deep";
  for (uint8_t dev = 0; dev < 32; ++dev) {
    for (uint8_t fn = 0; fn < 8; ++fn) {
      // A vendor ID of 0xFFFF means nothing answers. Without function 0 the device is absent, but
      // gaps among functions 1 to 7 are allowed, so those are skipped one at a time.
      if (b.PciRead(bus, dev, fn, 0x00, 2) == 0xFFFF) {
        if (fn == 0) break;
        continue;
      }
      Found f{bus, dev, fn, {}, {}};
      WalkCapabilities(b, f);
      out.push_back(f);
      const uint8_t type = static_cast<uint8_t>(b.PciRead(bus, dev, fn, 0x0E, 1));
      // Bit 7 is the multi-function flag, so it is masked off before the layout is compared: 0x81
      // is a bridge too.
      if ((type & 0x7F) == 1) {
        const uint8_t secondary = static_cast<uint8_t>(b.PciRead(bus, dev, fn, 0x19, 1));
        const uint8_t subordinate = static_cast<uint8_t>(b.PciRead(bus, dev, fn, 0x1A, 1));
        // The secondary bus must be higher than the current one, so bus numbers rise on the way
        // down and the recursion cannot return to a bus above it. A bridge whose bus numbers are
        // still 0 is not followed.
        if (secondary > bus && secondary <= subordinate) WalkBus(b, secondary, out, depth + 1);
      }
      // Tested after the descent, so a single-function bridge is still followed. With the flag
      // clear on function 0, functions 1 to 7 are not probed.
      if (fn == 0 && (type & 0x80) == 0) break;
    }
  }
}

// Starts again at depth 0 on the first bus of each socket, since one socket's root bus is not
// looked for behind another's bridges.
std::vector<Found> WalkTree(Board& b) {
  std::vector<Found> all;
  for (unsigned s = 0; s < b.socket_count(); ++s) WalkBus(b, pcie::SocketFirstBus(s), all, 0);
  return all;
}

struct VariantCase {
  const char* name;
  int variant;
  // Network functions expected besides the PCH's own, which the test adds.
  size_t nics;
};

class TreePerVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(TreePerVariant, WalkerReachesEveryFunctionAndEveryListEndsAsDeclared) {
  BoardConfig config;
  config.variant = GetParam().variant;
  Board b(config);
  const std::vector<Found> found = WalkTree(b);
  std::set<std::string> reached;
  size_t nics = 0;
  for (const Found& f : found) {
    const std::string where = std::to_string(f.bus) + ":" + std::to_string(f.dev) + ":" + std::to_string(f.fn);
    SCOPED_TRACE(where);
    reached.insert(where);
    EXPECT_TRUE(f.problem.empty()) << f.problem;
    // Offset 0x0B is the base class, and 0x02 stands for network controllers.
    if (b.PciRead(f.bus, f.dev, f.fn, 0x0B, 1) == 0x02) ++nics;
    const PciDevice* d = b.pci_topology().Find(f.bus, f.dev, f.fn);
    if (d == nullptr) continue;  // LPC, SMBus, HECI: no lists declared
    // Fatal on a mismatch, because the loop below indexes both lists by the same position.
    ASSERT_EQ(f.caps.size(), d->declared().size());
    for (size_t i = 0; i < f.caps.size(); ++i) {
      EXPECT_EQ(f.caps[i].extended, d->declared()[i].extended) << i;
      EXPECT_EQ(f.caps[i].id, d->declared()[i].id) << i;
      EXPECT_EQ(f.caps[i].offset, d->declared()[i].offset) << i;
    }
    // Bridges carry the subsystem-ID capability and PCI Express ports their type.
    if (d->is_bridge()) {
      bool subsystem = false;
      for (const DeclaredCapability& c : f.caps) subsystem |= !c.extended && c.id == pcie::kCapSubsystem;
      EXPECT_TRUE(subsystem);
    }
  }
  // The opposite direction: the loop above checks what was reached, this one that no device in the
  // topology was missed, for example behind a bridge with wrong bus numbers.
  for (const PciDevice* d : b.pci_topology().devices()) {
    EXPECT_TRUE(reached.count(std::to_string(d->bus()) + ":" + std::to_string(d->dev()) + ":" + std::to_string(d->fn())))
        << d->name() << " is not reachable through the bridges";
  }
  EXPECT_EQ(nics, GetParam().nics + 1);  // the PCH GbE as well
  // Bus 0 PCH functions with their classes.
  struct Expect {
    uint8_t dev, fn;
    uint32_t class_code;
  } const pch[] = {{20, 0, 0x0C0330}, {26, 0, 0x0C0320}, {29, 0, 0x0C0320}, {25, 0, 0x020000},
                   {27, 0, 0x040300}, {28, 7, 0x060400}, {31, 2, 0x010601}, {31, 0, 0x060100}};
  for (const Expect& e : pch) {
    // The dword at 0x08 has the revision in its low byte; the shift leaves the 24-bit class code,
    // such as 0x0C0330 for an xHCI controller.
    EXPECT_EQ(b.PciRead(0, e.dev, e.fn, 0x08, 4) >> 8, e.class_code) << int(e.dev) << "." << int(e.fn);
  }
}

INSTANTIATE_TEST_SUITE_P(Board, TreePerVariant,
                         ::testing::Values(VariantCase{"Variant1", 1, 1}, VariantCase{"Variant2", 2, 2}),
                         [](const ::testing::TestParamInfo<VariantCase>& info) { return std::string(info.param.name); });

struct BarCase {
  const char* name;
  uint8_t bus, dev, fn;
  uint16_t reg;
  uint32_t all_ones;  // what reads back after writing all-ones
  // Zero means the next dword is not part of this BAR, and the test leaves it alone.
  uint32_t upper;     // the upper dword of a 64-bit BAR after all-ones
};

class BarSizing : public ::testing::TestWithParam<BarCase> {};

TEST_P(BarSizing, AllOnesReadsBackTheSize) {
  const BarCase& c = GetParam();
  Board b;
  // Address bits below the BAR's size stay 0 after all ones are written. For 0xFFF00004, dropping
  // the four flag bits leaves 0xFFF00000, which is 1 MiB; the 4 marks a 64-bit memory BAR. For the
  // I/O value 0xFFF9, dropping the two flag bits leaves 0xFFF8, which is 8 bytes.
  b.PciWrite(c.bus, c.dev, c.fn, c.reg, 4, 0xFFFFFFFF);
  EXPECT_EQ(b.PciRead(c.bus, c.dev, c.fn, c.reg, 4), c.all_ones);
  if (c.upper != 0) {
    b.PciWrite(c.bus, c.dev, c.fn, c.reg + 4, 4, 0xFFFFFFFF);
    EXPECT_EQ(b.PciRead(c.bus, c.dev, c.fn, c.reg + 4, 4), c.upper);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Board, BarSizing,
    ::testing::Values(BarCase{"Nic64BitOneMiB", 3, 0, 0, 0x10, 0xFFF00004, 0xFFFFFFFF},
                      BarCase{"NicIoBar", 3, 0, 0, 0x18, 0x0000FFE1, 0},
                      BarCase{"NicRomTwoImages", 3, 0, 0, 0x30, 0xFFFFF001, 0},
                      BarCase{"UartIoEightBytes", 5, 0, 0, 0x10, 0x0000FFF9, 0},
                      BarCase{"UnusedBarReadsZero", 5, 0, 0, 0x20, 0, 0},
                      BarCase{"SataAhci", 0, 31, 2, 0x24, 0xFFFFF800, 0}),
    [](const ::testing::TestParamInfo<BarCase>& info) { return std::string(info.param.name); });

TEST(PciTree, OptionRomCarriesUndiAndARevisionThreeDataStructure) {
  Board b;
  const PciDevice* nic = b.pci_topology().Find(3, 0, 0);
  ASSERT_NE(nic, nullptr);
  const std::vector<uint8_t>& rom = nic->rom();
  ASSERT_GE(rom.size(), 0x1000u);
  size_t image = 0;
  int images = 0;
  for (;;) {
    // Counts the image and bounds the loop, so a chain without a last-image mark fails at the
    // fourth instead of running on.
    ASSERT_LT(++images, 4);
    ASSERT_EQ(rom[image], 0x55);
    ASSERT_EQ(rom[image + 1], 0xAA);
    // The 16-bit little-endian pointer at 0x18 counts from the start of this image, not of the
    // whole ROM.
    const size_t pcir = image + (rom[image + 0x18] | rom[image + 0x19] << 8);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&rom[pcir]), 4), "PCIR");
    EXPECT_EQ(rom[pcir + 4] | rom[pcir + 5] << 8, 0x8086);
    EXPECT_EQ(rom[pcir + 6] | rom[pcir + 7] << 8, 0x1521);
    EXPECT_EQ(rom[pcir + 0x0C], 3);
    if (rom[pcir + 0x14] == 0) {  // the legacy image: UNDI and the CLP entry
      const size_t id = image + (rom[image + 0x1A] | rom[image + 0x1B] << 8);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rom[id]), 4), "UNDI");
      EXPECT_NE(rom[pcir + 0x1A] | rom[pcir + 0x1B] << 8, 0);
    }
    // Bit 7 of the indicator byte marks the last image.
    if (rom[pcir + 0x15] & 0x80) break;
    // The image length is in units of 512 bytes, so a field of 4 moves on by 2048.
    image += 512u * (rom[pcir + 0x10] | rom[pcir + 0x11] << 8);
  }
  EXPECT_EQ(images, 2);
}

// The register offset is relative to the function's PCI Express capability, which express()
// locates.
uint16_t LinkStatus(Board& b, const PciDevice& d) {
  return static_cast<uint16_t>(b.PciRead(d.bus(), d.dev(), d.fn(), d.express() + pcie::kLinkSts, 2));
}

TEST(PciTree, RetrainSetsTrainingUntilAVirtualDelayPasses) {
  Board b;
  PciDevice& rp = *b.pci_topology().Find(0, 1, 0);
  const uint16_t ctl = rp.express() + pcie::kLinkCtl;
  EXPECT_NE(LinkStatus(b, rp) & pcie::kLinkStsSlotClock, 0u);
  // The retrain bit only starts the action, while the two ASPM bits are stored, so the register
  // reads back as 0x3.
  b.PciWrite(0, 1, 0, ctl, 2, b.PciRead(0, 1, 0, ctl, 2) | pcie::kLinkCtlRetrain | 0x3);  // ASPM L0s+L1
  EXPECT_EQ(b.PciRead(0, 1, 0, ctl, 2), 0x3u);  // the retrain bit reads 0
  EXPECT_NE(LinkStatus(b, rp) & pcie::kLinkStsTraining, 0u);
  // Simulated time moves only as far as the retrain delay, which must be enough to clear the
  // training bit.
  b.AdvanceTime(pcie::kRetrainNs);
  EXPECT_EQ(LinkStatus(b, rp) & pcie::kLinkStsTraining, 0u);
  // A link that never finishes training: a bounded poll stops as a hang.
  rp.set_link_stuck(true);
  b.PciWrite(0, 1, 0, ctl, 2, pcie::kLinkCtlRetrain);
  PhaseOutcome out = b.RunPhase([&] {
    // The condition stays true on a stuck link, so the loop ends only because RunPhase stops the
    // phase as a hang.
    while (LinkStatus(b, rp) & pcie::kLinkStsTraining) {
    }
  });
  EXPECT_EQ(out.kind, PhaseOutcome::Kind::kHang);
  EXPECT_NE(out.message.find("PCI"), std::string::npos) << out.message;
}

TEST(PciTree, IioRootPortsReportTheSxPreparationAfterAWhile) {
  Board b;
  // Every IIO root port: bit 16 of 0x18C shows a while after it is written.
  for (const PciDevice* d : b.pci_topology().devices()) {
    // rfind with position 0 matches only at the start of the name, so the choice of ports depends
    // on how the topology names them.
    if (!d->is_bridge() || d->name().rfind("IIO root port", 0) != 0) continue;
    SCOPED_TRACE(d->name());
    b.PciWrite(d->bus(), d->dev(), d->fn(), pcie::kIioSxPrep, 4, pcie::kIioSxPrepBit);
    // Read before time advances: the bit must not show at once, or a poll for it would not be
    // exercised.
    EXPECT_EQ(b.PciRead(d->bus(), d->dev(), d->fn(), pcie::kIioSxPrep, 4), 0u);
    b.AdvanceTime(pcie::kIioSxPrepNs);
    EXPECT_EQ(b.PciRead(d->bus(), d->dev(), d->fn(), pcie::kIioSxPrep, 4), pcie::kIioSxPrepBit);
  }
  // Other functions keep the register read-only; a stuck port makes the poll a hang.
  b.PciWrite(0, 28, 0, pcie::kIioSxPrep, 4, pcie::kIioSxPrepBit);
  EXPECT_EQ(b.PciRead(0, 28, 0, pcie::kIioSxPrep, 4), 0u);
  // From here the bit on this port does not appear, so the poll below runs until the board reports
  // a hang.
  b.pci_topology().Find(0x80, 1, 0)->set_sx_prep_stuck(true);
  PhaseOutcome out = b.RunPhase([&] {
    b.PciWrite(0x80, 1, 0, pcie::kIioSxPrep, 4, pcie::kIioSxPrepBit);
    while ((b.PciRead(0x80, 1, 0, pcie::kIioSxPrep, 4) & pcie::kIioSxPrepBit) == 0) {
    }
  });
  EXPECT_EQ(out.kind, PhaseOutcome::Kind::kHang) << out.message;
}

TEST(PciTree, FunctionLevelResetThroughAdvancedFeatures) {
  Board b;
  PciDevice& af = *b.pci_topology().Find(0x81, 0, 0);
  // Standard capabilities start at 0x40 or later, so 0 can stand for not found.
  uint8_t cap = 0;
  for (const DeclaredCapability& c : af.declared()) {
    if (!c.extended && c.id == pcie::kCapAf) cap = static_cast<uint8_t>(c.offset);
  }
  ASSERT_NE(cap, 0);
  EXPECT_EQ(b.PciRead(0x81, 0, 0, cap + 3, 1) & 0x02, 0x02u);  // FLR capable
  // The command register and the BAR get nonzero values first, so the zeros read afterwards show
  // that the reset cleared them.
  b.PciWrite(0x81, 0, 0, 0x04, 2, 0x6);
  b.PciWrite(0x81, 0, 0, 0x10, 4, 0xD0000000);
  // Bit 0 of the control byte starts the reset; it reads back as 0 below, so software cannot use
  // it as a record of the request.
  b.PciWrite(0x81, 0, 0, cap + 4, 1, 1);
  EXPECT_EQ(b.PciRead(0x81, 0, 0, 0x04, 2), 0u);
  EXPECT_EQ(b.PciRead(0x81, 0, 0, 0x10, 4), 0u);
  EXPECT_EQ(b.PciRead(0x81, 0, 0, cap + 4, 1), 0u);
}

TEST(PciTree, IioBusNumbersAndSourceIds) {
  Board b;
  for (unsigned s = 0; s < 2; ++s) {
    const uint8_t first = pcie::SocketFirstBus(s);
    // Two neighbouring bytes hold the socket's first bus and its uncore bus; for socket 0 these
    // are 0 and 0x7F.
    EXPECT_EQ(b.PciRead(first, 5, 0, 0x108, 1), first);
    EXPECT_EQ(b.PciRead(first, 5, 0, 0x109, 1), pcie::SocketUncoreBus(s));
  }
  // The IIO bus numbers are read-only; the registers around them hold what is written.
  b.PciWrite(0, 5, 0, 0x108, 4, 0);
  // The write of 0 covered this byte as well, and the uncore bus number survives it.
  EXPECT_EQ(b.PciRead(0, 5, 0, 0x109, 1), 0x7Fu);
  struct Reg {
    uint8_t bus, dev, fn;
    uint16_t reg;
  } const plain[] = {{0, 5, 0, 0x140}, {0, 5, 0, 0x804}, {0, 5, 0, 0x840}, {0, 6, 7, 0x388},
                     {0x80, 7, 4, 0x168}, {0x7F, 16, 7, 0xB8}, {0xFF, 30, 3, 0x88}, {0x7F, 30, 1, 0xC8}};
  for (const Reg& r : plain) {
    SCOPED_TRACE(std::to_string(r.bus) + ":" + std::to_string(r.dev) + "." + std::to_string(r.fn));
    // Reading 0 first shows that the value seen after the write comes from that write.
    EXPECT_EQ(b.PciRead(r.bus, r.dev, r.fn, r.reg, 4), 0u);
    b.PciWrite(r.bus, r.dev, r.fn, r.reg, 4, 0x30000B00);
    EXPECT_EQ(b.PciRead(r.bus, r.dev, r.fn, r.reg, 4), 0x30000B00u);
  }
  // The gate byte (uncore 16.5 0xB0): 0 after reset, settable, back to 0 on a reset.
  EXPECT_EQ(b.PciRead(0x7F, 16, 5, 0xB0, 1), 0u);
  b.PciWrite(0x7F, 16, 5, 0xB0, 1, 4);
  EXPECT_EQ(b.PciRead(0x7F, 16, 5, 0xB0, 1), 4u);
  b.Reset(ResetKind::kCold);
  EXPECT_EQ(b.PciRead(0x7F, 16, 5, 0xB0, 1), 0u);
  // The table above left 0x30000B00 here, so this shows that the reset clears the plain registers
  // too.
  EXPECT_EQ(b.PciRead(0, 5, 0, 0x840, 4), 0u);
  // Source IDs pack the bus in the high byte, then five device bits and three function bits:
  // 0xF0F8 is bus 0xF0, device 31, function 0. The HPET entries are two bytes apart, hence the
  // factor of 2 for entry 7.
  EXPECT_EQ(b.PciRead(0, 31, 0, lpc::kIoApicBdf, 2), 0xF0F8u);
  EXPECT_EQ(b.PciRead(0, 31, 0, lpc::kHpetBdf + 2 * 7, 2), 0xF078u);
}

// ---- SMRAM control against the seam ----------------------------------------------------------

struct SmramStep {
  // One write to a socket's SMRAM control and what must follow. The steps share a board, so each
  // starts from the state the previous one left and their order matters.
  const char* name;
  unsigned socket;
  uint8_t write;
  SmramState state;
  bool seam_allows;  // outside SMM, with the guard on
};

TEST(SmramControl, OpenCloseAndLockDriveTheSeam) {
  BoardConfig config;
  config.guard_smram = true;
  Board b(config);
  const uint64_t tseg = b.memory().smram_base();
  // The phase turns a refusal into an outcome, so the loop can ask after each step whether SMRAM
  // is reachable without ending the test.
  auto allowed = [&] {
    PhaseOutcome out = b.RunPhase([&] { (void)b.PhysicalToPointer(tseg, 16); });
    return out.completed();
  };
  // Until the lock, the last write from either socket decides the state; after socket 0 locks,
  // neither can reopen it. OpenAfterLockRefused writes without the enable bit, so the check after
  // the loop also shows that the locked byte kept that bit.
  const SmramStep steps[] = {
      {"OpenSocket0", 0, pcie::kSmramOpen | pcie::kSmramEnable, SmramState::kOpen, true},
      {"CloseSocket0", 0, pcie::kSmramClose | pcie::kSmramEnable, SmramState::kClosed, false},
      {"OpenSocket1", 1, pcie::kSmramOpen | pcie::kSmramEnable, SmramState::kOpen, true},
      {"CloseSocket1", 1, pcie::kSmramClose | pcie::kSmramEnable, SmramState::kClosed, false},
      {"LockSocket0", 0, pcie::kSmramLock | pcie::kSmramEnable, SmramState::kLocked, false},
      {"OpenAfterLockRefused", 0, pcie::kSmramOpen, SmramState::kLocked, false},
      {"OtherSocketCannotReopen", 1, pcie::kSmramOpen | pcie::kSmramEnable, SmramState::kLocked, false},
  };
  for (const SmramStep& s : steps) {
    SCOPED_TRACE(s.name);
    b.PciWrite(pcie::SocketUncoreBus(s.socket), pcie::kSmramDev, pcie::kSmramFn, pcie::kSmramCtl, 1, s.write);
    EXPECT_EQ(b.memory().smram_state(), s.state);
    EXPECT_EQ(allowed(), s.seam_allows);
  }
  // The lock holds the byte: D_OPEN stays clear, D_LCK and G_SMRAME set.
  EXPECT_EQ(b.pci_topology().smram(0).value() & (pcie::kSmramOpen | pcie::kSmramLock | pcie::kSmramEnable),
            pcie::kSmramLock | pcie::kSmramEnable);
  // The reset releases both sides of the lock: the memory map's state and the bit in the control
  // byte.
  b.Reset(ResetKind::kCold);
  EXPECT_EQ(b.memory().smram_state(), SmramState::kOpen);
  EXPECT_EQ(b.pci_topology().smram(0).value() & pcie::kSmramLock, 0u);
}

}  // namespace
}  // namespace board
