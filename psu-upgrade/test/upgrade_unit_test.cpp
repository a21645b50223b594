// PEC, frames, argument and image-file checks of the upgrade tool.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "psu_mcu_sim.h"
#include "voltreflash.h"

namespace {

// The nine ASCII digits are the customary input for CRC check values. 0xF4 is the result for
// polynomial 0x07 with a start value of 0, no bit reflection and no final XOR.
TEST(Pec, Crc8CheckValue)
{
  const char *text = "123456789";
  EXPECT_EQ(crc8(0, reinterpret_cast<const uint8_t *>(text), 9), 0xF4);
}

// Entry i of a byte-wise CRC table is the CRC of the single byte i from a start value of 0, so 256
// one-byte messages cover the whole table.
TEST(Pec, TableAgreesWithTheBitwiseCrc)
{
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(crc8table[i], PsuMcuSim::pec({static_cast<uint8_t>(i)})) << i;
  }
}

TEST(Pec, WorkedFrames)
{
  struct Case {
    uint8_t command;
    uint8_t data;
    uint8_t pec;
  };
  // A CRC with a zero start value is linear, so the expected values can be checked against each
  // other: 0x7B ^ 0x7C = 0x07 is the CRC of 0x01, and 0x9B ^ 0x7C = 0xE7 is the CRC of 0x21.
  for (Case c : {Case{0xFA, 0x21, 0x9B}, Case{0xFA, 0x01, 0x7B}, Case{0xFA, 0x00, 0x7C}}) {
    const uint8_t bytes[2] = {c.command, c.data};
    EXPECT_EQ(get_pec(PSU_SMBUS_ADDRESS, bytes, 2), c.pec) << int(c.data);
  }
}

TEST(Frame, BlockCarriesBigEndianOffsetDataAndPec)
{
  std::vector<uint8_t> image(0x1020);
  for (size_t i = 0; i < image.size(); ++i) {
    // The factor 7 makes neighbouring blocks differ, so data taken from the block next door fails
    // the comparison.
    image[i] = static_cast<uint8_t>(i * 7);
  }
  struct Case {
    int block;
    uint8_t offset[4];
  };
  // Block 0x101 starts at 0x101 * 16 = 0x1010, which needs two offset bytes and so shows their
  // order. It is also the last whole block of the 0x1020-byte image.
  for (const Case &c : {Case{0, {0, 0, 0, 0}}, Case{1, {0, 0, 0, 0x10}}, Case{0x101, {0, 0, 0x10, 0x10}}}) {
    uint8_t frame[PSU_BLOCK_FRAME_SIZE];
    build_block_frame(image.data(), c.block, frame);
    EXPECT_EQ(0, memcmp(frame, c.offset, 4)) << c.block;
    EXPECT_EQ(0, memcmp(frame + 4, image.data() + c.block * 16, 16)) << c.block;
    // The PEC covers 22 bytes: address 0xB0, command 0xFB, 4 offset bytes and 16 data bytes. The
    // first two are not in the frame, whose own PEC sits at index 20.
    std::vector<uint8_t> covered(22);
    covered[0] = 0xB0;
    covered[1] = 0xFB;
    std::copy(frame, frame + 20, covered.begin() + 2);
    EXPECT_EQ(frame[20], PsuMcuSim::pec(covered)) << c.block;
  }
}

TEST(Channel, McuNumbers)
{
  struct Case {
    int mcu;
    int result;
    int channel;
  };
  for (Case c : {Case{0, 0, 0x21}, Case{1, 0, 0x01}, Case{2, 1, -1}, Case{-1, 1, -1}}) {
    // The start value -1 is also the expected value of the refused cases, so a refusal must leave
    // the output untouched.
    int channel = -1;
    EXPECT_EQ(convert_mcu_to_channel(c.mcu, &channel), c.result) << c.mcu;
    EXPECT_EQ(channel, c.channel) << c.mcu;
  }
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(convert_mcu_to_channel(0, nullptr), 1);
  // rfind with position 0 tests only the start of the text; what follows the equals sign is left
  // open.
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("Invalid address of channel = ", 0), 0u);
}

TEST(Arguments, NumbersMustBeWholeDecimalIntegersInRange)
{
  struct Case {
    const char *text;
    int result;
    long value;
  };
  // Both limits are inclusive. Leading white space is accepted and trailing white space is not,
  // and the twenty-digit number does not fit a 64-bit long.
  for (Case c : {Case{"0", 0, 0}, Case{"255", 0, 255}, Case{"12", 0, 12}, Case{"256", 1, 0}, Case{"-1", 1, 0},
                 Case{"", 1, 0}, Case{"abc", 1, 0}, Case{"1x", 1, 0}, Case{" 1", 0, 1}, Case{"1 ", 1, 0},
                 Case{"99999999999999999999", 1, 0}}) {
    long value = 0;
    EXPECT_EQ(parse_cli_number(c.text, 0, 255, &value), c.result) << '"' << c.text << '"';
    if (c.result == 0) {
      EXPECT_EQ(value, c.value);
    }
  }
}

class FwFileTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    char pattern[] = "/tmp/psu-fw-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override
  {
    std::string command = "rm -rf " + dir_;
    EXPECT_EQ(system(command.c_str()), 0);
  }
  // Byte i of the file is i modulo 256, which the reading test checks again. The size is part of
  // the name, so files of different sizes do not collide.
  std::string write(size_t size)
  {
    std::string path = dir_ + "/fw" + std::to_string(size);
    FILE *file = fopen(path.c_str(), "wb");
    for (size_t i = 0; i < size; ++i) {
      fputc(static_cast<int>(i & 0xFF), file);
    }
    fclose(file);
    return path;
  }
  std::string dir_;
};

TEST_F(FwFileTest, WholeBlocksOnly)
{
  struct Case {
    size_t size;
    int result;
    const char *message;
  };
  // The limit itself is accepted and one block more is refused: 131072 + 16 = 131088.
  for (Case c : {Case{16, 0, ""}, Case{48, 0, ""}, Case{4096, 0, ""}, Case{0, 1, "is empty"},
                 Case{15, 1, "FW file size 15 is not a multiple of 16 bytes"},
                 Case{40, 1, "FW file size 40 is not a multiple of 16 bytes"},
                 Case{PSU_IMAGE_MAX_SIZE, 0, ""},
                 Case{PSU_IMAGE_MAX_SIZE + 16, 1, "is 131088 bytes: more than the 131072 bytes the PSU holds"}}) {
    std::string path = write(c.size);
    char *buffer = nullptr;
    int size = -1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(read_fw_file(path.c_str(), &buffer, &size), c.result) << c.size;
    std::string out = ::testing::internal::GetCapturedStdout();
    if (c.result == 0) {
      ASSERT_NE(buffer, nullptr);
      EXPECT_EQ(size, static_cast<int>(c.size));
      for (size_t i = 0; i < c.size; ++i) {
        // The cast matters where char is signed: byte 0x80 would otherwise compare as -128 instead
        // of 128.
        ASSERT_EQ(static_cast<uint8_t>(buffer[i]), i & 0xFF);
      }
      free(buffer);
    } else {
      EXPECT_EQ(buffer, nullptr);
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
  }
  char *buffer = nullptr;
  int size = 0;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(read_fw_file((dir_ + "/missing").c_str(), &buffer, &size), 1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Cannot open FW file"), std::string::npos);
}

TEST(Upgrade, NullImageIsRefused)
{
  i2c_dev_info_t dev;
  memset(&dev, 0, sizeof(dev));
  ::testing::internal::CaptureStdout();
  EXPECT_NE(voltreflash(&dev, nullptr, 16, 0x21), 0);
  // The whole output is compared, so a message from any later step would fail the test too.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nInvalid params");
}

// An image larger than the PSU holds is refused before the PSU is asked
// anything (no version read, no ISP entry: the device record is empty).
TEST(Upgrade, ImageLargerThanThePsuHoldsIsRefusedBeforeTheUpgrade)
{
  i2c_dev_info_t dev;
  memset(&dev, 0, sizeof(dev));
  std::vector<uint8_t> image(PSU_IMAGE_MAX_SIZE + 16, 0x5A);
  ::testing::internal::CaptureStdout();
  EXPECT_NE(voltreflash(&dev, image.data(), static_cast<int>(image.size()), 0x21), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nImage of 131088 bytes is larger than the 131072 bytes the PSU holds");
}

}  // namespace
