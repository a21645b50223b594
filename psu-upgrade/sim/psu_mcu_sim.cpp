/*
 * Acts as the PSU's MCU on the bus, a state machine driven by write and read. Command 0xFA opens
 * an upgrade session and later ends it, 0xFB adds image blocks, and 0xFC reads back the status. No
 * timer runs: both methods first call settle, which applies a busy period that has ended by the
 * given time. Malformed or refused upgrade frames are still acknowledged on the bus, so the host
 * learns of them from the status.
 */
#include "psu_mcu_sim.h"

#include <limits>

PsuMcuSim::PsuMcuSim(PsuMcuConfig config)
    : config_(config), primary_(config.primary_version), secondary_(config.secondary_version)
{
}

// Bitwise CRC-8, high bit first, starting from 0 with polynomial 0x07. The single byte 0x01 shifts
// up to 0x80 in seven rounds, and the eighth gives 0x07.
uint8_t PsuMcuSim::pec(const std::vector<uint8_t> &bytes)
{
  uint8_t crc = 0;
  for (uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80) != 0 ? static_cast<uint8_t>((crc << 1) ^ 0x07) : static_cast<uint8_t>(crc << 1);
    }
  }
  return crc;
}

void PsuMcuSim::set_busy(uint64_t now_ns, uint32_t ms, uint8_t then)
{
  busy_ = true;
  status_ = kBusy;
  // The largest ms value stands for a busy period without end; never_ready uses it.
  busy_until_ = ms == std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                          : now_ns + static_cast<uint64_t>(ms) * 1000000ull;
  after_busy_ = then;
}

void PsuMcuSim::settle(uint64_t now_ns)
{
  if (busy_ && now_ns >= busy_until_) {
    busy_ = false;
    status_ = after_busy_;
    // The session closes whatever the answer was, but the new version is installed only on kDone,
    // for the MCU chosen when the session was opened.
    if (finishing_) {
      finishing_ = false;
      isp_ = false;
      if (status_ == kDone) {
        (channel_ == 0x21 ? primary_ : secondary_) = config_.new_version;
      }
    }
  }
}

SmbusResult PsuMcuSim::write(uint8_t command, const std::vector<uint8_t> &data, uint64_t now_ns)
{
  std::lock_guard<std::mutex> lock(mutex_);
  settle(now_ns);
  // A negative setting turns this off. With 3, three writes get through; later writes and reads
  // time out, and those writes are not recorded.
  if (config_.lost_bus_after_writes >= 0 && static_cast<int>(writes_) >= config_.lost_bus_after_writes) {
    return SmbusResult::Timeout;
  }
  writes_++;
  PsuFrame frame;
  frame.time_ns = now_ns;
  frame.command = command;
  frame.data = data;
  // The PEC covers the address byte and the command as well as the data, but not itself, the last
  // byte.
  std::vector<uint8_t> covered = {static_cast<uint8_t>(kAddress << 1), command};
  if (!data.empty()) {
    covered.insert(covered.end(), data.begin(), data.end() - 1);
  }
  frame.pec_ok = !data.empty() && pec(covered) == data.back();
  // Recorded before any check, so frames() also lists frames that are refused below.
  frames_.push_back(frame);

  if (command == 0xFA) {
    if (data.size() != 2 || !frame.pec_ok) {
      status_ = kPecError;
      return SmbusResult::Ack;
    }
    const uint8_t channel = data[0];
    if (!isp_ && (channel == 0x21 || channel == 0x01)) {
      isp_ = true;
      channel_ = channel;
      expected_offset_ = 0;
      error_ = false;
      block_ = 0;
      image_.clear();
      set_busy(now_ns, config_.never_ready ? std::numeric_limits<uint32_t>::max() : config_.enter_ready_ms, kReady);
    } else if (isp_ && channel == 0x00) {
      finishing_ = true;
      // One bad block spoils the whole session, and so does ending it without any block, unless
      // finish_done_after_error is set.
      bool good = !error_ && !image_.empty();
      uint8_t answer = (good || config_.finish_done_after_error) ? config_.finish_answer : kError;
      set_busy(now_ns, config_.finish_done_ms, answer);
    } else {
      status_ = kError;
    }
    return SmbusResult::Ack;
  }
  if (command == 0xFB) {
    // Counted before the checks, so a refused frame uses up an index too. pec_error_block and
    // refuse_block count from 0 within the session.
    const int block = block_++;
    if (!isp_ || busy_ || data.size() != 21) {
      error_ = true;
      status_ = kError;
      return SmbusResult::Ack;
    }
    if (!frame.pec_ok || block == config_.pec_error_block) {
      error_ = true;
      status_ = kPecError;
      return SmbusResult::Ack;
    }
    uint32_t offset = (static_cast<uint32_t>(data[0]) << 24) | (static_cast<uint32_t>(data[1]) << 16) |
                      (static_cast<uint32_t>(data[2]) << 8) | data[3];
    // Blocks must arrive in order without gaps. With a capacity of 64, offsets 0, 16, 32 and 48
    // pass and 64 is refused. A refusal leaves expected_offset_ alone; a correct resend is stored,
    // but error_ stays set.
    if (offset != expected_offset_ || block == config_.refuse_block || offset + 16 > config_.capacity) {
      error_ = true;
      status_ = kError;
      return SmbusResult::Ack;
    }
    image_.insert(image_.end(), data.begin() + 4, data.begin() + 20);
    expected_offset_ += 16;
    set_busy(now_ns, config_.block_busy_ms, kReady);
    return SmbusResult::Ack;
  }
  return SmbusResult::Nack;
}

SmbusResult PsuMcuSim::read(uint8_t command, size_t length, std::vector<uint8_t> &out, uint64_t now_ns)
{
  std::lock_guard<std::mutex> lock(mutex_);
  settle(now_ns);
  if (config_.lost_bus_after_writes >= 0 && static_cast<int>(writes_) >= config_.lost_bus_after_writes) {
    return SmbusResult::Timeout;
  }
  if (command == 0xFC) {
    status_reads_++;
    out = {status_};
  } else if (command == 0xD1) {
    // Versions go out low byte first: 0x0102 is sent as 02 01.
    out = {static_cast<uint8_t>(primary_ & 0xFF), static_cast<uint8_t>(primary_ >> 8)};
  } else if (command == 0x41) {
    out = {static_cast<uint8_t>(secondary_ & 0xFF), static_cast<uint8_t>(secondary_ >> 8)};
  } else {
    return SmbusResult::Nack;
  }
  out.resize(length, 0);
  return SmbusResult::Ack;
}

std::vector<PsuFrame> PsuMcuSim::frames() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<uint8_t> PsuMcuSim::image() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return image_;
}

// Does not call settle, so a finished upgrade shows here only after a later bus transfer has
// applied it.
uint16_t PsuMcuSim::primary_version() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return primary_;
}

uint16_t PsuMcuSim::secondary_version() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return secondary_;
}

bool PsuMcuSim::in_isp() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return isp_;
}

unsigned PsuMcuSim::status_reads() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return status_reads_;
}
