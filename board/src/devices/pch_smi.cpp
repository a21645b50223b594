/*
 * Turns GPIO input levels and trapped I/O cycles into SMI events. The GPIO block combines each
 * input with its inversion bit and tells the board when a pin becomes asserted, whether the level
 * or the inversion changed. The trap unit compares the cycles handed to Check with its programmed
 * ranges, latches the first match in its registers and raises the SMI. Clearing the last trap
 * status bit also drops the monitor bit in the PM block.
 */
#include "board/devices/pch_smi.h"

#include "board/board.h"

namespace board {

// ---------------------------------------------------------------- GPIO

GpioBlock::GpioBlock(Board& board)
    : RegisterBlock("GPIO", Space::kIo, 0, pchsmi::kGpioWindowLowPower, &board.bus_context()), board_(board) {}

void GpioBlock::ResetVolatile() {
  RegisterBlock::ResetVolatile();
  // Input levels are what the board drives; they stay.
  inv_seen_ = static_cast<uint32_t>(Peek(pchsmi::kGpiInv, 4));
}

// Level xor inversion: a low input with its inversion bit set counts as asserted, and so does a
// high input with the bit clear.
bool GpioBlock::Asserted(unsigned gpio) const {
  const uint32_t inv = static_cast<uint32_t>(Peek(pchsmi::kGpiInv, 4));
  return (((inputs_ ^ inv) >> gpio) & 1) != 0;
}

void GpioBlock::SetInput(unsigned gpio, bool level) {
  if (gpio >= 32) return;
  const bool before = Asserted(gpio);
  if (level) {
    inputs_ |= 1u << gpio;
  } else {
    inputs_ &= ~(1u << gpio);
  }
  board_.NoteStateChange();
  // Only the change to asserted is reported, so driving the same level twice gives one event.
  if (!before && Asserted(gpio)) board_.GpiAsserted(gpio);
}

uint64_t GpioBlock::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (!Touches(offset, width, pchsmi::kGpLvl, 4)) return stored;
  // Pins selected as inputs read their level; outputs read what was written.
  const uint32_t input_sel = static_cast<uint32_t>(Peek(pchsmi::kGpIoSel, 4));
  // Example: with input_sel 0x40, a stored level of 0 and inputs_ 0x41 the result is 0x40; pin 0
  // is an output, so its driven level does not show.
  const uint32_t level = (static_cast<uint32_t>(Peek(pchsmi::kGpLvl, 4)) & ~input_sel) | (inputs_ & input_sel);
  return Merge(offset, width, stored, pchsmi::kGpLvl, 4, level);
}

void GpioBlock::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)written;
  (void)old;
  if (!Touches(offset, width, pchsmi::kGpiInv, 4)) return;
  // Changing an inversion can assert a GPI as well.
  const uint32_t old_inv = inv_seen_;
  const uint32_t inv = static_cast<uint32_t>(Peek(pchsmi::kGpiInv, 4));
  inv_seen_ = inv;
  for (unsigned gpio = 0; gpio < 16; ++gpio) {
    const bool was = (((inputs_ ^ old_inv) >> gpio) & 1) != 0;
    const bool is = (((inputs_ ^ inv) >> gpio) & 1) != 0;
    if (!was && is) board_.GpiAsserted(gpio);
  }
}

// ---------------------------------------------------------------- I/O trap unit

IoTrapUnit::IoTrapUnit(Board& board)
    : RegisterBlock("I/O trap", Space::kMmio, lpc::kDefaultRcba + pchsmi::kRcbaIoTrap, pchsmi::kIoTrapSize,
                    &board.bus_context()),
      board_(board) {
  SetWritableMask(pchsmi::kTrsr, 4, 0);
  SetW1C(pchsmi::kTrsr, 4, 0x0F);
  // Read-only towards the bus; Check still fills both registers through Poke.
  SetReadOnly(pchsmi::kTrcr, 8);
  SetReadOnly(pchsmi::kTwdr, 8);
  for (unsigned n = 0; n < pchsmi::kIoTraps; ++n) {
    SetWritableMask(pchsmi::kIotr0 + 8 * n, 8, 0x0003FFFF00FCFFFDULL);
  }
}

void IoTrapUnit::ResetVolatile() {
  RegisterBlock::ResetVolatile();
  records_.clear();
  Rearm();
}

void IoTrapUnit::Program(unsigned n, uint16_t address, uint16_t length, bool read, bool write) {
  if (n >= pchsmi::kIoTraps) return;
  uint64_t value = 0;
  if (length != 0) {
    // Example: address 0x1000 and length 16 give mask 0x0C, so any dword from 0x1000 to 0x100C
    // matches. Length 0 leaves value at 0, which disables the trap.
    const uint64_t mask = length > 4 ? ((length - 1) & 0xFC) : 0;  // address bits 7:2 that do not count
    value = 1 | (address & 0xFFFCULL) | (mask << 16) | (0xFULL << 32) | (0xFULL << 36);
    if (read && write) {
      value |= 1ULL << 49;
    } else if (write) {
      value |= 1ULL << 48;
    }
  }
  Write(pchsmi::kIotr0 + 8 * n, 8, value);
}

// Decodes what Program encodes: mask 0x0C gives length 16, and the base is rounded down by
// clearing the masked bits. Null output pointers are skipped; false means the trap is absent or
// disabled.
bool IoTrapUnit::Range(unsigned n, uint16_t* address, uint16_t* length, bool* read, bool* write) const {
  if (n >= pchsmi::kIoTraps) return false;
  const uint64_t v = Peek(pchsmi::kIotr0 + 8 * n, 8);
  if ((v & 1) == 0) return false;
  const uint16_t mask = static_cast<uint16_t>((v >> 16) & 0xFC);
  if (address != nullptr) *address = static_cast<uint16_t>(v & 0xFFFC & ~mask);
  if (length != nullptr) *length = static_cast<uint16_t>(mask + 4);
  const bool both = ((v >> 49) & 1) != 0;
  const bool is_write = ((v >> 48) & 1) != 0;
  if (read != nullptr) *read = both || !is_write;
  if (write != nullptr) *write = both || is_write;
  return true;
}

void IoTrapUnit::Rearm() {
  armed_ = false;
  for (unsigned n = 0; n < pchsmi::kIoTraps; ++n) armed_ = armed_ || (Peek(pchsmi::kIotr0 + 8 * n, 1) & 1) != 0;
}

void IoTrapUnit::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)written;
  (void)old;
  if (Touches(offset, width, pchsmi::kIotr0, 8 * pchsmi::kIoTraps)) Rearm();
  if (Touches(offset, width, pchsmi::kTrsr, 4) && (Peek(pchsmi::kTrsr, 4) & 0x0F) == 0) {
    // MONITOR_STS follows the trap status.
    PmBlock& pm = board_.pm();
    pm.Poke(pm::kSmiSts, 4, pm.Peek(pm::kSmiSts, 4) & ~static_cast<uint64_t>(pchsmi::kSmiStsMonitor));
  }
}

// The lowest-numbered trap that overlaps the cycle in the right direction takes it, and later
// traps are not looked at.
void IoTrapUnit::Check(uint16_t port, unsigned width, bool write, uint64_t value) {
  for (unsigned n = 0; n < pchsmi::kIoTraps; ++n) {
    uint16_t base = 0, length = 0;
    bool read_trap = false, write_trap = false;
    if (!Range(n, &base, &length, &read_trap, &write_trap)) continue;
    if (write ? !write_trap : !read_trap) continue;
    if (port + width <= base || port >= base + length) continue;
    // Latch the cycle: dword address, byte enables, direction, data.
    const unsigned lane = port & 3;
    // Example: a 2-byte access at 0x1006 has lane 2, so the enables are 0xC and the latched
    // address is 0x1004.
    const uint64_t enables = ((1u << width) - 1) << lane;
    Poke(pchsmi::kTrcr, 8, (port & 0xFFFCULL) | ((enables & 0xF) << 16) | (write ? 1ULL << 24 : 0));
    Poke(pchsmi::kTwdr, 8, write ? (value & ((1ULL << (8 * width)) - 1)) : 0);
    Poke(pchsmi::kTrsr, 4, Peek(pchsmi::kTrsr, 4) | (1u << n));
    records_.push_back(IoTrapRecord{board_.now_ns(), n, port, width, write, static_cast<uint32_t>(value)});
    SmiEvent event;
    event.source = SmiSource::kDevice;
    event.detail = pchsmi::kDetailIoTrap | n;
    event.port = port;
    event.io_width = static_cast<uint8_t>(width);
    event.io_write = write;
    event.io_data = static_cast<uint32_t>(value);
    // Raised last, so that the trap registers already describe the cycle when the event goes out.
    board_.RaiseSmi(pchsmi::kSmiStsMonitor, kSmiEnGlobal, event);
    return;
  }
}

}  // namespace board
