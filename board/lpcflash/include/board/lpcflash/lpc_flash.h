// Small LPC flash parts for the flash stack's LPC command sets, mapped on
// the board's MMIO bus:
//   - JedecLpcFlash: type 1, JEDEC unlock cycles (AA/55 at two command
//     addresses), identify 90h / reset F0h, byte program A0h, sector erase
//     30h (4 KiB) and block erase 50h (64 KiB) after the 80h erase set-up;
//     while an operation runs, bit 6 of every read toggles.
//   - StatusLpcFlash: type 2, status-register command set written at any
//     address: read id 90h, read array FFh, byte program 40h, block erase
//     20h + D0h, read status 70h (bit 7 ready), clear status 50h.
// Busy time runs on the board's clock. Faults: a part that never finishes
// (reads keep toggling / status never ready) and bytes that do not take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"

namespace board::lpcflash {

struct LpcFlashConfig {
  uint64_t base = 0xFE000000;        // CPU address of the part
  uint32_t size = 0x100000;          // 1 MiB
  uint16_t id = 0xBF5B;              // manufacturer (low byte) and device
  uint64_t program_ns = 20000;       // per byte
  uint64_t sector_erase_ns = 25000000;
  uint64_t block_erase_ns = 25000000;
};

class LpcFlashBase : public Target {
 public:
  LpcFlashBase(Board& board, LpcFlashConfig config, std::string name);
  ~LpcFlashBase() override;
  LpcFlashBase(const LpcFlashBase&) = delete;
  LpcFlashBase& operator=(const LpcFlashBase&) = delete;

  std::vector<uint8_t>& contents() { return bytes_; }
  const LpcFlashConfig& config() const { return config_; }
  // Faults.
  bool never_ready = false;      // operations never finish
  // The next operation stays busy for this many byte reads and then finishes
  // (a toggle that outlasts a reader's poll bound); 0: busy for its time only.
  uint64_t busy_for_reads = 0;
  bool bytes_do_not_take = false;  // programs leave the byte unchanged
  // Every write the part saw: offset and value.
  std::vector<std::pair<uint32_t, uint8_t>> writes;
  uint64_t programs = 0, erases = 0;

 protected:
  bool Busy() const;
  void StartBusy(uint64_t ns);
  void ProgramByte(uint32_t offset, uint8_t value);
  void EraseRange(uint32_t offset, uint32_t size);
  Board& board_;
  LpcFlashConfig config_;
  std::vector<uint8_t> bytes_;
  uint64_t busy_until_ = 0;
  bool busy_forever_ = false;
  uint64_t busy_reads_left_ = 0;
};

class JedecLpcFlash : public LpcFlashBase {
 public:
  static constexpr uint32_t kCommand1 = 0x5555, kCommand2 = 0x2AAA;
  JedecLpcFlash(Board& board, LpcFlashConfig config = {});
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;

 private:
  enum class State { kRead, kUnlock1, kUnlock2, kProgram, kEraseSetup, kEraseUnlock1, kEraseUnlock2 };
  State state_ = State::kRead;
  bool id_mode_ = false;
  bool toggle_ = false;
};

class StatusLpcFlash : public LpcFlashBase {
 public:
  StatusLpcFlash(Board& board, LpcFlashConfig config = {});
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;

 private:
  enum class Mode { kArray, kId, kStatus, kProgram, kEraseSetup };
  Mode mode_ = Mode::kArray;
  uint8_t status_ = 0x80;
};

}  // namespace board::lpcflash
