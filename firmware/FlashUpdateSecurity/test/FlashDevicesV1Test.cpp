// Part selection of the first-variant build: the remembered token is tried
// first, then every part in token order; nothing found stores 0. A candidate
// with missing or wrong settings stops debug builds at an assertion and is
// passed over silently by release builds.
#include <gtest/gtest.h>

#include <Library/DualModePcdLib.h>
#include <Library/FdSupportLib.h>
#include <Library/FlashDevicesLib.h>
#include <Library/FlashWriteEnableLib.h>
#include <Library/KoltRegistrationLib.h>
#include <Library/SpiAccessLib.h>

#include <cstring>
#include <functional>

#include "FirmwareBuild.h"
#include "FlashTestEnv.h"
#include "SpiControllerFake.h"

using flashtest::SpiControllerFake;
using flashtest::TestEnv;

namespace {

// Stores the part record and its configuration under the same token number in two token spaces. A
// second call for a token replaces both. The part is recognised only if id equals what the fake
// returns.
void AddSpiPart(TestEnv& env, UINTN token, uint32_t id) {
  FLASH_DEVICE_INFO_VALUE info{SpiRomType, id, 0, 16, 4096};
  std::vector<uint8_t> info_bytes(sizeof(info));
  std::memcpy(info_bytes.data(), &info, sizeof(info));
  SPI_FLASH_CONFIG_VALUE config{};
  config.ValueSize = sizeof(config);
  const uint8_t menu[8] = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0, 0};
  std::memcpy(config.Opcode, menu, 8);
  config.PrefixOpcode[0] = 0x06;
  config.FlagBytes[4] = 3;
  config.EraseBlockSize = 4096;
  std::vector<uint8_t> config_bytes(sizeof(config));
  std::memcpy(config_bytes.data(), &config, sizeof(config));
  env.SetPcdPtr(gFlashDeviceInfoPcdGuid, token, info_bytes);
  env.SetPcdPtr(gFlashDeviceConfigPcdGuid, token, config_bytes);
}

// Each test gets a fresh environment, fake controller and settings store, so a remembered token
// never carries over from one test to the next.
class SelectV1 : public ::testing::Test {
 protected:
  void SetUp() override {
    spi = std::make_unique<SpiControllerFake>(env.board());
    env.InstallTables();
    env.InstallPcd();
    ASSERT_EQ(DualModePcdLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(KoltRegistrationLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(SpiAccessLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(FlashWriteEnableLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  }
  // Counts software cycles that sent the ID opcode 0x9F, which is one per candidate probed. The
  // cycle list is not cleared here, so the count runs from the creation of the fake.
  size_t IdReads() {
    size_t n = 0;
    for (auto& c : spi->cycles) n += (!c.hardware && c.op == 0x9F) ? 1 : 0;
    return n;
  }
  TestEnv env;
  std::unique_ptr<SpiControllerFake> spi;
};

// Token 3 is probed first and does not match. The walk then begins again at 1 instead of going on
// after 3, and stops at 2, whose number replaces the remembered one.
TEST_F(SelectV1, StaleRememberedTokenStartsTheWalkOver) {
  AddSpiPart(env, 1, 0x00AAAAAA);
  AddSpiPart(env, 2, SpiControllerFake::kJedecId);
  AddSpiPart(env, 3, 0x00BBBBBB);
  env.SetPcd32(FLASH_DEVICE_SELECTED_TOKEN_V1, 3);
  FLASH_DEVICE* device = FlashDevicesSelect();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->DeviceInfo.Id, SpiControllerFake::kJedecId);
  EXPECT_EQ(env.GetPcd(nullptr, FLASH_DEVICE_SELECTED_TOKEN_V1), 2u);
  EXPECT_EQ(IdReads(), 3u) << "token 3, then 1 and 2";
}

TEST_F(SelectV1, RememberedPartIsTriedFirst) {
  AddSpiPart(env, 1, 0x00AAAAAA);
  AddSpiPart(env, 2, SpiControllerFake::kJedecId);
  env.SetPcd32(FLASH_DEVICE_SELECTED_TOKEN_V1, 2);
  ASSERT_NE(FlashDevicesSelect(), nullptr);
  // A single read shows that token 1, although lower, was not probed.
  EXPECT_EQ(IdReads(), 1u);
}

TEST_F(SelectV1, NoPartRecognisedStoresZero) {
  AddSpiPart(env, 1, 0x00AAAAAA);
  AddSpiPart(env, 2, 0x00BBBBBB);
  // The remembered token starts out nonzero, so the 0 read at the end must have been stored by the
  // selection.
  env.SetPcd32(FLASH_DEVICE_SELECTED_TOKEN_V1, 2);
  EXPECT_EQ(FlashDevicesSelect(), nullptr);
  EXPECT_EQ(env.GetPcd(nullptr, FLASH_DEVICE_SELECTED_TOKEN_V1), 0u);
}

// A candidate whose settings are incomplete or wrong and which is met before the good part.
struct BrokenCandidate {
  const char* name;
  std::function<void(TestEnv&)> setup;   // the good part is token 2
  // Searched for as a substring. Two of the texts begin with the parenthesis that closes the line
  // number, so they do not depend on where the assertion stands in the library.
  const char* assertion;                 // what a debug build reports
};

class BrokenCandidateV1 : public SelectV1, public ::testing::WithParamInterface<BrokenCandidate> {};

TEST_P(BrokenCandidateV1, AssertsInDebugAndIsPassedOverInRelease) {
  const BrokenCandidate& c = GetParam();
  c.setup(env);
  // Added after the setup, so token 2 is good whatever the setup wrote.
  AddSpiPart(env, 2, SpiControllerFake::kJedecId);
  // Drops earlier output, so the log checked below comes from the selection alone.
  env.board().ClearDebugOutput();
  if (kReleaseFirmware) {
    FLASH_DEVICE* device = FlashDevicesSelect();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DeviceInfo.Id, SpiControllerFake::kJedecId);
    EXPECT_EQ(env.GetPcd(nullptr, FLASH_DEVICE_SELECTED_TOKEN_V1), 2u);
    EXPECT_EQ(env.board().debug_output(), "");
    return;
  }
  try {
    // A failed assertion leaves this call as a BoardStop exception with reason kHang; a normal
    // return is therefore the failure.
    FlashDevicesSelect();
    ADD_FAILURE() << "a debug build stops at the assertion";
  } catch (const board::BoardStop& stop) {
    EXPECT_EQ(stop.reason(), board::BoardStop::Reason::kHang);
    const std::string& log = env.board().debug_output();
    EXPECT_NE(log.find("ASSERT "), std::string::npos) << log;
    EXPECT_NE(log.find("FlashDevicesLib.cpp("), std::string::npos) << log;
    EXPECT_NE(log.find(c.assertion), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BrokenCandidateV1,
    ::testing::Values(
        BrokenCandidate{"RememberedTokenWithoutSettings",
                        [](TestEnv& env) { env.SetPcd32(FLASH_DEVICE_SELECTED_TOKEN_V1, 7); },
                        "): PcdFlashDevice != ((void *) 0)"},
        BrokenCandidate{"PartWithoutConfiguration",
                        [](TestEnv& env) {   // token 1 has its part record, no configuration
                          // The id is the one the fake returns, so the missing configuration is
                          // the only thing wrong with this candidate.
                          FLASH_DEVICE_INFO_VALUE info{SpiRomType, SpiControllerFake::kJedecId, 0, 16, 4096};
                          std::vector<uint8_t> bytes(sizeof(info));
                          std::memcpy(bytes.data(), &info, sizeof(info));
                          env.SetPcdPtr(gFlashDeviceInfoPcdGuid, 1, bytes);
                        },
                        "): DeviceConfig != ((void *) 0)"},
        BrokenCandidate{"UnknownDeviceType",
                        [](TestEnv& env) {
                          AddSpiPart(env, 1, SpiControllerFake::kJedecId);
                          // Replaces only the part record written just above. The configuration
                          // stays valid, which leaves the type value 5 as the sole cause of the
                          // error.
                          FLASH_DEVICE_INFO_VALUE info{5, SpiControllerFake::kJedecId, 0, 16, 4096};
                          std::vector<uint8_t> bytes(sizeof(info));
                          std::memcpy(bytes.data(), &info, sizeof(info));
                          env.SetPcdPtr(gFlashDeviceInfoPcdGuid, 1, bytes);
                        },
                        "ASSERT_EFI_ERROR (Status = Device Error)"}),
    [](const ::testing::TestParamInfo<BrokenCandidate>& info) { return std::string(info.param.name); });

// From 0x20000 to 0x1000000 are seven doublings, in line with codes 1 and 8. The next doubling,
// 0x2000000, gets the unknown code.
TEST(SizeCodeV1, ThirtyTwoMegabytesHasNoCode) {
  EXPECT_EQ(FlashDevicesSizeCode(0x2000000), FLASH_SIZE_CODE_UNKNOWN);
  EXPECT_EQ(FlashDevicesSizeCode(0x1000000), 8);
  EXPECT_EQ(FlashDevicesSizeCode(0x20000), 1);
}

}  // namespace
