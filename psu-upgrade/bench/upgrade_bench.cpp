// Duration of a whole upgrade by the real binary on the simulators' clock, against the
// floor of the upgrade flow's and the FPGA driver's own waits and polls (wait_floor.h).
// A ratio of 1.00 says the tool sleeps exactly these waits and nothing else.
#include <benchmark/benchmark.h>

#include <string>

#include "sim_board.h"
#include "wait_floor.h"

namespace {

void BM_UpgradeOnSimulatedTime(benchmark::State &state)
{
  const size_t blocks = static_cast<size_t>(state.range(0));
  auto image = make_test_image(blocks);
  double sim_s = 0;
  WaitFloor floor;
  for (auto _ : state) {
    SimBoard board(3);
    std::string path = board.write_file("image.bin", image);
    RunResult run = board.run(VOLTREFLASH64_PATH, {path, "3", "0"});
    if (run.exit_code != 0) {
      state.SkipWithError("upgrade failed");
      break;
    }
    sim_s = static_cast<double>(run.sim_ns) / 1e9;
    floor = wait_floor_of(board.fpga().transcript());
  }
  const double floor_s = static_cast<double>(floor.ms) / 1e3;
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["transfers"] = static_cast<double>(floor.transfers);
  state.counters["status_polls"] = static_cast<double>(floor.status_polls);
  state.counters["sim_s"] = sim_s;
  state.counters["floor_s"] = floor_s;
  state.counters["ratio"] = floor_s > 0 ? sim_s / floor_s : 0;
}

BENCHMARK(BM_UpgradeOnSimulatedTime)->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
