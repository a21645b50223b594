// The runner's S3 path on unit-level boots: an operating system that sleeps
// in S3 keeps its cores, the next boot runs PEI in S3 resume mode and then
// the S3 resume PPI instead of DXE; the firmware's jump to the FACS waking
// vector runs the operating system's waking code on the sleeping system's
// runtime services. A resume that cannot wake the system stops with a fault
// that says why; a sleep before the operating system ran is no resume.
#include <IndustryStandard/Acpi.h>
#include <Ppi/S3Resume2.h>

#include <cstring>
#include <functional>
#include <string>

#include "CoreTestSupport.h"

namespace cores::test {
namespace {

EFI_GUID kAcpi20 = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
EFI_GUID kResumeGuid = EFI_PEI_S3_RESUME2_PPI_GUID;

// What the resume PPI of a case does.
enum class Resume { NoPpi, Returns, JumpsToFacsVector, JumpsNowhere };

Resume gResume = Resume::JumpsToFacsVector;
uint64_t gFacs = 0;
board::Board* gBoard = nullptr;

EFI_STATUS EFIAPI RestoreConfig2(EFI_PEI_S3_RESUME2_PPI*) {
  if (gResume == Resume::Returns) return EFI_OUT_OF_RESOURCES;
  const uint64_t target = gResume == Resume::JumpsNowhere
                              ? 0x5000
                              : static_cast<EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE*>(
                                    gBoard->PhysicalToPointer(gFacs, 64))->FirmwareWakingVector;
  gBoard->host_bridge()->JumpToAddress(target, 0, 0);
  return EFI_SUCCESS;
}
EFI_PEI_S3_RESUME2_PPI gPpi = {RestoreConfig2};
EFI_PEI_PPI_DESCRIPTOR gPpiList = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kResumeGuid,
                                   &gPpi};

// The resume PEIM of the cases: its PPI on a boot in S3 resume mode.
struct ResumePeim : BootComponent {
  void StartPei(BootContext& ctx) override {
    if (gResume != Resume::NoPpi && ctx.pei->BootMode() == BOOT_ON_S3_RESUME) ctx.pei->InstallPpi(&gPpiList);
  }
};

// A minimal set of ACPI tables (root pointer, XSDT, FADT, FACS) in the
// system table, as the ACPI producer leaves them.
void InstallAcpiTables(BootContext& ctx) {
  uint64_t at = 0;
  ASSERT_EQ(ctx.board.allocator().AllocatePages(0, board::kEfiACPIMemoryNVS, 1, &at), EFI_SUCCESS);
  auto* page = static_cast<uint8_t*>(ctx.board.PhysicalToPointer(at, 4096));
  std::memset(page, 0, 4096);
  auto* facs = reinterpret_cast<EFI_ACPI_FIRMWARE_ACPI_CONTROL_STRUCTURE*>(page);
  std::memcpy(&facs->Signature, "FACS", 4);
  facs->Length = 64;
  facs->Version = 2;
  auto* fadt = reinterpret_cast<EFI_ACPI_FIXED_ACPI_DESCRIPTION_TABLE*>(page + 0x100);
  std::memcpy(&fadt->Header.Signature, "FACP", 4);
  fadt->Header.Length = sizeof(*fadt);
  fadt->XFirmwareCtrl = at;
  fadt->Pm1aCntBlk = 0x404;
  auto* xsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(page + 0x400);
  std::memcpy(&xsdt->Signature, "XSDT", 4);
  xsdt->Length = sizeof(*xsdt) + 8;
  const uint64_t fadtAt = at + 0x100;
  std::memcpy(page + 0x400 + sizeof(*xsdt), &fadtAt, 8);
  auto* rsdp = reinterpret_cast<EFI_ACPI_2_0_ROOT_SYSTEM_DESCRIPTION_POINTER*>(page + 0x800);
  std::memcpy(&rsdp->Signature, "RSD PTR ", 8);
  rsdp->Revision = 2;
  rsdp->XsdtAddress = at + 0x400;
  ASSERT_EQ(ctx.dxe->InstallConfigurationTable(&kAcpi20, rsdp), EFI_SUCCESS);
  gFacs = at;
}

struct S3ResumeTest : ::testing::Test {
  board::Board board;
  ImageLoader loader{CORES_TEST_IMAGE_ROOT, board.host_bridge()};
  BootRunner runner{board, loader};
  ResumePeim peim;
  BootPlan plan;

  void SetUp() override {
    gBoard = &board;
    gResume = Resume::JumpsToFacsVector;
    runner.AddComponent(&peim);
    plan.drivers = {{"CoresSampleDualDriver", DriverKind::Combined}};
    plan.afterDxe = [](BootContext& ctx) { InstallAcpiTables(ctx); };
  }
};

TEST_F(S3ResumeTest, SleepingSystemWakesOnItsOwnCores) {
  EFI_RUNTIME_SERVICES* beforeSleep = nullptr;
  EFI_RUNTIME_SERVICES* afterWake = nullptr;
  EFI_BOOT_MODE resumeMode = 0;
  int osRuns = 0;
  static CHAR16 name[] = u"Volatile";
  static EFI_GUID vendor = MakeGuid(7);
  plan.afterPei = [&](BootContext& ctx) { resumeMode = ctx.pei->BootMode(); };
  plan.afterDxe = [](BootContext& ctx) {
    InstallAcpiTables(ctx);
    UINT32 v = 0x5A;
    ASSERT_EQ(ctx.dxe->RuntimeServices()->SetVariable(
                  name, &vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(v), &v),
              EFI_SUCCESS);
  };
  plan.os = [&](OsHarness& os) {
    ++osRuns;
    beforeSleep = os.rt;
    os.SuspendToRam([&](OsHarness& woken) {
      afterWake = woken.rt;
      UINT32 read = 0;
      UINTN size = sizeof(read);
      EXPECT_EQ(woken.rt->GetVariable(name, &vendor, nullptr, &size, &read), EFI_SUCCESS);
      EXPECT_EQ(read, 0x5Au);  // a volatile variable of the sleeping system
      EXPECT_NE(woken.smm, nullptr);
    });
  };
  auto records = runner.Run(plan, 3);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].outcome.reset, board::ResetKind::kSleepS3);
  EXPECT_FALSE(records[0].s3Resume);
  EXPECT_TRUE(records[1].s3Resume);
  EXPECT_EQ(resumeMode, static_cast<EFI_BOOT_MODE>(BOOT_ON_S3_RESUME));
  EXPECT_TRUE(records[1].outcome.completed()) << records[1].outcome.message;
  EXPECT_TRUE(records[1].reachedWakingVector);
  EXPECT_TRUE(records[1].dxeDispatched.empty());
  EXPECT_EQ(osRuns, 1);
  EXPECT_EQ(afterWake, beforeSleep);
  EXPECT_EQ(board.jumps(), (std::vector<uint64_t>{WakingVector{}.address}));
}

struct FailureCase {
  std::string name;
  Resume resume;
  std::string why;
};

struct S3ResumeFailure : S3ResumeTest, ::testing::WithParamInterface<FailureCase> {};

TEST_P(S3ResumeFailure, ResumeStopsWithAFaultThatSaysWhy) {
  gResume = GetParam().resume;
  plan.os = [](OsHarness& os) { os.SuspendToRam({}); };
  auto records = runner.Run(plan, 3);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].outcome.reset, board::ResetKind::kSleepS3);
  EXPECT_TRUE(records[1].s3Resume);
  EXPECT_EQ(records[1].outcome.kind, board::PhaseOutcome::Kind::kFault);
  EXPECT_NE(records[1].outcome.message.find(GetParam().why), std::string::npos) << records[1].outcome.message;
  EXPECT_FALSE(records[1].reachedWakingVector);
  // The next run starts from a power cycle: an ordinary boot.
  plan.os = nullptr;
  auto again = runner.Run(plan, 1);
  EXPECT_FALSE(again[0].s3Resume);
  EXPECT_TRUE(again[0].outcome.completed()) << again[0].outcome.message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, S3ResumeFailure,
    ::testing::Values(FailureCase{"NoResumePpi", Resume::NoPpi, "no S3 resume PPI"},
                      FailureCase{"RestoreConfigReturns", Resume::Returns, "S3RestoreConfig2 returned"},
                      FailureCase{"JumpToAnAddressWithoutCode", Resume::JumpsNowhere, "no code there"}),
    [](const auto& info) { return info.param.name; });

TEST_F(S3ResumeTest, SleepBeforeTheOperatingSystemRanIsNoResume) {
  plan.afterDxe = [](BootContext& ctx) {
    static int boots = 0;
    if (boots++ > 0) return;
    ctx.board.IoWrite(0x404, 4, board::pm::kSlpTypS3 << board::pm::kSlpTypShift | board::pm::kPm1CntSlpEn);
  };
  auto records = runner.Run(plan, 3);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].outcome.reset, board::ResetKind::kSleepS3);
  EXPECT_FALSE(records[1].s3Resume);
  EXPECT_TRUE(records[1].outcome.completed()) << records[1].outcome.message;
}

TEST_F(S3ResumeTest, OperatingSystemWithoutAcpiTablesCannotSuspend) {
  plan.afterDxe = nullptr;
  plan.os = [](OsHarness& os) { os.SuspendToRam({}); };
  auto records = runner.Run(plan, 2);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome.kind, board::PhaseOutcome::Kind::kFault);
  EXPECT_NE(records[0].outcome.message.find("no ACPI 2.0 root pointer"), std::string::npos)
      << records[0].outcome.message;
}

}  // namespace
}  // namespace cores::test
