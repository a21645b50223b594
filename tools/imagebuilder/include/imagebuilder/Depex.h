// Dependency expressions of the modules: the text a module folder declares
// ("<Name>.depex") compiled to the binary form the PEI, DXE and SMM cores
// evaluate, with GUID names looked up in a catalogue of the GUIDs the
// source tree defines.
//
// Text form, one expression per phase:
//
//   # A comment runs to the end of the line.
//   gEfiPeiReadOnlyVariable2PpiGuid AND (gFooPpiGuid OR NOT gBarPpiGuid)
//   [SMM]
//   gEfiSmmSwDispatch2ProtocolGuid
//
// Operands are GUID names of the catalogue, GUIDs in registry format
// (braces optional), TRUE and FALSE; operators NOT, AND, OR (in that order
// of binding) and parentheses. Text before any "[PEI]", "[DXE]" or "[SMM]"
// line is the expression of the module's own phase; a combined DXE/SMM
// driver gives its SMM expression under "[SMM]".
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imagebuilder/Bytes.h"

namespace imagebuilder {

// Opcodes of the binary form (one byte each; PUSH is followed by a GUID).
namespace depex_op {
inline constexpr std::uint8_t kBefore = 0x00;
inline constexpr std::uint8_t kAfter = 0x01;
inline constexpr std::uint8_t kPush = 0x02;
inline constexpr std::uint8_t kAnd = 0x03;
inline constexpr std::uint8_t kOr = 0x04;
inline constexpr std::uint8_t kNot = 0x05;
inline constexpr std::uint8_t kTrue = 0x06;
inline constexpr std::uint8_t kFalse = 0x07;
inline constexpr std::uint8_t kEnd = 0x08;
inline constexpr std::uint8_t kSor = 0x09;
}  // namespace depex_op

/// GUID names of the source tree: every "EFI_GUID gName = {...};" or
/// "EFI_GUID gName = MACRO;" definition with the "#define MACRO {...}" it
/// names, found in .h/.c/.cpp files (test folders are left out).
class GuidCatalogue {
 public:
  /// Scans the folders (recursively). Throws ImageBuildError for a folder
  /// that does not exist.
  static GuidCatalogue Scan(const std::vector<std::filesystem::path>& roots);
  /// Adds one name (tests, and names of components outside the tree).
  void Add(const std::string& name, const Guid& value, const std::string& where = "added");
  /// The GUID of a name; throws ImageBuildError naming the problem when the
  /// name is unknown or defined with two different values.
  Guid Get(const std::string& name) const;
  bool Contains(const std::string& name) const { return values_.count(name) != 0; }
  std::size_t size() const { return values_.size(); }

 private:
  struct Entry {
    Guid value;
    std::string where;
    std::string conflict;  // non-empty: a second, different definition
  };
  std::map<std::string, Entry> values_;
};

/// Compiles one expression to the binary form (ending with END). Throws
/// ImageBuildError with the offending token for a malformed expression or
/// an unknown name.
Bytes CompileDepex(std::string_view expression, const GuidCatalogue& guids);

/// The expressions of a module's depex file, by phase section.
struct DepexSource {
  std::string own;  // before any section line
  std::string pei, dxe, smm;
};
DepexSource ParseDepexFile(std::string_view text);

/// One decoded opcode (for dumps and tests).
struct DepexOp {
  std::uint8_t op;
  Guid guid;  // PUSH, BEFORE, AFTER
};
/// Decodes a binary expression; throws ImageBuildError for truncation, an
/// unknown opcode or a missing END.
std::vector<DepexOp> DecodeDepex(std::span<const std::uint8_t> bytes);

}  // namespace imagebuilder
