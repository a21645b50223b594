// Chassis FPGA: 64 KiB of byte registers behind the LPC generic memory
// range. Contents survive resets. The firmware-side rules:
//   0x205-0x208 reset reason           read-only (the FPGA fills it)
//   0x20B bit 1 (boot from flash B)    read-only
//   0x20B bit 5 (latched event)        set by the FPGA, a 1 written acknowledges
//   0x20D, 0x20E options               read-only
//   0x300-0x35F boot rules             read-only
//   0x400-0x7FF slot resources         read-only
// A changed bit 2 of 0x20B (flash toggle) swaps the boot chip at the next
// reset. Bit 4 of 0x20B (integrity failure) puts the ME into recovery (the
// ME model watches the register). Every firmware write, refused or not, goes to the journal.
#pragma once

#include <cstdint>

#include "board/bus.h"

namespace board {

namespace fpga {
constexpr uint16_t kResetReason = 0x205;  // 4 bytes, most significant first
constexpr uint16_t kBiosResetReasonExt = 0x209;
constexpr uint16_t kBiosResetReason = 0x20A;
constexpr uint16_t kBiosStatus = 0x20B;
constexpr uint16_t kSwizzleTimeout = 0x20C;
constexpr uint16_t kPlatformOptions = 0x20D;
constexpr uint16_t kConsoleOptions = 0x20E;
constexpr uint16_t kBootRules = 0x300, kBootRulesEnd = 0x360;
constexpr uint16_t kSlotResources = 0x400, kSlotResourcesEnd = 0x800;
constexpr uint8_t kStatusBootedOk = 1u << 0;
constexpr uint8_t kStatusFlashB = 1u << 1;
constexpr uint8_t kStatusFlashToggle = 1u << 2;
constexpr uint8_t kStatusIntegrityFail = 1u << 4;  // the ME goes into recovery while it is set
constexpr uint8_t kStatusLatched = 1u << 5;
}  // namespace fpga

class ChassisFpga : public RegisterBlock {
 public:
  explicit ChassisFpga(const BusContext* ctx);

  // Model-side controls (tests and other device models).
  void SetResetReason(uint32_t reason);
  uint32_t reset_reason() const;
  void LatchEvent();  // sets bit 5 of 0x20B
  bool booting_from_flash_b() const { return (Peek(fpga::kBiosStatus, 1) & fpga::kStatusFlashB) != 0; }
  void SetBootFlashB(bool flash_b);
  // The journal: every firmware write in order (the block's write log).
  RegisterLog& journal() { return log(); }
  // Board reset: apply a pending flash toggle. Contents are kept.
  void OnBoardReset();
  void ResetVolatile() override { OnBoardReset(); }

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  uint8_t toggle_at_boot_ = 0;
};

}  // namespace board
