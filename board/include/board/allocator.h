// Page and pool allocation over the RAM arena with the UEFI semantics that
// the firmware cores hand to modules (AllocatePages/FreePages/AllocatePool/
// FreePool). Every address is physical; turn it into a pointer through the
// memory map's seam.
#pragma once

#include <Base.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace board {

// UEFI memory types (values as published).
enum MemoryType : uint32_t {
  kEfiReservedMemoryType = 0,
  kEfiLoaderCode = 1,
  kEfiLoaderData = 2,
  kEfiBootServicesCode = 3,
  kEfiBootServicesData = 4,
  kEfiRuntimeServicesCode = 5,
  kEfiRuntimeServicesData = 6,
  kEfiConventionalMemory = 7,
  kEfiUnusableMemory = 8,
  kEfiACPIReclaimMemory = 9,
  kEfiACPIMemoryNVS = 10,
  kEfiMemoryMappedIO = 11,
  kEfiMemoryMappedIOPortSpace = 12,
  kEfiPalCode = 13,
  kEfiPersistentMemory = 14,
  kEfiUnacceptedMemoryType = 15,
  kEfiMaxMemoryType = 16,
};

// UEFI allocate types.
enum AllocateType : uint32_t {
  kAllocateAnyPages = 0,
  kAllocateMaxAddress = 1,
  kAllocateAddress = 2,
};

struct MemoryRange {
  uint64_t base = 0;
  uint64_t pages = 0;
  uint32_t type = kEfiConventionalMemory;
  bool operator==(const MemoryRange&) const = default;
};

class PageAllocator {
 public:
  // Manages [base, base + size) (page aligned). `ram` is the host address of
  // physical address `base`, used to write pool headers.
  PageAllocator(uint64_t base, uint64_t size, uint8_t* ram_at_base);

  // *address: in for kAllocateMaxAddress (highest allowed address, inclusive)
  // and kAllocateAddress (exact start), out for all. Searches top-down.
  // EFI_INVALID_PARAMETER: bad type, bad memory type, zero pages, null
  // address; EFI_OUT_OF_RESOURCES: no room; EFI_NOT_FOUND: the exact address
  // is taken, not page aligned or outside the managed range.
  EFI_STATUS AllocatePages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t* address);
  // Like kAllocateAnyPages (or below max_address when it is not 0) with the
  // start aligned to `alignment` (a power of two; values below a page mean a
  // page).
  EFI_STATUS AllocateAlignedPages(uint32_t memory_type, uint64_t pages, uint64_t alignment,
                                  uint64_t max_address, uint64_t* address);
  // Frees whole pages of earlier allocations (a part of one is allowed).
  // EFI_INVALID_PARAMETER: not page aligned or zero pages; EFI_NOT_FOUND: a
  // page in the range is not allocated.
  EFI_STATUS FreePages(uint64_t address, uint64_t pages);

  // Pool: 8-byte aligned blocks. Size 0 gives a valid block.
  EFI_STATUS AllocatePool(uint32_t memory_type, uint64_t size, uint64_t* address);
  // EFI_INVALID_PARAMETER for an address that is not a live pool block.
  EFI_STATUS FreePool(uint64_t address);
  // Size the caller asked for, or 0 when `address` is not a live pool block.
  uint64_t PoolSize(uint64_t address) const;

  // Counts tests compare before and after the code under test runs.
  size_t live_page_allocations() const { return page_allocs_.size(); }
  size_t live_pool_allocations() const { return pools_.size(); }
  size_t live_allocations() const { return page_allocs_.size() + pools_.size(); }
  uint64_t free_pages() const;

  // Memory map: every range in ascending order, free ranges typed
  // kEfiConventionalMemory, adjacent ranges of one type merged.
  std::vector<MemoryRange> MemoryMapSnapshot() const;

  uint64_t base() const { return base_; }
  uint64_t size() const { return size_; }

  // Forget everything (board reset).
  void Reset();

  static bool IsValidMemoryType(uint32_t memory_type);

 private:
  struct Range {
    uint64_t pages;
    uint32_t type;
    bool free;
  };
  struct PoolBlock {
    uint64_t size;
    uint32_t type;
    uint32_t bucket;  // index into buckets, or UINT32_MAX for a page-backed block
    uint64_t pages;   // for page-backed blocks
  };
  bool FindFree(uint64_t pages, uint64_t alignment, uint64_t max_end, uint64_t* start) const;
  void Carve(uint64_t start, uint64_t pages, uint32_t memory_type);
  bool IsFreeRange(uint64_t start, uint64_t pages) const;
  void MarkFree(uint64_t start, uint64_t pages);
  void Coalesce(std::map<uint64_t, Range>::iterator it);

  uint64_t base_;
  uint64_t size_;
  uint8_t* ram_;
  std::map<uint64_t, Range> ranges_;                // covers [base, base + size)
  std::map<uint64_t, uint64_t> page_allocs_;        // start -> pages (per AllocatePages call)
  std::map<uint64_t, PoolBlock> pools_;             // live pool blocks by address
  // Free pool chunks per (memory type, bucket).
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint64_t>> free_chunks_;
};

}  // namespace board
