// A cold boot of each board variant from its flash image, with every
// deliverable the build makes: host time per boot, the images the cores
// loaded, and the share of the host time spent loading them (mapping a
// private copy of each host image and attaching it to the board).
#include <benchmark/benchmark.h>

#include <chrono>

#include "scenario/BoardBoot.h"
#include "scenario/Images.h"

namespace {

void ColdBoot(benchmark::State& state) {
  const int variant = static_cast<int>(state.range(0));
  scenario::BoardBootOptions options;
  options.variant = variant;
  options.image = scenario::BuildVersionedImage(variant, "1.00.0");
  uint64_t loads = 0, loadNs = 0, boots = 0, bootNs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = scenario::RunBoardBoot(options);
    bootNs += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    if (r.boots.empty() || !r.boots.back().outcome.completed()) {
      state.SkipWithError("the boot did not complete");
      break;
    }
    loads += r.images_loaded;
    loadNs += r.load_ns;
    ++boots;
  }
  if (boots == 0) return;
  state.counters["images_loaded"] = static_cast<double>(loads) / static_cast<double>(boots);
  state.counters["load_ms"] = static_cast<double>(loadNs) / 1e6 / static_cast<double>(boots);
  state.counters["load_share"] = static_cast<double>(loadNs) / static_cast<double>(bootNs);
  state.SetLabel("variant " + std::to_string(variant));
}

}  // namespace

BENCHMARK(ColdBoot)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
