// PCD database: widths, pointer buffers returned live, set callbacks and
// token enumeration, through the C++ API and the firmware table.
#include <cstring>

#include "CoreTestSupport.h"
#include "cores/PcdDatabase.h"
#include "cores/PcdPpi.h"

namespace cores::test {
namespace {

// Runs PcdDatabase mostly through the PCD_PPI function table that firmware code would call, with a
// few checks on the database itself. Each test starts from the same set of tokens, some in the
// plain dynamic space and some in two spaces named by GUID. The set callback is a plain function
// without a context argument, so it reports through this global log, which SetUp clears.
std::vector<std::string> gLog;

struct PcdTest : ::testing::Test {
  PcdDatabase db;
  PCD_PPI table{};
  EFI_GUID space = MakeGuid(10);
  EFI_GUID space2 = MakeGuid(11);
  void SetUp() override {
    gLog.clear();
    // A pointer row also gives its initial bytes and its capacity: token 6 starts with 3 bytes in
    // a buffer of 8. Token 0x20 is listed before 0x10, so the enumeration test cannot pass on load
    // order.
    db.Load({
        {kDynamicTokenSpace, 1, PcdType::Uint8, 0x12},
        {kDynamicTokenSpace, 2, PcdType::Uint16, 0x1234},
        {kDynamicTokenSpace, 3, PcdType::Uint32, 0x12345678},
        {kDynamicTokenSpace, 4, PcdType::Uint64, 0x1122334455667788ull},
        {kDynamicTokenSpace, 5, PcdType::Bool, 1},
        {kDynamicTokenSpace, 6, PcdType::Pointer, 0, {'a', 'b', 0}, 8},
        {space, 0x20, PcdType::Uint32, 7},
        {space, 0x10, PcdType::Pointer, 0, {1, 2}, 4},
        {space2, 1, PcdType::Uint8, 1},
    });
    // The table's functions take no database argument, so this call is also what ties them to db.
    FillPcdInterface(&table, &db);
  }
};

TEST_F(PcdTest, EveryWidthReadsAndWritesThroughTheTable) {
  EXPECT_EQ(table.Get8(1), 0x12);
  EXPECT_EQ(table.Get16(2), 0x1234);
  EXPECT_EQ(table.Get32(3), 0x12345678u);
  EXPECT_EQ(table.Get64(4), 0x1122334455667788ull);
  EXPECT_EQ(table.GetBool(5), TRUE);
  EXPECT_EQ(table.GetSize(3), 4u);
  // For a pointer token the size is that of the current value, 3 bytes, not the capacity of 8.
  EXPECT_EQ(table.GetSize(6), 3u);
  EXPECT_EQ(table.Get32Ex(&space, 0x20), 7u);
  EXPECT_EQ(table.Set8(1, 0xAB), EFI_SUCCESS);
  EXPECT_EQ(table.Get8(1), 0xAB);
  EXPECT_EQ(table.Set64Ex(&space, 0x20, 9), EFI_INVALID_PARAMETER);  // wrong width
  EXPECT_EQ(table.Set32Ex(&space, 0x20, 9), EFI_SUCCESS);
  EXPECT_EQ(table.Get32Ex(&space, 0x20), 9u);
  EXPECT_EQ(table.Set32(99, 1), EFI_NOT_FOUND);
  // The getters return no status, so a missing token reads as 0 and is noted in Faults instead.
  EXPECT_EQ(table.Get32(99), 0u);
  EXPECT_FALSE(db.Faults().empty());  // the read of a missing token is noted
  // A value other than 0 and 1 is stored as TRUE.
  EXPECT_EQ(table.SetBool(5, 7), EFI_SUCCESS);
  EXPECT_EQ(table.GetBool(5), TRUE);
}

TEST_F(PcdTest, PointerBuffersAreLiveAndBounded) {
  auto* p = static_cast<char*>(table.GetPtr(6));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "ab");
  // Four letters and the terminator, within the capacity of 8.
  UINTN size = 5;
  ASSERT_EQ(table.SetPtr(6, &size, const_cast<char*>("wxyz")), EFI_SUCCESS);
  EXPECT_STREQ(p, "wxyz");  // the same buffer shows the new value
  EXPECT_EQ(table.GetSize(6), 5u);
  size = 9;
  EXPECT_EQ(table.SetPtr(6, &size, const_cast<char*>("123456789")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 8u);  // the capacity comes back
  EXPECT_STREQ(p, "wxyz");
  EXPECT_EQ(table.SetPtr(6, nullptr, p), EFI_INVALID_PARAMETER);
  // Token 3 is a Uint32, and asking for its pointer gives null.
  EXPECT_EQ(table.GetPtr(3), nullptr);
}

// The GUID is null for a dynamic token. The data is read as a number only when it is 4 bytes long,
// so a shorter value is not read past its end.
VOID EFIAPI OnSet(const EFI_GUID* g, UINTN token, VOID* data, UINTN size) {
  gLog.push_back(std::string(g == nullptr ? "dynamic " : "ex ") + std::to_string(token) + " size " + std::to_string(size) +
                 " value " + std::to_string(size == 4 ? *static_cast<UINT32*>(data) : 0));
}

TEST_F(PcdTest, CallbacksFireOnSetUntilCancelled) {
  ASSERT_EQ(table.CallbackOnSet(nullptr, 3, OnSet), EFI_SUCCESS);
  ASSERT_EQ(table.CallbackOnSet(&space, 0x20, OnSet), EFI_SUCCESS);
  EXPECT_EQ(table.CallbackOnSet(nullptr, 99, OnSet), EFI_NOT_FOUND);
  table.Set32(3, 5);
  table.Set32Ex(&space, 0x20, 6);
  // Token 2 has no callback, so this set must leave no line in the log.
  table.Set16(2, 1);
  // Tokens are logged in decimal, so 0x20 appears as 32.
  EXPECT_EQ(gLog, (std::vector<std::string>{"dynamic 3 size 4 value 5", "ex 32 size 4 value 6"}));
  ASSERT_EQ(table.CancelCallback(nullptr, 3, OnSet), EFI_SUCCESS);
  EXPECT_EQ(table.CancelCallback(nullptr, 3, OnSet), EFI_INVALID_PARAMETER);
  table.Set32(3, 7);
  EXPECT_EQ(gLog.size(), 2u);
}

TEST_F(PcdTest, TokensAndSpacesEnumerateInOrder) {
  std::vector<UINTN> tokens;
  // Zero both starts the enumeration and marks its end, so it cannot be told apart from a token
  // numbered 0.
  UINTN t = 0;
  while (true) {
    ASSERT_EQ(table.GetNextToken(&space, &t), EFI_SUCCESS);
    if (t == 0) break;
    tokens.push_back(t);
  }
  EXPECT_EQ(tokens, (std::vector<UINTN>{0x10, 0x20}));
  // Lies between two tokens but is not one itself: the call continues from an existing token and
  // does not search for the next larger number.
  t = 0x15;
  EXPECT_EQ(table.GetNextToken(&space, &t), EFI_NOT_FOUND);
  std::vector<EFI_GUID> spaces;
  const EFI_GUID* g = nullptr;
  while (true) {
    ASSERT_EQ(table.GetNextTokenSpace(&g), EFI_SUCCESS);
    if (g == nullptr) break;
    spaces.push_back(*g);
    // Stops the loop if the enumeration never reaches its null end.
    ASSERT_LT(spaces.size(), 5u);
  }
  ASSERT_EQ(spaces.size(), 2u);  // the plain dynamic space is not listed
  EXPECT_TRUE(GuidEqual(spaces[0], space));
  EXPECT_TRUE(GuidEqual(spaces[1], space2));
}

}  // namespace
}  // namespace cores::test
