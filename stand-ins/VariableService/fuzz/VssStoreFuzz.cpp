// libFuzzer target of the "$VSS" record parser: any bytes as a store image.
// The walk must stay inside the bytes it is given, every variable it reports
// must lie inside the store, and the live copies must be live records.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "VariableService/VssStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const varsvc::VssScan scan = varsvc::ScanVssStore(std::span<const uint8_t>(data, size));
  if (scan.size > size || scan.end > scan.size) std::abort();
  for (const auto& v : scan.variables) {
    if (v.offset + varsvc::kVariableHeaderSize > scan.size) std::abort();
    if (v.complete && v.end() > scan.size) std::abort();
  }
  for (size_t index : varsvc::LiveVariables(scan)) {
    const auto& v = scan.variables[index];
    if (!v.live() || !v.complete || !v.nameWellFormed) std::abort();
  }
  return 0;
}
