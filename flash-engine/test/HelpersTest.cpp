// Engine helpers: numbers, comparison, search, buffers for the BIOS, keys.
#include <gtest/gtest.h>

#include <Library/PhysicalAddressLib.h>

#include <cstring>
#include <string>
#include <vector>

#include <Library/UefiBootServicesTableLib.h>

#include "EngineFixture.h"
#include "ZapciDouble.h"

#include "EngineHelpers.h"

using namespace engine_test;

namespace {

// Checks the engine's helper routines group by group, mostly with tables of inputs and expected
// results that include the edge cases. EngineFixture supplies simulated memory, keys and a clock,
// and gZapci answers for the BIOS. Some helpers keep state between calls, such as the tokeniser's
// cursor, the remembered answer about the BIOS command buffer and the engine-wide values, so that
// state is reset before and after each test. Many tests put marker values into output variables
// first, to tell an output left untouched from one that was written.
class HelpersTest : public ::testing::Test {
 protected:
  // Both resets matter to the command buffer tests: each expects exactly one query to the BIOS,
  // which would fail if an answer or a count were left from an earlier test.
  void SetUp () override
  {
    gZapci.Reset ();
    ResetHelperState ();
  }
  void TearDown () override { ResetHelperState (); }
  EngineFixture World;
};

struct DecimalCase {
  const char *Text;
  UINT64 Value;
};

// Values too large for 64 bits stop at MAX_UINT64 instead of wrapping, so that result can mean
// either the number itself or an overflow. 1844674407370955161 is MAX_UINT64 / 10, the largest
// value that can still be multiplied by ten. Text without a leading number gives 0, just as "0"
// does.
TEST_F (HelpersTest, DecimalParsing)
{
  const DecimalCase Cases[] = {
    { "0", 0 },
    { "42", 42 },
    { "  42x", 42 },
    { "", 0 },
    { "x42", 0 },
    { "-5", 0 },
    { "\t7", 0 },                       // only spaces are skipped
    { "18446744073709551614", 18446744073709551614ULL },
    { "18446744073709551615", MAX_UINT64 },
    { "18446744073709551616", MAX_UINT64 },
    { "99999999999999999999999", MAX_UINT64 },
    { "1844674407370955161", 1844674407370955161ULL },
  };
  for (const auto &C : Cases) {
    EXPECT_EQ (AsciiStrToDecimal (C.Text), C.Value) << "text \"" << C.Text << "\"";
  }
  EXPECT_EQ (AsciiStrToDecimal (nullptr), 0u);
}

struct HexCase {
  const char *Text;
  UINT32 WithPrefix;     // AsciiStrToHex
  UINT32 WithoutPrefix;  // AsciiHexToUint32
};

// The two readers differ in the prefix: AsciiHexToUint32 reads the 0 of "0x1F", stops at the x and
// returns 0. Both skip tabs as well as spaces, which the decimal reader does not. Nine digits lose
// the first: 0x123456789 is cut to 0x23456789.
TEST_F (HelpersTest, HexParsing)
{
  const HexCase Cases[] = {
    { "0x1F", 0x1F, 0 },
    { "0X1f", 0x1F, 0 },
    { "1F", 0x1F, 0x1F },
    { " \t ab", 0xAB, 0xAB },
    { "fFz9", 0xFF, 0xFF },
    { "", 0, 0 },
    { "0x", 0, 0 },
    { "g1", 0, 0 },
    { "123456789", 0x23456789, 0x23456789 },   // no overflow check: high digits shift out
  };
  for (const auto &C : Cases) {
    EXPECT_EQ (AsciiStrToHex (C.Text), C.WithPrefix) << C.Text;
    EXPECT_EQ (AsciiHexToUint32 (C.Text), C.WithoutPrefix) << C.Text;
    std::u16string Wide = U16 (C.Text);
    // The wide-character reader accepts the prefix too, so it shares the WithPrefix column.
    EXPECT_EQ (StrHexToUint32 (Wide.c_str ()), C.WithPrefix) << C.Text;
  }
}

TEST_F (HelpersTest, WideningAndNarrowingStopAt255Characters)
{
  // Neither copy takes a buffer size. Up to 255 characters and a terminator are written, so a
  // destination for text of unknown length needs 256 elements.
  CHAR16 Wide[256];
  CHAR8 Narrow8[256];
  for (size_t Length : { size_t (0), size_t (1), size_t (254), size_t (255), size_t (300) }) {
    std::string Text (Length, 'q');
    UINTN Count = AsciiToUnicodeCopy (Text.c_str (), Wide);
    EXPECT_EQ (Count, std::min<size_t> (Length, 255));
    EXPECT_EQ (Wide[Count], 0);
    UINTN Back = UnicodeToAsciiCopy (Wide, Narrow8);
    EXPECT_EQ (Back, Count);
    EXPECT_EQ (std::string (Narrow8), Text.substr (0, Count));
  }
  const CHAR16 High[] = { 0x1241, 0x00E9, 0 };
  UnicodeToAsciiCopy (High, Narrow8);
  // The cast is needed where CHAR8 is signed: 0xE9 would otherwise be read as a negative number
  // and not compare equal.
  EXPECT_EQ (static_cast<UINT8> (Narrow8[0]), 0x41);    // low byte kept
  EXPECT_EQ (static_cast<UINT8> (Narrow8[1]), 0xE9);
}

struct NoCaseCase {
  const char16_t *A;
  const char16_t *B;
  UINTN Count;
  bool Equal;
};

// A nonzero result means equal, the reverse of the strcmp convention. '[' and '{' differ by 0x20,
// just as 'A' and 'a' do, so folding by that bit alone would wrongly match them; the same holds
// for 0xC9 and 0xE9. A count of 0 compares nothing and is equal.
TEST_F (HelpersTest, CaseFoldedComparison)
{
  const NoCaseCase Cases[] = {
    { u"SetCur", u"setcurrentdirectory", 6, true },
    { u"SetCur", u"setcurrentdirectory", 7, false },     // terminator against 'r'
    { u"ENDPROGRAM", u"EndProgram", 10, true },
    { u"EndProgram", u"EndProgram", 64, true },         // both end together
    { u"abc", u"abd", 3, false },
    { u"abc", u"abd", 2, true },
    { u"", u"anything", 0, true },
    { u"[", u"{", 1, false },                           // only A-Z fold
    { u"\u00C9", u"\u00E9", 1, false },
  };
  for (const auto &C : Cases) {
    EXPECT_EQ (StrnCmpNoCase (C.A, C.B, C.Count) != 0, C.Equal)
      << Narrow (C.A) << " / " << Narrow (C.B) << " / " << C.Count;
  }
  EXPECT_TRUE (AsciiStrnCmpNoCase ("PlatForm.INI", "platform.ini", 12));
  // The ninth position sets the terminator of "platform" against the 's', so a count beyond the
  // shorter text tells a prefix from a full match.
  EXPECT_FALSE (AsciiStrnCmpNoCase ("platform", "platforms", 9));
}

TEST_F (HelpersTest, EmptyTextsAndUpperCase)
{
  EXPECT_TRUE (IsAsciiStrEmpty (nullptr));
  EXPECT_TRUE (IsAsciiStrEmpty (""));
  EXPECT_FALSE (IsAsciiStrEmpty (" "));
  EXPECT_TRUE (IsStrEmpty (nullptr));
  EXPECT_TRUE (IsStrEmpty (u""));
  EXPECT_FALSE (IsStrEmpty (u"x"));

  char Text[] = "cus-abc_z{";
  // The count limits the change to the first six characters, "cus-ab"; the 'c' after them stays
  // small, and the hyphen is left as it is.
  AsciiToUpperN (Text, 6);
  EXPECT_STREQ (Text, "CUS-ABc_z{");
}

// The first call passes the text, and later calls pass nullptr to go on from the kept cursor. With
// a single cursor, two texts cannot be split in turns. Runs of delimiters count as one and yield
// no empty tokens, and text made up of delimiters alone gives nullptr at once.
TEST_F (HelpersTest, TokeniserKeepsItsCursor)
{
  char Text[] = ",,alpha, beta,,gamma ";
  std::vector<std::string> Tokens;
  for (char *T = AsciiStrTokenize (Text, ", "); T != nullptr; T = AsciiStrTokenize (nullptr, ", ")) {
    Tokens.push_back (T);
  }
  EXPECT_EQ (Tokens, (std::vector<std::string> { "alpha", "beta", "gamma" }));
  EXPECT_EQ (AsciiStrTokenize (nullptr, ","), nullptr);
  char Only[] = ",,,";
  EXPECT_EQ (AsciiStrTokenize (Only, ","), nullptr);
}

// The capacity counts elements including the terminator, so 8 holds seven characters. The two
// kinds of refusal differ: a refused copy leaves the destination empty, while a refused append
// leaves the old text as it was.
TEST_F (HelpersTest, BoundedCopiesRefuseWhatDoesNotFit)
{
  CHAR16 Buffer[8];
  EXPECT_TRUE (StrCopyBounded (Buffer, 8, u"1234567"));
  EXPECT_EQ (std::u16string (Buffer), u"1234567");
  EXPECT_FALSE (StrCopyBounded (Buffer, 8, u"12345678"));
  EXPECT_EQ (Buffer[0], 0);

  EXPECT_TRUE (StrCopyBounded (Buffer, 8, u"abc"));
  EXPECT_TRUE (StrAppendBounded (Buffer, 8, u"defg"));
  EXPECT_EQ (std::u16string (Buffer), u"abcdefg");
  EXPECT_FALSE (StrAppendBounded (Buffer, 8, u"h"));
  EXPECT_EQ (std::u16string (Buffer), u"abcdefg");  // unchanged on refusal

  char Small[4];
  EXPECT_TRUE (AsciiStrCopyBounded (Small, 4, "abc"));
  EXPECT_FALSE (AsciiStrCopyBounded (Small, 4, "abcd"));
  EXPECT_STREQ (Small, "");
}

TEST_F (HelpersTest, MemoryHelpers)
{
  UINT8 A[5] = { 1, 2, 3, 4, 5 };
  UINT8 B[5] = { 1, 2, 3, 4, 6 };
  EXPECT_TRUE (IsSameBytes (A, B, 4));
  EXPECT_FALSE (IsSameBytes (A, B, 5));
  ZeroBuffer (A, sizeof (A));
  EXPECT_EQ (std::vector<UINT8> (A, A + 5), std::vector<UINT8> (5, 0));
  // A null buffer has to be tolerated even with a nonzero length.
  ZeroBuffer (nullptr, 10);

  // The order of the arguments is value, upper bound, lower bound, and both bounds belong to the
  // range.
  EXPECT_TRUE (IsValueInRange (5, 10, 5));
  EXPECT_TRUE (IsValueInRange (10, 10, 5));
  EXPECT_FALSE (IsValueInRange (4, 10, 5));
  EXPECT_FALSE (IsValueInRange (11, 10, 5));

  EFI_GUID G1 = { 0x530D4469, 0x5683, 0x4EAD, { 0xAF, 0x79, 0x54, 0xD1, 0x88, 0x2B, 0x8A, 0x35 } };
  EFI_GUID G2 = G1;
  EXPECT_TRUE (IsSameGuid (&G1, &G2));
  // Changes the very last byte, then Data3 further down, so that a comparison covering just part
  // of the GUID is caught.
  G2.Data4[7] ^= 1;
  EXPECT_FALSE (IsSameGuid (&G1, &G2));
  G2 = G1;
  G2.Data3 ^= 1;
  EXPECT_FALSE (IsSameGuid (&G1, &G2));
}

TEST_F (HelpersTest, PoolWithStatusAndGrowBuffer)
{
  EFI_STATUS Status = EFI_SUCCESS;
  UINT8 *P = static_cast<UINT8 *> (AllocateZeroPoolWithStatus (64, EfiBootServicesData, &Status));
  ASSERT_NE (P, nullptr);
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (std::vector<UINT8> (P, P + 64), std::vector<UINT8> (64, 0));

  // From here on the fixture refuses requests of 1000 bytes or more. The growth to 128 bytes below
  // still works, and the one to 2000 fails.
  World.PoolFailAtOrAbove = 1000;
  EXPECT_EQ (AllocatePoolWithStatus (1000, EfiBootServicesData, &Status), nullptr);
  EXPECT_EQ (Status, EFI_OUT_OF_RESOURCES);

  VOID *Buffer = P;
  UINTN Capacity = 64;
  GrowBuffer (&Buffer, &Capacity, 32, EfiBootServicesData, &Status);
  EXPECT_EQ (Buffer, P);                       // large enough: kept
  GrowBuffer (&Buffer, &Capacity, 128, EfiBootServicesData, &Status);
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (Capacity, 128u);
  EXPECT_FALSE (World.IsLivePool (P));        // old buffer freed
  // A failed growth also gives up the old buffer: the pointer becomes null and the capacity 0.
  // Callers must not count on the previous content after an error.
  GrowBuffer (&Buffer, &Capacity, 2000, EfiBootServicesData, &Status);
  EXPECT_EQ (Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Buffer, nullptr);
  EXPECT_EQ (Capacity, 0u);
  // The pointer is already null here, and clearing it again must do no harm.
  FreePoolAndClear (&Buffer);
  EXPECT_EQ (World.LivePoolAllocations (), 0u);
}

TEST_F (HelpersTest, PagesBelow32MiB)
{
  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Pages = 0;
  EFI_STATUS Status;
  // 5000 bytes are rounded up to two pages of 4096, and all 8192 bytes are zeroed, not just those
  // asked for. The caller has to keep the page count, because freeing needs it.
  EFI_PHYSICAL_ADDRESS Got = AllocatePagesBelow32M (5000, &Address, &Pages, &Status);
  ASSERT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (Got, Address);
  EXPECT_EQ (Pages, 2u);
  // Tests the last byte of the range, not its start, since a block could begin below the limit and
  // end above it.
  EXPECT_LE (Address + Pages * EFI_PAGE_SIZE - 1, ENGINE_BELOW_32M_LIMIT);
  UINT8 *P = static_cast<UINT8 *> (PhysicalToPointer (Address));
  EXPECT_EQ (std::vector<UINT8> (P, P + 8192), std::vector<UINT8> (8192, 0));
  FreePagesAndClear (&Address, Pages);
  EXPECT_EQ (Address, 0u);
  EXPECT_EQ (World.LivePageAllocations (), 0u);

  // More than fits below 32 MiB.
  Got = AllocatePagesBelow32M (40 * 1024 * 1024, &Address, &Pages, &Status);
  EXPECT_EQ (Got, 0u);
  EXPECT_TRUE (EFI_ERROR (Status));
}

TEST_F (HelpersTest, SmiBufferFromPagesWhenNoCommandBuffer)
{
  // With AllocateMaxAddress this value is the highest address allowed on the way in and the
  // address obtained on the way out; 0xFFFFFFFF keeps the buffer below 4 GiB.
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
  SMI_BUFFER Buffer;
  ASSERT_EQ (AllocateSmiBuffer (AllocateMaxAddress, 3, &Address, &Buffer), EFI_SUCCESS);
  // Kind records where the buffer came from. ReleaseSmiBuffer has to act on it: pages are freed,
  // while the BIOS's own buffer must stay.
  EXPECT_EQ (Buffer.Kind, static_cast<UINT32> (SMI_BUFFER_KIND_PAGES));
  EXPECT_EQ (Buffer.Pages, 3u);
  EXPECT_EQ (Buffer.Address, Address);
  UINT8 *P = static_cast<UINT8 *> (PhysicalToPointer (Address));
  EXPECT_EQ (std::vector<UINT8> (P, P + 3 * 4096), std::vector<UINT8> (3 * 4096, 0));
  ReleaseSmiBuffer (&Buffer);
  EXPECT_EQ (Buffer.Address, 0u);
  EXPECT_EQ (Buffer.Pages, 0u);
  EXPECT_EQ (World.LivePageAllocations (), 0u);
  EXPECT_FALSE (IsBiosCommandBufferAvailable ());
  EXPECT_EQ (gZapci.CommandBufferAsks, 1u);    // asked once per load
}

TEST_F (HelpersTest, SmiBufferUsesTheBiosCommandBuffer)
{
  EFI_PHYSICAL_ADDRESS Pages = 0x200000;
  // Allocates the memory that plays the BIOS's buffer. It counts as one live allocation, although
  // it is two pages, which is why the checks below expect 1.
  gBS->AllocatePages (AllocateAddress, EfiBootServicesData, 2, &Pages);
  // Filled with a nonzero byte so that the zeroing done by AllocateSmiBuffer can be seen.
  std::memset (PhysicalToPointer (Pages), 0x77, 2 * 4096);
  gZapci.CommandBufferStatus = 0;
  gZapci.CommandBuffer[0] = static_cast<UINT32> (Pages);
  gZapci.CommandBuffer[1] = 2 * 4096;
  gZapci.CommandBuffer[2] = 0x300000;
  gZapci.CommandBuffer[3] = 0;                 // second pair incomplete

  UINT32 A1 = 0, S1 = 0, A2 = 0xAAAA, S2 = 0xBBBB;
  EXPECT_TRUE (GetBiosCommandBuffer (&A1, &S1, &A2, &S2));
  EXPECT_EQ (A1, static_cast<UINT32> (Pages));
  EXPECT_EQ (S1, 8192u);
  EXPECT_EQ (A2, 0xAAAAu);                     // incomplete pair not handed out
  EXPECT_EQ (S2, 0xBBBBu);

  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
  SMI_BUFFER Buffer;
  // Three pages are 12288 bytes, more than the 8192 the BIOS offers. Once a command buffer exists,
  // a request too large for it fails.
  EXPECT_EQ (AllocateSmiBuffer (AllocateMaxAddress, 3, &Address, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (World.LivePageAllocations (), 1u);   // no fallback to pages
  ASSERT_EQ (AllocateSmiBuffer (AllocateMaxAddress, 2, &Address, &Buffer), EFI_SUCCESS);
  EXPECT_EQ (Buffer.Kind, static_cast<UINT32> (SMI_BUFFER_KIND_COMMAND_BUFFER));
  EXPECT_EQ (Address, Pages);
  UINT8 *P = static_cast<UINT8 *> (PhysicalToPointer (Pages));
  EXPECT_EQ (std::vector<UINT8> (P, P + 8192), std::vector<UINT8> (8192, 0));
  ReleaseSmiBuffer (&Buffer);
  EXPECT_EQ (World.LivePageAllocations (), 1u);   // the BIOS's buffer is not freed
  EXPECT_EQ (gZapci.CommandBufferAsks, 1u);
  gBS->FreePages (Pages, 2);
}

TEST_F (HelpersTest, FailedCommandBufferQueryCountsAsNone)
{
  // A nonzero status outweighs the complete-looking address and size below. The outputs stay
  // untouched, null outputs are accepted, and the failure is remembered, so the second question
  // does not ask the BIOS again.
  gZapci.CommandBufferStatus = 0x81;
  gZapci.CommandBuffer[0] = 0x200000;
  gZapci.CommandBuffer[1] = 0x1000;
  UINT32 A1 = 0x5555;
  EXPECT_FALSE (GetBiosCommandBuffer (&A1, nullptr, nullptr, nullptr));
  EXPECT_EQ (A1, 0x5555u);
  EXPECT_FALSE (IsBiosCommandBufferAvailable ());
  EXPECT_EQ (gZapci.CommandBufferAsks, 1u);
}

// Data and Pattern are std::string so that they carry a length; one case has zero bytes in its
// data, where a C string would end.
struct PatternCase {
  std::string Data;
  std::string Pattern;
  bool Found;
  UINT32 Offset;
};

// After the partial match at offset 0, "AAAB" needs the search to go on at offset 1, not behind
// the characters already compared. The offset output has three outcomes: the position when found,
// 0xFFFFFFFF when not found, and no change when the data is shorter than the pattern.
TEST_F (HelpersTest, PatternSearch)
{
  const PatternCase Cases[] = {
    { "xABx", "AB", true, 1 },
    { "xxAB", "AB", true, 2 },          // a match ending at the last byte is found
    { "AB", "AB", true, 0 },            // data exactly the pattern
    { "A", "AB", false, 0 },            // data shorter than the pattern
    { "ABAB", "AB", true, 0 },          // first match wins
    { "AAAB", "AAB", true, 1 },
    { "xxxx", "AB", false, 0 },
    { std::string ("\0\0$BVDT", 7), "$BVDT", true, 2 },
  };
  for (const auto &C : Cases) {
    UINT32 Offset = 0x1234;
    BOOLEAN Found = FindPattern (C.Data.data (), C.Data.size (), C.Pattern.data (), C.Pattern.size (), &Offset);
    EXPECT_EQ (Found != 0, C.Found) << C.Data << " / " << C.Pattern;
    if (C.Found) {
      EXPECT_EQ (Offset, C.Offset) << C.Data;
    } else if (C.Data.size () >= C.Pattern.size ()) {
      EXPECT_EQ (Offset, 0xFFFFFFFFu) << C.Data;
    } else {
      EXPECT_EQ (Offset, 0x1234u);      // too short: untouched
    }
  }
}

// The finders share one signature, so a single table can run them all through the same checks.
struct MarkerCase {
  BOOLEAN (*Finder) (const VOID *, UINTN, UINT32 *, UINT32 *);
  std::string Marker;
};

TEST_F (HelpersTest, MarkerFinders)
{
  const MarkerCase Cases[] = {
    { FindPtaMarker, "pTA$" },
    { FindBvdtMarker, "$BVDT" },
    { FindOpLabelMarker, "$OPLABEL=" },
    { FindEfiDriverMarker, "I#EFI#DRV_" },
    { FindRomPackMarker, "$ROM_PACK" },
    { FindIniPackMarker, "$INI_PACK" },
    { FindIniImageMarker, "$_QFLASH_INI_IMG" },
    { FindExtPackMarker, "$EXT_PACK" },
  };
  for (const auto &C : Cases) {
    // Five filler bytes put the marker at offset 5. The reported length is that of the marker text
    // without a terminator.
    std::string Data = "....." + C.Marker + "...";
    UINT32 Offset = 0, Length = 0;
    EXPECT_TRUE (C.Finder (Data.data (), Data.size (), &Offset, &Length)) << C.Marker;
    EXPECT_EQ (Offset, 5u);
    EXPECT_EQ (Length, C.Marker.size ());
    // At the very end of the data.
    std::string AtEnd = "xx" + C.Marker;
    EXPECT_TRUE (C.Finder (AtEnd.data (), AtEnd.size (), &Offset, nullptr)) << C.Marker;
    EXPECT_EQ (Offset, 2u);
    // One character short is not a match.
    std::string Cut = "xx" + C.Marker.substr (0, C.Marker.size () - 1);
    EXPECT_FALSE (C.Finder (Cut.data (), Cut.size (), nullptr, nullptr)) << C.Marker;
  }
}

// A version table is whole only with its end marker within its 512 bytes;
// a signature without one (a stray "$BVDT" text) is passed over.
TEST_F (HelpersTest, VersionTableNeedsItsEndMarker)
{
  std::vector<uint8_t> Data (0x2000, 0);
  std::memcpy (Data.data () + 0x100, "$BVDT", 5);                    // stray text, no end marker
  std::memcpy (Data.data () + 0x1000, "$BVDT", 5);
  // The table covers 0x1000 to 0x11FF, so a 10-byte end marker starting at 0x11F6 ends on its last
  // byte. This is the latest position that still counts.
  std::memcpy (Data.data () + 0x1000 + 0x200 - 10, "$ENDOFBVDT", 10);
  UINT32 Offset = 0;
  ASSERT_TRUE (FindBvdtTable (Data.data (), Data.size (), &Offset));
  EXPECT_EQ (Offset, 0x1000u);
  // The marker one byte past the table's 512 bytes does not count.
  std::memset (Data.data () + 0x1000 + 0x200 - 10, 0, 10);
  // One byte later the marker runs from 0x11F7 to 0x1200, and its last character lies outside the
  // table.
  std::memcpy (Data.data () + 0x1000 + 0x200 - 9, "$ENDOFBVDT", 10);
  EXPECT_FALSE (FindBvdtTable (Data.data (), Data.size (), &Offset));
  // Nor does one past the end of the data.
  EXPECT_FALSE (FindBvdtTable (Data.data (), 0x1000 + 0x200 - 1, &Offset));
  EXPECT_FALSE (FindBvdtTable (Data.data (), 0, &Offset));
}

// Number 0 stands for the plain "$ROM_PACK" marker; other numbers are written with two digits, so
// 7 looks for "$ROM_P07_". That marker starts at 2 + 9 + 2 = 13. A number like 100 does not fit
// two digits and is not found.
TEST_F (HelpersTest, NumberedRomPackMarkers)
{
  std::string Data = "..$ROM_PACK..$ROM_P07_..$ROM_P42_..";
  UINT32 Offset = 0;
  EXPECT_TRUE (FindRomPackNumberMarker (Data.data (), Data.size (), 0, &Offset, nullptr));
  EXPECT_EQ (Offset, 2u);
  EXPECT_TRUE (FindRomPackNumberMarker (Data.data (), Data.size (), 7, &Offset, nullptr));
  EXPECT_EQ (Offset, 13u);
  EXPECT_TRUE (FindRomPackNumberMarker (Data.data (), Data.size (), 42, &Offset, nullptr));
  EXPECT_FALSE (FindRomPackNumberMarker (Data.data (), Data.size (), 8, nullptr, nullptr));
  EXPECT_FALSE (FindRomPackNumberMarker (Data.data (), Data.size (), 100, nullptr, nullptr));
}

TEST_F (HelpersTest, WaitForKeyTellsTheBiosAndReturnsTheKey)
{
  World.Keys.push_back (EFI_INPUT_KEY { 0, u'y' });
  EFI_INPUT_KEY Key {};
  EXPECT_EQ (WaitForKey (&Key), EFI_SUCCESS);
  EXPECT_EQ (Key.UnicodeChar, u'y');
  // The BIOS is told in pairs: 5 comes first, then 6. The time-out test below expects the same
  // pair, so an early return must not skip the second one.
  EXPECT_EQ (gZapci.HookPoints, (std::vector<UINT32> { 5, 6 }));
}

TEST_F (HelpersTest, WaitForKeyPollsUntilAKeyArrivesAndIsBounded)
{
  // No key ever: the wait ends with a time-out on the fake clock.
  EXPECT_EQ (WaitForKey (nullptr), EFI_TIMEOUT);
  // The waiting time passes on the fixture's clock, so the test does not really wait. The summed
  // stalls must reach the limit before the helper gives up.
  EXPECT_GE (World.StalledUs, ENGINE_KEY_WAIT_LIMIT_US);
  EXPECT_GT (World.ReadKeyCalls, 1u);
  EXPECT_EQ (gZapci.HookPoints, (std::vector<UINT32> { 5, 6 }));
}

TEST_F (HelpersTest, RomMapEntryReaders)
{
  // A type byte is followed by three 32-bit values, lowest byte first: 00 10 00 FF reads as
  // 0xFF001000. The values start at offset 1 and are therefore unaligned.
  const UINT8 Entry13[] = { 0x06, 0x00, 0x10, 0x00, 0xFF, 0x00, 0x20, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12 };
  UINT8 Type;
  UINT32 V1, V2, V3;
  ReadRomMapEntry13 (Entry13, &Type, &V1, &V2, &V3);
  EXPECT_EQ (Type, 6);
  EXPECT_EQ (V1, 0xFF001000u);
  EXPECT_EQ (V2, 0x00002000u);
  EXPECT_EQ (V3, 0x12345678u);
  ReadRomMapEntry9 (Entry13, &Type, &V1, &V2);
  EXPECT_EQ (V1, 0xFF001000u);
  EXPECT_EQ (V2, 0x00002000u);
  // The 8-byte form has no type byte, so the pointer skips it.
  ReadRomMapEntry8 (Entry13 + 1, &V1, &V2);
  EXPECT_EQ (V1, 0xFF001000u);
  EXPECT_EQ (V2, 0x00002000u);
}

// Each code doubles the size, starting at 64 KiB for 0. The two directions do not cover the same
// range: codes up to 11 turn into sizes, but sizes turn into codes only up to 32 MiB, code 9. 64
// MiB therefore gives 0xFF, as do 0 and sizes between two steps such as 0x18000.
TEST_F (HelpersTest, EcSizeCodes)
{
  for (UINT32 Code = 0; Code <= 11; Code++) {
    EXPECT_EQ (EcSizeCodeToBytes (Code), 0x10000u << Code);
  }
  EXPECT_EQ (EcSizeCodeToBytes (11), 128u * 1024 * 1024);
  EXPECT_EQ (EcSizeCodeToBytes (12), 0u);
  for (UINT8 Code = 0; Code <= 9; Code++) {
    EXPECT_EQ (EcSizeToCode (0x10000u << Code), Code);
  }
  EXPECT_EQ (EcSizeToCode (64u * 1024 * 1024), 0xFF);
  EXPECT_EQ (EcSizeToCode (0x18000), 0xFF);
  EXPECT_EQ (EcSizeToCode (0), 0xFF);
}

TEST_F (HelpersTest, RotationUndoesThePackageEncoding)
{
  std::string Text = "[Log_file]\r\nFlag=1\r\n";
  std::vector<UINT8> Encoded (Text.begin (), Text.end ());
  for (auto &B : Encoded) {
    // '[' is 0x5B and becomes 0xB6; rotating it right by one bit gives 0x5B again. The helper
    // decodes in place and refuses a null pointer or a length of 0.
    B = static_cast<UINT8> ((B << 1) | (B >> 7));   // rotated left by the packager
  }
  EXPECT_TRUE (RotateBytesRight (Encoded.data (), Encoded.size ()));
  EXPECT_EQ (std::string (Encoded.begin (), Encoded.end ()), Text);
  EXPECT_FALSE (RotateBytesRight (nullptr, 4));
  EXPECT_FALSE (RotateBytesRight (Encoded.data (), 0));
}

TEST_F (HelpersTest, EngineWideValues)
{
  SetRomBaseAddress (0xFF000000);
  EXPECT_EQ (GetRomBaseAddress (), 0xFF000000u);
  SetAntiTheftFlag (TRUE);
  EXPECT_TRUE (GetAntiTheftFlag ());
  // The reset has to bring both values back to zero, because they belong to the engine as a whole
  // and would otherwise carry over into the next test.
  ResetHelperState ();
  EXPECT_EQ (GetRomBaseAddress (), 0u);
  EXPECT_FALSE (GetAntiTheftFlag ());
}

}  // namespace
