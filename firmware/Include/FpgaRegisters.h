/** @file
  Chassis FPGA register map: the 64 KiB byte-register window, the registers
  and bits the firmware uses, and the boot-rule and slot-resource records.

  Every register is a single byte at FPGA_WINDOW_BASE + register number; the
  number wraps at 64 KiB. Multi-byte values are assembled by the caller from
  consecutive registers. The window decodes only after the window PEIM has
  programmed the LPC generic memory range.
**/
#ifndef FIRMWARE_FPGA_REGISTERS_H_
#define FIRMWARE_FPGA_REGISTERS_H_

#include <Base.h>

#define FPGA_WINDOW_BASE  0xFC800000U
#define FPGA_WINDOW_SIZE  0x10000U

//
// Registers.
//
#define FPGA_REG_RESET_REASON            0x205   ///< 0x205..0x208, 32-bit, 0x205 most significant (read)
#define FPGA_REG_RESET_REASON_LENGTH     4
#define FPGA_REG_BIOS_RESET_REASON_EXT   0x209   ///< written 0 early in every boot
#define FPGA_REG_BIOS_RESET_REASON       0x20A   ///< reason for the previous reset as the BIOS saw it
#define FPGA_REG_BIOS_STATUS             0x20B   ///< BIOS status bits (below)
#define FPGA_REG_SWIZZLE_TIMEOUT         0x20C   ///< write FPGA_SWIZZLE_TIMEOUT_EXTEND to extend
#define FPGA_REG_PLATFORM_OPTIONS        0x20D   ///< read
#define FPGA_REG_CONSOLE_OPTIONS         0x20E   ///< read; bits 7:5 baud-rate code
#define FPGA_REG_BOOT_RULES              0x300   ///< three lists of eight FPGA_BOOT_RULE
#define FPGA_REG_BOOT_RULES_USB          0x300
#define FPGA_REG_BOOT_RULES_DISK         0x320
#define FPGA_REG_BOOT_RULES_NETWORK      0x340
#define FPGA_REG_BOOT_RULES_END          0x360
#define FPGA_REG_SLOT_RESOURCES          0x400   ///< up to 128 FPGA_SLOT_RESOURCE of 8 bytes
#define FPGA_REG_SLOT_RESOURCES_END      0x800

#define FPGA_BOOT_RULES_PER_LIST         8
#define FPGA_SLOT_RESOURCE_COUNT         128

//
// FPGA_REG_BIOS_RESET_REASON values and bits.
//
#define FPGA_BIOS_RESET_NONE             0x00
#define FPGA_BIOS_RESET_TCO_WATCHDOG     0x02    ///< a value, not a bit
#define FPGA_BIOS_RESET_RTC_BAD_POWER    BIT0    ///< ORed in after the watchdog value

//
// FPGA_REG_BIOS_STATUS bits.
//
#define BIOS_BOOTED_OK                   BIT0    ///< written by the BIOS
#define FPGA_BIOS_STATUS_FLASH_B         BIT1    ///< owned by the FPGA: this boot runs from flash B
#define FPGA_BIOS_STATUS_FLASH_TOGGLE    BIT2    ///< inverted by the BIOS to boot the other chip next
#define FPGA_BIOS_STATUS_SECURE_BOOT     BIT3
#define FPGA_BIOS_STATUS_INTEGRITY_FAIL  BIT4
#define FPGA_BIOS_STATUS_LATCHED         BIT5    ///< latched by the FPGA; writing 1 acknowledges it
///
/// Every read-modify-write of FPGA_REG_BIOS_STATUS except the acknowledge
/// masks the value read with this before applying its own bits, so a latched
/// bit 5 is never passed back by accident.
///
#define FPGA_BIOS_STATUS_WRITE_MASK      0xDF

#define FPGA_SWIZZLE_TIMEOUT_EXTEND      0x80
#define FPGA_PLATFORM_OPTION_DISKLESS_CAPSULE  BIT1

//
// FPGA_REG_CONSOLE_OPTIONS bits 7:5: baud-rate code.
//
#define FPGA_CONSOLE_BAUD_CODE(Options)  (((Options) >> 5) & 0x7)

#pragma pack(1)

///
/// One boot rule (4 bytes). A list ends at the first entry whose Valid bit
/// is clear, or after eight entries.
///
typedef struct {
  UINT8  Byte0;   ///< bit 7 Valid, bits 6:3 IIO number, bits 2:0 locate mode
  UINT8  Byte1;   ///< bits 7:3 device, bits 2:0 bridge function
  UINT8  Byte2;   ///< bits 7:5 controller function, bits 4:0 port
  UINT8  Unused;
} FPGA_BOOT_RULE;

///
/// One slot resource entry (8 bytes). The table ends at the first entry
/// whose Valid bit is clear.
///
typedef struct {
  UINT8  Byte0;                  ///< bit 7 Valid, bits 6:3 NodeUID
  UINT8  Byte1;                  ///< bits 7:3 DevNum, bits 2:0 FuncNum
  UINT8  ReservedBusCount;
  UINT8  NonPrefetchableMmioHi;  ///< size in MB bits 11:4
  UINT8  NonPrefetchableMmioLo;  ///< bits 7:4 size bits 3:0, bits 3:0 alignment code
  UINT8  Unused;
  UINT8  PrefetchableMmioHi;
  UINT8  PrefetchableMmioLo;
} FPGA_SLOT_RESOURCE;

#pragma pack()

static_assert (sizeof (FPGA_BOOT_RULE) == 4, "FPGA_BOOT_RULE is 4 bytes");
static_assert (sizeof (FPGA_SLOT_RESOURCE) == 8, "FPGA_SLOT_RESOURCE is 8 bytes");
static_assert (OFFSET_OF (FPGA_SLOT_RESOURCE, ReservedBusCount) == 2, "slot resource bus count");
static_assert (OFFSET_OF (FPGA_SLOT_RESOURCE, PrefetchableMmioHi) == 6, "slot resource prefetchable size");

#define FPGA_BOOT_RULE_VALID(Rule)        ((((Rule)->Byte0) & 0x80) != 0)
#define FPGA_BOOT_RULE_IIO(Rule)          ((UINT8)((((Rule)->Byte0) >> 3) & 0x0F))
#define FPGA_BOOT_RULE_MODE(Rule)         ((UINT8)(((Rule)->Byte0) & 0x07))
#define FPGA_BOOT_RULE_DEVICE(Rule)       ((UINT8)((((Rule)->Byte1) >> 3) & 0x1F))
#define FPGA_BOOT_RULE_BRIDGE_FUNC(Rule)  ((UINT8)(((Rule)->Byte1) & 0x07))
#define FPGA_BOOT_RULE_CTRL_FUNC(Rule)    ((UINT8)((((Rule)->Byte2) >> 5) & 0x07))
#define FPGA_BOOT_RULE_PORT(Rule)         ((UINT8)(((Rule)->Byte2) & 0x1F))
#define FPGA_BOOT_RULE_MODE_ROOT_BUS      0
#define FPGA_BOOT_RULE_MODE_BEHIND_BRIDGE 1

#define FPGA_SLOT_VALID(Slot)             ((((Slot)->Byte0) & 0x80) != 0)
#define FPGA_SLOT_NODE_UID(Slot)          ((UINT8)((((Slot)->Byte0) >> 3) & 0x0F))
#define FPGA_SLOT_DEV_NUM(Slot)           ((UINT8)((((Slot)->Byte1) >> 3) & 0x1F))
#define FPGA_SLOT_FUNC_NUM(Slot)          ((UINT8)(((Slot)->Byte1) & 0x07))
#define FPGA_SLOT_NONPREF_MB(Slot)        ((UINT16)((((UINT16)(Slot)->NonPrefetchableMmioHi) << 4) | ((Slot)->NonPrefetchableMmioLo >> 4)))
#define FPGA_SLOT_NONPREF_ALIGN(Slot)     ((UINT8)((Slot)->NonPrefetchableMmioLo & 0x0F))
#define FPGA_SLOT_PREF_MB(Slot)           ((UINT16)((((UINT16)(Slot)->PrefetchableMmioHi) << 4) | ((Slot)->PrefetchableMmioLo >> 4)))
#define FPGA_SLOT_PREF_ALIGN(Slot)        ((UINT8)((Slot)->PrefetchableMmioLo & 0x0F))
/// Alignment code n (1..15) means 2^n MB; code 0 means 1 MB.
#define FPGA_SLOT_ALIGN_MB(Code)          ((UINT32)1 << ((Code) & 0x0F))

#endif // FIRMWARE_FPGA_REGISTERS_H_
