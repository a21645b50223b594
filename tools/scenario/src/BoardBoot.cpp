/*
 * Boots a simulated board from a flash image, up to a given number of times, and gathers what the
 * boots did, the problems the platform noted, the loader's figures and the flash contents at the
 * end. RunBoardBoot checks the options, attaches the image as the SPI part, then builds the
 * platform and the boot plan on top of the board, loader and runner. The caller's hooks can adjust
 * the board and the plan before the first boot. BootEnding and DescribeBoot only turn a finished
 * boot record into text.
 */
#include "scenario/BoardBoot.h"

#include "RegionFmpStandIn.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ImageSigner.h"
#include "board/board.h"
#include "board/spi/flash.h"
#include "imagebuilder/Layout.h"
#include "scenario/Images.h"

namespace scenario {

namespace {
// A host folder for the board's EFI system partition, removed with the run.
struct EspFolder {
  // Empty until Create runs; the destructor then has nothing to remove.
  std::filesystem::path root;
  void Create(const std::vector<uint8_t>& loader) {
    // Runs in one process share the pid, so the counter keeps their folders apart: with pid 812
    // the first two are board-esp-812-0 and board-esp-812-1.
    static std::atomic<unsigned> runs{0};
    root = std::filesystem::temp_directory_path() /
           ("board-esp-" + std::to_string(::getpid()) + "-" + std::to_string(runs++));
    // A process that ended without cleaning up may have had the same pid; its files must not show
    // up on this partition.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "EFI" / "BOOT");
    std::ofstream(root / "EFI" / "BOOT" / "BOOTX64.EFI", std::ios::binary)
        .write(reinterpret_cast<const char*>(loader.data()), static_cast<std::streamsize>(loader.size()));
  }
  ~EspFolder() {
    // The error_code form reports a failed removal without throwing, which would end the program
    // from a destructor.
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};
}  // namespace

// Bad options come back as `error` with no boot run, so callers must look at it before reading
// `boots`.
BoardBootResult RunBoardBoot(const BoardBootOptions& options) {
  BoardBootResult result;
  if (options.variant != 1 && options.variant != 2) {
    result.error = "the board variant is 1 or 2";
    return result;
  }
  const auto layout = imagebuilder::BoardLayoutFor(options.variant);
  std::vector<uint8_t> image = options.image;
  if (image.empty()) image = BuildVersionedImage(options.variant, "1.00.0");
  if (image.size() != layout.partSize) {
    result.error = "a flash image is " + std::to_string(layout.partSize) + " bytes, not " + std::to_string(image.size());
    return result;
  }
  if (options.max_boots < 1) {
    result.error = "at least one boot";
    return result;
  }
  board::BoardConfig config;
  config.variant = options.variant;
  board::Board board(config);
  board::spi::FlashConfig flashConfig;
  flashConfig.primary = image;
  auto flash = board::spi::AttachFlash(board, flashConfig);
  cores::ImageLoader loader(FIRMWARE_IMAGE_ROOT, board.host_bridge());
  cores::BootRunner runner(board, loader);
  // The EFI system partition on SATA holds the OS loader the first boot
  // option loads (\EFI\BOOT\BOOTX64.EFI), unless the options bring media.
  PlatformOptions platformOptions = options.platform;
  // Replaces whatever boot manager settings `options.platform` carries; `options.bds` wins.
  platformOptions.bds = options.bds;
  platformOptions.flash = flash.get();
  standin::BootManagerConfig& bdsConfig = platformOptions.bds;
  // Declared before the platform, and outside the `if`, so the folder is removed only after the
  // platform that uses it is destroyed.
  EspFolder esp;
  if (bdsConfig.media.empty()) {
    if (bdsConfig.osLoaderImage.empty()) bdsConfig.osLoaderImage = standin::signing::MakePeImage("board OS loader");
    esp.Create(bdsConfig.osLoaderImage);
    bdsConfig.media[standin::BootMedium::EspSata] = esp.root;
  }
  // `bdsConfig` refers into the options moved here, so media and loader settings must be complete
  // by this point.
  BoardPlatform platform(board, runner, std::move(platformOptions));
  if (options.prepare) options.prepare(board, loader);
  cores::BootPlan plan;
  plan.source = cores::ModuleSource::Flash;
  platform.AddTo(plan);
  // Runs after the platform has added its part, so the caller sees that plan and can change it.
  if (options.plan) options.plan(plan);
  result.boots = runner.Run(plan, options.max_boots);
  result.bds = platform.boot_manager().Runs();
  result.platform_problems = platform.silicon_problems();
  if (const auto* fmp = platform.region_fmp()) {
    for (const auto& p : fmp->problems()) result.platform_problems.push_back("region FMP: " + p);
  }
  result.images_loaded = loader.Stats().loads;
  result.load_ns = loader.Stats().hostNs;
  const auto contents = flash->selected().contents();
  result.flash_after.assign(contents.begin(), contents.end());
  return result;
}

std::string BootEnding(const cores::BootRecord& boot) {
  using Kind = board::PhaseOutcome::Kind;
  switch (boot.outcome.kind) {
    case Kind::kCompleted: return "completed";
    case Kind::kReset: return std::string("reset (") + board::ResetKindName(boot.outcome.reset) + ")";
    case Kind::kHang: return "hang: " + boot.outcome.message;
    case Kind::kFault: return "fault: " + boot.outcome.message;
  }
  // Reached only for a value outside the four kinds; without a default case, compilers can warn
  // when a new kind is not handled.
  return "?";
}

// One line per dispatched module in log order, then the problems, then the ending; a boot with an
// empty log still gives the "ended:" line.
std::string DescribeBoot(const cores::BootRecord& boot) {
  std::string text;
  char line[256];
  for (const auto& e : boot.dispatchLog) {
    std::snprintf(line, sizeof line, "%-4s %-32s %s\n", e.phase.c_str(), e.module.c_str(), e.result.c_str());
    text += line;
  }
  for (const auto& p : boot.problems) text += "problem: " + p + "\n";
  text += "ended: " + BootEnding(boot) + " (last phase " + boot.lastPhase + ")\n";
  return text;
}

}  // namespace scenario
