// A small PCH SPI controller and NOR part for the flash stack's tests:
// hardware and software sequencing, descriptor window, protected ranges,
// BIOS_CNTL write gating, fault injection (FCERR, a cycle that never ends)
// and a record of every cycle. Attached at RCBA + 0x3800; the part's bytes
// are the board's flash window (the whole 16 MiB part below 4 GiB).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "board/board.h"

namespace flashtest {

struct SpiCycle {
  bool hardware;
  uint8_t op;        // hardware: FCYCLE; software: the opcode
  uint32_t address;
  uint32_t count;
};

class SpiControllerFake : public board::Target, public board::FlashWindowProvider {
 public:
  static constexpr uint32_t kPartSize = 16u << 20;
  static constexpr uint32_t kJedecId = 0x001840EF;

  explicit SpiControllerFake(board::Board& board, bool descriptor_valid = true);
  ~SpiControllerFake() override;

  // Target
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  // FlashWindowProvider
  uint64_t WindowSize() const override { return kPartSize; }
  void ReadWindow(uint64_t offset, std::span<uint8_t> out) const override;

  std::vector<uint8_t>& part() { return part_; }
  void PartChanged();   // after a test edits part()
  uint32_t id = kJedecId;
  // Descriptor.
  bool descriptor_valid;
  uint32_t flmap0 = 0;          // one component
  uint32_t flcomp = 0x5;        // 16 MiB
  uint32_t flmstr1 = 0x0F0F0000;  // host master: read and write all regions
  // Faults.
  bool fcerr_next = false;      // the next cycle fails
  int fail_after = -1;          // cycles that succeed before every later one fails
  bool stuck = false;           // cycles never finish
  bool require_bioswe = true;   // program and erase need BIOS_CNTL.BIOSWE
  // Record.
  std::vector<SpiCycle> cycles;
  // BIOSWE as seen by every program or erase cycle.
  std::vector<bool> bioswe_at_write;
  void SetProtectedRange(int index, uint32_t base, uint32_t limit);  // linear, inclusive

 private:
  uint32_t Reg32(uint32_t offset) const;
  void Store(uint64_t offset, unsigned width, uint64_t value);
  void RunHardware();
  void RunSoftware();
  bool WriteAllowed(uint32_t address, uint32_t length);
  bool Fail();
  void Program(uint32_t address, const uint8_t* data, uint32_t count);
  void Erase(uint32_t address, uint32_t size);

  board::Board& board_;
  std::vector<uint8_t> part_;
  std::vector<uint8_t> regs_;
  uint32_t fdoc_ = 0;
};

}  // namespace flashtest
