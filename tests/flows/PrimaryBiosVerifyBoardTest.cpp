// The primary-BIOS integrity check on the booted board, both variants: the
// FPGA window PEIM, the check and a platform PEIM that triggers it, booting
// from the two flash chips the FPGA chooses between. A damaged code region
// on flash A sends the board to the golden chip B in one switch; a damaged
// chip B as well halts the board instead of looping between the two.
#include <gtest/gtest.h>

#include "FirmwareBuild.h"

#include <FlashDeviceMap.h>
#include <FlashLayoutV1.h>
#include <FlashLayoutV2.h>
#include <FpgaRegisters.h>
#include <Ppi/IntegrityCheckTrigger.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board/spi/flash.h"
#include "cores/BootRunner.h"
#include "scenario/BoardFlash.h"

namespace {

constexpr uint64_t kPartBase = 0xFF000000;   // CPU address of the 16 MiB part's first byte
constexpr uint8_t  kHaltPostCode = 0xE9;

EFI_GUID  kTriggerGuid  = INTEGRITY_CHECK_TRIGGER_PPI_GUID;
EFI_GUID  kTokenSpace   = { 0xC51F1883, 0xDF00, 0x4F6A, { 0x08, 0xA0, 0x36, 0x9F, 0x60, 0x98, 0xFD, 0xAF } };

struct Area {
  uint32_t base, size;
};
Area FvMain(int v) { return v == 1 ? Area{FLASH_V1_FV_MAIN_BASE, FLASH_V1_FV_MAIN_SIZE} : Area{FLASH_V2_FV_MAIN_BASE, FLASH_V2_FV_MAIN_SIZE}; }
Area Bvdt(int v) { return v == 1 ? Area{FLASH_V1_BVDT_BASE, FLASH_V1_BVDT_SIZE} : Area{FLASH_V2_BVDT_BASE, FLASH_V2_BVDT_SIZE}; }
Area Microcode(int v) { return v == 1 ? Area{FLASH_V1_MICROCODE_BASE, FLASH_V1_MICROCODE_SIZE} : Area{FLASH_V2_MICROCODE_BASE, FLASH_V2_MICROCODE_SIZE}; }
uint32_t MapBase(int v) { return v == 1 ? FLASH_V1_DEVICE_MAP_BASE : FLASH_V2_DEVICE_MAP_BASE; }

// The variant's image as the flash tools carry it (version table and map filled).
const std::vector<uint8_t>& Image(int variant) {
  static const std::vector<uint8_t> images[2] = {scenario::BuildVersionedImage(1, "1.00.0"),
                                                 scenario::BuildVersionedImage(2, "1.00.0")};
  return images[variant - 1];
}

void FlipLastByte(std::vector<uint8_t>& image, Area area) { image[area.base + area.size - 1 - kPartBase] ^= 0x01; }

// Moves the map to the first erased 4 KB block below it and erases its own
// block: the check must find it by the downward scan.
uint32_t MoveMapLower(std::vector<uint8_t>& image, int variant) {
  const uint32_t from = MapBase(variant);
  for (uint32_t block = from - 0x1000; block >= 0xFF800000; block -= 0x1000) {
    auto first = image.begin() + (block - kPartBase);
    if (std::all_of(first, first + 0x1000, [](uint8_t b) { return b == 0xFF; })) {
      std::copy_n(image.begin() + (from - kPartBase), 0x1000, first);
      std::fill_n(image.begin() + (from - kPartBase), 0x1000, 0xFF);
      return block;
    }
  }
  ADD_FAILURE() << "no erased block below the map";
  return 0;
}

// Leaves the FPGA's BIOS status as a power-on would: bit 2 as it stands then
// is the reference a later toggle is measured against. (The model latches
// bit 2 at each reset; the second latch inverts bit 1 back.)
void SetPowerOnStatus(board::ChassisFpga& fpga, uint8_t status) {
  fpga.Poke(FPGA_REG_BIOS_STATUS, 1, status & ~FPGA_BIOS_STATUS_FLASH_TOGGLE);
  fpga.OnBoardReset();
  if ((status & FPGA_BIOS_STATUS_FLASH_TOGGLE) != 0) {
    fpga.Poke(FPGA_REG_BIOS_STATUS, 1, status ^ FPGA_BIOS_STATUS_FLASH_B);
    fpga.OnBoardReset();
  }
}

struct BootRun {
  std::vector<cores::BootRecord> records;
  std::vector<std::string> output;       // debug text of each boot
  std::vector<uint8_t> statusWrites;     // firmware writes to 0x20B, in order
  std::vector<board::spi::Chip> chips;   // chip in use at the start of each boot
  std::vector<uint8_t> postCodes;
};

BootRun Boot(int variant, std::vector<uint8_t> primary, std::vector<uint8_t> golden, uint8_t status) {
  board::Board board{board::BoardConfig{.variant = variant}};
  board::spi::FlashConfig config;
  config.primary = std::move(primary);
  config.golden = std::move(golden);
  auto flash = board::spi::AttachFlash(board, std::move(config));
  SetPowerOnStatus(board.fpga(), status);
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  BootRun run;
  loader.Register("BootMarker", [&](void*, void*) -> EFI_STATUS {
    run.chips.push_back(flash->selected_chip());
    const std::string mark = "\n@@boot\n";
    board.DebugWrite(mark.data(), mark.size());
    return EFI_SUCCESS;
  });
  // The platform's trigger (outside the system): installs the PPI once the
  // window is open.
  loader.Register("IntegrityCheckTriggerPei", [](void*, void* services) -> EFI_STATUS {
    static UINT8 kNothing = 0;
    static EFI_PEI_PPI_DESCRIPTOR kTrigger = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              &kTriggerGuid, &kNothing};
    auto** pei = static_cast<const EFI_PEI_SERVICES**>(services);
    return (*pei)->InstallPpi(pei, &kTrigger);
  });
  cores::BootPlan plan;
  plan.peims = {{"BootMarker"}, {"FpgaWindowOpenPei"}, {"PrimaryBiosVerifyPei"}, {"IntegrityCheckTriggerPei"}};
  plan.variantPcds[2] = {{kTokenSpace, PCD_FLASH_DEVICE_MAP_BASE_TOKEN, cores::PcdType::Uint64, FLASH_V2_DEVICE_MAP_BASE}};
  plan.runBds = false;
  run.records = runner.Run(plan, 4);
  std::string all = board.debug_output();
  for (size_t at = all.find("@@boot"); at != std::string::npos;) {
    size_t next = all.find("@@boot", at + 1);
    run.output.push_back(all.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  for (const auto& e : board.fpga().journal().entries()) {
    if (e.address == FPGA_WINDOW_BASE + FPGA_REG_BIOS_STATUS) run.statusWrites.push_back(static_cast<uint8_t>(e.value));
  }
  run.postCodes = board.post_codes().codes();
  return run;
}

constexpr const char* kPassed = "\nChecking Primary BIOS code integrity...Passed!\n";
constexpr const char* kFailed = "\nPrimary BIOS failed code integrity check!!! Reset to Golden BIOS...\n";

std::string Lines(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

class IntegrityBoot : public ::testing::TestWithParam<int> {};

TEST_P(IntegrityBoot, IntactImagePassesOnFlashA) {
  const int v = GetParam();
  BootRun run = Boot(v, Image(v), {}, 0x00);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_TRUE(run.records[0].outcome.completed()) << run.records[0].outcome.message;
  ASSERT_EQ(run.output.size(), 1u);
  EXPECT_DEBUG_TRACE(Lines(run.output[0]), kPassed);
  EXPECT_TRUE(run.statusWrites.empty());
  EXPECT_EQ(run.chips, std::vector<board::spi::Chip>{board::spi::Chip::kPrimary});
}

TEST_P(IntegrityBoot, ErasedMapWithAValidOneLowerIsFoundByTheScan) {
  const int v = GetParam();
  std::vector<uint8_t> image = Image(v);
  ASSERT_NE(MoveMapLower(image, v), 0u);
  BootRun run = Boot(v, image, {}, 0x00);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_TRUE(run.records[0].outcome.completed()) << run.records[0].outcome.message;
  EXPECT_DEBUG_TRACE(Lines(run.output[0]), kPassed);
  EXPECT_TRUE(run.statusWrites.empty());
}

struct Damage {
  const char* name;
  Area (*area)(int);
};

class DamagedRegion : public ::testing::TestWithParam<std::tuple<int, Damage>> {};

TEST_P(DamagedRegion, FailsSwitchesOnceAndPassesOnFlashB) {
  const auto [v, damage] = GetParam();
  std::vector<uint8_t> primary = Image(v);
  FlipLastByte(primary, damage.area(v));
  BootRun run = Boot(v, primary, Image(v), 0x24);
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_TRUE(run.records[0].outcome.is_reset());
  EXPECT_EQ(run.records[0].outcome.reset, board::ResetKind::kFull);
  EXPECT_TRUE(run.records[1].outcome.completed()) << run.records[1].outcome.message;
  EXPECT_EQ(run.statusWrites, (std::vector<uint8_t>{0x14, 0x10}));
  EXPECT_EQ(run.chips, (std::vector<board::spi::Chip>{board::spi::Chip::kPrimary, board::spi::Chip::kGolden}));
  ASSERT_EQ(run.output.size(), 2u);
  EXPECT_DEBUG_TRACE(Lines(run.output[0]), kFailed);
  EXPECT_DEBUG_TRACE(Lines(run.output[1]), kPassed);
}

INSTANTIATE_TEST_SUITE_P(BothVariants, DamagedRegion,
                         ::testing::Combine(::testing::Values(1, 2),
                                            ::testing::Values(Damage{"LastByteOfVolume", FvMain},
                                                              Damage{"LastByteOfBvdt", Bvdt},
                                                              Damage{"LastByteOfMicrocode", Microcode})),
                         [](const auto& info) {
                           return "Variant" + std::to_string(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

TEST_P(IntegrityBoot, BothChipsDamagedHaltAfterOneSwitch) {
  const int v = GetParam();
  std::vector<uint8_t> primary = Image(v);
  std::vector<uint8_t> golden = Image(v);
  FlipLastByte(primary, FvMain(v));
  FlipLastByte(golden, Bvdt(v));
  BootRun run = Boot(v, primary, golden, 0x00);
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_TRUE(run.records[0].outcome.is_reset());
  EXPECT_EQ(run.records[1].outcome.kind, board::PhaseOutcome::Kind::kHang) << run.records[1].outcome.message;
  EXPECT_EQ(run.chips, (std::vector<board::spi::Chip>{board::spi::Chip::kPrimary, board::spi::Chip::kGolden}));
  // Bit 4 and the toggle on A; on B bit 4 again and no second toggle.
  EXPECT_EQ(run.statusWrites, (std::vector<uint8_t>{0x10, 0x14, 0x16}));
  ASSERT_FALSE(run.postCodes.empty());
  EXPECT_EQ(run.postCodes.back(), kHaltPostCode);
  ASSERT_EQ(run.output.size(), 2u);
  EXPECT_DEBUG_TRACE(Lines(run.output[1]), "Golden BIOS failed code integrity check too! System halted.");
}

INSTANTIATE_TEST_SUITE_P(BothVariants, IntegrityBoot, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

}  // namespace
