// The records a resume needs, kept at the end of DXE: the ACPI S3 context
// (FACS, saved IDT descriptor, page-table area sized for the processor's
// address width, executor stack) and the boot-script executor's variable
// and data, in ACPI NVS below 4 GiB and in four lock boxes that are fixed
// once SMM is ready to lock. On unit-level boots that sleep and resume:
// the resume restores them as saved, whatever the operating system wrote
// over them, and enters the executor through its variable; the executor
// returns through the resume state to the waking vector.
#include <gtest/gtest.h>

#include <Guid/AcpiS3Context.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "AcpiTables/AcpiPublisher.h"
#include "LockBoxService.h"
#include "S3ResumeStandIn.h"
#include "board/board.h"
#include "cores/BootRunner.h"
#include "cores/Loader.h"

namespace {

EFI_GUID kAcpiVariable = EFI_ACPI_VARIABLE_GUID;
EFI_GUID kAcpiS3Context = EFI_ACPI_S3_CONTEXT_GUID;
EFI_GUID kExecutorVariable = EFI_BOOT_SCRIPT_EXECUTOR_VARIABLE_GUID;
EFI_GUID kExecutorContext = EFI_BOOT_SCRIPT_EXECUTOR_CONTEXT_GUID;

uint32_t MemoryTypeAt(board::Board& board, uint64_t address) {
  for (const auto& r : board.allocator().MemoryMapSnapshot()) {
    if (address >= r.base && address < r.base + r.pages * EFI_PAGE_SIZE) return r.type;
  }
  return ~0u;
}

// A board whose system sleeps once and resumes, with the ACPI tables, the
// lock-box service and the S3 stand-ins around its cores.
struct S3Run {
  board::Board board;
  cores::ImageLoader loader{cores::DefaultImageRoot(), board.host_bridge()};
  cores::BootRunner runner{board, loader};
  acpi_standin::AcpiPublisher acpi;
  standin::LockBoxService lockBox;
  standin::S3ResumeStandIn s3{lockBox};
  cores::BootPlan plan;
  std::function<void(cores::OsHarness&)> beforeSleep;  // the operating system's last writes
  bool woke = false;

  S3Run() {
    runner.AddComponent(&acpi);
    runner.AddComponent(&lockBox);
    runner.AddComponent(&s3);
    plan.source = cores::ModuleSource::List;
    plan.os = [this](cores::OsHarness& os) {
      if (beforeSleep) beforeSleep(os);
      os.SuspendToRam([this](cores::OsHarness&) { woke = true; });
    };
  }
  std::vector<cores::BootRecord> Run() { return runner.Run(plan, 2); }
  template <typename T>
  T* At(uint64_t address) {
    return static_cast<T*>(board.PhysicalToPointer(address, sizeof(T)));
  }
};

TEST(S3Records, KeptInNvsBelow4GiBAndFixedOnceSmmIsReadyToLock) {
  S3Run run;
  std::vector<EFI_STATUS> afterLock;
  run.beforeSleep = [&](cores::OsHarness&) {
    // Past ready-to-lock nothing changes a box, and nothing reads one out.
    const auto& saved = run.s3.Saved();
    uint64_t length = 8;
    afterLock = {run.lockBox.Update(kAcpiS3Context, 0, saved.executorData, 8),
                 run.lockBox.Save(kAcpiVariable, saved.executorData, 8),
                 run.lockBox.SetAttributes(kExecutorContext, 0),
                 run.lockBox.Restore(kExecutorVariable, saved.executorData, &length),
                 run.lockBox.RestoreAllInPlace()};
  };
  const auto boots = run.Run();
  ASSERT_EQ(boots.size(), 2u);
  const auto& saved = run.s3.Saved();
  ASSERT_TRUE(saved.problem.empty()) << saved.problem;
  EXPECT_EQ(afterLock, (std::vector<EFI_STATUS>(5, EFI_ACCESS_DENIED)));

  // The context: the FACS the tables publish, an IDT of 256 gates, the
  // page-table area and the executor's stack, all ACPI NVS below 4 GiB.
  const ACPI_S3_CONTEXT c = *run.At<ACPI_S3_CONTEXT>(saved.acpiS3Context);
  EXPECT_EQ(c.AcpiFacsTable, run.s3.Facs());
  EXPECT_NE(c.AcpiFacsTable, 0u);
  UINT16 limit = 0;
  UINT32 base = 0;
  std::memcpy(&limit, run.board.PhysicalToPointer(c.IdtDescriptorAddress, 6), 2);
  std::memcpy(&base, static_cast<uint8_t*>(run.board.PhysicalToPointer(c.IdtDescriptorAddress, 6)) + 2, 4);
  EXPECT_EQ(limit, 0xFFFu);
  EXPECT_EQ(c.S3NvsPageTableAddress, saved.pageTables);
  EXPECT_EQ(c.BootScriptStackSize, standin::kExecutorStackSize);
  for (const uint64_t at : std::vector<uint64_t>{saved.acpiS3Context, c.IdtDescriptorAddress, uint64_t{base}, c.S3NvsPageTableAddress,
                            c.S3NvsPageTableAddress + saved.pageTablePages * EFI_PAGE_SIZE - 1, c.BootScriptStackBase,
                            saved.executorData}) {
    EXPECT_EQ(MemoryTypeAt(run.board, at), board::kEfiACPIMemoryNVS) << std::hex << at;
    EXPECT_LT(at, board::k4GiB);
  }
  // The executor: its variable first in its data, its entry code on the board.
  const auto executor = *run.At<standin::S3ExecutorData>(saved.executorData);
  EXPECT_EQ(executor.variable.BootScriptExecutorEntrypoint, saved.executorEntry);
  EXPECT_EQ(saved.executorEntry, saved.executorData + standin::kExecutorCodeOffset);
  EXPECT_TRUE(run.board.HasCodeAt(saved.executorEntry));
  EXPECT_EQ(run.lockBox.Count(), 4u);  // no boot script in this boot: the four records only
}

// What the operating system overwrites before it sleeps.
struct TamperCase {
  std::string name;
  std::function<void(S3Run&)> tamper;
};

class S3RecordsRestored : public ::testing::TestWithParam<TamperCase> {};

TEST_P(S3RecordsRestored, AsSavedAndTheResumeRunsThroughTheExecutor) {
  S3Run run;
  std::vector<uint8_t> context, data;
  run.beforeSleep = [&](cores::OsHarness&) {
    const auto& saved = run.s3.Saved();
    const auto* c = static_cast<const uint8_t*>(run.board.PhysicalToPointer(saved.acpiS3Context, sizeof(ACPI_S3_CONTEXT)));
    context.assign(c, c + sizeof(ACPI_S3_CONTEXT));
    const auto* d = static_cast<const uint8_t*>(run.board.PhysicalToPointer(saved.executorData, EFI_PAGE_SIZE));
    data.assign(d, d + EFI_PAGE_SIZE);
    if (GetParam().tamper) GetParam().tamper(run);
  };
  const auto boots = run.Run();
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_TRUE(boots[1].s3Resume);
  EXPECT_TRUE(boots[1].outcome.completed()) << boots[1].outcome.message;
  EXPECT_TRUE(boots[1].reachedWakingVector);
  EXPECT_TRUE(run.woke);
  const auto& saved = run.s3.Saved();
  ASSERT_EQ(run.s3.Resumes().size(), 1u);
  const auto& resume = run.s3.Resumes()[0];
  EXPECT_TRUE(resume.problem.empty()) << resume.problem;
  EXPECT_EQ(resume.executorEntry, saved.executorEntry);
  EXPECT_EQ(resume.smmResumeEntry, 0u);  // no ACPI-variable HOB on this board
  EXPECT_TRUE(resume.smramLocked);
  EXPECT_EQ(run.board.jumps(), (std::vector<uint64_t>{saved.executorEntry, cores::WakingVector{}.address}));
  const auto* c = static_cast<const uint8_t*>(run.board.PhysicalToPointer(saved.acpiS3Context, sizeof(ACPI_S3_CONTEXT)));
  EXPECT_EQ(std::vector<uint8_t>(c, c + sizeof(ACPI_S3_CONTEXT)), context);
  const auto* d = static_cast<const uint8_t*>(run.board.PhysicalToPointer(saved.executorData, EFI_PAGE_SIZE));
  EXPECT_EQ(std::vector<uint8_t>(d, d + EFI_PAGE_SIZE), data);
}

INSTANTIATE_TEST_SUITE_P(
    OsWrites, S3RecordsRestored,
    ::testing::Values(
        TamperCase{"Nothing", nullptr},
        TamperCase{"ContextCleared",
                   [](S3Run& r) { std::memset(r.At<ACPI_S3_CONTEXT>(r.s3.Saved().acpiS3Context), 0, sizeof(ACPI_S3_CONTEXT)); }},
        TamperCase{"ContextFacsRedirected",
                   [](S3Run& r) { r.At<ACPI_S3_CONTEXT>(r.s3.Saved().acpiS3Context)->AcpiFacsTable = 0x9000; }},
        TamperCase{"ExecutorEntryRedirected",
                   [](S3Run& r) {
                     r.At<BOOT_SCRIPT_EXECUTOR_VARIABLE>(r.s3.Saved().executorData)->BootScriptExecutorEntrypoint = 0x5000;
                   }},
        TamperCase{"ExecutorTableRedirected",
                   [](S3Run& r) { r.At<standin::S3ExecutorData>(r.s3.Saved().executorData)->table = 0x7000; }}),
    [](const auto& info) { return info.param.name; });

// The page-table area for each address width the processor may report:
// with 2 MiB pages, the PML4, then per PML4 entry a PDPT and a directory
// per PDPT entry.
struct WidthCase {
  std::string name;
  UINT8 cpuHobBits;
  uint8_t width;
  uint64_t pages;
};

class S3PageTableArea : public ::testing::TestWithParam<WidthCase> {};

TEST_P(S3PageTableArea, SizedForTheAddressWidthTheCpuHobGives) {
  S3Run run;
  run.plan.pei.cpuMemorySpaceBits = GetParam().cpuHobBits;
  run.beforeSleep = [](cores::OsHarness&) {};
  run.Run();
  EXPECT_EQ(run.s3.Saved().addressWidth, GetParam().width);
  EXPECT_EQ(run.s3.Saved().pageTablePages, GetParam().pages);
  EXPECT_EQ(standin::S3PageTablePages(GetParam().width), GetParam().pages);
  EXPECT_TRUE(run.s3.Saved().problem.empty()) << run.s3.Saved().problem;
}

INSTANTIATE_TEST_SUITE_P(Widths, S3PageTableArea,
                         ::testing::Values(WidthCase{"Bits36", 36, 36, 1 + 1 * (1 + 64)},
                                           WidthCase{"Bits39", 39, 39, 1 + 1 * (1 + 512)},
                                           WidthCase{"Bits40", 40, 40, 1 + 2 * (1 + 512)}),
                         [](const auto& info) { return info.param.name; });

// A processor reporting more than the board can hold tables for: nothing is
// kept, the reason is said, and the resume halts saying why instead of
// entering an executor that is not there.
TEST(S3Records, AreaPastWhatTheBoardHoldsKeepsNothingAndTheResumeSaysWhy) {
  S3Run run;
  run.plan.pei.cpuMemorySpaceBits = 52;  // counted as 48: 262657 pages
  run.beforeSleep = [](cores::OsHarness&) {};
  const auto boots = run.Run();
  EXPECT_EQ(run.s3.Saved().addressWidth, 48);
  EXPECT_NE(run.s3.Saved().problem.find("no ACPI NVS below 4 GiB for the page tables"), std::string::npos)
      << run.s3.Saved().problem;
  EXPECT_EQ(run.lockBox.Count(), 0u);
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_FALSE(boots[1].reachedWakingVector);
  ASSERT_EQ(run.s3.Resumes().size(), 1u);
  EXPECT_NE(run.s3.Resumes()[0].problem.find("no boot-script executor"), std::string::npos)
      << run.s3.Resumes()[0].problem;
  EXPECT_FALSE(run.woke);
}

}  // namespace
