// The processors of the board: logical processors (threads) in packages
// (sockets). Each thread has its own MSRs, CPUID answers (its APIC ids in
// leaves 1 and 0xB), control registers, interrupt flag, local APIC and a
// record of its cache operations; package-scope MSRs (thermal status of the
// package, TjMax, platform information, the uncore bus numbers) and the
// uncore's control registers (CSRs, the power-control unit's mailbox) are
// shared by the threads of one socket; the quiesce MSRs act on the whole
// system. The bridge reaches the thread that runs firmware now
// (Board::cpu()).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board/types.h"

namespace board {

class VirtualClock;

constexpr uint32_t kMsrTsc = 0x10;
constexpr uint32_t kMsrApicBase = 0x1B;
constexpr uint32_t kMsrCoreThreadCount = 0x35;
constexpr uint32_t kMsrQuiesceControl = 0x50;
constexpr uint32_t kMsrQuiesceFlush = 0x51;
constexpr uint32_t kMsrPlatformInfo = 0xCE;
constexpr uint32_t kMsrMtrrCap = 0xFE;
constexpr uint32_t kMsrMcgCap = 0x179;
constexpr uint32_t kMsrThermInterrupt = 0x19B;
constexpr uint32_t kMsrThermStatus = 0x19C;
constexpr uint32_t kMsrTemperatureTarget = 0x1A2;
constexpr uint32_t kMsrPrefetchControl = 0x1A4;
constexpr uint32_t kMsrMiscPwrMgmt = 0x1AA;
constexpr uint32_t kMsrTurboRatioLimit = 0x1AD;
constexpr uint32_t kMsrPackageThermStatus = 0x1B1;
constexpr uint32_t kMsrPackageThermInterrupt = 0x1B2;
constexpr uint32_t kMsrErrorInjectControl = 0x1E3;
constexpr uint32_t kMsrErrorInjectTrigger = 0x1E4;
constexpr uint32_t kMsrSmrrBase = 0x1F2;
constexpr uint32_t kMsrSmrrMask = 0x1F3;
constexpr uint32_t kMsrPat = 0x277;
constexpr uint32_t kMsrCpuBusNumber = 0x300;
constexpr uint32_t kMsrMc0Status = 0x401;
constexpr uint32_t kMsrX2ApicFirst = 0x800;
constexpr uint32_t kMsrX2ApicLast = 0x8FF;

constexpr uint64_t kLocalApicBase = 0xFEE00000ULL;

// How the threads are laid out.
struct CpuTopology {
  unsigned sockets = 2;
  unsigned cores_per_socket = 2;
  unsigned threads_per_core = 2;
  // APIC id bits below the socket number (0: the fewest that hold the
  // threads of one socket).
  unsigned socket_shift = 0;
  unsigned count() const { return sockets * cores_per_socket * threads_per_core; }
  unsigned shift() const;
  unsigned core_shift() const;  // bits of the thread number
};

struct CpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  bool operator==(const CpuidResult&) const = default;
};

struct CacheEvent {
  uint64_t time_ns;
  uint8_t operation;  // HOST_CACHE_WBINVD or HOST_CACHE_INVD
};

// An interprocessor interrupt sent through a local APIC's ICR.
struct IpiRecord {
  uint64_t time_ns = 0;
  unsigned from = 0;          // index of the sending thread
  uint32_t icr_low = 0;       // vector, delivery mode (bits 10:8), shorthand (bits 19:18)
  uint32_t destination = 0;   // APIC id (xAPIC: bits 63:56 of the ICR; x2APIC: 63:32)
  std::vector<unsigned> to;   // indexes of the threads it reached
  uint32_t delivery_mode() const { return (icr_low >> 8) & 7; }
};
constexpr uint32_t kIpiDeliverySmi = 2;

// An error the machine-check banks report.
struct MachineCheckRecord {
  uint64_t time_ns = 0;
  unsigned cpu = 0;
  unsigned bank = 0;
  uint64_t status = 0;
};

// A command the power-control unit's mailbox took.
struct MailboxRecord {
  uint64_t time_ns = 0;
  unsigned socket = 0;
  uint32_t command = 0;
  uint32_t data = 0;
  uint32_t answer = 0;
};

// What one package's threads share: package-scope MSRs, the uncore's CSRs
// and the power-control unit's mailbox.
class CpuPackage {
 public:
  CpuPackage(unsigned socket, const VirtualClock* clock);
  unsigned socket() const { return socket_; }

  // Package-scope MSRs.
  static bool IsPackageMsr(uint32_t index);
  std::map<uint32_t, uint64_t>& msrs() { return msrs_; }
  void PresetMsr(uint32_t index, uint64_t value);

  // Uncore CSRs by box instance and CSR address (32-bit registers; the
  // store is open: an unknown CSR reads 0 until written).
  uint32_t ReadCsr(uint8_t box, uint32_t address) const;
  void WriteCsr(uint8_t box, uint32_t address, uint32_t value);
  void PresetCsr(uint8_t box, uint32_t address, uint32_t value);
  const std::vector<LogEntry>& csr_writes() const { return csr_writes_; }

  // Power-control unit mailbox: 0 answers success. Command 0xB3 with data 1
  // triggers SoftADR (the platform goes down: `on_adr` runs); 0xB5 with data
  // 2 enables ADR on every reset.
  uint32_t Mailbox(uint32_t command, uint32_t data);
  void FailMailbox(uint32_t command, uint32_t answer) { mailbox_failures_[command] = answer; }
  const std::vector<MailboxRecord>& mailbox_log() const { return mailbox_log_; }
  bool adr_on_reset() const { return adr_on_reset_; }
  bool soft_adr_triggered() const { return soft_adr_triggered_; }
  void set_on_adr(std::function<void()> fn) { on_adr_ = std::move(fn); }

  void ResetVolatile();

 private:
  unsigned socket_;
  const VirtualClock* clock_;
  std::map<uint32_t, uint64_t> msrs_;
  std::map<uint32_t, uint64_t> msr_defaults_;
  std::map<uint64_t, uint32_t> csrs_;
  std::map<uint64_t, uint32_t> csr_defaults_;
  std::vector<LogEntry> csr_writes_;
  std::map<uint32_t, uint32_t> mailbox_failures_;
  std::vector<MailboxRecord> mailbox_log_;
  bool adr_on_reset_ = false;
  bool soft_adr_triggered_ = false;
  std::function<void()> on_adr_;
};

// The quiesce engine of the uncore (MSRs 0x50 and 0x51, system scope).
struct QuiesceState {
  bool supported = true;
  bool quiesced = false;
  uint64_t in_progress_until_ns = 0;  // bit 2 of 0x50 reads 1 until then
  uint64_t flush_until_ns = 0;        // bit 0 of 0x51 reads 1 until then
  uint64_t settle_ns = 2000;          // how long a begin or a flush takes
  std::vector<std::pair<uint64_t, uint64_t>> writes;  // (time, value) of 0x50 writes
  void Reset() {
    quiesced = false;
    in_progress_until_ns = flush_until_ns = 0;
    writes.clear();
  }
};

// The local APIC of one thread: register file (32-bit registers at 16-byte
// offsets), xAPIC at the APIC base and x2APIC through MSRs 0x800-0x8FF.
class LocalApic {
 public:
  LocalApic();
  uint32_t Read(uint32_t offset) const;
  // Writes a register; a write to the ICR's low half sends (returns true).
  bool Write(uint32_t offset, uint32_t value);
  void Reset();
  static constexpr uint32_t kId = 0x20, kVersion = 0x30, kIcrLow = 0x300, kIcrHigh = 0x310,
                            kLvtThermal = 0x330, kSpurious = 0xF0;

 private:
  std::map<uint32_t, uint32_t> regs_;
};

class Cpu {
 public:
  struct Identity {
    unsigned index = 0;
    unsigned socket = 0, core = 0, thread = 0;
    uint32_t apic_id = 0;
    const CpuTopology* topology = nullptr;
  };
  struct Shared {
    CpuPackage* package = nullptr;
    QuiesceState* quiesce = nullptr;
    // A write to the ICR sends an IPI (the board routes it).
    std::function<void(unsigned from, uint32_t icr_low, uint32_t destination)> send_ipi;
    // A machine-check bank took an error.
    std::function<void(const MachineCheckRecord&)> machine_check;
    // The thermal sensor logged an event with the LVT thermal entry unmasked.
    std::function<void(unsigned cpu, uint32_t lvt)> thermal_interrupt;
  };

  // A single thread with its own package (unit tests of the CPU alone).
  Cpu(const VirtualClock* clock, uint64_t tsc_hz);
  Cpu(const VirtualClock* clock, uint64_t tsc_hz, Identity identity, Shared shared);
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  unsigned index() const { return id_.index; }
  unsigned socket() const { return id_.socket; }
  unsigned core() const { return id_.core; }
  unsigned thread() const { return id_.thread; }
  uint32_t apic_id() const { return id_.apic_id; }
  bool is_bsp() const { return id_.index == 0; }
  CpuPackage& package() { return *shared_.package; }

  uint64_t ReadMsr(uint32_t index);
  void WriteMsr(uint32_t index, uint64_t value);
  // Presets an MSR without logging (power-on value, kept by ResetVolatile).
  void PresetMsr(uint32_t index, uint64_t value);
  bool HasMsr(uint32_t index) const;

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

  // The digital thermal sensor: the thread's (and with `package` the
  // package's) temperature in degrees Celsius; at or above TjMax the
  // critical-temperature status and its log are set. Crossing an armed
  // threshold sets its log bit.
  void SetTemperature(int celsius, bool package = false);
  unsigned tj_max() const;

  // The local APIC (xAPIC registers through the APIC base window).
  LocalApic& apic() { return apic_; }
  bool x2apic_mode() const;
  uint32_t ApicRead(uint32_t offset) const;
  void ApicWrite(uint32_t offset, uint32_t value);

  RegisterLog& msr_log() { return msr_log_; }
  RegisterLog& cr_log() { return cr_log_; }
  RegisterLog& unclaimed_msrs() { return unclaimed_; }

  void ResetVolatile();

 private:
  void Init();
  uint64_t* Slot(uint32_t index);
  uint64_t QuiesceRead(uint32_t index) const;

  const VirtualClock* clock_;
  uint64_t tsc_hz_;
  Identity id_;
  CpuTopology own_topology_;
  CpuPackage own_package_{0, nullptr};
  QuiesceState own_quiesce_;
  Shared shared_;
  int64_t tsc_offset_ = 0;
  std::map<uint32_t, uint64_t> msrs_;
  std::map<uint32_t, uint64_t> msr_defaults_;
  std::map<std::pair<uint32_t, uint32_t>, CpuidResult> cpuid_;
  bool interrupts_ = false;
  std::array<uint64_t, 5> cr_{};
  std::vector<CacheEvent> cache_events_;
  LocalApic apic_;
  RegisterLog msr_log_;
  RegisterLog cr_log_;
  RegisterLog unclaimed_{1024};
};

}  // namespace board
