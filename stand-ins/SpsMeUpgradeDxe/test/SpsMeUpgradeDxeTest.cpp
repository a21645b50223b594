// The DXE SPS ME upgrade stand-in on the board's DXE core and ME model: the
// lock it sends, the context the SMM service finds behind the interface,
// and what it leaves when the ME cannot be reached.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "SpsMeUpgradeDxeStandIn.h"
#include "board/board.h"
#include "board/spi/flash.h"
#include "cores/DxeCore.h"
#include "cores/Loader.h"
#include "cores/StatusCodeRouter.h"
#include "cores/VariableStore.h"
#include "imagebuilder/ImageBuilder.h"

namespace standin {
namespace {

EFI_GUID gGuid = SPS_ME_UPGRADE_PROTOCOL_GUID;

struct SpsMeUpgradeDxeTest : ::testing::Test {
  board::Board board;
  std::unique_ptr<board::spi::AttachedFlash> flash =
      board::spi::AttachFlash(board, {.primary = imagebuilder::DefaultBoardImage(1)});
  cores::ImageLoader loader{FIRMWARE_IMAGE_ROOT, board.host_bridge()};
  cores::VariableStore variables;
  cores::StatusCodeRouter statusCodes;
  std::unique_ptr<cores::DxeCore> dxe;

  void SetUp() override {
    cores::DxePlatform d;
    d.memory = &board.memory();
    d.pages = &board.allocator();
    d.clock = &board.clock();
    d.bridge = board.host_bridge();
    d.loader = &loader;
    d.variables = &variables;
    d.statusCodes = &statusCodes;
    dxe = std::make_unique<cores::DxeCore>(d);
    board.me().AssignBar(board::heci::kFnHeci1, board::heci::kDefaultHeci1Bar);
    board.AdvanceTime(board.me().config().init_ns);
  }
  // What the SMM service does: find the interface, step back to the context.
  SpsMeUpgradeContext* Located() {
    VOID* interface = nullptr;
    if (dxe->BootServices()->LocateProtocol(&gGuid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
    return reinterpret_cast<SpsMeUpgradeContext*>(static_cast<UINT8*>(interface) - SPS_ME_UPGRADE_CONTEXT_INTERFACE_OFFSET);
  }
};

TEST_F(SpsMeUpgradeDxeTest, LocksInDxeAndLeavesTheNonceWhereTheSmmServiceLooks) {
  SpsMeUpgradeDxe standin(board);
  ASSERT_EQ(standin.Install(dxe->BootServices()), EFI_SUCCESS);
  EXPECT_EQ(standin.lock_status(), board::HeciStatus::kOk);
  SpsMeUpgradeContext* context = Located();
  ASSERT_NE(context, nullptr);
  UINT32 signature = 0;
  std::memcpy(&signature, context, 4);
  EXPECT_EQ(signature, SIGNATURE_32('S', 'P', 'S', 'U'));
  HMRFPO_INFO* info = nullptr;
  std::memcpy(&info, reinterpret_cast<UINT8*>(context) + SPS_ME_UPGRADE_CONTEXT_HMRFPO_INFO_OFFSET, sizeof(info));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Valid, 1);
  EXPECT_NE(info->Nonce, 0u);
  EXPECT_EQ(info->Nonce, board.me().firmware().nonce());
  EXPECT_EQ(info->FactoryDefaultBase, 0u);
  EXPECT_EQ(info->FactoryDefaultLimit, 0x0C1000u) << "where the board image's first operational partition starts";
  EXPECT_EQ(info->Result, 0);
  EXPECT_EQ(board.me().firmware().hmrfpo_status(), board::me::HmrfpoStatus::kLocked);
  EXPECT_NE(board.memory().PointerToPhysical(info), 0u) << "in board memory, readable from SMM";
  standin.Uninstall();
  EXPECT_EQ(Located(), nullptr);
}

TEST_F(SpsMeUpgradeDxeTest, ALaterLockCarriesNoNonce) {
  SpsMeUpgradeDxe first(board);
  ASSERT_EQ(first.Install(dxe->BootServices()), EFI_SUCCESS);
  first.Uninstall();
  SpsMeUpgradeDxe second(board);
  ASSERT_EQ(second.Install(dxe->BootServices()), EFI_SUCCESS);
  ASSERT_NE(second.context()->HmrfpoInfo, nullptr);
  EXPECT_EQ(second.context()->HmrfpoInfo->Valid, 1);
  EXPECT_EQ(second.context()->HmrfpoInfo->Nonce, 0u);
}

TEST_F(SpsMeUpgradeDxeTest, UnreachableMeLeavesNoHmrfpoInfo) {
  struct Case {
    const char* what;
    void (*prepare)(board::Board&);
    board::HeciStatus status;
  };
  const Case cases[] = {
      {"HECI-1 hidden",
       [](board::Board& b) { b.MmioWrite(board::lpc::kDefaultRcba + board::lpc::kRcbaFd2, 4, board::lpc::kFd2Heci1Disable); },
       board::HeciStatus::kDeviceError},
      {"BAR not programmed", [](board::Board& b) { b.PciWrite(0, 22, 0, board::heci::kBar, 4, 0); },
       board::HeciStatus::kDeviceError},
      {"ME never ready", [](board::Board& b) { b.me().InjectFault(board::MeFault::kNeverReady); },
       board::HeciStatus::kTimeout},
      {"no answer", [](board::Board& b) { b.me().InjectFault(board::MeFault::kNoReply); }, board::HeciStatus::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare(board);
    SpsMeUpgradeDxe standin(board);
    ASSERT_EQ(standin.Install(dxe->BootServices()), EFI_SUCCESS);
    EXPECT_EQ(standin.lock_status(), c.status);
    ASSERT_NE(Located(), nullptr);
    EXPECT_EQ(Located()->HmrfpoInfo, nullptr);
    standin.Uninstall();
    board.MmioWrite(board::lpc::kDefaultRcba + board::lpc::kRcbaFd2, 4, 0);
    board.me().ClearFaults();
    board.me().AssignBar(board::heci::kFnHeci1, board::heci::kDefaultHeci1Bar);
  }
}

}  // namespace
}  // namespace standin
