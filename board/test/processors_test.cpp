// The board's processors: topology and identity per thread, MSR scopes
// (thread, package, system), the thermal sensor, the error-injection
// trigger, the quiesce MSRs, the local APIC and its IPIs, the power-control
// unit's mailbox, and the spin tripwire.
#include <gtest/gtest.h>

#include <string>

#include "board/board.h"

namespace board {
namespace {

TEST(Processors, TopologyGivesEachThreadItsApicIds) {
  struct Case {
    CpuTopology topology;
    std::vector<uint32_t> apic_ids;
    uint32_t socket_shift;
  };
  const Case cases[] = {
      {CpuTopology{}, {0, 1, 2, 3, 4, 5, 6, 7}, 2},
      {CpuTopology{2, 3, 2, 0}, {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13}, 3},
      {CpuTopology{1, 4, 1, 0}, {0, 1, 2, 3}, 2},
      {CpuTopology{2, 2, 2, 5}, {0, 1, 2, 3, 32, 33, 34, 35}, 5},
  };
  for (const Case& c : cases) {
    BoardConfig config;
    config.cpus = c.topology;
    Board b(config);
    ASSERT_EQ(b.cpu_count(), c.apic_ids.size());
    EXPECT_EQ(b.socket_count(), c.topology.sockets);
    for (size_t i = 0; i < b.cpu_count(); ++i) {
      Cpu& cpu = b.cpu(i);
      SCOPED_TRACE("thread " + std::to_string(i));
      EXPECT_EQ(cpu.apic_id(), c.apic_ids[i]);
      EXPECT_EQ(cpu.Cpuid(1, 0).ebx >> 24, c.apic_ids[i]);
      EXPECT_EQ((cpu.Cpuid(1, 0).ebx >> 16) & 0xFF, c.topology.cores_per_socket * c.topology.threads_per_core);
      EXPECT_EQ(cpu.Cpuid(0xB, 0).edx, c.apic_ids[i]);
      EXPECT_EQ(cpu.Cpuid(0xB, 1).eax & 0x1F, c.socket_shift);
      EXPECT_EQ(cpu.Cpuid(0xB, 1).ecx >> 8 & 0xFF, 2u);  // core level
      EXPECT_EQ(cpu.Cpuid(0xB, 2).ecx >> 8 & 0xFF, 0u);  // invalid level ends the walk
      EXPECT_EQ(cpu.apic_id() >> c.socket_shift, cpu.socket());
      EXPECT_EQ((cpu.ReadMsr(kMsrApicBase) & 0x100) != 0, i == 0);  // BSP flag
      EXPECT_EQ(b.CpuByApicId(c.apic_ids[i]), static_cast<int>(i));
    }
  }
}

TEST(Processors, MsrScopes) {
  Board b;
  const HOST_BRIDGE* bridge = b.host_bridge();
  // Thread scope: each thread has its own 0x1A4.
  b.set_current_cpu(3);
  bridge->WriteMsr(kMsrPrefetchControl, 0xF);
  b.set_current_cpu(0);
  EXPECT_EQ(bridge->ReadMsr(kMsrPrefetchControl), 0u);
  EXPECT_EQ(b.cpu(3).ReadMsr(kMsrPrefetchControl), 0xFu);
  EXPECT_EQ(b.cpu(3).msr_log().size(), 1u);
  EXPECT_EQ(b.cpu(0).msr_log().size(), 0u);
  // Package scope: the threads of one socket share 0x1B2; the other socket not.
  b.cpu(1).WriteMsr(kMsrPackageThermInterrupt, 0x10);
  EXPECT_EQ(b.cpu(2).ReadMsr(kMsrPackageThermInterrupt), 0x10u);
  EXPECT_EQ(b.cpu(4).ReadMsr(kMsrPackageThermInterrupt), 0u);
  // The socket's bus numbers: uncore bus in bits 15:8.
  EXPECT_EQ((b.cpu(0).ReadMsr(kMsrCpuBusNumber) >> 8) & 0xFF, 0xFFu);
  EXPECT_EQ((b.cpu(5).ReadMsr(kMsrCpuBusNumber) >> 8) & 0xFF, 0x7Fu);
  EXPECT_EQ(b.cpu(0).ReadMsr(kMsrCoreThreadCount), 0x00020004u);
  // SMRR covers SMRAM on every thread.
  for (size_t i = 0; i < b.cpu_count(); ++i) {
    EXPECT_EQ(b.cpu(i).ReadMsr(kMsrSmrrBase) & ~0xFFFULL, b.memory().smram_base());
    EXPECT_NE(b.cpu(i).ReadMsr(kMsrSmrrMask) & 0x800, 0u);
  }
  EXPECT_NE(b.cpu(0).ReadMsr(kMsrMtrrCap) & (1u << 11), 0u);  // SMRR supported
  // A reset brings every thread and package back.
  b.Reset(ResetKind::kCold);
  EXPECT_EQ(b.cpu(3).ReadMsr(kMsrPrefetchControl), 0u);
  EXPECT_EQ(b.cpu(2).ReadMsr(kMsrPackageThermInterrupt), 0u);
}

TEST(Processors, ThermalStatusLogsClearOnlyWhereZeroIsWritten) {
  Board b;
  Cpu& cpu = b.cpu(0);
  EXPECT_EQ(cpu.tj_max(), 95u);
  const uint64_t idle = cpu.ReadMsr(kMsrThermStatus);
  EXPECT_NE(idle & (1ULL << 31), 0u);                 // reading valid
  EXPECT_EQ((idle >> 16) & 0x7F, 95u - 45u);          // degrees below TjMax
  // Threshold 1 at 30 below TjMax (65 C), armed; threshold 2 not armed.
  cpu.WriteMsr(kMsrThermInterrupt, (30u << 8) | (1u << 15) | (10u << 16));
  cpu.SetTemperature(70);
  uint64_t st = cpu.ReadMsr(kMsrThermStatus);
  EXPECT_NE(st & (1u << 7), 0u);   // threshold 1 log
  EXPECT_NE(st & (1u << 6), 0u);   // above threshold 1 now
  EXPECT_EQ(st & (1u << 9), 0u);   // threshold 2 not armed
  EXPECT_EQ((st >> 16) & 0x7F, 25u);
  // Writing 1 keeps a log, writing 0 clears it; the readout is read-only.
  cpu.WriteMsr(kMsrThermStatus, 0xFFFFFFFF);
  EXPECT_EQ(cpu.ReadMsr(kMsrThermStatus), st);
  cpu.WriteMsr(kMsrThermStatus, 0);
  st = cpu.ReadMsr(kMsrThermStatus);
  EXPECT_EQ(st & 0xAAA, 0u);
  EXPECT_EQ((st >> 16) & 0x7F, 25u);
  // The critical temperature sets its status and log; the other threads
  // keep their own sensor.
  cpu.SetTemperature(100);
  st = cpu.ReadMsr(kMsrThermStatus);
  EXPECT_NE(st & (1u << 4), 0u);
  EXPECT_NE(st & (1u << 5), 0u);
  EXPECT_EQ(b.cpu(1).ReadMsr(kMsrThermStatus) & (1u << 5), 0u);
  // The package sensor is shared by the socket.
  b.cpu(1).SetTemperature(99, /*package=*/true);
  EXPECT_NE(b.cpu(2).ReadMsr(kMsrPackageThermStatus) & (1u << 5), 0u);
  EXPECT_EQ(b.cpu(4).ReadMsr(kMsrPackageThermStatus) & (1u << 5), 0u);
}

TEST(Processors, ThermalEventThroughLvtRoutedToSmi) {
  Board b;
  std::vector<SmiEvent> smis;
  b.SetSmiSink([&](SmiEvent& e) { smis.push_back(e); });
  Cpu& cpu = b.cpu(2);
  cpu.WriteMsr(kMsrThermInterrupt, (40u << 8) | (1u << 15));
  cpu.SetTemperature(60);  // masked LVT: no SMI
  EXPECT_TRUE(smis.empty());
  cpu.WriteMsr(kMsrThermStatus, 0);
  b.set_current_cpu(2);
  b.MmioWrite(kLocalApicBase + 0x330, 4, 0x200);  // SMI delivery, unmasked
  b.set_current_cpu(0);
  EXPECT_EQ(b.cpu(0).ApicRead(0x330), 0x10000u);  // the other threads' entries untouched
  cpu.SetTemperature(40);  // back below: crossing logs again
  ASSERT_EQ(smis.size(), 1u);
  EXPECT_EQ(smis[0].source, SmiSource::kThermal);
  EXPECT_EQ(smis[0].detail, 2u);
}

TEST(Processors, ErrorInjectionTriggerMakesBankZeroReport) {
  Board b;
  Cpu& cpu = b.cpu(1);
  cpu.WriteMsr(kMsrErrorInjectTrigger, 2);  // not enabled: nothing
  EXPECT_EQ(cpu.ReadMsr(kMsrMc0Status), 0u);
  EXPECT_TRUE(b.machine_checks().empty());
  cpu.WriteMsr(kMsrErrorInjectControl, 3);
  cpu.WriteMsr(kMsrErrorInjectTrigger, 1);
  uint64_t status = cpu.ReadMsr(kMsrMc0Status);
  EXPECT_NE(status & (1ULL << 63), 0u);  // valid
  EXPECT_EQ(status & (1ULL << 61), 0u);  // corrected
  cpu.WriteMsr(kMsrErrorInjectTrigger, 2);
  status = cpu.ReadMsr(kMsrMc0Status);
  EXPECT_NE(status & (1ULL << 61), 0u);  // uncorrected
  ASSERT_EQ(b.machine_checks().size(), 2u);
  EXPECT_EQ(b.machine_checks()[1].cpu, 1u);
  EXPECT_EQ(b.cpu(0).ReadMsr(kMsrMc0Status), 0u);
}

TEST(Processors, QuiesceMsrsSettleOnTheClock) {
  Board b;
  Cpu& cpu = b.cpu(0);
  EXPECT_EQ(cpu.ReadMsr(kMsrQuiesceControl), 0x80u);  // supported, idle
  cpu.WriteMsr(kMsrQuiesceFlush, 1);
  EXPECT_EQ(cpu.ReadMsr(kMsrQuiesceFlush) & 1, 1u);
  b.AdvanceTime(b.quiesce().settle_ns);
  EXPECT_EQ(cpu.ReadMsr(kMsrQuiesceFlush) & 1, 0u);
  b.cpu(5).WriteMsr(kMsrQuiesceControl, 1);  // system scope: any thread
  EXPECT_EQ(cpu.ReadMsr(kMsrQuiesceControl), 0x85u);
  b.AdvanceTime(b.quiesce().settle_ns);
  EXPECT_EQ(cpu.ReadMsr(kMsrQuiesceControl), 0x81u);
  cpu.WriteMsr(kMsrQuiesceControl, 2);
  EXPECT_EQ(cpu.ReadMsr(kMsrQuiesceControl), 0x80u);
  b.quiesce().supported = false;
  EXPECT_EQ(cpu.ReadMsr(kMsrQuiesceControl), 0u);
}

TEST(Processors, LocalApicPerThreadAndSmiIpis) {
  Board b;
  std::vector<SmiEvent> smis;
  b.SetSmiSink([&](SmiEvent& e) { smis.push_back(e); });
  b.set_current_cpu(5);
  EXPECT_EQ(b.MmioRead(kLocalApicBase + 0x20, 4), 5u << 24);
  b.set_current_cpu(0);
  EXPECT_EQ(b.MmioRead(kLocalApicBase + 0x20, 4), 0u);
  // All excluding self, then self by APIC id: two SMIs.
  b.MmioWrite(kLocalApicBase + 0x300, 4, 0x000C4200);
  b.MmioWrite(kLocalApicBase + 0x310, 4, 0);
  b.MmioWrite(kLocalApicBase + 0x300, 4, 0x00004200);
  ASSERT_EQ(b.ipis().size(), 2u);
  EXPECT_EQ(b.ipis()[0].to, (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(b.ipis()[1].to, (std::vector<unsigned>{0}));
  ASSERT_EQ(smis.size(), 2u);
  EXPECT_EQ(smis[0].source, SmiSource::kIpi);
  EXPECT_EQ(smis[0].detail, 0x000C4200u);
  EXPECT_EQ(b.MmioRead(kLocalApicBase + 0x300, 4) & (1u << 12), 0u);  // delivered
  // x2APIC mode: the ICR is one MSR with the 32-bit destination on top.
  Cpu& cpu = b.cpu(0);
  cpu.WriteMsr(kMsrApicBase, cpu.ReadMsr(kMsrApicBase) | 0xC00);
  EXPECT_EQ(cpu.ReadMsr(0x802), 0u);  // x2APIC id
  cpu.WriteMsr(0x830, (6ULL << 32) | 0x4200);
  ASSERT_EQ(b.ipis().size(), 3u);
  EXPECT_EQ(b.ipis()[2].to, (std::vector<unsigned>{6}));
  EXPECT_EQ(smis.size(), 3u);
  // An INIT IPI is recorded but raises no SMI.
  cpu.WriteMsr(0x830, (1ULL << 32) | 0x0500);
  EXPECT_EQ(b.ipis().size(), 4u);
  EXPECT_EQ(smis.size(), 3u);
  // Unaligned or narrow APIC accesses are faults.
  PhaseOutcome bad = b.RunPhase([&] { b.MmioWrite(kLocalApicBase + 0x302, 2, 1); });
  EXPECT_EQ(bad.kind, PhaseOutcome::Kind::kFault);
}

TEST(Processors, MailboxOfThePowerControlUnit) {
  Board b;
  CpuPackage& p = b.package(0);
  EXPECT_EQ(p.Mailbox(0xB5, 2), 0u);
  EXPECT_TRUE(p.adr_on_reset());
  p.FailMailbox(0xB3, 0x10);
  EXPECT_EQ(p.Mailbox(0xB3, 1), 0x10u);
  EXPECT_FALSE(p.soft_adr_triggered());
  p.FailMailbox(0xB3, 0);
  EXPECT_EQ(p.Mailbox(0xB3, 1), 0u);
  EXPECT_TRUE(p.soft_adr_triggered());
  EXPECT_EQ(b.pending_reset(), ResetKind::kPowerLoss);  // the platform goes down at the next spin
  PhaseOutcome out = b.RunPhase([&] { b.Pause(); });
  EXPECT_TRUE(out.is_reset());
  EXPECT_EQ(out.reset, ResetKind::kPowerLoss);
  EXPECT_EQ(p.mailbox_log().size(), 0u);  // the reset cleared the package's volatile state
  // CSRs: an open store per box and address.
  b.package(1).WriteCsr(0, 0x080240D8, 0x02000000);
  EXPECT_EQ(b.package(1).ReadCsr(0, 0x080240D8), 0x02000000u);
  EXPECT_EQ(b.package(0).ReadCsr(0, 0x080240D8), 0u);
}

TEST(Processors, SpinTripwire) {
  BoardConfig config;
  config.spin_limit = 500;
  Board b(config);
  // Pauses with state changes in between go on for ever.
  PhaseOutcome ok = b.RunPhase([&] {
    for (int i = 0; i < 2000; ++i) {
      b.Pause();
      b.IoWrite(0x80, 1, i & 0xFF);
    }
  });
  EXPECT_TRUE(ok.completed()) << ok.message;
  // A bare spin stops as a hang that names the processor.
  PhaseOutcome hang = b.RunPhase([&] {
    b.set_current_cpu(3);
    for (;;) b.Pause();
  });
  EXPECT_EQ(hang.kind, PhaseOutcome::Kind::kHang);
  EXPECT_NE(hang.message.find("spin tripwire: processor 3"), std::string::npos) << hang.message;
  EXPECT_EQ(b.current_cpu(), 0u);
}

}  // namespace
}  // namespace board
