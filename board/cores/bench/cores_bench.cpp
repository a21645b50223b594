// Costs on the hot paths of board tests: a whole boot of a small module
// list, one private image load, one software SMI with registers, one SMI in
// which eight processors gather.
#include <benchmark/benchmark.h>

#include "SampleModules.h"
#include "board/board.h"
#include "cores/BoardCores.h"
#include "cores/BootRunner.h"
#include "cores/SmmCore.h"

namespace {

void BM_BootOfASmallModuleList(benchmark::State& state) {
  board::Board board;
  cores::ImageLoader loader(CORES_TEST_IMAGE_ROOT, board.host_bridge());
  cores::BootRunner runner(board, loader);
  cores::BootPlan plan;
  // The combined driver is loaded twice, as a DXE and as an SMM instance, so these two items make
  // three module instances.
  plan.drivers = {{"CoresSampleDualDriver", cores::DriverKind::Combined}, {"CoresSampleSwSmi", cores::DriverKind::Smm}};
  for (auto _ : state) {
    // With a limit of one boot there is exactly one record, and a reset ends the run instead of
    // adding a second boot to the time.
    auto records = runner.Run(plan, 1);
    if (!records[0].outcome.completed()) state.SkipWithError(records[0].outcome.message.c_str());
  }
}
BENCHMARK(BM_BootOfASmallModuleList)->Unit(benchmark::kMillisecond);

void BM_PrivateImageLoad(benchmark::State& state) {
  board::Board board;
  cores::ImageLoader loader(CORES_TEST_IMAGE_ROOT, board.host_bridge());
  for (auto _ : state) {
    // The module goes out of scope at the end of each iteration, so the time covers its release as
    // well as the load.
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
  // The timing loop sits inside the OS hook, so the boot that leads up to it runs once and is not
  // measured.
  plan.os = [&state](cores::OsHarness& os) {
    for (auto _ : state) {
      // Zeroed for every SMI, so that no register value carries over from the previous one.
      HOST_SMI_REGISTERS r{};
      r.Rbx = 41;
      os.RaiseSmi(0x5A, &r);
      benchmark::DoNotOptimize(r.Rax);
    }
  };
  runner.Run(plan, 1);
}
BENCHMARK(BM_SoftwareSmiWithRegisters)->Unit(benchmark::kMicrosecond);

void BM_SmiWithEightProcessorsInRendezvous(benchmark::State& state) {
  cores::BoardCoresOptions options;  // 2 sockets x 2 cores x 2 threads
  options.imageRoot = CORES_TEST_IMAGE_ROOT;
  cores::BoardCores rig(options);
  board::Board& board = rig.board;
  // StartSmm without a count brings up every thread of the board, which the check for eight below
  // relies on.
  if (rig.StartSmm().LoadDriver("CoresSampleMpSmm") != EFI_SUCCESS) state.SkipWithError("the MP sample does not load");
  for (auto _ : state) {
    HOST_SMI_REGISTERS r{};
    const board::PhaseOutcome out =
        board.RunPhase([&] { board.SmiWithRegisters(0xB2, SAMPLE_SWSMI_MP_RENDEZVOUS, &r); });
    // Rax starts at 0 in each iteration, so an 8 here can only come from this SMI.
    if (!out.completed() || r.Rax != 8) state.SkipWithError("the rendezvous did not gather eight processors");
  }
}
BENCHMARK(BM_SmiWithEightProcessorsInRendezvous)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
