// board-flash: one BIOS update on the simulated board through the shell
// front end, the flash engine and the ZAPCI dispatcher.
//
//   board-flash [--variant 1|2] [--engine qFlashSec|qFlash] [--current FILE] [--ini FILE] IMAGE [-- engine options]
//
// --ini names the platform.ini the engine is packed with and finds beside
// the front end (default: an empty [UI] section). --engine qFlash runs the
// earlier engine through the earlier front end (options -all, -dc, -bios,
// -me, -gbe, -desc, -pdr, -n, -s).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "scenario/BoardFlash.h"
#include "EnginePack.h"
#include "imagebuilder/ImageBuilder.h"

int main(int argc, char** argv) {
  scenario::BoardFlashOptions options;
  std::string image, currentPath, iniPath;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--variant" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v != "1" && v != "2") {
        std::fprintf(stderr, "board-flash: --variant takes 1 or 2\n");
        return 2;
      }
      options.variant = v[0] - '0';
    } else if (a == "--engine" && i + 1 < argc) {
      const std::string e = argv[++i];
      if (e != "qFlashSec" && e != "qFlash") {
        std::fprintf(stderr, "board-flash: --engine takes qFlashSec or qFlash\n");
        return 2;
      }
      options.engine_module = e;
    } else if (a == "--current" && i + 1 < argc) {
      currentPath = argv[++i];
    } else if (a == "--ini" && i + 1 < argc) {
      iniPath = argv[++i];
    } else if (!a.empty() && a[0] != '-' && image.empty()) {
      image = a;
    } else {
      std::fprintf(stderr, "usage: board-flash [--variant 1|2] [--engine qFlashSec|qFlash] [--current FILE] [--ini FILE] IMAGE [-- engine options]\n");
      return 2;
    }
  }
  for (; i < argc; ++i) options.engine_args.push_back(argv[i]);
  if (image.empty()) {
    std::fprintf(stderr, "usage: board-flash [--variant 1|2] [--engine qFlashSec|qFlash] [--current FILE] [--ini FILE] IMAGE [-- engine options]\n");
    return 2;
  }
  // The inputs are flash images of the variant: their type and size are
  // checked before they are read, and no more than a flash part is read.
  const size_t partSize = imagebuilder::BoardLayoutFor(options.variant).partSize;
  try {
    options.new_image = enginepack::ReadInputFile(image, partSize);
    if (!currentPath.empty()) options.current_image = enginepack::ReadInputFile(currentPath, partSize);
    if (!iniPath.empty()) {
      constexpr size_t kIniMax = 64 * 1024;  // a settings text, not an image
      const auto text = enginepack::ReadInputFile(iniPath, kIniMax);
      options.ini.assign(text.begin(), text.end());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "board-flash: %s\n", e.what());
    return 2;
  }
  // The engine rewrites the block address of its progress line in place; a
  // terminal log shows the first one and the count instead of every one.
  size_t addressUpdates = 0;
  options.console = [&addressUpdates](const std::string& text) {
    const bool address = text.size() == 9 && text.back() == 'h' &&
                         std::all_of(text.begin(), text.end() - 1, [](char c) { return std::isxdigit(c) != 0; });
    if (address) {
      ++addressUpdates;
      return;
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  };
  std::printf("== board-flash: variant %d, engine %s, image %s\n", options.variant, options.engine_module.c_str(), image.c_str());
  const scenario::BoardFlashResult r = scenario::RunBoardFlash(options);
  if (addressUpdates != 0) std::printf("\n== progress: %zu block addresses shown", addressUpdates);
  std::printf("\n== boots: %d, %s\n", r.boots, scenario::DescribeFrontEndEnd(r).c_str());
  if (std::getenv("BOARD_FLASH_TRANSCRIPT") != nullptr) std::printf("== console transcript:\n%s\n", r.console.c_str());
  std::printf("== BIOS side: ZAPCI dispatcher, %s, flash on the SPI part model\n",
              r.chipset_loaded ? "chipset services image ChipsetHooksSmm" : "no chipset services image");
  std::printf("== front end:");
  for (const auto& t : r.front_end_steps) std::printf(" %s", t.c_str());
  // ZAPCI calls by function, in the order each function was first called.
  std::vector<std::pair<uint8_t, size_t>> byFunction;
  for (const auto& c : r.calls) {
    auto it = std::find_if(byFunction.begin(), byFunction.end(), [&](const auto& p) { return p.first == c.function; });
    if (it == byFunction.end()) {
      byFunction.push_back({c.function, 1});
    } else {
      ++it->second;
    }
  }
  std::printf("\n== ZAPCI: %zu calls:", r.zapci_calls);
  for (const auto& [function, count] : byFunction) std::printf(" %02Xh x%zu", function, count);
  if (!r.calls.empty()) {
    const auto& last = r.calls.back();
    std::printf("; last %02Xh CL=%u", last.function, static_cast<unsigned>(last.in.ecx & 0xFF));
  }
  std::printf("\n");
  if (std::getenv("BOARD_FLASH_TRACE") != nullptr) {
    std::printf("== ZAPCI trace:");
    for (const auto& t : r.zapci_trace) std::printf(" %s", t.c_str());
    std::printf("\n");
  }
  const auto& part = r.counters.part;
  std::printf("== SPI part: %llu reads, %llu page programs, %llu erases, busy %.3f s\n",
              static_cast<unsigned long long>(part.reads), static_cast<unsigned long long>(part.programs),
              static_cast<unsigned long long>(part.erases()), static_cast<double>(part.busy_ns) / 1e9);
  std::printf("== BIOS version before: %s\n== BIOS version after:  %s\n", r.version_before.c_str(), r.version_after.c_str());
  const uint32_t base = 0x100000000ull - static_cast<uint32_t>(r.flash_after.size());
  std::printf("== flash: %s\n",
              scenario::DescribeChangedBlocks(scenario::ChangedBlocks(r.flash_before, r.flash_after, base)).c_str());
  if (r.boot_log.size() > 1) {
    const auto& next = r.boot_log[1];
    std::printf("== next boot: %s\n", next.reached_shell ? "reached the shell" : (next.outcome + ": " + next.message).c_str());
  }
  if (!r.error.empty()) std::printf("== %s\n", r.error.c_str());
  bool wrote = false;
  for (const auto& c : r.calls) {
    for (uint8_t w : {0x15, 0x51, 0x50, 0x48, 0x4C}) wrote = wrote || c.function == w;
  }
  if (r.exit_code != 0 && !wrote) {
    std::printf("== the engine ended before any write call (its flash command may not be in this build)\n");
  }
  std::printf("== update %s\n", r.exit_code == 0 ? "succeeded" : "failed");
  return r.exit_code;
}
