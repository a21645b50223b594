// A whole-board boot carries the platform outside the system: the variable
// store lives in the flash's NV-storage volume (Setup with the variant's
// defaults after the first boot, a variable written in one run read in the
// next), the event log, ACPI, HII and graphics protocols are there, the
// ME's HECI functions are decoded, the processor and IIO code's protocols
// and the PCI I/O handles are there, and a fitted TPM gets the TCG driver of its family. The flash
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
#include <Protocol/IioData.h>
#include <Protocol/OemBadging.h>
#include <Protocol/PcdProtocols.h>
#include <Protocol/PciEnumerationComplete.h>
#include <Protocol/PciIo.h>
#include <Protocol/SetupBrowserGate.h>
#include <Protocol/SpsMeUpgrade.h>
#include <Protocol/TcgService.h>
#include <Protocol/TrEEProtocol.h>
#include <Protocol/VtdAcpi.h>
#include <PlatformPcds.h>
#include <ProcessorConfigContext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "IioDataStandIn.h"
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
      // HECI-1 decodes where the PCI bus driver placed its BAR: the ME's
      // status register answers there.
      const uint64_t bar = ctx.board.PciRead(0, board::heci::kDev, board::heci::kFnHeci1, board::heci::kBar, 4) & ~0xFull;
      seen.heciDecoded = bar != 0 && ctx.board.me().heci1().memory_enabled() &&
                         (ctx.board.MmioRead(bar + board::heci::kMeCsr, 4) & board::heci::kCsrReady) != 0;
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

// The processor and IIO code's part of a flash boot, as the drivers that
// consume it will look for it: a PCI I/O handle per function the board
// decodes (after the enumeration-complete protocol), the VT-d ACPI protocol
// with the DMAR being built, the IIO data of the board's sockets, the
// processor context behind PCD 175 and the SPS ME upgrade protocol with the
// ME's answer to its lock.
struct SiliconSeen {
  bool enumerationComplete = false;
  std::vector<std::string> pciIo;  // "bus:dev.fn" of each handle whose config space is the board's
  std::vector<std::string> pciMismatch;
  bool dmar = false;
  std::vector<uint8_t> iioStackSockets;
  UINTN processors = 0;
  bool contextMatches = false;
  bool spsContext = false, hmrfpoInfo = false;
};

std::string Bdf(UINTN bus, UINTN dev, UINTN fn) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x.%x", static_cast<unsigned>(bus), static_cast<unsigned>(dev),
                static_cast<unsigned>(fn));
  return text;
}

void LookAtSilicon(cores::BootContext& ctx, SiliconSeen& seen) {
  EFI_BOOT_SERVICES* bs = ctx.dxe->BootServices();
  seen.enumerationComplete = Located(ctx, EFI_PCI_ENUMERATION_COMPLETE_GUID);
  EFI_GUID pciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (!EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &pciIoGuid, nullptr, &count, &handles))) {
    for (UINTN i = 0; i < count; ++i) {
      void* iface = nullptr;
      if (EFI_ERROR(bs->HandleProtocol(handles[i], &pciIoGuid, &iface))) continue;
      auto* io = static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
      UINTN seg = 0, bus = 0, dev = 0, fn = 0;
      UINT32 id = 0;
      if (EFI_ERROR(io->GetLocation(io, &seg, &bus, &dev, &fn)) ||
          EFI_ERROR(io->Pci.Read(io, EfiPciIoWidthUint32, 0, 1, &id))) {
        seen.pciMismatch.push_back("handle " + std::to_string(i));
        continue;
      }
      const auto board = static_cast<uint32_t>(ctx.board.PciRead(static_cast<uint8_t>(bus), static_cast<uint8_t>(dev),
                                                                 static_cast<uint8_t>(fn), 0, 4));
      (id == board && (id & 0xFFFF) != 0xFFFF ? seen.pciIo : seen.pciMismatch).push_back(Bdf(bus, dev, fn));
    }
    bs->FreePool(handles);
  }
  void* iface = nullptr;
  EFI_GUID vtd = VTD_ACPI_PROTOCOL_GUID;
  if (!EFI_ERROR(bs->LocateProtocol(&vtd, nullptr, &iface))) {
    // The private record "DMAR" 16 bytes before the interface, the table at 40.
    const auto* record = static_cast<const UINT8*>(iface) - 16;
    const UINT8* table = nullptr;
    std::memcpy(&table, record + 40, sizeof table);
    seen.dmar = static_cast<VTD_ACPI_PROTOCOL*>(iface)->Usable == TRUE && std::memcmp(record, "DMAR", 4) == 0 &&
                table != nullptr && std::memcmp(table, "DMAR", 4) == 0;
  }
  EFI_GUID uds = IIO_UDS_PROTOCOL_GUID;
  if (!EFI_ERROR(bs->LocateProtocol(&uds, nullptr, &iface))) {
    const auto* u = static_cast<const UINT8*>(static_cast<IIO_UDS_PROTOCOL*>(iface)->IioUdsPtr);
    for (unsigned s = 0; s < u[standin::iio::kStackCount]; ++s) {
      const UINT8* r = u + standin::iio::kStackRecord + standin::iio::kStackStride * s;
      if (r[0] == 1) seen.iioStackSockets.push_back(r[1]);
    }
  }
  EFI_GUID pcdGuid = PCD_PROTOCOL_GUID;
  if (!EFI_ERROR(bs->LocateProtocol(&pcdGuid, nullptr, &iface))) {
    const auto* context = reinterpret_cast<const PROCESSOR_CONFIG_CONTEXT*>(
        static_cast<UINTN>(static_cast<PCD_PROTOCOL*>(iface)->Get64(PCD_PROCESSOR_CONFIG_CONTEXT)));
    if (context != nullptr) {
      seen.processors = context->NumberOfProcessors;
      seen.contextMatches = true;
      for (UINTN i = 0; i < context->NumberOfProcessors && i < ctx.board.cpu_count(); ++i) {
        seen.contextMatches = seen.contextMatches && context->Processors[i].ApicId == ctx.board.cpu(i).apic_id();
      }
    }
  }
  EFI_GUID sps = SPS_ME_UPGRADE_PROTOCOL_GUID;
  if (!EFI_ERROR(bs->LocateProtocol(&sps, nullptr, &iface))) {
    const auto* context = static_cast<const UINT8*>(iface) - SPS_ME_UPGRADE_CONTEXT_INTERFACE_OFFSET;
    UINT32 signature = 0;
    std::memcpy(&signature, context, sizeof signature);
    const void* info = nullptr;
    std::memcpy(&info, context + SPS_ME_UPGRADE_CONTEXT_HMRFPO_INFO_OFFSET, sizeof info);
    seen.spsContext = signature == SPS_ME_UPGRADE_CONTEXT_SIGNATURE;
    seen.hmrfpoInfo = info != nullptr;
  }
}

TEST_P(BoardPlatformVariant, AFlashBootCarriesTheProcessorAndIioProtocols) {
  const int variant = GetParam();
  scenario::BoardBootOptions options;
  options.variant = variant;
  SiliconSeen seen;
  size_t threads = 0, sockets = 0;
  options.prepare = [&](board::Board& board, cores::ImageLoader&) {
    threads = board.cpu_count();
    sockets = board.socket_count();
  };
  options.plan = [&seen](cores::BootPlan& plan) {
    plan.readyToBoot = [&seen](cores::BootContext& ctx) { LookAtSilicon(ctx, seen); };
  };
  const auto r = scenario::RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 1u);
  EXPECT_TRUE(r.boots[0].outcome.completed()) << scenario::DescribeBoot(r.boots[0]);
  EXPECT_TRUE(r.platform_problems.empty()) << r.platform_problems.front();

  EXPECT_TRUE(seen.enumerationComplete);
  EXPECT_TRUE(seen.pciMismatch.empty()) << seen.pciMismatch.front();
  // The host bridge, the HECI function and the PCI serial port among them.
  for (const std::string& bdf : {Bdf(0, 0, 0), Bdf(0, board::heci::kDev, board::heci::kFnHeci1), Bdf(5, 0, 0)}) {
    EXPECT_NE(std::find(seen.pciIo.begin(), seen.pciIo.end(), bdf), seen.pciIo.end()) << bdf;
  }
  EXPECT_TRUE(seen.dmar);
  std::vector<uint8_t> everySocket(sockets);
  for (size_t s = 0; s < sockets; ++s) everySocket[s] = static_cast<uint8_t>(s);
  EXPECT_EQ(seen.iioStackSockets, everySocket);
  EXPECT_EQ(seen.processors, threads);
  EXPECT_TRUE(seen.contextMatches);
  EXPECT_TRUE(seen.spsContext);
  EXPECT_TRUE(seen.hmrfpoInfo);
}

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
