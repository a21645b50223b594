// Costs on the hot paths of board tests: a whole boot of a small module
// list, one private image load, one software SMI with registers.
#include <benchmark/benchmark.h>

#include "board/board.h"
#include "cores/BootRunner.h"

namespace {

void BM_BootOfASmallModuleList(benchmark::State& state) {
  board::Board board;
  cores::ImageLoader loader(CORES_TEST_IMAGE_ROOT, board.host_bridge());
  cores::BootRunner runner(board, loader);
  cores::BootPlan plan;
  plan.drivers = {{"CoresSampleDualDriver", cores::DriverKind::Combined}, {"CoresSampleSwSmi", cores::DriverKind::Smm}};
  for (auto _ : state) {
    auto records = runner.Run(plan, 1);
    if (!records[0].outcome.completed()) state.SkipWithError(records[0].outcome.message.c_str());
  }
}
BENCHMARK(BM_BootOfASmallModuleList)->Unit(benchmark::kMillisecond);

void BM_PrivateImageLoad(benchmark::State& state) {
  board::Board board;
  cores::ImageLoader loader(CORES_TEST_IMAGE_ROOT, board.host_bridge());
  for (auto _ : state) {
    auto module = loader.Load("CoresSampleDualDriver", 1);
    benchmark::DoNotOptimize(module.get());
  }
}
BENCHMARK(BM_PrivateImageLoad)->Unit(benchmark::kMicrosecond);

void BM_SoftwareSmiWithRegisters(benchmark::State& state) {
  board::Board board;
  cores::ImageLoader loader(CORES_TEST_IMAGE_ROOT, board.host_bridge());
  cores::BootRunner runner(board, loader);
  cores::BootPlan plan;
  plan.drivers = {{"CoresSampleSwSmi", cores::DriverKind::Smm}};
  plan.os = [&state](cores::OsHarness& os) {
    for (auto _ : state) {
      HOST_SMI_REGISTERS r{};
      r.Rbx = 41;
      os.RaiseSmi(0x5A, &r);
      benchmark::DoNotOptimize(r.Rax);
    }
  };
  runner.Run(plan, 1);
}
BENCHMARK(BM_SoftwareSmiWithRegisters)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
