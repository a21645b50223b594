// The DXE chipset services client: the constructor's message when the
// protocol is absent, and for each forwarder the protocol absent, a Size
// just short of and just covering the member, the member NULL, with the
// messages and statuses callers see.
#include <gtest/gtest.h>

#include <Library/DxeChipsetSvcLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstddef>
#include <string>

#include "FakeBootServices.h"
#include "FirmwareBuild.h"
#include "FakeHostBridge.h"

namespace {

// What the members saw.
struct Calls {
  int count = 0;
  // Arguments are widened to UINT64 so one array serves all four fakes. Each fake assigns the
  // whole struct, which leaves the slots it doesn't name at zero.
  UINT64 args[6] = {};
} gCalls;

// Static storage lets the caller compare the returned pointer with gTable by address after the
// fake has returned.
BIOS_PROTECT_TABLE_ENTRY gTable[2] = {{0xFF800000, 0x10000}, {0xFFF00000, 0x1000}};

EFI_STATUS EFIAPI FakeLegacyRegion(UINT32 start, UINT32 length, UINT32 mode) {
  gCalls = {1, {start, length, mode}};
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeSsid(UINT8 bus, UINT8 device, UINT8 function, UINT16 vendor, UINT16 deviceId, UINT32 ssid) {
  gCalls = {1, {bus, device, function, vendor, deviceId, ssid}};
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeSkipRom(UINTN address) {
  gCalls = {1, {address}};
  return EFI_SUCCESS;
}
// Both parameters are outputs, so no arguments are recorded. The row's call lambda checks what
// comes back through them.
EFI_STATUS EFIAPI FakeProtectTable(BIOS_PROTECT_TABLE_ENTRY** table, UINT8* count) {
  gCalls = {1, {}};
  *table = gTable;
  *count = 2;
  return EFI_SUCCESS;
}

// One row per library function. The offset decides which Size covers the member, set plugs in the
// fake, call runs the library function with fixed arguments, and checkArgs compares them with what
// the fake stored. The function pointers take only lambdas without captures, which is why the
// fakes and checks meet in the global gCalls.
struct Forwarder {
  const char* name;
  size_t offset;
  void (*set)(DXE_CHIPSET_SERVICES_PROTOCOL&);
  EFI_STATUS (*call)();
  void (*checkArgs)();
};

const Forwarder kForwarders[] = {
    {"LegacyRegionAccessCtrl", offsetof(DXE_CHIPSET_SERVICES_PROTOCOL, LegacyRegionAccessCtrl),
     [](DXE_CHIPSET_SERVICES_PROTOCOL& cs) { cs.LegacyRegionAccessCtrl = FakeLegacyRegion; },
     [] { return LegacyRegionAccessCtrl(0xE0000, 0x20000, LEGACY_REGION_ACCESS_LOCK); },
     [] {
       EXPECT_EQ(gCalls.args[0], 0xE0000u);
       EXPECT_EQ(gCalls.args[1], 0x20000u);
       // Comparing with a literal also pins the value of LEGACY_REGION_ACCESS_LOCK, not just its
       // passage through the library.
       EXPECT_EQ(gCalls.args[2], 1u);
     }},
    {"ProgramChipsetSsid", offsetof(DXE_CHIPSET_SERVICES_PROTOCOL, ProgramChipsetSsid),
     [](DXE_CHIPSET_SERVICES_PROTOCOL& cs) { cs.ProgramChipsetSsid = FakeSsid; },
     [] { return ProgramChipsetSsid(0, 31, 3, 0x8086, 0x8C22, 0x72708086); },
     [] {
       // Indexes follow the parameter order of FakeSsid: 1 is the device, 2 the function, 4 the
       // device ID and 5 the SSID.
       EXPECT_EQ(gCalls.args[1], 31u);
       EXPECT_EQ(gCalls.args[2], 3u);
       EXPECT_EQ(gCalls.args[4], 0x8C22u);
       EXPECT_EQ(gCalls.args[5], 0x72708086u);
     }},
    {"SkipGetPciRom", offsetof(DXE_CHIPSET_SERVICES_PROTOCOL, SkipGetPciRom),
     [](DXE_CHIPSET_SERVICES_PROTOCOL& cs) { cs.SkipGetPciRom = FakeSkipRom; },
     [] { return SkipGetPciRom(0x00190000); },
     [] { EXPECT_EQ(gCalls.args[0], 0x00190000u); }},
    {"GetBiosProtectTable", offsetof(DXE_CHIPSET_SERVICES_PROTOCOL, GetBiosProtectTable),
     [](DXE_CHIPSET_SERVICES_PROTOCOL& cs) { cs.GetBiosProtectTable = FakeProtectTable; },
     [] {
       BIOS_PROTECT_TABLE_ENTRY* table = nullptr;
       UINT8 count = 0;
       const EFI_STATUS status = GetBiosProtectTable(&table, &count);
       // The outputs are checked here because table and count are locals that are gone by the time
       // checkArgs runs. On a refusal only the status is handed back.
       if (status == EFI_SUCCESS) {
         EXPECT_EQ(table, gTable);
         EXPECT_EQ(count, 2u);
       }
       return status;
     },
     [] {}},
};

// How the table looks to the library.
enum class Table { kAbsent, kSizeShortByOne, kSizeJustCovering, kMemberNull };
// The name becomes the second half of the generated test name, so it must stay alphanumeric and
// unique.
struct TableCase {
  const char* name;
  Table table;
};
const TableCase kTables[] = {
    {"ProtocolAbsent", Table::kAbsent},
    {"SizeShortByOne", Table::kSizeShortByOne},
    {"SizeJustCovering", Table::kSizeJustCovering},
    {"MemberNull", Table::kMemberNull},
};

class DxeChipsetSvcLib : public ::testing::TestWithParam<std::tuple<Forwarder, TableCase>> {};

// Runs for each pairing of four forwarders and four table states, 16 cases, of which only the
// kSizeJustCovering ones may reach the fake.
TEST_P(DxeChipsetSvcLib, ForwardsOnlyWhenSizeAndMemberCoverTheCall) {
  const auto& [f, t] = GetParam();
  FakeHostBridge bridge;
  FakeBootServices services(bridge);
  // Library constructors are run by hand here. The boot services table comes first because the
  // client's constructor looks the protocol up through it.
  UefiBootServicesTableLibConstructor(services.ImageHandle(), services.SystemTable());
  DXE_CHIPSET_SERVICES_PROTOCOL cs{};
  if (t.table != Table::kAbsent) {
    // cs starts zeroed, so skipping set leaves the member NULL. That case still gets a covering
    // Size, so the refusal can only come from the NULL. For the protect table, at offset 104, the
    // covering Size is 112 and the short one 111.
    if (t.table != Table::kMemberNull) f.set(cs);
    // The member at byte `offset` needs Size at least offset + 8 (for the
    // protect table: above 111).
    cs.Size = static_cast<UINT32>(f.offset + 8 - (t.table == Table::kSizeShortByOne ? 1 : 0));
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(services.BootServices()->InstallProtocolInterface(&handle, &gDxeChipsetServicesProtocolGuid,
                                                                 EFI_NATIVE_INTERFACE, &cs),
              EFI_SUCCESS);
  }
  // A missing protocol changes only the debug output; the constructor still returns success.
  EXPECT_EQ(DxeChipsetSvcLibConstructor(services.ImageHandle(), services.SystemTable()), EFI_SUCCESS);
  const std::string constructed = bridge.DebugLines();
  EXPECT_EQ(constructed, t.table == Table::kAbsent ? DebugOutput("V5N DXE Chipset Services can not be found!\n") : "");
  // Drops the constructor's message so the later comparison sees the forwarder's output alone.
  // gCalls is reset too, as it outlives each case.
  bridge.ClearDebug();
  gCalls = {};

  const EFI_STATUS status = f.call();
  if (t.table == Table::kSizeJustCovering) {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(gCalls.count, 1);
    f.checkArgs();
    EXPECT_EQ(bridge.DebugLines(), "");
  } else {
    // The three refused states are indistinguishable to a caller: same status and same message,
    // which names the member.
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_EQ(gCalls.count, 0);
    EXPECT_EQ(bridge.DebugLines(), DebugOutput(std::string("V5N DXE Chipset Services can not be found or member ") +
                                               f.name + "() isn't implement!\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Forwarders, DxeChipsetSvcLib,
                         ::testing::Combine(::testing::ValuesIn(kForwarders), ::testing::ValuesIn(kTables)),
                         [](const auto& info) {
                           // Gives names such as SkipGetPciRom_MemberNull.
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A table shorter than the slot of a member is never read past its Size:
// the member's slot holds garbage the library must not call.
TEST(DxeChipsetSvcLibShortTable, MemberBeyondSizeIsNeverRead) {
  FakeHostBridge bridge;
  FakeBootServices services(bridge);
  UefiBootServicesTableLibConstructor(services.ImageHandle(), services.SystemTable());
  DXE_CHIPSET_SERVICES_PROTOCOL cs{};
  cs.Size = 40;  // covers LegacyRegionAccessCtrl only
  cs.LegacyRegionAccessCtrl = FakeLegacyRegion;
  cs.GetBiosProtectTable = FakeProtectTable;  // beyond Size: not the producer's
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(services.BootServices()->InstallProtocolInterface(&handle, &gDxeChipsetServicesProtocolGuid,
                                                               EFI_NATIVE_INTERFACE, &cs),
            EFI_SUCCESS);
  ASSERT_EQ(DxeChipsetSvcLibConstructor(services.ImageHandle(), services.SystemTable()), EFI_SUCCESS);
  gCalls = {};
  BIOS_PROTECT_TABLE_ENTRY* table = nullptr;
  UINT8 count = 0;
  EXPECT_EQ(GetBiosProtectTable(&table, &count), EFI_UNSUPPORTED);
  EXPECT_EQ(gCalls.count, 0);
  // The same table still serves a member that lies within Size, so the refusal above is decided
  // per member and not for the table as a whole.
  EXPECT_EQ(LegacyRegionAccessCtrl(0xC0000, 0x10000, LEGACY_REGION_ACCESS_UNLOCK), EFI_SUCCESS);
  EXPECT_EQ(gCalls.count, 1);
}

}  // namespace
