/*
 * Builds the contents of three flash regions as byte vectors: the descriptor, the GbE region and
 * the ME region. Each starts as erased flash (0xFF), so whatever is not written keeps that value,
 * and fields that must be zero are cleared explicitly. Layouts are checked against sizes and
 * overlaps, and a violation throws ImageBuildError. Checksums are computed after the bytes they
 * cover have been written.
 */
#include "imagebuilder/Descriptor.h"

#include <algorithm>

namespace imagebuilder {

namespace {
constexpr std::uint8_t kErased = 0xFF;
constexpr std::uint32_t kUnit = 0x1000;

// A size of zero means that the region is absent, so its offset is not looked at. The sum is
// formed in 64 bits so that a large offset cannot wrap around and pass.
void CheckRegion(const char* what, const FlashRegion& r, std::uint32_t partSize) {
  if (r.size == 0) return;
  if (r.offset % kUnit != 0 || r.size % kUnit != 0) {
    throw ImageBuildError(std::string("descriptor: ") + what + " region not 4 KiB aligned");
  }
  if (static_cast<std::uint64_t>(r.offset) + r.size > partSize) {
    throw ImageBuildError(std::string("descriptor: ") + what + " region outside the part");
  }
}
}  // namespace

// Base and limit count 4 KiB blocks, and the limit names the last block inside the region. Offset
// 0x600000 with size 0xA00000 gives base 0x600 and limit 0xFFF, so 0x0FFF0600. An absent region
// gets a base above its limit.
std::uint32_t EncodeRegister(const FlashRegion& region) {
  if (region.size == 0) return 0x00007FFF;
  const std::uint32_t base = region.offset / kUnit;
  const std::uint32_t limit = (region.offset + region.size - 1) / kUnit;
  return (base & 0x7FFF) | ((limit & 0x7FFF) << 16);
}

// Each code doubles the size, from 512 KiB for 0 to 64 MiB for 7; 16 MiB gives 5. Other sizes
// throw.
std::uint8_t DensityCode(std::uint32_t componentSize) {
  for (std::uint8_t code = 0; code <= 7; ++code) {
    if ((0x80000u << code) == componentSize) return code;
  }
  throw ImageBuildError("no density code for a component of " + std::to_string(componentSize) + " bytes");
}

Bytes BuildDescriptor(const DescriptorConfig& c) {
  if (c.componentCount != 1 && c.componentCount != 2) throw ImageBuildError("descriptor: 1 or 2 components");
  if (c.partSize % c.componentCount != 0) throw ImageBuildError("descriptor: part not divisible into components");
  // The order matters: the index selects the region register written below, and names must run in
  // parallel for the messages.
  const FlashRegion* regions[] = {&c.descriptor, &c.bios, &c.me, &c.gbe, &c.pdr};
  const char* names[] = {"descriptor", "BIOS", "ME", "GbE", "platform data"};
  for (int i = 0; i < 5; ++i) CheckRegion(names[i], *regions[i], c.partSize);
  if (c.descriptor.offset != 0 || c.descriptor.size != kUnit) throw ImageBuildError("descriptor: must be the first 4 KiB");
  for (int i = 0; i < 5; ++i) {
    for (int j = i + 1; j < 5; ++j) {
      const auto& a = *regions[i];
      const auto& b = *regions[j];
      // Compares half-open ranges, so regions that merely touch are allowed. The sums cannot wrap,
      // because CheckRegion has already kept each region within the part.
      if (a.size && b.size && a.offset < b.offset + b.size && b.offset < a.offset + a.size) {
        throw ImageBuildError(std::string("descriptor: ") + names[i] + " and " + names[j] + " regions overlap");
      }
    }
  }
  // The count goes into the top eight bits of FLMAP1, so 0xFF is the largest that fits.
  if (c.pchStraps.size() > 0xFF || c.pchStraps.empty()) throw ImageBuildError("descriptor: bad PCH strap count");
  if (c.pchStraps.size() * 4 > kDescriptorProcessorStrapBase - kDescriptorPchStrapBase) {
    throw ImageBuildError("descriptor: PCH straps overrun the processor straps");
  }
  if (c.processorStraps.size() * 4 > kDescriptorVsccTableBase - kDescriptorProcessorStrapBase) {
    throw ImageBuildError("descriptor: too many processor straps");
  }

  Bytes d(kUnit, kErased);
  Put32(d, 0x10, 0x0FF0A55A);
  // FLMAP0: component base, component count - 1, region base, region count.
  Put32(d, 0x14, (kDescriptorComponentBase >> 4) | ((c.componentCount - 1u) << 8) |
                     ((kDescriptorRegionBase >> 4) << 16) | (4u << 24));
  // FLMAP1: master base, masters, PCH strap base, PCH strap length (dwords).
  Put32(d, 0x18, (kDescriptorMasterBase >> 4) | (2u << 8) | ((kDescriptorPchStrapBase >> 4) << 16) |
                     (static_cast<std::uint32_t>(c.pchStraps.size()) << 24));
  // FLMAP2: processor strap base and length.
  Put32(d, 0x1C, (kDescriptorProcessorStrapBase >> 4) | (static_cast<std::uint32_t>(c.processorStraps.size()) << 8));

  const std::uint32_t componentSize = c.partSize / c.componentCount;
  const std::uint8_t density = DensityCode(componentSize);
  // One four-bit code per component, and both have the same size: two 8 MiB components give 0x44.
  Put32(d, kDescriptorComponentBase, density | (c.componentCount == 2 ? density << 4 : 0));
  Put32(d, kDescriptorComponentBase + 4, 0);  // no invalid instructions
  Put32(d, kDescriptorComponentBase + 8, 0);  // partition boundary

  // All five registers are written, since an absent region must be marked as such and not left
  // erased.
  for (int i = 0; i < 5; ++i) Put32(d, kDescriptorRegionBase + 4 * i, EncodeRegister(*regions[i]));

  Put32(d, kDescriptorMasterBase + 0, c.masterHost);
  Put32(d, kDescriptorMasterBase + 4, c.masterMe);
  Put32(d, kDescriptorMasterBase + 8, c.masterGbe);

  for (std::size_t i = 0; i < c.pchStraps.size(); ++i) Put32(d, kDescriptorPchStrapBase + 4 * i, c.pchStraps[i]);
  for (std::size_t i = 0; i < c.processorStraps.size(); ++i) {
    Put32(d, kDescriptorProcessorStrapBase + 4 * i, c.processorStraps[i]);
  }

  // VSCC table: one {JEDEC id, VSCC} entry of two dwords; the upper map
  // gives its base (16-byte units) and length (dwords).
  Put32(d, kDescriptorVsccTableBase, c.jedecId & 0x00FFFFFF);
  Put32(d, kDescriptorVsccTableBase + 4, c.vscc);
  Put32(d, kDescriptorUpperMap, (kDescriptorVsccTableBase >> 4) | (2u << 8));
  return d;
}

// Only the first 128 bytes get content, with the six address bytes at the very start; the rest
// stays erased. The 64 words must add up to 0xBABA.
Bytes BuildGbeRegion(std::uint32_t size, const std::uint8_t mac[6]) {
  if (size < 0x1000) throw ImageBuildError("GbE region smaller than one bank");
  Bytes g(size, kErased);
  for (int i = 0; i < 6; ++i) g[i] = mac[i];
  // Words 3..0x3E keep the erased value; the checksum word closes the sum.
  Put16(g, 0x3F * 2, 0);
  // Summed while the checksum word is zero. The subtraction may wrap: a sum of 0xC000 stores
  // 0xFABA, and together they give 0xBABA in 16 bits.
  std::uint16_t sum = Sum16(std::span<const std::uint8_t>(g.data(), 0x40 * 2));
  Put16(g, 0x3F * 2, static_cast<std::uint16_t>(0xBABA - sum));
  return g;
}

// Writes the partition table header, one entry per partition and, for code partitions, a manifest
// header at the partition's start. Both the table header and the manifests carry the version from
// config.
Bytes BuildMeRegion(std::uint32_t size, const MeRegionConfig& config) {
  const std::uint32_t tableEnd = kFptEntriesOffset + kFptEntrySize * static_cast<std::uint32_t>(config.partitions.size());
  if (tableEnd > size) throw ImageBuildError("ME region too small for its partition table");
  Bytes me(size, kErased);
  std::fill(me.begin(), me.begin() + kFptSignatureOffset, 0);  // no ROM bypass vector
  PutAscii(me, 0x10, "$FPT", 4);
  Put32(me, 0x14, static_cast<std::uint32_t>(config.partitions.size()));
  me[0x18] = 0x10;  // header version
  me[0x19] = 0x10;  // entry version
  me[0x1A] = 0x20;  // header length
  // Has to be zero while the sum is formed; the erased value would otherwise count into the
  // checksum.
  me[0x1B] = 0;     // header checksum, below
  Put16(me, 0x1C, 0);
  Put16(me, 0x1E, 0);
  Put32(me, 0x20, 0);  // UMA size
  Put32(me, 0x24, 0);  // flags
  Put16(me, 0x28, config.major);
  Put16(me, 0x2A, config.minor);
  Put16(me, 0x2C, config.hotfix);
  Put16(me, 0x2E, config.build);
  // Comes after the last header field, because a later change to any of them would make the sum of
  // the header differ from zero.
  me[0x1B] = Checksum8(std::span<const std::uint8_t>(me.data(), kFptEntriesOffset));

  for (std::size_t i = 0; i < config.partitions.size(); ++i) {
    const auto& p = config.partitions[i];
    if (p.name.empty() || p.name.size() > 4) throw ImageBuildError("ME partition name must be 1-4 characters");
    // Partitions may not begin inside the table, whose end depends on the number of entries.
    if (p.offset < tableEnd || static_cast<std::uint64_t>(p.offset) + p.length > size || p.length == 0) {
      throw ImageBuildError("ME partition " + p.name + " outside the region or over the table");
    }
    // Comparing with the earlier partitions only is enough to test each pair once.
    for (std::size_t j = 0; j < i; ++j) {
      const auto& q = config.partitions[j];
      if (p.offset < q.offset + q.length && q.offset < p.offset + p.length) {
        throw ImageBuildError("ME partitions " + q.name + " and " + p.name + " overlap");
      }
    }
    const std::uint32_t e = kFptEntriesOffset + kFptEntrySize * static_cast<std::uint32_t>(i);
    // Clearing the entry pads a name shorter than four characters with zeros, which PutAscii does
    // not do, and zeroes the fields not set below.
    std::fill(me.begin() + e, me.begin() + e + kFptEntrySize, 0);
    PutAscii(me, e, p.name, 4);
    Put32(me, e + 8, p.offset);
    Put32(me, e + 12, p.length);
    Put32(me, e + 28, p.code ? 0x00 : 0x01);  // partition type: code or data; entry valid
    if (p.code) {
      // Manifest header: vendor at 16, "$MN2" at 28, version at 36-43.
      const std::uint32_t m = p.offset;
      // Manifest fields that are not set below must read as zero, not as erased flash.
      std::fill(me.begin() + m, me.begin() + m + 0x80, 0);
      Put16(me, m + 0, 4);          // module type
      Put32(me, m + 4, 0x80 / 4);   // header length in dwords
      Put32(me, m + 8, 0x10000);    // header version
      Put32(me, m + 16, 0x8086);
      Put32(me, m + 24, 0x80 / 4);  // size in dwords
      PutAscii(me, m + 28, "$MN2", 4);
      Put16(me, m + 36, config.major);
      Put16(me, m + 38, config.minor);
      Put16(me, m + 40, config.hotfix);
      Put16(me, m + 42, config.build);
    }
  }
  return me;
}

}  // namespace imagebuilder
