/*
 * Models the register spaces of a board: byte-backed register blocks, and the I/O, MMIO and PCI
 * buses that route accesses to them. A bus looks up the target, turns the address into an offset
 * from the start of its mapping and masks data to the access width. I/O ports and PCI functions
 * that nobody claims read as all ones and are logged in the shared BusContext, while an MMIO miss
 * is reported to the caller as false. PCI configuration space is reached through the port pair or
 * the memory window, and both end in PciBus::Read and Write. The buses keep raw pointers, so a
 * target must outlive its mapping.
 */
#include "board/bus.h"

#include <algorithm>
#include <stdexcept>

#include "board/clock.h"

namespace board {

// Without a clock the time is 0, so log entries can still be stamped.
uint64_t BusContext::now() const { return clock != nullptr ? clock->now() : 0; }

namespace {

// Shifting a 64-bit value by 64 is undefined, so widths of 8 and more take the all-ones branch.
// Width 2 gives (1 << 16) - 1 = 0xFFFF.
uint64_t WidthMask(unsigned width) { return width >= 8 ? ~0ULL : ((1ULL << (width * 8)) - 1); }

}  // namespace

// ---------------------------------------------------------------- RegisterBlock

RegisterBlock::RegisterBlock(std::string name, Space space, uint64_t log_base, size_t size, const BusContext* ctx)
    : name_(std::move(name)),
      space_(space),
      log_base_(log_base),
      ctx_(ctx),
      bytes_(size, 0),
      defaults_(size, 0),
      writable_(size, 0xFF),
      w1c_(size, 0) {}

// Assembles the value lowest byte first and bypasses OnRead. Bytes past the end of the block count
// as 0xFF: a 4-byte peek at a block's last two bytes 0x34 0x12 gives 0xFFFF1234.
uint64_t RegisterBlock::Peek(uint64_t offset, unsigned width) const {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    const uint8_t byte = at < bytes_.size() ? bytes_[at] : 0xFF;
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

// Raw store that ignores the writable and W1C masks and calls no hook, log or observer. The
// defaults stay as they are, so a reset of a non-persistent block undoes it.
void RegisterBlock::Poke(uint64_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    if (offset + i < bytes_.size()) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Sets the current value and the reset default together, so the value returns after ResetVolatile.
void RegisterBlock::Preset(uint64_t offset, unsigned width, uint64_t value) {
  Poke(offset, width, value);
  for (unsigned i = 0; i < width; ++i) {
    if (offset + i < defaults_.size()) defaults_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// One mask bit per register bit: 1 lets Write change it, 0 protects it. The mask replaces the
// earlier one for these bytes; a new block starts fully writable.
void RegisterBlock::SetWritableMask(uint64_t offset, unsigned width, uint64_t mask) {
  for (unsigned i = 0; i < width; ++i) {
    if (offset + i < writable_.size()) writable_[offset + i] = static_cast<uint8_t>(mask >> (8 * i));
  }
}

// W1C bits in this range can still be cleared by Write, which handles them apart from the writable
// mask.
void RegisterBlock::SetReadOnly(uint64_t offset, size_t length) {
  for (size_t i = 0; i < length && offset + i < writable_.size(); ++i) writable_[offset + i] = 0;
}

// Marks bits that a written 1 clears and a written 0 leaves alone. For such a bit the writable
// mask no longer matters.
void RegisterBlock::SetW1C(uint64_t offset, unsigned width, uint64_t mask) {
  for (unsigned i = 0; i < width; ++i) {
    if (offset + i < w1c_.size()) w1c_[offset + i] = static_cast<uint8_t>(mask >> (8 * i));
  }
}

// Overlays a register's value on those bytes of an access that fall inside the register and leaves
// the others. For a 4-byte access at 0x10 and a 2-byte register at 0x12 holding 0xABCD, bytes 2
// and 3 become 0xCD and 0xAB.
uint64_t RegisterBlock::Merge(uint64_t offset, unsigned width, uint64_t value, uint64_t reg, unsigned reg_width,
                             uint64_t reg_value) {
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    if (at < reg || at >= reg + reg_width) continue;
    const uint64_t byte = (reg_value >> (8 * (at - reg))) & 0xFF;
    value = (value & ~(0xFFULL << (8 * i))) | (byte << (8 * i));
  }
  return value;
}

void RegisterBlock::ResetVolatile() {
  if (!persistent_) bytes_ = defaults_;
}

// Logs the absolute address, so entries from different blocks of one space can be told apart.
void RegisterBlock::LogWrite(uint64_t offset, unsigned width, uint64_t value) {
  log_.Add(LogEntry{now(), space_, log_base_ + offset, static_cast<uint8_t>(width), value & WidthMask(width), false});
}

// OnRead receives the stored value and may replace it; the mask afterwards keeps its answer within
// the access width.
uint64_t RegisterBlock::Read(uint64_t offset, unsigned width) {
  return OnRead(offset, width, Peek(offset, width)) & WidthMask(width);
}

// The order is log, store, OnWrite, observers. Hook and observers get the value as written, not as
// stored after masking, along with the old contents; they also run when the offset lies past the
// end.
void RegisterBlock::Write(uint64_t offset, unsigned width, uint64_t value) {
  value &= WidthMask(width);
  LogWrite(offset, width, value);
  const uint64_t old = Peek(offset, width);
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    if (at >= bytes_.size()) break;
    const uint8_t in = static_cast<uint8_t>(value >> (8 * i));
    const uint8_t keep = static_cast<uint8_t>(~writable_[at]);
    // Protected and W1C bits keep their old state here, the others take the input; the next step
    // clears W1C bits written as 1. With stored 0xF0, writable 0x0F, W1C 0x80 and input 0x85 this
    // gives 0xF5, then 0x75.
    uint8_t next = static_cast<uint8_t>((bytes_[at] & (keep | w1c_[at])) | (in & writable_[at] & ~w1c_[at]));
    next = static_cast<uint8_t>(next & ~(in & w1c_[at]));
    bytes_[at] = next;
  }
  OnWrite(offset, width, value, old);
  for (const WriteObserver& observer : observers_) observer(offset, width, value, old);
}

// ---------------------------------------------------------------- IoBus

IoBus::IoBus(BusContext* ctx) : ctx_(ctx) {}

void IoBus::Map(uint16_t first, uint32_t count, Target* target) {
  // The sum is taken in 32 bits, so a range ending at 0xFFFF passes and one beyond it is caught
  // instead of wrapping.
  if (static_cast<uint32_t>(first) + count > 0x10000) throw std::out_of_range("I/O range past 0xFFFF");
  // A later mapping takes over the ports it covers, one by one, without an error.
  for (uint32_t i = 0; i < count; ++i) table_[first + i] = Entry{target, first};
}

// Clears the ports whoever owns them, and stops at 0xFFFF.
void IoBus::Unmap(uint16_t first, uint32_t count) {
  for (uint32_t i = 0; i < count && first + i < 0x10000; ++i) table_[first + i] = Entry{};
}

// An access goes to the target whole only if all its ports belong to one mapping; otherwise it is
// split into single bytes, each routed on its own.
uint64_t IoBus::Read(uint16_t port, unsigned width) {
  const Entry& head = table_[port];
  bool one_target = head.target != nullptr;
  for (unsigned i = 1; one_target && i < width; ++i) {
    const uint32_t p = static_cast<uint32_t>(port) + i;
    // The start is compared too, since one target may be mapped twice and its offsets count from
    // each mapping's own start.
    one_target = p < 0x10000 && table_[p].target == head.target && table_[p].first == head.first;
  }
  if (one_target) return head.target->Read(static_cast<uint64_t>(port - head.first), width) & WidthMask(width);
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    // In the split path port numbers wrap from 0xFFFF to 0.
    const uint16_t p = static_cast<uint16_t>(port + i);
    const Entry& e = table_[p];
    uint64_t byte = 0xFF;
    if (e.target != nullptr) {
      byte = e.target->Read(static_cast<uint64_t>(p - e.first), 1) & 0xFF;
    } else {
      ctx_->unclaimed.Add(LogEntry{ctx_->now(), Space::kIo, p, 1, 0xFF, true});
    }
    value |= byte << (8 * i);
  }
  return value;
}

// Splits by the same rule as Read, lowest byte first, so a target may see several 1-byte writes.
// Each unclaimed byte gets its own log entry.
void IoBus::Write(uint16_t port, unsigned width, uint64_t value) {
  value &= WidthMask(width);
  const Entry& head = table_[port];
  bool one_target = head.target != nullptr;
  for (unsigned i = 1; one_target && i < width; ++i) {
    const uint32_t p = static_cast<uint32_t>(port) + i;
    one_target = p < 0x10000 && table_[p].target == head.target && table_[p].first == head.first;
  }
  if (one_target) {
    head.target->Write(static_cast<uint64_t>(port - head.first), width, value);
    return;
  }
  for (unsigned i = 0; i < width; ++i) {
    const uint16_t p = static_cast<uint16_t>(port + i);
    const Entry& e = table_[p];
    const uint64_t byte = (value >> (8 * i)) & 0xFF;
    if (e.target != nullptr) {
      e.target->Write(static_cast<uint64_t>(p - e.first), 1, byte);
    } else {
      ctx_->unclaimed.Add(LogEntry{ctx_->now(), Space::kIo, p, 1, byte, false});
    }
  }
}

// ---------------------------------------------------------------- MmioBus

MmioBus::MmioBus(BusContext* ctx) : ctx_(ctx) {}

void MmioBus::Map(uint64_t base, uint64_t size, Target* target, std::string name) {
  if (size == 0 || base + size < base) throw std::logic_error("bad MMIO range for " + name);
  if (Overlaps(base, size)) throw std::logic_error("MMIO range of " + name + " overlaps " + RangeName(base));
  Range range{base, size, target, std::move(name)};
  // The ranges stay sorted by base, which the binary searches in Find and Overlaps depend on.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), base,
                             [](const Range& r, uint64_t b) { return r.base < b; });
  ranges_.insert(it, std::move(range));
  last_ = 0;
}

// Needs the exact base of a range; an address inside it, or an unknown base, removes nothing.
void MmioBus::Unmap(uint64_t base) {
  ranges_.erase(std::remove_if(ranges_.begin(), ranges_.end(), [&](const Range& r) { return r.base == base; }),
                ranges_.end());
  last_ = 0;
}

// Tries the range of the last hit first, then searches. It updates last_ although it is const, and
// leaves *offset alone on a miss.
Target* MmioBus::Find(uint64_t address, uint64_t* offset) const {
  if (last_ < ranges_.size()) {
    const Range& r = ranges_[last_];
    // Comparing the distance from the base avoids computing base + size.
    if (address >= r.base && address - r.base < r.size) {
      *offset = address - r.base;
      return r.target;
    }
  }
  // This finds the first range starting above the address. As ranges do not overlap, only the one
  // before it can contain the address.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                             [](uint64_t a, const Range& r) { return a < r.base; });
  if (it == ranges_.begin()) return nullptr;
  --it;
  if (address - it->base >= it->size) return nullptr;
  last_ = static_cast<size_t>(it - ranges_.begin());
  *offset = address - it->base;
  return it->target;
}

std::string MmioBus::RangeName(uint64_t address) const {
  for (const Range& r : ranges_) {
    if (address >= r.base && address - r.base < r.size) return r.name;
  }
  return "";
}

// Length 0 is treated as one byte, and an end past the address space is clamped. With a range at
// 0x1000 of size 0x1000, one byte at 0x1FFF overlaps (0x2000 > 0x1FFF) and one at 0x2000 does not.
bool MmioBus::Overlaps(uint64_t address, uint64_t length) const {
  if (length == 0) length = 1;
  const uint64_t end = address + length < address ? UINT64_MAX : address + length;
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), end,
                             [](const Range& r, uint64_t e) { return r.base < e; });
  // Every range before `it` starts below `end`; only the last of them can
  // reach `address` (ranges do not overlap each other).
  if (it == ranges_.begin()) return false;
  --it;
  return it->base + it->size > address;
}

// Returns false with *value untouched if no range holds the first byte. Only that byte is looked
// up; the whole access then goes to its target.
bool MmioBus::Read(uint64_t address, unsigned width, uint64_t* value) {
  uint64_t offset = 0;
  Target* target = Find(address, &offset);
  if (target == nullptr) return false;
  *value = target->Read(offset, width) & WidthMask(width);
  return true;
}

bool MmioBus::Write(uint64_t address, unsigned width, uint64_t value) {
  uint64_t offset = 0;
  Target* target = Find(address, &offset);
  if (target == nullptr) return false;
  target->Write(offset, width, value & WidthMask(width));
  return true;
}

// ---------------------------------------------------------------- PCI

PciFunction::PciFunction(std::string name, uint8_t bus, uint8_t dev, uint8_t fn, uint16_t vendor, uint16_t device,
                         uint32_t class_code, uint8_t revision, const BusContext* ctx)
    : RegisterBlock(std::move(name), Space::kPci, static_cast<uint64_t>(PciBdf(bus, dev, fn)) << 12, 0x1000, ctx),
      bus_(bus),
      dev_(dev),
      fn_(fn) {
  // The 3-byte class code follows the revision, so the two read-only ranges of 4 bytes cover the
  // IDs and then revision plus class. Registers not listed here stay writable.
  Preset(0x00, 2, vendor);
  Preset(0x02, 2, device);
  Preset(0x08, 1, revision);
  Preset(0x09, 3, class_code);
  SetReadOnly(0x00, 4);
  SetReadOnly(0x08, 4);
  SetReadOnly(0x0E, 1);
}

// Both tables have one slot for each 16-bit bus/device/function number, so lookups need no search.
PciBus::PciBus(BusContext* ctx) : ctx_(ctx), functions_(0x10000, nullptr), hidden_(0x10000, 0) {}

// Stores the pointer without taking ownership; a second function at the same address replaces the
// first.
void PciBus::Add(PciFunction* function) {
  functions_[PciBdf(function->bus(), function->dev(), function->fn())] = function;
}

PciFunction* PciBus::Find(uint8_t bus, uint8_t dev, uint8_t fn) const {
  return functions_[PciBdf(bus, dev, fn)];
}

// The flag is kept apart from the function table, so it can be set before Add. Find still returns
// a hidden function; only Read and Write treat it as absent.
void PciBus::SetHidden(uint8_t bus, uint8_t dev, uint8_t fn, bool hidden) {
  hidden_[PciBdf(bus, dev, fn)] = hidden ? 1 : 0;
}

bool PciBus::IsHidden(uint8_t bus, uint8_t dev, uint8_t fn) const { return hidden_[PciBdf(bus, dev, fn)] != 0; }

uint64_t PciBus::Read(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t reg, unsigned width) {
  const uint32_t bdf = PciBdf(bus, dev, fn);
  PciFunction* function = functions_[bdf];
  reg &= 0xFFF;
  // An access running past the function's 4 KiB is refused as a whole and does not spill into the
  // next function.
  if (function == nullptr || hidden_[bdf] != 0 || reg + width > 0x1000) {
    ctx_->unclaimed.Add(
        LogEntry{ctx_->now(), Space::kPci, (static_cast<uint64_t>(bdf) << 12) | reg, static_cast<uint8_t>(width),
                 WidthMask(width), true});
    return WidthMask(width);
  }
  return function->Read(reg, width);
}

void PciBus::Write(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t reg, unsigned width, uint64_t value) {
  const uint32_t bdf = PciBdf(bus, dev, fn);
  PciFunction* function = functions_[bdf];
  reg &= 0xFFF;
  if (function == nullptr || hidden_[bdf] != 0 || reg + width > 0x1000) {
    ctx_->unclaimed.Add(LogEntry{ctx_->now(), Space::kPci, (static_cast<uint64_t>(bdf) << 12) | reg,
                                 static_cast<uint8_t>(width), value & WidthMask(width), false});
    return;
  }
  function->Write(reg, width, value);
}

uint64_t PciBus::Ecam::Read(uint64_t offset, unsigned width) {
  // Configuration accesses are at most 4 bytes here, so 8 bytes become two reads, low half first.
  if (width == 8) {
    return Read(offset, 4) | (Read(offset + 4, 4) << 32);
  }
  // Offset bits 27:20 are the bus, 19:15 the device, 14:12 the function and 11:0 the register:
  // 0x10A008 is bus 1, device 1, function 2, register 8.
  return bus_->Read(static_cast<uint8_t>(offset >> 20), static_cast<uint8_t>((offset >> 15) & 0x1F),
                    static_cast<uint8_t>((offset >> 12) & 7), static_cast<uint16_t>(offset & 0xFFF), width);
}

void PciBus::Ecam::Write(uint64_t offset, unsigned width, uint64_t value) {
  if (width == 8) {
    Write(offset, 4, value & 0xFFFFFFFF);
    Write(offset + 4, 4, value >> 32);
    return;
  }
  bus_->Write(static_cast<uint8_t>(offset >> 20), static_cast<uint8_t>((offset >> 15) & 0x1F),
              static_cast<uint8_t>((offset >> 12) & 7), static_cast<uint16_t>(offset & 0xFFF), width, value);
}

// Ports 0xCF8-0xCFF: offsets 0-3 are the address latch, 4-7 the data window.
uint64_t PciBus::IoPorts::Read(uint64_t offset, unsigned width) {
  if (offset < 4) {
    return (static_cast<uint64_t>(bus_->cf8_) >> (8 * offset)) & WidthMask(width);
  }
  const uint32_t latch = bus_->cf8_;
  // Bit 31 of the latch enables the data window; while it is clear, reads give all ones and
  // nothing is logged.
  if ((latch & 0x80000000U) == 0) return WidthMask(width);
  // The port's position in the window supplies the low register bits: latch 0x8000FA44 read at
  // offset 6 is bus 0, device 31, function 2, register 0x46.
  const uint16_t reg = static_cast<uint16_t>((latch & 0xFC) + (offset - 4));
  return bus_->Read(static_cast<uint8_t>(latch >> 16), static_cast<uint8_t>((latch >> 11) & 0x1F),
                    static_cast<uint8_t>((latch >> 8) & 7), reg, width);
}

void PciBus::IoPorts::Write(uint64_t offset, unsigned width, uint64_t value) {
  if (offset < 4) {
    // Merges byte by byte, so a narrow write changes only its own part of the latch, and bytes
    // beyond offset 3 are dropped.
    for (unsigned i = 0; i < width && offset + i < 4; ++i) {
      const unsigned shift = 8 * static_cast<unsigned>(offset + i);
      bus_->cf8_ = (bus_->cf8_ & ~(0xFFU << shift)) | (static_cast<uint32_t>((value >> (8 * i)) & 0xFF) << shift);
    }
    return;
  }
  const uint32_t latch = bus_->cf8_;
  if ((latch & 0x80000000U) == 0) return;
  const uint16_t reg = static_cast<uint16_t>((latch & 0xFC) + (offset - 4));
  bus_->Write(static_cast<uint8_t>(latch >> 16), static_cast<uint8_t>((latch >> 11) & 0x1F),
              static_cast<uint8_t>((latch >> 8) & 7), reg, width, value);
}

}  // namespace board
