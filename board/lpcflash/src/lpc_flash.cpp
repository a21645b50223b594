/*
 * Models two byte-wide flash parts behind the board's MMIO map, on a shared base that holds the
 * bytes and the busy state. A CPU write is a command step, not a store: it is recorded in `writes`
 * and fed to a small state machine that ends in ProgramByte or EraseRange. Those change the bytes
 * at once and then call StartBusy, so only the read side shows the delay, as a flipping bit 6 in
 * one part and a clear bit 7 in the other.
 */
#include "board/lpcflash/lpc_flash.h"

#include <algorithm>

namespace board::lpcflash {

LpcFlashBase::LpcFlashBase(Board& board, LpcFlashConfig config, std::string name)
    : board_(board), config_(config), bytes_(config.size, 0xFF) {
  board_.mmio().Map(config_.base, config_.size, this, std::move(name));
}

LpcFlashBase::~LpcFlashBase() { board_.mmio().Unmap(config_.base); }

bool LpcFlashBase::Busy() const {
  if (busy_reads_left_ != 0) return true;
  return busy_forever_ || board_.now_ns() < busy_until_;
}

// A nonzero busy_for_reads is used up once and replaces the timed wait: busy_until_ is pulled back
// to now, so only the read count keeps the part busy. With 3, and never_ready clear, the next
// three byte reads of JedecLpcFlash see busy and the fourth does not.
void LpcFlashBase::StartBusy(uint64_t ns) {
  if (never_ready) busy_forever_ = true;
  busy_until_ = board_.now_ns() + ns;
  if (busy_for_reads != 0) {
    busy_reads_left_ = busy_for_reads;
    busy_for_reads = 0;
    busy_until_ = board_.now_ns();
  }
}

void LpcFlashBase::ProgramByte(uint32_t offset, uint8_t value) {
  ++programs;
  // Programming can only clear bits: 0x3C over 0xF0 leaves 0x30.
  if (!bytes_do_not_take) bytes_[offset] &= value;
  StartBusy(config_.program_ns);
}

void LpcFlashBase::EraseRange(uint32_t offset, uint32_t size) {
  ++erases;
  // Rounds down to the block start, so size must be a power of two: 0x12345 with size 0x1000 gives
  // 0x12000.
  offset &= ~(size - 1);
  // A block reaching past the end erases nothing but still counts and goes busy.
  if (offset + size <= bytes_.size() && !bytes_do_not_take) std::fill_n(bytes_.begin() + offset, size, 0xFF);
  StartBusy(size >= 0x10000 ? config_.block_erase_ns : config_.sector_erase_ns);
}

JedecLpcFlash::JedecLpcFlash(Board& board, LpcFlashConfig config) : LpcFlashBase(board, config, "LPC flash (JEDEC)") {}

uint64_t JedecLpcFlash::Read(uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint32_t o = static_cast<uint32_t>(offset + i);
    uint8_t byte;
    if (Busy()) {
      if (busy_reads_left_ != 0) --busy_reads_left_;
      // Flips once per byte, so two single-byte reads in a row differ in bit 6 while busy.
      toggle_ = !toggle_;
      byte = static_cast<uint8_t>((bytes_[o] & ~0x40) | (toggle_ ? 0x40 : 0));
    } else if (id_mode_) {
      byte = static_cast<uint8_t>((o & 1) ? (config_.id >> 8) : config_.id);
    } else {
      byte = bytes_[o];
    }
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

void JedecLpcFlash::Write(uint64_t offset, unsigned width, uint64_t value) {
  uint32_t o = static_cast<uint32_t>(offset);
  uint8_t v = static_cast<uint8_t>(value);
  (void)width;
  writes.emplace_back(o, v);
  // Dropped while busy, but already recorded above.
  if (Busy()) return;
  if (v == 0xF0) {
    state_ = State::kRead;
    id_mode_ = false;
    return;
  }
  switch (state_) {
    case State::kRead:
      state_ = (o == kCommand1 && v == 0xAA) ? State::kUnlock1 : State::kRead;
      break;
    case State::kUnlock1:
      state_ = (o == kCommand2 && v == 0x55) ? State::kUnlock2 : State::kRead;
      break;
    case State::kUnlock2:
      // Falls back to kRead first, so a wrong address or an unknown command drops the whole unlock
      // sequence.
      state_ = State::kRead;
      if (o != kCommand1) break;
      if (v == 0x90) id_mode_ = true;
      if (v == 0xA0) state_ = State::kProgram;
      if (v == 0x80) state_ = State::kEraseSetup;
      break;
    case State::kProgram:
      ProgramByte(o, v);
      state_ = State::kRead;
      break;
    case State::kEraseSetup:
      state_ = (o == kCommand1 && v == 0xAA) ? State::kEraseUnlock1 : State::kRead;
      break;
    case State::kEraseUnlock1:
      state_ = (o == kCommand2 && v == 0x55) ? State::kEraseUnlock2 : State::kRead;
      break;
    case State::kEraseUnlock2:
      if (v == 0x30) EraseRange(o, 0x1000);
      if (v == 0x50) EraseRange(o, 0x10000);
      state_ = State::kRead;
      break;
  }
}

StatusLpcFlash::StatusLpcFlash(Board& board, LpcFlashConfig config) : LpcFlashBase(board, config, "LPC flash (status)") {}

uint64_t StatusLpcFlash::Read(uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint32_t o = static_cast<uint32_t>(offset + i);
    uint8_t byte;
    switch (mode_) {
      case Mode::kId: byte = static_cast<uint8_t>((o & 1) ? (config_.id >> 8) : config_.id); break;
      case Mode::kStatus: byte = static_cast<uint8_t>(Busy() ? (status_ & 0x7F) : (status_ | 0x80)); break;
      default: byte = bytes_[o]; break;
    }
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

void StatusLpcFlash::Write(uint64_t offset, unsigned width, uint64_t value) {
  uint32_t o = static_cast<uint32_t>(offset);
  uint8_t v = static_cast<uint8_t>(value);
  (void)width;
  writes.emplace_back(o, v);
  // The data phase is handled before decoding, so a data byte such as 0xFF is programmed, not
  // taken as a command.
  if (mode_ == Mode::kProgram) {
    ProgramByte(o, v);
    mode_ = Mode::kStatus;
    return;
  }
  if (mode_ == Mode::kEraseSetup) {
    if (v == 0xD0) EraseRange(o, 0x10000);
    mode_ = Mode::kStatus;
    return;
  }
  switch (v) {
    case 0x90: mode_ = Mode::kId; break;
    case 0xFF: mode_ = Mode::kArray; break;
    case 0x40: mode_ = Mode::kProgram; break;
    case 0x20: mode_ = Mode::kEraseSetup; break;
    case 0x70: mode_ = Mode::kStatus; break;
    case 0x50: status_ = 0x80; break;
    default: break;
  }
}

}  // namespace board::lpcflash
