// Several processors in SMM: the sample driver runs procedures on the other
// threads through the start-this-processor service. Each thread writes its
// own MSRs and reads its own identity, threads gather under a spin lock,
// threads parked in one SMI leave in the next, a procedure may wait for its
// caller, and two processors waiting for each other end the run as a hang.
#include <cstring>

#include "CoreTestSupport.h"
#include "SampleModules.h"
#include "cores/BoardCores.h"

namespace cores::test {
namespace {

BoardCoresOptions MpOptions() {
  BoardCoresOptions o;
  o.board.spin_limit = 20000;  // a deadlock shows quickly
  o.imageRoot = CORES_TEST_IMAGE_ROOT;
  return o;
}

struct MpFixture : ::testing::Test, BoardCores {
  MpFixture() : BoardCores(MpOptions()) {}
  void SetUp() override { ASSERT_EQ(StartSmm().LoadDriver("CoresSampleMpSmm"), EFI_SUCCESS); }
  // A software SMI with registers; the outcome of the phase it ran in.
  board::PhaseOutcome Smi(UINT8 command, HOST_SMI_REGISTERS* r) {
    return board.RunPhase([&] { board.SmiWithRegisters(0xB2, command, r); });
  }
};

struct MpStep {
  UINT8 command;
  UINT64 rax, rbx;      // expected results
  UINTN parked;         // threads held in SMM after the SMI
};
struct MpCase {
  const char* name;
  std::vector<MpStep> steps;
  board::PhaseOutcome::Kind end = board::PhaseOutcome::Kind::kCompleted;  // of the last step
};

// 8 threads: the monarch and seven others.
const MpCase kMpCases[] = {
    {"PerThreadMsrWrites", {{SAMPLE_SWSMI_MP_MSR, 7, 0, 0}}},
    {"EachThreadSeesItsOwnIdentity", {{SAMPLE_SWSMI_MP_WHO, 0, 0, 0}}},
    {"RendezvousUnderSpinLock", {{SAMPLE_SWSMI_MP_RENDEZVOUS, 8, 7, 0}}},
    {"ParkedAcrossTwoSmis", {{SAMPLE_SWSMI_MP_PARK, 8, 0, 7}, {SAMPLE_SWSMI_MP_RELEASE, 7, 0, 0}}},
    {"RendezvousAgainAfterParking",
     {{SAMPLE_SWSMI_MP_PARK, 8, 0, 7}, {SAMPLE_SWSMI_MP_RELEASE, 7, 0, 0}, {SAMPLE_SWSMI_MP_RENDEZVOUS, 8, 7, 0}}},
    {"ProcedureWaitsForItsCaller", {{SAMPLE_SWSMI_MP_HANDSHAKE, SAMPLE_MP_HANDSHAKE_ANSWER, 0, 0}}},
    {"DeadlockIsAHang", {{SAMPLE_SWSMI_MP_DEADLOCK, 0, 0, 0}}, board::PhaseOutcome::Kind::kHang},
};

struct MpTable : MpFixture, ::testing::WithParamInterface<MpCase> {};

TEST_P(MpTable, Runs) {
  const MpCase& c = GetParam();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const MpStep& step = c.steps[i];
    HOST_SMI_REGISTERS r{};
    board::PhaseOutcome out = Smi(step.command, &r);
    const bool last = i + 1 == c.steps.size();
    if (last && c.end != board::PhaseOutcome::Kind::kCompleted) {
      EXPECT_EQ(out.kind, c.end) << out.message;
      EXPECT_NE(out.message.find("spin tripwire"), std::string::npos) << out.message;
      EXPECT_EQ(board.current_cpu(), 0u);  // the BSP runs again after the stop
      return;
    }
    ASSERT_TRUE(out.completed()) << "step " << i << ": " << out.message;
    EXPECT_EQ(r.Rax, step.rax) << "step " << i;
    EXPECT_EQ(r.Rbx, step.rbx) << "step " << i;
    EXPECT_EQ(smm->Processors().Parked(), step.parked) << "step " << i;
    // Between SMIs the BSP runs firmware, whatever is parked.
    EXPECT_EQ(board.current_cpu(), 0u);
    EXPECT_FALSE(smm->Processors().InSmi());
  }
  if (std::string(c.name) == "PerThreadMsrWrites") {
    for (size_t cpu = 0; cpu < board.cpu_count(); ++cpu) {
      EXPECT_EQ(board.cpu(cpu).ReadMsr(0x1A4), 0x100u + board.cpu(cpu).apic_id()) << "thread " << cpu;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Smm, MpTable, ::testing::ValuesIn(kMpCases),
                         [](const ::testing::TestParamInfo<MpCase>& info) { return std::string(info.param.name); });

TEST_F(MpFixture, TheSameRunTakesTheSameTurns) {
  // Two boards, the same SMIs: the processors hand over at the same points,
  // so the virtual time taken and the per-thread MSR logs agree exactly.
  auto run = [](board::Board& b) {
    HOST_SMI_REGISTERS r{};
    const uint64_t start = b.now_ns();
    for (UINT8 command : {SAMPLE_SWSMI_MP_RENDEZVOUS, SAMPLE_SWSMI_MP_MSR, SAMPLE_SWSMI_MP_HANDSHAKE}) {
      EXPECT_TRUE(b.RunPhase([&] { b.SmiWithRegisters(0xB2, command, &r); }).completed());
    }
    return b.now_ns() - start;
  };
  const uint64_t first = run(board);

  BoardCores other(MpOptions());
  other.board.MakeCurrent();
  ASSERT_EQ(other.StartSmm().LoadDriver("CoresSampleMpSmm"), EFI_SUCCESS);
  EXPECT_EQ(run(other.board), first);
  for (size_t cpu = 0; cpu < board.cpu_count(); ++cpu) {
    EXPECT_EQ(board.cpu(cpu).msr_log().Snapshot(), other.board.cpu(cpu).msr_log().Snapshot()) << "thread " << cpu;
  }
  board.MakeCurrent();
}

TEST_F(MpFixture, StartupThisApRefusals) {
  static std::vector<EFI_STATUS> results;
  results.clear();
  smm->SetCpuPresent(5, false);
  EFI_SMM_SYSTEM_TABLE2* smst = smm->Smst();
  EFI_AP_PROCEDURE nothing = [](VOID*) {};
  smm->RegisterHostSwHandler(0x40, [&](EFI_HANDLE, const void*, void*, UINTN*) {
    results.push_back(smst->SmmStartupThisAp(nothing, 0, nullptr));        // the monarch itself
    results.push_back(smst->SmmStartupThisAp(nothing, 8, nullptr));        // no such thread
    results.push_back(smst->SmmStartupThisAp(nullptr, 1, nullptr));        // no procedure
    results.push_back(smst->SmmStartupThisAp(nothing, 5, nullptr));        // did not enter SMM
    results.push_back(smst->SmmStartupThisAp(nothing, 2, nullptr));        // fine
    return EFI_SUCCESS;
  });
  ASSERT_TRUE(board.RunPhase([&] { board.IoWrite(0xB2, 1, 0x40); }).completed());
  EXPECT_EQ(results, (std::vector<EFI_STATUS>{EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER,
                                              EFI_INVALID_PARAMETER, EFI_SUCCESS}));
  // Its save state cannot be read either.
  UINT64 id = 0;
  EXPECT_EQ(smm->ReadSaveState(8, EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID, 5, &id), EFI_NOT_FOUND);
  ASSERT_EQ(smm->ReadSaveState(8, EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID, 3, &id), EFI_SUCCESS);
  EXPECT_EQ(id, board.cpu(3).apic_id());
  // Outside an SMI no other processor is held.
  EXPECT_EQ(smst->SmmStartupThisAp(nothing, 1, nullptr), EFI_NOT_READY);
}

TEST_F(MpFixture, BusyProcessorIsRefusedUntilItLeaves) {
  HOST_SMI_REGISTERS r{};
  ASSERT_TRUE(Smi(SAMPLE_SWSMI_MP_PARK, &r).completed());
  static EFI_STATUS status;
  EFI_SMM_SYSTEM_TABLE2* smst = smm->Smst();
  smm->RegisterHostSwHandler(0x41, [&](EFI_HANDLE, const void*, void*, UINTN*) {
    status = smst->SmmStartupThisAp([](VOID*) {}, 3, nullptr);
    return EFI_SUCCESS;
  });
  ASSERT_TRUE(board.RunPhase([&] { board.IoWrite(0xB2, 1, 0x41); }).completed());
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  ASSERT_TRUE(Smi(SAMPLE_SWSMI_MP_RELEASE, &r).completed());
  ASSERT_TRUE(board.RunPhase([&] { board.IoWrite(0xB2, 1, 0x41); }).completed());
  EXPECT_EQ(status, EFI_SUCCESS);
}

TEST_F(MpFixture, ResetOnAnotherProcessorEndsThePhase) {
  static board::Board* b;
  b = &board;
  EFI_SMM_SYSTEM_TABLE2* smst = smm->Smst();
  smm->RegisterHostSwHandler(0x42, [&](EFI_HANDLE, const void*, void*, UINTN*) {
    smst->SmmStartupThisAp([](VOID*) { b->IoWrite(0xCF9, 1, 0x06); }, 4, nullptr);
    ADD_FAILURE() << "the monarch went on after the reset";
    return EFI_SUCCESS;
  });
  board::PhaseOutcome out = board.RunPhase([&] { board.IoWrite(0xB2, 1, 0x42); });
  EXPECT_TRUE(out.is_reset()) << out.message;
  EXPECT_EQ(out.reset, board::ResetKind::kCold);
  EXPECT_EQ(board.current_cpu(), 0u);
}

TEST_F(MpFixture, ParkedThreadsEndWithTheCore) {
  HOST_SMI_REGISTERS r{};
  ASSERT_TRUE(Smi(SAMPLE_SWSMI_MP_PARK, &r).completed());
  EXPECT_EQ(smm->Processors().Parked(), 7u);
  smm.reset();  // unwinds the parked procedures before the image goes
  EXPECT_EQ(board.processor_switch(), nullptr);
}

}  // namespace
}  // namespace cores::test
