/*
 * Checks how a pair of simulated flash parts is attached to a board: what contents they get, where
 * the BIOS region appears below 4 GiB, which chip is active after a reset and what survives a
 * power cut. The attached flash object ties the parts, the controller and the memory window
 * together, and destroying it detaches them again. Chip selection and the descriptor are evaluated
 * at reset, so several tests make a change, confirm that it has no effect yet, and only then reset
 * the board. A second fixture uses a descriptor with full host grants to reach cases the default
 * one refuses.
 */
#include "board/spi/flash.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "imagebuilder/Descriptor.h"
#include "imagebuilder/ImageBuilder.h"
#include "spi_fixture.h"

namespace board::spi {
namespace {

using testing_support::kSpiBar;
using testing_support::SpiBoardTest;

constexpr uint32_t kBiosBase = 0x800000;

std::vector<uint8_t> Filled(uint32_t size, uint8_t value) { return std::vector<uint8_t>(size, value); }

// An image with the board descriptor and a recognisable BIOS region.
std::vector<uint8_t> Marked(int variant, uint8_t mark) {
  std::vector<uint8_t> image = imagebuilder::DefaultBoardImage(variant);
  image[kBiosBase] = mark;
  image[image.size() - 1] = mark;
  return image;
}

class FlashTest : public SpiBoardTest {};

TEST_F(FlashTest, ContentsAreTheCallersBytesAndTheGoldenChipCopiesThem) {
  const auto& image = imagebuilder::DefaultBoardImage(1);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash_->primary().contents().begin()));
  // With no golden contents given, the second chip starts with the same bytes as the primary.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash_->golden().contents().begin()));
  EXPECT_EQ(flash_->selected_chip(), Chip::kPrimary);

  // Without contents the part comes erased (no descriptor: the window is
  // the whole part).
  Board board2(BoardConfig{.variant = 2});
  auto flash2 = AttachFlash(board2);
  const auto& erased = flash2->primary().contents();
  EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(flash2->window_size(), erased.size());
  // The two variants must differ, or tests that choose between them could not notice a mix-up.
  EXPECT_NE(imagebuilder::DefaultBoardImage(1), imagebuilder::DefaultBoardImage(2));
}

TEST_F(FlashTest, WindowMapsTheBiosRegionBelowFourGiB) {
  // The window ends exactly at 4 GiB: 0xFF800000 + 0x800000 is 0x100000000. The last part address
  // 0xFFFFFF is therefore seen at 0xFFFFFFFF.
  EXPECT_EQ(flash_->window_base(), 0xFF800000u);
  EXPECT_EQ(flash_->window_size(), 0x800000u);
  EXPECT_EQ(board_.memory().flash_base(), 0xFF800000u);
  EXPECT_EQ(Window(0xFF800000, 256), ChipBytes(kBiosBase, 256));
  EXPECT_EQ(Window(0xFFFFFF00, 256), ChipBytes(0xFFFF00, 256));
  // Nothing below the BIOS region is mapped.
  EXPECT_EQ(board_.memory().Classify(0xFF7FFFFF), RegionKind::kNone);
}

TEST_F(FlashTest, StrayWritesToTheWindowFault) {
  // The window is read-only to plain memory writes. The write must end the phase as a fault and
  // not reach the part, since flash changes only through controller cycles.
  const PhaseOutcome outcome = board_.RunPhase([&] { board_.MmioWrite(0xFFF00000, 4, 0x12345678); });
  EXPECT_EQ(outcome.kind, PhaseOutcome::Kind::kFault);
  EXPECT_NE(outcome.message.find("stray write"), std::string::npos) << outcome.message;
  EXPECT_EQ(ChipBytes(0xF00000, 4), Window(0xFFF00000, 4));
}

TEST_F(FlashTest, ChipIsChosenAtResetByTheFpgaFlashBit) {
  Board board;
  FlashConfig config;
  config.primary = Marked(1, 0xA1);
  config.golden = Marked(1, 0xB2);
  auto flash = AttachFlash(board, config);
  // Looks the address up again on each call, because a reset may put another chip behind the
  // window.
  auto window_byte = [&] { return *static_cast<const uint8_t*>(board.PhysicalToPointer(0xFF800000, 1)); };
  EXPECT_EQ(flash->selected_chip(), Chip::kPrimary);
  EXPECT_EQ(window_byte(), 0xA1);

  // The firmware inverts the toggle bit; the FPGA swaps chips at the next reset.
  board.fpga().Write(fpga::kBiosStatus, 1, board.fpga().Peek(fpga::kBiosStatus, 1) ^ fpga::kStatusFlashToggle);
  EXPECT_EQ(flash->selected_chip(), Chip::kPrimary);  // not before the reset
  board.Reset(ResetKind::kCold);
  EXPECT_TRUE(board.fpga().booting_from_flash_b());
  EXPECT_EQ(flash->selected_chip(), Chip::kGolden);
  EXPECT_EQ(window_byte(), 0xB2);
  EXPECT_EQ(*static_cast<const uint8_t*>(board.PhysicalToPointer(0xFFFFFFFF, 1)), 0xB2);

  // The controller talks to the selected chip: a program lands on golden only.
  board.PciWrite(0, 31, 0, lpc::kBiosCntl, 1, kBiosCntlBioswe);
  board.MmioWrite(kSpiBar + reg::kFdata0, 1, 0x00);
  // Uses the byte after the mark, so the program does not destroy the value that window_byte
  // checks.
  board.MmioWrite(kSpiBar + reg::kFaddr, 4, kBiosBase + 1);
  // The count field is left at zero, which means one byte.
  board.MmioWrite(kSpiBar + reg::kHsfc, 2, (reg::kCycleWrite << 1) | reg::kHsfcFgo);
  board.AdvanceTime(kNsPerMs);
  EXPECT_EQ(flash->golden().contents()[kBiosBase + 1], 0x00);
  EXPECT_NE(flash->primary().contents()[kBiosBase + 1], 0x00);

  // Toggling back returns to the primary chip.
  board.fpga().Write(fpga::kBiosStatus, 1, board.fpga().Peek(fpga::kBiosStatus, 1) ^ fpga::kStatusFlashToggle);
  board.Reset(ResetKind::kCold);
  EXPECT_EQ(flash->selected_chip(), Chip::kPrimary);
  EXPECT_EQ(window_byte(), 0xA1);
}

// A power cut during a sequence of controller cycles: the phase ends with
// the power-loss reset, the next boot sees exactly what was written.
TEST_F(FlashTest, PowerCutEndsThePhaseAndTheNextBootSeesTheFlashAsLeft) {
  struct Case {
    uint64_t n;
    bool half;
  };
  // n counts controller cycles from the moment of arming, starting at 1, and half stops the nth
  // cycle midway. The setup writes to BIOS_CNTL and VSCC inside the phase are not cycles and do
  // not count.
  for (const Case c : {Case{1, false}, Case{2, true}, Case{3, false}, Case{3, true}}) {
    SCOPED_TRACE(testing::Message() << "cut at " << c.n << (c.half ? " half done" : ""));
    // Gives each case a fresh start after the power loss of the one before.
    board_.Reset(ResetKind::kCold);
    const uint32_t base = kBiosBase + 0x100000;
    // Zeros make an erase visible as 0xFF, and a program can only show on bytes that were erased
    // first.
    chip().Load(base, Filled(0x3000, 0x00));
    // A real copy is needed, because the part's contents change during the phase.
    const std::vector<uint8_t> start(chip().contents().begin(), chip().contents().end());
    flash_->ArmPowerCut(PowerCut{c.n, c.half});
    // Erase 4 KiB at base, program 64 bytes at base, erase 4 KiB at base + 0x1000,
    // program 64 bytes at base + 0x1000.
    const PhaseOutcome outcome = board_.RunPhase([&] {
      SetBiosCntl(kBiosCntlBioswe);
      SetVscc(op::kSectorErase, 1);
      HwErase(base);
      HwWrite(base, Filled(64, 0x5A));
      HwErase(base + 0x1000);
      HwWrite(base + 0x1000, Filled(64, 0x5A));
    });
    // The reset ends the phase at the cut, so the calls after it in the lambda never take effect.
    ASSERT_EQ(outcome.kind, PhaseOutcome::Kind::kReset);
    EXPECT_EQ(outcome.reset, ResetKind::kPowerLoss);
    EXPECT_EQ(board_.reset_history().back().kind, ResetKind::kPowerLoss);

    std::vector<uint8_t> expected = start;
    // A half-done erase clears the first 2 KiB of the block, and a half-done program writes the
    // first 32 of 64 bytes.
    auto erase = [&](uint32_t at, bool half) { std::fill_n(expected.begin() + at, half ? 0x800 : 0x1000, 0xFF); };
    auto program = [&](uint32_t at, bool half) {
      for (uint32_t i = 0; i < (half ? 32u : 64u); ++i) expected[at + i] &= 0x5A;
    };
    const std::function<void(bool)> steps[] = {
        [&](bool half) { erase(base, half); }, [&](bool half) { program(base, half); },
        [&](bool half) { erase(base + 0x1000, half); }, [&](bool half) { program(base + 0x1000, half); }};
    // Replays the steps on the copy, with only the last one possibly halved. For n = 2 and half,
    // the first erase is complete and the program covers 32 bytes.
    for (uint64_t i = 1; i <= c.n; ++i) steps[i - 1](i == c.n && c.half);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), chip().contents().begin()));
    // After the power loss: the window shows the same bytes, the controller
    // is back at power-on and BIOS_CNTL is clear.
    EXPECT_EQ(Window(0xFF900000, 0x3000), std::vector<uint8_t>(expected.begin() + base, expected.begin() + base + 0x3000));
    // The phase had set both VSCC and BIOS_CNTL, so the zeros here come from the reset.
    EXPECT_EQ(Rd(reg::kLvscc, 4), 0u);
    EXPECT_EQ(BiosCntl(), 0);
    EXPECT_FALSE(ctl().cycle_in_progress());
  }
}

TEST_F(FlashTest, PartWithoutDescriptorMapsWhollyAndRefusesHardwareSequencing) {
  Board board;
  FlashConfig config;
  // A 4 MiB part must end at 4 GiB as well, so its window starts at 0xFFC00000. The fill byte 0x3C
  // forms no valid descriptor signature.
  config.part.size = 4u << 20;
  config.primary = Filled(config.part.size, 0x3C);
  auto flash = AttachFlash(board, config);
  EXPECT_FALSE(flash->controller().descriptor_mode());
  EXPECT_EQ(flash->window_base(), 0xFFC00000u);
  EXPECT_EQ(*static_cast<const uint8_t*>(board.PhysicalToPointer(0xFFC00000, 1)), 0x3C);
  EXPECT_EQ(board.MmioRead(kSpiBar + reg::kHsfs, 2) & reg::kHsfsFdv, 0u);
  // Base page 0 and limit page 0x3FF: without a descriptor the whole 4 MiB counts as the BIOS
  // region.
  EXPECT_EQ(board.MmioRead(kSpiBar + reg::kBfpr, 4), 0x03FF0000u);
  board.MmioWrite(kSpiBar + reg::kHsfc, 2, reg::kHsfcFgo);
  EXPECT_NE(board.MmioRead(kSpiBar + reg::kHsfs, 2) & reg::kHsfsFcerr, 0u);
  // Software sequencing still works and is bound by BIOSWE everywhere.
  board.MmioWrite(kSpiBar + reg::kPreop, 2, op::kWriteEnable);
  board.MmioWrite(kSpiBar + reg::kOpmenu, 1, op::kSectorErase);
  board.MmioWrite(kSpiBar + reg::kOptype, 2, reg::kTypeWriteAddress);
  board.MmioWrite(kSpiBar + reg::kFaddr, 4, 0x1000);
  board.MmioWrite(kSpiBar + reg::kSsfc, 2, reg::kSsfcScgo | reg::kSsfcAcs);
  EXPECT_NE(board.MmioRead(kSpiBar + reg::kSsfs, 1) & reg::kSsfsFcerr, 0u);
  board.PciWrite(0, 31, 0, lpc::kBiosCntl, 1, kBiosCntlBioswe);
  board.MmioWrite(kSpiBar + reg::kSsfs, 1, 0x1C);
  // The menu, type, prefix and address registers still hold their values, so writing SSFC alone
  // repeats the refused erase. Only BIOSWE has changed, and the old status bits were cleared
  // first.
  board.MmioWrite(kSpiBar + reg::kSsfc, 2, reg::kSsfcScgo | reg::kSsfcAcs);
  board.AdvanceTime(100 * kNsPerMs);
  EXPECT_NE(board.MmioRead(kSpiBar + reg::kSsfs, 1) & reg::kSsfsCds, 0u);
  // 0xFFC01000 is part address 0x1000, the start of the erased block.
  EXPECT_EQ(*static_cast<const uint8_t*>(board.PhysicalToPointer(0xFFC01000, 1)), 0xFF);
}

TEST_F(FlashTest, DetachingRestoresTheBoardDefaultsAndAllowsAnotherAttach) {
  EXPECT_THROW(AttachFlash(board_), std::logic_error);  // one at a time
  // Destroying the object detaches the flash, which frees the board for the second attach below.
  flash_.reset();
  EXPECT_EQ(board_.memory().flash_size(), board_.config().flash_window_size);
  EXPECT_EQ(*static_cast<const uint8_t*>(board_.PhysicalToPointer(0xFF800000, 1)), 0xFF);
  // The SPI registers float and BIOS_CNTL has no rules.
  board_.MmioWrite(kSpiBar + reg::kHsfc, 2, reg::kHsfcFgo);
  EXPECT_EQ(board_.MmioRead(kSpiBar + reg::kHsfs, 2), 0xFFFFu);
  board_.PciWrite(0, 31, 0, lpc::kBiosCntl, 1, kBiosCntlBle);
  board_.PciWrite(0, 31, 0, lpc::kBiosCntl, 1, kBiosCntlBioswe);
  // BLE was set by the write before and is now gone, since without the controller the register
  // just stores what is written.
  EXPECT_EQ(board_.PciRead(0, 31, 0, lpc::kBiosCntl, 1), kBiosCntlBioswe);
  board_.Reset(ResetKind::kCold);  // nothing left behind acts

  FlashConfig config;
  config.primary = Marked(1, 0x77);
  flash_ = AttachFlash(board_, config);
  EXPECT_EQ(*static_cast<const uint8_t*>(board_.PhysicalToPointer(0xFF800000, 1)), 0x77);
  EXPECT_NE(board_.MmioRead(kSpiBar + reg::kHsfs, 2) & reg::kHsfsFdv, 0u);
  // The reset must keep the newly attached contents in the window and not return to the earlier
  // flash or the board default.
  board_.Reset(ResetKind::kCold);
  EXPECT_EQ(*static_cast<const uint8_t*>(board_.PhysicalToPointer(0xFF800000, 1)), 0x77);
}

TEST(FlashConfigErrors, ContentsThatDoNotFitThePartAreRefused) {
  Board board;
  FlashConfig config;
  config.primary = Filled(1u << 20, 0);
  // 1 MiB does not match the size of the default part, so the attach must throw and not pad the
  // contents.
  EXPECT_THROW(AttachFlash(board, config), std::invalid_argument);
  auto flash = AttachFlash(board, {.primary = imagebuilder::DefaultBoardImage(1)});  // the failed attach left nothing behind
  EXPECT_TRUE(flash->controller().descriptor_mode());
}

}  // namespace
}  // namespace board::spi

namespace board::spi {
namespace {

// A part whose descriptor grants the host every region and puts the
// partition boundary at 8 MiB; the ME has opened its region to the host.
class OpenDescriptorTest : public ::testing::Test {
 protected:
  OpenDescriptorTest() {
    imagebuilder::DescriptorConfig descriptor;
    // 0x1F in both grant bytes lets the host read and write regions 0 to 4.
    descriptor.masterHost = 0x1F1F0000;
    // The rest of the image is zero, so that erased bytes stand out as 0xFF.
    std::vector<uint8_t> image(16u << 20, 0x00);
    const auto bytes = imagebuilder::BuildDescriptor(descriptor);
    std::copy(bytes.begin(), bytes.end(), image.begin());
    const uint32_t fpba = 0x800;  // 8 MiB in 4 KiB units, FLCOMP + 8
    // Stores the boundary lowest byte first: 00 08 00 00. It has to follow the copy of the
    // descriptor, which would otherwise overwrite it.
    for (unsigned i = 0; i < 4; ++i) image[imagebuilder::kDescriptorComponentBase + 8 + i] = static_cast<uint8_t>(fpba >> (8 * i));
    FlashConfig config;
    config.primary = image;
    flash_ = AttachFlash(board_, config);
    board_.me().OpenOverrideForTest();
  }
  void Wr(uint16_t offset, unsigned width, uint64_t value) { board_.MmioWrite(kSpiBar + offset, width, value); }
  uint64_t Rd(uint16_t offset, unsigned width) { return board_.MmioRead(kSpiBar + offset, width); }

  Board board_;
  std::unique_ptr<AttachedFlash> flash_;
};

TEST_F(OpenDescriptorTest, LowerVsccAppliesBelowThePartitionBoundary) {
  // The two halves get different opcodes and sizes, so the size of an erase tells which register
  // was used.
  Wr(reg::kLvscc, 4, (op::kSectorErase << 8) | 1);
  Wr(reg::kUvscc, 4, (op::kBlockErase << 8) | 3);
  struct Case {
    uint32_t address;
    uint16_t berase;
    uint32_t erased;
  };
  // The first two addresses lie on either side of the 8 MiB boundary. Their order matters: the
  // 0x7FF000 case expects the byte at 0x800000 to be zero still, and the next case erases it.
  const Case cases[] = {{0x7FF000, 1, 0x1000}, {0x800000, 3, 0x10000}, {0x123456, 1, 0x1000}, {0xF00000, 3, 0x10000}};
  board_.PciWrite(0, 31, 0, lpc::kBiosCntl, 1, kBiosCntlBioswe);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Wr(reg::kFaddr, 4, c.address);
    EXPECT_EQ((Rd(reg::kHsfs, 2) >> reg::kHsfsBeraseShift) & 3, c.berase);
    // Turns the part's erase counters into bytes, so that the difference gives the size of this
    // one erase.
    const uint64_t before = flash_->selected().counters().sector_erases * 0x1000 +
                            flash_->selected().counters().block_erases * 0x10000;
    Wr(reg::kHsfc, 2, (reg::kCycleErase << 1) | reg::kHsfcFgo);
    board_.AdvanceTime(200 * kNsPerMs);
    EXPECT_EQ(Rd(reg::kHsfs, 2) & (reg::kHsfsFdone | reg::kHsfsFcerr), reg::kHsfsFdone);
    // Clears the status bits, so the next case cannot pass on the FDONE of this one.
    Wr(reg::kHsfs, 2, 7);
    const uint64_t after = flash_->selected().counters().sector_erases * 0x1000 +
                           flash_->selected().counters().block_erases * 0x10000;
    EXPECT_EQ(after - before, c.erased);
    const auto bytes = flash_->selected().contents();
    const uint32_t first = c.address & ~(c.erased - 1);
    EXPECT_TRUE(std::all_of(bytes.begin() + first, bytes.begin() + first + c.erased, [](uint8_t b) { return b == 0xFF; }));
    // The first byte after the block must be untouched, which rules out an erase that is too
    // large.
    EXPECT_EQ(bytes[first + c.erased], 0x00);
  }
}

TEST_F(OpenDescriptorTest, SoftwareChipEraseRunsWhenEveryRegionIsGranted) {
  board_.PciWrite(0, 31, 0, lpc::kBiosCntl, 1, kBiosCntlBioswe);
  Wr(reg::kPreop, 2, op::kWriteEnable);
  Wr(reg::kOpmenu + 3, 1, op::kChipErase);
  // Slot 3 has its type in bits 7:6, hence the shift by 6. It matches the opcode byte written at
  // OPMENU + 3.
  Wr(reg::kOptype, 2, reg::kTypeWriteNoAddress << 6);
  Wr(reg::kSsfc, 2, reg::kSsfcScgo | reg::kSsfcAcs | (3u << reg::kSsfcCopShift));
  EXPECT_NE(Rd(reg::kSsfs, 1) & reg::kSsfsScip, 0u);
  // A chip erase takes far longer than a block erase, so the clock has to jump by seconds before
  // the cycle can be done.
  board_.AdvanceTime(41 * kNsPerSecond);
  EXPECT_EQ(Rd(reg::kSsfs, 1) & (reg::kSsfsCds | reg::kSsfsFcerr | reg::kSsfsScip), reg::kSsfsCds);
  EXPECT_EQ(flash_->selected().counters().chip_erases, 1u);
  const auto bytes = flash_->selected().contents();
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; }));
  // The controller keeps the descriptor it read at reset until the next one.
  EXPECT_TRUE(flash_->controller().descriptor_mode());
  board_.Reset(ResetKind::kCold);
  EXPECT_FALSE(flash_->controller().descriptor_mode());
  // The chip erase wiped the descriptor too. After the reset none is found, and the window grows
  // from the 8 MiB BIOS region to the full 16 MiB part.
  EXPECT_EQ(flash_->window_size(), 16u << 20);
}

}  // namespace
}  // namespace board::spi
