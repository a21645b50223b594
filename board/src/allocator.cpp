/*
 * Hands out pages and small pool blocks from one page-aligned address range. A map of ranges,
 * keyed by start address, tiles the whole span with free and used stretches: FindFree picks a
 * place, Carve cuts it out, and MarkFree gives it back and merges it with free neighbours. Page
 * calls record their allocations in page_allocs_ and pool calls in pools_, so each kind is freed
 * through its own records. Pool requests up to 2048 bytes share pages cut into equal chunks;
 * larger ones take whole pages.
 */
#include "board/allocator.h"

#include <stdexcept>

namespace board {

namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint32_t kBucketCount = 8;  // 16, 32, ..., 2048 bytes
// Lies outside the bucket indexes 0 to 7, so FreePool can tell a block with its own pages from a
// chunk.
constexpr uint32_t kPageBacked = UINT32_MAX;

// Picks the smallest chunk that holds the request: 17 bytes go to bucket 1 (32 bytes), 2048 to
// bucket 7, and 2049 gets kPageBacked. A size of 0 lands in bucket 0.
uint32_t BucketFor(uint64_t size) {
  uint64_t chunk = 16;
  for (uint32_t bucket = 0; bucket < kBucketCount; ++bucket, chunk <<= 1) {
    if (size <= chunk) return bucket;
  }
  return kPageBacked;
}

uint64_t BucketSize(uint32_t bucket) { return 16ULL << bucket; }

}  // namespace

PageAllocator::PageAllocator(uint64_t base, uint64_t size, uint8_t* ram_at_base)
    : base_(base), size_(size), ram_(ram_at_base) {
  if ((base & (kPage - 1)) != 0 || (size & (kPage - 1)) != 0 || size == 0) {
    throw std::invalid_argument("allocator range must be page aligned and non-empty");
  }
  Reset();
}

// Drops all records at once, so addresses handed out before count as free again. The memory
// contents are not touched.
void PageAllocator::Reset() {
  ranges_.clear();
  ranges_.emplace(base_, Range{size_ / kPage, kEfiConventionalMemory, true});
  page_allocs_.clear();
  pools_.clear();
  free_chunks_.clear();
}

// Conventional memory is refused because that type marks free pages in ranges_.
bool PageAllocator::IsValidMemoryType(uint32_t memory_type) {
  if (memory_type >= 0x70000000U) return true;  // OEM and OS loader ranges
  return memory_type < kEfiMaxMemoryType && memory_type != kEfiConventionalMemory &&
         memory_type != kEfiPersistentMemory && memory_type != kEfiUnacceptedMemoryType;
}

// Searches from the top down, so the highest fitting place wins. The alignment must be a power of
// two for the mask to work. With a free range 0x100000-0x110000, three pages and an alignment of
// 0x4000, 0x10D000 is rounded down to 0x10C000.
bool PageAllocator::FindFree(uint64_t pages, uint64_t alignment, uint64_t max_end, uint64_t* start) const {
  const uint64_t length = pages * kPage;
  for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
    if (!it->second.free) continue;
    const uint64_t s = it->first;
    uint64_t e = s + it->second.pages * kPage;
    if (e > max_end) e = max_end;
    // A range that starts at or above max_end has nothing left after clipping; testing e <= s
    // first keeps e - s from wrapping.
    if (e <= s || e - s < length) continue;
    const uint64_t candidate = (e - length) & ~(alignment - 1);
    if (candidate >= s) {
      *start = candidate;
      return true;
    }
  }
  return false;
}

// Looking at one entry is enough because free neighbours are kept merged.
bool PageAllocator::IsFreeRange(uint64_t start, uint64_t pages) const {
  auto it = ranges_.upper_bound(start);
  if (it == ranges_.begin()) return false;
  --it;
  return it->second.free && start + pages * kPage <= it->first + it->second.pages * kPage;
}

// The caller must have checked that one free range covers the request. That entry becomes up to
// three: free pages before, the used block, free pages after.
void PageAllocator::Carve(uint64_t start, uint64_t pages, uint32_t memory_type) {
  auto it = std::prev(ranges_.upper_bound(start));
  const uint64_t range_start = it->first;
  const uint64_t range_end = range_start + it->second.pages * kPage;
  const uint64_t end = start + pages * kPage;
  ranges_.erase(it);
  if (start > range_start) ranges_.emplace(range_start, Range{(start - range_start) / kPage, kEfiConventionalMemory, true});
  ranges_.emplace(start, Range{pages, memory_type, false});
  if (range_end > end) ranges_.emplace(end, Range{(range_end - end) / kPage, kEfiConventionalMemory, true});
}

// The following range is merged first because the second step may erase the entry that the
// iterator points to.
void PageAllocator::Coalesce(std::map<uint64_t, Range>::iterator it) {
  // Merge with the following free range, then with the preceding one.
  auto next = std::next(it);
  if (next != ranges_.end() && next->second.free && it->first + it->second.pages * kPage == next->first) {
    it->second.pages += next->second.pages;
    ranges_.erase(next);
  }
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second.free && prev->first + prev->second.pages * kPage == it->first) {
      prev->second.pages += it->second.pages;
      ranges_.erase(it);
    }
  }
}

// Freeing two pages at 0x202000 inside a used range of eight pages at 0x200000 first cuts it into
// 2, 2 and 4 pages, then marks the middle part free.
void PageAllocator::MarkFree(uint64_t start, uint64_t pages) {
  const uint64_t end = start + pages * kPage;
  // Split the ranges at start and end so that whole ranges cover [start, end).
  for (uint64_t cut : {start, end}) {
    auto it = ranges_.upper_bound(cut);
    if (it == ranges_.begin()) continue;
    --it;
    const uint64_t s = it->first;
    const uint64_t e = s + it->second.pages * kPage;
    if (cut > s && cut < e) {
      Range left = it->second;
      left.pages = (cut - s) / kPage;
      Range right = it->second;
      right.pages = (e - cut) / kPage;
      it->second = left;
      ranges_.emplace(cut, right);
    }
  }
  for (auto it = ranges_.find(start); it != ranges_.end() && it->first < end;) {
    it->second.free = true;
    it->second.type = kEfiConventionalMemory;
    ++it;
  }
  // Merge the freed stretch with its neighbours.
  auto it = ranges_.find(start);
  // One FreePages call may span several allocations, so their entries are folded into the first
  // before Coalesce looks at the outer neighbours.
  while (it != ranges_.end() && it->first < end) {
    auto next = std::next(it);
    if (next != ranges_.end() && next->first < end) {
      it->second.pages += next->second.pages;
      ranges_.erase(next);
      continue;
    }
    break;
  }
  Coalesce(ranges_.find(start));
}

EFI_STATUS PageAllocator::AllocatePages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t* address) {
  if (address == nullptr || type > kAllocateAddress || !IsValidMemoryType(memory_type) || pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Bounding the count by the arena keeps pages * kPage from overflowing below.
  if (pages > size_ / kPage) return type == kAllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  uint64_t start = 0;
  if (type == kAllocateAddress) {
    start = *address;
    if ((start & (kPage - 1)) != 0 || start < base_ || start + pages * kPage > base_ + size_ ||
        !IsFreeRange(start, pages)) {
      return EFI_NOT_FOUND;
    }
  } else {
    uint64_t max_end = base_ + size_;
    if (type == kAllocateMaxAddress) {
      // The given address is the last byte the block may use, so the exclusive end is one more,
      // rounded down to a page: 0x12345678 gives 0x12345000. UINT64_MAX is handled apart because
      // adding one would wrap to zero.
      const uint64_t limit = *address == UINT64_MAX ? UINT64_MAX : ((*address + 1) & ~(kPage - 1));
      if (limit < max_end) max_end = limit;
    }
    if (!FindFree(pages, kPage, max_end, &start)) return EFI_OUT_OF_RESOURCES;
  }
  Carve(start, pages, memory_type);
  page_allocs_.emplace(start, pages);
  *address = start;
  return EFI_SUCCESS;
}

EFI_STATUS PageAllocator::AllocateAlignedPages(uint32_t memory_type, uint64_t pages, uint64_t alignment,
                                               uint64_t max_address, uint64_t* address) {
  if (address == nullptr || !IsValidMemoryType(memory_type) || pages == 0) return EFI_INVALID_PARAMETER;
  if (alignment < kPage) alignment = kPage;
  if ((alignment & (alignment - 1)) != 0) return EFI_INVALID_PARAMETER;
  uint64_t max_end = base_ + size_;
  // Zero means no limit here.
  if (max_address != 0) {
    const uint64_t limit = max_address == UINT64_MAX ? UINT64_MAX : ((max_address + 1) & ~(kPage - 1));
    if (limit < max_end) max_end = limit;
  }
  uint64_t start = 0;
  if (pages > size_ / kPage || !FindFree(pages, alignment, max_end, &start)) return EFI_OUT_OF_RESOURCES;
  Carve(start, pages, memory_type);
  page_allocs_.emplace(start, pages);
  *address = start;
  return EFI_SUCCESS;
}

// May free part of an allocation or run across adjacent ones. With records of two pages at
// 0x200000 and three at 0x202000, freeing two pages at 0x201000 leaves one page at 0x200000 and
// two at 0x203000.
EFI_STATUS PageAllocator::FreePages(uint64_t address, uint64_t pages) {
  if ((address & (kPage - 1)) != 0 || pages == 0) return EFI_INVALID_PARAMETER;
  const uint64_t end = address + pages * kPage;
  if (end < address || address < base_ || end > base_ + size_) return EFI_NOT_FOUND;
  // Every page must belong to a page allocation made by a caller.
  auto it = page_allocs_.upper_bound(address);
  if (it == page_allocs_.begin()) return EFI_NOT_FOUND;
  --it;
  uint64_t covered = address;
  // A gap between records stops covered short of end. This is settled before a record changes, so
  // a refused call leaves the books as they were.
  for (auto scan = it; scan != page_allocs_.end() && scan->first <= covered && covered < end; ++scan) {
    const uint64_t e = scan->first + scan->second * kPage;
    if (e > covered) covered = e;
  }
  if (covered < end) return EFI_NOT_FOUND;
  // Trim the allocation records.
  while (it != page_allocs_.end() && it->first < end) {
    const uint64_t s = it->first;
    const uint64_t e = s + it->second * kPage;
    if (e <= address) {
      ++it;
      continue;
    }
    it = page_allocs_.erase(it);
    if (s < address) page_allocs_.emplace(s, (address - s) / kPage);
    if (e > end) page_allocs_.emplace(end, (e - end) / kPage);
  }
  MarkFree(address, pages);
  return EFI_SUCCESS;
}

EFI_STATUS PageAllocator::AllocatePool(uint32_t memory_type, uint64_t size, uint64_t* address) {
  if (address == nullptr || !IsValidMemoryType(memory_type)) return EFI_INVALID_PARAMETER;
  if (size > size_) return EFI_OUT_OF_RESOURCES;
  const uint32_t bucket = BucketFor(size);
  if (bucket == kPageBacked) {
    const uint64_t pages = (size + kPage - 1) / kPage;
    uint64_t start = 0;
    if (!FindFree(pages, kPage, base_ + size_, &start)) return EFI_OUT_OF_RESOURCES;
    Carve(start, pages, memory_type);
    pools_.emplace(start, PoolBlock{size, memory_type, kPageBacked, pages});
    *address = start;
    return EFI_SUCCESS;
  }
  auto& chunks = free_chunks_[{memory_type, bucket}];
  if (chunks.empty()) {
    uint64_t page = 0;
    if (!FindFree(1, kPage, base_ + size_, &page)) return EFI_OUT_OF_RESOURCES;
    // A page cut into chunks stays with its memory type and bucket until Reset, even once its
    // chunks are free.
    Carve(page, 1, memory_type);
    const uint64_t chunk = BucketSize(bucket);
    // Push in reverse so that blocks come out in ascending order.
    for (uint64_t offset = kPage; offset >= chunk; offset -= chunk) chunks.push_back(page + offset - chunk);
  }
  const uint64_t block = chunks.back();
  chunks.pop_back();
  pools_.emplace(block, PoolBlock{size, memory_type, bucket, 0});
  *address = block;
  return EFI_SUCCESS;
}

// Needs the exact start of a live block; an inner address or a second free finds no entry. A freed
// chunk is the next one its list hands out.
EFI_STATUS PageAllocator::FreePool(uint64_t address) {
  auto it = pools_.find(address);
  if (it == pools_.end()) return EFI_INVALID_PARAMETER;
  const PoolBlock block = it->second;
  pools_.erase(it);
  if (block.bucket == kPageBacked) {
    MarkFree(address, block.pages);
  } else {
    free_chunks_[{block.type, block.bucket}].push_back(address);
  }
  return EFI_SUCCESS;
}

// Gives the requested size, not the chunk size: a 20-byte request reports 20 though its chunk has
// 32 bytes.
uint64_t PageAllocator::PoolSize(uint64_t address) const {
  auto it = pools_.find(address);
  return it == pools_.end() ? 0 : it->second.size;
}

uint64_t PageAllocator::free_pages() const {
  uint64_t pages = 0;
  for (const auto& [start, range] : ranges_) {
    if (range.free) pages += range.pages;
  }
  return pages;
}

// Joins touching neighbours of one type in the output only; ranges_ keeps separate allocations
// apart.
std::vector<MemoryRange> PageAllocator::MemoryMapSnapshot() const {
  std::vector<MemoryRange> out;
  for (const auto& [start, range] : ranges_) {
    const uint32_t type = range.free ? static_cast<uint32_t>(kEfiConventionalMemory) : range.type;
    if (!out.empty() && out.back().type == type && out.back().base + out.back().pages * kPage == start) {
      out.back().pages += range.pages;
    } else {
      out.push_back(MemoryRange{start, range.pages, type});
    }
  }
  return out;
}

}  // namespace board
