// A host driver of the HECI-1 interface over the board's register accesses,
// for tests, stand-ins and scenarios that talk to the ME the way the BIOS
// transports do: ready and reset handshakes, messages in fragments with the
// 32-bit header, blocking and non-blocking reads. Every wait advances the
// virtual clock in steps of `poll_ns` and ends at its deadline.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "board/clock.h"

namespace board {

class Board;

enum class HeciStatus : uint8_t {
  kOk,
  kTimeout,         // a deadline passed
  kDeviceError,     // broken buffer counts, the ME dropped ready, a fragment too long for the buffer
  kNoResponse,      // non-blocking read of an empty buffer
  kBufferTooSmall,  // the message does not fit the capacity
};
const char* HeciStatusName(HeciStatus status);

class HeciHost {
 public:
  HeciHost(Board& board, uint64_t bar, uint64_t poll_ns = 100 * kNsPerUs);

  uint32_t HostCsr();
  uint32_t MeCsr();

  // Waits for ME ready (running the reset handshake when the ME asks for
  // one), then sets host ready.
  HeciStatus Initialize(uint64_t timeout_ns = 2 * kNsPerSecond);
  // Host reset handshake: host reset, wait for host ready to drop, for ME
  // ready, for the interrupt status; then host ready.
  HeciStatus Reset(uint64_t timeout_ns = 2 * kNsPerSecond);
  // One message in fragments of at most 4 * depth - 4 bytes.
  HeciStatus Send(uint8_t me_address, uint8_t host_address, std::span<const uint8_t> message,
                  uint64_t timeout_ns = 500 * kNsPerMs);
  // One message, fragment by fragment, up to the one with the complete bit.
  HeciStatus Receive(bool blocking, std::vector<uint8_t>* message, size_t capacity = 4096,
                     uint64_t timeout_ns = 500 * kNsPerMs);
  // Send, then a blocking Receive.
  HeciStatus Exchange(uint8_t me_address, uint8_t host_address, std::span<const uint8_t> request,
                      std::vector<uint8_t>* reply, uint64_t timeout_ns = 500 * kNsPerMs);

  // Headers of the fragments sent and received, in order.
  const std::vector<uint32_t>& sent_headers() const { return sent_headers_; }
  const std::vector<uint32_t>& received_headers() const { return received_headers_; }

 private:
  void WriteCsr(uint32_t set, bool keep_ready = true);
  bool WaitFor(uint64_t deadline, bool (HeciHost::*condition)());
  bool MeReady();
  bool HostReadyClear();
  bool InterruptStatus();
  uint64_t Deadline(uint64_t timeout_ns) const;
  void Poll();

  Board& board_;
  uint64_t bar_;
  uint64_t poll_ns_;
  std::vector<uint32_t> sent_headers_;
  std::vector<uint32_t> received_headers_;
};

}  // namespace board
