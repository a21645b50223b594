#include "scenario/PowerCutSweep.h"

#include <algorithm>
#include <cstring>

#include "EnginePack.h"
#include "SpiPartFlash.h"
#include "imagebuilder/ImageBuilder.h"

namespace scenario {
namespace {

namespace ib = imagebuilder;

// The default update: version 1.01.0 with changes in several data areas
// that the board does not read at boot, so the update writes a number of
// blocks besides the version table and the device map.
std::vector<uint8_t> DefaultNewImage(int variant) {
  auto image = BuildVersionedImage(variant, "1.01.0");
  const auto layout = ib::BoardLayoutFor(variant);
  for (const std::string_view name : {ib::area::kHeadData, ib::area::kErstStore, ib::area::kReserved1, ib::area::kReserved2}) {
    const ib::Area* a = layout.Find(name);
    if (a == nullptr) continue;
    // One changed byte in each of (at most) the first three 4 KiB blocks.
    for (uint32_t at = 0x10; at < a->size && at < 3 * 0x1000; at += 0x1000) {
      image[layout.OffsetOf(a->base) + at] ^= 0xA5;
    }
  }
  return image;
}

// The boot whose run ended in the cut, and whether the boot after it
// reached the shell (the rerun's first boot when the cut was the last boot
// of its run).
bool NextBootStarted(const BoardFlashResult& cut, const BoardFlashResult& rerun) {
  for (size_t i = 0; i < cut.boot_log.size(); ++i) {
    if (cut.boot_log[i].message.find("power cut") == std::string::npos) continue;
    if (i + 1 < cut.boot_log.size()) return cut.boot_log[i + 1].reached_shell;
    return !rerun.boot_log.empty() && rerun.boot_log.front().reached_shell;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> BuildSignedToolImage(const std::vector<uint8_t>& bios, const std::string& ini) {
  enginepack::EnginePackage package;
  package.bios = bios;
  package.ini = std::vector<uint8_t>(ini.begin(), ini.end());
  std::vector<uint8_t> image = enginepack::BuildEngineImage(package);
  // The signer's version text and the secure-image marker "$QSB" with
  // {DDA13833-C342-4EAE-B5C9-C2D7D613DBB8}.
  const std::string signer = "I#EFI#DRV_1.2d";
  image.insert(image.end(), signer.begin(), signer.end());
  image.push_back(0);
  const uint8_t marker[20] = {'$', 'Q', 'S', 'B', 0x33, 0x38, 0xA1, 0xDD, 0x42, 0xC3,
                              0xAE, 0x4E, 0xB5, 0xC9, 0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8};
  image.insert(image.end(), marker, marker + sizeof marker);
  return image;
}

BoardFlashOptions SweepRunOptions(const SweepOptions& options, const std::vector<uint8_t>& current) {
  BoardFlashOptions run;
  run.variant = options.variant;
  run.current_image = current;
  run.new_image = options.new_image.empty() ? DefaultNewImage(options.variant) : options.new_image;
  run.engine_args = options.engine_args;
  if (options.secure) {
    run.secure_platform = true;
    run.shell_image = BuildSignedToolImage(run.new_image, "[UI]\r\n");
  }
  return run;
}

std::vector<BlockRange> UpdateDifferences(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& reference,
                                          int variant) {
  const auto layout = ib::BoardLayoutFor(variant);
  std::vector<BlockRange> kept;
  const auto ranges = ChangedBlocks(flash, reference, layout.partBase);
  // The variable store and its fault-tolerant-write areas, and the event
  // log, change with every boot.
  std::vector<const ib::Area*> moving;
  for (const std::string_view name : {ib::area::kNvStorage, ib::area::kEventLog, ib::area::kGpnv}) {
    if (const ib::Area* a = layout.Find(name)) moving.push_back(a);
  }
  for (const auto& r : ranges) {
    for (uint32_t block = r.first;; block += 0x1000) {
      const bool boots = std::any_of(moving.begin(), moving.end(), [&](const ib::Area* a) {
        return block + 0x1000 > a->base && block < a->base + a->size;
      });
      if (!boots) {
        if (!kept.empty() && kept.back().last + 0x1000 == block) {
          kept.back().last = block;
        } else {
          kept.push_back({block, block});
        }
      }
      if (block == r.last) break;
    }
  }
  return kept;
}

SweepResult RunPowerCutSweep(const SweepOptions& options, const std::function<void(const SweepStep&)>& on_step) {
  SweepResult result;
  std::vector<uint8_t> start = options.current_image;
  if (start.empty()) start = BuildVersionedImage(options.variant, "1.00.0");
  result.reference = RunBoardFlash(SweepRunOptions(options, start));
  result.operations = result.reference.counters.part.programs + result.reference.counters.part.erases();

  std::vector<CutPoint> points = options.points;
  if (points.empty() && result.operations != 0) {
    if (options.spread == 0) {
      for (uint64_t k = 1; k <= result.operations; ++k) {
        points.push_back({k, false});
        points.push_back({k, true});
      }
    } else {
      const size_t n = std::max<size_t>(options.spread, 2);
      for (size_t i = 0; i < n; ++i) {
        const uint64_t k = 1 + (result.operations - 1) * i / (n - 1);
        points.push_back({k, i % 2 == 1});
      }
      // The last 4 KiB block written is one erase and 16 page programs.
      constexpr uint64_t kLastBlockOperations = 1 + 0x1000 / 0x100;
      if (result.operations > kLastBlockOperations) {
        points.push_back({result.operations - kLastBlockOperations + 1, false});
        points.push_back({result.operations - kLastBlockOperations + 2, true});
      }
    }
  }

  for (const CutPoint& point : points) {
    SweepStep step;
    step.point = point;
    BoardFlashOptions cut = SweepRunOptions(options, start);
    cut.flash_ready = [point](SpiPartFlash& flash) {
      flash.part().ArmPowerCut({point.after_operations, point.half_done});
    };
    step.cut_run = RunBoardFlash(cut);
    step.cut = step.cut_run.counters.part.power_cuts != 0;
    step.flash_after_cut = step.cut_run.flash_after;
    step.boot_problem = FlashBootProblem(step.flash_after_cut, options.variant);
    step.rerun = RunBoardFlash(SweepRunOptions(options, step.flash_after_cut));
    step.next_boot_started = step.cut && NextBootStarted(step.cut_run, step.rerun);
    step.differences = UpdateDifferences(step.rerun.flash_after, result.reference.flash_after, options.variant);
    // The rerun finishes the update; it may refuse only a flash that the
    // cut run had already finished.
    const bool finishedByCutRun =
        UpdateDifferences(step.flash_after_cut, result.reference.flash_after, options.variant).empty();
    step.completed = step.differences.empty() && (step.rerun.exit_code == 0 || finishedByCutRun);
    if (on_step) on_step(step);
    result.steps.push_back(std::move(step));
  }
  return result;
}

}  // namespace scenario
