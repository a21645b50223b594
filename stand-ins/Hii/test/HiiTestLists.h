// Package lists written byte by byte for the HII tests.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiInternalFormRepresentation.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hiitest {

using Bytes = std::vector<uint8_t>;

// Appends the low 16 bits, low byte first, and drops anything above them.
inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first, so 0x00012345 becomes 45 23 01 00.
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
inline void PutGuid(Bytes& b, const EFI_GUID& g) {
  const auto* p = reinterpret_cast<const uint8_t*>(&g);
  b.insert(b.end(), p, p + sizeof(g));
}
// The left operand is taken by value, so the caller's vector stays unchanged while the copy grows.
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A package: header with its length, then the body.
inline Bytes Package(uint8_t type, const Bytes& body) {
  // The length counts the 4 header bytes and is stored in 24 bits: a 17-byte body gives 21,
  // written as 15 00 00.
  const auto size = static_cast<uint32_t>(body.size() + 4);
  Bytes b = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16), type};
  return b + body;
}

// Builds a package list: GUID, total length, the packages and, unless `withEnd` is false, an END
// package of 4 bytes.
inline Bytes List(const EFI_GUID& guid, const std::vector<Bytes>& packages, bool withEnd = true) {
  Bytes b;
  PutGuid(b, guid);
  // Holds the place of the total length at offset 16, which is patched once everything is
  // appended. A list with only the END package comes to 24 bytes.
  Put32(b, 0);
  for (const auto& p : packages) b = b + p;
  if (withEnd) b = b + Bytes{4, 0, 0, EFI_HII_PACKAGE_END};
  const auto size = static_cast<uint32_t>(b.size());
  std::memcpy(b.data() + 16, &size, 4);
  return b;
}

// String blocks.
inline Bytes Ucs2(const std::u16string& text) {
  Bytes b = {EFI_HII_SIBT_STRING_UCS2};
  for (char16_t c : text) Put16(b, c);
  Put16(b, 0);
  return b;
}

// A string package: the fixed header for `language`, then `blocks` and an end block.
inline Bytes Strings(const std::string& language, const Bytes& blocks, EFI_STRING_ID languageName = 1) {
  Bytes body;
  const auto hdrSize = static_cast<uint32_t>(EFI_HII_STRING_PACKAGE_FIXED_SIZE + language.size() + 1);
  Put32(body, hdrSize);
  // The header size and the offset of the string blocks are equal because the blocks follow the
  // language code and its terminator directly.
  Put32(body, hdrSize);
  for (int i = 0; i < 16; ++i) Put16(body, 0);
  // The default of 1 makes the first string in `blocks` the language's display name.
  Put16(body, languageName);
  body.insert(body.end(), language.begin(), language.end());
  body.push_back(0);
  body = body + blocks;
  body.push_back(EFI_HII_SIBT_END);
  return Package(EFI_HII_PACKAGE_STRINGS, body);
}

// A forms package with one form set (and its class GUIDs), one form and the ENDs.
inline Bytes Forms(const EFI_GUID& formSet, const std::vector<EFI_GUID>& classes = {}) {
  Bytes body;
  // The fixed part is 23 bytes, and one class makes it 39 (0x27). The top bit marks an opened
  // scope, giving 0xA7, so the length has 7 bits and at most six classes fit.
  const auto length = static_cast<uint8_t>(sizeof(EFI_IFR_FORM_SET) + 16 * classes.size());
  body.push_back(EFI_IFR_FORM_SET_OP);
  body.push_back(static_cast<uint8_t>(length | 0x80));
  PutGuid(body, formSet);
  // Title and help are string ids 2 and 3, which the setup list defines in both languages.
  Put16(body, 2);
  Put16(body, 3);
  body.push_back(static_cast<uint8_t>(classes.size()));
  for (const auto& c : classes) PutGuid(body, c);
  // Form 1 with title string 2: 0x86 is length 6 with the scope bit. The first END closes the form
  // and the second the form set.
  body = body + Bytes{EFI_IFR_FORM_OP, 0x86, 1, 0, 2, 0, EFI_IFR_END_OP, 0x02, EFI_IFR_END_OP, 0x02};
  return Package(EFI_HII_PACKAGE_FORMS, body);
}

inline constexpr EFI_GUID kListGuid = {0x5a1c2b3d, 0x4e5f, 0x4a6b, {0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d}};
inline constexpr EFI_GUID kOtherListGuid = {0x6b2d3c4e, 0x5f60, 0x4b7c, {0x9d, 0xae, 0x1f, 0x20, 0x3b, 0x4c, 0x5d, 0x6e}};
inline constexpr EFI_GUID kFormSetGuid = {0xc1e0b01a, 0x607e, 0x4b75, {0xb8, 0xbb, 0x06, 0x31, 0xec, 0xfa, 0xac, 0xf2}};
inline constexpr EFI_GUID kClassGuid = {0x9f85453e, 0x2f03, 0x4989, {0xad, 0x3b, 0x4a, 0x84, 0x07, 0x91, 0xaf, 0x3a}};

// A list with a GUID package, a form set and strings in two languages.
inline Bytes SetupList(const EFI_GUID& guid = kListGuid) {
  Bytes guidBody;
  PutGuid(guidBody, kOtherListGuid);
  // One payload byte after the GUID, so the package is more than a bare name.
  guidBody.push_back(0xAB);
  return List(guid, {Package(EFI_HII_PACKAGE_TYPE_GUID, guidBody), Forms(kFormSetGuid, {kClassGuid}),
                     Strings("en-US", Ucs2(u"English") + Ucs2(u"Main") + Ucs2(u"Memory")),
                     Strings("fr-FR", Ucs2(u"Francais") + Ucs2(u"Principal") + Ucs2(u"Memoire"))});
}

}  // namespace hiitest
