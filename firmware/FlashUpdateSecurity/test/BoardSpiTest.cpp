// The flash stack against the board's own SPI model (part, PCH controller,
// BIOS_CNTL rules and the window of the BIOS region).
#include <gtest/gtest.h>

#include <Library/DualModePcdLib.h>
#include <Library/FdSupportLib.h>
#include <Library/FlashDevicesLib.h>
#include <Library/FlashWriteEnableLib.h>
#include <Library/KoltRegistrationLib.h>
#include <Library/SpiAccessLib.h>

#include <cstring>

#include "FlashTestEnv.h"
#include "board/spi/flash.h"
#include "imagebuilder/ImageBuilder.h"

using flashtest::TestEnv;
namespace spi = board::spi;

namespace {

// Runs the flash libraries on a modelled 16 MiB SPI part and checks three things after each call:
// the returned status, the bytes in the part and the controller's log of cycles. Start attaches
// the flash, publishes the settings that describe the part, then runs the library constructors, so
// a test calls it before any flash call. Tests then program, erase or read by CPU address and
// compare with the model's own contents, reached without the libraries. The tests that write also
// check that BIOS write enable is off again afterwards, on failure as well as on success.
constexpr uint64_t kSpiBar = 0xFED1C000 + 0x3800;

// The setting is stored as the raw bytes of the structure, so the field order of the initializer
// has to match FLASH_DEVICE_INFO_VALUE.
std::vector<uint8_t> SpiPartValues(uint32_t type, uint32_t id, uint16_t block_count) {
  FLASH_DEVICE_INFO_VALUE v{type, id, 0, 16, block_count};
  std::vector<uint8_t> bytes(sizeof(v));
  std::memcpy(bytes.data(), &v, sizeof(v));
  return bytes;
}

std::vector<uint8_t> SpiConfig() {
  SPI_FLASH_CONFIG_VALUE v{};
  v.ValueSize = sizeof(v);
  const uint8_t menu[8] = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0, 0};
  std::memcpy(v.Opcode, menu, 8);
  // Two bits for each menu slot, slot 0 lowest, so this value must change together with the menu
  // order: 0x9F gets 00 (read, no address), 0x20 and 0x02 get 11 (write with address), 0x01 gets
  // 01, 0x03 gets 10 (read with address) and 0x05 gets 00.
  v.OpcodeType = 0xF27C;
  v.PrefixOpcode[0] = 0x06;
  v.PrefixOpcode[1] = 0x50;
  v.FlagBytes[4] = 3;
  v.DeviceSize = 0x1000000;
  v.EraseBlockSize = 4096;
  std::vector<uint8_t> bytes(sizeof(v));
  std::memcpy(bytes.data(), &v, sizeof(v));
  return bytes;
}

board::BoardConfig Variant2() {
  board::BoardConfig c;
  c.variant = 2;
  return c;
}

// The flash is attached to the board inside env, so TearDown drops it while env is still alive.
class BoardSpi : public ::testing::Test {
 protected:
  BoardSpi() : env(Variant2()) {}
  void Start(spi::FlashConfig config = {}) {
    // A test that brings its own image keeps it; only an empty one is replaced by the default
    // variant 2 image.
    if (config.primary.empty()) config.primary = imagebuilder::DefaultBoardImage(2);
    flash = spi::AttachFlash(env.board(), std::move(config));
    env.InstallTables();
    env.InstallPcd();
    // 4096 blocks of the 4096-byte erase size from SpiConfig give the 16 MiB of DeviceSize.
    env.SetPcdPtr(gFlashDeviceInfoPcdGuid, 1, SpiPartValues(SpiRomType, 0x001840EF, 4096));
    env.SetPcdPtr(gFlashDeviceConfigPcdGuid, 1, SpiConfig());
    env.SetPcdPtr(gFlashDeviceVendorNamePcdGuid, 1, {'W', 0});
    env.SetPcdPtr(gFlashDevicePartNamePcdGuid, 1, {'Q', 0});
    ASSERT_EQ(DualModePcdLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(KoltRegistrationLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(SpiAccessLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(FlashWriteEnableLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(FdSupportLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(FlashDevicesLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    // Drops whatever cycles the constructors caused, so a test's cycle counts cover its own calls
    // only.
    flash->controller().ClearCycles();
  }
  void TearDown() override { flash.reset(); }
  uint8_t BiosCntl() { return static_cast<uint8_t>(env.board().PciRead(0, 31, 0, 0xDC, 1)); }
  // The 16 MiB part ends at 4 GiB, so CPU address 0xFF000000 is part offset 0; 0xFFE80000 becomes
  // offset 0xE80000. Addresses below 0xFF000000 must not be passed.
  const uint8_t* Chip(uint64_t cpu_address) { return flash->selected().contents().data() + (cpu_address - 0xFF000000u); }
  // 13 is odd, so the low byte of i * 13 does not repeat within 256 bytes, and a chunk written to
  // the wrong place shows up in the compare.
  std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed ^ (i * 13));
    return v;
  }

  TestEnv env;
  std::unique_ptr<spi::AttachedFlash> flash;
};

TEST_F(BoardSpi, PartRecognisedByJedecIdInDescriptorMode) {
  Start();
  ASSERT_NE(GetFlashDevice(), nullptr);
  EXPECT_EQ(GetFlashDevice()->DeviceInfo.Id, 0x001840EFu);
  EXPECT_TRUE(SpiDescriptorMode());
  EXPECT_EQ(SpiFlashSize(), 16u << 20);
  // Start stores its one part description under token 1, and the selection must name that token.
  EXPECT_EQ(env.GetPcd(&gFlashDeviceInfoPcdGuid, FLASH_DEVICE_SELECTED_TOKEN_V2), 1u);
}

TEST_F(BoardSpi, HardwareSequencingProgramEraseRead) {
  Start();
  const uint64_t address = 0xFFE80000u;
  // Programming NOR flash can only clear bits, so the block has to be erased before the pattern
  // can be stored exactly.
  ASSERT_EQ(FlashDeviceErase(address, 0x1000), EFI_SUCCESS);
  auto data = Pattern(100, 0x5A);
  UINTN n = data.size();
  ASSERT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(address + 54), data.data(), &n, 0), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(Chip(address + 54), data.data(), data.size()));
  std::vector<uint8_t> back(100);
  ASSERT_EQ(FlashDeviceRead(back.data(), address + 54, back.size()), EFI_SUCCESS);
  EXPECT_EQ(back, data);
  std::vector<uint32_t> writes;
  for (const auto& c : flash->controller().cycles()) {
    if (c.hardware && c.cycle == spi::reg::kCycleWrite) writes.push_back(c.bytes);
  }
  // Writes carry at most 64 bytes and stop at 64-byte boundaries: from offset 54, 10 bytes reach
  // 64, the next 64 reach 128, and 26 complete the 100.
  EXPECT_EQ(writes, (std::vector<uint32_t>{10, 64, 26}));
  EXPECT_EQ(BiosCntl() & 1, 0);
  EXPECT_FALSE(FlashWriteModeActive());
}

TEST_F(BoardSpi, ProgramOverProtectedRangeFailsWithDeviceErrorAndChangesNothing) {
  Start();
  const uint64_t address = 0xFFE90000u;
  // The range register holds 4 KiB page numbers, base in the low half and inclusive limit in the
  // high half. Here linear is 0xE90000, so the base is 0xE90, the limit 0xE9F and the value
  // written 0x8E9F0E90, with bit 31 turning on write protection.
  const uint32_t linear = static_cast<uint32_t>(address - 0xFF000000u);
  // PR0 write-protects the 64 KiB block.
  env.board().MmioWrite(kSpiBar + 0x74, 4, 0x80000000u | (((linear + 0xFFFF) >> 12) << 16) | (linear >> 12));
  std::vector<uint8_t> before(Chip(address), Chip(address) + 0x1000);
  auto data = Pattern(64, 0x33);
  UINTN n = data.size();
  EXPECT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(address), data.data(), &n, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(FlashDeviceErase(address, 0x1000), EFI_DEVICE_ERROR);
  EXPECT_EQ(std::vector<uint8_t>(Chip(address), Chip(address) + 0x1000), before);
  EXPECT_EQ(BiosCntl() & 1, 0) << "write enable disabled again after the failure";
  EXPECT_FALSE(FlashWriteModeActive());
}

TEST_F(BoardSpi, HungCycleEndsWithDeviceErrorAndWindowClosed) {
  Start();
  // The injected hang has to end in an error return, and the error path must still switch write
  // enable off.
  flash->controller().InjectFault(spi::Fault::kHang);
  auto data = Pattern(16, 1);
  UINTN n = data.size();
  EXPECT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(0xFFEA0000u), data.data(), &n, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(BiosCntl() & 1, 0);
}

TEST_F(BoardSpi, ReadsOutsideTheBiosRegionTakeCyclesInsideTheWindow) {
  Start();
  // GbE region (host may read it): SPI cycles of at most 64 bytes.
  std::vector<uint8_t> back(0x100);
  ASSERT_EQ(FlashDeviceRead(back.data(), 0xFF002000u, back.size()), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(back.data(), Chip(0xFF002000u), back.size()));
  // 0x100 bytes at 64 per cycle make four cycles.
  EXPECT_EQ(flash->controller().cycles().size(), 4u);
  // BIOS region: from the window, no cycle.
  flash->controller().ClearCycles();
  ASSERT_EQ(FlashDeviceRead(back.data(), 0xFFFFFF00u, back.size()), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(back.data(), Chip(0xFFFFFF00u), back.size()));
  EXPECT_TRUE(flash->controller().cycles().empty());
  // Across the region's start the part below is the ME region, which the
  // host may not read: the cycle error is reported, and every cycle tried
  // lay below the region.
  std::vector<uint8_t> across(0x200);
  EXPECT_EQ(FlashDeviceRead(across.data(), 0xFF7FFF00u, across.size()), EFI_DEVICE_ERROR);
  // The log was cleared before the window read, which added nothing, so these entries belong to
  // the mixed read alone. Cycle addresses are part offsets: 0x800000 is CPU address 0xFF800000.
  for (const auto& c : flash->controller().cycles()) EXPECT_LT(c.address, 0x800000u);
  // The read starts 0x100 bytes below the region, so buffer offset 0x100 is the region's first
  // byte. It is filled even though the call reports an error.
  EXPECT_EQ(0, std::memcmp(across.data() + 0x100, Chip(0xFF800000u), 0x100)) << "window part copied";
}

TEST_F(BoardSpi, SoftwareSequencingWithoutDescriptor) {
  spi::FlashConfig config;
  config.primary.assign(16u << 20, 0xFF);   // no descriptor: the whole part is mapped
  config.golden = config.primary;
  Start(std::move(config));
  EXPECT_FALSE(SpiDescriptorMode());
  auto data = Pattern(4, 0x77);
  UINTN n = data.size();
  ASSERT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(0xFFF00010u), data.data(), &n, 0), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(Chip(0xFFF00010u), data.data(), 4));
  size_t programs = 0;
  for (const auto& c : flash->controller().cycles()) programs += (!c.hardware && c.opcode == 0x02) ? 1 : 0;
  // Software sequencing programs one byte per cycle here, so four bytes need four program opcodes.
  EXPECT_EQ(programs, 4u);
  ASSERT_EQ(FlashDeviceErase(0xFFF00000u, 0x1000), EFI_SUCCESS);
  // The first pattern byte, 0x77, was programmed here, so reading 0xFF shows that the erase took
  // effect.
  EXPECT_EQ(*Chip(0xFFF00010u), 0xFF);
  EXPECT_EQ(BiosCntl() & 1, 0);
}

}  // namespace
