/*
 * Plays the engine's side of the shared memory: step polls the control and clear registers,
 * run_list decodes the list and calls the addressed device, and finish_pending later posts the
 * completion words held in pending_. The device acts as soon as the list starts, with the time
 * stamp its transfer would have, while the host sees the result only after the delay and wire
 * time. The helpers expect step to hold mutex_ already. Devices are called with it held too, so a
 * device must not call back into the public methods that lock it.
 */
#include "fpga_sim.h"

#include <cstdio>

namespace {

// Wire time of a transfer at 100 kHz: 9 bit times (90 us) per byte, plus start and stop.
uint64_t wire_ns(size_t bytes) { return (static_cast<uint64_t>(bytes) + 1) * 90000ull; }

// Bits 23-16 stay zero. Status 0x80 with lo 0x34 and hi 0x12 gives 0x80001234.
uint32_t completion(uint8_t status, uint8_t lo, uint8_t hi)
{
  return (static_cast<uint32_t>(status) << 24) | (static_cast<uint32_t>(hi) << 8) | lo;
}

uint8_t status_of(SmbusResult result)
{
  switch (result) {
    case SmbusResult::Ack:
      return FpgaSim::kStatusOk;
    case SmbusResult::Nack:
      return FpgaSim::kStatusNack;
    default:
      return FpgaSim::kStatusTimeout;
  }
}

}  // namespace

SmbusResult SmbusRegisterDevice::write(uint8_t command, const std::vector<uint8_t> &data, uint64_t)
{
  writes.emplace_back(command, data);
  registers[command] = data;
  return SmbusResult::Ack;
}

// The stored bytes are cut or zero-padded to the requested length: a register holding 12 34, read
// with length 3, gives 12 34 00. A command code with no entry is refused instead of reading as
// zeros.
SmbusResult SmbusRegisterDevice::read(uint8_t command, size_t length, std::vector<uint8_t> &out, uint64_t)
{
  auto found = registers.find(command);
  if (found == registers.end()) {
    return SmbusResult::Nack;
  }
  out = found->second;
  out.resize(length, 0);
  return SmbusResult::Ack;
}

FpgaSim::FpgaSim(SimMemory &memory) : memory_(memory) { memory_.fpga_write(kBoardType, 0x00000003u); }

// Keeps the bare pointer without owning it, so the device must stay alive while lists can reach
// it. A second device at the same segment and address replaces the first.
void FpgaSim::attach(uint8_t segment, uint8_t address, SmbusDevice *device)
{
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[{segment, address}] = device;
}

// Sets the count, not adds to it. An engine reset leaves it alone, so with n = 2 the first
// transfer after the reset hangs as well.
void FpgaSim::stick_next(unsigned n)
{
  std::lock_guard<std::mutex> lock(mutex_);
  stick_pending_ = n;
}

std::vector<WireRecord> FpgaSim::transcript() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return transcript_;
}

void FpgaSim::clear_transcript()
{
  std::lock_guard<std::mutex> lock(mutex_);
  transcript_.clear();
}

unsigned FpgaSim::resets() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_;
}

unsigned FpgaSim::started() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

// Each word replaces the data half of its entry, at offset 0 of the 8 bytes; the command half at
// offset 4 stays. Clearing running_ makes sure the words are posted once.
void FpgaSim::finish_pending(uint64_t now_ns)
{
  if (running_ && now_ns >= pending_.complete_at) {
    for (const auto &[index, word] : pending_.words) {
      memory_.fpga_write(kList + 8 * index, word);
    }
    running_ = false;
  }
}

void FpgaSim::step(uint64_t before_ns, uint64_t now_ns)
{
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t ctrl = memory_.fpga_read(kCtrl);
  // Tested before stuck_, because a reset is the only way out of a hang. It also drops a transfer
  // still in flight, whose completion words are then never written.
  if ((ctrl & 0x80000000u) != 0) {
    resets_++;
    stuck_ = false;
    running_ = false;
    memory_.fpga_write(kCtrl, 0);
    return;
  }
  // Busy is written again on each step, so a start the host writes during a hang is overwritten
  // and not run.
  if (stuck_) {
    memory_.fpga_write(kCtrl, kBusy);
    return;
  }
  // Words already due must go out before a new list starts, because run_list replaces pending_.
  finish_pending(now_ns);
  // The marker makes each start run once: the control register may still read 1 at the next step,
  // but no further list runs until kClear reads 0 again.
  if (ctrl == 1 && memory_.fpga_read(kClear) == 0) {
    memory_.fpga_write(kClear, kTakenMarker);
    started_++;
    if (stick_pending_ > 0) {
      stick_pending_--;
      stuck_ = true;
      WireRecord record;
      record.time_ns = before_ns;
      record.stuck = true;
      transcript_.push_back(record);
      memory_.fpga_write(kCtrl, kBusy);
      return;
    }
    run_list(before_ns);
    // A transfer shorter than the clock step completes within it: a byte write without delay takes
    // 360 us on the wire, so a 1 ms step posts its result right away.
    finish_pending(now_ns);
  }
}

// Works through set-up entries until it has run one operation, meets 0x8F or has looked at 300
// entries. Without an operation no words are queued, and running_ stays false.
void FpgaSim::run_list(uint64_t start_ns)
{
  pending_ = Pending{};
  uint8_t segment = 0;
  uint64_t delay_ns = 0;
  uint32_t delay_word = 0;
  size_t wire_bytes = 0;
  constexpr unsigned kMaxEntries = 300;
  unsigned index = 0;
  while (index < kMaxEntries) {
    uint32_t command = entry_command(index);
    uint32_t data = entry_data(index);
    // The mask drops bits 30-28, which carry the upper length bits.
    uint8_t opcode = static_cast<uint8_t>((command >> 24) & 0x8F);
    if (command == 0) {
      index++;
      continue;  // stray data entry
    }
    if (opcode == 0x8F) {
      break;
    }
    if (opcode == 0x8E) {
      index++;
      continue;
    }
    if (opcode == 0x84) {
      segment = static_cast<uint8_t>(data & 0xFF);
      index++;
      continue;
    }
    if (opcode == 0x86) {
      delay_word = data;
      // Bit 16 picks the unit: 0x10003 is 3 ms, 0x00064 is 100 us. Several delay entries add up,
      // though delay_word keeps only the last.
      delay_ns += (data & 0x10000u) != 0 ? static_cast<uint64_t>(data & 0xFFFFu) * 1000000ull
                                         : static_cast<uint64_t>(data & 0xFFFFu) * 1000ull;
      index++;
      continue;
    }
    WireRecord record;
    record.time_ns = start_ns + delay_ns;
    record.segment = segment;
    record.address = static_cast<uint8_t>((command >> 8) & 0xFF);
    record.command = static_cast<uint8_t>(command & 0xFF);
    record.opcode = opcode;
    // The length is split over two fields: bits 21-16 hold the low six bits, bits 30-28 the high
    // three. A length of 70 is stored as 6 and 1, since 6 + 64 = 70.
    record.length = ((command >> 16) & 0x3Fu) | (((command >> 28) & 0x7u) << 6);
    record.delay_word = delay_word;
    unsigned op_index = index;
    // Data entries that follow the operation (command word 0).
    std::vector<uint8_t> payload;
    unsigned next = index + 1;
    while (next < kMaxEntries && entry_command(next) == 0) {
      uint32_t word = entry_data(next);
      payload.push_back(static_cast<uint8_t>(word & 0xFF));
      payload.push_back(static_cast<uint8_t>((word >> 8) & 0xFF));
      next++;
    }
    auto found = devices_.find({segment, record.address});
    SmbusDevice *device = found == devices_.end() ? nullptr : found->second;
    const uint64_t at = record.time_ns;
    SmbusResult result = SmbusResult::Nack;
    uint32_t word = 0;
    switch (opcode) {
      case 0x80:
        result = device ? device->quick(at) : SmbusResult::Nack;
        word = completion(status_of(result), 0, 0);
        wire_bytes = 1;
        break;
      case 0x81:
        record.data = {static_cast<uint8_t>(data & 0xFF)};
        result = device ? device->write(record.command, record.data, at) : SmbusResult::Nack;
        word = completion(status_of(result), 0, 0);
        wire_bytes = 3;
        break;
      case 0x82:
        record.data = {static_cast<uint8_t>(data & 0xFF), static_cast<uint8_t>((data >> 8) & 0xFF)};
        result = device ? device->write(record.command, record.data, at) : SmbusResult::Nack;
        word = completion(status_of(result), 0, 0);
        wire_bytes = 4;
        break;
      case 0x85: {
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(data & 0xFF), static_cast<uint8_t>((data >> 8) & 0xFF)};
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        uint32_t length = (command >> 16) & 0xFF;
        // Entries carry bytes in pairs, so an odd length leaves one too many: 21 bytes need the
        // operation entry and ten data entries, which hold 22. Zero entries swept up behind the
        // payload are cut here too.
        if (bytes.size() > length) {
          bytes.resize(length);
        }
        record.data = bytes;
        result = device ? device->write(record.command, record.data, at) : SmbusResult::Nack;
        word = completion(status_of(result), 0, 0);
        wire_bytes = 2 + bytes.size();
        break;
      }
      case 0x88:
      case 0x89:
      case 0x8A: {
        // A zero length field means a fixed size, two bytes for 0x89 and one otherwise, which fits
        // in the operation's own completion word.
        size_t length = record.length != 0 ? record.length : (opcode == 0x89 ? 2 : 1);
        std::vector<uint8_t> out;
        if (device == nullptr) {
          result = SmbusResult::Nack;
        } else if (opcode == 0x8A) {
          result = device->receive(out, at);
        } else {
          result = device->read(record.command, length, out, at);
        }
        out.resize(length, 0);
        wire_bytes = 3 + length;
        if (result == SmbusResult::Ack) {
          record.data = out;
        }
        if (record.length != 0) {
          // Multi-byte read: two bytes per entry from the operation entry on.
          for (size_t i = 0; i < length; i += 2) {
            uint32_t status = result == SmbusResult::Ack ? kStatusOk : status_of(result);
            pending_.words.emplace_back(op_index + i / 2, completion(static_cast<uint8_t>(status), out[i],
                                                                     i + 1 < length ? out[i + 1] : 0));
            // A failed read posts its status in the first entry only.
            if (result != SmbusResult::Ack) {
              break;
            }
          }
          word = 0;
        } else {
          word = completion(status_of(result), out[0], length > 1 ? out[1] : 0);
        }
        break;
      }
      default:
        result = SmbusResult::Nack;
        word = completion(kStatusNack, 0, 0);
        break;
    }
    record.result = result;
    transcript_.push_back(record);
    // Multi-byte reads have queued their words by now; the other operations post a single word in
    // their own entry.
    if (pending_.words.empty()) {
      pending_.words.emplace_back(op_index, word);
    }
    break;  // one operation per list
  }
  pending_.complete_at = start_ns + delay_ns + wire_ns(wire_bytes);
  running_ = !pending_.words.empty();
}

const char *smbus_result_name(SmbusResult result)
{
  switch (result) {
    case SmbusResult::Ack:
      return "ack";
    case SmbusResult::Nack:
      return "NACK";
    default:
      return "time-out";
  }
}

std::string format_wire_record(const WireRecord &record)
{
  char head[128];
  // step fills in only the time of a stuck record, so the address, command and result would be
  // mere defaults.
  if (record.stuck) {
    snprintf(head, sizeof(head), "t=%9.3f s  engine stuck", static_cast<double>(record.time_ns) / 1e9);
    return head;
  }
  snprintf(head, sizeof(head), "t=%9.3f s  seg %3u addr 0x%02x op 0x%02x cmd 0x%02x", 
           static_cast<double>(record.time_ns) / 1e9, record.segment, record.address, record.opcode, record.command);
  std::string text(head);
  for (uint8_t byte : record.data) {
    char hex[4];
    snprintf(hex, sizeof(hex), " %02x", byte);
    text += hex;
  }
  text += "  ";
  text += smbus_result_name(record.result);
  return text;
}
