/*
 * Wires a simulated machine together on one virtual clock: memory, buses, chipset devices and
 * processors. Accesses enter through the Io, Mmio and Pci read and write methods, are checked for
 * width and passed to a bus; reads also feed NoteRead, which ends endless polling. SMIs gather in
 * DeliverSmi, which runs one handler at a time and holds back those that arrive meanwhile. Resets,
 * hangs and faults leave as exceptions, and FinishReset and FinishStop turn them into a
 * PhaseOutcome. Devices must exist before RemapLpcDecodes maps them, and Reset restores their
 * registers before it maps them again.
 */
#include "board/board.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace board {

namespace {

// The board that Current returns. The first board built takes the place, PhaseScope swaps it for
// the length of a phase, and the destructor clears it if it still points to the dying board.
Board* g_current = nullptr;

// Width 2 gives 0xFFFF. Width 8 is handled apart because shifting a 64-bit value by 64 bits is
// undefined.
uint64_t WidthMask(unsigned width) { return width >= 8 ? ~0ULL : ((1ULL << (width * 8)) - 1); }

constexpr size_t kDebugOutputLimit = 64u << 20;

// Ports 0xCF8-0xCFF: a dword at 0xCF8 is the PCI address latch, the byte at
// 0xCF9 is the reset control register, 0xCFC-0xCFF the PCI data window.
class ConfigPorts : public Target {
 public:
  ConfigPorts(Target* pci, Target* reset) : pci_(pci), reset_(reset) {}
  // A dword at offset 0 and everything from offset 4 up go to PCI whole. Other accesses are split
  // into bytes, so a word read at offset 0 takes its low byte from PCI and its high byte from the
  // reset register.
  uint64_t Read(uint64_t offset, unsigned width) override {
    if (offset >= 4 || (offset == 0 && width == 4)) return pci_->Read(offset, width);
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      const uint64_t at = offset + i;
      const uint64_t byte = at == 1 ? reset_->Read(0, 1) : pci_->Read(at, 1);
      value |= (byte & 0xFF) << (8 * i);
    }
    return value;
  }
  void Write(uint64_t offset, unsigned width, uint64_t value) override {
    if (offset >= 4 || (offset == 0 && width == 4)) {
      pci_->Write(offset, width, value);
      return;
    }
    // Bytes go out in ascending order, so the PCI byte at offset 0 is written before a reset value
    // at offset 1 takes effect.
    for (unsigned i = 0; i < width; ++i) {
      const uint64_t at = offset + i;
      const uint64_t byte = (value >> (8 * i)) & 0xFF;
      if (at == 1) {
        reset_->Write(0, 1, byte);
      } else {
        pci_->Write(at, 1, byte);
      }
    }
  }

 private:
  Target* pci_;
  Target* reset_;
};

// The local APIC window at the APIC base: each thread sees its own APIC.
class ApicWindow : public Target {
 public:
  explicit ApicWindow(Board* board) : board_(board) {}
  // Registers sit 16 bytes apart, so the low four bits are dropped to find the register and the
  // byte position is then shifted out. A 2-byte read at offset 0x22 returns bits 16-31 of register
  // 0x20.
  uint64_t Read(uint64_t offset, unsigned width) override {
    const uint32_t value = board_->cpu().ApicRead(static_cast<uint32_t>(offset & ~0xFULL));
    return (value >> (8 * (offset & 3))) & WidthMask(width);
  }
  void Write(uint64_t offset, unsigned width, uint64_t value) override {
    // Reads may be narrow, but writes may not. Fault throws, so a refused write does not reach the
    // APIC.
    if (width != 4 || (offset & 0xF) != 0) {
      board_->Fault("local APIC access at offset " + Hex(offset) + " with width " + std::to_string(width) +
                    ": its registers take aligned 32-bit accesses");
    }
    board_->cpu().ApicWrite(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
  }

 private:
  Board* board_;
};

}  // namespace

const char* OutcomeKindName(PhaseOutcome::Kind kind) {
  switch (kind) {
    case PhaseOutcome::Kind::kCompleted: return "completed";
    case PhaseOutcome::Kind::kReset: return "reset";
    case PhaseOutcome::Kind::kHang: return "hang";
    case PhaseOutcome::Kind::kFault: return "fault";
  }
  return "?";
}

// Builds the parts in dependency order: memory before the allocators that split it, buses before
// devices, and the processor packages before the per-socket units that are counted from them.
// Parts keep pointers to members of this object or to the board itself, so it must stay at one
// address.
Board::Board(const BoardConfig& config) : config_(config) {
  if (config_.variant != 1 && config_.variant != 2) throw std::invalid_argument("board variant must be 1 or 2");
  if (config_.lpc_device_id == 0) config_.lpc_device_id = config_.variant == 1 ? 0x8C54 : 0x8C56;
  bus_ctx_.clock = &clock_;

  // SMRAM takes the top of RAM: with 2 GiB of RAM and 8 MiB of SMRAM it starts at 0x7F800000.
  memory_ = std::make_unique<MemoryMap>(config_.ram_size, config_.ram_size - config_.smram_size, config_.smram_size);
  memory_->AttachFlash(std::make_shared<FilledFlashProvider>(config_.flash_window_size, 0xFF));
  memory_->set_smram_guard(config_.guard_smram);
  // The two allocators cover separate stretches, so ordinary allocations cannot land in SMRAM.
  // PageAllocator throws if either stretch is empty or not page aligned, which limits the RAM and
  // SMRAM sizes a configuration may use.
  const uint64_t low = kLegacySegmentEnd;
  allocator_ = std::make_unique<PageAllocator>(low, memory_->smram_base() - low, memory_->ram() + low);
  smram_allocator_ = std::make_unique<PageAllocator>(memory_->smram_base(), memory_->smram_size(),
                                                     memory_->ram() + memory_->smram_base());

  io_ = std::make_unique<IoBus>(&bus_ctx_);
  mmio_ = std::make_unique<MmioBus>(&bus_ctx_);
  pci_ = std::make_unique<PciBus>(&bus_ctx_);
  memory_->AttachMmio(mmio_.get());
  CreateProcessors();

  cmos_ = std::make_unique<CmosRtc>(*this, config_.rtc_epoch);
  uart_ = std::make_unique<Uart16550>(&bus_ctx_);
  pm_ = std::make_unique<PmBlock>(*this);
  tco_ = std::make_unique<TcoBlock>(*this, config_.tco_running_at_reset);
  lpc_ = std::make_unique<LpcBridge>(*this, config_.lpc_device_id, config_.lpc_revision_id, config_.pm_base);
  rcba_ = std::make_unique<Rcba>(*this);
  fpga_ = std::make_unique<ChassisFpga>(&bus_ctx_);
  pit_ = std::make_unique<Pit8254>(&bus_ctx_);
  hpet_ = std::make_unique<Hpet>(&bus_ctx_);
  pch_ioapic_ = std::make_unique<IoApic>("PCH I/O APIC", ioapic::kPchBase, &bus_ctx_);
  for (size_t socket = 0; socket < packages_.size(); ++socket) {
    const unsigned s = static_cast<unsigned>(socket);
    socket_ioapics_.push_back(
        std::make_unique<IoApic>("IIO I/O APIC " + std::to_string(s), ioapic::SocketBase(s), &bus_ctx_));
    mmio_->Map(ioapic::SocketBase(s), ioapic::kWindowSize, socket_ioapics_.back().get(),
               "IIO I/O APIC " + std::to_string(s));
    // Both VT-d engines of a socket get their own unit and window, the second one kSecondEngine
    // bytes above the first.
    for (unsigned engine = 0; engine < 2; ++engine) {
      const uint64_t bar = vtd::SocketBar(s) + engine * vtd::kSecondEngine;
      const std::string name = "VT-d " + std::to_string(s) + (engine ? " (second engine)" : "");
      vtd_units_.push_back(std::make_unique<VtdUnit>(name, bar, memory_.get(), &bus_ctx_));
      mmio_->Map(bar, vtd::kUnitSize, vtd_units_.back().get(), name);
    }
  }
  post_ = std::make_unique<PostCodePort>(&bus_ctx_);
  apm_ = std::make_unique<ApmPorts>(*this);
  cf9_ = std::make_unique<ResetControlPort>(*this);
  gpio_ = std::make_unique<GpioBlock>(*this);
  io_trap_ = std::make_unique<IoTrapUnit>(*this);
  rcba_->AttachSubrange(pchsmi::kRcbaIoTrap, pchsmi::kIoTrapSize, io_trap_.get());
  // These presets must come before RemapLpcDecodes below, which asks the bridge for the GPIO base.
  lpc_->Preset(lpc::kGpioBase, 4, static_cast<uint64_t>(config_.gpio_base) | 1);
  lpc_->Preset(lpc::kGpioCntl, 1, 0x10);

  for (RegisterLog* log : {&cmos_->log(), &uart_->log(), &pm_->log(), &tco_->log(), &lpc_->log(), &rcba_->log(),
                           &pit_->log(), &hpet_->log(), &apm_->log(), &cf9_->log(), &gpio_->log(),
                           &pch_ioapic_->log()}) {
    log->set_capacity(config_.log_capacity);
  }
  for (auto& unit : socket_ioapics_) unit->log().set_capacity(config_.log_capacity);
  for (auto& unit : vtd_units_) unit->log().set_capacity(config_.log_capacity);
  for (auto& cpu : cpus_) {
    cpu->msr_log().set_capacity(config_.log_capacity);
    cpu->cr_log().set_capacity(config_.log_capacity);
  }
  // The FPGA log holds at least 65536 entries, even when the configured capacity is smaller.
  fpga_->log().set_capacity(config_.log_capacity < 65536 ? 65536 : config_.log_capacity);

  // Fixed decodes.
  static_assert(sizeof(ConfigPorts) > 0);
  config_ports_ = std::make_unique<ConfigPorts>(pci_->io_ports(), cf9_.get());
  io_->Map(0xCF8, 8, config_ports_.get());
  io_->Map(CmosRtc::kPortIndex, 4, cmos_.get());
  io_->Map(Uart16550::kBasePort, 8, uart_.get());
  io_->Map(0x40, 4, pit_->counters());
  io_->Map(0x61, 1, pit_->port61());
  io_->Map(PostCodePort::kPort, 1, post_.get());
  io_->Map(ApmPorts::kControlPort, 2, apm_.get());
  mmio_->Map(PciBus::kEcamBase, PciBus::kEcamSize, pci_->ecam(), "PCI Express configuration (ECAM)");
  apic_window_ = std::make_unique<ApicWindow>(this);
  mmio_->Map(kLocalApicBase, 0x1000, apic_window_.get(), "local APIC");
  pci_->Add(lpc_.get());
  // The first mapping of the movable windows. It hands raw device pointers to the buses, so the
  // PM, TCO, GPIO, RCBA, FPGA, HPET and I/O APIC objects must exist by now.
  RemapLpcDecodes();
  me_ = std::make_unique<ManagementEngine>(*this, config_.me);
  smbus_ = std::make_unique<SmbusHost>(*this);
  pci_->Add(smbus_.get());
  topology_ = std::make_unique<PciTopology>(*this, config_.variant, static_cast<unsigned>(packages_.size()));
  // These devices are created after the capacity loop above and so get their log size here.
  for (RegisterLog* log : {&me_->heci1().log(), &me_->heci2().log(), &smbus_->log()}) {
    log->set_capacity(config_.log_capacity);
  }

  // A second board does not displace the first; MakeCurrent or a PhaseScope does that.
  if (g_current == nullptr) g_current = this;
}

// Needs memory_ for the SMRR values. Packages are made in a loop of their own so that the threads
// can point to them.
void Board::CreateProcessors() {
  const CpuTopology& t = config_.cpus;
  if (t.sockets == 0 || t.cores_per_socket == 0 || t.threads_per_core == 0 || t.count() > 256) {
    throw std::invalid_argument("processor topology must have 1 to 256 threads");
  }
  for (unsigned socket = 0; socket < t.sockets; ++socket) {
    packages_.push_back(std::make_unique<CpuPackage>(socket, &clock_));
    // The reset is only requested here. It takes effect when a processor next reaches Pause or
    // DeadLoop.
    packages_.back()->set_on_adr([this] {
      RequestReset(ResetKind::kPowerLoss, "SoftADR: the power-control unit put memory in self-refresh");
    });
  }
  // SMRR as the silicon code leaves it: TSEG, write-back, valid.
  const uint64_t smrr_base = memory_->smram_base() | 6;
  // The mask formula needs an SMRAM size that is a power of two. For 8 MiB the address part, cut
  // to 46 bits, is 0x3FFFFF800000, and the valid bit makes it 0x3FFFFF800800.
  const uint64_t smrr_mask = (~(memory_->smram_size() - 1) & ((1ULL << 46) - 1) & ~0xFFFULL) | 0x800;
  // Threads in socket order, the two threads of a core side by side.
  for (unsigned socket = 0; socket < t.sockets; ++socket) {
    for (unsigned core = 0; core < t.cores_per_socket; ++core) {
      for (unsigned thread = 0; thread < t.threads_per_core; ++thread) {
        Cpu::Identity id;
        id.index = static_cast<unsigned>(cpus_.size());
        id.socket = socket;
        id.core = core;
        id.thread = thread;
        // The index is dense but the APIC id may have gaps, as each field has its own bit
        // position. With shift() 5 and core_shift() 1, socket 1, core 3, thread 1 gets 32 + 6 + 1
        // = 39.
        id.apic_id = (socket << t.shift()) | (core << t.core_shift()) | thread;
        id.topology = &config_.cpus;
        Cpu::Shared shared;
        shared.package = packages_[socket].get();
        shared.quiesce = &quiesce_;
        shared.send_ipi = [this](unsigned from, uint32_t icr, uint32_t destination) { SendIpi(from, icr, destination); };
        shared.machine_check = [this](const MachineCheckRecord& record) { machine_checks_.push_back(record); };
        shared.thermal_interrupt = [this](unsigned cpu, uint32_t lvt) {
          // Bits 8-10 of the LVT entry hold the delivery mode. Entries with a mode other than SMI
          // are dropped.
          if (((lvt >> 8) & 7) != kIpiDeliverySmi) return;
          SmiEvent event;
          event.source = SmiSource::kThermal;
          event.detail = cpu;
          DeliverSmi(event);
        };
        cpus_.push_back(std::make_unique<Cpu>(&clock_, config_.tsc_hz, id, std::move(shared)));
        cpus_.back()->PresetMsr(kMsrSmrrBase, smrr_base);
        cpus_.back()->PresetMsr(kMsrSmrrMask, smrr_mask);
      }
    }
  }
}

// Returns the processor index, or -1 if no thread has this id. The two numbers can differ, so an
// APIC id must not be used as an index.
int Board::CpuByApicId(uint32_t apic_id) const {
  for (const auto& cpu : cpus_) {
    if (cpu->apic_id() == apic_id) return static_cast<int>(cpu->index());
  }
  return -1;
}

// Works out the receivers from the shorthand in bits 18-19 and logs the IPI, even when nobody
// receives it. An icr_low of 0x000C0000 gives shorthand 3, everyone but the sender. Of the
// delivery modes, SMI alone has a further effect here.
void Board::SendIpi(unsigned from, uint32_t icr_low, uint32_t destination) {
  IpiRecord record;
  record.time_ns = clock_.now();
  record.from = from;
  record.icr_low = icr_low;
  record.destination = destination;
  switch ((icr_low >> 18) & 3) {
    case 0: {  // the destination field (physical mode)
      const bool broadcast = destination == 0xFF || destination == 0xFFFFFFFF;
      for (const auto& cpu : cpus_) {
        if (broadcast || cpu->apic_id() == destination) record.to.push_back(cpu->index());
      }
      break;
    }
    case 1: record.to.push_back(from); break;  // self
    case 2:                                      // all including self
      for (const auto& cpu : cpus_) record.to.push_back(cpu->index());
      break;
    case 3:                                      // all excluding self
      for (const auto& cpu : cpus_) {
        if (cpu->index() != from) record.to.push_back(cpu->index());
      }
      break;
  }
  // The record goes in before the SMI is delivered, so IPIs sent by the handler follow it in the
  // list.
  ipis_.push_back(record);
  NoteStateChange();
  // An SMI IPI brings the processors it reaches into SMM: one SMI of the
  // system (the SMM core's monarch handles it).
  if (record.delivery_mode() == kIpiDeliverySmi && !record.to.empty()) {
    SmiEvent event;
    event.source = SmiSource::kIpi;
    event.detail = icr_low;
    DeliverSmi(event);
  }
}

// Called from spin loops. A pending reset is taken first, then the spin limit is tested, and after
// that another processor may get its turn.
void Board::Pause() {
  if (pending_reset_ != ResetKind::kNone) {
    const ResetKind kind = pending_reset_;
    const std::string cause = pending_cause_ + " (taken at a pause of processor " + std::to_string(current_cpu_) + ")";
    // The request is cleared before the throw, so the same reset is not taken twice.
    pending_reset_ = ResetKind::kNone;
    pending_cause_.clear();
    throw ResetUnwind(kind, cause);
  }
  // A state change since the last pause means that progress was made, so the count starts over.
  if (pause_epoch_ != state_epoch_) {
    pause_epoch_ = state_epoch_;
    pause_streak_ = 0;
  }
  // A limit of 0 turns the tripwire off. With a limit of 3, the third pause in a row without a
  // state change throws. NoteRead also sets the streak to zero, so this catches spins that read no
  // register.
  if (config_.spin_limit != 0 && ++pause_streak_ >= config_.spin_limit) {
    const uint64_t count = pause_streak_;
    pause_streak_ = 0;
    throw BoardStop(BoardStop::Reason::kHang,
                    "spin tripwire: processor " + std::to_string(current_cpu_) + " (APIC id " +
                        std::to_string(cpu().apic_id()) + ") paused " + std::to_string(count) +
                        " times with no state change by any processor" +
                        (in_smm_ ? " in SMM" : "") + "; virtual time " + std::to_string(clock_.now()) + " ns");
  }
  HandOver(HandOverPoint::kPause);
}

Board::~Board() {
  if (g_current == this) g_current = nullptr;
}

// Aborts instead of throwing when there is no board. Callers that can cope with none use
// CurrentOrNull.
Board& Board::Current() {
  if (g_current == nullptr) {
    std::fprintf(stderr, "board: the host bridge was called with no current board\n");
    std::abort();
  }
  return *g_current;
}

Board* Board::CurrentOrNull() { return g_current; }

void Board::MakeCurrent() { g_current = this; }

// Scopes may nest. The outermost one sets the start time, so inner phases use up the time limit of
// the outer one.
Board::PhaseScope::PhaseScope(Board* board) : board_(board), previous_(g_current) {
  g_current = board;
  if (board_->phase_depth_++ == 0) board_->phase_start_ns_ = board_->clock_.now();
}

Board::PhaseScope::~PhaseScope() {
  --board_->phase_depth_;
  // If no board was current before, this one stays current after the phase.
  g_current = previous_ != nullptr ? previous_ : board_;
}

// ---------------------------------------------------------------- decodes

void Board::RemapLpcDecodes() {
  // Compares each base address in the bridge and RCBA registers with the one mapped last and moves
  // just the windows that changed, so repeated calls cost little. A base of 0 leaves the PM, GPIO
  // and RCBA windows unmapped.
  try {
    const uint16_t pm_base = lpc_->pm_base();
    if (pm_base != mapped_pm_base_) {
      // One Unmap over kDecodeSize stands against the three Map calls below, so that size must
      // span the PM, TCO and second GPE windows.
      if (mapped_pm_base_ != 0) io_->Unmap(mapped_pm_base_, pm::kDecodeSize);
      if (pm_base != 0) {
        io_->Map(pm_base, pm::kBlockSize, pm_.get());
        io_->Map(static_cast<uint16_t>(pm_base + tco::kOffset), tco::kBlockSize, tco_.get());
        io_->Map(static_cast<uint16_t>(pm_base + pm::kGpe0Series2), pm::kGpe0Series2Size, pm_->series2_gpe_window());
        pm_->set_log_base(pm_base);
        tco_->set_log_base(pm_base + tco::kOffset);
      }
      mapped_pm_base_ = pm_base;
    }
    const uint16_t gpio_base = lpc_->gpio_base();
    if (gpio_base != mapped_gpio_base_) {
      // The window length depends on the chipset kind, and Unmap must get the same length that Map
      // got.
      const uint16_t window = low_power_pch() ? pchsmi::kGpioWindowLowPower : pchsmi::kGpioWindow;
      if (mapped_gpio_base_ != 0) io_->Unmap(mapped_gpio_base_, window);
      if (gpio_base != 0) {
        io_->Map(gpio_base, window, gpio_.get());
        gpio_->set_log_base(gpio_base);
      }
      mapped_gpio_base_ = gpio_base;
    }
    const uint64_t rcba = lpc_->rcba_base();
    if (rcba != mapped_rcba_) {
      if (mapped_rcba_ != 0) mmio_->Unmap(mapped_rcba_);
      if (rcba != 0) {
        mmio_->Map(rcba, lpc::kRcbaSize, rcba_.get(), "RCBA");
        rcba_->set_log_base(rcba);
      }
      mapped_rcba_ = rcba;
    }
    // This window has a fixed address, so an open or closed flag is tracked instead of a base.
    const bool fpga_open = lpc_->fpga_window_open();
    if (fpga_open != mapped_fpga_) {
      if (fpga_open) {
        mmio_->Map(lpc::kFpgaWindowBase, lpc::kFpgaWindowSize, fpga_.get(), "chassis FPGA window");
      } else {
        mmio_->Unmap(lpc::kFpgaWindowBase);
      }
      mapped_fpga_ = fpga_open;
    }
    const uint8_t hptc = static_cast<uint8_t>(rcba_->Peek(kRcbaHptc, 1));
    // The select field moves the HPET in 4 KiB steps: a select of 2 gives kHpetBase + 0x2000. Zero
    // stands for a disabled timer.
    const uint64_t hpet = (hptc & kHptcEnable) ? kHpetBase + 0x1000ULL * (hptc & kHptcSelect) : 0;
    if (hpet != mapped_hpet_) {
      if (mapped_hpet_ != 0) mmio_->Unmap(mapped_hpet_);
      // Recorded before Map so that, if Map throws, a later call does not unmap a window that is
      // already gone.
      mapped_hpet_ = 0;
      if (hpet != 0) {
        mmio_->Map(hpet, kHpetSize, hpet_.get(), "HPET");
        hpet_->set_log_base(hpet);
      }
      mapped_hpet_ = hpet;
    }
    // There is no disabled state here, so Map needs no test for zero. A register value of 3 puts
    // the window at kPchBase + 0x3000.
    const uint64_t apic = ioapic::kPchBase + 0x1000ULL * (rcba_->Peek(ioapic::kRcbaOic, 1) & 0xFF);
    if (apic != mapped_ioapic_) {
      if (mapped_ioapic_ != 0) mmio_->Unmap(mapped_ioapic_);
      mapped_ioapic_ = 0;
      mmio_->Map(apic, ioapic::kWindowSize, pch_ioapic_.get(), "PCH I/O APIC");
      pch_ioapic_->set_log_base(apic);
      mapped_ioapic_ = apic;
    }
  } catch (const std::logic_error& error) {
    // A std::logic_error from the calls above, such as one raised for overlapping windows, becomes
    // a fault of the running phase.
    Fault(std::string("LPC decode conflict: ") + error.what());
  }
}

// ---------------------------------------------------------------- accesses

void Board::CheckWidth(unsigned width, bool allow8, const char* what, uint64_t address) {
  // MMIO callers alone pass allow8; port and configuration accesses stop at 4 bytes. Other widths
  // end in a fault that names the address.
  if (width == 1 || width == 2 || width == 4 || (allow8 && width == 8)) return;
  Fault(std::string(what) + " at " + Hex(address) + " with width " + std::to_string(width));
}

// Looks for traps on a port access and may run an SMI handler before it returns. Wide accesses
// count if they touch a trapped port: four bytes at 0x62 reach 0x64, while one byte at 0x61
// touches neither keyboard port.
void Board::TrapIo(uint16_t port, unsigned width, bool write, uint64_t value) {
  if (io_trap_->armed()) io_trap_->Check(port, width, write, value);
  // The legacy keyboard/mouse trap: ports 0x60 and 0x64.
  if ((port > 0x64 || port + width <= 0x60) || (port + width <= 0x64 && port > 0x60)) return;
  const uint32_t trap = static_cast<uint32_t>(lpc_->Peek(pchsmi::kLpcKbTrap, 4));
  if ((trap & 0xF) == 0) return;
  const bool is64 = port <= 0x64 && port + width > 0x64;
  // The enable bits run 0x60 read, 0x60 write, 0x64 read, 0x64 write, and each status bit sits
  // eight places higher. A write to 0x64 gives bit 3, so it needs enable 0x008 and sets status
  // 0x800.
  const unsigned bit = (is64 ? 2 : 0) + (write ? 1 : 0);
  if ((trap & (1u << bit)) == 0) return;
  // The status is stored before RaiseSmi so that the handler finds it.
  lpc_->Poke(pchsmi::kLpcKbTrap, 4, trap | (1u << (8 + bit)));
  SmiEvent event;
  event.source = SmiSource::kDevice;
  event.detail = pchsmi::kDetailKbTrap | (1u << (8 + bit));
  event.port = port;
  event.io_width = static_cast<uint8_t>(width);
  event.io_write = write;
  event.io_data = static_cast<uint32_t>(value);
  RaiseSmi(pchsmi::kSmiStsLegacyUsb, pchsmi::kSmiEnLegacyUsb, event);
}

void Board::GpiAsserted(unsigned gpi) {
  if (gpi >= 16) return;  // only GPIs 0-15 have a route
  // The route register has two bits for each GPI, so GPI 5 is read from bits 10-11. Route 1 means
  // SMI and route 2 SCI; the others do nothing here.
  const uint32_t route = static_cast<uint32_t>(lpc_->Peek(pchsmi::kLpcGpiRout, 4) >> (2 * gpi)) & 3;
  if (route == 2) {  // SCI: the GPI's general-purpose event
    pm_->Poke(pm::kGpe0Sts, 4, pm_->Peek(pm::kGpe0Sts, 4) | (1ULL << (16 + gpi)));
    return;
  }
  if (route != 1) return;
  // The status bit is latched even if the GPI's SMI is disabled, so code that polls can still see
  // it.
  pm_->Poke(pchsmi::kAltGpSmiSts, 2, pm_->Peek(pchsmi::kAltGpSmiSts, 2) | (1u << gpi));
  if ((pm_->Peek(pchsmi::kAltGpSmiEn, 2) & (1u << gpi)) == 0) return;
  SmiEvent event;
  event.source = SmiSource::kDevice;
  event.detail = pchsmi::kDetailGpi | gpi;
  // The GPI's own enable has been tested above, so the global enable is passed as the source
  // enable and RaiseSmi adds no further condition.
  RaiseSmi(pchsmi::kSmiStsGpi, kSmiEnGlobal, event);
}

// The trap comes before the device is read, so an SMI handler can affect the value that is
// returned. The clock moves before the read as well, so a loop that polls a timer makes progress.
// NoteRead may throw instead of letting the value through.
uint64_t Board::IoRead(uint16_t port, unsigned width) {
  CheckWidth(width, false, "I/O read", port);
  TrapIo(port, width, false, 0);
  ReadQuantum();
  const uint64_t value = io_->Read(port, width);
  NoteRead(Space::kIo, port, width, value);
  return value;
}

// Unlike a read, a write reaches the device before its trap is taken, so the handler sees its
// effect. Bits beyond the width are cut: 0x1234 with width 1 writes 0x34.
void Board::IoWrite(uint16_t port, unsigned width, uint64_t value) {
  CheckWidth(width, false, "I/O write", port);
  NoteStateChange();
  io_->Write(port, width, value & WidthMask(width));
  TrapIo(port, width, true, value & WidthMask(width));
}

// Devices come first, then RAM. An address that neither claims reads as ones, 0xFFFF for width 2,
// and is logged as unclaimed.
uint64_t Board::MmioRead(uint64_t address, unsigned width) {
  CheckWidth(width, true, "MMIO read", address);
  ReadQuantum();
  uint64_t value = 0;
  if (!mmio_->Read(address, width, &value)) {
    if (memory_->IsRam(address, width)) {
      std::memcpy(&value, memory_->PhysicalToPointer(address, width), width);
    } else {
      value = WidthMask(width);
      bus_ctx_.unclaimed.Add(LogEntry{clock_.now(), Space::kMmio, address, static_cast<uint8_t>(width), value, true});
    }
  }
  NoteRead(Space::kMmio, address, width, value);
  return value;
}

void Board::MmioWrite(uint64_t address, unsigned width, uint64_t value) {
  CheckWidth(width, true, "MMIO write", address);
  NoteStateChange();
  value &= WidthMask(width);
  if (mmio_->Write(address, width, value)) return;
  switch (memory_->Classify(address)) {
    case RegionKind::kRam:
      // Classify looks at the first address alone, while IsRam takes the full width. A write that
      // begins in RAM but does not fit there is logged as unclaimed instead of being copied.
      if (memory_->IsRam(address, width)) {
        std::memcpy(memory_->PhysicalToPointer(address, width), &value, width);
        return;
      }
      break;
    case RegionKind::kFlash:
      // Fault throws, so control does not fall into the next case.
      Fault("stray write of " + Hex(value) + " (width " + std::to_string(width) + ") to the flash window at " +
            Hex(address) + ": flash is written through the SPI controller");
    default:
      break;
  }
  bus_ctx_.unclaimed.Add(LogEntry{clock_.now(), Space::kMmio, address, static_cast<uint8_t>(width), value, false});
}

uint64_t Board::PciRead(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t reg, unsigned width) {
  CheckWidth(width, false, "PCI read", reg);
  ReadQuantum();
  const uint64_t value = pci_->Read(bus, dev, fn, reg, width);
  // The function number goes above the 12 register bits, so equal registers of different functions
  // keep separate poll streaks.
  NoteRead(Space::kPci, (static_cast<uint64_t>(PciBdf(bus, dev, fn)) << 12) | reg, width, value);
  return value;
}

void Board::PciWrite(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t reg, unsigned width, uint64_t value) {
  CheckWidth(width, false, "PCI write", reg);
  NoteStateChange();
  pci_->Write(bus, dev, fn, reg, width, value);
}

// ---------------------------------------------------------------- time

void Board::AdvanceTime(uint64_t ns) {
  // Marks a deliberate stall. NoteRead uses this count to tell a polling loop that waits between
  // reads from one that does not.
  ++stall_epoch_;
  clock_.Advance(ns);
  CheckPhaseTime();
}

// Charges a read with a little virtual time. It leaves stall_epoch_ alone, so NoteRead does not
// take this time for a stall.
void Board::ReadQuantum() {
  clock_.Advance(config_.read_quantum_ns);
  CheckPhaseTime();
}

// A limit of 0 turns the check off, and outside a phase it does nothing. The time is counted from
// the start of the outermost PhaseScope.
void Board::CheckPhaseTime() {
  if (config_.phase_time_limit_ns != 0 && phase_depth_ > 0 &&
      clock_.now() - phase_start_ns_ > config_.phase_time_limit_ns) {
    throw BoardStop(BoardStop::Reason::kHang, "virtual time limit of the phase exceeded (" +
                                                  std::to_string(config_.phase_time_limit_ns) + " ns)");
  }
}

// ---------------------------------------------------------------- tripwire

void Board::NoteRead(Space space, uint64_t address, unsigned width, uint64_t value) {
  // Packs space, address and width into one key, with the width in the low four bits. The same
  // register read with another width therefore has its own streak.
  const uint64_t key = (static_cast<uint64_t>(space) << 60) ^ (address << 4) ^ width;
  Streak* slot = nullptr;
  Streak* oldest = &streaks_[0];
  // Finds the streak for this key and, on the way, the slot used longest ago, which is reused when
  // there is no match. Several slots let a loop that reads registers in turn still be caught.
  for (Streak& streak : streaks_) {
    if (streak.key == key) {
      slot = &streak;
      break;
    }
    if (streak.stamp < oldest->stamp) oldest = &streak;
  }
  if (slot == nullptr) {
    slot = oldest;
    slot->key = key;
    slot->count = 0;
  }
  slot->stamp = ++streak_stamp_;
  pause_streak_ = 0;  // a spin that reads a register is the poll tripwire's
  // A read continues the streak if the value is the same and no state change was noted in between.
  // The field count holds the whole streak, and tight the part since the last stall.
  if (slot->count != 0 && slot->value == value && slot->epoch == state_epoch_) {
    ++slot->count;
    if (slot->stall_epoch == stall_epoch_) {
      ++slot->tight;
    } else {
      slot->tight = 1;
      slot->stall_epoch = stall_epoch_;
    }
  } else {
    slot->value = value;
    slot->count = 1;
    slot->tight = 1;
    slot->epoch = state_epoch_;
    slot->stall_epoch = stall_epoch_;
  }
  const uint64_t limit = config_.poll_limit;
  // Loops that stall get ten times the patience. With a limit of 1000, a loop without stalls stops
  // at its 1000th equal read, while one that stalls before each read stops at its 10000th.
  if (limit != 0 && (slot->tight >= limit || slot->count >= limit * 10)) {
    const char* where = space == Space::kIo     ? "I/O port "
                        : space == Space::kMmio ? "MMIO "
                        : space == Space::kMsr  ? "MSR "
                                                : "PCI register ";
    std::string name;
    if (space == Space::kMmio) name = mmio_->RangeName(address);
    throw BoardStop(BoardStop::Reason::kHang,
                    "hang tripwire: " + std::string(where) + Hex(address) + (name.empty() ? "" : " (" + name + ")") +
                        " width " + std::to_string(width) + " read " + std::to_string(slot->count) +
                        " times in a row with value " + Hex(value) +
                        (slot->tight >= limit ? " and no clock progress beyond the read quantum"
                                              : " with only stalls in between") +
                        ", no state change; virtual time " + std::to_string(clock_.now()) + " ns");
  }
  // A repeated read is a poll: another processor may take over.
  if (slot->count >= 2 && switch_ != nullptr) switch_->HandOver(HandOverPoint::kPoll);
}

// ---------------------------------------------------------------- SMIs

void Board::DeliverSmi(SmiEvent event) {
  // Counts held SMIs and those without a sink too, so the number can exceed the handler runs.
  ++smi_count_;
  if (!smi_sink_) return;
  // A handler is running, so the event waits in the queue and the caller goes on at once. The
  // outer call delivers it after the handler returns.
  if (in_smm_) {
    held_smis_.push_back(event);
    return;
  }
  {
    // The inner block ends SMM before the queue is looked at, so each held SMI enters SMM afresh.
    SmmScope scope(this);
    smi_sink_(event);
  }
  // Handlers may add to the queue while it drains. For this reason the event is copied and removed
  // before the handler runs, and the queue is tested again each time.
  while (!held_smis_.empty()) {
    SmiEvent next = held_smis_.front();
    held_smis_.erase(held_smis_.begin());
    next.registers = nullptr;  // the caller of a held SMI has moved on
    SmmScope scope(this);
    smi_sink_(next);
  }
}

// Keeps the board flag and the memory map's view of SMM in step. The destructor restores both,
// also when a reset or stop is thrown out of the handler.
Board::SmmScope::SmmScope(Board* board) : board_(board), was_(board->in_smm_) {
  board_->in_smm_ = true;
  board_->memory_->set_smm_active(true);
}

Board::SmmScope::~SmmScope() {
  board_->in_smm_ = was_;
  board_->memory_->set_smm_active(was_);
}

// The status bit is set first and stays set even if the SMI is not delivered. Delivery needs both
// the global enable and the source's own enable.
void Board::RaiseSmi(uint32_t status_bit, uint32_t enable_bit, SmiEvent event) {
  const uint32_t sts = static_cast<uint32_t>(pm_->Peek(pm::kSmiSts, 4));
  pm_->Poke(pm::kSmiSts, 4, sts | status_bit);
  const uint32_t en = static_cast<uint32_t>(pm_->Peek(pm::kSmiEn, 4));
  if ((en & kSmiEnGlobal) == 0 || (en & enable_bit) == 0) return;
  // EOS drops before delivery, as on the chipset when it asserts SMI#. The other enables are
  // written back as they were read.
  pm_->Poke(pm::kSmiEn, 4, en & ~kSmiEnEos);
  DeliverSmi(event);
}

void Board::SmiWithRegisters(uint16_t port, uint8_t command, HOST_SMI_REGISTERS* registers) {
  // Makes the caller's registers available on the board for as long as the port write runs. The
  // old pointer comes back even if the write throws, and nested calls restore in order.
  struct Scope {
    Scope(Board* b, HOST_SMI_REGISTERS* r) : board(b), saved(b->smi_registers_) { board->smi_registers_ = r; }
    ~Scope() { board->smi_registers_ = saved; }
    Board* board;
    HOST_SMI_REGISTERS* saved;
  } scope(this, registers);
  IoWrite(port, 1, command);
}

// Goes straight to delivery, so the enable and status bits that RaiseSmi handles play no part.
void Board::InjectSmi(SmiSource source, uint8_t command) {
  SmiEvent event;
  event.source = source;
  event.command = command;
  DeliverSmi(event);
}

void Board::PowerButtonOverride() { ResetNow(ResetKind::kPowerOff, "power button override"); }

// ---------------------------------------------------------------- resets

void Board::ResetNow(ResetKind kind, const std::string& cause) { throw ResetUnwind(kind, cause); }

// Notes the reset without unwinding, so the caller goes on running, unlike with ResetNow. A second
// request before the next Pause or DeadLoop replaces the first.
void Board::RequestReset(ResetKind kind, const std::string& cause) {
  pending_reset_ = kind;
  pending_cause_ = cause;
}

// Does not return. Code that asks for a reset and then loops ends here as a reset; without a
// request it is a hang.
void Board::DeadLoop(const char* where) {
  const std::string place = where != nullptr ? where : "(unknown place)";
  if (pending_reset_ != ResetKind::kNone) {
    const ResetKind kind = pending_reset_;
    const std::string cause = pending_cause_ + " (taken at the dead loop in " + place + ")";
    pending_reset_ = ResetKind::kNone;
    pending_cause_.clear();
    throw ResetUnwind(kind, cause);
  }
  throw BoardStop(BoardStop::Reason::kHang, "dead loop at " + place + " with no reset pending");
}

// Throws, and callers count on that: they have no code for going on after a refused access.
void Board::Fault(const std::string& message) { throw BoardStop(BoardStop::Reason::kFault, message); }

PhaseOutcome Board::FinishReset(const ResetUnwind& reset, const PhaseOptions& options) {
  // Recorded before Reset runs, so observers called from there already find this entry in the
  // history.
  reset_history_.push_back(ResetRecord{clock_.now(), reset.kind(), reset.cause()});
  current_cpu_ = 0;
  pending_reset_ = ResetKind::kNone;
  pending_cause_.clear();
  // With apply_reset off, device state stays as it was at the moment of the reset, while the
  // pending request is still dropped.
  if (options.apply_reset) Reset(reset.kind());
  PhaseOutcome outcome;
  outcome.kind = PhaseOutcome::Kind::kReset;
  outcome.reset = reset.kind();
  outcome.message = reset.cause();
  return outcome;
}

PhaseOutcome Board::FinishStop(const BoardStop& stop) {
  PhaseOutcome outcome;
  outcome.kind = stop.reason() == BoardStop::Reason::kHang ? PhaseOutcome::Kind::kHang : PhaseOutcome::Kind::kFault;
  outcome.message = stop.what();
  // Devices and memory are left as they are after a stop. SMM state and held SMIs are cleared so
  // that they do not carry over into the next phase.
  in_smm_ = false;
  memory_->set_smm_active(false);
  held_smis_.clear();
  current_cpu_ = 0;
  return outcome;
}

// Puts the devices back first, then adds what this kind of reset leaves behind, and maps the
// windows last. Bits set before the devices' own ResetVolatile calls could be lost.
void Board::Reset(ResetKind kind) {
  // DRAM keeps its contents through a warm reset (capsules left for the next
  // boot rely on it) and through S3; other resets lose it.
  const bool keep_ram = kind == ResetKind::kSleepS3 || kind == ResetKind::kWarm;
  memory_->ResetVolatile(keep_ram);
  // Allocations are forgotten even when RAM keeps its contents, so data meant to survive has to be
  // reserved again by the next boot.
  allocator_->Reset();
  smram_allocator_->Reset();
  pci_->ResetVolatile();
  lpc_->ResetVolatile();
  rcba_->ResetVolatile();
  pm_->ResetVolatile();
  tco_->ResetVolatile();
  hpet_->ResetVolatile();
  pch_ioapic_->ResetVolatile();
  for (auto& unit : socket_ioapics_) unit->ResetVolatile();
  for (auto& unit : vtd_units_) unit->ResetVolatile();
  topology_->ResetVolatile();
  pit_->ResetVolatile();
  uart_->ResetVolatile();
  cmos_->ResetVolatile();
  for (auto& package : packages_) package->ResetVolatile();
  for (auto& cpu : cpus_) cpu->ResetVolatile();
  quiesce_.Reset();
  current_cpu_ = 0;
  ipis_.clear();
  machine_checks_.clear();
  pause_streak_ = 0;
  gpio_->ResetVolatile();
  io_trap_->ResetVolatile();
  apm_->ResetVolatile();
  cf9_->ResetVolatile();
  smbus_->OnBoardReset(kind);
  fpga_->OnBoardReset();
  // A wake from a sleep state leaves WAK_STS and the sleep type behind.
  uint32_t sleep_type = 0;
  if (kind == ResetKind::kSleepS3) sleep_type = pm::kSlpTypS3;
  if (kind == ResetKind::kSleepS4) sleep_type = pm::kSlpTypS4;
  if (kind == ResetKind::kPowerOff) sleep_type = pm::kSlpTypS5;
  // Warm and power-loss resets leave the type at zero and so skip the wake bits.
  if (sleep_type != 0) {
    pm_->Poke(pm::kPm1Sts, 2, pm_->Peek(pm::kPm1Sts, 2) | pm::kPm1StsWake);
    pm_->Poke(pm::kPm1Cnt, 4, (pm_->Peek(pm::kPm1Cnt, 4) & ~pm::kSlpTypMask) | (sleep_type << pm::kSlpTypShift));
  }
  if (kind == ResetKind::kPowerLoss) {
    // The board comes back from a power failure: GEN_PMCON_3 PWR_FLR.
    lpc_->Poke(lpc::kGenPmCon3, 1, lpc_->Peek(lpc::kGenPmCon3, 1) | 0x02);
  }
  in_smm_ = false;
  held_smis_.clear();
  smi_registers_ = nullptr;
  pending_reset_ = ResetKind::kNone;
  pending_cause_.clear();
  // A cleared slot has count 0, so the next read starts a new streak and polls from before the
  // reset do not count.
  streaks_ = {};
  NoteStateChange();
  // The base registers may have changed with the reset, so windows that firmware moved have to
  // follow them.
  RemapLpcDecodes();
  for (const auto& observer : reset_observers_) observer(kind);
  // The ME last: after a global reset it reads its region from the flash
  // chip the observers selected.
  me_->OnBoardReset(kind);
}

// ---------------------------------------------------------------- debug

void Board::DebugWrite(const char* text, size_t length) {
  if (text == nullptr || length == 0) return;
  // When the text would pass the limit, the older half is dropped first, so the latest output is
  // kept. Erasing half at a time makes this costly move rare.
  if (debug_.size() + length > kDebugOutputLimit) debug_.erase(0, debug_.size() / 2);
  debug_.append(text, length);
  // The text comes with a length and need not end in a null byte, hence fwrite.
  if (config_.echo_debug) std::fwrite(text, 1, length, stderr);
}

}  // namespace board
