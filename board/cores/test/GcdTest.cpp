// DXE services: the memory and I/O space maps and their attribute rules.
#include "CoreTestSupport.h"
#include "cores/DxeCore.h"
#include "cores/Gcd.h"

namespace cores::test {
namespace {

// Checks the DXE services table of a core made anew for each test: the memory and I/O space maps,
// the rules for attributes and capabilities, and the add, allocate, free and remove cycle. The
// calls go through the table's function pointers, as a driver would make them. Within a test the
// calls build on each other, because they change one shared map, so their order matters.
struct GcdTest : BoardFixture {
  std::unique_ptr<DxeCore> core = std::make_unique<DxeCore>(Dxe());
  // Members are initialized in the order they are declared, so core must stay above this line.
  EFI_DXE_SERVICES* ds = core->DxeServices();
};

TEST_F(GcdTest, TableIsInstalledAndDescribesTheBoard) {
  const EFI_GUID g = {0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
  // The table published under this GUID must be the very one DxeServices returns.
  EXPECT_EQ(core->FindConfigurationTable(g), ds);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  // The lookup takes an address inside a range; it need not be the start of one.
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(0x100000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(d.Attributes, EFI_MEMORY_WB);
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(board.memory().smram_base(), &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeReserved);
  // The descriptor covers exactly the SMRAM, so it was not merged with a neighbouring range.
  EXPECT_EQ(d.Length, board.memory().smram_size());
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(0xFFFFFFF0ull, &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EFI_GCD_IO_SPACE_DESCRIPTOR io{};
  ASSERT_EQ(ds->GetIoSpaceDescriptor(0xCF9, &io), EFI_SUCCESS);
  EXPECT_EQ(io.GcdIoType, EfiGcdIoTypeIo);
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* map = nullptr;
  ASSERT_EQ(ds->GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  // Entries must tile the space from 0 up to the limit, each beginning where the one before ended,
  // so holes have to appear as entries too.
  UINT64 next = 0;
  for (UINTN i = 0; i < count; ++i) {
    EXPECT_EQ(map[i].BaseAddress, next) << "map has a gap or overlap at entry " << i;
    next = map[i].BaseAddress + map[i].Length;
  }
  EXPECT_EQ(next, Gcd::kMemoryLimit);
  // The map is allocated for the caller, who has to free it.
  core->BootServices()->FreePool(map);
}

TEST_F(GcdTest, AttributesMustBeCapabilitiesOfTheWholeRange) {
  const UINT64 base = 0x200000;
  struct Case {
    const char* name;
    UINT64 base, length, attributes;
    EFI_STATUS status;
  };
  // Rows run in order on the same map. The first makes two pages from 0x200000 uncached, the
  // second changes the first of them to write-back and read-only, and the refused rows change
  // nothing. That leaves one uncached page at 0x201000, which the checks after the loop look for.
  const Case cases[] = {
      {"uncached RAM", base, 0x2000, EFI_MEMORY_UC, EFI_SUCCESS},
      {"read-only RAM", base, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_RO, EFI_SUCCESS},
      {"zero length", base, 0, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
      {"not page aligned", base + 1, 0x1000, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
      {"runtime bit not a capability", base, 0x1000, EFI_MEMORY_RUNTIME, EFI_UNSUPPORTED},
      {"write-back on MMIO", 0xFEC00000ull, 0x1000, EFI_MEMORY_WB, EFI_UNSUPPORTED},
      {"range reaches non-existent space", 0x200000000ull, 0x1000, EFI_MEMORY_UC, EFI_UNSUPPORTED},
  };
  for (const auto& c : cases) EXPECT_EQ(ds->SetMemorySpaceAttributes(c.base, c.length, c.attributes), c.status) << c.name;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(base + 0x1000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, base + 0x1000);  // the range was split at its edges
  EXPECT_EQ(d.Length, 0x1000u);
  EXPECT_EQ(d.Attributes, EFI_MEMORY_UC);
  // Capabilities cannot drop an attribute in use.
  EXPECT_EQ(ds->SetMemorySpaceCapabilities(base, 0x1000, EFI_MEMORY_UC), EFI_UNSUPPORTED);
  // The first page now uses write-back and read-only, so a new capability set must contain both;
  // adding uncached to them is fine.
  EXPECT_EQ(ds->SetMemorySpaceCapabilities(base, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_RO | EFI_MEMORY_UC), EFI_SUCCESS);
}

TEST_F(GcdTest, AddAllocateFreeAndRemove) {
  const UINT64 base = 0x300000000ull;
  EXPECT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, base, 0x10000, EFI_MEMORY_UC), EFI_SUCCESS);
  // Starts halfway into the range just added, and overlapping existing space is refused.
  EXPECT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, base + 0x8000, 0x10000, EFI_MEMORY_UC), EFI_ACCESS_DENIED);
  // Non-existent is the absence of space, so it cannot be added. The address is clear of the first
  // range, which leaves the type as the reason.
  EXPECT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeNonExistent, base + 0x20000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EFI_HANDLE image = core->SystemTable()->ConsoleOutHandle;  // any handle will do as owner
  EFI_PHYSICAL_ADDRESS at = 0;
  // The 12 is an alignment given as a power of two, 4 KiB. The search runs upward from the bottom
  // and may use other MMIO, so only a lower bound is checked.
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 12, 0x4000, &at, image, nullptr),
            EFI_SUCCESS);
  EXPECT_GE(at, 0x80000000ull);
  // For a fixed-address request this variable carries the wanted address in.
  at = base + 0x4000;
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &at, image, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &at, image, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(ds->RemoveMemorySpace(base, 0x10000), EFI_ACCESS_DENIED);  // part of it is allocated
  EXPECT_EQ(ds->FreeMemorySpace(base + 0x4000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(ds->FreeMemorySpace(base + 0x4000, 0x1000), EFI_NOT_FOUND);
  // Works now that the allocation inside the range has been freed.
  EXPECT_EQ(ds->RemoveMemorySpace(base, 0x10000), EFI_SUCCESS);
  EXPECT_EQ(ds->RemoveMemorySpace(base, 0x10000), EFI_NOT_FOUND);
  // The address now lies in removed space, yet the status is about the null image handle, so the
  // arguments are checked before the map is searched.
  EXPECT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &at, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace cores::test
