// SPI NOR flash part: the command set of a 25-series serial flash
// (JEDEC id, status register with WIP and WEL, read, fast read, page
// program with 256-byte wrap, 4 KiB / 64 KiB / chip erase, write enable and
// disable, read and write status).
//
// The part works on the board's virtual time: every command carries the
// instant it is issued, and programs and erases keep the part busy (status
// WIP) for their duration. Data changes take effect when the command is
// issued, so the flash window shows them at once; while busy the part
// ignores every command except read status.
//
// Power cut: ArmPowerCut(N) makes the N-th program or erase from now the
// last thing the part does: that operation completes (or, with half_done,
// only its first half takes effect) and the part then throws
// board::ResetUnwind with ResetKind::kPowerLoss, so a running phase unwinds
// to the runner and the next boot finds the flash as it was left.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "board/clock.h"

namespace board::spi {

namespace op {
constexpr uint8_t kWriteStatus = 0x01;
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kRead = 0x03;
constexpr uint8_t kWriteDisable = 0x04;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kFastRead = 0x0B;
constexpr uint8_t kSectorErase = 0x20;      // 4 KiB
constexpr uint8_t kEnableWriteStatus = 0x50;
constexpr uint8_t kChipEraseAlt = 0x60;
constexpr uint8_t kReadId = 0x9F;
constexpr uint8_t kChipErase = 0xC7;
constexpr uint8_t kBlockErase = 0xD8;       // 64 KiB
}  // namespace op

// Status register bits.
constexpr uint8_t kStatusWip = 1u << 0;
constexpr uint8_t kStatusWel = 1u << 1;
constexpr uint8_t kStatusWritableBits = 0xFC;  // BP0-2, TB, SEC, SRP0 (stored, not enforced)

constexpr uint32_t kPageSize = 256;
constexpr uint32_t kSectorSize = 4 * 1024;
constexpr uint32_t kBlockSize = 64 * 1024;

struct PartConfig {
  uint32_t size = 16u << 20;          // bytes; a multiple of 64 KiB
  uint32_t jedec_id = 0x001840EF;     // as FDATA0 reads it: manufacturer in the low byte
  uint64_t program_setup_ns = 20 * kNsPerUs;  // page program: setup + per byte
  uint64_t program_byte_ns = 2650;            // a full page takes about 0.7 ms
  uint64_t sector_erase_ns = 45 * kNsPerMs;
  uint64_t block_erase_ns = 150 * kNsPerMs;
  uint64_t chip_erase_ns = 40 * kNsPerSecond;
  uint64_t write_status_ns = 10 * kNsPerMs;
};

// What every operation counted since construction or ResetCounters.
struct PartCounters {
  uint64_t reads = 0;             // read and fast-read commands
  uint64_t bytes_read = 0;
  uint64_t programs = 0;          // page programs that took effect
  uint64_t bytes_programmed = 0;
  uint64_t sector_erases = 0;
  uint64_t block_erases = 0;
  uint64_t chip_erases = 0;
  uint64_t status_writes = 0;
  uint64_t id_reads = 0;
  uint64_t ignored = 0;           // commands refused: busy, no write enable, unknown opcode
  uint64_t busy_ns = 0;           // busy time of every program, erase and status write
  uint64_t power_cuts = 0;
  uint64_t erases() const { return sector_erases + block_erases + chip_erases; }
  bool operator==(const PartCounters&) const = default;
};

struct PowerCut {
  uint64_t after_operations = 1;  // the N-th program or erase from arming (N >= 1)
  bool half_done = false;         // only the first half of that operation takes effect
};

enum class CommandResult : uint8_t {
  kDone,
  kIgnoredBusy,        // a program/erase/status write is still in progress
  kIgnoredNotEnabled,  // program, erase or status write without write enable
  kUnknownOpcode,
};

// What an opcode does, for a controller that must check protections before
// it lets a command through.
enum class OpcodeKind : uint8_t { kRead, kProgram, kErase, kWriteStatus, kControl, kUnknown };

class SpiNorPart {
 public:
  // `contents` must be exactly config.size bytes (empty: an erased part).
  // Throws std::invalid_argument otherwise.
  explicit SpiNorPart(PartConfig config, std::vector<uint8_t> contents = {});

  const PartConfig& config() const { return config_; }
  uint32_t size() const { return config_.size; }

  // One chip-select frame: the opcode, the address (used by the commands
  // that take one) and the data bytes shifted out to the part (`out`) or in
  // from it (`in`). `now_ns` is the instant the frame is issued.
  CommandResult Command(uint8_t opcode, uint32_t address, std::span<const uint8_t> out, std::span<uint8_t> in,
                        uint64_t now_ns);

  // Convenience wrappers over Command.
  CommandResult WriteEnable(uint64_t now_ns) { return Command(op::kWriteEnable, 0, {}, {}, now_ns); }
  CommandResult Read(uint32_t address, std::span<uint8_t> out, uint64_t now_ns) {
    return Command(op::kRead, address, {}, out, now_ns);
  }
  CommandResult Program(uint32_t address, std::span<const uint8_t> data, uint64_t now_ns) {
    return Command(op::kPageProgram, address, data, {}, now_ns);
  }
  CommandResult Erase(uint8_t opcode, uint32_t address, uint64_t now_ns) {
    return Command(opcode, address, {}, {}, now_ns);
  }

  // Classification and the bytes [first, first + length) a command with
  // this opcode, address and data length would change (length 0: none).
  OpcodeKind Classify(uint8_t opcode) const;
  void AffectedRange(uint8_t opcode, uint32_t address, uint32_t data_length, uint32_t* first,
                     uint32_t* length) const;
  // Bytes one erase opcode clears (0 for anything else).
  uint32_t EraseSize(uint8_t opcode) const;

  uint8_t Status(uint64_t now_ns) const;
  bool busy(uint64_t now_ns) const { return now_ns < busy_until_; }
  uint64_t busy_until() const { return busy_until_; }
  bool write_enabled() const { return wel_; }

  // Contents, for tests and the flash window.
  std::span<const uint8_t> contents() const { return bytes_; }
  // Replaces bytes without going through the command set (test set-up).
  void Load(uint32_t offset, std::span<const uint8_t> bytes);

  // Called with [offset, offset + length) after the contents changed.
  using ChangeListener = std::function<void(uint32_t offset, uint32_t length)>;
  void SetChangeListener(ChangeListener listener) { listener_ = std::move(listener); }

  void ArmPowerCut(PowerCut cut);
  void DisarmPowerCut() { cut_armed_ = false; }
  bool power_cut_armed() const { return cut_armed_; }
  // Programs and erases still to go before the armed cut (0 when disarmed).
  uint64_t operations_before_cut() const { return cut_armed_ ? cut_.after_operations - cut_seen_ : 0; }

  // Power-on state: write enable and status-write enable off, nothing busy.
  // Contents and the non-volatile status bits stay.
  void PowerCycle();

  const PartCounters& counters() const { return counters_; }
  void ResetCounters() { counters_ = {}; }

 private:
  CommandResult Destructive(uint8_t opcode, uint32_t address, std::span<const uint8_t> out, uint64_t now_ns);
  // Counts a program or erase; true when the armed cut hits this operation.
  bool CutHere();
  void Changed(uint32_t offset, uint32_t length);
  [[noreturn]] void CutPower(const std::string& what);

  PartConfig config_;
  std::vector<uint8_t> bytes_;
  uint8_t status_bits_ = 0;   // bits 7:2
  bool wel_ = false;
  bool ewsr_ = false;         // 0x50 enables the next status write
  uint64_t busy_until_ = 0;
  PartCounters counters_;
  ChangeListener listener_;
  bool cut_armed_ = false;
  PowerCut cut_;
  uint64_t cut_seen_ = 0;
};

}  // namespace board::spi
