// UefiMemoryAllocationLib over the fake boot services: pool, pages, aligned
// pages, copies and failures.
#include <gtest/gtest.h>

#include "FakeBootServices.h"
#include "FakeHostBridge.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// Runs the allocation library on fake boot services whose memory comes from the fake board. SetUp
// calls the two table constructors by hand, because the library reaches its services through the
// globals they fill. Tests then check contents, alignment and the fake's count of live
// allocations, which must return to zero once everything is freed.
class MemoryAllocationLibTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    UefiBootServicesTableLibConstructor (Services.ImageHandle (), Services.SystemTable ());
    UefiRuntimeServicesTableLibConstructor (Services.ImageHandle (), Services.SystemTable ());
  }
  // Declared before Services, which is constructed from it and therefore has to be destroyed
  // first.
  FakeHostBridge    Bridge;
  FakeBootServices  Services{ Bridge };
};

TEST_F (MemoryAllocationLibTest, ServiceTablesAreSetByTheirConstructors)
{
  EXPECT_EQ (gImageHandle, Services.ImageHandle ());
  EXPECT_EQ (gST, Services.SystemTable ());
  EXPECT_EQ (gBS, Services.BootServices ());
  EXPECT_EQ (gRT, Services.RuntimeServices ());
}

TEST_F (MemoryAllocationLibTest, PoolAllocationsZeroCopyReallocateAndFree)
{
  UINT8  *Zero = (UINT8 *)AllocateZeroPool (100);
  ASSERT_NE (Zero, nullptr);
  EXPECT_TRUE (IsZeroBuffer (Zero, 100));
  PointerToPhysical (Zero);   // pool lies in board memory

  const char  Text[] = "firmware";
  char        *Copy  = (char *)AllocateCopyPool (sizeof (Text), Text);
  ASSERT_NE (Copy, nullptr);
  EXPECT_STREQ (Copy, "firmware");
  EXPECT_EQ (AllocateCopyPool (4, nullptr), nullptr);

  // Copies the 9 old bytes, zeroes the other 23 and frees the old buffer. Copy must not be used or
  // freed after this; the zero count at the end confirms that it is gone.
  char  *Bigger = (char *)ReallocatePool (sizeof (Text), 32, Copy);
  ASSERT_NE (Bigger, nullptr);
  EXPECT_STREQ (Bigger, "firmware");
  EXPECT_TRUE (IsZeroBuffer (Bigger + sizeof (Text), 32 - sizeof (Text)));

  FreePool (Zero);
  FreePool (Bigger);
  FreePool (nullptr);
  EXPECT_EQ (Services.LivePoolAllocations (), 0u);
}

TEST_F (MemoryAllocationLibTest, PagesAndAlignedPages)
{
  VOID  *Pages = AllocatePages (3);
  ASSERT_NE (Pages, nullptr);
  EXPECT_EQ (PointerToPhysical (Pages) % EFI_PAGE_SIZE, 0u);
  FreePages (Pages, 3);
  EXPECT_EQ (Services.LivePageAllocations (), 0u);

  // Page allocations are only 4 KB aligned, so the library asks for more pages than needed and
  // returns the surplus on both sides.
  VOID  *Aligned = AllocateAlignedPages (2, SIZE_64KB);
  ASSERT_NE (Aligned, nullptr);
  EXPECT_EQ (PointerToPhysical (Aligned) % SIZE_64KB, 0u);
  EXPECT_EQ (Services.LivePageAllocations (), 1u) << "head and tail pages go back";
  FreeAlignedPages (Aligned, 2);
  EXPECT_EQ (Services.LivePageAllocations (), 0u);

  EXPECT_EQ (AllocatePages (0), nullptr);
  EXPECT_EQ (AllocateAlignedPages (1, 3 * EFI_PAGE_SIZE), nullptr) << "alignment must be a power of two";
}

TEST_F (MemoryAllocationLibTest, FailuresReturnNull)
{
  // Zero means that the very next allocation already fails. AllocateZeroPool must then return null
  // without trying to clear anything.
  Services.FailAllocationsAfter = 0;
  EXPECT_EQ (AllocatePool (16), nullptr);
  EXPECT_EQ (AllocateZeroPool (16), nullptr);
  EXPECT_EQ (AllocateRuntimePages (1), nullptr);
  EXPECT_EQ (AllocatePool (Bridge.ArenaSize () * 2), nullptr);
}

}  // namespace
