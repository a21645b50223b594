// RBU images: the CRC (against zlib), the header and "$BIS" block, the
// size trimming and the refusal of damaged or truncated images.
#include "SecureFixture.h"

#include <zlib.h>

namespace secure_test {

// Checks the RBU parser and verifier against images built by MakeRbuImage, with zlib as an
// independent source of CRC values. RbuCrc serves both sides: the fixture's builder stores its
// results in the images, and the tests compare CalculateCrc32 with it. Layouts go through
// ParseRbuHeader and VerifyRbuImage, and damaged or short images check the refusal and what is
// traced or shown. The RBU and trimmed flags are engine state left by the last parse, so they are
// read right after the call that sets them.
uint32_t RbuCrc (const uint8_t *Data, size_t Length)
{
  return ~static_cast<uint32_t> (crc32 (0, Data, static_cast<uInt> (Length)));
}

class RbuTest : public SecureTest {};

TEST_F (RbuTest, CrcTableAndCheckValue)
{
  EXPECT_EQ (ReverseBits32 (0x00000001), 0x80000000u);
  EXPECT_EQ (ReverseBits32 (0x12345678), 0x1E6A2C48u);
  BuildCrc32Table ();
  const char *Check = "123456789";
  UINT32 Crc = 0;
  ASSERT_TRUE (CalculateCrc32 (reinterpret_cast<const UINT8 *> (Check), 9, &Crc));
  // The standard CRC-32 check value of these nine digits is CBF43926h; its complement is
  // 340BC6D9h, which fixes the inversion without help from RbuCrc.
  EXPECT_EQ (Crc, 0x340BC6D9u);
  // Against zlib over a longer, uneven buffer.
  auto Data = engine_test::Pattern (100003, 7);
  ASSERT_TRUE (CalculateCrc32 (Data.data (), static_cast<UINT32> (Data.size ()), &Crc));
  EXPECT_EQ (Crc, RbuCrc (Data.data (), Data.size ()));
  // NULL data or length 0: FALSE and the result untouched.
  Crc = 0xDEADBEEF;
  EXPECT_FALSE (CalculateCrc32 (nullptr, 9, &Crc));
  EXPECT_FALSE (CalculateCrc32 (Data.data (), 0, &Crc));
  EXPECT_EQ (Crc, 0xDEADBEEFu);
}

// ExpectOffset is HeaderLength plus BisLength, for example 20h + 40h = 60h: the "$BIS" block is
// skipped as data but still falls under the BIOS CRC.
struct ParseCase {
  const char *Name;
  uint8_t HeaderLength;
  uint16_t BisLength;
  uint32_t BiosSize;         // bytes of BIOS data in the file
  uint32_t Extra;            // bytes appended after the two CRCs
  uint32_t ExpectOffset;
  uint32_t ExpectSize;
  bool ExpectTrimmed;
};

class RbuParseTest : public RbuTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P (RbuParseTest, FindsTheBiosAndVerifiesBothCrcs)
{
  const auto &C = GetParam ();
  auto Bios  = engine_test::Pattern (C.BiosSize, 3);
  auto Image = MakeRbuImage (Bios, C.HeaderLength, C.BisLength);
  Image.insert (Image.end (), C.Extra, 0xEE);
  UINT32 Offset = 1, Size = 1;
  ASSERT_TRUE (ParseRbuHeader (Image.data (), static_cast<UINT32> (Image.size ()), &Offset, &Size));
  EXPECT_EQ (Offset, C.ExpectOffset);
  EXPECT_EQ (Size, C.ExpectSize);
  EXPECT_TRUE (IsRbuImage ());
  EXPECT_EQ (IsRbuSizeTrimmed () != FALSE, C.ExpectTrimmed);
  if (C.Extra == 0) {
    EXPECT_TRUE (VerifyRbuImage (Image.data (), static_cast<UINT32> (Image.size ())));
    EXPECT_TRUE (Traced ("VerifyRbuImage (Verify OK)"));
  }
}

INSTANTIATE_TEST_SUITE_P (Layouts, RbuParseTest, ::testing::Values (
    ParseCase { "PlainHeader", 0x10, 0, 0x80000, 0, 0x10, 0x80000, false },
    ParseCase { "BisBlockInBiosCrc", 0x20, 0x40, 0x80000, 0, 0x60, 0x80000, false },
    ParseCase { "TwoBiosUnits", 0x08, 0, 0x100000, 0, 0x08, 0x100000, false },
    // 512 KiB + 100 bytes behind the CRCs: rounded down, the CRCs are read
    // right behind the first 512 KiB.
    ParseCase { "TrimmedTail", 0x10, 0, 0x80000, 100, 0x10, 0x80000, true }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// Behind the 10h header lie 80000h + 8 + 100 bytes. Taking off the CRCs leaves 80064h, which
// rounds down to 80000h, so the CRCs are read at 80010h and 80014h and neither covers the 100
// filler bytes.
TEST_F (RbuTest, TrimmedImageIsVerifiedAtTheRoundedSize)
{
  auto Image = MakeRbuImage (engine_test::Pattern (0x80000, 5), 0x10, 0);
  Image.insert (Image.end (), 100, 0xEE);
  EXPECT_TRUE (VerifyRbuImage (Image.data (), static_cast<UINT32> (Image.size ())));
  EXPECT_TRUE (IsRbuSizeTrimmed ());
}

TEST_F (RbuTest, NotAnRbuImage)
{
  std::vector<uint8_t> Image (0x1000, 0x11);
  UINT32 Offset = 7, Size = 7;
  // The flag is raised beforehand, so the FALSE below has to come from the parse.
  SetRbuImageFlag (TRUE);
  EXPECT_FALSE (ParseRbuHeader (Image.data (), 0x1000, &Offset, &Size));
  EXPECT_EQ (Offset, 0u);
  EXPECT_EQ (Size, 0x1000u);
  EXPECT_FALSE (IsRbuImage ());
  // An image without the signature passes: TRUE here means not refused, and only the trace tells
  // it from an image whose CRCs were checked.
  EXPECT_TRUE (VerifyRbuImage (Image.data (), 0x1000));
  EXPECT_TRUE (Traced ("VerifyRbuImage (Not HDR BIOS)"));
}

struct DamageCase {
  const char *Name;
  size_t At;                 // byte flipped (from the end when FromEnd)
  bool FromEnd;
  const char *Message;
};

class RbuDamageTest : public RbuTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P (RbuDamageTest, RefusesAndNamesTheCrc)
{
  const auto &C = GetParam ();
  auto Image = MakeRbuImage (engine_test::Pattern (0x80000, 9), 0x20, 0x40);
  // Counted from the end, 1 is the last byte of the image CRC and 5 the last byte of the BIOS CRC,
  // each CRC being four bytes long.
  size_t At  = C.FromEnd ? Image.size () - C.At : C.At;
  Image[At] ^= 0x01;
  EXPECT_FALSE (VerifyRbuImage (Image.data (), static_cast<UINT32> (Image.size ())));
  EXPECT_TRUE (Shows (C.Message)) << Screen ();
  EXPECT_TRUE (Traced ("VerifyRbuImage (Checksum fail)"));
}

INSTANTIATE_TEST_SUITE_P (Flips, RbuDamageTest, ::testing::Values (
    DamageCase { "BiosByte", 0x1000, false, "RBU image checksum fail!" },
    DamageCase { "HeaderByte", 0x08, false, "RBU image checksum fail!" },
    DamageCase { "ImageCrc", 1, true, "RBU image checksum fail!" },
    // The image CRC covers the BIOS CRC: a flipped BIOS CRC with a matching
    // image CRC is caught by the second check.
    DamageCase { "BiosCrcOnly", 5, true, "RBU image checksum fail!" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (RbuTest, BiosCrcMismatchWithAConsistentImageCrc)
{
  auto Image = MakeRbuImage (engine_test::Pattern (0x80000, 9), 0x20, 0x40);
  size_t End = Image.size () - 8;
  Image[End] ^= 0x01;                             // BIOS CRC wrong
  // Repairs the image CRC over all bytes before it, the bad BIOS CRC included, as MakeRbuImage
  // does; otherwise the image check would fail first and hide the BIOS check.
  Put32 (Image.data () + End + 4, RbuCrc (Image.data (), End + 4));
  EXPECT_FALSE (VerifyRbuImage (Image.data (), static_cast<UINT32> (Image.size ())));
  EXPECT_TRUE (Shows ("RBU BIOS checksum fail!"));
}

struct ShortCase {
  const char *Name;
  std::vector<uint8_t> Bytes;
};

class RbuShortTest : public RbuTest, public ::testing::WithParamInterface<ShortCase> {};

// Lengths read from the file never reach past it: the image is refused.
TEST_P (RbuShortTest, TruncatedImagesAreRefused)
{
  auto Image = GetParam ().Bytes;
  UINT32 Offset = 7, Size = 7;
  EXPECT_FALSE (ParseRbuHeader (Image.data (), static_cast<UINT32> (Image.size ()), &Offset, &Size));
  // The flag is set although the header is refused. That separates a broken RBU file, refused
  // below, from a plain image, which VerifyRbuImage lets through.
  EXPECT_TRUE (IsRbuImage ());
  EXPECT_EQ (Size, 0u);
  EXPECT_FALSE (VerifyRbuImage (Image.data (), static_cast<UINT32> (Image.size ())));
  EXPECT_TRUE (Traced ("VerifyRbuImage (Bad header)"));
}

// Tail starts at file offset 4, the header length byte. HeaderPastEnd thus claims 240 header bytes
// in a 15-byte file, NoRoomForCrcs leaves 5 bytes behind its 8-byte header where the CRCs need 8,
// and BisLengthPastEnd gives its block a length far above the 14 bytes left behind the header.
static std::vector<uint8_t> RbuBytes (std::vector<uint8_t> Tail)
{
  std::vector<uint8_t> B { '$', 'R', 'B', 'U' };
  B.insert (B.end (), Tail.begin (), Tail.end ());
  return B;
}

INSTANTIATE_TEST_SUITE_P (Files, RbuShortTest, ::testing::Values (
    ShortCase { "SignatureOnly", RbuBytes ({}) },
    ShortCase { "HeaderPastEnd", RbuBytes ({ 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }) },
    ShortCase { "NoRoomForCrcs", RbuBytes ({ 0x08, 0, 0, 0, 1, 2, 3, 4, 5 }) },
    ShortCase { "BisLengthPastEnd", RbuBytes ({ 0x08, 0, 0, 0, '$', 'B', 'I', 'S', 0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0 }) }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

}  // namespace secure_test
