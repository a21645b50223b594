// LPC bridge at bus 0, device 31, function 0, and its root-complex register
// block (RCBA, 16 KiB of MMIO).
//
// Configuration registers with behaviour: PMBASE 0x40 and ACPI_CNTL 0x44
// (moving them moves the PM and TCO blocks), GPIOBASE 0x48, LGMR 0x98
// (opens the chassis FPGA window when it holds 0xFC800000 with bit 0 set),
// GEN_PMCON 0xA0-0xA4, 0xAC (bit 20: a 0xCF9 reset becomes a global reset),
// BIOS_CNTL 0xDC (bits stored), RCBA 0xF0.
// RCBA registers with behaviour: GCS +0x3410 (bit 5 NO_REBOOT), FD2 +0x3428
// (bit 1 hides HECI-1 0:22:0, bit 2 hides HECI-2 0:22:1).
#pragma once

#include <cstdint>
#include <vector>

#include "board/bus.h"

namespace board {

class Board;

namespace lpc {
constexpr uint8_t kDev = 31, kFn = 0;
constexpr uint16_t kPmBase = 0x40, kAcpiCntl = 0x44, kGpioBase = 0x48, kGpioCntl = 0x4C;
constexpr uint16_t kLgmr = 0x98, kGenPmCon1 = 0xA0, kGenPmCon2 = 0xA2, kGenPmCon3 = 0xA4;
constexpr uint16_t kPmir = 0xAC, kBiosCntl = 0xDC, kRcba = 0xF0;
constexpr uint32_t kPmirCf9GlobalReset = 1u << 20;
// Source ids the interrupt remapping sees: the I/O APIC (IBDF) and the
// eight HPET timers (HBDF 0x70 + 2i): bus in bits 15:8, device/function 7:0.
constexpr uint16_t kIoApicBdf = 0x6C, kHpetBdf = 0x70;
constexpr uint16_t kDefaultIoApicBdf = 0xF0F8, kDefaultHpetBdf = 0xF078;
constexpr uint8_t kAcpiCntlEnable = 0x80;
constexpr uint32_t kDefaultRcba = 0xFED1C000;
constexpr uint64_t kRcbaSize = 0x4000;
constexpr uint16_t kRcbaGcs = 0x3410, kRcbaFd2 = 0x3428;
constexpr uint32_t kGcsNoReboot = 1u << 5;
constexpr uint32_t kFd2Heci1Disable = 1u << 1, kFd2Heci2Disable = 1u << 2;
constexpr uint32_t kFpgaWindowBase = 0xFC800000;
constexpr uint64_t kFpgaWindowSize = 0x10000;
}  // namespace lpc

class Rcba : public RegisterBlock {
 public:
  explicit Rcba(Board& board);
  void ResetVolatile() override;
  // Hands [offset, offset + size) of the block to another model (the SPI
  // controller registers at +0x3800, for one); its offsets start at 0.
  // Throws std::logic_error on an overlap or a range outside the block.
  void AttachSubrange(uint64_t offset, uint64_t size, Target* target);
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  bool no_reboot() const { return (Peek(lpc::kRcbaGcs, 4) & lpc::kGcsNoReboot) != 0; }

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  struct Subrange {
    uint64_t offset;
    uint64_t size;
    Target* target;
  };
  const Subrange* FindSubrange(uint64_t offset) const;

  Board& board_;
  std::vector<Subrange> subranges_;
};

class LpcBridge : public PciFunction {
 public:
  LpcBridge(Board& board, uint16_t device_id, uint8_t revision_id, uint16_t pm_base);
  void ResetVolatile() override;

  uint16_t pm_base() const;           // 0 while ACPI decode is off
  uint16_t gpio_base() const;
  uint64_t rcba_base() const;         // 0 while disabled
  uint32_t lgmr() const { return static_cast<uint32_t>(Peek(lpc::kLgmr, 4)); }
  bool fpga_window_open() const;
  bool global_reset_armed() const { return (Peek(lpc::kPmir, 4) & lpc::kPmirCf9GlobalReset) != 0; }
  void ClearGlobalReset();

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  Board& board_;
};

}  // namespace board
