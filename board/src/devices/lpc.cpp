/*
 * Models the LPC bridge's configuration space and the RCBA register block it locates. RCBA
 * accesses go either to an attached subrange or to the block's own registers, and some of those
 * registers reach further: they hide the HECI functions or move address windows. The bridge
 * reports its decoded bases from the stored registers, with 0 for a closed window, and asks the
 * board to remap whenever a register that affects them is written.
 */
#include "board/devices/lpc.h"

#include <stdexcept>

#include "board/board.h"
#include "board/devices/pch_smi.h"

namespace board {

Rcba::Rcba(Board& board)
    : RegisterBlock("RCBA", Space::kMmio, lpc::kDefaultRcba, lpc::kRcbaSize, &board.bus_context()), board_(board) {
  SetWritableMask(kRcbaHptc, 4, kHptcEnable | kHptcSelect);
  SetWritableMask(ioapic::kRcbaOic, 2, 0x03FF);
}

void Rcba::AttachSubrange(uint64_t offset, uint64_t size, Target* target) {
  // A subrange must lie inside the block and must not overlap another, so each offset has at most
  // one target. Ends are exclusive: ranges 0x000 to 0x100 and 0x100 to 0x200 may touch.
  if (size == 0 || offset + size > lpc::kRcbaSize) throw std::logic_error("RCBA subrange outside the block");
  for (const Subrange& s : subranges_) {
    if (offset < s.offset + s.size && offset + size > s.offset) throw std::logic_error("RCBA subranges overlap");
  }
  subranges_.push_back(Subrange{offset, size, target});
}

const Rcba::Subrange* Rcba::FindSubrange(uint64_t offset) const {
  for (const Subrange& s : subranges_) {
    if (offset >= s.offset && offset < s.offset + s.size) return &s;
  }
  return nullptr;
}

uint64_t Rcba::Read(uint64_t offset, unsigned width) {
  // The first byte decides where the whole access goes, and the target sees an offset relative to
  // its own start.
  if (const Subrange* s = FindSubrange(offset)) return s->target->Read(offset - s->offset, width);
  return RegisterBlock::Read(offset, width);
}

void Rcba::Write(uint64_t offset, unsigned width, uint64_t value) {
  if (const Subrange* s = FindSubrange(offset)) {
    s->target->Write(offset - s->offset, width, value);
    return;
  }
  RegisterBlock::Write(offset, width, value);
}

void Rcba::ResetVolatile() {
  RegisterBlock::ResetVolatile();
  // The reset may have changed the function-disable register, so the visibility of the HECI
  // functions is brought back in line with it.
  board_.me().ApplyFunctionDisable(static_cast<uint32_t>(Peek(lpc::kRcbaFd2, 4)));
}

void Rcba::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)written;
  (void)old;
  if (Touches(offset, width, lpc::kRcbaFd2, 4)) {
    // The stored value is used rather than the written one, so a narrow write still passes on the
    // full dword.
    board_.me().ApplyFunctionDisable(static_cast<uint32_t>(Peek(lpc::kRcbaFd2, 4)));
  }
  // The HPET and PCH I/O APIC windows follow HPTC and OIC.
  if (Touches(offset, width, kRcbaHptc, 1) || Touches(offset, width, ioapic::kRcbaOic, 1)) board_.RemapLpcDecodes();
}

LpcBridge::LpcBridge(Board& board, uint16_t device_id, uint8_t revision_id, uint16_t pm_base)
    : PciFunction("LPC bridge 0:31:0", 0, lpc::kDev, lpc::kFn, 0x8086, device_id, 0x060100, revision_id,
                  &board.bus_context()),
      board_(board) {
  Preset(0x04, 2, 0x0007);
  Preset(0x0E, 1, 0x80);
  // Bit 0 marks an I/O base and the mask keeps it 128-byte aligned, so 0x0400 is stored as 0x0401.
  // The bridge makes bit 0 read-only with the next call.
  Preset(lpc::kPmBase, 4, static_cast<uint64_t>(pm_base & 0xFF80) | 1);
  SetWritableMask(lpc::kPmBase, 4, 0x0000FF80);
  Preset(lpc::kAcpiCntl, 1, lpc::kAcpiCntlEnable);
  SetWritableMask(lpc::kGpioBase, 4, 0x0000FF80);
  SetWritableMask(lpc::kLgmr, 4, 0xFFFF0001);
  SetW1C(lpc::kGenPmCon2, 1, 0x03);  // PWROK_FLR, SYSPWR_FLR
  SetW1C(lpc::kGenPmCon3, 1, 0x02);  // PWR_FLR
  SetWritableMask(lpc::kBiosCntl, 1, 0x3F);
  Preset(lpc::kRcba, 4, lpc::kDefaultRcba | 1);
  // The host may change the base in 16 KB steps and the enable in bit 0.
  SetWritableMask(lpc::kRcba, 4, 0xFFFFC001);
  // Legacy keyboard/mouse trap: enables 3:0 (4 and 13 reserved), status 11:8.
  SetWritableMask(pchsmi::kLpcKbTrap, 4, 0x0000000F);
  SetW1C(pchsmi::kLpcKbTrap, 4, 0x00000F00);
  Preset(lpc::kIoApicBdf, 2, lpc::kDefaultIoApicBdf);
  for (uint16_t i = 0; i < 8; ++i) Preset(lpc::kHpetBdf + 2 * i, 2, lpc::kDefaultHpetBdf);
}

void LpcBridge::ResetVolatile() { RegisterBlock::ResetVolatile(); }

uint16_t LpcBridge::pm_base() const {
  // A result of 0 means the block is not decoded, whatever base is stored.
  if ((Peek(lpc::kAcpiCntl, 1) & lpc::kAcpiCntlEnable) == 0) return 0;
  return static_cast<uint16_t>(Peek(lpc::kPmBase, 2) & 0xFF80);
}

uint16_t LpcBridge::gpio_base() const {
  if ((Peek(lpc::kGpioCntl, 1) & 0x10) == 0) return 0;
  return static_cast<uint16_t>(Peek(lpc::kGpioBase, 2) & 0xFF80);
}

uint64_t LpcBridge::rcba_base() const {
  const uint64_t value = Peek(lpc::kRcba, 4);
  return (value & 1) != 0 ? (value & 0xFFFFC000) : 0;
}

// Both the 64 KB base and the enable bit must match, so an enabled window at another address does
// not count.
bool LpcBridge::fpga_window_open() const { return (lgmr() & 0xFFFF0001) == (lpc::kFpgaWindowBase | 1); }

void LpcBridge::ClearGlobalReset() { Poke(lpc::kPmir, 4, Peek(lpc::kPmir, 4) & ~static_cast<uint64_t>(lpc::kPmirCf9GlobalReset)); }

void LpcBridge::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)written;
  // The status bits sit in the second byte, so only writes reaching it can acknowledge them. Once
  // none is left, the summary bit in the PM block is dropped too; while one remains, that bit
  // stays set.
  if (Touches(offset, width, pchsmi::kLpcKbTrap + 1, 1) && (Peek(pchsmi::kLpcKbTrap, 4) & 0xF00) == 0) {
    PmBlock& pm = board_.pm();
    pm.Poke(pm::kSmiSts, 4, pm.Peek(pm::kSmiSts, 4) & ~static_cast<uint64_t>(pchsmi::kSmiStsLegacyUsb));
  }
  if (Touches(offset, width, lpc::kGpioCntl, 1)) {
    // Clearing the GPIO lockdown enable is the GPIO-unlock SMI.
    const uint64_t before = (old >> (8 * (lpc::kGpioCntl - offset))) & 1;
    // Only a change from 1 to 0 raises the SMI. The old value starts at the access offset, so for
    // a write beginning two bytes earlier the bit is found 16 places up.
    if (offset <= lpc::kGpioCntl && before != 0 && (Peek(lpc::kGpioCntl, 1) & 1) == 0) {
      SmiEvent event;
      event.source = SmiSource::kDevice;
      event.detail = pchsmi::kDetailGpioUnlock;
      board_.RaiseSmi(pchsmi::kSmiStsGpioUnlock, pchsmi::kSmiEnGpioUnlock, event);
    }
  }
  if (Touches(offset, width, lpc::kPmBase, 4) || Touches(offset, width, lpc::kAcpiCntl, 1) ||
      Touches(offset, width, lpc::kGpioBase, 4) || Touches(offset, width, lpc::kGpioCntl, 1) ||
      Touches(offset, width, lpc::kLgmr, 4) || Touches(offset, width, lpc::kRcba, 4)) {
    // Base and enable bits both decide what is decoded, so a write to either ends here.
    board_.RemapLpcDecodes();
  }
}

}  // namespace board
