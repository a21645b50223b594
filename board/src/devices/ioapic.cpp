/*
 * Models an I/O APIC whose registers are reached indirectly: the index byte selects one and the
 * data window shows it. The real values live in registers_, while the data dword in the block's
 * own storage is a copy, refreshed after a reset and after each write.
 */
#include "board/devices/ioapic.h"

namespace board {

namespace {
constexpr uint32_t kEntryMasked = 1u << 16;
constexpr uint32_t kEntryReadOnly = (1u << 12) | (1u << 14);  // delivery status, remote IRR
}  // namespace

IoApic::IoApic(std::string name, uint64_t base, const BusContext* ctx)
    : RegisterBlock(std::move(name), Space::kMmio, base, ioapic::kWindowSize, ctx) {
  SetWritableMask(ioapic::kIndex + 1, 4, 0);  // only the index byte is a register
  ResetVolatile();
}

void IoApic::ResetVolatile() {
  RegisterBlock::ResetVolatile();
  registers_.fill(0);
  // Bits 23:16 hold the number of the last entry, so 24 entries would give 0x00170020.
  registers_[ioapic::kRegVersion] = ((ioapic::kEntries - 1) << 16) | 0x20;
  for (unsigned n = 0; n < ioapic::kEntries; ++n) registers_[ioapic::kRegRedirection + 2 * n] = kEntryMasked;
  Poke(ioapic::kData, 4, registers_[index()]);
}

uint64_t IoApic::RedirectionEntry(unsigned entry) const {
  if (entry >= ioapic::kEntries) return 0;
  const unsigned low = ioapic::kRegRedirection + 2 * entry;
  return (static_cast<uint64_t>(registers_[low + 1]) << 32) | registers_[low];
}

uint64_t IoApic::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  if (Touches(offset, width, ioapic::kData, 4)) {
    // A narrow or overlapping read takes just the bytes that fall in the data window from the
    // selected register.
    return Merge(offset, width, stored, ioapic::kData, 4, registers_[index()]);
  }
  return stored;
}

void IoApic::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)written;
  (void)old;
  if (Touches(offset, width, ioapic::kData, 4)) {
    const uint8_t reg = index();
    // Taking the whole stored dword lets a narrow write keep the other bytes of the selected
    // register.
    const uint32_t value = static_cast<uint32_t>(Peek(ioapic::kData, 4));
    if (reg == ioapic::kRegId) {
      registers_[reg] = value & 0x0F000000u;
    } else if (reg == ioapic::kRegBootConfig) {
      registers_[reg] = value & 1u;
    } else if (reg >= ioapic::kRegRedirection && reg < ioapic::kRegRedirection + 2 * ioapic::kEntries) {
      const bool low = ((reg - ioapic::kRegRedirection) & 1) == 0;
      // Writes to the low half keep the two status bits as they were. Registers not named in this
      // chain, such as the version, ignore writes, and the refresh below shows their old value
      // again.
      registers_[reg] = low ? (value & ~kEntryReadOnly) | (registers_[reg] & kEntryReadOnly) : value;
    }
  }
  // The data window always shows the register the index selects.
  Poke(ioapic::kData, 4, registers_[index()]);
}

}  // namespace board
