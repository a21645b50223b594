// Power cuts during a normal BIOS update on the simulated board: the
// update of RunBoardFlash (the engine road through the shell front end and
// the ZAPCI dispatcher) with the SPI part set to lose power after its N-th
// program or erase, whole or half done. A first run with no cut records the
// order of the update's operations, so a sweep can aim its cuts at the
// first and last operation on the areas it cares about.
//
//   auto ops = scenario::RecordFlashOperations(options);
//   auto cuts = scenario::SpreadOfCuts(ops, {{mapBase, 0x1000}, ...}, 100);
//   for (uint64_t n : cuts) {
//     scenario::PowerCutRun run = scenario::RunUpdateWithPowerCut(options, {n, true});
//     // run.flash_after: the part as the power loss left it
//   }
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scenario/BoardFlash.h"

namespace scenario {

// One program or erase of the part, in the order the update issued them.
struct FlashOperation {
  uint32_t offset = 0;  // first byte changed (offset in the part)
  uint32_t length = 0;  // bytes the operation covers
};

struct PowerCutPoint {
  uint64_t operation = 1;  // the N-th program or erase (1-based) is the last
  bool half_done = false;  // only its first half takes effect
};

struct PowerCutRun {
  PowerCutPoint point;
  bool cut = false;                  // the power loss happened (N within the update)
  BoardFlashResult flash;            // the update run (its flash_after is the part after the cut)
};

// The update's programs and erases, from one run without a cut. An update
// that fails on its own leaves the list it got to (the run's error in
// `error` when given).
std::vector<FlashOperation> RecordFlashOperations(const BoardFlashOptions& options, std::string* error = nullptr);

// The update with the part armed to lose power at `point`.
PowerCutRun RunUpdateWithPowerCut(BoardFlashOptions options, PowerCutPoint point);

// Cut points (operation numbers, ascending, no repeats): the first and the
// last operation that touches each range [base, base + size) (part
// offsets), the operations right after those, the first and the last
// operation of the update, then evenly spaced others up to `budget` in all.
std::vector<uint64_t> SpreadOfCuts(const std::vector<FlashOperation>& operations,
                                   const std::vector<std::pair<uint32_t, uint32_t>>& ranges, size_t budget);

// Two board images for sweeps: the variant's image with `version` in its
// version table and, in the main and boot volumes and the microcode area,
// code that depends on `build` (so two builds differ in every region the
// flash device map hashes); the map carries the digests.
std::vector<uint8_t> BuildCodeImage(int variant, const std::string& version, uint8_t build);

}  // namespace scenario
