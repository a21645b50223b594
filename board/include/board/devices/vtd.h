// VT-d remapping units: two per socket, the first at the socket's VtdBar
// and the second (the engine of the integrated audio path) at VtdBar +
// 0x1000, 4 KiB of registers each.
//
// VER 0x00, CAP 0x08 and ECAP 0x10 (queued invalidation, device TLB,
// interrupt remapping) read-only; GCMD 0x18 (write-only, reads 0) and GSTS
// 0x1C: a command is acknowledged in GSTS a while after the write (the
// persistent enables TE 31, QIE 26, IRE 25 and CFI 23 follow GCMD; the
// one-shot SRTP 30 and SIRTP 24 clear their status at once and set it when
// the root or interrupt-remapping table pointer has been latched). RTADDR
// 0x20, FSTS 0x34 (bit 4 invalidation-queue error, write 1 to clear), IQH
// 0x80, IQT 0x88, IQA 0x90 (bits 63:12 base, 2:0 size as 2^n pages, bit 11
// 256-bit descriptors), ICS 0x9C (bit 0, write 1 to clear), IRTA 0xB8.
//
// With queued invalidation on, a write of IQT plays the descriptors from
// IQH up to it: context-cache, IOTLB, device-TLB and interrupt-entry-cache
// invalidations are recorded; an invalidation wait with its status-write
// bit stores its 32-bit status data at the status address in RAM and with
// its interrupt bit sets ICS. An unknown descriptor type or a status address
// outside RAM (or inside SMRAM) stops the queue at that descriptor with the
// queue error in FSTS. A silent unit (test injection) never acknowledges a
// command and plays nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/bus.h"

namespace board {

class MemoryMap;

namespace vtd {
constexpr uint64_t kUnitSize = 0x1000;
constexpr uint64_t kSecondEngine = 0x1000;
// VtdBar of socket s.
constexpr uint64_t SocketBar(unsigned socket) { return 0xFBFFC000ULL - 0x04000000ULL * socket; }
constexpr uint16_t kVer = 0x00, kCap = 0x08, kEcap = 0x10, kGcmd = 0x18, kGsts = 0x1C, kRtaddr = 0x20;
constexpr uint16_t kFsts = 0x34, kIqh = 0x80, kIqt = 0x88, kIqa = 0x90, kIcs = 0x9C, kIrta = 0xB8;
constexpr uint32_t kTe = 1u << 31, kSrtp = 1u << 30, kSfl = 1u << 29, kWbf = 1u << 27, kQie = 1u << 26;
constexpr uint32_t kIre = 1u << 25, kSirtp = 1u << 24, kCfi = 1u << 23;
constexpr uint64_t kEcapQi = 1u << 1, kEcapDeviceTlb = 1u << 2, kEcapIr = 1u << 3;
constexpr uint32_t kFstsIqe = 1u << 4;
constexpr uint64_t kAckDelayNs = 2000;  // a command shows in GSTS this long after the write
// Descriptor types (bits 3:0 of the first quadword).
constexpr uint8_t kDescContextCache = 1, kDescIotlb = 2, kDescDeviceTlb = 3, kDescInterruptEntryCache = 4;
constexpr uint8_t kDescWait = 5;
}  // namespace vtd

struct VtdDescriptor {
  uint64_t low = 0, high = 0;
  uint8_t type() const { return static_cast<uint8_t>(low & 0xF); }
};

class VtdUnit : public RegisterBlock {
 public:
  VtdUnit(std::string name, uint64_t base, MemoryMap* memory, const BusContext* ctx);
  void ResetVolatile() override;

  // Test injection: the unit stops answering.
  void set_silent(bool silent) { silent_ = silent; }
  bool silent() const { return silent_; }
  // GSTS as it stands now (applies acknowledgements that are due).
  uint32_t status();
  // The table pointers the unit latched (SIRTP, SRTP).
  uint64_t latched_irta() const { return latched_irta_; }
  uint64_t latched_root() const { return latched_root_; }
  // Descriptors played from the queue, in order.
  const std::vector<VtdDescriptor>& played() const { return played_; }
  // Why the queue stopped (empty: it did not).
  const std::string& queue_error() const { return queue_error_; }

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  void Command(uint32_t gcmd);
  void ApplyDue();
  void PlayQueue();
  bool Play(const VtdDescriptor& d);
  void StopQueue(const std::string& why);

  MemoryMap* memory_;
  bool silent_ = false;
  uint32_t pending_set_ = 0;     // GSTS bits to set when due
  uint32_t pending_clear_ = 0;   // GSTS bits to clear when due
  uint64_t due_ns_ = 0;
  uint64_t latched_irta_ = 0;
  uint64_t latched_root_ = 0;
  std::vector<VtdDescriptor> played_;
  std::string queue_error_;
};

}  // namespace board
