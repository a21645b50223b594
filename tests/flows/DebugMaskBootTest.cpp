// The debug print mask on a board boot: DebugLevelHobPei reads the board's
// settings through the read-only variable service and leaves the mask in a
// GUID HOB that DXE finds in the HOB list it is handed.
#include <gtest/gtest.h>

#include <Guid/DebugMask.h>
#include <Library/DebugLevelLib.h>

#include <vector>

#include "AcpiTables/AcpiPublisher.h"
#include "cores/BootRunner.h"
#include "cores/CoreGuids.h"

namespace {

constexpr UINT32 kNonVolatileBoot = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

struct Case {
  int variant;
  bool withSettings;   // the board's own setting present
  UINT32 expected;     // mask in the HOB (no HOB without the setting)
};

class DebugMaskBoot : public ::testing::TestWithParam<Case> {};

TEST_P(DebugMaskBoot, MaskTravelsFromPeiToDxeInTheHob) {
  const Case c = GetParam();
  board::Board board{board::BoardConfig{.variant = c.variant}};
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  acpi_standin::AcpiPublisher acpi;
  runner.AddComponent(&acpi);
  EFI_GUID setupGuid = SYSTEM_CONFIGURATION_GUID;
  EFI_GUID maskGuid = DEBUG_MASK_HOB_GUID;
  if (c.withSettings) {
    if (c.variant == 1) {
      std::vector<uint8_t> setup(SETUP_VARIABLE_SIZE_V1, 0);
      setup[SETUP_DEBUG_PRINT_LEVEL] = 2;
      runner.Variables().Preload(SETUP_VARIABLE_NAME, setupGuid, kNonVolatileBoot, setup);
    } else {
      std::vector<uint8_t> config(sizeof(DEBUG_MESSAGE_CONFIG), 0);
      config[4] = 1;  // custom levels
      config[9] = 1;  // informational
      runner.Variables().Preload(DEBUG_MESSAGE_CONFIG_NAME, maskGuid, kNonVolatileBoot, config);
    }
  }

  cores::BootPlan plan;
  plan.peims = {{"DebugLevelHobPei"}};
  bool found = false;
  UINT32 mask = 0;
  plan.afterDxe = [&](cores::BootContext& ctx) {
    const void* hobList = ctx.dxe->FindConfigurationTable(cores::kHobListGuid);
    ASSERT_NE(hobList, nullptr);
    found = DebugMaskFindInHobList(hobList, &mask);
  };
  auto records = runner.Run(plan);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  if (!c.withSettings) {
    // No setting, no HOB: DXE modules print with the default mask until they
    // can read the setting themselves.
    EXPECT_FALSE(found);
    return;
  }
  ASSERT_TRUE(found) << "no debug-mask HOB reached DXE";
  EXPECT_EQ(mask, c.expected);
}

INSTANTIATE_TEST_SUITE_P(BothVariants, DebugMaskBoot,
                         ::testing::Values(Case{1, true, DEBUG_MASK_ERROR}, Case{2, true, DEBUG_MASK_INFO},
                                           Case{1, false, 0}, Case{2, false, 0}),
                         [](const auto& info) {
                           return "Variant" + std::to_string(info.param.variant) +
                                  (info.param.withSettings ? "WithSettings" : "WithoutSettings");
                         });

}  // namespace
