/** @file
  The DXE PCH policy: fills PCH_PLATFORM_POLICY_PROTOCOL once at load from
  the live "Setup" record, the port switches and the platform description
  handed over by PEI, and the PCH queries; installs it, prints it, and has
  the xHCI mode reach byte 192 of the ACPI global NVS area.

  Every record is a static object, zero at load; the builder only sets what
  it names, so everything else stays 0. Without "Setup" or either PEI
  record the driver installs no policy: one built from nothing would turn
  the BIOS lock and the GPIO lock-down off.
**/
#include <PiDxe.h>
#include <Guid/PlatformHardwareSwitch.h>
#include <Guid/PlatformInfoHob.h>
#include <Guid/SetupVariable.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/PchPlatformLib.h>
#include <Library/PciLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/GlobalNvsArea.h>
#include <Protocol/PlatformType.h>

#include "PchPlatformPolicyDxe.h"

namespace {

//
// The policy and its sub-records.
//
PCH_PLATFORM_POLICY_PROTOCOL  mPchPolicy;
PCH_DEVICE_ENABLING           mDeviceEnabling;
PCH_USB_CONFIG                mUsbConfig;
PCH_PCI_EXPRESS_CONFIG        mPciExpressConfig;
PCH_SATA_CONFIG               mSataConfig;
PCH_AZALIA_CONFIG             mAzaliaConfig;
PCH_SMBUS_CONFIG              mSmbusConfig;
PCH_MISC_PM_CONFIG            mMiscPmConfig;
PCH_IO_APIC_CONFIG            mIoApicConfig;
PCH_DEFAULT_SVID_SID          mDefaultSvidSid;
PCH_LOCK_DOWN_CONFIG          mLockDownConfig;
PCH_THERMAL_CONFIG            mThermalConfig;
PCH_LPC_HPET_CONFIG           mHpetConfig;
PCH_LPC_SIRQ_CONFIG           mSerialIrqConfig;
PCH_DMI_CONFIG                mDmiConfig;
PCH_PWR_OPT_CONFIG            mPwrOptConfig;
PCH_MISC_CONFIG               mMiscConfig;
PCH_AUDIO_DSP_CONFIG          mAudioDspConfig;
PCH_SERIAL_IO_CONFIG          mSerialIoConfig;
UINT8                         mReservedConfig[32];

// The policy hands out a pointer to this array, so it has to stay a static object. BuildPolicy
// derives the entry count with ARRAY_SIZE, so adding an address here needs no second edit as long
// as the count fits a UINT8.
UINT8  mSmbusReservedAddresses[] = { 0xA0, 0xA2, 0xA4, 0xA6 };

//
// The two per-port board sets: set B on boards 3 to 6, set A elsewhere.
//
typedef struct {
  // Every array here is indexed by the zero-based port number. BuildUsb copies Length and Param
  // only for the USB 2.0 ports the PCH reports, but copies both over-current arrays in full.
  UINT16  Length[PCH_USB_MAX_PHYSICAL_PORTS];
  UINT8   Param[PCH_USB_MAX_PHYSICAL_PORTS][3];
  UINT32  Usb20OverCurrent[PCH_USB_MAX_PHYSICAL_PORTS];
  UINT32  Usb30OverCurrent[PCH_XHCI_MAX_USB3_PORTS];
} USB_BOARD_SET;

// Apart from the lengths and the over-current values, the sets differ in one place only: the
// second parameter of port index 1 is 4 here and 2 in set B.
const USB_BOARD_SET  mUsbBoardSetA = {
  { 568, 345, 568, 568, 568, 568, 568, 568, 568, 568, 568, 568, 568, 257 },
  { { 4, 2, 0 }, { 4, 4, 0 }, { 4, 2, 0 }, { 4, 2, 0 }, { 4, 4, 0 }, { 4, 2, 0 }, { 4, 3, 0 },
    { 4, 3, 0 }, { 4, 2, 0 }, { 4, 2, 0 }, { 4, 3, 0 }, { 4, 2, 0 }, { 4, 3, 0 }, { 4, 3, 0 } },
  { 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8 },
  { 8, 8, 8, 8, 8, 8 }
};

// Here the first four USB 2.0 ports share over-current value 0 and the first two USB 3.0 ports
// share value 1. The remaining ports carry 8, the value set A uses throughout.
const USB_BOARD_SET  mUsbBoardSetB = {
  { 120, 89, 87, 89, 117, 104, 118, 121, 100, 99, 276, 115, 277, 257 },
  { { 4, 2, 0 }, { 4, 2, 0 }, { 4, 2, 0 }, { 4, 2, 0 }, { 4, 4, 0 }, { 4, 2, 0 }, { 4, 3, 0 },
    { 4, 3, 0 }, { 4, 2, 0 }, { 4, 2, 0 }, { 4, 3, 0 }, { 4, 2, 0 }, { 4, 3, 0 }, { 4, 3, 0 } },
  { 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8 },
  { 1, 1, 8, 8, 8, 8 }
};

/// The inputs of one build.
typedef struct {
  // Borrowed pointer to the raw Setup bytes, indexed with the SETUP_ offsets. It is read during
  // the build only; nothing in the finished policy points back into it.
  CONST UINT8                     *Setup;
  // One bit per port in SwitchGroup0 (SATA) and SwitchGroup2 (USB), but one bit in every two in
  // SwitchGroup4 (PCI Express root ports).
  CONST PLATFORM_HARDWARE_SWITCH  *Switches;
  CONST PLATFORM_INFO_HOB         *Info;
  // The entry point has already clamped these counts to the array sizes. The builders and the dump
  // use them as loop bounds with no further check, so an unclamped value would run past the
  // arrays.
  PCH_POLICY_PORT_COUNTS          Counts;
} POLICY_INPUTS;

/// Bit 0 of a Setup byte (one-bit fields).
UINT8
SetupBit (
  IN CONST POLICY_INPUTS  *In,
  IN UINTN                Offset
  )
{
  // Only bit 0 survives: a byte of 3 yields 1 and a byte of 2 yields 0. Options with more than two
  // values are therefore read from In->Setup directly instead of through this helper.
  return (UINT8)(In->Setup[Offset] & 1);
}

// GlobalSmi and BiosInterface are set whatever the user chose, while the other locks follow bit 0
// of their Setup bytes. PchPolicyDump prints the whole record, so the choices that took effect can
// be read from the log.
VOID
BuildLockDown (
  IN CONST POLICY_INPUTS  *In
  )
{
  mLockDownConfig.GlobalSmi                = 1;
  mLockDownConfig.BiosInterface            = 1;
  mLockDownConfig.GpioLockDown             = SetupBit (In, SETUP_GPIO_LOCKDOWN);
  mLockDownConfig.RtcLock                  = SetupBit (In, SETUP_RTC_LOCK);
  mLockDownConfig.LockDownOption           = SetupBit (In, SETUP_PCH_LOCKDOWN_OPTION);
  mLockDownConfig.BiosLock                 = SetupBit (In, SETUP_BIOS_LOCK);
  mLockDownConfig.PchBiosLockIoTrapAddress = 0;
}

VOID
BuildDeviceEnabling (
  IN CONST POLICY_INPUTS  *In
  )
{
  UINT64  Rcba;

  // The register holds the base address together with its enable flag, so the flag is masked off
  // to leave a plain base: 0xFED1C001 becomes 0xFED1C000. The mask is 32 bits wide, and the result
  // is zero-extended into the 64-bit variable.
  Rcba = PciRead32 (PCI_LIB_ADDRESS (PCH_LPC_BUS, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, R_PCH_LPC_RCBA)) & ~(UINT32)B_PCH_LPC_RCBA_EN;
  // The Setup choice counts only when the query reports a valid GbE region; otherwise the LAN
  // stays 0 even if the user enabled it.
  mDeviceEnabling.Lan      = QueryPchGbeRegionValid (Rcba) ? SetupBit (In, SETUP_LAN_ENABLE) : 0;
  // PchPolicyDump tests this field before it prints the Azalia section, so with 0 that section is
  // absent from the log.
  mDeviceEnabling.Azalia   = 0;
  mDeviceEnabling.Sata     = SetupBit (In, SETUP_SATA_ENABLE);
  mDeviceEnabling.Smbus    = 1;
  mDeviceEnabling.Display  = 1;
  mDeviceEnabling.Crid     = SetupBit (In, SETUP_PCH_CRID);
  mDeviceEnabling.AudioDsp = 0;
}

// The Setup USB mode drives several fields at once. Modes 0 to 3 are stored as the xHCI mode and
// mode 4 selects manual mode instead; the same value may also override the two EHCI enables and
// choose the pre-boot support. Per-port data then comes from the switches, from Setup and from the
// board set.
VOID
BuildUsb (
  IN CONST POLICY_INPUTS  *In
  )
{
  CONST UINT8          *Setup;
  CONST USB_BOARD_SET  *Set;
  UINT8                Mode;
  UINT8                CpuModel;
  UINTN                Index;

  Setup = In->Setup;
  Mode  = Setup[SETUP_USB_MODE];

  mUsbConfig.UsbPerPortCtl   = SetupBit (In, SETUP_USB_PER_PORT_CONTROL);
  mUsbConfig.Ehci1Usbr       = 0;
  mUsbConfig.Ehci2Usbr       = 0;
  mUsbConfig.UsbPrecondition = Setup[SETUP_USB_PRECONDITION];

  mUsbConfig.Usb20Settings[0].Enable = SetupBit (In, SETUP_USB_EHCI1_ENABLE);
  mUsbConfig.Usb20Settings[1].Enable = SetupBit (In, SETUP_USB_EHCI2_ENABLE);
  // These overrides must follow the two assignments above, since they replace the Setup bits: mode
  // 4 forces both EHCI controllers on and mode 1 forces both off. Any other mode keeps what Setup
  // asked for.
  if (Mode == 4) {
    mUsbConfig.Usb20Settings[0].Enable = 1;
    mUsbConfig.Usb20Settings[1].Enable = 1;
  } else if (Mode == 1) {
    mUsbConfig.Usb20Settings[0].Enable = 0;
    mUsbConfig.Usb20Settings[1].Enable = 0;
  }

  //
  // Per-port enables only under per-port control; otherwise every port
  // stays off whatever the switches say.
  //
  if (Setup[SETUP_USB_PER_PORT_CONTROL] != 0) {
    for (Index = 0; Index < PCH_USB_MAX_PHYSICAL_PORTS; Index++) {
      // Bit n belongs to port n, so a switch value of 0x5 enables ports 0 and 2. The loop covers
      // the whole array, including entries beyond the number of ports the PCH reports.
      mUsbConfig.PortSettings[Index].Enable = (UINT8)((In->Switches->SwitchGroup2 >> Index) & 1);
    }
    // The USB 3.0 enables come from consecutive Setup bytes, one per port, not from the hardware
    // switches. Entries past the reported port count keep their 0.
    for (Index = 0; Index < In->Counts.Usb3; Index++) {
      mUsbConfig.Port30Settings[Index].Enable = SetupBit (In, SETUP_USB30_PORT_ENABLE + Index);
    }
  }

  mUsbConfig.Usb30Settings.Usb30Option2 = (Setup[SETUP_USB30_OPTION2] == 1) ? 1 : 0;
  // Mode 4 does not fit the two-bit value stored below, so it is expressed through ManualMode and
  // the Mode field keeps its load-time 0. The ACPI callback copies Mode, hence it stores 0 in
  // global NVS for this setting.
  if (Mode == 4) {
    mUsbConfig.Usb30Settings.ManualMode = 1;
  } else {
    mUsbConfig.Usb30Settings.Mode = (UINT8)(Mode & 3);
  }
  mUsbConfig.Usb30Settings.Usb30Option1 = SetupBit (In, SETUP_USB30_OPTION1);
  CpuModel = In->Info->CpuModel;
  // The option needs both the Setup choice and a matching processor. Model 0x3F qualifies at any
  // stepping, model 0x56 only below stepping 2: stepping 1 sets the field and stepping 2 leaves it
  // at 0.
  if (Setup[SETUP_USB_STREAMS_OPTION] == 1 &&
      (CpuModel == 0x3F || (CpuModel == 0x56 && In->Info->CpuStepping < 2)))
  {
    mUsbConfig.Usb30Settings.Usb30Option3 = 1;
  }
  // Modes 1 and 3 turn pre-boot support on, modes 0 and 2 turn it off. Mode 4 matches neither
  // branch, so the field keeps the 0 it had at load.
  if (Mode == 1 || Mode == 3) {
    mUsbConfig.Usb30Settings.PreBootSupport = 1;
  } else if (Mode == 0 || Mode == 2) {
    mUsbConfig.Usb30Settings.PreBootSupport = 0;
  }

  Set = (In->Info->BoardId >= 3 && In->Info->BoardId <= 6) ? &mUsbBoardSetB : &mUsbBoardSetA;
  for (Index = 0; Index < PCH_USB_MAX_PHYSICAL_PORTS; Index++) {
    mUsbConfig.Usb20OverCurrentPins[Index] = Set->Usb20OverCurrent[Index];
  }
  for (Index = 0; Index < PCH_XHCI_MAX_USB3_PORTS; Index++) {
    mUsbConfig.Usb30OverCurrentPins[Index] = Set->Usb30OverCurrent[Index];
  }
  // Unlike the over-current values, lengths and parameters are written only for ports the PCH has.
  // Entries from Counts.Usb2 upwards keep a length of 0.
  for (Index = 0; Index < In->Counts.Usb2; Index++) {
    mUsbConfig.PortSettings[Index].Usb20PortLength = Set->Length[Index];
    mUsbConfig.PortSettings[Index].Usb20PortParam1 = Set->Param[Index][0];
    mUsbConfig.PortSettings[Index].Usb20PortParam2 = Set->Param[Index][1];
    mUsbConfig.PortSettings[Index].Usb20PortParam3 = Set->Param[Index][2];
  }
}

// This works in two passes. The first settles the enables, because every later port depends on
// root port 0; the second fills the remaining settings of each port.
VOID
BuildPciExpress (
  IN CONST POLICY_INPUTS  *In
  )
{
  PCH_PCI_EXPRESS_ROOT_PORT_CONFIG  *Port;
  UINT32                            Switches;
  UINTN                             Index;

  Switches = In->Switches->SwitchGroup4;
  mPciExpressConfig.TempRootPortBusNumMin = 2;
  mPciExpressConfig.TempRootPortBusNumMax = 2;

  //
  // A disabled first root port disables the others.
  //
  mPciExpressConfig.RootPort[0].Enable = (UINT8)(Switches & 1);
  // Each port owns every second bit: port 1 uses bit 2 and port 2 uses bit 4, so 0x15 enables
  // ports 0, 1 and 2, while 0x14 enables none because port 0 is off. The shift of twice the index
  // on a 32-bit value limits this layout to 16 ports.
  for (Index = 1; Index < PCH_PCIE_MAX_ROOT_PORTS; Index++) {
    if (mPciExpressConfig.RootPort[0].Enable != 0) {
      mPciExpressConfig.RootPort[Index].Enable = (UINT8)((Switches >> (2 * Index)) & 1);
    } else if (Index < In->Counts.RootPorts) {
      mPciExpressConfig.RootPort[Index].Enable = 0;
    }
  }

  for (Index = 0; Index < PCH_PCIE_MAX_ROOT_PORTS; Index++) {
    Port = &mPciExpressConfig.RootPort[Index];
    //
    // Settings every port takes from "Setup".
    //
    Port->HotPlug                       = SetupBit (In, SETUP_PCIE_HOT_PLUG + Index);
    Port->PmSci                         = SetupBit (In, SETUP_PCIE_PM_SCI + Index);
    Port->UnsupportedRequestReport      = SetupBit (In, SETUP_PCIE_UR_REPORT + Index);
    Port->FatalErrorReport              = SetupBit (In, SETUP_PCIE_FATAL_REPORT + Index);
    Port->NoFatalErrorReport            = SetupBit (In, SETUP_PCIE_NON_FATAL_REPORT + Index);
    Port->CorrectableErrorReport        = SetupBit (In, SETUP_PCIE_CORRECTABLE_REPORT + Index);
    Port->PmeInterrupt                  = 0;
    Port->SystemErrorOnFatalError       = SetupBit (In, SETUP_PCIE_SERR_FATAL + Index);
    Port->SystemErrorOnNonFatalError    = SetupBit (In, SETUP_PCIE_SERR_NON_FATAL + Index);
    Port->SystemErrorOnCorrectableError = SetupBit (In, SETUP_PCIE_SERR_CORRECTABLE + Index);
    // The timeout and ASPM settings keep their whole Setup byte, as they can take more values than
    // on and off.
    Port->CompletionTimeout             = In->Setup[SETUP_PCIE_COMPLETION_TIMEOUT + Index];
    Port->Aspm                          = In->Setup[SETUP_PCIE_ASPM + Index];
    // Entries beyond the fitted PCH's ports have received the Setup settings above but keep 0 in
    // everything below, such as SlotImplemented.
    if (Index >= In->Counts.RootPorts) {
      continue;
    }
    //
    // Settings of the ports the PCH has.
    //
    Port->Hide                   = 0;
    Port->SlotImplemented        = 1;
    Port->RootPortOption         = In->Setup[SETUP_PCIE_ROOT_PORT_OPTION + Index];
    Port->ExtSync                = 0;
    Port->AdvancedErrorReporting = 0;
    Port->TransmitterHalfSwing   = 0;
    Port->MsiEnable              = 0;
    // Function and slot numbers both equal the array index, which keeps them unique among the
    // ports: the third entry gets function 2 and slot 2.
    Port->FunctionNumber         = (UINT8)Index;
    Port->PhysicalSlotNumber     = (UINT16)Index;
  }

  // The zero count and the NULL pointer belong together. PchPolicyDump looks at the pointer, not
  // the count, before it reads an override entry, so a count of 0 alone would not stop it.
  mPciExpressConfig.NumOfDevAspmOverride = 0;
  mPciExpressConfig.DevAspmOverride      = NULL;
  mPciExpressConfig.PchPcieSbdePort      = 0;
  mPciExpressConfig.RootPortClockGating  = SetupBit (In, SETUP_ROOT_PORT_CLOCK_GATING);
  mPciExpressConfig.EnableSubDecode      = 0;
  mPciExpressConfig.PcieOption           = In->Setup[SETUP_PCIE_OPTION];
}

// The enable, interlock and external fields are written for the full array. Everything from
// HotPlug to the tuning values is written only for ports the PCH reports.
VOID
BuildSata (
  IN CONST POLICY_INPUTS  *In
  )
{
  PCH_SATA_PORT_SETTINGS  *Port;
  UINTN                   Index;

  for (Index = 0; Index < PCH_AHCI_MAX_PORTS; Index++) {
    Port              = &mSataConfig.PortSettings[Index];
    // Bit n enables port n: a switch value of 0x5 enables ports 0 and 2.
    Port->Enable      = (UINT8)((In->Switches->SwitchGroup0 >> Index) & 1);
    Port->InterlockSw = 0;
    Port->External    = 0;
    if (Index >= In->Counts.Sata) {
      continue;
    }
    Port->HotPlug         = SetupBit (In, SETUP_SATA_HOT_PLUG + Index);
    Port->SpinUp          = SetupBit (In, SETUP_SATA_SPIN_UP + Index);
    Port->SolidStateDrive = SetupBit (In, SETUP_SATA_SSD + Index);
    Port->PortExtBits     = 0;
    Port->PortTuningBits  = 0xF;
    // Only selected bits are forced: the AND clears bits 1, 2, 3, 7 and 8, and the OR sets bits 0,
    // 4, 5, 6 and 9. Bits 10 to 15 keep their earlier value. From the load-time 0 the result is
    // 0x0271; from 0xFFFF it would be 0xFE71.
    Port->PortTuningWord  = (UINT16)((Port->PortTuningWord & 0xFE71) | 0x0271);
  }

  mSataConfig.RaidAlternateId = SetupBit (In, SETUP_SATA_RAID_ALTERNATE_ID);
  mSataConfig.Raid0           = SetupBit (In, SETUP_SATA_RAID0);
  mSataConfig.Raid1           = SetupBit (In, SETUP_SATA_RAID1);
  mSataConfig.Raid10          = SetupBit (In, SETUP_SATA_RAID10);
  mSataConfig.Raid5           = SetupBit (In, SETUP_SATA_RAID5);
  mSataConfig.Irrt            = SetupBit (In, SETUP_SATA_IRRT);
  mSataConfig.OromUiBanner    = SetupBit (In, SETUP_SATA_OROM_UI_BANNER);
  mSataConfig.HddUnlock       = SetupBit (In, SETUP_SATA_HDD_UNLOCK);
  mSataConfig.LedLocate       = SetupBit (In, SETUP_SATA_LED_LOCATE);
  mSataConfig.IrrtOnly        = SetupBit (In, SETUP_SATA_IRRT_ONLY);
  mSataConfig.SmartStorage    = SetupBit (In, SETUP_SATA_SMART_STORAGE);
  mSataConfig.SataOption1     = SetupBit (In, SETUP_SATA_OPTION1);
  mSataConfig.SalpSupport     = SetupBit (In, SETUP_SATA_SALP);
  mSataConfig.TestMode        = SetupBit (In, SETUP_SATA_TEST_MODE);
  mSataConfig.LegacyMode      = 0;
  // The delay keeps two bits and the speed below keeps four, so larger Setup values wrap instead
  // of being rejected: a delay byte of 6 is stored as 2.
  mSataConfig.OromUiDelay     = (UINT8)(In->Setup[SETUP_SATA_OROM_UI_DELAY] & 3);
  mSataConfig.SpeedSupport    = (UINT8)(In->Setup[SETUP_SATA_SPEED] & 0xF);
  mSataConfig.SataOption2     = 0;
}

VOID
BuildAzalia (
  IN CONST POLICY_INPUTS  *In
  )
{
  UINTN  Index;

  mAzaliaConfig.Pme            = SetupBit (In, SETUP_AZALIA_PME);
  mAzaliaConfig.DS             = SetupBit (In, SETUP_AZALIA_DS);
  mAzaliaConfig.DA             = 0;
  mAzaliaConfig.ResetWaitTimer = 300;
  // The table is published only when Setup enables Azalia. Each header must first be pointed at
  // its data block, because a reader follows VerbTableData from the table. Otherwise the count
  // stays 0 and the table pointer stays NULL.
  if (In->Setup[SETUP_AZALIA_ENABLE] != 0) {
    for (Index = 0; Index < AZALIA_VERB_TABLE_COUNT; Index++) {
      mAzaliaVerbTable[Index].VerbTableData = mAzaliaVerbData[Index];
    }
    mAzaliaConfig.AzaliaVerbTableNum = AZALIA_VERB_TABLE_COUNT;
    mAzaliaConfig.AzaliaVerbTable    = mAzaliaVerbTable;
    mAzaliaConfig.ResetWaitTimer     = 300;
  }
}

// This fills two records, the power management one and the I/O APIC one. Most values are fixed;
// Setup supplies only the wake-on-LAN override, the deep Sx policy and SlpLanLowDc.
VOID
BuildPowerManagement (
  IN CONST POLICY_INPUTS  *In
  )
{
  mMiscPmConfig.PowerResetStatusClear.MeWakeSts     = 1;
  mMiscPmConfig.PowerResetStatusClear.MeHrstColdSts = 1;
  mMiscPmConfig.PowerResetStatusClear.MeHrstWarmSts = 1;
  mMiscPmConfig.WakeConfig.PmeB0S5Dis               = 0;
  mMiscPmConfig.WakeConfig.WolEnableOverride        = SetupBit (In, SETUP_WOL_OVERRIDE);
  mMiscPmConfig.WakeConfig.Gp27WakeFromDeepSx       = 1;
  mMiscPmConfig.PchDeepSxPol                        = In->Setup[SETUP_PCH_DEEP_SX];
  mMiscPmConfig.PchSlpS3MinAssert                   = 2;
  mMiscPmConfig.PchSlpS4MinAssert                   = 4;
  mMiscPmConfig.PchSlpSusMinAssert                  = 3;
  mMiscPmConfig.PchSlpAMinAssert                    = 3;
  mMiscPmConfig.SlpStrchSusUp                       = 0;
  mMiscPmConfig.SlpLanLowDc                         = SetupBit (In, SETUP_SLP_LAN_LOW_DC);
  mMiscPmConfig.MiscPmOption                        = 4;

  // Bus 0xF0, device 0x1F and function 7 pack into the 16-bit PCI requester ID 0xF0FF (bus in the
  // high byte, then five device bits and three function bits).
  mIoApicConfig.BdfValid         = 1;
  mIoApicConfig.BusNumber        = 0xF0;
  mIoApicConfig.DeviceNumber     = 0x1F;
  mIoApicConfig.FunctionNumber   = 7;
  mIoApicConfig.IoApicEntry24_39 = 1;
}

VOID
BuildThermal (
  IN CONST POLICY_INPUTS  *In
  )
{
  PCH_THERMAL_THROTTLE_LEVELS  *Levels;
  UINT8                        Device;

  mThermalConfig.ThermalAlertEnable.TselLock  = 1;
  mThermalConfig.ThermalAlertEnable.TscLock   = 1;
  mThermalConfig.ThermalAlertEnable.TsmicLock = 1;
  mThermalConfig.ThermalAlertEnable.PhlcLock  = 1;

  Levels                     = &mThermalConfig.ThermalThrottling.TTLevels;
  Levels->TTLevelsBase       = 0x8273;
  // The three levels rise in steps of 3, and PchHotLevel below sits above them at 115. Keep this
  // order when changing any of them.
  Levels->T0Level            = 107;
  Levels->T1Level            = 110;
  Levels->T2Level            = 113;
  Levels->TTEnable           = 1;
  Levels->TTState13Enable    = 0;
  Levels->TTLock             = 1;
  Levels->SuggestedSetting   = 1;
  Levels->PchCrossThrottling = SetupBit (In, SETUP_PCH_CROSS_THROTTLING);
  // Any non-zero option byte turns the state on, while ThermalOption further down stores the byte
  // unchanged, so a value of 2 yields 1 here and 2 there.
  if (In->Setup[SETUP_THERMAL_OPTION] != 0) {
    Levels->TTState13Enable = 1;
  }
  mThermalConfig.ThermalThrottling.DmiHaAWC.SuggestedSetting = 1;
  mThermalConfig.ThermalThrottling.SataTT.SuggestedSetting   = 1;
  mThermalConfig.ThermalOption                               = In->Setup[SETUP_THERMAL_OPTION];
  Device                                                     = In->Setup[SETUP_THERMAL_DEVICE];
  // A Setup value of 2 is translated to 0; all other values pass through, so 0, 1 and 3 are stored
  // as they are.
  mThermalConfig.ThermalDeviceEnable                         = (Device == 2) ? 0 : Device;
  mThermalConfig.PchHotLevel                                 = 115;
}

VOID
BuildLpcAndDmi (
  IN CONST POLICY_INPUTS  *In
  )
{
  UINTN  Index;

  mDefaultSvidSid.SubSystemVendorId = 0x8086;
  mDefaultSvidSid.SubSystemId       = 0x7270;

  mHpetConfig.BdfValid = 1;
  // All HPET entries carry the same bus, device and function, which pack into requester ID 0xF078.
  for (Index = 0; Index < PCH_HPET_BDF_MAX; Index++) {
    mHpetConfig.Hpet[Index].BusNumber      = 0xF0;
    mHpetConfig.Hpet[Index].DeviceNumber   = 0x0F;
    mHpetConfig.Hpet[Index].FunctionNumber = 0;
  }

  mSerialIrqConfig.SirqEnable      = 1;
  // Any non-zero Setup byte selects mode 1, so a byte of 2 counts here, although SetupBit would
  // have read it as 0.
  mSerialIrqConfig.SirqMode        = (In->Setup[SETUP_SERIAL_IRQ_MODE] != 0) ? 1 : 0;
  mSerialIrqConfig.StartFramePulse = 0;

  mDmiConfig.DmiAspm    = SetupBit (In, SETUP_DMI_ASPM);
  mDmiConfig.DmiExtSync = SetupBit (In, SETUP_DMI_EXT_SYNC);
  mDmiConfig.DmiIot     = 0;
  mDmiConfig.DmiOption  = In->Setup[SETUP_DMI_OPTION];
}

// Besides the power options this also fills the misc, audio DSP and serial I/O records. The
// per-port entries stop at the reported root port count, the same bound the dump uses.
VOID
BuildPowerOptimisation (
  IN CONST POLICY_INPUTS  *In
  )
{
  UINTN  Index;

  mPwrOptConfig.PchPwrOptDmi        = 1;
  mPwrOptConfig.PchPwrOptGbe        = 1;
  mPwrOptConfig.MemCloseStateEn     = 1;
  mPwrOptConfig.InternalObffEn      = 1;
  mPwrOptConfig.ExternalObffEn      = 1;
  mPwrOptConfig.NumOfDevLtrOverride = 0;
  mPwrOptConfig.DevLtrOverride      = NULL;
  for (Index = 0; Index < In->Counts.RootPorts; Index++) {
    mPwrOptConfig.PchPwrOptPcie[Index].LtrEnable  = 1;
    mPwrOptConfig.PchPwrOptPcie[Index].ObffEnable = 0;
  }
  mPwrOptConfig.PwrOptOption = 0;

  mMiscConfig.FviSmbiosType                     = 0xDD;
  mAudioDspConfig.AudioDspD3PowerGating         = 0;
  mAudioDspConfig.AudioDspOption                = 0;
  mAudioDspConfig.AudioDspAcpiMode              = 0;
  mAudioDspConfig.AudioDspAcpiInterruptMode     = 1;
  mSerialIoConfig.SerialIoMode                  = 0;
  mSerialIoConfig.SerialIoInterruptMode         = 0;
  mSerialIoConfig.I2c0VoltageSelect             = 0;
  mSerialIoConfig.I2c1VoltageSelect             = 0;
}

/**
  Fills the top record and every sub-record from the inputs.
**/
VOID
BuildPolicy (
  IN CONST POLICY_INPUTS  *In
  )
{
  // The top record is linked to its sub-records before they are filled. That order is harmless
  // because nobody can see the policy until the entry point installs it, after this function
  // returns.
  mPchPolicy.Revision          = PCH_PLATFORM_POLICY_REVISION;
  mPchPolicy.BusNumber         = 0;
  mPchPolicy.DeviceEnabling    = &mDeviceEnabling;
  mPchPolicy.UsbConfig         = &mUsbConfig;
  mPchPolicy.PciExpressConfig  = &mPciExpressConfig;
  mPchPolicy.SataConfig        = &mSataConfig;
  mPchPolicy.AzaliaConfig      = &mAzaliaConfig;
  mPchPolicy.SmbusConfig       = &mSmbusConfig;
  mPchPolicy.MiscPmConfig      = &mMiscPmConfig;
  mPchPolicy.IoApicConfig      = &mIoApicConfig;
  mPchPolicy.DefaultSvidSid    = &mDefaultSvidSid;
  mPchPolicy.LockDownConfig    = &mLockDownConfig;
  mPchPolicy.ThermalConfig     = &mThermalConfig;
  mPchPolicy.HpetConfig        = &mHpetConfig;
  mPchPolicy.SerialIrqConfig   = &mSerialIrqConfig;
  mPchPolicy.DmiConfig         = &mDmiConfig;
  mPchPolicy.PwrOptConfig      = &mPwrOptConfig;
  mPchPolicy.MiscConfig        = &mMiscConfig;
  mPchPolicy.AudioDspConfig    = &mAudioDspConfig;
  mPchPolicy.SerialIoConfig    = &mSerialIoConfig;
  mPchPolicy.ReservedConfig    = mReservedConfig;
  mPchPolicy.PchPlatformOption = In->Setup[SETUP_PCH_PLATFORM_OPTION];

  BuildLockDown (In);
  BuildDeviceEnabling (In);
  BuildUsb (In);
  BuildPciExpress (In);
  BuildSata (In);
  BuildAzalia (In);
  mSmbusConfig.NumRsvdSmbusAddresses = (UINT8)ARRAY_SIZE (mSmbusReservedAddresses);
  mSmbusConfig.RsvdSmbusAddressTable = mSmbusReservedAddresses;
  BuildPowerManagement (In);
  BuildThermal (In);
  BuildLpcAndDmi (In);
  BuildPowerOptimisation (In);
}

/**
  The data of the first GUID HOB of a name whose data covers Size bytes
  (NULL when there is none or it is too short).
**/
CONST VOID *
FindHobData (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           Size
  )
{
  EFI_HOB_GUID_TYPE  *Hob;

  Hob = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob (Guid);
  // HobLength counts the header as well as the data. With the 24-byte GUID HOB header, a 16-byte
  // record needs at least 40. Only the first HOB with this GUID is examined; when that one is too
  // short, later ones are not tried.
  if (Hob == NULL || Hob->Header.HobLength < sizeof (EFI_HOB_GUID_TYPE) + Size) {
    return NULL;
  }
  // The payload starts directly after the header, so stepping over one EFI_HOB_GUID_TYPE reaches
  // it. The pointer refers to the HOB itself, not to a copy.
  return Hob + 1;
}

/**
  Stores the xHCI mode of the installed policy into byte 192 of the ACPI
  global NVS area; runs once (closes its own event).
**/
VOID
EFIAPI
PchPolicyUpdateAcpiCallback (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  EFI_STATUS                    Status;
  PCH_PLATFORM_POLICY_PROTOCOL  *Policy;
  GLOBAL_NVS_AREA_PROTOCOL      *GlobalNvs;

  (VOID)Context;
  // Closing the event also removes its protocol notification. It happens before the lookups, so an
  // early return below ends the attempt as well; there is no retry at a later installation.
  if (Event != NULL) {
    gBS->CloseEvent (Event);
  }
  // The policy is looked up in the protocol database instead of being taken from mPchPolicy, so
  // nothing is written to NVS unless a policy is really installed.
  Status = gBS->LocateProtocol (&gPchPlatformPolicyProtocolGuid, NULL, (VOID **)&Policy);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "PCH policy not found (%r): global NVS xHCI mode left\n", Status));
    return;
  }
  Status = gBS->LocateProtocol (&gGlobalNvsAreaProtocolGuid, NULL, (VOID **)&GlobalNvs);
  if (EFI_ERROR (Status) || GlobalNvs->Area == NULL) {
    DEBUG ((DEBUG_ERROR, "Global NVS area not found (%r)\n", Status));
    return;
  }
  ((UINT8 *)GlobalNvs->Area)[GLOBAL_NVS_XHCI_MODE_OFFSET] = (UINT8)Policy->UsbConfig->Usb30Settings.Mode;
}

/**
  Has the xHCI mode reach the ACPI global NVS area: at the installation of
  GLOBAL_NVS_AREA_PROTOCOL, or at once when it is installed already (so the
  value does not depend on the order in which the drivers load).
**/
VOID
PCHPolicyUpdateACPI (
  VOID
  )
{
  EFI_STATUS  Status;
  EFI_EVENT   Event;
  VOID        *Registration;
  VOID        *GlobalNvs;

  DEBUG ((DEBUG_INFO, "PCHPolicyUpdateACPI Entry\n"));
  Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PchPolicyUpdateAcpiCallback, NULL, &Event);
  ASSERT_EFI_ERROR (Status);
  if (!EFI_ERROR (Status)) {
    // Registering comes before the lookup so that an installation between the two steps is not
    // missed. A notification fires only for later installations, which is why a protocol that
    // already exists needs the direct call below.
    Status = gBS->RegisterProtocolNotify (&gGlobalNvsAreaProtocolGuid, Event, &Registration);
    ASSERT_EFI_ERROR (Status);
    if (!EFI_ERROR (Status) &&
        !EFI_ERROR (gBS->LocateProtocol (&gGlobalNvsAreaProtocolGuid, NULL, &GlobalNvs)))
    {
      PchPolicyUpdateAcpiCallback (Event, NULL);
    }
  }
  DEBUG ((DEBUG_INFO, "PCHPolicyUpdateACPI Exit\n"));
}

}  // namespace

/**
  Builds, installs and prints the PCH policy, then arranges the global NVS
  update. Returns the installation status; EFI_NOT_FOUND (nothing installed)
  without "Setup" or either PEI record.
**/
EFI_STATUS
EFIAPI
PchPlatformPolicyDxeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS              Status;
  VOID                    *PlatformType;
  SETUP_UTILITY_PROTOCOL  *SetupUtility;
  POLICY_INPUTS           In;
  EFI_HANDLE              Handle;

  (VOID)ImageHandle;
  (VOID)SystemTable;

  //
  // An unsupported LPC id is reported by the query; the build goes on.
  //
  QueryPchSeries ();
  DEBUG ((DEBUG_INFO, "\nPCH Policy Entry\n"));

  // This is only a presence check: nothing is read through PlatformType. On failure the lookup's
  // own status is returned.
  Status = gBS->LocateProtocol (&gPlatformTypeProtocolGuid, NULL, &PlatformType);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "PCH policy: platform type not found (%r), no policy installed\n", Status));
    return Status;
  }
  Status = gBS->LocateProtocol (&gSetupUtilityProtocolGuid, NULL, (VOID **)&SetupUtility);
  // A protocol whose SetupData is NULL counts as missing, because every builder reads through this
  // pointer without testing it.
  if (EFI_ERROR (Status) || SetupUtility->SetupData == NULL) {
    DEBUG ((DEBUG_ERROR, "PCH policy: Setup not found, no policy installed\n"));
    return EFI_NOT_FOUND;
  }
  In.Setup    = SetupUtility->SetupData;
  // FindHobData has checked that each HOB covers the full structure, so the builders can read any
  // field once both pointers are known to be non-NULL.
  In.Switches = (CONST PLATFORM_HARDWARE_SWITCH *)FindHobData (&gPlatformHardwareSwitchHobGuid, sizeof (PLATFORM_HARDWARE_SWITCH));
  In.Info     = (CONST PLATFORM_INFO_HOB *)FindHobData (&gPlatformInfoHobGuid, sizeof (PLATFORM_INFO_HOB));
  if (In.Switches == NULL || In.Info == NULL) {
    DEBUG ((DEBUG_ERROR, "PCH policy: %a HOB not found, no policy installed\n",
            In.Switches == NULL ? "hardware switch" : "platform info"));
    return EFI_NOT_FOUND;
  }
  // Each count is clamped to its array before it is narrowed to a byte: a query result of 16 with
  // room for 14 ports gives 14. MIN is a macro, so a query may be called twice.
  In.Counts.Usb2      = (UINT8)MIN (QueryPchUsb2PortCount (), PCH_USB_MAX_PHYSICAL_PORTS);
  In.Counts.Usb3      = (UINT8)MIN (QueryPchUsb3PortCount (), PCH_XHCI_MAX_USB3_PORTS);
  In.Counts.Sata      = (UINT8)MIN (QueryPchSataPortCount (), PCH_AHCI_MAX_PORTS);
  In.Counts.RootPorts = (UINT8)MIN (QueryPchPcieRootPortCount (), PCH_PCIE_MAX_ROOT_PORTS);

  BuildPolicy (&In);

  DEBUG ((DEBUG_INFO, "Install PCH Policy Protocol\n"));
  // A NULL handle makes the boot service create a new one. The database keeps the address of
  // mPchPolicy, which therefore has to outlive this function and be complete now, since other
  // drivers may use it at once.
  Handle = NULL;
  Status = gBS->InstallProtocolInterface (&Handle, &gPchPlatformPolicyProtocolGuid, EFI_NATIVE_INTERFACE, &mPchPolicy);
  ASSERT_EFI_ERROR (Status);

  // The dump and the NVS update do not change Status, so the caller still receives the
  // installation result. The NVS step must follow the installation, because its callback locates
  // the policy by GUID.
  PchPolicyDump (&mPchPolicy, &In.Counts);
  PCHPolicyUpdateACPI ();
  return Status;
}
