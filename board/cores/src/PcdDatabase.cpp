/*
 * Stores typed settings by token space GUID and token number and tells callbacks about changes.
 * Define creates an entry, holding scalars inline and pointer types in a buffer of fixed capacity.
 * Set and SetPtr store the new value first and then call Fire, which runs the callbacks for that
 * token. Get and GetPtr note missing or mistyped tokens in faults_ instead of returning a status.
 */
#include "cores/PcdDatabase.h"

#include <cstring>

namespace cores {

// Compares raw bytes, which gives a consistent order for the map but not the numeric order of the
// GUID fields.
bool GuidLess::operator()(const EFI_GUID& a, const EFI_GUID& b) const {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0;
}

static bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void PcdDatabase::Define(const PcdDefault& d) {
  Entry e;
  e.type = d.type;
  if (d.type == PcdType::Pointer) {
    // The capacity is at least the size of the default, even if maxSize is smaller.
    e.max = std::max(d.maxSize, d.bytes.size());
    if (alloc_) {
      // Asks for at least one byte, so an empty entry still has a buffer to point to.
      e.buffer = static_cast<uint8_t*>(alloc_(e.max == 0 ? 1 : e.max));
    } else {
      e.own.assign(e.max == 0 ? 1 : e.max, 0);
      e.buffer = e.own.data();
    }
    std::memset(e.buffer, 0, e.max);
    if (!d.bytes.empty()) std::memcpy(e.buffer, d.bytes.data(), d.bytes.size());
    e.size = d.bytes.size();
  } else {
    e.value = d.value;
  }
  spaces_[d.space][d.token] = std::move(e);
  auto& stored = spaces_[d.space][d.token];
  // The entry was moved into the map, so the pointer is taken again from the vector that now holds
  // the bytes.
  if (stored.type == PcdType::Pointer && !stored.own.empty()) stored.buffer = stored.own.data();
}

PcdDatabase::Entry* PcdDatabase::Find(const EFI_GUID& space, UINTN token) {
  auto s = spaces_.find(space);
  if (s == spaces_.end()) return nullptr;
  auto t = s->second.find(token);
  return t == s->second.end() ? nullptr : &t->second;
}
const PcdDatabase::Entry* PcdDatabase::Find(const EFI_GUID& space, UINTN token) const {
  return const_cast<PcdDatabase*>(this)->Find(space, token);
}

bool PcdDatabase::Exists(const EFI_GUID& space, UINTN token) const { return Find(space, token) != nullptr; }

// Cuts a value to the width of its type: 0x1FF as Uint8 gives 0xFF. Bool is normalised, not cut,
// so 0x100 gives 1 and not 0.
static uint64_t Mask(PcdType t, uint64_t v) {
  switch (t) {
    case PcdType::Uint8: return v & 0xFF;
    case PcdType::Bool: return v != 0 ? 1 : 0;
    case PcdType::Uint16: return v & 0xFFFF;
    case PcdType::Uint32: return v & 0xFFFFFFFFu;
    default: return v;
  }
}

uint64_t PcdDatabase::Get(const EFI_GUID& space, UINTN token, PcdType type) {
  Entry* e = Find(space, token);
  if (e == nullptr) {
    faults_.push_back("read of missing token " + std::to_string(token));
    return 0;
  }
  if (e->type != type) {
    // A scalar of another width is noted but still returned, cut to the requested type: 0x12345678
    // read as Uint16 gives 0x5678.
    faults_.push_back("token " + std::to_string(token) + " read with the wrong width");
    if (e->type == PcdType::Pointer) return 0;
  }
  return Mask(type, e->value);
}

void PcdDatabase::Fire(const EFI_GUID& space, UINTN token, Entry& e) {
  // Callbacks get the live storage, not a copy.
  void* data = e.type == PcdType::Pointer ? static_cast<void*>(e.buffer) : static_cast<void*>(&e.value);
  UINTN size = e.type == PcdType::Pointer ? e.size : static_cast<UINTN>(static_cast<uint8_t>(e.type) & 0xF);
  // As the loop runs over the copy, a callback cancelled by an earlier one in the same round is
  // still called.
  auto copy = callbacks_;  // a callback may cancel itself
  for (auto& cb : copy) {
    // The dynamic space is reported to callbacks as null, matching AddCallback, where null selects
    // it.
    if (cb.token == token && SameGuid(cb.space, space)) cb.cb(SameGuid(space, kDynamicTokenSpace) ? nullptr : &space, token, data, size);
  }
}

EFI_STATUS PcdDatabase::Set(const EFI_GUID& space, UINTN token, PcdType type, uint64_t value) {
  Entry* e = Find(space, token);
  if (e == nullptr) return EFI_NOT_FOUND;
  if (e->type != type) return EFI_INVALID_PARAMETER;
  e->value = Mask(type, value);
  // Fires even when the new value equals the old one.
  Fire(space, token, *e);
  return EFI_SUCCESS;
}

void* PcdDatabase::GetPtr(const EFI_GUID& space, UINTN token) {
  Entry* e = Find(space, token);
  if (e == nullptr || e->type != PcdType::Pointer) {
    faults_.push_back("pointer read of token " + std::to_string(token));
    return nullptr;
  }
  // This is the entry's own buffer: writing through it changes the value without running callbacks
  // or updating the size.
  return e->buffer;
}

UINTN PcdDatabase::GetSize(const EFI_GUID& space, UINTN token) const {
  const Entry* e = Find(space, token);
  if (e == nullptr) return 0;
  // The current size, not the capacity.
  if (e->type == PcdType::Pointer) return e->size;
  return e->type == PcdType::Bool ? 1 : static_cast<UINTN>(e->type);
}

EFI_STATUS PcdDatabase::SetPtr(const EFI_GUID& space, UINTN token, UINTN* size, const void* data) {
  if (size == nullptr || (data == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
  Entry* e = Find(space, token);
  if (e == nullptr) return EFI_NOT_FOUND;
  if (e->type != PcdType::Pointer) return EFI_INVALID_PARAMETER;
  if (*size > e->max) {
    *size = e->max;
    return EFI_INVALID_PARAMETER;
  }
  // memmove, because data may point into this same buffer when it came from GetPtr. Bytes beyond
  // the new size keep their old contents.
  if (*size != 0) std::memmove(e->buffer, data, *size);  // size 0, no buffer: a blank value
  e->size = *size;
  Fire(space, token, *e);
  return EFI_SUCCESS;
}

int PcdDatabase::AddCallback(const EFI_GUID* space, UINTN token, Callback cb) {
  int id = nextId_++;
  callbacks_.push_back({id, false, space ? *space : kDynamicTokenSpace, token, std::move(cb)});
  return id;
}

bool PcdDatabase::CancelCallback(int id) {
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->id == id) {
      callbacks_.erase(it);
      return true;
    }
  }
  return false;
}

// Steps through one space, with 0 as both start and end marker: tokens 3 and 7 are visited as 0,
// 3, 7, 0. A token that is not defined gives EFI_NOT_FOUND.
EFI_STATUS PcdDatabase::GetNextToken(const EFI_GUID& space, UINTN* token) const {
  if (token == nullptr) return EFI_INVALID_PARAMETER;
  auto s = spaces_.find(space);
  if (s == spaces_.end()) return EFI_NOT_FOUND;
  if (*token == 0) {
    *token = s->second.empty() ? 0 : s->second.begin()->first;
    return EFI_SUCCESS;
  }
  auto t = s->second.find(*token);
  if (t == s->second.end()) return EFI_NOT_FOUND;
  ++t;
  *token = t == s->second.end() ? 0 : t->first;
  return EFI_SUCCESS;
}

const EFI_GUID* PcdDatabase::GetNextTokenSpace(const EFI_GUID* space) const {
  auto it = spaces_.begin();
  if (space != nullptr) {
    // upper_bound finds the first space after the given one, which itself need not exist.
    it = spaces_.upper_bound(*space);
  }
  while (it != spaces_.end() && SameGuid(it->first, kDynamicTokenSpace)) ++it;
  return it == spaces_.end() ? nullptr : &it->first;
}

}  // namespace cores
