/*
 * Tests address decoding from the smallest part up: the I/O bus, register blocks with write masks,
 * the bounded log, the MMIO bus and finally PCI configuration space on a whole Board. ByteEcho
 * stands in for a device and returns bytes computed from their offsets, so a wrong lane or offset
 * shows in the value read. BusContext is the state shared below the board: it lends the clock for
 * time stamps and collects accesses that nobody claimed.
 */
#include "board/bus.h"

#include <gtest/gtest.h>

#include <map>

#include "board/board.h"
#include "board/clock.h"

namespace board {
namespace {

// A target that records accesses and answers bytes equal to the low byte of
// the offset plus a tag.
class ByteEcho : public Target {
 public:
  explicit ByteEcho(uint8_t tag) : tag_(tag) {}
  uint64_t Read(uint64_t offset, unsigned width) override {
    reads.push_back({offset, width});
    uint64_t value = 0;
    // Lane i carries the byte for offset + i, lowest first. With tag 0x10, a 4-byte read at offset
    // 2 gives 0x12, 0x13, 0x14 and 0x15, which is 0x15141312.
    for (unsigned i = 0; i < width; ++i) value |= static_cast<uint64_t>((tag_ + offset + i) & 0xFF) << (8 * i);
    return value;
  }
  void Write(uint64_t offset, unsigned width, uint64_t value) override { writes.push_back({offset, width, value}); }
  struct Access {
    uint64_t offset;
    unsigned width;
    // The default lets Read record an offset and a width without a value.
    uint64_t value = 0;
    bool operator==(const Access&) const = default;
  };
  std::vector<Access> reads, writes;

 private:
  uint8_t tag_;
};

class IoBusTest : public ::testing::Test {
 protected:
  // The bus is given the address of the context, and the clock is filled in afterwards but before
  // any access. All three are members, so the pointers stay valid for the whole test.
  IoBusTest() : bus_(&ctx_) { ctx_.clock = &clock_; }
  VirtualClock clock_;
  BusContext ctx_;
  IoBus bus_;
};

TEST_F(IoBusTest, WideAccessInsideOneTargetIsOneCall) {
  ByteEcho dev(0x10);
  bus_.Map(0x100, 8, &dev);
  EXPECT_EQ(bus_.Read(0x102, 4), 0x15141312u);
  ASSERT_EQ(dev.reads.size(), 1u);
  EXPECT_EQ(dev.reads[0], (ByteEcho::Access{2, 4}));
  bus_.Write(0x104, 2, 0xBEEF);
  EXPECT_EQ(dev.writes, (std::vector<ByteEcho::Access>{{4, 2, 0xBEEF}}));
}

TEST_F(IoBusTest, AccessesAcrossTargetsComposeFromByteLanes) {
  ByteEcho low(0x10), high(0x80);
  bus_.Map(0x200, 2, &low);
  bus_.Map(0x202, 2, &high);
  // Offset 1 of low gives 0x11 and offset 0 of high gives 0x80, hence 0x8011.
  EXPECT_EQ(bus_.Read(0x201, 2), 0x8011u);        // lane 0 from low, lane 1 from high
  EXPECT_EQ(bus_.Read(0x203, 2), 0xFF81u);        // lane 1 unclaimed floats high
  // The value is split from its low byte up: 0xAA goes to 0x201, 0xBB to 0x202, 0xCC to 0x203 and
  // 0xDD to 0x204.
  bus_.Write(0x201, 4, 0xDDCCBBAA);               // 0x204 unclaimed
  EXPECT_EQ(low.writes, (std::vector<ByteEcho::Access>{{1, 1, 0xAA}}));
  EXPECT_EQ(high.writes, (std::vector<ByteEcho::Access>{{0, 1, 0xBB}, {1, 1, 0xCC}}));
  const auto unclaimed = ctx_.unclaimed.Snapshot();
  ASSERT_EQ(unclaimed.size(), 2u);
  // The unclaimed lane of the earlier read is logged with the 0xFF it returned, and the lane of
  // the write with its data. The last field tells reads from writes.
  EXPECT_EQ(unclaimed[0], (LogEntry{0, Space::kIo, 0x204, 1, 0xFF, true}));
  EXPECT_EQ(unclaimed[1], (LogEntry{0, Space::kIo, 0x204, 1, 0xDD, false}));
}

TEST_F(IoBusTest, UnmapFloatsAgain) {
  ByteEcho dev(0);
  bus_.Map(0x300, 4, &dev);
  bus_.Unmap(0x300, 4);
  EXPECT_EQ(bus_.Read(0x300, 4), 0xFFFFFFFFu);
  // One 4-byte read leaves four entries, because unclaimed lanes are logged byte by byte.
  EXPECT_EQ(ctx_.unclaimed.size(), 4u);
}

// Expected rule: writable bits take the new value, w1c bits clear where a one is written, and
// other bits keep their value. In the mixed row 0x0F is writable and turns 3 into C, while writing
// 0x10 clears that bit of 0xF0 and leaves 0xE0, together 0xEC.
struct MaskCase {
  const char* name;
  uint8_t writable;
  uint8_t w1c;
  uint8_t before;
  uint8_t write;
  uint8_t after;
};

TEST(RegisterBlock, WriteMasks) {
  const MaskCase cases[] = {
      {"plain", 0xFF, 0x00, 0x5A, 0xA5, 0xA5},
      {"read-only", 0x00, 0x00, 0x5A, 0xA5, 0x5A},
      {"partly writable", 0x0F, 0x00, 0x5A, 0xA5, 0x55},
      {"w1c clears ones written", 0x00, 0xFF, 0xF0, 0x30, 0xC0},
      {"w1c zero leaves bits", 0x00, 0xFF, 0xF0, 0x00, 0xF0},
      {"mixed", 0x0F, 0xF0, 0xF3, 0x1C, 0xEC},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A null context is accepted, so masks can be tested without a clock or a log of unclaimed
    // accesses.
    RegisterBlock block("t", Space::kIo, 0x500, 4, nullptr);
    block.Poke(1, 1, c.before);
    block.SetWritableMask(1, 1, c.writable);
    block.SetW1C(1, 1, c.w1c);
    block.Write(1, 1, c.write);
    EXPECT_EQ(block.Peek(1, 1), c.after);
  }
}

TEST(RegisterBlock, WideWritesAreLittleEndianAndLogged) {
  VirtualClock clock;
  BusContext ctx;
  ctx.clock = &clock;
  RegisterBlock block("t", Space::kMmio, 0xFED00000, 16, &ctx);
  block.Write(4, 4, 0x11223344);
  clock.Advance(50);
  block.Write(6, 1, 0xAB);
  // The first write stores 44 33 22 11 from offset 4 up. The byte at offset 6 then changes from 22
  // to AB.
  EXPECT_EQ(block.Read(4, 4), 0x11AB3344u);
  EXPECT_EQ(block.Read(5, 2), 0xAB33u);
  const auto log = block.log().Snapshot();
  // Two writes and two reads leave two entries: reads are not logged here. Addresses are absolute,
  // base plus offset.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (LogEntry{0, Space::kMmio, 0xFED00004, 4, 0x11223344, false}));
  EXPECT_EQ(log[1], (LogEntry{50, Space::kMmio, 0xFED00006, 1, 0xAB, false}));
}

TEST(RegisterLog, BoundedAndSwitchable) {
  RegisterLog log(3);
  // Entries 0 and 1 are pushed out, so 2, 3 and 4 remain.
  for (uint64_t i = 0; i < 5; ++i) log.Add(LogEntry{i, Space::kIo, i, 1, i, false});
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.entries().front().address, 2u);  // oldest dropped
  EXPECT_EQ(log.dropped(), 2u);
  log.set_enabled(false);
  log.Add(LogEntry{});
  EXPECT_EQ(log.size(), 3u);
  log.set_enabled(true);
  // Lowering the capacity trims at once and again keeps the newest entry.
  log.set_capacity(1);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(log.entries().front().address, 4u);
}

TEST(MmioBus, RangesLookupAndOverlap) {
  BusContext ctx;
  MmioBus bus(&ctx);
  ByteEcho a(0), b(0);
  bus.Map(0x1000, 0x100, &a, "A");
  bus.Map(0x2000, 0x1000, &b, "B");
  // C would cover the last 16 bytes of A, and D would swallow A whole. Both must be refused,
  // whichever side the overlap is on.
  EXPECT_THROW(bus.Map(0x10F0, 0x20, &b, "C"), std::logic_error);
  EXPECT_THROW(bus.Map(0x0F00, 0x1000, &b, "D"), std::logic_error);
  uint64_t offset = 0;
  EXPECT_EQ(bus.Find(0x10FF, &offset), &a);
  EXPECT_EQ(offset, 0xFFu);
  EXPECT_EQ(bus.Find(0x1100, &offset), nullptr);
  EXPECT_EQ(bus.Find(0x2FFF, &offset), &b);
  EXPECT_EQ(bus.Find(0xFFF, &offset), nullptr);
  // Length 0x101 reaches 0x1000, the first byte of A; length 0x100 stops at 0xFFF and just touches
  // it.
  EXPECT_TRUE(bus.Overlaps(0xF00, 0x101));
  EXPECT_FALSE(bus.Overlaps(0xF00, 0x100));
  EXPECT_EQ(bus.RangeName(0x2800), "B");
  bus.Unmap(0x2000);
  EXPECT_EQ(bus.Find(0x2800, &offset), nullptr);
}

// ---------------------------------------------------------------- PCI

uint32_t Cf8(uint8_t bus, uint8_t dev, uint8_t fn, uint8_t reg) {
  // Builds the value for port 0xCF8 with the enable bit on top. The low two register bits are
  // dropped, because the data port offset selects the byte: device 31, register 0x41 gives
  // 0x8000F840.
  return 0x80000000u | (static_cast<uint32_t>(bus) << 16) | (static_cast<uint32_t>(dev) << 11) |
         (static_cast<uint32_t>(fn) << 8) | (reg & 0xFC);
}

uint64_t Ecam(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t reg) {
  // Memory-mapped form of the same address, with a 4 KiB page per function, so device 31 starts at
  // 0x800F8000. The register is not masked and must stay below 0x1000.
  return 0x80000000ULL | (static_cast<uint64_t>(bus) << 20) | (static_cast<uint64_t>(dev) << 15) |
         (static_cast<uint64_t>(fn) << 12) | reg;
}

uint64_t ReadCf8(Board& b, uint8_t reg, unsigned width) {
  b.IoWrite(0xCF8, 4, Cf8(0, 31, 0, reg));
  // Register 0xF1 is read as index 0xF0 through port 0xCFD. The access must not run past the four
  // data ports, so register offset and width together may not cross a dword.
  return b.IoRead(static_cast<uint16_t>(0xCFC + (reg & 3)), width);
}

TEST(PciConfig, EcamAndPortsReachTheSameSpace) {
  Board b;
  struct Case {
    uint8_t reg;
    unsigned width;
  } cases[] = {{0x00, 4}, {0x00, 2}, {0x02, 2}, {0x08, 1}, {0x0A, 2}, {0x40, 4}, {0x44, 1}, {0xF0, 4}, {0xF1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "reg " << int(c.reg) << " width " << c.width);
    EXPECT_EQ(b.MmioRead(Ecam(0, 31, 0, c.reg), c.width), ReadCf8(b, c.reg, c.width));
  }
  // Vendor ID in the low half, device ID in the high half. This fixed value guards against both
  // paths agreeing on a wrong answer.
  EXPECT_EQ(b.MmioRead(Ecam(0, 31, 0, 0), 4), 0x8C548086u);
  // A write through one path is read back through the other.
  b.IoWrite(0xCF8, 4, Cf8(0, 31, 0, 0xAC));
  b.IoWrite(0xCFE, 1, 0x10);  // bit 20 of 0xAC
  EXPECT_EQ(b.MmioRead(Ecam(0, 31, 0, 0xAC), 4), 0x00100000u);
  b.MmioWrite(Ecam(0, 31, 0, 0xDC), 1, 0x21);
  EXPECT_EQ(ReadCf8(b, 0xDC, 1), 0x21u);
  EXPECT_TRUE(b.lpc().global_reset_armed());
}

TEST(PciConfig, AddressLatchIsKept) {
  Board b;
  const uint32_t latch = Cf8(0, 31, 0, 0x40);
  b.IoWrite(0xCF8, 4, latch);
  b.IoRead(0xCFC, 4);
  b.MmioRead(Ecam(0, 31, 0, 0), 4);  // ECAM traffic does not disturb it
  // Port 0xCF9 lies inside the four bytes of the address port, so a byte write there must be told
  // apart from a dword write to 0xCF8.
  b.IoWrite(0xCF9, 1, 0x00);         // neither does the reset control byte
  EXPECT_EQ(b.IoRead(0xCF8, 4), latch);
  EXPECT_EQ(b.pci().cf8_latch(), latch);
  EXPECT_EQ(b.IoRead(0xCFC, 2), 0x0401u);
}

TEST(PciConfig, AbsentDisabledAndHiddenFunctionsFloat) {
  Board b;
  b.IoWrite(0xCF8, 4, Cf8(0, 31, 0, 0) & 0x7FFFFFFF);  // enable bit clear
  EXPECT_EQ(b.IoRead(0xCFC, 4), 0xFFFFFFFFu);
  EXPECT_EQ(b.MmioRead(Ecam(0, 7, 0, 0), 4), 0xFFFFFFFFu);
  EXPECT_EQ(b.MmioRead(Ecam(0x20, 0, 0, 0), 2), 0xFFFFu);
  const auto unclaimed = b.unclaimed().Snapshot();
  ASSERT_GE(unclaimed.size(), 2u);
  EXPECT_EQ(unclaimed.back().space, Space::kPci);
  EXPECT_TRUE(unclaimed.back().is_read);
  // A read-only identity register ignores writes.
  b.MmioWrite(Ecam(0, 31, 0, 0), 4, 0);
  EXPECT_EQ(b.MmioRead(Ecam(0, 31, 0, 2), 2), 0x8C54u);
}

TEST(PciConfig, FunctionDisableHidesEachHeciFunction) {
  Board b;
  // Gives the low nibble a known value other than 0xF, so a visible function can be told from a
  // hidden one that reads as all ones.
  b.me().SetCurrentState(5);
  const uint64_t fd2 = lpc::kDefaultRcba + lpc::kRcbaFd2;
  EXPECT_EQ(b.MmioRead(Ecam(0, 22, 0, 0x40), 4) & 0xF, 5u);
  EXPECT_EQ(b.MmioRead(Ecam(0, 22, 1, 0x02), 2), 0x8C3Bu);
  b.MmioWrite(fd2, 4, lpc::kFd2Heci1Disable);
  EXPECT_EQ(b.MmioRead(Ecam(0, 22, 0, 0x40), 4), 0xFFFFFFFFu);
  EXPECT_EQ(b.MmioRead(Ecam(0, 22, 1, 0x02), 2), 0x8C3Bu);
  // This write replaces the register and does not add to it, so the first function comes back as
  // the second one disappears.
  b.MmioWrite(fd2, 4, lpc::kFd2Heci2Disable);
  EXPECT_EQ(b.MmioRead(Ecam(0, 22, 0, 0x40), 4) & 0xF, 5u);
  EXPECT_EQ(b.MmioRead(Ecam(0, 22, 1, 0x40), 4), 0xFFFFFFFFu);
  b.MmioWrite(fd2, 4, 0);
  EXPECT_EQ(b.MmioRead(Ecam(0, 22, 1, 0x02), 2), 0x8C3Bu);
}

}  // namespace
}  // namespace board
