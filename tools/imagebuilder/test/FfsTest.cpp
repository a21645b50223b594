/*
 * Checks the encoding of firmware files, sections and volumes byte by byte, and the volume parser
 * against the builder. Files and sections are encoded alone and their header fields read at fixed
 * offsets. Volumes go through VolumeBuilder, where files are added before Build, and the bytes are
 * then given to ParseVolume. The damage tests flip a bit in a volume that was built correctly and
 * expect the parser to find it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "imagebuilder/Ffs.h"

namespace imagebuilder {
namespace {

const Guid kFileA = Guid::Parse("11111111-2222-3333-4444-555555555555");
const Guid kFileB = Guid::Parse("66666666-7777-8888-9999-AAAAAAAAAAAA");

// Sum of a file header with State and the file checksum counted as zero.
std::uint8_t HeaderSum(const Bytes& file, std::size_t headerSize) {
  // Byte 17 is the file checksum and byte 23 is State. They are cleared in a copy, so the caller's
  // file stays as encoded.
  Bytes h(file.begin(), file.begin() + headerSize);
  h[17] = 0;
  h[23] = 0;
  return Sum8(h);
}

struct FileCase {
  bool checksum;
  std::size_t bodySize;
  std::uint32_t alignment;
  // Expected attribute bits under mask 0x38: the 3-bit alignment code, already shifted into place.
  std::uint8_t alignmentBits;
};

class FfsFileEncoding : public ::testing::TestWithParam<FileCase> {};

TEST_P(FfsFileEncoding, HeaderAndDataChecksumsAndFields) {
  const FileCase& c = GetParam();
  FfsFile f;
  f.name = kFileA;
  f.type = 0x07;
  f.dataChecksum = c.checksum;
  f.dataAlignment = c.alignment;
  for (std::size_t i = 0; i < c.bodySize; ++i) f.body.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  Bytes e = EncodeFfsFile(f);
  ASSERT_EQ(e.size(), 24 + c.bodySize);
  EXPECT_EQ(GetGuid(e, 0), kFileA);
  EXPECT_EQ(e[18], 0x07);
  EXPECT_EQ(Get24(e, 20), 24 + c.bodySize);
  EXPECT_EQ(HeaderSum(e, 24), 0);
  // State holds the three bits for header construction, header valid and data valid, 0x07, stored
  // inverted because erased flash reads as ones.
  EXPECT_EQ(e[23], 0xF8) << "header and data valid, erase polarity 1";
  EXPECT_EQ(e[19] & 0x38, c.alignmentBits);
  // With a data checksum, the body and byte 17 sum to zero. Without one, byte 17 holds the fixed
  // value 0xAA and the 0x40 attribute stays clear.
  if (c.checksum) {
    EXPECT_EQ(e[19] & 0x40, 0x40);
    EXPECT_EQ((Sum8(std::span<const std::uint8_t>(e).subspan(24)) + e[17]) & 0xFF, 0);
  } else {
    EXPECT_EQ(e[19] & 0x40, 0);
    EXPECT_EQ(e[17], 0xAA);
  }
}

// The alignment code is not simply the power of two: 16 gives code 1 (0x08), 128 gives 2 (0x10),
// 4096 gives 5 (0x28) and 65536 gives 7 (0x38). The first case has an empty body.
INSTANTIATE_TEST_SUITE_P(Cases, FfsFileEncoding,
                         ::testing::Values(FileCase{true, 0, 8, 0x00}, FileCase{true, 37, 16, 0x08},
                                           FileCase{false, 100, 4096, 0x28}, FileCase{true, 1, 65536, 0x38},
                                           FileCase{false, 3, 128, 0x10}));

TEST(FfsFile, LargeBodiesUseTheExtendedHeader) {
  FfsFile f;
  f.name = kFileB;
  // 24 + 0xFFFFE8 is 0x1000000, one more than 24 bits can hold. The short size field is then zero,
  // and a 64-bit size at offset 24 extends the header to 32 bytes.
  f.body.assign(0x00FFFFE8, 0x11);  // 24 + body is just above the 24-bit limit
  Bytes e = EncodeFfsFile(f);
  ASSERT_EQ(e.size(), 32u + f.body.size());
  EXPECT_EQ(e[19] & 0x01, 0x01) << "large-file attribute";
  EXPECT_EQ(Get24(e, 20), 0u);
  EXPECT_EQ(Get64(e, 24), e.size());
  EXPECT_EQ(HeaderSum(e, 32), 0);
  Bytes small = RawSection(Bytes(16, 0));
  EXPECT_EQ(small.size(), 20u);
  // The 4-byte header brings this to 0x1000000 as well. Sections mark the long form differently:
  // the 24-bit size is all ones, and a 32-bit size follows at offset 4.
  Bytes big = EncodeSection(0x19, std::vector<std::uint8_t>(0x00FFFFFC, 0));
  EXPECT_EQ(Get24(big, 0), 0xFFFFFFu);
  EXPECT_EQ(Get32(big, 4), big.size()) << "extended section size";
}

TEST(FfsFile, RejectsUnsupportedAlignment) {
  FfsFile f;
  f.dataAlignment = 24;
  EXPECT_THROW(EncodeFfsFile(f), ImageBuildError);
}

TEST(Sections, CarryTheirSizeAndTypeAndAlignWhenJoined) {
  Bytes ui = UserInterfaceSection(u"Ab");
  // Four header bytes, then two characters and a terminator of two bytes each.
  ASSERT_EQ(ui.size(), 4u + 6u);
  EXPECT_EQ(Get24(ui, 0), 10u);
  EXPECT_EQ(ui[3], 0x15);
  EXPECT_EQ(Get16(ui, 4), u'A');
  EXPECT_EQ(Get16(ui, 8), 0) << "terminated";
  Bytes raw = RawSection(Bytes{1, 2, 3});
  EXPECT_EQ(raw[3], 0x19);
  Bytes joined = JoinSections({ui, raw});
  // The first section's 10 bytes are padded to 12 so that the second starts on a 4-byte boundary;
  // nothing is added after the last one, though its size is 7.
  ASSERT_EQ(joined.size(), 12u + raw.size());
  EXPECT_EQ(joined[10], 0) << "gap zero-filled";
  EXPECT_EQ(Get24(joined, 12), 7u) << "second section 4-byte aligned";
  Bytes ver = VersionSection(0x1234, u"1");
  EXPECT_EQ(ver[3], 0x14);
  EXPECT_EQ(Get16(ver, 4), 0x1234);
}

// Four 4 KiB blocks, small enough to check by hand. Giving the volume a name is what makes the
// builder add an extended header.
VolumeSpec SmallVolume(bool named) {
  VolumeSpec s;
  s.size = 0x4000;
  if (named) s.name = Guid::Parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
  return s;
}

TEST(Volume, HeaderChecksumBlockMapAndExtendedHeader) {
  for (bool named : {false, true}) {
    VolumeBuilder vb(SmallVolume(named));
    Bytes v = vb.Build();
    ASSERT_EQ(v.size(), 0x4000u);
    // 56 fixed bytes, one 8-byte block map run and the 8-byte zero terminator. The run at offset
    // 56 says 4 blocks of 0x1000 bytes, which is the volume size.
    EXPECT_EQ(Get16(v, 48), 72) << "one run plus terminator";
    EXPECT_EQ(Sum16(std::span<const std::uint8_t>(v).subspan(0, 72)), 0);
    EXPECT_EQ(Get32(v, 56), 4u);
    EXPECT_EQ(Get32(v, 60), 0x1000u);
    EXPECT_EQ(Get64(v, 64), 0u);
    EXPECT_TRUE(std::all_of(v.begin(), v.begin() + 16, [](auto b) { return b == 0; })) << "zero vector";
    ParsedVolume pv = ParseVolume(v);
    EXPECT_EQ(pv.fileSystem, kFfs2FileSystemGuid);
    EXPECT_EQ(pv.name.has_value(), named);
    if (named) {
      // The pad file begins at 72, where the volume header ends, and its own 24-byte header puts
      // the extended header at 96.
      EXPECT_EQ(Get16(v, 52), 96) << "extended header inside the pad file after the header";
      EXPECT_EQ(*pv.name, *SmallVolume(true).name);
    } else {
      EXPECT_EQ(Get16(v, 52), 0);
    }
  }
}

TEST(Volume, LaysFilesOutAlignedWithPadsAndErasedGaps) {
  VolumeBuilder vb(SmallVolume(true));
  FfsFile a;
  a.name = kFileA;
  // With the 24-byte header the file takes 37 bytes, so 3 bytes are left up to the next multiple
  // of 8.
  a.body = Bytes(13, 0x42);
  FfsFile b;
  b.name = kFileB;
  b.dataAlignment = 4096;
  b.body = Bytes(64, 0x17);
  vb.AddFile(a);
  vb.AddFile(b);
  Bytes v = vb.Build();
  ParsedVolume pv = ParseVolume(v);
  // The pad file that carries the extended header is not in this list, although the volume is
  // named.
  ASSERT_EQ(pv.files.size(), 3u) << "file, alignment pad, file";
  EXPECT_EQ(pv.files[0].name, kFileA);
  EXPECT_EQ(pv.files[1].type, 0xF0);
  EXPECT_EQ(pv.files[2].name, kFileB);
  for (const auto& f : pv.files) EXPECT_EQ(f.offset % 8, 0u);
  // The alignment applies to the body, so the 24-byte header lies just below the boundary and the
  // pad before it fills the distance.
  EXPECT_EQ((pv.files[2].offset + 24) % 4096, 0u) << "body on its 4 KiB boundary";
  // The 3 bytes after file A up to the next 8-byte boundary are erased.
  const std::uint32_t endA = pv.files[0].offset + pv.files[0].size;
  for (std::uint32_t i = endA; i < pv.files[1].offset; ++i) EXPECT_EQ(v[i], 0xFF);
}

TEST(Volume, TopFileEndsTheVolumeBehindAPadFile) {
  VolumeBuilder vb(SmallVolume(false));
  FfsFile top;
  top.name = kVolumeTopFileGuid;
  top.type = 0x01;
  top.body = Bytes(0x48, 0xFF);
  vb.SetTopFile(top);
  Bytes v = vb.Build();
  ParsedVolume pv = ParseVolume(v);
  ASSERT_EQ(pv.files.size(), 2u);
  EXPECT_EQ(pv.files[0].type, 0xF0);
  EXPECT_EQ(pv.files[1].name, kVolumeTopFileGuid);
  // The file is 24 + 0x48 = 0x60 bytes long, so it starts at 0x3FA0 and the pad file takes up the
  // space before it.
  EXPECT_EQ(pv.files[1].offset + pv.files[1].size, v.size());
}

TEST(Volume, DamagedExtendedHeaderPadIsFound) {
  VolumeBuilder vb(SmallVolume(true));
  Bytes v = vb.Build();
  // The pad file follows the 72-byte volume header, and its size field is at offset 20 of the file
  // header.
  v[72 + 20] ^= 0x04;  // pad file size
  EXPECT_THROW(ParseVolume(v), ImageBuildError);
}

TEST(Volume, RefusesOverflowDuplicatesAndBadSizes) {
  VolumeBuilder vb(SmallVolume(false));
  FfsFile big;
  big.name = kFileA;
  big.body = Bytes(0x4000, 0);
  // The body alone is as large as the volume. AddFile still accepts it, because the space is only
  // worked out in Build, whereas a duplicate name is refused as soon as it is added.
  vb.AddFile(big);
  EXPECT_THROW(vb.Build(), ImageBuildError);
  FfsFile dup;
  dup.name = kFileA;
  EXPECT_THROW(vb.AddFile(dup), ImageBuildError);
  VolumeSpec odd = SmallVolume(false);
  // 0x4100 is not a whole number of 0x1000-byte blocks.
  odd.size = 0x4100;
  EXPECT_THROW(VolumeBuilder(odd).Build(), ImageBuildError);
}

struct Corruption {
  const char* name;
  std::size_t offset;  // from the volume start (file A at 0x48 in an unnamed volume)
  const char* expected;
};

class VolumeCheck : public ::testing::TestWithParam<Corruption> {};

TEST_P(VolumeCheck, FindsTheFault) {
  VolumeBuilder vb(SmallVolume(false));
  FfsFile a;
  a.name = kFileA;
  a.body = Bytes(16, 0x42);
  vb.AddFile(a);
  Bytes v = vb.Build();
  // Proves that the volume is sound first, so that the flipped bit is the only reason for the
  // error below.
  ASSERT_NO_THROW(ParseVolume(v));
  v[GetParam().offset] ^= 0x01;
  try {
    ParseVolume(v);
    FAIL() << "corruption not found: " << GetParam().name;
  } catch (const ImageBuildError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().expected), std::string::npos) << e.what();
  }
}

// File A takes 0x48 to 0x6F, so offset 0x1000 lies in the erased space behind it. The block map is
// covered by the volume header checksum, so damage there gives the same message as in the header.
INSTANTIATE_TEST_SUITE_P(Faults, VolumeCheck,
                         ::testing::Values(Corruption{"volume header", 44, "header checksum"},
                                           Corruption{"file header", 0x48 + 18, "header checksum of file"},
                                           Corruption{"file data", 0x48 + 24 + 5, "data checksum"},
                                           Corruption{"free space", 0x1000, "non-erased"},
                                           Corruption{"block map", 56, "header checksum"}),
                         [](const auto& info) {
                           // Test names may not contain spaces, so they become underscores: "free
                           // space" runs as free_space.
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

}  // namespace
}  // namespace imagebuilder
