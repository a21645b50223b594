// The earlier engine on the booted board, both variants, against the
// current one. From the same running image, new image and settings,
// qFlashSec through the current front end and qFlash through the earlier
// front end (its 33-member table) each flash and let the BIOS's final
// action reset the board: both runs end alike, and the two flash parts are
// byte-identical outside the NV-storage volume (each engine keeps its own
// variables there, the current one e.g. "OemCompleteAction"). A refused
// image (older, another model, the other variant's) leaves the flash
// untouched under both.
//
// A qFlash update cut by a power loss at a program or an erase, run again
// on the next boot, ends with the flash of an uninterrupted run (the
// project's power-cut sweep).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "scenario/BoardFlash.h"
#include "scenario/Images.h"
#include "scenario/PowerCutSweep.h"
#include "BvdtFiller.h"
#include "imagebuilder/ImageBuilder.h"
#include "imagebuilder/Modules.h"

namespace {

using scenario::BoardFlashOptions;
using scenario::BoardFlashResult;
namespace ib = imagebuilder;

std::vector<uint8_t> Image(int variant, const std::string& version, const std::string& model = "RIZOVUZOZAD") {
  ib::FillerRegistry fillers;
  bvdt::Fields table;
  table.BiosVersion = version;
  table.ProductName = model;
  bvdt::AddBvdtFiller(fillers, table);
  ib::AddBuildTreeModules(fillers, variant);  // the deliverables the board boots
  auto image = ib::BuildBoardImage({variant, version}, fillers);
  // Head data that differs between builds (three blocks, written before the
  // version table's block), so that a flash writes more than that block.
  uint32_t seed = 0;
  for (char ch : version) seed = seed * 31 + static_cast<uint8_t>(ch);
  for (uint32_t i = 0; i < 0x3000; ++i) image[0x802000 + i] = static_cast<uint8_t>(seed * 13 + i * 7 + (i >> 8));
  return image;
}

std::vector<uint8_t> BiosRegionOf(int variant, const std::vector<uint8_t>& image) {
  const auto& bios = ib::BoardLayoutFor(variant).descriptor.bios;
  return std::vector<uint8_t>(image.begin() + bios.offset, image.begin() + bios.offset + bios.size);
}

std::string Differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return scenario::DescribeChangedBlocks(scenario::ChangedBlocks(a, b, 0xFF000000u));
}

struct DiffCase {
  std::string name;
  int variant;
  std::string new_version = "1.01.0";
  std::string new_model = "RIZOVUZOZAD";
  std::vector<std::string> args;
  std::string ini = "[UI]\r\n";
  bool bios_region_only = false;   // the file given holds the BIOS region alone
  int image_variant = 0;           // the new image built for this variant (0: the board's)
  bool accepted = true;
  std::string refusal;             // what both engines say when they refuse (empty: not checked)
};
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

BoardFlashResult Flash(const DiffCase& c, const std::string& engine) {
  BoardFlashOptions options;
  options.variant = c.variant;
  options.current_image = Image(c.variant, "1.00.0");
  options.new_image = Image(c.image_variant != 0 ? c.image_variant : c.variant, c.new_version, c.new_model);
  if (c.bios_region_only) options.shell_image = BiosRegionOf(c.variant, options.new_image);
  options.engine_args = c.args;
  options.ini = c.ini;
  options.engine_module = engine;
  return scenario::RunBoardFlash(options);
}

class EarlierEngineDifferential : public ::testing::TestWithParam<DiffCase> {};

TEST_P(EarlierEngineDifferential, BothEnginesEndAlikeWithTheSameFlash) {
  const DiffCase& c = GetParam();
  const BoardFlashResult current = Flash(c, "qFlashSec");
  const BoardFlashResult earlier = Flash(c, "qFlash");
  ASSERT_TRUE(current.chipset_loaded) << current.error;
  ASSERT_TRUE(earlier.chipset_loaded) << earlier.error;
  EXPECT_EQ(earlier.exit_code, current.exit_code) << earlier.error << "\n" << earlier.console.substr(0, 2000);
  EXPECT_EQ(earlier.exit_code == 0, c.accepted) << earlier.error;
  EXPECT_EQ(earlier.version_after, current.version_after);
  EXPECT_EQ(earlier.final_action, current.final_action);
  EXPECT_EQ(earlier.reset_by_final_action, current.reset_by_final_action);
  EXPECT_EQ(earlier.next_boot_reached_shell, current.next_boot_reached_shell);
  EXPECT_TRUE(scenario::SameOutsideRunningAreas(earlier.flash_after, current.flash_after, c.variant))
      << Differences(current.flash_after, earlier.flash_after);
  if (c.accepted) {
    EXPECT_EQ(earlier.version_after, c.new_version);
    EXPECT_TRUE(earlier.reset_by_final_action);
    EXPECT_TRUE(earlier.next_boot_reached_shell);
  } else {
    EXPECT_TRUE(scenario::SameOutsideRunningAreas(earlier.flash_after, earlier.flash_before, c.variant))
        << Differences(earlier.flash_before, earlier.flash_after);
    EXPECT_TRUE(scenario::SameOutsideRunningAreas(current.flash_after, current.flash_before, c.variant))
        << Differences(current.flash_before, current.flash_after);
    EXPECT_NE(earlier.console.find(c.refusal), std::string::npos) << earlier.console;
    EXPECT_NE(current.console.find(c.refusal), std::string::npos) << current.console;
  }
  // The earlier front end drove the table.
  ASSERT_FALSE(earlier.front_end_steps.empty());
  EXPECT_EQ(earlier.front_end_steps.front(), "GetFunctionByName");
}

DiffCase Make(const std::string& name, int variant) {
  DiffCase c;
  c.name = name;
  c.variant = variant;
  return c;
}

std::vector<DiffCase> Cases() {
  std::vector<DiffCase> out;
  for (int v : {1, 2}) {
    const std::string variant = "Variant" + std::to_string(v);
    out.push_back(Make("NewerImage" + variant, v));
    DiffCase all = Make("AllAreasForced" + variant, v);
    all.args = {"-all"};
    out.push_back(all);
    DiffCase dc = Make("CompareOff" + variant, v);
    dc.args = {"-dc"};
    out.push_back(dc);
    DiffCase region = Make("BiosRegionImage" + variant, v);
    region.ini = "[Region]\r\nBIOS=1\r\n";
    region.bios_region_only = true;
    out.push_back(region);
    DiffCase older = Make("OlderVersionRefused" + variant, v);
    older.new_version = "0.99.0";
    older.accepted = false;
    out.push_back(older);
    DiffCase model = Make("OtherModelRefused" + variant, v);
    model.new_model = "OTHERBOARDXX";
    model.accepted = false;
    out.push_back(model);
    // The other variant's image carries the same model name and a newer
    // version: its layout tells it apart, before anything is written.
    DiffCase other = Make("OtherVariantImageRefused" + variant, v);
    other.image_variant = 3 - v;
    other.accepted = false;
    other.refusal = "Error: The new image does not fit this board: its BIOS version table at ";
    out.push_back(other);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Board, EarlierEngineDifferential, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// ---- power cut ---------------------------------------------------------------------------

// The project's power-cut sweep with the earlier engine: cut points spread
// over the update's programs and erases (whole and half done), each cut
// run followed by the same update run again from the flash the cut left.
// Every cut leaves a board that starts. The version table's block is
// written last, as under the current engine: a cut between its erase and
// its programs leaves a flash without a running table; the engine's layout
// check then goes by the flash device map. After every cut the run again
// ends with the flash of the update without a cut.
class EarlierEnginePowerCut : public ::testing::TestWithParam<int> {};

TEST_P(EarlierEnginePowerCut, TheRunAgainEndsWithTheFlashOfAnUncutRun) {
  scenario::SweepOptions options;
  options.variant = GetParam();
  options.engine_module = "qFlash";
  options.spread = 4;
  const int variant = options.variant;
  const scenario::SweepResult result = scenario::RunPowerCutSweep(options, [&](const scenario::SweepStep& s) {
    const std::string at = scenario::DescribeCut(s.point);
    if (scenario::BiosVersionOf(s.flash_after_cut, variant).empty()) {
      // The running BIOS names neither model nor version: the flash device
      // map decides the layout, and the run again completes all the same.
      RecordProperty("cut_without_version_table", at);
    }
    // The board starts, and the run again completes: a cut on the device
    // map's block too (the running version table then decides the layout).
    for (const std::string& fault : scenario::StartAndCompleteFaults(s, variant)) ADD_FAILURE() << at << ": " << fault;
    // The earlier front end ran the update again.
    EXPECT_FALSE(s.rerun.front_end_steps.empty()) << at;
    if (!s.rerun.front_end_steps.empty()) {
      EXPECT_EQ(s.rerun.front_end_steps.front(), "GetFunctionByName") << at;
    }
  });
  ASSERT_EQ(result.reference.exit_code, 0) << result.reference.error;
  EXPECT_GT(result.operations, 20u);
  EXPECT_EQ(result.step_count, 6u);
}

INSTANTIATE_TEST_SUITE_P(Board, EarlierEnginePowerCut, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

}  // namespace
