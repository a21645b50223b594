// Device registers behind the BARs of the tree's endpoints:
//
// - An xHCI controller's capability registers (CAPLENGTH, HCIVERSION,
//   HCSPARAMS1, HCCPARAMS1 with the extended-capability pointer) and its USB
//   legacy support capability: USBLEGSUP (id 1; bit 16 BIOS owned, bit 24 OS
//   owned) and USBLEGCTLSTS (+4; enables in bits 0, 4, 13-15, write-1-to-
//   clear events in bits 29-31). A change of the OS-owned bit sets bit 29
//   (SMI on OS ownership change); while bit 29 and its enable (bit 13) are
//   both set the controller drives its SMI line (wired to a PCH GPI on the
//   board). The rest of the window is plain storage.
// - A terminal on a serial port's line: it hears the bytes sent while the
//   port runs at the terminal's rate with eight data bits (bytes at any other
//   rate reach it as noise), answers a device status request (ESC [ 5 n)
//   with "ready" (ESC [ 0 n) at that rate and counts resets (ESC c).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "board/bus.h"
#include "board/devices/uart.h"

namespace board {

namespace xhci {
constexpr uint16_t kCapLength = 0x00, kHciVersion = 0x02, kHcsParams1 = 0x04, kHccParams1 = 0x10;
constexpr uint16_t kLegSup = 0x800, kLegCtlSts = 0x804;  // the legacy support capability in the window
constexpr uint32_t kBiosOwned = 1u << 16, kOsOwned = 1u << 24;
constexpr uint32_t kSmiOnOsOwnershipEnable = 1u << 13;
constexpr uint32_t kSmiOnOsOwnershipChange = 1u << 29;
constexpr uint8_t kCapLengthValue = 0x80;
}  // namespace xhci

class XhciRegisters : public RegisterBlock {
 public:
  XhciRegisters(std::string name, uint64_t size, const BusContext* ctx);
  // The controller's SMI line (level): called on every change.
  void set_smi_line(std::function<void(bool)> line) { line_ = std::move(line); }
  bool smi_asserted() const { return asserted_; }
  void ResetVolatile() override;

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  void Drive();
  std::function<void(bool)> line_;
  bool asserted_ = false;
  bool os_owned_ = false;
};

class SerialTerminal {
 public:
  static constexpr uint32_t kUartClockHz = 1843200;
  SerialTerminal(Uart16550& uart, uint32_t baud);
  uint32_t baud() const { return baud_; }
  void set_baud(uint32_t baud) { baud_ = baud; }
  const std::string& heard() const { return heard_; }  // bytes received at the right rate
  unsigned noise() const { return noise_; }             // bytes received at a wrong rate
  unsigned resets() const { return resets_; }

 private:
  void OnByte(uint8_t byte);
  Uart16550& uart_;
  uint32_t baud_;
  std::string heard_;
  std::string tail_;
  unsigned noise_ = 0;
  unsigned resets_ = 0;
};

}  // namespace board
