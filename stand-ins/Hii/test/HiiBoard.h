// One board boot (modules from the lists only) with the HII stand-in, for
// the tests that call the HII protocols after DXE dispatch.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "HiiStandIn.h"
#include "board/board.h"
#include "cores/BootRunner.h"
#include "cores/DxeCore.h"

namespace hiitest {

inline void AfterDxe(standin::HiiStandIn& hii, const std::function<void(cores::BootContext&)>& body) {
  board::Board board({.variant = 1});
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  runner.AddComponent(&hii);
  cores::BootPlan plan;
  plan.source = cores::ModuleSource::List;
  plan.afterDxe = body;
  const auto records = runner.Run(plan);
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
}

}  // namespace hiitest
