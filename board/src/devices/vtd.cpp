/*
 * Models a remapping unit whose command register acts with a delay: Command turns a write into
 * pending status bits, and ApplyDue moves them into the status register once simulated time
 * reaches the deadline. No timer runs; ApplyDue is called from the register reads, status(),
 * command writes and queue tail writes. Enabling the queue or writing its tail leads to PlayQueue,
 * which fetches descriptors from RAM and passes each to Play. Play records the ones it accepts,
 * and StopQueue latches an error bit that keeps the queue halted.
 */
#include "board/devices/vtd.h"

#include <cstring>

#include "board/memory_map.h"
#include "board/types.h"

namespace board {

namespace {
// These bits are levels: a command write that leaves one at 0 asks for that feature to be turned
// off, so software must repeat the bits it wants to keep.
constexpr uint32_t kPersistent = vtd::kTe | vtd::kQie | vtd::kIre | vtd::kCfi;
constexpr uint32_t kOneShot = vtd::kSrtp | vtd::kSirtp;
// Version 1.0; capabilities: 8 domains... (ND 2), protected low/high memory
// regions, 4-level tables (SAGAW bit 2), 48-bit guest address width, zero
// length reads, fault records at 0x400 (8 of them), page-selective
// invalidation, 2 MiB pages, drain reads and writes.
constexpr uint64_t kCapValue = 2ULL | (3ULL << 5) | (4ULL << 8) | (47ULL << 16) | (1ULL << 22) | (0x40ULL << 24) |
                               (1ULL << 34) | (1ULL << 39) | (7ULL << 40) | (0x12ULL << 48) | (3ULL << 54);
// Extended capabilities: coherency, queued invalidation, device TLB,
// interrupt remapping, extended interrupt mode, pass-through, snoop
// control; IOTLB registers at 0x200; 16 handle mask bits.
constexpr uint64_t kEcapValue = 1ULL | vtd::kEcapQi | vtd::kEcapDeviceTlb | vtd::kEcapIr | (1ULL << 4) | (1ULL << 6) |
                                (1ULL << 7) | (0x20ULL << 8) | (0xFULL << 20);
}  // namespace

VtdUnit::VtdUnit(std::string name, uint64_t base, MemoryMap* memory, const BusContext* ctx)
    : RegisterBlock(std::move(name), Space::kMmio, base, vtd::kUnitSize, ctx), memory_(memory) {
  Preset(vtd::kVer, 4, 0x10);
  Preset(vtd::kCap, 8, kCapValue);
  Preset(vtd::kEcap, 8, kEcapValue);
  SetReadOnly(vtd::kVer, 0x18);
  SetReadOnly(vtd::kGsts, 4);
  SetReadOnly(vtd::kIqh, 8);
  // Ordinary writes leave the fault status alone; its low seven bits are cleared by writing 1 to
  // them.
  SetWritableMask(vtd::kFsts, 4, 0);
  SetW1C(vtd::kFsts, 4, 0x7F);
  SetWritableMask(vtd::kIcs, 4, 0);
  SetW1C(vtd::kIcs, 4, 1);
  // The mask keeps bits 4 to 18, so a stored tail is a multiple of 16 below 512 KiB.
  SetWritableMask(vtd::kIqt, 8, 0x7FFF0);
  // Besides the page-aligned base, bits 0 to 2 (queue size) and bit 11 (descriptor width) stay
  // writable, because PlayQueue decodes them.
  SetWritableMask(vtd::kIqa, 8, ~0xFFFULL | 0x807);
  SetWritableMask(vtd::kIrta, 8, ~0xFFFULL | 0x80F);
}

void VtdUnit::ResetVolatile() {
  RegisterBlock::ResetVolatile();
  // Dropping the pending bits keeps a command issued before the reset from being acknowledged
  // after it.
  pending_set_ = pending_clear_ = 0;
  due_ns_ = 0;
  latched_irta_ = latched_root_ = 0;
  played_.clear();
  queue_error_.clear();
}

uint32_t VtdUnit::status() {
  ApplyDue();
  return static_cast<uint32_t>(Peek(vtd::kGsts, 4));
}

// Completes all pending commands at once when their shared deadline has passed; before that it
// changes nothing, so callers may call it freely.
void VtdUnit::ApplyDue() {
  if ((pending_set_ | pending_clear_) == 0 || now() < due_ns_) return;
  const uint32_t before = static_cast<uint32_t>(Peek(vtd::kGsts, 4));
  const uint32_t after = (before & ~pending_clear_) | pending_set_;
  // The table pointers are latched at completion, so they take what the address registers hold
  // then, not what they held at the command write.
  if (pending_set_ & vtd::kSirtp) latched_irta_ = Peek(vtd::kIrta, 8);
  if (pending_set_ & vtd::kSrtp) latched_root_ = Peek(vtd::kRtaddr, 8);
  pending_set_ = pending_clear_ = 0;
  Poke(vtd::kGsts, 4, after);
  if ((after & vtd::kQie) == 0 && (before & vtd::kQie) != 0) Poke(vtd::kIqh, 8, 0);  // queue off: head to 0
  if ((after & vtd::kQie) != 0 && (before & vtd::kQie) == 0) PlayQueue();        // tail written early
}

uint64_t VtdUnit::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  // Acknowledgements that fell due show in every register they touch.
  ApplyDue();
  // The value passed in was fetched before ApplyDue ran, so it is fetched again.
  stored = Peek(offset, width);
  if (Touches(offset, width, vtd::kGcmd, 4)) stored = Merge(offset, width, stored, vtd::kGcmd, 4, 0);
  return stored;
}

// Decides from the whole stored registers rather than the written value, so a partial write is
// judged together with the bytes it left alone.
void VtdUnit::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)written;
  (void)old;
  if (Touches(offset, width, vtd::kGcmd, 4)) Command(static_cast<uint32_t>(Peek(vtd::kGcmd, 4)));
  if (Touches(offset, width, vtd::kIqt, 8)) {
    // A queue enable may have fallen due since the last access, so it is applied before the enable
    // bit is tested. If that already played the queue, the second call finds head equal to tail.
    ApplyDue();
    if (Peek(vtd::kGsts, 4) & vtd::kQie) PlayQueue();
  }
}

void VtdUnit::Command(uint32_t gcmd) {
  if (silent_) return;
  ApplyDue();
  const uint32_t gsts = static_cast<uint32_t>(Peek(vtd::kGsts, 4));
  // With TE and QIE on in the status, a command of QIE and IRE changes TE and IRE: IRE becomes
  // pending to set, TE pending to clear, and QIE is untouched.
  const uint32_t change = (gcmd ^ gsts) & kPersistent;
  pending_set_ |= change & gcmd;
  pending_clear_ |= change & ~gcmd;
  // A one-shot command clears its status now and sets it when done.
  const uint32_t shots = gcmd & kOneShot;
  if (shots != 0) {
    Poke(vtd::kGsts, 4, gsts & ~shots);
    pending_set_ |= shots;
  }
  // There is one deadline for everything pending, so a further command also postpones earlier ones
  // that are not yet acknowledged.
  if ((pending_set_ | pending_clear_) != 0) due_ns_ = now() + vtd::kAckDelayNs;
}

void VtdUnit::StopQueue(const std::string& why) {
  queue_error_ = why;
  Poke(vtd::kFsts, 4, Peek(vtd::kFsts, 4) | vtd::kFstsIqe);
}

// Returns false only after StopQueue, which tells PlayQueue to leave the head on this descriptor.
// Invalidations are just recorded in played_.
bool VtdUnit::Play(const VtdDescriptor& d) {
  switch (d.type()) {
    case vtd::kDescContextCache:
    case vtd::kDescIotlb:
    case vtd::kDescDeviceTlb:
    case vtd::kDescInterruptEntryCache:
      played_.push_back(d);
      return true;
    case vtd::kDescWait: {
      if (d.low & (1u << 5)) {  // status write
        const uint64_t address = d.high & ~3ULL;
        if (address + 4 > memory_->ram_size() || memory_->OverlapsSmram(address, 4)) {
          StopQueue("invalidation wait status address " + Hex(address) + " is not in DRAM outside SMRAM");
          return false;
        }
        // The upper half of the low quadword is the value software waits for. It is stored before
        // the completion bit below is raised, so the bit never precedes the data.
        const uint32_t data = static_cast<uint32_t>(d.low >> 32);
        std::memcpy(memory_->ram() + address, &data, sizeof data);
      }
      if (d.low & (1u << 4)) Poke(vtd::kIcs, 4, Peek(vtd::kIcs, 4) | 1);
      played_.push_back(d);
      return true;
    }
    default:
      StopQueue("invalidation descriptor type " + std::to_string(d.type()) + " is not supported");
      return false;
  }
}

void VtdUnit::PlayQueue() {
  // Once the error bit is cleared, nothing restarts by itself: the next tail write or queue enable
  // calls this again.
  if (silent_ || (Peek(vtd::kFsts, 4) & vtd::kFstsIqe) != 0) return;
  const uint64_t iqa = Peek(vtd::kIqa, 8);
  const uint64_t base = iqa & ~0xFFFULL;
  // Size code 0 gives 4 KiB, or 256 descriptors of 16 bytes; code 7 gives 512 KiB.
  const uint64_t size = 0x1000ULL << (iqa & 7);
  const uint64_t step = (iqa & 0x800) ? 32 : 16;
  const uint64_t tail = Peek(vtd::kIqt, 8) & 0x7FFF0;
  uint64_t head = Peek(vtd::kIqh, 8) & 0x7FFF0;
  // The head wraps at size and moves by step, so it could never meet such a tail and the loop
  // below would not end.
  if (tail >= size || tail % step != 0) {
    StopQueue("queue tail " + Hex(tail) + " outside the queue");
    return;
  }
  while (head != tail) {
    if (base + head + step > memory_->ram_size() || memory_->OverlapsSmram(base + head, step)) {
      StopQueue("invalidation queue at " + Hex(base + head) + " is not in DRAM outside SMRAM");
      break;
    }
    VtdDescriptor d;
    std::memcpy(&d.low, memory_->ram() + base + head, 8);
    // For 32-byte descriptors only the first 16 bytes are read.
    std::memcpy(&d.high, memory_->ram() + base + head + 8, 8);
    if (!Play(d)) break;
    // In a 4 KiB queue with 16-byte steps, head 0xFF0 becomes 0x1000 and wraps to 0.
    head = (head + step) % size;
  }
  // Also stored after a failure, where it names the descriptor that stopped the queue.
  Poke(vtd::kIqh, 8, head);
}

}  // namespace board
