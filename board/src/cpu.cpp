/*
 * Models one hardware thread of a server CPU, its local APIC and the package registers that
 * threads can share. ReadMsr and WriteMsr first handle the registers with behaviour (time stamp
 * counter, quiesce, thermal, error injection, x2APIC) and leave the rest to plain storage, in the
 * package's map for the indexes IsPackageMsr lists and in the thread's own map otherwise. Presets
 * are stored as current value and as default, and ResetVolatile copies the defaults back.
 * Interrupts, thermal events and machine checks leave through callbacks in Shared. A thread given
 * no package or quiesce state uses its own.
 */
#include "board/cpu.h"

#include <Host/HostBridge.h>

#include <cstring>

#include "board/clock.h"

namespace board {

namespace {

// Reads exactly four characters and no terminator, in host byte order; on a little-endian host
// "Genu" becomes 0x756E6547.
uint32_t Text4(const char* text) {
  uint32_t value = 0;
  std::memcpy(&value, text, 4);
  return value;
}

// Smallest number of bits that can number count items: 1 needs 0 bits, 2 needs 1, and 6 needs 3.
unsigned BitsFor(unsigned count) {
  unsigned bits = 0;
  while ((1u << bits) < count) ++bits;
  return bits;
}

constexpr unsigned kTjMax = 95;            // degrees Celsius
constexpr int kPowerOnTemperature = 45;
constexpr unsigned kMcBanks = 20;

// Thermal status registers (thread 0x19C, package 0x1B1): the odd bits
// 1-11 are sticky logs that software clears by writing 0 (a 1 leaves them);
// the rest is read-only.
constexpr uint64_t kThermLogBits = 0x0AAA;
constexpr uint64_t kThermValid = 1ULL << 31;
constexpr uint64_t kThermCritical = 1ULL << 4;
constexpr uint64_t kThermCriticalLog = 1ULL << 5;

// The readout in bits 22:16 counts degrees below the limit: 45 with a limit of 95 gives 50 (0x32),
// so 0x80320000. At or above the limit it stays 0 and the critical bit is set. The cap at 0x7F
// keeps a very low temperature from spilling into the bits above.
uint64_t ThermalStatusFor(int celsius, unsigned tj_max) {
  const int below = static_cast<int>(tj_max) - celsius;
  uint64_t value = kThermValid;
  if (below <= 0) {
    value |= kThermCritical;
  } else {
    value |= static_cast<uint64_t>(below > 0x7F ? 0x7F : below) << 16;
  }
  return value;
}

// A new reading in a status register: the current bits follow it, a
// threshold it crosses (armed in the interrupt register) logs, reaching the
// critical temperature logs.
uint64_t ApplyReading(uint64_t old_status, uint64_t reading, uint64_t interrupt) {
  // Only the sticky logs survive from the old status; current-state bits are rebuilt from the
  // reading.
  uint64_t status = (old_status & kThermLogBits) | reading;
  const unsigned old_readout = static_cast<unsigned>((old_status >> 16) & 0x7F);
  const unsigned new_readout = static_cast<unsigned>((reading >> 16) & 0x7F);
  const bool old_critical = (old_status & kThermCritical) != 0;
  const bool new_critical = (reading & kThermCritical) != 0;
  // Logs on the change to critical only, so a log that software cleared does not return while the
  // temperature stays there.
  if (new_critical && !old_critical) status |= kThermCriticalLog;
  struct Threshold {
    unsigned value_shift, enable_bit, status_bit, log_bit;
  };
  // The first threshold sits in interrupt bits 14:8 with enable bit 15, the second in bits 22:16
  // with enable bit 23.
  for (const Threshold& t : {Threshold{8, 15, 6, 7}, Threshold{16, 23, 8, 9}}) {
    if ((interrupt & (1ULL << t.enable_bit)) == 0) continue;
    const unsigned threshold = static_cast<unsigned>((interrupt >> t.value_shift) & 0x7F);
    // The readout falls as the temperature rises, so "above" means a readout at or below the
    // threshold. With threshold 10, going from readout 15 to 5 sets the status and log bits; going
    // back clears the status bit and logs again.
    const bool was_above = old_critical || old_readout <= threshold;
    const bool is_above = new_critical || new_readout <= threshold;
    if (is_above) status |= 1ULL << t.status_bit;
    if (was_above != is_above) status |= 1ULL << t.log_bit;
  }
  return status;
}

}  // namespace

// ---------------------------------------------------------------- topology

unsigned CpuTopology::core_shift() const { return BitsFor(threads_per_core); }

// A given socket_shift wins. Otherwise the thread and core bits add up: 2 threads and 6 cores give
// 1 + 3 = 4.
unsigned CpuTopology::shift() const {
  if (socket_shift != 0) return socket_shift;
  return core_shift() + BitsFor(cores_per_socket);
}

// ---------------------------------------------------------------- package

CpuPackage::CpuPackage(unsigned socket, const VirtualClock* clock) : socket_(socket), clock_(clock) {
  PresetMsr(kMsrPlatformInfo, 0x0000000000001800);   // platform info: ratio 24 (2.4 GHz)
  PresetMsr(kMsrTurboRatioLimit, 0x1C1C1C1C);         // turbo ratio 28 for 1-4 cores
  // Cpu::tj_max reads the limit back from bits 23:16.
  PresetMsr(kMsrTemperatureTarget, static_cast<uint64_t>(kTjMax) << 16);
  PresetMsr(kMsrPackageThermStatus, ThermalStatusFor(kPowerOnTemperature, kTjMax));
  PresetMsr(kMsrPackageThermInterrupt, 0);
  // Bus numbers of the socket: bits 7:0 its first I/O bus, bits 15:8 its
  // uncore bus, bit 63 valid.
  const uint64_t io_bus = socket == 0 ? 0x00 : 0x80;
  const uint64_t uncore_bus = socket == 0 ? 0xFF : 0x7F;
  // Socket 0 gets 0x800000000000FF00, any other socket 0x8000000000007F80.
  PresetMsr(kMsrCpuBusNumber, (1ULL << 63) | (uncore_bus << 8) | io_bus);
}

// This list decides where an MSR lives. Presets, reads and writes all consult it, so an index
// added here moves to the package in every path at once.
bool CpuPackage::IsPackageMsr(uint32_t index) {
  switch (index) {
    case kMsrCoreThreadCount:
    case kMsrPlatformInfo:
    case kMsrTurboRatioLimit:
    case kMsrTemperatureTarget:
    case kMsrPackageThermStatus:
    case kMsrPackageThermInterrupt:
    case kMsrCpuBusNumber:
      return true;
    default:
      return false;
  }
}

void CpuPackage::PresetMsr(uint32_t index, uint64_t value) {
  msrs_[index] = value;
  msr_defaults_[index] = value;
}

// The box number goes above the 32-bit address in the key, so equal addresses in different boxes
// stay apart. A register never written or preset reads 0.
uint32_t CpuPackage::ReadCsr(uint8_t box, uint32_t address) const {
  auto it = csrs_.find((static_cast<uint64_t>(box) << 32) | address);
  return it == csrs_.end() ? 0 : it->second;
}

void CpuPackage::WriteCsr(uint8_t box, uint32_t address, uint32_t value) {
  csrs_[(static_cast<uint64_t>(box) << 32) | address] = value;
  csr_writes_.push_back(LogEntry{clock_ != nullptr ? clock_->now() : 0, Space::kMmio,
                                 (static_cast<uint64_t>(box) << 32) | address, 4, value, false});
}

// Leaves no entry in the write log, and the value comes back after ResetVolatile.
void CpuPackage::PresetCsr(uint8_t box, uint32_t address, uint32_t value) {
  const uint64_t key = (static_cast<uint64_t>(box) << 32) | address;
  csrs_[key] = value;
  csr_defaults_[key] = value;
}

// A command listed in mailbox_failures_ returns its configured answer; if that is nonzero, the
// command is recorded but has no effect.
uint32_t CpuPackage::Mailbox(uint32_t command, uint32_t data) {
  uint32_t answer = 0;
  auto failure = mailbox_failures_.find(command);
  if (failure != mailbox_failures_.end()) answer = failure->second;
  mailbox_log_.push_back(MailboxRecord{clock_ != nullptr ? clock_->now() : 0, socket_, command, data, answer});
  if (answer != 0) return answer;
  if (command == 0xB5 && data == 2) adr_on_reset_ = true;
  if (command == 0xB3 && data == 1) {
    // The flag is set and the command logged before the callback runs, so the callback can see
    // both.
    soft_adr_triggered_ = true;
    if (on_adr_) on_adr_();
  }
  return 0;
}

// The configured mailbox failures and the on_adr_ callback are not touched and stay in force.
void CpuPackage::ResetVolatile() {
  msrs_ = msr_defaults_;
  csrs_ = csr_defaults_;
  csr_writes_.clear();
  mailbox_log_.clear();
  soft_adr_triggered_ = false;
  // ADR on reset is armed until the next power-up programs it again.
  adr_on_reset_ = false;
}

// ---------------------------------------------------------------- local APIC

LocalApic::LocalApic() { Reset(); }

void LocalApic::Reset() {
  // Registers not set again below read as 0.
  regs_.clear();
  regs_[kVersion] = 0x00060015;  // version 0x15, six LVT entries
  regs_[kSpurious] = 0xFF;
  for (uint32_t lvt : {0x2F0u, 0x320u, 0x330u, 0x340u, 0x350u, 0x360u, 0x370u}) regs_[lvt] = 0x00010000;  // masked
}

// Registers sit 16 bytes apart, so the mask drops the low four bits: 0x304 reads the register at
// 0x300.
uint32_t LocalApic::Read(uint32_t offset) const {
  auto it = regs_.find(offset & 0xFF0);
  return it == regs_.end() ? 0 : it->second;
}

// Returns true only for the low half of the interrupt command register, the write that sends. The
// caller then delivers the interrupt, so the high half with the destination must be written first.
bool LocalApic::Write(uint32_t offset, uint32_t value) {
  offset &= 0xFF0;
  if (offset == kId || offset == kVersion) return false;  // read-only here
  // Clearing the bit lets software that polls for delivery go on at once.
  if (offset == kIcrLow) value &= ~(1u << 12);             // delivery status: idle at once
  regs_[offset] = value;
  return offset == kIcrLow;
}

// ---------------------------------------------------------------- thread

Cpu::Cpu(const VirtualClock* clock, uint64_t tsc_hz) : clock_(clock), tsc_hz_(tsc_hz), own_package_(0, clock) {
  own_topology_ = CpuTopology{1, 1, 1, 0};
  // The pointers set here refer to members of this same object, so a Cpu built this way must stay
  // at its address.
  id_.topology = &own_topology_;
  shared_.package = &own_package_;
  shared_.quiesce = &own_quiesce_;
  Init();
}

Cpu::Cpu(const VirtualClock* clock, uint64_t tsc_hz, Identity identity, Shared shared)
    : clock_(clock), tsc_hz_(tsc_hz), id_(identity), own_package_(0, clock), shared_(std::move(shared)) {
  if (id_.topology == nullptr) {
    own_topology_ = CpuTopology{1, 1, 1, 0};
    id_.topology = &own_topology_;
  }
  if (shared_.package == nullptr) shared_.package = &own_package_;
  if (shared_.quiesce == nullptr) shared_.quiesce = &own_quiesce_;
  // Init reads the topology and presets package registers, so it has to run after the fallbacks
  // are in place.
  Init();
}

void Cpu::Init() {
  const CpuTopology& t = *id_.topology;
  const uint32_t per_package = t.cores_per_socket * t.threads_per_core;
  // A two-socket server part: family 6, model 0x3F, stepping 2.
  cpuid_[{0, 0}] = CpuidResult{0x0F, Text4("Genu"), Text4("ntel"), Text4("ineI")};
  // Leaf 1: EBX bits 31:24 the initial APIC id, 23:16 logical processors
  // per package, CLFLUSH line 8 x 8 bytes.
  cpuid_[{1, 0}] = CpuidResult{0x000306F2, ((id_.apic_id & 0xFF) << 24) | ((per_package & 0xFF) << 16) | 0x0800,
                               0x7FFEFBFF, 0xBFEBFBFF};
  // Leaf 6: digital thermal sensor, turbo, ARAT, PLN, ECMD and package
  // thermal management; hardware coordination feedback.
  cpuid_[{6, 0}] = CpuidResult{0x00000077, 0x00000002, 0x00000009, 0};
  // Leaf 0xB: the x2APIC topology. Sub-leaf 0 the thread level, 1 the core
  // level (EAX: shift to the next level), 2 invalid; EDX the x2APIC id.
  cpuid_[{0xB, 0}] = CpuidResult{t.core_shift(), t.threads_per_core, 0x0100, id_.apic_id};
  // With 2 threads per core and 6 cores, sub-leaf 0 reports shift 1 and 2 threads, and sub-leaf 1
  // shift 4 and 12 threads.
  cpuid_[{0xB, 1}] = CpuidResult{t.shift(), per_package, 0x0201, id_.apic_id};
  cpuid_[{0xB, 2}] = CpuidResult{0, 0, 0x0002, id_.apic_id};
  cpuid_[{0x80000000, 0}] = CpuidResult{0x80000008, 0, 0, 0};
  cpuid_[{0x80000001, 0}] = CpuidResult{0, 0, 0x00000021, 0x2C100800};
  cpuid_[{0x80000008, 0}] = CpuidResult{0x0000302E, 0, 0, 0};
  // Power-on MSR values the firmware reads back.
  PresetMsr(kMsrApicBase, kLocalApicBase | 0x800 | (is_bsp() ? 0x100 : 0));  // enabled; BSP flag on thread 0
  PresetMsr(0x2FF, 0);                  // MTRR default type
  PresetMsr(kMsrMtrrCap, 0x0000000000000D0A);  // 10 variable, fixed, WC, SMRR (bit 11)
  // Twenty registers form the 10 base and mask pairs announced by the low byte (0x0A) of the
  // capability value; change both together.
  for (uint32_t i = 0; i < 20; ++i) PresetMsr(0x200 + i, 0);  // variable MTRRs
  for (uint32_t index : {0x250u, 0x258u, 0x259u, 0x268u, 0x269u, 0x26Au, 0x26Bu, 0x26Cu, 0x26Du, 0x26Eu, 0x26Fu}) {
    PresetMsr(index, 0);
  }
  PresetMsr(kMsrPat, 0x0007040600070406ULL);
  PresetMsr(kMsrPrefetchControl, 0);
  PresetMsr(kMsrMiscPwrMgmt, 0);
  PresetMsr(kMsrThermInterrupt, 0);
  PresetMsr(kMsrThermStatus, ThermalStatusFor(kPowerOnTemperature, kTjMax));
  PresetMsr(kMsrErrorInjectControl, 0);
  PresetMsr(kMsrSmrrBase, 0);
  PresetMsr(kMsrSmrrMask, 0);
  // The low byte is the bank count, 20 = 0x14, and must agree with the loop below, which creates
  // four registers per bank.
  PresetMsr(kMsrMcgCap, 0x0000000001000C00ULL | kMcBanks);
  for (uint32_t bank = 0; bank < kMcBanks; ++bank) {
    for (uint32_t reg = 0; reg < 4; ++reg) PresetMsr(0x400 + 4 * bank + reg, 0);
  }
  // The first thread set up in a package fills this in, and later threads leave it alone. With 6
  // cores and 12 threads the value is 0x6000C.
  if (shared_.package->msrs().count(kMsrCoreThreadCount) == 0) {
    shared_.package->PresetMsr(kMsrCoreThreadCount, (static_cast<uint64_t>(t.cores_per_socket) << 16) | per_package);
  }
  apic_.Reset();
  cr_[0] = 0x60000010;  // CD, NW, ET after reset
}

// Presetting a package register through one thread changes the value and default for every thread
// that shares the package.
void Cpu::PresetMsr(uint32_t index, uint64_t value) {
  if (CpuPackage::IsPackageMsr(index)) {
    shared_.package->PresetMsr(index, value);
    return;
  }
  msrs_[index] = value;
  msr_defaults_[index] = value;
}

bool Cpu::HasMsr(uint32_t index) const {
  // These are computed on access and have no storage slot, so the maps cannot answer for them.
  if (index == kMsrTsc || index == kMsrQuiesceControl || index == kMsrQuiesceFlush) return true;
  if (index >= kMsrX2ApicFirst && index <= kMsrX2ApicLast) return x2apic_mode();
  if (CpuPackage::IsPackageMsr(index)) return shared_.package->msrs().count(index) != 0;
  return msrs_.count(index) != 0;
}

// Looks the index up without creating it; null means that the register does not exist.
uint64_t* Cpu::Slot(uint32_t index) {
  auto& map = CpuPackage::IsPackageMsr(index) ? shared_.package->msrs() : msrs_;
  auto it = map.find(index);
  return it == map.end() ? nullptr : &it->second;
}

// State is derived from the time on each read, so no event needs scheduling: bit 7 is support, bit
// 0 quiesced, and bit 2 stays set until the settle time has passed.
uint64_t Cpu::QuiesceRead(uint32_t index) const {
  const QuiesceState& q = *shared_.quiesce;
  const uint64_t now = clock_->now();
  if (index == kMsrQuiesceControl) {
    uint64_t value = q.supported ? 0x80 : 0;
    if (q.quiesced) value |= 1;
    if (now < q.in_progress_until_ns) value |= 4;
    return value;
  }
  return now < q.flush_until_ns ? 1 : 0;
}

bool Cpu::x2apic_mode() const {
  auto it = msrs_.find(kMsrApicBase);
  // Both the enable bit 11 and the extended bit 10 must be set.
  return it != msrs_.end() && (it->second & 0xC00) == 0xC00;
}

uint32_t Cpu::ApicRead(uint32_t offset) const {
  offset &= 0xFF0;
  // The ID comes from the thread's identity, not from APIC storage. In x2APIC mode it is the full
  // 32-bit number; otherwise its low 8 bits stand in bits 31:24, so ID 0x12 reads 0x12000000.
  if (offset == LocalApic::kId) return x2apic_mode() ? id_.apic_id : (id_.apic_id & 0xFF) << 24;
  return apic_.Read(offset);
}

void Cpu::ApicWrite(uint32_t offset, uint32_t value) {
  if (!apic_.Write(offset, value)) return;
  const uint32_t high = apic_.Read(LocalApic::kIcrHigh);
  // The destination fills the whole high half in x2APIC mode, but only its top byte otherwise.
  const uint32_t destination = x2apic_mode() ? high : high >> 24;
  if (shared_.send_ipi) shared_.send_ipi(id_.index, value, destination);
}

uint64_t Cpu::ReadMsr(uint32_t index) {
  if (index == kMsrTsc) return ReadTsc();
  if (index == kMsrQuiesceControl || index == kMsrQuiesceFlush) return QuiesceRead(index);
  if (index >= kMsrX2ApicFirst && index <= kMsrX2ApicLast && x2apic_mode()) {
    // Each MSR step is one 16-byte register step, so the MSR 0x30 above the first maps to offset
    // 0x300.
    const uint32_t offset = (index - kMsrX2ApicFirst) << 4;
    // In x2APIC mode the interrupt command is one 64-bit register, so both halves are joined.
    if (offset == LocalApic::kIcrLow) {
      return (static_cast<uint64_t>(apic_.Read(LocalApic::kIcrHigh)) << 32) | apic_.Read(LocalApic::kIcrLow);
    }
    return ApicRead(offset);
  }
  if (uint64_t* slot = Slot(index)) return *slot;
  // An unknown MSR reads 0 and is logged; no fault is raised.
  unclaimed_.Add(LogEntry{clock_->now(), Space::kMsr, index, 8, 0, true});
  return 0;
}

void Cpu::WriteMsr(uint32_t index, uint64_t value) {
  // Logged before anything else, so writes that are ignored below show up too.
  msr_log_.Add(LogEntry{clock_->now(), Space::kMsr, index, 8, value, false});
  const uint64_t now = clock_->now();
  switch (index) {
    case kMsrTsc:
      // Keeps the difference from the clock's ticks, so the counter reads this value now and runs
      // on from it. A value below the tick count wraps to a negative offset.
      tsc_offset_ = static_cast<int64_t>(value - NsToTicks(now, tsc_hz_));
      return;
    case kMsrQuiesceControl: {
      QuiesceState& q = *shared_.quiesce;
      // Recorded even when quiesce is not supported, so attempts can be seen.
      q.writes.emplace_back(now, value);
      if (!q.supported) return;
      // The low two bits select the request: 1 enters, 2 leaves, 0 and 3 change nothing.
      if ((value & 3) == 1) {
        q.quiesced = true;
        q.in_progress_until_ns = now + q.settle_ns;
      } else if ((value & 3) == 2) {
        q.quiesced = false;
        q.in_progress_until_ns = 0;
      }
      return;
    }
    case kMsrQuiesceFlush:
      if ((value & 1) != 0) shared_.quiesce->flush_until_ns = now + shared_.quiesce->settle_ns;
      return;
    case kMsrThermStatus:
    case kMsrPackageThermStatus: {
      // Logs clear where software writes 0; nothing else is writable.
      uint64_t* slot = Slot(index);
      // ANDing means that a written 1 keeps a log but cannot set one: with logs 0x0A, writing 0x08
      // leaves 0x08.
      if (slot != nullptr) *slot &= ~kThermLogBits | (value & kThermLogBits);
      return;
    }
    case kMsrTemperatureTarget:
    case kMsrCoreThreadCount:
    case kMsrPlatformInfo:
    case kMsrCpuBusNumber:
      return;  // read-only
    case kMsrErrorInjectTrigger: {
      msrs_[index] = value;
      // A trigger the injection control enables makes bank 0 report: value
      // 1 a corrected error, value 2 an uncorrected one.
      const uint64_t enabled = msrs_[kMsrErrorInjectControl] & 3;
      const uint64_t kind = value & 3;
      // The control register must enable the same kind: control 1 with trigger 2 shares no bit, so
      // nothing is reported.
      if (kind == 0 || (enabled & kind) == 0) return;
      uint64_t status = (1ULL << 63) | (1ULL << 60) | 0x0005;  // VAL, EN, internal error code
      if (kind == 2) status |= (1ULL << 61) | (1ULL << 57);     // UC, PCC
      // Stored before the callback runs, so a handler reading bank 0 finds the error.
      msrs_[kMsrMc0Status] = status;
      if (shared_.machine_check) shared_.machine_check(MachineCheckRecord{now, id_.index, 0, status});
      return;
    }
    default:
      break;
  }
  if (index >= kMsrX2ApicFirst && index <= kMsrX2ApicLast && x2apic_mode()) {
    const uint32_t offset = (index - kMsrX2ApicFirst) << 4;
    if (offset == LocalApic::kIcrLow) {
      // The high half must be stored first: writing the low half sends the interrupt, and
      // ApicWrite takes the destination from the high half.
      apic_.Write(LocalApic::kIcrHigh, static_cast<uint32_t>(value >> 32));
    }
    ApicWrite(offset, static_cast<uint32_t>(value));
    return;
  }
  if (CpuPackage::IsPackageMsr(index)) {
    shared_.package->msrs()[index] = value;
    return;
  }
  // An unknown MSR comes into being here, so later reads return the value and are no longer logged
  // as unclaimed.
  msrs_[index] = value;
}

// A missing sub-leaf falls back to sub-leaf 0, except for leaf 0xB, where repeating the thread
// level would mislead software that walks the levels; it gets an invalid level with its own
// sub-leaf number. An unknown leaf gives a default result.
CpuidResult Cpu::Cpuid(uint32_t leaf, uint32_t subleaf) const {
  auto it = cpuid_.find({leaf, subleaf});
  if (it == cpuid_.end() && leaf != 0xB) it = cpuid_.find({leaf, 0});
  if (it == cpuid_.end() && leaf == 0xB) return CpuidResult{0, 0, subleaf & 0xFF, id_.apic_id};
  return it == cpuid_.end() ? CpuidResult{} : it->second;
}

void Cpu::SetCpuid(uint32_t leaf, uint32_t subleaf, CpuidResult result) { cpuid_[{leaf, subleaf}] = result; }

uint64_t Cpu::ReadCr(uint8_t number) const { return number < cr_.size() ? cr_[number] : 0; }

void Cpu::WriteCr(uint8_t number, uint64_t value) {
  // Writes to registers beyond the array are logged but not stored, and those registers read 0.
  cr_log_.Add(LogEntry{clock_->now(), Space::kMsr, number, 8, value, false});
  if (number < cr_.size()) cr_[number] = value;
}

void Cpu::CacheOperation(uint8_t operation) { cache_events_.push_back(CacheEvent{clock_->now(), operation}); }

uint64_t Cpu::ReadTsc() const {
  return static_cast<uint64_t>(static_cast<int64_t>(NsToTicks(clock_->now(), tsc_hz_)) + tsc_offset_);
}

// Follows the register rather than the constant, so a preset limit changes later readings.
unsigned Cpu::tj_max() const {
  auto it = shared_.package->msrs().find(kMsrTemperatureTarget);
  return it == shared_.package->msrs().end() ? kTjMax : static_cast<unsigned>((it->second >> 16) & 0xFF);
}

// Puts a new reading in the thread's or the package's status register. A missing interrupt
// register counts as no threshold enabled.
void Cpu::SetTemperature(int celsius, bool package) {
  const uint64_t reading = ThermalStatusFor(celsius, tj_max());
  const uint32_t status_msr = package ? kMsrPackageThermStatus : kMsrThermStatus;
  const uint32_t interrupt_msr = package ? kMsrPackageThermInterrupt : kMsrThermInterrupt;
  uint64_t* status = Slot(status_msr);
  uint64_t* interrupt = Slot(interrupt_msr);
  if (status == nullptr) return;
  const uint64_t before = *status;
  *status = ApplyReading(before, reading, interrupt != nullptr ? *interrupt : 0);
  // A new log entry interrupts through the thread's LVT thermal entry.
  const bool logged = ((*status & ~before) & kThermLogBits) != 0;
  const uint32_t lvt = apic_.Read(LocalApic::kLvtThermal);
  // Bit 16 of the entry masks the interrupt. Only a log bit that was clear before counts, so a log
  // left uncleared does not interrupt again.
  if (logged && (lvt & 0x10000) == 0 && shared_.thermal_interrupt) shared_.thermal_interrupt(id_.index, lvt);
}

// The MSR write log, unclaimed log, control register log and cache events are kept across the
// reset.
void Cpu::ResetVolatile() {
  msrs_ = msr_defaults_;
  tsc_offset_ = -static_cast<int64_t>(NsToTicks(clock_->now(), tsc_hz_));  // the TSC restarts at reset
  interrupts_ = false;
  cr_ = {};
  cr_[0] = 0x60000010;
  apic_.Reset();
  // State passed in from outside may serve other threads, so only the thread's own fallback
  // objects are reset here; whoever supplied shared state has to reset it.
  if (shared_.package == &own_package_) own_package_.ResetVolatile();
  if (shared_.quiesce == &own_quiesce_) own_quiesce_.Reset();
}

}  // namespace board
