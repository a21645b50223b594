/*
 * Models a 16550 serial port on which transfers take no time. Received bytes wait in a queue
 * filled by InjectInput or by loopback, and reading register 0 takes them out. Sent bytes go to an
 * optional partner callback, a bounded raw capture and a list of finished lines. The divisor latch
 * bit in the line control register decides whether registers 0 and 1 mean data and interrupt
 * enable or the divisor.
 */
#include "board/devices/uart.h"

namespace board {

namespace {
constexpr size_t kMaxLines = 100000;
}

Uart16550::Uart16550(const BusContext* ctx) : ctx_(ctx), log_(4096) {}

// The capture is left alone, so text sent before a reset can still be read; ClearCapture drops it.
void Uart16550::ResetVolatile() {
  ier_ = lcr_ = mcr_ = scr_ = fcr_ = 0;
  dll_ = 1;
  dlm_ = 0;
  rx_.clear();
}

void Uart16550::ClearCapture() {
  tx_.clear();
  lines_.clear();
  partial_.clear();
}

void Uart16550::InjectInput(const std::string& bytes) {
  for (char c : bytes) rx_.push_back(static_cast<uint8_t>(c));
}

uint64_t Uart16550::Read(uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t reg = offset + i;
    const bool dlab = (lcr_ & 0x80) != 0;
    uint8_t byte = 0xFF;
    switch (reg) {
      case 0:
        if (dlab) {
          byte = dll_;
        } else if (!rx_.empty()) {
          byte = rx_.front();
          rx_.pop_front();
        } else {
          // Reading an empty queue gives 0, so callers need the data ready bit to tell that from a
          // real zero byte.
          byte = 0;
        }
        break;
      case 1: byte = dlab ? dlm_ : ier_; break;
      case 2:
        // The low bits report received data if that interrupt is enabled, else 1 for nothing
        // pending. With FIFOs on, the interrupt enabled and a byte waiting, this reads 0xC4.
        byte = static_cast<uint8_t>(((fcr_ & 1) != 0 ? 0xC0 : 0) | ((!rx_.empty() && (ier_ & 1) != 0) ? 0x04 : 0x01));
        break;
      case 3: byte = lcr_; break;
      case 4: byte = mcr_; break;
      // Sending completes at once, so the transmitter always reports empty and polling loops end
      // on their first read.
      case 5: byte = static_cast<uint8_t>(kLsrThre | kLsrTemt | (rx_.empty() ? 0 : kLsrDataReady)); break;
      case 6: byte = 0xB0; break;  // CTS, DSR, DCD
      case 7: byte = scr_; break;
      default: break;
    }
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

void Uart16550::Write(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t reg = offset + i;
    const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    const bool dlab = (lcr_ & 0x80) != 0;
    log_.Add(LogEntry{ctx_->now(), Space::kIo, log_base_ + reg, 1, byte, false});
    switch (reg) {
      case 0:
        if (dlab) {
          dll_ = byte;
          break;
        }
        // In loopback the byte returns to the receive queue and reaches neither the partner nor
        // the capture.
        if (mcr_ & 0x10) {
          rx_.push_back(byte);
          break;
        }
        if (partner_) partner_(byte);
        tx_.push_back(static_cast<char>(byte));
        // Dropping the older half at once avoids shifting the whole string for every byte at the
        // limit.
        if (tx_.size() > capture_limit_) tx_.erase(0, tx_.size() / 2);
        if (byte == '\n') {
          lines_.push_back(partial_);
          partial_.clear();
          if (lines_.size() > kMaxLines) lines_.erase(lines_.begin(), lines_.begin() + kMaxLines / 2);
        } else if (byte != '\r') {
          // Carriage returns are left out of lines but stay in the raw capture, so both line
          // ending styles give the same line.
          partial_.push_back(static_cast<char>(byte));
        }
        break;
      case 1:
        if (dlab) {
          dlm_ = byte;
        } else {
          ier_ = byte & 0x0F;
        }
        break;
      case 2:
        fcr_ = byte;
        // Bit 1 empties the receive queue, dropping bytes not yet read.
        if ((byte & 0x02) != 0) rx_.clear();
        break;
      case 3: lcr_ = byte; break;
      case 4: mcr_ = byte & 0x1F; break;
      case 7: scr_ = byte; break;
      default: break;  // LSR and MSR are read-only
    }
  }
}

}  // namespace board
