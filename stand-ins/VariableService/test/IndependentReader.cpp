/*
 * Looks variables up in the raw bytes of a store and lists their names. One walk over the headers
 * turns the bytes into offsets and sizes, and both the lookup and the listing run on it, so they
 * agree on where the records end. Nothing is kept between calls, and offsets count from the start
 * of the span passed in.
 */
#include "IndependentReader.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace reader {

namespace {

// Goes through memcpy because records are packed and the offset need not be aligned. A read past
// the end gives 0, which fails the signature and start-marker comparisons.
uint32_t U32(std::span<const uint8_t> s, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= s.size()) std::memcpy(&v, s.data() + at, 4);
  return v;
}
uint16_t U16(std::span<const uint8_t> s, size_t at) {
  uint16_t v = 0;
  if (at + 2 <= s.size()) std::memcpy(&v, s.data() + at, 2);
  return v;
}

struct Var {
  size_t at;
  uint8_t state;
  uint32_t attributes, nameSize, dataSize;
};

// The walk: every header until one is not valid or the next start lies
// beyond the store's end.
template <typename Visit>
EFI_STATUS Walk(std::span<const uint8_t> store, Visit visit) {
  if (store.empty()) return EFI_INVALID_PARAMETER;
  if (store.size() < 16 || U32(store, 0) != 0x53535624 || store[8] != 0x5A || store[9] != 0xFE) return EFI_UNSUPPORTED;
  const uint32_t size = U32(store, 4);
  if (size == 0xFFFFFFFF) return EFI_NOT_FOUND;
  const size_t end = std::min<size_t>(size, store.size());
  size_t at = 16;
  while (at + 60 <= end) {
    if (U16(store, at) != 0x55AA) break;
    uint32_t nameSize = U32(store, at + 36), dataSize = U32(store, at + 40), attributes = U32(store, at + 4);
    // The sum wraps in 32 bits: with both sizes 0xFFFFFFFF it becomes 0xE and passes, so such a
    // header reaches the next test, counts as empty, and the walk steps 60 bytes past it.
    if (static_cast<uint32_t>(nameSize + dataSize + 16) > 0xE000) break;
    const uint8_t state = store[at + 2];
    if (state == 0xFF || nameSize == 0xFFFFFFFF || dataSize == 0xFFFFFFFF || attributes == 0xFFFFFFFF) {
      nameSize = dataSize = 0;
    }
    // Visitors rely on this bound: they read name and data with no check against the store's end.
    if (at + 60 + nameSize + dataSize > end) break;
    visit(Var{at, state, attributes, nameSize, dataSize});
    at += 60 + nameSize + dataSize;
  }
  return EFI_SUCCESS;
}

bool Matches(std::span<const uint8_t> store, const Var& v, const std::u16string& name, const EFI_GUID& guid) {
  if (std::memcmp(store.data() + v.at + 44, &guid, 16) != 0) return false;
  std::u16string want = name;
  want.push_back(u'\0');
  // The size counts the terminator, so "db" needs 6 bytes.
  if (v.nameSize != want.size() * 2) return false;
  return std::memcmp(store.data() + v.at + 60, want.data(), v.nameSize) == 0;
}

}  // namespace

EFI_STATUS FindInStore(std::span<const uint8_t> store, const std::u16string& name, const EFI_GUID& guid, Found* out) {
  std::optional<Var> added, deleting;
  EFI_STATUS s = Walk(store, [&](const Var& v) {
    if (!Matches(store, v, name, guid)) return;
    if (v.state == 0x3F && !added) added = v;
    if (v.state == 0x3E) deleting = v;  // a later one replaces an earlier one
  });
  if (EFI_ERROR(s)) return s;
  const std::optional<Var> pick = added ? added : deleting;
  if (!pick) return EFI_NOT_FOUND;
  // *out is written only from here on, so a failed lookup leaves the caller's value as it was.
  out->attributes = pick->attributes;
  const uint8_t* data = store.data() + pick->at + 60 + pick->nameSize;
  out->data.assign(data, data + pick->dataSize);
  return EFI_SUCCESS;
}

EFI_STATUS Find(std::span<const uint8_t> hobStore, std::span<const uint8_t> flashStore, const std::u16string& name,
                const EFI_GUID& guid, Found* out) {
  if (!hobStore.empty() && FindInStore(hobStore, name, guid, out) == EFI_SUCCESS) return EFI_SUCCESS;
  if (FindInStore(flashStore, name, guid, out) == EFI_SUCCESS) return EFI_SUCCESS;
  return EFI_NOT_FOUND;
}

std::vector<std::u16string> Names(std::span<const uint8_t> store) {
  std::vector<Var> vars;
  // Collected first, since a 0x3F copy may lie after the 0x3E one it hides. The status is dropped:
  // a store with a bad header gives an empty list.
  Walk(store, [&](const Var& v) { vars.push_back(v); });
  std::vector<std::u16string> out;
  auto nameOf = [&](const Var& v) {
    std::u16string n(v.nameSize / 2, u'\0');
    std::memcpy(n.data(), store.data() + v.at + 60, v.nameSize);
    while (!n.empty() && n.back() == 0) n.pop_back();
    return n;
  };
  for (const Var& v : vars) {
    if (v.state != 0x3F && v.state != 0x3E) continue;
    if (v.state == 0x3E) {
      bool twin = false;
      for (const Var& o : vars) {
        twin |= o.state == 0x3F && o.nameSize == v.nameSize &&
                std::memcmp(store.data() + o.at + 44, store.data() + v.at + 44, 16 + 0) == 0 &&
                std::memcmp(store.data() + o.at + 60, store.data() + v.at + 60, v.nameSize) == 0;
      }
      if (twin) continue;
    }
    out.push_back(nameOf(v));
  }
  return out;
}

}  // namespace reader
