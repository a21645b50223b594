// Fuzz target: the boot-script table reader. Whatever the bytes, it either
// refuses the table or hands back entries whose values and ranges hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "BootScript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace standin::s3;
  const ScriptTable t = ParseBootScript(std::span<const uint8_t>(data, size));
  if (!t.ok() && !t.entries.empty()) std::abort();
  for (const auto& e : t.entries) {
    if (e.offset >= size) std::abort();
    if (IsWrite(e.opCode)) {
      if (e.values.size() != (IsFill(e.width) ? 1u : e.count)) std::abort();
      for (uint64_t i = 0; i < e.count && i < 4096; ++i) (void)ValueOf(e, i);
    }
    if (IsReadWrite(e.opCode) && e.values.size() != 2) std::abort();
    if (IsIo(e.opCode) && e.address + Span(e) > 0x10000) std::abort();
    if (IsPci(e.opCode) && DecodePci(e.address).reg + Span(e) > 0x1000) std::abort();
  }
  return 0;
}
