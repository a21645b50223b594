// Enumeration of the board's PCI tree by the bus driver stand-in: bus
// numbers, BAR sizing and placement, and one PCI I/O handle per function.
#include <benchmark/benchmark.h>

#include "PciBusStandIn.h"
#include "board/board.h"
#include "cores/BoardCores.h"
#include "cores/BootRunner.h"

static void BM_PciEnumeration(benchmark::State& state) {
  cores::BoardCoresOptions options;
  options.board.variant = static_cast<int>(state.range(0));
  cores::BoardCores rig(options);
  for (auto _ : state) {
    standin::PciBusDriver driver(rig.board, rig.RestartDxe().BootServices());
    if (driver.Enumerate() != EFI_SUCCESS) state.SkipWithError("enumeration failed");
    benchmark::DoNotOptimize(driver.devices().size());
  }
}
BENCHMARK(BM_PciEnumeration)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
