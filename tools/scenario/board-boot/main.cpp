// board-boot: boots the simulated board from a flash image and shows what
// ran: the dispatch log (phase, module, result), the problems the cores found
// in the volumes, and how the boot ended.
//
//   board-boot [--variant 1|2] [IMAGE]
//
// Without IMAGE the variant's image as the build delivers it is booted.
#include <cstdio>
#include <string>
#include <vector>

#include "EnginePack.h"
#include "scenario/BoardBoot.h"

namespace {
int Usage() {
  std::fprintf(stderr, "usage: board-boot [--variant 1|2] [IMAGE]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  scenario::BoardBootOptions options;
  std::string image;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--variant" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v != "1" && v != "2") {
        std::fprintf(stderr, "board-boot: --variant takes 1 or 2\n");
        return 2;
      }
      options.variant = v[0] - '0';
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] != '-' && image.empty()) {
      image = a;
    } else {
      return Usage();
    }
  }
  try {
    if (!image.empty()) options.image = enginepack::ReadFile(image);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "board-boot: %s\n", e.what());
    return 2;
  }
  std::printf("== board-boot: variant %d, %s\n", options.variant,
              image.empty() ? "the built image" : ("image " + image).c_str());
  scenario::BoardBootResult r;
  try {
    r = scenario::RunBoardBoot(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "board-boot: %s\n", e.what());
    return 1;
  }
  if (!r.error.empty()) {
    std::fprintf(stderr, "board-boot: %s\n", r.error.c_str());
    return 2;
  }
  for (const auto& boot : r.boots) std::fputs(scenario::DescribeBoot(boot).c_str(), stdout);
  const bool ok = !r.boots.empty() && r.boots.back().outcome.completed();
  std::printf("== the boot %s\n", ok ? "reached the operating system hand-off" : "did not complete");
  return ok ? 0 : 1;
}
