// The physical memory map and the one seam between physical addresses and
// host pointers.
//
//   [0, ram_size)                 RAM: one lazily backed host arena
//     0xE0000 - 0xFFFFF           legacy segments (inside RAM)
//     [smram_base, +smram_size)   SMRAM/TSEG (inside RAM, tagged)
//   [4 GiB - window, 4 GiB)       flash window: read-only view of the flash
//   MMIO ranges                   routed to devices through the MMIO bus
//
// PhysicalToPointer and PointerToPhysical stop the run (BoardStop) for an
// address that is not plain memory or a pointer outside the arena and window.
// The window's host pages are read-only: a write through a pointer into it
// faults, and the process stops with a report naming the physical address.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace board {

class MmioBus;

constexpr uint64_t kLegacySegmentBase = 0xE0000;
constexpr uint64_t kLegacySegmentEnd = 0x100000;  // exclusive
constexpr uint64_t k4GiB = 0x100000000ULL;

// Supplies the bytes seen through the memory-mapped flash window. The SPI
// flash model implements it; until then any byte provider will do.
class FlashWindowProvider {
 public:
  virtual ~FlashWindowProvider() = default;
  // Bytes mapped right below 4 GiB (a multiple of 4 KiB, at most 256 MiB).
  virtual uint64_t WindowSize() const = 0;
  // Copies window bytes [offset, offset + out.size()) into out.
  virtual void ReadWindow(uint64_t offset, std::span<uint8_t> out) const = 0;
};

// A provider over a byte vector (tests, and the default all-0xFF window).
class BytesFlashProvider : public FlashWindowProvider {
 public:
  explicit BytesFlashProvider(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t WindowSize() const override { return bytes_.size(); }
  void ReadWindow(uint64_t offset, std::span<uint8_t> out) const override;
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// A window of one repeated byte: the erased part a board starts with.
class FilledFlashProvider : public FlashWindowProvider {
 public:
  FilledFlashProvider(uint64_t size, uint8_t fill) : size_(size), fill_(fill) {}
  uint64_t WindowSize() const override { return size_; }
  void ReadWindow(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  uint64_t size_;
  uint8_t fill_;
};

enum class SmramState : uint8_t { kOpen, kClosed, kLocked };

enum class RegionKind : uint8_t { kNone, kRam, kFlash, kMmio };

class MemoryMap {
 public:
  MemoryMap(uint64_t ram_size, uint64_t smram_base, uint64_t smram_size);
  ~MemoryMap();
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;

  uint64_t ram_size() const { return ram_size_; }
  uint8_t* ram() const { return ram_; }

  // The seam. Length 0 is taken as 1. Throws BoardStop on anything that is
  // not RAM or the flash window as a whole.
  void* PhysicalToPointer(uint64_t address, uint64_t length) const;
  uint64_t PointerToPhysical(const void* pointer) const;

  // Classifies one address (MMIO ranges come from the attached bus).
  RegionKind Classify(uint64_t address) const;
  // True when [address, address + length) lies in RAM (or the window).
  bool IsRam(uint64_t address, uint64_t length) const;

  // SMRAM tag.
  uint64_t smram_base() const { return smram_base_; }
  uint64_t smram_size() const { return smram_size_; }
  SmramState smram_state() const { return smram_state_; }
  // Open -> Closed -> Locked; a locked SMRAM cannot be opened again until
  // a reset. Returns false (and changes nothing) when the step is refused.
  bool SetSmramState(SmramState state);
  // True when [address, address + length) lies entirely inside SMRAM.
  bool IsInsideSmram(uint64_t address, uint64_t length) const;
  // True when the range touches SMRAM at all (what an SMI handler must
  // refuse for a buffer handed in from outside).
  bool OverlapsSmram(uint64_t address, uint64_t length) const;
  // With the guard on, the seam refuses SMRAM addresses while SMRAM is
  // closed or locked and the processor is not in SMM (off by default).
  void set_smram_guard(bool enabled) { smram_guard_ = enabled; }
  void set_smm_active(bool active) { smm_active_ = active; }
  bool smm_active() const { return smm_active_; }

  // Flash window. The board reads the provider's bytes into its read-only
  // view at attach time and whenever FlashChanged is called.
  void AttachFlash(std::shared_ptr<FlashWindowProvider> provider);
  void FlashChanged(uint64_t window_offset, uint64_t length);
  uint64_t flash_base() const { return flash_base_; }
  uint64_t flash_size() const { return flash_size_; }
  const uint8_t* flash_view() const { return flash_view_; }
  FlashWindowProvider* flash_provider() const { return flash_provider_.get(); }

  // Routing of MMIO ranges (so the seam can name them).
  void AttachMmio(const MmioBus* bus) { mmio_ = bus; }

  // Volatile state: RAM contents go back to zero, SMRAM opens again.
  void ResetVolatile(bool keep_ram);

 private:
  void MapFlashView(uint64_t size);
  void UnmapFlashView();
  [[noreturn]] void Refuse(uint64_t address, uint64_t length, const std::string& why) const;

  uint64_t ram_size_;
  uint8_t* ram_ = nullptr;
  uint64_t smram_base_;
  uint64_t smram_size_;
  SmramState smram_state_ = SmramState::kOpen;
  bool smram_guard_ = false;
  bool smm_active_ = false;
  std::shared_ptr<FlashWindowProvider> flash_provider_;
  int flash_fd_ = -1;
  uint8_t* flash_view_ = nullptr;     // PROT_READ
  uint8_t* flash_staging_ = nullptr;  // PROT_READ|PROT_WRITE, same pages
  uint64_t flash_size_ = 0;
  uint64_t flash_base_ = k4GiB;
  const MmioBus* mmio_ = nullptr;
};

}  // namespace board
