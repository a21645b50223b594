// The chassis FPGA driver against the FPGA simulator: initialisation checks, reads and
// writes of bytes, words and blocks, NACK and time-out, engine reset after a stuck
// transfer.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbg_printf.h"
#include "os_adpt.h"
#include "drv_pcie.h"
#include "drv_pcie_chassisd.h"
#include "psu_env.h"
#include "sim_board.h"

namespace {

// Both test devices sit on this segment: the register device at 0x50 and the one that times out at
// 0x51. Address 0x52 stays empty, and tests use it to provoke a NACK.
constexpr uint8_t kDevSegment = 5;
constexpr uint8_t kDevAddress = 0x50;

// A device whose every answer is a bus time-out.
class StretchingDevice : public SmbusDevice {
 public:
  SmbusResult write(uint8_t, const std::vector<uint8_t> &, uint64_t) override { return SmbusResult::Timeout; }
  SmbusResult read(uint8_t, size_t, std::vector<uint8_t> &, uint64_t) override { return SmbusResult::Timeout; }
};

// Gives each test its own simulated board with two devices attached. A test calls init() itself,
// so it can first change the BAR, the environment or the debug flags.
class DriverSimTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    board_ = std::make_unique<SimBoard>();
    // The board gets the addresses of fixture members, so the devices have to outlive it; TearDown
    // destroys the board while they still exist.
    board_->fpga().attach(kDevSegment, kDevAddress, &device_);
    board_->fpga().attach(kDevSegment, 0x51, &stretching_);
    // Words are stored low byte first, so register 0x10 reads as 0x1234. Register 0x00 is the one
    // that answers a receive-byte transfer.
    device_.registers[0x10] = {0x34, 0x12};
    device_.registers[0x20] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    device_.registers[0x00] = {0x5E};
  }
  // Leaves the process as the next test expects it. The variables are removed before the reload,
  // so that the settings no longer name this board, and the board goes last because its env() list
  // is needed for that.
  void TearDown() override
  {
    DBG_PRINTF_Set_Flag(TRUE, 1);
    for (const auto &[name, value] : board_->env()) {
      unsetenv(name.c_str());
    }
    psu_env_reload();
    board_.reset();
  }
  // Points the driver at the board and initialises it like the tool does.
  BOOLEAN_T init(int bus = 0x0B, int lspci_override = 1)
  {
    // The order matters: the variables must be set before the reload, and the reload must come
    // before DRV_PCIE_Init, which opens what the settings name at that moment.
    board_->export_env();
    psu_env_reload();
    if (DRV_PCIE_Init() != TRUE) {
      return FALSE;
    }
    return DRV_PCIE_CHASSISD_Init(bus, 0, 0, lspci_override);
  }
  // True while the control and clear registers and the first list entry are still zero, which
  // shows that no transfer was prepared or started.
  bool fpga_untouched()
  {
    SimMemory &mem = board_->memory();
    return mem.fpga_read(FpgaSim::kCtrl) == 0 && mem.fpga_read(FpgaSim::kClear) == 0 &&
           mem.fpga_read(FpgaSim::kList) == 0 && mem.fpga_read(FpgaSim::kList + 4) == 0;
  }

  std::unique_ptr<SimBoard> board_;
  SmbusRegisterDevice device_;
  StretchingDevice stretching_;
};

// Follows a register access in both directions: the driver reads the board type that the simulator
// holds, and a value written by the driver appears in the simulator's memory. An offset equal to
// the window size is the first one outside and reads as all ones.
TEST_F(DriverSimTest, InitMapsTheWindowAtBar0)
{
  ::testing::internal::CaptureStdout();
  DBG_PRINTF_Set_Flag(TRUE, 0x8000001);
  ASSERT_EQ(init(), TRUE);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("chassisd_kernel_memory_addr : fb800000"), std::string::npos) << out;
  EXPECT_NE(out.find("Read BOARD_TYPE(0x224) = 0x00000003 in CHASSISD-FPGA."), std::string::npos) << out;
  EXPECT_EQ(DRV_PCIE_CHASSISD_Reg_Read(BOARD_TYPE, 0), 3u);
  DRV_PCIE_CHASSISD_Reg_Write(0x300, 0xCAFEF00D, 0);
  EXPECT_EQ(board_->memory().fpga_read(0x300), 0xCAFEF00Du);
  EXPECT_EQ(DRV_PCIE_CHASSISD_Reg_Read(CHASSISD_WINDOW_SIZE, 0), 0xFFFFFFFFu) << "outside the window";
}

// One way for initialisation to find no usable memory base. The base is known from two sources,
// lspci and the BAR0 register, and a case spoils one of them.
struct InitFailureCase {
  const char *name;
  const char *lspci_memory;  // nullptr: leave the board's value
  // Written over the board's BAR0 before init().
  uint32_t bar0;
  const char *message;
};

void PrintTo(const InitFailureCase &c, std::ostream *os) { *os << c.name; }

class InitFailureTest : public DriverSimTest, public ::testing::WithParamInterface<InitFailureCase> {};

// After the refusal a transfer must fail as well and leave the caller's byte at 0x77, so that a
// caller who ignores the result of init() cannot reach the hardware.
TEST_P(InitFailureTest, StopsWithAClearMessageAndWritesNothing)
{
  const InitFailureCase &c = GetParam();
  if (c.lspci_memory != nullptr) {
    // Has to precede init(), which exports the board's variables.
    board_->set_env("FAKE_LSPCI_MEMORY", c.lspci_memory);
  }
  // Register 0x10 of the configuration space is BAR0.
  board_->memory().config_write32(0x0B, 0, 0, 0x10, c.bar0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(init(), FALSE);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(c.message), std::string::npos) << out;
  EXPECT_TRUE(fpga_untouched());
  UI8_T byte = 0x77;
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_Read(kDevAddress, kDevSegment, 0x00, I2C_OP_READ_BYTE, 1, &byte, 0), FALSE);
  EXPECT_EQ(byte, 0x77);
}

// A configuration read of an absent function returns all ones, and bit 0 set, as in 0x0000E001,
// marks an I/O BAR. Neither can be mapped as memory.
INSTANTIATE_TEST_SUITE_P(
    Init, InitFailureTest,
    ::testing::Values(
        InitFailureCase{"LspciDisagreesWithBar0", "fb900000", SimBoard::kFpgaBase,
                        "lspci base 0xfb900000 does not match BAR0 0xfb800000 of 0b:00.0"},
        InitFailureCase{"LspciShowsNoMemory", "", SimBoard::kFpgaBase, "no memory base from lspci"},
        InitFailureCase{"LspciShowsText", "unassigned", SimBoard::kFpgaBase, "no memory base from lspci"},
        InitFailureCase{"NoDevice", nullptr, 0xFFFFFFFFu, "no memory BAR at 0b:00.0"},
        InitFailureCase{"IoBar", nullptr, 0x0000E001u, "no memory BAR at 0b:00.0"},
        InitFailureCase{"BarUnassigned", nullptr, 0x00000000u, "no memory BAR at 0b:00.0"}),
    [](const ::testing::TestParamInfo<InitFailureCase> &info) { return std::string(info.param.name); });

// BAR0 and lspci are given the same base, so the check that compares them passes and the failure
// comes from the mapping itself. 0xFB800800 lies 0x800 bytes into a 4096-byte page, and mmap
// accepts only page boundaries.
TEST_F(DriverSimTest, FailedMapIsReportedByEveryAccess)
{
  // A base the memory device cannot map (not on a page boundary).
  board_->memory().config_write32(0x0B, 0, 0, 0x10, 0xFB800800u);
  board_->set_env("FAKE_LSPCI_MEMORY", "fb800800");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(init(), FALSE);
  UI8_T buffer[2] = {0x11, 0x22};
  // Length 2 is extended by 8 header bytes in an EEPROM write, so 10 bytes of this array would be
  // used.
  const UI8_T eeprom[12] = {0};
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_Read(kDevAddress, kDevSegment, 0, I2C_OP_READ_BYTE, 1, buffer, 0), FALSE);
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_Write(kDevAddress, kDevSegment, 0, I2C_OP_WRITE_BYTE, 1, buffer, 0), FALSE);
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_Write_delay(kDevAddress, kDevSegment, 0, I2C_OP_WRITE_BYTE, 0, 1, buffer, 0),
            FALSE);
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_UID_Read(kDevAddress, kDevSegment, 0, I2C_OP_READ_BYTE, 2, buffer), FALSE);
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_EEPROM_Read(kDevAddress, kDevSegment, 0, I2C_OP_READ_BYTE, 2, buffer, 0), FALSE);
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_EEPROM_Write(kDevAddress, kDevSegment, 0, I2C_OP_BLOCK_WRITE, 2, eeprom, 0),
            FALSE);
  EXPECT_EQ(DRV_PCIE_CHASSISD_Reg_Read(BOARD_TYPE, 0), 0xFFFFFFFFu);
  DRV_PCIE_CHASSISD_Reg_Write(BOARD_TYPE, 0, 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  for (const char *line : {"\r\n CHASSISD-FPGA init error, memory map failed!!",
                           "\r\n error! DRV_PCIE_CHASSISD_I2C_Read, MAP_FAILED!",
                           "\r\n error! DRV_PCIE_CHASSISD_I2C_Write, MAP_FAILED!",
                           "\r\n error! DRV_PCIE_CHASSISD_I2C_UID_Read, MAP_FAILED!",
                           "\r\n error! DRV_PCIE_CHASSISD_I2C_EEPROM_Read, MAP_FAILED!",
                           "\r\n error! DRV_PCIE_CHASSISD_I2C_EEPROM_Write, MAP_FAILED!",
                           "\r\n error! DRV_PCIE_CHASSISD_Reg_Read, _fpga_chassisd_vir_addr=MAP_FAILED!",
                           "\r\n error! DRV_PCIE_CHASSISD_Reg_Write, MAP_FAILED!"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(buffer[0], 0x11);
  // The refused register write of 0 must not have reached the board, so the type is still 3.
  EXPECT_EQ(board_->memory().fpga_read(BOARD_TYPE), 3u);
}

// With bus 0 the driver falls back to 07:00.0. The device on bus 0x0B loses its BAR here, so a
// success can only come from the one added on bus 7.
TEST_F(DriverSimTest, BusZeroMeansTheDefaultFunction)
{
  board_->memory().add_device(7, 0, 0, SimBoard::kFpgaBase);
  board_->memory().config_write32(0x0B, 0, 0, 0x10, 0);
  ASSERT_EQ(init(0, 0), TRUE);
  // Device 3 and function 3 do not exist on the board; with bus 0 they are ignored too.
  EXPECT_EQ(DRV_PCIE_CHASSISD_FPGA_GET_base_addr(0, 3, 3), SimBoard::kFpgaBase);
}

// On bus 8, a BAR whose low 16 bits are not zero yields the fixed base 0xCC040000: 0xDF000004 is
// replaced, while 0xDF000000 is returned as read.
TEST_F(DriverSimTest, BaseOnBusEightIsReplacedWhenItsLowHalfIsSet)
{
  ASSERT_EQ(init(), TRUE);
  board_->memory().config_write32(8, 0, 0, 0x10, 0xDF000004u);
  EXPECT_EQ(DRV_PCIE_CHASSISD_FPGA_GET_base_addr(8, 0, 0), 0xCC040000u);
  board_->memory().config_write32(8, 0, 0, 0x10, 0xDF000000u);
  EXPECT_EQ(DRV_PCIE_CHASSISD_FPGA_GET_base_addr(8, 0, 0), 0xDF000000u);
  // The BAR of the device on bus 0x0B still reads its own base.
  EXPECT_EQ(DRV_PCIE_Reg_Read_Word(DRV_PCIE_Cfg_Offset(0x0B, 0, 0, 0x10)), SimBoard::kFpgaBase);
}

// Each initialisation opens the memory device and the engine lock the settings name
// then, so a second board in the same process is reached through its own memory and
// lock, never through what the first initialisation opened.
// Without the simulator's lspci the driver runs the lspci of the system folders under
// the test's root: the first folder holding it, or a refusal naming every folder.
struct SystemLspciCase {
  const char *name;
  const char *folder;  // where the board's lspci is placed; nullptr: nowhere
};

void PrintTo(const SystemLspciCase &c, std::ostream *os) { *os << c.name; }

// Adds a temporary folder that stands for the root of the file system. TearDown puts the root
// setting back and deletes the folder before it runs the base class's TearDown, which the override
// would otherwise hide.
class SystemLspciTest : public DriverSimTest, public ::testing::WithParamInterface<SystemLspciCase> {
 protected:
  void TearDown() override
  {
    psu_env_set_system_root("");
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed removal cannot keep the base
    // cleanup from running.
    std::filesystem::remove_all(root_, ignored);
    DriverSimTest::TearDown();
  }
  std::string root_;
};

// init() is not used here because it exports the simulator's lspci setting again. That variable
// must be removed after export_env and before the reload, or the driver would not search the
// system folders.
TEST_P(SystemLspciTest, InitRunsTheSystemLspciOrSaysWhereItLooked)
{
  const SystemLspciCase &c = GetParam();
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
  char pattern[] = "/tmp/psu-root-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root_ = pattern;
  if (c.folder != nullptr) {
    std::filesystem::create_directories(root_ + c.folder);
    // The folder gets a link to the fake lspci under the name the driver looks for.
    std::filesystem::create_symlink(PSU_FAKE_LSPCI, root_ + c.folder + "/lspci");
  }
  psu_env_set_system_root(root_);
  board_->export_env();
  unsetenv("VOLTREFLASH_SIM_LSPCI");
  psu_env_reload();
  ASSERT_EQ(DRV_PCIE_Init(), TRUE);
  ::testing::internal::CaptureStdout();
  const BOOLEAN_T result = DRV_PCIE_CHASSISD_Init(0x0B, 0, 0, 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  if (c.folder != nullptr) {
    EXPECT_EQ(result, TRUE) << out;
    EXPECT_EQ(DRV_PCIE_CHASSISD_Reg_Read(BOARD_TYPE, 0), 3u);
  } else {
    EXPECT_EQ(result, FALSE);
    // The refusal lists the folders in this order, each with the test's root in front.
    const std::string folders =
        root_ + "/usr/bin, " + root_ + "/usr/sbin, " + root_ + "/sbin, " + root_ + "/bin";
    EXPECT_NE(out.find("CHASSISD-FPGA init error, no lspci in " + folders + "!!"), std::string::npos) << out;
    EXPECT_TRUE(fpga_untouched());
  }
}

INSTANTIATE_TEST_SUITE_P(Init, SystemLspciTest,
                         ::testing::Values(SystemLspciCase{"InUsrSbin", "/usr/sbin"},
                                           SystemLspciCase{"InBin", "/bin"},
                                           SystemLspciCase{"Nowhere", nullptr}),
                         [](const ::testing::TestParamInfo<SystemLspciCase> &info) {
                           return std::string(info.param.name);
                         });

// Runs TearDown and SetUp by hand to get a second board within one test and one process.
// GoogleTest calls TearDown once more at the end, for the second board.
TEST_F(DriverSimTest, InitAgainReachesTheBoardTheSettingsNameNow)
{
  ASSERT_EQ(init(), TRUE);
  // Copied now, because TearDown destroys the board.
  const std::string first_dir = board_->dir();
  TearDown();
  SetUp();
  ASSERT_NE(board_->dir(), first_dir);
  ASSERT_EQ(init(), TRUE);
  UI8_T word[2] = {0, 0};
  ASSERT_EQ(DRV_PCIE_CHASSISD_I2C_Read(kDevAddress, kDevSegment, 0x10, I2C_OP_READ_WORD, 2, word, 0), TRUE);
  EXPECT_EQ(word[0], 0x34);
  EXPECT_EQ(word[1], 0x12);
  // One entry means that the read above went to this board and that nothing else did.
  EXPECT_EQ(board_->fpga().transcript().size(), 1u) << "the transfer ran on the second board";
  struct stat lock_file;
  // The lock file lies in the board's own folder, so finding it there shows that the lock was
  // opened anew as well.
  EXPECT_EQ(stat((board_->dir() + "/FPGA_CHASSISD").c_str(), &lock_file), 0) << "the engine lock is the second board's";
}

// Checks the values as well as the wire: the transcript shows which opcode and command each call
// produced.
TEST_F(DriverSimTest, ReadsBytesWordsAndReceiveByte)
{
  ASSERT_EQ(init(), TRUE);
  UI8_T word[2] = {0, 0};
  ASSERT_EQ(DRV_PCIE_CHASSISD_I2C_Read(kDevAddress, kDevSegment, 0x10, I2C_OP_READ_WORD, 2, word, 0), TRUE);
  EXPECT_EQ(word[0], 0x34);
  EXPECT_EQ(word[1], 0x12);
  // The second byte is a guard: it shows that a one-byte read does not store a whole word.
  UI8_T byte[2] = {0, 0xEE};
  ASSERT_EQ(DRV_PCIE_CHASSISD_I2C_Read(kDevAddress, kDevSegment, 0x20, I2C_OP_READ_BYTE, 1, byte, 0), TRUE);
  EXPECT_EQ(byte[0], 0xA1);
  EXPECT_EQ(byte[1], 0xEE) << "a byte read stores one byte";
  // A receive-byte transfer sends no command, so the offset 0x99 has no effect and the device
  // answers with register 0x00.
  ASSERT_EQ(DRV_PCIE_CHASSISD_I2C_Read(kDevAddress, kDevSegment, 0x99, I2C_OP_RECEIVE_BYTE, 1, byte, 0), TRUE);
  EXPECT_EQ(byte[0], 0x5E);
  auto wire = board_->fpga().transcript();
  ASSERT_EQ(wire.size(), 3u);
  EXPECT_EQ(wire[0].opcode, 0x89);
  EXPECT_EQ(wire[0].segment, kDevSegment);
  EXPECT_EQ(wire[0].command, 0x10);
  EXPECT_EQ(wire[2].opcode, 0x8A);
  EXPECT_EQ(board_->memory().fpga_read(FpgaSim::kCtrl), 0u) << "engine left stopped";
}

// Covers both write calls. The device's record shows the bytes that arrived, and the transcript
// shows the delay, which the device does not see.
TEST_F(DriverSimTest, WritesBytesWordsAndBlocks)
{
  ASSERT_EQ(init(), TRUE);
  const UI8_T byte[1] = {0x42};
  const UI8_T word[2] = {0x01, 0x02};
  // 21 bytes, an odd number, so that the last one travels in an entry of its own.
  std::vector<UI8_T> block(21);
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<UI8_T>(0xC0 + i);
  }
  ASSERT_EQ(DRV_PCIE_CHASSISD_I2C_Write(kDevAddress, kDevSegment, 0x30, I2C_OP_WRITE_BYTE, 1, byte, 0), TRUE);
  ASSERT_EQ(DRV_PCIE_CHASSISD_I2C_Write(kDevAddress, kDevSegment, 0x31, I2C_OP_WRITE_WORD, 2, word, 0), TRUE);
  ASSERT_EQ(DRV_PCIE_CHASSISD_I2C_Write_delay(kDevAddress, kDevSegment, 0x32, I2C_OP_BLOCK_WRITE, 0, 21,
                                              block.data(), 0),
            TRUE);
  ASSERT_EQ(DRV_PCIE_CHASSISD_I2C_Write_delay(kDevAddress, kDevSegment, 0x33, I2C_OP_BLOCK_WRITE, 0, 3,
                                              block.data(), 1500),
            TRUE);
  ASSERT_EQ(DRV_PCIE_CHASSISD_I2C_Write_delay(kDevAddress, kDevSegment, 0x34, I2C_OP_WRITE_WORD, 0, 2, word, 10),
            TRUE);
  ASSERT_EQ(device_.writes.size(), 5u);
  EXPECT_EQ(device_.writes[0], (std::pair<uint8_t, std::vector<uint8_t>>{0x30, {0x42}}));
  EXPECT_EQ(device_.writes[1], (std::pair<uint8_t, std::vector<uint8_t>>{0x31, {0x01, 0x02}}));
  EXPECT_EQ(device_.writes[2].first, 0x32);
  EXPECT_EQ(device_.writes[2].second, block);
  EXPECT_EQ(device_.writes[3].second, std::vector<uint8_t>(block.begin(), block.begin() + 3));
  auto wire = board_->fpga().transcript();
  ASSERT_EQ(wire.size(), 5u);
  // 1500 is above 1000 and becomes whole milliseconds: 1 in the low half, with bit 16 set. The 10
  // below stays in microseconds.
  EXPECT_EQ(wire[3].delay_word, 0x10001u);
  EXPECT_EQ(wire[4].delay_word, 10u);
  EXPECT_EQ(wire[4].opcode, 0x82);
}

// These calls go beyond the one or two bytes of a plain read.
TEST_F(DriverSimTest, MultiByteReadsAndEepromWrite)
{
  ASSERT_EQ(init(), TRUE);
  UI8_T buffer[6] = {0};
  ASSERT_EQ(DRV_PCIE_CHASSISD_I2C_EEPROM_Read(kDevAddress, kDevSegment, 0x20, I2C_OP_READ_BYTE, 6, buffer, 0), TRUE);
  EXPECT_EQ(std::vector<UI8_T>(buffer, buffer + 6), (std::vector<UI8_T>{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
  UI8_T uid[4] = {0};
  ASSERT_EQ(DRV_PCIE_CHASSISD_I2C_UID_Read(kDevAddress, kDevSegment, 0x20, I2C_OP_READ_BYTE, 4, uid), TRUE);
  EXPECT_EQ(uid[3], 0xA4);
  // A read of zero bytes counts as a success.
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_UID_Read(kDevAddress, kDevSegment, 0x20, I2C_OP_READ_BYTE, 0, uid), TRUE);
  UI8_T missing[4] = {9, 9, 9, 9};
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_EEPROM_Read(0x52, kDevSegment, 0x20, I2C_OP_READ_BYTE, 4, missing, 0), FALSE);

  // The first byte goes out as the command, and the other ten are its data. The length passed
  // below is 3 because the driver adds the 8 header bytes itself: 3 + 8 = 11, the size of this
  // array.
  const UI8_T eeprom[] = {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 0xD0, 0xD1};
  ASSERT_EQ(DRV_PCIE_CHASSISD_I2C_EEPROM_Write(kDevAddress, kDevSegment, 0, I2C_OP_BLOCK_WRITE, 3, eeprom, 0), TRUE);
  ASSERT_FALSE(device_.writes.empty());
  EXPECT_EQ(device_.writes.back().first, 0xC0);
  EXPECT_EQ(device_.writes.back().second, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0xD0, 0xD1}));
  // A block nobody takes is a failure, not a success.
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_EEPROM_Write(0x52, kDevSegment, 0, I2C_OP_BLOCK_WRITE, 3, eeprom, 0), FALSE);
}

// A device address that makes transfers fail, with the completion word the engine reports for it.
struct FailureCase {
  const char *name;
  uint8_t address;
  uint32_t completion;  // bits 31-24 the engine reports
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class TransferFailureTest : public DriverSimTest, public ::testing::WithParamInterface<FailureCase> {};

// A read and both kinds of write must return FALSE, and the read must leave the buffer alone, so a
// caller never takes old bytes for an answer.
TEST_P(TransferFailureTest, ReportedAsFailureAndBufferUntouched)
{
  const FailureCase &c = GetParam();
  ASSERT_EQ(init(), TRUE);
  DBG_PRINTF_Set_Flag(TRUE, 0x85);
  UI8_T buffer[2] = {0x11, 0x22};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_Read(c.address, kDevSegment, 0x10, I2C_OP_READ_WORD, 2, buffer, 0), FALSE);
  const UI8_T data[3] = {1, 2, 3};
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_Write_delay(c.address, kDevSegment, 0x10, I2C_OP_BLOCK_WRITE, 0, 3, data, 0),
            FALSE);
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_Write(c.address, kDevSegment, 0x10, I2C_OP_WRITE_BYTE, 1, data, 0), FALSE);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(buffer[0], 0x11);
  EXPECT_EQ(buffer[1], 0x22);
  char result[64];
  // The message ends in cnt:49 here and in cnt:0 in the stuck-transfer test below, so a log tells
  // a failure the engine reported from a wait that ran out.
  snprintf(result, sizeof(result), "Result: 0x%x, cnt:49", c.completion);
  EXPECT_NE(out.find(result), std::string::npos) << out;
}

// No device is attached at 0x52, which gives the NACK; at 0x51 sits the StretchingDevice.
INSTANTIATE_TEST_SUITE_P(Failures, TransferFailureTest,
                         ::testing::Values(FailureCase{"Nack", 0x52, 0x81000000u},
                                           FailureCase{"BusTimeout", 0x51, 0x82000000u}),
                         [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// A transfer that runs out of time leaves the engine busy, and recovery belongs to the next
// transfer. The reset counter shows this: 0 after the time-out, 1 after the following read.
TEST_F(DriverSimTest, StuckTransferTimesOutAndTheNextOneResetsTheEngine)
{
  ASSERT_EQ(init(), TRUE);
  DBG_PRINTF_Set_Flag(TRUE, 0x85);
  board_->fpga().stick_next(1);
  UI8_T buffer[2] = {0x11, 0x22};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_Read(kDevAddress, kDevSegment, 0x10, I2C_OP_READ_WORD, 2, buffer, 0), FALSE);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(", cnt:0"), std::string::npos) << out;
  EXPECT_EQ(buffer[0], 0x11);
  EXPECT_EQ(board_->fpga().resets(), 0u);
  // The engine still reads busy; the next transfer resets it and goes through.
  board_->clock().advance_ms(1);
  // Makes sure that the engine really is busy; otherwise the reset checked below would prove
  // nothing.
  EXPECT_NE(board_->memory().fpga_read(FpgaSim::kCtrl), 0u);
  ASSERT_EQ(DRV_PCIE_CHASSISD_I2C_Read(kDevAddress, kDevSegment, 0x10, I2C_OP_READ_WORD, 2, buffer, 0), TRUE);
  EXPECT_EQ(board_->fpga().resets(), 1u);
  EXPECT_EQ(buffer[0], 0x34);
}

// The child process takes the engine lock and keeps it for 100 ms while the parent starts a read,
// which has to wait until the lock is free and then succeed.
TEST_F(DriverSimTest, TransferWaitsWhileAnotherProcessHoldsTheEngine)
{
  ASSERT_EQ(init(), TRUE);
  // Through this pipe the child reports that it holds the lock. Without it the parent could read
  // first, and the test would measure nothing.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    pthread_mutex_t *lock = OS_ADPT_Create_Shared_Semaphore("FPGA_CHASSISD", 1);
    if (lock == nullptr || OS_ADPT_Lock_Shared_Semaphore(lock) != TRUE) {
      // _exit ends the child without the exit handlers and buffered output it inherited from the
      // test process.
      _exit(1);
    }
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) {
      _exit(1);
    }
    usleep(100000);
    OS_ADPT_Unlock_Shared_Semaphore(lock);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // The clock starts after the child's byte has arrived, so part of the 100 ms may already be
  // over; the limit of 50 ms below leaves room for that.
  auto start = std::chrono::steady_clock::now();
  UI8_T buffer[2] = {0, 0};
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_Read(kDevAddress, kDevSegment, 0x10, I2C_OP_READ_WORD, 2, buffer, 0), TRUE);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(50)) << "transfer ran while the other process held the engine";
  int status = 0;
  // Collects the child and its exit code; 1 would mean that it never got the lock or could not
  // report it.
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(ready[0]);
  close(ready[1]);
}

// Here the busy state is written straight into the control register instead of coming from a stuck
// transfer. A value other than 0 must lead to exactly one reset, after which the same read goes
// through.
TEST_F(DriverSimTest, BusyControlBeforeATransferResetsTheEngine)
{
  ASSERT_EQ(init(), TRUE);
  board_->memory().fpga_write(FpgaSim::kCtrl, 5);
  UI8_T buffer[2] = {0, 0};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(DRV_PCIE_CHASSISD_I2C_Read(kDevAddress, kDevSegment, 0x10, I2C_OP_READ_WORD, 2, buffer, 0), TRUE);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("rst err"), std::string::npos) << out;
  EXPECT_EQ(board_->fpga().resets(), 1u);
  // The high byte of the word 0x1234 shows that the data arrived after the reset.
  EXPECT_EQ(buffer[1], 0x12);
}

}  // namespace
