// power-cut-sweep: the full power-cut sweep of one BIOS update on the
// simulated board: a cut at every program and erase of the SPI part, whole
// and half done; after each, the next boot must start and the same update
// run again must leave the flash an update without a cut leaves.
//
//   power-cut-sweep [--variant 1|2] [--secure] [--spread N | --from A --to B]
//
// --spread N sweeps N points spread over the update instead of every one;
// --from and --to sweep the operations A to B (whole and half done).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scenario/PowerCutSweep.h"

int main(int argc, char** argv) {
  scenario::SweepOptions options;
  options.spread = 0;
  unsigned long from = 0, to = 0;
  auto number = [](const char* text, unsigned long* value) {
    char* end = nullptr;
    *value = std::strtoul(text, &end, 10);
    return *end == '\0' && *value != 0 && *value <= 1000000;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--variant" && i + 1 < argc && (std::strcmp(argv[i + 1], "1") == 0 || std::strcmp(argv[i + 1], "2") == 0)) {
      options.variant = argv[++i][0] - '0';
    } else if (a == "--secure") {
      options.secure = true;
    } else if (a == "--spread" && i + 1 < argc) {
      unsigned long n = 0;
      if (!number(argv[++i], &n)) {
        std::fprintf(stderr, "power-cut-sweep: --spread takes a number from 1 to 1000000\n");
        return 2;
      }
      options.spread = n;
    } else if ((a == "--from" || a == "--to") && i + 1 < argc) {
      if (!number(argv[++i], a == "--from" ? &from : &to)) {
        std::fprintf(stderr, "power-cut-sweep: %s takes an operation number from 1 to 1000000\n", a.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: power-cut-sweep [--variant 1|2] [--secure] [--spread N | --from A --to B]\n");
      return 2;
    }
  }
  if ((from != 0) != (to != 0) || from > to) {
    std::fprintf(stderr, "power-cut-sweep: --from and --to go together, the first not after the second\n");
    return 2;
  }
  for (unsigned long k = from; from != 0 && k <= to; ++k) {
    options.points.push_back({k, false});
    options.points.push_back({k, true});
  }
  size_t failed = 0;
  const auto result = scenario::RunPowerCutSweep(options, [&](const scenario::SweepStep& s) {
    const bool good = s.cut && s.next_boot_started && s.completed;
    failed += good ? 0 : 1;
    std::printf("%s: %s%s%s\n", scenario::DescribeCut(s.point).c_str(), !s.cut ? "no cut happened" : "next boot ",
                !s.cut ? "" : (s.next_boot_started ? "started, " : "did NOT start, "),
                !s.cut ? "" : (s.completed ? "rerun completed the update" : ("rerun did NOT complete: " +
                               scenario::DescribeChangedBlocks(s.differences)).c_str()));
    std::fflush(stdout);
  });
  std::printf("== %s road, variant %d: %llu operations in the update, %zu cut points, %zu failed\n",
              options.secure ? "secure" : "normal", options.variant,
              static_cast<unsigned long long>(result.operations), result.step_count, failed);
  return failed == 0 && result.reference.exit_code == 0 ? 0 : 1;
}
