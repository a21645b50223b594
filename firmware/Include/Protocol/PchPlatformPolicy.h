/** @file
  PCH platform policy: the DXE description of how the PCH is configured
  (devices, USB, PCI Express root ports, SATA, HD audio, SMBus, power
  management, I/O APIC, lock-down, thermal, HPET, serial IRQ, DMI, power
  optimisation, audio DSP, serial I/O).

  The protocol interface is the top record: two bytes and pointers to the
  sub-records, each a separate object of the producer that lives for the
  rest of the boot. Every record keeps natural alignment; bit fields are
  given per byte, bit 0 first, and a bit no name covers is reserved (0).
  Consumers locate the protocol and read it; the BIOS write guard is the
  only writer after installation (PchBiosLockIoTrapAddress).

  The offsets other modules rely on (64-bit build): LockDownConfig at byte
  88 of the top record, PchBiosLockIoTrapAddress at byte 2 of the lock-down
  record. The PEI policy reuses the sub-records.
**/
#ifndef FIRMWARE_PROTOCOL_PCH_PLATFORM_POLICY_H_
#define FIRMWARE_PROTOCOL_PCH_PLATFORM_POLICY_H_

#include <Uefi/UefiBaseType.h>

// Lays out, as plain data without any functions, the settings tree that PCH code reads. A consumer
// locates the top record by this GUID and follows one pointer per subject to a sub-record, some of
// which point on to counted tables. Position matters as much as name, because some readers use
// byte offsets; bit-field order, reserved bits, array sizes and padding are therefore all part of
// the contract. The assertions at the end stop the build when a checked size or offset moves.
#define PCH_PLATFORM_POLICY_PROTOCOL_GUID \
  { 0x4B0165A9, 0x61D6, 0x4E23, { 0xA0, 0xB5, 0x3E, 0xC7, 0x9C, 0x2E, 0x30, 0xD5 } }

// Has to fit the one-byte Revision field. Nothing else in the top record tells a reader which
// layout it is looking at.
#define PCH_PLATFORM_POLICY_REVISION  4

//
// Port arrays: the first PCH series' counts. A second-series PCH uses the
// first 8 USB 2.0, 4 USB 3.0, 6 root and 4 SATA ports; the arrays keep their
// size.
//
#define PCH_USB_MAX_PHYSICAL_PORTS    14
// Sizes three arrays: the per-pin enables, the USB 3.0 over-current pins and the USB 3.0 port
// entries. Changing it moves every field behind them.
#define PCH_XHCI_MAX_USB3_PORTS       6
#define PCH_EHCI_MAX_CONTROLLERS      2
// Sizes both the root-port array and the per-port power-optimisation array, so one port index
// serves both.
#define PCH_PCIE_MAX_ROOT_PORTS       8
#define PCH_AHCI_MAX_PORTS            6
#define PCH_HPET_BDF_MAX              9

///
/// Device enables (three bytes).
///
typedef struct {
  UINT8  Lan          : 1;
  // Holds 0 to 3, in bits 2:1 of the first byte. Testing it as a plain flag would merge the three
  // non-zero settings.
  UINT8  Azalia       : 2;   ///< two-bit setting
  UINT8  Sata         : 1;
  UINT8  Smbus        : 1;
  UINT8  PciClockRun  : 1;
  UINT8  Display      : 1;
  UINT8  Crid         : 1;
  // Starts the second byte, since the seven fields before it use exactly eight bits. AudioDsp then
  // lands in bit 0 of the third.
  UINT8  SerialIoDma   : 1;
  UINT8  SerialIoI2c0  : 1;
  UINT8  SerialIoI2c1  : 1;
  UINT8  SerialIoSpi0  : 1;
  UINT8  SerialIoSpi1  : 1;
  UINT8  SerialIoUart0 : 1;
  UINT8  SerialIoUart1 : 1;
  UINT8  SerialIoSdio  : 1;
  UINT8  AudioDsp      : 1;
  UINT8  Reserved      : 7;
} PCH_DEVICE_ENABLING;

///
/// USB: one entry per USB 2.0 port.
///
typedef struct {
  UINT8   Enable   : 1;
  UINT8   Rsvdbits : 7;
  UINT8   Reserved1;
  // At byte 2 of the entry. Reserved1 takes the byte that alignment would otherwise leave as
  // unnamed padding.
  UINT16  Usb20PortLength;
  UINT8   Usb20PortParam1;
  UINT8   Usb20PortParam2;
  UINT8   Usb20PortParam3;
  UINT8   Reserved2;
} PCH_USB_PORT_SETTINGS;

typedef struct {
  UINT8  Enable   : 1;
  UINT8  Rsvdbits : 7;
} PCH_USB20_CONTROLLER_SETTINGS;

typedef struct {
  // Two bits, 0 to 3, so a larger value loses its upper bits when stored.
  UINT8  Mode           : 2;
  UINT8  PreBootSupport : 1;
  UINT8  XhciStreams    : 1;
  UINT8  ManualMode     : 1;
  UINT8  Usb30Option1   : 1;
  UINT8  Usb30Option2   : 1;
  UINT8  Reserved1      : 1;
  // Bit 0 of the second byte; Reserved1 fills the first byte so that this field cannot share it.
  UINT8  Usb30Option3   : 1;
  UINT8  Reserved2      : 7;
  // One whole byte per port, unlike the packed flags above. With the six-byte array that follows,
  // the structure is 2 + 14 + 6 = 22 bytes.
  UINT8  ManualModeUsb20PerPinRoute[PCH_USB_MAX_PHYSICAL_PORTS];
  UINT8  ManualModeUsb30PerPinEnable[PCH_XHCI_MAX_USB3_PORTS];
} PCH_USB30_CONTROLLER_SETTINGS;

typedef struct {
  UINT8  Enable   : 1;
  UINT8  Rsvdbits : 7;
} PCH_USB30_PORT_SETTINGS;

typedef struct {
  UINT8                          UsbPerPortCtl : 1;
  UINT8                          Ehci1Usbr     : 1;
  UINT8                          Ehci2Usbr     : 1;
  UINT8                          RsvdBits      : 5;
  // Starts at byte 2, not 1, because the entries contain a UINT16. The 14 entries of 8 bytes end
  // at 114.
  PCH_USB_PORT_SETTINGS          PortSettings[PCH_USB_MAX_PHYSICAL_PORTS];
  PCH_USB20_CONTROLLER_SETTINGS  Usb20Settings[PCH_EHCI_MAX_CONTROLLERS];
  PCH_USB30_CONTROLLER_SETTINGS  Usb30Settings;
  // The xHCI settings end at 116 + 22 = 138, so two padding bytes bring this UINT32 array to 140.
  // It has one entry per USB 2.0 port, in the same index order as PortSettings.
  UINT32                         Usb20OverCurrentPins[PCH_USB_MAX_PHYSICAL_PORTS];
  UINT32                         Usb30OverCurrentPins[PCH_XHCI_MAX_USB3_PORTS];
  UINT8                          UsbPrecondition;
  // One-byte entries that directly follow UsbPrecondition at byte 221; no alignment gap comes
  // between them.
  PCH_USB30_PORT_SETTINGS        Port30Settings[PCH_XHCI_MAX_USB3_PORTS];
} PCH_USB_CONFIG;

///
/// PCI Express root ports.
///
typedef struct {
  UINT8   Enable                        : 1;
  UINT8   Hide                          : 1;
  UINT8   SlotImplemented               : 1;
  UINT8   HotPlug                       : 1;
  UINT8   PmSci                         : 1;
  UINT8   ExtSync                       : 1;
  UINT8   Rsvdbits                      : 2;
  // First bit of the second byte. The eight error-reporting and interrupt flags from here to
  // SystemErrorOnCorrectableError fill it exactly.
  UINT8   UnsupportedRequestReport      : 1;
  UINT8   FatalErrorReport              : 1;
  UINT8   NoFatalErrorReport            : 1;
  UINT8   CorrectableErrorReport        : 1;
  UINT8   PmeInterrupt                  : 1;
  UINT8   SystemErrorOnFatalError       : 1;
  UINT8   SystemErrorOnNonFatalError    : 1;
  UINT8   SystemErrorOnCorrectableError : 1;
  UINT8   AdvancedErrorReporting        : 1;
  UINT8   TransmitterHalfSwing          : 1;
  UINT8   MsiEnable                     : 1;
  UINT8   Reserved                      : 5;
  // Byte 3, right after the three bytes of flags. It is stored separately from the port's array
  // index, so a reader should not take the index for the function number.
  UINT8   FunctionNumber;
  UINT16  PhysicalSlotNumber;
  // At byte 8: the slot number ends at 6 and two padding bytes follow. The three 32-bit values
  // then bring the entry to 20 bytes.
  UINT32  CompletionTimeout;   ///< enumeration
  UINT32  Aspm;                ///< enumeration
  UINT32  RootPortOption;
} PCH_PCI_EXPRESS_ROOT_PORT_CONFIG;

typedef struct {
  UINT16  VendorId;
  UINT16  DeviceId;
  UINT8   RevId;
  UINT8   BaseClassCode;
  UINT8   SubClassCode;
  // At byte 8, after one padding byte behind SubClassCode, which makes a table entry 12 bytes.
  UINT32  EndPointAspm;        ///< enumeration
} PCH_PCIE_DEVICE_ASPM_OVERRIDE;

typedef struct {
  UINT8                             TempRootPortBusNumMin;
  UINT8                             TempRootPortBusNumMax;
  // Indexed from 0 to 7. At 20 bytes an entry, port index 3 starts at byte 4 + 3 x 20 = 64 of the
  // record.
  PCH_PCI_EXPRESS_ROOT_PORT_CONFIG  RootPort[PCH_PCIE_MAX_ROOT_PORTS];
  // Number of entries behind DevAspmOverride. Bound every walk by this count, because the table
  // has no end marker.
  UINT8                             NumOfDevAspmOverride;
  PCH_PCIE_DEVICE_ASPM_OVERRIDE     *DevAspmOverride;
  UINT32                            PchPcieSbdePort;
  UINT8                             RootPortClockGating : 1;
  UINT8                             EnableSubDecode     : 1;
  UINT8                             Rsvdbits            : 6;
  UINT8                             PcieOption;
} PCH_PCI_EXPRESS_CONFIG;

///
/// SATA.
///
typedef struct {
  UINT8   Enable          : 1;
  UINT8   HotPlug         : 1;
  UINT8   InterlockSw     : 1;
  UINT8   External        : 1;
  UINT8   SpinUp          : 1;
  UINT8   SolidStateDrive : 1;
  // Two bits that complete the first byte. The tuning bits therefore open the second byte, and
  // PortTuningWord stays aligned at byte 2.
  UINT8   PortExtBits     : 2;
  UINT8   PortTuningBits  : 4;
  UINT8   Rsvdbits        : 4;
  UINT16  PortTuningWord;
} PCH_SATA_PORT_SETTINGS;

typedef struct {
  // Takes the first 6 x 4 = 24 bytes; the remaining four bytes of the record are all flags.
  PCH_SATA_PORT_SETTINGS  PortSettings[PCH_AHCI_MAX_PORTS];
  UINT8                   RaidAlternateId : 1;
  UINT8                   Raid0           : 1;
  UINT8                   Raid1           : 1;
  UINT8                   Raid10          : 1;
  UINT8                   Raid5           : 1;
  UINT8                   Irrt            : 1;
  UINT8                   OromUiBanner    : 1;
  UINT8                   HddUnlock       : 1;
  // Bit 0 of byte 25. Reserved1 closes this byte, so the two-bit OromUiDelay begins at bit 0 of
  // byte 26.
  UINT8                   LedLocate       : 1;
  UINT8                   IrrtOnly        : 1;
  UINT8                   TestMode        : 1;
  UINT8                   SataOption1     : 1;
  UINT8                   SalpSupport     : 1;
  UINT8                   LegacyMode      : 1;
  UINT8                   SmartStorage    : 1;
  UINT8                   Reserved1       : 1;
  UINT8                   OromUiDelay     : 2;
  // Four bits wide, 0 to 15, in bits 5:2 of byte 26.
  UINT8                   SpeedSupport    : 4;
  UINT8                   Reserved2       : 2;
  UINT8                   Rsvdbits        : 4;
  // Bit 4 of byte 27, above the four reserved bits. Removing those would shift it without changing
  // the size, and the size assertion would not notice.
  UINT8                   SataOption2     : 1;
  UINT8                   Reserved3       : 3;
} PCH_SATA_CONFIG;

///
/// HD audio and its codec verb tables.
///
#pragma pack(1)
typedef struct {
  // For example, 0x12345678 means vendor 0x1234 and device 0x5678. This is the reverse of the PCI
  // configuration dword, which keeps the vendor in the low half.
  UINT32  CodecId;         ///< vendor id in bits 31:16, device id in bits 15:0
  UINT16  CodecSubId;
  // A matching loop has to test for 0xFF before comparing revisions, or the wildcard entry would
  // match only a codec that reports 0xFF.
  UINT8   CodecRevision;   ///< 0xFF matches any revision
  UINT8   HeaderFlag;
  UINT16  VerbCountA;
  UINT16  VerbCountB;
  UINT8   Reserved[4];
} AZALIA_VERB_TABLE_HEADER;
#pragma pack()

typedef struct {
  AZALIA_VERB_TABLE_HEADER  VerbTableHeader;
  // Carries no length of its own; the only counts in the record are VerbCountA and VerbCountB in
  // the header.
  UINT32                    *VerbTableData;
} AZALIA_VERB_TABLE;

typedef struct {
  UINT8              Pme      : 1;
  UINT8              DS       : 1;
  UINT8              DA       : 1;
  UINT8              Rsvdbits : 5;
  // Number of AZALIA_VERB_TABLE entries behind the pointer below, at most 255. Each entry points
  // on to its own verb data, so both levels have to remain allocated while the policy is in use.
  UINT8              AzaliaVerbTableNum;
  AZALIA_VERB_TABLE  *AzaliaVerbTable;
  UINT16             ResetWaitTimer;
} PCH_AZALIA_CONFIG;

///
/// SMBus addresses the PCH reserves.
///
typedef struct {
  // Counts the one-byte entries of the table; with a count of 0 the pointer should not be
  // followed.
  UINT8  NumRsvdSmbusAddresses;
  UINT8  *RsvdSmbusAddressTable;
} PCH_SMBUS_CONFIG;

///
/// Power management.
///
typedef struct {
  UINT8  MeWakeSts     : 1;
  UINT8  MeHrstColdSts : 1;
  UINT8  MeHrstWarmSts : 1;
  UINT8  MeHostPowerDn : 1;
  UINT8  WolOvrWkSts   : 1;
  UINT8  Rsvdbits      : 3;
} PCH_POWER_RESET_STATUS;

typedef struct {
  UINT8  PmeB0S5Dis         : 1;
  UINT8  WolEnableOverride  : 1;
  UINT8  Gp27WakeFromDeepSx : 1;
  UINT8  Rsvdbits           : 5;
} PCH_WAKE_CONFIG;

typedef struct {
  PCH_POWER_RESET_STATUS  PowerResetStatusClear;
  PCH_WAKE_CONFIG         WakeConfig;
  // Byte 4, after the two one-byte records and two bytes of padding. The five enumerations are
  // held as UINT32 so that their width does not depend on how a compiler sizes an enum.
  UINT32                  PchDeepSxPol;         ///< enumeration
  UINT32                  PchSlpS3MinAssert;    ///< enumeration
  UINT32                  PchSlpS4MinAssert;    ///< enumeration
  UINT32                  PchSlpSusMinAssert;   ///< enumeration
  UINT32                  PchSlpAMinAssert;     ///< enumeration
  UINT8                   SlpStrchSusUp : 1;
  UINT8                   SlpLanLowDc   : 1;
  UINT8                   Rsvdbits      : 6;
  UINT8                   MiscPmOption;
} PCH_MISC_PM_CONFIG;

typedef struct {
  // A whole byte, followed by the PCI address in unpacked form. To build a requester ID, combine
  // the parts: bus 0xF0, device 0x1F, function 0 gives (0xF0 << 8) | (0x1F << 3) | 0 = 0xF0F8.
  UINT8  BdfValid;
  UINT8  BusNumber;
  UINT8  DeviceNumber;
  UINT8  FunctionNumber;
  UINT8  IoApicEntry24_39 : 1;
  UINT8  Reserved         : 7;
} PCH_IO_APIC_CONFIG;

typedef struct {
  UINT16  SubSystemVendorId;
  UINT16  SubSystemId;
} PCH_DEFAULT_SVID_SID;

///
/// Lock-down switches. PchBiosLockIoTrapAddress is 0 until the BIOS write
/// guard registers its I/O trap and stores the port here.
///
typedef struct {
  UINT8   GlobalSmi      : 1;
  UINT8   BiosInterface  : 1;
  UINT8   GpioLockDown   : 1;
  UINT8   RtcLock        : 1;
  UINT8   LockDownOption : 1;
  // Bit 5 of the first byte. It is a separate field from the trap address below, so setting one
  // says nothing about the other.
  UINT8   BiosLock       : 1;
  UINT8   Reserved       : 2;
  UINT8   Rsvdbits       : 3;
  UINT8   Reserved2      : 5;
  // Reached in two steps: load the pointer at byte 88 of the top record, then add 2. It is not at
  // byte 90 of the top record. Being 16 bits wide, it can hold any x86 I/O port.
  UINT16  PchBiosLockIoTrapAddress;
} PCH_LOCK_DOWN_CONFIG;

///
/// Thermal.
///
typedef struct {
  UINT8  TselLock  : 1;
  UINT8  TscLock   : 1;
  UINT8  TsmicLock : 1;
  UINT8  PhlcLock  : 1;
  UINT8  Rsvdbits  : 4;
} PCH_THERMAL_ALERT_ENABLE;

typedef struct {
  UINT16  TTLevelsBase;
  UINT16  Reserved;
  // The three levels and five flags fill one 32-bit word: T0 in bits 8:0, T1 in 17:9, T2 in 26:18,
  // flags in 31:27. Levels run from 0 to 511. Levels 1, 2 and 3 with all flags clear give 1 +
  // 0x400 + 0xC0000 = 0xC0401.
  UINT32  T0Level            : 9;
  UINT32  T1Level            : 9;
  UINT32  T2Level            : 9;
  UINT32  TTEnable           : 1;
  UINT32  TTState13Enable    : 1;
  UINT32  TTLock             : 1;
  UINT32  SuggestedSetting   : 1;
  UINT32  PchCrossThrottling : 1;
} PCH_THERMAL_THROTTLE_LEVELS;

typedef struct {
  UINT8  DmiTsawEn        : 1;
  UINT8  SuggestedSetting : 1;
  UINT8  Rsvdbits         : 6;
  // Starts the second byte with four two-bit fields, each limited to 0 to 3.
  UINT8  TS0TW            : 2;
  UINT8  TS1TW            : 2;
  UINT8  TS2TW            : 2;
  UINT8  TS3TW            : 2;
} PCH_DMI_HW_WIDTH_CONTROL;

typedef struct {
  UINT8  P0T1M            : 2;
  UINT8  P0T2M            : 2;
  UINT8  P0T3M            : 2;
  UINT8  P0TDisp          : 2;
  UINT8  P1T1M            : 2;
  UINT8  P1T2M            : 2;
  UINT8  P1T3M            : 2;
  UINT8  P1TDisp          : 2;
  // Opens the third byte. The P0 fields come first, in bits 2:0, then the P1 fields in bits 5:3,
  // so one mask cannot serve both ports without a shift.
  UINT8  P0Tinact         : 2;
  UINT8  P0TDispFinit     : 1;
  UINT8  P1Tinact         : 2;
  UINT8  P1TDispFinit     : 1;
  UINT8  SuggestedSetting : 1;
  UINT8  Rsvdbits         : 1;
} PCH_SATA_THERMAL_THROTTLE;

typedef struct {
  // Needs four-byte alignment, which the whole structure inherits: its members use 8 + 2 + 3 = 13
  // bytes and the size is rounded up to 16.
  PCH_THERMAL_THROTTLE_LEVELS  TTLevels;
  PCH_DMI_HW_WIDTH_CONTROL     DmiHaAWC;
  PCH_SATA_THERMAL_THROTTLE    SataTT;
} PCH_THERMAL_THROTTLING;

typedef struct {
  PCH_THERMAL_ALERT_ENABLE  ThermalAlertEnable;
  UINT8                     ThermalDeviceEnable;
  // Begins at byte 4 because of that alignment, leaving two padding bytes after
  // ThermalDeviceEnable. PchHotLevel follows at 4 + 16 = 20.
  PCH_THERMAL_THROTTLING    ThermalThrottling;
  UINT16                    PchHotLevel;
  UINT8                     ThermalOption;
} PCH_THERMAL_CONFIG;

typedef struct {
  UINT8  BusNumber;
  UINT8  DeviceNumber;
  UINT8  FunctionNumber;
} PCH_HPET_BDF;

typedef struct {
  // A single byte covers all nine addresses; there is no validity mark per entry.
  UINT8         BdfValid;
  // Entries are three bytes with no padding, so entry 2 starts at byte 1 + 2 x 3 = 7 and the
  // record is 28 bytes.
  PCH_HPET_BDF  Hpet[PCH_HPET_BDF_MAX];
} PCH_LPC_HPET_CONFIG;

typedef struct {
  UINT8   SirqEnable;
  UINT32  SirqMode;          ///< enumeration
  UINT32  StartFramePulse;   ///< enumeration
} PCH_LPC_SIRQ_CONFIG;

typedef struct {
  UINT8  DmiAspm    : 1;
  UINT8  DmiExtSync : 1;
  UINT8  DmiIot     : 1;
  UINT8  Reserved1  : 5;
  // A full byte between two groups of bit fields, which keeps the last group in byte 2.
  UINT8  DmiOption;
  UINT8  Rsvdbits   : 4;
  UINT8  Reserved2  : 4;
} PCH_DMI_CONFIG;

///
/// Power optimisation. The producer of this system never hands device LTR
/// overrides (NULL with a count of 0); the entry keeps the PCI identity of
/// the device it would apply to.
///
typedef struct {
  UINT16  VendorId;
  UINT16  DeviceId;
  UINT8   RevId;
  UINT8   Reserved;
  UINT16  SnoopLatency;
  UINT16  NonSnoopLatency;
} PCH_PCIE_DEVICE_LTR_OVERRIDE;

typedef struct {
  UINT8  LtrEnable  : 1;
  UINT8  ObffEnable : 1;
  UINT8  Reserved   : 6;
} PCH_PCIE_PWR_OPT;

typedef struct {
  UINT8                         PchPwrOptDmi    : 1;
  UINT8                         PchPwrOptGbe    : 1;
  UINT8                         PchPwrOptXhci   : 1;
  UINT8                         PchPwrOptEhci   : 1;
  UINT8                         PchPwrOptSata   : 1;
  UINT8                         MemCloseStateEn : 1;
  UINT8                         InternalObffEn  : 1;
  UINT8                         ExternalObffEn  : 1;
  // Check this count before touching DevLtrOverride, which may be NULL.
  UINT8                         NumOfDevLtrOverride;
  PCH_PCIE_DEVICE_LTR_OVERRIDE  *DevLtrOverride;
  // Indexed like RootPort in the PCI Express record, one byte per port.
  PCH_PCIE_PWR_OPT              PchPwrOptPcie[PCH_PCIE_MAX_ROOT_PORTS];
  UINT8                         PwrOptOption : 1;
  UINT8                         Reserved     : 7;
} PCH_PWR_OPT_CONFIG;

typedef struct {
  UINT8  FviSmbiosType;   ///< SMBIOS type of the firmware version information record
} PCH_MISC_CONFIG;

typedef struct {
  UINT8  AudioDspD3PowerGating     : 1;
  UINT8  AudioDspOption            : 1;
  UINT8  AudioDspAcpiMode          : 1;
  UINT8  AudioDspAcpiInterruptMode : 1;
  UINT8  Rsvdbits                  : 4;
} PCH_AUDIO_DSP_CONFIG;

typedef struct {
  UINT8  SerialIoMode          : 1;
  UINT8  SerialIoInterruptMode : 1;
  UINT8  I2c0VoltageSelect     : 1;
  UINT8  I2c1VoltageSelect     : 1;
  UINT8  Reserved              : 4;
} PCH_SERIAL_IO_CONFIG;

///
/// The protocol: the top record.
///
typedef struct {
  // Revision and BusNumber use two bytes; in a 64-bit build six bytes of padding follow, so the
  // first pointer is at byte 8.
  UINT8                   Revision;
  UINT8                   BusNumber;
  PCH_DEVICE_ENABLING     *DeviceEnabling;
  PCH_USB_CONFIG          *UsbConfig;
  PCH_PCI_EXPRESS_CONFIG  *PciExpressConfig;
  PCH_SATA_CONFIG         *SataConfig;
  PCH_AZALIA_CONFIG       *AzaliaConfig;
  PCH_SMBUS_CONFIG        *SmbusConfig;
  PCH_MISC_PM_CONFIG      *MiscPmConfig;
  PCH_IO_APIC_CONFIG      *IoApicConfig;
  PCH_DEFAULT_SVID_SID    *DefaultSvidSid;
  // A lone byte between pointers. It occupies byte 80 and its padding pushes LockDownConfig to 88,
  // so moving it to the front would shift all the pointers after it.
  UINT8                   PchPlatformOption;
  PCH_LOCK_DOWN_CONFIG    *LockDownConfig;
  PCH_THERMAL_CONFIG      *ThermalConfig;
  PCH_LPC_HPET_CONFIG     *HpetConfig;
  PCH_LPC_SIRQ_CONFIG     *SerialIrqConfig;
  PCH_DMI_CONFIG          *DmiConfig;
  PCH_PWR_OPT_CONFIG      *PwrOptConfig;
  PCH_MISC_CONFIG         *MiscConfig;
  PCH_AUDIO_DSP_CONFIG    *AudioDspConfig;
  PCH_SERIAL_IO_CONFIG    *SerialIoConfig;
  // Last member, at byte 160 in a 64-bit build. It still counts towards the 168-byte size checked
  // below.
  VOID                    *ReservedConfig;   ///< zero-filled block nothing reads
} PCH_PLATFORM_POLICY_PROTOCOL;

//
// Layout checks: the byte layouts the sub-records have in every build, and
// the offsets of the top record in the 64-bit build.
//
static_assert (sizeof (PCH_DEVICE_ENABLING) == 3, "three bytes of enables");
// An entry size is checked because it is also the array stride; a wrong value would misplace every
// port after the first.
static_assert (sizeof (PCH_USB_PORT_SETTINGS) == 8, "USB 2.0 port entry");
static_assert (__builtin_offsetof (PCH_USB_CONFIG, PortSettings) == 2, "USB port settings");
static_assert (__builtin_offsetof (PCH_USB_CONFIG, Usb20Settings) == 114, "EHCI settings");
static_assert (__builtin_offsetof (PCH_USB_CONFIG, Usb30Settings) == 116, "xHCI settings");
// Catches a change in the padding after the xHCI settings, which no named field shows.
static_assert (__builtin_offsetof (PCH_USB_CONFIG, Usb20OverCurrentPins) == 140, "USB 2.0 over-current pins");
static_assert (__builtin_offsetof (PCH_USB_CONFIG, Usb30OverCurrentPins) == 196, "USB 3.0 over-current pins");
static_assert (__builtin_offsetof (PCH_USB_CONFIG, UsbPrecondition) == 220, "USB precondition");
static_assert (__builtin_offsetof (PCH_USB_CONFIG, Port30Settings) == 221, "USB 3.0 ports");
static_assert (sizeof (PCH_PCI_EXPRESS_ROOT_PORT_CONFIG) == 20, "root-port entry");
static_assert (__builtin_offsetof (PCH_PCI_EXPRESS_ROOT_PORT_CONFIG, PhysicalSlotNumber) == 4, "slot number");
static_assert (__builtin_offsetof (PCH_PCI_EXPRESS_CONFIG, RootPort) == 4, "root ports");
static_assert (sizeof (PCH_SATA_PORT_SETTINGS) == 4, "SATA port entry");
static_assert (sizeof (PCH_SATA_CONFIG) == 28, "SATA record");
static_assert (sizeof (AZALIA_VERB_TABLE_HEADER) == 16, "verb-table header");
static_assert (sizeof (PCH_IO_APIC_CONFIG) == 5, "I/O APIC record");
static_assert (sizeof (PCH_LOCK_DOWN_CONFIG) == 4, "lock-down record");
// Checked apart from the size, because the field could move while the record stayed at four bytes.
static_assert (__builtin_offsetof (PCH_LOCK_DOWN_CONFIG, PchBiosLockIoTrapAddress) == 2, "I/O-trap address at byte 2");
static_assert (sizeof (PCH_THERMAL_THROTTLE_LEVELS) == 8, "throttle levels");
static_assert (__builtin_offsetof (PCH_THERMAL_CONFIG, ThermalThrottling) == 4, "thermal throttling");
static_assert (__builtin_offsetof (PCH_THERMAL_CONFIG, PchHotLevel) == 20, "PCH hot level");
static_assert (sizeof (PCH_LPC_HPET_CONFIG) == 28, "HPET record");
static_assert (sizeof (PCH_DMI_CONFIG) == 3, "DMI record");
static_assert (sizeof (PCH_MISC_PM_CONFIG) == 28, "power-management record");
#if defined (__x86_64__) || defined (_M_X64)
// Only checked for 64-bit targets, since these offsets depend on eight-byte pointers; with
// four-byte pointers the same member would be at 4 + 9 x 4 = 40.
static_assert (__builtin_offsetof (PCH_PLATFORM_POLICY_PROTOCOL, PchPlatformOption) == 80, "platform option byte");
static_assert (__builtin_offsetof (PCH_PLATFORM_POLICY_PROTOCOL, LockDownConfig) == 88, "lock-down record at byte 88");
static_assert (sizeof (PCH_PLATFORM_POLICY_PROTOCOL) == 168, "top record");
// Kept inside the condition because the record contains a pointer: 8 bytes up to it, 8 for it,
// then the timer padded to 8.
static_assert (sizeof (PCH_AZALIA_CONFIG) == 24, "HD-audio record");
#endif

// Only a declaration; one module has to define the variable, with the value of
// PCH_PLATFORM_POLICY_PROTOCOL_GUID.
extern EFI_GUID  gPchPlatformPolicyProtocolGuid;

#endif // FIRMWARE_PROTOCOL_PCH_PLATFORM_POLICY_H_
