// Dependency expressions: the text a module declares, the GUID names it may
// use, and the binary form the cores evaluate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "imagebuilder/Depex.h"

namespace imagebuilder {
namespace {

const Guid kA = Guid::Parse("11111111-2222-3333-4444-555555555555");
const Guid kB = Guid::Parse("66666666-7777-8888-9999-AAAAAAAAAAAA");
// All sixteen bytes differ, so a swapped or shifted byte shows up in the flash-form test below.
const Guid kC = Guid::Parse("0F0E0D0C-0B0A-0908-0706-050403020100");

// The only names the expressions in these tests can resolve; any other name is unknown to
// CompileDepex.
GuidCatalogue Catalogue() {
  GuidCatalogue c;
  c.Add("gAGuid", kA);
  c.Add("gBGuid", kB);
  c.Add("gCGuid", kC);
  return c;
}

// The postfix program as words: "A B C NOT AND OR".
std::string Program(const Bytes& code) {
  std::string out;
  for (const auto& op : DecodeDepex(code)) {
    if (!out.empty()) out += ' ';
    switch (op.op) {
      // A GUID other than the three is printed in full, so a failed comparison shows which value
      // came out.
      case depex_op::kPush: out += op.guid == kA ? "A" : op.guid == kB ? "B" : op.guid == kC ? "C" : op.guid.ToString(); break;
      case depex_op::kAnd: out += "AND"; break;
      case depex_op::kOr: out += "OR"; break;
      case depex_op::kNot: out += "NOT"; break;
      case depex_op::kTrue: out += "TRUE"; break;
      case depex_op::kFalse: out += "FALSE"; break;
      case depex_op::kEnd: out += "END"; break;
      default: out += "?"; break;
    }
  }
  return out;
}

// One accepted expression. The name becomes part of the test name, so it has to be letters and
// digits; program uses the notation of Program.
struct CompileCase {
  const char* name;
  const char* text;
  const char* program;
};

class DepexCompile : public ::testing::TestWithParam<CompileCase> {};

TEST_P(DepexCompile, GivesThePostfixProgram) {
  // The result is compared after decoding, so each case exercises both CompileDepex and
  // DecodeDepex.
  EXPECT_EQ(Program(CompileDepex(GetParam().text, Catalogue())), GetParam().program);
}

// The order of the operators shows the grouping. In "A B C AND OR END" the AND takes B and C
// before the OR adds A, whereas "A B AND C AND END" joins from the left. Literal GUIDs work with
// or without braces, and any white space separates words.
INSTANTIATE_TEST_SUITE_P(
    Expressions, DepexCompile,
    ::testing::Values(CompileCase{"One", "gAGuid", "A END"},
                      CompileCase{"AndBindsTighterThanOr", "gAGuid OR gBGuid AND gCGuid", "A B C AND OR END"},
                      CompileCase{"NotBindsTightest", "NOT gAGuid AND gBGuid", "A NOT B AND END"},
                      CompileCase{"Parentheses", "(gAGuid OR gBGuid) AND NOT (gCGuid)", "A B OR C NOT AND END"},
                      CompileCase{"LeftToRight", "gAGuid AND gBGuid AND gCGuid", "A B AND C AND END"},
                      CompileCase{"Constants", "TRUE AND NOT FALSE", "TRUE FALSE NOT AND END"},
                      CompileCase{"LiteralGuids", "{0F0E0D0C-0B0A-0908-0706-050403020100} OR 11111111-2222-3333-4444-555555555555",
                                  "C A OR END"},
                      CompileCase{"SpreadOverLines", "gAGuid\n  AND\tgBGuid", "A B AND END"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DepexCompile, PushCarriesTheGuidInItsFlashForm) {
  const Bytes code = CompileDepex("gCGuid", Catalogue());
  // One push opcode, 16 GUID bytes and the END opcode.
  ASSERT_EQ(code.size(), 18u);
  EXPECT_EQ(code[0], depex_op::kPush);
  // The first field, 0F0E0D0C, is stored low byte first as 0C 0D 0E 0F, and the two 16-bit fields
  // likewise; the last eight bytes keep their text order.
  const Bytes expected = {0x0C, 0x0D, 0x0E, 0x0F, 0x0A, 0x0B, 0x08, 0x09, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(Bytes(code.begin() + 1, code.begin() + 17), expected);
  EXPECT_EQ(code[17], depex_op::kEnd);
}

struct BadCase {
  const char* name;
  const char* text;
  const char* message;  // part of the error
};

class DepexRefuse : public ::testing::TestWithParam<BadCase> {};

TEST_P(DepexRefuse, NamesWhatIsWrong) {
  // FAIL is reached only if nothing was thrown, and it leaves the test at once. An exception of
  // another type is not caught here and fails the test as well.
  try {
    CompileDepex(GetParam().text, Catalogue());
    FAIL() << "accepted";
  } catch (const ImageBuildError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// The messages are matched in part, so the rest of the wording may change. For two operands in a
// row the error names the second one, and for a leading operator the operator itself; BEFORE is
// refused by name rather than as an unknown GUID.
INSTANTIATE_TEST_SUITE_P(
    Expressions, DepexRefuse,
    ::testing::Values(BadCase{"Empty", "   ", "empty expression"}, BadCase{"UnknownName", "gNoSuchGuid", "unknown GUID name gNoSuchGuid"},
                      BadCase{"MissingOperand", "gAGuid AND", "operand missing"},
                      BadCase{"LeadingOperator", "OR gAGuid", "operand missing before \"OR\""},
                      BadCase{"Unbalanced", "(gAGuid OR gBGuid", "missing \")\""},
                      BadCase{"TwoOperands", "gAGuid gBGuid", "unexpected \"gBGuid\""},
                      BadCase{"BadGuid", "{1234-5678}", "is not a GUID"},
                      BadCase{"Ordering", "BEFORE gAGuid", "BEFORE is not used"},
                      BadCase{"StrayCharacter", "gAGuid & gBGuid", "unexpected character '&'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DepexFile, SectionsAndComments) {
  // Comments and blank lines go, and the remaining lines are joined with single spaces. What
  // stands before the first heading lands in own, and sections that are not given stay empty.
  const DepexSource s = ParseDepexFile(
      "# needs both\n"
      "gAGuid AND   # the first\n"
      "  gBGuid\n"
      "\n"
      "[SMM]\n"
      "gCGuid\n");
  EXPECT_EQ(s.own, "gAGuid AND gBGuid");
  EXPECT_EQ(s.smm, "gCGuid");
  EXPECT_TRUE(s.pei.empty());
  EXPECT_TRUE(s.dxe.empty());
  // Neither an unknown heading nor a repeated one is accepted; a second [SMM] does not add to or
  // replace the first.
  EXPECT_THROW(ParseDepexFile("[BDS]\nTRUE\n"), ImageBuildError);
  EXPECT_THROW(ParseDepexFile("[SMM]\nTRUE\n[SMM]\nFALSE\n"), ImageBuildError);
}

TEST(DepexDecode, RefusesBrokenPrograms) {
  // A push needs 16 bytes after it, and here there are three.
  EXPECT_THROW(DecodeDepex(Bytes{depex_op::kPush, 1, 2, 3}), ImageBuildError);  // GUID cut short
  EXPECT_THROW(DecodeDepex(Bytes{depex_op::kTrue}), ImageBuildError);           // no END
  EXPECT_THROW(DecodeDepex(Bytes{0x42, depex_op::kEnd}), ImageBuildError);      // unknown opcode
  // END has to be the last byte, so a valid opcode behind it is an error too.
  EXPECT_THROW(DecodeDepex(Bytes{depex_op::kEnd, depex_op::kTrue}), ImageBuildError);
}

// Gives each test a small source tree of its own under the temporary directory. The process id in
// its name keeps test processes that run at the same time apart.
class CatalogueScan : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("guid-catalogue-" + std::to_string(::getpid()));
    // Files left by an earlier run that had the same process id would otherwise be scanned along
    // with the new ones.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "Include" / "Ppi");
    std::filesystem::create_directories(root_ / "Module" / "test");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Write(const std::filesystem::path& file, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // Scan reads it. The stream creates no folders: the target folder has to be one made in SetUp.
    std::ofstream(root_ / file) << text;
  }
  std::filesystem::path root_;
};

TEST_F(CatalogueScan, FindsDefinitionsThroughTheirMacros) {
  // The macro's value sits on a continuation line, a second macro refers to the first, and the
  // extern line declares a name without giving it a value.
  Write("Include/Ppi/Sample.h",
        "#define SAMPLE_PPI_GUID \\\n"
        "  { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 } }\n"
        "#define SAMPLE_ALIAS_GUID SAMPLE_PPI_GUID\n"
        "extern EFI_GUID gSamplePpiGuid;\n");
  // The definitions inside a comment and a string literal must be ignored. The real ones vary the
  // form: extra spaces, a value reached through two macros, and a CONST definition whose value is
  // on the next line and ends in a number with a suffix.
  Write("Module/Guids.cpp",
        "// EFI_GUID gCommentedGuid = { 1, 2, 3, { 4, 5, 6, 7, 8, 9, 10, 11 } };\n"
        "const char* kText = \"EFI_GUID gQuotedGuid = SAMPLE_PPI_GUID;\";\n"
        "EFI_GUID  gSamplePpiGuid = SAMPLE_PPI_GUID;\n"
        "EFI_GUID gAliasGuid = SAMPLE_ALIAS_GUID;\n"
        "CONST EFI_GUID gDirectGuid =\n  { 0x66666666, 0x7777, 0x8888, { 0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAAu } };\n");
  // Gives the same name another value. If the test folder were scanned, the name would conflict
  // and Get would throw instead of returning kA.
  Write("Module/test/Fake.cpp", "EFI_GUID gSamplePpiGuid = { 1, 2, 3, { 4, 5, 6, 7, 8, 9, 10, 11 } };\n");
  const GuidCatalogue c = GuidCatalogue::Scan({root_});
  EXPECT_EQ(c.Get("gSamplePpiGuid"), kA) << "the test folder's fake does not count";
  EXPECT_EQ(c.Get("gAliasGuid"), kA);
  EXPECT_EQ(c.Get("gDirectGuid"), kB);
  EXPECT_FALSE(c.Contains("gCommentedGuid"));
  EXPECT_FALSE(c.Contains("gQuotedGuid"));
}

TEST_F(CatalogueScan, ANameWithTwoValuesCannotBeUsed) {
  // The two values differ only in their last byte, 0x55 against 0x56, so the whole GUID has to be
  // compared. Three.cpp repeats a name with the same value, which is no conflict.
  Write("Module/One.cpp", "EFI_GUID gTwiceGuid = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 } };\n");
  Write("Module/Two.cpp", "EFI_GUID gTwiceGuid = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56 } };\n");
  Write("Module/Three.cpp", "EFI_GUID gSameGuid = { 1, 2, 3, { 4, 5, 6, 7, 8, 9, 10, 11 } };\n"
                            "EFI_GUID gSameGuid = { 1, 2, 3, { 4, 5, 6, 7, 8, 9, 10, 11 } };\n");
  // The scan succeeds in spite of the conflict; the error comes only when the ambiguous name is
  // asked for, so unrelated names stay usable.
  const GuidCatalogue c = GuidCatalogue::Scan({root_});
  try {
    c.Get("gTwiceGuid");
    FAIL() << "a conflicting name was given out";
  } catch (const ImageBuildError& e) {
    EXPECT_NE(std::string(e.what()).find("defined differently"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(c.Get("gSameGuid"));
  EXPECT_THROW(GuidCatalogue::Scan({root_ / "missing"}), ImageBuildError);
}

}  // namespace
}  // namespace imagebuilder
