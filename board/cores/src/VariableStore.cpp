/*
 * Keeps UEFI variables in one vector, matched by name and GUID, and serves the read, enumerate,
 * write and query calls from it. The order of the vector is also the enumeration order, so a walk
 * with GetNextVariableName follows insertion. The non-volatile attribute decides which of two
 * storage budgets a record counts against. Two flags shape access: atRuntime_ hides records
 * without the runtime attribute, and readOnly_ stops SetVariable. Preload, Remove and the two
 * clearing methods work on the records directly, past the checks that SetVariable makes.
 */
#include "cores/VariableStore.h"

#include <cstring>

namespace cores {

namespace {
constexpr UINT64 kHeaderSize = 0x3C;  // per-record overhead counted against the store
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

// The bound is tested before the character is read, so s[max] is never touched. A result equal to
// max means no terminator was found, which GetNextVariableName relies on.
size_t Str16Len(const CHAR16* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

// The name counts with its terminator at two bytes a character. A four-character name with 3 data
// bytes costs 60 + 10 + 3 = 73.
UINT64 VariableStore::Footprint(const Record& r) {
  return kHeaderSize + (r.name.size() + 1) * 2 + r.data.size();
}

// Records hidden at runtime still count here, since they go on taking up space.
UINT64 VariableStore::Used(bool nonVolatile) const {
  UINT64 used = 0;
  for (const auto& r : records_) {
    if (((r.attributes & kVarNonVolatile) != 0) == nonVolatile) used += Footprint(r);
  }
  return used;
}

bool VariableStore::Visible(const Record& r) const {
  return !atRuntime_ || (r.attributes & kVarRuntime) != 0;
}

// Ignores visibility, so callers that serve the runtime view must also ask Visible. The pointer
// goes into records_ and is good only until the vector changes.
const VariableStore::Record* VariableStore::Find(const std::u16string& name, const EFI_GUID& guid) const {
  for (const auto& r : records_) {
    if (r.name == name && SameGuid(r.guid, guid)) return &r;
  }
  return nullptr;
}

EFI_STATUS VariableStore::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                      void* data) const {
  if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  if (name[0] == 0) return EFI_NOT_FOUND;
  const Record* r = Find(std::u16string(name, Str16Len(name)), *guid);
  if (r == nullptr || !Visible(*r)) return EFI_NOT_FOUND;
  // This comes before the null check on data, so a caller can pass a size of 0 with no buffer to
  // learn the size needed. The attributes are left unwritten on this path.
  if (*size < r->data.size()) {
    *size = r->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && !r->data.empty()) return EFI_INVALID_PARAMETER;
  if (!r->data.empty()) std::memcpy(data, r->data.data(), r->data.size());
  *size = r->data.size();
  if (attributes != nullptr) *attributes = r->attributes;
  return EFI_SUCCESS;
}

// No cursor is kept between calls: the name and GUID passed in are looked up again to find the
// position, and an empty name starts at the first record.
EFI_STATUS VariableStore::GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) const {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  const size_t maxChars = *nameSize / sizeof(CHAR16);
  const size_t len = Str16Len(name, maxChars);
  if (len == maxChars) return EFI_INVALID_PARAMETER;  // no terminator within the buffer
  size_t next = 0;
  if (len != 0) {
    const std::u16string current(name, len);
    size_t i = 0;
    for (; i < records_.size(); ++i) {
      if (records_[i].name == current && SameGuid(records_[i].guid, *guid) && Visible(records_[i])) break;
    }
    // The previous variable must still exist and be visible. A caller that deletes it in the
    // middle of a walk has to start over.
    if (i == records_.size()) return EFI_INVALID_PARAMETER;
    next = i + 1;
  }
  while (next < records_.size() && !Visible(records_[next])) ++next;
  if (next >= records_.size()) return EFI_NOT_FOUND;
  const Record& r = records_[next];
  const UINTN need = (r.name.size() + 1) * sizeof(CHAR16);
  // Name and GUID stay untouched here, so the caller can retry from the same position with a
  // larger buffer.
  if (*nameSize < need) {
    *nameSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, r.name.c_str(), need);
  *guid = r.guid;
  *nameSize = need;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                      const void* data) {
  if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if ((attributes & (kVarAuthWrite | kVarTimeAuthWrite)) != 0) return EFI_UNSUPPORTED;
  if ((attributes & ~(kVarNonVolatile | kVarBootService | kVarRuntime | kVarHwErrorRecord | kVarAppendWrite)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((attributes & kVarRuntime) != 0 && (attributes & kVarBootService) == 0) return EFI_INVALID_PARAMETER;
  if ((attributes & kVarHwErrorRecord) != 0 && (attributes & kVarNonVolatile) == 0) return EFI_INVALID_PARAMETER;
  if (readOnly_) return EFI_WRITE_PROTECTED;
  const std::u16string key(name, Str16Len(name));
  const bool append = (attributes & kVarAppendWrite) != 0;
  // Append describes the operation and not the variable, so it is dropped before attributes are
  // compared or stored.
  const UINT32 attrs = attributes & ~kVarAppendWrite;
  // Zero attributes pass at runtime because they ask for a deletion, which is handled further
  // down.
  if (atRuntime_ && attrs != 0 && ((attrs & kVarRuntime) == 0 || (attrs & kVarNonVolatile) == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  auto it = records_.begin();
  for (; it != records_.end(); ++it) {
    if (it->name == key && SameGuid(it->guid, *guid)) break;
  }
  const bool exists = it != records_.end() && Visible(*it);
  if (it != records_.end() && !exists) return EFI_WRITE_PROTECTED;  // boot-time record at runtime
  const bool remove = !append && (size == 0 || (attrs & (kVarBootService | kVarRuntime)) == 0);
  if (remove) {
    if (!exists) return EFI_NOT_FOUND;
    // A deletion may leave the attributes at zero, but if it gives them they must match the stored
    // ones.
    if (attrs != 0 && attrs != it->attributes) return EFI_INVALID_PARAMETER;
    records_.erase(it);
    ++writes_;
    return EFI_SUCCESS;
  }
  if (exists && it->attributes != attrs) return EFI_INVALID_PARAMETER;
  if (append && size == 0) return EFI_SUCCESS;  // nothing to add
  // The new record is built in full before the limits are checked, so a refused write leaves the
  // old data whole.
  Record candidate;
  candidate.name = key;
  candidate.guid = *guid;
  candidate.attributes = attrs;
  if (append && exists) candidate.data = it->data;
  const auto* bytes = static_cast<const uint8_t*>(data);
  candidate.data.insert(candidate.data.end(), bytes, bytes + size);
  if (Footprint(candidate) > limits_.maxVariableSize) return EFI_INVALID_PARAMETER;
  const bool nv = (attrs & kVarNonVolatile) != 0;
  // The old copy is taken off because it will be replaced. With 200 used, an old footprint of 73
  // and a new one of 80, the total tested is 207.
  const UINT64 used = Used(nv) - (exists ? Footprint(*it) : 0);
  if (used + Footprint(candidate) > (nv ? limits_.nvStorage : limits_.volatileStorage)) return EFI_OUT_OF_RESOURCES;
  if (exists) {
    it->data = std::move(candidate.data);
  } else {
    records_.push_back(std::move(candidate));
  }
  ++writes_;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::QueryVariableInfo(UINT32 attributes, UINT64* maxStorage, UINT64* remaining,
                                            UINT64* maxVariable) const {
  if (maxStorage == nullptr || remaining == nullptr || maxVariable == nullptr) return EFI_INVALID_PARAMETER;
  if ((attributes & (kVarBootService | kVarRuntime | kVarNonVolatile)) == 0) return EFI_INVALID_PARAMETER;
  if ((attributes & kVarRuntime) != 0 && (attributes & kVarBootService) == 0) return EFI_INVALID_PARAMETER;
  if ((attributes & (kVarAuthWrite | kVarTimeAuthWrite)) != 0) return EFI_UNSUPPORTED;
  if (atRuntime_ && (attributes & kVarRuntime) == 0) return EFI_INVALID_PARAMETER;
  const bool nv = (attributes & kVarNonVolatile) != 0;
  *maxStorage = nv ? limits_.nvStorage : limits_.volatileStorage;
  // Preload can fill the store past its limit, so the subtraction is guarded and the remainder
  // stops at 0 instead of wrapping.
  const UINT64 used = Used(nv);
  *remaining = used > *maxStorage ? 0 : *maxStorage - used;
  *maxVariable = limits_.maxVariableSize - kHeaderSize;
  return EFI_SUCCESS;
}

void VariableStore::ResetVolatile() {
  std::erase_if(records_, [](const Record& r) { return (r.attributes & kVarNonVolatile) == 0; });
  atRuntime_ = false;
  readOnly_ = false;
}

void VariableStore::Remove(const std::u16string& name, const EFI_GUID& guid) {
  std::erase_if(records_, [&](const Record& r) { return r.name == name && SameGuid(r.guid, guid); });
}

void VariableStore::ClearNonVolatile() {
  std::erase_if(records_, [](const Record& r) { return (r.attributes & kVarNonVolatile) != 0; });
}

// An existing record is replaced in place and keeps its spot in the enumeration. Neither the
// limits nor writes_ are involved.
void VariableStore::Preload(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                            std::vector<uint8_t> data) {
  for (auto& r : records_) {
    if (r.name == name && SameGuid(r.guid, guid)) {
      r.attributes = attributes;
      r.data = std::move(data);
      return;
    }
  }
  records_.push_back({name, guid, attributes, std::move(data)});
}

}  // namespace cores
