// A board with its flash attached, and register helpers the way firmware
// drives the controller.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "board/board.h"
#include "board/spi/flash.h"
#include "imagebuilder/ImageBuilder.h"

namespace board::spi::testing_support {

// The helpers use this fixed address and do not read the base back, so they work only while RCBA
// stays at its default.
constexpr uint64_t kSpiBar = lpc::kDefaultRcba + kSpiBarOffset;  // 0xFED1F800

class SpiBoardTest : public ::testing::Test {
 protected:
  SpiBoardTest() : board_(), flash_(AttachFlash(board_, {.primary = imagebuilder::DefaultBoardImage(1)})) {}

  // Both accessors dereference flash_. A derived fixture that swaps the image must attach a new
  // flash before it calls them again.
  SpiController& ctl() { return flash_->controller(); }
  SpiNorPart& chip() { return flash_->selected(); }

  uint64_t Rd(uint16_t offset, unsigned width) { return board_.MmioRead(kSpiBar + offset, width); }
  void Wr(uint16_t offset, unsigned width, uint64_t value) { board_.MmioWrite(kSpiBar + offset, width, value); }

  uint8_t BiosCntl() { return static_cast<uint8_t>(board_.PciRead(0, 31, 0, lpc::kBiosCntl, 1)); }
  void SetBiosCntl(uint8_t value) { board_.PciWrite(0, 31, 0, lpc::kBiosCntl, 1, value); }
  // Reads the register first so that its other bits keep their values.
  void EnableBiosWrites() { SetBiosCntl(static_cast<uint8_t>(BiosCntl() | kBiosCntlBioswe)); }

  // Polls HSFS (or SSFS) as firmware does, with 10 us stalls, at most
  // `limit` polls. Returns the last status read.
  uint16_t WaitHw(unsigned limit = 100000) {
    // The default limit covers 100000 * 10 us = 1 s of simulated time. On a timeout the returned
    // status still has SCIP set, and nothing fails here, so the caller has to look at it.
    uint16_t hsfs = 0;
    for (unsigned i = 0; i < limit; ++i) {
      hsfs = static_cast<uint16_t>(Rd(reg::kHsfs, 2));
      if ((hsfs & reg::kHsfsScip) == 0) return hsfs;
      board_.AdvanceTime(10 * kNsPerUs);
    }
    return hsfs;
  }
  uint8_t WaitSw(unsigned limit = 100000) {
    uint8_t ssfs = 0;
    for (unsigned i = 0; i < limit; ++i) {
      ssfs = static_cast<uint8_t>(Rd(reg::kSsfs, 1));
      if ((ssfs & reg::kSsfsScip) == 0) return ssfs;
      board_.AdvanceTime(10 * kNsPerUs);
    }
    return ssfs;
  }

  // One hardware-sequencing cycle; returns HSFS after it (status cleared
  // before the cycle, as firmware does).
  uint16_t HwCycle(uint8_t cycle, uint32_t address, uint32_t count) {
    // Status bits are cleared by writing 1 to them; left set, they would be mistaken for the
    // result of this cycle. The address, and the data of a write, must be in place before the HSFC
    // write, whose FGO bit starts the cycle.
    Wr(reg::kHsfs, 2, reg::kHsfsFdone | reg::kHsfsFcerr | reg::kHsfsAel);
    Wr(reg::kFaddr, 4, address);
    // The field holds the count less one, so 64 bytes are coded as 63. A count of 0 would wrap
    // around and must not be passed.
    Wr(reg::kHsfc, 2, ((count - 1) << reg::kHsfcFdbcShift) | (cycle << reg::kHsfcCycleShift) | reg::kHsfcFgo);
    return WaitHw();
  }
  void PutFdata(std::span<const uint8_t> data) {
    for (size_t i = 0; i < data.size(); ++i) Wr(static_cast<uint16_t>(reg::kFdata0 + i), 1, data[i]);
  }
  std::vector<uint8_t> GetFdata(size_t count) {
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(Rd(static_cast<uint16_t>(reg::kFdata0 + i), 1));
    return out;
  }
  // Copies FDATA even when the cycle ended in an error, so check the returned status before using
  // the bytes.
  uint16_t HwRead(uint32_t address, uint32_t count, std::vector<uint8_t>* out) {
    const uint16_t hsfs = HwCycle(reg::kCycleRead, address, count);
    *out = GetFdata(count);
    return hsfs;
  }
  uint16_t HwWrite(uint32_t address, std::span<const uint8_t> data) {
    PutFdata(data);
    return HwCycle(reg::kCycleWrite, address, static_cast<uint32_t>(data.size()));
  }
  // The count of 1 only makes the byte-count field zero; the erase size comes from the VSCC
  // setting.
  uint16_t HwErase(uint32_t address) { return HwCycle(reg::kCycleErase, address, 1); }
  // VSCC as the firmware programs it: erase opcode and block size.
  void SetVscc(uint8_t erase_opcode, uint8_t bses) {
    // The same value goes to the lower and the upper register, so both parts of the flash address
    // space erase alike.
    const uint32_t vscc = (static_cast<uint32_t>(erase_opcode) << 8) | reg::kVsccWg | reg::kVsccWews | bses;
    Wr(reg::kLvscc, 4, vscc);
    Wr(reg::kUvscc, 4, vscc);
  }

  // Software sequencing: menu slot `index` holds `opcode` of `type`.
  void SetMenu(uint8_t index, uint8_t opcode, uint8_t type) {
    Wr(static_cast<uint16_t>(reg::kOpmenu + index), 1, opcode);
    uint16_t optype = static_cast<uint16_t>(Rd(reg::kOptype, 2));
    // OPTYPE keeps two bits per slot. For index 2 the mask clears bits 5:4 and puts the type
    // there, leaving the other slots alone; a type above 3 would spill into the next slot.
    optype = static_cast<uint16_t>((optype & ~(3u << (2 * index))) | (static_cast<uint32_t>(type) << (2 * index)));
    Wr(reg::kOptype, 2, optype);
  }
  // Needs the slot filled by SetMenu beforehand. Data to write goes in through PutFdata first, and
  // read data is fetched with GetFdata afterwards.
  uint8_t SwCycle(uint8_t index, uint32_t address, uint32_t count, bool atomic, uint8_t prefix_index = 0) {
    Wr(reg::kSsfs, 1, reg::kSsfsCds | reg::kSsfsFcerr | reg::kSsfsAel);
    Wr(reg::kFaddr, 4, address);
    uint32_t ssfc = reg::kSsfcScgo | (static_cast<uint32_t>(index) << reg::kSsfcCopShift);
    // A count of 0 means a command without a data phase, and skipping this also keeps count - 1
    // from wrapping.
    if (count != 0) ssfc |= reg::kSsfcDs | ((count - 1) << reg::kSsfcDbcShift);
    if (atomic) ssfc |= reg::kSsfcAcs;
    if (prefix_index != 0) ssfc |= reg::kSsfcSpop;
    Wr(reg::kSsfc, 2, ssfc);  // the 16-bit write at the unaligned offset 0x91
    return WaitSw();
  }

  // Reads flash through the board's physical memory map, as a CPU would see it, rather than
  // through controller registers.
  std::vector<uint8_t> Window(uint64_t address, size_t length) {
    std::vector<uint8_t> out(length);
    std::memcpy(out.data(), board_.PhysicalToPointer(address, length), length);
    return out;
  }
  // Copies straight from the selected chip's array with no flash cycle, so access rules do not
  // affect it. The range is not checked and must lie inside the part.
  std::vector<uint8_t> ChipBytes(uint32_t offset, size_t length) {
    const auto bytes = chip().contents();
    return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + length);
  }

  // Declared before flash_, so the board exists when the flash is attached and outlives it on
  // destruction.
  Board board_;
  std::unique_ptr<AttachedFlash> flash_;
};

}  // namespace board::spi::testing_support
