// The platform ROM map of slot 8 against the flash device map of the board
// variant the driver is built for: every area the map hands out is a region
// the variant's device map names, with the same address and size, and of the
// kind the area type stands for. Built once per variant (BOARD_VARIANT comes
// with the driver's objects).
#include <gtest/gtest.h>

#include <Protocol/SmmChipsetServices.h>

#include "FakeHostBridge.h"

#include "../ChipsetHooksSmm/ChipsetHooksSmm.h"
#include "DeviceMapFiller.h"
#include "imagebuilder/ImageBuilder.h"
#include "imagebuilder/Layout.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace ib = imagebuilder;

constexpr uint64_t kFdBase = 0xFF800000;

struct MapRegion {
  ib::Guid type;
  uint8_t id[16];
  uint32_t address;
  uint32_t size;
};

uint32_t Read32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

uint64_t Read64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, &b[at], 8);
  return v;
}

ib::Guid ReadGuid(const std::vector<uint8_t>& b, size_t at) {
  ib::Guid g{};
  std::memcpy(&g.data1, &b[at], 4);
  std::memcpy(&g.data2, &b[at + 4], 2);
  std::memcpy(&g.data3, &b[at + 6], 2);
  std::memcpy(g.data4, &b[at + 8], 8);
  return g;
}

// The regions the built image's device map names.
std::vector<MapRegion> DeviceMapOf(int variant) {
  ib::FillerRegistry fillers;
  ib::AddDeviceMapFiller(fillers);
  const std::vector<uint8_t> image = ib::BuildBoardImage({variant, "1.00.0"}, fillers);
  const ib::BoardLayout layout = ib::BoardLayoutFor(variant);
  const size_t map = layout.OffsetOf(layout.Get(ib::area::kDeviceMap).base);
  EXPECT_EQ(std::memcmp(&image[map], "VFDM", 4), 0);
  const uint32_t size = Read32(image, map + 4), header = Read32(image, map + 8), entry = Read32(image, map + 12);
  std::vector<MapRegion> regions;
  for (uint32_t at = header; entry >= 52 && at + entry <= size; at += entry) {
    MapRegion r{};
    r.type = ReadGuid(image, map + at);
    std::memcpy(r.id, &image[map + at + 16], 16);
    r.address = static_cast<uint32_t>(kFdBase + Read64(image, map + at + 32));
    r.size = static_cast<uint32_t>(Read64(image, map + at + 40));
    regions.push_back(r);
  }
  return regions;
}

// The kind of device-map region each ROM map area type stands for.
struct AreaKind {
  uint8_t type;
  const char* name;
  const char* region_type;
  uint16_t store_id;  // variable stores: the NV-storage volume's store
};

const AreaKind kKinds[] = {
    {3, "DXE (main volume)", "B5E8E758-A7E6-4C8B-AB85-FF2A959B99BA", 0},
    {2, "Variable (NV-storage store)", "773C5374-81D1-4D43-B293-F3D74F181D6B", 0xFFFF},
    {1, "CPU Microcode", "B49866F8-8CD2-49E4-A16D-B60FBEC31C4B", 0},
    {8, "fault-tolerant-write working block", "C8416E04-9934-4079-BE9A-39F8D6028498", 0},
    {7, "fault-tolerant-write spare area", "B78E15D3-F0A5-4248-8E2F-D3157AEF8836", 0},
    {0, "PEI (boot volume)", "B5E8E758-A7E6-4C8B-AB85-FF2A959B99BA", 0},
};

TEST(RomMap, EveryAreaIsARegionOfTheVariantsDeviceMap) {
  FakeHostBridge bridge;  // the slot's trace goes out through it
  const std::vector<MapRegion> regions = DeviceMapOf(BOARD_VARIANT);
  ASSERT_GE(regions.size(), 20u);
  VOID* Rom = nullptr;
  VOID* Private = nullptr;
  ASSERT_EQ(ZapciS12HookGetOemFlashMap(&Rom, &Private), EFI_SUCCESS);
  const auto* rows = static_cast<const SMM_CS_ROM_MAP_ENTRY*>(Rom);
  size_t count = 0;
  for (; rows[count].Type != 0xFF; ++count) {
    ASSERT_LT(count, 16u) << "the map has no end entry";
    const SMM_CS_ROM_MAP_ENTRY row = rows[count];
    const AreaKind* kind = nullptr;
    for (const AreaKind& k : kKinds) {
      if (k.type == row.Type) kind = &k;
    }
    ASSERT_NE(kind, nullptr) << "area type " << int(row.Type);
    const ib::Guid wanted = ib::Guid::Parse(kind->region_type);
    bool found = false;
    for (const MapRegion& r : regions) {
      if (!(r.type == wanted) || r.address != row.Base || r.size != row.Size) continue;
      uint16_t store = 0;
      std::memcpy(&store, r.id + 2, 2);
      if (kind->store_id != 0 && store != kind->store_id) continue;
      found = true;
    }
    EXPECT_TRUE(found) << "variant " << BOARD_VARIANT << ": area type " << int(row.Type) << " (" << kind->name << ") at 0x"
                       << std::hex << row.Base << " size 0x" << row.Size << " is no region of the device map";
  }
  EXPECT_EQ(count, 6u);
  // Each kind once.
  for (const AreaKind& k : kKinds) {
    size_t seen = 0;
    for (size_t i = 0; i < count; ++i) seen += rows[i].Type == k.type;
    EXPECT_EQ(seen, 1u) << k.name;
  }
}

// The two volumes are told apart by where they lie: the boot volume ends at
// 4 GiB, the main volume begins at the top of the head data.
TEST(RomMap, VolumesAreTheVariantsMainAndBootVolumes) {
  FakeHostBridge bridge;
  const ib::BoardLayout layout = ib::BoardLayoutFor(BOARD_VARIANT);
  VOID* Rom = nullptr;
  VOID* Private = nullptr;
  ASSERT_EQ(ZapciS12HookGetOemFlashMap(&Rom, &Private), EFI_SUCCESS);
  const auto* rows = static_cast<const SMM_CS_ROM_MAP_ENTRY*>(Rom);
  const struct {
    uint8_t type;
    std::string_view area;
  } kVolumes[] = {{3, ib::area::kFvMain}, {0, ib::area::kFvBoot}};
  for (const auto& v : kVolumes) {
    const ib::Area& a = layout.Get(v.area);
    bool found = false;
    for (size_t i = 0; rows[i].Type != 0xFF && i < 16; ++i) {
      if (rows[i].Type != v.type) continue;
      found = true;
      const uint32_t base = rows[i].Base, size = rows[i].Size;  // packed rows: read by value
      EXPECT_EQ(base, a.base) << v.area;
      EXPECT_EQ(size, a.size) << v.area;
    }
    EXPECT_TRUE(found) << v.area;
  }
}

}  // namespace
