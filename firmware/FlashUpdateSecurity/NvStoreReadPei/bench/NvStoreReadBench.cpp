// 200 lookups through the reader's GetVariable in a flash store of 100 live
// variables, each behind three replaced copies of itself (a store some
// updates after its last rewrite), as one PEI phase would make them: with the index HOB the reader keeps, and without it (no HOB can
// be made, so every lookup walks the store). Each iteration starts a new HOB
// list, so the index is built anew as in a boot.
#include <benchmark/benchmark.h>

#include <FlashLayout.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakePei.h"
#include "NvStoreReadPei.h"
#include "VariableService/VssStore.h"

namespace {

constexpr EFI_GUID kVendor = {0x6D1A24F0, 0x2B7C, 0x4E41, {0x9A, 0x11, 0x52, 0x0C, 0x33, 0x71, 0x8E, 0x05}};
constexpr int kVariables = 100;
constexpr int kLookups = 200;
constexpr uint16_t kHeaderLength = 0x48;

constexpr int kReplacedCopies = 3;

// Names that differ early, as a board's do ("Setup", "MemoryConfig", ...).
std::u16string NameOf(int i) {
  std::string s = std::string(1, static_cast<char>('A' + (i * 7) % 26)) + "Setting" + std::to_string(i);
  return std::u16string(s.begin(), s.end());
}

void Lookups(benchmark::State& state) {
  const bool withIndex = state.range(0) != 0;
  nvfake::FakePei pei(FLASH_NV_STORAGE_BASE, FLASH_NV_STORAGE_SIZE);
  std::vector<uint8_t> records;
  for (int i = 0; i < kVariables; ++i) {
    const std::vector<uint8_t> old(32, 0x11), now(32, static_cast<uint8_t>(i));
    for (int copy = 0; copy < kReplacedCopies; ++copy) {
      auto a = varsvc::EncodeVariable(NameOf(i), kVendor, 7, old, VSS_STATE_DELETED);
      records.insert(records.end(), a.begin(), a.end());
    }
    auto b = varsvc::EncodeVariable(NameOf(i), kVendor, 7, now);
    records.insert(records.end(), b.begin(), b.end());
  }
  auto store = varsvc::EncodeStoreHeader(static_cast<uint32_t>(16 + records.size()));
  store.insert(store.end(), records.begin(), records.end());
  std::memcpy(pei.Volume() + 0x30, &kHeaderLength, sizeof kHeaderLength);
  std::memcpy(pei.Volume() + kHeaderLength, store.data(), store.size());

  // The order of a PEI phase: a spread of names, each read twice.
  std::vector<std::u16string> order;
  for (int i = 0; i < kLookups; ++i) order.push_back(NameOf((i * 37) % kVariables));

  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* ppi = nullptr;
  pei.failCreateHob = !withIndex;
  for (auto _ : state) {
    pei.Reset();
    if (NvStoreReadPeiEntryPoint(nullptr, pei.Services()) != EFI_SUCCESS) state.SkipWithError("no PPI");
    ppi = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(pei.ppis.back()->Ppi);
    for (const auto& name : order) {
      uint8_t data[32];
      UINTN size = sizeof data;
      if (ppi->GetVariable(ppi, name.c_str(), &kVendor, nullptr, &size, data) != EFI_SUCCESS) {
        state.SkipWithError("lookup failed");
      }
      benchmark::DoNotOptimize(data);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookups);
  state.SetLabel(withIndex ? "with the index HOB" : "without the index HOB");
}

BENCHMARK(Lookups)->ArgName("index")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
