// Suspend to RAM and resume on whole-board boots from each variant's built
// image: the operating system writes its waking vector into the FACS and
// enters S3; the next boot runs PEI in S3 resume mode and, instead of DXE,
// the resume PPI: the boot script DXE saved is replayed (the registers it
// names hold their values again after the board lost them), SMRAM is closed
// and locked, and control reaches the operating system's waking vector, on
// the sleeping system's runtime services and SMM. Every boot leaves the SMM
// S3 resume state in the SMRAM page the ACPI-variable HOB names; the resume
// enters the SMM code's resume entry there with SMRAM open, and comes back
// through the return entry it wrote before SMRAM is locked.
#include <gtest/gtest.h>

#include <Guid/AcpiS3Context.h>
#include <Guid/BootScriptTable.h>
#include <Host/HostBridge.h>
#include <Library/S3BootScriptLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstring>
#include <string>

#include "SmmCpuServicesStandIn.h"
#include "cores/PeiCore.h"
#include "scenario/BoardBoot.h"

namespace {

using scenario::BoardBootOptions;
using scenario::RunBoardBoot;

constexpr UINT32 kGen3 = 0x00FC0C81;  // LPC generic I/O decode range 3
constexpr UINT8 kPostCode = 0xB5;

struct Seen {
  UINT32 gen3BeforeSleep = 0;
  bool woke = false;
  UINT32 gen3 = 0;
  UINT8 postCode = 0;
  board::SmramState smram = board::SmramState::kOpen;
  EFI_STATUS variable = EFI_NOT_READY;
  const board::Board* board = nullptr;
  std::vector<uint64_t> jumps;
  uint64_t stateAt = 0;                 // the SMM S3 resume state the HOB names
  uint64_t smramBase = 0;
  SMM_S3_RESUME_STATE state{};          // as the boot left it
  std::vector<standin::SmmS3Resume> smmResumes;
  bool executorPlaced = false;
};
Seen gSeen;

struct FlowCase {
  std::string name;
  int variant;
  bool script;  // DXE saves its settings in the boot script
  cores::WakingVector vector;
  bool tamper = false;  // the operating system overwrites the script's value before it sleeps
  bool noSmmState = false;  // the SMM S3 resume state's signature is gone before the resume
};

class S3ResumeFlow : public ::testing::TestWithParam<FlowCase> {};

bool gSaveScript = true;
bool gTamper = false;
bool gNoSmmState = false;
cores::WakingVector gVector;

TEST_P(S3ResumeFlow, ScriptReplayedSmramLockedAndWakingVectorReached) {
  gSeen = {};
  gSaveScript = GetParam().script;
  gVector = GetParam().vector;
  gTamper = GetParam().tamper;
  gNoSmmState = GetParam().noSmmState;
  BoardBootOptions options;
  options.variant = GetParam().variant;
  options.max_boots = 2;
  options.plan = [](cores::BootPlan& plan) {
    plan.afterDxe = [](cores::BootContext& ctx) {
      ctx.board.PciWrite(0, 31, 0, 0x8C, 4, kGen3);
      if (!gSaveScript) return;
      // A DXE driver's settings and their script entries.
      HostBridgeInstall(ctx.board.host_bridge());
      gST = ctx.dxe->SystemTable();
      gBS = ctx.dxe->BootServices();
      UINT32 gen3 = kGen3;
      UINT8 code = kPostCode;
      EXPECT_EQ(S3BootScriptSavePciCfgWrite(EfiBootScriptWidthUint32, S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 31, 0, 0x8C), 1,
                                            &gen3),
                RETURN_SUCCESS);
      EXPECT_EQ(S3BootScriptSaveIoWrite(EfiBootScriptWidthUint8, 0x80, 1, &code), RETURN_SUCCESS);
      gST = nullptr;
      gBS = nullptr;
    };
    plan.os = [](cores::OsHarness& os) {
      gSeen.gen3BeforeSleep = static_cast<UINT32>(os.board.PciRead(0, 31, 0, 0x8C, 4));
      static EFI_GUID acpiVariable = EFI_ACPI_VARIABLE_GUID;
      const auto hob = cores::FindGuidHobData(os.dxe->HobList(), acpiVariable);
      ASSERT_GE(hob.size(), sizeof(EFI_SMRAM_DESCRIPTOR));
      EFI_SMRAM_DESCRIPTOR d;
      std::memcpy(&d, hob.data(), sizeof d);
      gSeen.stateAt = d.CpuStart;
      gSeen.smramBase = os.board.memory().smram_base();
      auto* state = static_cast<SMM_S3_RESUME_STATE*>(os.board.PhysicalToPointer(d.CpuStart, sizeof(SMM_S3_RESUME_STATE)));
      gSeen.state = *state;
      if (gNoSmmState) state->Signature = 0;
      if (gTamper) {
        // The table lies in ACPI NVS, which the operating system can write:
        // the value of the first entry (the PCI write) is changed.
        static EFI_GUID tableGuid = BOOT_SCRIPT_TABLE_GUID;
        auto* table = static_cast<uint8_t*>(os.dxe->FindConfigurationTable(tableGuid));
        ASSERT_NE(table, nullptr);
        const UINT32 forged = 0x00FC0001;
        std::memcpy(table + sizeof(BOOT_SCRIPT_TABLE_HEADER) + sizeof(BOOT_SCRIPT_ENTRY), &forged, sizeof(forged));
      }
      os.SuspendToRam([](cores::OsHarness& woken) {
        gSeen.woke = true;
        gSeen.gen3 = static_cast<UINT32>(woken.board.PciRead(0, 31, 0, 0x8C, 4));
        gSeen.postCode = woken.board.post_codes().last();
        gSeen.smram = woken.board.memory().smram_state();
        gSeen.jumps = woken.board.jumps();
        gSeen.smmResumes = standin::SmmS3State().resumes;
        // The boot-script executor the resume entered through its variable.
        gSeen.executorPlaced = gSeen.jumps.size() >= 2 && woken.board.HasCodeAt(gSeen.jumps[gSeen.jumps.size() - 2]);
        // The sleeping system's runtime services answer again.
        static CHAR16 name[] = u"BootOrder";
        static EFI_GUID global = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
        UINT8 data[64];
        UINTN size = sizeof(data);
        gSeen.variable = woken.rt->GetVariable(name, &global, nullptr, &size, data);
      }, gVector);
    };
  };
  const auto r = RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 2u) << scenario::DescribeBoot(r.boots.back());
  EXPECT_TRUE(r.boots[0].outcome.is_reset());
  EXPECT_EQ(r.boots[0].outcome.reset, board::ResetKind::kSleepS3) << scenario::BootEnding(r.boots[0]);
  EXPECT_TRUE(r.boots[0].fromFlash);
  EXPECT_EQ(gSeen.gen3BeforeSleep, kGen3);

  const auto& resume = r.boots[1];
  EXPECT_TRUE(resume.s3Resume);
  EXPECT_TRUE(resume.outcome.completed()) << scenario::DescribeBoot(resume);
  EXPECT_TRUE(resume.reachedWakingVector);
  EXPECT_EQ(resume.lastPhase, "S3");
  EXPECT_TRUE(resume.dxeDispatched.empty());  // no DXE on a resume
  ASSERT_TRUE(gSeen.woke);
  // The board lost the setting in S3; only the replay brings it back.
  EXPECT_EQ(gSeen.gen3, GetParam().script ? kGen3 : 0u);
  if (GetParam().script) {
    EXPECT_EQ(gSeen.postCode, kPostCode);
  }
  EXPECT_EQ(gSeen.smram, board::SmramState::kLocked);
  // The boot left the SMM S3 resume state in the first SMRAM page.
  ASSERT_NE(gSeen.stateAt, 0u);
  EXPECT_EQ(gSeen.stateAt, gSeen.smramBase);
  EXPECT_EQ(std::memcmp(&gSeen.state.Signature, "SMMS3_64", 8), 0);
  EXPECT_NE(gSeen.state.StackSize, 0u);
  EXPECT_NE(UINT64{gSeen.state.Smst}, 0u);
  EXPECT_EQ(gSeen.state.Cr0, standin::kSmmCr0);
  // The script replayed by the boot-script executor, entered through its
  // variable after the SMM code's S3 work (when there is a state to enter).
  EXPECT_TRUE(gSeen.executorPlaced);
  if (GetParam().noSmmState) {
    EXPECT_TRUE(gSeen.smmResumes.empty());
    ASSERT_EQ(gSeen.jumps.size(), 2u);
    EXPECT_EQ(gSeen.jumps[1], GetParam().vector.address);
  } else {
    // The SMM code's S3 work ran with SMRAM open and came back through the
    // entry the resume wrote, with its contexts.
    ASSERT_EQ(gSeen.smmResumes.size(), 1u);
    EXPECT_TRUE(gSeen.smmResumes[0].smramOpen);
    EXPECT_NE(gSeen.smmResumes[0].returnEntryPoint, 0u);
    EXPECT_EQ(gSeen.smmResumes[0].context2, 0u);
    ASSERT_EQ(gSeen.jumps.size(), 3u);
    EXPECT_EQ(gSeen.jumps[0], gSeen.state.ResumeEntryPoint);
    EXPECT_EQ(gSeen.jumps[2], GetParam().vector.address);
  }
  EXPECT_EQ(gSeen.variable, EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    BothVariants, S3ResumeFlow,
    ::testing::Values(FlowCase{"Variant1", 1, true, {}}, FlowCase{"Variant2", 2, true, {}},
                      FlowCase{"Variant1WithoutScriptSettingLost", 1, false, {}},
                      FlowCase{"Variant2XVector32", 2, true, {0x7F000, true, false}},
                      FlowCase{"Variant1XVector64", 1, true, {0x100000, true, true}},
                      FlowCase{"Variant2TableOverwrittenByTheOs", 2, true, {}, true},
                      FlowCase{"Variant1NoSmmResumeStateScriptRunsDirectly", 1, true, {}, false, true},
                      FlowCase{"Variant2NoSmmResumeStateScriptRunsDirectly", 2, true, {}, false, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
