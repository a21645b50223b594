/*
 * Builds the flash device map by walking a fixed table of areas and emitting one 84-byte entry for
 * each area the board layout contains. BuildDeviceMap collects the entries first, because the
 * header in front of them records the total size, then closes the header with a checksum. The
 * digests are taken from the image as it stands at the call, so the other areas must already hold
 * their final bytes. The registered filler runs this in the final stage and copies the result into
 * the map's own area.
 */
#include "DeviceMapFiller.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace imagebuilder {

namespace {

constexpr std::uint32_t kSignature = 0x4D444656;  // "VFDM"
// Type GUID 16, identity 16, offset 8, size 8, attributes 4 and digest 32 bytes add up to 84.
constexpr std::uint32_t kEntrySize = 84;
// Kept 64 bits wide because the variant 2 header copies all 8 bytes of it.
constexpr std::uint64_t kFdBase = 0xFF800000;

enum class Kind { Unsigned, Fv, Bvdt, Microcode, VariableStore, VariableDefaults, DeviceMap, Dmi, Gpnv, FtwWorking, FtwSpare, OemActivation, Reserved, Reserved2 };

Guid TypeGuid(Kind kind) {
  switch (kind) {
    case Kind::Unsigned: return Guid::Parse("201D65E5-BE23-4875-80F8-B1D4795E7E08");
    case Kind::Fv: return Guid::Parse("B5E8E758-A7E6-4C8B-AB85-FF2A959B99BA");
    case Kind::Bvdt: return Guid::Parse("32415DFC-D106-48C7-9EB5-806C114DD107");
    case Kind::Microcode: return Guid::Parse("B49866F8-8CD2-49E4-A16D-B60FBEC31C4B");
    case Kind::VariableStore: return Guid::Parse("773C5374-81D1-4D43-B293-F3D74F181D6B");
    case Kind::VariableDefaults: return Guid::Parse("D9DDACA2-0816-48F3-ADED-6B71656B248A");
    case Kind::DeviceMap: return Guid::Parse("F078C1A0-FC52-4C3F-BE1F-D688815A62C0");
    case Kind::Dmi: return Guid::Parse("8964FEDC-6FE7-4E1E-A55E-FF821D71FFCF");
    case Kind::Gpnv: return Guid::Parse("29280631-623B-43E4-BCA1-005214C483A6");
    case Kind::FtwWorking: return Guid::Parse("C8416E04-9934-4079-BE9A-39F8D6028498");
    case Kind::FtwSpare: return Guid::Parse("B78E15D3-F0A5-4248-8E2F-D3157AEF8836");
    case Kind::OemActivation: return Guid::Parse("A42C1051-73B5-41A9-B635-0CC51C8272F8");
    case Kind::Reserved: return Guid::Parse("13C8B020-4F27-453B-8F80-1BFCA187380F");
    case Kind::Reserved2: return Guid::Parse("B344EB1A-F97E-4F14-A1E1-7E63BC40C8CE");
  }
  throw std::logic_error("unknown region kind");
}

// storeId is read only for VariableStore rows; firstIdByte serves rows that get neither a volume
// name nor store words.
struct Row {
  std::string_view area;
  Kind kind;
  std::uint16_t storeId = 0;  // variable stores
  std::uint8_t firstIdByte = 0;
};

// Order of the shipped maps (entries need not be sorted by offset).
const Row kRows[] = {
    {area::kHeadData, Kind::Unsigned},
    {area::kErstStore, Kind::Unsigned},
    {area::kVariableDefaults, Kind::VariableDefaults},
    {area::kDeviceMap, Kind::DeviceMap},
    {area::kMemoryConfig, Kind::Unsigned},
    {area::kMicrocode, Kind::Microcode},
    {area::kDmi, Kind::Dmi},
    {area::kGpnvHeader, Kind::Gpnv},
    {area::kEventLog, Kind::Gpnv},
    {area::kGpnvBlock1, Kind::Gpnv},
    {area::kGpnvBlock2, Kind::Gpnv},
    {area::kGpnvBlock3, Kind::Gpnv},
    {area::kReserved0, Kind::Reserved2},
    {area::kOemActivation, Kind::OemActivation},
    {area::kBvdt, Kind::Bvdt},
    {area::kReserved1, Kind::Reserved},
    {area::kFtwWorking, Kind::FtwWorking},
    {area::kFtwSpare, Kind::FtwSpare},
    {area::kReserved2, Kind::Reserved},
    {area::kFit, Kind::Unsigned, 0, 1},
    {area::kNvVariableStore, Kind::VariableStore, 0xFFFF},
    {area::kFactoryCopy, Kind::VariableStore, 0x8000},
    {area::kFvBoot, Kind::Fv},
    {area::kFvMain, Kind::Fv},
};

// Copies the integer fields in host byte order, which matches the flash form on a little-endian
// host.
void PutGuid(std::uint8_t* out, const Guid& g) {
  std::memcpy(out, &g.data1, 4);
  std::memcpy(out + 4, &g.data2, 2);
  std::memcpy(out + 6, &g.data3, 2);
  std::memcpy(out + 8, g.data4, 8);
}

void Sha256(std::span<const std::uint8_t> data, std::uint8_t* out) {
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
}

}  // namespace

std::vector<std::uint8_t> BuildDeviceMap(const FlashImage& image) {
  const BoardLayout& layout = image.layout();
  const bool second = layout.variant == 2;
  const std::uint32_t headerLength = second ? 28 : 20;
  std::vector<std::uint8_t> entries;
  for (const Row& row : kRows) {
    const Area* area = layout.Find(row.area);
    // Areas a variant lacks produce no entry, so the table can list both variants' areas.
    if (!area) continue;
    std::uint8_t e[kEntrySize] = {};
    PutGuid(e, TypeGuid(row.kind));
    if (row.kind == Kind::Fv && area->volumeName) {
      PutGuid(e + 16, *area->volumeName);
    } else if (row.kind == Kind::VariableStore) {
      // For the row with id 0xFFFF, variant 1 stores the bytes 00 00 FF FF 00 80; variant 2 ends
      // in 00 00 instead.
      std::uint16_t words[3] = {0, row.storeId, static_cast<std::uint16_t>(second ? 0 : 0x8000)};
      std::memcpy(e + 16, words, sizeof(words));
    } else {
      e[16] = row.firstIdByte;
    }
    // Offsets count from the flash base: an area at 0xFFFF0000 gets 0x7F0000.
    std::uint64_t offset = area->base - kFdBase;
    std::uint64_t size = area->size;
    std::uint32_t attributes = second ? 1 : 0;
    std::memcpy(e + 32, &offset, 8);
    std::memcpy(e + 40, &size, 8);
    std::memcpy(e + 48, &attributes, 4);
    if (row.kind != Kind::DeviceMap) Sha256(image.At(area->base, area->size), e + 52);
    entries.insert(entries.end(), e, e + kEntrySize);
  }
  std::vector<std::uint8_t> map(headerLength + entries.size(), 0);
  // The size word covers header and entries: all 24 rows with the longer header would give 28 + 24
  // * 84 = 2044.
  std::uint32_t words[4] = {kSignature, static_cast<std::uint32_t>(map.size()), headerLength, kEntrySize};
  std::memcpy(map.data(), words, sizeof(words));
  if (second) std::memcpy(map.data() + 20, &kFdBase, 8);
  std::memcpy(map.data() + headerLength, entries.data(), entries.size());
  std::uint8_t sum = 0;
  for (std::uint32_t i = 0; i < headerLength; ++i) sum = static_cast<std::uint8_t>(sum + map[i]);
  // Byte 19 is still zero while summing, so storing the complement makes the header sum to 0
  // modulo 256: a sum of 0x34 stores 0xCC, and a sum of 0 wraps back to 0. Header fields must be
  // written before this point.
  map[19] = static_cast<std::uint8_t>(0x100 - sum);
  return map;
}

void AddDeviceMapFiller(FillerRegistry& fillers) {
  fillers.AddAreaFiller(
      area::kDeviceMap,
      [](FillContext& ctx) {
        std::vector<std::uint8_t> map = BuildDeviceMap(ctx.image);
        // Checked before the area is touched, so an oversized map leaves its bytes unchanged.
        if (map.size() > ctx.bytes.size()) throw std::runtime_error("device map larger than its block");
        // The space behind the map reads as erased flash.
        std::fill(ctx.bytes.begin(), ctx.bytes.end(), 0xFF);
        std::copy(map.begin(), map.end(), ctx.bytes.begin());
      },
      FillStage::Final);
}

}  // namespace imagebuilder
