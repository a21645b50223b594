// A register-level TPM driver for host code (tests, benchmarks, host
// stand-ins that need a transport): it speaks the FIFO or CRB front end at
// 0xFED40000 through the board's MMIO accesses, waiting on the virtual
// clock with a bound on every wait.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "board/tpm/tpm.h"

namespace board {
class Board;
}

namespace board::tpm {

class RegisterDriver {
 public:
  enum class Result : uint8_t { kOk, kNoTpm, kTimeout, kDeviceError, kBufferTooSmall };

  // Chooses the interface from the interface-identifier register.
  explicit RegisterDriver(Board& board);
  RegisterDriver(Board& board, Interface interface) : board_(board), interface_(interface) {}

  Interface interface() const { return interface_; }
  bool present();
  Result RequestLocality();
  // Hands the command over and starts it.
  Result Send(std::span<const uint8_t> command);
  // Waits up to `limit_ns` of virtual time for the response of the started
  // command and reads it (at most `capacity` bytes).
  Result Receive(std::vector<uint8_t>* response, uint64_t limit_ns = 2000000000ULL, size_t capacity = 4096);
  // Locality, send, receive, and the command ended (commandReady / goIdle).
  Result Submit(std::span<const uint8_t> command, std::vector<uint8_t>* response,
                uint64_t limit_ns = 2000000000ULL);
  // Ends the command on the interface (FIFO commandReady, CRB goIdle).
  void End();

  uint64_t step_ns() const { return step_ns_; }
  void set_step_ns(uint64_t ns) { step_ns_ = ns == 0 ? 1 : ns; }

 private:
  uint32_t Read(uint32_t offset, unsigned width);
  void Write(uint32_t offset, unsigned width, uint32_t value);
  // Polls until (reg & set) == set and (reg & clear) == 0, within limit.
  bool Wait(uint32_t offset, unsigned width, uint32_t set, uint32_t clear, uint64_t limit_ns);
  Result FifoSend(std::span<const uint8_t> command);
  Result FifoReceive(std::vector<uint8_t>* response, uint64_t limit_ns, size_t capacity);
  Result CrbSend(std::span<const uint8_t> command);
  Result CrbReceive(std::vector<uint8_t>* response, uint64_t limit_ns, size_t capacity);
  uint16_t Burst(uint64_t limit_ns);

  Board& board_;
  Interface interface_;
  uint64_t step_ns_ = 10000;
};

const char* ResultName(RegisterDriver::Result result);

}  // namespace board::tpm
