// A whole-board boot carries the platform outside the system: the variable
// store lives in the flash's NV-storage volume (Setup with the variant's
// defaults after the first boot, a variable written in one run read in the
// next), the event log, ACPI, HII and graphics protocols are there, the
// ME's HECI functions are decoded, and a fitted TPM gets the TCG driver of its family. The flash
// a boot leaves differs from its image only in the areas a running board
// writes.
#include <gtest/gtest.h>

#include <Guid/SetupVariable.h>
#include <IndustryStandard/Acpi.h>
#include <Protocol/AcpiTable.h>
#include <Protocol/ConsoleControl.h>
#include <Protocol/EdidDiscovered.h>
#include <Protocol/FlashEventLog.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Protocol/OemBadging.h>
#include <Protocol/SetupBrowserGate.h>
#include <Protocol/TcgService.h>
#include <Protocol/TrEEProtocol.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "SetupUtilityStandIn.h"
#include "VariableService/FlashVariableService.h"
#include "VariableService/VssStore.h"
#include "board/board.h"
#include "board/devices/me.h"
#include "cores/DxeCore.h"
#include "imagebuilder/Layout.h"
#include "scenario/BoardBoot.h"
#include "scenario/Images.h"
#include "scenario/Platform.h"

namespace {

constexpr EFI_GUID kProbeGuid = {0x5C3F0A11, 0x7B42, 0x4D19, {0x93, 0x0E, 0x61, 0xA2, 0x4B, 0x7C, 0x0D, 0x58}};
constexpr EFI_GUID kSetupGuid = SYSTEM_CONFIGURATION_GUID;

bool Located(cores::BootContext& ctx, EFI_GUID guid) {
  void* iface = nullptr;
  return !EFI_ERROR(ctx.dxe->Handles().LocateProtocol(&guid, nullptr, &iface));
}

// Names of the live variables of the store in a flash image.
std::vector<std::u16string> StoredNames(const std::vector<uint8_t>& flash, int variant) {
  const auto g = varsvc::GeometryOf(variant);
  const size_t at = g.volume - imagebuilder::BoardLayoutFor(variant).partBase;
  uint16_t headerLength = 0;
  std::memcpy(&headerLength, flash.data() + at + 0x30, 2);
  const auto scan = varsvc::ScanVssStore({flash.data() + at + headerLength, g.areaSize - headerLength});
  std::vector<std::u16string> names;
  for (size_t i : varsvc::LiveVariables(scan)) names.push_back(scan.variables[i].name);
  return names;
}

struct PlatformSeen {
  UINTN setupSize = 0;
  bool eventLog = false, acpiTables = false, rsdp = false, heciDecoded = false, hii = false, graphics = false;
  std::vector<uint8_t> probe;
};

scenario::BoardBootOptions Watch(int variant, std::vector<uint8_t> image, PlatformSeen& seen, bool writeProbe) {
  scenario::BoardBootOptions options;
  options.variant = variant;
  options.image = std::move(image);
  options.plan = [&seen, writeProbe](cores::BootPlan& plan) {
    plan.readyToBoot = [&seen, writeProbe](cores::BootContext& ctx) {
      EFI_RUNTIME_SERVICES* rt = ctx.dxe->SystemTable()->RuntimeServices;
      EFI_GUID setup = kSetupGuid, probe = kProbeGuid;
      UINT8 buffer[8192];
      UINTN size = sizeof buffer;
      if (!EFI_ERROR(rt->GetVariable(const_cast<CHAR16*>(u"Setup"), &setup, nullptr, &size, buffer))) {
        seen.setupSize = size;
      }
      size = sizeof buffer;
      if (!EFI_ERROR(rt->GetVariable(const_cast<CHAR16*>(u"ScenarioProbe"), &probe, nullptr, &size, buffer))) {
        seen.probe.assign(buffer, buffer + size);
      }
      if (writeProbe) {
        UINT8 value[] = {'k', 'e', 'p', 't'};
        rt->SetVariable(const_cast<CHAR16*>(u"ScenarioProbe"), &probe, 7, sizeof value, value);
      }
      seen.eventLog = Located(ctx, FLASH_EVENT_LOG_PROTOCOL_GUID);
      seen.acpiTables = Located(ctx, EFI_ACPI_TABLE_PROTOCOL_GUID);
      seen.hii = Located(ctx, EFI_HII_DATABASE_PROTOCOL_GUID) && Located(ctx, EFI_HII_STRING_PROTOCOL_GUID) &&
                 Located(ctx, EFI_FORM_BROWSER2_PROTOCOL_GUID) && Located(ctx, SETUP_BROWSER_GATE_PROTOCOL_GUID);
      // The console is drawn on the graphics adapter, which knows its display.
      EFI_GUID gop = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, edid = EFI_EDID_DISCOVERED_PROTOCOL_GUID;
      void* iface = nullptr;
      seen.graphics = !EFI_ERROR(ctx.dxe->BootServices()->HandleProtocol(ctx.dxe->SystemTable()->ConsoleOutHandle, &gop, &iface)) &&
                      !EFI_ERROR(ctx.dxe->BootServices()->HandleProtocol(ctx.dxe->SystemTable()->ConsoleOutHandle, &edid, &iface)) &&
                      Located(ctx, EFI_CONSOLE_CONTROL_PROTOCOL_GUID) && Located(ctx, OEM_BADGING_PROTOCOL_GUID);
      const EFI_GUID acpi20 = EFI_ACPI_20_TABLE_GUID;
      const EFI_SYSTEM_TABLE* st = ctx.dxe->SystemTable();
      for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
        if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &acpi20, sizeof acpi20) == 0) {
          seen.rsdp = std::memcmp(st->ConfigurationTable[i].VendorTable, "RSD PTR ", 8) == 0;
        }
      }
      const uint64_t bar = ctx.board.PciRead(0, board::heci::kDev, board::heci::kFnHeci1, 0x10, 4) & ~0xFull;
      seen.heciDecoded = bar == board::heci::kDefaultHeci1Bar;
    };
  };
  return options;
}

class BoardPlatformVariant : public ::testing::TestWithParam<int> {};

TEST_P(BoardPlatformVariant, VariablesLiveInTheFlashAndTheServicesAreThere) {
  const int variant = GetParam();
  const auto image = scenario::BuildVersionedImage(variant, "1.00.0");
  PlatformSeen first;
  const auto r1 = scenario::RunBoardBoot(Watch(variant, image, first, true));
  ASSERT_TRUE(r1.error.empty()) << r1.error;
  ASSERT_EQ(r1.boots.size(), 1u);
  EXPECT_TRUE(r1.boots[0].outcome.completed()) << scenario::DescribeBoot(r1.boots[0]);
  EXPECT_EQ(first.setupSize, standin::SetupDefaults(variant).size());
  EXPECT_TRUE(first.eventLog);
  EXPECT_TRUE(first.acpiTables);
  EXPECT_TRUE(first.hii);
  EXPECT_TRUE(first.graphics);
  EXPECT_TRUE(first.rsdp);
  EXPECT_TRUE(first.heciDecoded);
  EXPECT_TRUE(first.probe.empty());
  // The boot wrote its variables into the store, and nothing else.
  const auto names = StoredNames(r1.flash_after, variant);
  EXPECT_NE(std::find(names.begin(), names.end(), u"Setup"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), u"ScenarioProbe"), names.end());
  EXPECT_NE(r1.flash_after, image);
  EXPECT_TRUE(scenario::SameOutsideRunningAreas(r1.flash_after, image, variant));

  // A new run on the flash the first left: the variable is still there.
  PlatformSeen second;
  const auto r2 = scenario::RunBoardBoot(Watch(variant, r1.flash_after, second, false));
  ASSERT_TRUE(r2.error.empty()) << r2.error;
  EXPECT_EQ(std::string(second.probe.begin(), second.probe.end()), "kept");
  EXPECT_EQ(second.setupSize, standin::SetupDefaults(variant).size());
}

INSTANTIATE_TEST_SUITE_P(Variants, BoardPlatformVariant, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

// A fitted TPM gets the TCG driver of its family; without one the TCG
// stand-ins stay out.
struct TpmCase {
  const char* name;
  bool fitted;
  board::tpm::Family family;
  board::tpm::Interface interface;
  bool tcg, tree;
};

class BoardPlatformTpm : public ::testing::TestWithParam<TpmCase> {};

TEST_P(BoardPlatformTpm, TheTcgDriverFollowsTheFittedTpm) {
  const TpmCase& c = GetParam();
  scenario::BoardBootOptions options;
  options.variant = 1;
  if (c.fitted) {
    board::tpm::TpmConfig tpm;
    tpm.family = c.family;
    tpm.interface = c.interface;
    options.platform.tpm = tpm;
  }
  bool tcg = false, tree = false;
  options.plan = [&](cores::BootPlan& plan) {
    plan.readyToBoot = [&](cores::BootContext& ctx) {
      tcg = Located(ctx, EFI_TCG_PROTOCOL_GUID);
      tree = Located(ctx, EFI_TREE_PROTOCOL_GUID);
    };
  };
  const auto r = scenario::RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_FALSE(r.boots.empty());
  EXPECT_TRUE(r.boots.back().outcome.completed()) << scenario::DescribeBoot(r.boots.back());
  EXPECT_EQ(tcg, c.tcg);
  EXPECT_EQ(tree, c.tree);
}

INSTANTIATE_TEST_SUITE_P(
    Tpms, BoardPlatformTpm,
    ::testing::Values(TpmCase{"None", false, board::tpm::Family::kNone, board::tpm::Interface::kFifo, false, false},
                      TpmCase{"Tpm12Fifo", true, board::tpm::Family::kTpm12, board::tpm::Interface::kFifo, true, false},
                      TpmCase{"Tpm20Fifo", true, board::tpm::Family::kTpm20, board::tpm::Interface::kFifo, false, true},
                      TpmCase{"Tpm20Crb", true, board::tpm::Family::kTpm20, board::tpm::Interface::kCrb, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Whole-flash comparisons leave out exactly the running areas.
TEST(RunningAreas, ComparisonsLeaveOutOnlyTheAreasARunningBoardWrites) {
  for (int variant : {1, 2}) {
    const auto image = scenario::BuildVersionedImage(variant, "1.00.0");
    const uint32_t partBase = imagebuilder::BoardLayoutFor(variant).partBase;
    const auto areas = scenario::RunningAreas(variant);
    auto running = [&](uint64_t address) {
      return std::any_of(areas.begin(), areas.end(), [&](const auto& a) { return address >= a.first && address < a.second; });
    };
    for (const auto& [first, end] : areas) {
      auto changed = image;
      changed[first - partBase] ^= 0xFF;
      changed[end - 1 - partBase] ^= 0xFF;
      EXPECT_TRUE(scenario::SameOutsideRunningAreas(changed, image, variant)) << variant << " " << first;
      // The bytes just outside (unless another running area lies there).
      for (const uint64_t outside : {first - 1, end}) {
        if (running(outside)) continue;
        changed = image;
        changed[outside - partBase] ^= 0xFF;
        EXPECT_FALSE(scenario::SameOutsideRunningAreas(changed, image, variant)) << variant << " " << outside;
      }
    }
    EXPECT_FALSE(scenario::RunningAreas(variant).empty());
  }
}

}  // namespace
