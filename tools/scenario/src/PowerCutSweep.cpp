/*
 * Tests a BIOS update against power loss by running it once undisturbed and then again with the
 * power cut at chosen flash operations. The reference run gives the number and the log of
 * operations, from which the cut points are picked, and the flash contents that later runs must
 * reach. Each cut run begins from the same starting image; its flash is normally fed into a rerun
 * that has to finish the update. Helpers turn a step into a list of faults or choose the cut
 * points, and the image builders supply inputs for the update.
 */
#include "scenario/PowerCutSweep.h"


#include <algorithm>
#include <cstring>
#include <set>

#include "BvdtFiller.h"
#include "DeviceMapFiller.h"
#include "EnginePack.h"
#include "SpiPartFlash.h"
#include "imagebuilder/ImageBuilder.h"
#include "imagebuilder/Modules.h"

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
      // XOR with a nonzero value changes the byte whatever it held: 0xFF becomes 0x5A.
      image[layout.OffsetOf(a->base) + at] ^= 0xA5;
    }
  }
  return image;
}

// The boot whose run ended in the cut, and whether the boot after it
// reached the shell (the rerun's first boot when the cut was the last boot
// of its run).
// The boot after the cut: the cut run's next one, else the rerun's first.
const BoardFlashBoot* BootAfterCut(const BoardFlashResult& cut, const BoardFlashResult& rerun) {
  for (size_t i = 0; i < cut.boot_log.size(); ++i) {
    if (cut.boot_log[i].message.find("power cut") == std::string::npos) continue;
    // The result points into the boot log of one of the two arguments, so it is valid only while
    // that log is left alone. It is null when no boot mentions a power cut, or when the cut hit
    // the last boot and the rerun has none.
    if (i + 1 < cut.boot_log.size()) return &cut.boot_log[i + 1];
    return rerun.boot_log.empty() ? nullptr : &rerun.boot_log.front();
  }
  return nullptr;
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
  // The GUID is stored in its in-memory form: the first three fields are little-endian, so
  // DDA13833 becomes 33 38 A1 DD, and the last eight bytes keep their written order.
  const uint8_t marker[20] = {'$', 'Q', 'S', 'B', 0x33, 0x38, 0xA1, 0xDD, 0x42, 0xC3,
                              0xAE, 0x4E, 0xB5, 0xC9, 0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8};
  image.insert(image.end(), marker, marker + sizeof marker);
  return image;
}

// The reference, cut and rerun runs all take their options from here, so they differ just in the
// starting flash and the hook set by the caller.
BoardFlashOptions SweepRunOptions(const SweepOptions& options, const std::vector<uint8_t>& current) {
  BoardFlashOptions run;
  run.variant = options.variant;
  run.current_image = current;
  run.new_image = options.new_image.empty() ? DefaultNewImage(options.variant) : options.new_image;
  run.engine_args = options.engine_args;
  run.engine_module = options.engine_module;
  if (options.secure) {
    run.secure_platform = true;
    // On a secure platform the new BIOS also travels inside the signed tool, so it has to be the
    // same image as run.new_image.
    run.shell_image = BuildSignedToolImage(run.new_image, "[UI]\r\n");
  }
  return run;
}

std::string DescribeCut(const CutPoint& point) {
  return "cut after operation " + std::to_string(point.after_operations) + (point.half_done ? " (half done)" : "");
}

// An empty list means the step went well. Meant for steps with a rerun, since the sweep works out
// completed only for those.
std::vector<std::string> StartAndCompleteFaults(const SweepStep& step, int variant) {
  std::vector<std::string> faults;
  if (!step.cut) faults.push_back("the power was not lost there");
  if (!step.next_boot_started) faults.push_back("the next boot did not start: " + step.boot_problem);
  else if (!step.boot_problem.empty()) faults.push_back("the next boot started with a problem: " + step.boot_problem);
  const std::string layout_data = CutInLayoutData(step, variant);
  if (!layout_data.empty()) faults.push_back("the rerun was refused over the running " + layout_data);
  if (!step.completed) {
    // The consoles are cut to 3000 characters each to keep the message readable; shorter ones are
    // taken whole.
    faults.push_back("the rerun did not complete the update: exit " + std::to_string(step.rerun.exit_code) + ", " +
                     DescribeChangedBlocks(step.differences) + "\n" + step.rerun.error + "\n" +
                     step.rerun.console.substr(0, 3000) + step.rerun.secure_console.substr(0, 3000));
  }
  return faults;
}

// Names the layout table over which the rerun was refused, or returns an empty text. Both the
// damage in the flash and the rerun's own message must point to the table, so an unrelated refusal
// is not blamed on it.
std::string CutInLayoutData(const SweepStep& step, int variant) {
  const std::string said = step.rerun.console + step.rerun.secure_console;
  if (step.rerun.exit_code == 0) return {};
  if (BiosVersionOf(step.flash_after_cut, variant).empty() && said.find("BIOS version table") != std::string::npos) {
    return "version table";
  }
  const auto layout = ib::BoardLayoutFor(variant);
  const ib::Area& map = layout.Get(ib::area::kDeviceMap);
  // Widens the map to whole 4 KiB blocks, because an erase affects the full block. A map at 0x8500
  // with 0xC00 bytes ends at 0x9100, so 0x8000 to 0xA000 is compared.
  const size_t first = layout.OffsetOf(map.base) & ~size_t{0xFFF};
  const size_t end = (layout.OffsetOf(map.base) + map.size + 0xFFF) & ~size_t{0xFFF};
  const auto& before = step.cut_run.flash_before;
  const auto& after = step.flash_after_cut;
  if (before.size() == after.size() && end <= after.size() &&
      !std::equal(after.begin() + first, after.begin() + end, before.begin() + first) &&
      said.find("its flash device map at") != std::string::npos) {
    return "flash device map";
  }
  return {};
}

std::vector<CutPoint> DefaultCutPoints(uint64_t operations, size_t spread) {
  std::vector<CutPoint> points;
  if (operations == 0) return points;
  // A spread of 0 asks for the full sweep: each operation is cut both after it and halfway, giving
  // twice as many runs as operations.
  if (spread == 0) {
    for (uint64_t k = 1; k <= operations; ++k) {
      points.push_back({k, false});
      points.push_back({k, true});
    }
    return points;
  }
  // At least two points are needed, or the division by n - 1 below would be by zero.
  const size_t n = std::max<size_t>(spread, 2);
  for (size_t i = 0; i < n; ++i) {
    // The first and last operations are always included. For 101 operations and a spread of 5, k
    // is 1, 26, 51, 76 and 101, with 26 and 76 half done. With fewer operations than points, k
    // repeats.
    const uint64_t k = 1 + (operations - 1) * i / (n - 1);
    points.push_back({k, i % 2 == 1});
  }
  // The last 4 KiB block written is one erase and 16 page programs.
  constexpr uint64_t kLastBlockOperations = 1 + 0x1000 / 0x100;
  if (operations > kLastBlockOperations) {
    // With 101 operations, the last 17 start at 85: one cut falls after the erase, when the block
    // is empty, and one in the middle of the first page program, 86.
    points.push_back({operations - kLastBlockOperations + 1, false});
    points.push_back({operations - kLastBlockOperations + 2, true});
  }
  return points;
}

SweepResult RunPowerCutSweep(const SweepOptions& options, const std::function<void(const SweepStep&)>& on_step) {
  SweepResult result;
  std::vector<uint8_t> start = options.current_image;
  if (start.empty()) start = BuildVersionedImage(options.variant, "1.00.0");
  BoardFlashOptions reference = SweepRunOptions(options, start);
  // The hook records each change to the part in order, so entry i of the log is operation i + 1 in
  // the numbering of the cut points.
  reference.flash_ready = [&result](SpiPartFlash& flash) {
    flash.part().SetChangeListener([&result](uint32_t offset, uint32_t length) {
      result.operation_log.push_back({offset, length});
    });
  };
  result.reference = RunBoardFlash(reference);
  result.operations = result.reference.counters.part.programs + result.reference.counters.part.erases();

  std::vector<CutPoint> points = options.points;
  // Points given outright win, then the caller's chooser, then the even spread. A chooser that
  // returns nothing leads to a sweep without cuts.
  if (points.empty() && options.choose_points) {
    points = options.choose_points(result.operation_log);
  } else if (points.empty()) {
    points = DefaultCutPoints(result.operations, options.spread);
  }

  for (const CutPoint& point : points) {
    SweepStep step;
    step.point = point;
    // Starts from the original image again and not from the last step's flash, so the steps do not
    // affect each other.
    BoardFlashOptions cut = SweepRunOptions(options, start);
    cut.flash_ready = [point](SpiPartFlash& flash) {
      flash.part().ArmPowerCut({point.after_operations, point.half_done});
    };
    step.cut_run = RunBoardFlash(cut);
    // A point beyond the last operation never fires; this records whether the power was really
    // lost.
    step.cut = step.cut_run.counters.part.power_cuts != 0;
    step.flash_after_cut = step.cut_run.flash_after;
    ++result.step_count;
    if (!options.rerun) {
      // Without a rerun step.rerun has no boots, so a cut in the last boot of the run leaves no
      // next boot to judge, and next_boot_started stays false with no problem text.
      const BoardFlashBoot* next = step.cut ? BootAfterCut(step.cut_run, step.rerun) : nullptr;
      step.next_boot_started = next != nullptr && next->reached_shell;
      if (next != nullptr && !next->reached_shell) step.boot_problem = next->outcome + ": " + next->message;
      if (on_step) on_step(step);
      // The step is moved away here, so the callback has to come first. Steps hold whole flash
      // images, which makes keeping them costly in memory; step_count is right either way.
      if (options.keep_steps) result.steps.push_back(std::move(step));
      continue;
    }
    step.rerun = RunBoardFlash(SweepRunOptions(options, step.flash_after_cut));
    // What runs decides: the boot after the cut started, or says why not.
    const BoardFlashBoot* next = step.cut ? BootAfterCut(step.cut_run, step.rerun) : nullptr;
    step.next_boot_started = next != nullptr && next->reached_shell;
    if (next != nullptr && !next->reached_shell) step.boot_problem = next->outcome + ": " + next->message;
    // Measured against the flash the undisturbed run left, not against the new image itself.
    step.differences = UpdateDifferences(step.rerun.flash_after, result.reference.flash_after, options.variant);
    // The rerun finishes the update; it may refuse only a flash that the
    // cut run had already finished.
    const bool finishedByCutRun =
        UpdateDifferences(step.flash_after_cut, result.reference.flash_after, options.variant).empty();
    // Matching flash alone is not enough: the rerun must also exit with 0, unless the cut run had
    // already written everything.
    step.completed = step.differences.empty() && (step.rerun.exit_code == 0 || finishedByCutRun);
    if (on_step) on_step(step);
    if (options.keep_steps) result.steps.push_back(std::move(step));
  }
  return result;
}

// Picks cut points, numbered from 1, that favour the operations touching the given ranges. The set
// sorts them and removes duplicates.
std::vector<uint64_t> SpreadOfCuts(const std::vector<FlashOperation>& operations,
                                   const std::vector<std::pair<uint32_t, uint32_t>>& ranges, size_t budget) {
  std::set<uint64_t> cuts;
  const uint64_t count = operations.size();
  if (count == 0) return {};
  auto add = [&](uint64_t n) {
    // Drops numbers outside the log, such as last + 1 when the last operation touches a range.
    if (n >= 1 && n <= count) cuts.insert(n);
  };
  add(1);
  add(count);
  for (const auto& [base, size] : ranges) {
    uint64_t first = 0, last = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const FlashOperation& op = operations[i];
      // Overlap of two half-open ranges: an operation that ends exactly where the range begins
      // does not count.
      if (op.offset < base + size && base < op.offset + op.length) {
        if (first == 0) first = i + 1;
        last = i + 1;
      }
    }
    if (first != 0) {
      // These cuts surround the range's first and last writes and are added whatever the budget
      // is, so the result can be larger than the budget.
      add(first);
      add(first + 1);
      add(last);
      add(last + 1);
    }
  }
  // Evenly spaced others until the budget is spent.
  for (uint64_t step = count; cuts.size() < std::min<uint64_t>(budget, count) && step > 1; step = (step + 1) / 2) {
    for (uint64_t n = step / 2; n <= count && cuts.size() < budget; n += step) add(n);
  }
  return {cuts.begin(), cuts.end()};
}

namespace {

// Code-like bytes that depend on the build: a file of the volume, or the
// microcode area.
imagebuilder::Bytes BuildBytes(size_t size, uint8_t build, uint32_t salt) {
  imagebuilder::Bytes bytes(size);
  // The same size, build and salt give the same bytes again. Adding 1 keeps the product from being
  // zero for build 0, and different builds start from different states.
  uint32_t state = 0x9E3779B9u * (build + 1u) ^ salt;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    b = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

}  // namespace

// Images of the same variant and version but different build numbers differ in code: a file in
// each of two volumes, and the microcode area.
std::vector<uint8_t> BuildCodeImage(int variant, const std::string& version, uint8_t build) {
  imagebuilder::FillerRegistry fillers;
  bvdt::Fields table;
  table.BiosVersion = version;
  table.ProductName = "RIZOVUZOZAD";
  bvdt::AddBvdtFiller(fillers, table);
  imagebuilder::AddBuildTreeModules(fillers, variant);  // the deliverables the board boots
  const struct {
    std::string_view volume;
    const char* name;
    size_t size;
  } kCode[] = {{imagebuilder::area::kFvMain, "6D3B2C1A-0F4E-4A5B-9C8D-7E6F5A4B3C2D", 0x6000},
               {imagebuilder::area::kFvBoot, "1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F9", 0x2000}};
  for (const auto& code : kCode) {
    // Captures by value, since the filler is stored in the registry and used later, when the image
    // is built.
    fillers.AddVolumeFiller(code.volume, [code, build](imagebuilder::VolumeContext& ctx) {
      imagebuilder::FfsFile file;
      file.name = imagebuilder::Guid::Parse(code.name);
      file.type = 0x01;  // raw
      file.body = BuildBytes(code.size, build, static_cast<uint32_t>(code.size));
      ctx.volume.AddFile(std::move(file));
    });
  }
  fillers.AddAreaFiller(imagebuilder::area::kMicrocode, [build](imagebuilder::FillContext& ctx) {
    // At most 0x3000 bytes are written, or the whole area if it is smaller; the filler leaves the
    // rest as it finds it.
    const imagebuilder::Bytes bytes = BuildBytes(std::min<size_t>(ctx.bytes.size(), 0x3000), build, 0x24000);
    std::copy(bytes.begin(), bytes.end(), ctx.bytes.begin());
  });
  imagebuilder::AddDeviceMapFiller(fillers);
  return imagebuilder::BuildBoardImage({variant, version}, fillers);
}

}  // namespace scenario
