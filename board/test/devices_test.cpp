/*
 * Drives the board's smaller devices through port, memory and PCI configuration accesses, and
 * checks both what the bus returns and what each model recorded. Preset, Poke and Peek reach a
 * model's registers without a bus access, so tests use them to set up states a bus write would
 * refuse and to look without leaving a trace. Several devices decode only after a base or enable
 * register is programmed, and an address nobody claims reads as all ones. The last tests attach
 * their own targets and observers to the board and check when these are called.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"

namespace board {
namespace {

// Configuration address of bus 0, device 31, function 0, register 0x98: 31 << 15 gives 0xF8000,
// added to a window base of 0x80000000.
constexpr uint64_t kLgmrEcam = 0x800F8098;
constexpr uint64_t kFpga = 0xFC800000;

// ---------------------------------------------------------------- UART

TEST(Uart, TransmitterAlwaysReadyAndLinesCaptured) {
  Board b;
  const HOST_BRIDGE* bridge = b.host_bridge();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bridge->IoRead(0x3FD, 1) & 0x60, 0x60u);  // THRE and TEMT
  }
  // Holds both "\n\r" and "\r\n". Each pair must end one line without leaving an empty one, and
  // the text after the last pair stays a partial line.
  const std::string text = "PROGRESS CODE: V3020003 I0\n\rsecond line\r\npartial";
  for (char c : text) {
    while ((bridge->IoRead(0x3FD, 1) & 0x20) == 0) {
    }
    bridge->IoWrite(0x3F8, 1, static_cast<uint8_t>(c));
  }
  EXPECT_EQ(b.uart().lines(), (std::vector<std::string>{"PROGRESS CODE: V3020003 I0", "second line"}));
  EXPECT_EQ(b.uart().partial_line(), "partial");
  EXPECT_EQ(b.uart().transmitted(), text);
}

TEST(Uart, DivisorLatchAndReceive) {
  Board b;
  // While DLAB is set, 0x3F8 and 0x3F9 reach the low and high divisor bytes instead of data.
  // Writing 0x03 later turns the ports back, so the latch must be closed before any data is sent
  // or read.
  b.IoWrite(0x3FB, 1, 0x83);  // DLAB, 8N1
  b.IoWrite(0x3F8, 1, 0x01);  // 115200
  b.IoWrite(0x3F9, 1, 0x00);
  EXPECT_EQ(b.IoRead(0x3F8, 1), 0x01u);
  b.IoWrite(0x3FB, 1, 0x03);
  EXPECT_EQ(b.uart().divisor(), 1);
  EXPECT_TRUE(b.uart().transmitted().empty());  // divisor bytes are not data
  b.IoWrite(0x3FF, 1, 0x5A);
  EXPECT_EQ(b.IoRead(0x3FF, 1), 0x5Au);  // scratch
  EXPECT_EQ(b.IoRead(0x3FD, 1) & 0x01, 0u);
  // The literal is split because a hex escape takes every hex digit that follows: "\x1b2" would be
  // one escape, not ESC and then '2'.
  b.uart().InjectInput("\x1b" "2");
  EXPECT_EQ(b.IoRead(0x3FD, 1) & 0x01, 1u);
  EXPECT_EQ(b.IoRead(0x3F8, 1), 0x1Bu);
  EXPECT_EQ(b.IoRead(0x3F8, 1), static_cast<uint64_t>('2'));
  EXPECT_EQ(b.IoRead(0x3FD, 1) & 0x01, 0u);
}

// ---------------------------------------------------------------- FPGA

TEST(ChassisFpga, InvisibleUntilTheGenericMemoryRangeIsProgrammed) {
  Board b;
  b.fpga().Preset(fpga::kBiosStatus, 1, 0x02);
  EXPECT_EQ(b.MmioRead(kFpga + fpga::kBiosStatus, 1), 0xFFu);
  b.MmioWrite(kFpga + 0x20C, 1, 0x80);  // lost: nothing decodes it
  EXPECT_EQ(b.fpga().Peek(0x20C, 1), 0u);
  const auto unclaimed = b.unclaimed().Snapshot();
  // The read and the lost write are each recorded; Preset and Peek are not bus accesses and add
  // nothing.
  ASSERT_EQ(unclaimed.size(), 2u);
  EXPECT_EQ(unclaimed[0].address, kFpga + fpga::kBiosStatus);

  struct Case {
    uint32_t lgmr;
    bool open;
  } cases[] = {{0xFC800000, false}, {0xFD000001, false}, {0xFC800001, true}, {0xFC80FFFF, true}, {0, false}};
  // The window opens when bit 0 is set and the upper half is 0xFC80; bits 1 to 15 do not matter,
  // as 0xFC80FFFF shows. 0xFD000001 is enabled but for another base. The last case closes the
  // window, so it has to be opened again below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lgmr);
    b.MmioWrite(kLgmrEcam, 4, c.lgmr);
    EXPECT_EQ(b.lpc().fpga_window_open(), c.open);
    EXPECT_EQ(b.MmioRead(kFpga + fpga::kBiosStatus, 1), c.open ? 0x02u : 0xFFu);
  }
  // The seam refuses the window once it is MMIO.
  b.MmioWrite(kLgmrEcam, 4, 0xFC800001);
  EXPECT_THROW(b.PhysicalToPointer(kFpga, 1), BoardStop);
}

class FpgaTest : public ::testing::Test {
 protected:
  // Opens the window for each test; until then a read returns 0xFF and a write is lost.
  FpgaTest() { b_.MmioWrite(kLgmrEcam, 4, 0xFC800001); }
  uint8_t Read(uint32_t reg) { return static_cast<uint8_t>(b_.MmioRead(kFpga + (reg & 0xFFFF), 1)); }
  void Write(uint32_t reg, uint8_t value) { b_.MmioWrite(kFpga + (reg & 0xFFFF), 1, value); }
  Board b_;
};

TEST_F(FpgaTest, ReadOnlyRegistersKeepTheirPresets) {
  b_.fpga().SetResetReason(0x12345678);
  b_.fpga().Preset(fpga::kConsoleOptions, 1, 0x80);
  b_.fpga().Preset(fpga::kBootRules, 1, 0x88);
  b_.fpga().Preset(fpga::kSlotResources + 8 * 127 + 7, 1, 0x31);
  const uint32_t read_only[] = {0x205, 0x206, 0x207, 0x208, fpga::kPlatformOptions, fpga::kConsoleOptions,
                                fpga::kBootRules, 0x35F, fpga::kSlotResources, 0x7FF};
  for (uint32_t reg : read_only) {
    SCOPED_TRACE(reg);
    const uint8_t before = Read(reg);
    // Writes the complement, so a register that accepted even one bit would read back differently.
    // Writing the same value would prove nothing.
    Write(reg, static_cast<uint8_t>(~before));
    EXPECT_EQ(Read(reg), before);
  }
  EXPECT_EQ(b_.fpga().reset_reason(), 0x12345678u);
  // The reset reason lies with its most significant byte at the lowest register: 0x12345678 puts
  // 0x12 at 0x205 and 0x78 at 0x208.
  EXPECT_EQ(Read(0x205), 0x12);
  EXPECT_EQ(Read(0x208), 0x78);
  // Every write went to the journal, refused or not.
  EXPECT_EQ(b_.fpga().journal().size(), std::size(read_only));
  // Writable registers around them do take writes.
  for (uint32_t reg : {0x209u, 0x20Au, 0x20Cu, 0x360u, 0x800u, 0xFFFFu}) {
    Write(reg, 0x5A);
    EXPECT_EQ(Read(reg), 0x5A) << reg;
  }
}

// One write to the status register. Bit 1 keeps its value whatever is written, bit 5 is cleared by
// writing 1 and kept by writing 0, and the other bits take the written value. From 0x21, writing
// 0x21 clears bit 5 and stores bit 0, which leaves 0x01.
struct StatusCase {
  const char* name;
  uint8_t before;
  uint8_t write;
  uint8_t after;
};

TEST_F(FpgaTest, BiosStatusOwnershipRules) {
  const StatusCase cases[] = {
      {"set booted ok", 0x00, 0x01, 0x01},
      {"flash B bit is the FPGA's", 0x02, 0x00, 0x02},
      {"cannot claim flash B", 0x00, 0x02, 0x00},
      {"latched bit survives a 0 written", 0x20, 0x01, 0x21},
      {"a written 1 acknowledges the latch", 0x21, 0x21, 0x01},
      {"toggle and integrity bits are the BIOS's", 0x00, 0x1C, 0x1C},
      {"bits 6 and 7 are stored", 0x00, 0xC0, 0xC0},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Poke sets the starting value past these rules; a bus write could not set bit 1 or bit 5.
    b_.fpga().Poke(fpga::kBiosStatus, 1, c.before);
    Write(fpga::kBiosStatus, c.write);
    EXPECT_EQ(Read(fpga::kBiosStatus), c.after);
  }
  b_.fpga().Poke(fpga::kBiosStatus, 1, 0);
  b_.fpga().LatchEvent();
  EXPECT_EQ(Read(fpga::kBiosStatus), 0x20);
}

TEST_F(FpgaTest, WindowEndsAfter64KiB) {
  b_.fpga().Preset(0xFFFF, 1, 0x01);
  EXPECT_EQ(b_.MmioRead(kFpga + 0xFFFF, 1), 0x01u);
  EXPECT_EQ(b_.MmioRead(kFpga + 0x10000, 1), 0xFFu);  // past the window: nothing there
}

// ---------------------------------------------------------------- LPC

TEST(LpcBridge, IdentityAndPresets) {
  struct Case {
    int variant;
    uint16_t device;
  } cases[] = {{1, 0x8C54}, {2, 0x8C56}};
  for (const Case& c : cases) {
    BoardConfig config;
    config.variant = c.variant;
    Board b(config);
    EXPECT_EQ(b.PciRead(0, 31, 0, 0x00, 2), 0x8086u);
    EXPECT_EQ(b.PciRead(0, 31, 0, 0x02, 2), c.device);
    // Two bytes of the class code: subclass 0x01 in the low byte, base class 0x06 in the high one,
    // which is an ISA bridge.
    EXPECT_EQ(b.PciRead(0, 31, 0, 0x0A, 2), 0x0601u);
    EXPECT_EQ(b.PciRead(0, 31, 0, lpc::kPmBase, 4) & 0xFFFC, 0x400u);
    EXPECT_EQ(b.PciRead(0, 31, 0, lpc::kRcba, 4), 0xFED1C001u);
    EXPECT_EQ(b.PciRead(0, 31, 0, lpc::kLgmr, 4), 0u);
  }
}

TEST(LpcBridge, MovingPmBaseMovesThePmAndTcoBlocks) {
  Board b;
  // Lets the PM timer run first, so that the read at its new port can be told from a zero.
  b.AdvanceTime(kNsPerSecond);
  b.PciWrite(0, 31, 0, lpc::kPmBase, 4, 0x1800);
  EXPECT_EQ(b.PciRead(0, 31, 0, lpc::kPmBase, 4), 0x1801u);  // bit 0 stays set
  EXPECT_EQ(b.IoRead(0x408, 4), 0xFFFFFFFFu);
  EXPECT_NE(b.IoRead(0x1808, 4), 0u);
  // The TCO block sits 0x60 above the PM base and moves with it: 0x1800 + 0x60 = 0x1860.
  EXPECT_EQ(b.IoRead(0x1860 + tco::kTmr, 2), 4u);
  b.IoWrite(0x1860 + tco::kRld, 2, 0);
  EXPECT_EQ(b.tco().log().entries().back().address, 0x1860u);
  b.PciWrite(0, 31, 0, lpc::kAcpiCntl, 1, 0x00);  // decode off
  EXPECT_EQ(b.IoRead(0x1808, 4), 0xFFFFFFFFu);
  // Setting the enable bit again is enough; the base programmed earlier was kept while decoding
  // was off.
  b.PciWrite(0, 31, 0, lpc::kAcpiCntl, 1, 0x80);
  EXPECT_NE(b.IoRead(0x1808, 4), 0xFFFFFFFFu);
}

TEST(LpcBridge, RcbaBlockAndItsMove) {
  Board b;
  b.MmioWrite(0xFED1C000 + 0x3410, 4, lpc::kGcsNoReboot);
  EXPECT_TRUE(b.rcba().no_reboot());
  EXPECT_EQ(b.MmioRead(0xFED1FFFC, 4), 0u);  // last dword of the 16 KiB block
  EXPECT_EQ(b.MmioRead(0xFED20000, 4), 0xFFFFFFFFu);
  b.PciWrite(0, 31, 0, lpc::kRcba, 4, 0xFED80001);
  // The block takes its contents along: the old address no longer decodes, and the value written
  // there reads back at the new base.
  EXPECT_EQ(b.MmioRead(0xFED1C000 + 0x3410, 4), 0xFFFFFFFFu);
  EXPECT_EQ(b.MmioRead(0xFED80000 + 0x3410, 4), lpc::kGcsNoReboot);
  // A base that collides with another device is a fault, not a silent overlap.
  b.MmioWrite(0xFED80000 + kRcbaHptc, 4, kHptcEnable);
  // The HPET has to be enabled first, through the already moved block, for 0xFED00000 to be
  // occupied. RunPhase turns the stop into an outcome whose message can be checked.
  PhaseOutcome outcome = b.RunPhase([&] { b.PciWrite(0, 31, 0, lpc::kRcba, 4, 0xFED00001); });
  EXPECT_EQ(outcome.kind, PhaseOutcome::Kind::kFault);
  EXPECT_NE(outcome.message.find("HPET"), std::string::npos);
}

TEST(LpcBridge, ConfigurationRegistersAreStoredAndLogged) {
  Board b;
  b.PciWrite(0, 31, 0, lpc::kBiosCntl, 1, 0x2B);
  EXPECT_EQ(b.PciRead(0, 31, 0, lpc::kBiosCntl, 1), 0x2Bu);
  b.PciWrite(0, 31, 0, lpc::kGenPmCon2, 2, 0x0020);
  EXPECT_EQ(b.PciRead(0, 31, 0, lpc::kGenPmCon2, 1) & 0x20, 0x20u);
  b.lpc().Poke(lpc::kGenPmCon2, 1, 0x23);
  // From 0x23, writing 0x21 clears bit 0, stores bit 5 and leaves bit 1 set although a 0 was
  // written there, hence 0x22.
  b.PciWrite(0, 31, 0, lpc::kGenPmCon2, 1, 0x21);  // bit 0 is write-1-to-clear
  EXPECT_EQ(b.PciRead(0, 31, 0, lpc::kGenPmCon2, 1), 0x22u);
  const auto log = b.lpc().log().Snapshot();
  // The three bus writes; neither the reads nor the Poke are logged. The address is the offset in
  // configuration space, 0xF8000 plus the register.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].address, (static_cast<uint64_t>(PciBdf(0, 31, 0)) << 12) | lpc::kBiosCntl);
  b.lpc().log().set_enabled(false);
  b.PciWrite(0, 31, 0, lpc::kBiosCntl, 1, 0);
  EXPECT_EQ(b.lpc().log().size(), 3u);
}

// ---------------------------------------------------------------- small ports

TEST(SmallPorts, PostCodesGpioAndPmStatus) {
  Board b;
  for (uint8_t code : {0x10, 0x31, 0x4F, 0xA0}) b.IoWrite(0x80, 1, code);
  EXPECT_EQ(b.post_codes().codes(), (std::vector<uint8_t>{0x10, 0x31, 0x4F, 0xA0}));
  EXPECT_EQ(b.IoRead(0x80, 1), 0xA0u);
  // GPIO block at its base: plain storage the reset service writes into.
  b.IoWrite(0x560, 4, 0x40000000);
  EXPECT_EQ(b.IoRead(0x560, 4), 0x40000000u);
  EXPECT_EQ(b.gpio().log().entries().back().address, 0x560u);  // logged by port
  // Write-1-to-clear status registers of the PM block.
  b.pm().Poke(pm::kGpe0Sts, 4, 0x00000F0F);
  // 0x0F0F with the bits of 0x0103 cleared leaves 0x0E0C; writing 1 to bits that were already 0
  // changes nothing.
  b.IoWrite(0x420, 4, 0x00000103);
  EXPECT_EQ(b.IoRead(0x420, 4), 0x00000E0Cu);
  b.pm().Poke(pm::kSmiSts, 4, kSmiStsApm | kSmiStsTco);
  b.IoWrite(0x434, 2, kSmiStsApm);  // a 16-bit clear leaves the upper half
  EXPECT_EQ(b.IoRead(0x434, 4), kSmiStsTco);
  b.IoWrite(0x434, 4, 0xFFFFFFFF);
  EXPECT_EQ(b.IoRead(0x434, 4), 0u);
}

}  // namespace
}  // namespace board

namespace board {
namespace {

// ---------------------------------------------------------------- extension points

class Scratch : public Target {
 public:
  uint64_t Read(uint64_t offset, unsigned width) override {
    last_read = {offset, width};
    // The full pattern is returned for any width; the four-byte read below sees only its low half.
    return 0xA5A5A5A5A5A5A5A5ULL;
  }
  // Adds the width to the value so one pair checks both: 0x10 written with width 2 is recorded as
  // 0x12.
  void Write(uint64_t offset, unsigned width, uint64_t value) override { writes.push_back({offset, value + width}); }
  std::pair<uint64_t, unsigned> last_read{};
  std::vector<std::pair<uint64_t, uint64_t>> writes;
};

TEST(ExtensionPoints, RcbaSubrangeGoesToAnotherModel) {
  Board b;
  Scratch spi;
  b.rcba().AttachSubrange(0x3800, 0x200, &spi);
  // The attached range ends at 0x39FF, so 0x39F0 overlaps its last 16 bytes. The next attempt
  // would end at 0x4100, past the 16 KiB block.
  EXPECT_THROW(b.rcba().AttachSubrange(0x39F0, 0x20, &spi), std::logic_error);
  EXPECT_THROW(b.rcba().AttachSubrange(0x3F00, 0x200, &spi), std::logic_error);
  EXPECT_EQ(b.MmioRead(0xFED1C000 + 0x3804, 4), 0xA5A5A5A5u);
  // The target gets offsets from the start of its own range: 0x3804 arrives as 4 and 0x3890 as
  // 0x90.
  EXPECT_EQ(spi.last_read, (std::pair<uint64_t, unsigned>{4, 4}));
  b.MmioWrite(0xFED1C000 + 0x3890, 2, 0x10);
  ASSERT_EQ(spi.writes.size(), 1u);
  EXPECT_EQ(spi.writes[0], (std::pair<uint64_t, uint64_t>{0x90, 0x12}));
  EXPECT_EQ(b.rcba().log().size(), 0u);  // not the block's own registers
  b.MmioWrite(0xFED1C000 + 0x3410, 4, lpc::kGcsNoReboot);  // the rest stays with the block
  EXPECT_TRUE(b.rcba().no_reboot());
}

TEST(ExtensionPoints, WriteObserverCanEnforceALock) {
  Board b;
  // A flash controller model's BIOS_CNTL rule: once BLE is set, BIOSWE can
  // only be set by SMM code.
  b.lpc().AddWriteObserver([&](uint64_t offset, unsigned width, uint64_t, uint64_t old) {
    if (offset > lpc::kBiosCntl || offset + width <= lpc::kBiosCntl) return;
    // Finds the register's byte in the old value of a wider access; one that starts two bytes
    // lower needs a shift of 16.
    const uint64_t before = (old >> (8 * (lpc::kBiosCntl - offset))) & 0xFF;
    uint64_t now = b.lpc().Peek(lpc::kBiosCntl, 1);
    if ((before & 0x02) != 0) now |= 0x02;  // BLE sticks
    // Writing 0x01 over 0x02 first becomes 0x03 because BLE sticks, then loses bit 0 outside SMM,
    // which leaves 0x02. A bit 0 that was set before is left alone.
    if ((now & 0x02) != 0 && (before & 0x01) == 0 && !b.in_smm()) now &= ~1ULL;
    b.lpc().Poke(lpc::kBiosCntl, 1, now);
  });
  b.PciWrite(0, 31, 0, lpc::kBiosCntl, 1, 0x02);
  b.PciWrite(0, 31, 0, lpc::kBiosCntl, 1, 0x01);
  EXPECT_EQ(b.PciRead(0, 31, 0, lpc::kBiosCntl, 1), 0x02u);
  b.SetSmiSink([&](SmiEvent&) { b.PciWrite(0, 31, 0, lpc::kBiosCntl, 1, 0x03); });
  // The write to 0xB2 raises the SMI, so the sink's write happens with in_smm() true and bit 0 is
  // kept.
  b.IoWrite(0xB2, 1, 0x20);
  EXPECT_EQ(b.PciRead(0, 31, 0, lpc::kBiosCntl, 1), 0x03u);
}

TEST(ExtensionPoints, ResetObserversRunAfterTheBoardReset) {
  Board b;
  std::vector<ResetKind> seen;
  b.AddResetObserver([&](ResetKind kind) {
    seen.push_back(kind);
    EXPECT_EQ(b.lpc().lgmr(), 0u);  // board state is already back to power-on
  });
  // Gives the register a value other than zero; without it the observer's check would hold even if
  // it ran before the reset.
  b.MmioWrite(0x800F8098, 4, 0xFC800001);
  b.RunPhase([&] { b.IoWrite(0xCF9, 1, 0x06); });
  b.Reset(ResetKind::kWarm);
  EXPECT_EQ(seen, (std::vector<ResetKind>{ResetKind::kCold, ResetKind::kWarm}));
}

}  // namespace
}  // namespace board
