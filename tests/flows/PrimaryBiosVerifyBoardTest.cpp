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

#include <algorithm>
#include <string>
#include <vector>

#include "imagebuilder/Modules.h"
#include "scenario/BoardFlash.h"
#include "scenario/IntegrityBoot.h"

namespace {

constexpr uint64_t kPartBase = 0xFF000000;   // CPU address of the 16 MiB part's first byte
constexpr uint8_t  kHaltPostCode = 0xE9;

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

struct BootRun {
  std::vector<scenario::IntegrityBoot> boots;
  std::vector<uint8_t> statusWrites;  // firmware writes to 0x20B, in order
  std::vector<bool> onGolden;         // chip in use at each boot
  std::vector<uint8_t> postCodes;
};

BootRun Boot(int variant, std::vector<uint8_t> primary, std::vector<uint8_t> golden, uint8_t status) {
  scenario::IntegrityBootOptions options;
  options.variant = variant;
  options.primary = std::move(primary);
  options.golden = std::move(golden);
  options.bios_status = status;
  options.max_boots = 4;
  scenario::IntegrityBootResult result = scenario::BootWithIntegrityCheck(options);
  BootRun run;
  run.boots = result.boots;
  run.statusWrites = result.status_writes;
  run.postCodes = result.post_codes;
  for (const auto& boot : run.boots) run.onGolden.push_back(boot.on_golden);
  return run;
}

class IntegrityBoot : public ::testing::TestWithParam<int> {};

TEST_P(IntegrityBoot, IntactImagePassesOnFlashA) {
  const int v = GetParam();
  BootRun run = Boot(v, Image(v), {}, 0x00);
  ASSERT_EQ(run.boots.size(), 1u);
  EXPECT_TRUE(run.boots[0].outcome.completed()) << run.boots[0].outcome.message;
  EXPECT_TRUE(run.boots[0].passed) << run.boots[0].output;
  EXPECT_EQ(run.boots[0].check_dispatch, "EFI_SUCCESS");
  EXPECT_FALSE(run.boots[0].check_passed_over);
  EXPECT_TRUE(run.statusWrites.empty());
  EXPECT_EQ(run.onGolden, std::vector<bool>{false});
}

TEST_P(IntegrityBoot, ErasedMapWithAValidOneLowerIsFoundByTheScan) {
  const int v = GetParam();
  std::vector<uint8_t> image = Image(v);
  ASSERT_NE(MoveMapLower(image, v), 0u);
  BootRun run = Boot(v, image, {}, 0x00);
  ASSERT_EQ(run.boots.size(), 1u);
  EXPECT_TRUE(run.boots[0].outcome.completed()) << run.boots[0].outcome.message;
  EXPECT_TRUE(run.boots[0].passed) << run.boots[0].output;
  EXPECT_TRUE(run.statusWrites.empty());
}

// A power cut on the boot-block volume can damage the check's own file while
// the volume still walks to its reset vector: the PEI core passes the file
// over, the check never runs, and the boot's report tells it apart. In no
// build is such a boot the check's pass (release firmware prints nothing,
// so its verdict needs the check to have run).
TEST_P(IntegrityBoot, DamagedCheckFileIsPassedOverAndNeverCountsAsAPass) {
  const int v = GetParam();
  std::vector<uint8_t> image = Image(v);
  const imagebuilder::Guid name = [&] {
    for (const auto& row : imagebuilder::ReadModuleList(imagebuilder::BuildTreeModuleList(v))) {
      if (row.name == "PrimaryBiosVerifyPei") return row.fileName;
    }
    ADD_FAILURE() << "the check is not among the variant's modules";
    return imagebuilder::Guid{};
  }();
  const auto guid = name.ToBytes();
  const size_t bfv = FLASH_COMMON_FV_BOOT_BASE - kPartBase;
  size_t file = 0;
  for (size_t at = bfv; at + 24 <= bfv + FLASH_COMMON_FV_BOOT_SIZE && file == 0; at += 8) {
    if (std::equal(guid.begin(), guid.end(), image.begin() + at)) file = at;
  }
  ASSERT_NE(file, 0u) << "the check's file is not in the boot-block volume";
  const size_t size = image[file + 20] | (image[file + 21] << 8) | (image[file + 22] << 16);
  image[file + size - 8] ^= 0xFF;  // a byte of its image, near its end

  BootRun run = Boot(v, image, Image(v), 0x00);
  ASSERT_EQ(run.boots.size(), 1u);
  const scenario::IntegrityBoot& boot = run.boots[0];
  EXPECT_TRUE(boot.outcome.completed()) << boot.outcome.message;
  EXPECT_TRUE(boot.check_passed_over);
  EXPECT_EQ(boot.check_dispatch.rfind("skipped", 0), 0u) << boot.check_dispatch;
  EXPECT_TRUE(std::any_of(boot.problems.begin(), boot.problems.end(),
                          [](const std::string& p) { return p.find("skipped") != std::string::npos; }));
  EXPECT_FALSE(boot.passed);
  EXPECT_FALSE(boot.failed);
  EXPECT_EQ(boot.output.find("Checking Primary BIOS code integrity"), std::string::npos);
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
  ASSERT_EQ(run.boots.size(), 2u);
  EXPECT_TRUE(run.boots[0].outcome.is_reset());
  EXPECT_EQ(run.boots[0].outcome.reset, board::ResetKind::kFull);
  EXPECT_TRUE(run.boots[1].outcome.completed()) << run.boots[1].outcome.message;
  EXPECT_EQ(run.statusWrites, (std::vector<uint8_t>{0x14, 0x10}));
  EXPECT_EQ(run.onGolden, (std::vector<bool>{false, true}));
  EXPECT_TRUE(run.boots[0].failed) << run.boots[0].output;
  EXPECT_TRUE(run.boots[1].passed) << run.boots[1].output;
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
  ASSERT_EQ(run.boots.size(), 2u);
  EXPECT_TRUE(run.boots[0].outcome.is_reset());
  EXPECT_EQ(run.boots[1].outcome.kind, board::PhaseOutcome::Kind::kHang) << run.boots[1].outcome.message;
  EXPECT_EQ(run.onGolden, (std::vector<bool>{false, true}));
  // Bit 4 and the toggle on A; on B bit 4 again and no second toggle.
  EXPECT_EQ(run.statusWrites, (std::vector<uint8_t>{0x10, 0x14, 0x16}));
  ASSERT_FALSE(run.postCodes.empty());
  EXPECT_EQ(run.postCodes.back(), kHaltPostCode);
  EXPECT_TRUE(run.boots[1].failed) << run.boots[1].output;
  EXPECT_DEBUG_TRACE(run.boots[1].output, "Golden BIOS failed code integrity check too! System halted.");
}

// The ME's side of the failure path: the FPGA's bit 4 puts the server ME
// into recovery within the 3 s the check waits, also with HECI-1 hidden by
// earlier platform code (the check reads through the hide bit and puts it
// back); an ME that does not follow is named in the ME message with its
// state. Either way the board switches once and passes on flash B.
struct MeCase {
  const char* name;
  bool meIgnores;
  bool heciHidden;
  const char* meMessage;  // nullptr: none
};

class IntegrityMeOutcome : public ::testing::TestWithParam<std::tuple<int, MeCase>> {};

TEST_P(IntegrityMeOutcome, MeRecoveryIsCheckedAndTheSwitchFollowsEitherWay) {
  const auto [v, c] = GetParam();
  std::vector<uint8_t> primary = Image(v);
  FlipLastByte(primary, FvMain(v));
  scenario::IntegrityBootOptions options;
  options.variant = v;
  options.primary = primary;
  options.golden = Image(v);
  options.prepare = [&](board::Board& board) { board.me().IgnoreFpgaRecoveryRequest(c.meIgnores); };
  options.before_check = [&](board::Board& board) {
    const uint64_t fd2 = board.lpc().rcba_base() + 0x3428;
    if (c.heciHidden) board.MmioWrite(fd2, 2, board.MmioRead(fd2, 2) | 0x2);
  };
  scenario::IntegrityBootResult result = scenario::BootWithIntegrityCheck(options);
  ASSERT_EQ(result.boots.size(), 2u);
  EXPECT_TRUE(result.boots[0].failed) << result.boots[0].output;
  EXPECT_TRUE(result.boots[1].on_golden);
  EXPECT_TRUE(result.boots[1].passed) << result.boots[1].output;
  const std::string& first = result.boots[0].output;
  if (c.meMessage != nullptr) {
    EXPECT_DEBUG_TRACE(first, c.meMessage);
  } else {
    EXPECT_EQ(first.find("Forcing ME into recovery mode failed"), std::string::npos) << first;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothVariants, IntegrityMeOutcome,
    ::testing::Combine(::testing::Values(1, 2),
                       ::testing::Values(MeCase{"MeEntersRecovery", false, false, nullptr},
                                         MeCase{"MeEntersRecoveryHeciHidden", false, true, nullptr},
                                         MeCase{"MeRefuses", true, false,
                                                "\nForcing ME into recovery mode failed!  Current mode:(0x5)\n"},
                                         MeCase{"MeRefusesHeciHidden", true, true, "Current mode:(0x5)"})),
    [](const auto& info) { return "Variant" + std::to_string(std::get<0>(info.param)) + std::get<1>(info.param).name; });

INSTANTIATE_TEST_SUITE_P(BothVariants, IntegrityBoot, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

}  // namespace
