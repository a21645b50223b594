/*
 * Drives a Board mostly through its HOST_BRIDGE function table and checks what the board records
 * or reports. RunPhase runs a lambda as one phase and turns a fault, a hang or a reset inside it
 * into a PhaseOutcome, so loops that would never end can be tested. The tripwire tests set a poll
 * limit or a virtual time limit and read the hang message. The SMI tests install a sink, trigger
 * an event by a port write, a bridge call or an injected event, and look at what the sink saw and
 * what state the board is left in.
 */
#include "board/board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "board/host_bridge.h"

namespace board {
namespace {

TEST(BoardBridge, TableIsCompleteAndActsOnTheCurrentBoard) {
  Board b;
  const HOST_BRIDGE* bridge = HostBridgeFor(b);
  ASSERT_EQ(bridge->Revision, HOST_BRIDGE_REVISION);
  ASSERT_EQ(bridge->Size, sizeof(HOST_BRIDGE));
  // Reads the table from PhysicalToPointer to its end as an array of pointers. This holds as long
  // as everything from that member on is pointer-sized; a data field added there would break the
  // scan.
  const void* const* members = reinterpret_cast<const void* const*>(&bridge->PhysicalToPointer);
  const size_t count = (sizeof(HOST_BRIDGE) - offsetof(HOST_BRIDGE, PhysicalToPointer)) / sizeof(void*);
  for (size_t i = 0; i < count; ++i) EXPECT_NE(members[i], nullptr) << "member " << i;

  EXPECT_EQ(bridge->IoRead(0x3FD, 1) & 0x60, 0x60u);
  bridge->IoWrite(0x80, 1, 0x55);
  EXPECT_EQ(b.post_codes().last(), 0x55);

  // A second board becomes current only when asked (or inside its phases).
  Board other;
  // Building a second board must not redirect the table. Calls go to the current board, which is
  // still b.
  bridge->IoWrite(0x80, 1, 0x66);
  EXPECT_EQ(b.post_codes().last(), 0x66);
  // RunPhase makes its own board current for the length of the phase and then restores the
  // previous one, so the 0x88 below reaches b again.
  other.RunPhase([&] { bridge->IoWrite(0x80, 1, 0x77); });
  EXPECT_EQ(other.post_codes().last(), 0x77);
  bridge->IoWrite(0x80, 1, 0x88);
  EXPECT_EQ(b.post_codes().last(), 0x88);
}

TEST(BoardBridge, ProcessorState) {
  Board b;
  const HOST_BRIDGE* bridge = b.host_bridge();
  UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
  bridge->Cpuid(0, 0, &eax, &ebx, &ecx, &edx);
  char vendor[13] = {};
  // CPUID leaf 0 returns the vendor text in the order EBX, EDX, ECX. The 13th byte stays zero and
  // ends the string.
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  EXPECT_STREQ(vendor, "GenuineIntel");
  b.cpu().SetCpuid(1, 0, CpuidResult{0x000306F4, 1, 2, 3});
  // Callers may pass null for registers they do not want.
  bridge->Cpuid(1, 0, &eax, nullptr, nullptr, nullptr);
  EXPECT_EQ(eax, 0x000306F4u);

  bridge->WriteMsr(0x2FF, 0xC06);
  EXPECT_EQ(bridge->ReadMsr(0x2FF), 0xC06u);
  // One write and one read have been made, but the log holds a single entry.
  ASSERT_EQ(b.cpu().msr_log().size(), 1u);
  EXPECT_EQ(bridge->ReadMsr(0x12345), 0u);  // unknown MSRs read 0 and are logged
  EXPECT_EQ(b.cpu().unclaimed_msrs().size(), 1u);

  EXPECT_FALSE(bridge->GetInterruptState());
  bridge->SetInterruptState(TRUE);
  EXPECT_TRUE(bridge->GetInterruptState());
  bridge->WriteControlRegister(3, 0x1000);
  bridge->WriteControlRegister(4, 0x620);
  EXPECT_EQ(bridge->ReadControlRegister(3), 0x1000u);
  EXPECT_EQ(bridge->ReadControlRegister(4), 0x620u);
  bridge->CacheOperation(HOST_CACHE_WBINVD);
  bridge->CacheOperation(HOST_CACHE_INVD);
  ASSERT_EQ(b.cpu().cache_events().size(), 2u);
  EXPECT_EQ(b.cpu().cache_events()[1].operation, HOST_CACHE_INVD);

  // A bad argument inside a phase comes back as a fault outcome instead of leaving RunPhase as an
  // exception.
  PhaseOutcome bad = b.RunPhase([&] { bridge->ReadControlRegister(2); });
  EXPECT_EQ(bad.kind, PhaseOutcome::Kind::kFault);
  // x86 port accesses are 1, 2 or 4 bytes wide, so 8 is refused, and the message must name the
  // width.
  bad = b.RunPhase([&] { bridge->IoRead(0x80, 8); });
  EXPECT_EQ(bad.kind, PhaseOutcome::Kind::kFault);
  EXPECT_NE(bad.message.find("width 8"), std::string::npos);
}

TEST(BoardBridge, DebugOutputIsCaptured) {
  Board b;
  b.host_bridge()->DebugWrite("PEI core ", 9);
  // The length decides what is written, not a terminator: 8 bytes cover "started" and the newline,
  // and the rest of the literal is left out.
  b.host_bridge()->DebugWrite("started\nignored", 8);
  EXPECT_EQ(b.debug_output(), "PEI core started\n");
}

// ---------------------------------------------------------------- tripwire

TEST(HangTripwire, TightPollOnAStuckRegisterEndsQuickly) {
  Board b;
  const HOST_BRIDGE* bridge = b.host_bridge();
  uint64_t reads = 0;
  const auto start = std::chrono::steady_clock::now();
  PhaseOutcome outcome = b.RunPhase([&] {
    // Waits for a bit that never comes: GPE0 status bit 0.
    while ((bridge->IoRead(0x420, 4) & 1) == 0) ++reads;
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(outcome.kind, PhaseOutcome::Kind::kHang);
  EXPECT_NE(outcome.message.find("I/O port 0x420"), std::string::npos) << outcome.message;
  EXPECT_NE(outcome.message.find("no clock progress"), std::string::npos) << outcome.message;
  // The read that trips the limit does not return, so the counter misses it. A limit of N leaves
  // reads at N - 1.
  EXPECT_EQ(reads + 1, b.config().poll_limit);
  // Reported, not measured: the limit itself lives in benchmarks.
  RecordProperty("tripwire_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

TEST(HangTripwire, NamesMmioRangesAndCountsStallLoopsToo) {
  BoardConfig config;
  config.poll_limit = 1000;
  Board b(config);
  // The window must be enabled before the phase starts; the loop relies on it for its reads to
  // land in the range that the message names.
  b.MmioWrite(lpc::kDefaultRcba + kRcbaHptc, 4, kHptcEnable);  // HPET window at 0xFED00000
  const HOST_BRIDGE* bridge = b.host_bridge();
  PhaseOutcome outcome = b.RunPhase([&] {
    for (;;) {
      // A stall between the reads moves the clock, so this loop gets ten times the plain
      // allowance: a poll_limit of 1000 trips at 10000 reads.
      bridge->MmioRead(0xFED00010, 4);  // HPET configuration never changes
      bridge->Stall(10);
    }
  });
  ASSERT_EQ(outcome.kind, PhaseOutcome::Kind::kHang);
  EXPECT_NE(outcome.message.find("(HPET)"), std::string::npos) << outcome.message;
  EXPECT_NE(outcome.message.find("10000 times"), std::string::npos) << outcome.message;
  EXPECT_NE(outcome.message.find("only stalls"), std::string::npos) << outcome.message;
}

TEST(HangTripwire, ChangingValuesAndWritesKeepAPollAlive) {
  BoardConfig config;
  config.poll_limit = 100;
  Board b(config);
  const HOST_BRIDGE* bridge = b.host_bridge();
  PhaseOutcome outcome = b.RunPhase([&] {
    // The PM timer moves with every read; a 5 ms wait takes far more than
    // 100 reads and must not trip.
    const uint32_t start = static_cast<uint32_t>(bridge->IoRead(0x408, 4));
    // The timer is 24 bits wide, and the mask keeps the difference right across a wrap: from
    // 0xFFFFF0 to 0x10 gives 0x20. At 3579545 Hz, 17898 ticks are 5 ms.
    while (((static_cast<uint32_t>(bridge->IoRead(0x408, 4)) - start) & 0xFFFFFF) < 17898) {
    }
    // A poll that writes in between is not stuck either.
    for (int i = 0; i < 1000; ++i) {
      // These 1000 reads return a steady value and are ten times the limit, so the phase survives
      // only if the write in between restarts the count.
      bridge->IoRead(0x420, 4);
      bridge->IoWrite(0x80, 1, static_cast<UINT64>(i));
    }
    // Two registers polled in turn are tracked separately.
    for (int i = 0; i < 99; ++i) {
      // Each register is read 99 times, one short of the limit of 100. A shared count would reach
      // 198 and trip.
      bridge->IoRead(0x420, 4);
      bridge->IoRead(0x428, 4);
    }
  });
  EXPECT_TRUE(outcome.completed()) << outcome.message;
}

TEST(HangTripwire, DeadLoopWithoutResetIsAHangNamingThePlace) {
  Board b;
  PhaseOutcome outcome = b.RunPhase([&] { b.host_bridge()->DeadLoop("PeiCore.c:412"); });
  EXPECT_EQ(outcome.kind, PhaseOutcome::Kind::kHang);
  EXPECT_NE(outcome.message.find("PeiCore.c:412"), std::string::npos);
}

TEST(HangTripwire, StallOnlyLoopEndsAtTheDefaultTimeLimit) {
  Board b;
  uint64_t stalls = 0;
  PhaseOutcome outcome = b.RunPhase([&] {
    for (;;) {
      b.host_bridge()->Stall(10 * kNsPerMs);
      ++stalls;
    }
  });
  EXPECT_EQ(outcome.kind, PhaseOutcome::Kind::kHang);
  // 360000 stalls of 10 ms make 3600 s, so the default limit is one virtual hour. Reaching it
  // exactly is still allowed; the next stall ends the phase before the counter moves.
  EXPECT_EQ(stalls, 360000u);
  // The limit counts per phase: the next phase starts afresh.
  EXPECT_TRUE(b.RunPhase([&] { b.host_bridge()->Stall(kNsPerSecond); }).completed());
}

TEST(HangTripwire, VirtualTimeLimitPerPhase) {
  BoardConfig config;
  config.phase_time_limit_ns = 5 * kNsPerSecond;
  Board b(config);
  PhaseOutcome outcome = b.RunPhase([&] {
    for (;;) b.host_bridge()->Stall(kNsPerMs);
  });
  EXPECT_EQ(outcome.kind, PhaseOutcome::Kind::kHang);
  EXPECT_NE(outcome.message.find("time limit"), std::string::npos);
}

// ---------------------------------------------------------------- SMIs

TEST(SoftwareSmi, SinkGetsCommandDataAndRegisters) {
  Board b;
  std::vector<SmiEvent> seen;
  // The sink runs while the triggering call is still in progress. It copies the event for later
  // checks, but registers points to the caller's structure, so changes made here are seen by the
  // caller.
  b.SetSmiSink([&](SmiEvent& e) {
    seen.push_back(e);
    EXPECT_TRUE(b.in_smm());
    if (e.registers != nullptr) {
      // Replaces just the low byte: 0x10FF becomes 0x1000, and the upper bits pass through
      // untouched.
      e.registers->Rax = (e.registers->Rax & ~0xFFULL) | 0x00;  // AL = status
      e.registers->Rbx += 1;
    }
  });
  // The data byte must be written first, because the write to 0xB2 raises the SMI at once and the
  // event takes its data from what 0xB3 holds then.
  b.IoWrite(0xB3, 1, 0x5A);
  b.IoWrite(0xB2, 1, 0xEF);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].source, SmiSource::kSoftware);
  EXPECT_EQ(seen[0].command, 0xEF);
  EXPECT_EQ(seen[0].data, 0x5A);
  // A plain port write has no register structure to hand over, so sinks must check for null.
  EXPECT_EQ(seen[0].registers, nullptr);
  EXPECT_FALSE(b.in_smm());

  HOST_SMI_REGISTERS regs{};
  regs.Rax = 0x10FF;
  regs.Rbx = 0x4E35;
  b.host_bridge()->SmiWithRegisters(0xB2, 0xDF, &regs);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].command, 0xDF);
  EXPECT_EQ(regs.Rax, 0x1000u);
  EXPECT_EQ(regs.Rbx, 0x4E36u);
  // The pointer must be dropped after the call, since it refers to a local variable of the caller.
  EXPECT_EQ(b.pending_smi_registers(), nullptr);
  // APM_STS is latched in SMI_STS and EOS was cleared by the SMI.
  EXPECT_NE(b.IoRead(0x434, 4) & kSmiStsApm, 0u);
  EXPECT_EQ(b.IoRead(0x430, 4) & kSmiEnEos, 0u);
}

TEST(SoftwareSmi, GatedBySmiEnable) {
  Board b;
  int count = 0;
  b.SetSmiSink([&](SmiEvent&) { ++count; });
  struct Case {
    uint32_t smi_en;
    bool delivered;
  } cases[] = {
      {kSmiEnGlobal | kSmiEnApmc, true},
      {kSmiEnApmc, false},
      {kSmiEnGlobal, false},
      {0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.smi_en);
    count = 0;
    b.IoWrite(0x430, 4, c.smi_en);
    b.IoWrite(0xB2, 1, 0x01);
    EXPECT_EQ(count, c.delivered ? 1 : 0);
    EXPECT_NE(b.IoRead(0x434, 4) & kSmiStsApm, 0u);  // status is set either way
    // Without this clear, the status check of the next row would pass on a leftover bit.
    b.IoWrite(0x434, 4, kSmiStsApm);                  // write-1-to-clear
    EXPECT_EQ(b.IoRead(0x434, 4) & kSmiStsApm, 0u);
  }
}

TEST(SoftwareSmi, SmiRaisedInsideAHandlerWaitsForTheFirst) {
  Board b;
  std::vector<std::string> order;
  b.SetSmiSink([&](SmiEvent& e) {
    order.push_back("enter " + std::to_string(e.command));
    // The command check ends the chain, as the second SMI raises no third. If the inner one were
    // nested, "enter 2" would come before "leave 1".
    if (e.command == 1) b.IoWrite(0xB2, 1, 2);
    order.push_back("leave " + std::to_string(e.command));
  });
  b.IoWrite(0xB2, 1, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"enter 1", "leave 1", "enter 2", "leave 2"}));
  EXPECT_EQ(b.smi_count(), 2u);
}

TEST(SoftwareSmi, ResetFromAHandlerUnwindsThroughIt) {
  Board b;
  // The reset leaves the handler, the SMI call and the phase in one go. The SMM flag and the
  // register pointer must be cleared on that path too, because regs goes out of scope with the
  // lambda.
  b.SetSmiSink([&](SmiEvent&) { b.IoWrite(0xCF9, 1, 0x06); });
  PhaseOutcome outcome = b.RunPhase([&] {
    HOST_SMI_REGISTERS regs{};
    b.host_bridge()->SmiWithRegisters(0xB2, 0x44, &regs);
  });
  EXPECT_EQ(outcome.reset, ResetKind::kCold);
  EXPECT_FALSE(b.in_smm());
  EXPECT_EQ(b.pending_smi_registers(), nullptr);
}

TEST(InjectedEvents, PowerButtonRaisesAnSmiOnlyWithoutSci) {
  Board b;
  std::vector<SmiSource> seen;
  b.SetSmiSink([&](SmiEvent& e) { seen.push_back(e.source); });
  b.PressPowerButton();  // PWRBTN_EN clear: status only
  EXPECT_TRUE(seen.empty());
  EXPECT_NE(b.IoRead(0x400, 2) & pm::kPm1StsPwrBtn, 0u);
  // The status bit is cleared by writing a one to it, so the next press starts from a clean state.
  b.IoWrite(0x400, 2, pm::kPm1StsPwrBtn);
  EXPECT_EQ(b.IoRead(0x400, 2) & pm::kPm1StsPwrBtn, 0u);
  b.IoWrite(0x402, 2, pm::kPm1EnPwrBtn);
  b.PressPowerButton();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], SmiSource::kPowerButton);
  b.IoWrite(0x404, 4, pm::kPm1CntSciEn);  // ACPI mode: the OS gets it
  b.PressPowerButton();
  EXPECT_EQ(seen.size(), 1u);
  // Injection still reaches the sink although SCI is enabled, unlike the button press just before.
  b.InjectSmi(SmiSource::kInjected, 0x9A);
  ASSERT_EQ(seen.size(), 2u);
  PhaseOutcome off = b.RunPhase([&] { b.PowerButtonOverride(); });
  EXPECT_EQ(off.reset, ResetKind::kPowerOff);
}

}  // namespace
}  // namespace board
