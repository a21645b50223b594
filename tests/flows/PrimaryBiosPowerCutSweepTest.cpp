// Power cuts during a normal BIOS update against the primary-BIOS integrity
// check, both variants. The update runs the engine road (shell front end,
// engine, ZAPCI dispatcher) from an older image to a newer one that differs
// in every region the flash device map hashes with -all, and to a newer
// version over the same code with the default settings (those keep the
// volumes and the microcode the platform's ROM map names, so an image whose
// code changed is refused by them before anything is written; see
// DefaultSettingsUpdateTest);
// the SPI part loses power after its N-th program or erase, whole or half
// done.
// The board then boots from flash A (as the cut left it) and flash B (the
// golden chip, holding the older image). Within two boots it must either
// pass on flash A, and then every hashed region of flash A matches its
// digest and holds the bytes of one image (all old or all new), or fail
// there, switch once and pass on flash B: never a hang, a reset loop or a
// pass on a chip whose regions do not match its map. Every boot runs what
// the chip holds, so a cut in the boot-block volume leaves a flash A that
// starts nothing, or one whose check's own file is damaged and passed over
// (the check never runs): told apart by the boot's report.
//
// CTest runs a spread of cut points that takes in the first and last
// operation on every hashed region, on the map's block and on the version
// table's block, in chunks so that CTest can run them side by side. The full
// sweep (every operation, whole and half done) is the separate build target
// primary-bios-power-cut-full-sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "imagebuilder/Layout.h"
#include "scenario/BoardFlash.h"
#include "scenario/IntegrityBoot.h"
#include "scenario/PowerCutSweep.h"

namespace {

constexpr uint32_t kPartBase = 0xFF000000;
#if defined(PRIMARY_BIOS_SWEEP_SANITIZED)
// Under the sanitizers every boot costs many times more: a few cut points
// (taken evenly from the spread) in one case per variant and settings.
constexpr size_t kChunks = 1;
constexpr size_t kSanitizedPoints = 3;
#else
constexpr size_t kChunks = 6;       // CTest cases per variant and settings
#endif
constexpr size_t kCiBudget = 32;    // cut points per variant and settings in CI (each whole and half done)

enum class Settings { kDefault, kAll };
const char* Name(Settings settings) { return settings == Settings::kAll ? "All" : "Default"; }

bool FullSweep() { return std::getenv("PRIMARY_BIOS_FULL_SWEEP") != nullptr; }

// The images and settings of one sweep.
struct Sweep {
  std::vector<uint8_t> older, newer;
  std::vector<uint8_t> same_code;  // the newer version over the older code (the default settings' update)
  std::vector<std::pair<uint32_t, uint32_t>> areas;  // part offsets the cuts must reach
};

const Sweep& SweepOf(int variant) {
  static std::mutex mutex;
  static std::map<int, Sweep> sweeps;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = sweeps.find(variant);
  if (it != sweeps.end()) return it->second;
  Sweep& s = sweeps[variant];
  s.older = scenario::BuildCodeImage(variant, "1.00.0", 1);
  s.newer = scenario::BuildCodeImage(variant, "1.01.0", 2);
  s.same_code = scenario::BuildCodeImage(variant, "1.01.0", 1);
  // Every region the new map hashes, the map's own block and the version
  // table's block.
  const scenario::MapView map = scenario::ReadFlashMap(s.newer, variant);
  for (const auto& region : map.regions) s.areas.push_back({region.address - kPartBase, region.size});
  s.areas.push_back({map.map_address - kPartBase, 0x1000});
  const uint32_t bvdt = variant == 1 ? 0xFFDAB000 : 0xFFDA8F00;
  s.areas.push_back({(bvdt & ~0xFFFu) - kPartBase, 0x1000});
  return s;
}

scenario::SweepOptions OptionsOf(int variant, Settings settings) {
  const Sweep& s = SweepOf(variant);
  scenario::SweepOptions options;
  options.variant = variant;
  options.current_image = s.older;
  options.new_image = settings == Settings::kAll ? s.newer : s.same_code;
  options.rerun = false;
  if (settings == Settings::kAll) options.engine_args = {"-all"};
  return options;
}

// The cut operations of a sweep: every operation for the full sweep, else
// the spread over the edges of the areas.
std::vector<uint64_t> CutsOf(int variant, const std::vector<scenario::FlashOperation>& operations) {
  std::vector<uint64_t> cuts;
  if (FullSweep()) {
    for (uint64_t n = 1; n <= operations.size(); ++n) cuts.push_back(n);
    return cuts;
  }
  cuts = scenario::SpreadOfCuts(operations, SweepOf(variant).areas, kCiBudget);
#if defined(PRIMARY_BIOS_SWEEP_SANITIZED)
  std::vector<uint64_t> few;
  for (size_t i = 0; i < kSanitizedPoints && !cuts.empty(); ++i) few.push_back(cuts[i * (cuts.size() - 1) / (kSanitizedPoints - 1)]);
  few.erase(std::unique(few.begin(), few.end()), few.end());
  return few;
#else
  return cuts;
#endif
}

// What the boots after one cut showed, or why they broke the rule.
// Whether flash A holds, in the blocks of an area, the bytes of neither the
// older image nor the one written.
bool DiffersFromBoth(const Sweep& s, int variant, const std::vector<uint8_t>& newer, const std::vector<uint8_t>& flashA,
                     std::string_view area) {
  const auto layout = imagebuilder::BoardLayoutFor(variant);
  const auto& where = layout.Get(area);
  const size_t first = layout.OffsetOf(where.base), end = first + where.size;
  auto same = [&](const std::vector<uint8_t>& image) {
    return std::equal(flashA.begin() + first, flashA.begin() + end, image.begin() + first);
  };
  return end <= flashA.size() && !same(s.older) && !same(newer);
}

std::string Judge(const Sweep& s, int variant, const std::vector<uint8_t>& newer, const std::vector<uint8_t>& flashA) {
  std::ostringstream why;
  scenario::IntegrityBootOptions options;
  options.variant = variant;
  options.primary = flashA;
  options.golden = s.older;
  const scenario::IntegrityBootResult boot = scenario::BootWithIntegrityCheck(options);
  if (boot.boots.empty()) return "no boot";
  const scenario::IntegrityBoot& first = boot.boots[0];
  if (first.check_passed_over && DiffersFromBoth(s, variant, newer, flashA, imagebuilder::area::kFvBoot)) {
    // The cut damaged the check's own file in the boot-block volume (the
    // volume still walks to its reset vector): the PEI core passes the file
    // over, so the check never runs. Code cannot judge damage to itself;
    // like a flash A that starts nothing, this is the FPGA's, outside the
    // system. Told apart by the boot's report, never taken for a pass.
    return {};
  }
  if (first.passed) {
    if (first.on_golden || !first.outcome.completed() || boot.boots.size() != 1) {
      why << "passed, but on the golden chip or without completing the boot";
      return why.str();
    }
    const scenario::MapView map = scenario::ReadFlashMap(flashA, variant);
    bool allOld = true, allNew = true;
    for (const auto& region : map.regions) {
      if (!region.digest_matches) {
        why << "passed on flash A with region 0x" << std::hex << region.address << " not matching its digest";
        return why.str();
      }
      const size_t at = region.address - kPartBase;
      allOld = allOld && std::memcmp(&flashA[at], &s.older[at], region.size) == 0;
      allNew = allNew && std::memcmp(&flashA[at], &newer[at], region.size) == 0;
    }
    if (map.map_address == 0 || (!allOld && !allNew)) return "passed on flash A holding the code of neither image";
    return {};
  }
  if (first.outcome.kind == board::PhaseOutcome::Kind::kFault &&
      first.outcome.message.find("does not start from its flash: boot-block volume") != std::string::npos &&
      DiffersFromBoth(s, variant, newer, flashA, imagebuilder::area::kFvBoot)) {
    // The cut fell on the boot-block volume: flash A starts nothing, so the
    // check never runs (what the board does then is the FPGA's, outside the
    // system). Told apart, never taken for a pass.
    return {};
  }
  if (!first.failed || !first.outcome.is_reset() || first.on_golden) {
    why << "first boot neither passed nor failed over to the golden chip (" << board::OutcomeKindName(first.outcome.kind)
        << ": " << first.outcome.message << ")";
    return why.str();
  }
  if (boot.boots.size() != 2 || !boot.boots[1].on_golden || !boot.boots[1].passed || !boot.boots[1].outcome.completed()) {
    why << "after the failure on flash A: " << boot.boots.size() << " boots, the second "
        << (boot.boots.size() > 1 ? board::OutcomeKindName(boot.boots[1].outcome.kind) : "missing");
    return why.str();
  }
  if (boot.status_writes != std::vector<uint8_t>{0x10, 0x14}) return "the FPGA was not told once and switched once";
  return {};
}

struct Chunk {
  int variant;
  Settings settings;
  size_t index;
};

class PowerCutSweep : public ::testing::TestWithParam<Chunk> {};

TEST_P(PowerCutSweep, EveryCutEndsOnAGoodChipWithinTwoBoots) {
  const Chunk c = GetParam();
  const Sweep& s = SweepOf(c.variant);
  scenario::SweepOptions options = OptionsOf(c.variant, c.settings);
  size_t total = 0;
  options.choose_points = [&](const std::vector<scenario::FlashOperation>& operations) {
    const std::vector<uint64_t> cuts = CutsOf(c.variant, operations);
    total = operations.size();
    std::vector<scenario::CutPoint> points;
    for (size_t i = c.index; i < cuts.size(); i += kChunks) {
      points.push_back({cuts[i], false});
      points.push_back({cuts[i], true});
    }
    return points;
  };
  size_t judged = 0;
  const scenario::SweepResult result = scenario::RunPowerCutSweep(options, [&](const scenario::SweepStep& step) {
    ++judged;
    ASSERT_TRUE(step.cut) << "cut " << step.point.after_operations << " did not happen";
    const std::string problem = Judge(s, c.variant, options.new_image, step.flash_after_cut);
    EXPECT_TRUE(problem.empty()) << "cut after operation " << step.point.after_operations << " of " << total
                                 << (step.point.half_done ? " (half done)" : "") << ": " << problem;
  });
  ASSERT_EQ(result.reference.exit_code, 0) << "the update without a cut failed: " << result.reference.error;
  ASSERT_GE(result.operation_log.size(), 17u) << "the update wrote less than one block";
  EXPECT_GT(judged, 0u);
}

std::vector<Chunk> Chunks() {
  std::vector<Chunk> chunks;
  for (int variant : {1, 2}) {
    for (Settings settings : {Settings::kDefault, Settings::kAll}) {
      for (size_t i = 0; i < kChunks; ++i) chunks.push_back({variant, settings, i});
    }
  }
  return chunks;
}

INSTANTIATE_TEST_SUITE_P(BothVariants, PowerCutSweep, ::testing::ValuesIn(Chunks()), [](const auto& info) {
  return "Variant" + std::to_string(info.param.variant) + Name(info.param.settings) + "Chunk" +
         std::to_string(info.param.index);
});

// The spread reaches what it must: the first and last operation of the
// update and of every hashed region, of the map's block and of the version
// table's block, and the update with -all writes all of those areas.
TEST(PowerCutSweepSpread, TakesInTheEdgesOfEveryHashedArea) {
  for (int variant : {1, 2}) {
    const Sweep& s = SweepOf(variant);
    scenario::SweepOptions options = OptionsOf(variant, Settings::kAll);
    std::vector<scenario::FlashOperation> operations;
    options.choose_points = [&](const std::vector<scenario::FlashOperation>& log) {
      operations = log;
      return std::vector<scenario::CutPoint>{};
    };
    scenario::RunPowerCutSweep(options);
    ASSERT_FALSE(operations.empty());
    const std::vector<uint64_t> cuts = scenario::SpreadOfCuts(operations, s.areas, kCiBudget);
    const scenario::MapView map = scenario::ReadFlashMap(s.newer, variant);
    ASSERT_NE(map.map_address, 0u);
    ASSERT_GE(map.regions.size(), 4u);
    for (const auto& region : map.regions) EXPECT_TRUE(region.digest_matches);
    for (const auto& [base, size] : s.areas) {
      uint64_t first = 0, last = 0;
      for (uint64_t i = 0; i < operations.size(); ++i) {
        if (operations[i].offset < base + size && base < operations[i].offset + operations[i].length) {
          if (first == 0) first = i + 1;
          last = i + 1;
        }
      }
      EXPECT_NE(first, 0u) << "the update never writes area 0x" << std::hex << base;
      EXPECT_TRUE(std::binary_search(cuts.begin(), cuts.end(), first)) << "variant " << variant;
      EXPECT_TRUE(std::binary_search(cuts.begin(), cuts.end(), last)) << "variant " << variant;
    }
    EXPECT_TRUE(std::binary_search(cuts.begin(), cuts.end(), uint64_t{1}));
    EXPECT_TRUE(std::binary_search(cuts.begin(), cuts.end(), uint64_t{operations.size()}));
  }
}

}  // namespace
