// Throughput of the platform helpers the flash paths lean on: memory copies
// and fills over image-sized buffers, CRC-32 and formatted printing.
#include <benchmark/benchmark.h>

#include <vector>

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>

namespace {

// Each benchmark sets up its data before the timed loop, makes one helper call per iteration and
// passes the result to DoNotOptimize, so the compiler cannot drop the call as dead work. The
// buffer benchmarks size their memory from range (0), which is the value given to Arg, and turn
// iterations times that size into a bytes-per-second figure. The formatting benchmark has no size
// argument and reports time alone.
void BM_CopyMem (benchmark::State &State)
{
  std::vector<UINT8>  Source (State.range (0), 0x5A), Destination (State.range (0));
  for (auto _ : State) {
    CopyMem (Destination.data (), Source.data (), Source.size ());
    benchmark::DoNotOptimize (Destination.data ());
  }
  State.SetBytesProcessed (State.iterations () * State.range (0));
}
BENCHMARK (BM_CopyMem)->Arg (4096)->Arg (1 << 20);

void BM_SetMem (benchmark::State &State)
{
  std::vector<UINT8>  Buffer (State.range (0));
  for (auto _ : State) {
    SetMem (Buffer.data (), Buffer.size (), 0xFF);
    benchmark::DoNotOptimize (Buffer.data ());
  }
  State.SetBytesProcessed (State.iterations () * State.range (0));
}
BENCHMARK (BM_SetMem)->Arg (1 << 20);

void BM_CalculateCrc32 (benchmark::State &State)
{
  std::vector<UINT8>  Buffer (State.range (0), 0xA5);
  for (auto _ : State) {
    benchmark::DoNotOptimize (CalculateCrc32 (Buffer.data (), Buffer.size ()));
  }
  State.SetBytesProcessed (State.iterations () * State.range (0));
}
BENCHMARK (BM_CalculateCrc32)->Arg (64 * 1024)->Arg (1 << 20);

void BM_AsciiSPrint (benchmark::State &State)
{
  const EFI_GUID  Guid = { 0x8BE4DF61, 0x93CA, 0x11d2, { 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C } };
  CHAR8           Buffer[256];
  for (auto _ : State) {
    // One call mixes string, decimal, status, GUID, zero-padded hex and comma-grouped conversions.
    // The INT64 cast matches the l modifier, since variable arguments are not converted to the
    // width the format reads.
    benchmark::DoNotOptimize (AsciiSPrint (Buffer, sizeof (Buffer), "%a(%d): %r %g 0x%08x %,ld\n", "Module", 42, EFI_NOT_FOUND, &Guid, 0xBEEFu, (INT64)1234567890));
  }
}
BENCHMARK (BM_AsciiSPrint);

}  // namespace

BENCHMARK_MAIN ();
