// Processor state reached through the bridge: MSRs, CPUID, the interrupt
// flag, CR0/CR3/CR4, cache operations (recorded) and the TSC.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "board/types.h"

namespace board {

class VirtualClock;

constexpr uint32_t kMsrTsc = 0x10;

struct CpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  bool operator==(const CpuidResult&) const = default;
};

struct CacheEvent {
  uint64_t time_ns;
  uint8_t operation;  // HOST_CACHE_WBINVD or HOST_CACHE_INVD
};

class Cpu {
 public:
  Cpu(const VirtualClock* clock, uint64_t tsc_hz);

  uint64_t ReadMsr(uint32_t index);
  void WriteMsr(uint32_t index, uint64_t value);
  // Presets an MSR without logging (power-on value, kept by ResetVolatile).
  void PresetMsr(uint32_t index, uint64_t value);
  bool HasMsr(uint32_t index) const { return msrs_.count(index) != 0 || index == kMsrTsc; }

  CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) const;
  void SetCpuid(uint32_t leaf, uint32_t subleaf, CpuidResult result);

  bool interrupts_enabled() const { return interrupts_; }
  void set_interrupts_enabled(bool enabled) { interrupts_ = enabled; }

  uint64_t ReadCr(uint8_t number) const;  // 0, 3 or 4
  void WriteCr(uint8_t number, uint64_t value);

  void CacheOperation(uint8_t operation);
  const std::vector<CacheEvent>& cache_events() const { return cache_events_; }

  uint64_t ReadTsc() const;
  uint64_t tsc_hz() const { return tsc_hz_; }

  RegisterLog& msr_log() { return msr_log_; }
  RegisterLog& cr_log() { return cr_log_; }
  RegisterLog& unclaimed_msrs() { return unclaimed_; }

  void ResetVolatile();

 private:
  const VirtualClock* clock_;
  uint64_t tsc_hz_;
  int64_t tsc_offset_ = 0;
  std::map<uint32_t, uint64_t> msrs_;
  std::map<uint32_t, uint64_t> msr_defaults_;
  std::map<std::pair<uint32_t, uint32_t>, CpuidResult> cpuid_;
  bool interrupts_ = false;
  std::array<uint64_t, 5> cr_{};
  std::vector<CacheEvent> cache_events_;
  RegisterLog msr_log_;
  RegisterLog cr_log_;
  RegisterLog unclaimed_{1024};
};

}  // namespace board
