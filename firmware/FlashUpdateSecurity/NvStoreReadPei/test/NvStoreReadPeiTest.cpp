// The PEI variable reader's host image on the board's PEI core, both
// variants, over stores built by the test: the store in the flash behind the
// NV-storage volume header and the copy a producer outside the firmware hands
// over in a HOB. A table of stores states what lookups and the name
// enumeration answer (which copy wins, which records end a walk, what lies
// outside a store); further tests cover the index table, the argument rules
// and the PEI core giving up its own variable PPI.
#include "ReaderBoard.h"

namespace nvstore::test {
namespace {

struct Lookup {
  std::u16string name;
  EFI_STATUS status;
  Bytes data = {};
  EFI_GUID guid = kVendor;
};

struct ReadCase {
  std::string name;
  Stores stores;
  std::vector<Lookup> lookups;
  std::vector<std::u16string> listed;  // names the enumeration lists, in order
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

const Bytes kA = Text("alpha");
const Bytes kB = Text("bravo!");

std::vector<ReadCase> ReadCases() {
  std::vector<ReadCase> cases;
  cases.push_back({"VariableInBothStoresComesFromTheHobAndIsListedOnce",
                   {Store({Var(u"A", kA), Var(u"B", kB)}), Store({Var(u"A", Text("from the hob"))})},
                   {{u"A", EFI_SUCCESS, Text("from the hob")}, {u"B", EFI_SUCCESS, kB}},
                   {u"A", u"B"}});
  cases.push_back({"AddedCopyWinsOverAnEarlierDeletingCopy",
                   {Store({Var(u"A", Text("old"), VSS_STATE_ADDED_DELETING), Var(u"A", Text("new"))})},
                   {{u"A", EFI_SUCCESS, Text("new")}},
                   {u"A"}});
  cases.push_back({"LoneDeletingCopyIsReturnedAndListedBeforeLaterVariables",
                   {Store({Var(u"A", Text("old"), VSS_STATE_ADDED_DELETING), Var(u"B", kB)})},
                   {{u"A", EFI_SUCCESS, Text("old")}, {u"B", EFI_SUCCESS, kB}},
                   {u"A", u"B"}});
  cases.push_back({"LaterDeletingCopyReplacesAnEarlierOne",
                   {Store({Var(u"A", Text("one"), VSS_STATE_ADDED_DELETING),
                           Var(u"A", Text("two"), VSS_STATE_ADDED_DELETING)})},
                   {{u"A", EFI_SUCCESS, Text("two")}},
                   {u"A"}});
  cases.push_back({"DeletedAndHalfWrittenCopiesAreIgnored",
                   {Store({Var(u"A", kA, VSS_STATE_DELETED), Var(u"B", kB, VSS_STATE_HEADER_VALID_ONLY),
                           Var(u"C", Text("c"))})},
                   {{u"A", EFI_NOT_FOUND}, {u"B", EFI_NOT_FOUND}, {u"C", EFI_SUCCESS, Text("c")}},
                   {u"C"}});
  cases.push_back({"StoreWithSizeAllOnesHasNoVariables",
                   {Store({Var(u"A", kA)}, VSS_STORE_SIZE_NONE)},
                   {{u"A", EFI_NOT_FOUND}},
                   {}});
  cases.push_back({"EnumerationWithoutHobStartsInTheFlash",
                   {Store({Var(u"Y", kA), Var(u"Z", kB)})},
                   {},
                   {u"Y", u"Z"}});
  cases.push_back({"HeaderAboveTheSizeLimitEndsEveryWalk",
                   {Store({Var(u"A", kA), RawHeader(0x6000, 0x8000), Var(u"C", Text("c"))})},
                   {{u"A", EFI_SUCCESS, kA}, {u"C", EFI_NOT_FOUND}},
                   {u"A"}});
  // 0xFFFFFFF0 + 0x20 + 16 is 0x20 in 32 bits: such a header must still end
  // the walk. (A 32-bit reader that took it would step 60 + 0x10 bytes, on
  // to C.)
  cases.push_back({"SizesThatWrapIn32BitsEndTheWalk",
                   {Store({Var(u"A", kA), RawHeader(0xFFFFFFF0, 0x20, VSS_STATE_ADDED, 0x10), Var(u"C", Text("c"))})},
                   {{u"A", EFI_SUCCESS, kA}, {u"C", EFI_NOT_FOUND}},
                   {u"A"}});
  {
    const Bytes a = Var(u"A", kA), b = Var(u"B", Bytes(40, 0xB0));
    const uint32_t cut = static_cast<uint32_t>(sizeof(VSS_STORE_HEADER) + a.size() + b.size() - 10);
    cases.push_back({"VariableCutByTheStoreSizeIsNotRead",
                     {Store({a, b}, cut)},
                     {{u"A", EFI_SUCCESS, kA}, {u"B", EFI_NOT_FOUND}},
                     {u"A"}});
    // The HOB's data ends in the middle of B although the store's Size says
    // more (the flash holds a B that must not be taken for it either).
    Bytes hob = Store({a, b}, 0x4000);
    hob.resize(hob.size() - b.size() / 2);
    cases.push_back({"HobStoreIsCutWhereItsHobEnds",
                     {Store({Var(u"C", Text("c"))}), hob},
                     {{u"A", EFI_SUCCESS, kA}, {u"B", EFI_NOT_FOUND}, {u"C", EFI_SUCCESS, Text("c")}},
                     {u"A", u"C"}});
  }
  cases.push_back({"NameIsComparedWholeAndOnlyUpToTheCallersTerminator",
                   {Store({Var(u"Setup", kA)})},
                   {{u"Set", EFI_NOT_FOUND}, {u"Setup", EFI_SUCCESS, kA}, {u"SetupX", EFI_NOT_FOUND},
                    {u"setup", EFI_NOT_FOUND}, {u"Setup", EFI_NOT_FOUND, {}, kOtherVendor}},
                   {u"Setup"}});
  cases.push_back({"SameNameUnderTwoGuidsIsTwoVariables",
                   {Store({Var(u"A", kA), Var(u"A", kB, VSS_STATE_ADDED, kOtherVendor)})},
                   {{u"A", EFI_SUCCESS, kA}, {u"A", EFI_SUCCESS, kB, kOtherVendor}},
                   {u"A", u"A"}});
  cases.push_back({"SecondAddedCopyIsNeitherReadNorListed",
                   {Store({Var(u"A", Text("first")), Var(u"A", Text("second")), Var(u"B", kB)})},
                   {{u"A", EFI_SUCCESS, Text("first")}},
                   {u"A", u"B"}});
  {
    Bytes bad = Store({Var(u"A", Text("hob"))});
    bad[0] ^= 0xFF;  // signature
    cases.push_back({"HobStoreWithABadHeaderIsSkipped", {Store({Var(u"A", kA)}), bad}, {{u"A", EFI_SUCCESS, kA}}, {u"A"}});
  }
  {
    // A name without its terminator can be read by its characters but is not
    // handed out by the enumeration (a caller could not ask about it again).
    Bytes odd = RawHeader(4, 1, VSS_STATE_ADDED, 5);
    odd[60] = 'N';
    odd[61] = 0;
    odd[62] = 'T';
    odd[63] = 0;
    odd[64] = 'x';
    cases.push_back({"NameWithoutTerminatorIsReadButNotListed",
                     {Store({odd, Var(u"B", kB)})},
                     {{u"NT", EFI_SUCCESS, Text("x")}, {u"B", EFI_SUCCESS, kB}},
                     {u"B"}});
  }
  cases.push_back({"EmptyStoreHasNothing", {Store({})}, {{u"A", EFI_NOT_FOUND}}, {}});
  return cases;
}

using ReadParam = std::tuple<int, ReadCase>;

class StoreReadTable : public ::testing::TestWithParam<ReadParam> {};

TEST_P(StoreReadTable, LookupsAndEnumerationAnswerAsTheStoreRulesSay) {
  const auto& [variant, c] = GetParam();
  ReaderBoard rb(variant, c.stores);
  ASSERT_TRUE(rb.result().failed.empty());
  for (const auto& l : c.lookups) {
    SCOPED_TRACE(std::string(l.name.begin(), l.name.end()));
    Bytes data;
    UINT32 attributes = 0;
    EXPECT_EQ(rb.Get(l.name, l.guid, &data, &attributes), l.status);
    if (l.status == EFI_SUCCESS) {
      EXPECT_EQ(data, l.data);
      EXPECT_EQ(attributes, kNvBsRt);
    }
  }
  EFI_STATUS end = EFI_SUCCESS;
  std::vector<std::u16string> names;
  for (const auto& n : rb.Names(&end)) names.push_back(n.name);
  EXPECT_EQ(end, EFI_NOT_FOUND);
  EXPECT_EQ(names, c.listed);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreReadTable, ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(ReadCases())),
                         [](const ::testing::TestParamInfo<ReadParam>& info) {
                           return "Variant" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

class Reader : public ::testing::TestWithParam<int> {};

std::string VariantName(const ::testing::TestParamInfo<int>& info) { return "Variant" + std::to_string(info.param); }

std::u16string Numbered(int n) {
  std::string s = "Var" + std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

// Stores of `live` live variables, each behind a deleted copy of itself.
Bytes ManyVariables(int live) {
  std::vector<Bytes> records;
  for (int i = 0; i < live; ++i) {
    records.push_back(Var(Numbered(i), Text("old"), VSS_STATE_DELETED));
    records.push_back(Var(Numbered(i), Text("value " + std::to_string(i))));
  }
  return Store(records);
}

// 130 live variables: the index fills at 122 positions and is never marked
// complete; every variable is still found, past the table by a walk.
TEST_P(Reader, IndexTableFillsAt122PositionsAndIsNeverComplete) {
  ReaderBoard rb(GetParam(), {ManyVariables(130)});
  Bytes data;
  EXPECT_EQ(rb.Get(u"Missing", kVendor, &data), EFI_NOT_FOUND);
  VARIABLE_INDEX_TABLE* table = rb.IndexTable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->Count, VARIABLE_INDEX_TABLE_MAX);
  EXPECT_EQ(table->Complete, 0);
  EXPECT_EQ(table->StartAddress, rb.FirstVariableAddress());
  for (int i = 129; i >= 0; --i) {
    ASSERT_EQ(rb.Get(Numbered(i), kVendor, &data), EFI_SUCCESS) << i;
    EXPECT_EQ(data, Text("value " + std::to_string(i)));
  }
  EXPECT_EQ(rb.Get(u"Missing", kVendor, &data), EFI_NOT_FOUND);
  EXPECT_EQ(table->Count, VARIABLE_INDEX_TABLE_MAX);
  EXPECT_EQ(table->Complete, 0);
  EFI_STATUS end;
  EXPECT_EQ(rb.Names(&end).size(), 130u);
}

// With fewer live variables than positions, a walk to the store's end
// completes the table; the recorded positions are those of the live copies.
TEST_P(Reader, IndexTableRecordsTheLiveCopiesAndCompletes) {
  ReaderBoard rb(GetParam(), {ManyVariables(10)});
  Bytes data;
  ASSERT_EQ(rb.Get(u"Var3", kVendor, &data), EFI_SUCCESS);
  VARIABLE_INDEX_TABLE* table = rb.IndexTable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->Count, 4);  // recorded up to the match
  EXPECT_EQ(table->Complete, 0);
  EXPECT_EQ(rb.Get(u"Missing", kVendor, &data), EFI_NOT_FOUND);
  EXPECT_EQ(table->Count, 10);
  EXPECT_EQ(table->Complete, 1);
  // The first live copy stands behind the deleted copy of Var0.
  const uint32_t deletedCopy = static_cast<uint32_t>(Var(u"Var0", Text("old")).size());
  EXPECT_EQ(table->Offsets[0], deletedCopy);
  EXPECT_EQ(table->EndAddress, rb.FirstVariableAddress() - sizeof(VSS_STORE_HEADER) +
                                   static_cast<uint32_t>(ManyVariables(10).size()));
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(rb.Get(Numbered(i), kVendor, &data), EFI_SUCCESS);
    EXPECT_EQ(data, Text("value " + std::to_string(i)));
  }
}

// The volume's HeaderLength (at most 0xFFFF) puts the store far into the
// volume, and the store's Size runs on past the volume's end: the variables
// inside the volume are read, the one across its end is not (although the
// flash behind the volume holds the rest of it).
TEST_P(Reader, StoreIsCutWhereTheVolumeEnds) {
  const int variant = GetParam();
  const uint16_t headerLength = 0xFFF8;
  const size_t room = NvStorageSize(variant) - headerLength - sizeof(VSS_STORE_HEADER);
  std::vector<Bytes> records = {Var(u"A", kA)};
  // Three pads fill the room up to 100 bytes before the volume's end.
  size_t left = room - 100 - records[0].size();
  for (int i = 0; i < 3; ++i) {
    const std::u16string name = u"P" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    const size_t overhead = sizeof(VSS_AUTH_VARIABLE_HEADER) + (name.size() + 1) * 2;
    const size_t data = (i < 2 ? left / (3 - i) : left) - overhead;
    records.push_back(Var(name, Bytes(data, static_cast<uint8_t>(i))));
    left -= records.back().size();
  }
  ASSERT_EQ(left, 0u);
  records.push_back(Var(u"B", Bytes(300, 0xB1)));
  ReaderBoard rb(variant, {Store(records, 0x7FFFFFFF), std::nullopt, headerLength});
  Bytes data;
  EXPECT_EQ(rb.Get(u"A", kVendor, &data), EFI_SUCCESS);
  EXPECT_EQ(rb.Get(u"P2", kVendor, &data), EFI_SUCCESS);
  EXPECT_EQ(data, Bytes(data.size(), 2));
  EXPECT_EQ(rb.Get(u"B", kVendor, &data), EFI_NOT_FOUND);
  EFI_STATUS end;
  std::vector<std::u16string> names;
  for (const auto& n : rb.Names(&end)) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"P0", u"P1", u"P2"}));
  VARIABLE_INDEX_TABLE* table = rb.IndexTable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->EndAddress, NvStorageBase(variant) + NvStorageSize(variant));
}

// The index HOB lies in memory other modules can write: positions that do
// not fit the store are dropped and the store is walked again.
TEST_P(Reader, IndexTableThatDoesNotFitTheStoreIsStartedAgain) {
  ReaderBoard rb(GetParam(), {ManyVariables(10)});
  Bytes data;
  ASSERT_EQ(rb.Get(u"Missing", kVendor, &data), EFI_NOT_FOUND);
  VARIABLE_INDEX_TABLE* table = rb.IndexTable();
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->Complete, 1);
  for (UINT32 bad : {0x7FFFFFF0u, 1u, 0xFFFFFFFFu}) {
    table->Offsets[5] = bad;
    ASSERT_EQ(rb.Get(u"Var9", kVendor, &data), EFI_SUCCESS) << bad;
    EXPECT_EQ(data, Text("value 9"));
    EXPECT_EQ(table->Count, 10);
  }
  table->Count = 500;
  EXPECT_EQ(rb.Get(u"Var7", kVendor, &data), EFI_SUCCESS);
  EXPECT_LE(table->Count, VARIABLE_INDEX_TABLE_MAX);
  table->StartAddress += 4;
  EXPECT_EQ(rb.Get(u"Var8", kVendor, &data), EFI_SUCCESS);
  EXPECT_EQ(table->StartAddress, rb.FirstVariableAddress());
}

TEST_P(Reader, ArgumentsAndSizesOfGetVariable) {
  ReaderBoard rb(GetParam(), {Store({Var(u"A", kA)})});
  const auto* ppi = rb.ppi();
  UINT8 buffer[16] = {};
  UINTN size = sizeof buffer;
  UINT32 attributes = 0;
  EXPECT_EQ(ppi->GetVariable(ppi, nullptr, &kVendor, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi->GetVariable(ppi, u"A", nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi->GetVariable(ppi, u"A", &kVendor, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi->GetVariable(ppi, u"", &kVendor, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  // Too small: the size needed, nothing copied.
  size = 2;
  EXPECT_EQ(ppi->GetVariable(ppi, u"A", &kVendor, &attributes, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, kA.size());
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(attributes, 0u);
  // Big enough but no buffer.
  EXPECT_EQ(ppi->GetVariable(ppi, u"A", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  size = sizeof buffer;
  ASSERT_EQ(ppi->GetVariable(ppi, u"A", &kVendor, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, kA.size());
  EXPECT_EQ(Bytes(buffer, buffer + size), kA);
}

TEST_P(Reader, ArgumentsAndSizesOfGetNextVariableName) {
  ReaderBoard rb(GetParam(), {Store({Var(u"Alpha", kA), Var(u"B", kB)})});
  const auto* ppi = rb.ppi();
  CHAR16 name[16] = {};
  EFI_GUID guid{};
  UINTN size = sizeof name;
  EXPECT_EQ(ppi->NextVariableName(ppi, nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi->NextVariableName(ppi, &size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ppi->NextVariableName(ppi, &size, name, nullptr), EFI_INVALID_PARAMETER);
  // Too small: the size needed; the buffer keeps the name the caller gave.
  size = 4;
  EXPECT_EQ(ppi->NextVariableName(ppi, &size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"Alpha"));
  EXPECT_EQ(name[0], 0);
  size = sizeof name;
  ASSERT_EQ(ppi->NextVariableName(ppi, &size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Alpha");
  EXPECT_EQ(size, sizeof(u"Alpha"));
  EXPECT_EQ(std::memcmp(&guid, &kVendor, sizeof guid), 0);
  // A name the stores do not hold cannot be continued from.
  CHAR16 unknown[] = u"Nobody";
  size = sizeof unknown;
  EXPECT_EQ(ppi->NextVariableName(ppi, &size, unknown, &guid), EFI_NOT_FOUND);
}

// The board's PEI core offers its own read-only variable PPI only while the
// reader is not among the PEIMs dispatched.
TEST_P(Reader, PeiCoreWithdrawsItsOwnPpiForTheReader) {
  ReaderBoard with(GetParam(), {Store({Var(u"A", kA)})});
  EXPECT_FALSE(with.pei().OffersReadOnlyVariable());
  EFI_GUID ppiGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;
  void* second = nullptr;
  EXPECT_EQ(with.pei().LocatePpi(&ppiGuid, 1, nullptr, &second), EFI_NOT_FOUND);

  ReaderBoard without(GetParam(), {Store({Var(u"A", kA)})}, false);
  EXPECT_TRUE(without.pei().OffersReadOnlyVariable());
  Bytes data;
  EXPECT_EQ(without.Get(u"A", kVendor, &data), EFI_NOT_FOUND) << "the core reads its own store, not the flash";
}

INSTANTIATE_TEST_SUITE_P(BothVariants, Reader, ::testing::Values(1, 2), VariantName);

}  // namespace
}  // namespace nvstore::test
