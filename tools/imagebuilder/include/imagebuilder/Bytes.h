// Byte-level helpers of the image builder: GUIDs in their flash form,
// little-endian stores and the checksums of the firmware formats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace imagebuilder {

using Bytes = std::vector<std::uint8_t>;

/// Every build failure (bad layout, area too small, unknown filler target).
class ImageBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A GUID as the firmware stores it: Data1-3 little-endian, Data4 as bytes.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};

  /// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (braces allowed).
  static Guid Parse(std::string_view text);
  std::string ToString() const;
  /// The 16 bytes of the flash form.
  std::array<std::uint8_t, 16> ToBytes() const;
  bool operator==(const Guid&) const = default;
};

inline void Put8(std::span<std::uint8_t> b, std::size_t off, std::uint8_t v) { b[off] = v; }
inline void Put16(std::span<std::uint8_t> b, std::size_t off, std::uint16_t v) {
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put24(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 3; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Put32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Put64(std::span<std::uint8_t> b, std::size_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}
inline std::uint32_t Get24(std::span<const std::uint8_t> b, std::size_t off) {
  return b[off] | (b[off + 1] << 8) | (static_cast<std::uint32_t>(b[off + 2]) << 16);
}
inline std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint32_t>(b[off]) | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
         (static_cast<std::uint32_t>(b[off + 2]) << 16) | (static_cast<std::uint32_t>(b[off + 3]) << 24);
}
inline std::uint64_t Get64(std::span<const std::uint8_t> b, std::size_t off) {
  return Get32(b, off) | (static_cast<std::uint64_t>(Get32(b, off + 4)) << 32);
}
void PutGuid(std::span<std::uint8_t> b, std::size_t off, const Guid& g);
Guid GetGuid(std::span<const std::uint8_t> b, std::size_t off);
/// Copies ASCII text without terminator; throws when it does not fit.
void PutAscii(std::span<std::uint8_t> b, std::size_t off, std::string_view text, std::size_t capacity);

/// Byte sum modulo 256.
std::uint8_t Sum8(std::span<const std::uint8_t> b);
/// The byte that makes Sum8 of the range zero once stored in it (the
/// range's current content at that position counts as zero).
std::uint8_t Checksum8(std::span<const std::uint8_t> b);
/// Sum of little-endian 16-bit words modulo 65536 (even length).
std::uint16_t Sum16(std::span<const std::uint8_t> b);

inline constexpr std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace imagebuilder
