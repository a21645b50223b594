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
#include "cores/BootRunner.h"
#include "cores/DxeCore.h"
#include "cores/Loader.h"
#include "cores/StatusCodeRouter.h"
#include "cores/VariableStore.h"
#include "imagebuilder/ImageBuilder.h"

namespace standin {
namespace {

EFI_GUID gGuid = SPS_ME_UPGRADE_PROTOCOL_GUID;

// Takes a bytewise copy, which puts no alignment demand on the pointer the interface hands out and
// gives the test a snapshot that later changes in board memory cannot touch.
HMRFPO_INFO Read(const HMRFPO_INFO* info) {
  HMRFPO_INFO copy;
  std::memcpy(&copy, info, sizeof(copy));
  return copy;
}

// Member order matters here: the flash and the loader refer to the board, and the DXE core is
// built from the board, loader, variables and status codes. Because dxe is declared last it is
// destroyed first, while everything it was built from still exists.
struct SpsMeUpgradeDxeTest : ::testing::Test {
  board::Board board;
  std::unique_ptr<board::spi::AttachedFlash> flash =
      board::spi::AttachFlash(board, {.primary = imagebuilder::DefaultBoardImage(1)});
  cores::ImageLoader loader{FIRMWARE_IMAGE_ROOT, board.host_bridge()};
  cores::VariableStore variables;
  cores::StatusCodeRouter statusCodes;
  std::unique_ptr<cores::DxeCore> dxe;

  void SetUp() override {
    dxe = std::make_unique<cores::DxeCore>(cores::BoardDxePlatform(board, loader, variables, statusCodes));
    board.me().AssignBar(board::heci::kFnHeci1, board::heci::kDefaultHeci1Bar);
    board.AdvanceTime(board.me().config().init_ns);
  }
  // What the SMM service does: find the interface, step back to the context.
  SpsMeUpgradeContext* Located() {
    VOID* interface = nullptr;
    if (dxe->BootServices()->LocateProtocol(&gGuid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
    // The located pointer addresses the interface member inside the context, so subtracting the
    // member's offset yields the start of the context, the same address the SMM side computes.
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
  // Signature and pointer are read by raw offset instead of by member name, so the test pins the
  // binary layout that another module depends on.
  std::memcpy(&signature, context, 4);
  EXPECT_EQ(signature, SIGNATURE_32('S', 'P', 'S', 'U'));
  HMRFPO_INFO* pointer = nullptr;
  std::memcpy(&pointer, reinterpret_cast<UINT8*>(context) + SPS_ME_UPGRADE_CONTEXT_HMRFPO_INFO_OFFSET, sizeof(pointer));
  ASSERT_NE(pointer, nullptr);
  const HMRFPO_INFO info = Read(pointer);
  // The EXPECT macros bind their operands by reference, which a field of a packed structure would
  // not allow, so the values go into plain locals first.
  const uint64_t nonce = info.Nonce, base = info.FactoryDefaultBase, limit = info.FactoryDefaultLimit;
  EXPECT_EQ(info.Valid, 1);
  EXPECT_NE(nonce, 0u);
  EXPECT_EQ(nonce, board.me().firmware().nonce());
  EXPECT_EQ(base, 0u);
  EXPECT_EQ(limit, 0x0C1000u) << "where the board image's first operational partition starts";
  EXPECT_EQ(info.Result, 0);
  EXPECT_EQ(board.me().firmware().hmrfpo_status(), board::me::HmrfpoStatus::kLocked);
  EXPECT_NE(board.memory().PointerToPhysical(pointer), 0u) << "in board memory, readable from SMM";
  standin.Uninstall();
  EXPECT_EQ(Located(), nullptr);
}

// The second lock runs against the same board with no reset in between. Valid is still 1 although
// the nonce is 0, so a consumer must not take a zero nonce as a sign that the structure is
// unfilled.
TEST_F(SpsMeUpgradeDxeTest, ALaterLockCarriesNoNonce) {
  SpsMeUpgradeDxe first(board);
  ASSERT_EQ(first.Install(dxe->BootServices()), EFI_SUCCESS);
  first.Uninstall();
  SpsMeUpgradeDxe second(board);
  ASSERT_EQ(second.Install(dxe->BootServices()), EFI_SUCCESS);
  HMRFPO_INFO* pointer = second.context()->HmrfpoInfo;
  ASSERT_NE(pointer, nullptr);
  const HMRFPO_INFO info = Read(pointer);
  const uint64_t nonce = info.Nonce;
  EXPECT_EQ(info.Valid, 1);
  EXPECT_EQ(nonce, 0u);
}

// Each case breaks the path to the ME in one way. Install still succeeds and the interface can
// still be located; the failure shows only in lock_status and in the null HmrfpoInfo pointer,
// which a consumer has to check.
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
    HMRFPO_INFO* pointer = Located()->HmrfpoInfo;
    EXPECT_EQ(pointer, nullptr);
    standin.Uninstall();
    // All three repairs run after every case, whichever fault it used, so the next case starts
    // from a reachable ME. A new case needs its fault undone here too.
    board.MmioWrite(board::lpc::kDefaultRcba + board::lpc::kRcbaFd2, 4, 0);
    board.me().ClearFaults();
    board.me().AssignBar(board::heci::kFnHeci1, board::heci::kDefaultHeci1Bar);
  }
}

}  // namespace
}  // namespace standin
