// Hot paths of the board model: what every boot and flash update pays per
// access.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "board/board.h"

namespace board {
namespace {

// Access benchmarks repeat one read far past the hang tripwire.
BoardConfig NoTripwire() {
  BoardConfig config;
  // Zero switches the tripwire off; under the default limit the repeated reads below would end as
  // a hung poll.
  config.poll_limit = 0;
  return config;
}

void BM_IoReadUart(benchmark::State& state) {
  Board b(NoTripwire());
  const HOST_BRIDGE* bridge = b.host_bridge();
  for (auto _ : state) benchmark::DoNotOptimize(bridge->IoRead(0x3FD, 1));
}
BENCHMARK(BM_IoReadUart);

void BM_IoReadPmTimer(benchmark::State& state) {
  Board b(NoTripwire());
  const HOST_BRIDGE* bridge = b.host_bridge();
  for (auto _ : state) benchmark::DoNotOptimize(bridge->IoRead(0x408, 4));
}
BENCHMARK(BM_IoReadPmTimer);

void BM_MmioReadFpga(benchmark::State& state) {
  Board b(NoTripwire());
  // Has to come before the loop: the value carries 0xFC800000, the base the loop reads from, with
  // bit 0 set.
  b.MmioWrite(0x800F8098, 4, 0xFC800001);
  const HOST_BRIDGE* bridge = b.host_bridge();
  uint64_t reg = 0;
  // The mask keeps the offset within 4096 bytes: after 0xFC800FFF the next read is at 0xFC800000
  // again.
  for (auto _ : state) benchmark::DoNotOptimize(bridge->MmioRead(0xFC800000 + (reg++ & 0xFFF), 1));
}
BENCHMARK(BM_MmioReadFpga);

void BM_PciReadEcam(benchmark::State& state) {
  Board b(NoTripwire());
  const HOST_BRIDGE* bridge = b.host_bridge();
  for (auto _ : state) benchmark::DoNotOptimize(bridge->MmioRead(0x800F8040, 4));
}
BENCHMARK(BM_PciReadEcam);

void BM_PciReadCf8(benchmark::State& state) {
  Board b(NoTripwire());
  const HOST_BRIDGE* bridge = b.host_bridge();
  for (auto _ : state) {
    // 0x8000F840 is the enable bit plus bus 0, device 31, function 0, register 0x40. It is written
    // anew for every read, so the time covers both port accesses.
    bridge->IoWrite(0xCF8, 4, 0x8000F840);
    benchmark::DoNotOptimize(bridge->IoRead(0xCFC, 4));
  }
}
BENCHMARK(BM_PciReadCf8);

void BM_PhysicalToPointer(benchmark::State& state) {
  Board b(NoTripwire());
  const HOST_BRIDGE* bridge = b.host_bridge();
  uint64_t address = 0x100000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bridge->PhysicalToPointer(address, 64));
    // Steps by 4 KiB and wraps at 64 MiB: 0x3FFF000 is followed by 0, so later rounds also cover
    // the first MiB.
    address = (address + 0x1000) & 0x3FFFFFF;
  }
}
BENCHMARK(BM_PhysicalToPointer);

// Reading a 64 KiB flash block through the window as one memory copy.
void BM_FlashBlockCopy(benchmark::State& state) {
  Board b(NoTripwire());
  std::vector<uint8_t> buffer(0x10000);
  for (auto _ : state) {
    std::memcpy(buffer.data(), b.PhysicalToPointer(0xFFDB0000, buffer.size()), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  // Takes the total for the run: 1000 iterations give 65,536,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 0x10000);
}
BENCHMARK(BM_FlashBlockCopy);

void BM_PoolAllocateFree(benchmark::State& state) {
  Board b(NoTripwire());
  std::vector<uint64_t> blocks(64);
  for (auto _ : state) {
    // Sizes run from 24 to 528 bytes in steps of 8, and all 64 blocks are requested before the
    // first is freed.
    for (size_t i = 0; i < blocks.size(); ++i) b.allocator().AllocatePool(kEfiBootServicesData, 24 + i * 8, &blocks[i]);
    for (uint64_t block : blocks) b.allocator().FreePool(block);
  }
}
BENCHMARK(BM_PoolAllocateFree);

void BM_PageAllocateFree(benchmark::State& state) {
  Board b(NoTripwire());
  std::vector<uint64_t> blocks(64);
  for (auto _ : state) {
    // Each request is for 3 pages, 192 in all; FreePages has to be given the same count.
    for (uint64_t& block : blocks) b.allocator().AllocatePages(kAllocateAnyPages, kEfiBootServicesData, 3, &block);
    for (uint64_t block : blocks) b.allocator().FreePages(block, 3);
  }
}
BENCHMARK(BM_PageAllocateFree);

// A stuck poll from its start to the tripwire report (default limit).
void BM_TripwireStuckPoll(benchmark::State& state) {
  for (auto _ : state) {
    // A new board per iteration gives each poll a fresh start, so the time includes board
    // creation, which BM_BoardCreate measures alone.
    Board b;  // default limit
    const HOST_BRIDGE* bridge = b.host_bridge();
    PhaseOutcome outcome = b.RunPhase([&] {
      // The loop has no exit of its own: RunPhase returns once the tripwire breaks out of it.
      for (;;) bridge->IoRead(0x420, 4);
    });
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_TripwireStuckPoll)->Unit(benchmark::kMillisecond);

void BM_BoardCreate(benchmark::State& state) {
  for (auto _ : state) {
    Board b;
    benchmark::DoNotOptimize(&b);
  }
}
BENCHMARK(BM_BoardCreate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace board

BENCHMARK_MAIN();
