/*
 * Builds the flash descriptor, the GbE region and the ME region from their configurations and
 * reads the fields back at their fixed offsets. The default DescriptorConfig describes one 16 MiB
 * part and is the common starting point; tests change only the settings they are about. The
 * refusal tests expect ImageBuildError from the builders themselves, so a bad layout yields no
 * bytes at all.
 */
#include <gtest/gtest.h>

#include "imagebuilder/Descriptor.h"

namespace imagebuilder {
namespace {

// Reads a register through the map as the flash stack does.
struct DecodedRegion {
  std::uint32_t base;
  std::uint32_t limit;  // inclusive
};
DecodedRegion Decode(std::uint32_t reg) {
  // Both fields count 4 KiB blocks, and the limit names the last block, so 0xFFF is added to reach
  // its last byte. 0x00030002 gives base 0x2000 and limit 0x3FFF.
  return {(reg & 0x7FFF) * 0x1000u, ((reg >> 16) & 0x7FFF) * 0x1000u + 0xFFFu};
}

TEST(Descriptor, SignatureAndMaps) {
  Bytes d = BuildDescriptor(DescriptorConfig{});
  ASSERT_EQ(d.size(), 0x1000u);
  EXPECT_EQ(Get32(d, 0x10), 0x0FF0A55Au);
  // The base fields in these map registers hold the address divided by 16, hence the shifts by 4
  // below.
  const std::uint32_t flmap0 = Get32(d, 0x14), flmap1 = Get32(d, 0x18), flmap2 = Get32(d, 0x1C);
  EXPECT_EQ((flmap0 & 0xFF) << 4, kDescriptorComponentBase);
  // The field stores the component count minus one; two components read as 1 in a later test.
  EXPECT_EQ((flmap0 >> 8) & 3, 0u) << "one component";
  EXPECT_EQ(((flmap0 >> 16) & 0xFF) << 4, kDescriptorRegionBase);
  EXPECT_EQ((flmap1 & 0xFF) << 4, kDescriptorMasterBase);
  EXPECT_EQ(((flmap1 >> 16) & 0xFF) << 4, kDescriptorPchStrapBase) << "strap base";
  EXPECT_EQ(flmap1 >> 24, 18u) << "strap length";
  EXPECT_EQ((flmap2 & 0xFF) << 4, kDescriptorProcessorStrapBase);
  // Component section: density code 5 (16 MiB) in bits 3:0.
  EXPECT_EQ(Get32(d, kDescriptorComponentBase) & 0xF, 5u);
  // By default all 18 strap dwords are present but zero, matching the strap length checked above.
  for (std::uint32_t i = 0; i < 18; ++i) EXPECT_EQ(Get32(d, kDescriptorPchStrapBase + 4 * i), 0u);
}

struct RegionCase {
  int index;
  std::uint32_t reg;
  std::uint32_t base;
  std::uint32_t limit;
};

TEST(Descriptor, RegionRegistersInFourKiBUnits) {
  Bytes d = BuildDescriptor(DescriptorConfig{});
  // For the BIOS row, base field 0x800 gives 0x800000 and limit field 0xFFF gives 0xFFFFFF.
  // Together the five regions cover the 16 MiB without a gap.
  const RegionCase cases[] = {
      {0, 0x00000000, 0x000000, 0x000FFF},  // descriptor
      {1, 0x0FFF0800, 0x800000, 0xFFFFFF},  // BIOS: top 8 MiB
      {2, 0x07FF0004, 0x004000, 0x7FFFFF},  // ME
      {3, 0x00030002, 0x002000, 0x003FFF},  // GbE
      {4, 0x00010001, 0x001000, 0x001FFF},  // platform data
  };
  for (const auto& c : cases) {
    const std::uint32_t reg = Get32(d, kDescriptorRegionBase + 4 * c.index);
    EXPECT_EQ(reg, c.reg) << "region " << c.index;
    EXPECT_EQ(Decode(reg).base, c.base);
    EXPECT_EQ(Decode(reg).limit, c.limit);
  }
  // An unused region gets a base (0x7FFF) above its limit (0). All zeros would not do, since that
  // is the descriptor's own block in region 0.
  EXPECT_EQ(EncodeRegister({0, 0}), 0x00007FFFu) << "unused region";
}

TEST(Descriptor, MasterSectionKeepsDescriptorAndMeWriteProtectedForTheHost) {
  Bytes d = BuildDescriptor(DescriptorConfig{});
  // Write permissions start at bit 24 and read permissions at bit 16, each indexed by region
  // number: bit 25 is writing region 1 (BIOS), bit 17 reading it.
  const std::uint32_t host = Get32(d, kDescriptorMasterBase);
  EXPECT_EQ(host & (1u << 24), 0u) << "host may not write the descriptor";
  EXPECT_EQ(host & (1u << 26), 0u) << "host may not write the ME region";
  EXPECT_NE(host & (1u << 25), 0u) << "host writes the BIOS region";
  EXPECT_NE(host & (1u << 17), 0u) << "host reads the BIOS region";
}

TEST(Descriptor, VsccTableHoldsThePartsJedecId) {
  DescriptorConfig c;
  c.jedecId = 0x001820C2;
  c.vscc = 0x00002005;
  Bytes d = BuildDescriptor(c);
  // Look the entry up the way the SPI driver does: upper map at 0xEFC.
  const std::uint32_t upper = Get32(d, 0xEFC);
  // The low byte holds the table address divided by 16, the next byte the length in dwords. An
  // entry takes two dwords, the JEDEC id and then the VSCC value, so the loop steps by 8 bytes.
  const std::uint32_t tableBase = (upper & 0xFF) << 4;
  const std::uint32_t lengthDwords = (upper >> 8) & 0xFF;
  // Less than two dwords cannot hold an entry, and the loop would then check nothing.
  ASSERT_GT(lengthDwords, 1u);
  bool found = false;
  for (std::uint32_t i = 0; i + 8 <= lengthDwords * 4; i += 8) {
    if ((Get32(d, tableBase + i) & 0xFFFFFF) == 0x1820C2) {
      EXPECT_EQ(Get32(d, tableBase + i + 4), 0x00002005u);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(Descriptor, TwoComponentsGiveBothDensities) {
  DescriptorConfig c;
  c.componentCount = 2;
  Bytes d = BuildDescriptor(c);
  EXPECT_EQ((Get32(d, 0x14) >> 8) & 3, 1u);
  // Each component has its own 4-bit density code, and code 4 stands for 8 MiB; the 16 MiB are
  // split evenly.
  EXPECT_EQ(Get32(d, kDescriptorComponentBase) & 0xFF, 0x44u) << "two 8 MiB components";
}

TEST(Descriptor, RefusesUnsoundRegions) {
  struct Bad {
    const char* what;
    void (*apply)(DescriptorConfig&);
  };
  // Each case spoils one setting of a fresh default configuration, so no other fault can cause the
  // throw. "outside" ends at 0x1100000, beyond the 16 MiB part, and "odd part" is 12 MiB, which
  // has no density code. The lambdas capture nothing, so they convert to plain function pointers.
  const Bad cases[] = {
      {"overlap", [](DescriptorConfig& c) { c.gbe = {0x1000, 0x2000}; }},
      {"misaligned", [](DescriptorConfig& c) { c.me = {0x4100, 0x1000}; }},
      {"outside", [](DescriptorConfig& c) { c.bios = {0x800000, 0x900000}; }},
      {"descriptor not first", [](DescriptorConfig& c) { c.descriptor = {0x1000, 0x1000}; }},
      {"odd part", [](DescriptorConfig& c) { c.partSize = 0x00C00000; }},
      {"three components", [](DescriptorConfig& c) { c.componentCount = 3; }},
      {"no straps", [](DescriptorConfig& c) { c.pchStraps.clear(); }},
  };
  for (const auto& bad : cases) {
    DescriptorConfig c;
    bad.apply(c);
    EXPECT_THROW(BuildDescriptor(c), ImageBuildError) << bad.what;
  }
}

TEST(Descriptor, DensityCodes) {
  // Code n stands for 512 KiB shifted left by n: 0x80000 << 5 is 0x1000000. 3 MiB is no such power
  // of two and is refused.
  EXPECT_EQ(DensityCode(0x80000), 0);
  EXPECT_EQ(DensityCode(0x1000000), 5);
  EXPECT_EQ(DensityCode(0x4000000), 7);
  EXPECT_THROW(DensityCode(0x300000), ImageBuildError);
}

TEST(GbeRegion, FirstBankChecksumsToBaba) {
  const std::uint8_t mac[6] = {0x02, 1, 2, 3, 4, 5};
  Bytes g = BuildGbeRegion(0x2000, mac);
  EXPECT_EQ(g[0], 0x02);
  EXPECT_EQ(g[5], 5);
  // The 64 words of the first bank, checksum word included, have to add up to 0xBABA modulo
  // 0x10000.
  EXPECT_EQ(Sum16(std::span<const std::uint8_t>(g).subspan(0, 0x80)), 0xBABA);
  EXPECT_EQ(g[0x1000], 0xFF) << "second bank erased";
}

TEST(MeRegion, PartitionTableAndManifests) {
  MeRegionConfig config;
  Bytes me = BuildMeRegion(0x7FC000, config);
  ASSERT_EQ(std::string(me.begin() + 0x10, me.begin() + 0x14), "$FPT");
  const std::uint32_t n = Get32(me, 0x14);
  ASSERT_EQ(n, config.partitions.size());
  // The header takes the first 48 bytes, and its checksum makes them sum to zero. The 32-byte
  // entries follow, so entry 2 starts at 48 + 64 = 112.
  EXPECT_EQ(Sum8(std::span<const std::uint8_t>(me).subspan(0, 0x30)), 0) << "header checksum";
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& p = config.partitions[i];
    const std::uint32_t e = 48 + 32 * i;
    std::string name(me.begin() + e, me.begin() + e + 4);
    // c_str() ends at the first zero byte, so padding after a name shorter than four characters
    // does not count.
    EXPECT_EQ(name.c_str(), p.name);
    EXPECT_EQ(Get32(me, e + 8), p.offset);
    EXPECT_EQ(Get32(me, e + 12), p.length);
    // A code partition starts with a manifest, whose vendor, tag and version fields are checked at
    // their offsets; any other partition is left erased.
    if (p.code) {
      EXPECT_EQ(Get16(me, p.offset + 16), 0x8086);
      EXPECT_EQ(std::string(me.begin() + p.offset + 28, me.begin() + p.offset + 32), "$MN2");
      EXPECT_EQ(Get16(me, p.offset + 36), config.major);
      EXPECT_EQ(Get16(me, p.offset + 42), config.build);
    } else {
      EXPECT_EQ(me[p.offset], 0xFF);
    }
  }
}

TEST(MeRegion, RefusesUnsoundPartitions) {
  MeRegionConfig overlap;
  // AAAA runs from 0x1000 to 0x2FFF and so covers the start of BBBB. Below, 0xF000 + 0x2000 passes
  // the region end at 0x10000, and a name of five characters does not fit its four-byte field.
  overlap.partitions = {{"AAAA", 0x1000, 0x2000, true}, {"BBBB", 0x2000, 0x1000, false}};
  EXPECT_THROW(BuildMeRegion(0x10000, overlap), ImageBuildError);
  MeRegionConfig outside;
  outside.partitions = {{"AAAA", 0xF000, 0x2000, true}};
  EXPECT_THROW(BuildMeRegion(0x10000, outside), ImageBuildError);
  MeRegionConfig longName;
  longName.partitions = {{"ABCDE", 0x1000, 0x1000, true}};
  EXPECT_THROW(BuildMeRegion(0x10000, longName), ImageBuildError);
  MeRegionConfig overTable;
  // The header and one entry take 48 + 32 = 0x50 bytes, so a partition at 0x40 would overwrite the
  // table.
  overTable.partitions = {{"AAAA", 0x40, 0x1000, false}};
  EXPECT_THROW(BuildMeRegion(0x10000, overTable), ImageBuildError);
}

}  // namespace
}  // namespace imagebuilder
