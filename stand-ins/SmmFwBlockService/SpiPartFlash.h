// The SMM firmware-block service of the board-flash run over the board's SPI
// NOR part model: every read, 4 KiB erase and 256-byte page program is a
// command of the part, issued at the board's virtual time, and the service
// waits (on the virtual clock) while the part is busy. So a flash run leaves
// the part's own counters behind: commands, bytes and busy time.
//
// Like a real service it does not read back what it programmed; checking the
// written data is the caller's business. A fault can make some bits of a
// range stick at 1 (programs cannot clear them), which is what a worn part
// does and what the engine's verify has to catch.
#pragma once

#include <PiSmm.h>
#include <Protocol/SmmFwBlockService.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "board/spi/nor_part.h"

namespace board {
class VirtualClock;
}
namespace cores {
class SmmCore;
}

namespace standin {

struct StuckBits {
  uint32_t address = 0;  // CPU address of the first byte
  uint32_t size = 0;
  uint8_t mask = 0;      // bits of every byte in the range that stay 1
};

class SpiPartFlash {
 public:
  // A part of its own: `contents` is the whole part; `base` the CPU address
  // of its first byte.
  SpiPartFlash(board::VirtualClock& clock, uint32_t base, const std::vector<uint8_t>& contents,
               std::vector<FW_BLOCK_REGION_ENTRY> regions);
  // The board's part (e.g. the chip its flash window shows): what the
  // service writes, the processor sees at once.
  SpiPartFlash(board::VirtualClock& clock, uint32_t base, board::spi::SpiNorPart& part,
               std::vector<FW_BLOCK_REGION_ENTRY> regions);
  SpiPartFlash(const SpiPartFlash&) = delete;
  SpiPartFlash& operator=(const SpiPartFlash&) = delete;

  // Installs the service in the SMM protocol database.
  EFI_STATUS Install(cores::SmmCore& smm);

  std::vector<uint8_t> contents() const;
  uint32_t base() const { return base_; }
  const board::spi::PartCounters& counters() const { return part_.counters(); }
  board::spi::SpiNorPart& part() { return part_; }
  void SetStuckBits(const StuckBits& fault) { stuck_ = fault; }
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* protocol() { return &record_.protocol; }

 private:
  static SpiPartFlash* From(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p);
  bool Range(UINTN address, UINTN size, uint32_t* offset) const;
  // Waits until the part is idle, then returns the instant to issue at.
  uint64_t Idle();
  bool Program(uint32_t offset, const uint8_t* data, uint32_t size);
  bool EraseSector(uint32_t offset);
  static EFI_STATUS EFIAPI Read(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, UINTN, UINTN, UINTN*, UINT8*);
  static EFI_STATUS EFIAPI Write(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, UINTN, UINTN*, UINT8*);
  static EFI_STATUS EFIAPI Erase(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, UINTN, UINTN*);
  static EFI_STATUS EFIAPI Regions(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, FW_BLOCK_REGION_ENTRY*, UINTN*);
  static EFI_STATUS EFIAPI Count(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, UINT8*);
  static EFI_STATUS EFIAPI Access(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, BOOLEAN);

  struct Record {
    EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL protocol;  // first: From() turns the interface back into the record
    SpiPartFlash* self;
  };
  Record record_{};
  FLASH_DEVICE device_{};
  board::VirtualClock& clock_;
  uint32_t base_;
  std::unique_ptr<board::spi::SpiNorPart> owned_;
  board::spi::SpiNorPart& part_;
  std::vector<FW_BLOCK_REGION_ENTRY> regions_;
  StuckBits stuck_;
};

}  // namespace standin
