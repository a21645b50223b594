/*
 * Drives the HECI interface from the host side through MMIO reads and writes. Initialize or Reset
 * brings both sides to ready, after which Send and Receive move messages as fragments through two
 * circular buffers, using the counts in the control registers to see how much is filled. Waiting
 * is done by advancing board time in poll_ns_ steps until a condition holds or a deadline passes.
 */
#include "board/devices/heci_host.h"

#include "board/board.h"
#include "board/me_firmware.h"

namespace board {

const char* HeciStatusName(HeciStatus status) {
  switch (status) {
    case HeciStatus::kOk: return "ok";
    case HeciStatus::kTimeout: return "timeout";
    case HeciStatus::kDeviceError: return "device error";
    case HeciStatus::kNoResponse: return "no response";
    case HeciStatus::kBufferTooSmall: return "buffer too small";
  }
  return "?";
}

HeciHost::HeciHost(Board& board, uint64_t bar, uint64_t poll_ns) : board_(board), bar_(bar), poll_ns_(poll_ns) {}

uint32_t HeciHost::HostCsr() { return static_cast<uint32_t>(board_.MmioRead(bar_ + heci::kHostCsr, 4)); }
uint32_t HeciHost::MeCsr() { return static_cast<uint32_t>(board_.MmioRead(bar_ + heci::kMeCsr, 4)); }

void HeciHost::WriteCsr(uint32_t set, bool keep_ready) {
  // The interrupt status bit is left out of the kept bits, because writing it back as 1 would
  // acknowledge an interrupt by accident.
  const uint32_t keep = heci::kCsrIe | (keep_ready ? heci::kCsrReady | heci::kCsrReset : 0);
  board_.MmioWrite(bar_ + heci::kHostCsr, 4, (HostCsr() & keep) | set);
}

uint64_t HeciHost::Deadline(uint64_t timeout_ns) const { return board_.now_ns() + timeout_ns; }

void HeciHost::Poll() { board_.AdvanceTime(poll_ns_); }

bool HeciHost::MeReady() { return (MeCsr() & heci::kCsrReady) != 0; }
bool HeciHost::HostReadyClear() { return (HostCsr() & heci::kCsrReady) == 0; }
bool HeciHost::InterruptStatus() { return (HostCsr() & heci::kCsrIs) != 0; }

bool HeciHost::WaitFor(uint64_t deadline, bool (HeciHost::*condition)()) {
  // The condition is tested before the deadline, so one that already holds succeeds even when no
  // time is left.
  while (!(this->*condition)()) {
    if (board_.now_ns() >= deadline) return false;
    Poll();
  }
  return true;
}

HeciStatus HeciHost::Reset(uint64_t timeout_ns) {
  // One deadline covers all three waits together.
  const uint64_t deadline = Deadline(timeout_ns);
  WriteCsr(heci::kCsrReset | heci::kCsrIg | heci::kCsrIs);
  if (!WaitFor(deadline, &HeciHost::HostReadyClear) || !WaitFor(deadline, &HeciHost::MeReady) ||
      !WaitFor(deadline, &HeciHost::InterruptStatus)) {
    return HeciStatus::kTimeout;
  }
  // Writing without the reset bit ends the host's reset, and the same write sets ready and
  // acknowledges the interrupt just waited for.
  board_.MmioWrite(bar_ + heci::kHostCsr, 4, heci::kCsrReady | heci::kCsrIg | heci::kCsrIs);
  return HeciStatus::kOk;
}

HeciStatus HeciHost::Initialize(uint64_t timeout_ns) {
  const uint64_t deadline = Deadline(timeout_ns);
  while (!MeReady()) {
    // When the ME asks for a reset, waiting alone will not help. The full handshake runs instead,
    // with a fresh timeout.
    if ((MeCsr() & heci::kCsrReset) != 0) return Reset(timeout_ns);
    if (board_.now_ns() >= deadline) return HeciStatus::kTimeout;
    Poll();
  }
  if ((HostCsr() & heci::kCsrReady) == 0) board_.MmioWrite(bar_ + heci::kHostCsr, 4, heci::kCsrReady | heci::kCsrIg);
  return HeciStatus::kOk;
}

HeciStatus HeciHost::Send(uint8_t me_address, uint8_t host_address, std::span<const uint8_t> message,
                          uint64_t timeout_ns) {
  if (!MeReady() || (HostCsr() & heci::kCsrReady) == 0) {
    const HeciStatus status = Initialize();
    if (status != HeciStatus::kOk) return status;
  }
  const unsigned depth = HostCsr() >> 24;
  for (const auto& fragment : me::Fragment(me_address, host_address, message, depth)) {
    // Each fragment gets its own deadline, so a long message may take several times timeout_ns.
    const uint64_t deadline = Deadline(timeout_ns);
    for (;;) {
      const uint32_t host = HostCsr();
      // Checked again on every round, since either side can drop ready between fragments.
      if (!MeReady() || (host & heci::kCsrReady) == 0) return HeciStatus::kDeviceError;
      // The pointers run freely over 8 bits, so the cast is needed when the write pointer has
      // wrapped: write 2 and read 254 give 4 filled dwords.
      const uint32_t count = static_cast<uint8_t>((host >> 16) - (host >> 8));
      if (count > depth) return HeciStatus::kDeviceError;
      // A fragment is written only when it fits whole. The interrupt after it then always
      // announces a complete fragment.
      if (fragment.size() <= depth - count) break;
      if (board_.now_ns() >= deadline) return HeciStatus::kTimeout;
      Poll();
    }
    for (uint32_t dword : fragment) board_.MmioWrite(bar_ + heci::kHostWindow, 4, dword);
    sent_headers_.push_back(fragment.front());
    WriteCsr(heci::kCsrIg);
  }
  return HeciStatus::kOk;
}

HeciStatus HeciHost::Receive(bool blocking, std::vector<uint8_t>* message, size_t capacity, uint64_t timeout_ns) {
  message->clear();
  const uint64_t deadline = Deadline(timeout_ns);
  for (;;) {
    uint32_t me = MeCsr();
    const unsigned depth = me >> 24;
    auto count = [](uint32_t csr) { return static_cast<uint8_t>((csr >> 16) - (csr >> 8)); };
    if (count(me) > depth) return HeciStatus::kDeviceError;
    // A non-blocking call gives up only before the first fragment. Once part of a message has been
    // read, it waits for the rest like a blocking call.
    if (count(me) == 0 && !blocking && message->empty()) return HeciStatus::kNoResponse;
    while (count(me) == 0) {
      if ((me & heci::kCsrReady) == 0) return HeciStatus::kDeviceError;
      if (board_.now_ns() >= deadline) return HeciStatus::kTimeout;
      Poll();
      me = MeCsr();
    }
    const uint32_t header_dword = static_cast<uint32_t>(board_.MmioRead(bar_ + heci::kMeWindow, 4));
    received_headers_.push_back(header_dword);
    const me::FragmentHeader header = me::FragmentHeader::Decode(header_dword);
    // Header and payload must fit in the buffer together, or the wait for the payload below could
    // never end well.
    if (header.length + 4u > 4u * depth) return HeciStatus::kDeviceError;
    if (message->size() + header.length > capacity) return HeciStatus::kBufferTooSmall;
    const uint32_t dwords = (header.length + 3u) / 4u;
    // Reading the header has already removed it from the buffer, so only payload dwords are
    // counted here.
    while (count(MeCsr()) < dwords) {
      if (board_.now_ns() >= deadline) return HeciStatus::kTimeout;
      Poll();
    }
    for (uint32_t i = 0; i < dwords; ++i) {
      const uint32_t dword = static_cast<uint32_t>(board_.MmioRead(bar_ + heci::kMeWindow, 4));
      // Bytes come low first and padding is dropped: a length of 5 reads two dwords but takes one
      // byte from the second.
      for (uint32_t b = 0; b < 4 && 4 * i + b < header.length; ++b) message->push_back(static_cast<uint8_t>(dword >> (8 * b)));
    }
    // If the ME dropped ready during the copy, the dwords may not be real payload, so the message
    // is given up.
    if (!MeReady()) return HeciStatus::kDeviceError;
    // Tells the ME that room has been freed, which lets it push further fragments.
    WriteCsr(heci::kCsrIg);
    if (header.complete) return HeciStatus::kOk;
  }
}

HeciStatus HeciHost::Exchange(uint8_t me_address, uint8_t host_address, std::span<const uint8_t> request,
                              std::vector<uint8_t>* reply, uint64_t timeout_ns) {
  const HeciStatus status = Send(me_address, host_address, request, timeout_ns);
  if (status != HeciStatus::kOk) return status;
  // The next message to arrive is taken as the reply without matching it to the request. Sending
  // and receiving each get the full timeout, and a reply may hold up to 4096 bytes.
  return Receive(true, reply, 4096, timeout_ns);
}

}  // namespace board
