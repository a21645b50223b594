// The LPC command sets of the flash part support against the board's LPC
// flash parts: recognition, program, erase, and failures that end the call.
#include <gtest/gtest.h>

#include <Library/DualModePcdLib.h>
#include <Library/FdSupportLib.h>
#include <Library/FlashDevicesLib.h>
#include <Library/FlashWriteEnableLib.h>
#include <Library/KoltRegistrationLib.h>

#include <cstring>

#include "FlashTestEnv.h"
#include "board/lpcflash/lpc_flash.h"

using flashtest::TestEnv;
namespace lpc = board::lpcflash;

namespace {

constexpr uint64_t kBase = 0xFE000000;

// Serialises the device info as the raw bytes in which the settings database keeps pointer-type
// values.
std::vector<uint8_t> Info(uint32_t type, uint16_t id) {
  FLASH_DEVICE_INFO_VALUE v{type, id, 0, 16, 256};
  std::vector<uint8_t> b(sizeof(v));
  std::memcpy(b.data(), &v, sizeof(v));
  return b;
}

// The command addresses are absolute, so the part's own command offsets are added to the window
// base.
std::vector<uint8_t> Config() {
  LPC_FLASH_CONFIG_VALUE v{};
  v.ValueSize = sizeof(v);
  v.Config.IdAddress = kBase;
  v.Config.Command1Address = kBase + lpc::JedecLpcFlash::kCommand1;
  v.Config.Command2Address = kBase + lpc::JedecLpcFlash::kCommand2;
  std::vector<uint8_t> b(sizeof(v));
  std::memcpy(b.data(), &v, sizeof(v));
  return b;
}

// Fixture shared by both command sets; PART is the board model that answers at kBase.
template <typename PART>
class LpcFlash : public ::testing::Test {
 protected:
  // Each test calls this first, naming the part type to look for. The part is attached and the
  // settings are stored before the constructors and FlashDevicesSelect run, since recognition
  // needs both the description and a part that answers.
  void Start(uint32_t type) {
    part = std::make_unique<PART>(env.board());
    env.InstallTables();
    env.InstallPcd();
    env.SetPcdPtr(gFlashDeviceInfoPcdGuid, 1, Info(type, 0xBF5B));
    env.SetPcdPtr(gFlashDeviceConfigPcdGuid, 1, Config());
    env.SetPcdPtr(gFlashDeviceVendorNamePcdGuid, 1, {'L', 0});
    env.SetPcdPtr(gFlashDevicePartNamePcdGuid, 1, {'P', 0});
    ASSERT_EQ(DualModePcdLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(KoltRegistrationLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(FlashWriteEnableLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(FdSupportLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_NE(FlashDevicesSelect(), nullptr);
    // Drops the writes made during recognition, so that later counts cover only the test's own
    // calls.
    part->writes.clear();
  }
  // Counts by value and ignores the address, so a data byte equal to the command would count too.
  // It suits erases, which send no data.
  size_t CountWrites(uint8_t value) {
    size_t n = 0;
    for (auto& w : part->writes) n += (w.second == value) ? 1 : 0;
    return n;
  }
  // Bit 0 of LPC register 0xDC is the BIOS write enable. Every program or erase must leave it
  // clear, on failure as well as on success.
  void ExpectWindowClosed() {
    EXPECT_EQ(env.board().lpc().Peek(0xDC, 1) & 1, 0u);
    EXPECT_FALSE(FlashWriteModeActive());
  }
  TestEnv env;
  // Declared after env, so it is destroyed first, while the board it was built on still exists.
  std::unique_ptr<PART> part;
};

using JedecFlash = LpcFlash<lpc::JedecLpcFlash>;
using StatusFlash = LpcFlash<lpc::StatusLpcFlash>;

TEST_F(JedecFlash, RecognisedProgramsAndReadsBack) {
  Start(LpcFlashType1);
  EXPECT_EQ(GetFlashDevice()->DeviceType, static_cast<UINT32>(LpcFlashType1));
  EXPECT_EQ(GetFlashDevice()->DeviceInfo.SizeCode, 4);   // 1 MB
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  // The count goes in as the request and comes back as progress: the failure tests below read from
  // it the index of the byte that failed.
  UINTN n = data.size();
  ASSERT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(kBase + 0x100), data.data(), &n, 0), EFI_SUCCESS);
  std::vector<uint8_t> back(5);
  ASSERT_EQ(FlashDeviceRead(back.data(), kBase + 0x100, back.size()), EFI_SUCCESS);
  EXPECT_EQ(back, data);
  // Programming the same bytes again writes nothing.
  part->writes.clear();
  ASSERT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(kBase + 0x100), data.data(), &n, 0), EFI_SUCCESS);
  EXPECT_TRUE(part->writes.empty());
  ExpectWindowClosed();
}

// One erase request with the command byte to look for and how often it must appear in the write
// log.
struct EraseCase {
  const char* name;
  UINTN size;
  EFI_STATUS status;
  uint8_t command;
  size_t units;
};

// JedecFlash is already a Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class JedecErase : public JedecFlash, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(JedecErase, UnitsByAlignment) {
  Start(LpcFlashType1);
  const EraseCase& c = GetParam();
  // Fills 0x40000 bytes with zero, more than the largest case of 0x30000, so that erased bytes
  // stand out and the byte just past the range is known to be zero.
  std::memset(part->contents().data(), 0, 0x40000);
  EXPECT_EQ(FlashDeviceErase(kBase, c.size), c.status);
  EXPECT_EQ(CountWrites(c.command), c.units);
  if (c.status == EFI_SUCCESS) {
    EXPECT_TRUE(std::all_of(part->contents().begin(), part->contents().begin() + c.size, [](uint8_t b) { return b == 0xFF; }));
    // The first byte after the range must survive, which catches a unit that is too large or one
    // too many.
    EXPECT_EQ(part->contents()[c.size], 0);
  }
  ExpectWindowClosed();
}

// 0x30000 is a multiple of 0x10000 and takes three block erases. 0x11000 is not, so the whole
// range goes by 0x1000 sectors, 17 of them, rather than one block and one sector. Sizes of 0x800
// and 0 are refused before an erase command is sent.
INSTANTIATE_TEST_SUITE_P(Cases, JedecErase,
                         ::testing::Values(EraseCase{"ThreeBlocks", 0x30000, EFI_SUCCESS, 0x50, 3},
                                           EraseCase{"SeventeenSectors", 0x11000, EFI_SUCCESS, 0x30, 17},
                                           EraseCase{"NotAWholeSector", 0x800, EFI_INVALID_PARAMETER, 0x30, 0},
                                           EraseCase{"Zero", 0, EFI_INVALID_PARAMETER, 0x30, 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(JedecFlash, ByteThatDoesNotTakeEndsTheProgram) {
  Start(LpcFlashType1);
  // Programming can only clear bits, so 0x00 stays 0x00 when 0x5A is written. Byte 0 succeeds,
  // which is why the count comes back as 1.
  part->contents()[0x201] = 0x00;   // byte 1 cannot become 0x5A
  std::vector<uint8_t> data = {0x11, 0x5A, 0x33};
  UINTN n = data.size();
  EXPECT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(kBase + 0x200), data.data(), &n, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(part->contents()[0x202], 0xFF) << "nothing after the failed byte";
  ExpectWindowClosed();
}

TEST_F(JedecFlash, EraseThatNeverFinishesFailsAndStops) {
  Start(LpcFlashType1);
  part->never_ready = true;
  // The range holds two 0x10000 blocks, so a single erase shows that the loop stopped at the first
  // timeout.
  EXPECT_EQ(FlashDeviceErase(kBase, 0x20000), EFI_DEVICE_ERROR);
  EXPECT_EQ(part->erases, 1u) << "no unit after the failed one";
  ExpectWindowClosed();
}

TEST_F(JedecFlash, ProgramThatNeverSettlesFails) {
  Start(LpcFlashType1);
  part->never_ready = true;
  std::vector<uint8_t> data = {0x12, 0x34};
  UINTN n = data.size();
  EXPECT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(kBase + 0x300), data.data(), &n, 0), EFI_DEVICE_ERROR);
  EXPECT_LT(n, data.size());
  EXPECT_EQ(part->contents()[0x301], 0xFF) << "a part that stays busy takes no further byte";
  ExpectWindowClosed();
}

// A toggle that outlasts the poll bound while the byte took: the count and
// the device error are recorded, and the program goes on with the next byte.
TEST_F(JedecFlash, ProgramThatSettlesLateGoesOnAndReportsTheError) {
  Start(LpcFlashType1);
  part->busy_for_reads = LPC_TYPE1_PROGRAM_POLL_ROUNDS + 1;   // the first read and every poll see it busy
  std::vector<uint8_t> data = {0x12, 0x34, 0x56};
  UINTN n = data.size();
  // The count is the index of the byte that timed out, not the number of bytes changed: it is 0
  // here although all three bytes land in the part.
  EXPECT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(kBase + 0x300), data.data(), &n, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(n, 0u) << "the byte whose poll ran out";
  EXPECT_EQ(part->contents()[0x300], 0x12);
  EXPECT_EQ(part->contents()[0x301], 0x34) << "the program went on";
  EXPECT_EQ(part->contents()[0x302], 0x56);
  ExpectWindowClosed();
}

TEST_F(StatusFlash, RecognisedProgramsAndErases) {
  Start(LpcFlashType2);
  EXPECT_EQ(GetFlashDevice()->DeviceType, static_cast<UINT32>(LpcFlashType2));
  std::vector<uint8_t> data = {9, 8, 7};
  UINTN n = data.size();
  // The last argument is the block address to which the closing commands go. It differs from the
  // target, 0x10010, so the two checks on the write log can tell them apart.
  ASSERT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(kBase + 0x10010), data.data(), &n, kBase + 0x10000), EFI_SUCCESS);
  EXPECT_EQ(part->contents()[0x10011], 8);
  // Clear status and read array at the LBA address end the program.
  ASSERT_GE(part->writes.size(), 2u);
  EXPECT_EQ(part->writes[part->writes.size() - 2], std::make_pair(0x10000u, uint8_t{0x50}));
  EXPECT_EQ(part->writes.back(), std::make_pair(0x10000u, uint8_t{0xFF}));
  ASSERT_EQ(FlashDeviceErase(kBase + 0x10000, 0x10000), EFI_SUCCESS);
  EXPECT_EQ(part->contents()[0x10011], 0xFF);
  // This command set erases whole 0x10000 blocks, so 0x1000 is refused. A size of zero succeeds
  // here, whereas the other command set rejects it.
  EXPECT_EQ(FlashDeviceErase(kBase, 0x1000), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FlashDeviceErase(kBase, 0), EFI_SUCCESS);
  ExpectWindowClosed();
}

TEST_F(StatusFlash, TimeOutsEndProgramAndEraseWithDeviceError) {
  Start(LpcFlashType2);
  part->never_ready = true;
  std::vector<uint8_t> data = {1, 2};
  UINTN n = data.size();
  EXPECT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(kBase + 0x20000), data.data(), &n, kBase + 0x20000), EFI_DEVICE_ERROR);
  EXPECT_EQ(n, 0u);
  // The total is taken after the failed program, so the check measures the erase call alone. Its
  // range covers two blocks, and only the first may be started.
  uint64_t erases = part->erases;
  EXPECT_EQ(FlashDeviceErase(kBase + 0x30000, 0x20000), EFI_DEVICE_ERROR);
  EXPECT_EQ(part->erases, erases + 1) << "the second block is never started";
  ExpectWindowClosed();
}

}  // namespace
