// The PCH S3 dispatch block as DXE's PCH initialisation leaves it: on a
// 4 KiB page of SMRAM, the signature first, Size and NextDispatchItem at
// their offsets, the items packed after the header; a block its reader could
// not take whole is not written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PchS3DispatchWriter.h"
#include "board/board.h"

namespace {

using standin::PchS3Item;

struct BlockCase {
  std::string name;
  std::vector<PchS3Item> items;
  uint32_t size;          // expected Size (0: refused)
  std::string why;        // the refusal
};

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

std::vector<BlockCase> Cases() {
  std::vector<PchS3Item> many(170, PchS3Item{PCH_S3_ITEM_PROGRAM_IOBP, Bytes(16, 1)});  // 32 + 170 * 24 > 4072
  return {
      {"OneCodecVerb", {{PCH_S3_ITEM_SEND_CODEC_COMMAND, Bytes(8, 0x10)}}, 32 + 16, ""},
      {"EveryType",
       {{PCH_S3_ITEM_SEND_CODEC_COMMAND, Bytes(8, 1)},
        {PCH_S3_ITEM_ROOT_PORT_POWER_MANAGE, Bytes(8, 2)},
        {PCH_S3_ITEM_ROOT_PORT_ASPM, Bytes(40, 3)},
        {PCH_S3_ITEM_PROGRAM_IOBP, Bytes(16, 4)},
        {9, {}}},
       32 + 16 + 16 + 48 + 24 + 8, ""},
      {"RecordOfTheWrongSize", {{PCH_S3_ITEM_PROGRAM_IOBP, Bytes(12, 1)}}, 0, "the type takes 16"},
      {"MoreThanTheDataHobHolds", many, 0, "more than the 4072"},
  };
}

struct PchS3Block : ::testing::TestWithParam<BlockCase> {};

TEST_P(PchS3Block, WrittenInSmramAsTheReaderExpectsOrNotAtAll) {
  board::Board board;
  const auto& c = GetParam();
  const auto block = standin::WritePchS3DispatchData(board, c.items);
  if (c.size == 0) {
    EXPECT_EQ(block.address, 0u);
    EXPECT_NE(block.problem.find(c.why), std::string::npos) << block.problem;
    return;
  }
  ASSERT_TRUE(block.problem.empty()) << block.problem;
  EXPECT_EQ(block.address % 4096, 0u);
  EXPECT_TRUE(board.memory().IsInsideSmram(block.address, block.size));
  const auto* p = static_cast<const uint8_t*>(board.PhysicalToPointer(block.address, 4096));
  const EFI_GUID signature = PCH_S3_DISPATCH_DATA_GUID;
  EXPECT_EQ(std::memcmp(p, &signature, 16), 0);
  uint32_t size = 0, next = 0;
  std::memcpy(&size, p + 16, 4);
  std::memcpy(&next, p + 24, 4);
  EXPECT_EQ(size, c.size);
  EXPECT_EQ(next, block.address + 32);
  // The items back, walked as the reader walks them.
  size_t at = 32;
  for (const auto& item : c.items) {
    uint32_t type = 0;
    std::memcpy(&type, p + at, 4);
    EXPECT_EQ(type, item.type);
    EXPECT_EQ(std::vector<uint8_t>(p + at + 8, p + at + 8 + item.parameters.size()), item.parameters);
    at += 8 + PchS3ParameterSize(item.type);
  }
  EXPECT_EQ(at, size);
}

INSTANTIATE_TEST_SUITE_P(Writer, PchS3Block, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
