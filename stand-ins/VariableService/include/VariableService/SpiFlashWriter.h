// Flash writes of the variable service through the board's PCH SPI
// controller, the way the BIOS's SMM flash code drives it: hardware
// sequencing cycles (64-byte programs within a 256-byte page, 4 KiB
// erases) with BIOS_CNTL.BIOSWE set around them. The controller's rules
// apply: FLOCKDN, the protected ranges PR0-PR4 and, with SMM_BWP, writes
// only in SMM. Reads come from the memory-mapped flash window.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <span>
#include <string>

namespace board {
class Board;
}

namespace varsvc {

class SpiFlashWriter {
 public:
  explicit SpiFlashWriter(board::Board& board) : board_(board) {}

  // Programs `data` at a CPU flash address (bits only clear).
  EFI_STATUS Program(uint32_t address, std::span<const uint8_t> data);
  // Erases the 4 KiB blocks of [address, address + size) (both 4 KiB aligned).
  EFI_STATUS Erase(uint32_t address, uint32_t size);
  // The flash bytes as the window shows them.
  const uint8_t* Window(uint32_t address, uint32_t size) const;

  struct Counters {
    uint64_t programCycles = 0;
    uint64_t eraseCycles = 0;
    uint64_t bytesProgrammed = 0;
  };
  const Counters& counters() const { return counters_; }
  // Why the last failed operation failed.
  const std::string& error() const { return error_; }

 private:
  class WriteEnable;
  uint64_t SpiBar() const;
  EFI_STATUS Cycle(uint8_t cycle, uint32_t address, uint32_t count, uint64_t pollStepNs);
  EFI_STATUS Refuse(EFI_STATUS status, const char* why);
  board::Board& board_;
  Counters counters_;
  std::string error_;
};

}  // namespace varsvc
