// One update on the board: the shell front end runs the delivered engine
// against the ZAPCI dispatcher; success is claimed only when the flash holds
// the new image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "BoardFlash.h"
#include "EnginePack.h"

namespace standin {
namespace {

TEST(BoardFlash, TheEngineTalksToTheDispatcherAndSuccessMeansTheFlashChanged) {
  BoardFlashOptions options;
  options.new_image = BuildVersionedImage(1, "1.01.0");
  std::string console;
  options.console = [&](const std::string& text) { console += text; };
  const BoardFlashResult r = RunBoardFlash(options);
  EXPECT_TRUE(r.error.empty() || r.front_end_exit != -1) << r.error;
  EXPECT_EQ(r.version_before, "1.00.0");
  // The engine found the marker and the SMI port: its first calls reach the
  // dispatcher and are answered.
  auto answered = [&](const std::string& call) {
    for (const auto& t : r.zapci_trace) {
      if (t.rfind(call, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(answered("10:00")) << ::testing::PrintToString(r.zapci_trace);
  EXPECT_TRUE(answered("11:00")) << ::testing::PrintToString(r.zapci_trace);
  EXPECT_EQ(r.front_end_steps.front(), "SetImageHandle");
  EXPECT_EQ(r.front_end_steps.back(), "EndProgram");
  EXPECT_EQ(r.exit_code == 0, r.version_after == "1.01.0");
  if (r.exit_code != 0) {
    EXPECT_EQ(r.version_after, "1.00.0");  // a failed run leaves the BIOS alone
  }
}

TEST(BoardFlash, BadInputIsRefusedBeforeAnythingRuns) {
  BoardFlashOptions options;
  options.new_image = std::vector<uint8_t>(100, 0xFF);
  const BoardFlashResult r = RunBoardFlash(options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.boots, 0);
  EXPECT_NE(r.error.find("must be"), std::string::npos);
  // The command: usage errors and an unreadable image.
  const std::string bin = BOARD_FLASH_BIN;
  EXPECT_EQ(WEXITSTATUS(std::system((bin + " > /dev/null 2>&1").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system((bin + " --variant 3 x.bin > /dev/null 2>&1").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system((bin + " /nonexistent/image.bin > /dev/null 2>&1").c_str())), 2);
}

}  // namespace
}  // namespace standin
