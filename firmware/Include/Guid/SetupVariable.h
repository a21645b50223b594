/** @file
  The platform configuration record "Setup" (SYSTEM_CONFIGURATION) of both
  board variants: its size, the byte offsets the BIOS modules read, each
  field's width and its default (the value the setup utility writes when it
  creates the record or loads defaults), the load-default flag of the PEI
  copy, and the setup utility's protocol.

  The record is a packed byte array read by offset. The two variants share
  the layout of the first 4176 bytes except where a field lives at another
  offset in the second variant (the watchdog pair); fields beyond 4176 bytes
  exist in the first variant only. Defaults let every reader take its
  ordinary path (devices on, hidden options off, no pending request).

  SETUP_FIELD (Name) gives the offset of the variant being built;
  SETUP_V1_* and SETUP_V2_* name the two layouts for host tools that handle
  both.
**/
#ifndef FIRMWARE_GUID_SETUP_VARIABLE_H_
#define FIRMWARE_GUID_SETUP_VARIABLE_H_

#include <Uefi/UefiBaseType.h>
#include <Guid/DebugMask.h>   // SYSTEM_CONFIGURATION_GUID, SETUP_VARIABLE_NAME, sizes

//
// Sizes and attributes.
//
#define SETUP_V1_SIZE                   SETUP_VARIABLE_SIZE_V1     ///< 4248
#define SETUP_V2_SIZE                   SETUP_VARIABLE_SIZE_V2     ///< 4176
#define SETUP_VARIABLE_ATTRIBUTES       0x00000007U                ///< NV, BS, RT

//
// Offsets shared by both layouts (decimal where the readers name them so).
//
// TPM page (device selection and Setup sync).
#define SETUP_TPM_ACPI_VERSION          96      ///< ACPI version for the EINJ table (3 = ACPI 5.0); 0 lets the watchdog object be patched
#define SETUP_TPM12_PRESENT             97      ///< 1 = TPM 1.2 working at the last boot, 0xFF = not
#define SETUP_TPM_OPERATION             98      ///< pending TPM operation, 0 = none
#define SETUP_TPM_CLEAR                 99      ///< 1 = clear the TPM 1.2
#define SETUP_IP_SELECTION              100     ///< network: 0 IPv4, 1 IPv6, 2 both, 3 stack refused
#define SETUP_TPM2_PRESENT              102     ///< 1 = TPM 2.0 working at the last boot, 0xFF = not
#define SETUP_TPM2_HIERARCHY_ENABLE     103     ///< 1 = storage and endorsement hierarchies stay on
#define SETUP_TPM2_CLEAR                104     ///< 1 = clear the TPM 2.0
#define SETUP_TPM_BYTE_108              108     ///< TPM byte, cleared when no TPM service appears
#define SETUP_HOT_KEY_OPTION            109     ///< 0x6D: hot-key option (0 counts as data gathering on)
#define SETUP_HOT_KEY_OPTION_COMPANION  110     ///< 0x6E: written with 109; also the quiet-boot logo switch
#define SETUP_NETWORK_STACK             111     ///< 1 = network stack enabled
#define SETUP_PME_SCI_ENABLE            134     ///< non-zero: PCH source type 1 handler instead of PM1_EN bit 14
#define SETUP_WAKE_ON_LAN_S5            135
#define SETUP_RTC_WAKE                  136     ///< 0 off, 1 daily, 2 on a day of month
#define SETUP_RTC_WAKE_HOUR             137
#define SETUP_RTC_WAKE_MINUTE           138
#define SETUP_RTC_WAKE_SECOND           139
#define SETUP_RTC_WAKE_DAY              140
#define SETUP_TPM_HIDE                  157     ///< 1 = hide the TPM
#define SETUP_TPM_DEVICE                227     ///< 0 none, 1 TPM 1.2, 2 TPM 2.0 discrete
#define SETUP_PCH_CRID                  230
#define SETUP_AFTER_POWER_LOSS          232     ///< 0 stay off, 1 power on, 2 last state
#define SETUP_RTC_LOCK                  233
#define SETUP_BIOS_LOCK                 235     ///< BIOS write protection by I/O trap
#define SETUP_GPIO_LOCKDOWN             236
#define SETUP_ROOT_PORT_CLOCK_GATING    238
#define SETUP_DMI_ASPM                  239
#define SETUP_DMI_EXT_SYNC              243
#define SETUP_DMI_OPTION                244
#define SETUP_PCIE_OPTION               247
#define SETUP_PCIE_ASPM                 265     ///< 8 root ports from here (265 + p)
#define SETUP_PCIE_UR_REPORT            273
#define SETUP_PCIE_FATAL_REPORT         281
#define SETUP_PCIE_NON_FATAL_REPORT     289
#define SETUP_PCIE_CORRECTABLE_REPORT   297
#define SETUP_PCIE_COMPLETION_TIMEOUT   305
#define SETUP_PCIE_SERR_FATAL           321
#define SETUP_PCIE_SERR_NON_FATAL       329
#define SETUP_PCIE_SERR_CORRECTABLE     337
#define SETUP_PCIE_PM_SCI               345
#define SETUP_PCIE_HOT_PLUG             353
#define SETUP_PCIE_ROOT_PORT_OPTION     361
#define SETUP_USB_MODE                  370     ///< xHCI mode (bits 1:0), 4 = manual
#define SETUP_USB_EHCI1_ENABLE          373
#define SETUP_USB_EHCI2_ENABLE          374
#define SETUP_USB_PER_PORT_CONTROL      375
#define SETUP_USB_STREAMS_OPTION        391
#define SETUP_USB30_PORT_ENABLE         392     ///< 6 ports from here
#define SETUP_USB_PRECONDITION          398
#define SETUP_USB30_OPTION1             399
#define SETUP_USB30_OPTION2             400
#define SETUP_SLP_LAN_LOW_DC            401
#define SETUP_AZALIA_DS                 402
#define SETUP_AZALIA_PME                403
#define SETUP_LAN_ENABLE                404
#define SETUP_IOV_SWITCH_1              408     ///< -> PCD 152
#define SETUP_IOV_SWITCH_2              409     ///< -> PCD 153
#define SETUP_SATA_SALP                 413
#define SETUP_SATA_HOT_PLUG             414     ///< 6 ports from here
#define SETUP_SATA_OROM_UI_DELAY        420
#define SETUP_SATA_SMART_STORAGE        421
#define SETUP_SERIAL_IRQ_MODE           423
#define SETUP_GRAPHICS_RESOLUTION       427     ///< 0 640x480, 1 800x600, 2 1024x768
#define SETUP_APEI_UEFI_VERSION         428     ///< 1 = CPER revision 0x203
#define SETUP_SATA_SPEED                430
#define SETUP_SATA_SPIN_UP              432     ///< 6 ports from here
#define SETUP_SATA_HDD_UNLOCK           438
#define SETUP_SATA_LED_LOCATE           439
#define SETUP_SATA_RAID0                440
#define SETUP_SATA_RAID1                441
#define SETUP_SATA_RAID10               442
#define SETUP_SATA_RAID5                443
#define SETUP_SATA_IRRT                 444
#define SETUP_SATA_OROM_UI_BANNER       445
#define SETUP_SATA_IRRT_ONLY            446
#define SETUP_SATA_SSD                  447     ///< 6 ports from here
#define SETUP_SATA_OPTION1              453
#define SETUP_THERMAL_DEVICE            517     ///< 2 reads as 0
#define SETUP_PCH_CROSS_THROTTLING      521
#define SETUP_WOL_OVERRIDE              522
#define SETUP_PCIE_LTR                  568     ///< 0 off, 1 on, 2 automatic
#define SETUP_PCIE_EXTENDED_TAG         569     ///< 0 off, 1 on, 2 leave
#define SETUP_PCIE_ATOMIC_OP            570     ///< 1 on
#define SETUP_CPU_SINGLE_THREAD         598     ///< non-zero: second threads not counted
#define SETUP_CPU_CAPABILITY_0          611
#define SETUP_VTD_INTERRUPT_REMAP_TABLE 620
#define SETUP_CPU_TSTATES               652
#define SETUP_VTD_ENABLE                659     ///< 1 = VT-d
#define SETUP_IO_APIC_S3_RESTORE        84      ///< non-zero: restore the I/O APIC at S3
#define SETUP_SATA_MODE                 0x39    ///< 57
#define SETUP_AZALIA_ENABLE             51      ///< non-zero: verb tables
#define SETUP_SATA_ENABLE               54
#define SETUP_PORT80_ROUTE              0xE7
#define SETUP_AZALIA_DS_PEI             0xED
#define SETUP_PCIE_SPEED                0xF9    ///< 8 root ports, 0xF9-0x100
#define SETUP_PCIE_ROOT_PORT_SWITCH     0x101   ///< 8 bytes, 0x101-0x108: root-port switch group
#define SETUP_USB_PORT_SWITCH           0x178   ///< 14 bytes, 0x178-0x185: USB port switch group
#define SETUP_AZALIA_PME_PEI            0x193
#define SETUP_GBE_ENABLE                0x194
#define SETUP_CLOCK_TABLE_SELECT        0x197
#define SETUP_IIO_ENABLE                0x237
#define SETUP_MMIO_HIGH_GRANULARITY     0x26E
#define SETUP_MMIO_SIZE                 0x270
#define SETUP_DATA_GATHERING_1          0x5A1   ///< non-zero counts as on
#define SETUP_DMI_VC_ENABLE             0x5A2
#define SETUP_DMI_VCM_ENABLE            0x5A3
#define SETUP_CMOS_MIRROR_A             0x5A4   ///< mirrored into upper CMOS 0x11
#define SETUP_CMOS_MIRROR_B             0x5A5   ///< upper CMOS 0x13
#define SETUP_CMOS_MIRROR_C             0x5A6   ///< upper CMOS 0x12
#define SETUP_DMI_VC_FORCE_OFF          0x5AF
#define SETUP_VTD_RHSA                  1444
#define SETUP_CMOS_MIRROR_D             0x628   ///< 4 bytes, upper CMOS 0x14-0x17
#define SETUP_DATA_GATHERING_2          0x6FF   ///< 1 counts as on
#define SETUP_SOFT_ADR_MODE             0x70B   ///< 2 = SoftADR
#define SETUP_LARGE_PAGE_TABLE          0x796   ///< -> PCD 10
#define SETUP_MEM_OPTION_A3             0x7A3   ///< UINT16
#define SETUP_MEM_OPTION_A6             0x7A6
#define SETUP_MEM_OPTION_A7             0x7A7
#define SETUP_MEM_OPTION_A8             0x7A8
#define SETUP_ADR_ON_RESET              0x7A9
#define SETUP_DMI_VC1                   0x7C3
#define SETUP_DMI_VCP                   0x7C4
#define SETUP_DMI_VCM                   0x7C5
#define SETUP_IIO_COPY_FIRST            0x7D9   ///< start of the blocks copied into the IIO configuration image
#define SETUP_IIO_COPY_LAST             0xB30
#define SETUP_IIO_STACK_ENABLE          0x81F   ///< 4 bytes
#define SETUP_VTD_SUPPORT               0x825
#define SETUP_SC_CBDMA_DISABLE          0xE3D
#define SETUP_SC_GBE_DISABLE            0xE3E
#define SETUP_LAN_PORT_SEL0             0xE3F
#define SETUP_LAN_PORT_SEL1             0xE40
#define SETUP_ICC_CLOCK_ENABLES         0xED0   ///< switch; 0xED1-0xEE8 the clock bytes
#define SETUP_ICC_SPREAD_SPECTRUM       0xEE9   ///< switch; 0xEEA-0xEF1 the SSC modes
#define SETUP_ICC_SPARE                 0xEF6
#define SETUP_POWER_FAIL_OPTION         0xEFC
#define SETUP_POWER_FAIL_MODE           0xEFD
#define SETUP_LOAD_DEFAULT              0xF09   ///< load-default flag (in the PEI copy)
#define SETUP_DMI_VCP_WORKAROUND        0xF51
#define SETUP_PCH_PLATFORM_OPTION       3832
#define SETUP_PCH_LOCKDOWN_OPTION       3826
#define SETUP_DTS_MODE                  3827    ///< 0 off, 2 out-of-specification only, else full
#define SETUP_THERMAL_OPTION            3831
#define SETUP_PCH_DEEP_SX               3837
#define SETUP_APEI_WHEA                 3916    ///< -> PCD 184
#define SETUP_APEI_ERROR_INJECTION      3917    ///< UINT16 -> PCD 185
#define SETUP_APEI_DEFRAG_LEVEL         3919    ///< -> PCD 186
#define SETUP_EVENT_LOG_FULL_OPTION     3928    ///< 0 overwrite, 1 clear, 2 refuse
#define SETUP_EVENT_LOG_TO              3929    ///< storage type; 0xFF: RAS events not logged
#define SETUP_POST_MESSAGE_EN           3930    ///< 3930-3936: the POST-message switches
#define SETUP_POST_MESSAGE_PROGRESS     3931
#define SETUP_POST_MESSAGE_ERROR        3932
#define SETUP_POST_MESSAGE_DEBUG        3933
#define SETUP_POST_MESSAGE_LOG          3934
#define SETUP_POST_MESSAGE_SHOW         3935
#define SETUP_POST_MESSAGE_BEEP         3936
#define SETUP_RAS_LOG_ENABLE            3937    ///< 3937-3983: RAS logging policy
#define SETUP_RAS_LOG_LAST              3983
#define SETUP_MCA_BANK_INJECT           3948    ///< non-zero: machine-check bank injection
#define SETUP_SATA_RAID_ALTERNATE_ID    3997
#define SETUP_SC_UART_DISABLE           0xFA0
#define SETUP_DEBUG_LEVEL               SETUP_DEBUG_PRINT_LEVEL  ///< 4007
#define SETUP_SATA_TEST_MODE            0xFB8   ///< 4024
#define SETUP_SERIAL_PROGRESS           4025    ///< -> PCD 30
#define SETUP_SERIAL_ERROR              4026    ///< -> PCD 31
#define SETUP_SERIAL_DEBUG              4027    ///< -> PCD 32

//
// Offsets that differ between the layouts, and first-variant-only fields.
//
#define SETUP_V1_WATCHDOG_ENABLE        0xFBF
#define SETUP_V1_WATCHDOG_TIMEOUT       0xFC0   ///< UINT16, seconds
#define SETUP_V2_WATCHDOG_ENABLE        0xF7E
#define SETUP_V2_WATCHDOG_TIMEOUT       0xF7F   ///< UINT16, seconds
#define SETUP_V1_S3_GPIO_KEEP           0x1069  ///< 1 = keep GPIO 0x52C bit 14 on S3
#define SETUP_V1_S5_RTC_ALARM_ENABLE    4238

#if defined (BOARD_VARIANT) && (BOARD_VARIANT == 2)
#define SETUP_SIZE                      SETUP_V2_SIZE
#define SETUP_WATCHDOG_ENABLE           SETUP_V2_WATCHDOG_ENABLE
#define SETUP_WATCHDOG_TIMEOUT          SETUP_V2_WATCHDOG_TIMEOUT
#else
#define SETUP_SIZE                      SETUP_V1_SIZE
#define SETUP_WATCHDOG_ENABLE           SETUP_V1_WATCHDOG_ENABLE
#define SETUP_WATCHDOG_TIMEOUT          SETUP_V1_WATCHDOG_TIMEOUT
#endif

///
/// One field of the record with its default. Width is 1, 2 or 4 bytes
/// (little endian), or a byte count for a run of equal bytes (Count).
///
typedef struct {
  UINT16  Offset;
  UINT8   Width;
  UINT8   Count;    ///< fields in a row, Width bytes each
  UINT32  Default;
} SETUP_FIELD_DEFAULT;

///
/// Defaults that differ from zero (every byte not listed defaults to 0),
/// shared by both layouts. Every offset lies below the second variant's size.
///
inline constexpr SETUP_FIELD_DEFAULT  kSetupCommonDefaults[] = {
  { SETUP_TPM2_HIERARCHY_ENABLE,    1, 1, 1    },
  { SETUP_HOT_KEY_OPTION,           1, 1, 1    },
  { SETUP_HOT_KEY_OPTION_COMPANION, 1, 1, 1    },
  { SETUP_TPM_DEVICE,               1, 1, 2    },
  { SETUP_RTC_LOCK,                 1, 1, 1    },
  { SETUP_BIOS_LOCK,                1, 1, 1    },
  { SETUP_GPIO_LOCKDOWN,            1, 1, 1    },
  { SETUP_ROOT_PORT_CLOCK_GATING,   1, 1, 1    },
  { SETUP_PCIE_ASPM,                1, 8, 0    },
  { SETUP_PCIE_CORRECTABLE_REPORT,  1, 8, 0    },
  { SETUP_PCIE_ROOT_PORT_OPTION,    1, 8, 0    },
  { SETUP_USB_MODE,                 1, 1, 3    },
  { SETUP_USB_PER_PORT_CONTROL,     1, 1, 1    },
  { SETUP_USB30_PORT_ENABLE,        1, 6, 1    },
  { SETUP_LAN_ENABLE,               1, 1, 1    },
  { SETUP_SATA_ENABLE,              1, 1, 1    },
  { SETUP_SATA_MODE,                1, 1, 1    },
  { SETUP_AZALIA_ENABLE,            1, 1, 1    },
  { SETUP_SATA_SPEED,               1, 1, 3    },
  { SETUP_PCIE_LTR,                 1, 1, 2    },
  { SETUP_PCIE_EXTENDED_TAG,        1, 1, 2    },
  { SETUP_VTD_ENABLE,               1, 1, 1    },
  { SETUP_PCIE_ROOT_PORT_SWITCH,    1, 8, 1    },
  { SETUP_USB_PORT_SWITCH,          1, 14, 1   },
  { SETUP_GBE_ENABLE,               1, 1, 1    },
  { SETUP_IIO_ENABLE,               1, 1, 1    },
  { SETUP_LAN_PORT_SEL0,            1, 1, 2    },
  { SETUP_LAN_PORT_SEL1,            1, 1, 2    },
  { SETUP_VTD_SUPPORT,              1, 1, 1    },
  { SETUP_LARGE_PAGE_TABLE,         1, 1, 1    },
  { SETUP_DTS_MODE,                 1, 1, 1    },
  { SETUP_APEI_WHEA,                1, 1, 1    },
  { SETUP_APEI_UEFI_VERSION,        1, 1, 1    },
  { SETUP_POST_MESSAGE_EN,          1, 1, 1    },
  { SETUP_POST_MESSAGE_ERROR,       1, 1, 1    },
  { SETUP_POST_MESSAGE_LOG,         1, 1, 1    },
  { SETUP_RAS_LOG_ENABLE,           1, 1, 1    },
  { SETUP_SERIAL_PROGRESS,          1, 1, 1    },
  { SETUP_SERIAL_ERROR,             1, 1, 1    },
};

///
/// Defaults of the fields whose offset depends on the layout.
///
inline constexpr SETUP_FIELD_DEFAULT  kSetupV1Defaults[] = {
  { SETUP_V1_WATCHDOG_ENABLE,  1, 1, 0   },
  { SETUP_V1_WATCHDOG_TIMEOUT, 2, 1, 300 },
};
inline constexpr SETUP_FIELD_DEFAULT  kSetupV2Defaults[] = {
  { SETUP_V2_WATCHDOG_ENABLE,  1, 1, 0   },
  { SETUP_V2_WATCHDOG_TIMEOUT, 2, 1, 300 },
};

static_assert (SETUP_V1_SIZE == 4248 && SETUP_V2_SIZE == 4176, "Setup sizes");
static_assert (SETUP_LOAD_DEFAULT == 3849, "load-default flag");
static_assert (SETUP_SERIAL_DEBUG < SETUP_V2_SIZE, "common fields fit the second layout");
static_assert (SETUP_V1_WATCHDOG_TIMEOUT + 2 <= SETUP_V1_SIZE && SETUP_V2_WATCHDOG_TIMEOUT + 2 <= SETUP_V2_SIZE, "watchdog");
static_assert (SETUP_V1_S5_RTC_ALARM_ENABLE < SETUP_V1_SIZE && SETUP_V1_S5_RTC_ALARM_ENABLE >= SETUP_V2_SIZE,
               "first-variant-only field");

///
/// Fills Buffer (Size bytes of the variant's layout) with the defaults.
/// Returns FALSE when Size is not the variant's record size.
///
inline BOOLEAN
SetupFillDefaults (
  IN  UINT8  Variant,
  OUT UINT8  *Buffer,
  IN  UINTN  Size
  )
{
  const UINTN  Expected = (Variant == 2) ? SETUP_V2_SIZE : SETUP_V1_SIZE;

  if ((Buffer == NULL) || (Size != Expected) || ((Variant != 1) && (Variant != 2))) {
    return FALSE;
  }

  for (UINTN Index = 0; Index < Size; Index++) {
    Buffer[Index] = 0;
  }

  auto Apply = [&] (const SETUP_FIELD_DEFAULT &Field) {
    for (UINTN Item = 0; Item < Field.Count; Item++) {
      const UINTN  At = Field.Offset + Item * Field.Width;
      for (UINTN Byte = 0; (Byte < Field.Width) && (At + Byte < Size); Byte++) {
        Buffer[At + Byte] = (UINT8)(Field.Default >> (8 * Byte));
      }
    }
  };
  for (const SETUP_FIELD_DEFAULT &Field : kSetupCommonDefaults) {
    Apply (Field);
  }
  if (Variant == 2) {
    for (const SETUP_FIELD_DEFAULT &Field : kSetupV2Defaults) {
      Apply (Field);
    }
  } else {
    for (const SETUP_FIELD_DEFAULT &Field : kSetupV1Defaults) {
      Apply (Field);
    }
  }
  return TRUE;
}

//
// The PEI copy of "Setup": a GUID HOB whose data is the whole record; byte
// SETUP_LOAD_DEFAULT of the copy set to 1 asks later phases to load the
// defaults.
//
#define SETUP_DATA_HOB_GUID \
  { 0x6B2F5C3E, 0x1B8A, 0x4F0D, { 0x9A, 0x44, 0x27, 0xC1, 0x5E, 0x83, 0xD2, 0x61 } }

//
// The setup utility's protocol: the live copy of "Setup" for DXE drivers.
// Member 1 is the pointer to the live record; member 2 runs the utility.
//
#define SETUP_UTILITY_PROTOCOL_GUID \
  { 0xFE3542FE, 0xC1D3, 0x4EF8, { 0x65, 0x7C, 0x80, 0x48, 0x60, 0x6F, 0xF6, 0x70 } }

typedef struct _SETUP_UTILITY_PROTOCOL SETUP_UTILITY_PROTOCOL;

typedef
EFI_STATUS
(EFIAPI *SETUP_UTILITY_START)(
  IN SETUP_UTILITY_PROTOCOL  *This
  );

typedef
EFI_STATUS
(EFIAPI *SETUP_UTILITY_LAUNCH)(
  IN SETUP_UTILITY_PROTOCOL  *This
  );

struct _SETUP_UTILITY_PROTOCOL {
  SETUP_UTILITY_START   StartSetupUtility;   ///< member 0
  UINT8                 *SetupData;          ///< member 1: the live record
  SETUP_UTILITY_LAUNCH  LaunchSetup;         ///< member 2
};

extern EFI_GUID  gSetupDataHobGuid;
extern EFI_GUID  gSetupUtilityProtocolGuid;

#endif // FIRMWARE_GUID_SETUP_VARIABLE_H_
