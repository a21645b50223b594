// libFuzzer target of the capsule reader. The input is a small memory image
// mapped at 0x1000: its first 8 bytes give the address of the block list,
// the rest is what the list points into. The header rules also run on the
// raw input.
#include <cstdint>
#include <cstring>

#include "cores/Capsule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kBase = 0x1000;
  cores::capsule::Header header;
  (void)cores::capsule::CheckHeader({data, size}, &header, true);
  (void)cores::capsule::CheckHeader({data, size}, &header, false);
  if (size < 8) return 0;
  uint64_t list = 0;
  std::memcpy(&list, data, sizeof list);
  auto read = [data, size](uint64_t address, void* out, size_t length) {
    if (address < kBase || address - kBase > size || length > size - (address - kBase)) return false;
    std::memcpy(out, data + (address - kBase), length);
    return true;
  };
  cores::capsule::Limits limits;
  limits.maxTotal = 1u << 20;
  const auto result = cores::capsule::Coalesce(read, list, limits);
  if (result.error.empty() && result.capsules.empty()) __builtin_trap();  // a sound list holds a capsule
  for (const auto& c : result.capsules) {
    if (!cores::capsule::CheckHeader(c, nullptr, true).empty()) __builtin_trap();
  }
  return 0;
}
