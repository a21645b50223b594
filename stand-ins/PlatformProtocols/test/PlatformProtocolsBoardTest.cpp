// The platform protocol producers on a booted board, per variant: the two
// global NVS areas (zeroed ACPI NVS below 4 GiB), the chipset services with
// the members at the offsets their callers test and the board's protect
// table, the platform-type byte; and the size and member switches tests use
// to take members away.
#include <gtest/gtest.h>

#include <Protocol/GlobalNvsArea.h>
#include <Protocol/PlatformType.h>

#include <algorithm>
#include <cstring>

#include "AcpiTables/AcpiPublisher.h"
#include "PlatformProtocolsStandIn.h"
#include "board/board.h"
#include "cores/BootRunner.h"

namespace {

// The size check comes first because memcmp takes its length from `a` alone. The comparison is
// bytewise and in order, so the same entries in another order count as different.
bool SameTable(const std::vector<BIOS_PROTECT_TABLE_ENTRY>& a, const std::vector<BIOS_PROTECT_TABLE_ENTRY>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

// What one boot published, copied out of the board's memory so that it can be examined after Boot
// has destroyed the board. The two area pointers in `nvs` are then good only for null checks,
// which is why their addresses, types and contents are taken during the boot.
struct Seen {
  GLOBAL_NVS_AREA_PROTOCOL nvs{};
  DXE_CHIPSET_SERVICES_PROTOCOL cs{};
  std::vector<BIOS_PROTECT_TABLE_ENTRY> table;
  UINT8 platformType = 0;
  std::vector<std::pair<uint64_t, UINT32>> nvsTypes;  // address, memory type
};

// Runs a single boot with the three producers and gathers the results in the afterDxe hook, while
// the handles and the pool still exist. An ASSERT in the hook leaves only the hook: Boot still
// returns, and what was not yet gathered keeps its defaults.
Seen Boot(int variant, standin::DxeChipsetServicesOptions options = {}) {
  board::Board board({.variant = variant});
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  standin::RegisterPlatformProtocols(loader, variant, options);
  cores::BootPlan plan;
  plan.drivers = {{standin::kGlobalNvsAreaDxe}, {standin::kDxeChipsetServicesDxe}, {standin::kPlatformTypeDxe}};
  Seen seen;
  plan.afterDxe = [&](cores::BootContext& ctx) {
    EFI_GUID nvsGuid = GLOBAL_NVS_AREA_PROTOCOL_GUID, csGuid = DXE_CHIPSET_SERVICES_PROTOCOL_GUID,
             typeGuid = PLATFORM_TYPE_PROTOCOL_GUID;
    void* iface = nullptr;
    ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&nvsGuid, nullptr, &iface), EFI_SUCCESS);
    seen.nvs = *static_cast<GLOBAL_NVS_AREA_PROTOCOL*>(iface);
    for (void* area : {seen.nvs.Area, seen.nvs.Area2}) {
      const uint64_t at = board.PointerToPhysical(area);
      // Type 0 is EfiReservedMemoryType, so an area that no range of the map covers fails the
      // later comparison with EfiACPIMemoryNVS.
      UINT32 type = 0;
      for (const auto& r : board.allocator().MemoryMapSnapshot()) {
        // The end is exclusive: two pages at 0x1000 hold 0x1000 to 0x2FFF, and 0x3000 belongs to
        // the next range.
        if (r.base <= at && at < r.base + r.pages * 4096) type = r.type;
      }
      seen.nvsTypes.push_back({at, type});
    }
    const auto* a = static_cast<const uint8_t*>(seen.nvs.Area);
    const auto* a2 = static_cast<const uint8_t*>(seen.nvs.Area2);
    EXPECT_TRUE(std::all_of(a, a + GLOBAL_NVS_AREA_SIZE, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(a2, a2 + GLOBAL_NVS_AREA2_SIZE, [](uint8_t b) { return b == 0; }));
    ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&csGuid, nullptr, &iface), EFI_SUCCESS);
    seen.cs = *static_cast<DXE_CHIPSET_SERVICES_PROTOCOL*>(iface);
    // Null when the options leave the member out; the table then stays empty.
    if (seen.cs.GetBiosProtectTable != nullptr) {
      BIOS_PROTECT_TABLE_ENTRY* table = nullptr;
      UINT8 count = 0;
      ASSERT_EQ(seen.cs.GetBiosProtectTable(&table, &count), EFI_SUCCESS);
      // The entries are copied before FreePool, since the table arrives in pool memory that the
      // caller has to give back.
      seen.table.assign(table, table + count);
      ctx.dxe->SystemTable()->BootServices->FreePool(table);
    }
    ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&typeGuid, nullptr, &iface), EFI_SUCCESS);
    // The record is read as plain bytes, because only the one at this offset matters here.
    seen.platformType = static_cast<const uint8_t*>(iface)[PLATFORM_TYPE_OFFSET];
  };
  auto records = runner.Run(plan);
  EXPECT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_TRUE(records[0].dxeFailed.empty());
  return seen;
}

class PlatformProtocolsBoard : public ::testing::TestWithParam<int> {};

TEST_P(PlatformProtocolsBoard, ProducersPublishWhatTheReadersExpect) {
  const Seen seen = Boot(GetParam());
  ASSERT_NE(seen.nvs.Area, nullptr);
  ASSERT_NE(seen.nvs.Area2, nullptr);
  for (const auto& [address, type] : seen.nvsTypes) {
    // The end is tested as well as the start, so that the area stays within reach of 32-bit
    // addresses.
    EXPECT_LT(address + GLOBAL_NVS_AREA_SIZE, 0x100000000ull);
    EXPECT_EQ(type, static_cast<UINT32>(EfiACPIMemoryNVS));
  }
  EXPECT_EQ(seen.cs.Size, 112u);
  EXPECT_NE(seen.cs.LegacyRegionAccessCtrl, nullptr);
  // 0xE0000 + 0x20000 ends exactly at 1 MiB and is accepted. The next two calls are refused, one
  // for starting a byte below 0xC0000, the other for a third argument of 2.
  EXPECT_EQ(seen.cs.LegacyRegionAccessCtrl(0xE0000, 0x20000, 0), EFI_SUCCESS);
  EXPECT_EQ(seen.cs.LegacyRegionAccessCtrl(0xBFFFF, 1, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(seen.cs.LegacyRegionAccessCtrl(0xE0000, 0x20000, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(seen.cs.SkipGetPciRom(0), EFI_UNSUPPORTED);
  EXPECT_TRUE(SameTable(seen.table, standin::BiosProtectTable(GetParam())));
  ASSERT_LE(seen.table.size(), 5u) << "one protected range register per entry";
  for (const auto& e : seen.table) {
    // Bases and sizes are whole 4 KiB units, and each base lies in the top 8 MiB below 4 GiB
    // (0x100000000 - 0xFF800000 = 0x800000).
    EXPECT_EQ(e.Base % 0x1000, 0u);
    EXPECT_EQ(e.Size % 0x1000, 0u);
    EXPECT_GE(e.Base, 0xFF800000u);
  }
  EXPECT_EQ(seen.platformType, PLATFORM_TYPE_BOARD_DEFAULT);
}

// The NV-storage volume and the event log stay writable after the lock.
TEST_P(PlatformProtocolsBoard, ProtectTableLeavesTheWritableAreasOpen) {
  const int variant = GetParam();
  // Both addresses depend on the variant's flash layout, so they have to follow it if that layout
  // changes.
  const UINT32 nv = variant == 1 ? 0xFFDB0000u : 0xFFDAE000u;
  const UINT32 log = variant == 1 ? 0xFFDA5020u : 0xFFD93020u;
  for (const auto& e : standin::BiosProtectTable(variant)) {
    // Only the first byte of each area is probed. As the end is exclusive, an entry may stop right
    // at `nv` or `log`.
    for (UINT32 at : {nv, log}) EXPECT_FALSE(e.Base <= at && at < e.Base + e.Size) << std::hex << at;
  }
}

// The DSDT's "GNVS" region points at the area once the producer ran.
TEST(PlatformProtocolsAcpi, TheDsdtRegionCoversTheGlobalNvsArea) {
  board::Board board;
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  acpi_standin::AcpiPublisher acpi;
  // The publisher has to join the runner before Run to take part in the boot.
  runner.AddComponent(&acpi);
  standin::RegisterPlatformProtocols(loader, 1);
  cores::BootPlan plan;
  plan.drivers = {{standin::kGlobalNvsAreaDxe}};
  uint64_t area = 0;
  plan.afterDxe = [&](cores::BootContext& ctx) {
    EFI_GUID g = GLOBAL_NVS_AREA_PROTOCOL_GUID;
    void* iface = nullptr;
    ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&g, nullptr, &iface), EFI_SUCCESS);
    area = board.PointerToPhysical(static_cast<GLOBAL_NVS_AREA_PROTOCOL*>(iface)->Area);
  };
  ASSERT_TRUE(runner.Run(plan)[0].outcome.completed());
  const auto& dsdt = acpi.tables()[2].bytes;
  const char name[] = "GNVS";
  // Searching four characters leaves out the string's terminating zero, which the AML name does
  // not have.
  auto at = std::search(dsdt.begin(), dsdt.end(), name, name + 4);
  ASSERT_NE(at, dsdt.end());
  uint32_t address = 0;
  uint16_t size = 0;
  // In an AML OperationRegion the name's four bytes are followed by the space byte (+4), a DWord
  // prefix (+5) and the address (+6 to +9), then a Word prefix (+10) and the length (+11 and +12).
  std::memcpy(&address, &*(at + 6), 4);
  std::memcpy(&size, &*(at + 11), 2);
  EXPECT_EQ(address, area);
  EXPECT_EQ(size, GLOBAL_NVS_AREA_SIZE);
  // The placed DSDT too (the FADT points at it).
  auto* placed = static_cast<const uint8_t*>(board.PhysicalToPointer(acpi.layout().dsdt, dsdt.size()));
  EXPECT_EQ(std::memcmp(placed, dsdt.data(), dsdt.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Variants, PlatformProtocolsBoard, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

TEST(PlatformProtocolsOptions, TestsShrinkTheTableOrClearAMember) {
  standin::DxeChipsetServicesOptions options;
  // A size of 104 ends the protocol just before the protect table member at byte 104, whereas
  // withSsid clears a member that lies inside the reported size.
  options.size = 104;
  options.withSsid = false;
  const Seen seen = Boot(1, options);
  EXPECT_EQ(seen.cs.Size, 104u);
  EXPECT_EQ(seen.cs.ProgramChipsetSsid, nullptr);
}

}  // namespace
