/*
 * Converts GUIDs between text, structure and their 16 bytes in an image, and provides the text and
 * checksum helpers that the image builders share. Malformed text, oversized text and odd lengths
 * end in an ImageBuildError.
 */
#include "imagebuilder/Bytes.h"

#include <cstdio>

namespace imagebuilder {

namespace {
// Returns -1 for anything but a hex digit, which Parse tests for.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Takes the 8-4-4-4-12 form in either letter case, with or without braces.
Guid Guid::Parse(std::string_view text) {
  if (!text.empty() && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    throw ImageBuildError("malformed GUID text: " + std::string(text));
  }
  std::uint8_t raw[16];
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (text[pos] == '-') ++pos;
    int hi = HexValue(text[pos]);
    int lo = HexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) throw ImageBuildError("malformed GUID text: " + std::string(text));
    raw[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  Guid g;
  // The text has its high digits first, so "12345678" gives 0x12345678. The cast keeps a first
  // byte of 0x80 or more from overflowing a signed int.
  g.data1 = static_cast<std::uint32_t>(raw[0]) << 24 | raw[1] << 16 | raw[2] << 8 | raw[3];
  g.data2 = static_cast<std::uint16_t>(raw[4] << 8 | raw[5]);
  g.data3 = static_cast<std::uint16_t>(raw[6] << 8 | raw[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = raw[8 + i];
  return g;
}

std::string Guid::ToString() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2, data3,
                data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return buf;
}

std::array<std::uint8_t, 16> Guid::ToBytes() const {
  std::array<std::uint8_t, 16> out{};
  PutGuid(out, 0, *this);
  return out;
}

// The first three fields use the byte order of Put32 and Put16; data4 is copied byte by byte.
// GetGuid must mirror this.
void PutGuid(std::span<std::uint8_t> b, std::size_t off, const Guid& g) {
  Put32(b, off, g.data1);
  Put16(b, off + 4, g.data2);
  Put16(b, off + 6, g.data3);
  for (int i = 0; i < 8; ++i) b[off + 8 + i] = g.data4[i];
}

Guid GetGuid(std::span<const std::uint8_t> b, std::size_t off) {
  Guid g;
  g.data1 = Get32(b, off);
  g.data2 = Get16(b, off + 4);
  g.data3 = Get16(b, off + 6);
  for (int i = 0; i < 8; ++i) g.data4[i] = b[off + 8 + i];
  return g;
}

// Writes no terminator and leaves the rest of the field untouched, so callers clear it first if it
// must be zero.
void PutAscii(std::span<std::uint8_t> b, std::size_t off, std::string_view text, std::size_t capacity) {
  if (text.size() > capacity) {
    throw ImageBuildError("text \"" + std::string(text) + "\" longer than its " + std::to_string(capacity) +
                          "-byte field");
  }
  for (std::size_t i = 0; i < text.size(); ++i) b[off + i] = static_cast<std::uint8_t>(text[i]);
}

std::uint8_t Sum8(std::span<const std::uint8_t> b) {
  std::uint8_t s = 0;
  for (auto v : b) s = static_cast<std::uint8_t>(s + v);
  return s;
}

// Appending this byte makes the sum zero modulo 256: a sum of 0x30 gives 0xD0, and zero gives
// zero.
std::uint8_t Checksum8(std::span<const std::uint8_t> b) { return static_cast<std::uint8_t>(0x100 - Sum8(b)); }

// Carries are dropped.
std::uint16_t Sum16(std::span<const std::uint8_t> b) {
  if (b.size() % 2 != 0) throw ImageBuildError("16-bit sum over an odd length");
  std::uint16_t s = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) s = static_cast<std::uint16_t>(s + Get16(b, i));
  return s;
}

}  // namespace imagebuilder
