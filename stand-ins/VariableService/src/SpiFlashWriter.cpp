/*
 * Programs and erases the SPI flash part through the chipset's hardware sequencing registers.
 * Program and Erase take physical addresses, check the range, hold BIOS writes enabled for the
 * sequence and hand each chunk or block to Cycle, which runs one controller cycle and polls it to
 * its end. A failure stops the sequence at once, leaves its text in error_ and keeps what earlier
 * cycles did. A success does not clear error_, so the text counts only after a failing status.
 */
#include "VariableService/SpiFlashWriter.h"

#include <algorithm>
#include <cstring>

#include "FlashLayoutCommon.h"
#include "board/board.h"
#include "board/devices/lpc.h"
#include "board/spi/controller.h"

namespace varsvc {

namespace reg = board::spi::reg;

namespace {
constexpr uint32_t kPage = 256;
constexpr uint32_t kChunk = reg::kFdataSize;        // bytes one cycle moves
constexpr uint32_t kBlock = FLASH_ERASE_BLOCK_SIZE;
// The limit applies to each wait, so one Cycle call can spend it twice: first on a cycle already
// running, then on its own.
constexpr uint64_t kCycleLimitNs = 2'000'000'000;  // no cycle of the part takes longer
// A 4 KiB erase with opcode 20h; writes in 64-byte granularity.
constexpr uint32_t kVscc4K = (0x20u << reg::kVsccEoShift) | reg::kVsccWg | 1;
constexpr const char* kWritesDisabled = "BIOS writes stay disabled (BIOS_CNTL.BIOSWE does not set)";
}  // namespace

// BIOSWE set for the duration of a write sequence, restored after.
class SpiFlashWriter::WriteEnable {
 public:
  explicit WriteEnable(board::Board& b) : board_(b) {
    before_ = static_cast<uint8_t>(board_.PciRead(0, 31, 0, board::lpc::kBiosCntl, 1));
    if ((before_ & board::spi::kBiosCntlBioswe) == 0) {
      board_.PciWrite(0, 31, 0, board::lpc::kBiosCntl, 1, before_ | board::spi::kBiosCntlBioswe);
    }
    // Read back instead of trusting the write, since the chipset can keep the bit clear.
    enabled_ = (board_.PciRead(0, 31, 0, board::lpc::kBiosCntl, 1) & board::spi::kBiosCntlBioswe) != 0;
  }
  ~WriteEnable() {
    // Clear the bit only if this object had to set it. The register is read afresh so that changes
    // to its other bits during the sequence survive.
    if ((before_ & board::spi::kBiosCntlBioswe) == 0) {
      const uint8_t now = static_cast<uint8_t>(board_.PciRead(0, 31, 0, board::lpc::kBiosCntl, 1));
      board_.PciWrite(0, 31, 0, board::lpc::kBiosCntl, 1, now & ~board::spi::kBiosCntlBioswe);
    }
  }
  bool enabled() const { return enabled_; }

 private:
  board::Board& board_;
  uint8_t before_ = 0;
  bool enabled_ = false;
};

// Bit 0 of RCBA is its enable flag, not address: 0xFED1C001 gives the base 0xFED1C000. A base of
// zero counts as not yet programmed and falls back to the default.
uint64_t SpiFlashWriter::SpiBar() const {
  const uint64_t rcba = board_.PciRead(0, 31, 0, board::lpc::kRcba, 4) & ~uint64_t{1};
  return (rcba == 0 ? board::lpc::kDefaultRcba : rcba) + board::spi::kSpiBarOffset;
}

const uint8_t* SpiFlashWriter::Window(uint32_t address, uint32_t size) const {
  return static_cast<const uint8_t*>(board_.PhysicalToPointer(address, size));
}

// Runs one cycle and returns when the controller is idle again or the limit is reached. Needs BIOS
// writes enabled, a count of at least 1, a nonzero poll step and, for a write, the data registers
// already loaded.
EFI_STATUS SpiFlashWriter::Cycle(uint8_t cycle, uint32_t address, uint32_t count, uint64_t pollStepNs) {
  const uint64_t bar = SpiBar();
  const uint32_t linear = address - FLASH_PART_BASE;
  // A cycle of someone else still running: wait for it (bounded).
  uint64_t waited = 0;
  while ((board_.MmioRead(bar + reg::kHsfs, 2) & reg::kHsfsScip) != 0) {
    if (waited >= kCycleLimitNs) {
      error_ = "the SPI controller stays busy";
      return EFI_TIMEOUT;
    }
    board_.AdvanceTime(pollStepNs);
    waited += pollStepNs;
  }
  // These status bits clear when written as 1. Leftovers of an earlier cycle would otherwise be
  // taken for the result of this one.
  board_.MmioWrite(bar + reg::kHsfs, 2, reg::kHsfsFdone | reg::kHsfsFcerr | reg::kHsfsAel);
  board_.MmioWrite(bar + reg::kFaddr, 4, linear);
  // The count field holds the count less one, so 16 bytes are encoded as 15. The go bit starts the
  // cycle, so this register is written after the address.
  const uint32_t hsfc = ((count - 1) << reg::kHsfcFdbcShift) | (static_cast<uint32_t>(cycle) << reg::kHsfcCycleShift) |
                        reg::kHsfcFgo;
  board_.MmioWrite(bar + reg::kHsfc, 2, hsfc);
  uint64_t hsfs = board_.MmioRead(bar + reg::kHsfs, 2);
  waited = 0;
  while ((hsfs & reg::kHsfsScip) != 0) {
    if (waited >= kCycleLimitNs) {
      error_ = "SPI cycle at " + std::to_string(address) + " did not complete";
      return EFI_TIMEOUT;
    }
    board_.AdvanceTime(pollStepNs);
    waited += pollStepNs;
    hsfs = board_.MmioRead(bar + reg::kHsfs, 2);
  }
  // The error test below uses the value read before this clear.
  board_.MmioWrite(bar + reg::kHsfs, 2, reg::kHsfsFdone | reg::kHsfsFcerr | reg::kHsfsAel);
  if ((hsfs & (reg::kHsfsFcerr | reg::kHsfsAel)) != 0) {
    error_ = std::string("the SPI controller refused the ") + (cycle == reg::kCycleErase ? "erase" : "write") +
             " at " + std::to_string(address) + ((hsfs & reg::kHsfsAel) != 0 ? " (access error)" : " (cycle error)");
    return EFI_WRITE_PROTECTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SpiFlashWriter::Refuse(EFI_STATUS status, const char* why) {
  error_ = why;
  return status;
}

// Does not erase: programming flash can only turn 1 bits into 0, so the range must be erased
// beforehand for the data to read back as given.
EFI_STATUS SpiFlashWriter::Program(uint32_t address, std::span<const uint8_t> data) {
  if (data.empty()) return EFI_SUCCESS;
  if (address < FLASH_PART_BASE || static_cast<uint64_t>(address) + data.size() > 0x100000000ull) {
    return Refuse(EFI_INVALID_PARAMETER, "program outside the flash part");
  }
  // Constructed after the argument checks, so a bad range touches no register. Its destructor
  // restores the enable bit on every return below.
  WriteEnable we(board_);
  if (!we.enabled()) return Refuse(EFI_WRITE_PROTECTED, kWritesDisabled);
  const uint64_t bar = SpiBar();
  size_t done = 0;
  while (done < data.size()) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    // A write must not cross a page, because the part would wrap to the start of that page. An
    // address ending in F0h leaves 256 - 240 = 16 bytes, and the next round starts on the new
    // page.
    const uint32_t room = std::min(kChunk, kPage - (at % kPage));
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(room, data.size() - done));
    // A chunk of erased bytes changes nothing: skip it.
    if (std::all_of(data.begin() + done, data.begin() + done + count, [](uint8_t b) { return b == 0xFF; })) {
      done += count;
      continue;
    }
    uint8_t buffer[kChunk];
    // All data registers are loaded even for a short chunk. The padding is 0xFF, and the cycle's
    // count keeps it from being sent.
    std::memset(buffer, 0xFF, sizeof buffer);
    std::memcpy(buffer, data.data() + done, count);
    for (uint32_t i = 0; i < kChunk; i += 4) {
      uint32_t word;
      std::memcpy(&word, buffer + i, 4);
      board_.MmioWrite(bar + reg::kFdata0 + i, 4, word);
    }
    EFI_STATUS s = Cycle(reg::kCycleWrite, at, count, 10'000);
    if (EFI_ERROR(s)) return s;
    ++counters_.programCycles;
    counters_.bytesProgrammed += count;
    done += count;
  }
  return EFI_SUCCESS;
}

// Address and size must both be multiples of the block size. Blocks erased before a failing cycle
// stay erased.
EFI_STATUS SpiFlashWriter::Erase(uint32_t address, uint32_t size) {
  if (address % kBlock != 0 || size % kBlock != 0 || address < FLASH_PART_BASE ||
      static_cast<uint64_t>(address) + size > 0x100000000ull) {
    return Refuse(EFI_INVALID_PARAMETER, "erase not on 4 KiB blocks of the part");
  }
  WriteEnable we(board_);
  if (!we.enabled()) return Refuse(EFI_WRITE_PROTECTED, kWritesDisabled);
  // The erase block size comes from VSCC; until the firmware has set it,
  // set the part's 4 KiB erase (the registers lock once the firmware locks them).
  const uint64_t bar = SpiBar();
  for (uint16_t vscc : {reg::kLvscc, reg::kUvscc}) {
    // Only a register whose low 16 bits are all zero is filled in, so a setting made by the
    // firmware is kept.
    if ((board_.MmioRead(bar + vscc, 4) & 0xFFFF) == 0) board_.MmioWrite(bar + vscc, 4, kVscc4K);
  }
  for (uint32_t at = address; at < address + size; at += kBlock) {
    // An erase carries no data, so the count of 1 just encodes as 0. It polls every 1 ms instead
    // of every 10 us because an erase takes far longer than a write.
    EFI_STATUS s = Cycle(reg::kCycleErase, at, 1, 1'000'000);
    if (EFI_ERROR(s)) return s;
    ++counters_.eraseCycles;
  }
  return EFI_SUCCESS;
}

}  // namespace varsvc
