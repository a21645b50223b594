// The HII package-list reader and writer of the HII database stand-in.
//
// A package list handed to the database is outside input: every length is
// checked against the bytes the list says it holds, and a list that breaks
// a rule is refused with the reason. String packages are read into strings
// by id (so strings can be added and changed) and written back in one
// canonical form; every other package is kept as the bytes it came as.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiInternalFormRepresentation.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hii {

// Largest package list the database takes (a guard against a wild length).
inline constexpr uint32_t kMaxPackageListSize = 16u << 20;
// Largest package (its length field has 24 bits).
inline constexpr uint32_t kMaxPackageSize = 0xFFFFFF;

struct StringEntry {
  std::u16string text;
  std::optional<uint8_t> font;  // font identifier of a block with font
  bool operator==(const StringEntry&) const = default;
};

struct StringPackage {
  std::string language;                    // RFC 4646 code, e.g. "en-US"
  std::array<char16_t, 16> languageWindow{};
  EFI_STRING_ID languageName = 0;          // id of the language's own name
  std::vector<std::vector<uint8_t>> extended;  // extended blocks (font definitions), kept as they came
  std::map<EFI_STRING_ID, StringEntry> strings;
  // The highest id in use (0 when there is none).
  EFI_STRING_ID LastId() const { return strings.empty() ? 0 : strings.rbegin()->first; }
  bool operator==(const StringPackage&) const = default;
};

struct Package {
  uint8_t type = 0;
  std::vector<uint8_t> bytes;            // the whole package (non-string packages)
  std::optional<StringPackage> strings;  // string packages
};

struct PackageList {
  EFI_GUID guid{};
  std::vector<Package> packages;  // without the end package
};

template <typename T>
struct Read {
  std::optional<T> value;
  std::string reason;  // why the bytes were refused
};

// A whole package list: header, packages, end package.
Read<PackageList> ParsePackageList(std::span<const uint8_t> bytes);
// One string package (header included).
Read<StringPackage> ParseStringPackage(std::span<const uint8_t> bytes);

std::vector<uint8_t> WriteStringPackage(const StringPackage& package);
// The size WriteStringPackage gives, without writing.
size_t StringPackageSize(const StringPackage& package);
std::vector<uint8_t> WritePackage(const Package& package);
std::vector<uint8_t> WritePackageList(const PackageList& list);

// The form-set GUIDs (and their class GUIDs) a forms package declares.
std::vector<EFI_GUID> FormSetGuids(std::span<const uint8_t> formsPackage);

}  // namespace hii
