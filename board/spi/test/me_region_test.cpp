// The ME guards its flash region: with a descriptor that grants the host
// the ME region, host programs and erases there still end in FCERR until
// the ME opened the override (HMRFPO_ENABLE with the nonce of its
// HMRFPO_LOCK); the override holds across host resets and closes at the
// next global reset or power loss. The ME reads its versions from the region
// only when it starts, so a new ME image shows after a global reset.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/devices/heci_host.h"
#include "imagebuilder/Descriptor.h"
#include "imagebuilder/ImageBuilder.h"
#include "spi_fixture.h"

namespace board::spi {
namespace {

using testing_support::SpiBoardTest;
namespace mkhi = me::mkhi;

constexpr uint32_t kMeBase = 0x004000;            // the board descriptor's ME region
constexpr uint32_t kFtpr = kMeBase + 0x001000;    // partitions of the builder's ME region
constexpr uint32_t kOpr1 = kMeBase + 0x0C1000;
constexpr uint32_t kOpr2 = kMeBase + 0x2C1000;
constexpr uint64_t kBar = heci::kDefaultHeci1Bar;

std::vector<uint8_t> Dwords(std::initializer_list<uint32_t> dwords) {
  std::vector<uint8_t> bytes;
  for (uint32_t d : dwords) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(d >> (8 * i)));
  }
  return bytes;
}

// The manifest header the builder writes, with another version.
std::vector<uint8_t> Manifest(me::Version v) {
  std::vector<uint8_t> m(64, 0);
  auto put16 = [&](size_t at, uint16_t x) { std::memcpy(m.data() + at, &x, 2); };
  put16(16, 0x8086);
  std::memcpy(m.data() + 28, "$MN2", 4);
  put16(36, v.major);
  put16(38, v.minor);
  put16(40, v.hotfix);
  put16(42, v.build);
  return m;
}

class MeRegionTest : public SpiBoardTest {
 protected:
  MeRegionTest() : host_(board_, kBar) {
    // The board image with a descriptor that lets the host write every region.
    std::vector<uint8_t> image = imagebuilder::DefaultBoardImage(board_.variant());
    const uint32_t grant_all = 0x1F1F0000;
    std::memcpy(image.data() + imagebuilder::kDescriptorMasterBase, &grant_all, 4);
    flash_.reset();
    flash_ = AttachFlash(board_, {.primary = image, .golden = {}, .part = {}});
    StartMe();
  }
  void StartMe() {
    board_.me().AssignBar(heci::kFnHeci1, kBar);
    board_.AdvanceTime(board_.me().config().init_ns);
    ASSERT_EQ(host_.Initialize(), HeciStatus::kOk);
    SetVscc(op::kSectorErase, 1);  // host resets clear it
  }
  std::vector<uint8_t> Mkhi(std::initializer_list<uint32_t> request) {
    std::vector<uint8_t> reply;
    EXPECT_EQ(host_.Exchange(mkhi::kClient, 0, Dwords(request), &reply), HeciStatus::kOk);
    return reply;
  }
  // FTPR, OPR1 and OPR2 versions of the Get Firmware Version answer.
  std::vector<me::Version> Versions() {
    const std::vector<uint8_t> r = Mkhi({mkhi::Header(mkhi::kGroupGen, mkhi::kCmdGetFirmwareVersion)});
    auto at = [&](size_t i) { return static_cast<uint16_t>(r[i] | (r[i + 1] << 8)); };
    auto block = [&](size_t b) { return me::Version{at(b + 2), at(b), at(b + 6), at(b + 4)}; };
    return {block(12), block(4), block(20)};
  }
  void Open() {
    const std::vector<uint8_t> lock = Mkhi({mkhi::Header(mkhi::kGroupHmrfpo, mkhi::kCmdHmrfpoLock)});
    uint64_t handed = 0;
    std::memcpy(&handed, lock.data() + 4, 8);
    if (handed != 0) nonce_ = handed;  // only the first lock after an ME reset hands it out
    ASSERT_NE(nonce_, 0u);
    const std::vector<uint8_t> enable = Mkhi({mkhi::Header(mkhi::kGroupHmrfpo, mkhi::kCmdHmrfpoEnable),
                                              static_cast<uint32_t>(nonce_), static_cast<uint32_t>(nonce_ >> 32)});
    ASSERT_EQ(enable[12], mkhi::kResultSuccess);
  }
  // Replaces the manifest at `address` through the controller; returns the
  // error bits of the erase and of the program.
  uint16_t Rewrite(uint32_t address, me::Version v) {
    const uint16_t mask = reg::kHsfsFcerr | reg::kHsfsAel;
    const uint16_t erase = HwErase(address) & mask;
    const std::vector<uint8_t> manifest = Manifest(v);
    return static_cast<uint16_t>(erase | (HwWrite(address, manifest) & mask));
  }

  HeciHost host_;
  uint64_t nonce_ = 0;
};

const me::Version kOld{2, 1, 5, 1}, kNew{3, 0, 0, 7};

TEST_F(MeRegionTest, WritesRefusedBeforeEnableAcceptedAfterRefusedAgainAfterGlobalReset) {
  EXPECT_EQ(Versions(), (std::vector<me::Version>{kOld, kOld, kOld}));
  const std::vector<uint8_t> before = ChipBytes(kMeBase, 0x2000);
  // Closed: FCERR without AEL (the descriptor grants it), nothing changed.
  EXPECT_EQ(Rewrite(kFtpr, kNew), reg::kHsfsFcerr);
  EXPECT_EQ(ChipBytes(kMeBase, 0x2000), before);
  // The BIOS region is not the ME's business.
  EnableBiosWrites();
  EXPECT_EQ(HwErase(0xFFF000) & reg::kHsfsFcerr, 0);

  Open();
  for (uint32_t at : {kFtpr, kOpr1, kOpr2}) EXPECT_EQ(Rewrite(at, kNew), 0) << std::hex << at;
  EXPECT_EQ(ChipBytes(kFtpr, 64), Manifest(kNew));
  // The running ME still answers what it started with, across host resets;
  // the override stays open.
  board_.Reset(ResetKind::kCold);
  StartMe();
  EXPECT_EQ(Versions(), (std::vector<me::Version>{kOld, kOld, kOld}));
  EXPECT_EQ(Rewrite(kOpr2, kNew), 0);

  // A global reset: the ME reads the new image and guards its region again.
  board_.Reset(ResetKind::kGlobal);
  StartMe();
  EXPECT_EQ(Versions(), (std::vector<me::Version>{kNew, kNew, kNew}));
  EXPECT_EQ(Rewrite(kFtpr, kOld), reg::kHsfsFcerr);
  EXPECT_EQ(ChipBytes(kFtpr, 64), Manifest(kNew));
}

TEST_F(MeRegionTest, PowerLossClosesTheOverrideAndLockClosesItToo) {
  Open();
  EXPECT_EQ(Rewrite(kOpr1, kNew), 0);
  Mkhi({mkhi::Header(mkhi::kGroupHmrfpo, mkhi::kCmdHmrfpoLock)});
  EXPECT_EQ(Rewrite(kOpr1, kOld), reg::kHsfsFcerr);
  Open();
  board_.Reset(ResetKind::kPowerLoss);
  StartMe();
  EXPECT_EQ(Rewrite(kOpr1, kOld), reg::kHsfsFcerr);
  EXPECT_EQ(Versions()[1], kNew);
}

TEST_F(MeRegionTest, TestApiOpensTheOverrideUntilTheNextMeReset) {
  board_.me().OpenOverrideForTest();
  EXPECT_EQ(Rewrite(kFtpr, kNew), 0);
  board_.Reset(ResetKind::kGlobal);
  EXPECT_EQ(Rewrite(kFtpr, kOld), reg::kHsfsFcerr);
}

}  // namespace
}  // namespace board::spi
