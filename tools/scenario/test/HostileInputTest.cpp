// Hostile and careless input to "boardsim flash" (the board-flash command
// and the run behind it): input files of the wrong kind or size, images the
// board must not take, damaged version tables, hostile options and settings
// files. Every case is refused with a plain message and a non-zero exit
// status; the flash stays as it was and the next boot of the board starts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "EnginePack.h"
#include "scenario/BoardFlash.h"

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

}  // namespace
