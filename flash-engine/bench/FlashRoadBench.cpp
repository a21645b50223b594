// One BIOS update on the simulated board, end to end: the shell front end
// runs the delivered engine image, which writes a 16 MiB image over the
// running one through the ZAPCI dispatcher, the chipset services image and
// the SPI part model. The argument is the share of 4 KiB blocks (in percent)
// that differ between the two images; every area is flashed (-all).
//
// Counters: SMIs (ZAPCI calls), the part's read, page-program and erase
// commands, the time the part was busy and the board's virtual time, per
// update.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "scenario/BoardFlash.h"

namespace {

constexpr uint32_t kBlock = 0x1000;

// The running board's image and a newer one with `percent` of its blocks
// changed (one byte in the middle of each, clear of every header).
const std::vector<uint8_t>& Running() {
  static const std::vector<uint8_t> image = scenario::BuildVersionedImage(1, "1.00.0");
  return image;
}

const std::vector<uint8_t>& Newer(int percent) {
  static std::map<int, std::vector<uint8_t>> cache;
  auto it = cache.find(percent);
  if (it != cache.end()) return it->second;
  auto image = scenario::BuildVersionedImage(1, "1.01.0");
  const size_t blocks = image.size() / kBlock;
  for (size_t i = 0; i < blocks; ++i) {
    if (percent == 0 || (i * percent) / 100 == ((i + 1) * percent) / 100) continue;  // evenly spread
    image[i * kBlock + 0x800] ^= 0x5A;
  }
  return cache.emplace(percent, std::move(image)).first->second;
}

void BM_FlashRoad(benchmark::State& state) {
  const int percent = static_cast<int>(state.range(0));
  if (Running().size() != 16u << 20) throw std::runtime_error("the bench flashes 16 MiB images");
  scenario::BoardFlashOptions options;
  options.variant = 1;
  options.current_image = Running();
  options.new_image = Newer(percent);
  options.engine_args = {"-all"};
  options.boot_again = false;
  scenario::BoardFlashCounters total;
  for (auto _ : state) {
    const scenario::BoardFlashResult r = scenario::RunBoardFlash(options);
    if (r.exit_code != 0) {
      state.SkipWithError("the update failed");
      return;
    }
    total.smis += r.counters.smis;
    total.part.reads += r.counters.part.reads;
    total.part.programs += r.counters.part.programs;
    total.part.sector_erases += r.counters.part.erases();
    total.part.busy_ns += r.counters.part.busy_ns;
    total.virtual_ns += r.counters.virtual_ns;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["smis"] = static_cast<double>(total.smis) / n;
  state.counters["reads"] = static_cast<double>(total.part.reads) / n;
  state.counters["programs"] = static_cast<double>(total.part.programs) / n;
  state.counters["erases"] = static_cast<double>(total.part.sector_erases) / n;
  state.counters["part_busy_s"] = static_cast<double>(total.part.busy_ns) / 1e9 / n;
  state.counters["virtual_s"] = static_cast<double>(total.virtual_ns) / 1e9 / n;
}
BENCHMARK(BM_FlashRoad)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
