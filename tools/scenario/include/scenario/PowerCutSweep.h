// The power-cut sweep: one BIOS update on the board, cut by a power loss at
// a chosen program or erase of the SPI part (whole, or with that operation
// half done), then the checks a user relies on after such a cut: the next
// boot starts, and running the same update again leaves the flash that an
// update without a cut leaves.
//
// The normal road (the engine writes through ZAPCI from the shell) and the
// secure road (the shell run hands the signed image over and the BIOS's run
// after the reset writes it) are both swept. A bounded spread of cut points
// runs in CI; every point of an update is the full sweep (power-cut-sweep).
//
// The sweep is reusable: `on_step` sees every cut point with the flash as
// the cut left it and the run behind it, so further checks (e.g. the
// integrity check of the primary BIOS) add their assertions there.
#pragma once

#include <cstdint>
#include <functional>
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

struct CutPoint {
  uint64_t after_operations = 1;  // the N-th program or erase of the run is the last one
  bool half_done = false;         // that operation takes effect only half
  bool operator==(const CutPoint&) const = default;
};

struct SweepOptions {
  int variant = 1;
  bool secure = false;                  // the secure road (hand-over, flash after the reset)
  std::vector<uint8_t> current_image;   // flash at start (empty: built, version 1.00.0)
  std::vector<uint8_t> new_image;       // the update (empty: built, version 1.01.0, with changed blocks)
  std::vector<std::string> engine_args;
  // The engine deliverable (qFlash: the earlier engine through the front
  // end's earlier mode; the normal road only).
  std::string engine_module = "qFlashSec";
  // The cut points; empty: `spread` points spread over the operations of
  // the uncut update, whole and half done by turns, and the erase and the
  // first page program of the last block written (the version table's,
  // which both roads write last) (0: every operation, whole and half done:
  // the full sweep).
  std::vector<CutPoint> points;
  size_t spread = 12;
  // When set (and `points` is empty), chooses the cut points from the
  // programs and erases of the uncut update, in order.
  std::function<std::vector<CutPoint>(const std::vector<FlashOperation>&)> choose_points;
  // Run the same update again on each cut flash (the rerun checks); off for
  // sweeps that only look at the flash the cut left.
  bool rerun = true;
  // Keep every step in the result (each holds whole flash images, several
  // of them); off: the steps are seen through `on_step` only.
  bool keep_steps = false;
};

struct SweepStep {
  CutPoint point;
  bool cut = false;                     // the power was lost at that operation
  std::vector<uint8_t> flash_after_cut; // the flash the cut (and what the board did after it) left
  BoardFlashResult cut_run;             // the run that was cut
  bool next_boot_started = false;       // the boot after the cut reached the shell
  std::string boot_problem;             // why the boot after the cut did not reach the shell (empty: it did)
  BoardFlashResult rerun;               // the same update run again on that flash
  std::vector<BlockRange> differences;  // blocks where the rerun's flash differs from the uncut update's
  bool completed = false;               // rerun succeeded and left the uncut update's flash
};

struct SweepResult {
  BoardFlashResult reference;           // the update without a cut
  uint64_t operations = 0;              // programs and erases of the part during it
  std::vector<FlashOperation> operation_log;  // each of them, in order
  size_t step_count = 0;                // cut points run
  std::vector<SweepStep> steps;         // with `keep_steps`
};

// The cut points a sweep takes when none are given: `spread` points spread
// over `operations`, whole and half done by turns, then the erase and the
// first page program of the last block written (0: every operation, whole
// and half done).
std::vector<CutPoint> DefaultCutPoints(uint64_t operations, size_t spread);

// The layout data a refused rerun after a cut complains about: "version
// table" or "flash device map" when the cut left that block changed and the
// rerun was refused naming it; empty otherwise. The engine completes such a
// rerun (its layout check goes by the other of the two), so a sweep names the
// data in its failure report.
std::string CutInLayoutData(const SweepStep& step, int variant);

// A cut point as reports name it: "cut after operation N", "(half done)" added.
std::string DescribeCut(const CutPoint& point);

// What a cut step got wrong against what every cut of the updates must give:
// the power was lost at the point, the next boot started with no boot problem,
// the rerun was not refused over the running layout data (CutInLayoutData),
// and it completed the update. One line per failed expectation, with the
// rerun's exit, changed blocks and output where they tell why; empty when all
// hold.
std::vector<std::string> StartAndCompleteFaults(const SweepStep& step, int variant);

// The options of one update run of the sweep (the reference, a cut run or a
// rerun start from these): the board variant, the images, the road.
BoardFlashOptions SweepRunOptions(const SweepOptions& options, const std::vector<uint8_t>& current);

// The signed tool image a signing step makes of the engine carrying `bios`
// and the settings text `ini` (what the secure road hands over).
std::vector<uint8_t> BuildSignedToolImage(const std::vector<uint8_t>& bios, const std::string& ini);

// Runs the sweep; `on_step` (optional) sees each step when it is done.
SweepResult RunPowerCutSweep(const SweepOptions& options,
                             const std::function<void(const SweepStep&)>& on_step = {});

// Operation numbers (1-based, ascending, no repeats) for cuts: the first and
// the last operation that touches each range [base, base + size) (part
// offsets) and the ones right after those, the first and the last operation
// of the update, then evenly spaced others up to `budget` in all.
std::vector<uint64_t> SpreadOfCuts(const std::vector<FlashOperation>& operations,
                                   const std::vector<std::pair<uint32_t, uint32_t>>& ranges, size_t budget);

// A board image whose code differs by `build`: the variant's image with
// `version` in its version table and, in the main and boot volumes and the
// microcode area, contents that depend on `build` (two builds differ in
// every region the flash device map hashes); the map carries the digests.
std::vector<uint8_t> BuildCodeImage(int variant, const std::string& version, uint8_t build);

}  // namespace scenario
