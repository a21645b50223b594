// The board's SMBus devices.
//
// FRU EEPROM at 0x56: a 256-byte serial EEPROM holding the board's IPMI FRU
// information (common header and board area). A write sets the address
// pointer from its first byte and stores the bytes after it within an
// 8-byte page; the part is then busy for `write_ns` and acknowledges
// nothing. A read returns bytes from the pointer on, wrapping at 256. The
// contents survive every reset.
//
// Clock generator at 0x69: 24 byte registers. Bit 7 of the command selects
// byte access (set: the registers from bits 6:0 on, one per byte) or block
// access (clear: a block write's count and bytes land from register
// `command` on; a block read answers a count, 24 - command, and the
// registers from `command` on). A byte read after a byte write goes on
// after the registers written. Commands naming no register are not
// acknowledged. Its registers go back to power-on values
// when the board loses power (S5, power loss, global and full resets).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "board/clock.h"
#include "board/devices/smbus.h"

namespace board {

class FruEeprom : public SmbusDevice {
 public:
  static constexpr size_t kSize = 256;
  static constexpr size_t kPage = 8;
  static constexpr uint64_t kWriteNs = 5 * kNsPerMs;

  FruEeprom(const VirtualClock& clock, std::vector<uint8_t> contents);
  // Test controls: the whole contents (padded with 0xFF or cut to 256).
  void SetContents(std::vector<uint8_t> contents);
  const std::array<uint8_t, kSize>& contents() const { return bytes_; }

  bool Select(bool read) override;
  bool Write(std::span<const uint8_t> bytes) override;
  uint8_t Read() override;

 private:
  const VirtualClock& clock_;
  std::array<uint8_t, kSize> bytes_{};
  uint8_t pointer_ = 0;
  uint64_t busy_until_ = 0;
};

class ClockGenerator : public SmbusDevice {
 public:
  static constexpr size_t kRegisters = 24;
  ClockGenerator();
  const std::array<uint8_t, kRegisters>& registers() const { return registers_; }
  // Writes that reached the chip (block and byte), for tests.
  unsigned writes() const { return writes_; }

  bool Write(std::span<const uint8_t> bytes) override;
  uint8_t Read() override;
  void OnBoardReset(ResetKind kind) override;

 private:
  std::array<uint8_t, kRegisters> registers_{};
  uint8_t start_ = 0;        // register of the last command
  uint8_t cursor_ = 0;       // next register a read returns
  bool block_ = false;       // the last command selected block access
  bool count_sent_ = false;  // a block read has answered its count
  unsigned writes_ = 0;
};

// The board information of an IPMI FRU image.
struct FruBoardInfo {
  std::string manufacturer;
  std::string product;
  std::string serial;
  std::string part_number;  // at most 31 characters
  std::string file_id;
  uint32_t manufactured_minutes = 0;  // since 1996-01-01 00:00
};

// An IPMI FRU image (format version 1): common header with the board area
// at offset 8, the board area with 8-bit ASCII fields, end marker, padding
// and checksum. Throws std::invalid_argument for fields longer than 63
// bytes or an image that does not fit 256 bytes.
std::vector<uint8_t> BuildFruImage(const FruBoardInfo& info);
// What the board of `variant` carries in its FRU EEPROM.
FruBoardInfo DefaultFruBoardInfo(int variant);
std::vector<uint8_t> DefaultFruImage(int variant);

}  // namespace board
