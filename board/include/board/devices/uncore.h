// Uncore and PCH registers with behaviour beyond plain storage:
//
// - The DMI host bridge (0:0:0) places the DMI root-complex register block
//   with its register 0x50 (bits 31:12 base, bit 0 enable). The block holds
//   the port VC capability 1 byte at 0x04 (bits 2:0, the extended VC count)
//   and per channel (VC0, VC1, VCp, VCm) a resource control register at
//   0x14/0x20/0x2C/0x38 and a 16-bit resource status at 0x1A/0x26/0x32/0x3E.
//   Writing a control register with its enable bit (31) sets the channel's
//   negotiation-pending bit (status bit 1), which clears a while later; a
//   channel that never negotiates is injectable (the waiting firmware then
//   hangs, and the board reports it).
// - The processor's south-complex strap mailbox on (uncore bus, 30, 1): the
//   data register 0x8C and the command register 0x90, bit 31 busy. A command
//   written with the busy bit runs a while later: 0xB1 reads the strap word
//   into the data register, 0xB2 takes the data register as the new strap
//   word (latched by the next reset); the register then reads 0 (done) or 1
//   (unknown command) with busy clear. A mailbox that stays busy is
//   injectable. The strap word survives resets (the straps are kept by the
//   processor's flash-backed configuration).
#pragma once

#include <array>
#include <cstdint>

#include "board/bus.h"
#include "board/devices/pci_topology.h"

namespace board {

namespace uncore {
constexpr uint16_t kDmiBar = 0x50;
constexpr uint32_t kDmiBarEnable = 1u;
constexpr uint64_t kDmiBlockSize = 0x1000;
constexpr uint16_t kDmiPortVcCap1 = 0x04;
constexpr std::array<uint16_t, 4> kDmiVcControl = {0x14, 0x20, 0x2C, 0x38};
constexpr std::array<uint16_t, 4> kDmiVcStatus = {0x1A, 0x26, 0x32, 0x3E};
constexpr uint32_t kDmiVcEnable = 1u << 31;
constexpr uint16_t kDmiVcNegotiationPending = 1u << 1;
constexpr uint64_t kDmiNegotiationNs = 10000;

constexpr uint8_t kScDev = 30, kScFn = 1;
constexpr uint16_t kScMailboxData = 0x8C, kScMailboxCommand = 0x90, kScStatus = 0xC8;
constexpr uint32_t kScMailboxBusy = 1u << 31;
constexpr uint8_t kScStrapRead = 0xB1, kScStrapWrite = 0xB2;
constexpr uint32_t kScMailboxUnknownCommand = 1;
constexpr uint64_t kScMailboxNs = 2000;
}  // namespace uncore

// The DMI root-complex register block (memory mapped while 0:0:0 0x50 enables it).
class DmiRootComplex : public RegisterBlock {
 public:
  explicit DmiRootComplex(const BusContext* ctx);
  void ResetVolatile() override;
  // Test injection: channel `vc` (0-3) never finishes its negotiation.
  void set_stuck(unsigned vc, bool stuck) { stuck_.at(vc) = stuck; }

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  std::array<bool, 4> pending_{};
  std::array<bool, 4> stuck_{};
  std::array<uint64_t, 4> due_ns_{};
};

// The DMI host bridge: its 0x50 register maps the root-complex block.
class DmiHostBridge : public PciDevice {
 public:
  DmiHostBridge(MmioBus* mmio, const BusContext* ctx);
  DmiRootComplex& block() { return block_; }
  uint64_t mapped_base() const { return mapped_; }
  void ResetVolatile() override;

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  void Remap();
  MmioBus* mmio_;
  DmiRootComplex block_;
  uint64_t mapped_ = 0;
};

// The south-complex function with the strap mailbox.
class ScStrapMailbox : public PciDevice {
 public:
  ScStrapMailbox(uint8_t bus, uint16_t device_id, const BusContext* ctx);
  uint32_t strap_word() const { return strap_; }
  uint32_t latched_word() const { return latched_; }  // the word since the last reset
  void set_strap_word(uint32_t word) { strap_ = latched_ = word; }
  void set_stuck(bool stuck) { stuck_ = stuck; }
  uint64_t commands() const { return commands_; }
  void ResetVolatile() override;

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  void Complete();
  uint32_t strap_ = 0;
  uint32_t latched_ = 0;
  bool busy_ = false;
  uint32_t running_ = 0;
  bool stuck_ = false;
  uint64_t due_ns_ = 0;
  uint64_t commands_ = 0;
};

}  // namespace board
