// The region firmware management driver on whole-board boots from each
// variant's built image: firmware finds it by its driver's firmware-file
// node, reads the variable region as the flash holds it, and the operating
// system (through the protocol pointer firmware kept, as the OS-time flash
// services use it) writes the factory copy, which the next boot reads back;
// a bad image at OS time is refused without an abort reason.
#include <gtest/gtest.h>

#include <Guid/SecureFlash.h>
#include <Protocol/FirmwareManagement.h>

#include <cstring>
#include <string>
#include <vector>

#include "RegionFmpStandIn.h"
#include "cores/DxeCore.h"
#include "imagebuilder/Layout.h"
#include "scenario/BoardBoot.h"
#include "scenario/Images.h"
#include "scenario/Platform.h"

namespace {

namespace ib = imagebuilder;
using Bytes = std::vector<uint8_t>;

class RegionFmpFlow : public ::testing::TestWithParam<int> {};

TEST_P(RegionFmpFlow, FirmwareReadsTheVariableRegionAndTheOsWritesTheFactoryCopy) {
  const int variant = GetParam();
  const auto layout = ib::BoardLayoutFor(variant);
  const ib::Area& nv = layout.Get(ib::area::kNvStorage);
  const ib::Area& fc = layout.Get(ib::area::kFactoryCopy);
  Bytes factory(fc.size, 0xFF);
  std::memcpy(factory.data(), "_FDC", 4);
  for (size_t i = 8; i < 0x400; ++i) factory[i] = static_cast<uint8_t>(i * 13);
  uint8_t sum = 0;
  for (uint8_t b : factory) sum = static_cast<uint8_t>(sum + b);

  EFI_FIRMWARE_MANAGEMENT_PROTOCOL* kept = nullptr;
  std::vector<Bytes> variableRegion, factoryRead;
  std::vector<EFI_STATUS> written;
  EFI_STATUS refused = EFI_SUCCESS;
  CHAR16* reason = reinterpret_cast<CHAR16*>(1);
  scenario::BoardBootOptions options;
  options.variant = variant;
  options.max_boots = 3;
  options.plan = [&](cores::BootPlan& plan) {
    // The operating system stays in physical mode (see BootManagerFlow).
    plan.setVirtualAddressMap = false;
    plan.readyToBoot = [&](cores::BootContext& ctx) {
      kept = standin::FindRegionFmp(ctx.dxe->BootServices());
      ASSERT_NE(kept, nullptr);
      Bytes region(nv.size);
      UINTN size = 0;
      ASSERT_EQ(kept->GetImage(kept, 1, nullptr, &size), EFI_BUFFER_TOO_SMALL);
      ASSERT_EQ(size, nv.size);
      ASSERT_EQ(kept->GetImage(kept, 1, region.data(), &size), EFI_SUCCESS);
      // What the flash window shows at that moment.
      const auto* window = static_cast<const uint8_t*>(ctx.board.memory().PhysicalToPointer(nv.base, nv.size));
      EXPECT_TRUE(std::equal(region.begin(), region.end(), window));
      variableRegion.push_back(region);
      Bytes copy(fc.size);
      size = copy.size();
      ASSERT_EQ(kept->GetImage(kept, 2, copy.data(), &size), EFI_SUCCESS);
      factoryRead.push_back(copy);
    };
    plan.os = [&](cores::OsHarness& os) {
      if (!written.empty()) return;
      // Refused at OS time too, with no abort reason (no pool any more).
      refused = kept->SetImage(kept, 2, factory.data(), factory.size() - 1, nullptr, nullptr, &reason);
      written.push_back(kept->SetImage(kept, 2, factory.data(), factory.size(), &sum, nullptr, nullptr));
      os.rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    };
  };
  const auto r = scenario::RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 2u);
  EXPECT_EQ(r.boots[0].outcome.reset, board::ResetKind::kCold);
  EXPECT_TRUE(r.boots[1].outcome.completed()) << scenario::DescribeBoot(r.boots[1]);
  EXPECT_EQ(written, (std::vector<EFI_STATUS>{EFI_SUCCESS}));
  ASSERT_EQ(factoryRead.size(), 2u);
  EXPECT_NE(factoryRead[0], factory);
  EXPECT_EQ(factoryRead[1], factory);
  ASSERT_EQ(variableRegion.size(), 2u);
  // The variable region holds its volume: the NV-storage volume header
  // ("_FVH" at 40).
  EXPECT_EQ(std::memcmp(variableRegion[0].data() + 40, "_FVH", 4), 0);
  // The flash holds the new factory copy, and nothing else changed outside
  // the areas the board writes by itself.
  const size_t at = layout.OffsetOf(fc.base);
  EXPECT_EQ(Bytes(r.flash_after.begin() + at, r.flash_after.begin() + at + fc.size), factory);
  EXPECT_TRUE(scenario::SameOutsideRunningAreas(scenario::BuildVersionedImage(variant, "1.00.0"), r.flash_after, variant));
  EXPECT_EQ(refused, EFI_INVALID_PARAMETER);
  EXPECT_EQ(reason, nullptr);
  ASSERT_EQ(r.platform_problems.size(), 1u);
  EXPECT_EQ(r.platform_problems[0].rfind("region FMP: SetImage: the image is", 0), 0u) << r.platform_problems[0];
}

INSTANTIATE_TEST_SUITE_P(BothVariants, RegionFmpFlow, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

}  // namespace
