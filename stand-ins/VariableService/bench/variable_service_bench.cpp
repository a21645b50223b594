// Cost of the flash variable service on the simulated board: one variable
// write (an update: old copy marked, new copy appended, old copy deleted) and
// one whole-store rewrite (reclaim through the working block and the spare),
// in operations of the flash part and in the part's busy time (virtual), per
// iteration. Host time is what Google Benchmark measures around them.
#include <benchmark/benchmark.h>

#include "../test/ServiceFixture.h"

namespace {

using varsvc::test::ServiceBoard;

void Report(benchmark::State& state, const board::spi::PartCounters& before, const board::spi::PartCounters& after) {
  const double n = static_cast<double>(state.iterations());
  state.counters["programs"] = static_cast<double>(after.programs - before.programs) / n;
  state.counters["erases"] = static_cast<double>(after.sector_erases - before.sector_erases) / n;
  state.counters["bytes"] = static_cast<double>(after.bytes_programmed - before.bytes_programmed) / n;
  state.counters["busy_ms"] = static_cast<double>(after.busy_ns - before.busy_ns) / n / 1e6;
}

void BM_VariableUpdate(benchmark::State& state) {
  ServiceBoard sb(1);
  const size_t size = static_cast<size_t>(state.range(0));
  sb.Boot([&](cores::BootContext& ctx) {
    std::vector<uint8_t> data(size, 0x42);
    ServiceBoard::Set(ctx, u"Bench", data);
    const auto before = sb.flash->selected().counters();
    for (auto _ : state) {
      data[0]++;
      if (ServiceBoard::Set(ctx, u"Bench", data) != EFI_SUCCESS) state.SkipWithError("write failed");
    }
    Report(state, before, sb.flash->selected().counters());
    state.counters["reclaims"] = static_cast<double>(sb.service->reclaims());
  });
}
BENCHMARK(BM_VariableUpdate)->Arg(16)->Arg(4248)->Unit(benchmark::kMicrosecond);

void BM_StoreRewrite(benchmark::State& state) {
  ServiceBoard sb(1);
  sb.Boot([&](cores::BootContext& ctx) {
    // A store with "Setup" and a few dozen small variables live.
    ServiceBoard::Set(ctx, u"Setup", std::vector<uint8_t>(4248, 0));
    for (int i = 0; i < 40; ++i) ServiceBoard::Set(ctx, u"Var" + std::u16string(1, u'A' + i), std::vector<uint8_t>(64, i));
    const auto before = sb.flash->selected().counters();
    for (auto _ : state) {
      if (sb.service->Reclaim() != EFI_SUCCESS) state.SkipWithError("rewrite failed");
    }
    Report(state, before, sb.flash->selected().counters());
  });
}
BENCHMARK(BM_StoreRewrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
