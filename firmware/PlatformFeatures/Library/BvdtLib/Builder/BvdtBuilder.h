// Host-side builder of BIOS version data tables, for the image builder's BVDT
// filler and for tests. Produces the 512-byte flash format that BvdtLib reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bvdt {

struct Date {
  int Year;    // full year, 2000..2159 (stored as BCD year - 2000)
  int Month;
  int Day;
};

struct Time {
  int Hour;
  int Minute;
  int Second;
};

struct Esrt {
  uint32_t                FirmwareVersion = 0;
  std::array<uint8_t, 16> FirmwareClass{};   // EFI_GUID bytes as stored
};

struct Fields {
  Date                       BuildDate{ 2026, 1, 1 };
  Time                       BuildTime{ 0, 0, 0 };
  std::string                BiosVersion;      // up to 23 characters
  std::string                ProductName;      // up to 24 characters
  std::string                CcbVersion;       // up to 237 characters
  std::optional<std::string> BiosVersionEx;    // "$VEREX"
  std::optional<std::string> ProductNameEx;    // "$PRODEX"
  std::optional<std::string> CcbVersionEx;     // "$CCBVEX"
  std::optional<Date>        ReleaseDate;      // "$RDATE"
  std::optional<Esrt>        EsrtInfo;         // "$ESRT"
  uint8_t                    Filler = 0x00;    // unused bytes: 0x00 or 0xFF
};

// Builds the table. Throws std::invalid_argument when a field does not fit.
std::vector<uint8_t> Build (const Fields &Table);

// Writes a built table into Image at Offset (bounds checked, throws
// std::out_of_range).
void Place (std::vector<uint8_t> &Image, size_t Offset, const std::vector<uint8_t> &Table);

// Encodes a value 0..99 as BCD.
uint8_t ToBcd (int Value);

} // namespace bvdt
