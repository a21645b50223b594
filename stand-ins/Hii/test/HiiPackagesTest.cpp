// The package-list reader and writer: a canonical list comes back byte for
// byte; every string-block kind reads to the right ids; and each broken rule
// of the list, package, string and form formats is refused with its reason.
#include <gtest/gtest.h>

#include <functional>

#include "HiiPackages.h"
#include "HiiTestLists.h"

namespace {

using namespace hiitest;

// A byte-for-byte match holds only for a list already in the writer's own form; a list using other
// string blocks comes back with the same strings but possibly different bytes, so such input has
// to be compared as parsed strings.
TEST(HiiPackageList, CanonicalListComesBackByteForByte) {
  const Bytes list = SetupList();
  const auto read = hii::ParsePackageList(list);
  ASSERT_TRUE(read.value) << read.reason;
  // Stops the test on a wrong count, because the checks below index packages up to 3.
  ASSERT_EQ(read.value->packages.size(), 4u);
  EXPECT_EQ(read.value->packages[0].type, EFI_HII_PACKAGE_TYPE_GUID);
  EXPECT_EQ(read.value->packages[1].type, EFI_HII_PACKAGE_FORMS);
  const auto& fr = *read.value->packages[3].strings;
  EXPECT_EQ(fr.language, "fr-FR");
  EXPECT_EQ(fr.languageName, 1);
  EXPECT_EQ(fr.strings.at(2).text, u"Principal");
  EXPECT_EQ(hii::WritePackageList(*read.value), list);
  // The walk takes the raw bytes of the forms package and yields the form set's own GUID first,
  // then its class GUID.
  const auto guids = hii::FormSetGuids(read.value->packages[1].bytes);
  ASSERT_EQ(guids.size(), 2u);
  EXPECT_EQ(std::memcmp(&guids[0], &kFormSetGuid, 16), 0);
  EXPECT_EQ(std::memcmp(&guids[1], &kClassGuid, 16), 0);
}

// String blocks carry no ids: a counter starts at 1 and moves on by the number of strings a block
// defines or skips. The blocks below are therefore order-dependent, and inserting one shifts every
// later id in the expected map.
TEST(HiiPackageList, EveryStringBlockKindReadsToItsIds) {
  Bytes blocks = Ucs2(u"one");                                            // 1
  // The count is a little-endian UINT16 (2, 0), and each string ends with a two-byte NUL.
  blocks = blocks + Bytes{EFI_HII_SIBT_STRINGS_UCS2, 2, 0, 'a', 0, 0, 0, 'b', 0, 0, 0};  // 2, 3
  blocks = blocks + Bytes{EFI_HII_SIBT_SKIP1, 2};                         // 4, 5 skipped
  // Compressed text takes one byte per character here; 0xE9 reads as U+00E9 without any window tag
  // before it.
  blocks = blocks + Bytes{EFI_HII_SIBT_STRING_SCSU, 'S', 'c', 0xE9, 0};   // 6: "Sc" + U+00E9
  blocks = blocks + Bytes{EFI_HII_SIBT_DUPLICATE, 1, 0};                  // 7 = 1
  // The UINT16 length 8 counts the whole block: block type, extended type, two length bytes and
  // four data bytes. It uses up no id, so the next string is 8.
  blocks = blocks + Bytes{EFI_HII_SIBT_EXT2, EFI_HII_SIBT_FONT, 8, 0, 1, 2, 3, 4};  // a font definition
  blocks = blocks + Bytes{EFI_HII_SIBT_STRING_UCS2_FONT, 1, 'f', 0, 0, 0};  // 8 in font 1
  // The count bytes 0x00, 0x01 make 256, so the counter goes from 9 to 265.
  blocks = blocks + Bytes{EFI_HII_SIBT_SKIP2, 0x00, 0x01};                 // 9..264 skipped
  blocks = blocks + Bytes{EFI_HII_SIBT_STRINGS_SCSU_FONT, 2, 1, 0, 'z', 0};  // 265 in font 2
  const auto read = hii::ParsePackageList(List(kListGuid, {Strings("en-US", blocks)}));
  ASSERT_TRUE(read.value) << read.reason;
  const auto& s = *read.value->packages[0].strings;
  // Skipped ids must be absent, not present with empty text, since the whole map is compared. The
  // second member of an entry is the font, left empty for blocks that name none.
  const std::map<EFI_STRING_ID, hii::StringEntry> expected = {
      {1, {u"one", {}}}, {2, {u"a", {}}},  {3, {u"b", {}}},  {6, {u"Sc\u00E9", {}}},
      {7, {u"one", {}}}, {8, {u"f", 1}},   {265, {u"z", 2}}};
  EXPECT_EQ(s.strings, expected);
  ASSERT_EQ(s.extended.size(), 1u);
  EXPECT_EQ(s.extended[0].size(), 8u);
  // Written in the canonical form, it reads back to the same strings.
  const auto again = hii::ParsePackageList(hii::WritePackageList(*read.value));
  ASSERT_TRUE(again.value) << again.reason;
  EXPECT_EQ(*again.value->packages[0].strings, s);
  // The size worked out without writing must agree with the bytes the writer really produces.
  EXPECT_EQ(hii::StringPackageSize(s), hii::WriteStringPackage(s).size());
}

// One broken list per entry. The bytes come from a function, so each list is built only when its
// test runs.
struct Malformed {
  const char* name;
  std::function<Bytes()> make;
  const char* reason;  // a part of the refusal
};

// Leaves the length fields inside the bytes as they were, so they no longer match the shortened
// buffer.
Bytes Cut(Bytes b, size_t size) {
  b.resize(size);
  return b;
}
// The list length is the UINT32 after the 16-byte list GUID. The buffer itself keeps its size, and
// it must hold at least 20 bytes.
Bytes SetLength(Bytes b, uint32_t length) {
  std::memcpy(b.data() + 16, &length, 4);
  return b;
}
// Overwrites the header size (offset 4) and the string blocks offset (offset 8) of an otherwise
// valid package. For "en-US" the true value of both is 52: 46 fixed bytes plus six for the
// language and its NUL.
Bytes WithStringHeader(uint32_t hdrSize, uint32_t infoOffset) {
  Bytes p = Strings("en-US", Ucs2(u"x"));
  std::memcpy(p.data() + 4, &hdrSize, 4);
  std::memcpy(p.data() + 8, &infoOffset, 4);
  return List(kListGuid, {p});
}

// Each entry should break just the rule it names. Where a byte is popped, p[0]-- lowers the low
// byte of the package length to match, so the reader reaches the string check instead of stopping
// at the package bounds. Likewise LengthAboveLimit grows the buffer along with the length.
const Malformed kMalformed[] = {
    {"ShorterThanHeader", [] { return Cut(SetupList(), 12); }, "shorter than the package list header"},
    {"LengthPastBytes", [] { return SetLength(SetupList(), static_cast<uint32_t>(SetupList().size() + 1)); }, "past the bytes"},
    {"LengthWithoutEnd", [] { return SetLength(SetupList(), 20); }, "no room for the end package"},
    {"LengthAboveLimit", [] { Bytes b = SetupList(); b.resize(hii::kMaxPackageListSize + 8); return SetLength(b, hii::kMaxPackageListSize + 8); }, "limit"},
    {"NoEndPackage", [] { return List(kListGuid, {Forms(kFormSetGuid)}, false); }, "no end package"},
    {"PackageShorterThanHeader", [] { return List(kListGuid, {Bytes{2, 0, 0, EFI_HII_PACKAGE_FORMS}}); }, "shorter than its header"},
    {"PackageRunsPastList", [] { return List(kListGuid, {Bytes{0x40, 0, 0, EFI_HII_PACKAGE_IMAGES}}); }, "runs past the list"},
    {"BytesAfterEnd", [] { return List(kListGuid, {Bytes{4, 0, 0, EFI_HII_PACKAGE_END}, Forms(kFormSetGuid)}); }, "bytes after the end package"},
    {"LongEndPackage", [] { return List(kListGuid, {Bytes{8, 0, 0, EFI_HII_PACKAGE_END, 0, 0, 0, 0}}, false); }, "end package of length"},
    {"UnknownType", [] { return List(kListGuid, {Package(0x03, {1, 2})}); }, "unknown package type 0x3"},
    {"ShortGuidPackage", [] { return List(kListGuid, {Package(EFI_HII_PACKAGE_TYPE_GUID, Bytes(8))}); }, "shorter than its GUID"},
    {"FormOpcodeTooShort", [] { return List(kListGuid, {Package(EFI_HII_PACKAGE_FORMS, {EFI_IFR_END_OP, 0x01})}); }, "form opcode of length"},
    {"FormOpcodeRunsPast", [] { return List(kListGuid, {Package(EFI_HII_PACKAGE_FORMS, {EFI_IFR_FORM_OP, 0x06, 1, 0})}); }, "runs past the package"},
    {"FormOpcodeCut", [] { return List(kListGuid, {Package(EFI_HII_PACKAGE_FORMS, {EFI_IFR_END_OP, 2, 0x29})}); }, "form opcode cut short"},
    {"StringHeaderSizePast", [] { return WithStringHeader(0x1000, 0x1000); }, "header size"},
    {"StringBlocksOffsetPast", [] { return WithStringHeader(52, 0x1000); }, "string blocks offset"},
    {"StringBlocksInsideHeader", [] { return WithStringHeader(52, 40); }, "string blocks offset"},
    {"LanguageWithoutNul", [] { Bytes p = Strings("en-US", Ucs2(u"x")); p[EFI_HII_STRING_PACKAGE_FIXED_SIZE + 5] = 'X'; return List(kListGuid, {p}); }, "without its terminating NUL"},
    {"EmptyLanguage", [] { return List(kListGuid, {Strings("", Ucs2(u"x"))}); }, "without a language"},
    {"LanguageNotAscii", [] { return List(kListGuid, {Strings("en\x01US", Ucs2(u"x"))}); }, "printable ASCII"},
    {"StringWithoutNul", [] { Bytes p = Strings("en-US", Bytes{EFI_HII_SIBT_STRING_UCS2, 'a', 0}); p.pop_back(); p[0]--; return List(kListGuid, {p}); }, "terminating NUL"},
    {"NoEndBlock", [] { Bytes p = Strings("en-US", Ucs2(u"x")); p.pop_back(); p[0]--; return List(kListGuid, {p}); }, "no end block"},
    {"BytesAfterEndBlock", [] { return List(kListGuid, {Strings("en-US", Bytes{EFI_HII_SIBT_END})}); }, "bytes after the end block"},
    {"UnknownBlock", [] { return List(kListGuid, {Strings("en-US", Bytes{0x50})}); }, "unknown string block type 0x50"},
    {"DuplicateOfUndefined", [] { return List(kListGuid, {Strings("en-US", Bytes{EFI_HII_SIBT_DUPLICATE, 9, 0})}); }, "not defined"},
    {"SkipPastLastId", [] { return List(kListGuid, {Strings("en-US", Bytes{EFI_HII_SIBT_SKIP2, 0xFF, 0xFF, EFI_HII_SIBT_SKIP1, 2})}); }, "past string id 65535"},
    {"TooManyIds", [] { return List(kListGuid, {Strings("en-US", Bytes{EFI_HII_SIBT_SKIP2, 0xFF, 0xFF} + Ucs2(u"a"))}); }, "more than 65535"},
    {"ExtendedShorterThanHeader", [] { return List(kListGuid, {Strings("en-US", Bytes{EFI_HII_SIBT_EXT1, EFI_HII_SIBT_FONT, 2})}); }, "shorter than its header"},
    {"ExtendedRunsPast", [] { return List(kListGuid, {Strings("en-US", Bytes{EFI_HII_SIBT_EXT4, EFI_HII_SIBT_FONT, 0, 1, 0, 0})}); }, "runs past the package"},
    {"CompressedWithTag", [] { return List(kListGuid, {Strings("en-US", Bytes{EFI_HII_SIBT_STRING_SCSU, 'a', 0x0F, 'b', 0})}); }, "window tag 0xF"},
    {"DuplicatesTooLarge", [] {
       // Small input, huge result: the blocks take about 15,000 bytes, but 3001 strings of 3000
       // characters expand to some 18 million bytes of UCS-2, more than a 24-bit package length
       // can hold.
       Bytes blocks = Ucs2(std::u16string(3000, u'x'));
       for (int i = 0; i < 3000; ++i) blocks = blocks + Bytes{EFI_HII_SIBT_DUPLICATE, 1, 0};
       return List(kListGuid, {Strings("en-US", blocks)}); }, "too large"},
};

class HiiMalformedList : public ::testing::TestWithParam<Malformed> {};

// Matches only part of the reason, and prints the full one on failure, which shows when another
// rule refused the list first.
TEST_P(HiiMalformedList, IsRefusedWithItsReason) {
  const auto read = hii::ParsePackageList(GetParam().make());
  ASSERT_FALSE(read.value);
  EXPECT_NE(read.reason.find(GetParam().reason), std::string::npos) << read.reason;
}

// The entry name becomes the test name's suffix, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, HiiMalformedList, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
