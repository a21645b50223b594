/*
 * Models the registers of a USB host controller, whose ownership changes can drive an SMI line,
 * and a terminal on the far side of a UART. Controller writes and resets end in Drive, which calls
 * the line callback only when the level changes. The terminal receives bytes through the UART's
 * partner callback and answers through InjectInput.
 */
#include "board/devices/pci_endpoints.h"

namespace board {

// ---------------------------------------------------------------- xHCI

XhciRegisters::XhciRegisters(std::string name, uint64_t size, const BusContext* ctx)
    : RegisterBlock(std::move(name), Space::kMmio, 0, size, ctx) {
  Preset(xhci::kCapLength, 1, xhci::kCapLengthValue);
  Preset(xhci::kHciVersion, 2, 0x0100);
  Preset(xhci::kHcsParams1, 4, (4u << 24) | (8u << 8) | 32u);          // 4 ports, 8 interrupters, 32 slots
  Preset(xhci::kHccParams1, 4, (static_cast<uint32_t>(xhci::kLegSup / 4) << 16) | 1u);  // xECP, 64-bit
  SetReadOnly(0, xhci::kCapLengthValue);
  Preset(xhci::kLegSup, 4, 0x01);  // id 1, last capability
  SetWritableMask(xhci::kLegSup, 4, xhci::kBiosOwned | xhci::kOsOwned);
  SetWritableMask(xhci::kLegCtlSts, 4, 0x0000E011);
  SetW1C(xhci::kLegCtlSts, 4, 0xE0000000);
}

void XhciRegisters::ResetVolatile() {
  RegisterBlock::ResetVolatile();
  os_owned_ = false;
  Drive();
}

void XhciRegisters::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)offset;
  (void)width;
  (void)written;
  (void)old;
  const bool os_owned = (Peek(xhci::kLegSup, 4) & xhci::kOsOwned) != 0;
  // Taking and giving up ownership both set the status bit, which stays until it is written with
  // 1.
  if (os_owned != os_owned_) {
    os_owned_ = os_owned;
    Poke(xhci::kLegCtlSts, 4, Peek(xhci::kLegCtlSts, 4) | xhci::kSmiOnOsOwnershipChange);
  }
  Drive();
}

void XhciRegisters::Drive() {
  const uint32_t control = static_cast<uint32_t>(Peek(xhci::kLegCtlSts, 4));
  const bool level = (control & xhci::kSmiOnOsOwnershipChange) && (control & xhci::kSmiOnOsOwnershipEnable);
  if (level == asserted_) return;
  asserted_ = level;
  if (line_) line_(level);
}

// ---------------------------------------------------------------- terminal

SerialTerminal::SerialTerminal(Uart16550& uart, uint32_t baud) : uart_(uart), baud_(baud) {
  uart_.set_line_partner([this](uint8_t byte) { OnByte(byte); });
}

void SerialTerminal::OnByte(uint8_t byte) {
  // A wrong rate or a word length other than 8 bits makes the byte noise, and it also breaks off
  // any escape sequence in progress.
  if (uart_.rate(kUartClockHz) != baud_ || (uart_.lcr() & 0x03) != 0x03) {
    ++noise_;
    tail_.clear();
    return;
  }
  heard_.push_back(static_cast<char>(byte));
  tail_.push_back(static_cast<char>(byte));
  // Four bytes are enough for the longest sequence matched below.
  if (tail_.size() > 4) tail_.erase(0, tail_.size() - 4);
  if (tail_ == "\x1b[5n") {
    uart_.InjectInput("\x1b[0n");
    tail_.clear();
  } else if (tail_.size() >= 2 && tail_.compare(tail_.size() - 2, 2, "\x1b" "c") == 0) {
    ++resets_;
    tail_.clear();
  }
}

}  // namespace board
