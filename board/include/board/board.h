// The board: memory map, buses, clock, processor and devices of one
// simulated machine, and the runner that executes firmware phases on it.
//
// Firmware reaches the board through the HOST_BRIDGE of host_bridge.h,
// whose members act on the current board (Board::Current()). A board makes
// itself current when it is created and no other board is; RunPhase makes
// its board current for the duration of the phase.
#pragma once

#include <Host/HostBridge.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/allocator.h"
#include "board/bus.h"
#include "board/clock.h"
#include "board/cpu.h"
#include "board/devices/cmos.h"
#include "board/devices/fpga.h"
#include "board/devices/ioapic.h"
#include "board/devices/lpc.h"
#include "board/devices/me.h"
#include "board/devices/misc.h"
#include "board/devices/pci_topology.h"
#include "board/devices/pch_smi.h"
#include "board/devices/pm.h"
#include "board/devices/smbus.h"
#include "board/devices/smbus_devices.h"
#include "board/devices/timers.h"
#include "board/devices/uart.h"
#include "board/devices/vtd.h"
#include "board/memory_map.h"
#include "board/smi.h"
#include "board/types.h"

namespace board {

struct BoardConfig {
  int variant = 1;                              // board variant, 1 or 2
  uint64_t ram_size = 1ULL << 30;               // physical RAM from address 0
  uint64_t smram_size = 8ULL << 20;             // TSEG at the top of RAM
  uint64_t flash_window_size = 16ULL << 20;     // default all-0xFF window
  uint64_t read_quantum_ns = 1000;              // virtual time per device read
  uint64_t poll_limit = 1000000;                // tripwire: identical reads in a row
  uint64_t phase_time_limit_ns = 3600 * 1000000000ULL;  // virtual time a phase may take; 0: no limit
  uint64_t tsc_hz = 2400000000ULL;
  int64_t rtc_epoch = 1767225600;               // 2026-01-01 00:00:00 UTC at time 0
  uint16_t pm_base = 0x400;                     // PMBASE preset in LPC 0x40
  uint16_t gpio_base = 0x500;                   // GPIOBASE preset in LPC 0x48
  uint16_t lpc_device_id = 0;                   // 0: 0x8C54 (variant 1) / 0x8C56 (variant 2)
  uint8_t lpc_revision_id = 0x05;               // LPC revision id (configuration offset 0x08)
  uint32_t smi_en_at_reset = kSmiEnGlobal | kSmiEnEos | kSmiEnApmc | kSmiEnTco;
  bool tco_running_at_reset = false;            // the TCO timer starts halted
  size_t log_capacity = 4096;                   // per device write log
  bool echo_debug = false;                      // copy DebugWrite text to stderr
  bool guard_smram = false;                     // seam refuses closed SMRAM outside SMM
  MeConfig me{};                                // the server ME and its HECI functions
  CpuTopology cpus{};                           // sockets, cores, threads (8 threads by default)
  uint64_t spin_limit = 100000;                 // tripwire: pauses in a row with no state change
};

// Where a running processor may hand over to another one that runs
// firmware in SMM at the same time.
enum class HandOverPoint : uint8_t { kPause, kStall, kPoll };

// The SMM core's processor switch: while several processors run firmware in
// an SMI, the board offers it every pause, stall and repeated poll.
class ProcessorSwitch {
 public:
  virtual ~ProcessorSwitch() = default;
  virtual void HandOver(HandOverPoint point) = 0;
};

struct PhaseOutcome {
  enum class Kind : uint8_t { kCompleted, kReset, kHang, kFault };
  Kind kind = Kind::kCompleted;
  ResetKind reset = ResetKind::kNone;  // for kReset
  std::string message;                 // cause of a reset, report of a hang or fault
  bool completed() const { return kind == Kind::kCompleted; }
  bool is_reset() const { return kind == Kind::kReset; }
};

const char* OutcomeKindName(PhaseOutcome::Kind kind);

struct ResetRecord {
  uint64_t time_ns;
  ResetKind kind;
  std::string cause;
};

struct PhaseOptions {
  // Apply Board::Reset(kind) when the phase ends in a reset or power-off.
  bool apply_reset = true;
};

class Board {
 public:
  explicit Board(const BoardConfig& config = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The board the bridge talks to. Current() stops the process with a
  // message when there is none.
  static Board& Current();
  static Board* CurrentOrNull();
  void MakeCurrent();

  // The bridge table (members act on the current board).
  const HOST_BRIDGE* host_bridge() const;

  const BoardConfig& config() const { return config_; }
  int variant() const { return config_.variant; }

  // ---- components ----
  MemoryMap& memory() { return *memory_; }
  PageAllocator& allocator() { return *allocator_; }        // RAM outside SMRAM
  PageAllocator& smram_allocator() { return *smram_allocator_; }  // SMRAM only
  VirtualClock& clock() { return clock_; }
  BusContext& bus_context() { return bus_ctx_; }
  IoBus& io() { return *io_; }
  MmioBus& mmio() { return *mmio_; }
  PciBus& pci() { return *pci_; }
  // The processor running firmware now (the BSP outside SMIs), one thread
  // by index, the package of a socket.
  Cpu& cpu() { return *cpus_[current_cpu_]; }
  Cpu& cpu(size_t index) { return *cpus_.at(index); }
  size_t cpu_count() const { return cpus_.size(); }
  size_t current_cpu() const { return current_cpu_; }
  void set_current_cpu(size_t index) { current_cpu_ = index < cpus_.size() ? index : 0; }
  CpuPackage& package(size_t socket) { return *packages_.at(socket); }
  size_t socket_count() const { return packages_.size(); }
  QuiesceState& quiesce() { return quiesce_; }
  // Index of the thread with an APIC id, or -1.
  int CpuByApicId(uint32_t apic_id) const;
  const std::vector<IpiRecord>& ipis() const { return ipis_; }
  const std::vector<MachineCheckRecord>& machine_checks() const { return machine_checks_; }
  CmosRtc& cmos() { return *cmos_; }
  Uart16550& uart() { return *uart_; }
  PmBlock& pm() { return *pm_; }
  TcoBlock& tco() { return *tco_; }
  LpcBridge& lpc() { return *lpc_; }
  Rcba& rcba() { return *rcba_; }
  ChassisFpga& fpga() { return *fpga_; }
  ManagementEngine& me() { return *me_; }
  SmbusHost& smbus() { return *smbus_; }
  Pit8254& pit() { return *pit_; }
  Hpet& hpet() { return *hpet_; }
  // Where the HPET window is decoded now (HPTC), 0 while it is off.
  uint64_t hpet_base() const { return mapped_hpet_; }
  // The PCH I/O APIC (placed by OIC) and the IIO one of each socket.
  IoApic& pch_ioapic() { return *pch_ioapic_; }
  uint64_t pch_ioapic_base() const { return mapped_ioapic_; }
  IoApic& socket_ioapic(size_t socket) { return *socket_ioapics_.at(socket); }
  // The VT-d units: engine 0 at the socket's VtdBar, engine 1 at +0x1000.
  VtdUnit& vtd(size_t socket, unsigned engine = 0) { return *vtd_units_.at(2 * socket + (engine ? 1 : 0)); }
  PostCodePort& post_codes() { return *post_; }
  // Port 0x46E (TCO_WDCNT while PMBASE is 0x400): survives resets.
  uint8_t marker_46e() const { return tco_->marker(); }
  void set_marker_46e(uint8_t value) { tco_->set_marker(value); }
  ApmPorts& apm() { return *apm_; }
  ResetControlPort& reset_control() { return *cf9_; }
  GpioBlock& gpio() { return *gpio_; }
  IoTrapUnit& io_trap() { return *io_trap_; }
  // The PCI Express tree of this variant (functions beyond the LPC, SMBus
  // and HECI ones) and the per-socket SMRAM control bytes.
  PciTopology& pci_topology() { return *topology_; }
  // The low-power PCH series (LPC device ids 0x9C41-0x9C47): its GPIO block
  // carries a configuration dword pair per pin from GPIOBASE + 0x100.
  bool low_power_pch() const { return config_.lpc_device_id >= 0x9C41 && config_.lpc_device_id <= 0x9C47; }
  // A GPI asserted (the GPIO block calls it): routing and the SMI or SCI.
  void GpiAsserted(unsigned gpi);
  // Drives a GPIO input pin (tests, device models wired to a GPI).
  void SetGpiInput(unsigned gpi, bool level) { gpio_->SetInput(gpi, level); }
  // Log of accesses nothing claimed (reads float to all-ones).
  RegisterLog& unclaimed() { return bus_ctx_.unclaimed; }

  // ---- register access (the same paths the bridge takes) ----
  uint64_t IoRead(uint16_t port, unsigned width);
  void IoWrite(uint16_t port, unsigned width, uint64_t value);
  uint64_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint64_t value);
  uint64_t PciRead(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t reg, unsigned width);
  void PciWrite(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t reg, unsigned width, uint64_t value);
  void* PhysicalToPointer(uint64_t address, uint64_t length) { return memory_->PhysicalToPointer(address, length); }
  uint64_t PointerToPhysical(const void* pointer) { return memory_->PointerToPhysical(pointer); }

  // ---- time ----
  uint64_t now_ns() const { return clock_.now(); }
  // Advances the clock (a stall); device events fire on the way.
  void AdvanceTime(uint64_t ns);
  // What every device read costs in virtual time.
  void ReadQuantum();

  // ---- SMIs ----
  void SetSmiSink(SmiSink sink) { smi_sink_ = std::move(sink); }
  bool has_smi_sink() const { return static_cast<bool>(smi_sink_); }
  bool in_smm() const { return in_smm_; }
  // Marks code as running in SMM for its lifetime (SMI delivery uses it;
  // the SMM core may too, for its own set-up work in SMRAM).
  class SmmScope {
   public:
    explicit SmmScope(Board* board);
    ~SmmScope();
    SmmScope(const SmmScope&) = delete;
    SmmScope& operator=(const SmmScope&) = delete;

   private:
    Board* board_;
    bool was_;
  };
  // Hands an SMI to the sink; an SMI raised while one is being handled is
  // held and delivered after it. Counts SMIs even with no sink registered.
  void DeliverSmi(SmiEvent event);
  // What a device does: sets `status_bit` in SMI_STS and, when GBL_SMI_EN
  // and `enable_bit` are set in SMI_EN, clears EOS and delivers the SMI.
  void RaiseSmi(uint32_t status_bit, uint32_t enable_bit, SmiEvent event);
  // Software SMI through the APM port with registers (bridge member).
  void SmiWithRegisters(uint16_t port, uint8_t command, HOST_SMI_REGISTERS* registers);
  HOST_SMI_REGISTERS* pending_smi_registers() const { return smi_registers_; }
  uint64_t smi_count() const { return smi_count_; }
  // Test injection: an SMI of any source, delivered now.
  void InjectSmi(SmiSource source, uint8_t command = 0);

  // ---- several processors ----
  // The SMM core installs its switch while processors besides the one that
  // took the SMI run firmware (nullptr: none).
  void SetProcessorSwitch(ProcessorSwitch* processor_switch) { switch_ = processor_switch; }
  ProcessorSwitch* processor_switch() const { return switch_; }
  // A hand-over point of the running processor (the bridge's stall, a
  // repeated poll); nothing happens without a switch.
  void HandOver(HandOverPoint point) {
    if (switch_ != nullptr) switch_->HandOver(point);
  }
  // The Pause member of the bridge (CpuPause, spin-lock retries): takes a
  // pending reset, stops a spin that sees no state change for `spin_limit`
  // pauses as a hang, and is a hand-over point.
  void Pause();
  uint64_t state_epoch() const { return state_epoch_; }

  // ---- events a test can inject ----
  void PressPowerButton() { pm_->PressPowerButton(); }
  // Holding the button: the board powers off (throws ResetUnwind).
  [[noreturn]] void PowerButtonOverride();
  void ExpireTcoNow() { tco_->ExpireNow(); }

  // ---- resets ----
  // Stops the running phase now: throws ResetUnwind.
  [[noreturn]] void ResetNow(ResetKind kind, const std::string& cause);
  // Records a reset request without unwinding; the next DeadLoop unwinds.
  void RequestReset(ResetKind kind, const std::string& cause);
  ResetKind pending_reset() const { return pending_reset_; }
  // Applies a reset: volatile state goes back to power-on values; flash,
  // CMOS, FPGA registers and port 0x46E are kept.
  void Reset(ResetKind kind);
  const std::vector<ResetRecord>& reset_history() const { return reset_history_; }
  // Models kept outside the board (flash part, TPM, ...) learn of every
  // Reset here, after the board's own devices went back to power-on state.
  void AddResetObserver(std::function<void(ResetKind)> observer) { reset_observers_.push_back(std::move(observer)); }

  // DeadLoop member: unwinds a pending reset, otherwise stops as a hang.
  [[noreturn]] void DeadLoop(const char* where);
  // Stops the run with a fault report.
  [[noreturn]] void Fault(const std::string& message);

  // Runs `fn` as a firmware phase on this board.
  template <typename F>
  PhaseOutcome RunPhase(F&& fn, PhaseOptions options = {}) {
    PhaseScope scope(this);
    try {
      fn();
      return PhaseOutcome{};
    } catch (const ResetUnwind& reset) {
      return FinishReset(reset, options);
    } catch (const BoardStop& stop) {
      return FinishStop(stop);
    }
  }
  bool in_phase() const { return phase_depth_ > 0; }

  // ---- hang tripwire ----
  // Counts reads of one register that return the same value with no write
  // in between. `poll_limit` such reads with no stall either (no clock
  // progress beyond the read quantum), or ten times as many with stalls,
  // stop the run with a report naming the register.
  void NoteRead(Space space, uint64_t address, unsigned width, uint64_t value);
  // Any state change (writes, stalls) resets every streak.
  void NoteStateChange() { ++state_epoch_; }

  // ---- debug output ----
  void DebugWrite(const char* text, size_t length);
  const std::string& debug_output() const { return debug_; }
  void ClearDebugOutput() { debug_.clear(); }

  // Re-maps the PM/TCO/GPIO blocks, the FPGA window and the RCBA block after
  // the LPC registers that place them change (called by the LPC model).
  void RemapLpcDecodes();

 private:
  class PhaseScope {
   public:
    explicit PhaseScope(Board* board);
    ~PhaseScope();

   private:
    Board* board_;
    Board* previous_;
  };
  PhaseOutcome FinishReset(const ResetUnwind& reset, const PhaseOptions& options);
  PhaseOutcome FinishStop(const BoardStop& stop);
  void CheckWidth(unsigned width, bool allow8, const char* what, uint64_t address);
  void CreateProcessors();
  // Traps of an I/O access (I/O trap unit, legacy keyboard trap).
  void TrapIo(uint16_t port, unsigned width, bool write, uint64_t value);
  void SendIpi(unsigned from, uint32_t icr_low, uint32_t destination);
  void CheckPhaseTime();

  BoardConfig config_;
  VirtualClock clock_;
  BusContext bus_ctx_;
  std::unique_ptr<MemoryMap> memory_;
  std::unique_ptr<PageAllocator> allocator_;
  std::unique_ptr<PageAllocator> smram_allocator_;
  std::unique_ptr<IoBus> io_;
  std::unique_ptr<MmioBus> mmio_;
  std::unique_ptr<PciBus> pci_;
  std::vector<std::unique_ptr<CpuPackage>> packages_;
  std::vector<std::unique_ptr<Cpu>> cpus_;
  QuiesceState quiesce_;
  size_t current_cpu_ = 0;
  ProcessorSwitch* switch_ = nullptr;
  std::vector<IpiRecord> ipis_;
  std::vector<MachineCheckRecord> machine_checks_;
  std::unique_ptr<Target> apic_window_;
  uint64_t pause_streak_ = 0;
  uint64_t pause_epoch_ = 0;
  std::unique_ptr<CmosRtc> cmos_;
  std::unique_ptr<Uart16550> uart_;
  std::unique_ptr<PmBlock> pm_;
  std::unique_ptr<TcoBlock> tco_;
  std::unique_ptr<LpcBridge> lpc_;
  std::unique_ptr<Rcba> rcba_;
  std::unique_ptr<ChassisFpga> fpga_;
  std::unique_ptr<ManagementEngine> me_;
  std::unique_ptr<SmbusHost> smbus_;
  std::unique_ptr<Pit8254> pit_;
  std::unique_ptr<Hpet> hpet_;
  std::unique_ptr<IoApic> pch_ioapic_;
  std::vector<std::unique_ptr<IoApic>> socket_ioapics_;
  std::vector<std::unique_ptr<VtdUnit>> vtd_units_;
  std::unique_ptr<PostCodePort> post_;
  std::unique_ptr<ApmPorts> apm_;
  std::unique_ptr<ResetControlPort> cf9_;
  std::unique_ptr<GpioBlock> gpio_;
  std::unique_ptr<IoTrapUnit> io_trap_;
  std::unique_ptr<PciTopology> topology_;
  std::unique_ptr<Target> config_ports_;

  // Current decode of the LPC-placed blocks.
  uint16_t mapped_pm_base_ = 0;
  uint16_t mapped_gpio_base_ = 0;
  uint64_t mapped_rcba_ = 0;
  bool mapped_fpga_ = false;
  uint64_t mapped_hpet_ = 0;
  uint64_t mapped_ioapic_ = 0;

  SmiSink smi_sink_;
  bool in_smm_ = false;
  std::vector<SmiEvent> held_smis_;
  HOST_SMI_REGISTERS* smi_registers_ = nullptr;
  uint64_t smi_count_ = 0;

  ResetKind pending_reset_ = ResetKind::kNone;
  std::string pending_cause_;
  std::vector<ResetRecord> reset_history_;
  std::vector<std::function<void(ResetKind)>> reset_observers_;
  int phase_depth_ = 0;
  uint64_t phase_start_ns_ = 0;

  struct Streak {
    uint64_t key = UINT64_MAX;
    uint64_t value = 0;
    uint64_t count = 0;        // same value, no write in between
    uint64_t tight = 0;        // ... and no stall in between either
    uint64_t epoch = 0;
    uint64_t stall_epoch = 0;
    uint64_t stamp = 0;        // LRU
  };
  std::array<Streak, 8> streaks_{};
  uint64_t streak_stamp_ = 0;
  uint64_t state_epoch_ = 1;
  uint64_t stall_epoch_ = 1;

  std::string debug_;
};

}  // namespace board
