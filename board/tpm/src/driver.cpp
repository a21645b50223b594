/*
 * Drives a TPM through its memory-mapped registers, using either the FIFO or the CRB register
 * layout as found at construction. Submit is the whole exchange: it takes the locality, sends the
 * command, collects the response and calls End to hand the interface back. Register accesses go
 * through Board, and each wait advances the board's time by step_ns_ between polls, so limits
 * count board time rather than host time. Failures come back as Result codes.
 */
#include "board/tpm/driver.h"

#include "board/board.h"
#include "board/tpm/wire.h"
#include "front_end.h"

namespace board::tpm {

namespace {
constexpr uint64_t kShortWaitNs = 1000000000ULL;  // locality, ready, burst: 1 s
}

const char* ResultName(RegisterDriver::Result result) {
  switch (result) {
    case RegisterDriver::Result::kOk:
      return "ok";
    case RegisterDriver::Result::kNoTpm:
      return "no TPM";
    case RegisterDriver::Result::kTimeout:
      return "time-out";
    case RegisterDriver::Result::kDeviceError:
      return "device error";
    case RegisterDriver::Result::kBufferTooSmall:
      return "buffer too small";
  }
  return "?";
}

RegisterDriver::RegisterDriver(Board& board) : board_(board), interface_(Interface::kFifo) {
  // Only the low four bits choose the layout. The CRB front end presets a low byte of 0x11, which
  // gives 1; a TPM 2.0 FIFO part gives 0 and a TPM 1.2 part, whose bytes read 0xFF, gives 15, so
  // both stay FIFO.
  if ((Read(fifo::kInterfaceId, 1) & 0x0F) == 1) interface_ = Interface::kCrb;
}

uint32_t RegisterDriver::Read(uint32_t offset, unsigned width) {
  return static_cast<uint32_t>(board_.MmioRead(kTpmBase + offset, width));
}

void RegisterDriver::Write(uint32_t offset, unsigned width, uint32_t value) {
  board_.MmioWrite(kTpmBase + offset, width, value);
}

// Succeeds when one read shows every bit of set at 1 and every bit of clear at 0. The value is
// tested before the limit, so a limit of 0 still reads once. With a step of 10 and a limit of 25,
// the reads fall at 0, 10, 20 and 30.
bool RegisterDriver::Wait(uint32_t offset, unsigned width, uint32_t set, uint32_t clear, uint64_t limit_ns) {
  for (uint64_t waited = 0;; waited += step_ns_) {
    const uint32_t value = Read(offset, width);
    if ((value & set) == set && (value & clear) == 0) return true;
    if (waited >= limit_ns) return false;
    board_.AdvanceTime(step_ns_);
  }
}

bool RegisterDriver::present() { return Read(fifo::kAccess, 1) != 0xFF; }

RegisterDriver::Result RegisterDriver::RequestLocality() {
  if (!present()) return Result::kNoTpm;
  if (interface_ == Interface::kCrb) {
    const uint32_t want = crb::kLocStateValid | crb::kLocStateAssigned;
    // Bits 2 to 4 must be zero besides the two wanted bits being set. When that already holds, no
    // request is written, so repeated calls are harmless.
    if ((Read(crb::kLocState, 4) & (want | 0x1C)) == want) return Result::kOk;
    Write(crb::kLocCtrl, 4, crb::kLocCtrlRequest);
    return Wait(crb::kLocState, 4, want, 0x1C, kShortWaitNs) ? Result::kOk : Result::kTimeout;
  }
  const uint8_t want = fifo::kAccessValid | fifo::kAccessActiveLocality;
  if ((Read(fifo::kAccess, 1) & want) == want) return Result::kOk;
  Write(fifo::kAccess, 1, fifo::kAccessRequestUse);
  return Wait(fifo::kAccess, 1, want, 0, kShortWaitNs) ? Result::kOk : Result::kTimeout;
}

// The count comes from two byte reads: 0x80 in the low byte and 0x01 in the high byte make 384. A
// return of 0 means that the count stayed zero for the whole limit.
uint16_t RegisterDriver::Burst(uint64_t limit_ns) {
  for (uint64_t waited = 0;; waited += step_ns_) {
    const uint16_t burst = static_cast<uint16_t>(Read(fifo::kSts + 1, 1) | (Read(fifo::kSts + 2, 1) << 8));
    if (burst != 0) return burst;
    if (waited >= limit_ns) return 0;
    board_.AdvanceTime(step_ns_);
  }
}

RegisterDriver::Result RegisterDriver::Send(std::span<const uint8_t> command) {
  return interface_ == Interface::kCrb ? CrbSend(command) : FifoSend(command);
}

RegisterDriver::Result RegisterDriver::Receive(std::vector<uint8_t>* response, uint64_t limit_ns, size_t capacity) {
  return interface_ == Interface::kCrb ? CrbReceive(response, limit_ns, capacity)
                                       : FifoReceive(response, limit_ns, capacity);
}

// On the FIFO front end, command-ready after a response drops it and returns to idle. Without this
// write, the command-ready in the next FifoSend would only reach idle, and its wait for the ready
// bit would time out.
void RegisterDriver::End() {
  if (interface_ == Interface::kCrb) {
    Write(crb::kCtrlReq, 4, crb::kReqGoIdle);
  } else {
    Write(fifo::kSts, 1, fifo::kStsCommandReady);
  }
}

RegisterDriver::Result RegisterDriver::Submit(std::span<const uint8_t> command, std::vector<uint8_t>* response,
                                              uint64_t limit_ns) {
  Result result = RequestLocality();
  if (result != Result::kOk) return result;
  result = Send(command);
  // End is not needed here for FIFO: once bytes may have gone out, FifoSend backs out with its own
  // command-ready write.
  if (result != Result::kOk) return result;
  result = Receive(response, limit_ns);
  // Runs after a failed Receive too, so a response that was too large or came too late does not
  // block the next command.
  End();
  return result;
}

RegisterDriver::Result RegisterDriver::FifoSend(std::span<const uint8_t> command) {
  Write(fifo::kSts, 1, fifo::kStsCommandReady);
  if (!Wait(fifo::kSts, 1, fifo::kStsCommandReady, 0, 2 * kShortWaitNs)) return Result::kTimeout;
  size_t sent = 0;
  while (sent < command.size()) {
    // The count is read again for every chunk, because the TPM may take fewer bytes than the
    // command still has.
    const uint16_t burst = Burst(kShortWaitNs);
    if (burst == 0) {
      Write(fifo::kSts, 1, fifo::kStsCommandReady);
      return Result::kDeviceError;
    }
    for (uint16_t i = 0; i < burst && sent < command.size(); ++i) Write(fifo::kDataFifo, 1, command[sent++]);
  }
  // Expect clears once the TPM has as many bytes as the size field declares. A command shorter
  // than its own size field leaves it set and ends here.
  if (!Wait(fifo::kSts, 1, fifo::kStsValid, fifo::kStsExpect, kShortWaitNs)) {
    Write(fifo::kSts, 1, fifo::kStsCommandReady);
    return Result::kBufferTooSmall;
  }
  Write(fifo::kSts, 1, fifo::kStsGo);
  return Result::kOk;
}

RegisterDriver::Result RegisterDriver::FifoReceive(std::vector<uint8_t>* response, uint64_t limit_ns,
                                                   size_t capacity) {
  response->clear();
  if (!Wait(fifo::kSts, 1, fifo::kStsValid | fifo::kStsDataAvail, 0, limit_ns)) return Result::kTimeout;
  size_t expected = wire::kHeaderSize;
  while (response->size() < expected) {
    const uint16_t burst = Burst(kShortWaitNs);
    if (burst == 0) return Result::kDeviceError;
    for (uint16_t i = 0; i < burst && response->size() < expected; ++i) {
      response->push_back(static_cast<uint8_t>(Read(fifo::kDataFifo, 1)));
      // The size field is complete once the header is in, so the target length changes in mid-loop
      // from the header to the whole response. On a response above capacity, the header stays in
      // the vector.
      if (response->size() == wire::kHeaderSize) {
        expected = wire::SizeOf(*response);
        if (expected > capacity) return Result::kBufferTooSmall;
        if (expected < wire::kHeaderSize) expected = wire::kHeaderSize;
      }
    }
  }
  return Result::kOk;
}

RegisterDriver::Result RegisterDriver::CrbSend(std::span<const uint8_t> command) {
  if ((Read(crb::kCtrlSts, 4) & crb::kStsFatal) != 0) return Result::kDeviceError;
  // Checked before any register is written, so an oversized command leaves the TPM as it was.
  if (command.size() > kCrbBufferSize) return Result::kBufferTooSmall;
  Write(crb::kCtrlReq, 4, crb::kReqCmdReady);
  if (!Wait(crb::kCtrlSts, 4, 0, crb::kStsIdle, kShortWaitNs)) return Result::kTimeout;
  for (size_t i = 0; i < command.size(); ++i) Write(crb::kDataBuffer + static_cast<uint32_t>(i), 1, command[i]);
  Write(crb::kCtrlStart, 4, 1);
  return Result::kOk;
}

RegisterDriver::Result RegisterDriver::CrbReceive(std::vector<uint8_t>* response, uint64_t limit_ns,
                                                  size_t capacity) {
  response->clear();
  if (!Wait(crb::kCtrlStart, 4, 0, 1, limit_ns)) {
    // The command is still running, so ask for cancellation and give it one more short wait. The
    // cancel register is then cleared, and the result is a time-out even if the command ended
    // during that wait.
    Write(crb::kCtrlCancel, 4, 1);
    Wait(crb::kCtrlStart, 4, 0, 1, kShortWaitNs);
    Write(crb::kCtrlCancel, 4, 0);
    return Result::kTimeout;
  }
  for (uint32_t i = 0; i < wire::kHeaderSize; ++i) response->push_back(static_cast<uint8_t>(Read(crb::kDataBuffer + i, 1)));
  const uint32_t size = wire::SizeOf(*response);
  if (size < wire::kHeaderSize) return Result::kDeviceError;
  if (size > kCrbBufferSize || size > capacity) return Result::kBufferTooSmall;
  for (uint32_t i = wire::kHeaderSize; i < size; ++i) response->push_back(static_cast<uint8_t>(Read(crb::kDataBuffer + i, 1)));
  return Result::kOk;
}

}  // namespace board::tpm
