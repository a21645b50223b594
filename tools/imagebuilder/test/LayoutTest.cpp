/*
 * Pins the flash address tables of both board variants, so that moving an area shows up as a
 * failed test. One test asks Validate for a sound layout, three compare areas with fixed address
 * lists, by name or by base and size, and one covers areas that only one variant has. The last
 * breaks a good layout in one way at a time and looks for the matching message.
 */
#include <gtest/gtest.h>

#include "imagebuilder/Layout.h"

namespace imagebuilder {
namespace {

TEST(Layout, BothVariantsAreSound) {
  for (int v : {1, 2}) {
    BoardLayout l = BoardLayoutFor(v);
    // Validate returns its findings as messages, so an empty list means sound. Comparing with an
    // empty vector makes gtest print the messages on failure.
    EXPECT_EQ(l.Validate(), std::vector<std::string>{}) << "variant " << v;
    EXPECT_EQ(l.biosBase, 0xFF800000u);
    EXPECT_EQ(l.biosSize, 0x800000u);
  }
  EXPECT_THROW(BoardLayoutFor(3), ImageBuildError);
}

struct Fixed {
  int variant;
  std::string_view area;
  std::uint32_t base;
  std::uint32_t size;
};

// Addresses the firmware reaches directly.
TEST(Layout, FixedAddressesOfTheFirmware) {
  // Neighbours have to add up when a row changes: FvMain ends at 0xFF820000 + 0x51F000 =
  // 0xFFD3F000, where ErstStore begins. Equal bases are nested areas, such as NvVariableStore at
  // the start of NvStorage.
  const Fixed cases[] = {
      {1, area::kNvStorage, 0xFFDB0000, 0x30000},    {1, area::kBvdt, 0xFFDAB000, 0x200},
      {1, area::kUpdateFlag, 0xFFDC7000, 0x1000},    {1, area::kMemoryConfig, 0xFFD4F000, 0x30000},
      {1, area::kErstStore, 0xFFD3F000, 0x10000},    {1, area::kOemActivation, 0xFFDAAF00, 0x100},
      {1, area::kFvMain, 0xFF820000, 0x51F000},      {1, area::kFvBoot, 0xFFE00000, 0x200000},
      {1, area::kDeviceMap, 0xFFDA4000, 0x1000},     {1, area::kEventLog, 0xFFDA5020, 0x4DE0},
      {1, area::kGpnvBlock1, 0xFFDA9E00, 0x20},      {1, area::kGpnvBlock2, 0xFFDA9E20, 0x20},
      {1, area::kGpnvBlock3, 0xFFDA9E40, 0x10C0},    {1, area::kDmi, 0xFFDA3000, 0x1000},
      {1, area::kMicrocode, 0xFFD7F000, 0x24000},    {1, area::kNvVariableStore, 0xFFDB0000, 0x16000},
      {1, area::kFtwWorking, 0xFFDC6000, 0x1000},    {1, area::kFtwSpare, 0xFFDC7000, 0x17000},
      {2, area::kDeviceMap, 0xFFD3D000, 0x1000},     {2, area::kNvVariableStore, 0xFFDAE000, 0x16000},
      {2, area::kFvBoot, 0xFFE00000, 0x200000},
  };
  for (const auto& c : cases) {
    BoardLayout l = BoardLayoutFor(c.variant);
    const Area& a = l.Get(c.area);
    EXPECT_EQ(a.base, c.base) << "variant " << c.variant << " " << c.area;
    EXPECT_EQ(a.size, c.size) << "variant " << c.variant << " " << c.area;
  }
  EXPECT_EQ(BoardLayoutFor(1).Get(area::kMemoryConfig).end() - 1, 0xFFD7EFFFu);
  // The top of the address space is 4 GiB, which does not fit in 32 bits, hence the 64-bit
  // constant.
  EXPECT_EQ(0x100000000ULL - BoardLayoutFor(1).Get(area::kBvdt).base, 0x255000u) << "BVDT distance from the top";
}

// Every region the second variant's device map names has its area.
TEST(Layout, SecondVariantMatchesItsDeviceMapRegions) {
  struct Region {
    std::uint32_t offset, size;
  };
  // Offsets count from biosBase 0xFF800000. Put in order, the regions fill the 8 MiB without gap
  // or overlap: 0x0 + 0x20000 leads to the last row, 0x20000 + 0x4CD000 to 0x4ED000, and so on up
  // to 0x800000.
  const Region regions[] = {
      {0x0, 0x20000},       {0x4ED000, 0x10000},  {0x4FD000, 0x40000},  {0x53D000, 0x1000},
      {0x53E000, 0x30000},  {0x56E000, 0x24000},  {0x592000, 0x1000},   {0x593000, 0x20},
      {0x593020, 0x4DE0},   {0x597E00, 0x20},     {0x597E20, 0x20},     {0x597E40, 0x10C0},
      {0x598F00, 0x10000},  {0x5A8F00, 0x200},    {0x5A9100, 0x3F00},   {0x5C4000, 0x1000},
      {0x5C5000, 0x17000},  {0x5E0000, 0x20000},  {0x5AD000, 0x1000},   {0x5AE000, 0x16000},
      {0x5DC000, 0x4000},   {0x600000, 0x200000}, {0x20000, 0x4CD000},
  };
  BoardLayout l = BoardLayoutFor(2);
  for (const auto& r : regions) {
    bool found = false;
    // Base and size must both match; an area that merely contains the region does not count.
    // Offset 0x53D000 becomes 0xFFD3D000, the device map.
    for (const auto& a : l.areas) found |= (a.base == 0xFF800000u + r.offset && a.size == r.size);
    EXPECT_TRUE(found) << std::hex << "offset 0x" << r.offset << " size 0x" << r.size;
  }
}

// The first variant's ROM map as the chipset hooks report it to the flash tool.
TEST(Layout, FirstVariantMatchesTheRomMapOfTheFlashTool) {
  struct Entry {
    std::string_view area;
    std::uint32_t base, size;
  };
  const Entry entries[] = {
      {area::kFvMain, 0xFF820000, 0x51F000},     {area::kNvVariableStore, 0xFFDB0000, 0x16000},
      {area::kMicrocode, 0xFFD7F000, 0x24000},   {area::kFtwWorking, 0xFFDC6000, 0x1000},
      {area::kFtwSpare, 0xFFDC7000, 0x17000},    {area::kFvBoot, 0xFFE00000, 0x200000},
  };
  BoardLayout l = BoardLayoutFor(1);
  for (const auto& e : entries) {
    EXPECT_EQ(l.Get(e.area).base, e.base) << e.area;
    EXPECT_EQ(l.Get(e.area).size, e.size) << e.area;
  }
  // Its device map places the NV-storage volume at offset 0x5B0000 and a
  // 0x2000-byte factory default copy.
  EXPECT_EQ(l.Get(area::kNvStorage).base - l.biosBase, 0x5B0000u);
  // What the other parts leave of the volume: 0x30000 - 0x16000 - 0x1000 - 0x17000 = 0x2000.
  EXPECT_EQ(l.Get(area::kFactoryCopy).size, 0x2000u);
}

TEST(Layout, VariantOnlyAreas) {
  EXPECT_NE(BoardLayoutFor(1).Find(area::kOemActivation), nullptr);
  EXPECT_EQ(BoardLayoutFor(2).Find(area::kOemActivation), nullptr);
  EXPECT_NE(BoardLayoutFor(2).Find(area::kVariableDefaults), nullptr);
  EXPECT_NE(BoardLayoutFor(2).Find(area::kFit), nullptr);
  EXPECT_EQ(BoardLayoutFor(1).Find(area::kFit), nullptr);
  EXPECT_THROW(BoardLayoutFor(1).Get("NoSuchArea"), ImageBuildError);
}

TEST(Layout, ValidateFindsEveryKindOfFault) {
  struct Fault {
    const char* what;
    void (*apply)(BoardLayout&);
    const char* expected;
  };
  const Fault faults[] = {
      {"overlap", [](BoardLayout& l) { l.areas[0].size += 0x1000; }, "overlaps"},
      {"gap", [](BoardLayout& l) { l.areas[0].size -= 0x1000; }, "gap before"},
      {"outside", [](BoardLayout& l) { l.areas.back().size += 0x1000; }, "outside the BIOS region"},
      {"child outside parent",
       [](BoardLayout& l) {
         // Moves the flag from 0xFFDC7000 to 0xFFDC6000, into the range of FtwWorking.
         for (auto& a : l.areas)
           if (a.name == area::kUpdateFlag) a.base -= 0x1000;
       },
       "inside its parent"},
      {"duplicate", [](BoardLayout& l) { l.areas.push_back(l.areas[0]); }, "used twice"},
      {"unknown parent", [](BoardLayout& l) { l.areas[1].parent = "Nowhere"; }, "unknown parent"},
      {"volume not in blocks",
       [](BoardLayout& l) {
         // 0x51F000 - 0x100 = 0x51EF00 is not a multiple of 0x1000.
         for (auto& a : l.areas)
           if (a.name == area::kFvMain) a.size -= 0x100;
       },
       "4 KiB blocks"},
  };
  for (const auto& f : faults) {
    // A fresh layout for each row keeps one fault from leaking into the next.
    BoardLayout l = BoardLayoutFor(1);
    f.apply(l);
    auto errors = l.Validate();
    bool found = false;
    // One change can break several rules, as a duplicated area also lies on top of its original,
    // so the expected words may stand in any message.
    for (const auto& e : errors) found |= e.find(f.expected) != std::string::npos;
    EXPECT_TRUE(found) << f.what;
  }
}

}  // namespace
}  // namespace imagebuilder
