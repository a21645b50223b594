/*
 * Holds the chassis FPGA registers in a block marked persistent. The constructor limits what bus
 * writes may change, and the board-side setters use Poke to change the protected bits. The boot
 * flash is chosen at a board reset, from whether the toggle bit has changed since the boot before.
 */
#include "board/devices/fpga.h"

namespace board {

ChassisFpga::ChassisFpga(const BusContext* ctx)
    : RegisterBlock("chassis FPGA", Space::kMmio, 0xFC800000ULL, 0x10000, ctx) {
  set_persistent(true);
  SetReadOnly(fpga::kResetReason, 4);
  SetReadOnly(fpga::kPlatformOptions, 2);
  SetReadOnly(fpga::kBootRules, fpga::kBootRulesEnd - fpga::kBootRules);
  SetReadOnly(fpga::kSlotResources, fpga::kSlotResourcesEnd - fpga::kSlotResources);
  // Status: bit 1 belongs to the FPGA, bit 5 is acknowledged by a written 1.
  SetWritableMask(fpga::kBiosStatus, 1, static_cast<uint8_t>(~(fpga::kStatusFlashB | fpga::kStatusLatched)));
  SetW1C(fpga::kBiosStatus, 1, fpga::kStatusLatched);
}

void ChassisFpga::SetResetReason(uint32_t reason) {
  // The reason is stored with its high byte first: 0x11223344 becomes the bytes 11 22 33 44, and
  // reset_reason puts them together in the same order.
  for (unsigned i = 0; i < 4; ++i) Poke(fpga::kResetReason + i, 1, (reason >> (8 * (3 - i))) & 0xFF);
}

uint32_t ChassisFpga::reset_reason() const {
  uint32_t reason = 0;
  for (unsigned i = 0; i < 4; ++i) reason = (reason << 8) | static_cast<uint32_t>(Peek(fpga::kResetReason + i, 1));
  return reason;
}

void ChassisFpga::LatchEvent() { Poke(fpga::kBiosStatus, 1, Peek(fpga::kBiosStatus, 1) | fpga::kStatusLatched); }

void ChassisFpga::SetBootFlashB(bool flash_b) {
  uint64_t status = Peek(fpga::kBiosStatus, 1) & ~static_cast<uint64_t>(fpga::kStatusFlashB);
  if (flash_b) status |= fpga::kStatusFlashB;
  Poke(fpga::kBiosStatus, 1, status);
}

void ChassisFpga::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)offset;
  (void)width;
  (void)written;
  (void)old;
}

void ChassisFpga::OnBoardReset() {
  const uint8_t toggle = static_cast<uint8_t>(Peek(fpga::kBiosStatus, 1) & fpga::kStatusFlashToggle);
  // Only a change of the bit switches flash. Its value is remembered afterwards, so a bit left as
  // it is does not switch back at the next reset.
  if (toggle != toggle_at_boot_) SetBootFlashB(!booting_from_flash_b());
  toggle_at_boot_ = toggle;
}

}  // namespace board
