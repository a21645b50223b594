#include "board/board.h"

#include <gtest/gtest.h>

#include "board/host_bridge.h"

namespace board {
namespace {

TEST(BoardSmoke, BridgeReachesTheBoard) {
  Board b;
  const HOST_BRIDGE* bridge = HostBridgeFor(b);
  ASSERT_EQ(bridge->Revision, HOST_BRIDGE_REVISION);
  ASSERT_EQ(bridge->Size, sizeof(HOST_BRIDGE));
  EXPECT_EQ(bridge->IoRead(0x3FD, 1) & 0x60, 0x60u);
  bridge->IoWrite(0x80, 1, 0x55);
  EXPECT_EQ(b.post_codes().last(), 0x55);
  uint64_t before = bridge->GetTimeNs();
  bridge->Stall(1000000);
  EXPECT_GE(bridge->GetTimeNs() - before, 1000000u);
}

}  // namespace
}  // namespace board
