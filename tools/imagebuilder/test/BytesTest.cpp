/*
 * Pins down the byte helpers: GUID text to flash order and back, the checksums, and the
 * little-endian loads and stores.
 */
#include <gtest/gtest.h>

#include "imagebuilder/Bytes.h"

namespace imagebuilder {
namespace {

TEST(Guid, ParsesToFlashByteOrderAndBack) {
  Guid g = Guid::Parse("{8C8CE578-8A3D-4F1C-9935-896185C32DD3}");
  EXPECT_EQ(g.data1, 0x8C8CE578u);
  EXPECT_EQ(g.data2, 0x8A3D);
  EXPECT_EQ(g.data3, 0x4F1C);
  auto b = g.ToBytes();
  // The first three fields are stored little-endian and the last eight bytes in text order. The
  // braces accepted on input are not written back by ToString.
  const std::uint8_t expected[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                     0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
  EXPECT_TRUE(std::equal(b.begin(), b.end(), expected));
  EXPECT_EQ(g.ToString(), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  EXPECT_EQ(GetGuid(b, 0), g);
}

TEST(Guid, RejectsMalformedText) {
  for (const char* text : {"", "8C8CE578-8A3D-4F1C-9935-896185C32DD", "8C8CE578x8A3D-4F1C-9935-896185C32DD3",
                           "8C8CE578-8A3D-4F1C-9935-896185C32DDG", "{8C8CE578-8A3D-4F1C-9935-896185C32DD3"}) {
    EXPECT_THROW(Guid::Parse(text), ImageBuildError) << text;
  }
}

TEST(Checksums, MakeTheirRangesSumToZero) {
  Bytes b = {0x12, 0x34, 0x00, 0xFE, 0x80};
  // The byte must still be zero when the checksum is taken. The others sum to 0x1C4, so it becomes
  // 0x3C and the total wraps to zero.
  b[2] = Checksum8(b);
  EXPECT_EQ(Sum8(b), 0);
  Bytes w = {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00};
  EXPECT_EQ(Sum16(w), 0x0000);  // 0x0001 + 0xFFFF wraps
  // Three bytes do not make whole 16-bit words.
  EXPECT_THROW(Sum16(Bytes{1, 2, 3}), ImageBuildError);
}

TEST(Stores, AreLittleEndian) {
  Bytes b(16, 0);
  Put64(b, 0, 0x1122334455667788ULL);
  Put24(b, 8, 0xABCDEF);
  EXPECT_EQ(b[0], 0x88);
  EXPECT_EQ(b[7], 0x11);
  EXPECT_EQ(Get64(b, 0), 0x1122334455667788ULL);
  EXPECT_EQ(Get24(b, 8), 0xABCDEFu);
  EXPECT_THROW(PutAscii(b, 0, "too long", 4), ImageBuildError);
}

}  // namespace
}  // namespace imagebuilder
