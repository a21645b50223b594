/*
 * Models a SPI NOR flash chip: its contents, status bits, write latches, busy time and simulated
 * power cuts. Commands enter in one place, which answers status reads first, refuses the rest
 * while the chip is busy and passes programs, erases and status writes on to a second stage that
 * checks the latches. Time is supplied by the caller; an operation changes the contents at once
 * and then keeps the chip busy until a computed moment. Content changes are reported to a
 * listener, and an armed power cut ends the operation by throwing.
 */
#include "board/spi/nor_part.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "board/types.h"

namespace board::spi {

namespace {

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// An empty image means an erased chip; any other image must match the part size exactly, so later
// code can index the bytes by any address below that size.
SpiNorPart::SpiNorPart(PartConfig config, std::vector<uint8_t> contents) : config_(config) {
  if (config_.size == 0 || config_.size % kBlockSize != 0) {
    throw std::invalid_argument("SPI part size must be a non-zero multiple of 64 KiB, not " + Hex(config_.size));
  }
  if (contents.empty()) contents.assign(config_.size, 0xFF);
  if (contents.size() != config_.size) {
    throw std::invalid_argument("SPI part contents are " + Hex(contents.size()) + " bytes for a part of " +
                                Hex(config_.size) + " bytes");
  }
  bytes_ = std::move(contents);
}

// Sorts opcodes by effect without touching the chip's state.
OpcodeKind SpiNorPart::Classify(uint8_t opcode) const {
  switch (opcode) {
    case op::kRead:
    case op::kFastRead:
    case op::kReadId:
    case op::kReadStatus:
      return OpcodeKind::kRead;
    case op::kPageProgram:
      return OpcodeKind::kProgram;
    case op::kSectorErase:
    case op::kBlockErase:
    case op::kChipErase:
    case op::kChipEraseAlt:
      return OpcodeKind::kErase;
    case op::kWriteStatus:
      return OpcodeKind::kWriteStatus;
    case op::kWriteEnable:
    case op::kWriteDisable:
    case op::kEnableWriteStatus:
      return OpcodeKind::kControl;
    default:
      return OpcodeKind::kUnknown;
  }
}

// Returns 0 for an opcode that isn't an erase.
uint32_t SpiNorPart::EraseSize(uint8_t opcode) const {
  switch (opcode) {
    case op::kSectorErase: return kSectorSize;
    case op::kBlockErase: return kBlockSize;
    case op::kChipErase:
    case op::kChipEraseAlt: return config_.size;
    default: return 0;
  }
}

// Works out which bytes a command would touch without running it; length stays 0 for commands that
// touch no contents, such as ID and status reads.
void SpiNorPart::AffectedRange(uint8_t opcode, uint32_t address, uint32_t data_length, uint32_t* first,
                               uint32_t* length) const {
  *first = 0;
  *length = 0;
  address %= config_.size;
  switch (Classify(opcode)) {
    case OpcodeKind::kRead:
      if (opcode == op::kRead || opcode == op::kFastRead) {
        *first = address;
        *length = std::min(data_length, config_.size - address);
      }
      break;
    case OpcodeKind::kProgram: {
      // The page wraps: with 256 bytes or more the whole page is touched.
      const uint32_t page = address & ~(kPageSize - 1);
      const uint32_t offset = address - page;
      if (data_length == 0) break;
      // A program that crosses the page end wraps to its start, so the whole page is reported. At
      // 0x1F0 with 0x20 bytes, offset 0xF0 plus 0x20 exceeds 0x100, giving first 0x100 and length
      // 0x100.
      if (data_length >= kPageSize || offset + data_length > kPageSize) {
        *first = page;
        *length = kPageSize;
      } else {
        *first = address;
        *length = data_length;
      }
      break;
    }
    case OpcodeKind::kErase: {
      const uint32_t size = EraseSize(opcode);
      *first = address & ~(size - 1);
      *length = size;
      break;
    }
    default:
      break;
  }
}

// The stored bits hold only what a status write may set; the latch and busy bits are computed for
// the moment asked about.
uint8_t SpiNorPart::Status(uint64_t now_ns) const {
  uint8_t status = status_bits_ & kStatusWritableBits;
  if (wel_) status |= kStatusWel;
  if (busy(now_ns)) status |= kStatusWip;
  return status;
}

// Writes straight into the contents, with no latch, busy time or counters, and can turn 0 bits
// back into 1, which a program can't. The listener is still told.
void SpiNorPart::Load(uint32_t offset, std::span<const uint8_t> bytes) {
  if (offset > config_.size || bytes.size() > config_.size - offset) {
    throw std::out_of_range("SPI part load beyond the part");
  }
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + offset);
  Changed(offset, static_cast<uint32_t>(bytes.size()));
}

// Arming again replaces an earlier cut and restarts the count. A count of 1 hits the very next
// program or erase.
void SpiNorPart::ArmPowerCut(PowerCut cut) {
  if (cut.after_operations == 0) throw std::invalid_argument("a power cut must follow at least one operation");
  cut_ = cut;
  cut_seen_ = 0;
  cut_armed_ = true;
}

// Clears only the volatile state. The contents, the writable status bits and an armed cut survive.
void SpiNorPart::PowerCycle() {
  wel_ = false;
  ewsr_ = false;
  busy_until_ = 0;
}

void SpiNorPart::Changed(uint32_t offset, uint32_t length) {
  if (listener_ && length != 0) listener_(offset, length);
}

// Counts one operation per call, so each program or erase must call it exactly once. With a count
// of 3, two calls return false and the third returns true and disarms the cut.
bool SpiNorPart::CutHere() {
  if (!cut_armed_) return false;
  if (++cut_seen_ < cut_.after_operations) return false;
  cut_armed_ = false;
  return true;
}

// Doesn't return: the throw unwinds out of the command. Callers must therefore finish their
// contents, counters and listener call first.
void SpiNorPart::CutPower(const std::string& what) {
  ++counters_.power_cuts;
  PowerCycle();
  throw ResetUnwind(ResetKind::kPowerLoss, "power cut " + std::string(cut_.half_done ? "during " : "after ") + what);
}

CommandResult SpiNorPart::Command(uint8_t opcode, uint32_t address, std::span<const uint8_t> out,
                                  std::span<uint8_t> in, uint64_t now_ns) {
  // Must come before the busy check, since polling the status is how software sees an operation
  // finish. Every byte read gets the same value.
  if (opcode == op::kReadStatus) {
    const uint8_t status = Status(now_ns);
    std::fill(in.begin(), in.end(), status);
    return CommandResult::kDone;
  }
  if (busy(now_ns)) {
    ++counters_.ignored;
    std::fill(in.begin(), in.end(), 0xFF);
    return CommandResult::kIgnoredBusy;
  }
  // Addresses past the end wrap round to the start of the part.
  address %= config_.size;
  switch (opcode) {
    case op::kRead:
    case op::kFastRead: {
      ++counters_.reads;
      counters_.bytes_read += in.size();
      uint32_t at = address;
      size_t done = 0;
      while (done < in.size()) {  // reads wrap at the end of the part
        // Each chunk stops at the end of the part and the next begins at 0. On a 0x10000-byte
        // part, 0x20 bytes from 0xFFF0 are copied as 0x10 from there and 0x10 from 0.
        const size_t chunk = std::min<size_t>(in.size() - done, config_.size - at);
        std::memcpy(in.data() + done, bytes_.data() + at, chunk);
        done += chunk;
        at = 0;
      }
      return CommandResult::kDone;
    }
    case op::kReadId: {
      ++counters_.id_reads;
      // The ID goes out lowest byte first, so 0xAABBCC reads as CC, BB, AA, then zeros.
      for (size_t i = 0; i < in.size(); ++i) in[i] = i < 3 ? static_cast<uint8_t>(config_.jedec_id >> (8 * i)) : 0;
      return CommandResult::kDone;
    }
    case op::kWriteEnable:
      wel_ = true;
      return CommandResult::kDone;
    case op::kWriteDisable:
      wel_ = false;
      return CommandResult::kDone;
    case op::kEnableWriteStatus:
      ewsr_ = true;
      return CommandResult::kDone;
    case op::kPageProgram:
    case op::kSectorErase:
    case op::kBlockErase:
    case op::kChipErase:
    case op::kChipEraseAlt:
    case op::kWriteStatus:
      return Destructive(opcode, address, out, now_ns);
    default:
      ++counters_.ignored;
      std::fill(in.begin(), in.end(), 0xFF);
      return CommandResult::kUnknownOpcode;
  }
}

CommandResult SpiNorPart::Destructive(uint8_t opcode, uint32_t address, std::span<const uint8_t> out,
                                      uint64_t now_ns) {
  if (opcode == op::kWriteStatus) {
    // Either latch admits a status write, and both are used up by it, even when no data byte
    // follows and the stored bits stay as they are.
    if (!wel_ && !ewsr_) {
      ++counters_.ignored;
      return CommandResult::kIgnoredNotEnabled;
    }
    wel_ = false;
    ewsr_ = false;
    if (!out.empty()) status_bits_ = out[0] & kStatusWritableBits;
    ++counters_.status_writes;
    busy_until_ = now_ns + config_.write_status_ns;
    counters_.busy_ns += config_.write_status_ns;
    return CommandResult::kDone;
  }
  // Programs and erases need the write enable latch itself. A refused one leaves the contents
  // alone and doesn't count towards an armed power cut.
  if (!wel_) {
    ++counters_.ignored;
    return CommandResult::kIgnoredNotEnabled;
  }
  // The latch is spent by one operation; the next needs a new write enable.
  wel_ = false;

  if (opcode == op::kPageProgram) {
    // Only the last 256 bytes shifted in stay in the page buffer; the
    // address wraps inside the page.
    std::span<const uint8_t> data = out;
    uint32_t start = address;
    if (data.size() > kPageSize) {
      const size_t drop = data.size() - kPageSize;
      data = data.subspan(drop);
      // Moves the start by the dropped bytes within the same page. For 0x110 bytes at 0x120, 0x10
      // are dropped and the start becomes 0x130.
      start = (address & ~(kPageSize - 1)) | ((address + static_cast<uint32_t>(drop)) & (kPageSize - 1));
    }
    const bool cut = CutHere();
    // A half-done cut programs only the first half of the data, 128 of 256 bytes.
    const size_t effective = cut && cut_.half_done ? data.size() / 2 : data.size();
    const uint32_t page = start & ~(kPageSize - 1);
    for (size_t i = 0; i < effective; ++i) {
      const uint32_t at = page | ((start + static_cast<uint32_t>(i)) & (kPageSize - 1));
      // Programming can only clear bits: 0x3C over 0xF0 leaves 0x30. Getting ones back takes an
      // erase.
      bytes_[at] &= data[i];
    }
    const uint64_t busy = config_.program_setup_ns + config_.program_byte_ns * data.size();
    busy_until_ = now_ns + busy;
    counters_.busy_ns += busy;
    ++counters_.programs;
    counters_.bytes_programmed += data.size();
    uint32_t first = 0, length = 0;
    // The range covers the full program even when a cut stopped it halfway, so the listener may
    // hear of bytes that didn't change.
    AffectedRange(opcode, start, static_cast<uint32_t>(data.size()), &first, &length);
    Changed(first, length);
    if (cut) CutPower("page program #" + std::to_string(cut_seen_) + " at " + Hex(start));
    return CommandResult::kDone;
  }

  const uint32_t size = EraseSize(opcode);
  const uint32_t first = address & ~(size - 1);
  const bool cut = CutHere();
  // A half-done cut erases the lower half and leaves the upper half with its old bytes.
  const uint32_t effective = cut && cut_.half_done ? size / 2 : size;
  std::memset(bytes_.data() + first, 0xFF, effective);
  uint64_t busy = config_.chip_erase_ns;
  if (opcode == op::kSectorErase) {
    busy = config_.sector_erase_ns;
    ++counters_.sector_erases;
  } else if (opcode == op::kBlockErase) {
    busy = config_.block_erase_ns;
    ++counters_.block_erases;
  } else {
    ++counters_.chip_erases;
  }
  busy_until_ = now_ns + busy;
  counters_.busy_ns += busy;
  Changed(first, size);
  // Thrown last, after the listener has heard of the change, so that views of the contents are
  // told of it before the reset unwinds.
  if (cut) CutPower("erase #" + std::to_string(cut_seen_) + " of " + Hex(size) + " bytes at " + Hex(first));
  return CommandResult::kDone;
}

}  // namespace board::spi
