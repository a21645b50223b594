// libFuzzer target: the TPM state file parser. A parse either refuses the
// bytes and leaves its outputs alone, or yields blobs that write back to a
// form that parses to the same blobs.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "board/tpm/tpm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace board::tpm;
  Family family = Family::kNone;
  std::map<std::string, std::vector<uint8_t>> blobs = {{"untouched", {1}}};
  if (!ParseState(std::span<const uint8_t>(data, size), &family, &blobs)) {
    if (family != Family::kNone || blobs.size() != 1 || blobs.count("untouched") != 1) std::abort();
    return 0;
  }
  if (family != Family::kTpm12 && family != Family::kTpm20) std::abort();
  const std::vector<uint8_t> again = SerializeState(family, blobs);
  Family family2 = Family::kNone;
  std::map<std::string, std::vector<uint8_t>> blobs2;
  if (!ParseState(again, &family2, &blobs2) || family2 != family || blobs2 != blobs) std::abort();
  return 0;
}
