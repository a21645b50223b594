/*
 * Models three small I/O-port devices: a one-byte latch that logs what is written to it, the APM
 * port pair and the reset port. The last two are register blocks: the base class stores the byte,
 * and their OnWrite hooks turn it into a software SMI or a board reset.
 */
#include "board/devices/misc.h"

#include <cstdio>

#include "board/board.h"

namespace board {

uint64_t PostCodePort::Read(uint64_t, unsigned) { return last_; }

void PostCodePort::Write(uint64_t, unsigned width, uint64_t value) {
  // Only the port's own byte is reached here (the bus splits wider writes).
  (void)width;
  last_ = static_cast<uint8_t>(value);
  log_.Add(LogEntry{ctx_->now(), Space::kIo, kPort, 1, last_, false});
}

std::vector<uint8_t> PostCodePort::codes() const {
  std::vector<uint8_t> out;
  out.reserve(log_.size());
  for (const LogEntry& entry : log_.entries()) out.push_back(static_cast<uint8_t>(entry.value));
  return out;
}

ApmPorts::ApmPorts(Board& board) : RegisterBlock("APM", Space::kIo, kControlPort, 2, &board.bus_context()), board_(board) {}

void ApmPorts::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)width;
  (void)old;
  // A byte written at offset 1 is just stored; it goes out as event.data with the next write at
  // offset 0.
  if (offset != 0) return;
  SmiEvent event;
  event.source = SmiSource::kSoftware;
  event.command = static_cast<uint8_t>(written);
  event.data = static_cast<uint8_t>(Peek(1, 1));
  event.port = kControlPort;
  event.registers = board_.pending_smi_registers();
  board_.RaiseSmi(kSmiStsApm, kSmiEnApmc, event);
}

ResetControlPort::ResetControlPort(Board& board)
    : RegisterBlock("reset control 0xCF9", Space::kIo, kPort, 1, &board.bus_context()), board_(board) {
  SetWritableMask(0, 1, 0x0E);
}

void ResetControlPort::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)offset;
  (void)width;
  (void)old;
  if ((written & 0x04) == 0) return;  // SYS_RST/FULL_RST only choose the kind
  Poke(0, 1, Peek(0, 1) & ~0x04ULL);  // RST_CPU does not stick
  ResetKind kind = ResetKind::kWarm;
  // An armed global reset overrides the written bits. Otherwise bit 3 is tested before bit 1: 0x0E
  // gives kFull, 0x06 gives kCold and 0x04 alone gives kWarm.
  if (board_.lpc().global_reset_armed()) {
    kind = ResetKind::kGlobal;
  } else if ((written & 0x08) != 0) {
    kind = ResetKind::kFull;
  } else if ((written & 0x02) != 0) {
    kind = ResetKind::kCold;
  }
  char cause[64];
  std::snprintf(cause, sizeof(cause), "port 0xCF9 written with 0x%02X", static_cast<unsigned>(written & 0xFF));
  board_.ResetNow(kind, cause);
}

}  // namespace board
