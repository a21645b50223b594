/** @file
  The policy dump: a tree of sections, one per sub-record in the record's
  order, each headed by its name and address, then one line per named field
  with the colon at a fixed column and the value in hex. Reserved bits are
  not printed. Addresses print in full (64-bit).
**/
#include <Library/DebugLib.h>

#include "PchPlatformPolicyDxe.h"

namespace {

/// Column of the colon on every field line.
#define DUMP_VALUE_COLUMN  50

// Indexed by depth, 0 to 3. Each prefix is exactly three characters longer than the previous one,
// and NameWidth relies on that; a longer or additional prefix has to keep the same step.
CONST CHAR8  *mDumpPrefix[] = { "", " |-", " |  |-", " |  |  |-" };

// The cast goes through UINTN so that a 32-bit pointer is zero-extended. The result is always 64
// bits wide, as the %lx in the callers' format strings requires.
UINT64
Address (
  IN CONST VOID  *Pointer
  )
{
  return (UINT64)(UINTN)Pointer;
}

UINTN
NameWidth (
  IN UINTN  Depth
  )
{
  // Subtracting the prefix length keeps the colon in one column: the name gets 50 characters at
  // depth 0, 47 at depth 1, 44 at depth 2 and 41 at depth 3.
  return DUMP_VALUE_COLUMN - 3 * Depth;
}

VOID
Field (
  IN UINTN        Depth,
  IN CONST CHAR8  *Name,
  IN UINT32       Value
  )
{
  // The star takes the field width from the argument list and the minus sign pads on the right, so
  // short names are filled up to the colon. Values are limited to 32 bits; addresses go through
  // PointerField instead.
  DEBUG ((DEBUG_INFO, "%a%-*a: %x\n", mDumpPrefix[Depth], (UINT32)NameWidth (Depth), Name, Value));
}

/// An array entry: "Name[ i]" padded to the column.
VOID
FieldAt (
  IN UINTN        Depth,
  IN CONST CHAR8  *Name,
  IN UINTN        Index,
  IN UINT32       Value
  )
{
  UINTN  Used;

  Used = 0;
  while (Name[Used] != '\0') {
    Used++;
  }
  // The four extra characters are the two brackets and the two index digits. Usb20PortLength has
  // 15 characters, so Used becomes 19, and at depth 2 the padding is 44 - 19 = 25.
  Used += 4;
  // The padding is an empty string printed with a width. The comparison guards the unsigned
  // subtraction: a name longer than the column would otherwise wrap to a huge width, whereas now
  // it just pushes its colon to the right.
  DEBUG ((DEBUG_INFO, "%a%a[%2x]%-*a: %x\n", mDumpPrefix[Depth], Name, (UINT32)Index,
          (UINT32)(Used < NameWidth (Depth) ? NameWidth (Depth) - Used : 0), "", Value));
}

// This differs from Field in printing all 64 bits, where Field would cut an address down to its
// low 32. The pointer is not followed, so NULL is acceptable and prints as 0.
VOID
PointerField (
  IN UINTN        Depth,
  IN CONST CHAR8  *Name,
  IN CONST VOID   *Pointer
  )
{
  DEBUG ((DEBUG_INFO, "%a%-*a: %lx\n", mDumpPrefix[Depth], (UINT32)NameWidth (Depth), Name, Address (Pointer)));
}

// Only the record's address is printed here; the fields follow as separate calls one depth further
// in.
VOID
Section (
  IN UINTN        Depth,
  IN CONST CHAR8  *Name,
  IN CONST VOID   *Record
  )
{
  DEBUG ((DEBUG_INFO, "%a%a ( Address : 0x%lx )\n", mDumpPrefix[Depth], Name, Address (Record)));
}

VOID
SectionAt (
  IN UINTN        Depth,
  IN CONST CHAR8  *Name,
  IN UINTN        Index,
  IN CONST VOID   *Record
  )
{
  DEBUG ((DEBUG_INFO, "%a%a[%2x] ( Address : 0x%lx )\n", mDumpPrefix[Depth], Name, (UINT32)Index, Address (Record)));
}

// The label is made from the member name itself, so text and value cannot drift apart, and
// renaming a field also changes the log. The member is read by value, which lets the macro work on
// bit-fields, whose address cannot be taken. Array elements use FieldAt instead, which prints the
// index.
#define FIELD(Depth, Record, Member)  Field (Depth, #Member, (UINT32)(Record)->Member)

// The builder does not set PciClockRun or the SerialIo fields of this record, so for its policy
// they print the 0 they had at load.
VOID
DumpDeviceEnabling (
  IN CONST PCH_DEVICE_ENABLING  *R
  )
{
  Section (1, "DeviceEnabling", R);
  FIELD (2, R, Lan);
  FIELD (2, R, Azalia);
  FIELD (2, R, Sata);
  FIELD (2, R, Smbus);
  FIELD (2, R, PciClockRun);
  FIELD (2, R, Display);
  FIELD (2, R, Crid);
  FIELD (2, R, SerialIoDma);
  FIELD (2, R, SerialIoI2c0);
  FIELD (2, R, SerialIoI2c1);
  FIELD (2, R, SerialIoSpi0);
  FIELD (2, R, SerialIoSpi1);
  FIELD (2, R, SerialIoUart0);
  FIELD (2, R, SerialIoUart1);
  FIELD (2, R, SerialIoSdio);
  FIELD (2, R, AudioDsp);
}

// Port loops stop at the counts of the fitted PCH, not at the array sizes. The builder writes
// over-current values for the full arrays, so entries beyond the counts exist in the record
// without appearing in the log.
VOID
DumpUsb (
  IN CONST PCH_USB_CONFIG          *R,
  IN CONST PCH_POLICY_PORT_COUNTS  *Counts
  )
{
  CONST PCH_USB30_CONTROLLER_SETTINGS  *Xhci;
  UINTN                                Index;

  Section (1, "UsbConfig", R);
  FIELD (2, R, UsbPerPortCtl);
  FIELD (2, R, Ehci1Usbr);
  FIELD (2, R, Ehci2Usbr);
  for (Index = 0; Index < Counts->Usb2; Index++) {
    DEBUG ((DEBUG_INFO, " |  |-PortSettings[%2x] ( Address : 0x%lx )\n", (UINT32)Index, Address (&R->PortSettings[Index])));
    FIELD (3, &R->PortSettings[Index], Enable);
    FIELD (3, &R->PortSettings[Index], Rsvdbits);
  }
  for (Index = 0; Index < Counts->Usb3; Index++) {
    SectionAt (2, "Port30Settings", Index, &R->Port30Settings[Index]);
    FIELD (3, &R->Port30Settings[Index], Enable);
  }
  for (Index = 0; Index < PCH_EHCI_MAX_CONTROLLERS; Index++) {
    SectionAt (2, "Usb20Setting", Index, &R->Usb20Settings[Index]);
    FIELD (3, &R->Usb20Settings[Index], Enable);
  }
  Xhci = &R->Usb30Settings;
  Section (2, "Usb30Settings", Xhci);
  // Read Mode together with ManualMode below: a Setup mode of 4 shows up as Mode 0 with ManualMode
  // 1, while mode 0 shows 0 for both.
  FIELD (3, Xhci, Mode);
  FIELD (3, Xhci, PreBootSupport);
  FIELD (3, Xhci, XhciStreams);
  FIELD (3, Xhci, ManualMode);
  for (Index = 0; Index < Counts->Usb2; Index++) {
    FieldAt (3, "ManualModeUsb20PerPinRoute", Index, Xhci->ManualModeUsb20PerPinRoute[Index]);
  }
  for (Index = 0; Index < Counts->Usb3; Index++) {
    FieldAt (3, "ManualModeUsb30PerPinEnable", Index, Xhci->ManualModeUsb30PerPinEnable[Index]);
  }
  for (Index = 0; Index < Counts->Usb2; Index++) {
    FieldAt (2, "Usb20OverCurrentPins", Index, R->Usb20OverCurrentPins[Index]);
  }
  for (Index = 0; Index < Counts->Usb3; Index++) {
    FieldAt (2, "Usb30OverCurrentPins", Index, R->Usb30OverCurrentPins[Index]);
  }
  // The lengths belong to the PortSettings entries shown earlier, but are listed here as a flat
  // group at depth 2.
  for (Index = 0; Index < Counts->Usb2; Index++) {
    FieldAt (2, "Usb20PortLength", Index, R->PortSettings[Index].Usb20PortLength);
  }
  FIELD (2, R, UsbPrecondition);
}

// The per-port part is limited to the root ports the PCH reports. Settings that the builder also
// stored in higher entries are therefore not shown.
VOID
DumpPciExpress (
  IN CONST PCH_PCI_EXPRESS_CONFIG  *R,
  IN CONST PCH_POLICY_PORT_COUNTS  *Counts
  )
{
  CONST PCH_PCI_EXPRESS_ROOT_PORT_CONFIG  *Port;
  CONST PCH_PCIE_DEVICE_ASPM_OVERRIDE     *Override;
  UINTN                                   Index;

  Section (1, "PciExpressConfig", R);
  FIELD (2, R, TempRootPortBusNumMin);
  FIELD (2, R, TempRootPortBusNumMax);
  for (Index = 0; Index < Counts->RootPorts; Index++) {
    Port = &R->RootPort[Index];
    DEBUG ((DEBUG_INFO, " |  |-RootPort[%2x]   ( Address : 0x%lx )\n", (UINT32)Index, Address (Port)));
    FIELD (3, Port, Enable);
    FIELD (3, Port, Hide);
    FIELD (3, Port, SlotImplemented);
    FIELD (3, Port, HotPlug);
    FIELD (3, Port, PmSci);
    FIELD (3, Port, ExtSync);
    FIELD (3, Port, UnsupportedRequestReport);
    FIELD (3, Port, FatalErrorReport);
    FIELD (3, Port, NoFatalErrorReport);
    FIELD (3, Port, CorrectableErrorReport);
    FIELD (3, Port, PmeInterrupt);
    FIELD (3, Port, SystemErrorOnFatalError);
    FIELD (3, Port, SystemErrorOnNonFatalError);
    FIELD (3, Port, SystemErrorOnCorrectableError);
    FIELD (3, Port, AdvancedErrorReporting);
    FIELD (3, Port, TransmitterHalfSwing);
    FIELD (3, Port, MsiEnable);
    FIELD (3, Port, FunctionNumber);
    FIELD (3, Port, PhysicalSlotNumber);
    FIELD (3, Port, CompletionTimeout);
    FIELD (3, Port, Aspm);
    FIELD (3, Port, RootPortOption);
  }
  FIELD (2, R, NumOfDevAspmOverride);
  PointerField (2, "DevAspmOverride", R->DevAspmOverride);
  Override = R->DevAspmOverride;
  // The builder passes NULL, so this block is skipped for its policy. When a table is supplied,
  // only its first entry is printed, whatever NumOfDevAspmOverride says.
  if (Override != NULL) {
    FIELD (3, Override, VendorId);
    FIELD (3, Override, DeviceId);
    FIELD (3, Override, RevId);
    FIELD (3, Override, BaseClassCode);
    FIELD (3, Override, SubClassCode);
    FIELD (3, Override, EndPointAspm);
  }
  FIELD (2, R, PchPcieSbdePort);
  FIELD (2, R, RootPortClockGating);
  FIELD (2, R, EnableSubDecode);
  FIELD (2, R, PcieOption);
}

// For the builder's policy each listed port shows PortTuningBits as f and PortTuningWord as 271,
// since the word starts from 0 at load and the builder forces the rest.
VOID
DumpSata (
  IN CONST PCH_SATA_CONFIG         *R,
  IN CONST PCH_POLICY_PORT_COUNTS  *Counts
  )
{
  CONST PCH_SATA_PORT_SETTINGS  *Port;
  UINTN                         Index;

  Section (1, "SataConfig", R);
  for (Index = 0; Index < Counts->Sata; Index++) {
    Port = &R->PortSettings[Index];
    SectionAt (2, "PortSettings", Index, Port);
    FIELD (3, Port, Enable);
    FIELD (3, Port, HotPlug);
    FIELD (3, Port, InterlockSw);
    FIELD (3, Port, External);
    FIELD (3, Port, SpinUp);
    FIELD (3, Port, SolidStateDrive);
    FIELD (3, Port, PortExtBits);
    FIELD (3, Port, PortTuningBits);
    FIELD (3, Port, PortTuningWord);
  }
  FIELD (2, R, RaidAlternateId);
  FIELD (2, R, Raid0);
  FIELD (2, R, Raid1);
  FIELD (2, R, Raid10);
  FIELD (2, R, Raid5);
  FIELD (2, R, Irrt);
  FIELD (2, R, OromUiBanner);
  FIELD (2, R, HddUnlock);
  FIELD (2, R, LedLocate);
  FIELD (2, R, IrrtOnly);
  FIELD (2, R, TestMode);
  FIELD (2, R, SataOption1);
  FIELD (2, R, SalpSupport);
  FIELD (2, R, LegacyMode);
  FIELD (2, R, SmartStorage);
  FIELD (2, R, OromUiDelay);
  FIELD (2, R, SpeedSupport);
  FIELD (2, R, SataOption2);
}

// Called only when the device enable for Azalia is set. The verb table appears as a count and an
// address; its contents are not printed.
VOID
DumpAzalia (
  IN CONST PCH_AZALIA_CONFIG  *R
  )
{
  Section (1, "AzaliaConfig", R);
  FIELD (2, R, Pme);
  FIELD (2, R, DS);
  FIELD (2, R, DA);
  FIELD (2, R, AzaliaVerbTableNum);
  PointerField (2, "AzaliaVerbTable", R->AzaliaVerbTable);
  FIELD (2, R, ResetWaitTimer);
}

// PowerResetStatusClear and WakeConfig are embedded in the record, not pointed to, so their
// printed addresses lie inside it. Their fields sit at depth 3, and the output then returns to
// depth 2 for the record's own fields.
VOID
DumpPowerManagement (
  IN CONST PCH_MISC_PM_CONFIG  *R
  )
{
  Section (1, "MiscPmConfig", R);
  Section (2, "PowerResetStatusClear", &R->PowerResetStatusClear);
  FIELD (3, &R->PowerResetStatusClear, MeWakeSts);
  FIELD (3, &R->PowerResetStatusClear, MeHrstColdSts);
  FIELD (3, &R->PowerResetStatusClear, MeHrstWarmSts);
  FIELD (3, &R->PowerResetStatusClear, MeHostPowerDn);
  FIELD (3, &R->PowerResetStatusClear, WolOvrWkSts);
  Section (2, "WakeConfig", &R->WakeConfig);
  FIELD (3, &R->WakeConfig, PmeB0S5Dis);
  FIELD (3, &R->WakeConfig, WolEnableOverride);
  FIELD (3, &R->WakeConfig, Gp27WakeFromDeepSx);
  FIELD (2, R, PchDeepSxPol);
  FIELD (2, R, PchSlpS3MinAssert);
  FIELD (2, R, PchSlpS4MinAssert);
  FIELD (2, R, PchSlpSusMinAssert);
  FIELD (2, R, PchSlpAMinAssert);
  FIELD (2, R, SlpStrchSusUp);
  FIELD (2, R, SlpLanLowDc);
  FIELD (2, R, MiscPmOption);
}

// The three throttling parts are printed directly at depth 2, with no heading for the
// ThermalThrottling structure that contains them. Values are in hex, so the builder's levels 107,
// 110 and 113 read 6b, 6e and 71, and its hot level of 115 reads 73.
VOID
DumpThermal (
  IN CONST PCH_THERMAL_CONFIG  *R
  )
{
  CONST PCH_THERMAL_THROTTLE_LEVELS  *Levels;
  CONST PCH_DMI_HW_WIDTH_CONTROL     *Dmi;
  CONST PCH_SATA_THERMAL_THROTTLE    *Sata;

  Section (1, "ThermalConfig", R);
  Section (2, "ThermalAlertEnable", &R->ThermalAlertEnable);
  FIELD (3, &R->ThermalAlertEnable, TselLock);
  FIELD (3, &R->ThermalAlertEnable, TscLock);
  FIELD (3, &R->ThermalAlertEnable, TsmicLock);
  FIELD (3, &R->ThermalAlertEnable, PhlcLock);
  FIELD (2, R, ThermalDeviceEnable);
  Levels = &R->ThermalThrottling.TTLevels;
  Section (2, "TTLevels", Levels);
  FIELD (3, Levels, TTLevelsBase);
  FIELD (3, Levels, T0Level);
  FIELD (3, Levels, T1Level);
  FIELD (3, Levels, T2Level);
  FIELD (3, Levels, TTEnable);
  FIELD (3, Levels, TTState13Enable);
  FIELD (3, Levels, TTLock);
  FIELD (3, Levels, SuggestedSetting);
  FIELD (3, Levels, PchCrossThrottling);
  Dmi = &R->ThermalThrottling.DmiHaAWC;
  Section (2, "DmiHaAWC", Dmi);
  FIELD (3, Dmi, DmiTsawEn);
  FIELD (3, Dmi, SuggestedSetting);
  FIELD (3, Dmi, TS0TW);
  FIELD (3, Dmi, TS1TW);
  FIELD (3, Dmi, TS2TW);
  FIELD (3, Dmi, TS3TW);
  Sata = &R->ThermalThrottling.SataTT;
  Section (2, "SataTT", Sata);
  FIELD (3, Sata, P0T1M);
  FIELD (3, Sata, P0T2M);
  FIELD (3, Sata, P0T3M);
  FIELD (3, Sata, P0TDisp);
  FIELD (3, Sata, P1T1M);
  FIELD (3, Sata, P1T2M);
  FIELD (3, Sata, P1T3M);
  FIELD (3, Sata, P1TDisp);
  FIELD (3, Sata, P0Tinact);
  FIELD (3, Sata, P0TDispFinit);
  FIELD (3, Sata, P1Tinact);
  FIELD (3, Sata, P1TDispFinit);
  FIELD (3, Sata, SuggestedSetting);
  FIELD (2, R, PchHotLevel);
  FIELD (2, R, ThermalOption);
}

VOID
DumpPowerOptimisation (
  IN CONST PCH_PWR_OPT_CONFIG      *R,
  IN CONST PCH_POLICY_PORT_COUNTS  *Counts
  )
{
  UINTN  Index;

  Section (1, "PwrOptConfig", R);
  FIELD (2, R, PchPwrOptDmi);
  FIELD (2, R, PchPwrOptGbe);
  FIELD (2, R, PchPwrOptXhci);
  FIELD (2, R, PchPwrOptEhci);
  FIELD (2, R, PchPwrOptSata);
  FIELD (2, R, MemCloseStateEn);
  FIELD (2, R, InternalObffEn);
  FIELD (2, R, ExternalObffEn);
  FIELD (2, R, NumOfDevLtrOverride);
  PointerField (2, "DevLtrOverride", R->DevLtrOverride);
  // The builder fills these entries up to the same count, so each port listed here was set
  // explicitly: LtrEnable 1 and ObffEnable 0.
  for (Index = 0; Index < Counts->RootPorts; Index++) {
    SectionAt (2, "PchPwrOptPcie", Index, &R->PchPwrOptPcie[Index]);
    FIELD (3, &R->PchPwrOptPcie[Index], LtrEnable);
    FIELD (3, &R->PchPwrOptPcie[Index], ObffEnable);
  }
  FIELD (2, R, PwrOptOption);
}

}  // namespace

// Every sub-record pointer is followed without a NULL test, so the policy must be fully linked
// before the call, as BuildPolicy leaves it. Counts must already be clamped to the array sizes.
// Nothing is modified; the only effect is debug output.
VOID
PchPolicyDump (
  IN CONST PCH_PLATFORM_POLICY_PROTOCOL  *Policy,
  IN CONST PCH_POLICY_PORT_COUNTS        *Counts
  )
{
  UINTN  Index;

  DEBUG ((DEBUG_INFO, "\n"));
  Section (0, "PCHPlatformPolicy", Policy);
  FIELD (1, Policy, Revision);
  FIELD (1, Policy, BusNumber);

  DumpDeviceEnabling (Policy->DeviceEnabling);
  DumpUsb (Policy->UsbConfig, Counts);
  DumpPciExpress (Policy->PciExpressConfig, Counts);
  DumpSata (Policy->SataConfig, Counts);
  // The section depends on the device enable, not on whether a verb table was supplied. The
  // builder sets this enable to 0, so its policy prints no Azalia section even when the table is
  // filled in.
  if (Policy->DeviceEnabling->Azalia != 0) {
    DumpAzalia (Policy->AzaliaConfig);
  }

  Section (1, "SmbusConfig", Policy->SmbusConfig);
  FIELD (2, Policy->SmbusConfig, NumRsvdSmbusAddresses);
  // The reserved addresses themselves are not listed, only their number and where the table lies.
  PointerField (2, "RsvdSmbusAddressTable", Policy->SmbusConfig->RsvdSmbusAddressTable);

  DumpPowerManagement (Policy->MiscPmConfig);

  Section (1, "IoApicConfig", Policy->IoApicConfig);
  FIELD (2, Policy->IoApicConfig, BdfValid);
  FIELD (2, Policy->IoApicConfig, BusNumber);
  FIELD (2, Policy->IoApicConfig, DeviceNumber);
  FIELD (2, Policy->IoApicConfig, FunctionNumber);
  FIELD (2, Policy->IoApicConfig, IoApicEntry24_39);

  Section (1, "DefaultSvidSid", Policy->DefaultSvidSid);
  FIELD (2, Policy->DefaultSvidSid, SubSystemVendorId);
  FIELD (2, Policy->DefaultSvidSid, SubSystemId);

  Section (1, "LockDownConfig", Policy->LockDownConfig);
  FIELD (2, Policy->LockDownConfig, GlobalSmi);
  FIELD (2, Policy->LockDownConfig, BiosInterface);
  FIELD (2, Policy->LockDownConfig, GpioLockDown);
  FIELD (2, Policy->LockDownConfig, RtcLock);
  FIELD (2, Policy->LockDownConfig, LockDownOption);
  FIELD (2, Policy->LockDownConfig, BiosLock);
  FIELD (2, Policy->LockDownConfig, PchBiosLockIoTrapAddress);

  DumpThermal (Policy->ThermalConfig);

  Section (1, "HpetConfig", Policy->HpetConfig);
  FIELD (2, Policy->HpetConfig, BdfValid);
  // The bound is a literal eight, whereas the builder fills PCH_HPET_BDF_MAX entries, so the two
  // have to be changed together. Each entry filled by the builder prints bus f0, device f and
  // function 0.
  for (Index = 0; Index < 8; Index++) {
    DEBUG ((DEBUG_INFO, " |  |-Hpet[%2x]         ( Address : 0x%lx )\n", (UINT32)Index,
            Address (&Policy->HpetConfig->Hpet[Index])));
    FIELD (3, &Policy->HpetConfig->Hpet[Index], BusNumber);
    FIELD (3, &Policy->HpetConfig->Hpet[Index], DeviceNumber);
    FIELD (3, &Policy->HpetConfig->Hpet[Index], FunctionNumber);
  }

  Section (1, "SerialIrqConfig", Policy->SerialIrqConfig);
  FIELD (2, Policy->SerialIrqConfig, SirqEnable);
  FIELD (2, Policy->SerialIrqConfig, SirqMode);
  FIELD (2, Policy->SerialIrqConfig, StartFramePulse);

  Section (1, "DmiConfig", Policy->DmiConfig);
  FIELD (2, Policy->DmiConfig, DmiAspm);
  FIELD (2, Policy->DmiConfig, DmiExtSync);
  FIELD (2, Policy->DmiConfig, DmiIot);
  FIELD (2, Policy->DmiConfig, DmiOption);

  DumpPowerOptimisation (Policy->PwrOptConfig, Counts);

  Section (1, "MiscConfig", Policy->MiscConfig);
  FIELD (2, Policy->MiscConfig, FviSmbiosType);

  Section (1, "AudioDspConfig", Policy->AudioDspConfig);
  FIELD (2, Policy->AudioDspConfig, AudioDspD3PowerGating);
  FIELD (2, Policy->AudioDspConfig, AudioDspOption);
  FIELD (2, Policy->AudioDspConfig, AudioDspAcpiMode);
  FIELD (2, Policy->AudioDspConfig, AudioDspAcpiInterruptMode);

  Section (1, "SerialIoConfig", Policy->SerialIoConfig);
  FIELD (2, Policy->SerialIoConfig, SerialIoMode);
  FIELD (2, Policy->SerialIoConfig, SerialIoInterruptMode);
  FIELD (2, Policy->SerialIoConfig, I2c0VoltageSelect);
  FIELD (2, Policy->SerialIoConfig, I2c1VoltageSelect);
}
