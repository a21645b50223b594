// Duration of a whole upgrade by the real binary on the simulators' clock, against the
// protocol's own floor (3 s after ISP entry, 100 ms per block, 4 s before the first
// final poll). The ratio shows what the tool adds on top of the waits the PSU imposes
// (engine polls, version reads, the finish poll that finds the PSU still busy).
#include <benchmark/benchmark.h>

#include <string>

#include "sim_board.h"

namespace {

void BM_UpgradeOnSimulatedTime(benchmark::State &state)
{
  const size_t blocks = static_cast<size_t>(state.range(0));
  auto image = make_test_image(blocks);
  double sim_s = 0;
  for (auto _ : state) {
    SimBoard board(3);
    std::string path = board.write_file("image.bin", image);
    RunResult run = board.run(VOLTREFLASH64_PATH, {path, "3", "0"});
    if (run.exit_code != 0) {
      state.SkipWithError("upgrade failed");
      break;
    }
    sim_s = static_cast<double>(run.sim_ns) / 1e9;
  }
  const double floor_s = 3.0 + 0.1 * static_cast<double>(blocks) + 4.0;
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["sim_s"] = sim_s;
  state.counters["floor_s"] = floor_s;
  state.counters["ratio"] = sim_s / floor_s;
}

BENCHMARK(BM_UpgradeOnSimulatedTime)->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
