/** @file
  Flash facts shared by both board variants: the 16 MiB SPI part, the regions
  that the flash descriptor assigns, and the sizes of the areas that keep the
  same size wherever a variant places them.

  Addresses are CPU addresses of the memory-mapped flash (the part's top
  byte at 0xFFFFFFFF); offsets are linear addresses inside the part.
  Included by firmware (no standard headers) and by the host image builder.
**/
#ifndef FIRMWARE_FLASH_LAYOUT_COMMON_H_
#define FIRMWARE_FLASH_LAYOUT_COMMON_H_

//
// The SPI part: 16 MiB, mapped so that it ends at 4 GiB.
//
#define FLASH_PART_SIZE                 0x01000000U
#define FLASH_PART_BASE                 0xFF000000U   ///< CPU address of linear address 0
#define FLASH_ERASE_BLOCK_SIZE          0x00001000U   ///< smallest erase unit of the part
#define FLASH_DESCRIPTOR_SIGNATURE      0x0FF0A55AU   ///< at linear address 0x10 in descriptor mode
#define FLASH_DESCRIPTOR_SIGNATURE_OFFSET 0x00000010U

//
// Descriptor regions (linear offsets, inclusive limits). Region numbers are
// those of the FREG registers: 0 descriptor, 1 BIOS, 2 ME, 3 GbE, 4 platform
// data. The BIOS region is the top half of the part.
//
#define FLASH_REGION_DESCRIPTOR_OFFSET  0x00000000U
#define FLASH_REGION_DESCRIPTOR_SIZE    0x00001000U
#define FLASH_REGION_PDR_OFFSET         0x00001000U   ///< platform data: board-maker's data, unused by the BIOS
#define FLASH_REGION_PDR_SIZE           0x00001000U
#define FLASH_REGION_GBE_OFFSET         0x00002000U   ///< GbE controller NVM, two 4 KiB banks
#define FLASH_REGION_GBE_SIZE           0x00002000U
#define FLASH_REGION_ME_OFFSET          0x00004000U   ///< server ME firmware, "$FPT" partition table at +0x10
#define FLASH_REGION_ME_SIZE            0x007FC000U
#define FLASH_REGION_BIOS_OFFSET        0x00800000U
#define FLASH_REGION_BIOS_SIZE          0x00800000U

//
// The BIOS region as the processor sees it.
//
#define FLASH_BIOS_BASE                 0xFF800000U   ///< flash base of the device map's RegionOffset
#define FLASH_BIOS_SIZE                 FLASH_REGION_BIOS_SIZE
#define FLASH_BIOS_LIMIT                0xFFFFFFFFU

//
// Area sizes that are the same in both variants.
//
#define FLASH_COMMON_HEAD_DATA_SIZE            0x00020000U   ///< first 128 KiB of the BIOS region, data outside the volumes
#define FLASH_COMMON_FV_BOOT_BASE              0xFFE00000U   ///< boot volume (SEC, PEI core, recovery PEIMs), top 2 MiB
#define FLASH_COMMON_FV_BOOT_SIZE              0x00200000U
#define FLASH_COMMON_ERST_STORE_SIZE           0x00010000U   ///< APEI error-record store (64 KiB)
#define FLASH_COMMON_MEMORY_CONFIG_SIZE        0x00030000U   ///< saved memory-training record area (192 KiB)
#define FLASH_COMMON_MICROCODE_SIZE            0x00024000U   ///< CPU microcode updates
#define FLASH_COMMON_DMI_SIZE                  0x00001000U   ///< "$DMI" block of the DMI tool
#define FLASH_COMMON_DEVICE_MAP_SIZE           0x00001000U   ///< "VFDM" flash device map, a 4 KiB block of its own
#define FLASH_COMMON_GPNV_SIZE                 0x00005F00U   ///< general-purpose NV area, five parts below
#define FLASH_COMMON_GPNV_HEADER_SIZE          0x00000020U   ///< "GPNV" header
#define FLASH_COMMON_EVENT_LOG_SIZE            0x00004DE0U   ///< flash event log of the event-log service
#define FLASH_COMMON_GPNV_BLOCK1_SIZE          0x00000020U
#define FLASH_COMMON_GPNV_BLOCK2_SIZE          0x00000020U
#define FLASH_COMMON_GPNV_BLOCK3_SIZE          0x000010C0U
#define FLASH_COMMON_BVDT_SIZE                 0x00000200U   ///< "$BVDT" BIOS version data table
#define FLASH_COMMON_NV_VARIABLE_STORE_SIZE    0x00016000U   ///< volume header + "$VSS" store
#define FLASH_COMMON_FTW_WORKING_SIZE          0x00001000U   ///< fault-tolerant-write working block
#define FLASH_COMMON_FTW_SPARE_SIZE            0x00017000U   ///< fault-tolerant-write spare area
#define FLASH_COMMON_UPDATE_FLAG_SIZE          0x00001000U   ///< one erase block; first 16 bytes hold the in-progress GUID
#define FLASH_NV_STORAGE_BLOCK_SIZE     0x00001000U   ///< block size of the NV-storage volume's block map
#define FLASH_COMMON_RESERVED_TAIL_SIZE        0x00020000U   ///< erased gap below the boot volume

#endif // FIRMWARE_FLASH_LAYOUT_COMMON_H_
