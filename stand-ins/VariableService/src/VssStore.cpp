/*
 * Reads and builds VSS variable stores as byte images. ScanVssStore checks the store header and
 * walks the variables, which lie back to back without padding; LiveVariables then picks the
 * current copy of each from that scan. The encoders produce the same layout, so their output can
 * be placed in a store and scanned again.
 */
#include "VariableService/VssStore.h"

#include <algorithm>
#include <cstring>

namespace varsvc {

namespace {

// Copies instead of casting, since a variable can start at any byte offset. The caller must have
// checked that the whole type fits at that offset.
template <typename T>
T Get(std::span<const uint8_t> b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

}  // namespace

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

VssScan ScanVssStore(std::span<const uint8_t> store) {
  VssScan scan;
  if (store.size() < kStoreHeaderSize) return scan;
  const auto header = Get<VSS_STORE_HEADER>(store, 0);
  // Tested before the signature so that a blank store is reported as erased and not as an invalid
  // header.
  if (std::all_of(store.begin(), store.begin() + kStoreHeaderSize, [](uint8_t b) { return b == 0xFF; })) {
    scan.status = StoreStatus::kErased;
    return scan;
  }
  if (header.Signature != VSS_STORE_SIGNATURE || header.Format != VSS_STORE_FORMATTED ||
      header.State != VSS_STORE_HEALTHY) {
    return scan;
  }
  if (header.Size == VSS_STORE_SIZE_NONE) {
    scan.status = StoreStatus::kNoStore;
    return scan;
  }
  scan.status = StoreStatus::kOk;
  // The size in the header is cut to the bytes at hand, which bounds every later read.
  scan.size = static_cast<uint32_t>(std::min<uint64_t>(header.Size, store.size()));
  uint32_t at = kStoreHeaderSize;
  while (static_cast<uint64_t>(at) + kVariableHeaderSize <= scan.size) {
    const auto h = Get<VSS_AUTH_VARIABLE_HEADER>(store, at);
    // A missing start id is the normal end of the list. The sum wraps at 32 bits, so a header with
    // both sizes still erased passes: 0xFFFFFFFF + 0xFFFFFFFF + 16 gives 14.
    if (h.StartId != VSS_VARIABLE_START_ID ||
        static_cast<uint32_t>(h.NameSize + h.DataSize + 16) > VSS_HEADER_SIZE_LIMIT) {
      break;
    }
    VssVariable v;
    v.offset = at;
    v.state = h.State;
    v.attributes = h.Attributes;
    v.guid = h.VendorGuid;
    // A header with any of these fields unwritten counts as having no name or data, so the walk
    // resumes right behind the header.
    const bool empty = h.State == VSS_STATE_ERASED || h.NameSize == 0xFFFFFFFF || h.DataSize == 0xFFFFFFFF ||
                       h.Attributes == 0xFFFFFFFF;
    v.nameSize = empty ? 0 : h.NameSize;
    v.dataSize = empty ? 0 : h.DataSize;
    const uint64_t end = static_cast<uint64_t>(at) + kVariableHeaderSize + v.nameSize + v.dataSize;
    v.complete = end <= scan.size;
    if (v.complete && v.nameSize >= 2 && v.nameSize % 2 == 0) {
      const size_t chars = v.nameSize / 2;
      v.name.resize(chars);
      std::memcpy(v.name.data(), store.data() + at + kVariableHeaderSize, v.nameSize);
      const auto nul = std::find(v.name.begin(), v.name.end(), u'\0');
      // The first NUL must be the last character and have something before it. "AB" plus NUL
      // passes; "A", NUL, "B", NUL fails and is cut to "A". The test comes before the erase, which
      // moves the end.
      v.nameWellFormed = nul == v.name.end() - 1 && chars > 1;
      v.name.erase(nul, v.name.end());
    }
    scan.variables.push_back(v);
    // Nothing after a variable that overruns the store can be located, so it is listed as
    // incomplete and the walk stops.
    if (!v.complete) break;
    at = static_cast<uint32_t>(end);
  }
  scan.end = std::min(at, scan.size);  // an incomplete last variable leaves `at` at its start
  scan.tailErased = std::all_of(store.begin() + scan.end, store.begin() + scan.size, [](uint8_t b) { return b == 0xFF; });
  return scan;
}

// Returns indices into scan.variables, one per name and GUID, ordered by where each pair first
// appears. With copies in states 0x3E, 0x3F, 0x3E at indices 2, 5 and 7, the result holds 5.
std::vector<size_t> LiveVariables(const VssScan& scan) {
  struct Pick {
    size_t index;
    bool added;
  };
  std::vector<Pick> picks;
  for (size_t i = 0; i < scan.variables.size(); ++i) {
    const VssVariable& v = scan.variables[i];
    if (!v.live() || !v.complete || !v.nameWellFormed) continue;
    auto same = [&](const Pick& p) {
      const VssVariable& o = scan.variables[p.index];
      return o.name == v.name && SameGuid(o.guid, v.guid);
    };
    auto it = std::find_if(picks.begin(), picks.end(), same);
    // Once a 0x3F copy is picked, no later copy replaces it, not even another 0x3F.
    if (it == picks.end()) {
      picks.push_back({i, v.state == VSS_STATE_ADDED});
    } else if (!it->added) {
      // A 0x3F copy wins over 0x3E copies; a later 0x3E replaces an earlier one.
      it->index = i;
      it->added = v.state == VSS_STATE_ADDED;
    }
  }
  std::vector<size_t> out;
  for (const auto& p : picks) out.push_back(p.index);
  return out;
}

std::vector<uint8_t> EncodeVariable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                                    std::span<const uint8_t> data, uint8_t state) {
  VSS_AUTH_VARIABLE_HEADER h{};
  h.StartId = VSS_VARIABLE_START_ID;
  h.State = state;
  h.Reserved = 0;
  h.Attributes = attributes;
  // Counts the terminating NUL, which the zero-filled buffer supplies: "AB" takes (2 + 1) * 2 = 6
  // bytes.
  h.NameSize = static_cast<UINT32>((name.size() + 1) * sizeof(CHAR16));
  h.DataSize = static_cast<UINT32>(data.size());
  h.VendorGuid = guid;
  std::vector<uint8_t> out(kVariableHeaderSize + h.NameSize + h.DataSize, 0);
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + kVariableHeaderSize, name.data(), name.size() * sizeof(CHAR16));
  if (!data.empty()) std::memcpy(out.data() + kVariableHeaderSize + h.NameSize, data.data(), data.size());
  return out;
}

// Builds the header alone. The size is that of the whole store including this header, because
// ScanVssStore measures it from the first byte.
std::vector<uint8_t> EncodeStoreHeader(uint32_t size) {
  VSS_STORE_HEADER h{};
  h.Signature = VSS_STORE_SIGNATURE;
  h.Size = size;
  h.Format = VSS_STORE_FORMATTED;
  h.State = VSS_STORE_HEALTHY;
  std::vector<uint8_t> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

}  // namespace varsvc
