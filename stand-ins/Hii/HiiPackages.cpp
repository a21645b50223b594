/*
 * Turns the bytes of a package list into structures and back. ParsePackageList walks the packages
 * up to the end package, hands string packages to ParseStringPackage and keeps the rest as raw
 * bytes; the first broken rule ends the walk with a reason and no value. Strings arrive in several
 * block encodings but leave in one, so the readers also count how large the result will be when
 * written. WriteStringPackage and StringPackageSize must follow the same layout, because the size
 * checks rest on it.
 */
#include "HiiPackages.h"

#include <cstdio>
#include <cstring>

namespace hii {

namespace {

// Bytes are put together one at a time, so p needs no alignment and the host's byte order does not
// matter. The caller checks the bounds first.
uint32_t Le16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }
uint32_t Le24(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16); }
// The top byte is made unsigned before the shift, since 0x80 or more shifted by 24 does not fit a
// signed int.
uint32_t Le32(const uint8_t* p) { return Le24(p) | static_cast<uint32_t>(p[3]) << 24; }

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
// Fills in the four bytes the caller has reserved at the front, and runs last, when the length is
// final. A package of 0x1234 bytes starts with 34 12 00 and then the type.
void SetHeader(std::vector<uint8_t>& package, uint8_t type) {
  const auto size = static_cast<uint32_t>(package.size());
  package[0] = static_cast<uint8_t>(size);
  package[1] = static_cast<uint8_t>(size >> 8);
  package[2] = static_cast<uint8_t>(size >> 16);
  package[3] = type;
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// The end package lies in the refused range between the animations and the system types, so
// ParsePackageList has to deal with it before asking here.
bool KnownType(uint8_t type) {
  return (type >= EFI_HII_PACKAGE_TYPE_GUID && type <= EFI_HII_PACKAGE_ANIMATIONS && type != 0x03) ||
         type >= EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN;
}

// Reads the string blocks of a string package from `at`; fills `package`.
// Returns the reason of a refusal, empty when the blocks are sound.
std::string ReadBlocks(std::span<const uint8_t> b, size_t at, StringPackage& package) {
  // Ids are not stored in the blocks; they come from counting. 32 bits let the counter stand at
  // 0x10000, one past the last id, without wrapping to 0.
  uint32_t next = 1;  // the id the next string takes
  // What the package will take once written back: it must still fit the
  // 24-bit package length (duplicates and compressed strings grow).
  size_t written = EFI_HII_STRING_PACKAGE_FIXED_SIZE + package.language.size() + 2;
  // Gives the entry the next id and books the space it may take. This is an upper bound: "Yes"
  // counts 5 + 8 = 13 bytes, while WriteStringPackage needs 9 for it without font or skip.
  auto add = [&](StringEntry entry) -> std::string {
    if (next > 0xFFFF) return "more than 65535 string ids";
    written += 5 + (entry.text.size() + 1) * 2;  // block type, font, a skip before it, the text
    if (written > kMaxPackageSize) return "strings too large for one package once written";
    package.strings[static_cast<EFI_STRING_ID>(next++)] = std::move(entry);
    return {};
  };
  // A NUL-terminated UCS-2 string at `at`; advances `at` past the NUL.
  auto ucs2 = [&](size_t& p, std::u16string& text) -> bool {
    for (;;) {
      if (p + 2 > b.size()) return false;
      const auto c = static_cast<char16_t>(Le16(&b[p]));
      p += 2;
      if (c == 0) return true;
      text.push_back(c);
    }
  };
  // A NUL-terminated string compressed in the standard scheme; only its
  // single-byte form without tags is taken (bytes 80-FF in the default
  // window U+0080..U+00FF).
  std::string scsuReason;
  auto scsu = [&](size_t& p, std::u16string& text) -> bool {
    for (;;) {
      if (p >= b.size()) return false;
      const uint8_t c = b[p++];
      if (c == 0) return true;
      // Zero was taken as the terminator above, so what is left here are the control bytes that
      // act as tags; tab, line feed and carriage return stand for themselves.
      if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) {
        scsuReason = "compressed string uses window tag " + Hex(c) + " (not supported)";
        return false;
      }
      text.push_back(static_cast<char16_t>(c));
    }
  };
  // Each turn takes one block. blockAt keeps its start for the messages and for the extended
  // blocks, whose length counts from there.
  for (;;) {
    if (at >= b.size()) return "string blocks run past the package (no end block)";
    const uint8_t type = b[at];
    const size_t blockAt = at;
    ++at;
    switch (type) {
      case EFI_HII_SIBT_END:
        if (at != b.size()) return "bytes after the end block of the strings";
        return {};
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      case EFI_HII_SIBT_STRING_SCSU:
      case EFI_HII_SIBT_STRING_SCSU_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT: {
        // The variants with a font have odd type values, and the UCS-2 types are numbered after
        // the SCSU ones; this test and the one for wide rest on that.
        const bool withFont = (type & 1) != 0;
        const bool several = type == EFI_HII_SIBT_STRINGS_UCS2 || type == EFI_HII_SIBT_STRINGS_UCS2_FONT ||
                             type == EFI_HII_SIBT_STRINGS_SCSU || type == EFI_HII_SIBT_STRINGS_SCSU_FONT;
        const bool wide = type >= EFI_HII_SIBT_STRING_UCS2;
        std::optional<uint8_t> font;
        if (withFont) {
          if (at >= b.size()) return "string block cut short at " + Hex(blockAt);
          font = b[at++];
        }
        uint32_t count = 1;
        // A count of 0 is accepted and takes no id.
        if (several) {
          if (at + 2 > b.size()) return "string block cut short at " + Hex(blockAt);
          count = Le16(&b[at]);
          at += 2;
        }
        for (uint32_t i = 0; i < count; ++i) {
          StringEntry entry{{}, font};
          if (!(wide ? ucs2(at, entry.text) : scsu(at, entry.text))) {
            if (!scsuReason.empty()) return scsuReason;
            return "string without its terminating NUL in the block at " + Hex(blockAt);
          }
          if (auto why = add(std::move(entry)); !why.empty()) return why;
        }
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        if (at + 2 > b.size()) return "string block cut short at " + Hex(blockAt);
        const auto of = static_cast<EFI_STRING_ID>(Le16(&b[at]));
        at += 2;
        // A duplicate can refer only to an id already read. It gets its own copy of the text and
        // font, so the two can later be changed apart.
        const auto it = package.strings.find(of);
        if (it == package.strings.end()) return "duplicate of string " + std::to_string(of) + ", which is not defined";
        if (auto why = add(it->second); !why.empty()) return why;
        break;
      }
      case EFI_HII_SIBT_SKIP1:
      case EFI_HII_SIBT_SKIP2: {
        const size_t width = type == EFI_HII_SIBT_SKIP1 ? 1 : 2;
        if (at + width > b.size()) return "string block cut short at " + Hex(blockAt);
        // Skipped ids stay without an entry. With next at 5, a skip of 3 makes the following
        // string id 8.
        next += width == 1 ? b[at] : Le16(&b[at]);
        at += width;
        // 0x10000 itself is allowed: the ids are used up, and add refuses a string that still
        // follows.
        if (next > 0x10000) return "skip past string id 65535";
        break;
      }
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        const size_t lengthBytes = type == EFI_HII_SIBT_EXT1 ? 1 : type == EFI_HII_SIBT_EXT2 ? 2 : 4;
        // A second type byte comes before the length field, so the length starts at at + 1 and is
        // 1, 2 or 4 bytes wide.
        if (at + 1 + lengthBytes > b.size()) return "string block cut short at " + Hex(blockAt);
        const uint32_t length = lengthBytes == 1 ? b[at + 1] : lengthBytes == 2 ? Le16(&b[at + 1]) : Le32(&b[at + 1]);
        // The length counts the whole block, so it is at least 3, 4 or 6 bytes for the three
        // forms. A length of 0 would repeat this block without end.
        if (length < 2 + lengthBytes) return "extended string block at " + Hex(blockAt) + " shorter than its header";
        if (length > b.size() - blockAt) return "extended string block at " + Hex(blockAt) + " runs past the package";
        written += length;
        if (written > kMaxPackageSize) return "strings too large for one package once written";
        package.extended.emplace_back(b.begin() + static_cast<ptrdiff_t>(blockAt),
                                      b.begin() + static_cast<ptrdiff_t>(blockAt + length));
        at = blockAt + length;
        break;
      }
      default:
        return "unknown string block type " + Hex(type) + " at " + Hex(blockAt);
    }
  }
}

}  // namespace

Read<StringPackage> ParseStringPackage(std::span<const uint8_t> b) {
  constexpr size_t fixed = EFI_HII_STRING_PACKAGE_FIXED_SIZE;
  // Room for the fixed part, the language's NUL and the end block, so the fixed fields can be read
  // without further checks.
  if (b.size() < fixed + 2) return {std::nullopt, "string package shorter than its header"};
  const uint32_t hdrSize = Le32(&b[4]);
  const uint32_t infoOffset = Le32(&b[8]);
  if (hdrSize < fixed + 1 || hdrSize > b.size()) return {std::nullopt, "string package header size " + Hex(hdrSize) + " out of the package"};
  // The blocks may start after the header but not inside it. Bytes between the two are not kept.
  if (infoOffset < hdrSize || infoOffset >= b.size()) return {std::nullopt, "string blocks offset " + Hex(infoOffset) + " out of the package"};
  StringPackage package;
  for (size_t i = 0; i < 16; ++i) package.languageWindow[i] = static_cast<char16_t>(Le16(&b[12 + 2 * i]));
  package.languageName = static_cast<EFI_STRING_ID>(Le16(&b[44]));
  size_t end = fixed;
  // Stops at the NUL or at the end of the header; the check after the loop tells the two apart.
  while (end < hdrSize && b[end] != 0) {
    if (b[end] < 0x21 || b[end] > 0x7E) return {std::nullopt, "language code holds a byte that is not printable ASCII"};
    ++end;
  }
  if (end == hdrSize) return {std::nullopt, "language code without its terminating NUL"};
  if (end == fixed) return {std::nullopt, "string package without a language"};
  package.language.assign(reinterpret_cast<const char*>(&b[fixed]), end - fixed);
  // Runs after the language is set, because the size ReadBlocks counts up includes the language's
  // length.
  if (auto why = ReadBlocks(b, infoOffset, package); !why.empty()) return {std::nullopt, why};
  return {std::move(package), {}};
}

Read<PackageList> ParsePackageList(std::span<const uint8_t> b) {
  constexpr size_t header = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  if (b.size() < header) return {std::nullopt, "shorter than the package list header"};
  const uint32_t length = Le32(&b[16]);
  // The smallest list is 24 bytes, a 20-byte header and a 4-byte end package, and gives a
  // PackageList without packages.
  if (length < header + sizeof(EFI_HII_PACKAGE_HEADER)) return {std::nullopt, "package list length " + Hex(length) + " leaves no room for the end package"};
  if (length > b.size()) return {std::nullopt, "package list length " + Hex(length) + " past the bytes handed over"};
  if (length > kMaxPackageListSize) return {std::nullopt, "package list length " + Hex(length) + " above the database's limit"};
  PackageList list;
  std::memcpy(&list.guid, b.data(), sizeof(EFI_GUID));
  size_t at = header;
  size_t written = header + sizeof(EFI_HII_PACKAGE_HEADER);  // what the list takes once written back
  for (;;) {
    if (at + sizeof(EFI_HII_PACKAGE_HEADER) > length) return {std::nullopt, "no end package"};
    const uint32_t size = Le24(&b[at]);
    const uint8_t type = b[at + 3];
    const std::string where = " (package at " + Hex(at) + ")";
    // This also keeps the loop moving: a length of 0 would leave at where it is.
    if (size < sizeof(EFI_HII_PACKAGE_HEADER)) return {std::nullopt, "package length " + Hex(size) + " shorter than its header" + where};
    if (size > length - at) return {std::nullopt, "package length " + Hex(size) + " runs past the list" + where};
    const auto bytes = b.subspan(at, size);
    if (type == EFI_HII_PACKAGE_END) {
      if (size != sizeof(EFI_HII_PACKAGE_HEADER)) return {std::nullopt, "end package of length " + Hex(size) + where};
      if (at + size != length) return {std::nullopt, "bytes after the end package" + where};
      return {std::move(list), {}};
    }
    if (!KnownType(type)) return {std::nullopt, "unknown package type " + Hex(type) + where};
    Package package{type, {}, std::nullopt};
    if (type == EFI_HII_PACKAGE_STRINGS) {
      auto strings = ParseStringPackage(bytes);
      if (!strings.value) return {std::nullopt, strings.reason + where};
      package.strings = std::move(strings.value);
    } else {
      // ListPackageLists reads the GUID right behind the header and relies on this check.
      if (type == EFI_HII_PACKAGE_TYPE_GUID && size < sizeof(EFI_HII_GUID_PACKAGE_HDR)) {
        return {std::nullopt, "GUID package shorter than its GUID" + where};
      }
      if (type == EFI_HII_PACKAGE_FORMS) {
        // The opcodes must fill the package exactly. The second byte of each holds its length,
        // header included, in the low 7 bits; the top bit is a flag, so 0x8E means 14 bytes.
        for (size_t op = sizeof(EFI_HII_PACKAGE_HEADER); op < size;) {
          if (op + 2 > size) return {std::nullopt, "form opcode cut short at " + Hex(op) + where};
          const uint8_t opLength = bytes[op + 1] & 0x7F;
          if (opLength < 2) return {std::nullopt, "form opcode of length " + Hex(opLength) + " at " + Hex(op) + where};
          if (opLength > size - op) return {std::nullopt, "form opcode at " + Hex(op) + " runs past the package" + where};
          op += opLength;
        }
      }
      package.bytes.assign(bytes.begin(), bytes.end());
    }
    // Strings can grow on the way through: a compressed "A" takes 3 bytes as a block and 5 once
    // written as UCS-2. The limit is therefore applied to the written size too.
    written += package.strings ? StringPackageSize(*package.strings) : size;
    if (written > kMaxPackageListSize) return {std::nullopt, "package list too large once written" + where};
    list.packages.push_back(std::move(package));
    at += size;
  }
}

std::vector<uint8_t> WriteStringPackage(const StringPackage& package) {
  std::vector<uint8_t> out(4);
  const auto hdrSize = static_cast<uint32_t>(EFI_HII_STRING_PACKAGE_FIXED_SIZE + package.language.size() + 1);
  // Header size and blocks offset are the same number, since the blocks start right after the
  // language's NUL. For "en-US" it is 46 + 5 + 1 = 52.
  Put32(out, hdrSize);
  Put32(out, hdrSize);
  for (char16_t c : package.languageWindow) Put16(out, c);
  Put16(out, package.languageName);
  out.insert(out.end(), package.language.begin(), package.language.end());
  out.push_back(0);
  // Extended blocks take no id, so they can go first without shifting the numbering of the
  // strings.
  for (const auto& block : package.extended) out.insert(out.end(), block.begin(), block.end());
  uint32_t next = 1;
  for (const auto& [id, entry] : package.strings) {
    // The map runs in ascending order and ids start at 1, so the difference does not wrap. With
    // strings 1 and 5, next is 2 at the second one and a skip of 3 is written.
    for (uint32_t gap = id - next; gap > 0;) {
      const uint32_t step = gap > 0xFFFF ? 0xFFFF : gap;
      if (step <= 0xFF) {
        out.push_back(EFI_HII_SIBT_SKIP1);
        out.push_back(static_cast<uint8_t>(step));
      } else {
        out.push_back(EFI_HII_SIBT_SKIP2);
        Put16(out, step);
      }
      gap -= step;
    }
    if (entry.font) {
      out.push_back(EFI_HII_SIBT_STRING_UCS2_FONT);
      out.push_back(*entry.font);
    } else {
      out.push_back(EFI_HII_SIBT_STRING_UCS2);
    }
    for (char16_t c : entry.text) Put16(out, c);
    Put16(out, 0);
    next = static_cast<uint32_t>(id) + 1;
  }
  out.push_back(EFI_HII_SIBT_END);
  SetHeader(out, EFI_HII_PACKAGE_STRINGS);
  return out;
}

size_t StringPackageSize(const StringPackage& package) {
  // The steps below mirror WriteStringPackage and have to change together with it. With "en-US"
  // and "OK" as string 1, the frame takes 46 + 5 + 2 bytes and the string 1 + 6, in all 60.
  size_t size = EFI_HII_STRING_PACKAGE_FIXED_SIZE + package.language.size() + 1 + 1;  // header, end block
  for (const auto& block : package.extended) size += block.size();
  uint32_t next = 1;
  for (const auto& [id, entry] : package.strings) {
    for (uint32_t gap = id - next; gap > 0;) {
      const uint32_t step = gap > 0xFFFF ? 0xFFFF : gap;
      size += step <= 0xFF ? 2 : 3;
      gap -= step;
    }
    size += (entry.font ? 2 : 1) + (entry.text.size() + 1) * 2;
    next = static_cast<uint32_t>(id) + 1;
  }
  return size;
}

std::vector<uint8_t> WritePackage(const Package& package) {
  // The presence of strings decides, not the type.
  return package.strings ? WriteStringPackage(*package.strings) : package.bytes;
}

std::vector<uint8_t> WritePackageList(const PackageList& list) {
  std::vector<uint8_t> out(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  std::memcpy(out.data(), &list.guid, sizeof(EFI_GUID));
  for (const auto& package : list.packages) {
    const auto bytes = WritePackage(package);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.insert(out.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  // The total is known only after the end package is in place; it goes in right behind the 16-byte
  // GUID.
  const auto size = static_cast<uint32_t>(out.size());
  std::memcpy(out.data() + 16, &size, 4);
  return out;
}

std::vector<EFI_GUID> FormSetGuids(std::span<const uint8_t> forms) {
  std::vector<EFI_GUID> guids;
  for (size_t op = sizeof(EFI_HII_PACKAGE_HEADER); op + 2 <= forms.size();) {
    const uint8_t length = forms[op + 1] & 0x7F;
    // A bad length ends the walk, and the GUIDs found so far are returned.
    if (length < 2 || length > forms.size() - op) break;
    if (forms[op] == EFI_IFR_FORM_SET_OP && length >= sizeof(EFI_IFR_FORM_SET)) {
      EFI_GUID guid;
      std::memcpy(&guid, &forms[op + 2], sizeof(guid));
      guids.push_back(guid);
      const size_t classes = forms[op + 22] & 3;
      // A class GUID is taken if it lies wholly inside the opcode. With the 23-byte fixed part and
      // a length of 39 one fits, even if the flags announce more.
      for (size_t i = 0; i < classes && sizeof(EFI_IFR_FORM_SET) + 16 * (i + 1) <= length; ++i) {
        std::memcpy(&guid, &forms[op + sizeof(EFI_IFR_FORM_SET) + 16 * i], sizeof(guid));
        guids.push_back(guid);
      }
    }
    op += length;
  }
  return guids;
}

}  // namespace hii
