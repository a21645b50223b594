/*
 * Builds whole flash images for board variants 1 and 2 and checks them byte by byte, from the
 * descriptor at the bottom to the reset vector at the top. The parameterised tests share a fixture
 * that builds one image without fillers and hands out views of it by bus address or area name. The
 * later tests register fillers, build through BuildBoardImage and look for the written bytes at
 * the area's address less 0xFF000000, the address of image byte 0. The last test splits an image
 * into part files and compares them with their source ranges.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include <fstream>

#include "imagebuilder/ImageBuilder.h"

namespace imagebuilder {
namespace {

// The parameter is the board variant, 1 or 2. gtest makes a fresh fixture, and so a fresh image,
// for each test.
class BoardImage : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    layout_ = BoardLayoutFor(GetParam());
    image_ = BuildImage(layout_, BuildOptions{GetParam(), "1.00.00"});
  }
  // Takes a bus address, not an image offset: 0xFFFFFFF0 less partBase 0xFF000000 is offset
  // 0xFFFFF0. subspan does not check its range, so address and size must lie within the part. The
  // view points into image_ and lives no longer than the fixture.
  std::span<const std::uint8_t> At(std::uint32_t address, std::uint32_t size) const {
    return std::span<const std::uint8_t>(image_).subspan(address - layout_.partBase, size);
  }
  std::span<const std::uint8_t> AreaBytes(std::string_view name) const {
    const Area& a = layout_.Get(name);
    return At(a.base, a.size);
  }
  BoardLayout layout_;
  Bytes image_;
};

TEST_P(BoardImage, IsSixteenMiBWithDescriptorAndBiosRegionAtTheTop) {
  ASSERT_EQ(image_.size(), 0x1000000u);
  EXPECT_EQ(Get32(image_, 0x10), 0x0FF0A55Au);
  // Bits 16 to 23 hold the region table's address in units of 16 bytes, hence the shift by 4.
  const std::uint32_t frba = ((Get32(image_, 0x14) >> 16) & 0xFF) << 4;
  const std::uint32_t freg1 = Get32(image_, frba + 4);
  // Region registers hold base and limit as 15-bit counts of 4 KiB. A base of 0x800 gives
  // 0x800000, which is 0xFF800000 on the bus. The limit is inclusive, so 0xFFF becomes 0xFFF000 +
  // 0xFFF = 0xFFFFFF.
  EXPECT_EQ((freg1 & 0x7FFF) * 0x1000u + layout_.partBase, layout_.biosBase) << "BIOS region maps to 0xFF800000";
  EXPECT_EQ(((freg1 >> 16) & 0x7FFF) * 0x1000u + 0xFFFu, 0xFFFFFFu);
  const std::uint32_t freg2 = Get32(image_, frba + 8);
  const std::uint32_t meBase = (freg2 & 0x7FFF) * 0x1000u;
  EXPECT_EQ(std::string(image_.begin() + meBase + 0x10, image_.begin() + meBase + 0x14), "$FPT");
}

TEST_P(BoardImage, EveryVolumeParsesWithValidChecksums) {
  int volumes = 0;
  for (const auto& a : layout_.areas) {
    if (a.kind != AreaKind::FirmwareVolume) continue;
    ++volumes;
    ParsedVolume pv = ParseVolume(AreaBytes(a.name));
    EXPECT_EQ(pv.fileSystem, kFfs2FileSystemGuid) << a.name;
    ASSERT_TRUE(pv.name.has_value());
    EXPECT_EQ(*pv.name, *a.volumeName);
    ASSERT_FALSE(pv.files.empty());
    EXPECT_EQ(pv.files[0].name, DefaultIdentityFileName(a.name));
  }
  // Fails if the loop skipped the volumes. NvStorage is not one of the two, as its header carries
  // another file system GUID.
  EXPECT_EQ(volumes, 2);
}

TEST_P(BoardImage, BootVolumeEndsWithTheTopFileAndNoInterfaceTable) {
  ParsedVolume pv = ParseVolume(AreaBytes(area::kFvBoot));
  EXPECT_EQ(pv.files.back().name, kVolumeTopFileGuid);
  EXPECT_EQ(Get32(At(0xFFFFFFC0, 4), 0), 0xFFFFFFFFu) << "no firmware interface table";
  EXPECT_EQ(Get32(At(0xFFFFFFE8, 4), 0), 0xFFFFFFFFu);
  EXPECT_EQ(At(0xFFFFFFF0, 1)[0], 0xFA) << "reset vector stub";
}

TEST_P(BoardImage, NvStorageVolumeHasTheTemplateHeaderAndAnEmptyStore) {
  const Area& nv = layout_.Get(area::kNvStorage);
  auto v = AreaBytes(area::kNvStorage);
  // Header as the FVB services rebuild it from their template.
  EXPECT_TRUE(std::all_of(v.begin(), v.begin() + 16, [](auto b) { return b == 0; }));
  EXPECT_EQ(GetGuid(v, 16), kNvDataFvGuid);
  EXPECT_EQ(Get64(v, 32), nv.size);
  EXPECT_EQ(Get32(v, 40), 0x4856465Fu) << "_FVH";
  EXPECT_EQ(Get32(v, 44), 0x00040C36u);
  // 72 is 56 bytes of fixed header, one 8-byte block map entry and the 8-byte zero entry that ends
  // the map.
  EXPECT_EQ(Get16(v, 48), 72);
  // The checksum field is part of the sum, so a correct header adds up to 0 in 16 bits.
  EXPECT_EQ(Sum16(v.subspan(0, 72)), 0);
  EXPECT_EQ(Get16(v, 52), 0);
  EXPECT_EQ(v[54], 0);
  EXPECT_EQ(v[55], 2);
  EXPECT_EQ(Get32(v, 56), nv.size / 0x1000);
  EXPECT_EQ(Get32(v, 60), 0x1000u);
  EXPECT_EQ(Get64(v, 64), 0u);
  if (GetParam() == 1) {
    EXPECT_EQ(Get32(v, 56), 48u) << "48 blocks of 4 KiB";
  }
  // The variable reader finds the store behind HeaderLength.
  const std::uint16_t headerLength = Get16(At(nv.base + 0x30, 2), 0);
  auto store = At(nv.base + headerLength, 16);
  EXPECT_EQ(std::string(store.begin(), store.begin() + 4), "$VSS");
  // The variable area includes the volume header, so the store gets what is left: 0x16000 - 72 =
  // 0x15FB8 bytes.
  EXPECT_EQ(Get32(store, 4), layout_.Get(area::kNvVariableStore).size - headerLength);
  EXPECT_EQ(store[8], 0x5A);
  EXPECT_EQ(store[9], 0xFE);
  // Starts 72 + 16 = 88 bytes into the volume, behind both headers, and runs to the volume's end.
  auto rest = At(nv.base + headerLength + 16, nv.size - headerLength - 16);
  EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](auto b) { return b == 0xFF; }))
      << "no variables, erased FTW areas and factory copy";
  EXPECT_TRUE(std::all_of(AreaBytes(area::kUpdateFlag).begin(), AreaBytes(area::kUpdateFlag).end(),
                          [](auto b) { return b == 0xFF; }))
      << "no update in progress";
}

TEST_P(BoardImage, DataAreasWithoutFillerAreErased) {
  for (const auto& a : layout_.areas) {
    // Areas with a parent are left out, since their bytes can belong to the parent's content, as
    // the start of NvVariableStore does to the volume header.
    if (a.kind != AreaKind::Data || !a.parent.empty()) continue;
    auto bytes = AreaBytes(a.name);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0xFF; })) << a.name;
  }
}

TEST_P(BoardImage, IsReproducibleByteForByte) {
  Bytes again = BuildBoardImage(BuildOptions{GetParam(), "1.00.00"});
  EXPECT_TRUE(again == image_);
}

INSTANTIATE_TEST_SUITE_P(Variants, BoardImage, ::testing::Values(1, 2));

TEST(BoardImages, DifferBetweenVariants) {
  // Both builds get the same version text, so a difference can only come from the variant.
  EXPECT_FALSE(BuildBoardImage({1, ""}) == BuildBoardImage({2, ""}));
}

TEST(Fillers, WriteTheirAreasInStageOrder) {
  FillerRegistry fillers;
  std::vector<std::string> calls;
  // Registered first but Final: runs after every Content filler and sees its work.
  fillers.AddAreaFiller(
      area::kDeviceMap,
      [&](FillContext& ctx) {
        calls.push_back("map");
        // Copies the first BVDT byte, which is '$' only if the Content filler has already run. The
        // check at 0xFFDA4000 below relies on it.
        auto bvdt = ctx.image.Area(area::kBvdt);
        ctx.bytes[0] = bvdt[0];
      },
      FillStage::Final);
  fillers.AddAreaFiller(area::kBvdt, [&](FillContext& ctx) {
    calls.push_back("bvdt");
    EXPECT_EQ(ctx.options.versionText, "9.99");
    EXPECT_EQ(ctx.bytes.size(), 0x200u);
    PutAscii(ctx.bytes, 0, "$BVDT", 5);
  });
  Bytes image = BuildBoardImage({1, "9.99"}, fillers);
  EXPECT_EQ((std::vector<std::string>{"bvdt", "map"}), calls);
  EXPECT_EQ(std::string(image.begin() + (0xFFDAB000 - 0xFF000000), image.begin() + (0xFFDAB005 - 0xFF000000)), "$BVDT");
  EXPECT_EQ(image[0xFFDA4000 - 0xFF000000], '$');
}

TEST(Fillers, ReachTheVariableStoreBehindTheVolumeHeader) {
  FillerRegistry fillers;
  fillers.AddAreaFiller(area::kNvVariableStore, [](FillContext& ctx) {
    auto store = VariableStoreBytes(ctx);
    EXPECT_EQ(store.size(), 0x16000u - 72u);
    EXPECT_EQ(Get32(store, 4), store.size()) << "store size runs to the end of the variable area";
    Put16(store, kVssHeaderSize, 0x55AA);  // first variable's start id
  });
  fillers.AddAreaFiller(area::kBvdt, [](FillContext& ctx) { EXPECT_THROW(VariableStoreBytes(ctx), ImageBuildError); });
  for (int variant : {1, 2}) {
    Bytes image = BuildBoardImage({variant, ""}, fillers);
    const std::uint32_t nv = BoardLayoutFor(variant).Get(area::kNvStorage).base - 0xFF000000u;
    EXPECT_EQ(Get16(image, nv + 72 + 16), 0x55AA);
  }
}

TEST(Fillers, CanLayAnEmptyStoreIntoTheDefaultsArea) {
  FillerRegistry fillers;
  fillers.AddAreaFiller(area::kVariableDefaults, [](FillContext& ctx) { WriteEmptyVariableStore(ctx.bytes); });
  Bytes image = BuildBoardImage({2, ""}, fillers);
  const std::uint32_t at = 0xFFCFD000u - 0xFF000000u;
  EXPECT_EQ(Get32(image, at), kVssSignature);
  // The defaults area has no volume header in front, so the store spans the full 0x40000 bytes.
  EXPECT_EQ(Get32(image, at + 4), 0x40000u);
  EXPECT_EQ(image[at + 8], kVssFormatted);
  EXPECT_EQ(image[at + 9], kVssHealthy);
  EXPECT_EQ(image[at + 16], 0xFF);
  std::uint8_t tiny[8];
  EXPECT_THROW(WriteEmptyVariableStore(tiny), ImageBuildError);
}

TEST(Fillers, AddFilesToVolumes) {
  FillerRegistry fillers;
  const Guid driver = Guid::Parse("5B0F08D9-3188-4F88-8200-EA3477D3F63F");
  fillers.AddVolumeFiller(area::kFvMain, [&](VolumeContext& ctx) {
    FfsFile f;
    f.name = driver;
    f.type = 0x07;
    f.body = JoinSections({RawSection(Bytes(100, 0x5A)), UserInterfaceSection(u"Driver")});
    ctx.volume.AddFile(f);
  });
  for (int variant : {1, 2}) {
    Bytes image = BuildBoardImage({variant, ""}, fillers);
    BoardLayout layout = BoardLayoutFor(variant);
    const Area& fv = layout.Get(area::kFvMain);
    ParsedVolume pv = ParseVolume(std::span<const std::uint8_t>(image).subspan(fv.base - layout.partBase, fv.size));
    // The builder's identity file comes first, so the added driver is at index 1.
    ASSERT_EQ(pv.files.size(), 2u);
    EXPECT_EQ(pv.files[1].name, driver);
    EXPECT_EQ(pv.files[1].type, 0x07);
  }
}

TEST(Fillers, UnknownTargetsAreRefusedBeforeAnythingIsBuilt) {
  // Counts filler runs. It must still be 0 at the end, which shows that targets are checked before
  // the first filler is called.
  int ran = 0;
  FillerRegistry unknownArea;
  unknownArea.AddAreaFiller("NoSuchArea", [&](FillContext&) { ++ran; });
  EXPECT_THROW(BuildBoardImage({1, ""}, unknownArea), ImageBuildError);
  FillerRegistry notAVolume;
  notAVolume.AddVolumeFiller(area::kBvdt, [&](VolumeContext&) { ++ran; });
  EXPECT_THROW(BuildBoardImage({1, ""}, notAVolume), ImageBuildError);
  FillerRegistry variantOnly;
  variantOnly.AddAreaFiller(area::kOemActivation, [&](FillContext&) { ++ran; });
  EXPECT_THROW(BuildBoardImage({2, ""}, variantOnly), ImageBuildError) << "no activation area in variant 2";
  EXPECT_EQ(ran, 0);
  // A null callback is refused at registration, while an unknown area name is found only by the
  // build.
  EXPECT_THROW(unknownArea.AddAreaFiller(area::kBvdt, nullptr), ImageBuildError);
}

TEST(Fillers, AVolumeThatOverflowsFailsTheBuild) {
  FillerRegistry fillers;
  fillers.AddVolumeFiller(area::kFvBoot, [](VolumeContext& ctx) {
    FfsFile f;
    f.name = Guid::Parse("0FA4FF9B-8644-4C2A-A92E-989841A03655");
    // The body alone is as large as the volume, so no room is left for the headers.
    f.body = Bytes(ctx.area.size, 0);
    ctx.volume.AddFile(f);
  });
  EXPECT_THROW(BuildBoardImage({1, ""}, fillers), ImageBuildError);
}

TEST(BuildImage, RefusesAnUnsoundLayout) {
  BoardLayout layout = BoardLayoutFor(1);
  layout.areas[0].size += 0x1000;
  EXPECT_THROW(BuildImage(layout, {1, ""}), ImageBuildError);
}

TEST(ImageParts, AreWrittenWithTheirRegionsAndVolumes) {
  BoardLayout layout = BoardLayoutFor(1);
  Bytes image = BuildImage(layout, {1, ""});
  // A directory of this process's own, so parallel runs never share it.
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("imagebuilder-parts-" + std::to_string(::getpid()));
  // Clears leftovers of an earlier run that had the same process id, since a failed ASSERT skips
  // the removal at the end.
  std::filesystem::remove_all(dir);
  auto written = WriteImageParts(layout, image, dir);
  EXPECT_EQ(written.size(), 5u + 3u);
  auto read = [&](const char* name) {
    // A missing file reads as empty Bytes, which the size checks catch.
    std::ifstream in(dir / name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  Bytes descriptor = read("descriptor.bin");
  // Must come before the comparison, because an empty file would compare equal there.
  ASSERT_EQ(descriptor.size(), 0x1000u);
  EXPECT_TRUE(std::equal(descriptor.begin(), descriptor.end(), image.begin()));
  Bytes nv = read("NvStorage.fv");
  ASSERT_EQ(nv.size(), 0x30000u);
  EXPECT_TRUE(std::equal(nv.begin(), nv.end(), image.begin() + (0xFFDB0000 - 0xFF000000)));
  EXPECT_EQ(read("bios.bin").size(), 0x800000u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace imagebuilder
