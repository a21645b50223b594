// The power-cut sweep in CI: on the normal and the secure road of both board
// variants, an update is cut at a bounded spread of its programs and erases
// (whole and half done), the version table's block (written last) included.
// After every cut the next boot starts, and the same update run again leaves
// the flash that the update without a cut leaves.
//
// What no software can carry is told apart: a cut between the erase of the
// version table's block and its first program leaves a flash without a
// version table. The board starts (what runs decides), but the running BIOS
// then names neither its model nor its version, and the engine refuses the
// rerun, saying which table it misses. The cut points are run in chunks that
// CTest runs side by side.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "scenario/PowerCutSweep.h"

namespace {

constexpr size_t kSpread = 8;   // spread points per road and variant (and the version table's block)
constexpr size_t kChunks = 3;   // CTest cases per road and variant, run side by side

struct Road {
  const char* name;
  int variant;
  bool secure;
  size_t chunk;
};

class PowerCutSweep : public ::testing::TestWithParam<Road> {};

TEST_P(PowerCutSweep, EveryCutLeavesABoardThatStartsAndAnUpdateThatCompletes) {
  const Road& road = GetParam();
  scenario::SweepOptions options;
  options.variant = road.variant;
  options.secure = road.secure;
  size_t chosen = 0;
  options.choose_points = [&](const std::vector<scenario::FlashOperation>& operations) {
    const auto all = scenario::DefaultCutPoints(operations.size(), kSpread);
    std::vector<scenario::CutPoint> points;
    for (size_t i = road.chunk; i < all.size(); i += kChunks) points.push_back(all[i]);
    chosen = points.size();
    return points;
  };
  const int road_variant = road.variant;
  const scenario::SweepResult result = scenario::RunPowerCutSweep(options, [&](const scenario::SweepStep& s) {
    const std::string at = "cut after operation " + std::to_string(s.point.after_operations) +
                           (s.point.half_done ? " (half done)" : "");
    EXPECT_TRUE(s.cut) << at;
    // The updates rewrite no code volume: every cut leaves a board that starts
    // (what runs decides; a version table is data).
    EXPECT_TRUE(s.next_boot_started) << at << ": " << s.boot_problem;
    EXPECT_TRUE(s.boot_problem.empty()) << at;
    if (scenario::BiosVersionOf(s.flash_after_cut, road_variant).empty()) {
      // The cut fell on the version table's block: the board starts, but the
      // engine's layout check finds no running table to compare the new
      // image with and refuses the rerun, saying so.
      EXPECT_NE(s.rerun.console.find("BIOS version table"), std::string::npos) << at << "\n" << s.rerun.console.substr(0, 3000);
      RecordProperty("cut_without_version_table", at);
      return;
    }
    EXPECT_TRUE(s.completed) << at << ": rerun exit " << s.rerun.exit_code << ", "
                             << scenario::DescribeChangedBlocks(s.differences) << "\n"
                             << s.rerun.console.substr(0, 3000) << s.rerun.secure_console.substr(0, 3000);
  });
  ASSERT_EQ(result.reference.exit_code, 0) << result.reference.error;
  EXPECT_GT(result.operations, 20u);
  EXPECT_GT(chosen, 0u);
  EXPECT_EQ(result.step_count, chosen);
}

std::vector<Road> Roads() {
  std::vector<Road> roads;
  for (const auto& [name, variant, secure] :
       {std::tuple{"Normal", 1, false}, {"Normal", 2, false}, {"Secure", 1, true}, {"Secure", 2, true}}) {
    for (size_t chunk = 0; chunk < kChunks; ++chunk) roads.push_back({name, variant, secure, chunk});
  }
  return roads;
}

INSTANTIATE_TEST_SUITE_P(Roads, PowerCutSweep, ::testing::ValuesIn(Roads()), [](const auto& info) {
  return std::string(info.param.name) + "Variant" + std::to_string(info.param.variant) + "Chunk" +
         std::to_string(info.param.chunk);
});

}  // namespace
