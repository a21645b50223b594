/*
 * Models two SMBus targets, an EEPROM and a clock generator, and builds the FRU image such an
 * EEPROM can hold. In both devices a write opens with a byte that sets the position, data bytes
 * may follow, and later reads go on from the stored position. The EEPROM also refuses selection
 * for a fixed time after a data write. The image builder lays out a board area first, then puts a
 * header with its own checksum in front of it.
 */
#include "board/devices/smbus_devices.h"

#include <algorithm>
#include <stdexcept>

namespace board {

// ---------------------------------------------------------------- FRU EEPROM

FruEeprom::FruEeprom(const VirtualClock& clock, std::vector<uint8_t> contents) : clock_(clock) {
  SetContents(std::move(contents));
}

void FruEeprom::SetContents(std::vector<uint8_t> contents) {
  // Shorter contents leave the rest at 0xFF; longer contents are cut at kSize.
  bytes_.fill(0xFF);
  std::copy_n(contents.begin(), std::min(contents.size(), kSize), bytes_.begin());
}

bool FruEeprom::Select(bool read) {
  (void)read;
  return clock_.now() >= busy_until_;  // no acknowledge during a write cycle
}

bool FruEeprom::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  pointer_ = bytes[0];
  // A lone address byte just moves the pointer for later reads and starts no write cycle.
  if (bytes.size() == 1) return true;
  // Data wrap within the page of the first address.
  const uint8_t page = static_cast<uint8_t>(pointer_ & ~(kPage - 1));
  uint8_t at = pointer_;
  for (size_t i = 1; i < bytes.size(); ++i) {
    bytes_[at] = bytes[i];
    // The mask works because kPage is treated as a power of two: the low bits roll over while the
    // page bits stay fixed, so a long write overwrites the start of its own page and never reaches
    // the next one.
    at = static_cast<uint8_t>(page | ((at + 1) & (kPage - 1)));
  }
  pointer_ = at;
  // Select refuses the device until this time, so a caller has to retry after a data write.
  busy_until_ = clock_.now() + kWriteNs;
  return true;
}

uint8_t FruEeprom::Read() { return bytes_[pointer_++]; }

// ---------------------------------------------------------------- clock generator

ClockGenerator::ClockGenerator() { OnBoardReset(ResetKind::kPowerLoss); }

void ClockGenerator::OnBoardReset(ResetKind kind) {
  // Warm and cold resets keep the programmed registers. The constructor passes kPowerLoss to get
  // past this check and start from zeros.
  if (kind == ResetKind::kWarm || kind == ResetKind::kCold || kind == ResetKind::kNone) return;
  registers_.fill(0);
  start_ = cursor_ = 0;
  block_ = false;
  count_sent_ = false;
}

bool ClockGenerator::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  // Bit 7 of the command picks byte access, the low seven bits the first register: 0x85 is byte
  // access at register 5, 0x05 block access at the same place.
  block_ = (bytes[0] & 0x80) == 0;
  start_ = bytes[0] & 0x7F;
  cursor_ = start_;
  count_sent_ = false;
  if (start_ >= kRegisters) return false;  // no such register: not acknowledged
  std::span<const uint8_t> data = bytes.subspan(1);
  if (block_ && !data.empty()) {
    const size_t count = data[0];
    // A block write carries its own count. It is limited to the bytes that arrived, and bytes
    // beyond it are dropped: 02 02 AA BB CC stores AA and BB from register 2 on and ignores CC.
    data = data.subspan(1, std::min(count, data.size() - 1));
  }
  // A bare command, or a block with count 0, sets the read position without counting as a write.
  if (data.empty()) return true;
  uint8_t at = start_;
  for (uint8_t value : data) {
    // Data past the last register are discarded, yet the transfer is still acknowledged.
    if (at < kRegisters) registers_[at++] = value;
  }
  if (!block_) cursor_ = at;  // byte access reads on after what it wrote
  ++writes_;
  return true;
}

uint8_t ClockGenerator::Read() {
  // A block read first returns how many registers remain from the start, once per command, then
  // the registers themselves.
  if (block_ && !count_sent_) {
    count_sent_ = true;
    return static_cast<uint8_t>(kRegisters - start_);
  }
  return cursor_ < kRegisters ? registers_[cursor_++] : 0xFF;
}

// ---------------------------------------------------------------- FRU image

namespace {

// Returns the byte that brings the sum of the whole run to 0 modulo 256. The image header below
// sums to 2, so its checksum is 0xFE.
uint8_t ZeroSum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(-sum);
}

void AddField(std::vector<uint8_t>& area, const std::string& text) {
  // The length shares its byte with the two type bits, which leaves six bits, so 63 is the limit.
  // A ten-character serial gets the prefix 0xCA.
  if (text.size() > 63) throw std::invalid_argument("FRU field longer than 63 bytes: " + text);
  area.push_back(static_cast<uint8_t>(0xC0 | text.size()));  // 8-bit ASCII + Latin 1
  area.insert(area.end(), text.begin(), text.end());
}

}  // namespace

std::vector<uint8_t> BuildFruImage(const FruBoardInfo& info) {
  if (info.part_number.size() > 31) throw std::invalid_argument("board part number longer than 31 bytes");
  std::vector<uint8_t> area = {0x01, 0x00, 0x00,  // version, length (below), language: English
                               static_cast<uint8_t>(info.manufactured_minutes),
                               static_cast<uint8_t>(info.manufactured_minutes >> 8),
                               static_cast<uint8_t>(info.manufactured_minutes >> 16)};
  AddField(area, info.manufacturer);
  AddField(area, info.product);
  AddField(area, info.serial);
  AddField(area, info.part_number);
  AddField(area, info.file_id);
  area.push_back(0xC1);                              // no more fields
  while ((area.size() + 1) % 8 != 0) area.push_back(0x00);
  // The length counts units of 8 bytes, including the checksum still to come, and must be set
  // before ZeroSum runs over the area. The default board info gives 62 bytes, one pad byte makes
  // 63, and with the checksum 64, so the length is 8.
  area[1] = static_cast<uint8_t>((area.size() + 1) / 8);
  area.push_back(ZeroSum(area));

  constexpr size_t kHeader = 8;
  if (kHeader + area.size() > FruEeprom::kSize) throw std::invalid_argument("FRU image larger than the EEPROM");
  std::vector<uint8_t> image(FruEeprom::kSize, 0xFF);
  const uint8_t header[kHeader - 1] = {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};  // board area at 8
  std::copy(std::begin(header), std::end(header), image.begin());
  image[kHeader - 1] = ZeroSum(header);
  std::copy(area.begin(), area.end(), image.begin() + kHeader);
  return image;
}

FruBoardInfo DefaultFruBoardInfo(int variant) {
  FruBoardInfo info;
  info.manufacturer = "Didaz";
  info.product = variant == 2 ? "Rizovuzozad Board B" : "Rizovuzozad Board A";
  info.serial = variant == 2 ? "RZB0000002" : "RZA0000001";
  info.part_number = variant == 2 ? "RZB200-002" : "RZA100-001";
  info.file_id = "FRU v1";
  // This is 10958 days of 1440 minutes; BuildFruImage stores it low byte first as C0 C6 F0.
  info.manufactured_minutes = 15779520;  // 2026-01-01 00:00
  return info;
}

std::vector<uint8_t> DefaultFruImage(int variant) { return BuildFruImage(DefaultFruBoardInfo(variant)); }

}  // namespace board
