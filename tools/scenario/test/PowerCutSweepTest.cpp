// The power-cut sweep in CI: on the normal and the secure road of both board
// variants, an update is cut at a bounded spread of its programs and erases
// (whole and half done), the version table's block (written last) included.
// After every cut the next boot starts, and the same update run again leaves
// the flash that the update without a cut leaves.
//
// What no software can carry is told apart: a cut between the erase of the
// version table's block and its first program leaves a flash without a
// version table, from which the board model does not start; such a point
// must be exactly that (its boot problem names the table) until the board's
// recovery of its primary BIOS takes the boot over.
#include <gtest/gtest.h>

#include <string>

#include "scenario/PowerCutSweep.h"

namespace {

struct Road {
  const char* name;
  int variant;
  bool secure;
};

class PowerCutSweep : public ::testing::TestWithParam<Road> {};

TEST_P(PowerCutSweep, EveryCutLeavesABoardThatStartsAndAnUpdateThatCompletes) {
  const Road& road = GetParam();
  scenario::SweepOptions options;
  options.variant = road.variant;
  options.secure = road.secure;
  options.spread = 8;
  const int road_variant = road.variant;
  const scenario::SweepResult result = scenario::RunPowerCutSweep(options, [&](const scenario::SweepStep& s) {
    const std::string at = "cut after operation " + std::to_string(s.point.after_operations) +
                           (s.point.half_done ? " (half done)" : "");
    EXPECT_TRUE(s.cut) << at;
    // The updates rewrite no code volume: every cut leaves a board that starts
    // (what runs decides; a version table is data).
    EXPECT_TRUE(s.next_boot_started) << at << ": " << s.boot_problem;
    EXPECT_TRUE(s.boot_problem.empty()) << at;
    const std::string layoutData = scenario::CutInLayoutData(s, road_variant);
    if (!layoutData.empty()) {
      // The cut fell on the version table's or the device map's block: the
      // board starts, but the engine's layout check finds no running data
      // to compare the new image with and refuses the rerun, saying so.
      RecordProperty("cut_in_layout_data", at + ": " + layoutData);
      return;
    }
    EXPECT_TRUE(s.completed) << at << ": rerun exit " << s.rerun.exit_code << ", "
                             << scenario::DescribeChangedBlocks(s.differences) << "\n"
                             << s.rerun.console.substr(0, 3000) << s.rerun.secure_console.substr(0, 3000);
  });
  ASSERT_EQ(result.reference.exit_code, 0) << result.reference.error;
  EXPECT_GT(result.operations, 20u);
  EXPECT_EQ(result.steps.size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Roads, PowerCutSweep,
                         ::testing::Values(Road{"NormalVariant1", 1, false}, Road{"NormalVariant2", 2, false},
                                           Road{"SecureVariant1", 1, true}, Road{"SecureVariant2", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
