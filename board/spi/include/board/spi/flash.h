// The board's SPI flash: two chips (primary and golden), the PCH SPI
// controller in front of them, the BIOS_CNTL write rules of the LPC bridge
// and the memory-mapped flash window.
//
//   board::Board board;
//   auto flash = board::spi::AttachFlash(board, {.primary = image});  // the caller's bytes
//   flash->controller();                                  // registers at RCBA + 0x3800
//   flash->selected().contents();                         // bytes of the chip in use
//   flash->selected().ArmPowerCut({.after_operations = 3, .half_done = true});
//   flash->controller().InjectFault(board::spi::Fault::kCycleError);
//
// The chip in use is chosen at every reset from the chassis FPGA: bit 1 of
// register 0x20B set means flash B, the golden chip; clear means flash A,
// the primary chip. The window maps the BIOS region of that chip right below
// 4 GiB (8 MiB at 0xFF800000 for the 16 MiB part with the board's
// descriptor; the whole part when it has no valid descriptor); a program or
// erase shows there at once, a CPU write to it faults.
//
// BIOS_CNTL (LPC 0:31:0 register 0xDC): BLE and SMM_BWP stay set once set
// until reset. With BLE set, a write that turns BIOSWE from 0 to 1 sets
// TCO1_STS bit 8 and raises the BIOS write-protect SMI (SmiSource::kBiosWrite,
// through SMI_STS.TCO_STS and SMI_EN.TCO_EN); outside SMM the write to
// BIOSWE does not take. Inside SMM it takes (and the SMI is delivered when
// the current one ends).
//
// The server ME reads its region ("$FPT", manifest versions) from the chip
// in use at every ME reset; attaching the flash resets the ME.
//
// One attachment per board at a time; it must be destroyed before its
// board. Destroying it detaches the flash: the window goes back to the
// board's erased default, the SPI registers float (read all-ones, writes
// dropped) and BIOS_CNTL has no rules until the next AttachFlash.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "board/spi/controller.h"
#include "board/spi/nor_part.h"

namespace board {
class Board;
}

namespace board::spi {

struct FlashConfig {
  // Contents of flash A (primary) and flash B (golden). The caller hands
  // the bytes (the board images come from the image builder, outside the
  // board model). Empty primary: an erased part; empty golden: a copy of
  // the primary contents.
  std::vector<uint8_t> primary;
  std::vector<uint8_t> golden = {};
  PartConfig part = {};  // both chips
};

enum class Chip : uint8_t { kPrimary, kGolden };

class AttachedFlash {
 public:
  AttachedFlash(Board& board, FlashConfig config);
  ~AttachedFlash();
  AttachedFlash(const AttachedFlash&) = delete;
  AttachedFlash& operator=(const AttachedFlash&) = delete;

  SpiNorPart& chip(Chip which) { return which == Chip::kPrimary ? *primary_ : *golden_; }
  SpiNorPart& primary() { return *primary_; }
  SpiNorPart& golden() { return *golden_; }
  Chip selected_chip() const { return selected_; }
  SpiNorPart& selected() { return chip(selected_); }
  SpiController& controller() { return *controller_; }

  // Power cut on the chip in use (see SpiNorPart::ArmPowerCut).
  void ArmPowerCut(PowerCut cut) { selected().ArmPowerCut(cut); }

  // CPU address range of the window.
  uint64_t window_base() const;
  uint64_t window_size() const { return window_size_; }

 private:
  class Window;
  struct Link;
  void OnReset(ResetKind kind);
  void OnLpcWrite(uint64_t offset, unsigned width, uint64_t old);
  void SelectFromFpga();
  void MapWindow();
  void OnChipChanged(Chip which, uint32_t offset, uint32_t length);
  void OnBiosCntl(uint8_t before, uint8_t stored);
  // The ME region of the chip in use (empty without a descriptor).
  std::vector<uint8_t> MeRegion() const;

  Board& board_;
  std::unique_ptr<SpiNorPart> primary_;
  std::unique_ptr<SpiNorPart> golden_;
  std::unique_ptr<SpiController> controller_;
  std::shared_ptr<Window> window_;
  std::shared_ptr<Link> link_;
  Chip selected_ = Chip::kPrimary;
  uint32_t window_part_base_ = 0;  // linear address of the window's first byte
  uint64_t window_size_ = 0;
};

// Attaches the flash to `board` and returns it (owned by the caller).
// Throws std::invalid_argument for contents that do not fit the part and
// std::logic_error when the board already has a flash attached.
std::unique_ptr<AttachedFlash> AttachFlash(Board& board, FlashConfig config = {});

}  // namespace board::spi
