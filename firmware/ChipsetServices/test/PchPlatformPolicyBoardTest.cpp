// The DXE PCH policy booted on the board, both variants, from the host image:
// the fields against tables of Setup bytes, port-switch words, board ids and
// processor models (first and second PCH series); the dump; byte 192 of the
// global NVS area with the NVS protocol installed before and after the
// driver; and no policy at all when "Setup" or a PEI record is missing.
//
// A test PEI step builds the hardware-switch and platform-information HOBs
// (the PEIM that builds them for the board is not part of this system yet).
#include <gtest/gtest.h>

#include "FirmwareBuild.h"

#include <Guid/PlatformHardwareSwitch.h>
#include <Guid/PlatformInfoHob.h>
#include <Guid/SetupVariable.h>
#include <Protocol/GlobalNvsArea.h>
#include <Protocol/PchPlatformPolicy.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PlatformProtocolsStandIn.h"
#include "SetupUtilityStandIn.h"
#include "DescriptorPart.h"
#include "board/board.h"
#include "board/spi/flash.h"
#include "cores/BootRunner.h"
#include "cores/DxeCore.h"
#include "cores/PeiCore.h"

namespace {

// Boots the policy driver on a simulated board and compares the policy it installs with the
// inputs. Boot is the common path: it writes the Setup variable, hands over the two HOBs,
// dispatches the drivers in plan order and, while the DXE handles still exist, has Snapshot copy
// the policy into a BootResult. The parameterised tests run their tables for variants 1 and 2 and
// look only at that result. Inputs describes the platform, while BootOptions withholds inputs and
// places the NVS driver before or after the policy driver.
const char* kDriver = "PchPlatformPolicyDxe";
// With this id the PCH has 8 USB 2.0, 4 USB 3.0, 4 SATA and 6 root ports instead of 14, 6, 6 and
// 8.
constexpr uint16_t kSecondSeriesLpcId = 0x9C41;

// ---------------------------------------------------------------- inputs

PLATFORM_HARDWARE_SWITCH DefaultSwitches() {
  // The first four words have every bit set. The last two have only the even bits, because a root
  // port takes one bit at twice its number: port 3 looks at bit 6.
  return {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x55555555, 0x55555555};
}

// Members without a parameter stay zero. The default processor, model 0x3F, is one on which USB
// streams may be turned on, so a case about streams must name its own model.
PLATFORM_INFO_HOB Info(uint8_t boardId, uint8_t cpuModel = 0x3F, uint8_t stepping = 2) {
  PLATFORM_INFO_HOB info{};
  info.BoardId = boardId;
  info.CpuModel = cpuModel;
  info.CpuStepping = stepping;
  return info;
}

// The PEI step: the two records as PEI hands them over (either may be left out).
class PeiRecords : public cores::BootComponent {
 public:
  // Both records start out present with default content. Resetting one of them before the boot
  // leaves its HOB out altogether, which is different from handing over a zeroed record.
  std::optional<PLATFORM_HARDWARE_SWITCH> switches = DefaultSwitches();
  std::optional<PLATFORM_INFO_HOB> info = Info(PLATFORM_BOARD_ID_DEFAULT);

  void StartPei(cores::BootContext& ctx) override {
    if (switches) Put(ctx, PLATFORM_HARDWARE_SWITCH_HOB_GUID, &*switches, sizeof *switches);
    if (info) Put(ctx, PLATFORM_INFO_HOB_GUID, &*info, sizeof *info);
  }

 private:
  static void Put(cores::BootContext& ctx, const EFI_GUID& guid, const void* data, size_t size) {
    // BuildGuidHob reserves the space and the data is copied in afterwards. A null result ends Put
    // through the assertion before the copy could use it; the remaining PEI step goes on.
    void* hob = ctx.pei->BuildGuidHob(guid, size);
    ASSERT_NE(hob, nullptr);
    std::memcpy(hob, data, size);
  }
};

// A setup utility whose record is gone (SetupData NULL).
class SetupWithoutRecord : public cores::BootComponent {
 public:
  // The protocol itself is installed and can be located; only its SetupData is null, because
  // protocol_ is value-initialised. The driver thus has to check the record and not just the
  // lookup. The installed pointer refers to a member, so this component has to outlive the boot.
  void StartDxe(cores::BootContext& ctx) override {
    EFI_GUID guid = SETUP_UTILITY_PROTOCOL_GUID;
    EFI_HANDLE handle = nullptr;
    ctx.dxe->InstallProtocol(&handle, &guid, &protocol_);
  }

 private:
  SETUP_UTILITY_PROTOCOL protocol_{};
};

// kNone leaves the board without a flash part, so neither a descriptor nor a GbE region can be
// found.
enum class Flash { kNone, kWithGbe, kWithoutGbe };

// One byte of the Setup record, addressed by its offset. A multi-port option takes one such entry
// for each port.
struct SetupByte {
  size_t offset;
  uint8_t value;
};

struct Inputs {
  uint16_t lpcId = 0;                       // 0: the variant's first-series id
  std::vector<SetupByte> setup;             // changes to the variant's defaults
  PLATFORM_HARDWARE_SWITCH switches = DefaultSwitches();
  PLATFORM_INFO_HOB info = Info(PLATFORM_BOARD_ID_DEFAULT);
  Flash flash = Flash::kNone;
};

// ---------------------------------------------------------------- the boot

// A copy of the installed policy and everything it points at.
struct Policy {
  // The section pointers inside top still refer to the booted system, whose board, loader and
  // runner are locals of Boot. After Boot returns they serve as addresses to compare or print and
  // must not be read through; the copies below hold the contents.
  PCH_PLATFORM_POLICY_PROTOCOL top{};
  PCH_DEVICE_ENABLING dev{};
  PCH_USB_CONFIG usb{};
  PCH_PCI_EXPRESS_CONFIG pcie{};
  PCH_SATA_CONFIG sata{};
  PCH_AZALIA_CONFIG azalia{};
  // The table headers are copied, but VerbTableData in each copy is still a pointer into the
  // booted system. That is why verbHeads keeps the verbs themselves.
  std::vector<AZALIA_VERB_TABLE> verbTables;
  std::vector<std::vector<uint32_t>> verbHeads;  // first four verbs of each block
  std::vector<uint8_t> smbusAddresses;
  // Kept only as an address, for comparison with the pointer the dump prints.
  const void* smbusTable = nullptr;
  PCH_MISC_PM_CONFIG pm{};
  PCH_IO_APIC_CONFIG ioApic{};
  PCH_DEFAULT_SVID_SID svid{};
  PCH_LOCK_DOWN_CONFIG lock{};
  PCH_THERMAL_CONFIG thermal{};
  PCH_LPC_HPET_CONFIG hpet{};
  PCH_LPC_SIRQ_CONFIG sirq{};
  PCH_DMI_CONFIG dmi{};
  PCH_PWR_OPT_CONFIG pwr{};
  PCH_MISC_CONFIG misc{};
  PCH_AUDIO_DSP_CONFIG dsp{};
  PCH_SERIAL_IO_CONFIG serialIo{};
  const void* address = nullptr;
};

struct BootResult {
  // Empty when the policy protocol could not be located after DXE, which is the expected outcome
  // when an input is missing.
  std::optional<Policy> policy;
  std::optional<EFI_STATUS> failed;  // the entry's status when it was an error
  // Tells a driver that ran and returned an error from one that was not started at all.
  bool dispatched = false;
  // Empty when no NVS protocol was installed. That differs from a byte that is present and 0, so
  // tests have to check for a value first or compare the optional itself.
  std::optional<uint8_t> gnvs192;
  std::string output;
};

// Reports a null section as a test failure but returns a zeroed value, so Snapshot can finish and
// the other sections are still compared.
template <typename T>
T Copy(const T* p) {
  EXPECT_NE(p, nullptr);
  return p != nullptr ? *p : T{};
}

// Has to run while the driver's memory is still valid, which means from within the afterDxe
// callback. It follows each pointer once and copies what lies behind it.
Policy Snapshot(const PCH_PLATFORM_POLICY_PROTOCOL* p) {
  Policy s;
  s.address = p;
  s.top = *p;
  s.dev = Copy(p->DeviceEnabling);
  s.usb = Copy(p->UsbConfig);
  s.pcie = Copy(p->PciExpressConfig);
  s.sata = Copy(p->SataConfig);
  s.azalia = Copy(p->AzaliaConfig);
  // The verb table pointer is null when HD audio is disabled in Setup, and both vectors then stay
  // empty.
  if (s.azalia.AzaliaVerbTable != nullptr) {
    s.verbTables.assign(s.azalia.AzaliaVerbTable, s.azalia.AzaliaVerbTable + s.azalia.AzaliaVerbTableNum);
    for (const auto& t : s.verbTables) {
      // Reads exactly four verbs, so each block must hold at least that many. A missing block
      // gives an empty entry, which keeps verbHeads in step with verbTables.
      s.verbHeads.push_back(t.VerbTableData != nullptr ? std::vector<uint32_t>(t.VerbTableData, t.VerbTableData + 4)
                                                       : std::vector<uint32_t>{});
    }
  }
  const PCH_SMBUS_CONFIG smbus = Copy(p->SmbusConfig);
  s.smbusTable = smbus.RsvdSmbusAddressTable;
  // The address list is copied by the count stored beside it, so a wrong count shows up as a wrong
  // vector length.
  if (smbus.RsvdSmbusAddressTable != nullptr) {
    s.smbusAddresses.assign(smbus.RsvdSmbusAddressTable, smbus.RsvdSmbusAddressTable + smbus.NumRsvdSmbusAddresses);
  }
  s.pm = Copy(p->MiscPmConfig);
  s.ioApic = Copy(p->IoApicConfig);
  s.svid = Copy(p->DefaultSvidSid);
  s.lock = Copy(p->LockDownConfig);
  s.thermal = Copy(p->ThermalConfig);
  s.hpet = Copy(p->HpetConfig);
  s.sirq = Copy(p->SerialIrqConfig);
  s.dmi = Copy(p->DmiConfig);
  s.pwr = Copy(p->PwrOptConfig);
  s.misc = Copy(p->MiscConfig);
  s.dsp = Copy(p->AudioDspConfig);
  s.serialIo = Copy(p->SerialIoConfig);
  return s;
}


// Says where the NVS driver stands in relation to the policy driver. With kNone it is not
// dispatched, and gnvs192 remains empty.
enum class Nvs { kNone, kBefore, kAfter };

// The defaults give a complete boot without NVS. Each with... flag set to false withholds one
// input that the driver cannot do without.
struct BootOptions {
  Nvs nvs = Nvs::kNone;
  bool withSetupRecord = true;
  bool withSwitches = true;
  bool withInfo = true;
};

// Runs one complete boot and returns plain data. Problems with the boot itself, such as a fault or
// an incomplete run, are recorded as test failures here, while an error status from the policy
// driver is only noted in failed, because some tests expect it.
BootResult Boot(int variant, const Inputs& in, BootOptions options = {}) {
  // An lpcId of 0 keeps the variant's own first-series device id.
  board::Board board({.variant = variant, .lpc_device_id = in.lpcId});
  std::unique_ptr<board::spi::AttachedFlash> flash;
  // The flash part is attached before anything runs, since the driver decides about the LAN device
  // from the descriptor and the GbE region.
  if (in.flash != Flash::kNone) flash = board::spi::AttachFlash(board, {.primary = DescriptorPart(in.flash == Flash::kWithGbe)});
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  standin::RegisterPlatformProtocols(loader, variant);

  // "Setup": the variant's defaults with the case's bytes.
  std::vector<uint8_t> setup = standin::SetupDefaults(variant);
  // Entries are applied in order, so a later one for the same offset wins. at() throws for an
  // offset beyond the variant's record instead of writing outside it.
  for (const SetupByte& b : in.setup) setup.at(b.offset) = b.value;
  EFI_GUID setupGuid = SYSTEM_CONFIGURATION_GUID;
  // Attribute value 7 combines the UEFI bits for non-volatile storage (1), boot service access (2)
  // and runtime access (4).
  EXPECT_EQ(runner.Variables().SetVariable(u"Setup", &setupGuid, 7, setup.size(), setup.data()), EFI_SUCCESS);
  standin::SetupUtility setupUtility;
  SetupWithoutRecord setupWithoutRecord;
  // The cast gives both arms of the conditional a common pointer type; the two components are
  // unrelated apart from their base class. Both are built, but only one is added, and both live
  // until the run is over.
  runner.AddComponent(options.withSetupRecord ? static_cast<cores::BootComponent*>(&setupUtility) : &setupWithoutRecord);
  PeiRecords pei;
  // Either the record is removed, so that no HOB is built, or the defaults are replaced by the
  // values of the case.
  if (!options.withSwitches) pei.switches.reset();
  else pei.switches = in.switches;
  if (!options.withInfo) pei.info.reset();
  else pei.info = in.info;
  runner.AddComponent(&pei);

  cores::BootPlan plan;
  // The order of the list matters. The platform type driver goes first, and the NVS driver goes on
  // one side or the other of the policy driver, so that its protocol either exists at the policy
  // driver's entry or appears only later.
  plan.drivers.push_back({standin::kPlatformTypeDxe});
  if (options.nvs == Nvs::kBefore) plan.drivers.push_back({standin::kGlobalNvsAreaDxe});
  plan.drivers.push_back({kDriver});
  if (options.nvs == Nvs::kAfter) plan.drivers.push_back({standin::kGlobalNvsAreaDxe});

  BootResult run;
  // The callback runs after DXE dispatch, while protocols can still be located and their memory
  // read. It captures run by reference, so run is declared before it and filled in during Run.
  plan.afterDxe = [&](cores::BootContext& ctx) {
    EFI_GUID policyGuid = PCH_PLATFORM_POLICY_PROTOCOL_GUID, nvsGuid = GLOBAL_NVS_AREA_PROTOCOL_GUID;
    void* iface = nullptr;
    // A policy that cannot be located is no error at this point. run.policy simply stays empty,
    // and the calling test decides whether that is right.
    if (ctx.dxe->Handles().LocateProtocol(&policyGuid, nullptr, &iface) == EFI_SUCCESS) {
      run.policy = Snapshot(static_cast<const PCH_PLATFORM_POLICY_PROTOCOL*>(iface));
    }
    if (ctx.dxe->Handles().LocateProtocol(&nvsGuid, nullptr, &iface) == EFI_SUCCESS) {
      // Takes the byte straight from the NVS area and not from the policy, so it shows what the
      // driver actually stored there.
      run.gnvs192 = static_cast<const uint8_t*>(static_cast<GLOBAL_NVS_AREA_PROTOCOL*>(iface)->Area)[GLOBAL_NVS_XHCI_MODE_OFFSET];
    }
  };
  const auto records = runner.Run(plan, 1);
  EXPECT_EQ(records.size(), 1u);
  // The size check above does not stop the function, so an empty list must be skipped here before
  // records[0] is used.
  if (!records.empty()) {
    const auto& r = records[0];
    EXPECT_TRUE(r.outcome.completed()) << r.outcome.message;
    // The streamed front() is evaluated only when the expectation fails, and then the list has at
    // least one entry.
    EXPECT_TRUE(r.faults.empty()) << r.faults.front();
    run.dispatched = std::find(r.dxeDispatched.begin(), r.dxeDispatched.end(), kDriver) != r.dxeDispatched.end();
    // Other drivers that fail are not looked at here; only the status of the policy driver goes
    // into the result.
    for (const auto& [name, status] : r.dxeFailed) {
      if (name == kDriver) run.failed = status;
    }
  }
  // Fetched after the run so that the output of the whole boot is included. Carriage returns are
  // dropped to let the tests compare against lines ending in "\n".
  run.output = board.debug_output();
  std::erase(run.output, '\r');
  return run;
}

// ---------------------------------------------------------------- fields

struct FieldCase {
  const char* name;
  Inputs in;
  // Receives the copied policy after the boot has ended, so it can compare fields but not follow
  // the pointers in top.
  std::function<void(const Policy&, int variant)> check;
};

// Suits options that keep one byte per port in a row: Repeat(SETUP_PCIE_HOT_PLUG, 8, 1) turns hot
// plug on for ports 0 to 7.
std::vector<SetupByte> Repeat(size_t offset, size_t count, uint8_t value) {
  std::vector<SetupByte> bytes;
  for (size_t i = 0; i < count; ++i) bytes.push_back({offset + i, value});
  return bytes;
}

// Keeps the order of the parts, which matters when two of them name the same offset, because Boot
// applies the last one at the end.
std::vector<SetupByte> Join(std::initializer_list<std::vector<SetupByte>> parts) {
  std::vector<SetupByte> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Expected USB 2.0 trace data by port number, for the two sets the driver chooses between by board
// id. Set B has no parameter table of its own, since it differs from set A in one port.
const uint16_t kSetALength[14] = {568, 345, 568, 568, 568, 568, 568, 568, 568, 568, 568, 568, 568, 257};
const uint16_t kSetBLength[14] = {120, 89, 87, 89, 117, 104, 118, 121, 100, 99, 276, 115, 277, 257};
const uint8_t kSetAParam2[14] = {2, 4, 2, 2, 4, 2, 3, 3, 2, 2, 3, 2, 3, 3};

// Checks the full 14 and 6 ports, so it fits a first-series PCH only. On the second series the
// lengths and parameters end after port 7.
void ExpectSetA(const Policy& p) {
  for (int i = 0; i < 14; ++i) {
    SCOPED_TRACE("USB 2.0 port " + std::to_string(i));
    EXPECT_EQ(p.usb.PortSettings[i].Usb20PortLength, kSetALength[i]);
    EXPECT_EQ(p.usb.PortSettings[i].Usb20PortParam1, 4);
    EXPECT_EQ(p.usb.PortSettings[i].Usb20PortParam2, kSetAParam2[i]);
    EXPECT_EQ(p.usb.PortSettings[i].Usb20PortParam3, 0);
    EXPECT_EQ(p.usb.Usb20OverCurrentPins[i], 8u);
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p.usb.Usb30OverCurrentPins[i], 8u) << "USB 3.0 port " << i;
}

// Set B shares the second parameter with set A except on port 1, where it is 2 instead of 4. It
// also assigns over-current pins: USB 2.0 ports 0 to 3 use pin 0 and USB 3.0 ports 0 and 1 use pin
// 1, while the others have the value 8 seen throughout set A.
void ExpectSetB(const Policy& p) {
  const uint32_t oc30[6] = {1, 1, 8, 8, 8, 8};
  for (int i = 0; i < 14; ++i) {
    SCOPED_TRACE("USB 2.0 port " + std::to_string(i));
    EXPECT_EQ(p.usb.PortSettings[i].Usb20PortLength, kSetBLength[i]);
    EXPECT_EQ(p.usb.PortSettings[i].Usb20PortParam2, i == 1 ? 2 : kSetAParam2[i]);
    EXPECT_EQ(p.usb.Usb20OverCurrentPins[i], i < 4 ? 0u : 8u);
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p.usb.Usb30OverCurrentPins[i], oc30[i]) << "USB 3.0 port " << i;
}

// The other inputs stay at their defaults, including the missing flash part.
Inputs WithSetup(std::vector<SetupByte> setup) {
  Inputs in;
  in.setup = std::move(setup);
  return in;
}

Inputs WithBoard(uint8_t boardId) {
  Inputs in;
  in.info = Info(boardId);
  return in;
}

// Streams depend on three values together. The cases expect them on with Setup byte 1 on model
// 0x3F, and on model 0x56 only below stepping 2. A Setup byte of 3 or model 0x4F leaves them off.
Inputs WithCpu(uint8_t model, uint8_t stepping, uint8_t streams) {
  Inputs in;
  in.info = Info(PLATFORM_BOARD_ID_DEFAULT, model, stepping);
  in.setup = {{SETUP_USB_STREAMS_OPTION, streams}};
  return in;
}

// Group 0 switches the SATA ports and group 2 the USB 2.0 ports, one bit each, and group 4 the
// root ports with two bits each. The other groups keep their defaults.
Inputs WithSwitches(uint32_t group0, uint32_t group2, uint32_t group4, std::vector<SetupByte> setup = {}) {
  Inputs in;
  in.switches.SwitchGroup0 = group0;
  in.switches.SwitchGroup2 = group2;
  in.switches.SwitchGroup4 = group4;
  in.setup = std::move(setup);
  return in;
}

// Each row is booted once per variant. The checks take the variant as an argument but leave it
// unnamed, because the expected values are the same for both.
const FieldCase kFieldCases[] = {
    {"FixedValues", WithSetup({{SETUP_PCH_CROSS_THROTTLING, 0}, {SETUP_THERMAL_OPTION, 0}}),
     [](const Policy& p, int) {
       // These values must not depend on Setup or on the switches. The two bytes cleared for this
       // case are the exception: cross throttling changes fields in TTLevels, which is compared as
       // a whole further down.
       EXPECT_EQ(p.top.Revision, 4);
       EXPECT_EQ(p.top.BusNumber, 0);
       EXPECT_NE(p.top.ReservedConfig, nullptr);
       EXPECT_EQ(p.dev.Smbus, 1);
       EXPECT_EQ(p.dev.Display, 1);
       EXPECT_EQ(p.dev.Azalia, 0);
       EXPECT_EQ(p.dev.AudioDsp, 0);
       EXPECT_EQ(p.lock.GlobalSmi, 1);
       EXPECT_EQ(p.lock.BiosInterface, 1);
       EXPECT_EQ(p.lock.PchBiosLockIoTrapAddress, 0);
       // The whole vector is compared, which fixes the number of reserved addresses along with
       // their values and order.
       EXPECT_EQ(p.smbusAddresses, (std::vector<uint8_t>{0xA0, 0xA2, 0xA4, 0xA6}));
       EXPECT_EQ(p.pm.PowerResetStatusClear.MeWakeSts + p.pm.PowerResetStatusClear.MeHrstColdSts +
                     p.pm.PowerResetStatusClear.MeHrstWarmSts,
                 3);
       EXPECT_EQ(p.pm.WakeConfig.Gp27WakeFromDeepSx, 1);
       EXPECT_EQ(p.pm.PchSlpS3MinAssert, 2u);
       EXPECT_EQ(p.pm.PchSlpS4MinAssert, 4u);
       EXPECT_EQ(p.pm.PchSlpSusMinAssert, 3u);
       EXPECT_EQ(p.pm.PchSlpAMinAssert, 3u);
       EXPECT_EQ(p.pm.MiscPmOption, 4);
       EXPECT_EQ(p.ioApic.BdfValid, 1);
       EXPECT_EQ(p.ioApic.BusNumber, 0xF0);
       EXPECT_EQ(p.ioApic.DeviceNumber, 0x1F);
       EXPECT_EQ(p.ioApic.FunctionNumber, 7);
       EXPECT_EQ(p.ioApic.IoApicEntry24_39, 1);
       EXPECT_EQ(p.svid.SubSystemVendorId, 0x8086);
       EXPECT_EQ(p.svid.SubSystemId, 0x7270);
       uint32_t levels = 0;
       // The upper four bytes of TTLevels are compared as one number, so fields without a check of
       // their own are covered too. memcpy avoids reading them through a pointer of another type.
       std::memcpy(&levels, reinterpret_cast<const uint8_t*>(&p.thermal.ThermalThrottling.TTLevels) + 4, 4);
       EXPECT_EQ(levels, 0x69C4DC6Bu);
       EXPECT_EQ(p.thermal.ThermalThrottling.TTLevels.TTLevelsBase, 0x8273);
       EXPECT_EQ(p.thermal.ThermalThrottling.DmiHaAWC.SuggestedSetting, 1);
       EXPECT_EQ(p.thermal.ThermalThrottling.SataTT.SuggestedSetting, 1);
       EXPECT_EQ(p.thermal.PchHotLevel, 115);
       EXPECT_EQ(p.thermal.ThermalAlertEnable.TselLock + p.thermal.ThermalAlertEnable.TscLock +
                     p.thermal.ThermalAlertEnable.TsmicLock + p.thermal.ThermalAlertEnable.PhlcLock,
                 4);
       EXPECT_EQ(p.hpet.BdfValid, 1);
       for (const auto& h : p.hpet.Hpet) EXPECT_TRUE(h.BusNumber == 0xF0 && h.DeviceNumber == 0x0F && h.FunctionNumber == 0);
       EXPECT_EQ(p.sirq.SirqEnable, 1);
       EXPECT_EQ(p.sirq.StartFramePulse, 0u);
       // The first byte of the section is compared as a whole, which also catches flags that
       // should be clear.
       EXPECT_EQ(reinterpret_cast<const uint8_t*>(&p.pwr)[0], 0xE3);
       EXPECT_EQ(p.pwr.DevLtrOverride, nullptr);
       for (int i = 0; i < 8; ++i) EXPECT_TRUE(p.pwr.PchPwrOptPcie[i].LtrEnable == 1 && p.pwr.PchPwrOptPcie[i].ObffEnable == 0);
       EXPECT_EQ(p.misc.FviSmbiosType, 0xDD);
       EXPECT_EQ(reinterpret_cast<const uint8_t&>(p.dsp), 0x08) << "only the ACPI interrupt mode";
       EXPECT_EQ(reinterpret_cast<const uint8_t&>(p.serialIo), 0x00);
       EXPECT_EQ(p.pcie.TempRootPortBusNumMin, 2);
       EXPECT_EQ(p.pcie.TempRootPortBusNumMax, 2);
       EXPECT_EQ(p.pcie.DevAspmOverride, nullptr);
       // The slot number and the function number both equal the port index, so all eight ports can
       // be told apart.
       for (int i = 0; i < 8; ++i) {
         EXPECT_EQ(p.pcie.RootPort[i].SlotImplemented, 1);
         EXPECT_EQ(p.pcie.RootPort[i].FunctionNumber, i);
         EXPECT_EQ(p.pcie.RootPort[i].PhysicalSlotNumber, i);
       }
       for (int i = 0; i < 6; ++i) {
         EXPECT_EQ(p.sata.PortSettings[i].PortTuningBits, 0xF);
         EXPECT_EQ(p.sata.PortSettings[i].PortTuningWord, 0x0271);
       }
     }},
    {"LockDownTakesBitZeroOfSetup",
     WithSetup({{SETUP_GPIO_LOCKDOWN, 1}, {SETUP_RTC_LOCK, 0}, {SETUP_PCH_LOCKDOWN_OPTION, 3}, {SETUP_BIOS_LOCK, 2},
                {SETUP_PCH_PLATFORM_OPTION, 0x5A}}),
     [](const Policy& p, int) {
       // One-bit fields take bit 0 of their Setup byte and not whether it is nonzero: 3 gives 1,
       // but 2 gives 0.
       EXPECT_EQ(p.lock.GpioLockDown, 1);
       EXPECT_EQ(p.lock.RtcLock, 0);
       EXPECT_EQ(p.lock.LockDownOption, 1);
       EXPECT_EQ(p.lock.BiosLock, 0) << "2 has bit 0 clear";
       EXPECT_EQ(p.top.PchPlatformOption, 0x5A) << "a byte field takes the whole byte";
     }},
    {"PerPortControlOffKeepsEveryPortOff",
     WithSwitches(0xFFFFFFFF, 0x3FFF, 0x55555555, Join({{{SETUP_USB_PER_PORT_CONTROL, 0}}, Repeat(SETUP_USB30_PORT_ENABLE, 6, 1)})),
     [](const Policy& p, int) {
       // The switches (0x3FFF) and the USB 3.0 Setup bytes ask for each port to be on. With
       // per-port control off, the result is 0 throughout.
       for (int i = 0; i < 14; ++i) EXPECT_EQ(p.usb.PortSettings[i].Enable, 0) << "USB 2.0 port " << i;
       for (int i = 0; i < 6; ++i) EXPECT_EQ(p.usb.Port30Settings[i].Enable, 0) << "USB 3.0 port " << i;
       EXPECT_EQ(p.usb.UsbPerPortCtl, 0);
     }},
    {"PerPortControlOnFollowsSwitchesAndSetup",
     WithSwitches(0xFFFFFFFF, 0x2A55, 0x55555555,
                  {{SETUP_USB_PER_PORT_CONTROL, 1}, {SETUP_USB30_PORT_ENABLE + 0, 1}, {SETUP_USB30_PORT_ENABLE + 1, 0},
                   {SETUP_USB30_PORT_ENABLE + 2, 1}, {SETUP_USB30_PORT_ENABLE + 3, 0}, {SETUP_USB30_PORT_ENABLE + 4, 1},
                   {SETUP_USB30_PORT_ENABLE + 5, 1}}),
     [](const Policy& p, int) {
       // USB 2.0 ports follow the switch word: 0x2A55 has bits 0, 2, 4, 6, 9, 11 and 13 set, so
       // just those ports are on. USB 3.0 ports follow their Setup bytes instead.
       for (int i = 0; i < 14; ++i) EXPECT_EQ(p.usb.PortSettings[i].Enable, (0x2A55 >> i) & 1) << "USB 2.0 port " << i;
       const int usb3[6] = {1, 0, 1, 0, 1, 1};
       for (int i = 0; i < 6; ++i) EXPECT_EQ(p.usb.Port30Settings[i].Enable, usb3[i]) << "USB 3.0 port " << i;
       EXPECT_EQ(p.usb.UsbPerPortCtl, 1);
     }},
    {"UsbMode4IsManual",
     WithSetup({{SETUP_USB_MODE, 4}, {SETUP_USB_EHCI1_ENABLE, 0}, {SETUP_USB_EHCI2_ENABLE, 0}}),
     [](const Policy& p, int) {
       // Mode 4 is not passed on as a number. It sets ManualMode, leaves Mode at 0 and turns both
       // EHCI controllers on, although their Setup bytes are 0.
       EXPECT_EQ(p.usb.Usb20Settings[0].Enable, 1);
       EXPECT_EQ(p.usb.Usb20Settings[1].Enable, 1);
       EXPECT_EQ(p.usb.Usb30Settings.ManualMode, 1);
       EXPECT_EQ(p.usb.Usb30Settings.Mode, 0);
       EXPECT_EQ(p.usb.Usb30Settings.PreBootSupport, 0);
     }},
    {"UsbMode1TurnsTheEhciControllersOff",
     WithSetup({{SETUP_USB_MODE, 1}, {SETUP_USB_EHCI1_ENABLE, 1}, {SETUP_USB_EHCI2_ENABLE, 1}}),
     [](const Policy& p, int) {
       // Here the EHCI Setup bytes are 1 and get overruled, the opposite of mode 4.
       EXPECT_EQ(p.usb.Usb20Settings[0].Enable, 0);
       EXPECT_EQ(p.usb.Usb20Settings[1].Enable, 0);
       EXPECT_EQ(p.usb.Usb30Settings.ManualMode, 0);
       EXPECT_EQ(p.usb.Usb30Settings.Mode, 1);
       EXPECT_EQ(p.usb.Usb30Settings.PreBootSupport, 1);
     }},
    {"UsbMode3KeepsTheEhciSetup",
     WithSetup({{SETUP_USB_MODE, 3}, {SETUP_USB_EHCI1_ENABLE, 1}, {SETUP_USB_EHCI2_ENABLE, 0}, {SETUP_USB30_OPTION2, 1},
                {SETUP_USB30_OPTION1, 1}, {SETUP_USB_PRECONDITION, 0x21}}),
     [](const Policy& p, int) {
       // Only the first controller is enabled in Setup, so the two results differ and a mix-up of
       // the bytes would be noticed. Pre-boot support is set for modes 1 and 3 and clear for 2 and
       // 4.
       EXPECT_EQ(p.usb.Usb20Settings[0].Enable, 1);
       EXPECT_EQ(p.usb.Usb20Settings[1].Enable, 0);
       EXPECT_EQ(p.usb.Usb30Settings.Mode, 3);
       EXPECT_EQ(p.usb.Usb30Settings.PreBootSupport, 1);
       EXPECT_EQ(p.usb.Usb30Settings.Usb30Option2, 1);
       EXPECT_EQ(p.usb.Usb30Settings.Usb30Option1, 1);
       EXPECT_EQ(p.usb.UsbPrecondition, 0x21);
     }},
    {"UsbMode2AndOption2OnlyForOne", WithSetup({{SETUP_USB_MODE, 2}, {SETUP_USB30_OPTION2, 3}}),
     [](const Policy& p, int) {
       EXPECT_EQ(p.usb.Usb30Settings.Mode, 2);
       EXPECT_EQ(p.usb.Usb30Settings.PreBootSupport, 0);
       EXPECT_EQ(p.usb.Usb30Settings.Usb30Option2, 0) << "3 is not 1";
     }},
    {"StreamsOnModel3F", WithCpu(0x3F, 4, 1), [](const Policy& p, int) { EXPECT_EQ(p.usb.Usb30Settings.Usb30Option3, 1); }},
    {"StreamsOnModel56SteppingBelow2", WithCpu(0x56, 1, 1),
     [](const Policy& p, int) { EXPECT_EQ(p.usb.Usb30Settings.Usb30Option3, 1); }},
    {"NoStreamsOnModel56Stepping2", WithCpu(0x56, 2, 1),
     [](const Policy& p, int) { EXPECT_EQ(p.usb.Usb30Settings.Usb30Option3, 0); }},
    {"NoStreamsWhenSetupIsNotOne", WithCpu(0x3F, 0, 3),
     [](const Policy& p, int) { EXPECT_EQ(p.usb.Usb30Settings.Usb30Option3, 0); }},
    {"NoStreamsOnOtherModels", WithCpu(0x4F, 0, 1),
     [](const Policy& p, int) { EXPECT_EQ(p.usb.Usb30Settings.Usb30Option3, 0); }},
    {"Board1TakesSetA", WithBoard(1), [](const Policy& p, int) { ExpectSetA(p); }},
    {"Board2TakesSetA", WithBoard(2), [](const Policy& p, int) { ExpectSetA(p); }},
    {"Board3TakesSetB", WithBoard(3), [](const Policy& p, int) { ExpectSetB(p); }},
    {"Board4TakesSetB", WithBoard(4), [](const Policy& p, int) { ExpectSetB(p); }},
    {"Board6TakesSetB", WithBoard(6), [](const Policy& p, int) { ExpectSetB(p); }},
    {"Board7TakesSetA", WithBoard(7), [](const Policy& p, int) { ExpectSetA(p); }},
    {"FirstRootPortOffTurnsAllOff", WithSwitches(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, Repeat(SETUP_PCIE_HOT_PLUG, 8, 1)),
     [](const Policy& p, int) {
       // The switch word 0xFFFFFFFE clears bit 0 only. Ports 1 to 7 still have their bits set, yet
       // they go off together with port 0, while hot plug follows Setup regardless.
       for (int i = 0; i < 8; ++i) {
         EXPECT_EQ(p.pcie.RootPort[i].Enable, 0) << "root port " << i;
         EXPECT_EQ(p.pcie.RootPort[i].HotPlug, 1) << "root port " << i;
       }
     }},
    {"RootPortsFollowEvenSwitchBits", WithSwitches(0xFFFFFFFF, 0xFFFFFFFF, 0x00001013),
     [](const Policy& p, int) {
       // Bits 0, 4 and 12: ports 0, 2 and 6 (bit 1, an odd bit, counts for none).
       const int expected[8] = {1, 0, 1, 0, 0, 0, 1, 0};
       for (int i = 0; i < 8; ++i) EXPECT_EQ(p.pcie.RootPort[i].Enable, expected[i]) << "root port " << i;
     }},
    {"RootPortSetupBytes",
     WithSetup(Join({Repeat(SETUP_PCIE_UR_REPORT, 8, 1), Repeat(SETUP_PCIE_SERR_CORRECTABLE, 8, 1),
                     {{SETUP_PCIE_ASPM + 3, 2}, {SETUP_PCIE_COMPLETION_TIMEOUT + 5, 4}, {SETUP_PCIE_ROOT_PORT_OPTION + 7, 9},
                      {SETUP_PCIE_PM_SCI + 1, 1}, {SETUP_ROOT_PORT_CLOCK_GATING, 1}, {SETUP_PCIE_OPTION, 0x33}}})),
     [](const Policy& p, int) {
       // Two options are set for all ports and the rest for a single port each, at a different
       // index. An option read from the wrong base offset or with the wrong index would therefore
       // miss its value.
       for (int i = 0; i < 8; ++i) {
         EXPECT_EQ(p.pcie.RootPort[i].UnsupportedRequestReport, 1);
         EXPECT_EQ(p.pcie.RootPort[i].SystemErrorOnCorrectableError, 1);
         EXPECT_EQ(p.pcie.RootPort[i].PmeInterrupt, 0);
       }
       EXPECT_EQ(p.pcie.RootPort[3].Aspm, 2u);
       EXPECT_EQ(p.pcie.RootPort[5].CompletionTimeout, 4u);
       EXPECT_EQ(p.pcie.RootPort[7].RootPortOption, 9u);
       EXPECT_EQ(p.pcie.RootPort[1].PmSci, 1);
       EXPECT_EQ(p.pcie.RootPortClockGating, 1);
       EXPECT_EQ(p.pcie.PcieOption, 0x33);
     }},
    {"SataFromSwitchesAndSetup",
     WithSwitches(0x15, 0xFFFFFFFF, 0x55555555,
                  {{SETUP_SATA_HOT_PLUG + 1, 1}, {SETUP_SATA_SPIN_UP + 2, 1}, {SETUP_SATA_SSD + 5, 1},
                   {SETUP_SATA_OROM_UI_DELAY, 0xFF}, {SETUP_SATA_SPEED, 0x1F}, {SETUP_SATA_TEST_MODE, 3},
                   {SETUP_SATA_RAID_ALTERNATE_ID, 1}, {SETUP_SATA_RAID5, 1}, {SETUP_SATA_SALP, 0}}),
     [](const Policy& p, int) {
       // Switch word 0x15 has bits 0, 2 and 4 set. Hot plug on port 1 and the solid-state flag on
       // port 5 come from Setup and are kept although these ports are off.
       const int enable[6] = {1, 0, 1, 0, 1, 0};
       for (int i = 0; i < 6; ++i) EXPECT_EQ(p.sata.PortSettings[i].Enable, enable[i]) << "SATA port " << i;
       EXPECT_EQ(p.sata.PortSettings[1].HotPlug, 1);
       EXPECT_EQ(p.sata.PortSettings[2].SpinUp, 1);
       EXPECT_EQ(p.sata.PortSettings[5].SolidStateDrive, 1);
       // Values too large for their field lose the upper bits: 0xFF becomes 3 in two bits, 0x1F
       // becomes 0xF in four and a test mode of 3 becomes 1.
       EXPECT_EQ(p.sata.OromUiDelay, 3);
       EXPECT_EQ(p.sata.SpeedSupport, 0xF);
       EXPECT_EQ(p.sata.TestMode, 1);
       EXPECT_EQ(p.sata.RaidAlternateId, 1);
       EXPECT_EQ(p.sata.Raid5, 1);
       EXPECT_EQ(p.sata.SalpSupport, 0);
       EXPECT_EQ(p.sata.LegacyMode, 0);
     }},
    {"HdAudioTablesWhenEnabled", WithSetup({{SETUP_AZALIA_ENABLE, 1}, {SETUP_AZALIA_PME, 1}, {SETUP_AZALIA_DS, 0}}),
     [](const Policy& p, int) {
       EXPECT_EQ(p.azalia.Pme, 1);
       EXPECT_EQ(p.azalia.DS, 0);
       EXPECT_EQ(p.azalia.ResetWaitTimer, 300);
       // These assertions end the check early, so the loop below cannot index past a table list
       // that is too short.
       ASSERT_EQ(p.azalia.AzaliaVerbTableNum, 11);
       ASSERT_EQ(p.verbTables.size(), 11u);
       const uint32_t ids[11] = {0x10EC0272, 0x10EC0269, 0x10EC0888, 0x10EC0885, 0x111D76D5, 0x10EC0889,
                                 0x10EC0262, 0x10EC0282, 0x10EC0268, 0x10EC0899, 0x10EC0892};
       const uint16_t countA[11] = {14, 10, 11, 11, 8, 11, 11, 12, 9, 16, 15};
       for (int i = 0; i < 11; ++i) {
         SCOPED_TRACE("table " + std::to_string(i));
         const auto& t = p.verbTables[i];
         EXPECT_EQ(t.VerbTableHeader.CodecId, ids[i]);
         // Tables 0, 1 and 8 expect codec revision 0x00 and the other eight 0xFF.
         EXPECT_EQ(t.VerbTableHeader.CodecRevision, (i == 0 || i == 1 || i == 8) ? 0x00 : 0xFF);
         EXPECT_EQ(t.VerbTableHeader.HeaderFlag, 1);
         EXPECT_EQ(t.VerbTableHeader.VerbCountA, countA[i]);
         EXPECT_EQ(t.VerbTableHeader.VerbCountB, i == 6 ? 3 : 2);
         ASSERT_NE(t.VerbTableData, nullptr);
         // The block opens with the four configuration-default writes of a pin node.
         const auto& head = p.verbHeads[i];
         ASSERT_EQ(head.size(), 4u);
         // In an HD audio command the 12-bit verb stands in bits 8 to 19 above an 8-bit payload. A
         // command such as 0x01271C10 gives 0x71C after the shift and mask; the next three must
         // carry 0x71D, 0x71E and 0x71F.
         for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ((head[k] >> 8) & 0xFFF, 0x71Cu + k);
         EXPECT_EQ(head[0] >> 28, 0u) << "codec address 0";
       }
     }},
    {"NoHdAudioTablesWhenDisabled", WithSetup({{SETUP_AZALIA_ENABLE, 0}}),
     [](const Policy& p, int) {
       EXPECT_EQ(p.azalia.AzaliaVerbTableNum, 0);
       // The pointer must be null together with the zero count, while the reset wait timer is
       // filled in either way.
       EXPECT_EQ(p.azalia.AzaliaVerbTable, nullptr);
       EXPECT_EQ(p.azalia.ResetWaitTimer, 300);
     }},
    {"ThermalDevice2ReadsAsOff", WithSetup({{SETUP_THERMAL_DEVICE, 2}}),
     [](const Policy& p, int) { EXPECT_EQ(p.thermal.ThermalDeviceEnable, 0); }},
    {"ThermalDevice1IsOn", WithSetup({{SETUP_THERMAL_DEVICE, 1}}),
     [](const Policy& p, int) { EXPECT_EQ(p.thermal.ThermalDeviceEnable, 1); }},
    {"ThermalOptionAndCrossThrottling", WithSetup({{SETUP_THERMAL_OPTION, 6}, {SETUP_PCH_CROSS_THROTTLING, 1}}),
     [](const Policy& p, int) {
       // The option byte is taken whole. Cross throttling sets two fields at once and leaves the
       // T2 level at its fixed 113.
       EXPECT_EQ(p.thermal.ThermalOption, 6);
       EXPECT_EQ(p.thermal.ThermalThrottling.TTLevels.TTState13Enable, 1);
       EXPECT_EQ(p.thermal.ThermalThrottling.TTLevels.PchCrossThrottling, 1);
       EXPECT_EQ(p.thermal.ThermalThrottling.TTLevels.T2Level, 113u);
     }},
    {"LpcDmiAndPowerFromSetup",
     WithSetup({{SETUP_SERIAL_IRQ_MODE, 5}, {SETUP_DMI_ASPM, 1}, {SETUP_DMI_EXT_SYNC, 1}, {SETUP_DMI_OPTION, 0x44},
                {SETUP_WOL_OVERRIDE, 1}, {SETUP_PCH_DEEP_SX, 3}, {SETUP_SLP_LAN_LOW_DC, 1}, {SETUP_SATA_ENABLE, 1},
                {SETUP_PCH_CRID, 1}}),
     [](const Policy& p, int) {
       // The serial IRQ mode of 5 comes out as 1, while the deep Sx policy keeps the full value 3.
       // DmiIot stays 0 and has no Setup byte in this case.
       EXPECT_EQ(p.sirq.SirqMode, 1u);
       EXPECT_EQ(p.dmi.DmiAspm, 1);
       EXPECT_EQ(p.dmi.DmiExtSync, 1);
       EXPECT_EQ(p.dmi.DmiIot, 0);
       EXPECT_EQ(p.dmi.DmiOption, 0x44);
       EXPECT_EQ(p.pm.WakeConfig.WolEnableOverride, 1);
       EXPECT_EQ(p.pm.PchDeepSxPol, 3u);
       EXPECT_EQ(p.pm.SlpLanLowDc, 1);
       EXPECT_EQ(p.dev.Sata, 1);
       EXPECT_EQ(p.dev.Crid, 1);
     }},
    {"LanOffWithoutFlashDescriptor", WithSetup({{SETUP_LAN_ENABLE, 1}}),
     [](const Policy& p, int) { EXPECT_EQ(p.dev.Lan, 0); }},
    {"LanFromSetupWithGbeRegion",
     [] {
       // The lambda is called on the spot, because WithSetup has no parameter for the flash. LAN
       // is on only if Setup asks for it and the flash has a GbE region; the neighbouring cases
       // take away the part or just the region.
       Inputs in = WithSetup({{SETUP_LAN_ENABLE, 1}});
       in.flash = Flash::kWithGbe;
       return in;
     }(),
     [](const Policy& p, int) { EXPECT_EQ(p.dev.Lan, 1); }},
    {"LanOffWithoutGbeRegion",
     [] {
       Inputs in = WithSetup({{SETUP_LAN_ENABLE, 1}});
       in.flash = Flash::kWithoutGbe;
       return in;
     }(),
     [](const Policy& p, int) { EXPECT_EQ(p.dev.Lan, 0); }},
    // A second-series PCH: 8 USB 2.0, 4 USB 3.0, 4 SATA and 6 root ports.
    {"SecondSeriesPch",
     [] {
       // The inputs ask for more than this PCH offers: 14 USB 2.0 ports, 6 USB 3.0, 6 SATA and 8
       // root ports. That makes visible which fields stop at the real port count and which are
       // filled for the full array.
       Inputs in = WithSwitches(0x3F, 0x3FFF, 0x55555555,
                                Join({{{SETUP_USB_PER_PORT_CONTROL, 1}}, Repeat(SETUP_USB30_PORT_ENABLE, 6, 1),
                                      Repeat(SETUP_SATA_HOT_PLUG, 6, 1), Repeat(SETUP_PCIE_HOT_PLUG, 8, 1),
                                      Repeat(SETUP_PCIE_FATAL_REPORT, 8, 1), Repeat(SETUP_PCIE_ROOT_PORT_OPTION, 8, 7)}));
       in.lpcId = kSecondSeriesLpcId;
       // Board 1 takes set A, which makes kSetALength the table for the eight ports that exist.
       in.info = Info(1);
       return in;
     }(),
     [](const Policy& p, int) {
       for (int i = 0; i < 14; ++i) {
         SCOPED_TRACE("USB 2.0 port " + std::to_string(i));
         EXPECT_EQ(p.usb.PortSettings[i].Enable, 1) << "the switch bits of all 14 ports";
         EXPECT_EQ(p.usb.PortSettings[i].Usb20PortLength, i < 8 ? kSetALength[i] : 0);
         EXPECT_EQ(p.usb.PortSettings[i].Usb20PortParam1, i < 8 ? 4 : 0);
         EXPECT_EQ(p.usb.Usb20OverCurrentPins[i], 8u) << "all 14 over-current values";
       }
       for (int i = 0; i < 6; ++i) {
         // The USB 3.0 enables end at the real count of four, whereas the SATA enables come
         // straight from the switch bits and cover six. Hot plug and tuning of the SATA ports end
         // at four again.
         EXPECT_EQ(p.usb.Port30Settings[i].Enable, i < 4 ? 1 : 0) << "USB 3.0 port " << i;
         EXPECT_EQ(p.sata.PortSettings[i].Enable, 1) << "SATA port " << i;
         EXPECT_EQ(p.sata.PortSettings[i].HotPlug, i < 4 ? 1 : 0) << "SATA port " << i;
         EXPECT_EQ(p.sata.PortSettings[i].PortTuningWord, i < 4 ? 0x0271 : 0) << "SATA port " << i;
       }
       for (int i = 0; i < 8; ++i) {
         SCOPED_TRACE("root port " + std::to_string(i));
         const auto& rp = p.pcie.RootPort[i];
         // Enable, hot plug and fatal error reporting are set for eight entries. Slot data, the
         // port option and LTR are filled only for the six ports that exist, and the last two
         // entries stay 0.
         EXPECT_EQ(rp.Enable, 1);
         EXPECT_EQ(rp.HotPlug, 1);
         EXPECT_EQ(rp.FatalErrorReport, 1);
         EXPECT_EQ(rp.SlotImplemented, i < 6 ? 1 : 0);
         EXPECT_EQ(rp.RootPortOption, i < 6 ? 7u : 0u);
         EXPECT_EQ(rp.FunctionNumber, i < 6 ? i : 0);
         EXPECT_EQ(p.pwr.PchPwrOptPcie[i].LtrEnable, i < 6 ? 1 : 0);
       }
     }},
};

class PchPolicyFields : public ::testing::TestWithParam<std::tuple<int, FieldCase>> {};

TEST_P(PchPolicyFields, FollowSetupSwitchesAndBoard) {
  const auto& [variant, c] = GetParam();
  const BootResult run = Boot(variant, c.in);
  // The status is streamed only if the expectation fails, and in that case the optional holds a
  // value.
  EXPECT_FALSE(run.failed.has_value()) << *run.failed;
  ASSERT_TRUE(run.policy.has_value()) << run.output;
  c.check(*run.policy, variant);
}

INSTANTIATE_TEST_SUITE_P(Table, PchPolicyFields, ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(kFieldCases)),
                         [](const auto& info) {
                           // The variant in the name keeps the two runs of a row apart and allows
                           // filtering by variant.
                           return "Variant" + std::to_string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------- missing inputs

struct MissingCase {
  const char* name;
  BootOptions options;
  const char* message;
};

// Each row withholds exactly one input, so the expected message also proves which check stopped
// the driver.
const MissingCase kMissingCases[] = {
    {"NoSetupRecord", {.withSetupRecord = false}, "PCH policy: Setup not found, no policy installed\n"},
    {"NoHardwareSwitchHob", {.withSwitches = false}, "PCH policy: hardware switch HOB not found, no policy installed\n"},
    {"NoPlatformInfoHob", {.withInfo = false}, "PCH policy: platform info HOB not found, no policy installed\n"},
};

class PchPolicyMissingInput : public ::testing::TestWithParam<std::tuple<int, MissingCase>> {};

// A policy built from nothing would have the BIOS lock and the GPIO
// lock-down off: none is installed and the entry says why.
TEST_P(PchPolicyMissingInput, InstallsNothingAndReturnsNotFound) {
  const auto& [variant, c] = GetParam();
  BootOptions options = c.options;
  // The NVS driver goes first so that byte 192 exists and can be checked. With the USB mode at 3,
  // a driver that went on regardless would store 3 there.
  options.nvs = Nvs::kBefore;
  const BootResult run = Boot(variant, WithSetup({{SETUP_USB_MODE, 3}}), options);
  // The driver must have been started, otherwise the absence of a policy would prove nothing about
  // its own checks.
  EXPECT_TRUE(run.dispatched);
  EXPECT_FALSE(run.policy.has_value());
  ASSERT_TRUE(run.failed.has_value());
  EXPECT_EQ(*run.failed, EFI_NOT_FOUND);
  EXPECT_DEBUG_TRACE(run.output, c.message);
  EXPECT_EQ(run.output.find("Install PCH Policy Protocol"), std::string::npos);
  EXPECT_EQ(run.output.find("PCHPolicyUpdateACPI"), std::string::npos);
  // An empty optional does not equal 0, so this also requires the NVS protocol to be present.
  EXPECT_EQ(run.gnvs192, 0) << "no mode reaches the NVS area";
}

INSTANTIATE_TEST_SUITE_P(Table, PchPolicyMissingInput,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(kMissingCases)),
                         [](const auto& info) {
                           return "Variant" + std::to_string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------- global NVS

struct NvsCase {
  const char* name;
  Nvs nvs;
  uint8_t usbMode;
  uint8_t expected;
};

// Manual mode 4 is stored as 0, in line with the Mode field of the policy. In the rows with kAfter
// the NVS area does not exist yet at the driver's entry, so the byte has to be written once the
// protocol appears.
const NvsCase kNvsCases[] = {
    {"InstalledBeforeMode3", Nvs::kBefore, 3, 3},  {"InstalledAfterMode3", Nvs::kAfter, 3, 3},
    {"InstalledBeforeMode2", Nvs::kBefore, 2, 2},  {"InstalledAfterMode1", Nvs::kAfter, 1, 1},
    {"InstalledBeforeManualIs0", Nvs::kBefore, 4, 0},
};

class PchPolicyGlobalNvs : public ::testing::TestWithParam<std::tuple<int, NvsCase>> {};

// The xHCI mode reaches byte 192 whichever driver loads first.
TEST_P(PchPolicyGlobalNvs, XhciModeReachesByte192) {
  const auto& [variant, c] = GetParam();
  const BootResult run = Boot(variant, WithSetup({{SETUP_USB_MODE, c.usbMode}}), {.nvs = c.nvs});
  ASSERT_TRUE(run.policy.has_value());
  // Has to hold before the value is used; it would be empty if the NVS driver had failed to
  // install its protocol.
  ASSERT_TRUE(run.gnvs192.has_value());
  EXPECT_EQ(*run.gnvs192, c.expected);
  EXPECT_DEBUG_TRACE(run.output, "PCHPolicyUpdateACPI Entry\n");
  if (!kReleaseFirmware) {
    const size_t entry = run.output.find("PCHPolicyUpdateACPI Entry\n");
    ASSERT_NE(entry, std::string::npos);
    // The search starts at the entry message, so an exit message counts only if it comes after it.
    EXPECT_NE(run.output.find("PCHPolicyUpdateACPI Exit\n", entry), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PchPolicyGlobalNvs, ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(kNvsCases)),
                         [](const auto& info) {
                           return "Variant" + std::to_string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------- the dump

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search moves on by one character each time. The texts counted here begin with a space and
  // a bar and cannot overlap themselves.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Hex(const void* p) {
  char text[32];
  // Prints lower-case digits with neither prefix nor leading zeros; the callers add "0x" where the
  // dump has it. A null pointer gives "0".
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// A field line: the name padded so that the colon stands at column 50.
std::string Line(int depth, const std::string& name, const std::string& value) {
  // Depth 2 with the name "Lan" starts as " |  |-Lan" and is filled with spaces up to 50
  // characters before the colon. resize would also cut a longer text, so name and indentation must
  // fit into 50.
  std::string line = " ";
  for (int i = 1; i < depth; ++i) line += "|  ";
  line += "|-" + name;
  line.resize(50, ' ');
  return line + ": " + value + "\n";
}

struct DumpCase {
  const char* name;
  uint16_t lpcId;
  // The numbers of ports the dump must list. They depend on the PCH series alone and not on the
  // size of the arrays in the policy.
  size_t usb2, usb3, sata, rootPorts;
};

const DumpCase kDumpCases[] = {
    {"FirstSeries", 0, 14, 6, 6, 8},
    {"SecondSeries", kSecondSeriesLpcId, 8, 4, 4, 6},
};

class PchPolicyDump : public ::testing::TestWithParam<std::tuple<int, DumpCase>> {};

TEST_P(PchPolicyDump, PrintsEverySectionWithItsAddressAndThePortsThePchHas) {
  SKIP_WITHOUT_DEBUG_OUTPUT();
  const auto& [variant, c] = GetParam();
  // HD audio is enabled in Setup, so its verb tables are built, yet the DeviceEnabling field stays
  // 0. This is what the check for the missing AzaliaConfig section relies on.
  Inputs in = WithSetup({{SETUP_GPIO_LOCKDOWN, 1}, {SETUP_AZALIA_ENABLE, 1}});
  in.lpcId = c.lpcId;
  const BootResult run = Boot(variant, in, {.nvs = Nvs::kBefore});
  ASSERT_TRUE(run.policy.has_value());
  const Policy& p = *run.policy;
  const std::string& out = run.output;

  // Order: entry, installation, dump, global NVS.
  const size_t entry = out.find("\nPCH Policy Entry\n");
  const size_t install = out.find("Install PCH Policy Protocol\n");
  // The header must show the address of the policy found through the protocol, so the dump
  // describes the installed record and not a working copy.
  const size_t dump = out.find("\nPCHPlatformPolicy ( Address : 0x" + Hex(p.address) + " )\n");
  const size_t acpi = out.find("PCHPolicyUpdateACPI Entry\n");
  ASSERT_NE(entry, std::string::npos) << out;
  ASSERT_NE(install, std::string::npos);
  ASSERT_NE(dump, std::string::npos) << out;
  ASSERT_NE(acpi, std::string::npos);
  EXPECT_LT(entry, install);
  EXPECT_LT(install, dump);
  EXPECT_LT(dump, acpi);

  // Everything outside the dump is cut off, so the counts below are not disturbed by other
  // messages.
  const std::string text = out.substr(dump, acpi - dump);
  EXPECT_NE(text.find(Line(1, "Revision", "4")), std::string::npos) << text;
  // Section headers with their own addresses, in the record's order.
  const std::pair<const char*, const void*> sections[] = {
      {"DeviceEnabling", p.top.DeviceEnabling}, {"UsbConfig", p.top.UsbConfig},
      {"PciExpressConfig", p.top.PciExpressConfig}, {"SataConfig", p.top.SataConfig},
      {"SmbusConfig", p.top.SmbusConfig}, {"MiscPmConfig", p.top.MiscPmConfig},
      {"IoApicConfig", p.top.IoApicConfig}, {"DefaultSvidSid", p.top.DefaultSvidSid},
      {"LockDownConfig", p.top.LockDownConfig}, {"ThermalConfig", p.top.ThermalConfig},
      {"HpetConfig", p.top.HpetConfig}, {"SerialIrqConfig", p.top.SerialIrqConfig},
      {"DmiConfig", p.top.DmiConfig}, {"PwrOptConfig", p.top.PwrOptConfig},
      {"MiscConfig", p.top.MiscConfig}, {"AudioDspConfig", p.top.AudioDspConfig},
      {"SerialIoConfig", p.top.SerialIoConfig},
  };
  // Each header must stand after the one before it, which checks the order as well as the
  // presence. The address in it ties the header to its own section.
  size_t last = 0;
  for (const auto& [name, address] : sections) {
    const size_t at = text.find(std::string(" |-") + name + " ( Address : 0x" + Hex(address) + " )\n");
    ASSERT_NE(at, std::string::npos) << name << "\n" << text;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  // HD audio is left out while its device setting is 0 (tables or not).
  EXPECT_EQ(text.find("AzaliaConfig"), std::string::npos);
  // Field lines: name, padding to the column, colon, hex value.
  EXPECT_NE(text.find(" |  |-Lan                                         : 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find(Line(2, "GpioLockDown", "1")), std::string::npos);
  EXPECT_NE(text.find(Line(2, "SubSystemVendorId", "8086")), std::string::npos);
  // Values are printed in hexadecimal without a prefix: the hot level of 115 appears as 73.
  EXPECT_NE(text.find(Line(2, "PchHotLevel", "73")), std::string::npos);
  EXPECT_NE(text.find(Line(3, "TTLevelsBase", "8273")), std::string::npos);
  EXPECT_EQ(text.find("PchPlatformOption"), std::string::npos);
  EXPECT_EQ(text.find("Reserved"), std::string::npos) << "reserved bits carry no printed name";
  // Pointers print as pointers.
  EXPECT_NE(text.find(Line(2, "RsvdSmbusAddressTable", Hex(p.smbusTable))), std::string::npos);
  EXPECT_NE(text.find(Line(2, "DevAspmOverride", "0")), std::string::npos);
  EXPECT_NE(text.find(Line(2, "DevLtrOverride", "0")), std::string::npos);
  // Entries: the ports the PCH has, the first eight HPET entries.
  EXPECT_EQ(Count(text, " |  |-PortSettings["), c.usb2 + c.sata);
  // USB and SATA entries share this name, hence the sum above: 20 on the first series and 12 on
  // the second. Taking the address of the element only computes a location; nothing is read from
  // the finished boot.
  EXPECT_NE(text.find(" |  |-PortSettings[ 0] ( Address : 0x" + Hex(&p.top.UsbConfig->PortSettings[0]) + " )\n"),
            std::string::npos);
  EXPECT_EQ(Count(text, " |  |-Port30Settings["), c.usb3);
  EXPECT_EQ(Count(text, " |  |-Usb20Setting["), 2u);
  EXPECT_EQ(Count(text, " |  |-Usb20PortLength["), c.usb2);
  EXPECT_EQ(Count(text, " |  |-Usb20OverCurrentPins["), c.usb2);
  EXPECT_EQ(Count(text, " |  |-Usb30OverCurrentPins["), c.usb3);
  // Nested one level deeper than the other USB lists, so the searched prefix has one more bar.
  EXPECT_EQ(Count(text, " |  |  |-ManualModeUsb20PerPinRoute["), c.usb2);
  EXPECT_EQ(Count(text, " |  |-RootPort["), c.rootPorts);
  // The index is right-aligned to two characters and the gap before the address is part of the
  // format, so the spaces in this text matter.
  EXPECT_NE(text.find(" |  |-RootPort[ 1]   ( Address : 0x" + Hex(&p.top.PciExpressConfig->RootPort[1]) + " )\n"),
            std::string::npos);
  EXPECT_EQ(Count(text, " |  |-PchPwrOptPcie["), c.rootPorts);
  // Eight entries are printed for both series, since the HPET list has nothing to do with the port
  // counts.
  EXPECT_EQ(Count(text, " |  |-Hpet["), 8u);
  EXPECT_NE(text.find(" |  |-Hpet[ 7]         ( Address : 0x" + Hex(&p.top.HpetConfig->Hpet[7]) + " )\n"),
            std::string::npos);
  // Board 5 takes set B: port 0 is 120 long.
  EXPECT_NE(text.find(Line(2, "Usb20PortLength[ 0]", "78")), std::string::npos);
  EXPECT_NE(text.find(Line(3, "Enable", "1")), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, PchPolicyDump, ::testing::Combine(::testing::Values(1, 2), ::testing::ValuesIn(kDumpCases)),
                         [](const auto& info) {
                           return "Variant" + std::to_string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

}  // namespace
