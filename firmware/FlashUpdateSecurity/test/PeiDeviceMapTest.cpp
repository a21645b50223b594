// PEI instance of the device-map lookups on the second variant's image.
#include <gtest/gtest.h>

#include <PiPei.h>
#include <FlashDeviceMap.h>
#include <FlashLayoutV2.h>
#include <Protocol/PcdProtocols.h>
#include <Library/FlashDeviceMapLib.h>
#include <Library/PeiServicesTablePointerLib.h>

#include <cstring>

#include "DeviceMapFiller.h"
#include "FlashTestEnv.h"
#include "SpiControllerFake.h"

using flashtest::SpiControllerFake;
using flashtest::TestEnv;

namespace {

// Value the fake settings service returns for the map base. It is a global because the service is
// a plain function pointer without captures.
UINT64 g_map_base = 0;
bool g_have_ppi = true;

class PeiDeviceMap : public ::testing::Test {
 protected:
  // Writes a variant 2 board image into the SPI part and sets up a PEI services table whose only
  // working service is LocatePpi.
  void SetUp() override {
    imagebuilder::FillerRegistry fillers;
    imagebuilder::AddDeviceMapFiller(fillers);
    imagebuilder::BuildOptions options;
    options.variant = 2;
    auto image = imagebuilder::BuildBoardImage(options, fillers);
    spi = std::make_unique<SpiControllerFake>(env.board());
    std::memcpy(spi->part().data(), image.data(), image.size());
    // The image was copied in behind the controller's back, so the board must be given a fresh
    // view before the map is read.
    spi->PartChanged();
    pcd.Get64 = [](CONST EFI_GUID* guid, UINTN token) -> UINT64 {
      return (std::memcmp(guid, &gPlatformDynamicExTokenSpaceGuid, sizeof(EFI_GUID)) == 0 &&
              token == PCD_FLASH_DEVICE_MAP_BASE_TOKEN) ? g_map_base : 0;
    };
    // A static can be used by the lambda without a capture. It is set again for every test because
    // pcd belongs to the fixture object.
    static EFI_PEI_PCD_PPI* ppi;
    ppi = &pcd;
    services.LocatePpi = [](CONST EFI_PEI_SERVICES**, CONST EFI_GUID* guid, UINTN, EFI_PEI_PPI_DESCRIPTOR**, VOID** out) -> EFI_STATUS {
      if (!g_have_ppi || std::memcmp(guid, &gEfiPeiPcdPpiGuid, sizeof(EFI_GUID)) != 0) return EFI_NOT_FOUND;
      *out = ppi;
      return EFI_SUCCESS;
    };
    services_pointer = &services;
    SetPeiServicesTablePointer(const_cast<CONST EFI_PEI_SERVICES**>(&services_pointer));
    // The other test may have turned the service off, and globals outlive the fixture.
    g_have_ppi = true;
  }
  TestEnv env;
  std::unique_ptr<SpiControllerFake> spi;
  EFI_PEI_PCD_PPI pcd{};
  EFI_PEI_SERVICES services{};
  EFI_PEI_SERVICES* services_pointer = nullptr;
};

TEST_F(PeiDeviceMap, SettingLocatesTheMap) {
  g_map_base = FLASH_DEVICE_MAP_ADDRESS_V2;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(FdmGetRegionAddress(&gFdmRegionTypeBvdtGuid, 1)), FLASH_V2_BVDT_BASE);
  EXPECT_EQ(FdmGetRegionSize(&gFdmRegionTypeBvdtGuid, 1), 0x200u);
  // A setting of zero, with the service present, means no map: lookups give null and zero and do
  // not fall back to the variant address.
  g_map_base = 0;
  EXPECT_EQ(FdmGetRegionAddress(&gFdmRegionTypeBvdtGuid, 1), nullptr);
  EXPECT_EQ(FdmGetFlashBase(), 0u);
}

// When the settings service itself is absent the fixed address is used instead, so a missing
// service and a zero setting give different results.
TEST_F(PeiDeviceMap, WithoutTheSettingsServiceTheVariantAddressIsUsed) {
  g_have_ppi = false;
  EXPECT_EQ(FdmGetFlashBase(), FLASH_DEVICE_MAP_FD_BASE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(FdmGetRegionAddress(&gFdmRegionTypeMicrocodeGuid, 1)), FLASH_V2_MICROCODE_BASE);
}

}  // namespace
