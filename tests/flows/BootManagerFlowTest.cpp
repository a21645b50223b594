// The boot manager on whole-board boots from each variant's built image:
// the stages come in order from the end of DXE to the exit of boot services
// (checkpoints around the ready-to-boot group), the boot options are made on
// the first boot and kept, a hot key offered by a driver fires on its key,
// and a boot attempt that outlives the watchdog resets the board, whose next
// boot completes.
#include <gtest/gtest.h>

#include <Protocol/PlatformHotKey.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PlatformPcds.h"
#include "scenario/BoardBoot.h"

namespace {

using scenario::BoardBootOptions;
using scenario::RunBoardBoot;

class BootManagerFlow : public ::testing::TestWithParam<int> {};

int gActions = 0;
EFI_STATUS EFIAPI OptionOnAction(VOID*, VOID*, VOID*, VOID*) {
  ++gActions;
  return EFI_SUCCESS;
}

TEST_P(BootManagerFlow, StagesInOrderOptionsKeptAndHotKeyFires) {
  BoardBootOptions options;
  options.variant = GetParam();
  options.max_boots = 1;
  gActions = 0;
  options.bds.keys.push_back({kPcdSetupOptionOnHotKey[0], kPcdSetupOptionOnHotKey[1], {0, 0}});
  options.plan = [](cores::BootPlan& plan) {
    plan.afterDxe = [](cores::BootContext& ctx) {
      static HOT_KEY_ACTION_PROTOCOL action = {HOT_KEY_ACTION_TAG, OptionOnAction};
      EFI_GUID g = SETUP_OPTION_ON_HOT_KEY_GUID;
      EFI_HANDLE h = nullptr;
      ctx.dxe->BootServices()->InstallProtocolInterface(&h, &g, EFI_NATIVE_INTERFACE, &action);
    };
  };
  const auto r = RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 1u);
  EXPECT_TRUE(r.boots[0].outcome.completed()) << scenario::DescribeBoot(r.boots[0]);
  ASSERT_EQ(r.bds.size(), 1u);
  const std::vector<std::string> stages = {"end of DXE",
                                           "checkpoint BiosProtect",
                                           "hot key offered SetupOptionOn",
                                           "hot key SetupOptionOn",
                                           "checkpoint EndOfBdsBootSelection",
                                           "boot option Boot0000 UEFI OS (SATA)",
                                           "watchdog 300",
                                           "checkpoint ReadyToBootBefore",
                                           "group ReadyToBoot",
                                           "checkpoint ExitBootServicesBefore",
                                           "ExitBootServices"};
  EXPECT_EQ(r.bds[0].log, stages);
  EXPECT_EQ(gActions, 1);
  EXPECT_EQ(r.bds[0].booted, 0);
  EXPECT_TRUE(r.bds[0].problems.empty());
}

TEST_P(BootManagerFlow, AttemptOutlivingTheWatchdogResetsAndTheNextBootCompletes) {
  BoardBootOptions options;
  options.variant = GetParam();
  options.max_boots = 3;
  int attempts = 0;
  options.bds.loader = [&attempts](cores::BdsContext& ctx, uint16_t, const standin::LoadOption&) {
    // The first loader hangs past the 300 s watchdog.
    if (attempts++ == 0) ctx.dxe->BootServices()->Stall(301ull * 1000 * 1000);
    return true;
  };
  const auto r = RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 2u);
  EXPECT_TRUE(r.boots[0].outcome.is_reset());
  EXPECT_EQ(r.boots[0].outcome.reset, board::ResetKind::kCold);
  EXPECT_EQ(r.boots[0].lastPhase, "BDS");
  EXPECT_TRUE(r.boots[1].outcome.completed()) << scenario::DescribeBoot(r.boots[1]);
  ASSERT_EQ(r.bds.size(), 2u);
  EXPECT_FALSE(r.bds[0].booted.has_value());
  EXPECT_EQ(r.bds[1].booted, 0);
}

INSTANTIATE_TEST_SUITE_P(BothVariants, BootManagerFlow, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

}  // namespace
