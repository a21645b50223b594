/*
 * Models a DMI register block, the host bridge whose base register places it in memory space, and
 * a mailbox that reads and writes a strap value. Link negotiation and mailbox commands share one
 * scheme: a register write records a deadline, and the first matching read at or after it applies
 * the result. No timer runs, so the state changes when software polls. The stuck flags hold an
 * operation pending however long it is polled.
 */
#include "board/devices/uncore.h"

#include <stdexcept>

namespace board {

// ---------------------------------------------------------------- DMI block

DmiRootComplex::DmiRootComplex(const BusContext* ctx)
    : RegisterBlock("DMI root complex", Space::kMmio, 0, uncore::kDmiBlockSize, ctx) {
  SetReadOnly(0, uncore::kDmiBlockSize);
  SetWritableMask(uncore::kDmiPortVcCap1, 1, 0x07);
  for (unsigned vc = 0; vc < 4; ++vc) {
    SetWritableMask(uncore::kDmiVcControl[vc], 4, 0x870000FF);  // enable, VC id, TC/VC map
    // Channel 0 starts enabled with all eight traffic classes mapped to it; the other channels
    // start disabled.
    Preset(uncore::kDmiVcControl[vc], 4, vc == 0 ? (uncore::kDmiVcEnable | 0xFF) : 0);
  }
}

void DmiRootComplex::ResetVolatile() {
  RegisterBlock::ResetVolatile();
  pending_ = {};
}

uint64_t DmiRootComplex::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  bool changed = false;
  for (unsigned vc = 0; vc < 4; ++vc) {
    // The pending bit clears when the status register itself is read after the deadline; reads
    // elsewhere leave it set.
    if (!pending_[vc] || stuck_[vc] || now() < due_ns_[vc] || !Touches(offset, width, uncore::kDmiVcStatus[vc], 2)) {
      continue;
    }
    pending_[vc] = false;
    Poke(uncore::kDmiVcStatus[vc], 2, Peek(uncore::kDmiVcStatus[vc], 2) & ~uncore::kDmiVcNegotiationPending);
    changed = true;
  }
  // The stored value was fetched before the pending bit was cleared, so it must be read again.
  return changed ? Peek(offset, width) : stored;
}

void DmiRootComplex::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)written;
  (void)old;
  for (unsigned vc = 0; vc < 4; ++vc) {
    if (!Touches(offset, width, uncore::kDmiVcControl[vc], 4)) continue;
    // Disabling a channel cancels its negotiation and clears the pending bit at once.
    if ((Peek(uncore::kDmiVcControl[vc], 4) & uncore::kDmiVcEnable) == 0) {
      pending_[vc] = false;
      Poke(uncore::kDmiVcStatus[vc], 2, Peek(uncore::kDmiVcStatus[vc], 2) & ~uncore::kDmiVcNegotiationPending);
      continue;
    }
    // A write that leaves the channel enabled restarts negotiation with a full delay, even if it
    // was enabled before.
    pending_[vc] = true;
    due_ns_[vc] = now() + uncore::kDmiNegotiationNs;
    Poke(uncore::kDmiVcStatus[vc], 2, Peek(uncore::kDmiVcStatus[vc], 2) | uncore::kDmiVcNegotiationPending);
  }
}

// ---------------------------------------------------------------- DMI host bridge

DmiHostBridge::DmiHostBridge(MmioBus* mmio, const BusContext* ctx)
    : PciDevice("DMI host bridge 0:0:0", 0, 0, 0, 0x8086, 0x2F00, 0x060000, ctx), mmio_(mmio), block_(ctx) {
  SetWritableMask(uncore::kDmiBar, 4, 0xFFFFF000u | uncore::kDmiBarEnable);
}

void DmiHostBridge::ResetVolatile() {
  PciDevice::ResetVolatile();
  block_.ResetVolatile();
  // The window has to follow whatever the base register holds after the reset.
  Remap();
}

void DmiHostBridge::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  PciDevice::OnWrite(offset, width, written, old);
  if (Touches(offset, width, uncore::kDmiBar, 4)) Remap();
}

void DmiHostBridge::Remap() {
  const uint32_t bar = static_cast<uint32_t>(Peek(uncore::kDmiBar, 4));
  // Base 0 stands for no window, so a disabled register and an enabled one with address 0 both
  // unmap the block.
  const uint64_t base = (bar & uncore::kDmiBarEnable) ? (bar & 0xFFFFF000u) : 0;
  if (base == mapped_) return;
  // The old window goes first; otherwise the block's own old range could count as an overlap with
  // the new one.
  if (mapped_ != 0) mmio_->Unmap(mapped_);
  mapped_ = 0;
  // A base over another window leaves the block unreachable (reads float).
  if (base != 0 && !mmio_->Overlaps(base, uncore::kDmiBlockSize)) {
    mmio_->Map(base, uncore::kDmiBlockSize, &block_, "DMI root complex");
    block_.set_log_base(base);
    // Recorded after a successful placement. If the range was taken, mapped_ stays 0 and the next
    // write to the base register tries again.
    mapped_ = base;
  }
}

// ---------------------------------------------------------------- strap mailbox

ScStrapMailbox::ScStrapMailbox(uint8_t bus, uint16_t device_id, const BusContext* ctx)
    : PciDevice("uncore " + std::to_string(bus) + ":30.1", bus, uncore::kScDev, uncore::kScFn, 0x8086, device_id,
                0x088000, ctx) {
  for (unsigned at = 0x40; at < 0x1000; at += 4) SetWritableMask(at, 4, 0xFFFFFFFF);
}

void ScStrapMailbox::ResetVolatile() {
  PciDevice::ResetVolatile();
  busy_ = false;
  // A strap written through the mailbox changes strap_ at once but reaches latched_ at this reset.
  // strap_ itself survives.
  latched_ = strap_;
}

void ScStrapMailbox::Complete() {
  busy_ = false;
  const uint8_t command = static_cast<uint8_t>(Peek(uncore::kScMailboxCommand, 4));
  uint32_t status = 0;
  switch (command) {
    case uncore::kScStrapRead:
      Poke(uncore::kScMailboxData, 4, strap_);
      break;
    case uncore::kScStrapWrite:
      // The data register is sampled at completion, so the value stored is the one it holds then,
      // not the one present when the command was issued.
      strap_ = static_cast<uint32_t>(Peek(uncore::kScMailboxData, 4));
      break;
    default:
      status = uncore::kScMailboxUnknownCommand;
      break;
  }
  // The status replaces the command word; 0 means success and also clears the busy bit that
  // software polls.
  Poke(uncore::kScMailboxCommand, 4, status);
}

uint64_t ScStrapMailbox::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  // Reading either mailbox register after the deadline finishes the command, so data read first is
  // already the result.
  if (busy_ && !stuck_ && now() >= due_ns_ &&
      (Touches(offset, width, uncore::kScMailboxCommand, 4) || Touches(offset, width, uncore::kScMailboxData, 4))) {
    Complete();
    return Peek(offset, width);
  }
  return PciDevice::OnRead(offset, width, stored);
}

void ScStrapMailbox::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  PciDevice::OnWrite(offset, width, written, old);
  if (!Touches(offset, width, uncore::kScMailboxCommand, 4)) return;
  if (busy_) {
    // The write has already landed in the register, so the running command is put back to keep
    // Complete from decoding the wrong one.
    Poke(uncore::kScMailboxCommand, 4, running_);  // a running command ignores writes
    return;
  }
  const uint32_t value = static_cast<uint32_t>(Peek(uncore::kScMailboxCommand, 4));
  // Without the busy bit the value is merely stored and no command starts.
  if ((value & uncore::kScMailboxBusy) == 0) return;
  busy_ = true;
  running_ = value;
  ++commands_;
  due_ns_ = now() + uncore::kScMailboxNs;
}

}  // namespace board
