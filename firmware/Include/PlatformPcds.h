/** @file
  The platform's dynamic settings database: every dynamic and dynamic-ex
  setting the BIOS modules read or write, with its token number, token
  space, type, size and default, per board variant.

  Plain dynamic settings live in the default token space (no GUID); the
  dynamic-ex ones in the token spaces below. The PEI phase's values are the
  values DXE and SMM read: one database serves all phases of a boot, and it
  is loaded from this table at every boot.

  The table is plain data (no code), so firmware and host tools share it.
**/
#ifndef FIRMWARE_PLATFORM_PCDS_H_
#define FIRMWARE_PLATFORM_PCDS_H_

#include <Uefi/UefiBaseType.h>
#include "FlashDevice.h"
#include "FlashLayoutCommon.h"
#include "FlashLayoutV1.h"
#include "FlashLayoutV2.h"

//
// Token spaces of the dynamic-ex settings.
//
#define PLATFORM_DYNAMIC_EX_TOKEN_SPACE_GUID \
  { 0xC51F1883, 0xDF00, 0x4F6A, { 0x08, 0xA0, 0x36, 0x9F, 0x60, 0x98, 0xFD, 0xAF } }
#define CHIPSET_DYNAMIC_EX_TOKEN_SPACE_GUID \
  { 0xFFD4675E, 0xFF47, 0x46D9, { 0xAC, 0x24, 0x8B, 0x33, 0x1F, 0x93, 0x77, 0x37 } }
#define PLATFORM_HOT_KEY_TOKEN_SPACE_GUID \
  { 0x7949382B, 0x21A9, 0x4BBF, { 0xA0, 0x61, 0x58, 0xFC, 0xEF, 0xF4, 0x24, 0xC3 } }
#define SECURITY_PKG_TOKEN_SPACE_GUID \
  { 0x0D3FB176, 0x9569, 0x4D51, { 0xA3, 0xEF, 0x7D, 0x61, 0xC6, 0x4F, 0xEA, 0xBA } }
#define FLASH_DEVICE_INFO_PCD_GUID \
  { 0xCBDEF572, 0x719D, 0x426E, { 0x8A, 0x43, 0x75, 0xAE, 0x91, 0x3C, 0xFF, 0xB2 } }

//
// Plain dynamic settings (default token space).
//
#define PCD_BIOS_VERSION_STRING             1     ///< pointer: CHAR16 BIOS version
#define PCD_BIOS_RELEASE_DATE_STRING        2     ///< pointer: CHAR16 release date "MM/DD/YYYY"
#define PCD_SEAMLESS_RECOVERY_CAPSULE_NAME  3     ///< pointer: recovery capsule path
#define PCD_FIRMWARE_REVISION               4     ///< UINT32: firmware version of the version table's "$ESRT"
#define PCD_SETUP_LOAD_DEFAULT              5     ///< BOOLEAN: request to load the Setup defaults
#define PCD_SELECTED_TPM_INSTANCE           7     ///< pointer: 16-byte TPM device instance GUID
#define PCD_TPM_PEI_POLICY_FLAGS            8     ///< UINT32
#define PCD_TPM_HIDDEN                      9     ///< BOOLEAN
#define PCD_LARGE_PAGE_TABLE_SUPPORT        10    ///< BOOLEAN
#define PCD_SERIAL_BAUD_RATE                11    ///< UINT64
#define PCD_SERIAL_CLOCK_RATE               12    ///< UINT64
#define PCD_GPIO_TABLE                      13    ///< pointer: UINT16 per GPIO pin (board default)
#define PCD_GPIO_TABLE_1                    14    ///< pointer: alternative board table
#define PCD_GPIO_TABLE_2                    15    ///< pointer: alternative board table
#define PCD_LOG_EVENT_TO                    17    ///< UINT8
#define PCD_EVENT_LOG_FULL_OPTION           18    ///< UINT8
#define PCD_POST_MESSAGE_EN                 19    ///< BOOLEAN; 19-25 the POST-message switches
#define PCD_POST_MESSAGE_PROGRESS_CODE      20
#define PCD_POST_MESSAGE_ERROR_CODE         21
#define PCD_POST_MESSAGE_DEBUG_CODE         22
#define PCD_POST_MESSAGE_LOG_POST_MSG       23
#define PCD_POST_MESSAGE_SHOW_POST_MSG      24
#define PCD_POST_MESSAGE_BEEP_POST_MSG      25
#define PCD_EVENT_STORAGE_BASE              26    ///< UINT32 flash address of the event log
#define PCD_EVENT_STORAGE_SIZE              27    ///< UINT32
#define PCD_STATUS_CODE_SERIAL_PROGRESS     30    ///< BOOLEAN
#define PCD_STATUS_CODE_SERIAL_ERROR        31    ///< BOOLEAN
#define PCD_STATUS_CODE_SERIAL_DEBUG        32    ///< BOOLEAN
#define PCD_STATUS_CODE_SETUP_READY         33    ///< BOOLEAN
#define PCD_DEFAULT_MEMORY_TYPE_INFORMATION 0x22  ///< pointer: EFI_MEMORY_TYPE_INFORMATION array
#define PCD_TPM2_HIERARCHIES_ENABLED        148   ///< BOOLEAN
#define PCD_TPM12_SMM_POLICY                149   ///< UINT32
#define PCD_IOV_SETTING_1                   152   ///< UINT8
#define PCD_IOV_SETTING_2                   153   ///< UINT8
#define PCD_PROCESSOR_CONFIG_CONTEXT        175   ///< UINT64 address of the processor configuration context
#define PCD_APEI_WHEA_ENABLE                184   ///< BOOLEAN
#define PCD_APEI_ERROR_INJECTION            185   ///< UINT16
#define PCD_APEI_DEFRAG_LEVEL               186   ///< UINT8
#define PCD_APEI_ACPI_VERSION               187   ///< UINT8
#define PCD_APEI_UEFI_VERSION               188   ///< UINT16
#define PCD_POST_MESSAGE_SKIP_CODE_BUFFER   189   ///< BOOLEAN

//
// Dynamic-ex settings.
//
#define PCD_RECOVERY_SETTING_0              0x19        ///< platform space, BOOLEAN
#define PCD_RECOVERY_SETTING_1              0x20        ///< platform space, BOOLEAN
#define PCD_TPM_LOCK_SKIP                   0x2000010D  ///< platform space, UINT32
#define PCD_FLASH_DEVICE_MAP_BASE           0x30000017  ///< platform space, UINT64
#define PCD_PCI_DEVICE_VALUE_TABLE          0x21000020  ///< chipset space, pointer: 4-byte entries
#define PCD_IRQ_ROUTING_TABLE               0x21000021  ///< chipset space, pointer: 21-byte entries
#define PCD_PIRQ_LINK_TABLE                 0x21000024  ///< chipset space, pointer: link values
#define PCD_SECURE_BOOT_HOT_KEY             0x20000001  ///< hot-key space, pointer
#define PCD_SETUP_OPTION_ON_HOT_KEY         0x20000002  ///< hot-key space, pointer
#define PCD_SETUP_OPTION_OFF_HOT_KEY        0x20000003  ///< hot-key space, pointer
#define PCD_TCG_PHYSICAL_PRESENCE_FLAGS     0x0001001C  ///< security space, UINT32

typedef enum {
  PlatformPcdSpaceDynamic = 0,    ///< default token space
  PlatformPcdSpacePlatform,
  PlatformPcdSpaceChipset,
  PlatformPcdSpaceHotKey,
  PlatformPcdSpaceSecurity,
  PlatformPcdSpaceFlashDeviceInfo,
  PlatformPcdSpaceCount
} PLATFORM_PCD_SPACE;

inline constexpr EFI_GUID  kPlatformPcdSpaceGuids[PlatformPcdSpaceCount] = {
  { 0, 0, 0, { 0, 0, 0, 0, 0, 0, 0, 0 } },
  PLATFORM_DYNAMIC_EX_TOKEN_SPACE_GUID,
  CHIPSET_DYNAMIC_EX_TOKEN_SPACE_GUID,
  PLATFORM_HOT_KEY_TOKEN_SPACE_GUID,
  SECURITY_PKG_TOKEN_SPACE_GUID,
  FLASH_DEVICE_INFO_PCD_GUID,
};

typedef enum {
  PlatformPcdUint8   = 1,
  PlatformPcdUint16  = 2,
  PlatformPcdUint32  = 4,
  PlatformPcdUint64  = 8,
  PlatformPcdBool    = 0x11,
  PlatformPcdPointer = 0x80
} PLATFORM_PCD_TYPE;

#define PLATFORM_PCD_VARIANT_1     0x1
#define PLATFORM_PCD_VARIANT_2     0x2
#define PLATFORM_PCD_BOTH          0x3

///
/// One setting. Scalars take Value; a pointer setting takes Bytes (its
/// initial contents, BytesSize long) in a buffer of MaxSize bytes.
///
typedef struct {
  UINT8        Space;       ///< PLATFORM_PCD_SPACE
  UINT8        Type;        ///< PLATFORM_PCD_TYPE
  UINT8        Variants;    ///< PLATFORM_PCD_VARIANT_* mask
  UINT32       Token;
  UINT64       Value;
  const UINT8  *Bytes;
  UINT32       BytesSize;
  UINT32       MaxSize;
} PLATFORM_PCD_ENTRY;

//
// Pointer defaults.
//
inline constexpr UINT8  kPcdEmptyString16[2]  = { 0, 0 };
inline constexpr UINT8  kPcdZeroGuid[16]      = { 0 };
/// {Type, NumberOfPages} pairs ended by EfiMaxMemoryType (15): ACPI reclaim,
/// ACPI NVS, reserved, runtime code and data, boot code and data.
inline constexpr UINT8  kPcdMemoryTypeInformation[] = {
  9, 0, 0, 0, 0x40, 0, 0, 0,     10, 0, 0, 0, 0x80, 0, 0, 0,
  0, 0, 0, 0, 0x30, 0, 0, 0,      5, 0, 0, 0, 0x50, 0, 0, 0,
  6, 0, 0, 0, 0x80, 0, 0, 0,      3, 0, 0, 0, 0x00, 0x02, 0, 0,
  4, 0, 0, 0, 0x00, 0x10, 0, 0,  15, 0, 0, 0, 0, 0, 0, 0,
};
/// GPIO tables: one UINT16 per pin (76 pins), all pins left as the
/// hardware resets them.
inline constexpr UINT8  kPcdGpioTable[152] = { 0 };
/// Devices whose value the PCI platform hooks apply: {0, device, function, value}.
inline constexpr UINT8  kPcdPciDeviceValueTable[] = { 0, 0x1F, 3, 0 };
/// Interrupt routing: {bus, device << 3 | function, 4 x {link, UINT16 IRQ bitmap}, pad 2, UINT32 pin value}.
inline constexpr UINT8  kPcdIrqRoutingTable[] = {
  0, 0x1F << 3 | 2, 0x60, 0xF8, 0xDE, 0x61, 0xF8, 0xDE, 0x62, 0xF8, 0xDE, 0x63, 0xF8, 0xDE, 0, 0, 1, 0, 0, 0, 0,
  0, 0x1F << 3 | 3, 0x60, 0xF8, 0xDE, 0x61, 0xF8, 0xDE, 0x62, 0xF8, 0xDE, 0x63, 0xF8, 0xDE, 0, 0, 3, 0, 0, 0, 0,
};
/// PIRQ A-H link values.
inline constexpr UINT8  kPcdPirqLinkTable[] = { 0x60, 0x61, 0x62, 0x63, 0x68, 0x69, 0x6A, 0x6B };
/// Hot-key definitions (scan code, shift state); the BDS's dispatcher reads them.
inline constexpr UINT8  kPcdSecureBootHotKey[]   = { 0x3C, 0, 0, 0 };   ///< F2 with no shift
inline constexpr UINT8  kPcdSetupOptionOnHotKey[]  = { 0x42, 0, 0, 0 };
inline constexpr UINT8  kPcdSetupOptionOffHotKey[] = { 0x43, 0, 0, 0 };

#define PCD_SCALAR(Space, Type, Variants, Token, Value) \
  { (UINT8)(Space), (UINT8)(Type), (UINT8)(Variants), (UINT32)(Token), (UINT64)(Value), NULL, 0, 0 }
#define PCD_POINTER(Space, Variants, Token, Array, MaxSize) \
  { (UINT8)(Space), (UINT8)PlatformPcdPointer, (UINT8)(Variants), (UINT32)(Token), 0, (Array), \
    (UINT32)sizeof (Array), (UINT32)(MaxSize) }

inline constexpr PLATFORM_PCD_ENTRY  kPlatformPcds[] = {
  // The version and date strings hold at most 63 and 15 characters and their
  // terminator (a string is set without its terminator: the zero-filled
  // buffer supplies it).
  PCD_POINTER (PlatformPcdSpaceDynamic, PLATFORM_PCD_BOTH, PCD_BIOS_VERSION_STRING, kPcdEmptyString16, 0x80),
  PCD_POINTER (PlatformPcdSpaceDynamic, PLATFORM_PCD_BOTH, PCD_BIOS_RELEASE_DATE_STRING, kPcdEmptyString16, 0x20),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint32, PLATFORM_PCD_BOTH, PCD_FIRMWARE_REVISION, 0),
  PCD_POINTER (PlatformPcdSpaceDynamic, PLATFORM_PCD_BOTH, PCD_SEAMLESS_RECOVERY_CAPSULE_NAME, kPcdEmptyString16, 0x100),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_SETUP_LOAD_DEFAULT, 0),
  PCD_POINTER (PlatformPcdSpaceDynamic, PLATFORM_PCD_BOTH, PCD_SELECTED_TPM_INSTANCE, kPcdZeroGuid, 16),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint32, PLATFORM_PCD_BOTH, PCD_TPM_PEI_POLICY_FLAGS, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_TPM_HIDDEN, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_LARGE_PAGE_TABLE_SUPPORT, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint64, PLATFORM_PCD_BOTH, PCD_SERIAL_BAUD_RATE, 115200),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint64, PLATFORM_PCD_BOTH, PCD_SERIAL_CLOCK_RATE, 1843200),
  PCD_POINTER (PlatformPcdSpaceDynamic, PLATFORM_PCD_BOTH, PCD_GPIO_TABLE, kPcdGpioTable, sizeof (kPcdGpioTable)),
  PCD_POINTER (PlatformPcdSpaceDynamic, PLATFORM_PCD_BOTH, PCD_GPIO_TABLE_1, kPcdGpioTable, sizeof (kPcdGpioTable)),
  PCD_POINTER (PlatformPcdSpaceDynamic, PLATFORM_PCD_BOTH, PCD_GPIO_TABLE_2, kPcdGpioTable, sizeof (kPcdGpioTable)),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint8,  PLATFORM_PCD_BOTH, PCD_LOG_EVENT_TO, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint8,  PLATFORM_PCD_BOTH, PCD_EVENT_LOG_FULL_OPTION, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_POST_MESSAGE_EN, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_POST_MESSAGE_PROGRESS_CODE, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_POST_MESSAGE_ERROR_CODE, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_POST_MESSAGE_DEBUG_CODE, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_POST_MESSAGE_LOG_POST_MSG, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_POST_MESSAGE_SHOW_POST_MSG, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_POST_MESSAGE_BEEP_POST_MSG, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint32, PLATFORM_PCD_VARIANT_1, PCD_EVENT_STORAGE_BASE, FLASH_V1_EVENT_LOG_BASE),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint32, PLATFORM_PCD_VARIANT_2, PCD_EVENT_STORAGE_BASE, FLASH_V2_EVENT_LOG_BASE),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint32, PLATFORM_PCD_BOTH, PCD_EVENT_STORAGE_SIZE, FLASH_COMMON_EVENT_LOG_SIZE),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_STATUS_CODE_SERIAL_PROGRESS, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_STATUS_CODE_SERIAL_ERROR, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_STATUS_CODE_SERIAL_DEBUG, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_STATUS_CODE_SETUP_READY, 0),
  PCD_POINTER (PlatformPcdSpaceDynamic, PLATFORM_PCD_BOTH, PCD_DEFAULT_MEMORY_TYPE_INFORMATION, kPcdMemoryTypeInformation,
               sizeof (kPcdMemoryTypeInformation)),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_TPM2_HIERARCHIES_ENABLED, 1),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint32, PLATFORM_PCD_BOTH, PCD_TPM12_SMM_POLICY, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint32, PLATFORM_PCD_VARIANT_1, FLASH_DEVICE_SELECTED_TOKEN_V1, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint8,  PLATFORM_PCD_BOTH, PCD_IOV_SETTING_1, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint8,  PLATFORM_PCD_BOTH, PCD_IOV_SETTING_2, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint64, PLATFORM_PCD_BOTH, PCD_PROCESSOR_CONFIG_CONTEXT, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_APEI_WHEA_ENABLE, 1),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint16, PLATFORM_PCD_BOTH, PCD_APEI_ERROR_INJECTION, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint8,  PLATFORM_PCD_BOTH, PCD_APEI_DEFRAG_LEVEL, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint8,  PLATFORM_PCD_BOTH, PCD_APEI_ACPI_VERSION, 0),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdUint16, PLATFORM_PCD_BOTH, PCD_APEI_UEFI_VERSION, 0x201),
  PCD_SCALAR (PlatformPcdSpaceDynamic, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_POST_MESSAGE_SKIP_CODE_BUFFER, 0),
  PCD_SCALAR (PlatformPcdSpacePlatform, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_RECOVERY_SETTING_0, 0),
  PCD_SCALAR (PlatformPcdSpacePlatform, PlatformPcdBool,   PLATFORM_PCD_BOTH, PCD_RECOVERY_SETTING_1, 0),
  PCD_SCALAR (PlatformPcdSpacePlatform, PlatformPcdUint32, PLATFORM_PCD_BOTH, PCD_TPM_LOCK_SKIP, 0),
  PCD_SCALAR (PlatformPcdSpacePlatform, PlatformPcdUint64, PLATFORM_PCD_VARIANT_1, PCD_FLASH_DEVICE_MAP_BASE, FLASH_V1_DEVICE_MAP_BASE),
  PCD_SCALAR (PlatformPcdSpacePlatform, PlatformPcdUint64, PLATFORM_PCD_VARIANT_2, PCD_FLASH_DEVICE_MAP_BASE, FLASH_V2_DEVICE_MAP_BASE),
  PCD_POINTER (PlatformPcdSpaceChipset, PLATFORM_PCD_BOTH, PCD_PCI_DEVICE_VALUE_TABLE, kPcdPciDeviceValueTable, 64),
  PCD_POINTER (PlatformPcdSpaceChipset, PLATFORM_PCD_BOTH, PCD_IRQ_ROUTING_TABLE, kPcdIrqRoutingTable, 21 * 32),
  PCD_POINTER (PlatformPcdSpaceChipset, PLATFORM_PCD_BOTH, PCD_PIRQ_LINK_TABLE, kPcdPirqLinkTable, 255),
  PCD_POINTER (PlatformPcdSpaceHotKey, PLATFORM_PCD_BOTH, PCD_SECURE_BOOT_HOT_KEY, kPcdSecureBootHotKey, 16),
  PCD_POINTER (PlatformPcdSpaceHotKey, PLATFORM_PCD_BOTH, PCD_SETUP_OPTION_ON_HOT_KEY, kPcdSetupOptionOnHotKey, 16),
  PCD_POINTER (PlatformPcdSpaceHotKey, PLATFORM_PCD_BOTH, PCD_SETUP_OPTION_OFF_HOT_KEY, kPcdSetupOptionOffHotKey, 16),
  PCD_SCALAR (PlatformPcdSpaceSecurity, PlatformPcdUint32, PLATFORM_PCD_BOTH, PCD_TCG_PHYSICAL_PRESENCE_FLAGS, 0),
  PCD_SCALAR (PlatformPcdSpaceFlashDeviceInfo, PlatformPcdUint32, PLATFORM_PCD_VARIANT_2, FLASH_DEVICE_SELECTED_TOKEN_V2, 0),
};

#undef PCD_SCALAR
#undef PCD_POINTER

#endif // FIRMWARE_PLATFORM_PCDS_H_
