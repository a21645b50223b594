// Enumeration of the board's PCI tree by the bus driver stand-in: bus
// numbers, BAR sizing and placement, and one PCI I/O handle per function.
#include <benchmark/benchmark.h>

#include "PciBusStandIn.h"
#include "board/board.h"
#include "cores/BootRunner.h"

static void BM_PciEnumeration(benchmark::State& state) {
  board::BoardConfig config;
  config.variant = static_cast<int>(state.range(0));
  board::Board board(config);
  cores::ImageLoader loader{cores::DefaultImageRoot(), board.host_bridge()};
  cores::VariableStore variables;
  cores::StatusCodeRouter statusCodes;
  for (auto _ : state) {
    cores::DxeCore dxe(cores::BoardDxePlatform(board, loader, variables, statusCodes));
    standin::PciBusDriver driver(board, dxe.BootServices());
    if (driver.Enumerate() != EFI_SUCCESS) state.SkipWithError("enumeration failed");
    benchmark::DoNotOptimize(driver.devices().size());
  }
}
BENCHMARK(BM_PciEnumeration)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
