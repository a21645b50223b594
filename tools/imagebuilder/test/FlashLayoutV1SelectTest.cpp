// The plain names of FlashLayout.h, as firmware of variant 1 sees them,
// agree with the builder's layout of that variant.
#define BOARD_VARIANT 1
#include <FlashLayout.h>

#include <gtest/gtest.h>

#include "imagebuilder/Layout.h"

namespace imagebuilder {
namespace {

TEST(FlashLayoutHeaderVariant1, PlainNamesMatchTheLayout) {
  BoardLayout l = BoardLayoutFor(1);
  struct Name {
    std::string_view area;
    std::uint32_t base, size;
  };
  const Name names[] = {
      {area::kHeadData, FLASH_HEAD_DATA_BASE, FLASH_HEAD_DATA_SIZE},
      {area::kFvMain, FLASH_FV_MAIN_BASE, FLASH_FV_MAIN_SIZE},
      {area::kErstStore, FLASH_ERST_STORE_BASE, FLASH_ERST_STORE_SIZE},
      {area::kMemoryConfig, FLASH_MEMORY_CONFIG_BASE, FLASH_MEMORY_CONFIG_SIZE},
      {area::kMicrocode, FLASH_MICROCODE_BASE, FLASH_MICROCODE_SIZE},
      {area::kDmi, FLASH_DMI_BASE, FLASH_DMI_SIZE},
      {area::kDeviceMap, FLASH_DEVICE_MAP_BASE, FLASH_DEVICE_MAP_SIZE},
      {area::kGpnv, FLASH_GPNV_BASE, FLASH_GPNV_SIZE},
      {area::kGpnvHeader, FLASH_GPNV_HEADER_BASE, FLASH_GPNV_HEADER_SIZE},
      {area::kEventLog, FLASH_EVENT_LOG_BASE, FLASH_EVENT_LOG_SIZE},
      {area::kGpnvBlock1, FLASH_GPNV_BLOCK1_BASE, FLASH_GPNV_BLOCK1_SIZE},
      {area::kGpnvBlock2, FLASH_GPNV_BLOCK2_BASE, FLASH_GPNV_BLOCK2_SIZE},
      {area::kGpnvBlock3, FLASH_GPNV_BLOCK3_BASE, FLASH_GPNV_BLOCK3_SIZE},
      {area::kBvdt, FLASH_BVDT_BASE, FLASH_BVDT_SIZE},
      {area::kReserved1, FLASH_RESERVED1_BASE, FLASH_RESERVED1_SIZE},
      {area::kNvStorage, FLASH_NV_STORAGE_BASE, FLASH_NV_STORAGE_SIZE},
      {area::kNvVariableStore, FLASH_NV_VARIABLE_STORE_BASE, FLASH_NV_VARIABLE_STORE_SIZE},
      {area::kFtwWorking, FLASH_FTW_WORKING_BASE, FLASH_FTW_WORKING_SIZE},
      {area::kFtwSpare, FLASH_FTW_SPARE_BASE, FLASH_FTW_SPARE_SIZE},
      {area::kUpdateFlag, FLASH_UPDATE_FLAG_BASE, FLASH_UPDATE_FLAG_SIZE},
      {area::kFactoryCopy, FLASH_FACTORY_COPY_BASE, FLASH_FACTORY_COPY_SIZE},
      {area::kReserved2, FLASH_RESERVED2_BASE, FLASH_RESERVED2_SIZE},
      {area::kFvBoot, FLASH_FV_BOOT_BASE, FLASH_FV_BOOT_SIZE},
#if BOARD_VARIANT == 1
      {area::kOemActivation, FLASH_OEM_ACTIVATION_BASE, FLASH_OEM_ACTIVATION_SIZE},
#else
      {area::kVariableDefaults, FLASH_VARIABLE_DEFAULTS_BASE, FLASH_VARIABLE_DEFAULTS_SIZE},
      {area::kFit, FLASH_FIT_BASE, FLASH_FIT_SIZE},
      {area::kReserved0, FLASH_RESERVED0_BASE, FLASH_RESERVED0_SIZE},
#endif
  };
  for (const auto& n : names) {
    EXPECT_EQ(l.Get(n.area).base, n.base) << n.area;
    EXPECT_EQ(l.Get(n.area).size, n.size) << n.area;
  }
  EXPECT_EQ(std::size(names), l.areas.size()) << "every area has its header name";
  EXPECT_EQ(FLASH_MEMORY_CONFIG_LIMIT, FLASH_MEMORY_CONFIG_BASE + FLASH_MEMORY_CONFIG_SIZE - 1);
  EXPECT_EQ(FLASH_BIOS_BASE + FLASH_BIOS_SIZE - 1, FLASH_BIOS_LIMIT);
  EXPECT_EQ(FLASH_PART_BASE + FLASH_REGION_BIOS_OFFSET, FLASH_BIOS_BASE);
}

}  // namespace
}  // namespace imagebuilder
