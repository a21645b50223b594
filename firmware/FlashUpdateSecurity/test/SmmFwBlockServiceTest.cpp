// The SMM firmware-block service stand-in over the flash stack, on the
// board's SPI model.
#include <gtest/gtest.h>

#include <Library/DualModePcdLib.h>
#include <Library/FdSupportLib.h>
#include <Library/FlashDevicesLib.h>
#include <Library/FlashWriteEnableLib.h>
#include <Library/KoltRegistrationLib.h>
#include <Library/SpiAccessLib.h>

#include <cstring>

#include "FlashTestEnv.h"
#include "SmmFwBlockServiceStandIn.h"
#include "SpiControllerFake.h"

using flashtest::SpiControllerFake;
using flashtest::TestEnv;

namespace {

// Brings up the flash stack on the SPI fake, then places the service on top. The settings must be
// stored before the constructors, and a device must be selected before the service is built.
class FwBlockService : public ::testing::Test {
 protected:
  void SetUp() override {
    spi = std::make_unique<SpiControllerFake>(env.board());
    env.InstallTables();
    env.InstallPcd();
    FLASH_DEVICE_INFO_VALUE info{SpiRomType, SpiControllerFake::kJedecId, 0, 16, 4096};
    std::vector<uint8_t> info_bytes(sizeof(info));
    std::memcpy(info_bytes.data(), &info, sizeof(info));
    SPI_FLASH_CONFIG_VALUE config{};
    config.ValueSize = sizeof(config);
    // The position in the menu matters: a software cycle names its opcode by slot. The fake
    // carries out 0x9F, 0x20, 0x02 and 0x03 from this list, and fails a cycle that uses 0x01 or
    // 0x05.
    const uint8_t menu[8] = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0, 0};
    std::memcpy(config.Opcode, menu, 8);
    config.PrefixOpcode[0] = 0x06;
    config.FlagBytes[4] = 3;
    // Matches the 0x1000 bytes that opcode 0x20 erases.
    config.EraseBlockSize = 4096;
    std::vector<uint8_t> config_bytes(sizeof(config));
    std::memcpy(config_bytes.data(), &config, sizeof(config));
    env.SetPcdPtr(gFlashDeviceInfoPcdGuid, 1, info_bytes);
    env.SetPcdPtr(gFlashDeviceConfigPcdGuid, 1, config_bytes);
    ASSERT_EQ(DualModePcdLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(KoltRegistrationLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(SpiAccessLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(FlashWriteEnableLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_NE(FlashDevicesSelect(), nullptr);
    service = std::make_unique<standin::SmmFwBlockService>();
    // Discards the cycles spent on recognition, so a test can assert that a refused call started
    // none.
    spi->cycles.clear();
  }
  TestEnv env;
  std::unique_ptr<SpiControllerFake> spi;
  std::unique_ptr<standin::SmmFwBlockService> service;
};

TEST_F(FwBlockService, WriteReadEraseThroughTheMembers) {
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p = service->protocol();
  EXPECT_EQ(p->FlashDevice, GetFlashDevice());
  uint8_t data[32];
  for (int i = 0; i < 32; ++i) data[i] = static_cast<uint8_t>(i);
  UINTN n = sizeof(data);
  // The 16 MiB part ends at 4 GiB, so 0xFFA00000 is part offset 0xA00000, inside the BIOS region
  // that starts at 0x800000.
  ASSERT_EQ(p->Write(p, 0xFFA00000u, &n, data), EFI_SUCCESS);
  uint8_t back[16] = {};
  n = sizeof(back);
  // The third argument is an offset from the base, so the bytes compared are the second half of
  // what was written.
  ASSERT_EQ(p->Read(p, 0xFFA00000u, 16, &n, back), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(back, data + 16, 16));
  n = 0x1000;
  ASSERT_EQ(p->EraseBlocks(p, 0xFFA00000u, &n), EFI_SUCCESS);
  // Offset 1 held 0x01 after the write, so 0xFF here can only come from the erase.
  EXPECT_EQ(spi->part()[0xA00001], 0xFF);
}

// With access closed, both calls must be refused before a flash cycle starts. The byte to write is
// 0, which would show up in the erased part had it been programmed.
TEST_F(FwBlockService, ClosedWriteAccessRefusesWritesAndErases) {
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p = service->protocol();
  ASSERT_EQ(p->SetWriteAccess(p, FALSE), EFI_SUCCESS);
  uint8_t byte = 0;
  UINTN n = 1;
  EXPECT_EQ(p->Write(p, 0xFFA00000u, &n, &byte), EFI_ACCESS_DENIED);
  EXPECT_EQ(p->EraseBlocks(p, 0xFFA00000u, &n), EFI_ACCESS_DENIED);
  EXPECT_TRUE(spi->cycles.empty());
  EXPECT_EQ(spi->part()[0xA00000], 0xFF);
}

TEST_F(FwBlockService, RegionTableAndFlashCount) {
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p = service->protocol();
  UINTN count = 2;
  FW_BLOCK_REGION_ENTRY small[2];
  EXPECT_EQ(p->GetRegionTable(p, small, &count), EFI_BUFFER_TOO_SMALL);
  // The count reported for a short buffer is 5, yet the filled table has an end marker at index 5,
  // so the second call passes room for 6.
  EXPECT_EQ(count, 5u);
  FW_BLOCK_REGION_ENTRY table[6];
  count = 6;
  ASSERT_EQ(p->GetRegionTable(p, table, &count), EFI_SUCCESS);
  EXPECT_EQ(table[4].Type, FW_BLOCK_REGION_BIOS);
  EXPECT_EQ(table[4].Base, 0xFF800000u);
  EXPECT_EQ(table[5].Type, FW_BLOCK_REGION_END);
  UINT8 flashes = 0;
  ASSERT_EQ(p->GetFlashCount(p, &flashes), EFI_SUCCESS);
  EXPECT_EQ(flashes, 1);
}

}  // namespace
