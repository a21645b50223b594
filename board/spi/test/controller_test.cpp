/*
 * Drives a simulated SPI flash controller through its registers and checks three things: the
 * status bits, the bytes in the flash part and the memory window that maps it. Fixture helpers run
 * a whole hardware or software sequenced cycle and return its final status, while ChipBytes and
 * Window give two independent views of the result. Time is simulated, so a cycle ends only once
 * the board's clock has moved far enough. Order matters: BIOSWE, VSCC and the opcode menu must be
 * set before a cycle that needs them, and locks and resets decide which register writes still take
 * effect.
 */
#include "board/spi/controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "imagebuilder/Descriptor.h"
#include "spi_fixture.h"

namespace board::spi {
namespace {

using testing_support::SpiBoardTest;

constexpr uint32_t kBiosBase = 0x800000;   // linear start of the BIOS region
constexpr uint32_t kMeBase = 0x004000;

// The step of 13 is odd, so the values, taken modulo 256, do not repeat within 256 bytes and a
// shifted or swapped copy shows up. Bytes(4, 0x31) gives 31 3E 4B 58.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 13);
  return out;
}

// Predicts a program operation: flash can only turn 1 bits into 0, so the result is the old bytes
// ANDed with the new ones. The first argument is taken by value and reused as the result, and b
// must be at least as long as a.
std::vector<uint8_t> And(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] &= b[i];
  return a;
}

class ControllerTest : public SpiBoardTest {};

// ---------------------------------------------------------------- descriptor

TEST_F(ControllerTest, RegionRegistersComeFromTheBuildersDescriptor) {
  const imagebuilder::DescriptorConfig d;  // what the board images use
  const struct {
    unsigned n;
    const imagebuilder::FlashRegion* region;
  } regions[] = {{0, &d.descriptor}, {1, &d.bios}, {2, &d.me}, {3, &d.gbe}, {4, &d.pdr}};
  for (const auto& r : regions) {
    SCOPED_TRACE(r.n);
    // Region registers are consecutive 32-bit words, so region n sits 4 * n bytes after FREG0. The
    // expected value is derived from the builder's config, which ties the controller's decoding to
    // the builder's encoding.
    EXPECT_EQ(Rd(static_cast<uint16_t>(reg::kFreg0 + 4 * r.n), 4), imagebuilder::EncodeRegister(*r.region));
  }
  // The low half holds the first 4 KiB page and the high half the last one, inclusive: 0x800 to
  // 0xFFF is 0x800000 to 0xFFFFFF.
  EXPECT_EQ(Rd(reg::kFreg0 + 4 * 1, 4), 0x0FFF0800u);     // BIOS: 8 MiB at 8 MiB
  // The base 0x7FFF lies above the limit 0, which marks the region as empty.
  EXPECT_EQ(Rd(reg::kFreg0 + 4 * 5, 4), 0x00007FFFu);     // no sixth region
  EXPECT_EQ(Rd(reg::kBfpr, 4), 0x0FFF0800u);
  // FRAP: read grants 7:0 and write grants 15:8 of the host master.
  const uint32_t frap = static_cast<uint32_t>(Rd(reg::kFrap, 4));
  // A host master of 0x1F1F0000, for example, would give 0x1F in both FRAP bytes, one grant bit
  // for each of regions 0 to 4.
  EXPECT_EQ(frap & 0xFF, (d.masterHost >> 16) & 0xFF);
  EXPECT_EQ((frap >> 8) & 0xFF, (d.masterHost >> 24) & 0xFF);
  const uint16_t hsfs = static_cast<uint16_t>(Rd(reg::kHsfs, 2));
  EXPECT_NE(hsfs & reg::kHsfsFdv, 0);
  // A fresh controller must start unlocked, idle and without an error, or the tests that look for
  // these bits later would prove nothing.
  EXPECT_EQ(hsfs & (reg::kHsfsFlockdn | reg::kHsfsScip | reg::kHsfsFcerr), 0);
  EXPECT_EQ(ctl().bios_region_base(), kBiosBase);
  EXPECT_EQ(ctl().bios_region_size(), 0x800000u);
}

TEST_F(ControllerTest, DescriptorWindowReadsSections) {
  const imagebuilder::DescriptorConfig d;
  struct Case {
    uint32_t fdoc;
    uint32_t expected;
  };
  // FDOC bits 14:12 pick the descriptor section and the low bits the byte offset inside it, so
  // 0x3004 is the second word of section 3.
  const Case cases[] = {
      {0x0000, 0x0FF0A55A},                                   // signature
      {0x0004, 0x04040003},                                   // FLMAP0: 1 component, regions at 0x40
      {0x1000, imagebuilder::DensityCode(d.partSize)},        // FLCOMP: 16 MiB
      {0x2004, imagebuilder::EncodeRegister(d.bios)},         // FLREG1
      {0x3000, d.masterHost},                                 // FLMSTR1
      {0x3004, d.masterMe},
      {0x7000, 0xFFFFFFFF},                                   // no such section
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "FDOC " << std::hex << c.fdoc);
    // FDOD returns the word that FDOC selects, so the selector has to be written before each read.
    Wr(reg::kFdoc, 4, c.fdoc);
    EXPECT_EQ(Rd(reg::kFdod, 4), c.expected);
  }
}

// ---------------------------------------------------------------- hardware sequencing

TEST_F(ControllerTest, HardwareReadOfEverySizeMatchesThePart) {
  // 64 bytes is the full data buffer and 1 the smallest transfer; 17 and 63 are not multiples of
  // four, so they check the last, partly used data register.
  for (uint32_t count : {1u, 4u, 17u, 63u, 64u}) {
    SCOPED_TRACE(count);
    const uint32_t address = kBiosBase + 0x7FF000 - count;  // ends in the boot volume
    std::vector<uint8_t> data;
    const uint16_t hsfs = HwRead(address, count, &data);
    // FDONE must be the only one of these four bits set: a finished cycle has dropped SCIP and
    // raised neither error bit.
    EXPECT_EQ(hsfs & (reg::kHsfsFdone | reg::kHsfsFcerr | reg::kHsfsAel | reg::kHsfsScip), reg::kHsfsFdone);
    EXPECT_EQ(data, ChipBytes(address, count));
  }
  EXPECT_EQ(ctl().counters().hw_reads, 5u);
  // The sum is 149 bytes. An exact match shows that the controller fetches no more than the count
  // asked for.
  EXPECT_EQ(chip().counters().bytes_read, 1u + 4 + 17 + 63 + 64);
}

TEST_F(ControllerTest, HardwareProgramReachesThePartAndTheWindowAtOnce) {
  EnableBiosWrites();
  const uint32_t address = kBiosBase + 0x10040;
  const std::vector<uint8_t> before = ChipBytes(address, 64);
  const std::vector<uint8_t> data = Bytes(64, 0x31);
  PutFdata(data);
  // Writes ones to FDONE, FCERR and AEL to clear them, so that the status read later belongs to
  // this cycle.
  Wr(reg::kHsfs, 2, 7);
  Wr(reg::kFaddr, 4, address);
  // The count field holds the number of bytes minus one, so 63 means 64 bytes. FGO starts the
  // cycle, which is why the data and the address are written first.
  Wr(reg::kHsfc, 2, (63u << 8) | (reg::kCycleWrite << 1) | reg::kHsfcFgo);
  // Still busy: the window already shows the new bytes.
  EXPECT_NE(Rd(reg::kHsfs, 2) & reg::kHsfsScip, 0);
  EXPECT_EQ(Window(0xFF800000ULL + 0x10040, 64), And(before, data));
  const uint16_t hsfs = WaitHw();
  EXPECT_EQ(hsfs & (reg::kHsfsFdone | reg::kHsfsFcerr), reg::kHsfsFdone);
  EXPECT_EQ(ChipBytes(address, 64), And(before, data));
  // The same byte through the MMIO read path: 0xFF800000 + 0x10040 is 0xFF810040.
  EXPECT_EQ(board_.MmioRead(0xFF810040ULL, 1), And(before, data)[0]);
  EXPECT_EQ(chip().counters().programs, 1u);
  // The cycle lasted the transfer plus the part's programming time.
  ASSERT_FALSE(ctl().cycles().empty());
  // The expected record borrows its time from the actual one, so the comparison covers the other
  // fields and leaves the time stamp out.
  EXPECT_EQ(ctl().cycles().back(), (CycleRecord{ctl().cycles().back().time_ns, true, reg::kCycleWrite,
                                                op::kPageProgram, address, 64, false}));
}

TEST_F(ControllerTest, HardwareEraseUsesTheVsccEraseSize) {
  EnableBiosWrites();
  struct Case {
    uint8_t opcode, bses;
    uint32_t address, first, size;
    uint16_t berase;
  };
  // The addresses are deliberately unaligned. The erase rounds down to its own block size: 0x21234
  // becomes 0x21000 for 4 KiB, and 0x31234 becomes 0x30000 for 64 KiB.
  const Case cases[] = {
      {op::kSectorErase, 1, kBiosBase + 0x21234, kBiosBase + 0x21000, 0x1000, 1},
      {op::kBlockErase, 3, kBiosBase + 0x31234, kBiosBase + 0x30000, 0x10000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.opcode));
    // VSCC supplies both the erase opcode and the size code, where 1 stands for 4 KiB and 3 for 64
    // KiB. The two must agree, since the opcode decides what the part really erases.
    SetVscc(c.opcode, c.bses);
    // The 16 bytes on either side are kept to show that the erase does not spill over its block.
    const std::vector<uint8_t> around_low = ChipBytes(c.first - 16, 16);
    const std::vector<uint8_t> around_high = ChipBytes(c.first + c.size, 16);
    Wr(reg::kFaddr, 4, c.address);
    // BERASE reports the erase size for the address in FADDR, so FADDR is written first.
    EXPECT_EQ((Rd(reg::kHsfs, 2) >> reg::kHsfsBeraseShift) & 3, c.berase);
    const uint64_t start = board_.now_ns();
    const uint16_t hsfs = HwErase(c.address);
    EXPECT_EQ(hsfs & (reg::kHsfsFdone | reg::kHsfsFcerr), reg::kHsfsFdone);
    EXPECT_EQ(ChipBytes(c.first, c.size), std::vector<uint8_t>(c.size, 0xFF));
    EXPECT_EQ(ChipBytes(c.first - 16, 16), around_low);
    EXPECT_EQ(ChipBytes(c.first + c.size, 16), around_high);
    // The simulated duration must cover the part's erase time, with at most 100 µs on top for the
    // rest of the cycle. A controller that reported completion too early would fail the lower
    // bound.
    const uint64_t expected = c.size == 0x1000 ? chip().config().sector_erase_ns : chip().config().block_erase_ns;
    EXPECT_GE(board_.now_ns() - start, expected);
    EXPECT_LT(board_.now_ns() - start, expected + 100 * kNsPerUs);
  }
  EXPECT_EQ(chip().counters().sector_erases, 1u);
  EXPECT_EQ(chip().counters().block_erases, 1u);
}

// VSCC is zero after power-on, so the controller has no erase opcode or size to use. It must end
// the cycle with FCERR and without FDONE, and leave the part as it was, even though BIOS writes
// are enabled.
TEST_F(ControllerTest, HardwareEraseWithoutVsccFails) {
  EnableBiosWrites();
  const std::vector<uint8_t> before = ChipBytes(kBiosBase, 0x1000);
  const uint16_t hsfs = HwErase(kBiosBase);
  EXPECT_EQ(hsfs & (reg::kHsfsFdone | reg::kHsfsFcerr), reg::kHsfsFcerr);
  EXPECT_EQ(ChipBytes(kBiosBase, 0x1000), before);
}

TEST_F(ControllerTest, StatusBitsAreWriteOneToClear) {
  std::vector<uint8_t> data;
  // This read is only there to leave FDONE set for the writes below.
  HwRead(kBiosBase, 4, &data);
  EXPECT_NE(Rd(reg::kHsfs, 2) & reg::kHsfsFdone, 0);
  Wr(reg::kHsfs, 2, 0);  // writing 0 keeps them
  EXPECT_NE(Rd(reg::kHsfs, 2) & reg::kHsfsFdone, 0);
  Wr(reg::kHsfs, 2, reg::kHsfsFdone);
  EXPECT_EQ(Rd(reg::kHsfs, 2) & reg::kHsfsFdone, 0);
  EXPECT_NE(Rd(reg::kHsfs, 2) & reg::kHsfsFdv, 0);  // read-only bits stay
  // FLOCKDN is left out because writing a one to it would lock the registers instead of clearing a
  // status bit.
  Wr(reg::kHsfs, 2, 0xFFFF & ~reg::kHsfsFlockdn);
  EXPECT_NE(Rd(reg::kHsfs, 2) & reg::kHsfsFdv, 0);
}

TEST_F(ControllerTest, StartingACycleWhileOneRunsIsAnError) {
  EnableBiosWrites();
  SetVscc(op::kSectorErase, 1);
  Wr(reg::kFaddr, 4, kBiosBase + 0x40000);
  Wr(reg::kHsfc, 2, (reg::kCycleErase << 1) | reg::kHsfcFgo);
  // No time has been waited for yet, so the erase is still running. The rest of the test depends
  // on this, hence the ASSERT.
  ASSERT_TRUE(ctl().cycle_in_progress());
  Wr(reg::kFaddr, 4, kBiosBase);
  Wr(reg::kHsfc, 2, (reg::kCycleRead << 1) | reg::kHsfcFgo);
  EXPECT_NE(Rd(reg::kHsfs, 2) & reg::kHsfsFcerr, 0);
  const uint16_t hsfs = WaitHw();
  // The running erase still completes, so the refused second start does not cancel it. The read
  // counter staying at zero shows that the second cycle never began.
  EXPECT_NE(hsfs & reg::kHsfsFdone, 0);
  EXPECT_EQ(ctl().counters().hw_reads, 0u);
}

// ---------------------------------------------------------------- protections

TEST_F(ControllerTest, WritesInsideAProtectedRangeFailAndChangeNothing) {
  // Loads the part directly, without a controller cycle. The 0x130000 bytes span 0xDF0000 to
  // 0xF1FFFF, which takes in every address used below, so a permitted program or erase makes a
  // visible change.
  chip().Load(0xDF0000, Bytes(0x130000, 1));  // no erased bytes around the range
  EnableBiosWrites();
  SetVscc(op::kSectorErase, 1);
  // PR0: write-protect linear 0xE00000-0xEFFFFF.
  Wr(reg::kPr0, 4, reg::kPrWpe | (0xEFFu << 16) | 0xE00u);
  struct Case {
    const char* name;
    uint32_t address;
    bool erase;
    bool refused;
  };
  // The cases sit on both edges of the range: 0xEFFFC0 + 64 ends exactly at 0xF00000, still
  // inside, while 0xDFFFC0 + 64 ends at 0xE00000, just outside.
  const Case cases[] = {
      {"program inside", 0xE10000, false, true},
      {"program at the last byte", 0xEFFFC0, false, true},
      {"erase inside", 0xE40000, true, true},
      {"program just below", 0xDFFFC0, false, false},
      {"erase just above", 0xF00000, true, false},
  };
  const std::vector<uint8_t> data = Bytes(64, 0x02);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t length = c.erase ? 0x1000 : 64;
    const std::vector<uint8_t> before = ChipBytes(c.address, length);
    const uint16_t hsfs = c.erase ? HwErase(c.address) : HwWrite(c.address, data);
    EXPECT_EQ(hsfs & (reg::kHsfsFdone | reg::kHsfsFcerr), c.refused ? reg::kHsfsFcerr : reg::kHsfsFdone);
    if (c.refused) {
      EXPECT_EQ(ChipBytes(c.address, length), before);
      // The window starts at 0xFF800000 for part address 0x800000, so adding 0xFF000000 to a part
      // address gives its mapped address.
      EXPECT_EQ(Window(0xFF000000ULL + c.address, length), before);
    } else {
      EXPECT_NE(ChipBytes(c.address, length), before);
    }
  }
  // Reads stay allowed without RPE; with RPE they fail.
  std::vector<uint8_t> out;
  EXPECT_NE(HwRead(0xE00000, 8, &out) & reg::kHsfsFdone, 0);
  // PR1 with equal base and limit covers one 4 KiB page, 0xE00000 to 0xE00FFF. PR0 stays active,
  // but it only blocks writes.
  Wr(reg::kPr0 + 4, 4, reg::kPrRpe | (0xE00u << 16) | 0xE00u);
  EXPECT_NE(HwRead(0xE00000, 8, &out) & reg::kHsfsFcerr, 0);
}

// Protected ranges must bind software sequencing as well. The prefix, menu slot and BIOSWE are set
// up in full, so the range is the only reason left for the cycle to fail.
TEST_F(ControllerTest, SoftwareProgramInsideAProtectedRangeFails) {
  EnableBiosWrites();
  Wr(reg::kPreop, 2, op::kWriteEnable);
  SetMenu(2, op::kPageProgram, reg::kTypeWriteAddress);
  // The limit is inclusive, so the single page 0x900 covers 0x900000 to 0x900FFF and with it the
  // 16 bytes tried here.
  Wr(reg::kPr0 + 8, 4, reg::kPrWpe | (0x900u << 16) | 0x900u);  // PR2
  PutFdata(Bytes(16, 0));
  const std::vector<uint8_t> before = ChipBytes(0x900000, 16);
  const uint8_t ssfs = SwCycle(2, 0x900000, 16, true);
  EXPECT_EQ(ssfs & (reg::kSsfsCds | reg::kSsfsFcerr), reg::kSsfsFcerr);
  EXPECT_EQ(ChipBytes(0x900000, 16), before);
}

TEST_F(ControllerTest, RegionsWithoutAHostWriteGrantRefuseWrites) {
  EnableBiosWrites();
  // VSCC is set so that the erase of the descriptor below cannot fail merely for lack of an erase
  // opcode.
  SetVscc(op::kSectorErase, 1);
  // The builder's host master may read but not write the descriptor and ME.
  const std::vector<uint8_t> me = ChipBytes(kMeBase, 64);
  const uint16_t hsfs = HwWrite(kMeBase, Bytes(64, 0));
  // AEL joins FCERR when the access itself is not permitted, which lets software tell this apart
  // from a plain cycle error.
  EXPECT_EQ(hsfs & (reg::kHsfsFcerr | reg::kHsfsAel), reg::kHsfsFcerr | reg::kHsfsAel);
  EXPECT_EQ(ChipBytes(kMeBase, 64), me);
  EXPECT_NE(HwErase(0) & reg::kHsfsFcerr, 0);
  std::vector<uint8_t> out;
  EXPECT_NE(HwRead(0x10, 4, &out) & reg::kHsfsFdone, 0);
  // These are the bytes of the descriptor signature 0x0FF0A55A at offset 0x10, lowest byte first.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x5A, 0xA5, 0xF0, 0x0F}));
  // A cycle beyond the part is refused too.
  EXPECT_NE(HwRead(0x1000000, 4, &out) & reg::kHsfsFcerr, 0);
}

TEST_F(ControllerTest, BiosRegionWritesNeedBioswe) {
  SetVscc(op::kSectorErase, 1);
  const uint32_t address = kBiosBase + 0x50000;
  const std::vector<uint8_t> before = ChipBytes(address, 64);
  EXPECT_NE(HwWrite(address, Bytes(64, 0)) & reg::kHsfsFcerr, 0);
  EXPECT_NE(HwErase(address) & reg::kHsfsFcerr, 0);
  EXPECT_EQ(ChipBytes(address, 64), before);
  EnableBiosWrites();
  // The same write that was refused above now succeeds with only BIOSWE changed, so that bit alone
  // explains the earlier failure.
  EXPECT_NE(HwWrite(address, Bytes(64, 0)) & reg::kHsfsFdone, 0);
  EXPECT_EQ(ChipBytes(address, 64), And(before, Bytes(64, 0)));
  // GbE is outside the BIOS region: BIOSWE does not matter there.
  SetBiosCntl(0);
  EXPECT_NE(HwWrite(0x2000 + 0x1000, Bytes(64, 0)) & reg::kHsfsFdone, 0);
}

TEST_F(ControllerTest, LockdownFreezesProtectionAndOpcodeRegistersUntilReset) {
  struct Reg {
    uint16_t offset;
    unsigned width;
    uint64_t value;
  };
  // The list mixes protection, opcode and access registers, and FRAP is written only in its upper
  // half. The values are reused after the reset, where they must read back unchanged, so every bit
  // in them has to be writable.
  const Reg regs[] = {
      {reg::kPr0, 4, 0x80FF0F00}, {reg::kPr0 + 16, 4, 0x80FF0F00}, {reg::kPreop, 2, 0x5006},
      {reg::kOptype, 2, 0xF27C},  {reg::kOpmenu, 4, 0x01020D9F},   {reg::kOpmenu + 4, 4, 0x00000503},
      {reg::kFrap + 2, 2, 0x0A0B},
  };
  // PR0 is set before the lock, because afterwards its value can no longer change.
  Wr(reg::kPr0, 4, 0x8AA00A00);  // 0xA00000-0xAA0FFF
  Wr(reg::kHsfs, 2, reg::kHsfsFlockdn);
  EXPECT_NE(Rd(reg::kHsfs, 2) & reg::kHsfsFlockdn, 0);
  for (const Reg& r : regs) {
    SCOPED_TRACE(r.offset);
    // Compares with the value read just before the write, so the check does not depend on each
    // register's reset value.
    const uint64_t before = Rd(r.offset, r.width);
    Wr(r.offset, r.width, r.value);
    EXPECT_EQ(Rd(r.offset, r.width), before);
  }
  EXPECT_EQ(Rd(reg::kPr0, 4), 0x8AA00A00u);
  Wr(reg::kHsfs, 2, 0);  // FLOCKDN cannot be cleared
  EXPECT_NE(Rd(reg::kHsfs, 2) & reg::kHsfsFlockdn, 0);
  // The protected range still works after the lock.
  EnableBiosWrites();
  EXPECT_NE(HwWrite(0xA00000, Bytes(64, 0)) & reg::kHsfsFcerr, 0);

  board_.Reset(ResetKind::kCold);
  EXPECT_EQ(Rd(reg::kHsfs, 2) & reg::kHsfsFlockdn, 0);
  EXPECT_EQ(Rd(reg::kPr0, 4), 0u);
  // The writes that had no effect under the lock must now stick. This shows that FLOCKDN blocked
  // them and not some fault in the values.
  for (const Reg& r : regs) {
    SCOPED_TRACE(r.offset);
    Wr(r.offset, r.width, r.value);
    EXPECT_EQ(Rd(r.offset, r.width), r.value);
  }
}

TEST_F(ControllerTest, VsccLockFreezesBothVsccRegisters) {
  // Value and lock bit go in with one write, and the value must still be stored. The lock sits in
  // LVSCC but freezes UVSCC too, which therefore stays at zero.
  Wr(reg::kLvscc, 4, 0x2005 | reg::kVsccLock);
  Wr(reg::kLvscc, 4, 0xD807);
  Wr(reg::kUvscc, 4, 0xD807);
  EXPECT_EQ(Rd(reg::kLvscc, 4), 0x2005u | reg::kVsccLock);
  EXPECT_EQ(Rd(reg::kUvscc, 4), 0u);
  // A warm reset is enough to release this lock.
  board_.Reset(ResetKind::kWarm);
  Wr(reg::kUvscc, 4, 0xD807);
  EXPECT_EQ(Rd(reg::kUvscc, 4), 0xD807u);
}

// ---------------------------------------------------------------- software sequencing

TEST_F(ControllerTest, SoftwareReadIdFillsFdata0) {
  SetMenu(0, op::kReadId, reg::kTypeReadNoAddress);
  // Only three bytes come back, so the fourth byte of FDATA0 keeps what was there before. Clearing
  // it first makes the full 32-bit comparison valid.
  Wr(reg::kFdata0, 4, 0);
  const uint8_t ssfs = SwCycle(0, 0, 3, true);
  EXPECT_EQ(ssfs & (reg::kSsfsCds | reg::kSsfsFcerr | reg::kSsfsAel), reg::kSsfsCds);
  // The identifier bytes EF, 40, 18 arrive in that order and fill FDATA0 from its lowest byte.
  EXPECT_EQ(Rd(reg::kFdata0, 4), 0x001840EFu);
  EXPECT_EQ(chip().counters().id_reads, 1u);
}

TEST_F(ControllerTest, SoftwareAtomicProgramAndErase) {
  EnableBiosWrites();
  Wr(reg::kPreop, 2, op::kWriteEnable);
  // Each menu slot pairs an opcode with a type that says whether it writes and whether it carries
  // an address. SwCycle then names the slot number and not the opcode.
  SetMenu(1, op::kSectorErase, reg::kTypeWriteAddress);
  SetMenu(2, op::kPageProgram, reg::kTypeWriteAddress);
  SetMenu(4, op::kRead, reg::kTypeReadAddress);
  const uint32_t address = kBiosBase + 0x60000;
  // Erase, program, read back.
  EXPECT_EQ(SwCycle(1, address, 0, true) & reg::kSsfsFcerr, 0);
  EXPECT_EQ(ChipBytes(address, 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
  const std::vector<uint8_t> data = Bytes(32, 0x44);
  PutFdata(data);
  // The block was just erased to 0xFF, so the programmed bytes must appear exactly and no AND with
  // old contents is needed.
  EXPECT_EQ(SwCycle(2, address + 8, 32, true) & (reg::kSsfsCds | reg::kSsfsFcerr), reg::kSsfsCds);
  EXPECT_EQ(ChipBytes(address + 8, 32), data);
  // Overwrites the first data register, so that the comparison cannot pass on data left over from
  // the program cycle.
  Wr(reg::kFdata0, 4, 0);
  EXPECT_EQ(SwCycle(4, address + 8, 32, false) & reg::kSsfsFcerr, 0);
  EXPECT_EQ(GetFdata(32), data);
  EXPECT_EQ(Window(0xFF800000ULL + 0x60008, 32), data);
  EXPECT_EQ(ctl().counters().sw_cycles, 3u);
}

TEST_F(ControllerTest, SoftwareProgramWithoutPrefixIsIgnoredByThePart) {
  EnableBiosWrites();
  SetMenu(2, op::kPageProgram, reg::kTypeWriteAddress);
  const uint32_t address = kBiosBase + 0x70000;
  const std::vector<uint8_t> before = ChipBytes(address, 8);
  PutFdata(Bytes(8, 0));
  // Without the atomic prefix no write enable reaches the part, so it drops the program command.
  // The controller cannot see this and still reports CDS without an error; only the part's ignored
  // counter reveals it.
  EXPECT_EQ(SwCycle(2, address, 8, false) & (reg::kSsfsCds | reg::kSsfsFcerr), reg::kSsfsCds);
  EXPECT_EQ(ChipBytes(address, 8), before);
  EXPECT_EQ(chip().counters().ignored, 1u);
}

// A chip erase has no address, so the controller cannot check it against one region. It is refused
// unless the host may write them all, and this board's descriptor withholds some.
TEST_F(ControllerTest, SoftwareChipEraseIsRefusedWithoutGrantsForEveryRegion) {
  EnableBiosWrites();
  Wr(reg::kPreop, 2, op::kWriteEnable);
  SetMenu(3, op::kChipErase, reg::kTypeWriteNoAddress);
  const uint8_t ssfs = SwCycle(3, 0, 0, true);
  EXPECT_NE(ssfs & reg::kSsfsFcerr, 0);
  EXPECT_EQ(chip().counters().chip_erases, 0u);
}

TEST_F(ControllerTest, SoftwareReadStatusShowsTheBusyPart) {
  EnableBiosWrites();
  Wr(reg::kPreop, 2, op::kWriteEnable);
  SetMenu(1, op::kBlockErase, reg::kTypeWriteAddress);
  SetMenu(5, op::kReadStatus, reg::kTypeReadNoAddress);
  // Non-atomic erase: the cycle ends when the command is out, the part stays busy.
  Wr(reg::kSsfs, 1, 0x1C);
  SwCycle(5, 0, 1, false);
  // WREN through the prefix, then erase without waiting.
  Wr(reg::kFaddr, 4, kBiosBase + 0x80000);
  // ACS sends the prefix opcode ahead of menu slot 1, and the cycle then lasts until the part has
  // finished.
  Wr(reg::kSsfc, 2, reg::kSsfcScgo | (1u << reg::kSsfcCopShift) | reg::kSsfcAcs);
  EXPECT_NE(WaitSw() & reg::kSsfsCds, 0);
  EXPECT_EQ(SwCycle(5, 0, 1, false) & reg::kSsfsFcerr, 0);
  EXPECT_EQ(Rd(reg::kFdata0, 1) & kStatusWip, 0);  // atomic: the controller waited for the part
  // Without ACS there is no prefix, so write enable is sent as a cycle of its own. It has to come
  // right before the erase, or the part would ignore the erase and never become busy.
  SetMenu(6, op::kWriteEnable, reg::kTypeWriteNoAddress);
  SwCycle(6, 0, 0, false);
  Wr(reg::kFaddr, 4, kBiosBase + 0x90000);
  Wr(reg::kSsfc, 2, reg::kSsfcScgo | (1u << reg::kSsfcCopShift));
  EXPECT_NE(WaitSw() & reg::kSsfsCds, 0);
  SwCycle(5, 0, 1, false);
  EXPECT_EQ(Rd(reg::kFdata0, 1) & kStatusWip, kStatusWip);  // non-atomic: still erasing
}

// The flash stack's own order of work: program the opcode menu and VSCC,
// read the identifier atomically, then program 100 bytes that start 10
// bytes before a 64-byte boundary in cycles that end on boundaries, and
// erase the 4 KiB block.
TEST_F(ControllerTest, FlashStackSequenceRunsEndToEnd) {
  Wr(reg::kOpmenu, 4, 0x0002209F);      // read id, erase 4 KiB, program, (write status removed)
  Wr(reg::kOpmenu + 4, 4, 0x00000503);  // read, read status
  // Each slot takes two bits, with slot 0 lowest. The low byte 0x7C is 01 11 11 00, so slot 0
  // reads without an address, slots 1 and 2 write with one and slot 3 writes without.
  Wr(reg::kOptype, 2, 0xF27C);
  Wr(reg::kPreop, 2, 0x0606);
  // LVSCC and UVSCC get the same value, erase opcode 0x20 with size code 1, so the erase works
  // alike on either side of the partition boundary.
  Wr(reg::kLvscc, 4, 0x2015);
  Wr(reg::kUvscc, 4, 0x2015);
  Wr(reg::kFdata0, 4, 0);
  EXPECT_EQ(SwCycle(0, 0, 3, true) & (reg::kSsfsCds | reg::kSsfsFcerr), reg::kSsfsCds);
  EXPECT_EQ(Rd(reg::kFdata0, 4), 0x001840EFu);

  EnableBiosWrites();
  const uint32_t start = kBiosBase + 0x200040 - 10;
  const std::vector<uint8_t> before = ChipBytes(start, 100);
  const std::vector<uint8_t> data = Bytes(100, 0x21);
  // Drops the identifier read from the log, so that the log below holds only the program cycles.
  // The counters are not reset by this and still include it.
  ctl().ClearCycles();
  uint32_t done = 0;
  while (done < data.size()) {
    const uint32_t at = start + done;
    // Stops at the next 64-byte boundary or at the end of the data. The start is 0xA00036, where
    // 0x36 is 54, so the first chunk is 10 bytes, then 64, then the remaining 26.
    const uint32_t chunk = std::min<uint32_t>(64 - (at & 63), static_cast<uint32_t>(data.size()) - done);
    const uint16_t hsfs = HwWrite(at, std::span<const uint8_t>(data.data() + done, chunk));
    ASSERT_EQ(hsfs & (reg::kHsfsFdone | reg::kHsfsFcerr | reg::kHsfsAel), reg::kHsfsFdone);
    done += chunk;
  }
  ASSERT_EQ(ctl().cycles().size(), 3u);
  EXPECT_EQ(ctl().cycles()[0].bytes, 10u);
  EXPECT_EQ(ctl().cycles()[1].bytes, 64u);
  EXPECT_EQ(ctl().cycles()[2].bytes, 26u);
  EXPECT_EQ(ChipBytes(start, 100), And(before, data));
  EXPECT_EQ(Window(0xFF800000ULL + (start - kBiosBase), 100), And(before, data));

  EXPECT_EQ(HwErase(start) & (reg::kHsfsFdone | reg::kHsfsFcerr), reg::kHsfsFdone);
  // The erase address 0xA00036 rounds down to the 4 KiB block at 0xA00000.
  EXPECT_EQ(ChipBytes(start & ~0xFFFu, 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
  EXPECT_EQ(ctl().counters().hw_writes, 3u);
  EXPECT_EQ(ctl().counters().hw_erases, 1u);
  EXPECT_EQ(ctl().counters().sw_cycles, 1u);
}

// ---------------------------------------------------------------- BIOS_CNTL

TEST_F(ControllerTest, BleTurnsBiosweIntoTheWriteProtectSmi) {
  std::vector<SmiEvent> smis;
  std::vector<uint8_t> bios_cntl_in_smm;
  // Records BIOS_CNTL as the handler finds it, which shows whether BIOSWE is already cleared when
  // the SMI arrives.
  board_.SetSmiSink([&](SmiEvent& event) {
    smis.push_back(event);
    bios_cntl_in_smm.push_back(BiosCntl());
  });
  SetBiosCntl(kBiosCntlBle);
  EXPECT_EQ(BiosCntl(), kBiosCntlBle);
  SetBiosCntl(0);  // BLE stays set once set
  EXPECT_EQ(BiosCntl(), kBiosCntlBle);
  EXPECT_TRUE(smis.empty());

  SetBiosCntl(kBiosCntlBle | kBiosCntlBioswe);
  ASSERT_EQ(smis.size(), 1u);
  EXPECT_EQ(smis[0].source, SmiSource::kBiosWrite);
  EXPECT_EQ(bios_cntl_in_smm[0] & kBiosCntlBioswe, 0);
  EXPECT_EQ(BiosCntl() & kBiosCntlBioswe, 0);  // outside SMM the write does not take
  EXPECT_NE(board_.tco().Peek(tco::kTco1Sts, 2) & tco::kTco1StsBiosWrite, 0);
  // The TCO bit in SMI_STS is the summary a handler sees first; the cause itself is in TCO1_STS.
  EXPECT_NE(board_.pm().Peek(pm::kSmiSts, 4) & kSmiStsTco, 0);
  // So a program to the BIOS region fails.
  EXPECT_NE(HwWrite(kBiosBase + 0x1000, Bytes(64, 0)) & reg::kHsfsFcerr, 0);

  // Inside SMM the write takes; the SMI follows when the current one ends.
  smis.clear();
  // Replaces the first sink. Only the injected SMI writes BIOS_CNTL, so the SMI that follows from
  // that write does not start another one.
  board_.SetSmiSink([&](SmiEvent& event) {
    smis.push_back(event);
    if (event.source == SmiSource::kInjected) {
      SetBiosCntl(kBiosCntlBle | kBiosCntlBioswe);
      bios_cntl_in_smm.push_back(BiosCntl());
    }
  });
  board_.InjectSmi(SmiSource::kInjected);
  ASSERT_EQ(smis.size(), 2u);
  EXPECT_EQ(smis[1].source, SmiSource::kBiosWrite);
  // The vector still holds the entry from the first part, so the value seen inside SMM is its last
  // element.
  EXPECT_NE(bios_cntl_in_smm.back() & kBiosCntlBioswe, 0);

  // Without BLE there is no SMI.
  board_.Reset(ResetKind::kCold);
  smis.clear();
  SetBiosCntl(kBiosCntlBioswe);
  EXPECT_TRUE(smis.empty());
  EXPECT_EQ(BiosCntl(), kBiosCntlBioswe);
}

TEST_F(ControllerTest, BiosCntlRulesHoldForEveryAccessWidth) {
  struct Case {
    uint16_t reg;
    unsigned width;
    unsigned shift;  // of BIOS_CNTL inside the access
  };
  // BIOS_CNTL is the byte at 0xDC. A 4-byte access at 0xDA reaches it as its third byte, hence a
  // shift of 16.
  const Case cases[] = {{0xDC, 1, 0}, {0xDC, 2, 0}, {0xDC, 4, 0}, {0xDB, 2, 8}, {0xDA, 4, 16}};
  unsigned smis = 0;
  // Installed once, because the sink stays in place across the resets in the loop.
  board_.SetSmiSink([&](SmiEvent& event) { smis += event.source == SmiSource::kBiosWrite; });
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "register " << std::hex << c.reg << " width " << c.width);
    board_.Reset(ResetKind::kCold);
    smis = 0;
    // Keeps the neighbouring bytes as they were, so that wide writes change nothing but BIOS_CNTL.
    const uint64_t keep = board_.PciRead(0, 31, 0, c.reg, c.width) & ~(0xFFULL << c.shift);
    board_.PciWrite(0, 31, 0, c.reg, c.width, keep | (uint64_t{kBiosCntlBle} << c.shift));
    board_.PciWrite(0, 31, 0, c.reg, c.width, keep | (uint64_t{kBiosCntlBioswe} << c.shift));
    EXPECT_EQ(smis, 1u);
    // The second write leaves BLE out and asks for BIOSWE. BLE is sticky and BIOSWE is refused
    // outside SMM, so only BLE remains.
    EXPECT_EQ(BiosCntl(), kBiosCntlBle);
  }
}

TEST_F(ControllerTest, SmmBwpAllowsBiosWritesOnlyInSmm) {
  const uint32_t address = kBiosBase + 0x2000;
  const std::vector<uint8_t> data = Bytes(64, 0);
  SetBiosCntl(kBiosCntlBioswe | kBiosCntlSmmBwp);
  SetBiosCntl(kBiosCntlBioswe);  // SMM_BWP stays set
  EXPECT_NE(BiosCntl() & kBiosCntlSmmBwp, 0);
  const std::vector<uint8_t> before = ChipBytes(address, 64);
  // BIOSWE is set here, so the refusal comes from SMM_BWP alone.
  EXPECT_NE(HwWrite(address, data) & reg::kHsfsFcerr, 0);
  EXPECT_EQ(ChipBytes(address, 64), before);

  // Starts at zero, so the FDONE check below also fails if the sink never runs.
  uint16_t in_smm = 0;
  board_.SetSmiSink([&](SmiEvent&) { in_smm = HwWrite(address, data); });
  board_.InjectSmi(SmiSource::kInjected);
  EXPECT_EQ(in_smm & (reg::kHsfsFdone | reg::kHsfsFcerr), reg::kHsfsFdone);
  EXPECT_EQ(ChipBytes(address, 64), And(before, data));
}

// ---------------------------------------------------------------- faults

TEST_F(ControllerTest, InjectedFaultsHitTheChosenCycle) {
  EnableBiosWrites();
  struct Case {
    Fault fault;
    uint16_t bits;
  };
  const Case cases[] = {{Fault::kCycleError, reg::kHsfsFcerr}, {Fault::kAccessError, reg::kHsfsFcerr | reg::kHsfsAel}};
  for (const Case& c : cases) {
    // The second argument is the number of cycles to let through first: the read succeeds and the
    // write after it takes the fault.
    ctl().InjectFault(c.fault, 1);
    std::vector<uint8_t> out;
    EXPECT_EQ(HwRead(kBiosBase, 4, &out) & 7, reg::kHsfsFdone);  // skipped
    const std::vector<uint8_t> before = ChipBytes(kBiosBase + 0x3000, 64);
    // The mask 7 keeps FDONE, FCERR and AEL, so a failed cycle must show its error bits and no
    // FDONE.
    EXPECT_EQ(HwWrite(kBiosBase + 0x3000, Bytes(64, 0)) & 7, c.bits);
    EXPECT_EQ(ChipBytes(kBiosBase + 0x3000, 64), before);
    EXPECT_EQ(HwRead(kBiosBase, 4, &out) & 7, reg::kHsfsFdone);  // one cycle only
  }
  // Software sequencing takes faults too.
  SetMenu(0, op::kReadId, reg::kTypeReadNoAddress);
  ctl().InjectFault(Fault::kCycleError);
  EXPECT_EQ(SwCycle(0, 0, 3, true) & (reg::kSsfsCds | reg::kSsfsFcerr), reg::kSsfsFcerr);
}

TEST_F(ControllerTest, HungCycleKeepsScipSoABoundedPollEnds) {
  ctl().InjectFault(Fault::kHang);
  std::vector<uint8_t> out;
  const uint16_t hsfs = HwCycle(reg::kCycleRead, kBiosBase, 4);  // polls at most 100000 times
  EXPECT_NE(hsfs & reg::kHsfsScip, 0);
  EXPECT_EQ(hsfs & (reg::kHsfsFdone | reg::kHsfsFcerr), 0);
  // A hung cycle has no end time, which is reported as zero.
  EXPECT_EQ(ctl().cycle_end_ns(), 0u);
  // An unbounded poll ends at the board's tripwire instead of hanging.
  const PhaseOutcome outcome = board_.RunPhase([&] {
    while ((Rd(reg::kHsfs, 2) & reg::kHsfsScip) != 0) {
    }
  });
  EXPECT_EQ(outcome.kind, PhaseOutcome::Kind::kHang);
  EXPECT_NE(outcome.message.find("0xFED1F804"), std::string::npos) << outcome.message;
  board_.Reset(ResetKind::kCold);
  EXPECT_EQ(HwRead(kBiosBase, 4, &out) & 7, reg::kHsfsFdone);
}

}  // namespace
}  // namespace board::spi
