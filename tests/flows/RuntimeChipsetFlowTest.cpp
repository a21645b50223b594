// The chipset's runtime drivers on boots from the flash, both variants: the
// platform's ResetSystem, over the PCH reset producer of the platform,
// answers the operating system's cold, warm and shutdown requests with the
// board's reset kinds; SMM control's Trigger, kept by the operating system,
// raises the software SMI that an SMM handler takes with its command byte
// (after the virtual-address change: its members live in its own image).
#include <gtest/gtest.h>

#include <Protocol/SmmControl2.h>

#include <algorithm>
#include <string>

#include "board/board.h"
#include "cores/DxeCore.h"
#include "cores/SmmCore.h"
#include "scenario/BoardBoot.h"

namespace {

using scenario::BoardBootOptions;
using scenario::RunBoardBoot;

// The module ran from the flash and its entry succeeded.
::testing::AssertionResult StartedFromFlash(const cores::BootRecord& boot, const std::string& module) {
  if (!boot.fromFlash) return ::testing::AssertionFailure() << "the boot did not run from the flash";
  const auto it = std::find_if(boot.dispatchLog.begin(), boot.dispatchLog.end(),
                               [&](const cores::DispatchEvent& e) { return e.module == module; });
  if (it == boot.dispatchLog.end()) return ::testing::AssertionFailure() << module << " is not in the dispatch log";
  if (it->result != "EFI_SUCCESS") return ::testing::AssertionFailure() << module << ": " << it->result;
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- ResetSystem

struct ResetCase {
  const char* name;
  EFI_RESET_TYPE type;
  board::ResetKind kind;
};

const ResetCase kResetCases[] = {
    {"Cold", EfiResetCold, board::ResetKind::kCold},
    {"Warm", EfiResetWarm, board::ResetKind::kWarm},
    {"Shutdown", EfiResetShutdown, board::ResetKind::kPowerOff},
};

class RuntimeResetFromFlash : public ::testing::TestWithParam<std::tuple<int, ResetCase>> {};

TEST_P(RuntimeResetFromFlash, OperatingSystemResetReachesTheBoardsResetKind) {
  const auto& [variant, c] = GetParam();
  BoardBootOptions options;
  options.variant = variant;
  bool called = false;
  options.plan = [&](cores::BootPlan& plan) {
    // The operating system stays in physical mode: the platform's ResetSystem
    // follows its converted pointer into runtime memory, a board address
    // host code cannot follow.
    plan.setVirtualAddressMap = false;
    plan.os = [&](cores::OsHarness& os) {
      called = true;
      os.rt->ResetSystem(c.type, EFI_SUCCESS, 0, nullptr);
      ADD_FAILURE() << "ResetSystem returned";
    };
  };
  const auto r = RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 1u);
  const auto& boot = r.boots[0];
  EXPECT_TRUE(called) << scenario::DescribeBoot(boot);
  EXPECT_TRUE(StartedFromFlash(boot, "PlatformSystemResetRuntimeDxe")) << scenario::DescribeBoot(boot);
  EXPECT_EQ(boot.lastPhase, "RT");
  ASSERT_TRUE(boot.outcome.is_reset()) << scenario::BootEnding(boot);
  EXPECT_EQ(boot.outcome.reset, c.kind) << boot.outcome.message;
  EXPECT_EQ(boot.outcome.message.find("ResetSystem"), std::string::npos) << "the platform's handler, not the core's";
  EXPECT_TRUE(boot.faults.empty()) << boot.faults.front();
}

INSTANTIATE_TEST_SUITE_P(Kinds, RuntimeResetFromFlash,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(kResetCases)),
                         [](const auto& info) {
                           return "Variant" + std::to_string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------- Trigger

class RuntimeTriggerFromFlash : public ::testing::TestWithParam<int> {};

TEST_P(RuntimeTriggerFromFlash, OperatingSystemTriggerReachesAnSmmHandler) {
  BoardBootOptions options;
  options.variant = GetParam();
  EFI_SMM_CONTROL2_PROTOCOL* kept = nullptr;
  std::vector<UINT8> handled;
  bool ran = false;
  options.plan = [&](cores::BootPlan& plan) {
    plan.afterDxe = [&](cores::BootContext& ctx) {
      EFI_GUID guid = EFI_SMM_CONTROL2_PROTOCOL_GUID;
      void* iface = nullptr;
      ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&guid, nullptr, &iface), EFI_SUCCESS);
      kept = static_cast<EFI_SMM_CONTROL2_PROTOCOL*>(iface);
      for (UINT8 command : {UINT8{0x5C}, UINT8{0xFF}}) {
        ASSERT_EQ(ctx.smm->RegisterHostSwHandler(command, [&handled, command](EFI_HANDLE, const void*, void*, UINTN*) {
          handled.push_back(command);
          return EFI_SUCCESS;
        }),
                  EFI_SUCCESS);
      }
    };
    plan.os = [&](cores::OsHarness&) {
      ran = true;
      ASSERT_NE(kept, nullptr);
      UINT8 command = 0x5C, data = 1, zero = 0;
      EXPECT_EQ(kept->Trigger(kept, &command, &data, FALSE, 0), EFI_SUCCESS);
      EXPECT_EQ(kept->Trigger(kept, nullptr, nullptr, FALSE, 0), EFI_SUCCESS) << "0xFF by default";
      EXPECT_EQ(kept->Trigger(kept, &command, &zero, FALSE, 0), EFI_INVALID_PARAMETER);
      EXPECT_EQ(kept->Trigger(kept, &command, &data, TRUE, 10), EFI_INVALID_PARAMETER);
    };
  };
  const auto r = RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 1u);
  const auto& boot = r.boots[0];
  EXPECT_TRUE(ran) << scenario::DescribeBoot(boot);
  EXPECT_TRUE(StartedFromFlash(boot, "SmiTriggerRuntimeDxe")) << scenario::DescribeBoot(boot);
  EXPECT_TRUE(boot.outcome.completed()) << scenario::BootEnding(boot);
  EXPECT_EQ(handled, (std::vector<UINT8>{0x5C, 0xFF})) << "refused calls raise no SMI";
  EXPECT_TRUE(boot.faults.empty()) << boot.faults.front();
}

INSTANTIATE_TEST_SUITE_P(Variants, RuntimeTriggerFromFlash, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

}  // namespace
