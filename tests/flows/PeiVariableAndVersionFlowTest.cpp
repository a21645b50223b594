// Boots of each variant's image as the build delivers it, with its flash
// store holding the board's debug setting: the variable reader runs from the
// flash, the PEI core stops offering its own variable PPI, the debug-mask
// PEIM reads the setting through the reader, and the version PEIM turns the
// image's version table into the PEI settings.
#include <gtest/gtest.h>

#include <Guid/DebugMask.h>
#include <Guid/VariableStoreFormat.h>
#include <Library/DebugLevelLib.h>
#include <PlatformPcds.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FlashLayoutV1.h"
#include "FlashLayoutV2.h"
#include "VariableService/VssStore.h"
#include "cores/BootRunner.h"
#include "cores/PeiCore.h"
#include "imagebuilder/Layout.h"
#include "scenario/BoardBoot.h"
#include "scenario/Images.h"

namespace {

constexpr UINT32 kNonVolatileBoot = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The delivered image of `variant` with the board's debug setting (the
// first variant's "Setup", the second's "DebugMessageConfig") as the first
// variable of its empty flash store.
std::vector<uint8_t> ImageWithDebugSetting(int variant, const std::string& version) {
  std::vector<uint8_t> image = scenario::BuildVersionedImage(variant, version);
  std::vector<uint8_t> record;
  if (variant == 1) {
    std::vector<uint8_t> setup(SETUP_VARIABLE_SIZE_V1, 0);
    setup[SETUP_DEBUG_PRINT_LEVEL] = 2;
    record = varsvc::EncodeVariable(SETUP_VARIABLE_NAME, SYSTEM_CONFIGURATION_GUID, kNonVolatileBoot, setup,
                                    VSS_STATE_ADDED);
  } else {
    std::vector<uint8_t> config(sizeof(DEBUG_MESSAGE_CONFIG), 0);
    config[4] = 1;  // custom levels
    config[9] = 1;  // informational
    record = varsvc::EncodeVariable(DEBUG_MESSAGE_CONFIG_NAME, DEBUG_MASK_HOB_GUID, kNonVolatileBoot, config,
                                    VSS_STATE_ADDED);
  }
  const auto layout = imagebuilder::BoardLayoutFor(variant);
  const size_t volume = layout.OffsetOf(variant == 1 ? FLASH_V1_NV_STORAGE_BASE : FLASH_V2_NV_STORAGE_BASE);
  uint16_t headerLength = 0;
  std::memcpy(&headerLength, &image[volume + 0x30], sizeof headerLength);
  const size_t at = volume + headerLength + sizeof(VSS_STORE_HEADER);
  EXPECT_TRUE(std::all_of(image.begin() + at, image.begin() + at + record.size(), [](uint8_t b) { return b == 0xFF; }))
      << "the delivered store is not empty";
  std::copy(record.begin(), record.end(), image.begin() + at);
  return image;
}

size_t IndexOf(const std::vector<std::string>& list, const std::string& name) {
  return static_cast<size_t>(std::find(list.begin(), list.end(), name) - list.begin());
}

class PeiVariableAndVersionFlow : public ::testing::TestWithParam<int> {};

TEST_P(PeiVariableAndVersionFlow, FlashModulesReadTheStoreAndSetTheVersionSettings) {
  const int variant = GetParam();
  scenario::BoardBootOptions options;
  options.variant = variant;
  options.image = ImageWithDebugSetting(variant, "V5N.2.34.5");
  bool coreOffersItsPpi = true;
  bool maskFound = false;
  UINT32 mask = 0;
  std::u16string version;
  options.plan = [&](cores::BootPlan& plan) {
    plan.afterPei = [&](cores::BootContext& ctx) {
      coreOffersItsPpi = ctx.pei->OffersReadOnlyVariable();
      maskFound = DebugMaskFindInHobList(ctx.pei->HobList(), &mask);
      version = static_cast<const char16_t*>(ctx.runner.Pcds().GetPtr(cores::kDynamicTokenSpace, PCD_BIOS_VERSION_STRING));
    };
  };
  const auto r = scenario::RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 1u);
  const auto& boot = r.boots.front();
  ASSERT_TRUE(boot.outcome.completed()) << scenario::DescribeBoot(boot);
  EXPECT_TRUE(boot.fromFlash);
  const auto& ran = boot.pei.dispatched;
  ASSERT_LT(IndexOf(ran, "NvStoreReadPei"), ran.size()) << scenario::DescribeBoot(boot);
  ASSERT_LT(IndexOf(ran, "BiosVersionPcdPei"), ran.size()) << scenario::DescribeBoot(boot);
  ASSERT_LT(IndexOf(ran, "DebugLevelHobPei"), ran.size()) << scenario::DescribeBoot(boot);
  EXPECT_FALSE(coreOffersItsPpi) << "the PEI core still offers its own variable PPI";
  // The setting is only in the flash store: the PEIM read it through the
  // reader (whenever it ran: it waits for the variable PPI).
  ASSERT_TRUE(maskFound) << "the debug-mask PEIM found no setting";
  EXPECT_EQ(mask, variant == 1 ? DEBUG_MASK_ERROR : DEBUG_MASK_INFO);
  EXPECT_EQ(version, u"V5N.2.34.5");
}

INSTANTIATE_TEST_SUITE_P(BothVariants, PeiVariableAndVersionFlow, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

}  // namespace
