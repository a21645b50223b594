// Variable store: the standard errors of each service, enumeration, storage
// limits, the runtime view and what a board reset keeps.
#include <cstring>

#include "CoreTestSupport.h"
#include "cores/VariableStore.h"

namespace cores::test {
namespace {

// Drives a small in-memory variable store through its set, get, enumerate and query services and
// compares the returned status and the stored contents. Each test starts with a fresh store, so
// records and the runtime or read-only state don't carry over. Most writes go through one helper,
// while direct lookups confirm what a call really left behind. Tests that switch the store to its
// runtime view create their boot-time variables first, since later writes follow stricter rules.
const UINT32 kNvBsRt = kVarNonVolatile | kVarBootService | kVarRuntime;
const UINT32 kBs = kVarBootService;

struct VariableTest : ::testing::Test {
  // The limits are deliberately tiny so that tests can reach them: 0x400 is the non-volatile
  // capacity reported by the query, and 0x100 bounds a single variable.
  VariableStore store{VariableStore::Limits{0x400, 0x200, 0x100}};
  EFI_GUID vendor = MakeGuid(1);
  EFI_GUID other = MakeGuid(2);
  // Empty data is passed as size 0 with a null pointer, which is how tests delete a variable or
  // append nothing. The default vendor is used unless a GUID is given.
  EFI_STATUS Set(const char16_t* name, UINT32 attrs, std::vector<uint8_t> data, const EFI_GUID* g = nullptr) {
    return store.SetVariable(name, g ? g : &vendor, attrs, data.size(), data.empty() ? nullptr : data.data());
  }
};

TEST_F(VariableTest, SetVariableErrors) {
  // This variable gives the attribute mismatch case something to conflict with, and its single
  // byte shows at the end that refused writes left it alone.
  ASSERT_EQ(Set(u"Exists", kNvBsRt, {1}), EFI_SUCCESS);
  struct Case {
    const char* name;
    const char16_t* var;
    UINT32 attrs;
    std::vector<uint8_t> data;
    EFI_STATUS status;
  };
  // Except for the delete and mismatch rows, the names are absent from the store, so the refusal
  // comes from the arguments. The 0x100 byte row equals the per-variable limit with data alone and
  // is still refused, because more than the data counts toward it.
  const std::vector<Case> cases = {
      {"empty name", u"", kNvBsRt, {1}, EFI_INVALID_PARAMETER},
      {"runtime without boot service", u"A", kVarNonVolatile | kVarRuntime, {1}, EFI_INVALID_PARAMETER},
      {"authenticated write", u"A", kNvBsRt | kVarAuthWrite, {1}, EFI_UNSUPPORTED},
      {"time-based authenticated write", u"A", kNvBsRt | kVarTimeAuthWrite, {1}, EFI_UNSUPPORTED},
      {"unknown attribute bit", u"A", kNvBsRt | 0x100, {1}, EFI_INVALID_PARAMETER},
      {"hardware error record not non-volatile", u"A", kVarBootService | kVarHwErrorRecord, {1}, EFI_INVALID_PARAMETER},
      {"delete what is not there", u"Missing", kNvBsRt, {}, EFI_NOT_FOUND},
      {"other attributes for an existing variable", u"Exists", kBs, {2}, EFI_INVALID_PARAMETER},
      {"larger than one variable may be", u"Big", kNvBsRt, std::vector<uint8_t>(0x100, 0), EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) EXPECT_EQ(Set(c.var, c.attrs, c.data), c.status) << c.name;
  // The helper replaces a null vendor and can't pass a null buffer with a nonzero size, so these
  // three calls go to the store directly.
  EXPECT_EQ(store.SetVariable(nullptr, &vendor, kNvBsRt, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.SetVariable(u"A", nullptr, kNvBsRt, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.SetVariable(u"A", &vendor, kNvBsRt, 1, nullptr), EFI_INVALID_PARAMETER);
  // None of the refused calls changed the store.
  EXPECT_EQ(store.Records().size(), 1u);
  EXPECT_EQ(store.Find(u"Exists", vendor)->data, (std::vector<uint8_t>{1}));
}

TEST_F(VariableTest, GetVariableErrorsAndSizes) {
  ASSERT_EQ(Set(u"Data", kNvBsRt, {1, 2, 3, 4}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Empty", kNvBsRt | kVarAppendWrite, {}), EFI_SUCCESS);  // appending nothing creates nothing
  EXPECT_EQ(store.Find(u"Empty", vendor), nullptr);
  UINT8 buf[8] = {};
  UINTN size = 2;
  UINT32 attrs = 0;
  // The short read changes size from 2 to the needed 4. The calls below rely on that value: with
  // room for all four bytes, the null buffer is the only thing wrong in the next one.
  EXPECT_EQ(store.GetVariable(u"Data", &vendor, &attrs, &size, buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buf[0], 0);  // nothing copied on a short buffer
  EXPECT_EQ(store.GetVariable(u"Data", &vendor, &attrs, &size, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(store.GetVariable(u"Data", &vendor, &attrs, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(attrs, kNvBsRt);
  EXPECT_EQ(buf[3], 4);
  // The same name under another vendor GUID is a different variable, so this lookup finds nothing.
  EXPECT_EQ(store.GetVariable(u"Data", &other, nullptr, &size, buf), EFI_NOT_FOUND);
  EXPECT_EQ(store.GetVariable(u"data", &vendor, nullptr, &size, buf), EFI_NOT_FOUND);  // names are case sensitive
  EXPECT_EQ(store.GetVariable(nullptr, &vendor, nullptr, &size, buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetVariable(u"Data", &vendor, nullptr, nullptr, buf), EFI_INVALID_PARAMETER);
}

TEST_F(VariableTest, UpdateAppendAndDelete) {
  ASSERT_EQ(Set(u"V", kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"V", kNvBsRt, {2, 3}), EFI_SUCCESS);
  EXPECT_EQ(store.Find(u"V", vendor)->data, (std::vector<uint8_t>{2, 3}));
  // The append bit describes the operation and isn't treated as a changed attribute, so {2, 3}
  // grows to {2, 3, 4} instead of being refused.
  ASSERT_EQ(Set(u"V", kNvBsRt | kVarAppendWrite, {4}), EFI_SUCCESS);
  EXPECT_EQ(store.Find(u"V", vendor)->data, (std::vector<uint8_t>{2, 3, 4}));
  // The data byte is ignored here, and the differing attributes don't trigger the mismatch error
  // that a normal write would get.
  ASSERT_EQ(Set(u"V", 0, {9}), EFI_SUCCESS);  // attributes 0 delete
  EXPECT_EQ(store.Find(u"V", vendor), nullptr);
  ASSERT_EQ(Set(u"W", kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"W", kNvBsRt, {}), EFI_SUCCESS);  // size 0 deletes
  EXPECT_EQ(store.Find(u"W", vendor), nullptr);
}

TEST_F(VariableTest, StorageLimitsAndQueryVariableInfo) {
  UINT64 max = 0, remaining = 0, maxVar = 0;
  ASSERT_EQ(store.QueryVariableInfo(kNvBsRt, &max, &remaining, &maxVar), EFI_SUCCESS);
  EXPECT_EQ(max, 0x400u);
  EXPECT_EQ(remaining, 0x400u);
  EXPECT_LT(maxVar, 0x100u);
  int stored = 0;
  EFI_STATUS s = EFI_SUCCESS;
  // Data alone would fill 0x400 bytes after 16 variables of 0x40, so the store must refuse well
  // before the cap of 100. The cap only keeps a store without limits from looping on.
  for (int i = 0; i < 100 && !EFI_ERROR(s); ++i) {
    std::u16string name = u"Fill" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    s = Set(name.c_str(), kNvBsRt, std::vector<uint8_t>(0x40, 0));
    if (!EFI_ERROR(s)) ++stored;
  }
  EXPECT_EQ(s, EFI_OUT_OF_RESOURCES);
  EXPECT_GT(stored, 3);
  ASSERT_EQ(store.QueryVariableInfo(kNvBsRt, &max, &remaining, &maxVar), EFI_SUCCESS);
  // What is left must be too little for another such variable: 0x90 allows 0x40 of data plus 0x50
  // for the name and other overhead.
  EXPECT_LT(remaining, 0x90u);
  // Volatile storage is counted apart.
  EXPECT_EQ(Set(u"Volatile", kBs, std::vector<uint8_t>(0x40, 0)), EFI_SUCCESS);
  EXPECT_EQ(store.QueryVariableInfo(0, &max, &remaining, &maxVar), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.QueryVariableInfo(kNvBsRt | kVarAuthWrite, &max, &remaining, &maxVar), EFI_UNSUPPORTED);
}

TEST_F(VariableTest, EnumerationVisitsEveryNameOnce) {
  ASSERT_EQ(Set(u"One", kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Two", kBs, {1}), EFI_SUCCESS);
  // The second "One" differs only in its vendor GUID, so enumeration must return that name twice.
  ASSERT_EQ(Set(u"One", kNvBsRt, {1}, &other), EFI_SUCCESS);
  std::vector<std::u16string> names;
  CHAR16 name[64] = {0};
  EFI_GUID g{};
  while (true) {
    // The size is both input and output, so it is set back to the full buffer for each call. The
    // name and GUID are left as returned, because they tell the store where to continue; the empty
    // first name starts the walk.
    UINTN size = sizeof name;
    EFI_STATUS s = store.GetNextVariableName(&size, name, &g);
    if (s == EFI_NOT_FOUND) break;
    ASSERT_EQ(s, EFI_SUCCESS);
    names.push_back(name);
    // Stops the test if enumeration keeps returning names without reaching the end.
    ASSERT_LT(names.size(), 10u);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"One", u"Two", u"One"}));
  // Buffer too small reports the size needed.
  CHAR16 tiny[2] = {0};
  UINTN size = sizeof tiny;
  EXPECT_EQ(store.GetNextVariableName(&size, tiny, &g), EFI_BUFFER_TOO_SMALL);
  // An empty name starts again at "One", which needs three characters and a terminator at two
  // bytes each: 8 bytes, against the 4 offered.
  EXPECT_EQ(size, 8u);
  // A name that is not in the store, or one without its terminator, is refused.
  CHAR16 unknown[] = u"Nope";
  size = sizeof unknown;
  EXPECT_EQ(store.GetNextVariableName(&size, unknown, &g), EFI_INVALID_PARAMETER);
  // The letters and the vendor match a stored variable, so only the absent terminator within the 6
  // bytes can cause the refusal.
  CHAR16 unterminated[3] = {u'O', u'n', u'e'};
  size = sizeof unterminated;
  EXPECT_EQ(store.GetNextVariableName(&size, unterminated, &vendor), EFI_INVALID_PARAMETER);
}

TEST_F(VariableTest, RuntimeViewHidesBootOnlyVariablesAndLimitsWrites) {
  ASSERT_EQ(Set(u"Boot", kBs | kVarNonVolatile, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Rt", kNvBsRt, {1}), EFI_SUCCESS);
  store.SetAtRuntime(true);
  UINT8 b = 0;
  UINTN size = 1;
  EXPECT_EQ(store.GetVariable(u"Boot", &vendor, nullptr, &size, &b), EFI_NOT_FOUND);
  EXPECT_EQ(Set(u"Boot", kBs | kVarNonVolatile, {2}), EFI_INVALID_PARAMETER);
  // The boot-only variable is hidden but still occupies its name, so a runtime write with
  // otherwise acceptable attributes is refused as write protected rather than creating a second
  // one.
  EXPECT_EQ(Set(u"Boot", kNvBsRt, {2}), EFI_WRITE_PROTECTED);
  // New variables at runtime must be non-volatile; having runtime access is not enough.
  EXPECT_EQ(Set(u"NewVolatile", kVarBootService | kVarRuntime, {2}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Rt", kNvBsRt, {2}), EFI_SUCCESS);
  CHAR16 name[16] = {0};
  EFI_GUID g{};
  size = sizeof name;
  // "Boot" was stored first, so getting "Rt" from the first call shows that enumeration skips it.
  ASSERT_EQ(store.GetNextVariableName(&size, name, &g), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Rt");
}

TEST_F(VariableTest, BoardResetKeepsOnlyNonVolatileVariables) {
  ASSERT_EQ(Set(u"Kept", kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Lost", kBs, {1}), EFI_SUCCESS);
  store.SetAtRuntime(true);
  // Besides dropping volatile variables, this call ends the runtime view that was switched on just
  // above.
  store.ResetVolatile();
  EXPECT_NE(store.Find(u"Kept", vendor), nullptr);
  EXPECT_EQ(store.Find(u"Lost", vendor), nullptr);
  EXPECT_FALSE(store.AtRuntime());
  store.SetReadOnly(true);
  // The attributes match the stored variable, so the read-only switch is the only reason for this
  // refusal.
  EXPECT_EQ(Set(u"Kept", kNvBsRt, {2}), EFI_WRITE_PROTECTED);
}

}  // namespace
}  // namespace cores::test
