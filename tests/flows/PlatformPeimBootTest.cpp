// The platform maker's small PEIMs on a board boot, both variants: the FPGA
// window PEIM opens the chassis FPGA's registers for every later module.
#include <gtest/gtest.h>

#include <FpgaRegisters.h>

#include <string>

#include "cores/BootRunner.h"

namespace {

constexpr uint64_t kLgmrEcam = 0x800F8098;  // LPC bridge 0:31:0 register 0x98

class FpgaWindowOpenBoot : public ::testing::TestWithParam<int> {};

TEST_P(FpgaWindowOpenBoot, OpensTheWindowSoTheBiosStatusRegisterReadsBack) {
  board::Board board{board::BoardConfig{.variant = GetParam()}};
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  board.fpga().Poke(FPGA_REG_BIOS_STATUS, 1, 0x26);
  board.fpga().Poke(FPGA_REG_CONSOLE_OPTIONS, 1, 0xA0);

  uint64_t closedRead = 0;
  uint64_t statusRead = 0;
  uint64_t consoleRead = 0;
  uint64_t lgmr = 0;
  cores::BootPlan plan;
  plan.peims = {{"ProbeBeforeWindow"}, {"FpgaWindowOpenPei"}};
  loader.Register("ProbeBeforeWindow", [&](void*, void*) -> EFI_STATUS {
    closedRead = board.MmioRead(FPGA_WINDOW_BASE + FPGA_REG_BIOS_STATUS, 1);
    return EFI_SUCCESS;
  });
  plan.afterPei = [&](cores::BootContext& ctx) {
    statusRead = ctx.board.MmioRead(FPGA_WINDOW_BASE + FPGA_REG_BIOS_STATUS, 1);
    consoleRead = ctx.board.MmioRead(FPGA_WINDOW_BASE + FPGA_REG_CONSOLE_OPTIONS, 1);
    lgmr = ctx.board.MmioRead(kLgmrEcam, 4);
  };
  auto records = runner.Run(plan, 1);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_EQ(records[0].pei.dispatched.size(), 2u);
  EXPECT_EQ(closedRead, 0xFFu) << "the window decoded before the PEIM ran";
  EXPECT_EQ(lgmr, 0xFC800001u);
  EXPECT_EQ(statusRead, 0x26u);
  EXPECT_EQ(consoleRead, 0xA0u);
}

INSTANTIATE_TEST_SUITE_P(BothVariants, FpgaWindowOpenBoot, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

}  // namespace
