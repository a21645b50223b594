// Hostile and careless input to "boardsim flash" (the board-flash command
// and the run behind it): input files of the wrong kind or size, images the
// board must not take, damaged version tables, hostile options and settings
// files. Every case is refused with a plain message and a non-zero exit
// status; the flash stays as it was and the next boot of the board starts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "EnginePack.h"
#include "scenario/BoardFlash.h"
#include "scenario/PowerCutSweep.h"

namespace {

namespace fs = std::filesystem;

struct Command {
  int exit = -1;
  std::string output;  // stdout and stderr
};

Command RunCommand(const std::string& program, const std::string& arguments) {
  Command c;
  const std::string line = program + " " + arguments + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(line.c_str(), "r"), pclose);
  if (!pipe) return c;
  std::array<char, 4096> chunk{};
  size_t got = 0;
  while ((got = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) c.output.append(chunk.data(), got);
  const int status = pclose(pipe.release());
  c.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return c;
}

Command RunBoardFlashCommand(const std::string& arguments) { return RunCommand(BOARD_FLASH_BIN, arguments); }

class InputFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hostile-input-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code e;
    fs::remove_all(dir_, e);
  }
  std::string File(const std::string& name, size_t size) {
    const fs::path p = dir_ / name;
    enginepack::WriteFile(p.string(), std::vector<uint8_t>(size, 0xFF));
    return p.string();
  }
  fs::path dir_;
};

// Inputs that are not flash images: refused before anything is read or run.
TEST_F(InputFiles, WrongKindOrSizeIsRefusedBeforeTheBoardRuns) {
  constexpr size_t kPart = 16u << 20;
  struct Case {
    const char* name;
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"directory", dir_.string(), dir_.string() + " is a directory, not a file"},
      {"endless device", "/dev/zero", "/dev/zero is not a regular file"},
      {"missing", (dir_ / "none.bin").string(), "no such file"},
      {"larger than the part", File("big.bin", kPart + 1), "16777217 bytes, more than the 16777216 bytes accepted"},
      {"current flash a directory", "--current " + dir_.string() + " " + File("ok.bin", kPart), "is a directory"},
      {"settings file a device", "--ini /dev/zero " + File("ok2.bin", kPart), "/dev/zero is not a regular file"},
      {"settings file too large", "--ini " + File("big.ini", 64 * 1024 + 1) + " " + File("ok3.bin", kPart),
       "65537 bytes, more than the 65536 bytes accepted"},
      {"variant 3", "--variant 3 " + File("ok4.bin", kPart), "--variant takes 1 or 2"},
  };
  for (const Case& c : cases) {
    const Command r = RunBoardFlashCommand(c.arguments);
    EXPECT_EQ(r.exit, 2) << c.name << "\n" << r.output;
    EXPECT_EQ(r.output.rfind("board-flash: ", 0), 0u) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << "\n" << r.output;
    EXPECT_EQ(r.output.find("== boots"), std::string::npos) << c.name << ": the board ran";
  }
}

// A file of the wrong size for the part is refused by the run, with no boot.
TEST_F(InputFiles, ImageSmallerThanThePartIsRefusedWithoutABoot) {
  const Command r = RunBoardFlashCommand(File("small.bin", 4096));
  EXPECT_EQ(r.exit, 1) << r.output;
  EXPECT_NE(r.output.find("flash images must be 16777216 bytes"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("== boots: 0"), std::string::npos) << r.output;
}

// "boardsim psu-upgrade": the image is checked before it is read, and the
// PSU tool itself refuses an image larger than the PSU holds.
TEST_F(InputFiles, PsuUpgradeReadsItsImageWithinBounds) {
  struct Case {
    const char* name;
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"directory", dir_.string(), dir_.string() + " is a directory, not an image file"},
      {"endless device", "/dev/zero", "/dev/zero is not a regular file"},
      {"larger than the PSU holds", File("psu.bin", 128 * 1024 + 16), "131088 bytes, more than the 131072 bytes the PSU holds"},
      {"segment not a number", "--segment seg", "--segment takes a number from 0 to 255, not 'seg'"},
  };
  for (const Case& c : cases) {
    const Command r = RunCommand(PSU_DEMO_BIN, c.arguments);
    EXPECT_EQ(r.exit, 2) << c.name << "\n" << r.output;
    EXPECT_EQ(r.output.rfind("psu-demo: ", 0), 0u) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << "\n" << r.output;
    EXPECT_EQ(r.output.find("== running"), std::string::npos) << c.name << ": the tool ran";
  }
}

// The engine through the run behind "boardsim flash": images the board must
// not take, damaged tables, hostile options and settings files. Each is
// refused with its reason on the console, the run fails, the flash is the
// one the board started with and the next boot reaches the shell.
struct EngineCase {
  const char* name;
  int board_variant;
  std::function<std::vector<uint8_t>()> image;
  std::vector<std::string> options;
  std::string ini;
  std::string message;
};

std::vector<uint8_t> Image(int variant) { return scenario::BuildVersionedImage(variant, "1.01.0"); }

size_t Find(const std::vector<uint8_t>& image, const std::string& text) {
  return static_cast<size_t>(std::search(image.begin(), image.end(), text.begin(), text.end()) - image.begin());
}

// The variant-1 image with its version table's end marker gone.
std::vector<uint8_t> WithoutBvdtEnd() {
  auto image = Image(1);
  const size_t end = Find(image, "$ENDOFBVDT");
  image[end + 1] = 'X';
  return image;
}

// The variant-1 image whose flash device map places its third region elsewhere.
std::vector<uint8_t> WithMovedRegion() {
  auto image = Image(1);
  const size_t map = Find(image, "VFDM");
  const size_t entry = map + 20 + 2 * 84;
  image[entry + 33] ^= 0x10;  // RegionOffset, second byte
  return image;
}

class EngineRefusal : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineRefusal, RefusedWithItsReasonAndTheBoardStillStarts) {
  const EngineCase& c = GetParam();
  scenario::BoardFlashOptions options;
  options.variant = c.board_variant;
  options.new_image = c.image();
  options.engine_args = c.options;
  if (!c.ini.empty()) options.ini = c.ini;
  const scenario::BoardFlashResult r = scenario::RunBoardFlash(options);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.front_end_exit, 0);
  EXPECT_NE(r.console.find(c.message), std::string::npos) << r.console;
  EXPECT_TRUE(scenario::SameOutsideRunningAreas(r.flash_after, r.flash_before, c.board_variant))
      << scenario::DescribeChangedBlocks(scenario::ChangedBlocks(r.flash_before, r.flash_after, 0xFF000000));
  EXPECT_EQ(r.counters.part.erases(), 0u);
  EXPECT_TRUE(r.next_boot_reached_shell);
}

INSTANTIATE_TEST_SUITE_P(
    BoardsimFlash, EngineRefusal,
    ::testing::Values(
        EngineCase{"OtherVariantOnVariant1", 1, [] { return Image(2); }, {}, "",
                   "Error: The new image does not fit this board: its BIOS version table at FFDA8F00h"},
        EngineCase{"OtherVariantOnVariant2", 2, [] { return Image(1); }, {}, "",
                   "Error: The new image does not fit this board: its BIOS version table at FFDAB000h"},
        EngineCase{"DeviceMapRegionMoved", 1, WithMovedRegion, {}, "",
                   "Error: The new image does not fit this board: its flash device map at FFDA4000h names region 3"},
        EngineCase{"VersionTableWithoutItsEnd", 1, WithoutBvdtEnd, {}, "", "Error: Get image platform info - Unsupported"},
        EngineCase{"RetryCountThatWouldWrap", 1, [] { return Image(1); }, {"-rt:100"}, "",
                   "Error command: -rt:100 (Invalid command)"},
        EngineCase{"VerifyRetriesNotANumber", 1, [] { return Image(1); }, {"-vrt:x"}, "",
                   "Error command: -vrt:x (Invalid command)"},
        EngineCase{"SettingsWithoutATry", 1, [] { return Image(1); }, {}, "[Others]\r\nSMIErrorRetry=0\r\n",
                   "Error command: [Others] SMIErrorRetry=0 (Invalid value)"},
        EngineCase{"SettingsDelayPastASecond", 2, [] { return Image(2); }, {}, "[Others]\r\nSMIErrorRetryDelay=4294967295\r\n",
                   "Error command: [Others] SMIErrorRetryDelay=4294967295 (Invalid value)"}),
    [](const ::testing::TestParamInfo<EngineCase>& info) { return std::string(info.param.name); });

// The secure road: the shell run hands a signed tool image over whose own
// settings carry a hostile number; the run after the reset refuses it. The
// refusal is no success: no "Completed", a failed run, the flash as it was.
TEST(SecureRunRefusal, IsReportedAsAFailureAndTheBoardStillStarts) {
  scenario::BoardFlashOptions options;
  options.variant = 1;
  options.new_image = Image(1);
  options.secure_platform = true;
  options.shell_image = scenario::BuildSignedToolImage(options.new_image, "[Others]\r\nSMIErrorRetry=0\r\n");
  options.platform_ini = "[UI]\r\n";
  const scenario::BoardFlashResult r = scenario::RunBoardFlash(options);
  EXPECT_TRUE(r.handed_over);
  EXPECT_EQ(r.secure_runs, 1);
  EXPECT_NE(r.secure_run_exit, 0);
  EXPECT_NE(r.secure_console.find("Error command: [Others] SMIErrorRetry=0 (Invalid value)"), std::string::npos)
      << r.secure_console;
  EXPECT_EQ(r.secure_console.find("Update Progress: Completed"), std::string::npos);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(scenario::SameOutsideRunningAreas(r.flash_after, r.flash_before, options.variant));
  ASSERT_FALSE(r.boot_log.empty());
  EXPECT_TRUE(r.boot_log.back().reached_shell);
}

}  // namespace
