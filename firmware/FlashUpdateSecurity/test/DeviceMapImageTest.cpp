// Device-map lookups on the images the image builder makes for both
// variants (the map written by the device-map filler).
#include <gtest/gtest.h>

#include <FlashDeviceMap.h>
#include <FlashLayoutV1.h>
#include <FlashLayoutV2.h>
#include <Library/DualModePcdLib.h>
#include <Library/FlashDeviceMapLib.h>

#include <openssl/evp.h>

#include <cstring>

#include "DeviceMapFiller.h"
#include "FlashTestEnv.h"
#include "SpiControllerFake.h"

using flashtest::SpiControllerFake;
using flashtest::TestEnv;

namespace {

// Builds a whole board image with the device-map filler, loads it into a fake SPI part and asks
// the device-map library about it. Load must come first in each test: it fills the part, publishes
// the map's base address for the chosen variant, and only then runs the settings and map library
// constructors. The test keeps its own copy of the image, so expected bytes, digests and checksums
// come from there and not from the library under test.
class DeviceMapImage : public ::testing::Test {
 protected:
  void Load(int variant) {
    imagebuilder::FillerRegistry fillers;
    imagebuilder::AddDeviceMapFiller(fillers);
    imagebuilder::BuildOptions options;
    options.variant = variant;
    image = imagebuilder::BuildBoardImage(options, fillers);
    ASSERT_EQ(image.size(), SpiControllerFake::kPartSize);
    spi = std::make_unique<SpiControllerFake>(env.board());
    std::memcpy(spi->part().data(), image.data(), image.size());
    // The bytes were copied straight into the fake's storage, so it is told of the change before
    // any library reads the part.
    spi->PartChanged();
    env.InstallTables();
    env.InstallPcd();
    env.SetPcd64(gPlatformDynamicExTokenSpaceGuid, PCD_FLASH_DEVICE_MAP_BASE_TOKEN,
                 variant == 2 ? FLASH_DEVICE_MAP_ADDRESS_V2 : FLASH_DEVICE_MAP_ADDRESS_V1);
    ASSERT_EQ(DualModePcdLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(FlashDeviceMapLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  }
  void TearDown() override { FlashDeviceMapLibDestructor(env.ImageHandle(), env.SystemTable()); }
  // Turns a CPU address into a pointer into the image; 0xFF000000 is its first byte.
  const uint8_t* At(uint64_t address) { return image.data() + (address - 0xFF000000u); }

  TestEnv env;
  std::unique_ptr<SpiControllerFake> spi;
  imagebuilder::Bytes image;
};

TEST_F(DeviceMapImage, SecondVariantImageAnswersEveryLookup) {
  Load(2);
  UINT8 count = 0;
  ASSERT_EQ(FdmGetEntryCount(&count), EFI_SUCCESS);
  EXPECT_EQ(count, 23);
  EXPECT_EQ(FdmGetFlashBase(), FLASH_DEVICE_MAP_FD_BASE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(FdmGetRegionAddress(&gFdmRegionTypeBvdtGuid, 1)), FLASH_V2_BVDT_BASE);
  EXPECT_EQ(FdmGetRegionSize(&gFdmRegionTypeBvdtGuid, 1), 0x200u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(FdmGetRegionAddress(&gFdmRegionTypeVariableDefaultsGuid, 1)), FLASH_V2_VARIABLE_DEFAULTS_BASE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(FdmGetVariableStoreAddress(FDM_STORE_ID_NV_STORAGE, 1)), FLASH_V2_NV_STORAGE_BASE);
  // Each visible region's digest is the SHA-256 of its bytes in the image.
  const EFI_GUID* types[] = {&gFdmRegionTypeFvGuid, &gFdmRegionTypeMicrocodeGuid, &gFdmRegionTypeBvdtGuid};
  for (const EFI_GUID* type : types) {
    UINT64 address = 0, size = 0;
    ASSERT_EQ(FdmGetRegion(const_cast<EFI_GUID*>(type), 1, &address, &size), EFI_SUCCESS);
    uint8_t digest[32];
    unsigned int length = 0;
    // Hashes the region from the address and size the lookup gave, so a wrong answer for either
    // also breaks the digest compare below.
    ASSERT_EQ(EVP_Digest(At(address), size, digest, &length, EVP_sha256(), nullptr), 1);
    // Find the entry in the map bytes and compare its digest.
    const uint8_t* map = At(FLASH_DEVICE_MAP_ADDRESS_V2);
    FLASH_DEVICE_MAP_HEADER header;
    std::memcpy(&header, map, sizeof(header));
    bool found = false;
    // Start, end and step come from the header itself, while the field positions used below are
    // fixed: type GUID at 0, region offset at 32 and digest at 52 within an entry.
    for (uint32_t at = header.HeaderLength; at < header.Size; at += header.EntrySize) {
      UINT64 offset;
      // Copied out because the field need not be 8-byte aligned in the map.
      std::memcpy(&offset, map + at + 32, 8);
      // The type alone may fit several entries, so the address decides. Entries store offsets from
      // the flash device base, while the lookup returned an absolute address.
      if (std::memcmp(map + at, type, 16) == 0 && offset + FLASH_DEVICE_MAP_FD_BASE == address) {
        EXPECT_EQ(0, std::memcmp(map + at + 52, digest, 32));
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(DeviceMapImage, FirstVariantImageMapIsRefusedByTheLookups) {
  Load(1);
  const uint8_t* map = At(FLASH_DEVICE_MAP_ADDRESS_V1);
  uint8_t sum20 = 0;
  for (int i = 0; i < 20; ++i) sum20 = static_cast<uint8_t>(sum20 + map[i]);
  EXPECT_EQ(sum20, 0) << "first-variant header sums to zero over its 20 bytes";
  EXPECT_EQ(FdmGetRegionAddress(&gFdmRegionTypeBvdtGuid, 1), nullptr);
  UINT8 id[16];
  UINT64 offset, size;
  UINT32 attributes;
  // The address lookup above can only answer null; this call also gives the status behind a
  // refusal.
  EFI_STATUS status = FdmGetEntry(&gFdmRegionTypeBvdtGuid, 1, id, &offset, &size, &attributes);
  // The 28-byte sum takes in the first bytes of entry 1: it fails unless
  // they happen to sum to zero themselves.
  uint8_t sum28 = sum20;
  // Continues from sum20, which is zero, so the result is the 8-bit sum of bytes 20 to 27 alone.
  for (int i = 20; i < 28; ++i) sum28 = static_cast<uint8_t>(sum28 + map[i]);
  // The expected status is worked out from the image, so the check holds whatever bytes the
  // builder puts in entry 1.
  EXPECT_EQ(status, sum28 == 0 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION);
  // First-variant variable stores are flagged 0x8000: never found.
  EXPECT_EQ(FdmGetVariableStoreAddress(FDM_STORE_ID_NV_STORAGE, 1), nullptr);
}

}  // namespace
