/*
 * Assembles the full flash image of a board from its layout and can split it into part files.
 * BuildImage starts from an erased part, writes the descriptor, GbE and ME regions, builds the
 * volumes with their volume fillers, and finally lets the area fillers write into the result in
 * two stages. FillerRegistry holds those callbacks, and FlashImage turns flash addresses into
 * bounded views of the shared buffer. DefaultBoardImage keeps one finished image per variant.
 */
#include <map>
#include <mutex>
#include "imagebuilder/ImageBuilder.h"

#include <algorithm>
#include <fstream>

namespace imagebuilder {

namespace {
constexpr std::uint8_t kErased = 0xFF;

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

// Names of the default identity files (fixed, so images are reproducible).
const Guid kFvMainIdentity = Guid::Parse("3FE93E69-DC07-4348-90D5-06B927CDB521");
const Guid kFvBootIdentity = Guid::Parse("E6427F20-8023-498F-90C2-4BFC18D2B566");
const Guid kOtherIdentity = Guid::Parse("023F18BA-B0D0-45F8-9C88-7CD58FE43969");

// Copies each char into one UTF-16 unit without decoding UTF-8, so the names passed in have to be
// ASCII.
std::u16string Widen(std::string_view s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// The position at the top of the address space comes from the volume: the file is set as top file
// of the boot volume, so Build puts its last byte on the volume's last byte. The body size plus
// header must keep the 8-byte alignment that Build demands.
FfsFile DefaultVolumeTopFile() {
  // Raw file that ends at 4 GiB: erased bytes except a halt loop at the
  // reset vector (0xFFFFFFF0). The firmware-interface-table pointers at
  // 0xFFFFFFC0 and 0xFFFFFFE8 stay 0xFFFFFFFF: no table.
  FfsFile vtf;
  vtf.name = kVolumeTopFileGuid;
  vtf.type = 0x01;  // raw
  vtf.body.assign(kVolumeTopFileBodySize, kErased);
  const std::size_t resetVector = vtf.body.size() - 16;
  // The jump distance 0xFD is -3, counted from the end of the jump at offset 4, so it lands on the
  // hlt at offset 1.
  const std::uint8_t haltLoop[] = {0xFA, 0xF4, 0xEB, 0xFD};  // cli; hlt; jmp back to hlt
  std::copy(std::begin(haltLoop), std::end(haltLoop), vtf.body.begin() + resetVector);
  return vtf;
}

namespace {

// Builds the volume header and an empty variable store right behind it; the rest of the volume
// stays erased. The spec has no name, so there is no extended header and the store begins at
// offset 72.
Bytes BuildNvStorage(const Area& nv, const Area& store) {
  VolumeSpec spec;
  spec.fileSystem = kNvDataFvGuid;
  spec.size = nv.size;
  spec.blockSize = 0x1000;
  spec.attributes = kNvVolumeAttributes;
  std::uint32_t first = 0;
  Bytes header = EncodeVolumeHeader(spec, &first);
  const std::uint32_t headerLength = Get16(header, 48);
  if (store.base != nv.base || store.size <= headerLength + kVssHeaderSize) {
    throw ImageBuildError("variable store area must start the NV-storage volume and hold its header");
  }
  Bytes out(nv.size, kErased);
  std::copy(header.begin(), header.begin() + headerLength, out.begin());
  // The store's Size counts its header and runs to the end of the variable area.
  WriteEmptyVariableStore(std::span<std::uint8_t>(out).subspan(headerLength, store.size - headerLength));
  return out;
}
}  // namespace

// Keeps a pointer to the layout, which therefore has to outlive this object. The bytes are owned
// here.
FlashImage::FlashImage(const BoardLayout& layout, Bytes bytes) : layout_(&layout), bytes_(std::move(bytes)) {
  if (bytes_.size() != layout.partSize) throw ImageBuildError("image size differs from the part size");
}

std::span<std::uint8_t> FlashImage::At(std::uint32_t address, std::uint32_t size) {
  // The address is compared with the part base first, so the subtraction can't wrap; the sum is
  // 64-bit for the same reason. With a part base of 0xFF000000, address 0xFF001000 becomes offset
  // 0x1000.
  if (address < layout_->partBase || static_cast<std::uint64_t>(address - layout_->partBase) + size > bytes_.size()) {
    throw ImageBuildError("range outside the flash part");
  }
  return std::span<std::uint8_t>(bytes_).subspan(address - layout_->partBase, size);
}

std::span<const std::uint8_t> FlashImage::At(std::uint32_t address, std::uint32_t size) const {
  // The cast lets both overloads share one range check. The call changes nothing, and the result
  // goes back as a view of const bytes.
  return const_cast<FlashImage*>(this)->At(address, size);
}

std::span<std::uint8_t> FlashImage::Area(std::string_view name) {
  const auto& a = layout_->Get(name);
  return At(a.base, a.size);
}

std::span<const std::uint8_t> FlashImage::Area(std::string_view name) const {
  const auto& a = layout_->Get(name);
  return At(a.base, a.size);
}

// The registry knows no layout, so an unknown area name is accepted here and makes BuildImage
// throw. Within a stage, fillers run in the order they were added, so a later one can overwrite an
// earlier one's bytes.
void FillerRegistry::AddAreaFiller(std::string_view areaName, AreaFiller filler, FillStage stage) {
  if (!filler) throw ImageBuildError("empty filler for area " + std::string(areaName));
  areaFillers_.push_back({std::string(areaName), std::move(filler), stage});
}

void FillerRegistry::AddVolumeFiller(std::string_view volumeName, VolumeFiller filler) {
  if (!filler) throw ImageBuildError("empty filler for volume " + std::string(volumeName));
  volumeFillers_.push_back({std::string(volumeName), std::move(filler)});
}

// Erases the whole span before writing the header, so old variables vanish. The stored size is
// that of the span, header included, and the header bytes from 10 on are zero.
void WriteEmptyVariableStore(std::span<std::uint8_t> store) {
  if (store.size() < kVssHeaderSize) throw ImageBuildError("variable store smaller than its header");
  std::fill(store.begin(), store.end(), kErased);
  Put32(store, 0, kVssSignature);
  Put32(store, 4, static_cast<std::uint32_t>(store.size()));
  store[8] = kVssFormatted;
  store[9] = kVssHealthy;
  std::fill(store.begin() + 10, store.begin() + kVssHeaderSize, 0);
}

// Finds the store through the length field of the volume header instead of a fixed offset. The
// returned view runs from the store header to the end of the area.
std::span<std::uint8_t> VariableStoreBytes(const FillContext& ctx) {
  if (ctx.area.name != area::kNvVariableStore) {
    throw ImageBuildError("the variable store lies in " + std::string(area::kNvVariableStore) + ", not in " + ctx.area.name);
  }
  if (ctx.bytes.size() < 72 || Get32(ctx.bytes, 40) != 0x4856465F) {
    throw ImageBuildError("no volume header in front of the variable store");
  }
  const std::uint16_t headerLength = Get16(ctx.bytes, 48);
  // The size test comes first, so the signature is read only when a full store header fits behind
  // the volume header.
  if (headerLength + kVssHeaderSize > ctx.bytes.size() || Get32(ctx.bytes, headerLength) != kVssSignature) {
    throw ImageBuildError("no \"$VSS\" store behind the volume header");
  }
  return ctx.bytes.subspan(headerLength);
}

Guid DefaultIdentityFileName(std::string_view volumeName) {
  if (volumeName == area::kFvMain) return kFvMainIdentity;
  if (volumeName == area::kFvBoot) return kFvBootIdentity;
  return kOtherIdentity;
}

Bytes BuildImage(const BoardLayout& layout, const BuildOptions& options, const FillerRegistry& fillers) {
  if (auto errors = layout.Validate(); !errors.empty()) {
    throw ImageBuildError("layout of variant " + std::to_string(layout.variant) + " is not sound:" + Join(errors));
  }
  // Called just for the exception: a filler with an unknown area name stops the build before any
  // of its work is done.
  for (const auto& f : fillers.areaFillers()) layout.Get(f.area);
  for (const auto& f : fillers.volumeFillers()) {
    if (layout.Get(f.volume).kind != AreaKind::FirmwareVolume) {
      throw ImageBuildError("volume filler names " + f.volume + ", which is not a firmware volume");
    }
  }

  // Bytes that no later step writes stay 0xFF, the erased state of flash.
  FlashImage image(layout, Bytes(layout.partSize, kErased));
  auto place = [&](std::uint32_t offset, const Bytes& part) {
    if (static_cast<std::uint64_t>(offset) + part.size() > image.bytes().size()) {
      throw ImageBuildError("part runs past the end of the image");
    }
    std::copy(part.begin(), part.end(), image.bytes().begin() + offset);
  };

  const auto& d = layout.descriptor;
  place(d.descriptor.offset, BuildDescriptor(d));
  if (d.gbe.size) place(d.gbe.offset, BuildGbeRegion(d.gbe.size, layout.gbeMac));
  if (d.me.size) place(d.me.offset, BuildMeRegion(d.me.size, layout.me));
  // Areas are placed by address while the descriptor gives offsets from the start of the part.
  // Both have to describe the same BIOS region, or the volumes would land outside the region that
  // the descriptor announces.
  if (layout.OffsetOf(layout.biosBase) != d.bios.offset || layout.biosSize != d.bios.size) {
    throw ImageBuildError("descriptor BIOS region differs from the layout's BIOS region");
  }

  // Plain data areas are passed over here and stay erased unless an area filler writes them.
  for (const auto& a : layout.areas) {
    if (a.kind == AreaKind::FirmwareVolume) {
      VolumeSpec spec;
      spec.size = a.size;
      spec.name = a.volumeName;
      VolumeBuilder volume(spec);
      FfsFile identity;
      identity.name = DefaultIdentityFileName(a.name);
      identity.type = 0x02;  // freeform
      const std::uint8_t variantByte = static_cast<std::uint8_t>(layout.variant);
      identity.body = JoinSections({UserInterfaceSection(Widen(a.name)),
                                    RawSection(std::span<const std::uint8_t>(&variantByte, 1))});
      volume.AddFile(std::move(identity));
      // Set before the volume fillers run, so the builder already knows the top file's name when
      // it checks further files for duplicates.
      if (a.name == area::kFvBoot) volume.SetTopFile(DefaultVolumeTopFile());
      VolumeContext ctx{layout, a, options, volume};
      for (const auto& f : fillers.volumeFillers()) {
        if (f.volume == a.name) f.filler(ctx);
      }
      place(layout.OffsetOf(a.base), volume.Build());
    } else if (a.kind == AreaKind::NvStorage) {
      place(layout.OffsetOf(a.base), BuildNvStorage(a, layout.Get(area::kNvVariableStore)));
    }
  }

  // The Content fillers finish before the first Final one starts, so a Final filler can compute
  // over the bytes the others wrote.
  for (FillStage stage : {FillStage::Content, FillStage::Final}) {
    for (const auto& f : fillers.areaFillers()) {
      if (f.stage != stage) continue;
      const auto& a = layout.Get(f.area);
      FillContext ctx{layout, a, options, image.At(a.base, a.size), image};
      f.filler(ctx);
    }
  }
  return std::move(image.bytes());
}

// Builds the image on first use and returns the same object afterwards. The lock is held during
// the build, so parallel callers wait instead of building twice. References stay valid when other
// variants are added, because std::map doesn't move its elements. If the build throws, nothing is
// stored and the next call tries again.
const Bytes& DefaultBoardImage(int variant) {
  static std::mutex mutex;
  static std::map<int, Bytes> images;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = images.find(variant);
  if (it == images.end()) it = images.emplace(variant, BuildBoardImage(BuildOptions{.variant = variant, .versionText = {}})).first;
  return it->second;
}

Bytes BuildBoardImage(const BuildOptions& options, const FillerRegistry& fillers) {
  BoardLayout layout = BoardLayoutFor(options.variant);
  return BuildImage(layout, options, fillers);
}

// Writes the regions and then each volume as separate files, and returns their paths in that
// order. Empty regions produce no file, and existing files are overwritten. After an exception the
// files already written stay in the directory.
std::vector<std::filesystem::path> WriteImageParts(const BoardLayout& layout, std::span<const std::uint8_t> image,
                                                   const std::filesystem::path& directory) {
  if (image.size() != layout.partSize) throw ImageBuildError("image size differs from the part size");
  std::filesystem::create_directories(directory);
  std::vector<std::filesystem::path> written;
  auto write = [&](const std::string& name, std::uint32_t offset, std::uint32_t size) {
    if (size == 0) return;
    auto path = directory / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data() + offset), size);
    if (!out) throw ImageBuildError("cannot write " + path.string());
    written.push_back(path);
  };
  const auto& d = layout.descriptor;
  write("descriptor.bin", d.descriptor.offset, d.descriptor.size);
  write("pdr.bin", d.pdr.offset, d.pdr.size);
  write("gbe.bin", d.gbe.offset, d.gbe.size);
  write("me.bin", d.me.offset, d.me.size);
  write("bios.bin", d.bios.offset, d.bios.size);
  for (const auto& a : layout.areas) {
    // The volumes are also contained in bios.bin; plain data areas get no file of their own.
    if (a.kind != AreaKind::Data) write(a.name + ".fv", layout.OffsetOf(a.base), a.size);
  }
  return written;
}

}  // namespace imagebuilder
