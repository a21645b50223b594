/** @file
  Flash layout of the first board variant: every fixed address of its BIOS
  region. Firmware of this variant reaches these areas by these addresses;
  the image builder places them here.

  BIOS region map (0xFF800000 - 0xFFFFFFFF), in address order:
    0xFF800000  head data (128 KiB)
    0xFF820000  main firmware volume (DXE, SMM, runtime modules)
    0xFFD3F000  APEI error-record store
    0xFFD4F000  memory configuration record area (to 0xFFD7EFFF)
    0xFFD7F000  CPU microcode
    0xFFDA3000  "$DMI" block
    0xFFDA4000  flash device map
    0xFFDA5000  general-purpose NV area (header, event log, three blocks)
    0xFFDAAF00  OEM activation data
    0xFFDAB000  BIOS version data table
    0xFFDAB200  reserved
    0xFFDB0000  NV-storage volume (variables, FTW working block and spare,
                factory default copy)
    0xFFDE0000  reserved
    0xFFE00000  boot firmware volume
**/
#ifndef FIRMWARE_FLASH_LAYOUT_V1_H_
#define FIRMWARE_FLASH_LAYOUT_V1_H_

#include "FlashLayoutCommon.h"

#define FLASH_V1_HEAD_DATA_BASE           0xFF800000U   ///< data outside the volumes; no reader in the BIOS
#define FLASH_V1_HEAD_DATA_SIZE           FLASH_COMMON_HEAD_DATA_SIZE

#define FLASH_V1_FV_MAIN_BASE             0xFF820000U   ///< main volume, published as a volume HOB by the early policy
#define FLASH_V1_FV_MAIN_SIZE             0x0051F000U

#define FLASH_V1_ERST_STORE_BASE          0xFFD3F000U   ///< APEI error-record store of the ERST flash store (SMM)
#define FLASH_V1_ERST_STORE_SIZE          FLASH_COMMON_ERST_STORE_SIZE

#define FLASH_V1_MEMORY_CONFIG_BASE       0xFFD4F000U   ///< memory configuration record, saved in DXE
#define FLASH_V1_MEMORY_CONFIG_SIZE       FLASH_COMMON_MEMORY_CONFIG_SIZE
#define FLASH_V1_MEMORY_CONFIG_LIMIT      0xFFD7EFFFU

#define FLASH_V1_MICROCODE_BASE           0xFFD7F000U   ///< microcode updates (flash tool ROM map type 1)
#define FLASH_V1_MICROCODE_SIZE           FLASH_COMMON_MICROCODE_SIZE

#define FLASH_V1_DMI_BASE                 0xFFDA3000U   ///< "$DMI" block written by the DMI tool
#define FLASH_V1_DMI_SIZE                 FLASH_COMMON_DMI_SIZE

#define FLASH_V1_DEVICE_MAP_BASE          0xFFDA4000U   ///< "VFDM" map; the integrity check looks here first
#define FLASH_V1_DEVICE_MAP_SIZE          FLASH_COMMON_DEVICE_MAP_SIZE

#define FLASH_V1_GPNV_BASE                0xFFDA5000U   ///< general-purpose NV area
#define FLASH_V1_GPNV_SIZE                FLASH_COMMON_GPNV_SIZE
#define FLASH_V1_GPNV_HEADER_BASE         0xFFDA5000U   ///< "GPNV" header
#define FLASH_V1_GPNV_HEADER_SIZE         FLASH_COMMON_GPNV_HEADER_SIZE
#define FLASH_V1_EVENT_LOG_BASE           0xFFDA5020U   ///< flash event log (event-log storage "BIOS")
#define FLASH_V1_EVENT_LOG_SIZE           FLASH_COMMON_EVENT_LOG_SIZE
#define FLASH_V1_GPNV_BLOCK1_BASE         0xFFDA9E00U
#define FLASH_V1_GPNV_BLOCK1_SIZE         FLASH_COMMON_GPNV_BLOCK1_SIZE
#define FLASH_V1_GPNV_BLOCK2_BASE         0xFFDA9E20U
#define FLASH_V1_GPNV_BLOCK2_SIZE         FLASH_COMMON_GPNV_BLOCK2_SIZE
#define FLASH_V1_GPNV_BLOCK3_BASE         0xFFDA9E40U
#define FLASH_V1_GPNV_BLOCK3_SIZE         FLASH_COMMON_GPNV_BLOCK3_SIZE

#define FLASH_V1_OEM_ACTIVATION_BASE      0xFFDAAF00U   ///< OEM activation (OA30) data, a private area of the ROM map
#define FLASH_V1_OEM_ACTIVATION_SIZE      0x00000100U
#define FLASH_V1_OEM_ACTIVATION_DATA_SIZE 49U           ///< bytes of activation data at its start

#define FLASH_V1_BVDT_BASE                0xFFDAB000U   ///< BIOS version data table, read at this fixed address
#define FLASH_V1_BVDT_SIZE                FLASH_COMMON_BVDT_SIZE
#define FLASH_V1_BVDT_TAG_AREA_BASE       0xFFDAB15BU   ///< tagged entries ("$RDATE", "$ESRT", ...) from offset 347
#define FLASH_V1_BVDT_DISTANCE_TO_TOP     0x00255000U   ///< 4 GiB - BVDT address; a new image keeps its BVDT at the same distance

#define FLASH_V1_RESERVED1_BASE           0xFFDAB200U   ///< erased up to the NV-storage volume
#define FLASH_V1_RESERVED1_SIZE           0x00004E00U

#define FLASH_V1_NV_STORAGE_BASE          0xFFDB0000U   ///< NV-storage volume (FVB services, variable reader, volume HOB)
#define FLASH_V1_NV_STORAGE_SIZE          0x00030000U
#define FLASH_V1_NV_VARIABLE_STORE_BASE   0xFFDB0000U   ///< variable area: volume header, then the "$VSS" store
#define FLASH_V1_NV_VARIABLE_STORE_SIZE   FLASH_COMMON_NV_VARIABLE_STORE_SIZE
#define FLASH_V1_FTW_WORKING_BASE         0xFFDC6000U   ///< fault-tolerant-write working block (ROM map type 8)
#define FLASH_V1_FTW_WORKING_SIZE         FLASH_COMMON_FTW_WORKING_SIZE
#define FLASH_V1_FTW_SPARE_BASE           0xFFDC7000U   ///< fault-tolerant-write spare area (ROM map type 7)
#define FLASH_V1_FTW_SPARE_SIZE           FLASH_COMMON_FTW_SPARE_SIZE
#define FLASH_V1_UPDATE_FLAG_BASE         0xFFDC7000U   ///< update-in-progress block; shares the spare area's first block
#define FLASH_V1_UPDATE_FLAG_SIZE         FLASH_COMMON_UPDATE_FLAG_SIZE
#define FLASH_V1_FACTORY_COPY_BASE        0xFFDDE000U   ///< factory default copy of the variables ("_FDC")
#define FLASH_V1_FACTORY_COPY_SIZE        0x00002000U

#define FLASH_V1_RESERVED2_BASE           0xFFDE0000U   ///< erased up to the boot volume
#define FLASH_V1_RESERVED2_SIZE           FLASH_COMMON_RESERVED_TAIL_SIZE

#define FLASH_V1_FV_BOOT_BASE             FLASH_COMMON_FV_BOOT_BASE
#define FLASH_V1_FV_BOOT_SIZE             FLASH_COMMON_FV_BOOT_SIZE

static_assert (FLASH_V1_MEMORY_CONFIG_BASE + FLASH_V1_MEMORY_CONFIG_SIZE - 1 == FLASH_V1_MEMORY_CONFIG_LIMIT, "memory record area");
static_assert (FLASH_V1_NV_VARIABLE_STORE_SIZE + FLASH_V1_FTW_WORKING_SIZE + FLASH_V1_FTW_SPARE_SIZE +
               FLASH_V1_FACTORY_COPY_SIZE == FLASH_V1_NV_STORAGE_SIZE, "NV-storage volume parts");
static_assert (0x100000000ULL - FLASH_V1_BVDT_BASE == FLASH_V1_BVDT_DISTANCE_TO_TOP, "BVDT distance");
static_assert (FLASH_V1_GPNV_BLOCK3_BASE + FLASH_V1_GPNV_BLOCK3_SIZE == FLASH_V1_OEM_ACTIVATION_BASE, "GPNV end");

#endif // FIRMWARE_FLASH_LAYOUT_V1_H_
