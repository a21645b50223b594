// The power-cut sweep in CI: on the normal and the secure road of both board
// variants, an update is cut at a bounded spread of its programs and erases
// (whole and half done), the version table's block (written last) included.
// After every cut the next boot starts, and the same update run again leaves
// the flash that the update without a cut leaves.
//
// A cut between the erase of the version table's block and its first
// program leaves a flash without a version table. The board starts (what
// runs decides) and names neither its model nor its version; the engine's
// layout check then goes by the flash device map, so the same update run
// again completes it, while an image of the other variant is still refused.
// The cut points are run in chunks that CTest runs side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "imagebuilder/Layout.h"
#include "scenario/Platform.h"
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
    const std::string at = scenario::DescribeCut(s.point);
    if (scenario::BiosVersionOf(s.flash_after_cut, road_variant).empty()) {
      // The cut fell on the version table's block: the rerun completes all the same.
      RecordProperty("cut_without_version_table", at);
    }
    // The updates rewrite no code volume: every cut leaves a board that starts
    // (what runs decides; a version table is data). A cut on the version
    // table's or the device map's block is completed too: the engine's layout
    // check goes by the other of the two.
    for (const std::string& fault : scenario::StartAndCompleteFaults(s, road_variant)) {
      ADD_FAILURE() << at << ": " << fault;
    }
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

// A board whose version table's block was erased and never programmed (the
// cut the sweep reaches at the erase of the table's block): the board starts
// and names neither model nor version. The same variant's update completes
// it; the other variant's image is refused before anything is written, the
// flash device map naming the mismatch.
struct NoTableCase {
  const char* name;
  int board_variant;
  int image_variant;
  bool secure;
};

class BoardWithoutVersionTable : public ::testing::TestWithParam<NoTableCase> {};

TEST_P(BoardWithoutVersionTable, SameVariantUpdateCompletesOtherVariantIsRefused) {
  const NoTableCase& c = GetParam();
  std::vector<uint8_t> current = scenario::BuildVersionedImage(c.board_variant, "1.00.0");
  const auto layout = imagebuilder::BoardLayoutFor(c.board_variant);
  const uint32_t block = layout.OffsetOf(layout.Get(imagebuilder::area::kBvdt).base) & ~0xFFFu;
  std::fill_n(current.begin() + block, 0x1000, uint8_t{0xFF});
  ASSERT_TRUE(scenario::BiosVersionOf(current, c.board_variant).empty());

  scenario::SweepOptions sweep;
  sweep.variant = c.board_variant;
  sweep.secure = c.secure;
  // The same variant: the sweep's default update (data blocks changed too).
  if (c.image_variant != c.board_variant) sweep.new_image = scenario::BuildVersionedImage(c.image_variant, "1.01.0");
  const scenario::BoardFlashOptions run = scenario::SweepRunOptions(sweep, current);
  const scenario::BoardFlashResult r = scenario::RunBoardFlash(run);
  ASSERT_FALSE(r.boot_log.empty());
  EXPECT_TRUE(r.boot_log.front().reached_shell) << r.boot_log.front().message;
  const std::string console = r.console + r.secure_console;
  if (c.board_variant == c.image_variant) {
    // The flash the same update leaves on the board with its table intact.
    const scenario::BoardFlashResult uncut =
        scenario::RunBoardFlash(scenario::SweepRunOptions(sweep, scenario::BuildVersionedImage(c.board_variant, "1.00.0")));
    ASSERT_EQ(uncut.exit_code, 0);
    EXPECT_EQ(r.exit_code, 0) << console.substr(0, 4000);
    const auto differences = scenario::UpdateDifferences(r.flash_after, uncut.flash_after, c.board_variant);
    EXPECT_TRUE(differences.empty()) << scenario::DescribeChangedBlocks(differences);
    EXPECT_EQ(scenario::BiosVersionOf(r.flash_after, c.board_variant), "1.01.0");
  } else {
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(console.find("Error: The new image does not fit this board: its flash device map at"), std::string::npos)
        << console.substr(0, 4000);
    // Nothing written: only the areas a running board writes itself may differ.
    EXPECT_TRUE(scenario::SameOutsideRunningAreas(r.flash_after, r.flash_before, c.board_variant))
        << scenario::DescribeChangedBlocks(scenario::ChangedBlocks(r.flash_before, r.flash_after, 0xFF000000));
    EXPECT_EQ(r.counters.part.erases(), 0u);
  }
  EXPECT_TRUE(r.next_boot_reached_shell);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardWithoutVersionTable,
                         ::testing::Values(NoTableCase{"SameVariant1", 1, 1, false}, NoTableCase{"SameVariant2", 2, 2, false},
                                           NoTableCase{"SameVariant2Secure", 2, 2, true},
                                           NoTableCase{"OtherVariantOnVariant1", 1, 2, false},
                                           NoTableCase{"OtherVariantOnVariant2", 2, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A board whose flash device map's block was cut while the update rewrote
// it: erased, or with only its first page of the new map programmed. The
// board keeps its version table and names itself; the same update completes,
// the version table deciding the layout, and the other variant's image is
// still refused before anything is written.
struct UnfinishedMapCase {
  const char* name;
  int board_variant;
  int image_variant;
  uint32_t programmed;  // bytes of the new map's block programmed before the cut
};

class BoardWithUnfinishedDeviceMap : public ::testing::TestWithParam<UnfinishedMapCase> {};

TEST_P(BoardWithUnfinishedDeviceMap, SameVariantUpdateCompletesOtherVariantIsRefused) {
  const UnfinishedMapCase& c = GetParam();
  const std::vector<uint8_t> intact = scenario::BuildVersionedImage(c.board_variant, "1.00.0");
  scenario::SweepOptions sweep;
  sweep.variant = c.board_variant;
  if (c.image_variant != c.board_variant) sweep.new_image = scenario::BuildVersionedImage(c.image_variant, "1.01.0");
  const scenario::BoardFlashOptions probe = scenario::SweepRunOptions(sweep, intact);
  std::vector<uint8_t> current = intact;
  const auto layout = imagebuilder::BoardLayoutFor(c.board_variant);
  const uint32_t block = layout.OffsetOf(layout.Get(imagebuilder::area::kDeviceMap).base);
  std::fill_n(current.begin() + block, 0x1000, uint8_t{0xFF});
  std::copy_n(probe.new_image.begin() + block, c.programmed, current.begin() + block);

  const scenario::BoardFlashResult r = scenario::RunBoardFlash(scenario::SweepRunOptions(sweep, current));
  const std::string console = r.console + r.secure_console;
  if (c.board_variant == c.image_variant) {
    const scenario::BoardFlashResult uncut = scenario::RunBoardFlash(probe);
    ASSERT_EQ(uncut.exit_code, 0);
    EXPECT_EQ(r.exit_code, 0) << console.substr(0, 4000);
    const auto differences = scenario::UpdateDifferences(r.flash_after, uncut.flash_after, c.board_variant);
    EXPECT_TRUE(differences.empty()) << scenario::DescribeChangedBlocks(differences);
  } else {
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(console.find("Error: The new image does not fit this board: its BIOS version table at"), std::string::npos)
        << console.substr(0, 4000);
    // Nothing written: only the areas a running board writes itself may differ.
    EXPECT_TRUE(scenario::SameOutsideRunningAreas(r.flash_after, r.flash_before, c.board_variant))
        << scenario::DescribeChangedBlocks(scenario::ChangedBlocks(r.flash_before, r.flash_after, 0xFF000000));
    EXPECT_EQ(r.counters.part.erases(), 0u);
  }
  EXPECT_TRUE(r.next_boot_reached_shell);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardWithUnfinishedDeviceMap,
                         ::testing::Values(UnfinishedMapCase{"ErasedVariant1", 1, 1, 0},
                                           UnfinishedMapCase{"FirstPageVariant1", 1, 1, 0x100},
                                           UnfinishedMapCase{"FirstPageVariant2", 2, 2, 0x100},
                                           UnfinishedMapCase{"ErasedOtherVariantOnVariant2", 2, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
