/*
 * Assembles the 512-byte version table in memory and copies it into an image. Build pre-fills the
 * table, writes the fixed fields at their offsets, then gathers the optional entries in a separate
 * vector so that their total size is checked before they are copied in.
 */
#include "BvdtBuilder.h"

#include <cstring>
#include <stdexcept>

namespace bvdt {

namespace {

constexpr size_t kTableSize    = 512;
constexpr size_t kTagArea      = 347;
constexpr size_t kBmeOffset    = 303;
constexpr size_t kBmeLength    = 44;
constexpr size_t kCcbOffset    = 65;

// Room includes the terminator, so a 24-byte field takes at most 23 characters; bytes behind the
// zero keep the filler.
void PutString (std::vector<uint8_t> &Table, size_t Offset, const std::string &Text, size_t Room, const char *What)
{
  if (Text.size () + 1 > Room) {
    throw std::invalid_argument (std::string ("BVDT field does not fit: ") + What);
  }
  std::memcpy (Table.data () + Offset, Text.data (), Text.size ());
  Table[Offset + Text.size ()] = 0;
}

void PutDate (std::vector<uint8_t> &Out, const Date &Value)
{
  if (Value.Year < 2000 || Value.Year > 2099) {
    throw std::invalid_argument ("BVDT year outside 2000..2099");
  }
  // One BCD byte holds the year within the century, so 2026 is stored as 0x26.
  Out.push_back (ToBcd (Value.Year - 2000));
  Out.push_back (ToBcd (Value.Month));
  Out.push_back (ToBcd (Value.Day));
}

void Append (std::vector<uint8_t> &Out, const std::string &Text, bool Terminate)
{
  Out.insert (Out.end (), Text.begin (), Text.end ());
  if (Terminate) {
    Out.push_back (0);
  }
}

} // namespace

uint8_t ToBcd (int Value)
{
  if (Value < 0 || Value > 99) {
    throw std::invalid_argument ("BCD value outside 0..99");
  }
  return (uint8_t)(((Value / 10) << 4) | (Value % 10));
}

std::vector<uint8_t> Build (const Fields &Table)
{
  std::vector<uint8_t> Out (kTableSize, Table.Filler);

  std::memcpy (Out.data (), "$BVDT$", 6);
  std::vector<uint8_t> Date;
  PutDate (Date, Table.BuildDate);
  std::memcpy (Out.data () + 6, Date.data (), 3);
  Out[9]  = '$';
  Out[10] = ToBcd (Table.BuildTime.Hour);
  Out[11] = ToBcd (Table.BuildTime.Minute);
  Out[12] = ToBcd (Table.BuildTime.Second);
  Out[13] = '$';
  PutString (Out, 14, Table.BiosVersion, 24, "BIOS version");
  Out[38] = '$';
  PutString (Out, 39, Table.ProductName, 25, "product name");
  Out[64] = '$';
  PutString (Out, kCcbOffset, Table.CcbVersion, kBmeOffset - kCcbOffset, "code-base version");

  // This block is zeroed whatever the filler; it ends at 303 + 44 = 347, where the tag area
  // begins.
  std::memset (Out.data () + kBmeOffset, 0, kBmeLength);
  std::memcpy (Out.data () + kBmeOffset, "$BME", 4);

  // BvdtLib reaches the three string entries by stepping over the ones before, so VEREX, PRODEX
  // and CCBVEX must stay in this order.
  std::vector<uint8_t> Tags;
  if (Table.BiosVersionEx) {
    Append (Tags, "$VEREX", false);
    Append (Tags, *Table.BiosVersionEx, true);
  }
  if (Table.ProductNameEx) {
    Append (Tags, "$PRODEX", false);
    Append (Tags, *Table.ProductNameEx, true);
  }
  if (Table.CcbVersionEx) {
    Append (Tags, "$CCBVEX", false);
    Append (Tags, *Table.CcbVersionEx, true);
  }
  if (Table.ReleaseDate) {
    Append (Tags, "$RDATE", false);
    PutDate (Tags, *Table.ReleaseDate);
  }
  if (Table.EsrtInfo) {
    Append (Tags, "$ESRT", false);
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
    for (int Shift = 0; Shift < 32; Shift += 8) {
      Tags.push_back ((uint8_t)(Table.EsrtInfo->FirmwareVersion >> Shift));
    }
    Tags.insert (Tags.end (), Table.EsrtInfo->FirmwareClass.begin (), Table.EsrtInfo->FirmwareClass.end ());
  }
  // BvdtIsValidTable rejects a table without this marker.
  Append (Tags, "$ENDOFBVDT", false);

  // 512 - 347 leaves 165 bytes for the entries, end marker included.
  if (Tags.size () > kTableSize - kTagArea) {
    throw std::invalid_argument ("BVDT tagged entries do not fit in the table");
  }
  std::memcpy (Out.data () + kTagArea, Tags.data (), Tags.size ());
  return Out;
}

void Place (std::vector<uint8_t> &Image, size_t Offset, const std::vector<uint8_t> &Table)
{
  // Testing Offset first keeps the subtraction from wrapping.
  if (Offset > Image.size () || Image.size () - Offset < Table.size ()) {
    throw std::out_of_range ("BVDT does not fit in the image at the given offset");
  }
  std::memcpy (Image.data () + Offset, Table.data (), Table.size ());
}

} // namespace bvdt
