// Boot-script entries saved from SMM on whole-board boots from each variant's
// built image: before SMM ready-to-lock they join the boot's table; after it
// they stay in the SMM table in SMRAM (the table the operating system can
// write does not see them), are merged at S3 entry, and the resume replays
// them after the boot's entries, in the order they were saved.
#include <gtest/gtest.h>

#include <Guid/BootScriptTable.h>
#include <Host/HostBridge.h>
#include <Library/S3BootScriptLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstring>
#include <string>
#include <vector>

#include "scenario/BoardBoot.h"

EFI_STATUS EFIAPI SmmS3BootScriptLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

namespace {

using scenario::BoardBootOptions;
using scenario::RunBoardBoot;

constexpr UINT32 kGen3Boot = 0x00FC0C81;  // LPC generic I/O decode range 3, as DXE sets it
constexpr UINT32 kGen3Smm = 0x00040D01;   // as an SMM handler sets it at run time
constexpr UINT8 kBootCode = 0xB5, kSmmBeforeLockCode = 0x5B, kSmmCode = 0xC3;
constexpr UINTN kSwValue = 0xD9;          // the test SMM module's software SMI

enum class Step { Init, AfterLock, Overflow };

struct Seen {
  std::vector<RETURN_STATUS> beforeLock;
  std::vector<RETURN_STATUS> afterLock;
  UINT32 bootEntriesBefore = 0, bootEntriesAfter = 0;  // the table the OS sees, around the SMM saves
  UINT32 gen3BeforeSleep = 0;
  bool woke = false;
  UINT32 gen3 = 0;
  std::vector<uint8_t> codes;
  size_t overflowAccepted = 0;
  RETURN_STATUS overflowRefusal = RETURN_SUCCESS;
};
Seen gSeen;
Step gStep = Step::Init;

struct FlowCase {
  std::string name;
  int variant;
  bool fill = false;  // the SMM module fills its table before the system sleeps
  bool forge = false; // the operating system appends an entry of its own to the table it can write
};

class SmmBootScriptFlow : public ::testing::TestWithParam<FlowCase> {};

UINT32 BootEntries(cores::DxeCore& dxe) {
  static EFI_GUID guid = BOOT_SCRIPT_TABLE_GUID;
  const auto* table = static_cast<const BOOT_SCRIPT_TABLE_HEADER*>(dxe.FindConfigurationTable(guid));
  return table == nullptr ? 0 : table->EntryCount;
}

// The test SMM module's handler: what it saves depends on the step.
EFI_STATUS SmmModule(EFI_HANDLE, const void*, void*, UINTN*) {
  UINT8 code = 0;
  switch (gStep) {
    case Step::Init:
      // Loaded during DXE: the library finds SMM, the entry joins the boot table.
      SmmS3BootScriptLibConstructor(nullptr, gST);
      code = kSmmBeforeLockCode;
      gSeen.beforeLock.push_back(S3BootScriptSaveIoWrite(EfiBootScriptWidthUint8, 0x80, 1, &code));
      break;
    case Step::AfterLock: {
      UINT32 gen3 = kGen3Smm;
      code = kSmmCode;
      gSeen.afterLock.push_back(S3BootScriptSavePciCfgWrite(
          EfiBootScriptWidthUint32, S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 31, 0, 0x8C), 1, &gen3));
      gSeen.afterLock.push_back(S3BootScriptSaveIoWrite(EfiBootScriptWidthUint8, 0x80, 1, &code));
      break;
    }
    case Step::Overflow: {
      // Until the bounded table refuses: nothing is lost silently.
      code = 0xEE;
      for (int i = 0; i < 1000; ++i) {
        const RETURN_STATUS s = S3BootScriptSaveIoWrite(EfiBootScriptWidthUint8, 0x80, 1, &code);
        if (s != RETURN_SUCCESS) {
          gSeen.overflowRefusal = s;
          break;
        }
        ++gSeen.overflowAccepted;
      }
      break;
    }
  }
  return EFI_SUCCESS;
}

TEST_P(SmmBootScriptFlow, EntriesSavedInSmmAfterLockReplayAfterTheBootEntries) {
  gSeen = {};
  gStep = Step::Init;
  static bool fill, forge;
  fill = GetParam().fill;
  forge = GetParam().forge;
  BoardBootOptions options;
  options.variant = GetParam().variant;
  options.max_boots = 2;
  options.plan = [](cores::BootPlan& plan) {
    plan.afterDxe = [](cores::BootContext& ctx) {
      HostBridgeInstall(ctx.board.host_bridge());
      gST = ctx.dxe->SystemTable();
      gBS = ctx.dxe->BootServices();
      // A fresh load of the library (outside SMM: it saves as DXE does).
      SmmS3BootScriptLibConstructor(nullptr, gST);
      ASSERT_EQ(ctx.smm->RegisterHostSwHandler(kSwValue, &SmmModule), EFI_SUCCESS);
      ctx.board.PciWrite(0, 31, 0, 0x8C, 4, kGen3Boot);
      UINT32 gen3 = kGen3Boot;
      UINT8 code = kBootCode;
      EXPECT_EQ(S3BootScriptSavePciCfgWrite(EfiBootScriptWidthUint32, S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 31, 0, 0x8C), 1,
                                            &gen3),
                RETURN_SUCCESS);
      EXPECT_EQ(S3BootScriptSaveIoWrite(EfiBootScriptWidthUint8, 0x80, 1, &code), RETURN_SUCCESS);
      ctx.board.IoWrite(0xB2, 1, kSwValue);  // the SMM module loads and saves before the lock
    };
    plan.os = [](cores::OsHarness& os) {
      gSeen.bootEntriesBefore = BootEntries(*os.dxe);
      gStep = Step::AfterLock;
      os.board.IoWrite(0xB2, 1, kSwValue);
      if (fill) {
        gStep = Step::Overflow;
        os.board.IoWrite(0xB2, 1, kSwValue);
      }
      gSeen.bootEntriesAfter = BootEntries(*os.dxe);
      if (forge) {
        // The table lies in ACPI NVS: an entry of the OS's own in its free
        // room, counted in the header.
        static EFI_GUID guid = BOOT_SCRIPT_TABLE_GUID;
        auto* table = static_cast<BOOT_SCRIPT_TABLE_HEADER*>(os.dxe->FindConfigurationTable(guid));
        ASSERT_NE(table, nullptr);
        auto* entry = reinterpret_cast<BOOT_SCRIPT_ENTRY*>(reinterpret_cast<uint8_t*>(table) + table->Length);
        *entry = {EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8, 0, 32, 0x80, 1};
        reinterpret_cast<uint8_t*>(entry + 1)[0] = 0xBA;
        table->Length += 32;
        table->EntryCount++;
      }
      os.board.PciWrite(0, 31, 0, 0x8C, 4, kGen3Smm);
      gSeen.gen3BeforeSleep = static_cast<UINT32>(os.board.PciRead(0, 31, 0, 0x8C, 4));
      gST = nullptr;
      gBS = nullptr;
      os.SuspendToRam([](cores::OsHarness& woken) {
        gSeen.woke = true;
        gSeen.gen3 = static_cast<UINT32>(woken.board.PciRead(0, 31, 0, 0x8C, 4));
        gSeen.codes = woken.board.post_codes().codes();
      });
    };
  };
  const auto r = RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 2u) << scenario::DescribeBoot(r.boots.back());
  EXPECT_EQ(r.boots[0].outcome.reset, board::ResetKind::kSleepS3) << scenario::BootEnding(r.boots[0]);
  EXPECT_TRUE(r.boots[0].fromFlash);

  EXPECT_EQ(gSeen.beforeLock, (std::vector<RETURN_STATUS>{RETURN_SUCCESS}));
  EXPECT_EQ(gSeen.afterLock, (std::vector<RETURN_STATUS>{RETURN_SUCCESS, RETURN_SUCCESS}));
  // The boot table holds DXE's two entries and SMM's one from before the lock;
  // what SMM saved after it stays in SMRAM until S3 entry.
  EXPECT_EQ(gSeen.bootEntriesBefore, 3u);
  EXPECT_EQ(gSeen.bootEntriesAfter, 3u);
  if (GetParam().fill) {
    EXPECT_EQ(gSeen.overflowRefusal, RETURN_OUT_OF_RESOURCES);
    EXPECT_GT(gSeen.overflowAccepted, 0u);
  }

  const auto& resume = r.boots[1];
  EXPECT_TRUE(resume.s3Resume);
  EXPECT_TRUE(resume.reachedWakingVector) << scenario::DescribeBoot(resume);
  ASSERT_TRUE(gSeen.woke);
  // DXE's value first, then the SMM handler's: the SMM entry replays later.
  EXPECT_EQ(gSeen.gen3, kGen3Smm);
  // The post codes the replay wrote, in order: DXE's, SMM's before the lock,
  // SMM's after it (and every entry the filling accepted).
  std::vector<uint8_t> expected = {kBootCode, kSmmBeforeLockCode, kSmmCode};
  expected.insert(expected.end(), gSeen.overflowAccepted, 0xEE);
  ASSERT_GE(gSeen.codes.size(), expected.size());
  EXPECT_EQ(std::vector<uint8_t>(gSeen.codes.end() - static_cast<long>(expected.size()), gSeen.codes.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(BothVariants, SmmBootScriptFlow,
                         ::testing::Values(FlowCase{"Variant1", 1}, FlowCase{"Variant2", 2},
                                           FlowCase{"Variant2SmmTableFilled", 2, true},
                                           FlowCase{"Variant1TableForgedByTheOs", 1, false, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
