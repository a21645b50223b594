// Finding the package blocks behind a full-size BIOS image: the scan steps
// over a recognised block's payload in one step.
#include <benchmark/benchmark.h>

#include <vector>

#include "EngineFixture.h"
#include "EngineImageBuilder.h"

#include "EngineHelpers.h"
#include "EnginePackage.h"

using namespace engine_test;

// Times two linear searches over large synthetic buffers: the scan for package blocks and the
// search for a marker. Both build their input before the timed loop, so only the search itself is
// measured, and both report throughput in bytes. DoNotOptimize keeps calls whose results are
// otherwise unused from being dropped.
static void BM_ScanDeliveredPackage (benchmark::State &State)
{
  EngineFixture World;
  EngineImageLayout Layout;
  Layout.Blocks = { Block ("$_QFLASH_BIOSIMG", Pattern (static_cast<size_t> (State.range (0)), 1)),
                  Block ("$_QFLASH_INI_IMG", Bytes ("[UI]\r\n")), Block ("$_QFLASH_EC_IMG_", {}),
                  Block ("$_QFLASH_BIOSCER", Pattern (384, 2)) };
  std::vector<UINT8> Image = BuildEngineImage (Layout);
  for (auto _ : State) {
    benchmark::DoNotOptimize (ScanPackageBlocks (Image.data (), Image.size ()));
  }
  State.SetBytesProcessed (static_cast<int64_t> (State.iterations ()) * static_cast<int64_t> (Image.size ()));
}
BENCHMARK (BM_ScanDeliveredPackage)->Arg (1 << 20)->Arg (16 << 20);

static void BM_FindMarker (benchmark::State &State)
{
  std::vector<UINT8> Data = Pattern (static_cast<size_t> (State.range (0)), 5);
  const char Marker[] = "$BVDT";
  // Removes each '$' that could start an early match. The last four bytes are not visited, but the
  // copy below overwrites them.
  for (size_t I = 0; I + 5 <= Data.size (); I++) {
    if (Data[I] == '$') {
      Data[I] = '#';
    }
  }
  // Five bytes, without the terminating NUL, at the very end: a search has to cross the whole
  // buffer.
  std::copy (Marker, Marker + 5, Data.end () - 5);
  for (auto _ : State) {
    UINT32 Offset = 0;
    benchmark::DoNotOptimize (FindBvdtMarker (Data.data (), Data.size (), &Offset, nullptr));
  }
  State.SetBytesProcessed (static_cast<int64_t> (State.iterations ()) * State.range (0));
}
BENCHMARK (BM_FindMarker)->Arg (16 << 20);

BENCHMARK_MAIN ();
