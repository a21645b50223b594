// ROM map, read, write and completion calls: 12h, 1Eh, 14h, 15h, 50h, 51h,
// 16h, 1Ah and 1Fh.
#include "ZapciTestSupport.h"

namespace zapci_test {

static constexpr uint32_t kRomSize = 0x10000;
// The 64 KiB ROM ends exactly at 4 GiB, so kRomBase + kRomSize wraps to 0 in 32 bits. Inclusive
// end addresses such as 0xFFFFFFFF still fit, which is how the maps below express their ends.
static constexpr uint32_t kRomBase = 0xFFFF0000;

class RomTest : public ZapciTest {
 protected:
  // Puts a flash model behind the read and write calls. The handlers capture this and read the
  // fixture's fields when a call arrives, so a test can change Stuck, WriteStatus or the locked
  // range after SetUp and the next call obeys.
  void SetUp () override
  {
    ZapciTest::SetUp ();
    Discover ();
    // Sampled after Discover, so pages that discovery leaves allocated are already part of this
    // count.
    StartPages = World.LivePageAllocations ();
    Flash.assign (kRomSize, 0xFF);
    SetRomBaseAddress (kRomBase);
    RomSize = kRomSize;
    // Sixteen blocks of 4 KiB cover the ROM without gaps; block 5, for example, starts at
    // 0xFFFF5000. The new-write tests rely on this layout when they expect 16 calls and an offset
    // of 0x5000 in the sixth.
    for (uint32_t I = 0; I < kRomSize / 0x1000; I++) {
      BlockTable[I] = { kRomBase + I * 0x1000, 0x1000, 0 };
    }
    // 14h: read; 15h: write at a flash address; 51h: write at an offset.
    Bios.On (0x14, [this] (HOST_SMI_REGISTERS &R) {
      uint32_t Address = R.Rdi & 0xFFFFFFFF, Size = R.Rcx & 0xFFFFFFFF;
      // The locked range is half open and only the start of a read is tested against it. With the
      // end at kRomBase + 0x1000, a read at 0xFFFF0FFF is refused and one at 0xFFFF1000 is served.
      // A refused read leaves the caller's buffer untouched.
      if (MeLockedFrom != 0 && Address >= MeLockedFrom && Address < MeLockedTo) {
        return uint8_t (0x2A);
      }
      Bios.Write (R.Rsi & 0xFFFFFFFF, Flash.data () + (Address - kRomBase), Size);
      return uint8_t (0);
    });
    Bios.On (0x15, [this] (HOST_SMI_REGISTERS &R) {
      uint32_t Address = R.Rdi & 0xFFFFFFFF, Size = R.Rcx & 0xFFFFFFFF;
      auto Data = Bios.Read (R.Rsi & 0xFFFFFFFF, Size);
      // A stuck flash drops the data but still answers WriteStatus, 0 by default. The write then
      // looks successful and only a read-back can tell that nothing changed.
      if (!Stuck) {
        std::copy (Data.begin (), Data.end (), Flash.begin () + (Address - kRomBase));
      }
      return WriteStatus;
    });
    Bios.On (0x51, [this] (HOST_SMI_REGISTERS &R) {
      // The registers swap roles compared with 15h: here RSI carries the flash position and RDI
      // the data buffer. The position is an offset from the ROM start, so kRomBase is not
      // subtracted.
      uint32_t Offset = R.Rsi & 0xFFFFFFFF, Size = R.Rcx & 0xFFFFFFFF;
      auto Data = Bios.Read (R.Rdi & 0xFFFFFFFF, Size);
      if (!Stuck) {
        std::copy (Data.begin (), Data.end (), Flash.begin () + Offset);
      }
      uint8_t Cl = 0;
      // Each call takes one scripted CL value from the front. Once the list is empty CL is 0,
      // which tells the engine that the block is finished.
      if (!ContinueAnswers.empty ()) {
        Cl = ContinueAnswers.front ();
        ContinueAnswers.erase (ContinueAnswers.begin ());
      }
      SetCl (R, Cl);
      return WriteStatus;
    });
  }

  // Builds a predictable pattern: seed 3 gives 3, 10, 17 and so on, modulo 256. Since 7 is odd,
  // the pattern takes each byte value once per 256 bytes and then repeats, so all 4 KiB blocks of
  // one image hold the same bytes. Tests that care where a block went also check the offset
  // register.
  std::vector<uint8_t> Image (uint8_t Seed, size_t Size = kRomSize)
  {
    std::vector<uint8_t> Out (Size);
    for (size_t I = 0; I < Size; I++) {
      Out[I] = static_cast<uint8_t> (Seed + I * 7);
    }
    return Out;
  }

  // Index 0 is the byte at kRomBase. SetUp fills it with 0xFF, so an image from Image () differs
  // from it until it is written.
  std::vector<uint8_t> Flash;
  // Start and exclusive end of the range that 14h refuses with 0x2A. A start of 0 switches the
  // lock off.
  uint32_t MeLockedFrom = 0, MeLockedTo = 0;
  bool Stuck = false;
  // Answer of both 15h and 51h. It does not decide whether the data is stored; only Stuck does
  // that.
  uint8_t WriteStatus = 0;
  std::vector<uint8_t> ContinueAnswers;
};

// ---------------------------------------------------------------------------
// 12h
// ---------------------------------------------------------------------------

struct MapEntry {
  // The rows in the answer page are 9 bytes with no padding: type at 0, address at 1, size at 5.
  // This struct is padded by the compiler, so AnswerMaps writes it field by field instead of
  // copying it whole.
  uint8_t Type;
  uint32_t Address;
  uint32_t Size;
};

// Installs a 12h handler that fills both answer pages. The two lists are captured by value, so a
// test may pass temporaries; Bios is captured by reference and must outlive the handler. Clearing
// a Terminate flag produces a page that has no end mark at all.
static void AnswerMaps (FakeBios &Bios, std::vector<std::pair<uint32_t, uint32_t>> Private, std::vector<MapEntry> Map,
                        bool TerminatePrivate = true, bool TerminateMap = true)
{
  Bios.On (0x12, [&Bios, Private, Map, TerminatePrivate, TerminateMap] (HOST_SMI_REGISTERS &R) {
    // The two answer pages are adjacent: the map page comes first in RDI and the private page
    // follows in RSI.
    EXPECT_EQ (R.Rsi, R.Rdi + 0x1000);
    uint8_t *M = Bios.Mem (R.Rdi & 0xFFFFFFFF, 0x1000);
    uint8_t *P = Bios.Mem (R.Rsi & 0xFFFFFFFF, 0x1000);
    // The engine clears the first 2304 bytes of each page.
    EXPECT_EQ (M[2303], 0);
    // Index 2303 is the last byte of the cleared stretch, so a shorter clear would show here if
    // the page held old data.
    EXPECT_EQ (P[2303], 0);
    size_t I = 0;
    for (; I < Private.size (); I++) {
      Put32 (P + 8 * I, Private[I].first);
      Put32 (P + 8 * I + 4, Private[I].second);
    }
    if (TerminatePrivate) {
      // The end mark sits where the low address byte of the next row would be. The rows used here
      // are page aligned and have 00 in that byte, so none of them can be taken for the end. After
      // three rows the mark lands at byte 24.
      P[8 * I] = 0xFF;
    } else {
      // Overwrites the whole page, including rows written just above, so that no byte equals 0xFF
      // and a search for the end has to reach the page limit.
      std::memset (P, 0x11, 0x1000);
    }
    for (I = 0; I < Map.size (); I++) {
      M[9 * I] = Map[I].Type;
      Put32 (M + 9 * I + 1, Map[I].Address);
      Put32 (M + 9 * I + 5, Map[I].Size);
    }
    if (TerminateMap) {
      M[9 * I] = 0xFF;
    } else {
      std::memset (M, 0x01, 0x1000);
    }
    return uint8_t (0);
  });
}

TEST_F (RomTest, PlatformMapFillsPrivateRowsThenMapRowsWithOneIndex)
{
  // Each list has one entry of size 0. Such an entry keeps its place in the numbering but leaves
  // an all-zero row, so the map rows start at index 3 whatever the private sizes are.
  AnswerMaps (Bios, { { 0xFFFF1000, 0x1000 }, { 0xFFFF8000, 0 }, { 0xFFFF9000, 0x2000 } },
              { { 2, 0xFFFF4000, 0x2000 }, { 3, 0xFFFF6000, 0 }, { 5, 0xFFFFC000, 0x1000 } });
  ASSERT_TRUE (SMI_GetPlatformRomMap ());
  struct Row { uint8_t Type; uint32_t Start, End; };
  // End is inclusive: 0xFFFF9000 with size 0x2000 ends at 0xFFFFAFFF. Private rows carry no type
  // of their own and are stored as 0xFE. The last, empty row shows that nothing is stored after
  // the final entry.
  std::vector<Row> Expected = {
    { 0xFE, 0xFFFF1000, 0xFFFF1FFF }, { 0, 0, 0 }, { 0xFE, 0xFFFF9000, 0xFFFFAFFF },
    { 2, 0xFFFF4000, 0xFFFF5FFF }, { 0, 0, 0 }, { 5, 0xFFFFC000, 0xFFFFCFFF }, { 0, 0, 0 } };
  for (size_t I = 0; I < Expected.size (); I++) {
    EXPECT_EQ (gProtectAreaTable.Type[I], Expected[I].Type) << I;
    EXPECT_EQ (gProtectAreaTable.Start[I], Expected[I].Start) << I;
    EXPECT_EQ (gProtectAreaTable.End[I], Expected[I].End) << I;
  }
  ENGINE_ROM_AREA Area {};
  // The first argument is a row index, not a type: row 3 holds the type 2 area, while the type 3
  // entry had size 0 and was left empty. Index 254 is just past the last row and is refused.
  ASSERT_TRUE (GetPlatformProtectArea (3, &Area));
  EXPECT_EQ (Area.Start, 0xFFFF4000u);
  EXPECT_FALSE (GetPlatformProtectArea (254, &Area));
  EXPECT_TRUE (BuffersBalanced ());
}

struct MapRuleCase {
  const char *Name;
  bool FlashAll, Preserve, Query, ForceType2;
  // Types expected to survive, in table order.
  std::vector<uint8_t> KeptTypes;
};

class MapRuleTest : public RomTest, public ::testing::WithParamInterface<MapRuleCase> {};

// Runs one fixed map of types 0, 2 and 4 through the switches. FlashAll alone drops all three
// rows, adding PreserveVariableRegion keeps type 2, and adding QueryProtectMap instead keeps them
// all. Setting FlashType[2] drops just the type 2 row.
TEST_P (MapRuleTest, SettingsDecideWhichRowsAreKept)
{
  const MapRuleCase &C = GetParam ();
  g_sFunctionalSwitch.FlashAll               = C.FlashAll;
  g_sFunctionalSwitch.PreserveVariableRegion = C.Preserve;
  g_sFunctionalSwitch.QueryProtectMap        = C.Query;
  g_sFunctionalSwitch.FlashType[2]           = C.ForceType2;
  AnswerMaps (Bios, {}, { { 0, 0xFFFF0000, 0x1000 }, { 2, 0xFFFF4000, 0x2000 }, { 4, 0xFFFF8000, 0x1000 } });
  World.ClearScreen ();
  ASSERT_TRUE (SMI_GetPlatformRomMap ());
  std::vector<uint8_t> Kept;
  for (int I = 0; I < 254; I++) {
    // The start address decides whether a row is in use. Type cannot, because 0 is a valid type
    // and also the value of an empty row.
    if (gProtectAreaTable.Start[I] != 0) {
      Kept.push_back (gProtectAreaTable.Type[I]);
    }
  }
  EXPECT_EQ (Kept, C.KeptTypes);
  if (C.Query) {
    EXPECT_NE (Screen ().find ("        ROM MAP Protection\r\n"), std::string::npos);
    EXPECT_NE (Screen ().find ("  TYPE:  4  DESP:            EC  Addrss: ffff8000  Size:     1000 \r\n"), std::string::npos) << Screen ();
    // A row dropped by FlashType[2] must be missing from the listing as well as from the table.
    EXPECT_EQ (Screen ().find ("DESP:      Variable") != std::string::npos, !C.ForceType2) << Screen ();
  } else {
    EXPECT_EQ (Screen ().find ("ROM MAP"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P (
  Rom, MapRuleTest,
  ::testing::Values (
    MapRuleCase { "Default", false, false, false, false, { 0, 2, 4 } },
    MapRuleCase { "FlashAll", true, false, false, false, {} },
    MapRuleCase { "FlashAllPreserve", true, true, false, false, { 2 } },
    MapRuleCase { "FlashAllQuery", true, false, true, false, { 0, 2, 4 } },
    MapRuleCase { "ForcedType", false, false, true, true, { 0, 4 } }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (RomTest, PrivateQueryPrintsItsRows)
{
  g_sFunctionalSwitch.QueryPrivateMap = 1;
  AnswerMaps (Bios, { { 0xFFFF1000, 0x1000 } }, {});
  World.ClearScreen ();
  ASSERT_TRUE (SMI_GetPlatformRomMap ());
  // Heading and row are searched as one string, so any output between them would fail the test.
  EXPECT_NE (Screen ().find ("        ROM MAP Protection (Private)\r\n  TYPE: FE  DESP:       Private  Addrss: ffff1000  Size:     1000 \r\n"),
             std::string::npos) << Screen ();
}

TEST_F (RomTest, TableKeepsTheFirst254Rows)
{
  std::vector<std::pair<uint32_t, uint32_t>> Private;
  // The answer holds 300 rows for a table of 254. The 200 private rows take 1600 bytes and the 100
  // map rows 900, so both end marks are well inside their pages and the table size is the only
  // limit reached.
  for (uint32_t I = 0; I < 200; I++) {
    Private.push_back ({ 0xFF000000 + I * 0x1000, 0x1000 });
  }
  std::vector<MapEntry> Map;
  for (uint32_t I = 0; I < 100; I++) {
    Map.push_back ({ 3, 0xFF800000 + I * 0x1000, 0x1000 });
  }
  AnswerMaps (Bios, Private, Map);
  ASSERT_TRUE (SMI_GetPlatformRomMap ());
  EXPECT_EQ (gProtectAreaTable.Type[199], 0xFE);
  EXPECT_EQ (gProtectAreaTable.Type[200], 3);
  // The private rows fill slots 0 to 199, which leaves 54 for the map. Slot 253 therefore holds
  // map entry 53, at 0xFF835000.
  EXPECT_EQ (gProtectAreaTable.Start[253], 0xFF800000u + 53 * 0x1000);
}

TEST_F (RomTest, MapsWithoutTheirEndInsideThePageFail)
{
  // One page at a time goes without its end mark while the other stays well formed, so each
  // message can be traced to its own page. The second AnswerMaps call replaces the first handler.
  AnswerMaps (Bios, {}, {}, false, true);
  World.ClearScreen ();
  EXPECT_FALSE (SMI_GetPlatformRomMap ());
  EXPECT_NE (Screen ().find ("Private map has no end inside the answer buffer"), std::string::npos);
  AnswerMaps (Bios, {}, {}, true, false);
  EXPECT_FALSE (SMI_GetPlatformRomMap ());
  EXPECT_NE (Screen ().find ("ROM map has no end inside the answer buffer"), std::string::npos);
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (RomTest, FlashAllWithProtectAreaMakesNoCall)
{
  // Plants an old value so that the check below can tell a cleared table from one that was merely
  // left alone.
  gProtectAreaTable.Start[0] = 5;
  g_sFunctionalSwitch.FlashAllWithProtectArea = 1;
  EXPECT_TRUE (SMI_GetPlatformRomMap ());
  EXPECT_EQ (Bios.CountOf (0x12), 0u);
  EXPECT_EQ (gProtectAreaTable.Start[0], 0u);
  Bios.Status (0x12, 0x86);
  g_sFunctionalSwitch.FlashAllWithProtectArea = 0;
  EXPECT_FALSE (SMI_GetPlatformRomMap ());
  // The first call raised no 12h, so all five belong to the second: a status of 0x86 is tried five
  // times before the function gives up.
  EXPECT_EQ (Bios.CountOf (0x12), 5u);
}

// ---------------------------------------------------------------------------
// 1Eh
// ---------------------------------------------------------------------------

static void AnswerWholeMap (FakeBios &Bios, uint32_t Entries, bool Terminate = true)
{
  // Rows are 13 bytes: type at 0, start address at 1, size at 5, attribute at 9. A page has room
  // for 315 rows, 4095 bytes, plus the one-byte end mark, so Entries must not exceed 315.
  Bios.On (0x1E, [&Bios, Entries, Terminate] (HOST_SMI_REGISTERS &R) {
    uint8_t *P = Bios.Mem (R.Rdi & 0xFFFFFFFF, 0x1000);
    if (!Terminate) {
      std::memset (P, 0x03, 0x1000);
      return uint8_t (0);
    }
    uint32_t I = 0;
    for (; I < Entries; I++) {
      P[13 * I] = static_cast<uint8_t> (I % 7);
      Put32 (P + 13 * I + 1, kRomBase + I * 0x100);
      Put32 (P + 13 * I + 5, 0x100);
      Put32 (P + 13 * I + 9, I);
    }
    P[13 * I] = 0xFF;
    return uint8_t (0);
  });
}

TEST_F (RomTest, WholeMapItemsCarryOffsetsAndEnds)
{
  AnswerWholeMap (Bios, 3);
  std::vector<WHOLE_ROM_MAP_ITEM> Items (128);
  ASSERT_TRUE (SMI_GetWholeRomMap (Items.data (), 128));
  // Unary plus hands EXPECT_EQ a temporary value instead of a reference to the structure's field,
  // and widens a small integer so that a failure prints as a number.
  EXPECT_EQ (+Items[2].Type, 2);
  // The offset is the row's address minus the ROM base, and the end is inclusive: 0x200 bytes in
  // with size 0x100 gives an end at 0x2FF.
  EXPECT_EQ (+Items[2].Offset, 0x200u);
  EXPECT_EQ (+Items[2].StartAddress, kRomBase + 0x200);
  EXPECT_EQ (+Items[2].EndAddress, kRomBase + 0x2FF);
  EXPECT_EQ (+Items[2].Attribute, 2u);
  EXPECT_EQ (+Items[3].Size, 0u);
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (RomTest, WholeMapStopsAtTheCallersCountAndAtZeroEntries)
{
  AnswerWholeMap (Bios, 300);
  // One slot more than the count passed in. Slot 128 must remain zero, which proves that the
  // engine stops at the caller's count although the page holds 300 rows.
  std::vector<WHOLE_ROM_MAP_ITEM> Items (129);
  ASSERT_TRUE (SMI_GetWholeRomMap (Items.data (), 128));
  EXPECT_EQ (+Items[127].StartAddress, kRomBase + 127 * 0x100);
  EXPECT_EQ (+Items[128].StartAddress, 0u);
}

TEST_F (RomTest, WholeMapRunningOffThePageFails)
{
  AnswerWholeMap (Bios, 0, false);
  // The count must be larger than the 315 rows that fit in a page. With 128, the caller's limit
  // would stop the walk before the page ran out.
  std::vector<WHOLE_ROM_MAP_ITEM> Items (400);
  World.ClearScreen ();
  EXPECT_FALSE (SMI_GetWholeRomMap (Items.data (), 400));
  EXPECT_NE (Screen ().find ("Map has no end inside the answer buffer"), std::string::npos);
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (RomTest, WholeMapQueryPagesEveryTwentyOneLines)
{
  g_sFunctionalSwitch.QueryWholeRomMap = 1;
  // 45 rows make two full pages of 21 and a remainder of three, hence two pauses and two queued
  // keys. Both keys must be used up by the end.
  AnswerWholeMap (Bios, 45);
  World.Keys.push_back ({ 0, u' ' });
  World.Keys.push_back ({ 0, u' ' });
  std::vector<WHOLE_ROM_MAP_ITEM> Items (128);
  World.ClearScreen ();
  ASSERT_TRUE (SMI_GetWholeRomMap (Items.data (), 128));
  std::string S = Screen ();
  EXPECT_NE (S.find ("Whole Rom Map\r\n" + std::string (70, '=') + "\n"), std::string::npos) << S;
  EXPECT_NE (S.find ("Type = 01, Size = 00000100, StartAddr = ffff0100, Attr = 00000001"), std::string::npos) << S;
  size_t Pauses = 0;
  for (size_t At = S.find ("Press Any Key"); At != std::string::npos; At = S.find ("Press Any Key", At + 1)) {
    Pauses++;
  }
  EXPECT_EQ (Pauses, 2u);
  EXPECT_TRUE (World.Keys.empty ());
  // Here 0xEF means that the BIOS lacks the call. It is reported as not supported and the function
  // returns false.
  Bios.Status (0x1E, 0xEF);
  World.ClearScreen ();
  EXPECT_FALSE (SMI_GetWholeRomMap (Items.data (), 128));
  EXPECT_NE (Screen ().find ("    SMI_GetWholeRomMap Not Support\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// 14h, 15h
// ---------------------------------------------------------------------------

TEST_F (RomTest, ReadRomRaisesOneCallAndHandsBackItsStatus)
{
  Flash = Image (3);
  std::vector<uint8_t> Out (0x2000, 0);
  // The return value is the BIOS status itself, so 0 means success, whereas SMI_WriteRom returns
  // non-zero for success.
  EXPECT_EQ (SMI_ReadRom (kRomBase + 0x1000, 0x2000, Out.data ()), 0);
  EXPECT_EQ (Out, std::vector<uint8_t> (Flash.begin () + 0x1000, Flash.begin () + 0x3000));
  MeLockedFrom = kRomBase;
  MeLockedTo   = kRomBase + 0x1000;
  // Forgets the successful read, so the count below shows that a refused read is not retried.
  Bios.Log.clear ();
  EXPECT_EQ (SMI_ReadRom (kRomBase, 0x1000, Out.data ()), 0x2A);
  EXPECT_EQ (Bios.CountOf (0x14), 1u);
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (RomTest, WriteRomWritesAndVerifies)
{
  g_sFunctionalSwitch.CompareBeforeWrite = 0;
  g_sFunctionalSwitch.VerifyAfterWrite   = 1;
  g_sFunctionalSwitch.SecureDataOem      = 1;
  auto Data = Image (9, 0x1000);
  ASSERT_TRUE (SMI_WriteRom (kRomBase + 0x3000, Data.data (), 0x1000));
  EXPECT_EQ (std::vector<uint8_t> (Flash.begin () + 0x3000, Flash.begin () + 0x4000), Data);
  auto Writes = Bios.CallsOf (0x15);
  ASSERT_EQ (Writes.size (), 1u);
  // Any secure data switch shows up as 1 in the upper half of EDX. The cast drops the top half of
  // RDX before the shift.
  EXPECT_EQ (static_cast<uint32_t> (Writes[0].In.Rdx) >> 16, 1u);
  // Comparison is off, so this single read is the verification after the write.
  EXPECT_EQ (Bios.CountOf (0x14), 1u);
  EXPECT_TRUE (WriteStarted);
  EXPECT_TRUE (BuffersBalanced ());
}

struct WriteCase {
  const char *Name;
  uint8_t Compare, Verify;
  uint32_t VerifyRetries;
  bool SameData, MeLock, Stuck;
  std::vector<uint8_t> FailFirst;   // scripted 15h statuses
  bool Result;
  // Expected numbers of 15h and 14h calls.
  size_t Writes, Reads;
};

class WriteRomTest : public RomTest, public ::testing::WithParamInterface<WriteCase> {};

// A compare read that finds equal data, or is refused with 0x2A, skips the write and still
// succeeds; one that finds a difference lets it go ahead. Failed writes are tried up to five
// times. Verification runs only when the switch is exactly 1, and the answer 0x29 ends the job
// without a read-back.
TEST_P (WriteRomTest, CompareRetryAndVerifyPaths)
{
  const WriteCase &C = GetParam ();
  g_sFunctionalSwitch.CompareBeforeWrite    = C.Compare;
  g_sFunctionalSwitch.VerifyAfterWrite      = C.Verify;
  // Counts write and verify rounds in total: 3 allows three writes and three reads on a stuck
  // flash. A value of 0 still allows one round.
  g_sFunctionalSwitch.VerifyErrorRetryCount = C.VerifyRetries;
  // A non-zero delay is needed for the stall check at the end to mean anything; with 0, a wait
  // would go unnoticed.
  g_sFunctionalSwitch.SMIErrorRetryDelay    = 1000;
  auto Data = Image (5, 0x1000);
  if (C.SameData) {
    std::copy (Data.begin (), Data.end (), Flash.begin ());
  }
  if (C.MeLock) {
    MeLockedFrom = kRomBase;
    MeLockedTo   = kRomBase + 0x1000;
  }
  Stuck = C.Stuck;
  Bios.FailNext (0x15, C.FailFirst);
  UINT64 Stalled = World.StalledUs;
  EXPECT_EQ (SMI_WriteRom (kRomBase, Data.data (), 0x1000) != 0, C.Result);
  EXPECT_EQ (Bios.CountOf (0x15), C.Writes);
  EXPECT_EQ (Bios.CountOf (0x14), C.Reads);
  EXPECT_EQ (World.StalledUs, Stalled);   // 15h retries without a wait
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Rom, WriteRomTest,
  ::testing::Values (
    WriteCase { "Plain", 0, 0, 0, false, false, false, {}, true, 1, 0 },
    WriteCase { "CompareSameSkips", 1, 0, 0, true, false, false, {}, true, 0, 1 },
    WriteCase { "CompareMeLockSkips", 1, 0, 0, false, true, false, {}, true, 0, 1 },
    WriteCase { "CompareReadFails", 1, 0, 0, false, false, false, {}, true, 1, 1 },
    WriteCase { "SameDataAnswer", 0, 1, 3, false, false, false, { 0x29 }, true, 1, 0 },
    WriteCase { "RetriesThenSucceeds", 0, 0, 0, false, false, false, { 0x86, 0x86 }, true, 3, 0 },
    WriteCase { "AllAttemptsFail", 0, 0, 0, false, false, false, { 0x86, 0x86, 0x86, 0x86, 0x86 }, false, 5, 0 },
    WriteCase { "VerifyFailsWithinBudget", 0, 1, 3, false, false, true, {}, false, 3, 3 },
    WriteCase { "VerifyBudgetZero", 0, 1, 0, false, false, true, {}, false, 1, 1 },
    WriteCase { "VerifyAfterWriteNotOne", 0, 2, 3, false, false, true, {}, true, 1, 0 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (RomTest, CompareReadFailureFailsTheWrite)
{
  g_sFunctionalSwitch.CompareBeforeWrite = 1;
  // Replaces the flash model's 14h handler. Unlike the refusal 0x2A, which counts as nothing to
  // do, 0x86 makes the whole write fail before any 15h is raised.
  Bios.Status (0x14, 0x86);
  auto Data = Image (5, 0x1000);
  World.ClearScreen ();
  EXPECT_FALSE (SMI_WriteRom (kRomBase, Data.data (), 0x1000));
  EXPECT_EQ (Bios.CountOf (0x15), 0u);
  EXPECT_NE (Screen ().find ("SMI_WriteRom (Compare, read rom failed )"), std::string::npos);
  EXPECT_TRUE (BuffersBalanced ());
}

// ---------------------------------------------------------------------------
// 50h
// ---------------------------------------------------------------------------

TEST_F (RomTest, PassImageAnnouncesThenCopiesEachPiece)
{
  // Starts at a value the handler does not return, so reading 0 afterwards proves that CL was
  // passed back.
  uint8_t Answer = 0xAA;
  std::vector<std::vector<uint8_t>> Pieces;
  Bios.On (0x50, [&] (HOST_SMI_REGISTERS &R) {
    // A zero address marks the announcement, whose second argument travels in ECX. Only calls with
    // an address carry data worth recording.
    if ((R.Rdi & 0xFFFFFFFF) != 0) {
      Pieces.push_back (Bios.Read (R.Rdi & 0xFFFFFFFF, R.Rcx & 0xFFFFFFFF));
    }
    SetCl (R, 0);
    return uint8_t (0);
  });
  ASSERT_TRUE (SMI_PassImageToBios (0, 2, &Answer));
  EXPECT_EQ (Answer, 0);
  auto First = Bios.CallsOf (0x50)[0];
  EXPECT_EQ (First.In.Rdi & 0xFFFFFFFF, 0u);
  EXPECT_EQ (First.In.Rcx & 0xFFFFFFFF, 2u);
  EXPECT_EQ (First.In.Rsi & 0xFFFFFFFF, 0u);

  // On input this is the highest address the allocation may use. Keeping the page below 4 GiB
  // makes the cast to UINT32 below lossless.
  EFI_PHYSICAL_ADDRESS Source = 0xFFFFFFFF;
  ASSERT_EQ (gBS->AllocatePages (AllocateMaxAddress, EfiBootServicesData, 1, &Source), EFI_SUCCESS);
  auto Data = Image (1, 0x1000);
  Bios.Write (Source, Data.data (), Data.size ());
  ASSERT_TRUE (SMI_PassImageToBios (static_cast<UINT32> (Source), 0x1000, &Answer));
  ASSERT_EQ (Pieces.size (), 1u);
  EXPECT_EQ (Pieces[0], Data);
  EXPECT_NE (Bios.CallsOf (0x50)[1].In.Rdi, Source);   // a copy, not the caller's memory
  gBS->FreePages (Source, 1);
  EXPECT_TRUE (BuffersBalanced ());
}

struct PassCase {
  uint16_t Vendor;
  uint8_t Status;
  const char *Message;
};

class PassImageFailureTest : public RomTest, public ::testing::WithParamInterface<PassCase> {};

// A failing 50h is raised once, followed by a single wait of the configured delay. The signature
// text needs both vendor 0x1028 and status 0x01; changing either one gives the generic message
// with the status in it.
TEST_P (PassImageFailureTest, FailureWaitsOnceAndNamesTheStatus)
{
  const PassCase &C = GetParam ();
  SetVendorId (C.Vendor);
  Bios.Status (0x50, C.Status);
  g_sFunctionalSwitch.SMIErrorRetryDelay = 700;
  UINT64 Before = World.StalledUs;
  uint8_t Answer = 0;
  World.ClearScreen ();
  EXPECT_FALSE (SMI_PassImageToBios (0, 4, &Answer));
  EXPECT_EQ (Bios.CountOf (0x50), 1u);
  EXPECT_EQ (World.StalledUs - Before, 700u);
  EXPECT_NE (Screen ().find (C.Message), std::string::npos) << Screen ();
}

INSTANTIATE_TEST_SUITE_P (
  Rom, PassImageFailureTest,
  ::testing::Values (
    PassCase { 0x1028, 0x01, "ROM file digital signature failed authentication.\r\n" },
    PassCase { 0x1656, 0x01, "ZAPCI 50h fail (0x01).\r\n" },
    PassCase { 0x1028, 0x86, "ZAPCI 50h fail (0x86).\r\n" }));

// ---------------------------------------------------------------------------
// 51h
// ---------------------------------------------------------------------------

// Runs 51h until the ROM is done or a failure; returns the results.
static std::vector<INT32> RunNewWrite (const std::vector<uint8_t> &Image, BOOLEAN Compare, BOOLEAN Verify, size_t Limit = 64)
{
  std::vector<INT32> Results;
  UINT32 Offset = 0;
  // The limit ends the loop if the engine keeps answering 0, so a write that makes no progress
  // fails the test instead of hanging it.
  for (size_t I = 0; I < Limit; I++) {
    // The data pointer follows the engine's own NewWriteOffset. When the BIOS asks to continue
    // with the same block, that offset stays put and the same data is handed over again. A result
    // of 0 means more to do, 1 means the ROM end was reached, and negative values are failures.
    INT32 R = SMI_NewWriteRom (&Offset, Image.data () + NewWriteOffset, Compare, Verify, 0);
    Results.push_back (R);
    if (R != 0) {
      break;
    }
  }
  return Results;
}

TEST_F (RomTest, NewWriteWalksTheBlockTableToTheRomEnd)
{
  auto Data = Image (11);
  auto Results = RunNewWrite (Data, FALSE, FALSE);
  EXPECT_EQ (Results.size (), 16u);
  EXPECT_EQ (Results.back (), 1);
  EXPECT_EQ (Flash, Data);
  EXPECT_EQ (NewWriteOffset, kRomSize);
  auto Calls = Bios.CallsOf (0x51);
  ASSERT_EQ (Calls.size (), 16u);
  EXPECT_EQ (Calls[5].In.Rsi & 0xFFFFFFFF, 0x5000u);
  EXPECT_EQ (Calls[5].In.Rcx & 0xFFFFFFFF, 0x1000u);
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (RomTest, NewWriteSkipsFlaggedBlocksWithoutAnSmi)
{
  BlockTable[1].Flag = 1;
  auto Data = Image (11);
  UINT32 Offset = 0;
  EXPECT_EQ (SMI_NewWriteRom (&Offset, Data.data (), FALSE, FALSE, 0), 0);
  // A flagged block still uses up one call and moves the offset on by its size, from 0x1000 to
  // 0x2000. The only 51h comes from block 0.
  EXPECT_EQ (SMI_NewWriteRom (&Offset, Data.data () + 0x1000, FALSE, FALSE, 0), 0);
  EXPECT_EQ (Offset, 0x2000u);
  EXPECT_EQ (NewWriteBlockIndex, 2);
  EXPECT_EQ (Bios.CountOf (0x51), 1u);
}

TEST_F (RomTest, NewWriteContinueKeepsTheSameBlockWithoutCompareOrVerify)
{
  // The first two calls leave the block unfinished and the third completes it, so offset and index
  // move only after the third.
  ContinueAnswers = { 1, 1, 0 };
  auto Data = Image (11);
  UINT32 Offset = 0;
  EXPECT_EQ (SMI_NewWriteRom (&Offset, Data.data (), TRUE, TRUE, 0), 0);
  EXPECT_EQ (NewWriteOffset, 0u);
  EXPECT_EQ (NewWriteBlockIndex, 0);
  // Sampled after the first call, which may read for its comparison. The second call must add
  // nothing, although Compare and Verify are both set.
  size_t ReadsAfterFirst = Bios.CountOf (0x14);
  EXPECT_EQ (SMI_NewWriteRom (&Offset, Data.data (), TRUE, TRUE, 0), 0);
  EXPECT_EQ (Bios.CountOf (0x14), ReadsAfterFirst);
  EXPECT_EQ (SMI_NewWriteRom (&Offset, Data.data (), TRUE, TRUE, 0), 0);
  EXPECT_EQ (NewWriteOffset, 0x1000u);
  EXPECT_EQ (NewWriteBlockIndex, 1);
  EXPECT_EQ (Bios.CountOf (0x51), 3u);
}

TEST_F (RomTest, NewWriteOffsetIsRelativeToTheWriteBase)
{
  // The offset sent to the BIOS is 0x6000 - 0x4000 = 0x2000. The block index is set to 6 to match
  // the 4 KiB blocks that SetUp laid out.
  NewWriteBase   = 0x4000;
  NewWriteOffset = 0x6000;
  NewWriteBlockIndex = 6;
  auto Data = Image (2, 0x1000);
  UINT32 Offset = 0;
  EXPECT_EQ (SMI_NewWriteRom (&Offset, Data.data (), FALSE, FALSE, 0), 0);
  EXPECT_EQ (Bios.CallsOf (0x51)[0].In.Rsi & 0xFFFFFFFF, 0x2000u);
  // This is a global of the engine, so the test puts it back rather than leave a shifted base
  // behind.
  NewWriteBase = 0;
}

struct NewWriteCase {
  const char *Name;
  bool Compare, Verify, Secure, SameData, MeLock, Stuck;
  uint8_t ReadStatus;     // 0: the flash model answers
  uint8_t WriteStatusAll;
  INT32 VerifyRetries;
  // 0 is success, -1 a failed 51h and -2 a failed read, before or after the write. A mismatch on
  // read-back gives -3 with VerifyRetries 0 and -6 with 2.
  INT32 Result;
  size_t Writes, Reads;
};

class NewWriteTest : public RomTest, public ::testing::WithParamInterface<NewWriteCase> {};

// Covers a single call for block 0. Secure data bypasses the comparison, so equal data is written
// anyway. The answer 0x29 counts as success and skips verification. A mismatch on a stuck flash is
// written and read a second time within the same call before it is reported.
TEST_P (NewWriteTest, OneBlockPaths)
{
  const NewWriteCase &C = GetParam ();
  g_sFunctionalSwitch.SecureDataVariable = C.Secure;
  auto Data = Image (4, 0x1000);
  if (C.SameData) {
    std::copy (Data.begin (), Data.end (), Flash.begin ());
  }
  if (C.MeLock) {
    MeLockedFrom = kRomBase;
    MeLockedTo   = kRomBase + 0x1000;
  }
  if (C.ReadStatus != 0) {
    // Takes the place of the flash model's 14h handler, so flash contents and locked range no
    // longer matter in this case.
    Bios.Status (0x14, C.ReadStatus);
  }
  Stuck       = C.Stuck;
  WriteStatus = C.WriteStatusAll;
  UINT32 Offset = 0;
  EXPECT_EQ (SMI_NewWriteRom (&Offset, Data.data (), C.Compare, C.Verify, C.VerifyRetries), C.Result);
  EXPECT_EQ (Bios.CountOf (0x51), C.Writes);
  EXPECT_EQ (Bios.CountOf (0x14), C.Reads);
  if (C.Writes != 0) {
    EXPECT_EQ (static_cast<uint32_t> (Bios.CallsOf (0x51)[0].In.Rdx) >> 16, C.Secure ? 1u : 0u);
  }
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Rom, NewWriteTest,
  ::testing::Values (
    //              Name                 Cmp    Ver    Sec    Same   MeL    Stuck  Rd    Wr    VR  Res  W  R
    NewWriteCase { "Plain",              false, false, false, false, false, false, 0,    0,    0,  0,  1, 0 },
    NewWriteCase { "CompareSame",        true,  false, false, true,  false, false, 0,    0,    0,  0,  0, 1 },
    NewWriteCase { "CompareMeLocked",    true,  false, false, false, true,  false, 0,    0,    0,  0,  0, 1 },
    NewWriteCase { "CompareReadFails",   true,  false, false, false, false, false, 0x86, 0,    0, -2,  0, 1 },
    NewWriteCase { "SecureSkipsCompare", true,  false, true,  true,  false, false, 0,    0,    0,  0,  1, 0 },
    NewWriteCase { "ZapciFails",         false, false, false, false, false, false, 0,    0x86, 0, -1,  1, 0 },
    NewWriteCase { "SignatureFails",     false, false, false, false, false, false, 0,    0x01, 0, -1,  1, 0 },
    NewWriteCase { "SameAnswerNoVerify", false, true,  false, false, false, false, 0,    0x29, 0,  0,  1, 0 },
    NewWriteCase { "VerifyOk",           false, true,  false, false, false, false, 0,    0,    0,  0,  1, 1 },
    NewWriteCase { "VerifyReadFails",    false, true,  false, false, false, false, 0x86, 0,    0, -2,  1, 1 },
    NewWriteCase { "VerifyFails",        false, true,  false, false, false, true,  0,    0,    0, -3,  2, 2 },
    NewWriteCase { "VerifyFailsRetry",   false, true,  false, false, false, true,  0,    0,    2, -6,  2, 2 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (RomTest, NewWriteCompareReadFailureClearsTheWriteMark)
{
  Bios.Status (0x14, 0x86);
  auto Data = Image (4, 0x1000);
  UINT32 Offset = 0;
  // SMI_FlashComplete uses this mark when it reports a written BIOS, so a call that fails before
  // its first 51h must not leave it set.
  WriteStarted = FALSE;
  EXPECT_EQ (SMI_NewWriteRom (&Offset, Data.data (), TRUE, FALSE, 0), -2);
  EXPECT_FALSE (WriteStarted);
}

TEST_F (RomTest, NewWriteRefusesAnIndexOutsideTheTable)
{
  // An index beyond the table gives -1, the same result as a failed 51h, but without raising the
  // call.
  NewWriteBlockIndex = FLASH_BLOCK_TABLE_MAX;
  auto Data = Image (4, 0x1000);
  UINT32 Offset = 0;
  EXPECT_EQ (SMI_NewWriteRom (&Offset, Data.data (), FALSE, FALSE, 0), -1);
  EXPECT_EQ (Bios.CountOf (0x51), 0u);
}

// ---------------------------------------------------------------------------
// 16h, 1Ah, 1Fh
// ---------------------------------------------------------------------------

struct CompleteCase {
  const char *Name;
  // Applied on top of the defaults that the test sets first; a null function leaves them as they
  // are.
  std::function<void ()> Set;
  bool Cancel;
  bool Written;
  // Action is the expected CL: 0 for nothing, 1 for shutdown, 2 for restart. Ch is 1 when CMOS is
  // to be cleared. Status is the last byte of the finish block.
  uint8_t Action, Ch, Status;
};

class FlashCompleteTest : public RomTest, public ::testing::WithParamInterface<CompleteCase> {};

TEST_P (FlashCompleteTest, ActionChAndBlockStatus)
{
  const CompleteCase &C = GetParam ();
  // Set before the case's own function runs, so that a case can take it back, as NothingAsked
  // does. Cancelling overrides both this and ClearCMOS.
  g_sFunctionalSwitch.Reboot = 1;
  if (C.Set) {
    C.Set ();
  }
  WriteStarted = C.Written;
  std::vector<uint8_t> Block;
  // The block is copied while the call is running, because the engine's buffer is not expected to
  // outlive it. Its 13 bytes are an 8-byte signature, a 32-bit length and the status byte.
  Bios.On (0x16, [&] (HOST_SMI_REGISTERS &R) { Block = Bios.Read (R.Rsi & 0xFFFFFFFF, 13); return uint8_t (0); });
  Bios.Status (0x1F, 0);
  EXPECT_TRUE (SMI_FlashComplete (C.Cancel));
  auto Calls = Bios.CallsOf (0x16);
  ASSERT_EQ (Calls.size (), 1u);
  EXPECT_EQ (Cl (Calls[0].In), C.Action);
  EXPECT_EQ (Ch (Calls[0].In), C.Ch);
  EXPECT_EQ (Calls[0].In.Rdi, 0u);
  ASSERT_EQ (Block.size (), 13u);
  EXPECT_EQ (std::string (Block.begin (), Block.begin () + 8), "$FINISHI");
  EXPECT_EQ (Get32 (Block.data () + 8), 13u);
  EXPECT_EQ (Block[12], C.Status);
  // The tool end is announced first.
  auto Hooks = Bios.CallsOf (0x1F);
  ASSERT_FALSE (Hooks.empty ());
  EXPECT_EQ (Cl (Hooks[0].In), 0);
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Rom, FlashCompleteTest,
  ::testing::Values (
    CompleteCase { "Reboot", nullptr, false, false, 2, 0, 0 },
    CompleteCase { "Cancel", [] { g_sFunctionalSwitch.ClearCMOS = 1; g_sFunctionalSwitch.Bios = 1; }, true, true, 0, 0, 1 },
    CompleteCase { "Shutdown", [] { g_sFunctionalSwitch.Shutdown = 1; }, false, false, 1, 0, 0 },
    CompleteCase { "NothingAsked", [] { g_sFunctionalSwitch.Reboot = 0; }, false, false, 0, 0, 0 },
    CompleteCase { "EcWithBios", [] { g_sFunctionalSwitch.UpdateEcWithBios = 1; }, false, false, 0, 0, 0 },
    CompleteCase { "ClearCmos", [] { g_sFunctionalSwitch.ClearCMOS = 1; }, false, false, 2, 1, 0 },
    CompleteCase { "BiosWritten", [] { g_sFunctionalSwitch.Bios = 1; }, false, true, 2, 0, 1 },
    CompleteCase { "FlashAllWritten", [] { g_sFunctionalSwitch.FlashAll = 1; }, false, true, 2, 0, 1 },
    CompleteCase { "NotWritten", [] { g_sFunctionalSwitch.Bios = 1; }, false, false, 2, 0, 0 },
    CompleteCase { "SecureData", [] { g_sFunctionalSwitch.SecureDataByType = 1; }, false, false, 2, 0, 2 },
    CompleteCase { "PreserveWins", [] { g_sFunctionalSwitch.SecureDataNvStorage = 1; g_sFunctionalSwitch.Bios = 1;
                                        // The written BIOS alone would give status 1, as in
                                        // BiosWritten. Preserving the variable region brings it
                                        // down to 0.
                                        g_sFunctionalSwitch.PreserveVariableRegion = 1; }, false, true, 2, 0, 0 },
    CompleteCase { "Oem1Factory", [] { SetVendorId (0x1028); g_sFunctionalSwitch.OemCommand[OEM_COMMAND_FACTORY] = 1; }, false, false, 0, 0, 0 },
    CompleteCase { "Oem1NoPause", [] { SetVendorId (0x1028); g_sFunctionalSwitch.Reboot = 0;
                                       // Reboot is off here, yet the action is still 2: under this
                                       // vendor the NOPAUSE flag asks for the restart by itself.
                                       g_sFunctionalSwitch.OemCommand[OEM_COMMAND_NOPAUSE] = 1; }, false, false, 2, 0, 0 },
    CompleteCase { "Oem1NoReboot", [] { SetVendorId (0x1028); g_sFunctionalSwitch.OemCommand[OEM_COMMAND_NOREBOOT] = 1; }, false, false, 0, 0, 0 },
    CompleteCase { "OtherVendorIgnoresOemFlags", [] { g_sFunctionalSwitch.OemCommand[OEM_COMMAND_FACTORY] = 1; }, false, false, 2, 0, 0 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (RomTest, FlashCompleteAsksToRestartOnForceit)
{
  SetVendorId (0x1028);
  g_sFunctionalSwitch.OemCommand[OEM_COMMAND_FORCEIT] = 1;
  Bios.Status (0x16, 0);
  for (auto [Key, Action] : { std::pair<char16_t, uint8_t> { u'y', 2 }, { u'n', 0 }, { u'Y', 2 } }) {
    // Cleared in each round, so that index 0 below is the 16h call of this key and not of an
    // earlier one.
    Bios.Log.clear ();
    World.Keys.push_back ({ 0, Key });
    World.ClearScreen ();
    EXPECT_TRUE (SMI_FlashComplete (FALSE));
    EXPECT_NE (Screen ().find ("\r\nRestart System (Yes/No)?\r\n"), std::string::npos);
    EXPECT_EQ (Cl (Bios.CallsOf (0x16)[0].In), Action);
  }
}

TEST_F (RomTest, FlashCompleteStatusAnswers)
{
  Bios.Status (0x16, 0xEF);
  EXPECT_TRUE (SMI_FlashComplete (TRUE));
  Bios.Status (0x16, 0x86);
  EXPECT_FALSE (SMI_FlashComplete (TRUE));
  // EFh counts as done but, like any answer other than 00h, is retried.
  EXPECT_EQ (Bios.CountOf (0x16), 5u + 5u);
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (RomTest, FlashCompleteLeavesACleanWriteStateForTheNextRun)
{
  auto Data = Image (11);
  UINT32 Offset = 0;
  ASSERT_EQ (SMI_NewWriteRom (&Offset, Data.data (), FALSE, FALSE, 0), 0);
  ASSERT_EQ (SMI_NewWriteRom (&Offset, Data.data () + 0x1000, FALSE, FALSE, 0), 0);
  // Confirms that there is state to clear. Without the reset in SMI_FlashComplete, a following run
  // would begin at block 2 instead of block 0.
  ASSERT_EQ (NewWriteBlockIndex, 2);
  Bios.Status (0x16, 0);
  EXPECT_TRUE (SMI_FlashComplete (FALSE));
  EXPECT_EQ (NewWriteBlockIndex, 0);
  EXPECT_EQ (NewWriteOffset, 0u);
  EXPECT_EQ (NewWriteContinue, 0);
  EXPECT_FALSE (WriteStarted);
}

TEST_F (RomTest, OemOdmCustom2RetriesWithoutWaitAndAcceptsEF)
{
  g_sFunctionalSwitch.SMIErrorRetryDelay = 900;
  // The two scripted failures are served first and 0xEF answers the third attempt. Here 0xEF ends
  // the retries at once, unlike 16h, which keeps trying until its five attempts are used.
  Bios.FailNext (0x1A, { 0x86, 0x86 });
  Bios.Status (0x1A, 0xEF);
  UINT64 Before = World.StalledUs;
  EXPECT_TRUE (SMI_OemOdmCustom2 (2, 1));
  auto Calls = Bios.CallsOf (0x1A);
  ASSERT_EQ (Calls.size (), 3u);
  EXPECT_EQ (Cl (Calls[0].In), 2);
  EXPECT_EQ (Ch (Calls[0].In), 1);
  EXPECT_EQ (World.StalledUs, Before);
  Bios.Status (0x1A, 0x86);
  EXPECT_FALSE (SMI_OemOdmCustom2 (1, 0));
}

TEST_F (RomTest, HookPointCarriesThePointInCl)
{
  Bios.Status (0x1F, 0);
  EXPECT_TRUE (SMI_APHookPoint (3));
  // Compares all of ECX, so the bits above CL must be zero too.
  EXPECT_EQ (static_cast<uint32_t> (Bios.CallsOf (0x1F)[0].In.Rcx), 3u);
  g_sFunctionalSwitch.SMIErrorRetryDelay = 10;
  Bios.Status (0x1F, 0xEF);
  UINT64 Before = World.StalledUs;
  EXPECT_FALSE (SMI_APHookPoint (4));
  // Waits fall between attempts, and five attempts leave four gaps of 10. For this call 0xEF is a
  // failure, not an accepted answer.
  EXPECT_EQ (World.StalledUs - Before, 4u * 10u);
}

}  // namespace zapci_test
