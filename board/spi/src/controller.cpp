/*
 * Turns register writes into commands for the attached flash part and reports their progress
 * through status bits. OnWrite spots a go bit and calls RunHardwareCycle or RunSoftwareCycle,
 * which check the range, issue the part commands and finish in Start or Refuse. The part's bytes
 * change when the cycle starts, while the done bit appears only once Complete, run at the top of
 * Read and Write, finds the board clock past done_at_. One busy_ flag serves both kinds of cycle.
 * The range checks use the descriptor_ latched by PowerOn, so a part has to be set before PowerOn
 * for its descriptor to count.
 */
#include "board/spi/controller.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "board/board.h"

namespace board::spi {

namespace {

constexpr uint32_t kDescriptorSignature = 0x0FF0A55A;
constexpr uint32_t kUnit = 0x1000;

// Bytes [reg, reg + reg_width) of an access of `width` bytes at `offset`
// with value `value`: the register value, and in *covered which of its
// bytes the access wrote.
uint64_t Slice(uint64_t offset, unsigned width, uint64_t value, uint64_t reg, unsigned reg_width,
               uint32_t* covered) {
  uint64_t out = 0;
  *covered = 0;
  // Bytes outside the access stay 0 in the result and unset in *covered. A 4-byte write of
  // 0x00010000 at 0x04 seen through HSFC (0x06, 2 bytes) gives 0x0001 with *covered = 3.
  for (unsigned i = 0; i < reg_width; ++i) {
    const uint64_t at = reg + i;
    if (at < offset || at >= offset + width) continue;
    out |= ((value >> (8 * (at - offset))) & 0xFF) << (8 * i);
    *covered |= 1u << i;
  }
  return out;
}

// Ranges are half-open, so ranges that merely touch do not overlap, and an empty range overlaps
// nothing. The 64-bit parameters keep first + length from wrapping for 32-bit flash addresses.
bool Overlaps(uint64_t a_first, uint64_t a_length, uint64_t b_first, uint64_t b_length) {
  return a_length != 0 && b_length != 0 && a_first < b_first + b_length && b_first < a_first + a_length;
}

}  // namespace

SpiController::SpiController(Board& board)
    : RegisterBlock("SPI controller", Space::kMmio, lpc::kDefaultRcba + kSpiBarOffset, kSpiBarSize,
                    &board.bus_context()),
      board_(board) {
  log().set_capacity(board.config().log_capacity);
  ApplyMasks();
}

// Rebuilds the access rules from locked_ and vscc_locked_, so it has to run again after either
// flag changes. The whole block is made read-only first and the writable fields are then opened
// one by one.
void SpiController::ApplyMasks() {
  SetReadOnly(0, kSpiBarSize);
  SetW1C(reg::kHsfs, 2, reg::kHsfsFdone | reg::kHsfsFcerr | reg::kHsfsAel);
  SetWritableMask(reg::kHsfc, 2, 0xBF07);
  SetWritableMask(reg::kFaddr, 4, 0x07FFFFFF);
  for (unsigned i = 0; i < reg::kFdataSize; ++i) SetWritableMask(reg::kFdata0 + i, 1, 0xFF);
  // Only the upper half can ever be written. The lower half holds the grants that CheckRead and
  // CheckWrite test, and these come from the descriptor alone.
  SetWritableMask(reg::kFrap, 4, locked_ ? 0 : 0xFFFF0000);
  for (unsigned i = 0; i < 5; ++i) SetWritableMask(reg::kPr0 + 4 * i, 4, locked_ ? 0 : 0xFFFFFFFF);
  SetW1C(reg::kSsfs, 1, reg::kSsfsCds | reg::kSsfsFcerr | reg::kSsfsAel);
  SetWritableMask(reg::kSsfc, 3, 0x07FFFE);
  SetWritableMask(reg::kPreop, 2, locked_ ? 0 : 0xFFFF);
  SetWritableMask(reg::kOptype, 2, locked_ ? 0 : 0xFFFF);
  SetWritableMask(reg::kOpmenu, 4, locked_ ? 0 : 0xFFFFFFFF);
  SetWritableMask(reg::kOpmenu + 4, 4, locked_ ? 0 : 0xFFFFFFFF);
  SetWritableMask(reg::kBbar, 4, locked_ ? 0 : 0x00FFFF00);
  // Keeps the section number (bits 14:12) and a dword-aligned index. It stays writable after the
  // lock because it only selects what FDOD shows.
  SetWritableMask(reg::kFdoc, 4, 0x7FFC);
  // Only LVSCC has the lock bit (bit 23) in its mask, yet vscc_locked_ closes both registers.
  SetWritableMask(reg::kLvscc, 4, vscc_locked_ ? 0 : 0x0080FFFF);
  SetWritableMask(reg::kUvscc, 4, vscc_locked_ ? 0 : 0x0000FFFF);
}

// The lock flags must be cleared before ApplyMasks, or the locked masks would survive the reset.
// LatchDescriptor comes last because it pokes its results into registers that ResetVolatile has
// just reset.
void SpiController::PowerOn() {
  RegisterBlock::ResetVolatile();
  locked_ = false;
  vscc_locked_ = false;
  busy_ = false;
  hung_ = false;
  done_at_ = 0;
  faults_.clear();
  ApplyMasks();
  const uint64_t rcba = board_.lpc().rcba_base();
  set_log_base((rcba != 0 ? rcba : lpc::kDefaultRcba) + kSpiBarOffset);
  LatchDescriptor();
}

uint32_t SpiController::Dword(uint32_t offset) const {
  // Comparing with size - 4 instead of adding 4 to offset avoids a 32-bit wrap for offsets near
  // the top.
  if (part_ == nullptr || offset > part_->size() - 4) return 0xFFFFFFFF;
  const auto bytes = part_->contents();
  return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 16) | (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

// Fills descriptor_ and the registers derived from it. Later changes to the part's descriptor
// bytes do not alter the regions or grants until the next PowerOn.
void SpiController::LatchDescriptor() {
  descriptor_ = DescriptorInfo{};
  descriptor_.valid = part_ != nullptr && Dword(0x10) == kDescriptorSignature;
  uint16_t hsfs = reg::kHsfsFdopss;
  if (descriptor_.valid) {
    const uint32_t flmap0 = Dword(0x14);
    const uint32_t flmap1 = Dword(0x18);
    // The map fields hold address bits 11:4, so a field of 0x04 means byte offset 0x40.
    const uint32_t fcba = (flmap0 & 0xFF) << 4;
    const uint32_t frba = ((flmap0 >> 16) & 0xFF) << 4;
    const uint32_t regions = (flmap0 >> 24) & 7;
    const uint32_t fmba = (flmap1 & 0xFF) << 4;
    const uint32_t fpsba = ((flmap1 >> 16) & 0xFF) << 4;
    descriptor_.components = static_cast<uint8_t>(((flmap0 >> 8) & 3) + 1);
    for (unsigned i = 0; i < 6; ++i) {
      // Regions 0 to 4 are read whatever the count field says; region 5 needs a count of at least
      // 5. The fallback 0x00007FFF has its base above its limit, which the range checks skip as
      // unused.
      descriptor_.freg[i] = i < 5 || regions >= 5 ? Dword(frba + 4 * i) & 0x7FFF7FFF : 0x00007FFF;
    }
    descriptor_.master_host = Dword(fmba);
    descriptor_.partition_boundary = (Dword(fcba + 8) & 0x1FFF) * kUnit;
    descriptor_.section_base[0] = 0x10;
    descriptor_.section_base[1] = fcba;
    descriptor_.section_base[2] = frba;
    descriptor_.section_base[3] = fmba;
    descriptor_.section_base[4] = fpsba;
    hsfs |= reg::kHsfsFdv;
    for (unsigned i = 0; i < 6; ++i) Poke(reg::kFreg0 + 4 * i, 4, descriptor_.freg[i]);
    Poke(reg::kBfpr, 4, descriptor_.freg[kRegionBios]);
    // The host master always reaches its own (BIOS) region.
    const uint32_t read = ((descriptor_.master_host >> 16) & 0xFF) | (1u << kRegionBios);
    const uint32_t write = ((descriptor_.master_host >> 24) & 0xFF) | (1u << kRegionBios);
    // Read grants go to bits 7:0 and write grants to bits 15:8. A master value of 0x1F1F0000 gives
    // 0x1F1F, which opens regions 0 to 4 both ways.
    Poke(reg::kFrap, 4, read | (write << 8));
  } else {
    for (unsigned i = 0; i < 6; ++i) {
      descriptor_.freg[i] = 0x00007FFF;
      Poke(reg::kFreg0 + 4 * i, 4, 0x00007FFF);
    }
    // Without a descriptor BFPR spans the whole part: 16 MiB is 4096 units, so the limit field is
    // 0xFFF.
    const uint32_t limit = part_ != nullptr ? part_->size() / kUnit - 1 : 0;
    Poke(reg::kBfpr, 4, (limit & 0x7FFF) << 16);
    Poke(reg::kFrap, 4, 0);
  }
  // Replaces the whole register, so the done, error, SCIP and FLOCKDN bits are dropped here too.
  Poke(reg::kHsfs, 2, hsfs);
}

// Returns 0 for an unusable region, matching bios_region_size, which then returns the part size.
// Together they describe the whole part, so CheckWrite applies the BIOS write rule everywhere.
// Keep the conditions in both functions the same.
uint32_t SpiController::bios_region_base() const {
  if (!descriptor_.valid || part_ == nullptr) return 0;
  const uint32_t freg = descriptor_.freg[kRegionBios];
  const uint32_t base = (freg & 0x7FFF) * kUnit;
  const uint32_t limit = ((freg >> 16) & 0x7FFF) * kUnit + kUnit;
  if (base >= limit || limit > part_->size()) return 0;
  return base;
}

uint32_t SpiController::bios_region_size() const {
  if (part_ == nullptr) return 0;
  if (!descriptor_.valid) return part_->size();
  const uint32_t freg = descriptor_.freg[kRegionBios];
  const uint32_t base = (freg & 0x7FFF) * kUnit;
  // The limit field names the last 4 KiB unit, hence the extra kUnit. FREG 0x0FFF0800 gives base
  // 0x800000 and limit 0x1000000, a size of 8 MiB.
  const uint32_t limit = ((freg >> 16) & 0x7FFF) * kUnit + kUnit;
  if (base >= limit || limit > part_->size()) return part_->size();
  return limit - base;
}

void SpiController::InjectFault(Fault fault, unsigned skip) { faults_.push_back(PendingFault{fault, skip}); }

void SpiController::ClearFaults() {
  faults_.clear();
  // A hung cycle is dropped without FDONE or CDS. Both SCIP bits are cleared, so it does not
  // matter which kind of cycle hung.
  if (hung_) {
    hung_ = false;
    busy_ = false;
    Poke(reg::kHsfs, 2, Peek(reg::kHsfs, 2) & ~static_cast<uint64_t>(reg::kHsfsScip));
    Poke(reg::kSsfs, 1, Peek(reg::kSsfs, 1) & ~static_cast<uint64_t>(reg::kSsfsScip));
  }
}

// Only the front fault is looked at, so a queued fault starts counting its skip after the one
// before it has been taken. Two faults queued with skip 1 each hit the second and fourth cycles
// that get this far.
bool SpiController::TakeFault(Fault* fault) {
  if (faults_.empty()) return false;
  PendingFault& next = faults_.front();
  if (next.skip > 0) {
    --next.skip;
    return false;
  }
  *fault = next.fault;
  faults_.pop_front();
  return true;
}

void SpiController::set_cycle_log_capacity(size_t capacity) {
  cycle_capacity_ = capacity;
  while (cycles_.size() > cycle_capacity_) cycles_.pop_front();
}

void SpiController::Log(const CycleRecord& record) {
  // Must come before the size test: with capacity 0 an empty log would equal its capacity and
  // pop_front would run on an empty deque.
  if (cycle_capacity_ == 0) return;
  if (cycles_.size() == cycle_capacity_) cycles_.pop_front();
  cycles_.push_back(record);
}

// A 64-byte hardware read moves 68 bytes with opcode and address, 544 bits, or about 16.5 us at 33
// MHz.
uint64_t SpiController::TransferNs(uint64_t bytes, uint64_t hz) const {
  return TicksToNs(bytes * 8, hz);
}

// Nothing schedules the end of a cycle; it is noticed at the next register access, and busy_ stays
// set until then. A hang stores done_at_ as 0, so without the hung_ test it would complete at
// once.
void SpiController::Complete() {
  if (!busy_ || hung_ || board_.now_ns() < done_at_) return;
  busy_ = false;
  if (busy_hardware_) {
    Poke(reg::kHsfs, 2, (Peek(reg::kHsfs, 2) & ~static_cast<uint64_t>(reg::kHsfsScip)) | reg::kHsfsFdone);
  } else {
    Poke(reg::kSsfs, 1, (Peek(reg::kSsfs, 1) & ~static_cast<uint64_t>(reg::kSsfsScip)) | reg::kSsfsCds);
  }
}

namespace {
// FDATA is plain storage: block moves take the short path.
bool InFdata(uint64_t offset, unsigned width) {
  // The whole access must lie inside FDATA: 8 bytes at 0x48 qualify, 8 bytes at 0x4C do not and go
  // to the base class. The width cap keeps the memcpy within a uint64_t.
  return offset >= reg::kFdata0 && offset + width <= reg::kFdata0 + reg::kFdataSize && width <= 8;
}
}  // namespace

uint64_t SpiController::Read(uint64_t offset, unsigned width) {
  // Runs first so that a status poll sees a cycle that ended since the last access.
  Complete();
  if (InFdata(offset, width)) {
    uint64_t value = 0;
    std::memcpy(&value, bytes_.data() + offset, width);  // little-endian host
    return value;
  }
  return RegisterBlock::Read(offset, width);
}

void SpiController::Write(uint64_t offset, unsigned width, uint64_t value) {
  // Ends an elapsed cycle first; otherwise a go bit in this write would be refused as busy.
  Complete();
  if (InFdata(offset, width)) {
    // The short path bypasses RegisterBlock::Write, so the access is logged here.
    LogWrite(offset, width, value);
    std::memcpy(bytes_.data() + offset, &value, width);
    return;
  }
  RegisterBlock::Write(offset, width, value);
}

// Addresses below the partition boundary use LVSCC, the rest UVSCC. With a boundary of 0 or no
// valid descriptor, UVSCC serves every address.
uint32_t SpiController::VsccFor(uint32_t address) const {
  const bool lower = descriptor_.valid && address < descriptor_.partition_boundary;
  return static_cast<uint32_t>(Peek(lower ? reg::kLvscc : reg::kUvscc, 4));
}

uint64_t SpiController::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  uint64_t value = stored;
  if (Touches(offset, width, reg::kHsfs, 2)) {
    const uint32_t faddr = static_cast<uint32_t>(Peek(reg::kFaddr, 4));
    // The erase size field is worked out at read time from the VSCC register that FADDR selects,
    // so it follows changes to either. A VSCC size code of 1 shows as 0x08 in HSFS.
    const uint64_t hsfs = (Peek(reg::kHsfs, 2) & ~static_cast<uint64_t>(3u << reg::kHsfsBeraseShift)) |
                          ((VsccFor(faddr) & reg::kVsccBsesMask) << reg::kHsfsBeraseShift);
    value = Merge(offset, width, value, reg::kHsfs, 2, hsfs);
  }
  if (Touches(offset, width, reg::kFdod, 4)) {
    uint32_t fdod = 0xFFFFFFFF;
    if (descriptor_.valid) {
      const uint32_t fdoc = static_cast<uint32_t>(Peek(reg::kFdoc, 4));
      const uint32_t section = (fdoc >> reg::kFdocSectionShift) & 7;
      // Section bases are the latched ones, but the dword comes from the part's present contents.
      // FDOC 0x2004 selects section 2 and offset 4, the BIOS region's entry; sections 5 to 7 read
      // all ones.
      if (section < 5) fdod = Dword(descriptor_.section_base[section] + (fdoc & reg::kFdocIndexMask));
    }
    value = Merge(offset, width, value, reg::kFdod, 4, fdod);
  }
  return value;
}

// One-way until PowerOn. FLOCKDN is poked because the HSFS mask does not let a register write set
// it, and locked_ must be set before ApplyMasks reads it.
void SpiController::Lock() {
  locked_ = true;
  Poke(reg::kHsfs, 2, Peek(reg::kHsfs, 2) | reg::kHsfsFlockdn);
  ApplyMasks();
}

void SpiController::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)old;
  uint32_t covered = 0;
  if (Touches(offset, width, reg::kHsfs, 2)) {
    // Uses the value as written, since the stored register never takes FLOCKDN from a write. The
    // bit lies in the high byte, so a byte write to 0x05 can lock and one to 0x04 cannot.
    const uint64_t hsfs = Slice(offset, width, written, reg::kHsfs, 2, &covered);
    if ((covered & 2) != 0 && (hsfs & reg::kHsfsFlockdn) != 0 && !locked_) Lock();
  }
  if (Touches(offset, width, reg::kLvscc, 4)) {
    const uint64_t lvscc = Slice(offset, width, written, reg::kLvscc, 4, &covered);
    if ((covered & 4) != 0 && (lvscc & reg::kVsccLock) != 0 && !vscc_locked_) {
      vscc_locked_ = true;
      ApplyMasks();
    }
  }
  if (Touches(offset, width, reg::kHsfc, 2)) {
    const uint64_t hsfc = Slice(offset, width, written, reg::kHsfc, 2, &covered);
    if ((covered & 1) != 0 && (hsfc & reg::kHsfcFgo) != 0) {
      // The go bit is cleared so that it does not linger, while cycle type and count stay for
      // RunHardwareCycle to read back.
      Poke(reg::kHsfc, 2, Peek(reg::kHsfc, 2) & ~static_cast<uint64_t>(reg::kHsfcFgo));
      // A start during another cycle only raises FCERR and the error count. The running cycle goes
      // on and still reports done, and no cycle record is added.
      if (busy_) {
        Poke(reg::kHsfs, 2, Peek(reg::kHsfs, 2) | reg::kHsfsFcerr);
        ++counters_.errors;
      } else {
        RunHardwareCycle();
      }
    }
  }
  if (Touches(offset, width, reg::kSsfc, 3)) {
    const uint64_t ssfc = Slice(offset, width, written, reg::kSsfc, 3, &covered);
    if ((covered & 1) != 0 && (ssfc & reg::kSsfcScgo) != 0) {
      Poke(reg::kSsfc, 3, Peek(reg::kSsfc, 3) & ~static_cast<uint64_t>(reg::kSsfcScgo));
      // busy_ may belong to a hardware cycle here; the error is still reported in SSFS, where the
      // refused start was made.
      if (busy_) {
        Poke(reg::kSsfs, 1, Peek(reg::kSsfs, 1) | reg::kSsfsFcerr);
        ++counters_.errors;
      } else {
        RunSoftwareCycle();
      }
    }
  }
}

bool SpiController::BiosWritesAllowed() const {
  const uint8_t bios_cntl = static_cast<uint8_t>(board_.lpc().Peek(lpc::kBiosCntl, 1));
  if ((bios_cntl & kBiosCntlBioswe) == 0) return false;
  return (bios_cntl & kBiosCntlSmmBwp) == 0 || board_.in_smm();
}

SpiController::Check SpiController::CheckRead(uint32_t first, uint32_t length) const {
  // The tests are ordered so that size - first cannot underflow, and first + length is never
  // formed, so it cannot wrap.
  if (part_ == nullptr || first > part_->size() || length > part_->size() - first) return Check::kOutside;
  for (unsigned i = 0; i < 5; ++i) {
    const uint32_t pr = static_cast<uint32_t>(Peek(reg::kPr0 + 4 * i, 4));
    if ((pr & reg::kPrRpe) == 0) continue;
    const uint64_t base = static_cast<uint64_t>(pr & 0x7FFF) * kUnit;
    const uint64_t limit = static_cast<uint64_t>((pr >> 16) & 0x7FFF) * kUnit + kUnit;
    if (limit > base && Overlaps(first, length, base, limit - base)) return Check::kProtected;
  }
  if (descriptor_.valid) {
    const uint32_t frap = static_cast<uint32_t>(Peek(reg::kFrap, 4));
    for (unsigned r = 0; r < 6; ++r) {
      const uint32_t freg = descriptor_.freg[r];
      const uint64_t base = static_cast<uint64_t>(freg & 0x7FFF) * kUnit;
      const uint64_t limit = static_cast<uint64_t>((freg >> 16) & 0x7FFF) * kUnit + kUnit;
      if (limit <= base || !Overlaps(first, length, base, limit - base)) continue;
      // Every region the range touches must grant access, so a read across a border needs both
      // grants. Bytes that lie in no region pass.
      if ((frap & (1u << r)) == 0) return Check::kNoGrant;
    }
  }
  return Check::kOk;
}

// The first failing rule decides the result. This matters to the caller because only kNoGrant
// makes Refuse set AEL; the other refusals show FCERR alone.
SpiController::Check SpiController::CheckWrite(uint32_t first, uint32_t length) const {
  if (part_ == nullptr || first > part_->size() || length > part_->size() - first) return Check::kOutside;
  for (unsigned i = 0; i < 5; ++i) {
    const uint32_t pr = static_cast<uint32_t>(Peek(reg::kPr0 + 4 * i, 4));
    if ((pr & reg::kPrWpe) == 0) continue;
    // Base and limit are 4 KiB units and the limit is inclusive: 0x8FFF0800 protects 0x800000 up
    // to, but not including, 0x1000000 against writes. A limit below the base turns the range off.
    const uint64_t base = static_cast<uint64_t>(pr & 0x7FFF) * kUnit;
    const uint64_t limit = static_cast<uint64_t>((pr >> 16) & 0x7FFF) * kUnit + kUnit;
    if (limit > base && Overlaps(first, length, base, limit - base)) return Check::kProtected;
  }
  if (descriptor_.valid) {
    const uint32_t frap = static_cast<uint32_t>(Peek(reg::kFrap, 4));
    for (unsigned r = 0; r < 6; ++r) {
      const uint32_t freg = descriptor_.freg[r];
      const uint64_t base = static_cast<uint64_t>(freg & 0x7FFF) * kUnit;
      const uint64_t limit = static_cast<uint64_t>((freg >> 16) & 0x7FFF) * kUnit + kUnit;
      if (limit <= base || !Overlaps(first, length, base, limit - base)) continue;
      // Write grants sit eight bits above the read grants, so region 1 is bit 9.
      if ((frap & (1u << (8 + r))) == 0) return Check::kNoGrant;
    }
    // The ME guards its own region whatever the descriptor grants: host
    // programs and erases there pass only while the ME opened the override.
    const uint32_t me = descriptor_.freg[kRegionMe];
    const uint64_t me_base = static_cast<uint64_t>(me & 0x7FFF) * kUnit;
    const uint64_t me_limit = static_cast<uint64_t>((me >> 16) & 0x7FFF) * kUnit + kUnit;
    if (me_limit > me_base && Overlaps(first, length, me_base, me_limit - me_base) &&
        !board_.me().host_region_writes_open()) {
      return Check::kProtected;
    }
  }
  // When no usable BIOS region exists the two helpers describe the whole part, so any non-empty
  // write then needs the BIOS_CNTL permission.
  if (Overlaps(first, length, bios_region_base(), bios_region_size()) && !BiosWritesAllowed()) {
    return Check::kProtected;
  }
  return Check::kOk;
}

// A refused cycle is over at once: busy_ and SCIP are never set and no done bit appears, so
// pollers must look at the error bits.
void SpiController::Refuse(bool hardware, uint8_t cycle, uint8_t opcode, uint32_t address, uint32_t bytes,
                           bool access_error) {
  if (hardware) {
    uint64_t hsfs = Peek(reg::kHsfs, 2) | reg::kHsfsFcerr;
    if (access_error) hsfs |= reg::kHsfsAel;
    Poke(reg::kHsfs, 2, hsfs);
  } else {
    uint64_t ssfs = Peek(reg::kSsfs, 1) | reg::kSsfsFcerr;
    if (access_error) ssfs |= reg::kSsfsAel;
    Poke(reg::kSsfs, 1, ssfs);
  }
  ++counters_.errors;
  Log(CycleRecord{board_.now_ns(), hardware, cycle, opcode, address, bytes, true});
}

// Called after the part commands have been issued, to make the cycle visible until end_ns. Done or
// error bits from earlier cycles are kept, since software clears them by writing 1. For a hang
// end_ns is ignored.
void SpiController::Start(bool hardware, uint8_t cycle, uint8_t opcode, uint32_t address, uint32_t bytes,
                          uint64_t end_ns, bool hang) {
  busy_ = true;
  busy_hardware_ = hardware;
  hung_ = hang;
  done_at_ = end_ns;
  if (hardware) {
    Poke(reg::kHsfs, 2, Peek(reg::kHsfs, 2) | reg::kHsfsScip);
  } else {
    Poke(reg::kSsfs, 1, Peek(reg::kSsfs, 1) | reg::kSsfsScip);
  }
  Log(CycleRecord{board_.now_ns(), hardware, cycle, opcode, address, bytes, false});
}

void SpiController::RunHardwareCycle() {
  const uint16_t hsfc = static_cast<uint16_t>(Peek(reg::kHsfc, 2));
  const uint8_t cycle = static_cast<uint8_t>((hsfc & reg::kHsfcCycleMask) >> reg::kHsfcCycleShift);
  // The count field is one less than the number of bytes, so 0x3F means 64 and the count never
  // exceeds FDATA.
  const uint32_t count = ((hsfc & reg::kHsfcFdbcMask) >> reg::kHsfcFdbcShift) + 1;
  const uint32_t address = static_cast<uint32_t>(Peek(reg::kFaddr, 4)) & 0x07FFFFFF;
  const uint64_t now = board_.now_ns();
  // These refusals come before TakeFault, so they neither trigger an injected fault nor use up its
  // skip count.
  if (part_ == nullptr || !descriptor_.valid || cycle == 1) {
    Refuse(true, cycle, 0, address, count, false);
    return;
  }
  Fault fault;
  // Taken before the range checks, so a cycle that those checks go on to refuse still counts
  // towards skip. No command has reached the part yet, so a faulted cycle leaves it unchanged.
  if (TakeFault(&fault)) {
    if (fault == Fault::kHang) {
      Start(true, cycle, 0, address, count, 0, true);
    } else {
      Refuse(true, cycle, 0, address, count, fault == Fault::kAccessError);
    }
    return;
  }
  // The part ignores commands while busy, for example after a non-atomic software erase, so this
  // cycle's commands are issued once it is idle.
  const uint64_t t0 = std::max(now, part_->busy_until());
  switch (cycle) {
    case reg::kCycleRead: {
      const Check check = CheckRead(address, count);
      if (check != Check::kOk) {
        Refuse(true, cycle, op::kRead, address, count, check == Check::kNoGrant);
        return;
      }
      // The data reaches FDATA right away, although SCIP stays set until the transfer time has
      // passed.
      part_->Read(address, std::span<uint8_t>(bytes_.data() + reg::kFdata0, count), t0);
      ++counters_.hw_reads;
      Start(true, cycle, op::kRead, address, count, t0 + TransferNs(4 + count, kHardwareClockHz), false);
      return;
    }
    case reg::kCycleWrite: {
      uint32_t first = 0, length = 0;
      // Page program wraps within 256 bytes, so the bytes it changes need not be address to
      // address + count. The part supplies the range to check, and the plain end address is tested
      // separately below.
      part_->AffectedRange(op::kPageProgram, address, count, &first, &length);
      const Check check = CheckWrite(first, length);
      if (check != Check::kOk || address + count > part_->size()) {
        Refuse(true, cycle, op::kPageProgram, address, count, check == Check::kNoGrant);
        return;
      }
      std::array<uint8_t, reg::kFdataSize> data;
      std::memcpy(data.data(), bytes_.data() + reg::kFdata0, count);
      ++counters_.hw_writes;
      // Write enable is a one-byte frame of its own, so the program command is issued one byte
      // time later.
      const uint64_t t1 = t0 + TransferNs(1, kHardwareClockHz);
      part_->WriteEnable(t0);
      // An armed power cut throws out of this call. The write is already counted by then, but
      // Start does not run, so no cycle is left in progress or logged.
      part_->Program(address, std::span<const uint8_t>(data.data(), count), t1);
      // The cycle lasts until both the transfer and the part's own busy time are over; the two
      // bytes added below are one more short frame.
      const uint64_t end = std::max(t1 + TransferNs(4 + count, kHardwareClockHz), part_->busy_until());
      Start(true, cycle, op::kPageProgram, address, count, end + TransferNs(2, kHardwareClockHz), false);
      return;
    }
    case reg::kCycleErase: {
      const uint32_t vscc = VsccFor(address);
      const uint8_t opcode = static_cast<uint8_t>(vscc >> reg::kVsccEoShift);
      static constexpr uint32_t kBses[4] = {256, 4096, 8192, 65536};
      // Takes the larger of the VSCC size and what the opcode really erases, so the check covers
      // both. Size code 1 with opcode 0xD8 checks 64 KiB, and address 0x12345 is rounded down to
      // 0x10000.
      const uint32_t size = std::max(kBses[vscc & reg::kVsccBsesMask], part_->EraseSize(opcode));
      const uint32_t first = address & ~(size - 1);
      // An opcode of 0 means VSCC names no erase command, so the cycle is refused before the part
      // sees anything.
      const Check check = opcode == 0 ? Check::kProtected : CheckWrite(first, size);
      if (check != Check::kOk) {
        Refuse(true, cycle, opcode, address, 0, check == Check::kNoGrant);
        return;
      }
      ++counters_.hw_erases;
      const uint64_t t1 = t0 + TransferNs(1, kHardwareClockHz);
      part_->WriteEnable(t0);
      part_->Erase(opcode, address, t1);
      const uint64_t end = std::max(t1 + TransferNs(4, kHardwareClockHz), part_->busy_until());
      Start(true, cycle, opcode, address, 0, end + TransferNs(2, kHardwareClockHz), false);
      return;
    }
    default:
      Refuse(true, cycle, 0, address, count, false);
  }
}

// Works without a valid descriptor, unlike the hardware path. The opcode, its type and the prefix
// come from the menu registers, which FLOCKDN freezes.
void SpiController::RunSoftwareCycle() {
  const uint32_t ssfc = static_cast<uint32_t>(Peek(reg::kSsfc, 3));
  const uint8_t index = static_cast<uint8_t>((ssfc >> reg::kSsfcCopShift) & 7);
  const uint8_t opcode = static_cast<uint8_t>(Peek(reg::kOpmenu + index, 1));
  // Two bits per slot: slot 3 is in bits 7:6.
  const uint8_t type = static_cast<uint8_t>((Peek(reg::kOptype, 2) >> (2 * index)) & 3);
  const bool atomic = (ssfc & reg::kSsfcAcs) != 0;
  const uint8_t prefix = static_cast<uint8_t>(Peek(reg::kPreop + ((ssfc & reg::kSsfcSpop) != 0 ? 1 : 0), 1));
  const bool data_cycle = (ssfc & reg::kSsfcDs) != 0;
  const uint32_t count = data_cycle ? ((ssfc >> reg::kSsfcDbcShift) & 0x3F) + 1 : 0;
  const bool has_address = type == reg::kTypeReadAddress || type == reg::kTypeWriteAddress;
  const bool writes_data = type == reg::kTypeWriteNoAddress || type == reg::kTypeWriteAddress;
  const uint32_t address = has_address ? static_cast<uint32_t>(Peek(reg::kFaddr, 4)) & 0x07FFFFFF : 0;
  // Clock codes other than 1 and 4 run at 20 MHz.
  uint64_t hz = 20000000;
  switch ((ssfc >> reg::kSsfcScfShift) & 7) {
    case 1: hz = 33000000; break;
    case 4: hz = 50000000; break;
    default: break;
  }
  if (part_ == nullptr) {
    Refuse(false, index, opcode, address, count, false);
    return;
  }
  Fault fault;
  if (TakeFault(&fault)) {
    if (fault == Fault::kHang) {
      Start(false, index, opcode, address, count, 0, true);
    } else {
      Refuse(false, index, opcode, address, count, fault == Fault::kAccessError);
    }
    return;
  }
  // Protections by what the opcode does to the part.
  Check check = Check::kOk;
  // The part's own classification picks the check, not OPTYPE, which software fills in freely
  // until the lock.
  switch (part_->Classify(opcode)) {
    case OpcodeKind::kRead:
      if (has_address && count != 0) check = CheckRead(address, count);
      break;
    case OpcodeKind::kProgram:
    case OpcodeKind::kErase: {
      uint32_t first = 0, length = 0;
      part_->AffectedRange(opcode, address, writes_data ? count : 0, &first, &length);
      if (length != 0) check = CheckWrite(first, length);
      // Catches an address past the end even when the affected length came back as 0 and
      // CheckWrite was skipped.
      if (check == Check::kOk && address >= part_->size()) check = Check::kOutside;
      break;
    }
    case OpcodeKind::kWriteStatus:
      // A status write has no address range to test, so only the BIOS_CNTL rule applies.
      if (!BiosWritesAllowed()) check = Check::kProtected;
      break;
    default:
      break;
  }
  if (check != Check::kOk) {
    Refuse(false, index, opcode, address, count, check == Check::kNoGrant);
    return;
  }
  ++counters_.sw_cycles;
  // Unlike the hardware path, this does not wait for a busy part. The part then ignores the
  // command, the result is not examined, and the cycle still ends with CDS.
  uint64_t t = board_.now_ns();
  // The prefix, typically write enable, goes out directly before the opcode with no other cycle
  // between them.
  if (atomic) {
    part_->Command(prefix, 0, {}, {}, t);
    t += TransferNs(1, hz);
  }
  std::array<uint8_t, reg::kFdataSize> data{};
  if (writes_data) {
    std::memcpy(data.data(), bytes_.data() + reg::kFdata0, count);
    part_->Command(opcode, address, std::span<const uint8_t>(data.data(), count), {}, t);
  } else {
    // Any type that does not write data takes this branch; with a count of 0 both spans are empty
    // and FDATA is left alone.
    part_->Command(opcode, address, {}, std::span<uint8_t>(data.data(), count), t);
    std::memcpy(bytes_.data() + reg::kFdata0, data.data(), count);
  }
  // A 64-byte fast read takes 1 + 3 + 1 + 64 = 69 bytes on the wire.
  const uint32_t frame = 1 + (has_address ? 3 : 0) + (opcode == op::kFastRead ? 1 : 0) + count;
  uint64_t end = t + TransferNs(frame, hz);
  // Without the atomic bit the cycle ends with the transfer while an erase may still be running in
  // the part, so software has to poll the part's status itself.
  if (atomic) end = std::max(end, part_->busy_until()) + TransferNs(2, hz);  // status polled until idle
  Start(false, index, opcode, address, count, end, false);
}

}  // namespace board::spi
