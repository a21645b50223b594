// An update and then the boot with the primary-BIOS integrity check, both
// variants, both roads. The default settings keep the areas of the platform's
// ROM map (the volumes, the microcode), while the new image's flash device
// map carries the digests of its own code. An image whose code changed can
// then not be written consistently: the update is refused before anything is
// written, says why, and the board keeps passing its check on flash A. With
// -all every area is written and the new BIOS passes on flash A; an image
// whose code is the same as the running one updates with the default
// settings and passes on flash A too. Never: an update reported as done that
// leaves a board running from its golden chip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario/BoardFlash.h"
#include "scenario/Images.h"
#include "scenario/IntegrityBoot.h"
#include "scenario/Platform.h"
#include "scenario/PowerCutSweep.h"

namespace {

struct UpdateCase {
  const char* name;
  int variant;
  bool secure;
  uint8_t new_build;              // 1: the running code, 2: changed code
  std::vector<std::string> args;
  bool refused;
};

class DefaultSettingsUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(DefaultSettingsUpdate, EndsWithABoardThatPassesOnFlashA) {
  const UpdateCase& c = GetParam();
  scenario::SweepOptions road;
  road.variant = c.variant;
  road.secure = c.secure;
  road.engine_args = c.args;
  road.new_image = scenario::BuildCodeImage(c.variant, "1.01.0", c.new_build);
  const std::vector<uint8_t> older = scenario::BuildCodeImage(c.variant, "1.00.0", 1);
  const scenario::BoardFlashResult r = scenario::RunBoardFlash(scenario::SweepRunOptions(road, older));
  const std::string console = r.console + r.secure_console;

  if (c.refused) {
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(console.find("which these settings keep: the flash would not match its flash device map"), std::string::npos)
        << console.substr(0, 4000);
    EXPECT_EQ(console.find("Update Progress: Completed"), std::string::npos);
    EXPECT_TRUE(scenario::SameOutsideRunningAreas(r.flash_after, r.flash_before, c.variant))
        << scenario::DescribeChangedBlocks(scenario::ChangedBlocks(r.flash_before, r.flash_after, 0xFF000000));
    EXPECT_EQ(r.counters.part.erases(), 0u);
  } else {
    ASSERT_EQ(r.exit_code, 0) << r.error << "\n" << console.substr(0, 4000);
    EXPECT_EQ(scenario::BiosVersionOf(r.flash_after, c.variant), "1.01.0");
  }

  // The next boot with the check: flash A as the update left it, flash B the
  // older image.
  scenario::IntegrityBootOptions boot;
  boot.variant = c.variant;
  boot.primary = r.flash_after;
  boot.golden = older;
  const scenario::IntegrityBootResult b = scenario::BootWithIntegrityCheck(boot);
  ASSERT_FALSE(b.boots.empty());
  EXPECT_TRUE(b.boots[0].passed) << b.boots[0].output.substr(0, 3000);
  EXPECT_FALSE(b.boots[0].on_golden);
  EXPECT_TRUE(b.boots[0].outcome.completed()) << b.boots[0].outcome.message;
  EXPECT_EQ(b.boots.size(), 1u);
  for (const auto& region : scenario::ReadFlashMap(r.flash_after, c.variant).regions) {
    EXPECT_TRUE(region.digest_matches) << "region 0x" << std::hex << region.address;
  }
}

std::vector<UpdateCase> Cases() {
  std::vector<UpdateCase> cases;
  for (int variant : {1, 2}) {
    cases.push_back({"CodeChangedDefaultRefused", variant, false, 2, {}, true});
    cases.push_back({"CodeChangedAllWritten", variant, false, 2, {"-all"}, false});
    cases.push_back({"SameCodeDefaultWritten", variant, false, 1, {}, false});
    cases.push_back({"CodeChangedDefaultSecureRefused", variant, true, 2, {}, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(BothVariants, DefaultSettingsUpdate, ::testing::ValuesIn(Cases()), [](const auto& info) {
  return std::string(info.param.name) + "Variant" + std::to_string(info.param.variant);
});

}  // namespace
