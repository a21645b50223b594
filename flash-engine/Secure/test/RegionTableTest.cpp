// The region table an image carries in its BIOS version data: loading,
// the protected-area table it fills in place of the 12h map, the -pi print,
// and tables that are missing, misplaced or run past the image.
#include "SecureFixture.h"

namespace secure_test {

// Checks how a region table inside an image is loaded and how it then fills the protected-area
// table. TableImage builds an image around the entries, Load passes it to LoadZapciRegionTable,
// which fills gBvdtRomMap, and GetPlatformRomMapBvdt turns those rows into gProtectAreaTable under
// the switches in g_sFunctionalSwitch. The load and the switches therefore have to come before
// GetPlatformRomMapBvdt. The refusal tests look at what is left in the map and the loaded flag.
struct Entry { uint8_t Type; uint32_t Start, Size; uint8_t Attribute; };

// "$BVDT", some bytes, "$ZAPCI" + entries + FFh, some bytes, "$ENDOFBVDT".
static std::vector<uint8_t> TableImage (const std::vector<Entry> &Entries, bool ZapciAfterEnd = false, bool Terminate = true)
{
  // A table takes 6 + 10 x entries + 1 bytes, so the 180h bytes between 140h and the end marker at
  // 2C0h hold up to 37 entries; the marker is written last and would overwrite a longer list.
  std::vector<uint8_t> Image (0x400, 0);
  std::memcpy (Image.data () + 0x100, "$BVDT", 5);
  std::vector<uint8_t> Table { '$', 'Z', 'A', 'P', 'C', 'I' };
  for (const auto &E : Entries) {
    uint8_t Row[10];
    Row[0] = E.Type; Put32 (Row + 1, E.Start); Put32 (Row + 5, E.Size); Row[9] = E.Attribute;
    Table.insert (Table.end (), Row, Row + 10);
  }
  if (Terminate) {
    Table.push_back (0xFF);
  }
  size_t TableAt = ZapciAfterEnd ? 0x300 : 0x140;
  std::memcpy (Image.data () + TableAt, Table.data (), Table.size ());
  std::memcpy (Image.data () + 0x2C0, "$ENDOFBVDT", 10);
  return Image;
}

class RegionTableTest : public SecureTest {
 protected:
  bool Load (const std::vector<uint8_t> &Image)
  {
    return LoadZapciRegionTable (Image.data (), static_cast<UINT32> (Image.size ())) != FALSE;
  }
  // Rows with both ends zero count as unused. The others come back in table order, so comparing
  // with an expected list also checks the order.
  std::vector<std::pair<uint32_t, uint32_t>> ProtectRows () const
  {
    std::vector<std::pair<uint32_t, uint32_t>> Rows;
    for (size_t I = 0; I < PROTECT_AREA_ROWS; I++) {
      if ((gProtectAreaTable.Start[I] != 0) || (gProtectAreaTable.End[I] != 0)) {
        Rows.push_back ({ gProtectAreaTable.Start[I], gProtectAreaTable.End[I] });
      }
    }
    return Rows;
  }
};

TEST_F (RegionTableTest, RowsAreLoadedWithInclusiveEnds)
{
  ASSERT_TRUE (Load (TableImage ({ { 3, 0xFF800000, 0x10000, 1 }, { 0, 0, 0, 0 }, { 0xFE, 0xFFFF0000, 0x1000, 2 },
                                   { 4, 0xFFA00000, 1, 0 } })));
  EXPECT_TRUE (IsBvdtRomMapLoaded ());
  ASSERT_EQ (gBvdtRomMap.Count, 3u);         // the all-zero entry is dropped
  EXPECT_EQ (gBvdtRomMap.Type[0], 3);
  EXPECT_EQ (gBvdtRomMap.Start[0], 0xFF800000u);
  // The end is Start + Size - 1: FF800000h + 10000h - 1 = FF80FFFFh, and size 1 gives an end equal
  // to the start. With the empty entry gone, the fourth entry of the list lands in row 2.
  EXPECT_EQ (gBvdtRomMap.End[0], 0xFF80FFFFu);
  EXPECT_EQ (gBvdtRomMap.Attribute[0], 1);
  EXPECT_EQ (gBvdtRomMap.Type[1], 0xFE);
  EXPECT_EQ (gBvdtRomMap.End[2], 0xFFA00000u);
}

// By entry type: FEh is recorded in each case, 2 when FlashAll is clear or PreserveVariable is
// set, 3 only when FlashAll is clear, and 4 in none.
struct ProtectCase {
  const char *Name;
  bool FlashAll;
  bool PreserveVariable;
  std::vector<std::pair<uint32_t, uint32_t>> Expected;
};

class RegionProtectTest : public RegionTableTest, public ::testing::WithParamInterface<ProtectCase> {};

TEST_P (RegionProtectTest, ProtectAreaTableFollowsFlashAll)
{
  const auto &C = GetParam ();
  ASSERT_TRUE (Load (TableImage ({ { 3, 0xFF800000, 0x10000, 1 }, { 0xFE, 0xFFFF0000, 0x1000, 2 },
                                   { 2, 0xFFE00000, 0x20000, 0 }, { 4, 0xFFA00000, 1, 0 } })));
  g_sFunctionalSwitch.FlashAll               = C.FlashAll;
  g_sFunctionalSwitch.PreserveVariableRegion = C.PreserveVariable;
  // Written after Load, so it is GetPlatformRomMapBvdt that has to clear it; a stale row would
  // turn up as an extra pair in ProtectRows.
  gProtectAreaTable.Start[200] = 0x1234;      // cleared by the load
  EXPECT_TRUE (GetPlatformRomMapBvdt ());
  EXPECT_EQ (ProtectRows (), C.Expected);
  EXPECT_EQ (gProtectAreaTable.Type[0], 0);   // the type column stays 0
  EXPECT_FALSE (Shows ("BVDT Protect/Private Region MAP"));
}

INSTANTIATE_TEST_SUITE_P (Switches, RegionProtectTest, ::testing::Values (
    ProtectCase { "FlashAllClear", false, false,
                  { { 0xFF800000, 0xFF80FFFF }, { 0xFFFF0000, 0xFFFF0FFF }, { 0xFFE00000, 0xFFE1FFFF } } },
    ProtectCase { "FlashAllKeepsPrivateOnly", true, false, { { 0xFFFF0000, 0xFFFF0FFF } } },
    ProtectCase { "FlashAllWithVariables", true, true, { { 0xFFFF0000, 0xFFFF0FFF }, { 0xFFE00000, 0xFFE1FFFF } } }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (RegionTableTest, FlashAllWithProtectAreaLeavesTheTable)
{
  ASSERT_TRUE (Load (TableImage ({ { 3, 0xFF800000, 0x10000, 1 } })));
  g_sFunctionalSwitch.FlashAllWithProtectArea = 1;
  gProtectAreaTable.Start[5] = 0x1234;
  // TRUE does not mean that the table was filled: with this switch the call leaves it alone, and
  // the value in row 5 survives.
  EXPECT_TRUE (GetPlatformRomMapBvdt ());
  EXPECT_EQ (gProtectAreaTable.Start[5], 0x1234u);
  EXPECT_TRUE (Traced ("GetPlatformRomMapBvdt (Flash all with protect area)"));
}

TEST_F (RegionTableTest, QueryPrintsEveryRowRecordedOrNot)
{
  ASSERT_TRUE (Load (TableImage ({ { 3, 0xFF800000, 0x10000, 1 }, { 0xFE, 0xFFFF0000, 0x1000, 2 } })));
  g_sFunctionalSwitch.QueryBvdtMap = 1;
  g_sFunctionalSwitch.FlashAll     = 1;
  EXPECT_TRUE (GetPlatformRomMapBvdt ());
  EXPECT_TRUE (Shows ("        BVDT Protect/Private Region MAP\r\n"));
  EXPECT_TRUE (Shows ("Addrss: ff800000  Size:    10000 ")) << Screen ();
  EXPECT_TRUE (Shows ("Addrss: ffff0000  Size:     1000 "));
  // FlashAll leaves only the FEh row recorded, although both were printed: the print follows the
  // loaded map, not the protected-area table.
  EXPECT_EQ (ProtectRows ().size (), 1u);
}

struct MissingCase {
  const char *Name;
  std::vector<uint8_t> Image;
  const char *Message;       // nullptr: no message
};

class RegionMissingTest : public RegionTableTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P (RegionMissingTest, NothingIsLoaded)
{
  const auto &C = GetParam ();
  // Plays a leftover of an earlier load; a refused load must still clear the rows.
  gBvdtRomMap.Start[0] = 0x55;
  EXPECT_FALSE (Load (C.Image));
  EXPECT_FALSE (IsBvdtRomMapLoaded ());
  EXPECT_EQ (gBvdtRomMap.Start[0], 0u);
  if (C.Message != nullptr) {
    EXPECT_TRUE (Shows (C.Message)) << Screen ();
  }
}

// Marker must occur in Image, as the found position is written directly. Searching "$BVDT" cannot
// hit the end marker, where an F and not a $ stands before BVDT.
static std::vector<uint8_t> WithoutMarker (std::vector<uint8_t> Image, const char *Marker)
{
  auto At = std::search (Image.begin (), Image.end (), Marker, Marker + std::strlen (Marker));
  *At = '#';
  return Image;
}

INSTANTIATE_TEST_SUITE_P (Images, RegionMissingTest, ::testing::Values (
    MissingCase { "NoBvdt", WithoutMarker (TableImage ({ { 3, 1, 1, 0 } }), "$BVDT"), nullptr },
    MissingCase { "NoEnd", WithoutMarker (TableImage ({ { 3, 1, 1, 0 } }), "$ENDOFBVDT"), nullptr },
    MissingCase { "ZapciBehindEnd", TableImage ({ { 3, 0xFF800000, 0x10000, 1 } }, true), nullptr }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (RegionTableTest, ListRunningPastTheImageIsRefused)
{
  // "$BVDT", "$ZAPCI" with one entry, then "$ENDOFBVDT" read as a second
  // entry, and the file ends without the FFh that closes the list.
  std::vector<uint8_t> Image (0x1EA, 0);
  std::memcpy (Image.data () + 0x100, "$BVDT", 5);
  std::memcpy (Image.data () + 0x1D0, "$ZAPCI", 6);
  // The entry fills 1D6h to 1DFh, its attribute left 0. The marker's ten characters fill 1E0h to
  // 1E9h, exactly one more entry, so the next type byte would be at 1EAh, just behind the file.
  Image[0x1D6] = 3;
  Put32 (Image.data () + 0x1D7, 0xFF800000);
  Put32 (Image.data () + 0x1DB, 0x1000);
  std::memcpy (Image.data () + 0x1E0, "$ENDOFBVDT", 10);
  EXPECT_FALSE (Load (Image));
  EXPECT_FALSE (IsBvdtRomMapLoaded ());
  // The complete first entry is dropped too: an unclosed list loads nothing.
  EXPECT_EQ (gBvdtRomMap.Count, 0u);
  EXPECT_TRUE (Shows ("region table of the image runs past the end of the image"));
  // One byte more holding FFh closes the list inside the image.
  Image.push_back (0xFF);
  EXPECT_TRUE (Load (Image));
  // The second row is the end marker's own text, taken as an entry because no FFh came before it.
  EXPECT_EQ (gBvdtRomMap.Count, 2u);
}

// The flag tells that some load has succeeded, not that rows are present now: a later failing load
// empties the rows and leaves it set.
TEST_F (RegionTableTest, LoadedFlagStaysOnceSet)
{
  ASSERT_TRUE (Load (TableImage ({ { 3, 0xFF800000, 0x10000, 1 } })));
  std::vector<uint8_t> Plain (0x400, 0);
  EXPECT_FALSE (Load (Plain));
  EXPECT_TRUE (IsBvdtRomMapLoaded ());
  EXPECT_EQ (gBvdtRomMap.Start[0], 0u);       // rows cleared
}

}  // namespace secure_test
