// The processor's SMM services on the board: the executing processor as a
// started procedure sees it, the arrival check, uncore CSRs per socket, the
// uncore PCI window on the socket's bus and the power-control unit's mailbox.
#include <gtest/gtest.h>

#include <Guid/AcpiS3Context.h>
#include <Pi/PiHob.h>
#include <Protocol/CpuCsrAccess.h>
#include <Protocol/SmmCpuSync.h>

#include <cstring>
#include <string>
#include <vector>

#include "SmmCpuServicesStandIn.h"
#include "board/board.h"
#include "cores/BoardCores.h"

namespace {

// Each test gets its board, SMM core and loader from BoardCores, and the two protocol pointers
// from SetUp. The fatal asserts there end the test early, so test bodies may use sync and csr
// without a null check.
struct SmmCpuServicesTest : ::testing::Test, cores::BoardCores {
  SMM_CPU_SYNC_PROTOCOL* sync = nullptr;
  CPU_CSR_ACCESS_PROTOCOL* csr = nullptr;

  void SetUp() override {
    StartSmm();
    standin::RegisterSmmCpuServices(loader);
    // The order matters: the SMM core must be running and the driver known to the loader before it
    // can be loaded by name, and the protocols are looked up only once the driver has run.
    ASSERT_EQ(smm->LoadDriver(standin::kSmmCpuServicesSmm), EFI_SUCCESS);
    sync = LocateSmm<SMM_CPU_SYNC_PROTOCOL>(SMM_CPU_SYNC_PROTOCOL_GUID);
    csr = LocateSmm<CPU_CSR_ACCESS_PROTOCOL>(CPU_CSR_ACCESS_PROTOCOL_GUID);
    ASSERT_NE(sync, nullptr);
    ASSERT_NE(csr, nullptr);
  }
};

// The procedure handed to SmmStartupThisAp is a plain function pointer, so its lambda cannot
// capture anything. These globals carry the protocol in and the processor numbers out, and the
// test resets both before use.
SMM_CPU_SYNC_PROTOCOL* gSync;
std::vector<UINTN> gSeen;

TEST_F(SmmCpuServicesTest, ExecutingProcessorIsTheOneRunningTheCaller) {
  gSync = sync;
  gSeen.clear();
  smm->RegisterHostSwHandler(0x30, [&](EFI_HANDLE, const void*, void*, UINTN*) {
    // 99 is none of the expected numbers, so a call that fails to write its result shows up in the
    // final comparison.
    UINTN me = 99;
    sync->GetExecutingCpu(sync, &me);
    gSeen.push_back(me);
    // gSeen has no lock and is compared in exact order, so the test relies on one started
    // procedure being finished before the next one adds its number.
    for (UINTN cpu : {2u, 6u}) {
      smm->Smst()->SmmStartupThisAp([](VOID*) {
        UINTN who = 99;
        gSync->GetExecutingCpu(gSync, &who);
        gSeen.push_back(who);
      }, cpu, nullptr);
    }
    EXPECT_EQ(sync->CheckApArrival(sync), EFI_SUCCESS);
    UINTN count = 0;
    EXPECT_EQ(sync->GetApCount(sync, &count), EFI_SUCCESS);
    EXPECT_EQ(count, 7u);
    return EFI_SUCCESS;
  });
  // The value written to the SMI command port selects the handler registered under 0x30. Had it
  // not run, gSeen would be empty and the comparison below would fail.
  ASSERT_TRUE(board.RunPhase([&] { board.IoWrite(0xB2, 1, 0x30); }).completed());
  EXPECT_EQ(gSeen, (std::vector<UINTN>{0, 2, 6}));
  // A processor that stayed out makes the arrival check fail.
  smm->SetCpuPresent(4, false);
  // A second number is used because the 0x30 handler expects a successful arrival check, which no
  // longer holds with processor 4 out.
  smm->RegisterHostSwHandler(0x31, [&](EFI_HANDLE, const void*, void*, UINTN*) {
    EXPECT_EQ(sync->CheckApArrival(sync), EFI_NOT_READY);
    return EFI_SUCCESS;
  });
  ASSERT_TRUE(board.RunPhase([&] { board.IoWrite(0xB2, 1, 0x31); }).completed());
  // Starting from the Max value proves that GetMode really writes the mode. Max itself only bounds
  // the enumeration, so SetMode has to refuse it.
  SMM_CPU_SYNC_MODE mode = SmmCpuSyncModeMax;
  EXPECT_EQ(sync->SetMode(sync, SmmCpuSyncModeRelaxedAp), EFI_SUCCESS);
  EXPECT_EQ(sync->GetMode(sync, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, SmmCpuSyncModeRelaxedAp);
  EXPECT_EQ(sync->SetMode(sync, SmmCpuSyncModeMax), EFI_INVALID_PARAMETER);
}

TEST_F(SmmCpuServicesTest, CsrsMailboxAndUncoreWindow) {
  // The SoftADR sequence: CSR bit 25 cleared, mailbox commands.
  board.package(0).PresetCsr(0, 0x080240D8, 0x02000001);
  // The preset holds bit 25 (0x02000000) and bit 0. Clearing bit 25 must leave exactly 1, which
  // shows that the neighbouring bit survives, and socket 1 must still read 0 at the same address.
  const UINT32 value = csr->ReadCpuCsr(0, 0, 0x080240D8);
  EXPECT_EQ(value, 0x02000001u);
  csr->WriteCpuCsr(0, 0, 0x080240D8, value & ~(1u << 25));
  EXPECT_EQ(board.package(0).ReadCsr(0, 0x080240D8), 1u);
  EXPECT_EQ(board.package(1).ReadCsr(0, 0x080240D8), 0u);
  EXPECT_EQ(csr->Bios2PcodeMailBoxWrite(0, PCU_MAILBOX_ADR_ON_RESET, 2), 0u);
  EXPECT_TRUE(board.package(0).adr_on_reset());
  EXPECT_EQ(csr->Bios2PcodeMailBoxWrite(7, PCU_MAILBOX_ADR_ON_RESET, 2), 0xFFFFFFFFu);  // no such socket
  // A CSR's configuration address lies on the socket's uncore bus.
  UINT8 size = 0;
  // The CSR address packs device 16, function 5 and register 0xB0 as 0x80000 + 0x5000 + 0xB0 =
  // 0x850B0. Socket 1 adds its uncore bus 0x7F shifted by 20, giving 0x7F850B0 from the ECAM base.
  const UINT64 at = csr->GetCpuCsrAddress(1, 0, (16u << 15) | (5u << 12) | 0xB0, &size);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(at, board::PciBus::kEcamBase + (0x7Full << 20) + (16u << 15) + (5u << 12) + 0xB0);
}

// ---- SMM S3 resume state ------------------------------------------------------------

// A HOB list holding one ACPI-variable HOB with `data` (none when empty).
std::vector<UINT64> HobListWith(const std::vector<uint8_t>& data) {
  // 64-bit elements give the 8-byte alignment HOBs need. The 512 bytes must hold the GUID header,
  // the data and the end marker, which is ample for the 32-byte descriptor used here.
  std::vector<UINT64> list(64, 0);
  auto* at = reinterpret_cast<uint8_t*>(list.data());
  if (!data.empty()) {
    auto* guid = reinterpret_cast<EFI_HOB_GUID_TYPE*>(at);
    guid->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    // HOB lengths are multiples of 8 because a reader finds the next header by adding the length.
    // The header takes 24 bytes, so 8 bytes of data give (24 + 8 + 7) & ~7 = 32.
    guid->Header.HobLength = static_cast<UINT16>((sizeof(EFI_HOB_GUID_TYPE) + data.size() + 7) & ~size_t{7});
    guid->Name = EFI_ACPI_VARIABLE_GUID;
    std::memcpy(guid + 1, data.data(), data.size());
    at += guid->Header.HobLength;
  }
  // With no data the end marker is the first HOB, so the list is empty but still properly
  // terminated.
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(at);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  return list;
}

// Returned as raw bytes so that a case can cut the descriptor short before it goes into a HOB.
std::vector<uint8_t> Descriptor(uint64_t start, uint64_t size) {
  EFI_SMRAM_DESCRIPTOR d{};
  d.PhysicalStart = d.CpuStart = start;
  d.PhysicalSize = size;
  d.RegionState = EFI_SMRAM_CLOSED | EFI_ALLOCATED;
  std::vector<uint8_t> out(sizeof d);
  std::memcpy(out.data(), &d, sizeof d);
  return out;
}

// Where a HOB's descriptor points, from SMRAM's base and size.
struct RefusedStateCase {
  // Becomes the suffix of the generated test name, so it has to be unique and made of letters and
  // digits.
  std::string name;
  int64_t offset;     // CpuStart from SMRAM's base (negative: below it)
  bool fromTop;       // offset counted from SMRAM's end
  uint64_t size;
  bool shortHob = false;
  bool noHob = false;
  std::string why;    // part of the reason given
};

class SmmS3StateRefused : public SmmCpuServicesTest, public ::testing::WithParamInterface<RefusedStateCase> {};

TEST_P(SmmS3StateRefused, NothingFilledAndTheReasonSaid) {
  const auto& c = GetParam();
  auto& memory = board.memory();
  // A negative offset converts to unsigned and wraps in the addition to the intended lower
  // address. For AcrossSmramEnd the start is 0x20 below the end, so only 0x20 of the 0x1000 bytes
  // lie in SMRAM.
  const uint64_t start = (c.fromTop ? memory.smram_base() + memory.smram_size() : memory.smram_base()) + c.offset;
  auto data = c.noHob ? std::vector<uint8_t>{} : Descriptor(start, c.size);
  // Eight bytes keep only the first field of the descriptor.
  if (c.shortHob) data.resize(8);
  const auto list = HobListWith(data);
  EXPECT_NE(standin::InitSmmS3ResumeState(*smm, list.data()), EFI_SUCCESS);
  EXPECT_EQ(standin::SmmS3State().address, 0u);
  EXPECT_NE(standin::SmmS3State().problem.find(c.why), std::string::npos) << standin::SmmS3State().problem;
}

// Every case breaks one condition. BelowSmram ends exactly where SMRAM begins, and
// TooSmallForTheState starts at a valid place so that only its size can be the reason.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, SmmS3StateRefused,
    ::testing::Values(RefusedStateCase{"NoHob", 0, false, 0x1000, false, true, "no ACPI-variable HOB"},
                      RefusedStateCase{"ShortHob", 0, false, 0x1000, true, false, "too short"},
                      RefusedStateCase{"BelowSmram", -0x1000, false, 0x1000, false, false, "does not hold the state"},
                      RefusedStateCase{"AcrossSmramEnd", -0x20, true, 0x1000, false, false, "does not hold the state"},
                      RefusedStateCase{"PastRam", 0x100000, true, 0x1000, false, false, "does not hold the state"},
                      RefusedStateCase{"TooSmallForTheState", 0, false, 0x40, false, false, "does not hold the state"}),
    [](const auto& info) { return info.param.name; });

// Filled by ResumeReturn and cleared by Fill, since a global would otherwise carry its count from
// one test to the next.
struct ReturnSeen {
  int calls = 0;
  uint64_t context1 = 0, context2 = 0;
};
ReturnSeen gReturn;

VOID EFIAPI ResumeReturn(VOID* context1, VOID* context2) {
  // The call is recorded before DeadLoop, which ends the phase and is not expected to come back.
  ++gReturn.calls;
  gReturn.context1 = reinterpret_cast<uintptr_t>(context1);
  gReturn.context2 = reinterpret_cast<uintptr_t>(context2);
  board::Board::Current().DeadLoop("back from SMM");  // the resume goes on elsewhere
}

// Fill places the state at the start of SMRAM and leaves `state` pointing straight into board
// memory, so what a test writes there is what the resume entry later reads.
class SmmS3State : public SmmCpuServicesTest {
 protected:
  SMM_S3_RESUME_STATE* state = nullptr;
  void Fill() {
    const auto list = HobListWith(Descriptor(board.memory().smram_base(), 0x1000));
    ASSERT_EQ(standin::InitSmmS3ResumeState(*smm, list.data()), EFI_SUCCESS) << standin::SmmS3State().problem;
    ASSERT_EQ(standin::SmmS3State().address, board.memory().smram_base());
    state = static_cast<SMM_S3_RESUME_STATE*>(board.PhysicalToPointer(board.memory().smram_base(), sizeof(*state)));
    gReturn = {};
  }
};

TEST_F(SmmS3State, FilledInSmramWithItsEntryStackTablesAndSmst) {
  Fill();
  auto& memory = board.memory();
  EXPECT_EQ(std::memcmp(&state->Signature, "SMMS3_64", 8), 0);
  EXPECT_TRUE(board.HasCodeAt(state->ResumeEntryPoint));
  EXPECT_TRUE(memory.IsInsideSmram(state->ResumeEntryPoint, 1));
  EXPECT_EQ(state->StackSize, standin::kSmmS3StackSize);
  EXPECT_TRUE(memory.IsInsideSmram(state->StackBase, state->StackSize));
  EXPECT_EQ(state->Cr0, standin::kSmmCr0);
  EXPECT_EQ(state->Cr4, standin::kSmmCr4);
  // CR3: a page-table root in SMRAM mapping the low 4 GiB.
  ASSERT_TRUE(memory.IsInsideSmram(state->Cr3, 2 * EFI_PAGE_SIZE));
  const auto* pml4 = static_cast<const UINT64*>(board.PhysicalToPointer(state->Cr3, 2 * EFI_PAGE_SIZE));
  // The low bits 3 mean present and writable.
  EXPECT_EQ(pml4[0], (state->Cr3 + EFI_PAGE_SIZE) | 3);
  // A 4 KiB table has 512 entries, so index 512 + 3 is entry 3 of the second page. It maps the
  // gigabyte at 0xC0000000, the last below 4 GiB, and 0x83 marks it present, writable and a large
  // page.
  EXPECT_EQ(pml4[512 + 3], (3ull << 30) | 0x83);
  EXPECT_EQ(UINT64{state->Smst}, board.PointerToPhysical(smm->Smst()));
  // What the resume code writes is left to it.
  EXPECT_EQ(UINT64{state->ReturnEntryPoint}, 0u);
}

TEST_F(SmmS3State, ResumeEntryReturnsThroughTheEntryTheResumeCodeWrote) {
  Fill();
  // The second contexts differ on purpose: the jump passes 0 and the state holds 0x22000. Seeing
  // 0x22000 in ResumeReturn proves that it got the state's values, not the jump's.
  state->ReturnEntryPoint = reinterpret_cast<uintptr_t>(&ResumeReturn);
  state->ReturnContext1 = 0x11000;
  state->ReturnContext2 = 0x22000;
  const uint64_t entry = state->ResumeEntryPoint;
  const auto outcome = board.RunPhase([&] { board.JumpToAddress(entry, 0x11000, 0); });
  // A hang is the good outcome here, because ResumeReturn ends in DeadLoop. The message tells it
  // from any other halt.
  EXPECT_EQ(outcome.kind, board::PhaseOutcome::Kind::kHang);
  EXPECT_NE(outcome.message.find("back from SMM"), std::string::npos) << outcome.message;
  EXPECT_EQ(gReturn.calls, 1);
  EXPECT_EQ(gReturn.context1, 0x11000u);
  EXPECT_EQ(gReturn.context2, 0x22000u);
  ASSERT_EQ(standin::SmmS3State().resumes.size(), 1u);
  const auto& r = standin::SmmS3State().resumes[0];
  EXPECT_EQ(r.context1, 0x11000u);
  EXPECT_EQ(r.context2, 0u);
  EXPECT_TRUE(r.smramOpen);
  EXPECT_EQ(r.returnEntryPoint, UINT64{state->ReturnEntryPoint});
}

struct BadReturnCase {
  std::string name;
  uint64_t returnEntryPoint;  // 0: left as filled
  bool damageSignature;
  std::string why;
};
class SmmS3ResumeHalts : public SmmS3State, public ::testing::WithParamInterface<BadReturnCase> {};

TEST_P(SmmS3ResumeHalts, WithoutCallingAnythingAndSaysWhy) {
  Fill();
  const auto& c = GetParam();
  state->ReturnEntryPoint = c.returnEntryPoint;
  // Damaged only after Fill, so the state was valid when it was made and the resume entry itself
  // has to notice.
  if (c.damageSignature) state->Signature = 0;
  const uint64_t entry = state->ResumeEntryPoint;
  const auto outcome = board.RunPhase([&] { board.JumpToAddress(entry, 0x11000, 0); });
  EXPECT_EQ(outcome.kind, board::PhaseOutcome::Kind::kHang);
  EXPECT_NE(outcome.message.find(c.why), std::string::npos) << outcome.message;
  // A successful return also ends as a hang, so the outcome's kind alone proves little; the reason
  // and the zero call count make the difference.
  EXPECT_EQ(gReturn.calls, 0);
  EXPECT_NE(standin::SmmS3State().problem.find(c.why), std::string::npos);
}

// SignatureGone also leaves the return entry point at 0, yet expects the signature to be named, so
// the signature has to be reported even when both are bad.
INSTANTIATE_TEST_SUITE_P(
    ReturnPoints, SmmS3ResumeHalts,
    ::testing::Values(BadReturnCase{"NoReturnEntryPoint", 0, false, "return entry point refused"},
                      BadReturnCase{"ReturnIntoPlainRam", 0x9A000, false, "return entry point refused"},
                      BadReturnCase{"ReturnIntoSmram", 0x3FF00000, false, "return entry point refused"},
                      BadReturnCase{"SignatureGone", 0, true, "signature is gone"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
