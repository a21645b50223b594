#include "board/cpu.h"

#include <Host/HostBridge.h>

#include <cstring>

#include "board/clock.h"

namespace board {

namespace {

uint32_t Text4(const char* text) {
  uint32_t value = 0;
  std::memcpy(&value, text, 4);
  return value;
}

}  // namespace

Cpu::Cpu(const VirtualClock* clock, uint64_t tsc_hz) : clock_(clock), tsc_hz_(tsc_hz) {
  // A two-socket server part: family 6, model 0x3F, stepping 2.
  cpuid_[{0, 0}] = CpuidResult{0x0F, Text4("Genu"), Text4("ntel"), Text4("ineI")};
  cpuid_[{1, 0}] = CpuidResult{0x000306F2, 0x00200800, 0x7FFEFBFF, 0xBFEBFBFF};
  cpuid_[{0x80000000, 0}] = CpuidResult{0x80000008, 0, 0, 0};
  cpuid_[{0x80000001, 0}] = CpuidResult{0, 0, 0x00000021, 0x2C100800};
  cpuid_[{0x80000008, 0}] = CpuidResult{0x0000302E, 0, 0, 0};
  // Power-on MSR values the firmware reads back.
  PresetMsr(0x1B, 0xFEE00900);      // IA32_APIC_BASE: BSP, enabled
  PresetMsr(0xCE, 0x0000000000001800);  // platform info: ratio 24 (2.4 GHz)
  PresetMsr(0x2FF, 0);              // MTRR default type
  PresetMsr(0xFE, 0x0000000000000D0A);  // MTRR capabilities: 10 variable, fixed, WC
  for (uint32_t i = 0; i < 20; ++i) PresetMsr(0x200 + i, 0);  // variable MTRRs
  for (uint32_t index : {0x250u, 0x258u, 0x259u, 0x268u, 0x269u, 0x26Au, 0x26Bu, 0x26Cu, 0x26Du, 0x26Eu, 0x26Fu}) {
    PresetMsr(index, 0);
  }
  cr_[0] = 0x60000010;  // CD, NW, ET after reset
}

void Cpu::PresetMsr(uint32_t index, uint64_t value) {
  msrs_[index] = value;
  msr_defaults_[index] = value;
}

uint64_t Cpu::ReadMsr(uint32_t index) {
  if (index == kMsrTsc) return ReadTsc();
  auto it = msrs_.find(index);
  if (it != msrs_.end()) return it->second;
  unclaimed_.Add(LogEntry{clock_->now(), Space::kMsr, index, 8, 0, true});
  return 0;
}

void Cpu::WriteMsr(uint32_t index, uint64_t value) {
  msr_log_.Add(LogEntry{clock_->now(), Space::kMsr, index, 8, value, false});
  if (index == kMsrTsc) {
    tsc_offset_ = static_cast<int64_t>(value - NsToTicks(clock_->now(), tsc_hz_));
    return;
  }
  msrs_[index] = value;
}

CpuidResult Cpu::Cpuid(uint32_t leaf, uint32_t subleaf) const {
  auto it = cpuid_.find({leaf, subleaf});
  if (it == cpuid_.end()) it = cpuid_.find({leaf, 0});
  return it == cpuid_.end() ? CpuidResult{} : it->second;
}

void Cpu::SetCpuid(uint32_t leaf, uint32_t subleaf, CpuidResult result) { cpuid_[{leaf, subleaf}] = result; }

uint64_t Cpu::ReadCr(uint8_t number) const { return number < cr_.size() ? cr_[number] : 0; }

void Cpu::WriteCr(uint8_t number, uint64_t value) {
  cr_log_.Add(LogEntry{clock_->now(), Space::kMsr, number, 8, value, false});
  if (number < cr_.size()) cr_[number] = value;
}

void Cpu::CacheOperation(uint8_t operation) { cache_events_.push_back(CacheEvent{clock_->now(), operation}); }

uint64_t Cpu::ReadTsc() const {
  return static_cast<uint64_t>(static_cast<int64_t>(NsToTicks(clock_->now(), tsc_hz_)) + tsc_offset_);
}

void Cpu::ResetVolatile() {
  msrs_ = msr_defaults_;
  tsc_offset_ = -static_cast<int64_t>(NsToTicks(clock_->now(), tsc_hz_));  // the TSC restarts at reset
  interrupts_ = false;
  cr_ = {};
  cr_[0] = 0x60000010;
}

}  // namespace board
