// The "Setup" record per variant: its defaults (sizes, the fields whose
// offsets differ, the values that keep each reader on its ordinary path);
// and the setup utility on a board with the flash variable service: "Setup"
// appears with the defaults, the PEI copy is there before the first PEIM,
// the load-default flag of that copy brings the defaults back, and
// SETUP_UTILITY_PROTOCOL's SetupData is the live record.
#include <gtest/gtest.h>

#include <cstring>

#include "SetupUtilityStandIn.h"
#include "VariableService/FlashVariableService.h"
#include "board/spi/flash.h"
#include "cores/DxeCore.h"
#include "cores/PeiCore.h"
#include "imagebuilder/ImageBuilder.h"

namespace {

class SetupDefaultsTest : public ::testing::TestWithParam<int> {};

TEST_P(SetupDefaultsTest, TheVariantsRecordHasItsSizeAndFields) {
  const int variant = GetParam();
  const auto setup = standin::SetupDefaults(variant);
  ASSERT_EQ(setup.size(), variant == 1 ? 4248u : 4176u);
  const size_t timeout = variant == 1 ? 0xFC0 : 0xF7F;
  EXPECT_EQ(setup[variant == 1 ? 0xFBF : 0xF7E], 0) << "watchdog off";
  EXPECT_EQ(setup[timeout] | setup[timeout + 1] << 8, 300);
  EXPECT_EQ(setup[SETUP_TPM_DEVICE], 2) << "TPM 2.0";
  EXPECT_EQ(setup[SETUP_TPM2_HIERARCHY_ENABLE], 1);
  EXPECT_EQ(setup[SETUP_LOAD_DEFAULT], 0);
  EXPECT_EQ(setup[SETUP_DEBUG_LEVEL], 0) << "the build's print level";
  EXPECT_EQ(setup[SETUP_VTD_ENABLE], 1);
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(setup[SETUP_USB_PORT_SWITCH + i], 1) << "USB port " << i;
  // The buffer must be the variant's size.
  std::vector<uint8_t> other(variant == 1 ? 4176 : 4248);
  EXPECT_FALSE(SetupFillDefaults(static_cast<UINT8>(variant), other.data(), other.size()));
}

INSTANTIATE_TEST_SUITE_P(Variants, SetupDefaultsTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

struct SetupBoard {
  explicit SetupBoard(int variant)
      : board({.variant = variant}),
        flash(board::spi::AttachFlash(board, {.primary = imagebuilder::DefaultBoardImage(variant)})),
        loader(cores::DefaultImageRoot(), board.host_bridge()),
        runner(board, loader),
        variables(board) {
    runner.UseVariableServices(&variables);
    runner.AddComponent(&variables);
    runner.AddComponent(&setup);
  }
  board::Board board;
  std::unique_ptr<board::spi::AttachedFlash> flash;
  cores::ImageLoader loader;
  cores::BootRunner runner;
  varsvc::FlashVariableService variables;
  standin::SetupUtility setup;
};

uint8_t* SetupHob(cores::BootContext& ctx) {
  const EFI_GUID name = SETUP_DATA_HOB_GUID;
  const auto data = cores::FindGuidHobData(ctx.pei->HobList(), name);
  return data.empty() ? nullptr : data.data();
}

class SetupUtilityBoard : public ::testing::TestWithParam<int> {};

TEST_P(SetupUtilityBoard, SetupAppearsWithTheDefaultsAndTheLoadDefaultFlagRestoresThem) {
  const int variant = GetParam();
  SetupBoard sb(variant);
  const auto defaults = standin::SetupDefaults(variant);
  const EFI_GUID setupGuid = SYSTEM_CONFIGURATION_GUID;
  std::vector<uint8_t> hobCopy, live;
  cores::BootPlan plan;
  plan.afterPei = [&](cores::BootContext& ctx) {
    uint8_t* hob = SetupHob(ctx);
    ASSERT_NE(hob, nullptr);
    hobCopy.assign(hob, hob + defaults.size());
  };
  plan.afterDxe = [&](cores::BootContext& ctx) {
    EFI_GUID g = SETUP_UTILITY_PROTOCOL_GUID;
    SETUP_UTILITY_PROTOCOL* su = nullptr;
    ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&g, nullptr, reinterpret_cast<void**>(&su)), EFI_SUCCESS);
    live.assign(su->SetupData, su->SetupData + defaults.size());
    EXPECT_EQ(su->LaunchSetup(su), EFI_SUCCESS);
  };
  ASSERT_TRUE(sb.runner.Run(plan).back().outcome.completed());
  EXPECT_TRUE(sb.setup.created());
  EXPECT_EQ(hobCopy, defaults);
  EXPECT_EQ(live, defaults);
  EXPECT_EQ(sb.setup.launches(), 1u);
  const auto* stored = sb.variables.view().Find(u"Setup", setupGuid);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->attributes, 7u);
  EXPECT_EQ(stored->data, defaults);

  // A user's change survives a boot; the HOB copy carries it to PEI.
  cores::BootPlan change;
  change.afterDxe = [&](cores::BootContext& ctx) {
    std::vector<uint8_t> mine = defaults;
    mine[SETUP_VTD_ENABLE] = 0;
    EFI_GUID g = setupGuid;
    ASSERT_EQ(ctx.dxe->SystemTable()->RuntimeServices->SetVariable(const_cast<CHAR16*>(u"Setup"), &g, 7, mine.size(),
                                                                    mine.data()),
              EFI_SUCCESS);
  };
  sb.runner.Run(change);
  ASSERT_TRUE(sb.runner.Run(plan).back().outcome.completed());
  EXPECT_FALSE(sb.setup.created());
  EXPECT_EQ(hobCopy[SETUP_VTD_ENABLE], 0);
  EXPECT_EQ(live[SETUP_VTD_ENABLE], 0);

  // PEI's load-default request marks the HOB copy: DXE writes the defaults.
  cores::BootPlan load = plan;
  load.afterPei = [&](cores::BootContext& ctx) { SetupHob(ctx)[SETUP_LOAD_DEFAULT] = 1; };
  ASSERT_TRUE(sb.runner.Run(load).back().outcome.completed());
  EXPECT_TRUE(sb.setup.defaultsLoaded());
  EXPECT_EQ(live, defaults);
  EXPECT_EQ(sb.variables.view().Find(u"Setup", setupGuid)->data, defaults);
}

INSTANTIATE_TEST_SUITE_P(Variants, SetupUtilityBoard, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

}  // namespace
