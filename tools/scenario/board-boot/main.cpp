// board-boot: boots the simulated board from a flash image and shows what
// ran: the dispatch log (phase, module, result), the problems the cores found
// in the volumes, and how the boot ended.
//
//   board-boot [--variant 1|2] [--tpm 1.2|2.0] [IMAGE]
//
// Without IMAGE the variant's image as the build delivers it is booted;
// --tpm fits a TPM of that family (FIFO interface) to the board.
#include <cstdio>
#include <string>
#include <vector>

#include "EnginePack.h"
#include "scenario/BoardBoot.h"

namespace {
int Usage() {
  std::fprintf(stderr, "usage: board-boot [--variant 1|2] [--tpm 1.2|2.0] [IMAGE]\n");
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
    } else if (a == "--tpm" && i + 1 < argc) {
      const std::string t = argv[++i];
      if (t != "1.2" && t != "2.0") {
        std::fprintf(stderr, "board-boot: --tpm takes 1.2 or 2.0\n");
        return 2;
      }
      board::tpm::TpmConfig tpm;
      tpm.family = t == "1.2" ? board::tpm::Family::kTpm12 : board::tpm::Family::kTpm20;
      options.platform.tpm = tpm;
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
  std::printf("== board-boot: variant %d, %s%s\n", options.variant,
              image.empty() ? "the built image" : ("image " + image).c_str(),
              !options.platform.tpm                                  ? ""
              : options.platform.tpm->family == board::tpm::Family::kTpm12 ? ", TPM 1.2"
                                                                     : ", TPM 2.0");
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
