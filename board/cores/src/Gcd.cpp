/*
 * Tracks the use of the memory and I/O address spaces, each as a list of entries sorted by base
 * that covers the space from 0 to its limit without gaps. A call that changes a range first tests
 * the entries it overlaps, then lets Split cut at both ends of the range, edits the entries
 * between and has Merge join equal neighbours again. The tests must come before Split, so that a
 * refused call leaves the list as it was. Lookups rely on the gapless cover to find the one entry
 * holding an address.
 */
#include "cores/Gcd.h"

namespace cores {

namespace {
// Compares everything but base and length, which is what Merge may join. Adjacent allocations with
// the same image and device therefore become one entry, and their old border is lost.
bool SameMemory(const Gcd::Memory& a, const Gcd::Memory& b) {
  return a.type == b.type && a.capabilities == b.capabilities && a.attributes == b.attributes && a.image == b.image &&
         a.device == b.device;
}
bool SameIo(const Gcd::Io& a, const Gcd::Io& b) { return a.type == b.type && a.image == b.image && a.device == b.device; }
bool Same(const Gcd::Memory& a, const Gcd::Memory& b) { return SameMemory(a, b); }
bool Same(const Gcd::Io& a, const Gcd::Io& b) { return SameIo(a, b); }
}  // namespace

// One nonexistent entry spans each space from the start, so Split can count on v.back() and on a
// list without gaps.
Gcd::Gcd() {
  memory_.push_back({0, kMemoryLimit, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr});
  io_.push_back({0, kIoLimit, EfiGcdIoTypeNonExistent, nullptr, nullptr});
}

// Makes base and base + length fall on entry edges and returns the inclusive index range between
// them. A zero, wrapping or too long range fails before any cut. Cutting 0x1000 to 0x3000 out of
// one entry 0 to 0x4000 leaves three entries, with *first = *last = 1.
template <typename T>
bool Gcd::Split(std::vector<T>& v, UINT64 base, UINT64 length, size_t* first, size_t* last) {
  const UINT64 end = base + length;
  if (length == 0 || end < base || end > v.back().base + v.back().length) return false;
  auto cut = [&v](UINT64 at) {
    for (size_t i = 0; i < v.size(); ++i) {
      // Both comparisons are strict, so a cut on an existing edge adds no empty entry.
      if (at > v[i].base && at < v[i].base + v[i].length) {
        T tail = v[i];
        tail.base = at;
        // Must be computed before v[i].length shrinks on the next line.
        tail.length = v[i].base + v[i].length - at;
        v[i].length = at - v[i].base;
        v.insert(v.begin() + static_cast<long>(i) + 1, tail);
        return;
      }
    }
  };
  cut(base);
  cut(end);
  *first = *last = v.size();
  // Indices are looked up only after both cuts, since an insertion shifts the entries behind it.
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].base == base) *first = i;
    if (v[i].base + v[i].length == end) *last = i;
  }
  return *first < v.size() && *last < v.size();
}

template <typename T>
void Gcd::Merge(std::vector<T>& v) {
  // After a join i stays put, so a whole run of equal entries collapses into one.
  for (size_t i = 0; i + 1 < v.size();) {
    if (Same(v[i], v[i + 1])) {
      v[i].length += v[i + 1].length;
      v.erase(v.begin() + static_cast<long>(i) + 1);
    } else {
      ++i;
    }
  }
}

EFI_STATUS Gcd::AddMemory(EFI_GCD_MEMORY_TYPE type, UINT64 base, UINT64 length, UINT64 capabilities) {
  if (type <= EfiGcdMemoryTypeNonExistent || type >= EfiGcdMemoryTypeMaximum || length == 0) return EFI_INVALID_PARAMETER;
  // Nothing changes unless the whole range is free to add.
  for (const auto& m : memory_) {
    const UINT64 end = m.base + m.length;
    if (base < end && base + length > m.base && m.type != EfiGcdMemoryTypeNonExistent) return EFI_ACCESS_DENIED;
  }
  size_t first, last;
  if (!Split(memory_, base, length, &first, &last)) return EFI_UNSUPPORTED;
  for (size_t i = first; i <= last; ++i) {
    memory_[i].type = type;
    memory_[i].capabilities = capabilities;
    memory_[i].attributes = 0;
  }
  Merge(memory_);
  return EFI_SUCCESS;
}

// The whole range must exist and be unallocated; one entry that fails refuses the call.
EFI_STATUS Gcd::RemoveMemory(UINT64 base, UINT64 length) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  for (const auto& m : memory_) {
    if (base < m.base + m.length && base + length > m.base) {
      if (m.type == EfiGcdMemoryTypeNonExistent) return EFI_NOT_FOUND;
      if (m.image != nullptr) return EFI_ACCESS_DENIED;
    }
  }
  size_t first, last;
  if (!Split(memory_, base, length, &first, &last)) return EFI_NOT_FOUND;
  for (size_t i = first; i <= last; ++i) memory_[i] = {memory_[i].base, memory_[i].length, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr};
  Merge(memory_);
  return EFI_SUCCESS;
}

// *base is an input for the fixed address and maximum address modes, and is overwritten only on
// success.
EFI_STATUS Gcd::AllocateMemory(EFI_GCD_ALLOCATE_TYPE how, EFI_GCD_MEMORY_TYPE type, UINTN alignmentBits, UINT64 length,
                               UINT64* base, EFI_HANDLE image, EFI_HANDLE device) {
  if (base == nullptr || image == nullptr || length == 0 || alignmentBits >= 64 || how >= EfiGcdMaxAllocateType ||
      type >= EfiGcdMemoryTypeMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 align = 1ull << alignmentBits;
  // A fixed address may span several entries, for instance with different capabilities, if all are
  // free and of the right type. The search further down takes its range from a single entry.
  auto fits = [&](UINT64 at) {
    if (at + length < at) return false;
    for (const auto& m : memory_) {
      if (at < m.base + m.length && at + length > m.base && (m.type != type || m.image != nullptr)) return false;
    }
    return at + length <= kMemoryLimit;
  };
  UINT64 found = UINT64_MAX;
  if (how == EfiGcdAllocateAddress) {
    if ((*base & (align - 1)) != 0) return EFI_INVALID_PARAMETER;
    if (!fits(*base)) return EFI_NOT_FOUND;
    found = *base;
  } else {
    const bool topDown = how == EfiGcdAllocateAnySearchTopDown || how == EfiGcdAllocateMaxAddressSearchTopDown;
    // The limit is the last usable address, not one past it: with 0xFFFF and a length of 0x1000,
    // the highest start is 0xF000.
    const UINT64 limit = (how == EfiGcdAllocateMaxAddressSearchBottomUp || how == EfiGcdAllocateMaxAddressSearchTopDown)
                             ? *base
                             : kMemoryLimit - 1;
    for (const auto& m : memory_) {
      if (m.type != type || m.image != nullptr || m.length < length) continue;
      UINT64 lo = (m.base + align - 1) & ~(align - 1);
      UINT64 hi = m.base + m.length - length;
      if (hi > limit + 1 - length) hi = limit + 1 - length;
      // Rounding down can drop hi below lo, which rules the entry out. For an entry 0x1800 to
      // 0x2800, length 0x1000 and alignment 0x1000, lo is 0x2000 but hi falls from 0x1800 to
      // 0x1000.
      hi &= ~(align - 1);
      if (lo > hi || lo + length > m.base + m.length) continue;
      const UINT64 pick = topDown ? hi : lo;
      if (found == UINT64_MAX || (topDown ? pick > found : pick < found)) found = pick;
    }
    if (found == UINT64_MAX) return EFI_NOT_FOUND;
  }
  size_t first, last;
  if (!Split(memory_, found, length, &first, &last)) return EFI_NOT_FOUND;
  for (size_t i = first; i <= last; ++i) {
    memory_[i].image = image;
    memory_[i].device = device;
  }
  Merge(memory_);
  *base = found;
  return EFI_SUCCESS;
}

// Any fully allocated range will do, even part of an allocation or several together; the owner is
// not asked for. Type, capabilities and attributes remain.
EFI_STATUS Gcd::FreeMemory(UINT64 base, UINT64 length) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  for (const auto& m : memory_) {
    if (base < m.base + m.length && base + length > m.base && m.image == nullptr) return EFI_NOT_FOUND;
  }
  size_t first, last;
  if (!Split(memory_, base, length, &first, &last)) return EFI_NOT_FOUND;
  for (size_t i = first; i <= last; ++i) memory_[i].image = memory_[i].device = nullptr;
  Merge(memory_);
  return EFI_SUCCESS;
}

// Describes the whole merged entry around base, which may start lower and reach further than what
// was once added.
EFI_STATUS Gcd::GetMemory(UINT64 base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) const {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto& m : memory_) {
    if (base >= m.base && base < m.base + m.length) {
      *out = {m.base, m.length, m.capabilities, m.attributes, m.type, m.image, m.device};
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Replaces the attributes instead of adding to them. Each entry touched must have all the new bits
// among its capabilities.
EFI_STATUS Gcd::SetAttributes(UINT64 base, UINT64 length, UINT64 attributes) {
  if (length == 0 || (base & EFI_PAGE_MASK) != 0 || (length & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  for (const auto& m : memory_) {
    if (base < m.base + m.length && base + length > m.base) {
      if (m.type == EfiGcdMemoryTypeNonExistent || (attributes & ~m.capabilities) != 0) return EFI_UNSUPPORTED;
    }
  }
  size_t first, last;
  if (!Split(memory_, base, length, &first, &last)) return EFI_UNSUPPORTED;
  for (size_t i = first; i <= last; ++i) memory_[i].attributes = attributes;
  Merge(memory_);
  return EFI_SUCCESS;
}

// The reverse test of SetAttributes: a capability cannot be withdrawn while its attribute is in
// force.
EFI_STATUS Gcd::SetCapabilities(UINT64 base, UINT64 length, UINT64 capabilities) {
  if (length == 0 || (base & EFI_PAGE_MASK) != 0 || (length & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  for (const auto& m : memory_) {
    if (base < m.base + m.length && base + length > m.base) {
      if (m.type == EfiGcdMemoryTypeNonExistent || (m.attributes & ~capabilities) != 0) return EFI_UNSUPPORTED;
    }
  }
  size_t first, last;
  if (!Split(memory_, base, length, &first, &last)) return EFI_UNSUPPORTED;
  for (size_t i = first; i <= last; ++i) memory_[i].capabilities = capabilities;
  Merge(memory_);
  return EFI_SUCCESS;
}

EFI_STATUS Gcd::AddIo(EFI_GCD_IO_TYPE type, UINT64 base, UINT64 length) {
  if (type <= EfiGcdIoTypeNonExistent || type >= EfiGcdIoTypeMaximum || length == 0) return EFI_INVALID_PARAMETER;
  for (const auto& m : io_) {
    if (base < m.base + m.length && base + length > m.base && m.type != EfiGcdIoTypeNonExistent) return EFI_ACCESS_DENIED;
  }
  size_t first, last;
  if (!Split(io_, base, length, &first, &last)) return EFI_UNSUPPORTED;
  for (size_t i = first; i <= last; ++i) io_[i].type = type;
  Merge(io_);
  return EFI_SUCCESS;
}

EFI_STATUS Gcd::RemoveIo(UINT64 base, UINT64 length) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  for (const auto& m : io_) {
    if (base < m.base + m.length && base + length > m.base) {
      if (m.type == EfiGcdIoTypeNonExistent) return EFI_NOT_FOUND;
      if (m.image != nullptr) return EFI_ACCESS_DENIED;
    }
  }
  size_t first, last;
  if (!Split(io_, base, length, &first, &last)) return EFI_NOT_FOUND;
  // Resetting the type is enough, because an entry with an owning image was refused above.
  for (size_t i = first; i <= last; ++i) io_[i].type = EfiGcdIoTypeNonExistent;
  Merge(io_);
  return EFI_SUCCESS;
}

EFI_STATUS Gcd::GetIo(UINT64 base, EFI_GCD_IO_SPACE_DESCRIPTOR* out) const {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto& m : io_) {
    if (base >= m.base && base < m.base + m.length) {
      *out = {m.base, m.length, m.type, m.image, m.device};
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace cores
