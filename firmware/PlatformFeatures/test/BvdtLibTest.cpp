// BIOS version data table reader over tables made by the host builder.
#include <gtest/gtest.h>

#include <Library/BvdtLib.h>

#include "BvdtBuilder.h"
#include "FakeHostBridge.h"
#include "FirmwareBuild.h"

#include <cstring>
#include <string>
#include <vector>

namespace {
// The running BIOS's table as the locator would find it; NULL: no table.
const std::vector<uint8_t> *gRunningTable = nullptr;
} // namespace

// The locator that BvdtReadField and BvdtGetEsrtInfo reach in this test program. It lends out the
// storage of the vector behind gRunningTable without copying, so that vector must outlive every
// use of the returned pointer.
EFI_STATUS EFIAPI BvdtLocateTable (CONST UINT8 **Table, UINTN *TableSize)
{
  if (gRunningTable == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Table     = gRunningTable->data ();
  *TableSize = gRunningTable->size ();
  return EFI_SUCCESS;
}

namespace {

// Baseline for the tests, returned fresh on each call so that a test can change its copy freely.
// The release date differs from the build date, so a reader that mixes the two up is caught. No
// extended tags are set, which puts "$RDATE" first in the tag area.
bvdt::Fields ShippedFields ()
{
  bvdt::Fields Fields;
  Fields.BuildDate   = { 2026, 12, 17 };
  Fields.BuildTime   = { 18, 5, 9 };
  Fields.BiosVersion = "R1.07.0042";
  Fields.ProductName = "Rizovuzozad Server";
  Fields.CcbVersion  = "CCB 5.3.1";
  Fields.ReleaseDate = bvdt::Date{ 2026, 11, 30 };
  bvdt::Esrt Esrt;
  Esrt.FirmwareVersion = 0x01070042;
  // Sixteen different bytes, 0xA0 to 0xAF, so that a shifted or reordered class GUID cannot
  // compare equal.
  for (int Index = 0; Index < 16; Index++) {
    Esrt.FirmwareClass[Index] = (uint8_t)(0xA0 + Index);
  }
  Fields.EsrtInfo = Esrt;
  return Fields;
}

// Needed is the length argument as the reader left it: the character count including the
// terminator on success, or the required capacity when the buffer was too small. Text stays empty
// unless the read succeeded.
struct ReadResult {
  EFI_STATUS     Status;
  std::u16string Text;
  UINTN          Needed;
};

// Runs one field read with a buffer of the given capacity. The reader is told Capacity, while the
// vector holds one more '#' element behind it.
ReadResult Read (const std::vector<uint8_t> &Table, INT32 Type, UINTN Capacity = 128)
{
  std::vector<CHAR16> Buffer (Capacity + 1, u'#');
  UINTN               Length = Capacity;
  EFI_STATUS          Status = BvdtReadFieldFromTable (Table.data (), Table.size (), Type, &Length, Buffer.data ());
  ReadResult          Result{ Status, u"", Length };
  // The buffer is taken as a string only on success; after a failure it may still be all '#' with
  // no terminator to stop at.
  if (Status == EFI_SUCCESS) {
    Result.Text = std::u16string (Buffer.data ());
  }
  return Result;
}

// Widens byte by byte, which is correct for the plain ASCII texts used here and not for multi-byte
// encodings.
std::u16string U (const std::string &Text)
{
  return std::u16string (Text.begin (), Text.end ());
}

TEST (BvdtLib, FieldsOfAShippedTable)
{
  const auto Table = bvdt::Build (ShippedFields ());
  struct { INT32 Type; EFI_STATUS Status; std::string Text; } kCases[] = {
    { BvdtBuildDate,     EFI_SUCCESS,   "12/17/2026" },
    { BvdtBuildTime,     EFI_SUCCESS,   "18:05:09" },
    { BvdtBiosVersion,   EFI_SUCCESS,   "R1.07.0042" },
    { BvdtProductName,   EFI_SUCCESS,   "Rizovuzozad Server" },
    { BvdtCcbVersion,    EFI_SUCCESS,   "CCB 5.3.1" },
    { BvdtBiosVersionEx, EFI_NOT_FOUND, "" },   // tag area starts with "$RDATE"
    { BvdtProductNameEx, EFI_NOT_FOUND, "" },
    { BvdtCcbVersionEx,  EFI_NOT_FOUND, "" },
    { BvdtReleaseDate,   EFI_SUCCESS,   "11/30/2026" },
    { 9,                 EFI_INVALID_PARAMETER, "" },
    { 1000,              EFI_INVALID_PARAMETER, "" },
    { -1,                EFI_INVALID_PARAMETER, "" },
  };
  // Types 0 to 8 are known fields, so an absent one answers EFI_NOT_FOUND, while 9, 1000 and -1
  // are rejected as arguments.
  for (const auto &Case : kCases) {
    SCOPED_TRACE (Case.Type);
    auto Result = Read (Table, Case.Type);
    EXPECT_EQ (Result.Status, Case.Status);
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ (Result.Text, U (Case.Text));
      // The reported length counts the terminator: "18:05:09" has 8 characters and reports 9.
      EXPECT_EQ (Result.Needed, Case.Text.size () + 1);
    }
  }

  EFI_GUID Class;
  UINT32   Version = 0;
  ASSERT_EQ (BvdtGetEsrtInfoFromTable (Table.data (), Table.size (), &Class, &Version), EFI_SUCCESS);
  EXPECT_EQ (Version, 0x01070042u);
  // Compared as raw memory, because the 16 class bytes must arrive in table order, with no
  // swapping of the GUID's multi-byte members.
  EXPECT_EQ (std::memcmp (&Class, ShippedFields ().EsrtInfo->FirmwareClass.data (), 16), 0);
}

// The extended tags are optional and each is looked up on its own: a missing one must not hide
// those behind it, and a tag present with an empty value succeeds with an empty text, unlike a tag
// that is absent.
TEST (BvdtLib, ExtendedTagsInTheirPositions)
{
  struct {
    const char                  *Label;
    std::optional<std::string>  VerEx, ProdEx, CcbEx;
    EFI_STATUS                  Status5, Status6, Status7;
  } kCases[] = {
    { "all three",       "VX-1", "PX-2", "CX-3",        EFI_SUCCESS,   EFI_SUCCESS,   EFI_SUCCESS },
    { "no product",      "VX-1", std::nullopt, "CX-3",  EFI_SUCCESS,   EFI_NOT_FOUND, EFI_SUCCESS },
    { "product only",    std::nullopt, "PX-2", std::nullopt, EFI_NOT_FOUND, EFI_SUCCESS, EFI_NOT_FOUND },
    { "code base only",  std::nullopt, std::nullopt, "CX-3", EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_SUCCESS },
    { "empty values",    "", "", "",                   EFI_SUCCESS,   EFI_SUCCESS,   EFI_SUCCESS },
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE (Case.Label);
    auto Fields          = ShippedFields ();
    Fields.BiosVersionEx = Case.VerEx;
    Fields.ProductNameEx = Case.ProdEx;
    Fields.CcbVersionEx  = Case.CcbEx;
    const auto Table   = bvdt::Build (Fields);

    auto R5 = Read (Table, BvdtBiosVersionEx);
    auto R6 = Read (Table, BvdtProductNameEx);
    auto R7 = Read (Table, BvdtCcbVersionEx);
    EXPECT_EQ (R5.Status, Case.Status5);
    EXPECT_EQ (R6.Status, Case.Status6);
    EXPECT_EQ (R7.Status, Case.Status7);
    // The optional holds a value only where the case sets the tag, so it is dereferenced only
    // after a successful read.
    if (R5.Status == EFI_SUCCESS) {
      EXPECT_EQ (R5.Text, U (*Case.VerEx));
    }
    if (R6.Status == EFI_SUCCESS) {
      EXPECT_EQ (R6.Text, U (*Case.ProdEx));
    }
    if (R7.Status == EFI_SUCCESS) {
      EXPECT_EQ (R7.Text, U (*Case.CcbEx));
    }
    // The searched tags are found behind the extended entries too.
    EXPECT_EQ (Read (Table, BvdtReleaseDate).Text, u"11/30/2026");
  }
}

// Build date and build time are judged together as one timestamp: a bad part on either side makes
// both fields unavailable. With 2026-01-31 and 0:60:0, the date alone would be fine and is still
// not returned.
TEST (BvdtLib, BuildDateAndTimeValidity)
{
  struct { bvdt::Date D; bvdt::Time T; bool Valid; } kCases[] = {
    { { 2000, 2, 29 }, { 0, 0, 0 },    true },    // 2000 is a leap year
    { { 2024, 2, 29 }, { 23, 59, 59 }, true },
    { { 2023, 2, 29 }, { 12, 0, 0 },   false },
    { { 2026, 4, 31 }, { 12, 0, 0 },   false },
    { { 2026, 13, 1 }, { 12, 0, 0 },   false },
    { { 2026, 0, 1 },  { 12, 0, 0 },   false },
    { { 2026, 1, 0 },  { 12, 0, 0 },   false },
    { { 2026, 1, 31 }, { 24, 0, 0 },   false },   // 24:00:00 fails the date too
    { { 2026, 1, 31 }, { 0, 60, 0 },   false },
    { { 2026, 1, 31 }, { 0, 0, 60 },   false },
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE (testing::Message () << Case.D.Year << "-" << Case.D.Month << "-" << Case.D.Day << " " << Case.T.Hour);
    auto Fields      = ShippedFields ();
    Fields.BuildDate = Case.D;
    Fields.BuildTime = Case.T;
    const auto Table = bvdt::Build (Fields);
    EXPECT_EQ (Read (Table, BvdtBuildDate).Status, Case.Valid ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ (Read (Table, BvdtBuildTime).Status, Case.Valid ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
}

// Fills EFI_TIME directly, because the table holds the year as a single BCD byte that decodes into
// the 2000s (0x26 gives 2026), so years such as 1900 or 2100 cannot come from a table. Century
// years are leap years only when divisible by 400, and the accepted range is 1900 to 9999.
TEST (BvdtLib, LeapYearRuleOnDecodedTimes)
{
  struct { UINT16 Year; UINT8 Day; BOOLEAN Valid; } kCases[] = {
    { 2100, 29, FALSE }, { 2000, 29, TRUE }, { 1900, 29, FALSE }, { 2400, 29, TRUE }, { 2100, 28, TRUE },
    { 1899, 28, FALSE }, { 9999, 28, TRUE }, { 10000, 1, FALSE },
  };
  for (const auto &Case : kCases) {
    EFI_TIME Time{};
    Time.Year = Case.Year;
    Time.Month = 2;
    Time.Day = Case.Day;
    EXPECT_EQ (BvdtIsValidDateTime (&Time), Case.Valid) << Case.Year << "/" << (int)Case.Day;
  }
  EXPECT_FALSE (BvdtIsValidDateTime (nullptr));
}

TEST (BvdtLib, BcdDecoding)
{
  EXPECT_EQ (BvdtBcdToDecimal (0x00), 0);
  EXPECT_EQ (BvdtBcdToDecimal (0x59), 59);
  EXPECT_EQ (BvdtBcdToDecimal (0x99), 99);
  // The byte order is year, month, day, unlike the month/day/year order of the text the reader
  // produces.
  const CHAR8 Bcd[3] = { 0x26, 0x12, 0x31 };
  EFI_TIME    Time{};
  ASSERT_EQ (BvdtDecodeBcdDate (Bcd, &Time), EFI_SUCCESS);
  EXPECT_EQ (Time.Year, 2026);
  EXPECT_EQ (Time.Month, 12);
  EXPECT_EQ (Time.Day, 31);
  EXPECT_EQ (BvdtDecodeBcdDate (nullptr, &Time), EFI_INVALID_PARAMETER);
  EXPECT_EQ (BvdtDecodeBcdDate (Bcd, nullptr), EFI_INVALID_PARAMETER);
}

// A BCD byte with a nibble above 9 is an assertion in debug builds (source
// line and expression reported, then the dead loop); release builds decode it
// arithmetically and the date rules judge the result.
TEST (BvdtLib, BcdNibbleAboveNineAssertsInDebugAndDecodesInRelease)
{
  FakeHostBridge Bridge;
  auto Table = bvdt::Build (ShippedFields ());
  auto BadDay = Table;
  BadDay[8] = 0x0A;      // build date day: "10" read arithmetically
  auto BadMonth = Table;
  BadMonth[7] = 0x1A;    // build date month: 20, not a month
  auto BadHigh = Table;
  // The high nibble is the bad one here: 0xA1 decodes as 10 * 10 + 1 = 101. Its low nibble is
  // fine, so the debug build trips over the second assertion, not the first.
  BadHigh[8] = 0xA1;     // build date day: 101

  if (kReleaseFirmware) {
    EXPECT_EQ (BvdtBcdToDecimal (0x1A), 20);
    EXPECT_EQ (BvdtBcdToDecimal (0xA1), 101);
    const auto Day = Read (BadDay, BvdtBuildDate);
    EXPECT_EQ (Day.Status, EFI_SUCCESS);
    EXPECT_EQ (Day.Text, u"12/10/2026");
    EXPECT_EQ (Read (BadMonth, BvdtBuildDate).Status, EFI_NOT_FOUND);
    // The time bytes are intact, but day 101 invalidates the whole timestamp, so the build time is
    // refused as well.
    EXPECT_EQ (Read (BadHigh, BvdtBuildTime).Status, EFI_NOT_FOUND);
    // Release builds must stay silent: no assertion text and no dead loop.
    EXPECT_EQ (Bridge.Debug (), "");
    EXPECT_TRUE (Bridge.DeadLoops.empty ());
    return;
  }
  struct { const std::vector<uint8_t> *Table; const char *Expression; } kCases[] = {
    { &BadDay,   "): (Value & 0xf) < 0xa\n" },
    { &BadMonth, "): (Value & 0xf) < 0xa\n" },
    { &BadHigh,  "): Value < 0xa0\n" },
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE (Case.Expression);
    // Clears the output of the previous case, so that the expression found below belongs to this
    // read.
    Bridge.ClearDebug ();
    // The fake bridge turns the firmware's dead loop into an exception, which lets the test go on
    // after an assertion.
    EXPECT_THROW (Read (*Case.Table, BvdtBuildDate), FakeDeadLoop);
    const std::string Log = Bridge.DebugLines ();
    EXPECT_EQ (Log.rfind ("ASSERT ", 0), 0u) << Log;
    EXPECT_NE (Log.find ("BvdtLib.cpp("), std::string::npos) << Log;
    EXPECT_NE (Log.find (Case.Expression), std::string::npos) << Log;
  }
  EXPECT_THROW (BvdtBcdToDecimal (0x1A), FakeDeadLoop);
}

TEST (BvdtLib, CapacityAndArguments)
{
  const auto Table = bvdt::Build (ShippedFields ());   // version "R1.07.0042": 10 characters

  // Ten characters plus the terminator: 11 is the smallest capacity that succeeds.
  auto Exact = Read (Table, BvdtBiosVersion, 11);
  EXPECT_EQ (Exact.Status, EFI_SUCCESS);
  EXPECT_EQ (Exact.Text, u"R1.07.0042");

  std::vector<CHAR16> Buffer (16, u'#');
  // One short: the text would fit but its terminator would not, so the call fails and reports 11.
  UINTN Length = 10;
  EXPECT_EQ (BvdtReadFieldFromTable (Table.data (), Table.size (), BvdtBiosVersion, &Length, Buffer.data ()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Length, 11u);
  EXPECT_EQ (Buffer[0], u'#');   // nothing copied on failure

  // A zero capacity works as a size query: "12/17/2026" needs 10 + 1 = 11.
  Length = 0;
  EXPECT_EQ (BvdtReadFieldFromTable (Table.data (), Table.size (), BvdtBuildDate, &Length, Buffer.data ()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Length, 11u);

  Length = 16;
  EXPECT_EQ (BvdtReadFieldFromTable (Table.data (), Table.size (), BvdtBiosVersion, nullptr, Buffer.data ()), EFI_INVALID_PARAMETER);
  EXPECT_EQ (BvdtReadFieldFromTable (Table.data (), Table.size (), BvdtBiosVersion, &Length, nullptr), EFI_INVALID_PARAMETER);

  EFI_GUID Class;
  UINT32   Version;
  EXPECT_EQ (BvdtGetEsrtInfoFromTable (Table.data (), Table.size (), nullptr, &Version), EFI_INVALID_PARAMETER);
  EXPECT_EQ (BvdtGetEsrtInfoFromTable (Table.data (), Table.size (), &Class, nullptr), EFI_INVALID_PARAMETER);
}

// First occurrences of "$RDATE" and "$ESRT" answer, wherever they stand.
TEST (BvdtLib, SearchedTagsAnswerFromTheirFirstOccurrence)
{
  // The built tags start at offset 347 and take 9 bytes for "$RDATE" and 25 for "$ESRT", so they
  // end before the second pair at 440. Were that pair used, the release date would read 01/02/2030
  // and the version 0x99999999.
  auto Table = bvdt::Build (ShippedFields ());
  // A second, different pair further on is not used.
  const uint8_t Second[] = { '$', 'R', 'D', 'A', 'T', 'E', 0x30, 0x01, 0x02,
                             '$', 'E', 'S', 'R', 'T', 0x99, 0x99, 0x99, 0x99 };
  std::memcpy (Table.data () + 440, Second, sizeof (Second));
  EXPECT_EQ (Read (Table, BvdtReleaseDate).Text, u"11/30/2026");
  EFI_GUID Class;
  UINT32   Version = 0;
  ASSERT_EQ (BvdtGetEsrtInfoFromTable (Table.data (), Table.size (), &Class, &Version), EFI_SUCCESS);
  EXPECT_EQ (Version, 0x01070042u);

  // "$ESRT" ahead of "$RDATE" in the tag area.
  auto Fields = ShippedFields ();
  // Without a release date the builder emits no "$RDATE", so "$ESRT" comes first and the tag
  // planted at 400 follows it.
  Fields.ReleaseDate.reset ();
  auto Swapped = bvdt::Build (Fields);
  const uint8_t Rdate[] = { '$', 'R', 'D', 'A', 'T', 'E', 0x25, 0x07, 0x04 };
  std::memcpy (Swapped.data () + 400, Rdate, sizeof (Rdate));
  EXPECT_EQ (Read (Swapped, BvdtReleaseDate).Text, u"07/04/2025");
  ASSERT_EQ (BvdtGetEsrtInfoFromTable (Swapped.data (), Swapped.size (), &Class, &Version), EFI_SUCCESS);
  EXPECT_EQ (Version, 0x01070042u);
}

// A missing tag and an impossible date look the same to a caller: both answer EFI_NOT_FOUND.
TEST (BvdtLib, MissingOrInvalidReleaseDate)
{
  auto Fields = ShippedFields ();
  Fields.ReleaseDate.reset ();
  EXPECT_EQ (Read (bvdt::Build (Fields), BvdtReleaseDate).Status, EFI_NOT_FOUND);
  Fields.ReleaseDate = bvdt::Date{ 2026, 2, 30 };
  EXPECT_EQ (Read (bvdt::Build (Fields), BvdtReleaseDate).Status, EFI_NOT_FOUND);
  Fields.EsrtInfo.reset ();
  auto Table = bvdt::Build (Fields);
  EFI_GUID Class;
  UINT32   Version;
  EXPECT_EQ (BvdtGetEsrtInfoFromTable (Table.data (), Table.size (), &Class, &Version), EFI_NOT_FOUND);
  // The finder only locates the tag and does not judge the date: for 30 February it still returns
  // the BCD bytes, 6 bytes past the tag at 347.
  EXPECT_EQ (BvdtFindReleaseDate (Table.data (), Table.size ()), Table.data () + 347 + 6);
}

// Corrupt tables: every read stays inside the 512 bytes and a block
// without the signature is not a table.
TEST (BvdtLib, CorruptTablesAreReadSafely)
{
  // No signature: nothing is read from it.
  auto NoSignature = bvdt::Build (ShippedFields ());
  // One changed signature byte is enough to disqualify the block for every field type, for the
  // ESRT data and for the release date finder.
  NoSignature[1] = 'X';
  for (INT32 Type = 0; Type <= 8; Type++) {
    EXPECT_EQ (Read (NoSignature, Type).Status, EFI_NOT_FOUND) << Type;
  }
  EFI_GUID Class;
  UINT32   Version;
  EXPECT_EQ (BvdtGetEsrtInfoFromTable (NoSignature.data (), NoSignature.size (), &Class, &Version), EFI_NOT_FOUND);
  EXPECT_EQ (BvdtFindReleaseDate (NoSignature.data (), NoSignature.size ()), nullptr);

  // Erased flash (all 0xFF) and a truncated block.
  std::vector<uint8_t> Erased (512, 0xFF);
  EXPECT_EQ (Read (Erased, BvdtBiosVersion).Status, EFI_NOT_FOUND);
  auto Short = bvdt::Build (ShippedFields ());
  // 200 bytes still hold the version field, but a block shorter than the 512-byte table is refused
  // as a whole.
  Short.resize (200);
  EXPECT_EQ (Read (Short, BvdtBiosVersion).Status, EFI_NOT_FOUND);

  // A table without its end marker is not valid: its tag area would run
  // into whatever follows it.
  auto NoEnd = bvdt::Build (ShippedFields ());
  // The marker is searched for, so the test does not depend on where the builder puts it; the
  // bound keeps the 10-byte compare inside the vector.
  for (size_t At = 347; At + 10 <= NoEnd.size (); At++) {
    if (std::memcmp (NoEnd.data () + At, "$ENDOFBVDT", 10) == 0) {
      NoEnd[At + 1] = 'X';
    }
  }
  for (INT32 Type = 0; Type <= 8; Type++) {
    EXPECT_EQ (Read (NoEnd, Type).Status, EFI_NOT_FOUND) << Type;
  }
  EXPECT_EQ (BvdtGetEsrtInfoFromTable (NoEnd.data (), NoEnd.size (), &Class, &Version), EFI_NOT_FOUND);

  // Fixed fields are read within their size: a version that fills its 24
  // bytes and a name that fills its 25 end there, not in the next field.
  auto Full = bvdt::Build (ShippedFields ());
  // Written over the finished table because the builder refuses a 24-character version. The
  // version fills bytes 14 to 37 and the name bytes 39 to 63, neither with a terminator inside its
  // field.
  std::memset (Full.data () + 14, 'V', 24);
  std::memset (Full.data () + 39, 'P', 25);
  EXPECT_EQ (Read (Full, BvdtBiosVersion, 64).Text, std::u16string (24, u'V'));
  EXPECT_EQ (Read (Full, BvdtProductName, 64).Text, std::u16string (25, u'P'));

  // Strings of the tag area without a terminator end at the end of the
  // table: the "$VEREX" value runs to byte 511 (over the end marker) and
  // the reader stops there. The buffer sits in a vector of exactly 512
  // bytes so the sanitizer sees any overrun.
  auto Fields = ShippedFields ();
  Fields.ReleaseDate.reset ();
  Fields.EsrtInfo.reset ();
  // An empty value still emits the tag, at 347 to 352, so its value starts at 353, where the fill
  // below begins and wipes out the terminator.
  Fields.BiosVersionEx = "";
  auto Open = bvdt::Build (Fields);
  std::memset (Open.data () + 353, 'Z', 512 - 353);
  // The fill also destroyed the end marker; without restoring it in the last 10 bytes the table
  // would be refused before its tags are looked at.
  std::memcpy (Open.data () + 502, "$ENDOFBVDT", 10);
  auto Long = Read (Open, BvdtBiosVersionEx, 512);
  EXPECT_EQ (Long.Status, EFI_SUCCESS);
  // 159 characters: 149 times 'Z' from 353 to 501, then the 10 characters of the marker, read as
  // part of the value.
  EXPECT_EQ (Long.Text.size (), 512u - 353u);
  // The unterminated value uses up the rest of the table, leaving no place for a following
  // extended tag.
  EXPECT_EQ (Read (Open, BvdtProductNameEx).Status, EFI_NOT_FOUND);
  EXPECT_EQ (Read (Open, BvdtCcbVersionEx).Status, EFI_NOT_FOUND);

  // A tag at the very end whose value would lie past the table is absent.
  auto Tail = bvdt::Build (ShippedFields ());
  std::memset (Tail.data () + 347, 0, 512 - 347);
  // Keeps the emptied table valid, so the reads below fail because of the cut-off tags and not
  // because the marker is missing.
  std::memcpy (Tail.data () + 347, "$ENDOFBVDT", 10);
  std::memcpy (Tail.data () + 512 - 8, "$RDATE\x26\x01", 8);   // one date byte short
  EXPECT_EQ (Read (Tail, BvdtReleaseDate).Status, EFI_NOT_FOUND);
  // Starts at 502 and ends at 506, leaving only bytes 507 to 511 for the value. It also overwrites
  // the beginning of the "$RDATE" planted before.
  std::memcpy (Tail.data () + 512 - 10, "$ESRT", 5);            // 5 of 20 value bytes
  EXPECT_EQ (BvdtGetEsrtInfoFromTable (Tail.data (), Tail.size (), &Class, &Version), EFI_NOT_FOUND);

  // A region larger than the table is read as 512 bytes only.
  auto Big = bvdt::Build (Fields);
  Big.resize (4096, 0);
  // The fields used here have no release date, so this tag at 1000 is the only one; finding it
  // would mean the search ran past byte 511.
  std::memcpy (Big.data () + 1000, "$RDATE\x26\x01\x01", 9);
  EXPECT_EQ (Read (Big, BvdtReleaseDate).Status, EFI_NOT_FOUND);
}

TEST (BvdtLib, RunningTableThroughTheLocator)
{
  const auto Table = bvdt::Build (ShippedFields ());
  CHAR16     Buffer[32];
  UINTN      Length = 32;
  EFI_GUID   Class;
  UINT32     Version = 0;

  // With no table to find, valid calls answer EFI_NOT_FOUND, yet a bad type or a null pointer
  // still answers EFI_INVALID_PARAMETER: the argument error wins over the missing table.
  gRunningTable = nullptr;
  EXPECT_EQ (BvdtReadField (BvdtBiosVersion, &Length, Buffer), EFI_NOT_FOUND);
  EXPECT_EQ (BvdtGetEsrtInfo (&Class, &Version), EFI_NOT_FOUND);
  EXPECT_EQ (BvdtReadField (-3, &Length, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ (BvdtGetEsrtInfo (nullptr, &Version), EFI_INVALID_PARAMETER);

  gRunningTable = &Table;
  // The length is both input and output, so the capacity is set again before the next read.
  Length        = 32;
  ASSERT_EQ (BvdtReadField (BvdtProductName, &Length, Buffer), EFI_SUCCESS);
  EXPECT_EQ (std::u16string (Buffer), u"Rizovuzozad Server");
  ASSERT_EQ (BvdtGetEsrtInfo (&Class, &Version), EFI_SUCCESS);
  EXPECT_EQ (Version, 0x01070042u);
  // The pointer refers to this test's local table and must not outlive it.
  gRunningTable = nullptr;
}

TEST (BvdtBuilder, RefusesFieldsThatDoNotFit)
{
  auto Fields = ShippedFields ();
  // The field spans 24 bytes, but a 24-character text would leave no room for a terminator.
  Fields.BiosVersion = std::string (24, 'V');
  EXPECT_THROW (bvdt::Build (Fields), std::invalid_argument);
  Fields = ShippedFields ();
  // The tag area from 347 to 511 has 165 bytes, too few for a 200-character value.
  Fields.BiosVersionEx = std::string (200, 'V');
  EXPECT_THROW (bvdt::Build (Fields), std::invalid_argument);
  std::vector<uint8_t> Image (1000);
  // 600 + 512 = 1112 runs past the 1000-byte image, while 488 + 512 = 1000 ends exactly at its
  // end.
  EXPECT_THROW (bvdt::Place (Image, 600, bvdt::Build (ShippedFields ())), std::out_of_range);
  EXPECT_NO_THROW (bvdt::Place (Image, 488, bvdt::Build (ShippedFields ())));
}

} // namespace
