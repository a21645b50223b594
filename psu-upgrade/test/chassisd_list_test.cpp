// Command-list encoding of the chassis FPGA's I2C engine: transfers and their entries.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drv_pcie.h"
#include "drv_pcie_chassisd.h"

namespace {

using Entries = std::vector<std::pair<UI32_T, UI32_T>>;  // data, command

// Copies only the count entries in use, so whatever lies behind them in the list cannot affect a
// comparison.
Entries entries_of(const chassisd_list_t &list)
{
  Entries out;
  for (unsigned i = 0; i < list.count; ++i) {
    out.emplace_back(list.entry[i].data, list.entry[i].command);
  }
  return out;
}

// These command words close a list: each successful case below ends with kStop and then kEnd, both
// with data 0.
constexpr UI32_T kStop = 0x8E000000u;
constexpr UI32_T kEnd = 0x8F000000u;
// This command opens each list, with the segment number as its data. It is present even in refused
// cases, because the builders add it before they reject the transfer.
constexpr UI32_T kSeg = 0x84400000u;

// Selects which chassisd_build function the test calls.
enum class Kind { Read, Write, WriteDelay, MultiRead, EepromWrite };

// One call of a builder and the list it should leave. A refused case expects only the segment
// entry, so the test also proves that no half-built transfer follows it.
struct ListCase {
  const char *name;
  Kind kind;
  UI32_T addr, segment, offset, oper, length;
  // An empty vector is passed to the builder as a null pointer.
  std::vector<UI8_T> buffer;
  // Used by WriteDelay cases only.
  UI32_T dly;
  BOOLEAN_T ok;
  Entries expected;
  // Position of the entry that carries the transfer itself: 1 after the segment entry, 2 when a
  // delay entry stands between them. It is compared only when the builder succeeds.
  unsigned op_index;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

class ListTest : public ::testing::TestWithParam<ListCase> {};

// In a transfer's command word the top byte is the opcode, followed by the length for block
// writes, the address and the offset. 0x851558FB is thus a block write of 0x15 = 21 bytes to
// address 0x58, offset 0xFB.
TEST_P(ListTest, BuildsTheEntries)
{
  const ListCase &c = GetParam();
  chassisd_list_t list;
  const UI8_T *buffer = c.buffer.empty() ? nullptr : c.buffer.data();
  BOOLEAN_T ok = FALSE;
  switch (c.kind) {
    case Kind::Read:
      ok = chassisd_build_read(&list, c.addr, c.segment, c.offset, c.oper, c.length);
      break;
    case Kind::Write:
      ok = chassisd_build_write(&list, c.addr, c.segment, c.offset, c.oper, c.length, buffer);
      break;
    case Kind::WriteDelay:
      ok = chassisd_build_write_delay(&list, c.addr, c.segment, c.offset, c.oper, c.length, buffer, c.dly);
      break;
    case Kind::MultiRead:
      ok = chassisd_build_multi_read(&list, c.addr, c.segment, c.offset, c.oper, c.length);
      break;
    case Kind::EepromWrite:
      // This builder takes no offset argument; the first byte of the buffer goes into the offset
      // place instead, 0xC0 in the cases below.
      ok = chassisd_build_eeprom_write(&list, c.addr, c.segment, c.oper, c.length, buffer);
      break;
  }
  EXPECT_EQ(ok, c.ok);
  // Compared for refusals too, unlike op_index.
  EXPECT_EQ(entries_of(list), c.expected);
  if (ok == TRUE) {
    EXPECT_EQ(list.op_index, c.op_index);
  }
}

// The offset 0x10 is that of block 1, so this is the frame layout the flashing code sends for the
// second 16 bytes of an image.
std::vector<UI8_T> psu_block_frame()
{
  // 00 00 00 10, 16 image bytes 0xA0..0xAF, PEC 0x5C
  std::vector<UI8_T> frame = {0x00, 0x00, 0x00, 0x10};
  for (UI8_T b = 0xA0; b <= 0xAF; ++b) {
    frame.push_back(b);
  }
  frame.push_back(0x5C);
  return frame;
}

// Data travels two bytes to an entry, low byte first. Bytes 0 and 1 share the entry of the command
// word, and continuation entries have command 0. The 21 bytes need 11 entries, and the segment,
// delay, stop and end entries bring the list to 15.
Entries psu_block_entries()
{
  Entries e = {{3, kSeg}, {0, 0x86000000u}, {0x0000, 0x851558FBu}};
  // bytes 2-19 in pairs, byte 20 alone
  e.push_back({0x1000, 0});
  // Eight pairs, from 0xA1A0 to 0xAFAE.
  for (UI32_T b = 0xA0; b <= 0xAE; b += 2) {
    e.push_back({b | ((b + 1) << 8), 0});
  }
  e.push_back({0x5C, 0});
  e.push_back({0, kStop});
  e.push_back({0, kEnd});
  return e;
}

// A multi-byte read splits its length: the low six bits go to bits 16 to 21, the next three to
// bits 28 to 30. So 510 = 0x1FE gives 0x3E and 7, which turns 0x88 into 0xF8; 512 no longer fits.
// An EEPROM write adds 8 to the length: 3 gives 0x0B, and 248 would give 256, too much for the
// eight-bit field. Segment 300 keeps its low eight bits, 44.
INSTANTIATE_TEST_SUITE_P(
    Transfers, ListTest,
    ::testing::Values(
        ListCase{"ReadByte", Kind::Read, 0x58, 3, 0xFC, I2C_OP_READ_BYTE, 1, {}, 0, TRUE,
                 {{3, kSeg}, {0, 0x880058FCu}, {0, kStop}, {0, kEnd}}, 1},
        ListCase{"ReadWord", Kind::Read, 0x58, 3, 0xD1, I2C_OP_READ_WORD, 2, {}, 0, TRUE,
                 {{3, kSeg}, {0, 0x890058D1u}, {0, kStop}, {0, kEnd}}, 1},
        ListCase{"ReceiveByte", Kind::Read, 0x50, 0, 0x00, I2C_OP_RECEIVE_BYTE, 1, {}, 0, TRUE,
                 {{0, kSeg}, {0, 0x8A005000u}, {0, kStop}, {0, kEnd}}, 1},
        ListCase{"SegmentLowEightBits", Kind::Read, 0x58, 300, 0xFC, I2C_OP_READ_BYTE, 1, {}, 0, TRUE,
                 {{44, kSeg}, {0, 0x880058FCu}, {0, kStop}, {0, kEnd}}, 1},
        ListCase{"ReceiveByteOfTwoRefused", Kind::Read, 0x50, 0, 0, I2C_OP_RECEIVE_BYTE, 2, {}, 0, FALSE,
                 {{0, kSeg}}, 0},
        ListCase{"ReadWordOfOneRefused", Kind::Read, 0x50, 0, 0, I2C_OP_READ_WORD, 1, {}, 0, FALSE, {{0, kSeg}}, 0},
        ListCase{"ReadWithWriteOpcodeRefused", Kind::Read, 0x50, 1, 0, I2C_OP_WRITE_BYTE, 1, {}, 0, FALSE,
                 {{1, kSeg}}, 0},
        ListCase{"WriteByte", Kind::Write, 0x50, 2, 0x10, I2C_OP_WRITE_BYTE, 1, {0xAB}, 0, TRUE,
                 {{2, kSeg}, {0xAB, 0x81005010u}, {0, kStop}, {0, kEnd}}, 1},
        ListCase{"WriteWordFirstByteLow", Kind::Write, 0x50, 2, 0x10, I2C_OP_WRITE_WORD, 2, {0xAB, 0xCD}, 0, TRUE,
                 {{2, kSeg}, {0xCDAB, 0x82005010u}, {0, kStop}, {0, kEnd}}, 1},
        ListCase{"WriteWordOfOneRefused", Kind::Write, 0x50, 2, 0x10, I2C_OP_WRITE_WORD, 1, {0xAB, 0xCD}, 0, FALSE,
                 {{2, kSeg}}, 0},
        ListCase{"PlainWriteBlockCarriesItsData", Kind::Write, 0x50, 2, 0x10, I2C_OP_BLOCK_WRITE, 3, {1, 2, 3}, 0,
                 TRUE, {{2, kSeg}, {0x0201, 0x85035010u}, {0x03, 0}, {0, kStop}, {0, kEnd}}, 1},
        ListCase{"PlainWriteQuickRefused", Kind::Write, 0x50, 2, 0x10, I2C_OP_WRITE_QUICK, 0, {0}, 0, FALSE,
                 {{2, kSeg}}, 0},
        ListCase{"DelayQuick", Kind::WriteDelay, 0x50, 1, 0x22, I2C_OP_WRITE_QUICK, 0, {0}, 500, TRUE,
                 {{1, kSeg}, {500, 0x86000000u}, {0, 0x80005022u}, {0, kStop}, {0, kEnd}}, 2},
        ListCase{"DelayByteInMilliseconds", Kind::WriteDelay, 0x50, 1, 0x22, I2C_OP_WRITE_BYTE, 1, {0x7E}, 2500,
                 TRUE, {{1, kSeg}, {0x10002, 0x86000000u}, {0x7E, 0x81005022u}, {0, kStop}, {0, kEnd}}, 2},
        ListCase{"DelayWord", Kind::WriteDelay, 0x50, 1, 0x22, I2C_OP_WRITE_WORD, 2, {0x01, 0x02}, 0, TRUE,
                 {{1, kSeg}, {0, 0x86000000u}, {0x0201, 0x82005022u}, {0, kStop}, {0, kEnd}}, 2},
        ListCase{"BlockOfTwo", Kind::WriteDelay, 0x58, 3, 0xFA, I2C_OP_BLOCK_WRITE, 2, {0x21, 0x9B}, 0, TRUE,
                 {{3, kSeg}, {0, 0x86000000u}, {0x9B21, 0x850258FAu}, {0, kStop}, {0, kEnd}}, 2},
        ListCase{"BlockOfThreeLastByteAlone", Kind::WriteDelay, 0x58, 3, 0xFA, I2C_OP_BLOCK_WRITE, 3,
                 {0x11, 0x22, 0x33}, 0, TRUE,
                 {{3, kSeg}, {0, 0x86000000u}, {0x2211, 0x850358FAu}, {0x33, 0}, {0, kStop}, {0, kEnd}}, 2},
        ListCase{"BlockOfOne", Kind::WriteDelay, 0x58, 3, 0xFA, I2C_OP_BLOCK_WRITE, 1, {0x44}, 0, TRUE,
                 {{3, kSeg}, {0, 0x86000000u}, {0x44, 0x850158FAu}, {0, kStop}, {0, kEnd}}, 2},
        ListCase{"PsuImageBlockFrame", Kind::WriteDelay, 0x58, 3, 0xFB, I2C_OP_BLOCK_WRITE, 21, psu_block_frame(), 0,
                 TRUE, psu_block_entries(), 2},
        ListCase{"BlockOfZeroRefused", Kind::WriteDelay, 0x58, 3, 0xFB, I2C_OP_BLOCK_WRITE, 0, {0}, 0, FALSE,
                 {{3, kSeg}}, 0},
        ListCase{"DelayReadOpcodeRefused", Kind::WriteDelay, 0x58, 3, 0xFB, I2C_OP_READ_BYTE, 1, {0}, 0, FALSE,
                 {{3, kSeg}}, 0},
        ListCase{"MultiRead64SplitsLength", Kind::MultiRead, 0x50, 4, 0x00, I2C_OP_READ_BYTE, 64, {}, 0, TRUE,
                 {{4, kSeg}, {0, 0x98005000u}, {0, kStop}, {0, kEnd}}, 1},
        ListCase{"MultiRead510", Kind::MultiRead, 0x50, 4, 0x08, I2C_OP_READ_BYTE, 510, {}, 0, TRUE,
                 {{4, kSeg}, {0, 0xF83E5008u}, {0, kStop}, {0, kEnd}}, 1},
        ListCase{"MultiRead6", Kind::MultiRead, 0x50, 4, 0x08, I2C_OP_READ_BYTE, 6, {}, 0, TRUE,
                 {{4, kSeg}, {0, 0x88065008u}, {0, kStop}, {0, kEnd}}, 1},
        ListCase{"MultiReadOddRefused", Kind::MultiRead, 0x50, 4, 0, I2C_OP_READ_BYTE, 5, {}, 0, FALSE, {{4, kSeg}},
                 0},
        ListCase{"MultiRead512Refused", Kind::MultiRead, 0x50, 4, 0, I2C_OP_READ_BYTE, 512, {}, 0, FALSE,
                 {{4, kSeg}}, 0},
        ListCase{"EepromWriteHeaderAndData", Kind::EepromWrite, 0x50, 6, 0, I2C_OP_BLOCK_WRITE, 3,
                 {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 0xD0, 0xD1}, 0, TRUE,
                 {{6, kSeg}, {0x0201, 0x850B50C0u}, {0x0403, 0}, {0x0605, 0}, {0x0807, 0}, {0xD1D0, 0}, {0, kStop},
                  {0, kEnd}},
                 1},
        ListCase{"EepromWriteOddTail", Kind::EepromWrite, 0x50, 6, 0, I2C_OP_BLOCK_WRITE, 2,
                 {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 0xD0}, 0, TRUE,
                 {{6, kSeg}, {0x0201, 0x850A50C0u}, {0x0403, 0}, {0x0605, 0}, {0x0807, 0}, {0xD0, 0}, {0, kStop},
                  {0, kEnd}},
                 1},
        ListCase{"EepromWriteLengthFieldOverflowRefused", Kind::EepromWrite, 0x50, 6, 0, I2C_OP_BLOCK_WRITE, 248,
                 std::vector<UI8_T>(300, 0), 0, FALSE, {{6, kSeg}}, 0},
        ListCase{"EepromWriteNeedsBlockOpcode", Kind::EepromWrite, 0x50, 6, 0, I2C_OP_WRITE_BYTE, 2,
                 std::vector<UI8_T>(12, 0), 0, FALSE, {{6, kSeg}}, 0}),
    [](const ::testing::TestParamInfo<ListCase> &info) { return std::string(info.param.name); });

// Bit 16 marks milliseconds. 1001 becomes 1 ms because the division drops the rest, and 65535000
// gives 65535, the largest count the low 16 bits hold.
TEST(DelayWord, MicrosecondsUpToOneThousandThenMilliseconds)
{
  struct Case {
    UI32_T dly;
    UI32_T word;
  };
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{999, 999}, Case{1000, 1000}, Case{1001, 0x10001},
                 Case{2500, 0x10002}, Case{65535000, 0x1FFFF}}) {
    EXPECT_EQ(chassisd_delay_word(c.dly), c.word) << c.dly;
  }
}

// White space after the number is allowed, but a line that is only partly hexadecimal, such as
// fb80zz00, must be refused rather than cut to its valid start.
TEST(LspciBase, ParsesOnlyAHexNumberLine)
{
  struct Case {
    const char *line;
    BOOLEAN_T ok;
    UI32_T base;
  };
  for (Case c : {Case{"fb800000\n", TRUE, 0xFB800000u}, Case{"FB800000", TRUE, 0xFB800000u},
                 Case{"df000000 \n", TRUE, 0xDF000000u}, Case{"", FALSE, 0}, Case{"\n", FALSE, 0},
                 Case{"zz\n", FALSE, 0}, Case{"fb80zz00\n", FALSE, 0}}) {
    UI32_T base = 0;
    EXPECT_EQ(chassisd_parse_lspci_base(c.line, &base), c.ok) << '"' << c.line << '"';
    // base has a defined expectation only after a successful parse.
    if (c.ok == TRUE) {
      EXPECT_EQ(base, c.base);
    }
  }
}

// The bus is shifted by 20, the device by 15 and the function by 12, with the register in the low
// 12 bits. Bus 0x0B, register 0x10 gives 0xB00010, and the largest value of each field fills all
// 28 bits.
TEST(ConfigOffset, BusDeviceFunctionRegister)
{
  EXPECT_EQ(DRV_PCIE_Cfg_Offset(0x0B, 0, 0, 0x10), 0xB00010u);
  EXPECT_EQ(DRV_PCIE_Cfg_Offset(7, 0, 0, 0x13), 0x700013u);
  EXPECT_EQ(DRV_PCIE_Cfg_Offset(0xFF, 31, 7, 0xFFF), 0xFFFFFFFu);
}

// Needs a process in which the driver has not been initialised yet. Reads then give all ones, as
// PCI does for an absent device, and transfers return FALSE.
TEST(Unmapped, AccessorsAndTransfersRefuseBeforeInitialisation)
{
  EXPECT_EQ(DRV_PCIE_Reg_Read(0x10), 0xFF);
  EXPECT_EQ(DRV_PCIE_Reg_Read_Word(0x10), 0xFFFFFFFFu);
  DRV_PCIE_Reg_Write_DWord(0x10, 1);  // no crash
  UI8_T buffer[2] = {0x11, 0x22};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_Read(0x58, 3, 0xFC, I2C_OP_READ_BYTE, 1, buffer, 0), FALSE);
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_Write(0x58, 3, 0xFC, I2C_OP_WRITE_BYTE, 1, buffer, 0), FALSE);
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_Write_delay(0x58, 3, 0xFB, I2C_OP_BLOCK_WRITE, 0, 2, buffer, 0), FALSE);
  EXPECT_EQ(DRV_PCIE_CHASSISD_Reg_Read(0x224, 0), 0xFFFFFFFFu);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\r\n error! DRV_PCIE_CHASSISD_I2C_Read!"), std::string::npos);
  EXPECT_NE(out.find("\r\n error! DRV_PCIE_CHASSISD_I2C_Write!"), std::string::npos);
  // The refused read must not have stored anything in the caller's buffer.
  EXPECT_EQ(buffer[0], 0x11);
}

}  // namespace
