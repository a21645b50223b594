// Whole-part passes through the SPI controller model with hardware
// sequencing and 64-byte cycles, driven through the board's MMIO path as
// firmware drives it: FADDR, HSFC, HSFS polled until the cycle ends (the
// poll stalls until the end of the cycle, as a firmware delay loop would),
// FDATA moved as 64-bit accesses.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "board/board.h"
#include "board/spi/flash.h"
#include "imagebuilder/Descriptor.h"

namespace {

using namespace board;
using namespace board::spi;

constexpr uint64_t kSpiBar = lpc::kDefaultRcba + kSpiBarOffset;
constexpr uint32_t kPart = 16u << 20;

// A 16 MiB part whose descriptor grants the host every region, so a pass
// may erase and program the whole part.
std::vector<uint8_t> OpenImage() {
  imagebuilder::DescriptorConfig config;
  config.masterHost = 0x1F1F0000;
  std::vector<uint8_t> image(kPart, 0xFF);
  const auto descriptor = imagebuilder::BuildDescriptor(config);
  std::copy(descriptor.begin(), descriptor.end(), image.begin());
  return image;
}

struct Rig {
  Rig() : board(), flash(Attach(board)) {
    flash->controller().set_cycle_log_capacity(0);
    flash->controller().log().set_enabled(false);
    board.PciWrite(0, 31, 0, lpc::kBiosCntl, 1, kBiosCntlBioswe);
    const uint32_t vscc = (op::kSectorErase << 8) | reg::kVsccWg | reg::kVsccWews | 1;
    board.MmioWrite(kSpiBar + reg::kLvscc, 4, vscc);
    board.MmioWrite(kSpiBar + reg::kUvscc, 4, vscc);
  }
  static std::unique_ptr<AttachedFlash> Attach(Board& b) {
    FlashConfig config;
    config.primary = OpenImage();
    return AttachFlash(b, config);
  }

  void Cycle(uint8_t cycle, uint32_t address, uint32_t count) {
    board.MmioWrite(kSpiBar + reg::kFaddr, 4, address);
    board.MmioWrite(kSpiBar + reg::kHsfc, 2, ((count - 1) << 8) | (cycle << 1) | reg::kHsfcFgo);
    uint64_t hsfs = board.MmioRead(kSpiBar + reg::kHsfs, 2);
    while ((hsfs & reg::kHsfsScip) != 0) {
      const uint64_t end = flash->controller().cycle_end_ns();
      board.AdvanceTime(end > board.now_ns() ? end - board.now_ns() : 1);
      hsfs = board.MmioRead(kSpiBar + reg::kHsfs, 2);
    }
    if ((hsfs & (reg::kHsfsFcerr | reg::kHsfsAel)) != 0) throw std::runtime_error("SPI cycle failed");
    board.MmioWrite(kSpiBar + reg::kHsfs, 2, reg::kHsfsFdone);
  }

  uint64_t ReadAll() {
    uint64_t sum = 0;
    for (uint32_t address = 0; address < kPart; address += 64) {
      Cycle(reg::kCycleRead, address, 64);
      for (uint32_t i = 0; i < 64; i += 8) sum += board.MmioRead(kSpiBar + reg::kFdata0 + i, 8);
    }
    return sum;
  }
  void EraseAll() {
    for (uint32_t address = 0; address < kPart; address += kSectorSize) Cycle(reg::kCycleErase, address, 1);
  }
  void ProgramAll() {
    for (uint32_t address = 0; address < kPart; address += 64) {
      for (uint32_t i = 0; i < 64; i += 8) board.MmioWrite(kSpiBar + reg::kFdata0 + i, 8, 0x0123456789ABCDEFULL ^ address);
      Cycle(reg::kCycleWrite, address, 64);
    }
  }

  Board board;
  std::unique_ptr<AttachedFlash> flash;
};

void BM_Read16MiB(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) benchmark::DoNotOptimize(rig.ReadAll());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPart);
}
BENCHMARK(BM_Read16MiB)->Unit(benchmark::kMillisecond);

void BM_Erase16MiB(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) rig.EraseAll();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPart);
}
BENCHMARK(BM_Erase16MiB)->Unit(benchmark::kMillisecond);

void BM_Program16MiB(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    state.PauseTiming();
    rig.flash->selected().Load(0, std::vector<uint8_t>(kPart, 0xFF));
    state.ResumeTiming();
    rig.ProgramAll();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPart);
}
BENCHMARK(BM_Program16MiB)->Unit(benchmark::kMillisecond);

// The whole update pass: erase, program and read back all 16 MiB.
void BM_EraseProgramRead16MiB(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.EraseAll();
    rig.ProgramAll();
    benchmark::DoNotOptimize(rig.ReadAll());
  }
  state.counters["virtual_s"] = static_cast<double>(rig.board.now_ns()) / 1e9 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EraseProgramRead16MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
