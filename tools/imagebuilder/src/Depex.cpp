/*
 * Turns dependency expressions into the byte code of a dependency section, and such code back into
 * a list of operations. GUID names come from a catalogue: source files are cleaned and scanned for
 * macros and EFI_GUID definitions, and names are resolved only after all roots have been read.
 * Splitting a depex file into its sections and compiling one expression are separate calls, so the
 * caller picks the text to compile. The compiler looks names up while it parses, so the catalogue
 * must be filled before that. Bad input is reported as an ImageBuildError.
 */
#include "imagebuilder/Depex.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace imagebuilder {

namespace {

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Source text with comments blanked out and line continuations joined, so
// the scanners below see declarations as plain token runs.
std::string Clean(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      // A backslash left in the text would make ReadInitializer give up, since it accepts only
      // braces, commas, white space and numbers.
      ++i;
      out.push_back(' ');
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      // The loop stopped on the newline, which the outer ++i is about to skip, so it is put back
      // here.
      out.push_back('\n');
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      i += 2;
      while (i + 1 < text.size() && !(text[i] == '*' && text[i + 1] == '/')) ++i;
      // Steps onto the closing slash. The space written next keeps the words on both sides of the
      // comment apart.
      ++i;
      out.push_back(' ');
    } else if (c == '"') {
      // Strings may hold anything; keep them out of the scan.
      out.push_back(' ');
      for (++i; i < text.size() && text[i] != '"' && text[i] != '\n'; ++i) {
        // An escaped quote does not end the string.
        if (text[i] == '\\') ++i;
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void SkipSpace(const std::string& s, std::size_t& i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
}

// Returns an empty string and leaves i where it is when no identifier starts here; callers use
// that as their test.
std::string ReadIdent(const std::string& s, std::size_t& i) {
  std::size_t start = i;
  if (i < s.size() && IsIdentStart(s[i])) {
    while (i < s.size() && IsIdentChar(s[i])) ++i;
  }
  return s.substr(start, i - start);
}

// "{ d1, d2, d3, { b0, ..., b7 } }" with C integer literals.
std::optional<Guid> ReadInitializer(const std::string& s, std::size_t& i) {
  std::uint64_t n[11];
  int count = 0;
  int depth = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '{') {
      if (++depth > 2) return std::nullopt;
    } else if (c == '}') {
      if (--depth == 0) {
        ++i;
        break;
      }
    } else if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      continue;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      if (count == 11) return std::nullopt;
      char* end = nullptr;
      // Base 0 follows the C prefixes: 0x10 is read as 16, 010 as 8 and 10 as ten.
      n[count++] = std::strtoull(s.c_str() + i, &end, 0);
      i = static_cast<std::size_t>(end - s.c_str());
      while (i < s.size() && (s[i] == 'u' || s[i] == 'U' || s[i] == 'l' || s[i] == 'L')) ++i;
      // The loop's ++i comes next. Without this step back it would jump over the comma or brace
      // after the number, and a missed brace would upset depth.
      --i;
    } else {
      return std::nullopt;
    }
  }
  // Three fields and eight bytes make eleven numbers. Ranges are checked before the casts, so
  // 0x12345 as the second number is refused instead of being cut to 0x2345.
  if (depth != 0 || count != 11 || n[0] > 0xFFFFFFFFu || n[1] > 0xFFFF || n[2] > 0xFFFF) return std::nullopt;
  Guid g;
  g.data1 = static_cast<std::uint32_t>(n[0]);
  g.data2 = static_cast<std::uint16_t>(n[1]);
  g.data3 = static_cast<std::uint16_t>(n[2]);
  for (int k = 0; k < 8; ++k) {
    if (n[3 + k] > 0xFF) return std::nullopt;
    g.data4[k] = static_cast<std::uint8_t>(n[3 + k]);
  }
  return g;
}

// Holds either a value or the name of a macro still to be followed; ScanText stores no entry that
// has neither.
struct Definition {
  std::optional<Guid> value;
  std::string macro;  // the value is this macro (or alias) instead
  std::string where;
};

// Collects object-like macros and definitions of the form "EFI_GUID name = ...;". An extern
// declaration or a parameter has no "=" after the name and is passed over. Macro names are not
// followed here, because the macro may stand in a file read later.
void ScanText(const std::string& raw, const std::string& where, std::map<std::string, Definition>& macros,
              std::vector<std::pair<std::string, Definition>>& names) {
  const std::string s = Clean(raw);
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '#') {
      std::size_t j = i + 1;
      SkipSpace(s, j);
      if (s.compare(j, 6, "define") == 0 && j + 6 < s.size() && std::isspace(static_cast<unsigned char>(s[j + 6]))) {
        j += 6;
        SkipSpace(s, j);
        const std::string name = ReadIdent(s, j);
        // A parenthesis directly after the name marks a macro with parameters, which cannot stand
        // for a plain GUID value.
        if (!name.empty() && j < s.size() && s[j] != '(') {
          SkipSpace(s, j);
          Definition d{std::nullopt, {}, where};
          if (j < s.size() && s[j] == '{') {
            d.value = ReadInitializer(s, j);
          } else if (j < s.size() && IsIdentStart(s[j])) {
            d.macro = ReadIdent(s, j);
          }
          // emplace keeps the first definition of a macro; a later one with the same name has no
          // effect.
          if (d.value || !d.macro.empty()) macros.emplace(name, d);
        }
      }
      i = j;
      continue;
    }
    if (IsIdentStart(s[i]) && (i == 0 || !IsIdentChar(s[i - 1]))) {
      std::size_t j = i;
      const std::string word = ReadIdent(s, j);
      if (word != "EFI_GUID") {
        i = j;
        continue;
      }
      SkipSpace(s, j);
      const std::string name = ReadIdent(s, j);
      SkipSpace(s, j);
      if (!name.empty() && j < s.size() && s[j] == '=') {
        ++j;
        SkipSpace(s, j);
        Definition d{std::nullopt, {}, where};
        if (j < s.size() && s[j] == '{') {
          d.value = ReadInitializer(s, j);
        } else {
          d.macro = ReadIdent(s, j);
        }
        SkipSpace(s, j);
        // The semicolon proves that the whole initializer was understood. In "EFI_GUID g =
        // Make(1);" the identifier Make is read, but "(" follows, so the definition is dropped.
        if ((d.value || !d.macro.empty()) && j < s.size() && s[j] == ';') names.emplace_back(name, d);
      }
      i = j;
      continue;
    }
    ++i;
  }
}

bool SkippedFolder(const std::filesystem::path& p) {
  const std::string n = p.filename().string();
  return n == "test" || n == "tests" || n == "bench" || n == "fuzz" || (!n.empty() && n[0] == '.');
}

}  // namespace

// Works in two passes: first all files of all roots are scanned, then each name is followed to its
// value. A missing root throws, so a mistyped folder does not show up later as unknown names.
GuidCatalogue GuidCatalogue::Scan(const std::vector<std::filesystem::path>& roots) {
  std::map<std::string, Definition> macros;
  std::vector<std::pair<std::string, Definition>> names;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) throw ImageBuildError("GUID catalogue: no folder " + root.string());
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Only folders below a root are tested, so a root that itself has one of the skipped names
      // is still scanned.
      if (it->is_directory() && SkippedFolder(it->path())) {
        it.disable_recursion_pending();
        continue;
      }
      const auto ext = it->path().extension().string();
      if (it->is_regular_file() && (ext == ".h" || ext == ".c" || ext == ".cpp")) files.push_back(it->path());
    }
    // Directory order is the file system's: sort, so conflicts read the same everywhere.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const std::string content = text.str();
      // A cheap test that spares cleaning and scanning files which cannot contribute anything.
      if (content.find("EFI_GUID") == std::string::npos && content.find("define") == std::string::npos) continue;
      ScanText(content, f.string(), macros, names);
    }
  }
  GuidCatalogue catalogue;
  for (const auto& [name, d] : names) {
    std::optional<Guid> value = d.value;
    std::string macro = d.macro;
    // Follows aliases such as name -> A -> B -> { ... }. The limit of eight steps ends a circle of
    // macros that name each other. A name that reaches no value is left out, and Get then reports
    // it as unknown.
    for (int depth = 0; !value && !macro.empty() && depth < 8; ++depth) {
      auto it = macros.find(macro);
      if (it == macros.end()) break;
      value = it->second.value;
      macro = it->second.macro;
    }
    if (value) catalogue.Add(name, *value, d.where);
  }
  return catalogue;
}

// The first value stays. Repeating the same value is harmless; a different one is only recorded as
// a conflict, so contradictory definitions stop the build only if an expression uses that name
// through Get.
void GuidCatalogue::Add(const std::string& name, const Guid& value, const std::string& where) {
  auto [it, inserted] = values_.emplace(name, Entry{value, where, {}});
  if (!inserted && !(it->second.value == value) && it->second.conflict.empty()) it->second.conflict = where;
}

Guid GuidCatalogue::Get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) throw ImageBuildError("unknown GUID name " + name);
  if (!it->second.conflict.empty()) {
    throw ImageBuildError("GUID " + name + " is defined differently in " + it->second.where + " and " +
                          it->second.conflict);
  }
  return it->second.value;
}

namespace {

// Recursive descent parser with one method per precedence level: Or calls And, And calls Unary.
// Each method expects its first token in token_ and leaves the first token it did not use there;
// an empty token_ means the end of the text. Operands are written before their operator, so "A AND
// NOT B" becomes PUSH A, PUSH B, NOT, AND, END, which is 37 bytes with two 16-byte GUIDs.
class DepexCompiler {
 public:
  DepexCompiler(std::string_view text, const GuidCatalogue& guids) : text_(text), guids_(guids) {}

  Bytes Compile() {
    Next();
    if (token_.empty()) Fail("empty expression");
    Or();
    // Catches whatever the grammar could not use, such as a stray ")" or a lower-case "and", which
    // is not taken as an operator.
    if (!token_.empty()) Fail("unexpected \"" + token_ + "\"");
    out_.push_back(depex_op::kEnd);
    return out_;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    throw ImageBuildError("dependency expression \"" + std::string(text_) + "\": " + what);
  }

  void Next() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    token_.clear();
    if (pos_ >= text_.size()) return;
    const char c = text_[pos_];
    if (c == '(' || c == ')') {
      token_ = std::string(1, c);
      ++pos_;
      return;
    }
    if (c == '{') {
      const std::size_t end = text_.find('}', pos_);
      if (end == std::string_view::npos) Fail("unterminated GUID");
      // The braces stay in the token: Unary recognises a GUID literal by the first one, and
      // Guid::Parse removes them.
      token_ = std::string(text_.substr(pos_, end + 1 - pos_));
      pos_ = end + 1;
      return;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && (IsIdentChar(text_[pos_]) || text_[pos_] == '-')) ++pos_;
    if (pos_ == start) Fail(std::string("unexpected character '") + c + "'");
    token_ = std::string(text_.substr(start, pos_ - start));
  }

  // Writing the operator inside the loop groups from the left: "A OR B OR C" gives A B OR C OR.
  // Since And takes its operands first, "A OR B AND C" gives A B C AND OR.
  void Or() {
    And();
    while (token_ == "OR") {
      Next();
      And();
      out_.push_back(depex_op::kOr);
    }
  }

  void And() {
    Unary();
    while (token_ == "AND") {
      Next();
      Unary();
      out_.push_back(depex_op::kAnd);
    }
  }

  // NOT binds tightest, so "NOT A AND B" negates only A. Parentheses produce no code of their own;
  // they only restart at the lowest precedence.
  void Unary() {
    if (token_ == "NOT") {
      Next();
      Unary();
      out_.push_back(depex_op::kNot);
      return;
    }
    if (token_ == "(") {
      Next();
      Or();
      if (token_ != ")") Fail("missing \")\"");
      Next();
      return;
    }
    if (token_.empty()) Fail("operand missing at the end");
    if (token_ == ")" || token_ == "AND" || token_ == "OR") Fail("operand missing before \"" + token_ + "\"");
    if (token_ == "TRUE") {
      out_.push_back(depex_op::kTrue);
    } else if (token_ == "FALSE") {
      out_.push_back(depex_op::kFalse);
    } else if (token_ == "BEFORE" || token_ == "AFTER" || token_ == "SOR") {
      Fail(token_ + " is not used on this board: order files in their volume instead");
    } else {
      Guid g;
      // A GUID name cannot contain a hyphen, so a hyphen is enough to recognise a literal written
      // without braces.
      if (token_[0] == '{' || token_.find('-') != std::string::npos) {
        try {
          g = Guid::Parse(token_);
        } catch (const std::exception&) {
          Fail("\"" + token_ + "\" is not a GUID");
        }
      } else {
        try {
          g = guids_.Get(token_);
        } catch (const ImageBuildError& e) {
          // Rethrown through Fail so that the message also quotes the expression in which the name
          // occurs.
          Fail(e.what());
        }
      }
      out_.push_back(depex_op::kPush);
      const auto bytes = g.ToBytes();
      out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    Next();
  }

  std::string_view text_;
  const GuidCatalogue& guids_;
  std::size_t pos_ = 0;
  std::string token_;
  Bytes out_;
};

}  // namespace

Bytes CompileDepex(std::string_view expression, const GuidCatalogue& guids) {
  return DepexCompiler(expression, guids).Compile();
}

// Text before the first section header goes to own. Lines of a section are joined with a space, so
// an expression may run over several lines without its words growing together.
DepexSource ParseDepexFile(std::string_view text) {
  DepexSource out;
  std::string* current = &out.own;
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    // The carriage return is trimmed too, so files with Windows line ends match the section names.
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const auto last = line.find_last_not_of(" \t\r");
    const std::string trimmed = line.substr(first, last + 1 - first);
    if (trimmed.front() == '[') {
      if (trimmed == "[PEI]") {
        current = &out.pei;
      } else if (trimmed == "[DXE]") {
        current = &out.dxe;
      } else if (trimmed == "[SMM]") {
        current = &out.smm;
      } else {
        throw ImageBuildError("depex line " + std::to_string(number) + ": unknown section " + trimmed +
                              " ([PEI], [DXE] or [SMM])");
      }
      if (!current->empty()) {
        throw ImageBuildError("depex line " + std::to_string(number) + ": section " + trimmed + " given twice");
      }
      continue;
    }
    if (!current->empty()) current->push_back(' ');
    *current += trimmed;
  }
  return out;
}

// Reads the code in order without evaluating it. BEFORE, AFTER and SOR are understood here
// although the compiler refuses to write them.
std::vector<DepexOp> DecodeDepex(std::span<const std::uint8_t> bytes) {
  std::vector<DepexOp> ops;
  for (std::size_t i = 0; i < bytes.size();) {
    DepexOp op{bytes[i++], {}};
    switch (op.op) {
      case depex_op::kBefore:
      case depex_op::kAfter:
      case depex_op::kPush:
        if (i + 16 > bytes.size()) throw ImageBuildError("depex: GUID cut short");
        op.guid = GetGuid(bytes, i);
        i += 16;
        break;
      case depex_op::kAnd: case depex_op::kOr: case depex_op::kNot: case depex_op::kTrue:
      case depex_op::kFalse: case depex_op::kSor: case depex_op::kEnd:
        break;
      default:
        throw ImageBuildError("depex: unknown opcode " + std::to_string(op.op));
    }
    ops.push_back(op);
    if (op.op == depex_op::kEnd) {
      // END must be the very last byte, so padding or a second expression behind it is an error.
      if (i != bytes.size()) throw ImageBuildError("depex: bytes after END");
      return ops;
    }
  }
  throw ImageBuildError("depex: no END");
}

}  // namespace imagebuilder
