// The non-BIOS regions of the SPI part: the flash descriptor (maps,
// component, regions, masters, soft straps, VSCC table), the GbE NVM, and
// the ME region fixture with its "$FPT" partition table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagebuilder/Bytes.h"

namespace imagebuilder {

/// One flash region of the descriptor: linear offset and size, in 4 KiB
/// units on the part. A size of 0 marks the region unused (base 0x7FFF).
struct FlashRegion {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

/// FLREG/FREG encoding: base and limit in 4 KiB units, bits 14:0 and 30:16.
std::uint32_t EncodeRegister(const FlashRegion& region);

struct DescriptorConfig {
  std::uint32_t partSize = 0x01000000;
  std::uint8_t componentCount = 1;         // 1 or 2
  std::uint32_t jedecId = 0x001840EF;      // FDATA0 form: manufacturer in the low byte
  std::uint32_t vscc = 0x00002015;         // 4 KiB erase with 0x20, 64-byte writes, write-enable prefix
  FlashRegion descriptor{0x000000, 0x1000};
  FlashRegion bios{0x800000, 0x800000};
  FlashRegion me{0x004000, 0x7FC000};
  FlashRegion gbe{0x002000, 0x2000};
  FlashRegion pdr{0x001000, 0x1000};
  // Master access: bits 31:24 write and 23:16 read grants per region
  // (bit 0 descriptor, 1 BIOS, 2 ME, 3 GbE, 4 platform data), 15:0 requester id.
  std::uint32_t masterHost = 0x1A1B0000;   // host: no descriptor or ME writes
  std::uint32_t masterMe = 0x0C0D0000;
  std::uint32_t masterGbe = 0x08080118;
  std::vector<std::uint32_t> pchStraps = std::vector<std::uint32_t>(18, 0);
  std::vector<std::uint32_t> processorStraps = std::vector<std::uint32_t>(1, 0);
};

// Descriptor placement of the maps (in the part's first 4 KiB).
inline constexpr std::uint32_t kDescriptorComponentBase = 0x030;
inline constexpr std::uint32_t kDescriptorRegionBase = 0x040;
inline constexpr std::uint32_t kDescriptorMasterBase = 0x060;
inline constexpr std::uint32_t kDescriptorPchStrapBase = 0x100;
inline constexpr std::uint32_t kDescriptorProcessorStrapBase = 0x200;
inline constexpr std::uint32_t kDescriptorVsccTableBase = 0xEE0;
inline constexpr std::uint32_t kDescriptorUpperMap = 0xEFC;

/// Density code of a component size (0 = 512 KiB ... 7 = 64 MiB).
std::uint8_t DensityCode(std::uint32_t componentSize);

/// The 4 KiB descriptor region. Checks that regions lie in the part, are
/// 4 KiB aligned and do not overlap.
Bytes BuildDescriptor(const DescriptorConfig& config);

/// GbE NVM (both banks): bank 0 valid with the MAC address and a checksum
/// word that makes words 0x00-0x3F sum to 0xBABA; bank 1 erased.
Bytes BuildGbeRegion(std::uint32_t size, const std::uint8_t mac[6]);

struct MePartition {
  std::string name;          // up to four characters
  std::uint32_t offset = 0;  // from the ME region start
  std::uint32_t length = 0;
  bool code = true;          // code partitions start with a "$MN2" manifest header
};

struct MeRegionConfig {
  std::vector<MePartition> partitions = {
      {"FTPR", 0x001000, 0x080000, true},
      {"MFS", 0x081000, 0x040000, false},
      {"OPR1", 0x0C1000, 0x200000, true},
      {"OPR2", 0x2C1000, 0x200000, true},
  };
  // Version written into every code partition's manifest.
  std::uint16_t major = 2, minor = 1, hotfix = 5, build = 1;
};

// "$FPT" layout: 16 bytes before the signature, 32-byte header, 32-byte entries.
inline constexpr std::uint32_t kFptSignatureOffset = 0x10;
inline constexpr std::uint32_t kFptEntriesOffset = 0x30;
inline constexpr std::uint32_t kFptEntrySize = 0x20;

/// The ME region image: "$FPT" table at the start, manifests at the start of
/// code partitions, everything else erased.
Bytes BuildMeRegion(std::uint32_t size, const MeRegionConfig& config);

}  // namespace imagebuilder
