/*
 * Checks PageAllocator first on a private 16 MiB range backed by a vector, then through the two
 * allocators a Board owns. The fixture builds a fresh allocator for each test, so every test
 * starts with the whole range free. Page tests pin down placement, limits, status codes and
 * splitting; pool tests cover small blocks and the memory type of their pages. Live counts, the
 * free page count and the memory map snapshot serve as cross-checks that a call changed just what
 * it should.
 */
#include "board/allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "board/board.h"

namespace board {
namespace {

constexpr uint64_t kBase = 0x100000;     // 1 MiB
constexpr uint64_t kSize = 0x1000000;    // 16 MiB
constexpr uint64_t kPage = 0x1000;

class AllocatorTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so ram_ must stay declared above alloc_: its storage
  // has to exist before the pointer to it is passed on.
  AllocatorTest() : ram_(kSize), alloc_(kBase, kSize, ram_.data()) {}
  std::vector<uint8_t> ram_;
  PageAllocator alloc_;
};

TEST_F(AllocatorTest, AnyPagesComeTopDownAndDoNotOverlap) {
  uint64_t a = 0, b = 0;
  ASSERT_EQ(alloc_.AllocatePages(kAllocateAnyPages, kEfiBootServicesData, 4, &a), EFI_SUCCESS);
  ASSERT_EQ(alloc_.AllocatePages(kAllocateAnyPages, kEfiBootServicesData, 2, &b), EFI_SUCCESS);
  // The range ends at 0x1100000, so four pages start at 0x10FC000 and the next two right below at
  // 0x10FA000. Of 4096 pages 4090 stay free.
  EXPECT_EQ(a, kBase + kSize - 4 * kPage);
  EXPECT_EQ(b, a - 2 * kPage);
  EXPECT_EQ(alloc_.live_page_allocations(), 2u);
  EXPECT_EQ(alloc_.free_pages(), kSize / kPage - 6);
}

TEST_F(AllocatorTest, MaxAddressKeepsTheWholeRangeBelowTheLimit) {
  // A limit names the last byte the block may use. 0x110FFF is the end of a page, so that page is
  // usable; 0x110000 reaches just one byte into it, so the block must end by 0x10FFFF.
  const uint64_t limits[] = {kBase + 0x10FFF, kBase + 0x10000, kBase + 0x800000 - 1};
  for (uint64_t limit : limits) {
    SCOPED_TRACE(limit);
    // The address is both input and output: the limit goes in and the start of the block comes
    // back, so each round needs its own copy.
    uint64_t address = limit;
    ASSERT_EQ(alloc_.AllocatePages(kAllocateMaxAddress, kEfiLoaderData, 3, &address), EFI_SUCCESS);
    EXPECT_LE(address + 3 * kPage - 1, limit);
    EXPECT_EQ(address % kPage, 0u);
  }
  uint64_t too_low = kBase + 0x1000;  // one page fits below, three do not
  EXPECT_EQ(alloc_.AllocatePages(kAllocateMaxAddress, kEfiLoaderData, 3, &too_low), EFI_OUT_OF_RESOURCES);
}

TEST_F(AllocatorTest, ExactAddress) {
  uint64_t address = kBase + 0x5000;
  ASSERT_EQ(alloc_.AllocatePages(kAllocateAddress, kEfiACPIMemoryNVS, 2, &address), EFI_SUCCESS);
  EXPECT_EQ(address, kBase + 0x5000);
  // The rows run in order on one allocator. A refused request must take nothing: the two pages at
  // 0x4000 fail because 0x5000 is taken, yet the last row still needs page 0x4000 free.
  struct Case {
    uint64_t address;
    uint64_t pages;
    EFI_STATUS expect;
  } cases[] = {
      {kBase + 0x6000, 1, EFI_NOT_FOUND},         // taken
      {kBase + 0x4000, 2, EFI_NOT_FOUND},         // overlaps the start
      {kBase + 0x7001, 1, EFI_NOT_FOUND},         // not page aligned
      {kBase - kPage, 1, EFI_NOT_FOUND},          // below the managed range
      {kBase + kSize - kPage, 2, EFI_NOT_FOUND},  // past the end
      {kBase + 0x7000, 1, EFI_SUCCESS},           // right behind it
      {kBase + 0x4000, 1, EFI_SUCCESS},           // right before it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    uint64_t a = c.address;
    EXPECT_EQ(alloc_.AllocatePages(kAllocateAddress, kEfiBootServicesData, c.pages, &a), c.expect);
  }
}

TEST_F(AllocatorTest, InvalidParameters) {
  uint64_t address = 0;
  // UEFI numbers its three allocation types from 0 to 2, so 3 is the first invalid one.
  EXPECT_EQ(alloc_.AllocatePages(3, kEfiBootServicesData, 1, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(alloc_.AllocatePages(kAllocateAnyPages, kEfiBootServicesData, 0, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(alloc_.AllocatePages(kAllocateAnyPages, kEfiBootServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
  // Conventional memory is how the map reports free pages, so it cannot be asked for. 0x6FFFFFFF
  // is the last value below the OEM range, which begins at 0x70000000.
  for (uint32_t type : {static_cast<uint32_t>(kEfiConventionalMemory), static_cast<uint32_t>(kEfiPersistentMemory),
                        static_cast<uint32_t>(kEfiMaxMemoryType), 0x6FFFFFFFu}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(alloc_.AllocatePages(kAllocateAnyPages, type, 1, &address), EFI_INVALID_PARAMETER);
    EXPECT_EQ(alloc_.AllocatePool(type, 8, &address), EFI_INVALID_PARAMETER);
  }
  for (uint32_t type : {0x70000000u, 0x80000001u}) {  // OEM and OS loader types are allowed
    EXPECT_EQ(alloc_.AllocatePages(kAllocateAnyPages, type, 1, &address), EFI_SUCCESS);
  }
  // One page more than the whole range holds, 4097 against 4096. The arguments are well formed, so
  // the answer is a lack of resources and not a bad parameter.
  EXPECT_EQ(alloc_.AllocatePages(kAllocateAnyPages, kEfiBootServicesData, kSize / kPage + 1, &address),
            EFI_OUT_OF_RESOURCES);
}

TEST_F(AllocatorTest, FreeRulesAndPartialFrees) {
  uint64_t a = 0;
  ASSERT_EQ(alloc_.AllocatePages(kAllocateAnyPages, kEfiBootServicesData, 8, &a), EFI_SUCCESS);
  EXPECT_EQ(alloc_.FreePages(a + 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(alloc_.FreePages(a, 0), EFI_INVALID_PARAMETER);
  // A free that fails must release nothing. If this call gave back page a, which is allocated, the
  // eight-page free at the end would fail.
  EXPECT_EQ(alloc_.FreePages(a - kPage, 2), EFI_NOT_FOUND);  // first page never allocated
  // The block sits at the top of the range, so a ninth page would lie past its end.
  EXPECT_EQ(alloc_.FreePages(a, 9), EFI_NOT_FOUND);
  // Free the middle two pages: the allocation splits in two.
  ASSERT_EQ(alloc_.FreePages(a + 3 * kPage, 2), EFI_SUCCESS);
  // Pages 0 to 2 and 5 to 7 remain, each piece counted as an allocation of its own.
  EXPECT_EQ(alloc_.live_page_allocations(), 2u);
  EXPECT_EQ(alloc_.FreePages(a + 3 * kPage, 1), EFI_NOT_FOUND);  // already free
  uint64_t exact = a + 3 * kPage;
  // Fills the hole with another memory type, so the next free has to cross pieces that differ in
  // type as well as in origin.
  EXPECT_EQ(alloc_.AllocatePages(kAllocateAddress, kEfiLoaderCode, 2, &exact), EFI_SUCCESS);
  // Free across two adjacent allocations at once.
  EXPECT_EQ(alloc_.FreePages(a, 8), EFI_SUCCESS);
  EXPECT_EQ(alloc_.live_page_allocations(), 0u);
  EXPECT_EQ(alloc_.free_pages(), kSize / kPage);
  ASSERT_EQ(alloc_.MemoryMapSnapshot().size(), 1u);  // everything merged again
}

TEST_F(AllocatorTest, AlignedPages) {
  for (uint64_t alignment : {0x1000ULL, 0x10000ULL, 0x200000ULL}) {
    SCOPED_TRACE(alignment);
    uint64_t address = 0;
    ASSERT_EQ(alloc_.AllocateAlignedPages(kEfiBootServicesData, 3, alignment, 0, &address), EFI_SUCCESS);
    EXPECT_EQ(address % alignment, 0u);
  }
  uint64_t address = 0;
  // A multiple of the page size is not enough: 0x3000 is no power of two and is refused.
  EXPECT_EQ(alloc_.AllocateAlignedPages(kEfiBootServicesData, 1, 0x3000, 0, &address), EFI_INVALID_PARAMETER);
  // The fourth argument is an upper address limit. The calls above pass 0 and succeed although the
  // range starts at 1 MiB, so 0 stands for no limit.
  ASSERT_EQ(alloc_.AllocateAlignedPages(kEfiBootServicesData, 1, 0x10000, kBase + 0x100000 - 1, &address),
            EFI_SUCCESS);
  EXPECT_LT(address, kBase + 0x100000);
}

TEST_F(AllocatorTest, PoolBlocksAreAlignedDistinctAndCounted) {
  std::set<uint64_t> seen;
  std::vector<uint64_t> blocks;
  // Includes an empty request, values on both sides of 8, 16 and 2048, and two sizes larger than a
  // page. Three rounds repeat each size while the earlier blocks are still live.
  const uint64_t sizes[] = {0, 1, 7, 8, 16, 17, 100, 2048, 2049, 5000, 70000};
  for (int round = 0; round < 3; ++round) {
    for (uint64_t size : sizes) {
      uint64_t address = 0;
      ASSERT_EQ(alloc_.AllocatePool(kEfiBootServicesData, size, &address), EFI_SUCCESS);
      EXPECT_EQ(address % 8, 0u);
      EXPECT_TRUE(seen.insert(address).second) << "block handed out twice";
      // The size reported is the one requested, not a rounded one: 17 reads back as 17.
      EXPECT_EQ(alloc_.PoolSize(address), size);
      blocks.push_back(address);
    }
  }
  EXPECT_EQ(alloc_.live_pool_allocations(), blocks.size());
  // Blocks do not overlap one another.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  // An empty block counts as one byte here, so two of them at the same address would show up as an
  // overlap.
  for (uint64_t b : blocks) spans.push_back({b, b + (alloc_.PoolSize(b) == 0 ? 1 : alloc_.PoolSize(b))});
  std::sort(spans.begin(), spans.end());
  // With the spans sorted by start, comparing neighbours is enough: if each ends before the next
  // begins, no two can overlap.
  for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
  for (uint64_t b : blocks) ASSERT_EQ(alloc_.FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(alloc_.live_allocations(), 0u);
  EXPECT_EQ(alloc_.FreePool(blocks.front()), EFI_INVALID_PARAMETER);  // double free
  EXPECT_EQ(alloc_.FreePool(kBase + 4), EFI_INVALID_PARAMETER);       // never a block
}

TEST_F(AllocatorTest, PoolPagesCarryTheirMemoryType) {
  uint64_t a = 0, b = 0;
  ASSERT_EQ(alloc_.AllocatePool(kEfiRuntimeServicesData, 64, &a), EFI_SUCCESS);
  ASSERT_EQ(alloc_.AllocatePool(kEfiBootServicesData, 64, &b), EFI_SUCCESS);
  // The memory map gives types to whole pages, so blocks of different types on one page could not
  // both be described correctly.
  EXPECT_NE(a / kPage, b / kPage);  // runtime and boot-time blocks never share a page
  bool runtime_seen = false;
  for (const MemoryRange& r : alloc_.MemoryMapSnapshot()) {
    if (r.type == kEfiRuntimeServicesData) {
      runtime_seen = true;
      EXPECT_TRUE(a >= r.base && a < r.base + r.pages * kPage);
    }
  }
  EXPECT_TRUE(runtime_seen);
}

TEST_F(AllocatorTest, MemoryMapMergesAndCoversTheRange) {
  uint64_t a = 0, b = 0, c = 0;
  ASSERT_EQ(alloc_.AllocatePages(kAllocateAnyPages, kEfiBootServicesData, 2, &a), EFI_SUCCESS);
  ASSERT_EQ(alloc_.AllocatePages(kAllocateAnyPages, kEfiBootServicesData, 3, &b), EFI_SUCCESS);
  ASSERT_EQ(alloc_.AllocatePages(kAllocateAnyPages, kEfiACPIReclaimMemory, 1, &c), EFI_SUCCESS);
  const std::vector<MemoryRange> map = alloc_.MemoryMapSnapshot();
  // Entries are in ascending address order. Block a takes the top two pages from 0x10FE000 and b
  // the three below from 0x10FB000; they share a type and merge into one entry of five that starts
  // at b. Block c at 0x10FA000 has another type and stays separate.
  const std::vector<MemoryRange> expect = {
      {kBase, kSize / kPage - 6, kEfiConventionalMemory},
      {c, 1, kEfiACPIReclaimMemory},
      {b, 5, kEfiBootServicesData},
  };
  EXPECT_EQ(map, expect);
}

TEST_F(AllocatorTest, ExhaustionAndReuse) {
  std::vector<uint64_t> chunks;
  uint64_t address = 0;
  // Each chunk is 1 MiB, so 16 succeed and the failing 17th call ends the loop.
  while (alloc_.AllocatePages(kAllocateAnyPages, kEfiBootServicesData, 256, &address) == EFI_SUCCESS) {
    chunks.push_back(address);
  }
  EXPECT_EQ(chunks.size(), kSize / kPage / 256);
  // No pool block was made before, so even 8 bytes need a new page, and none is left.
  EXPECT_EQ(alloc_.AllocatePool(kEfiBootServicesData, 8, &address), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(alloc_.FreePages(chunks[3], 256), EFI_SUCCESS);
  ASSERT_EQ(alloc_.AllocatePages(kAllocateAnyPages, kEfiBootServicesData, 256, &address), EFI_SUCCESS);
  // The freed chunk is the one gap in a full range, so the same address must come back.
  EXPECT_EQ(address, chunks[3]);
}

TEST(BoardAllocators, RamAllocatorStaysOutOfSmramAndBelow1MiB) {
  Board b;
  EXPECT_EQ(b.allocator().base(), 0x100000u);
  // The RAM allocator ends exactly where the SMRAM one begins, so the two cannot hand out the same
  // address.
  EXPECT_EQ(b.allocator().base() + b.allocator().size(), b.memory().smram_base());
  EXPECT_EQ(b.smram_allocator().base(), b.memory().smram_base());
  uint64_t address = 0;
  ASSERT_EQ(b.smram_allocator().AllocatePool(kEfiRuntimeServicesData, 128, &address), EFI_SUCCESS);
  EXPECT_TRUE(b.memory().IsInsideSmram(address, 128));
  uint64_t below_32m = 0x2000000 - 1;
  ASSERT_EQ(b.allocator().AllocatePages(kAllocateMaxAddress, kEfiBootServicesData, 16, &below_32m), EFI_SUCCESS);
  // The block is 0x10000 bytes long and its end may equal 0x2000000 but not pass it, so the
  // highest valid start is 0x1FF0000.
  EXPECT_LT(below_32m + 16 * 0x1000, 0x2000001u);
  // A reset forgets every allocation.
  b.Reset(ResetKind::kCold);
  EXPECT_EQ(b.allocator().live_allocations(), 0u);
  EXPECT_EQ(b.smram_allocator().live_allocations(), 0u);
}

}  // namespace
}  // namespace board
