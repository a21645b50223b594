// End-to-end runs of the real voltreflash binary (64-bit, and the 32-bit deliverable
// when it was built) against the FPGA and PSU simulators.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_board.h"
#include "wait_floor.h"

namespace {

// Segment the simulated PSU sits on. It has to agree with the default "3" that upgrade() passes on
// the command line.
constexpr uint8_t kSegment = 3;

// Paths of the programs under test. An empty 32-bit path means that build is absent, and then the
// suites run with the 64-bit one alone.
std::vector<std::string> binaries()
{
  std::vector<std::string> list = {VOLTREFLASH64_PATH};
  std::string m32 = VOLTREFLASH32_PATH;
  if (!m32.empty()) {
    list.push_back(m32);
  }
  return list;
}

// Test names may hold only letters, digits and underscores and must be unique, so the path itself
// cannot serve as one.
std::string binary_name(const ::testing::TestParamInfo<std::string> &info)
{
  return info.param.find("voltreflash64") != std::string::npos ? "bits64" : "bits32";
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Runs each test once per binary; GetParam() is the path of the program to start.
class E2eTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Writes the image into the board's folder and runs the tool with file, segment and MCU number.
  // The segment is text of its own, apart from the board's, so a test can send bad text or a
  // segment where no PSU sits.
  RunResult upgrade(SimBoard &board, const std::vector<uint8_t> &image, const std::string &mcu = "0",
                    const std::string &segment = "3")
  {
    std::string path = board.write_file("image.bin", image);
    return board.run(GetParam(), {path, segment, mcu});
  }
  // The PSU saw enter, the blocks in order, finish; every PEC right.
  static void expect_frames(const std::vector<PsuFrame> &frames, uint8_t channel, size_t blocks,
                            const std::vector<uint8_t> &image)
  {
    // One enter frame, the blocks and one finish frame. Passing this also guarantees that front()
    // and back() exist below.
    ASSERT_EQ(frames.size(), blocks + 2);
    EXPECT_EQ(frames.front().command, 0xFA);
    EXPECT_EQ(frames.front().data[0], channel);
    for (size_t k = 0; k < blocks; ++k) {
      const PsuFrame &frame = frames[1 + k];
      EXPECT_EQ(frame.command, 0xFB);
      // Four offset bytes and 16 image bytes make 20; the last byte is not compared here.
      ASSERT_EQ(frame.data.size(), 21u);
      // The offset travels with its highest byte first. Block 4099 starts at 65584, or 0x10030,
      // and is sent as 00 01 00 30.
      uint32_t offset = (frame.data[0] << 24) | (frame.data[1] << 16) | (frame.data[2] << 8) | frame.data[3];
      EXPECT_EQ(offset, 16 * k);
      EXPECT_TRUE(std::equal(frame.data.begin() + 4, frame.data.begin() + 20, image.begin() + 16 * k));
    }
    EXPECT_EQ(frames.back().command, 0xFA);
    // The finish frame is the same for both MCUs; only the enter frame carries the channel.
    EXPECT_EQ(frames.back().data, (std::vector<uint8_t>{0x00, 0x7C}));
    for (const PsuFrame &frame : frames) {
      EXPECT_TRUE(frame.pec_ok);
    }
  }
};

TEST_P(E2eTest, UpgradesThePrimaryMcu)
{
  SimBoard board(kSegment);
  auto image = make_test_image(3);
  RunResult run = upgrade(board, image);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "Platform setup is Completed\n")) << run.output;
  EXPECT_TRUE(contains(run.output, "Ready to flash Channel = 0x21 on segment = 3 with FW file size = 48\n"));
  EXPECT_TRUE(contains(run.output, "Upgrading HV PSU for channel = 0x21\n"));
  EXPECT_TRUE(contains(run.output,
                       "\nFirmware version before upgrade : \nPrimary mcu firmware version:   V0102"
                       "\nSecondary mcu firmware version: V0201\n"))
      << run.output;
  EXPECT_TRUE(contains(run.output,
                       "\nFirmware version after upgrade \nPrimary mcu firmware version:   V0110"
                       "\nSecondary mcu firmware version: V0201\nHV-PSU: voltreflash FW_Upgrade successful"))
      << run.output;
  // The expected text above would also match if a line break followed it, so the last character is
  // checked by itself.
  EXPECT_EQ(run.output.back(), 'l') << "the last line ends without a line break";
  auto frames = board.psu().frames();
  expect_frames(frames, 0x21, 3, image);
  EXPECT_EQ(frames.front().data[1], 0x9B);
  EXPECT_EQ(board.psu().image(), image);
  EXPECT_FALSE(board.psu().in_isp());
  // Waits of the protocol: 3 s for ISP entry, 100 ms per block (ready at the first poll),
  // done at the second 4 s poll. Engine polls: 1 ms per read (4 version reads, 1 + 3 + 2
  // status reads), 10 ms per write (enter, 3 blocks, finish).
  const uint64_t protocol_ms = 3000 + 3 * 100 + 2 * 4000;
  // Comes to 4 + 6 + 50 = 60 ms. The six status reads are one after enter, one per block and two
  // final polls.
  const uint64_t engine_ms = 4 * 1 + 6 * 1 + 5 * 10;
  // An exact match, 11360 ms: one more poll or a longer pause in the tool changes the sum. The
  // division drops any part of a millisecond.
  EXPECT_EQ(run.sim_ns / 1000000, protocol_ms + engine_ms) << "simulated milliseconds";
  // The floor the benchmark measures against, counted from the wire, is the same sum.
  EXPECT_EQ(wait_floor_of(board.fpga().transcript()).ms, protocol_ms + engine_ms);
}

TEST_P(E2eTest, UpgradesTheSecondaryMcu)
{
  SimBoard board(kSegment);
  auto image = make_test_image(2);
  RunResult run = upgrade(board, image, "1");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  auto frames = board.psu().frames();
  expect_frames(frames, 0x01, 2, image);
  // The second byte of the enter frame goes with the channel: 0x7B for 0x01 here, 0x9B for 0x21 in
  // the primary test.
  EXPECT_EQ(frames.front().data[1], 0x7B);
  EXPECT_EQ(board.psu().secondary_version(), 0x0110);
  // The primary MCU must keep its old version, which shows that the new image went to the chosen
  // MCU only.
  EXPECT_EQ(board.psu().primary_version(), 0x0102);
  EXPECT_TRUE(contains(run.output, "\nSecondary mcu firmware version: V0110\nHV-PSU: voltreflash FW_Upgrade successful"));
}

TEST_P(E2eTest, LargeImageOffsetsRunIntoTheHighBytes)
{
  SimBoard board(kSegment);
  // Block 4096 is the first whose offset, 65536, no longer fits in 16 bits, so the last four
  // blocks fail if the tool cuts the offset short. The size, 4100 * 16 = 65600, is still below the
  // 131072 bytes the PSU holds.
  auto image = make_test_image(4100);  // offsets up to 0x10030
  RunResult run = upgrade(board, image);
  // Only the start of the output is shown on failure, to keep a run of 4100 blocks readable.
  EXPECT_EQ(run.exit_code, 0) << run.output.substr(0, 2000);
  expect_frames(board.psu().frames(), 0x21, 4100, image);
  EXPECT_EQ(board.psu().image(), image);
  EXPECT_TRUE(contains(run.output, "with FW file size = 65600\n"));
}

TEST_P(E2eTest, EveryTransferOnTheWireGoesToTheSegmentGiven)
{
  // 200 is above 127, so a segment kept in a signed byte would come out wrong on the wire. The
  // board and the argument must name the same number.
  SimBoard board(200);
  RunResult run = upgrade(board, make_test_image(1), "0", "200");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  for (const WireRecord &record : board.fpga().transcript()) {
    EXPECT_EQ(record.segment, 200);
    EXPECT_EQ(record.address, 0x58);
  }
}

// One way for the simulated PSU or bus to fail, with what the tool must print and how far it may
// get.
struct FaultCase {
  const char *name;
  PsuMcuConfig config;
  size_t blocks;
  std::vector<std::string> lines;      // lines the output must hold
  size_t frames;                       // frames the PSU must have seen
  // True when the PSU itself must have received the finish frame. It is false for
  // LostBusAfterFirstBlock, although the tool prints the final command's failure there, because
  // the frame never arrives.
  bool finish_sent;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

// Starts from the default configuration and applies one change, so a case states only what
// differs. The parameter is a plain function pointer, which a lambda converts to only if it
// captures nothing.
PsuMcuConfig with(void (*change)(PsuMcuConfig &))
{
  PsuMcuConfig config;
  change(config);
  return config;
}

// The parameter pairs a binary with a case, so every fault is tried on each binary.
class E2eFaultTest : public ::testing::TestWithParam<std::tuple<std::string, FaultCase>> {};

TEST_P(E2eFaultTest, FailsWithThePartsMessageAndExitOne)
{
  // Both names refer into the stored parameter; nothing is copied.
  const auto &[binary, c] = GetParam();
  SimBoard board(kSegment, c.config);
  std::string path = board.write_file("image.bin", make_test_image(c.blocks));
  RunResult run = board.run(binary, {path, "3", "0"});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  for (const std::string &line : c.lines) {
    EXPECT_TRUE(contains(run.output, line)) << "missing: " << line << "\n--- output:\n" << run.output;
  }
  // The success text is ruled out separately because a tool could print the failure lines and
  // still go on to report success.
  EXPECT_FALSE(contains(run.output, "FW_Upgrade successful"));
  EXPECT_TRUE(contains(run.output, "Failed to upgrade FW on HV-PSU"));
  auto frames = board.psu().frames();
  // The count shows where the tool stopped. For RefusedBlock it is enter, block 0, block 1 and
  // finish, 4 in all: the last two of the four blocks are never sent, and the refused one is not
  // sent again.
  EXPECT_EQ(frames.size(), c.frames);
  if (c.finish_sent) {
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().data, (std::vector<uint8_t>{0x00, 0x7C}));
  }
  // Blocks only ever in order.
  uint32_t expected = 0;
  for (const PsuFrame &frame : frames) {
    if (frame.command == 0xFB) {
      uint32_t offset = (frame.data[0] << 24) | (frame.data[1] << 16) | (frame.data[2] << 8) | frame.data[3];
      EXPECT_EQ(offset, expected);
      expected += 16;
    }
  }
}

// Refused blocks and PEC errors end the block loop but still lead to a finish frame; a PSU that
// never gets ready receives no blocks and no finish. The printed statuses are character codes: the
// answer 'E' appears as 0x45 and '0' as 0x30. In StaleReadyIsNoSuccess the '0' must not count as
// done, so the tool uses up its six final polls and fails.
std::vector<FaultCase> fault_cases()
{
  return {
      {"RefusedBlock", with([](PsuMcuConfig &c) { c.refuse_block = 1; }), 4,
       {"\nISP cmd = 0xfb failed status = 0x45 at filecount = 1\n",
        "\nFinal ISP cmd failed status 0x45 after retry = 6 "},
       4, true},
      {"RefusedBlockThenDone", with([](PsuMcuConfig &c) {
         // The finish command reports done here, yet the run must still exit with 1: a good final
         // answer does not make up for a refused block. Enter, block 0 and finish give the 3
         // frames.
         c.refuse_block = 0;
         c.finish_done_after_error = true;
       }),
       3, {"\nISP cmd = 0xfb failed status = 0x45 at filecount = 0\n"}, 3, true},
      {"PecErrorAnswer", with([](PsuMcuConfig &c) { c.pec_error_block = 2; }), 3,
       {"\nISP cmd = 0xfb failed status = 0x50 at filecount = 2\n"}, 5, true},
      {"NeverReady", with([](PsuMcuConfig &c) { c.never_ready = true; }), 3,
       {"Got Error! HV PSU is not ready for FW upgrade status = 0x42\n"}, 1, false},
      {"LostBusAfterFirstBlock", with([](PsuMcuConfig &c) { c.lost_bus_after_writes = 2; }), 3,
       {"\nISP cmd = 0xfb failed status = 0x30 at filecount = 0\n",
        "\nFinal ISP cmd failed status 0x30 after retry = 6 "},
       2, false},
      {"LostBusFromTheStart", with([](PsuMcuConfig &c) { c.lost_bus_after_writes = 0; }), 3,
       {"\nPrimary mcu firmware version:   unknown (read failed)",
        "Got Error! HV PSU is not ready for FW upgrade status = 0x0\n"},
       0, false},
      {"ErrorAtSixthFinalPoll", with([](PsuMcuConfig &c) {
         // Final polls come every 4 s, so the fifth falls at 20 s, before the answer is there, and
         // the sixth at 24 s, after it. The error is thus seen only at the last poll allowed.
         c.finish_done_ms = 22000;
         c.finish_answer = 'E';
       }),
       2, {"\nFinal ISP cmd failed status 0x45 after retry = 6 "}, 4, true},
      {"StaleReadyIsNoSuccess", with([](PsuMcuConfig &c) { c.finish_answer = '0'; }), 2,
       {"\nFinal ISP cmd failed status 0x30 after retry = 6 "}, 4, true},
  };
}

// Builds every pairing of binary and fault case. Eight cases give 8 tests with one binary and 16
// with both.
std::vector<std::tuple<std::string, FaultCase>> fault_params()
{
  std::vector<std::tuple<std::string, FaultCase>> params;
  for (const auto &binary : binaries()) {
    for (const auto &c : fault_cases()) {
      params.emplace_back(binary, c);
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Faults, E2eFaultTest, ::testing::ValuesIn(fault_params()),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, FaultCase>> &info) {
                           const std::string &binary = std::get<0>(info.param);
                           // The suffix keeps names unique, since each case name occurs once per
                           // binary.
                           return std::string(std::get<1>(info.param).name) +
                                  (binary.find("voltreflash64") != std::string::npos ? "_bits64" : "_bits32");
                         });

TEST_P(E2eTest, DoneAtTheFirstFinalPoll)
{
  PsuMcuConfig config;
  // Ready after 3 s, which is before the first final poll at 4 s, so a single poll must be enough.
  config.finish_done_ms = 3000;
  SimBoard board(kSegment, config);
  RunResult run = upgrade(board, make_test_image(1));
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // enter 3 s + one block 100 ms + one final poll 4 s, plus the engine's polls: 4 version
  // reads and 3 status reads of 1 ms, 3 writes of 10 ms.
  EXPECT_EQ(run.sim_ns / 1000000, 3000u + 100 + 4000 + 7 * 1 + 3 * 10);
  EXPECT_EQ(wait_floor_of(board.fpga().transcript()).ms, 3000u + 100 + 4000 + 7 * 1 + 3 * 10);
}

// A command line or environment the tool must refuse, with the text it must print. %BIN in a line
// stands for the path of the binary being run.
struct BadInputCase {
  const char *name;
  std::vector<std::string> args;  // "@IMAGE" stands for a good image, "@N" for a file of N bytes
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> lines;
};

void PrintTo(const BadInputCase &c, std::ostream *os) { *os << c.name; }

class E2eBadInputTest : public ::testing::TestWithParam<std::tuple<std::string, BadInputCase>> {};

TEST_P(E2eBadInputTest, ExitsOneAndTouchesNoPsu)
{
  const auto &[binary, c] = GetParam();
  SimBoard board(kSegment);
  for (const auto &[name, value] : c.env) {
    board.set_env(name, value);
  }
  std::vector<std::string> args;
  for (const std::string &arg : c.args) {
    // This has to come before the test for "@N", because std::stoul throws on "IMAGE".
    if (arg == "@IMAGE") {
      // The argument becomes the path of a real file, so these cases fail for the reason they name
      // and not for a missing image.
      args.push_back(board.write_file("good.bin", make_test_image(2)));
    } else if (arg.size() > 1 && arg[0] == '@') {
      // "@15" writes 15 bytes of 0x11 and "@0" an empty file. The size test in the condition
      // leaves a lone "@" as plain text, as std::stoul would throw on the empty rest.
      args.push_back(board.write_file("bad.bin", std::vector<uint8_t>(std::stoul(arg.substr(1)), 0x11)));
    } else {
      args.push_back(arg);
    }
  }
  RunResult run = board.run(binary, args);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  // Taken by value because the placeholder is replaced in the copy; the stored case is shared and
  // constant.
  for (std::string line : c.lines) {
    size_t at = line.find("%BIN");
    if (at != std::string::npos) {
      line.replace(at, 4, binary);
    }
    EXPECT_TRUE(contains(run.output, line)) << "missing: " << line << "\n--- output:\n" << run.output;
  }
  EXPECT_TRUE(board.psu().frames().empty());
  // Refusal has to come before any talk of an upgrade with the PSU: no frame written and no status
  // read either.
  EXPECT_EQ(board.psu().status_reads(), 0u);
}

// Each case breaks one thing and leaves the other inputs good. 131088 is 131072 + 16, still a
// multiple of 16, so only the size limit can refuse it; 15 is less than one block, and 40 is two
// blocks and a half. The platform cases show that case matters and that a name shorter than the
// code does not pass.
std::vector<BadInputCase> bad_input_cases()
{
  const std::string usage = "Usage: %BIN <fw_file> <i2c_segment> <mcu_number>\n";
  return {
      {"NoArguments", {}, {}, {usage}},
      {"TwoArguments", {"@IMAGE", "3"}, {}, {usage}},
      {"FourArguments", {"@IMAGE", "3", "0", "extra"}, {}, {usage}},
      {"McuTwo", {"@IMAGE", "3", "2"}, {}, {"Invalid MCU no. 2\n"}},
      {"McuLetters", {"@IMAGE", "3", "abc"}, {}, {"Invalid MCU no. abc\n"}},
      {"McuTrailingText", {"@IMAGE", "3", "1x"}, {}, {"Invalid MCU no. 1x\n"}},
      {"SegmentOutOfRange", {"@IMAGE", "300", "0"}, {}, {"Invalid segment 300 (0 to 255)\n"}},
      {"SegmentLetters", {"@IMAGE", "seg", "0"}, {}, {"Invalid segment seg (0 to 255)\n"}},
      {"MissingImage", {"/nonexistent/image.bin", "3", "0"}, {}, {"Cannot open FW file", "Failed to read FW file\n"}},
      {"EmptyImage", {"@0", "3", "0"}, {}, {"is empty\n", "Failed to read FW file\n"}},
      {"ImageOfFifteenBytes", {"@15", "3", "0"}, {}, {"FW file size 15 is not a multiple of 16 bytes\n", "Failed to read FW file\n"}},
      {"ImageOfFortyBytes", {"@40", "3", "0"}, {}, {"FW file size 40 is not a multiple of 16 bytes\n"}},
      // Inputs read within bounds: nothing is read from a directory or a
      // device, nor from a file larger than the PSU holds.
      {"ImageLargerThanThePsuHolds", {"@131088", "3", "0"}, {},
       {"is 131088 bytes: more than the 131072 bytes the PSU holds\n", "Failed to read FW file\n"}},
      {"ImageIsADirectory", {"/", "3", "0"}, {}, {"FW file / is not a regular file\n", "Failed to read FW file\n"}},
      {"ImageIsAnEndlessDevice", {"/dev/zero", "3", "0"}, {}, {"FW file /dev/zero is not a regular file\n"}},
      {"WrongPlatform", {"@IMAGE", "3", "0"}, {{"FAKE_DMI_PRODUCT_NAME", "Q0K8"}},
       {"Unsupported platform\n", "Failed to setup the platform\n"}},
      {"LowerCasePlatform", {"@IMAGE", "3", "0"}, {{"FAKE_DMI_PRODUCT_NAME", "q0k7"}}, {"Unsupported platform\n"}},
      {"ShortPlatformName", {"@IMAGE", "3", "0"}, {{"FAKE_DMI_PRODUCT_NAME", "Q0K"}}, {"Unsupported platform\n"}},
      {"NoDmiTable", {"@IMAGE", "3", "0"}, {{"FAKE_DMI_PRODUCT_NAME", "-"}},
       {"Failed to get platform name\n", "Failed to setup the platform\n"}},
      {"LspciDisagreesWithBar0", {"@IMAGE", "3", "0"}, {{"FAKE_LSPCI_MEMORY", "fb900000"}},
       {"does not match BAR0", "Failed to initialize chassisd device\n", "Failed to setup the platform\n"}},
  };
}

// Same pairing as for the faults: each bad input is tried with each binary.
std::vector<std::tuple<std::string, BadInputCase>> bad_input_params()
{
  std::vector<std::tuple<std::string, BadInputCase>> params;
  for (const auto &binary : binaries()) {
    for (const auto &c : bad_input_cases()) {
      params.emplace_back(binary, c);
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(BadInput, E2eBadInputTest, ::testing::ValuesIn(bad_input_params()),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, BadInputCase>> &info) {
                           const std::string &binary = std::get<0>(info.param);
                           return std::string(std::get<1>(info.param).name) +
                                  (binary.find("voltreflash64") != std::string::npos ? "_bits64" : "_bits32");
                         });

TEST_P(E2eTest, PlatformNamesThatBeginWithTheModelCodePass)
{
  // The code alone and the code with a suffix must both pass, so the tool compares the beginning
  // of the name and not the whole.
  for (const char *name : {"Q0K7", "Q0K7-XR2"}) {
    // A new board for each name, so the second run does not start with a PSU the first has already
    // upgraded.
    SimBoard board(kSegment);
    board.set_env("FAKE_DMI_PRODUCT_NAME", name);
    RunResult run = upgrade(board, make_test_image(1));
    EXPECT_EQ(run.exit_code, 0) << name << "\n" << run.output;
  }
}

TEST_P(E2eTest, SecondInstanceIsRefusedWhileAnUpgradeRuns)
{
  SimBoard board(kSegment);
  // Plays the other instance by holding the lock file in the board's folder. It is opened for
  // writing because lockf needs a writable descriptor.
  int fd = open((board.dir() + "/voltreflash").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Length 0 locks from the current position to the end of the file and beyond, so this works on
  // an empty file too. The lock belongs to the test process, and the tool, being another process,
  // is refused.
  ASSERT_EQ(lockf(fd, F_LOCK, 0), 0);
  RunResult run = upgrade(board, make_test_image(1));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(contains(run.output, "Another voltreflash is running")) << run.output;
  EXPECT_TRUE(board.psu().frames().empty());
  // Closing releases the lock, so it must wait until the run is over.
  close(fd);
}

// A run lock that cannot be made is not another run: the refusal names the reason.
TEST_P(E2eTest, RunLockThatCannotBeMadeSaysWhy)
{
  SimBoard board(kSegment);
  // Opening a folder for writing fails with "Is a directory", the reason the message has to carry.
  ASSERT_EQ(mkdir((board.dir() + "/voltreflash").c_str(), 0700), 0);   // the lock's name is taken by a folder
  RunResult run = upgrade(board, make_test_image(1));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(contains(run.output, "Cannot create the run lock voltreflash in " + board.dir() + ": Is a directory\n"))
      << run.output;
  // The two refusals must stay apart: a user told of another run would look for a process that
  // does not exist.
  EXPECT_FALSE(contains(run.output, "Another voltreflash is running")) << run.output;
  EXPECT_TRUE(board.psu().frames().empty());
}

TEST_P(E2eTest, PsuOnAnotherSegmentIsNeverWritten)
{
  // The PSU sits on segment 4 while the tool is told 3. Nothing answers there, so the status stays
  // 0x0, as in LostBusFromTheStart, and the run must end without a single frame reaching the PSU.
  SimBoard board(4);
  RunResult run = upgrade(board, make_test_image(1), "0", "3");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(contains(run.output, "Got Error! HV PSU is not ready for FW upgrade status = 0x0\n")) << run.output;
  EXPECT_TRUE(board.psu().frames().empty());
}

// Covers the tests of E2eTest only; the fault and bad input suites have their own parameters and
// are set up beside their tables.
INSTANTIATE_TEST_SUITE_P(Binaries, E2eTest, ::testing::ValuesIn(binaries()), binary_name);

}  // namespace
