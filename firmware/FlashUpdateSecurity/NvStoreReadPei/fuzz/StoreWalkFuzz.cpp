// libFuzzer target of the PEI variable reader: a store copy in the HOB and a
// store in the flash behind the NV-storage volume header, both from the
// input, walked by both members of the read-only variable PPI. Beyond the
// sanitizers it checks that the name enumeration ends, never lists a name
// twice, lists only variables GetVariable then reads, and answers the same
// with the index table built as on the first walk.
//
// Input: byte 0 flags (bit 0: a HOB store, bit 1: HeaderLength from bytes
// 1-2), bytes 3-4 the HOB store's length, then the HOB store, then the flash
// store.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FakePei.h"
#include "NvStoreReadPei.h"
#include <FlashLayout.h>

namespace {

struct Seen {
  UINT32 attributes;
  std::vector<uint8_t> data;
  bool operator==(const Seen&) const = default;
};
using Listing = std::map<std::pair<std::u16string, std::string>, Seen>;

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "NvStoreReadPei fuzz: %s\n", why);
  std::abort();
}

Listing Walk(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* ppi, size_t limit) {
  Listing out;
  std::vector<CHAR16> name(1, 0);
  EFI_GUID guid{};
  for (size_t steps = 0;; ++steps) {
    if (steps > limit) Fail("the enumeration does not end");
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS s = ppi->NextVariableName(ppi, &size, name.data(), &guid);
    if (s == EFI_BUFFER_TOO_SMALL) {
      if (size <= name.size() * sizeof(CHAR16) || size > 0x10000) Fail("bad size for a too-small buffer");
      name.resize(size / sizeof(CHAR16) + 1, 0);
      continue;
    }
    if (s == EFI_NOT_FOUND) return out;
    if (s != EFI_SUCCESS) Fail("unexpected enumeration status");
    if (size < 4 || name[size / sizeof(CHAR16) - 1] != 0) Fail("a listed name without its terminator");
    // A size query (a buffer is given: a variable without data answers
    // EFI_INVALID_PARAMETER for a missing one), then the read.
    UINTN dataSize = 0;
    UINT32 attributes = 0;
    uint8_t probe = 0;
    s = ppi->GetVariable(ppi, name.data(), &guid, nullptr, &dataSize, &probe);
    std::vector<uint8_t> data(dataSize + 1);
    if (s == EFI_BUFFER_TOO_SMALL || s == EFI_SUCCESS) {
      s = ppi->GetVariable(ppi, name.data(), &guid, &attributes, &dataSize, data.data());
    }
    if (s != EFI_SUCCESS) Fail("a listed variable cannot be read");
    data.resize(dataSize);
    const std::pair<std::u16string, std::string> key{std::u16string(name.data()),
                                                     std::string(reinterpret_cast<char*>(&guid), sizeof guid)};
    if (!out.emplace(key, Seen{attributes, data}).second) Fail("a name listed twice");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static nvfake::FakePei pei(FLASH_NV_STORAGE_BASE, FLASH_NV_STORAGE_SIZE);
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  uint16_t headerLength = 0x48;
  if ((flags & 2) != 0) std::memcpy(&headerLength, data + 1, 2);
  uint16_t hobLength = 0;
  std::memcpy(&hobLength, data + 3, 2);
  data += 5;
  size -= 5;
  if ((flags & 1) == 0 || hobLength > size || hobLength > 0xF000) hobLength = 0;

  pei.Reset();
  uint8_t* volume = pei.Volume();
  std::memset(volume, 0xFF, FLASH_NV_STORAGE_SIZE);
  std::memcpy(volume + 0x30, &headerLength, 2);
  if ((flags & 1) != 0) pei.AddGuidHob(gEfiAuthenticatedVariableGuid, data, hobLength);
  const size_t room = FLASH_NV_STORAGE_SIZE - headerLength;  // a UINT16 header length always fits the volume
  const size_t flash = std::min(size - hobLength, room);
  std::memcpy(volume + headerLength, data + hobLength, flash);

  if (NvStoreReadPeiEntryPoint(nullptr, pei.Services()) != EFI_SUCCESS || pei.ppis.empty()) Fail("no PPI installed");
  const auto* ppi = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(pei.ppis.back()->Ppi);
  // A variable takes at least 60 bytes: no store can list more than this.
  const size_t limit = (hobLength + flash) / 60 + 2;
  const Listing first = Walk(ppi, limit);
  const Listing second = Walk(ppi, limit);   // the index table is built now
  if (!(first == second)) Fail("the index table changed an answer");

  // Lookups of a few names, with and without room for the data.
  for (const CHAR16* name : {u"Setup", u"A", u"B", u"Var0"}) {
    UINT8 small[4];
    UINTN smallSize = sizeof small;
    const EFI_GUID guid = {0x6D1A24F0, 0x2B7C, 0x4E41, {0x9A, 0x11, 0x52, 0x0C, 0x33, 0x71, 0x8E, 0x05}};
    (void)ppi->GetVariable(ppi, name, &guid, nullptr, &smallSize, small);
  }
  return 0;
}
