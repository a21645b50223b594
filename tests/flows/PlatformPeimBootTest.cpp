// The platform maker's small PEIMs on a board boot, both variants: the FPGA
// window PEIM opens the chassis FPGA's registers for every later module; the
// memory-size PEIM reports the installed memory from the memory-init data
// HOB once memory is found.
#include <gtest/gtest.h>

#include "FirmwareBuild.h"

#include <FpgaRegisters.h>
#include <Guid/MemoryInitData.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "cores/BootRunner.h"

namespace {

// Two parameterised suites boot a board with two PEIMs each and check what it shows afterwards.
// The window suite seeds FPGA registers, reads one before the window PEIM runs and reads them
// again after PEI. The memory suite plays the memory initialisation itself, leaving a HOB of
// chosen length and content, and compares the debug output. Entries are registered before the run,
// and results leave them through captured locals that are checked after it.
constexpr uint64_t kLgmrEcam = 0x800F8098;  // LPC bridge 0:31:0 register 0x98

class FpgaWindowOpenBoot : public ::testing::TestWithParam<int> {};

TEST_P(FpgaWindowOpenBoot, OpensTheWindowSoTheBiosStatusRegisterReadsBack) {
  board::Board board{board::BoardConfig{.variant = GetParam()}};
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  // Poke reaches the FPGA directly, so it works with the window closed. Neither value is 0xFF, the
  // byte expected from an address nobody decodes.
  board.fpga().Poke(FPGA_REG_BIOS_STATUS, 1, 0x26);
  board.fpga().Poke(FPGA_REG_CONSOLE_OPTIONS, 1, 0xA0);

  uint64_t closedRead = 0;
  uint64_t statusRead = 0;
  uint64_t consoleRead = 0;
  uint64_t lgmr = 0;
  cores::BootPlan plan;
  // The probe is listed first so that its read comes before the window opens.
  plan.peims = {{"ProbeBeforeWindow"}, {"FpgaWindowOpenPei"}};
  loader.Register("ProbeBeforeWindow", [&](void*, void*) -> EFI_STATUS {
    closedRead = board.MmioRead(FPGA_WINDOW_BASE + FPGA_REG_BIOS_STATUS, 1);
    return EFI_SUCCESS;
  });
  plan.afterPei = [&](cores::BootContext& ctx) {
    statusRead = ctx.board.MmioRead(FPGA_WINDOW_BASE + FPGA_REG_BIOS_STATUS, 1);
    consoleRead = ctx.board.MmioRead(FPGA_WINDOW_BASE + FPGA_REG_CONSOLE_OPTIONS, 1);
    // In configuration space device 31 function 0 lies at 31 * 0x8000 = 0xF8000, so base
    // 0x80000000 plus register 0x98 gives 0x800F8098.
    lgmr = ctx.board.MmioRead(kLgmrEcam, 4);
  };
  auto records = runner.Run(plan, 1);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_EQ(records[0].pei.dispatched.size(), 2u);
  EXPECT_EQ(closedRead, 0xFFu) << "the window decoded before the PEIM ran";
  // The upper half places the decoded range at 0xFC800000 and bit 0 enables it.
  EXPECT_EQ(lgmr, 0xFC800001u);
  EXPECT_EQ(statusRead, 0x26u);
  EXPECT_EQ(consoleRead, 0xA0u);
}

INSTANTIATE_TEST_SUITE_P(BothVariants, FpgaWindowOpenBoot, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

// ------------------------------------------------------ memory size report

EFI_GUID kMemoryInitDataHobGuid = MEMORY_INIT_DATA_HOB_GUID;

// One HOB shape and the message it must produce. The count is optional so that a missing HOB
// differs from a HOB with a count of zero.
struct MemoryCase {
  const char* name;
  int variant;
  std::optional<uint32_t> units;   // count of 64 MB units; none: no HOB
  size_t dataLength;               // bytes of HOB data (0: exactly up to the count)
  const char* expected;
};

class MemorySizeReportBoot : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(MemorySizeReportBoot, ReportsTheSizeOnceMemoryIsFound) {
  const MemoryCase& c = GetParam();
  board::Board board{board::BoardConfig{.variant = c.variant}};
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  // The count lies at a different offset in each variant's data.
  const size_t offset = c.variant == 1 ? MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V1 : MEMORY_INIT_DATA_TOTAL_MEMORY_OFFSET_V2;
  bool beforeMemory = false;
  // The memory initialisation (outside the system) as a test PEIM: it leaves
  // its data HOB before memory is installed.
  loader.Register("MemoryInitDataPei", [&](void*, void* services) -> EFI_STATUS {
    auto** pei = static_cast<const EFI_PEI_SERVICES**>(services);
    // The report PEIM is listed first, so it must still be silent here. The text searched for is
    // part of both the size message and the failure message.
    beforeMemory = runner.Board().debug_output().find("Total Memory") == std::string::npos;
    if (!c.units) return EFI_SUCCESS;
    // Room for the four-byte count, rounded up to a multiple of 8: an offset of 21906 needs 21910
    // bytes and gets 21912.
    const size_t length = c.dataLength != 0 ? c.dataLength : (offset + 4 + 7) & ~size_t{7};
    void* hob = nullptr;
    EFI_STATUS status = (*pei)->CreateHob(pei, EFI_HOB_TYPE_GUID_EXTENSION,
                                          static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + length), &hob);
    if (EFI_ERROR(status)) return status;
    auto* guidHob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
    guidHob->Name = kMemoryInitDataHobGuid;
    auto* data = reinterpret_cast<uint8_t*>(guidHob + 1);
    // A non-zero filler makes a count read from the wrong offset show up as a wrong size.
    std::memset(data, 0x5A, length);
    // The count is written only if it fits whole; in the short cases the HOB holds nothing but
    // filler.
    if (length >= offset + 4) std::memcpy(data + offset, &*c.units, 4);
    return EFI_SUCCESS;
  });
  cores::BootPlan plan;
  // The report comes first although its data does not exist yet, so it has to wait for memory to
  // be found.
  plan.peims = {{"MemorySizeReportPei"}, {"MemoryInitDataPei"}};
  plan.runBds = false;
  auto records = runner.Run(plan, 1);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_TRUE(records[0].pei.memoryDiscovered);
  // A missing or short HOB must end in a message, not in a failed PEIM.
  EXPECT_TRUE(records[0].pei.failed.empty());
  EXPECT_TRUE(beforeMemory);
  std::string text = board.debug_output();
  // Carriage returns are dropped because the expected texts use bare newlines.
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  EXPECT_DEBUG_TRACE(text, c.expected);
  // Equal first and last positions mean the text occurs at most once.
  EXPECT_EQ(text.find("Memory Size"), text.rfind("Memory Size")) << "reported once";
}

// Sizes are units times 64 MB in whole gigabytes: 0x600 is 1536 units, 98304 MB or 96GB, while
// 0x17 is 23 units, 1472 MB, and is reported as 1GB. The 0x6000 case has data running on far past
// the count, which must not disturb the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemorySizeReportBoot,
    ::testing::Values(MemoryCase{"Variant1NinetySixGigabytes", 1, 0x600, 0, "\nTotal Memory Size = 96GB\n"},
                      MemoryCase{"Variant2NinetySixGigabytes", 2, 0x600, 0, "\nTotal Memory Size = 96GB\n"},
                      MemoryCase{"Variant1RoundedDown", 1, 0x17, 0, "\nTotal Memory Size = 1GB\n"},
                      MemoryCase{"Variant2RoundedDown", 2, 0x17, 0, "\nTotal Memory Size = 1GB\n"},
                      MemoryCase{"Variant2LongHob", 2, 0x20, 0x6000, "\nTotal Memory Size = 2GB\n"},
                      MemoryCase{"Variant1NoHob", 1, std::nullopt, 0, "\nUnable to determine Total Memory Size\n"},
                      MemoryCase{"Variant2NoHob", 2, std::nullopt, 0, "\nUnable to determine Total Memory Size\n"},
                      // HOB data comes in multiples of 8 bytes: 21904 ends two bytes
                      // before the first variant's count and inside the second's.
                      MemoryCase{"Variant1HobEndsBeforeTheCount", 1, 0x600, 21904, "\nUnable to determine Total Memory Size\n"},
                      MemoryCase{"Variant2HobEndsInsideTheCount", 2, 0x600, 21904, "\nUnable to determine Total Memory Size\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
