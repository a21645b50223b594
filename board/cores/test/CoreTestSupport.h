// Shared fixtures of the core tests: a board, a loader over the sample
// images, and GUID helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/board.h"
#include "cores/BootRunner.h"
#include "cores/Loader.h"

namespace cores::test {

inline EFI_GUID MakeGuid(UINT32 n) { return {0xC0DE0000u + n, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}; }

inline ImageLoader SampleLoader(board::Board& b) { return ImageLoader(CORES_TEST_IMAGE_ROOT, b.host_bridge()); }

// A board with its loader, for tests that build cores by hand.
struct BoardFixture : ::testing::Test {
  board::Board board;
  ImageLoader loader{CORES_TEST_IMAGE_ROOT, board.host_bridge()};
  VariableStore variables;
  StatusCodeRouter statusCodes;
  PcdDatabase pcd;

  DxePlatform Dxe() { return BoardDxePlatform(board, loader, variables, statusCodes); }
  PeiPlatform Pei() {
    PeiPlatform p;
    p.memory = &board.memory();
    p.pages = &board.allocator();
    p.bridge = board.host_bridge();
    p.loader = &loader;
    p.variables = &variables;
    p.pcd = &pcd;
    p.statusCodes = &statusCodes;
    p.reset = [this](EFI_RESET_TYPE t, EFI_STATUS) { board.ResetNow(ToResetKind(t), "test reset"); };
    return p;
  }
};

}  // namespace cores::test
