/*
 * Checks the simulated SPI NOR part directly, with no controller or board in between: how programs
 * and erases change the array, when the write-enable latch or busy time refuses a command, what
 * gets counted, and where a power cut leaves the bytes. The part takes the time as an argument, so
 * the fixture holds it in now_ and moves it by hand. A destructive command therefore follows a
 * fixed order: write enable, the command, then now_ = Idle() before the next one. Expected
 * contents come from a repeatable pattern, which Load can put back between cases.
 */
#include "board/spi/nor_part.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "board/types.h"

namespace board::spi {
namespace {

constexpr uint32_t kSmallPart = 1u << 20;  // 1 MiB keeps the tests light

// Without the i >> 8 term the bytes would repeat on each 256-byte page, because 256 * 7 is a
// multiple of 256. With it, offset 0x000 holds 0 and offset 0x100 holds 1, so data that lands in a
// neighbouring page shows up as a mismatch.
std::vector<uint8_t> Pattern(uint32_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return bytes;
}

// Holds one part filled with the pattern and the simulated time. Only the size differs from the
// default PartConfig, so timings and ID are the defaults.
class PartTest : public ::testing::Test {
 protected:
  PartTest() : part_(Config(), Pattern(kSmallPart)) {}
  static PartConfig Config() {
    PartConfig config;
    config.size = kSmallPart;
    return config;
  }
  // Issues the command and returns the time right after the part is idle again.
  uint64_t Idle() const { return std::max(now_, part_.busy_until()); }
  // Sends the write enable and the command at the same now_ and leaves now_ alone. A caller that
  // wants another command must first set now_ = Idle(), or the write enable comes back as
  // kIgnoredBusy and the expectation here fails.
  CommandResult Enabled(uint8_t opcode, uint32_t address, std::span<const uint8_t> out = {}) {
    EXPECT_EQ(part_.WriteEnable(now_), CommandResult::kDone);
    return part_.Command(opcode, address, out, {}, now_);
  }

  SpiNorPart part_;
  uint64_t now_ = 0;
};

TEST_F(PartTest, ProgramOnlyClearsBits) {
  struct Case {
    uint8_t before, data, after;
  };
  // Programming is a bitwise AND of old and new data: 0xC3 with 0x81 gives 0x81, and 0x0F with
  // 0xF0 gives 0x00. A 0 bit never returns to 1 here, so data 0xFF leaves 0x5A as it was.
  const Case cases[] = {
      {0xFF, 0x00, 0x00}, {0xFF, 0xA5, 0xA5}, {0x0F, 0xF0, 0x00},
      {0x00, 0xFF, 0x00}, {0x5A, 0xFF, 0x5A}, {0xC3, 0x81, 0x81},
  };
  uint32_t address = 0x1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "before " << int(c.before) << " data " << int(c.data));
    // Load sets the starting byte without a write enable and without busy time, so even a value
    // that programming could not reach is possible.
    part_.Load(address, std::array<uint8_t, 1>{c.before});
    const std::array<uint8_t, 1> data{c.data};
    ASSERT_EQ(Enabled(op::kPageProgram, address, data), CommandResult::kDone);
    EXPECT_EQ(part_.contents()[address], c.after);
    now_ = Idle();
    ++address;
  }
}

TEST_F(PartTest, EraseSetsWholeUnitAndNothingElse) {
  struct Case {
    uint8_t opcode;
    uint32_t address;
    uint32_t first, size;
  };
  // The address may lie anywhere in the unit and is rounded down to its start: 0x12345 erases the
  // sector at 0x12000 or the 64 KiB block at 0x10000. The last byte of the part picks the last
  // sector, and chip erase ignores the address.
  const Case cases[] = {
      {op::kSectorErase, 0x12345, 0x12000, 0x1000},
      {op::kBlockErase, 0x12345, 0x10000, 0x10000},
      {op::kSectorErase, kSmallPart - 1, kSmallPart - 0x1000, 0x1000},
      {op::kChipErase, 0x777, 0, kSmallPart},
      {op::kChipEraseAlt, 0, 0, kSmallPart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "opcode " << int(c.opcode) << " at " << c.address);
    const std::vector<uint8_t> before = Pattern(kSmallPart);
    part_.Load(0, before);
    ASSERT_EQ(Enabled(c.opcode, c.address), CommandResult::kDone);
    const auto after = part_.contents();
    for (uint32_t i = 0; i < kSmallPart; ++i) {
      const bool inside = i >= c.first && i < c.first + c.size;
      // ASSERT rather than EXPECT stops at the first wrong byte; otherwise one wrong unit could
      // print thousands of failures.
      ASSERT_EQ(after[i], inside ? 0xFF : before[i]) << "byte " << i;
    }
    now_ = Idle();
  }
}

TEST_F(PartTest, DestructiveCommandsWithoutWriteEnableAreIgnored) {
  const std::array<uint8_t, 4> data{0, 0, 0, 0};
  const uint8_t opcodes[] = {op::kPageProgram, op::kSectorErase, op::kBlockErase, op::kChipErase, op::kWriteStatus};
  for (uint8_t opcode : opcodes) {
    SCOPED_TRACE(testing::Message() << "opcode " << int(opcode));
    // A refused command must not start a busy period either, so now_ can stay the same for the
    // whole loop.
    EXPECT_EQ(part_.Command(opcode, 0x2000, data, {}, now_), CommandResult::kIgnoredNotEnabled);
    EXPECT_FALSE(part_.busy(now_));
  }
  // Write disable takes the latch back.
  part_.WriteEnable(now_);
  EXPECT_EQ(part_.Status(now_) & kStatusWel, kStatusWel);
  part_.Command(op::kWriteDisable, 0, {}, {}, now_);
  EXPECT_EQ(part_.Program(0x2000, data, now_), CommandResult::kIgnoredNotEnabled);
  EXPECT_EQ(std::vector<uint8_t>(part_.contents().begin(), part_.contents().end()), Pattern(kSmallPart));
  // Five refusals from the loop plus the program after the write disable.
  EXPECT_EQ(part_.counters().ignored, 6u);
  EXPECT_EQ(part_.counters().programs + part_.counters().erases(), 0u);
}

TEST_F(PartTest, WriteEnableIsConsumedByEachOperation) {
  const std::array<uint8_t, 1> zero{0};
  ASSERT_EQ(Enabled(op::kPageProgram, 0x100, zero), CommandResult::kDone);
  now_ = Idle();
  // The latch is read only once the part is idle, after the program has used it up.
  EXPECT_EQ(part_.Status(now_) & kStatusWel, 0);
  EXPECT_EQ(part_.Program(0x101, zero, now_), CommandResult::kIgnoredNotEnabled);
  // The pattern holds 8 at 0x101 (0x101 * 7 + 1, cut to a byte), so a nonzero value proves that
  // the second program left it alone.
  EXPECT_NE(part_.contents()[0x101], 0);
}

TEST_F(PartTest, BusyTimesAndCommandsWhileBusy) {
  const PartConfig& config = part_.config();
  const std::vector<uint8_t> page(256, 0);
  struct Case {
    uint8_t opcode;
    size_t bytes;
    uint64_t busy;
  };
  // Program time grows with the byte count on top of a fixed setup time; erases and the status
  // write take a fixed time. The erases pass an empty data span.
  const Case cases[] = {
      {op::kPageProgram, 256, config.program_setup_ns + 256 * config.program_byte_ns},
      {op::kPageProgram, 1, config.program_setup_ns + config.program_byte_ns},
      {op::kSectorErase, 0, config.sector_erase_ns},
      {op::kBlockErase, 0, config.block_erase_ns},
      {op::kChipErase, 0, config.chip_erase_ns},
      {op::kWriteStatus, 1, config.write_status_ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "opcode " << int(c.opcode));
    ASSERT_EQ(Enabled(c.opcode, 0x40000, std::span<const uint8_t>(page.data(), c.bytes)), CommandResult::kDone);
    EXPECT_EQ(part_.busy_until(), now_ + c.busy);
    std::array<uint8_t, 1> status{};
    // The busy period ends exactly at now_ + busy. One nanosecond earlier the part still answers a
    // status read, with WIP set, but ignores data reads and write enables; at the end itself WIP
    // is clear.
    part_.Command(op::kReadStatus, 0, {}, status, now_ + c.busy - 1);
    EXPECT_EQ(status[0] & kStatusWip, kStatusWip);
    std::array<uint8_t, 4> data{};
    EXPECT_EQ(part_.Read(0, data, now_ + c.busy - 1), CommandResult::kIgnoredBusy);
    EXPECT_EQ(part_.WriteEnable(now_ + c.busy - 1), CommandResult::kIgnoredBusy);
    now_ += c.busy;
    part_.Command(op::kReadStatus, 0, {}, status, now_);
    EXPECT_EQ(status[0] & kStatusWip, 0);
  }
  // Defaults are those of a common 128 Mbit part.
  EXPECT_NEAR(static_cast<double>(config.program_setup_ns + 256 * config.program_byte_ns), 0.7e6, 0.05e6);
  EXPECT_EQ(config.sector_erase_ns, 45 * kNsPerMs);
  EXPECT_EQ(config.block_erase_ns, 150 * kNsPerMs);
}

TEST_F(PartTest, PageProgramWrapsInsideItsPage) {
  // The page is loaded with 0xFF so that the AND leaves the programmed data unchanged and the
  // bytes can be compared directly.
  part_.Load(0x3000, std::vector<uint8_t>(0x100, 0xFF));
  std::vector<uint8_t> data(16);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // Only 8 of the 16 bytes fit between 0x30F8 and 0x30FF. The address then returns to 0x3000, so
  // bytes 8 to 15 land at the start of the same page.
  ASSERT_EQ(Enabled(op::kPageProgram, 0x30F8, data), CommandResult::kDone);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(part_.contents()[0x30F8 + i], i);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(part_.contents()[0x3000 + i], 8 + i) << i;
  EXPECT_EQ(part_.contents()[0x3100], Pattern(kSmallPart)[0x3100]);  // next page untouched
}

TEST_F(PartTest, MoreThanAPageKeepsTheLastPageOfData) {
  // Both this page and the next start erased, so data running past 0x40FF would show at 0x4100.
  part_.Load(0x4000, std::vector<uint8_t>(0x200, 0xFF));
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(Enabled(op::kPageProgram, 0x4000, data), CommandResult::kDone);
  // Bytes 44..299 remain; byte 44 lands at offset 44 of the page.
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(part_.contents()[0x4000 + i], static_cast<uint8_t>(i < 44 ? 256 + i : i));
  EXPECT_EQ(part_.contents()[0x4100], 0xFF);
}

TEST_F(PartTest, ReadsIdStatusAndData) {
  std::array<uint8_t, 3> id{};
  part_.Command(op::kReadId, 0, {}, id, now_);
  EXPECT_EQ(id, (std::array<uint8_t, 3>{0xEF, 0x40, 0x18}));
  std::array<uint8_t, 8> data{};
  part_.Command(op::kFastRead, kSmallPart - 4, {}, data, now_);  // wraps at the top
  const auto pattern = Pattern(kSmallPart);
  // The read starts at 0xFFFFC: four bytes come from the top of the part and four from address 0.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(data[i], pattern[(kSmallPart - 4 + i) % kSmallPart]);
  // Status writes keep bits 7:2 only; 0x50 enables one status write.
  part_.Command(op::kEnableWriteStatus, 0, {}, {}, now_);
  const std::array<uint8_t, 1> status{0xFF};
  EXPECT_EQ(part_.Command(op::kWriteStatus, 0, status, {}, now_), CommandResult::kDone);
  // The two low bits are missing from 0xFF, hence 0xFC. The status is taken at busy_until(), when
  // WIP no longer shows.
  EXPECT_EQ(part_.Status(part_.busy_until()), 0xFC);
  // The ID read has a counter of its own and adds nothing to reads or bytes_read.
  EXPECT_EQ(part_.counters().reads, 1u);
  EXPECT_EQ(part_.counters().bytes_read, 8u);
  EXPECT_EQ(part_.counters().id_reads, 1u);
  EXPECT_EQ(part_.counters().status_writes, 1u);
}

TEST_F(PartTest, CountersAccumulate) {
  const std::vector<uint8_t> page(256, 0);
  Enabled(op::kPageProgram, 0x100, page);
  now_ = Idle();
  Enabled(op::kPageProgram, 0x200, std::span<const uint8_t>(page.data(), 10));
  now_ = Idle();
  Enabled(op::kSectorErase, 0x1000);
  now_ = Idle();
  Enabled(op::kBlockErase, 0x10000);
  now_ = Idle();
  const PartConfig& c = part_.config();
  const PartCounters& n = part_.counters();
  EXPECT_EQ(n.programs, 2u);
  EXPECT_EQ(n.bytes_programmed, 266u);
  EXPECT_EQ(n.sector_erases, 1u);
  EXPECT_EQ(n.block_erases, 1u);
  EXPECT_EQ(n.erases(), 2u);
  // Busy time adds up per operation: two setups, 256 + 10 = 266 program bytes, one sector erase
  // and one block erase.
  EXPECT_EQ(n.busy_ns, 2 * c.program_setup_ns + 266 * c.program_byte_ns + c.sector_erase_ns + c.block_erase_ns);
  part_.ResetCounters();
  EXPECT_EQ(part_.counters(), PartCounters{});
}

TEST_F(PartTest, ChangeListenerSeesEveryChange) {
  std::vector<std::pair<uint32_t, uint32_t>> changes;
  // The lambda refers to the local vector while part_ outlives the test body, so nothing may
  // change the array after the body returns, for instance in a TearDown.
  part_.SetChangeListener([&](uint32_t offset, uint32_t length) { changes.emplace_back(offset, length); });
  const std::array<uint8_t, 2> data{0, 0};
  Enabled(op::kPageProgram, 0x5010, data);
  now_ = Idle();
  Enabled(op::kSectorErase, 0x5010);
  // A program reports the address and length it was given; an erase reports the whole unit, so
  // 0x5010 becomes 0x5000 with length 0x1000.
  EXPECT_EQ(changes, (std::vector<std::pair<uint32_t, uint32_t>>{{0x5010, 2}, {0x5000, 0x1000}}));
}

// Power cut: every program and erase before the N-th takes full effect, the
// N-th takes full or half effect, nothing after it runs.
TEST_F(PartTest, PowerCutLeavesExactlyTheExpectedBytes) {
  struct Case {
    const char* name;
    uint64_t n;
    bool half;
  };
  const Case cases[] = {
      {"first, complete", 1, false}, {"first, half", 1, true},   {"second, complete", 2, false},
      {"second, half", 2, true},     {"third, complete", 3, false}, {"third, half", 3, true},
  };
  // The sequence: program 64 bytes at 0x8000, erase the sector at 0x9000,
  // program 256 bytes at 0xA000, erase the block at 0x10000.
  std::vector<uint8_t> data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i & 0x0F);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> start = Pattern(kSmallPart);
    // Contents are restored and the cut is armed anew for each case, but the counters run on,
    // which is why the last check expects six cuts.
    part_.Load(0, start);
    part_.ArmPowerCut(PowerCut{c.n, c.half});
    std::vector<uint8_t> expected = start;
    // A halved operation changes only the first half of its range: 32 of 64 bytes programmed, or
    // 0x800 of 0x1000 bytes erased.
    auto program = [&](uint32_t address, size_t length, bool effective_half) {
      const size_t done = effective_half ? length / 2 : length;
      for (size_t i = 0; i < done; ++i) expected[address + i] &= data[i];
    };
    auto erase = [&](uint32_t first, uint32_t size, bool effective_half) {
      std::fill_n(expected.begin() + first, effective_half ? size / 2 : size, 0xFF);
    };
    bool cut = false;
    uint64_t op_index = 0;
    // Updates the expected bytes first, then issues the command. The cut arrives as a ResetUnwind
    // exception, even when the N-th operation completes; after it, cut makes the remaining steps
    // return at once, as firmware without power would run no further.
    auto step = [&](auto&& issue, auto&& model) {
      if (cut) return;
      ++op_index;
      model(op_index == c.n && c.half);
      try {
        issue();
      } catch (const ResetUnwind& unwind) {
        EXPECT_EQ(unwind.kind(), ResetKind::kPowerLoss);
        EXPECT_EQ(op_index, c.n);
        cut = true;
      }
      now_ = Idle();
    };
    step([&] { Enabled(op::kPageProgram, 0x8000, std::span<const uint8_t>(data.data(), 64)); },
         [&](bool half) { program(0x8000, 64, half); });
    step([&] { Enabled(op::kSectorErase, 0x9000); }, [&](bool half) { erase(0x9000, 0x1000, half); });
    step([&] { Enabled(op::kPageProgram, 0xA000, data); }, [&](bool half) { program(0xA000, 256, half); });
    step([&] { Enabled(op::kBlockErase, 0x10000); }, [&](bool half) { erase(0x10000, 0x10000, half); });
    EXPECT_TRUE(cut);
    // The cut fires once and disarms itself, and the write-enable latch is lost with the power.
    EXPECT_FALSE(part_.power_cut_armed());
    EXPECT_FALSE(part_.write_enabled());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), part_.contents().begin())) << "contents differ";
  }
  EXPECT_EQ(part_.counters().power_cuts, 6u);
}

TEST_F(PartTest, PowerCutIgnoresCommandsThatDoNotChangeTheArray) {
  part_.ArmPowerCut(PowerCut{1, false});
  const std::array<uint8_t, 1> zero{0};
  std::array<uint8_t, 4> buffer{};
  part_.Read(0, buffer, now_);
  part_.Command(op::kReadId, 0, {}, buffer, now_);
  part_.Program(0x10, zero, now_);  // refused: no write enable
  EXPECT_TRUE(part_.power_cut_armed());
  // The count stays at 1 because reads, ID reads and refused programs do not use it up.
  EXPECT_EQ(part_.operations_before_cut(), 1u);
  EXPECT_THROW(Enabled(op::kPageProgram, 0x10, zero), ResetUnwind);
  // The byte was 0x70 in the pattern. With half false, the program finishes before the exception
  // leaves the part.
  EXPECT_EQ(part_.contents()[0x10], 0);
}

TEST(PartConfigTest, RejectsBadSizesAndContents) {
  PartConfig config;
  // This size is neither a power of two nor a multiple of the 4 KiB sector.
  config.size = 0x12345;
  EXPECT_THROW(SpiNorPart{config}, std::invalid_argument);
  config.size = kSmallPart;
  EXPECT_THROW(SpiNorPart(config, std::vector<uint8_t>(kSmallPart - 1)), std::invalid_argument);
  SpiNorPart erased(config);
  EXPECT_EQ(erased.contents()[0], 0xFF);
  // Two bytes from the last address would end one past the part. Load throws here, whereas a read
  // wraps to address 0.
  EXPECT_THROW(erased.Load(kSmallPart - 1, std::array<uint8_t, 2>{}), std::out_of_range);
  // Operations are counted from 1, so a cut at operation 0 has no meaning.
  EXPECT_THROW(erased.ArmPowerCut(PowerCut{0, false}), std::invalid_argument);
}

}  // namespace
}  // namespace board::spi
