/** @file
  Flash layout of the second board variant. Firmware of this variant finds
  its regions through the flash device map at 0xFFD3D000; these constants are
  what the image builder places and what that map describes (offsets from the
  BIOS base 0xFF800000 in the comments).

  BIOS region map, in address order:
    +0x000000  head data (128 KiB)
    +0x020000  main firmware volume
    +0x4ED000  64 KiB data area (error-record store)
    +0x4FD000  "$VSS" store of variable defaults
    +0x53D000  flash device map
    +0x53E000  0x30000-byte data area (memory configuration record)
    +0x56E000  CPU microcode
    +0x592000  "$DMI" block
    +0x593000  general-purpose NV area
    +0x598F00  reserved
    +0x5A8F00  BIOS version data table
    +0x5A9100  reserved
    +0x5AD000  firmware interface table block
    +0x5AE000  NV-storage volume (variables, FTW working block and spare,
               factory default copy)
    +0x5E0000  reserved
    +0x600000  boot firmware volume
**/
#ifndef FIRMWARE_FLASH_LAYOUT_V2_H_
#define FIRMWARE_FLASH_LAYOUT_V2_H_

#include "FlashLayoutCommon.h"

#define FLASH_V2_HEAD_DATA_BASE           0xFF800000U
#define FLASH_V2_HEAD_DATA_SIZE           FLASH_COMMON_HEAD_DATA_SIZE

#define FLASH_V2_FV_MAIN_BASE             0xFF820000U   ///< main volume
#define FLASH_V2_FV_MAIN_SIZE             0x004CD000U

#define FLASH_V2_ERST_STORE_BASE          0xFFCED000U   ///< 64 KiB data area kept for the error-record store
#define FLASH_V2_ERST_STORE_SIZE          FLASH_COMMON_ERST_STORE_SIZE

#define FLASH_V2_VARIABLE_DEFAULTS_BASE   0xFFCFD000U   ///< "$VSS" store with the default configuration variables
#define FLASH_V2_VARIABLE_DEFAULTS_SIZE   0x00040000U

#define FLASH_V2_DEVICE_MAP_BASE          0xFFD3D000U   ///< "VFDM" map (PcdFlashDeviceMapBase)
#define FLASH_V2_DEVICE_MAP_SIZE          FLASH_COMMON_DEVICE_MAP_SIZE

#define FLASH_V2_MEMORY_CONFIG_BASE       0xFFD3E000U   ///< 0x30000-byte data area kept for the memory record
#define FLASH_V2_MEMORY_CONFIG_SIZE       FLASH_COMMON_MEMORY_CONFIG_SIZE
#define FLASH_V2_MEMORY_CONFIG_LIMIT      0xFFD6DFFFU

#define FLASH_V2_MICROCODE_BASE           0xFFD6E000U
#define FLASH_V2_MICROCODE_SIZE           FLASH_COMMON_MICROCODE_SIZE

#define FLASH_V2_DMI_BASE                 0xFFD92000U
#define FLASH_V2_DMI_SIZE                 FLASH_COMMON_DMI_SIZE

#define FLASH_V2_GPNV_BASE                0xFFD93000U
#define FLASH_V2_GPNV_SIZE                FLASH_COMMON_GPNV_SIZE
#define FLASH_V2_GPNV_HEADER_BASE         0xFFD93000U
#define FLASH_V2_GPNV_HEADER_SIZE         FLASH_COMMON_GPNV_HEADER_SIZE
#define FLASH_V2_EVENT_LOG_BASE           0xFFD93020U
#define FLASH_V2_EVENT_LOG_SIZE           FLASH_COMMON_EVENT_LOG_SIZE
#define FLASH_V2_GPNV_BLOCK1_BASE         0xFFD97E00U
#define FLASH_V2_GPNV_BLOCK1_SIZE         FLASH_COMMON_GPNV_BLOCK1_SIZE
#define FLASH_V2_GPNV_BLOCK2_BASE         0xFFD97E20U
#define FLASH_V2_GPNV_BLOCK2_SIZE         FLASH_COMMON_GPNV_BLOCK2_SIZE
#define FLASH_V2_GPNV_BLOCK3_BASE         0xFFD97E40U
#define FLASH_V2_GPNV_BLOCK3_SIZE         FLASH_COMMON_GPNV_BLOCK3_SIZE

#define FLASH_V2_RESERVED0_BASE           0xFFD98F00U   ///< reserved, erased
#define FLASH_V2_RESERVED0_SIZE           0x00010000U

#define FLASH_V2_BVDT_BASE                0xFFDA8F00U   ///< BIOS version data table (found through the map)
#define FLASH_V2_BVDT_SIZE                FLASH_COMMON_BVDT_SIZE

#define FLASH_V2_RESERVED1_BASE           0xFFDA9100U   ///< reserved, erased
#define FLASH_V2_RESERVED1_SIZE           0x00003F00U

#define FLASH_V2_FIT_BASE                 0xFFDAD000U   ///< firmware interface table block ("_FIT_   ")
#define FLASH_V2_FIT_SIZE                 0x00001000U

#define FLASH_V2_NV_STORAGE_BASE          0xFFDAE000U   ///< NV-storage volume
#define FLASH_V2_NV_STORAGE_SIZE          0x00032000U
#define FLASH_V2_NV_VARIABLE_STORE_BASE   0xFFDAE000U
#define FLASH_V2_NV_VARIABLE_STORE_SIZE   FLASH_COMMON_NV_VARIABLE_STORE_SIZE
#define FLASH_V2_FTW_WORKING_BASE         0xFFDC4000U
#define FLASH_V2_FTW_WORKING_SIZE         FLASH_COMMON_FTW_WORKING_SIZE
#define FLASH_V2_FTW_SPARE_BASE           0xFFDC5000U
#define FLASH_V2_FTW_SPARE_SIZE           FLASH_COMMON_FTW_SPARE_SIZE
#define FLASH_V2_UPDATE_FLAG_BASE         0xFFDC5000U   ///< update-in-progress block, first block of the spare area
#define FLASH_V2_UPDATE_FLAG_SIZE         FLASH_COMMON_UPDATE_FLAG_SIZE
#define FLASH_V2_FACTORY_COPY_BASE        0xFFDDC000U   ///< factory default copy ("_FDC")
#define FLASH_V2_FACTORY_COPY_SIZE        0x00004000U

#define FLASH_V2_RESERVED2_BASE           0xFFDE0000U
#define FLASH_V2_RESERVED2_SIZE           FLASH_COMMON_RESERVED_TAIL_SIZE

#define FLASH_V2_FV_BOOT_BASE             FLASH_COMMON_FV_BOOT_BASE
#define FLASH_V2_FV_BOOT_SIZE             FLASH_COMMON_FV_BOOT_SIZE

static_assert (FLASH_V2_MEMORY_CONFIG_BASE + FLASH_V2_MEMORY_CONFIG_SIZE - 1 == FLASH_V2_MEMORY_CONFIG_LIMIT, "memory record area");
static_assert (FLASH_V2_NV_VARIABLE_STORE_SIZE + FLASH_V2_FTW_WORKING_SIZE + FLASH_V2_FTW_SPARE_SIZE +
               FLASH_V2_FACTORY_COPY_SIZE == FLASH_V2_NV_STORAGE_SIZE, "NV-storage volume parts");
static_assert (FLASH_V2_GPNV_BLOCK3_BASE + FLASH_V2_GPNV_BLOCK3_SIZE == FLASH_V2_RESERVED0_BASE, "GPNV end");

#endif // FIRMWARE_FLASH_LAYOUT_V2_H_
