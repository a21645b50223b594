// The PCH's SMI sources beyond the APM port and the PM/TCO blocks:
//
// - GPIOs at GPIOBASE: GPIO_USE_SEL 0x00, GP_IO_SEL 0x04, GP_LVL 0x0C (input
//   pins read their level), GPI_INV 0x2C; inputs are driven by tests or by
//   device models (SetGpiInput). A GPI (0-15) that asserts (level XOR its
//   inversion bit) is routed by GPI_ROUT (LPC 0xB8, two bits each: 01 SMI,
//   10 SCI): routed to SMI it sets its ALT_GP_SMI_STS bit (PMBASE + 0x3A,
//   write 1 to clear) and, when its ALT_GP_SMI_EN bit (PMBASE + 0x38) is
//   set, GPI_STS in SMI_STS and an SMI; routed to SCI it sets its GPE0 bit.
//   On the low-power series the pin configuration dwords from GPIOBASE +
//   0x100 hold what is written (native function after reset).
// - The I/O trap unit at RCBA + 0x1E00: four trap registers IOTR0-3
//   (+0x80, 64-bit: bit 0 trap and SMI enable, 15:2 dword address, 23:18
//   address mask, 48 write (else read), 49 both directions), trap status
//   TRSR (+0x00, bits 3:0, write 1 to clear), the trapped cycle TRCR (+0x10:
//   15:2 address, 19:16 byte enables, 24 write) and the trapped write data
//   TWDR (+0x18). A port access in an enabled range latches these, sets
//   MONITOR_STS (SMI_STS bit 21) and raises an SMI; the access completes.
// - The legacy keyboard/mouse trap (LPC 0x94): bits 3:0 enable traps of
//   reads of 0x60, writes of 0x60, reads of 0x64, writes of 0x64; bits 11:8
//   their status (write 1 to clear). A trapped access sets its status,
//   LEGACY_USB_STS (SMI_STS bit 3) and raises an SMI when LEGACY_USB_EN
//   (SMI_EN bit 3) is set.
// - GPIO lockdown (LPC 0x4C bit 0): clearing it while set sets
//   GPIO_UNLOCK_SMI_STS (SMI_STS bit 27) and raises an SMI when SMI_EN bit
//   27 is set.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "board/bus.h"

namespace board {

class Board;

namespace pchsmi {
constexpr uint16_t kAltGpSmiEn = 0x38, kAltGpSmiSts = 0x3A;  // from PMBASE, 16-bit
constexpr uint16_t kLpcKbTrap = 0x94, kLpcGpiRout = 0xB8;
constexpr uint64_t kRcbaIoTrap = 0x1E00, kIoTrapSize = 0xA0;
constexpr uint16_t kTrsr = 0x00, kTrcr = 0x10, kTwdr = 0x18, kIotr0 = 0x80;
constexpr unsigned kIoTraps = 4;
constexpr uint16_t kGpioUseSel = 0x00, kGpIoSel = 0x04, kGpLvl = 0x0C, kGpiInv = 0x2C;
// The GPIO window: 0x80 bytes; the low-power series adds per-pin
// configuration dwords (GPIOBASE + 0x100 + 8n, bit 0 set: the pin is a GPIO,
// clear: its native function, e.g. a root port's CLKREQ#) up to 0x400.
constexpr uint16_t kGpioWindow = 0x80, kGpioWindowLowPower = 0x400, kGpioPinConfig = 0x100;
constexpr unsigned kClkreqGpio0 = 18;  // root port N's CLKREQ# pin: GPIO 18 + N
constexpr uint32_t kSmiStsLegacyUsb = 1u << 3;
constexpr uint32_t kSmiStsGpi = 1u << 10;
constexpr uint32_t kSmiStsMonitor = 1u << 21;
constexpr uint32_t kSmiStsGpioUnlock = 1u << 27;
constexpr uint32_t kSmiEnLegacyUsb = 1u << 3;
constexpr uint32_t kSmiEnGpioUnlock = 1u << 27;
// SmiEvent::detail of the device SMIs these sources raise.
constexpr uint32_t kDetailGpi = 0x47500000;      // | GPI number
constexpr uint32_t kDetailIoTrap = 0x494F0000;   // | trap register
constexpr uint32_t kDetailKbTrap = 0x4B420000;   // | status bits
constexpr uint32_t kDetailGpioUnlock = 0x474C0000;
}  // namespace pchsmi

// The GPIO block at GPIOBASE (0x80 bytes of I/O).
class GpioBlock : public RegisterBlock {
 public:
  explicit GpioBlock(Board& board);
  // Drives an input pin (0-31); an assertion reaches the SMI routing.
  void SetInput(unsigned gpio, bool level);
  bool input(unsigned gpio) const { return gpio < 32 && ((inputs_ >> gpio) & 1) != 0; }
  void ResetVolatile() override;

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  bool Asserted(unsigned gpio) const;
  Board& board_;
  uint32_t inputs_ = 0;
  uint32_t inv_seen_ = 0;
};

// One trapped cycle as the trap unit latched it.
struct IoTrapRecord {
  uint64_t time_ns = 0;
  unsigned trap = 0;       // IOTR register that matched
  uint16_t port = 0;
  unsigned width = 0;
  bool write = false;
  uint32_t data = 0;       // the data of a write
};

// The I/O trap unit (an RCBA subrange).
class IoTrapUnit : public RegisterBlock {
 public:
  explicit IoTrapUnit(Board& board);
  // Programs trap register `n` for [address, address + length) (length a
  // power of two up to 256, the range aligned to it); `write`/`read` choose
  // the directions. A disabled trap: length 0.
  void Program(unsigned n, uint16_t address, uint16_t length, bool read, bool write);
  // The range of an enabled trap register, or false.
  bool Range(unsigned n, uint16_t* address, uint16_t* length, bool* read, bool* write) const;
  bool armed() const { return armed_; }
  // An I/O access: a match latches the cycle and raises the SMI.
  void Check(uint16_t port, unsigned width, bool write, uint64_t value);
  const std::vector<IoTrapRecord>& records() const { return records_; }
  void ResetVolatile() override;

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  void Rearm();
  Board& board_;
  bool armed_ = false;
  std::vector<IoTrapRecord> records_;
};

}  // namespace board
