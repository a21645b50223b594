// Command round trips through the TPM's register front ends (host time per
// command: register accesses, the virtual-clock wait and libtpms), and
// through the host side channel for comparison.
#include <benchmark/benchmark.h>

#include "board/board.h"
#include "board/tpm/driver.h"
#include "board/tpm/tpm.h"
#include "board/tpm/wire.h"

namespace {

using namespace board;
using namespace board::tpm;

// Both forms read PCR 0: 1.2 takes the index itself, while 2.0 takes one SHA-256 selection whose
// three-byte bitmap 01 00 00 has only bit 0 set.
std::vector<uint8_t> ReadPcrCommand(Family family) {
  if (family == Family::kTpm12) return wire::Writer(wire::kTagRquCommand, wire::kOrdPcrRead).U32(0).Finish();
  return wire::Writer(wire::kStNoSessions, wire::kCcPcrRead).U32(1).U16(wire::kAlgSha256).U8(3).U8(1).U8(0).U8(0).Finish();
}

void RoundTrip(benchmark::State& state, Family family, Interface interface) {
  Board board;
  TpmConfig config;
  config.family = family;
  config.interface = interface;
  // Declared after the board so that it is destroyed first, as the attachment requires; its end
  // also frees libtpms for the next benchmark run.
  auto tpm = AttachTpm(board, config);
  // The TPM attaches unstarted, so Startup must come before any PCR read; the host channel keeps
  // it out of the register path.
  tpm->HostCommand(family == Family::kTpm12 ? wire::Tpm12Startup(wire::kStClear) : wire::Tpm2Startup(wire::kSuClear));
  RegisterDriver driver(board, interface);
  const std::vector<uint8_t> command = ReadPcrCommand(family);
  std::vector<uint8_t> response;
  for (auto _ : state) {
    // CodeOf gives UINT32_MAX for a response shorter than a header, so a truncated answer also
    // stops the run.
    if (driver.Submit(command, &response) != RegisterDriver::Result::kOk || wire::CodeOf(response) != 0) {
      state.SkipWithError("the PCR read failed");
      break;
    }
    benchmark::DoNotOptimize(response.data());
  }
  // Nanoseconds to microseconds, averaged over the iterations: 5,000,000 ns over 4 commands gives
  // 1250.
  state.counters["virtual_us_per_command"] =
      benchmark::Counter(static_cast<double>(board.now_ns()) / 1000.0 / static_cast<double>(state.iterations()));
}

void BM_RoundTripFifo12(benchmark::State& state) { RoundTrip(state, Family::kTpm12, Interface::kFifo); }
void BM_RoundTripFifo20(benchmark::State& state) { RoundTrip(state, Family::kTpm20, Interface::kFifo); }
// CRB is paired with 2.0 alone because AttachTpm throws for it on 1.2.
void BM_RoundTripCrb20(benchmark::State& state) { RoundTrip(state, Family::kTpm20, Interface::kCrb); }

void BM_HostChannel20(benchmark::State& state) {
  Board board;
  auto tpm = AttachTpm(board, {});
  tpm->HostCommand(wire::Tpm2Startup(wire::kSuClear));
  const std::vector<uint8_t> command = ReadPcrCommand(Family::kTpm20);
  // HostCommand runs at once, without register polling or the configured command delay.
  for (auto _ : state) benchmark::DoNotOptimize(tpm->HostCommand(command));
}

BENCHMARK(BM_RoundTripFifo12);
BENCHMARK(BM_RoundTripFifo20);
BENCHMARK(BM_RoundTripCrb20);
BENCHMARK(BM_HostChannel20);

}  // namespace

BENCHMARK_MAIN();
