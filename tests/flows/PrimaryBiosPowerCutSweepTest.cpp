// Power cuts during a normal BIOS update against the primary-BIOS integrity
// check, both variants. The update runs the engine road (shell front end,
// engine, ZAPCI dispatcher) from an older image to a newer one that differs
// in every region the flash device map hashes, once with the default
// settings and once with -all (the default settings leave the volumes the
// platform's ROM map names alone, so only -all writes every hashed region);
// the SPI part loses power after its N-th program or erase, whole or half
// done.
// The board then boots from flash A (as the cut left it) and flash B (the
// golden chip, holding the older image). Within two boots it must either
// pass on flash A, and then every hashed region of flash A matches its
// digest and holds the bytes of one image (all old or all new), or fail
// there, switch once and pass on flash B: never a hang, a reset loop or a
// pass on a chip whose regions do not match its map.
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
#include <vector>

#include "scenario/BoardFlash.h"
#include "scenario/IntegrityBoot.h"
#include "scenario/PowerCutSweep.h"

namespace {

constexpr uint32_t kPartBase = 0xFF000000;
constexpr size_t kChunks = 6;       // CTest cases per variant and settings
constexpr size_t kCiBudget = 32;    // cut points per variant and settings in CI (each whole and half done)

enum class Settings { kDefault, kAll };
const char* Name(Settings settings) { return settings == Settings::kAll ? "All" : "Default"; }

bool FullSweep() { return std::getenv("PRIMARY_BIOS_FULL_SWEEP") != nullptr; }

struct Sweep {
  std::vector<uint8_t> older, newer;
  scenario::BoardFlashOptions options;
  std::vector<scenario::FlashOperation> operations;
  std::vector<uint64_t> cuts;
  std::string error;
};

// The update of one variant with one kind of settings and its cut points,
// worked out once per process.
const Sweep& SweepOf(int variant, Settings settings) {
  static std::mutex mutex;
  static std::map<std::pair<int, Settings>, Sweep> sweeps;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = sweeps.find({variant, settings});
  if (it != sweeps.end()) return it->second;
  Sweep& s = sweeps[{variant, settings}];
  s.older = scenario::BuildCodeImage(variant, "1.00.0", 1);
  s.newer = scenario::BuildCodeImage(variant, "1.01.0", 2);
  s.options.variant = variant;
  s.options.current_image = s.older;
  s.options.new_image = s.newer;
  s.options.boot_again = false;
  if (settings == Settings::kAll) s.options.engine_args = {"-all"};
  s.operations = scenario::RecordFlashOperations(s.options, &s.error);
  // The areas the cuts must reach: every region the new map hashes, the
  // map's own block and the version table's block.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  const scenario::MapView map = scenario::ReadFlashMap(s.newer, variant);
  for (const auto& region : map.regions) ranges.push_back({region.address - kPartBase, region.size});
  ranges.push_back({map.map_address - kPartBase, 0x1000});
  const uint32_t bvdt = variant == 1 ? 0xFFDAB000 : 0xFFDA8F00;
  ranges.push_back({(bvdt & ~0xFFFu) - kPartBase, 0x1000});
  if (FullSweep()) {
    for (uint64_t n = 1; n <= s.operations.size(); ++n) s.cuts.push_back(n);
  } else {
    s.cuts = scenario::SpreadOfCuts(s.operations, ranges, kCiBudget);
  }
  return s;
}

// What the boots after one cut showed, or why they broke the rule.
std::string Judge(const Sweep& s, int variant, const scenario::PowerCutRun& run) {
  std::ostringstream why;
  const std::vector<uint8_t>& flashA = run.flash.flash_after;
  scenario::IntegrityBootOptions options;
  options.variant = variant;
  options.primary = flashA;
  options.golden = s.older;
  const scenario::IntegrityBootResult boot = scenario::BootWithIntegrityCheck(options);
  if (boot.boots.empty()) return "no boot";
  const scenario::IntegrityBoot& first = boot.boots[0];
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
      allNew = allNew && std::memcmp(&flashA[at], &s.newer[at], region.size) == 0;
    }
    if (map.map_address == 0 || (!allOld && !allNew)) return "passed on flash A holding the code of neither image";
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
  const Sweep& s = SweepOf(c.variant, c.settings);
  ASSERT_TRUE(s.error.empty()) << "the update without a cut failed: " << s.error;
  ASSERT_GE(s.operations.size(), 17u) << "the update wrote less than one block";
  size_t runs = 0;
  for (size_t i = c.index; i < s.cuts.size(); i += kChunks) {
    for (bool half : {false, true}) {
      const scenario::PowerCutRun run = scenario::RunUpdateWithPowerCut(s.options, {s.cuts[i], half});
      ASSERT_TRUE(run.cut) << "cut " << s.cuts[i] << " did not happen";
      const std::string problem = Judge(s, c.variant, run);
      EXPECT_TRUE(problem.empty()) << "cut after operation " << s.cuts[i] << " of " << s.operations.size()
                                   << (half ? " (half done)" : "") << " at part offset 0x" << std::hex
                                   << s.operations[s.cuts[i] - 1].offset << ": " << problem;
      ++runs;
    }
  }
  RecordProperty("runs", static_cast<int>(runs));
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
    const Sweep& s = SweepOf(variant, Settings::kAll);
    ASSERT_FALSE(s.operations.empty());
    const scenario::MapView map = scenario::ReadFlashMap(s.newer, variant);
    ASSERT_NE(map.map_address, 0u);
    ASSERT_GE(map.regions.size(), 4u);
    std::vector<std::pair<uint32_t, uint32_t>> areas;
    for (const auto& region : map.regions) {
      EXPECT_TRUE(region.digest_matches);
      areas.push_back({region.address - kPartBase, region.size});
    }
    areas.push_back({map.map_address - kPartBase, 0x1000});
    for (const auto& [base, size] : areas) {
      uint64_t first = 0, last = 0;
      for (uint64_t i = 0; i < s.operations.size(); ++i) {
        if (s.operations[i].offset < base + size && base < s.operations[i].offset + s.operations[i].length) {
          if (first == 0) first = i + 1;
          last = i + 1;
        }
      }
      EXPECT_NE(first, 0u) << "the update never writes area 0x" << std::hex << base;
      EXPECT_TRUE(std::binary_search(s.cuts.begin(), s.cuts.end(), first)) << "variant " << variant;
      EXPECT_TRUE(std::binary_search(s.cuts.begin(), s.cuts.end(), last)) << "variant " << variant;
    }
    EXPECT_TRUE(std::binary_search(s.cuts.begin(), s.cuts.end(), uint64_t{1}));
    EXPECT_TRUE(std::binary_search(s.cuts.begin(), s.cuts.end(), uint64_t{s.operations.size()}));
  }
}

}  // namespace
