// The boot manager on whole-board boots from each variant's built image:
// the stages come in order from the end of DXE to the exit of boot services
// (checkpoints around the ready-to-boot group), the boot options are made on
// the first boot and kept, a hot key offered by a driver fires on its key,
// and a boot attempt that outlives the watchdog resets the board, whose next
// boot completes; a capsule the operating system hands to UpdateCapsule
// before a warm reset reaches the firmware management protocol on the next
// boot.
#include <gtest/gtest.h>

#include <Guid/SecureFlash.h>
#include <Protocol/FirmwareManagement.h>
#include <Protocol/PlatformHotKey.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "PlatformPcds.h"
#include "cores/DxeCore.h"
#include "imagebuilder/Layout.h"
#include "scenario/BoardBoot.h"
#include "scenario/Images.h"
#include "scenario/Platform.h"

namespace {

using scenario::BoardBootOptions;
using scenario::RunBoardBoot;

class BootManagerFlow : public ::testing::TestWithParam<int> {};

int gActions = 0;
EFI_STATUS EFIAPI OptionOnAction(VOID*, VOID*, VOID*, VOID*) {
  ++gActions;
  return EFI_SUCCESS;
}

TEST_P(BootManagerFlow, StagesInOrderOptionsKeptAndHotKeyFires) {
  BoardBootOptions options;
  options.variant = GetParam();
  options.max_boots = 1;
  gActions = 0;
  options.bds.keys.push_back({kPcdSetupOptionOnHotKey[0], kPcdSetupOptionOnHotKey[1], {0, 0}});
  options.plan = [](cores::BootPlan& plan) {
    plan.afterDxe = [](cores::BootContext& ctx) {
      static HOT_KEY_ACTION_PROTOCOL action = {HOT_KEY_ACTION_TAG, OptionOnAction};
      EFI_GUID g = SETUP_OPTION_ON_HOT_KEY_GUID;
      EFI_HANDLE h = nullptr;
      ctx.dxe->BootServices()->InstallProtocolInterface(&h, &g, EFI_NATIVE_INTERFACE, &action);
    };
  };
  const auto r = RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 1u);
  EXPECT_TRUE(r.boots[0].outcome.completed()) << scenario::DescribeBoot(r.boots[0]);
  ASSERT_EQ(r.bds.size(), 1u);
  const std::vector<std::string> stages = {"end of DXE",
                                           "checkpoint BiosProtect",
                                           "hot key offered SetupOptionOn",
                                           "hot key SetupOptionOn",
                                           "checkpoint EndOfBdsBootSelection",
                                           "boot option Boot0000 UEFI OS (SATA)",
                                           "watchdog 300",
                                           "checkpoint ReadyToBootBefore",
                                           "group ReadyToBoot",
                                           "checkpoint ExitBootServicesBefore",
                                           "ExitBootServices"};
  EXPECT_EQ(r.bds[0].log, stages);
  EXPECT_EQ(gActions, 1);
  EXPECT_EQ(r.bds[0].booted, 0);
  EXPECT_TRUE(r.bds[0].problems.empty());
}

TEST_P(BootManagerFlow, AttemptOutlivingTheWatchdogResetsAndTheNextBootCompletes) {
  BoardBootOptions options;
  options.variant = GetParam();
  options.max_boots = 3;
  int attempts = 0;
  options.bds.loader = [&attempts](cores::BdsContext& ctx, uint16_t, const standin::LoadOption&) {
    // The first loader hangs past the 300 s watchdog.
    if (attempts++ == 0) ctx.dxe->BootServices()->Stall(301ull * 1000 * 1000);
    return true;
  };
  const auto r = RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 2u);
  EXPECT_TRUE(r.boots[0].outcome.is_reset());
  EXPECT_EQ(r.boots[0].outcome.reset, board::ResetKind::kCold);
  EXPECT_EQ(r.boots[0].lastPhase, "BDS");
  EXPECT_TRUE(r.boots[1].outcome.completed()) << scenario::DescribeBoot(r.boots[1]);
  ASSERT_EQ(r.bds.size(), 2u);
  EXPECT_FALSE(r.bds[0].booted.has_value());
  EXPECT_EQ(r.bds[1].booted, 0);
}

constexpr EFI_GUID kUpdateGuid = {0x6D1C9E20, 0x3B4A, 0x4F55, {0x8C, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
std::vector<std::vector<uint8_t>> gImages;
EFI_STATUS gSetImageStatus = EFI_SUCCESS;  // what the test protocol's SetImage answers
EFI_STATUS EFIAPI GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINTN* size, EFI_FIRMWARE_IMAGE_DESCRIPTOR* info,
                               UINT32* version, UINT8* count, UINTN* descriptorSize, UINT32* package, CHAR16** name) {
  if (*size < sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR)) {
    *size = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memset(info, 0, sizeof *info);
  info->ImageIndex = 1;
  info->ImageTypeId = kUpdateGuid;
  *version = EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION;
  *count = 1;
  *descriptorSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  *package = 0;
  *name = nullptr;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT8, const VOID* image, UINTN size, const VOID*,
                           EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS, CHAR16**) {
  const auto* b = static_cast<const uint8_t*>(image);
  gImages.emplace_back(b, b + size);
  return gSetImageStatus;
}

// What a result screen sees: the status the secure-flash result protocol
// points at, once per installation.
std::vector<EFI_STATUS> gResults;
VOID EFIAPI ResultShown(EFI_EVENT, VOID*) {
  EFI_GUID g = SECURE_FLASH_RESULT_PROTOCOL_GUID;
  void* iface = nullptr;
  auto* bs = cores::DxeCore::Active()->BootServices();
  if (!EFI_ERROR(bs->LocateProtocol(&g, nullptr, &iface)) && iface != nullptr) {
    gResults.push_back(*static_cast<EFI_STATUS*>(iface));
  }
}

std::vector<uint8_t> MakeCapsule(const EFI_GUID& guid, size_t payload) {
  std::vector<uint8_t> capsule(sizeof(EFI_CAPSULE_HEADER) + payload, 0x5A);
  const EFI_CAPSULE_HEADER header{guid, sizeof(EFI_CAPSULE_HEADER), CAPSULE_FLAGS_PERSIST_ACROSS_RESET,
                                  static_cast<UINT32>(capsule.size())};
  std::memcpy(capsule.data(), &header, sizeof header);
  return capsule;
}

// A run whose operating system hands `capsule` to UpdateCapsule on the first
// boot and resets warm; after DXE of every boot the test's firmware
// management protocol is installed and a result screen listens.
scenario::BoardBootResult RunCapsule(int variant, const std::vector<uint8_t>& capsule, int maxBoots) {
  static EFI_FIRMWARE_MANAGEMENT_PROTOCOL fmp = {GetImageInfo, nullptr, SetImage, nullptr, nullptr, nullptr};
  gImages.clear();
  gResults.clear();
  BoardBootOptions options;
  options.variant = variant;
  options.max_boots = maxBoots;
  int osRuns = 0;
  EFI_PHYSICAL_ADDRESS pages = 0;
  options.plan = [&](cores::BootPlan& plan) {
    // The operating system stays in physical mode: the platform's ResetSystem
    // follows its converted pointer into runtime memory, a board address
    // host code cannot follow.
    plan.setVirtualAddressMap = false;
    plan.afterDxe = [](cores::BootContext& ctx) {
      EFI_GUID g = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;
      EFI_HANDLE h = nullptr;
      ctx.dxe->BootServices()->InstallProtocolInterface(&h, &g, EFI_NATIVE_INTERFACE, &fmp);
      EFI_GUID result = SECURE_FLASH_RESULT_PROTOCOL_GUID;
      EFI_EVENT e = nullptr;
      void* registration = nullptr;
      ctx.dxe->BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ResultShown, nullptr, &e);
      ctx.dxe->BootServices()->RegisterProtocolNotify(&result, e, &registration);
    };
    // One page for the block list, the capsule in the pages after it.
    const UINTN pageCount = 1 + (capsule.size() + 4095) / 4096;
    plan.readyToBoot = [&, pageCount](cores::BootContext& ctx) {
      ctx.dxe->BootServices()->AllocatePages(AllocateAnyPages, EfiLoaderData, pageCount, &pages);
    };
    plan.os = [&, pageCount](cores::OsHarness& os) {
      if (osRuns++ != 0) return;
      auto* at = static_cast<uint8_t*>(os.board.memory().PhysicalToPointer(pages, pageCount * 4096));
      std::memcpy(at + 0x1000, capsule.data(), capsule.size());
      const EFI_CAPSULE_BLOCK_DESCRIPTOR list[] = {{capsule.size(), {pages + 0x1000}}, {0, {0}}};
      std::memcpy(at, list, sizeof list);
      auto* h = reinterpret_cast<EFI_CAPSULE_HEADER*>(at + 0x1000);
      ASSERT_EQ(os.rt->UpdateCapsule(&h, 1, pages), EFI_SUCCESS);
      os.rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
    };
  };
  return RunBoardBoot(options);
}

TEST_P(BootManagerFlow, CapsuleReachesTheNextBoot) {
  gSetImageStatus = EFI_SUCCESS;
  const std::vector<uint8_t> capsule = MakeCapsule(kUpdateGuid, 3000);
  const auto r = RunCapsule(GetParam(), capsule, 4);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 3u);
  EXPECT_EQ(r.boots[0].outcome.reset, board::ResetKind::kWarm);
  EXPECT_EQ(r.boots[1].outcome.reset, board::ResetKind::kCold);  // after the update
  EXPECT_TRUE(r.boots[2].outcome.completed()) << scenario::DescribeBoot(r.boots[2]);
  ASSERT_EQ(gImages.size(), 1u);
  EXPECT_EQ(gImages[0], capsule);
  // The update's outcome was published once, for the result screen.
  EXPECT_EQ(gResults, (std::vector<EFI_STATUS>{EFI_SUCCESS}));
  ASSERT_EQ(r.bds.size(), 3u);
  const auto& log = r.bds[1].log;
  EXPECT_NE(std::find(log.begin(), log.end(), "secure-flash result EFI_SUCCESS"), log.end());
}

INSTANTIATE_TEST_SUITE_P(BothVariants, BootManagerFlow, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

// An update the firmware management protocol does not take: the result
// screen is shown the protocol's status, the boot manager does not reset,
// and the boot goes on to the operating system.
struct FailedUpdate {
  const char* name;
  int variant;
  EFI_GUID capsule;           // the update's GUID picks the protocol
  EFI_STATUS setImageStatus;  // of the test protocol
  EFI_STATUS shown;
  size_t payload = 3000;      // bytes after the capsule header
  const char* refusal = "";   // what the region protocol said, when it refused
};

class FailedUpdateFlow : public ::testing::TestWithParam<FailedUpdate> {};

TEST_P(FailedUpdateFlow, ShowsTheStatusAndDoesNotReset) {
  const FailedUpdate& c = GetParam();
  gSetImageStatus = c.setImageStatus;
  // A payload of 0 stands for a capsule exactly the size of the factory copy.
  const size_t payload =
      c.payload != 0 ? c.payload
                     : imagebuilder::BoardLayoutFor(c.variant).Get(imagebuilder::area::kFactoryCopy).size -
                           sizeof(EFI_CAPSULE_HEADER);
  const std::vector<uint8_t> capsule = MakeCapsule(c.capsule, payload);
  const auto r = RunCapsule(c.variant, capsule, 3);
  gSetImageStatus = EFI_SUCCESS;
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 2u);
  EXPECT_EQ(r.boots[0].outcome.reset, board::ResetKind::kWarm);
  // No reset after the failed update: the boot reaches the operating system.
  EXPECT_TRUE(r.boots[1].outcome.completed()) << scenario::DescribeBoot(r.boots[1]);
  EXPECT_EQ(gResults, (std::vector<EFI_STATUS>{c.shown}));
  ASSERT_EQ(r.bds.size(), 2u);
  const auto& log = r.bds[1].log;
  EXPECT_NE(std::find(log.begin(), log.end(), "secure-flash result " + cores::StatusText(c.shown)), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "capsule not delivered: the firmware management protocol refused the capsule"),
            log.end());
  EXPECT_TRUE(r.bds[1].booted.has_value());
  if (*c.refusal != 0) {
    EXPECT_TRUE(std::any_of(r.platform_problems.begin(), r.platform_problems.end(),
                            [&](const std::string& p) { return p.find(c.refusal) != std::string::npos; }))
        << "expected a refusal naming \"" << c.refusal << "\"";
  }
  // Nothing of the update reached the flash outside the areas the board
  // writes by itself, and the factory copy is as built.
  const auto built = scenario::BuildVersionedImage(c.variant, "1.00.0");
  EXPECT_TRUE(scenario::SameOutsideRunningAreas(built, r.flash_after, c.variant));
  const auto layout = imagebuilder::BoardLayoutFor(c.variant);
  const auto& factory = layout.Get(imagebuilder::area::kFactoryCopy);
  const size_t at = layout.OffsetOf(factory.base);
  EXPECT_TRUE(std::equal(built.begin() + at, built.begin() + at + factory.size, r.flash_after.begin() + at));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedUpdateFlow,
    ::testing::Values(
        // The region protocol takes only an image of the whole region.
        FailedUpdate{"FactoryCopyOfTheWrongSizeV1", 1, FLASH_REGION_FACTORY_COPY_GUID, EFI_SUCCESS,
                     EFI_INVALID_PARAMETER, 3000, "bytes, the region"},
        FailedUpdate{"FactoryCopyOfTheWrongSizeV2", 2, FLASH_REGION_FACTORY_COPY_GUID, EFI_SUCCESS,
                     EFI_INVALID_PARAMETER, 3000, "bytes, the region"},
        // A capsule of exactly the region's size carries no vendor code: the
        // operating system cannot rewrite a region through the capsule path.
        FailedUpdate{"WholeFactoryCopyCapsuleV1", 1, FLASH_REGION_FACTORY_COPY_GUID, EFI_SUCCESS,
                     EFI_INVALID_PARAMETER, 0, "no vendor code"},
        FailedUpdate{"WholeFactoryCopyCapsuleV2", 2, FLASH_REGION_FACTORY_COPY_GUID, EFI_SUCCESS,
                     EFI_INVALID_PARAMETER, 0, "no vendor code"},
        FailedUpdate{"SecurityViolationV1", 1, kUpdateGuid, EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION},
        FailedUpdate{"DeviceErrorV2", 2, kUpdateGuid, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
