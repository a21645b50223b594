// The ACPI table lookup over the fixture's tables (an ACPI 1.0 set at
// F0000h: RSDP, RSDT at F0100h, FADT at F0200h) and the alarm's refusals
// when a table is missing. The alarm itself is set on the board (board test).
#include "SupportTestSupport.h"

#include <functional>

namespace support_test {
namespace {

// Checks the walk from the system table to the RSDP, on to the RSDT and from there to a table by
// its signature, and then the alarm that depends on that walk. Some tests publish their own
// configuration tables through Entries, while the others read or patch the fixture's tables in the
// memory arena. Output pointers are often preset to the test object's address, a value no lookup
// would produce, so that a written NULL can be told from an untouched output. The alarm cases each
// break one link and look for the matching log line.
const EFI_GUID kAcpi10 = { 0xEB9D2D30, 0x2D88, 0x11D3, { 0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } };
const EFI_GUID kAcpi20 = { 0x8868E871, 0xE4F1, 0x11D3, { 0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81 } };
const EFI_GUID kOther  = { 0x12345678, 0x1234, 0x1234, { 1, 2, 3, 4, 5, 6, 7, 8 } };

class AcpiLookupTest : public SupportTest {
 protected:
  // The system table is given a raw pointer into Config, so it is set only after the last
  // push_back, which may move the storage. Config is a member so that it outlives this call.
  void Entries (std::vector<std::pair<EFI_GUID, void *>> List)
  {
    Config.clear ();
    for (auto &[Guid, Table] : List) {
      Config.push_back ({ Guid, Table });
    }
    World.SystemTable.ConfigurationTable   = Config.data ();
    World.SystemTable.NumberOfTableEntries = Config.size ();
  }
  void Put32 (UINT64 Address, UINT32 Value) { std::memcpy (World.ArenaPointer (Address, 4), &Value, 4); }
  std::vector<EFI_CONFIGURATION_TABLE> Config;
  // The lookup results are compared by address, so the contents of both buffers can stay zero.
  UINT8 Rsdp10[36] {};
  UINT8 Rsdp20[36] {};
};

struct RsdpCase {
  const char *Name;
  std::vector<int> Entries;   // 0: other, 1: ACPI 1.0, 2: ACPI 2.0
  int Expected;               // -1: none
};

class RsdpTest : public AcpiLookupTest, public ::testing::WithParamInterface<RsdpCase> {};

TEST_P (RsdpTest, TwoPointZeroEntryWinsWhereverItStands)
{
  const auto &C = GetParam ();
  std::vector<std::pair<EFI_GUID, void *>> List;
  for (int E : C.Entries) {
    List.push_back (E == 0 ? std::make_pair (kOther, static_cast<void *> (this))
                  : E == 1 ? std::make_pair (kAcpi10, static_cast<void *> (Rsdp10))
                           : std::make_pair (kAcpi20, static_cast<void *> (Rsdp20)));
  }
  Entries (List);
  // Not NULL beforehand, so the cases without an ACPI entry prove that the function itself stores
  // NULL.
  VOID *Rsdp = this;
  FindAcpiRsdp (&World.SystemTable, &Rsdp);
  EXPECT_EQ (Rsdp, C.Expected == -1 ? nullptr : C.Expected == 1 ? static_cast<void *> (Rsdp10) : static_cast<void *> (Rsdp20));
}

INSTANTIATE_TEST_SUITE_P (
  Tables, RsdpTest,
  ::testing::Values (RsdpCase { "OnlyOnePointZero", { 0, 1 }, 1 }, RsdpCase { "TwoPointZeroAfter", { 1, 0, 2 }, 2 },
                     RsdpCase { "TwoPointZeroFirst", { 2, 1 }, 2 }, RsdpCase { "None", { 0 }, -1 },
                     RsdpCase { "Empty", {}, -1 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (AcpiLookupTest, NullArgumentsAreHarmless)
{
  FindAcpiRsdp (&World.SystemTable, nullptr);
  VOID *Rsdp = this;
  FindAcpiRsdp (nullptr, &Rsdp);
  EXPECT_EQ (Rsdp, nullptr);
  GetRsdtFromRsdp (World.ArenaPointer (0xF0000), nullptr);
  VOID *Rsdt = this;
  GetRsdtFromRsdp (nullptr, &Rsdt);
  EXPECT_EQ (Rsdt, nullptr);
  VOID *Table = this;
  // Unlike the two lookups above, FindAcpiTable leaves its output alone when it has nothing to
  // search, so callers must preset the pointer.
  FindAcpiTable (nullptr, &Table, "FACP");
  EXPECT_EQ (Table, this);
}

TEST_F (AcpiLookupTest, RsdtAndTablesOfTheFixture)
{
  VOID *Rsdp = nullptr, *Rsdt = nullptr, *Fadt = nullptr;
  FindAcpiRsdp (&World.SystemTable, &Rsdp);
  ASSERT_EQ (Rsdp, World.ArenaPointer (0xF0000));
  GetRsdtFromRsdp (Rsdp, &Rsdt);
  ASSERT_EQ (Rsdt, World.ArenaPointer (0xF0100));
  FindAcpiTable (Rsdt, &Fadt, "FACP");
  EXPECT_EQ (Fadt, World.ArenaPointer (0xF0200));

  VOID *Missing = this;
  FindAcpiTable (Rsdt, &Missing, "APIC");
  EXPECT_EQ (Missing, this) << "untouched when not found";

  // Offset 16 of the RSDP holds the 32-bit RSDT address. Rsdt still has its earlier value here, so
  // the check below proves that it is overwritten.
  Put32 (0xF0000 + 16, 0);
  GetRsdtFromRsdp (Rsdp, &Rsdt);
  EXPECT_EQ (Rsdt, nullptr);
}

TEST_F (AcpiLookupTest, ZeroEntriesAreSkippedAndTheFirstMatchWins)
{
  // RSDT: 0, an "APIC" table at F0300h, the FADT, a second "FACP" at F0400h.
  Put32 (0xF0100 + 4, 36 + 16);
  // The length set above is the 36-byte table header plus four 4-byte entries, 52 in all, so the
  // entries lie at offsets 36, 40, 44 and 48. The zero entry comes first so that the search must
  // step over it to find anything.
  Put32 (0xF0100 + 36, 0);
  Put32 (0xF0100 + 40, 0xF0300);
  Put32 (0xF0100 + 44, 0xF0200);
  Put32 (0xF0100 + 48, 0xF0400);
  std::memcpy (World.ArenaPointer (0xF0300, 4), "APIC", 4);
  std::memcpy (World.ArenaPointer (0xF0400, 4), "FACP", 4);
  VOID *Table = nullptr;
  FindAcpiTable (World.ArenaPointer (0xF0100), &Table, "FACP");
  // The table at F0400h has the same signature but stands later in the list.
  EXPECT_EQ (Table, World.ArenaPointer (0xF0200));
  FindAcpiTable (World.ArenaPointer (0xF0100), &Table, "APIC");
  EXPECT_EQ (Table, World.ArenaPointer (0xF0300));
}

// Break damages the fixture in one place, and Message is the log line expected for that damage.
struct AlarmRefusal {
  const char *Name;
  std::function<void (engine_test::EngineFixture &)> Break;
  std::string Message;
};

class AlarmRefusalTest : public AcpiLookupTest, public ::testing::WithParamInterface<AlarmRefusal> {};

TEST_P (AlarmRefusalTest, MissingTableIsLoggedAndNothingArmed)
{
  const auto &C = GetParam ();
  StartLog ();
  C.Break (World);
  EXPECT_FALSE (SetAutoWakeupAlarm (120));
  EXPECT_NE (LogLf ().find (C.Message), std::string::npos) << LogLf ();
}

// The cases cut the chain at successive links: no configuration entries, a zero RSDT address at
// offset 16 of the RSDP, and a FADT that is still listed but whose signature no longer matches.
INSTANTIATE_TEST_SUITE_P (
  Tables, AlarmRefusalTest,
  ::testing::Values (
    AlarmRefusal { "NoRsdp", [] (engine_test::EngineFixture &W) { W.SystemTable.NumberOfTableEntries = 0; },
                   "Get ACPI RSDP Failed.\n" },
    AlarmRefusal { "NoRsdt", [] (engine_test::EngineFixture &W) { std::memset (W.ArenaPointer (0xF0000 + 16, 4), 0, 4); },
                   "Get ACPI RSDT Failed.\n" },
    AlarmRefusal { "NoFadt", [] (engine_test::EngineFixture &W) { std::memcpy (W.ArenaPointer (0xF0200, 4), "FACX", 4); },
                   "Get ACPI FACP Failed.\n" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

}  // namespace
}  // namespace support_test
