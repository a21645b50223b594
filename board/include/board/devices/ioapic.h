// I/O APICs: the PCH's, placed by the chipset's OIC register (RCBA +
// 0x31FE, bits 7:0 select 0xFEC00000 + n x 4 KiB), and one in every
// socket's IIO at a fixed address.
//
// The window: the index register at +0x00 (8 bits used), the data window
// at +0x10 (32-bit) and the EOI register at +0x40. Registers behind the
// index: 0x00 identifier (bits 27:24 writable), 0x01 version (0x20, highest
// redirection entry in bits 23:16, read-only), 0x03 boot configuration
// (bit 0), 0x10 + 2n / 0x11 + 2n the low and high halves of redirection
// entry n (delivery status bit 12 and remote IRR bit 14 read-only, the
// entries start masked). Other indexes read 0 and ignore writes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "board/bus.h"

namespace board {

namespace ioapic {
constexpr uint64_t kWindowSize = 0x1000;
constexpr uint16_t kIndex = 0x00, kData = 0x10, kEoi = 0x40;
constexpr uint8_t kRegId = 0x00, kRegVersion = 0x01, kRegBootConfig = 0x03, kRegRedirection = 0x10;
constexpr unsigned kEntries = 24;
constexpr uint64_t kPchBase = 0xFEC00000;       // + OIC bits 7:0 x 4 KiB
constexpr uint16_t kRcbaOic = 0x31FE;
// The IIO I/O APIC of socket s.
constexpr uint64_t SocketBase(unsigned socket) { return 0xFEC01000ULL + 0x8000ULL * socket; }
}  // namespace ioapic

class IoApic : public RegisterBlock {
 public:
  IoApic(std::string name, uint64_t base, const BusContext* ctx);
  void ResetVolatile() override;
  // A register behind the index, as the window's data port would read it.
  uint32_t Register(uint8_t index) const { return registers_[index]; }
  uint64_t RedirectionEntry(unsigned entry) const;

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  uint8_t index() const { return static_cast<uint8_t>(Peek(ioapic::kIndex, 1)); }
  std::array<uint32_t, 256> registers_{};
};

}  // namespace board
