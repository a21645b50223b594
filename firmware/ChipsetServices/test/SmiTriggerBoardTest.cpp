// SMM control on the board, both variants, from the host image: Trigger
// reaches an SMM handler with its command byte (0xFF by default) and refuses
// a periodic SMI or a data byte other than 1 without raising one; the PM
// registers the driver programs at load, read from the board's write log,
// with the platform in and out of ACPI mode, for a PCH of each series; the
// two members moved by exactly the virtual-address offset, and Trigger
// still working for the operating system after the change.
#include <gtest/gtest.h>

#include <Protocol/SmmControl2.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FirmwareBuild.h"
#include "board/board.h"
#include "cores/BootRunner.h"
#include "cores/SmmCore.h"

namespace {

// Boots the runtime driver on a simulated board and checks it from three sides: the protocol it
// installs, the registers it writes and the debug text it prints. Each test fills a BootPlan with
// callbacks: afterPei arranges register state before the driver loads, afterDxe uses or records
// what the driver left, and os runs after the virtual-address change. The callbacks run inside
// runner.Run and pass results out through locals captured by reference, so those locals must
// outlive the call. Load-time writes are compared as whole ordered lists, so an extra, missing or
// reordered write fails.
constexpr uint16_t kPmBase = 0x400;
// Log entries carry absolute addresses while Peek and Poke take offsets within a block, so
// expectations add these bases: PM offset 0x34 is logged as 0x434.
constexpr uint16_t kGpioBase = 0x500;

// Equality covers the width too, so the right value written with the wrong access size is a
// mismatch.
struct Written {
  uint64_t address;
  unsigned width;
  uint64_t value;
  bool operator==(const Written&) const = default;
};

// GoogleTest finds this operator when a comparison fails and prints addresses and values in hex
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Written& w) {
  char text[64];
  std::snprintf(text, sizeof text, "{0x%llx, %u, 0x%llx}", static_cast<unsigned long long>(w.address), w.width,
                static_cast<unsigned long long>(w.value));
  return os << text;
}

// Reads are dropped because a read-modify-write would otherwise put its read into the list; the
// order of the writes is kept.
std::vector<Written> Writes(const board::RegisterLog& log) {
  std::vector<Written> out;
  for (const auto& e : log.entries()) {
    if (!e.is_read) out.push_back({e.address, e.width, e.value});
  }
  return out;
}

// Returns the installed interface itself, not a copy, so a kept pointer shows later changes to its
// members. Null means the protocol is not installed, which one test expects.
EFI_SMM_CONTROL2_PROTOCOL* LocateControl(cores::BootContext& ctx) {
  EFI_GUID guid = EFI_SMM_CONTROL2_PROTOCOL_GUID;
  void* iface = nullptr;
  if (EFI_ERROR(ctx.dxe->Handles().LocateProtocol(&guid, nullptr, &iface))) return nullptr;
  return static_cast<EFI_SMM_CONTROL2_PROTOCOL*>(iface);
}

// Carriage returns are removed so that expected texts can be written with a bare newline.
std::string Output(const board::Board& board) {
  std::string text = board.debug_output();
  std::erase(text, '\r');
  return text;
}

// ---------------------------------------------------------------- Trigger

class SmiTrigger : public ::testing::TestWithParam<int> {};

TEST_P(SmiTrigger, RaisesTheSoftwareSmiWithItsCommandByte) {
  board::Board board({.variant = GetParam()});
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  cores::BootPlan plan;
  plan.drivers = {{"SmiTriggerRuntimeDxe", cores::DriverKind::Runtime}};
  std::map<UINTN, int> handled;
  plan.afterDxe = [&](cores::BootContext& ctx) {
    for (UINTN value : {0x5AU, 0xFFU, 0x01U}) {
      // The value is captured by copy because the handler is called after this loop iteration has
      // ended; the map is captured by reference so the counts can be read below.
      ASSERT_EQ(ctx.smm->RegisterHostSwHandler(value, [&handled, value](EFI_HANDLE, const void*, void*, UINTN*) {
        ++handled[value];
        return EFI_SUCCESS;
      }), EFI_SUCCESS);
    }
    EFI_SMM_CONTROL2_PROTOCOL* control = LocateControl(ctx);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->MinimumTriggerPeriod, 0u);

    UINT8 command = 0x5A, data = 1;
    EXPECT_EQ(control->Trigger(control, &command, &data, FALSE, 0), EFI_SUCCESS);
    EXPECT_EQ(handled[0x5A], 1);
    // A null data pointer is accepted here because the command pointer is null as well; with a
    // command given, the same null is refused further down.
    EXPECT_EQ(control->Trigger(control, nullptr, nullptr, FALSE, 0), EFI_SUCCESS);
    EXPECT_EQ(handled[0xFF], 1) << "no command port: 0xFF";
    EXPECT_EQ(board.apm().log().entries().back().value, 0xFFu);

    // Refused: nothing reaches port 0xB2 and no SMI is raised.
    const uint64_t smis = board.smi_count();
    const size_t apmWrites = board.apm().log().size();
    UINT8 zero = 0, two = 2;
    EXPECT_EQ(control->Trigger(control, &command, &zero, FALSE, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(control->Trigger(control, &command, &two, FALSE, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(control->Trigger(control, &command, nullptr, FALSE, 0), EFI_INVALID_PARAMETER);
    // Emptied so that the exact comparison below sees only the text of the periodic request.
    board.ClearDebugOutput();
    EXPECT_EQ(control->Trigger(control, &command, &data, TRUE, 10), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Output(board), DebugOutput("Invalid parameter\n"));
    EXPECT_EQ(board.smi_count(), smis);
    EXPECT_EQ(board.apm().log().size(), apmWrites);
    EXPECT_EQ(handled[0x5A], 1);

    // Clear acknowledges: PM1_STS bit 11, APM_STS and EOS.
    board.pm().Poke(0x34, 4, 0x20);
    board.pm().Poke(0x30, 4, board.pm().Peek(0x30, 4) & ~0x2ULL);
    board.pm().log().Clear();
    EXPECT_EQ(control->Clear(control, FALSE), EFI_SUCCESS);
    EXPECT_EQ(board.pm().Peek(0x34, 4) & 0x20, 0u);
    EXPECT_NE(board.pm().Peek(0x30, 4) & 0x2, 0u);
    const auto writes = Writes(board.pm().log());
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], (Written{kPmBase + 0x00, 2, 0x0800}));
    // The status bit is cleared by writing a one to it: 0x20 goes out and bit 5 then reads 0.
    EXPECT_EQ(writes[1], (Written{kPmBase + 0x34, 4, 0x20}));
    EXPECT_EQ(control->Clear(control, TRUE), EFI_INVALID_PARAMETER);
  };
  // An ASSERT inside a callback leaves only that callback, so the run still returns and its record
  // is checked here.
  const auto records = runner.Run(plan, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_TRUE(records[0].dxeFailed.empty());
  EXPECT_TRUE(records[0].faults.empty());
}

TEST_P(SmiTrigger, AfterTheVirtualAddressChange) {
  // Offset 0 leaves the pointers callable in the test process; 4 GiB shows that the full 64-bit
  // offset is added.
  for (UINT64 offset : {UINT64{0}, UINT64{0x100000000}}) {
    SCOPED_TRACE(offset);
    board::Board board({.variant = GetParam()});
    cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
    cores::BootRunner runner(board, loader);
    cores::BootPlan plan;
    plan.drivers = {{"SmiTriggerRuntimeDxe", cores::DriverKind::Runtime}};
    plan.virtualOffset = offset;
    EFI_SMM_CONTROL2_PROTOCOL* kept = nullptr;
    // A copy by value, because the change rewrites the interface in place and the old pointers
    // would be lost.
    EFI_SMM_CONTROL2_PROTOCOL before{};
    int handled = 0;
    plan.afterDxe = [&](cores::BootContext& ctx) {
      kept = LocateControl(ctx);
      ASSERT_NE(kept, nullptr);
      before = *kept;
      ctx.smm->RegisterHostSwHandler(0x77, [&handled](EFI_HANDLE, const void*, void*, UINTN*) {
        ++handled;
        return EFI_SUCCESS;
      });
    };
    // Without this flag a run that never reached the os callback would pass with its expectations
    // unchecked.
    bool ran = false;
    plan.os = [&](cores::OsHarness&) {
      ran = true;
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(kept->Trigger), reinterpret_cast<uintptr_t>(before.Trigger) + offset);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(kept->Clear), reinterpret_cast<uintptr_t>(before.Clear) + offset);
      // With a nonzero offset the moved pointers do not lead to code in this process, so only
      // their values are compared.
      if (offset == 0) {
        UINT8 command = 0x77, data = 1;
        EXPECT_EQ(kept->Trigger(kept, &command, &data, FALSE, 0), EFI_SUCCESS);
        EXPECT_EQ(handled, 1);
      }
    };
    const auto records = runner.Run(plan, 1);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
    EXPECT_TRUE(records[0].faults.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, SmiTrigger, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "Variant" + std::to_string(info.param); });

// ---------------------------------------------------------------- registers at load

struct InitCase {
  const char* name;
  int variant;
  uint16_t lpcId;
  bool sciEnabled;
};

// The LPC device id picks the register set. 0x8C43 shares its high byte with series 1 but is
// expected to be treated as neither series.
const InitCase kInitCases[] = {
    {"Variant1Series1SciClear", 1, 0x8C54, false}, {"Variant1Series1SciSet", 1, 0x8C54, true},
    {"Variant2Series1SciClear", 2, 0x8C56, false}, {"Variant2Series1SciSet", 2, 0x8C56, true},
    {"Variant1Series2SciClear", 1, 0x9C43, false}, {"Variant2Series2SciSet", 2, 0x9C45, true},
    {"UnknownPchSciClear", 1, 0x8C43, false},
};

class SmiTriggerInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(SmiTriggerInit, RegistersFromTheWriteLog) {
  const InitCase c = GetParam();
  board::Board board({.variant = c.variant, .lpc_device_id = c.lpcId});
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  cores::BootPlan plan;
  plan.drivers = {{"SmiTriggerRuntimeDxe", cores::DriverKind::Runtime}};
  plan.runBds = false;
  // The shift binds tighter than the comparison: 0x8C54 >> 8 gives 0x8C, while 0x8C43 needs its
  // own exclusion.
  const bool series1 = c.lpcId >> 8 == 0x8C && c.lpcId != 0x8C43;
  const bool series2 = c.lpcId >> 8 == 0x9C;
  // The seeded values make each later change visible, and the logs are cleared last so that they
  // start with the driver's own writes.
  plan.afterPei = [&](cores::BootContext&) {
    auto& pm = board.pm();
    pm.Poke(0x04, 4, c.sciEnabled ? 1 : 0);
    pm.Poke(0x24, 4, 0x100);             // a pending status bit above the five the driver clears
    pm.Poke(0x2C, 4, 0xFF);              // enables, five of them cleared
    // 0x20A3 has bits 13, 7, 5, 1 and 0 set. The driver must drop bits 13 and 1 and keep the rest,
    // which gives 0xA1.
    pm.Poke(0x30, 4, 0x20A3);            // TCO_EN and bit 7 set
    pm.Poke(0x02, 2, 0x0120);
    pm.log().Clear();
    board.gpio().log().Clear();
  };
  std::vector<Written> pm, gpio;
  // The logs are copied at this point so that writes made later in the run do not count.
  plan.afterDxe = [&](cores::BootContext&) {
    pm = Writes(board.pm().log());
    gpio = Writes(board.gpio().log());
  };
  const auto records = runner.Run(plan, 1);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;

  std::vector<Written> expected;
  auto at = [](uint16_t offset) { return static_cast<uint64_t>(kPmBase + offset); };
  // With the SCI bit set the platform is in ACPI mode, and the status and enable registers in this
  // block must be left alone.
  if (!c.sciEnabled) {
    expected.push_back({at(0x00), 2, 0xFFFF});
    expected.push_back({at(0x02), 2, 0});
    expected.push_back({at(0x04), 2, 0});
    if (series1) {
      expected.push_back({at(0x20), 4, 0xFFFFFFFF});
      expected.push_back({at(0x28), 4, 0});
      // The pending bit 0x100 is written back along with the five low bits: 0x100 | 0x1F = 0x11F.
      // The enables next lose the same five: 0xFF & ~0x1F = 0xE0.
      expected.push_back({at(0x24), 4, 0x11F});
      expected.push_back({at(0x2C), 4, 0xE0});
    } else if (series2) {
      // The two values are complements: bit 18 is left out of the first write and is the only bit
      // set in the second.
      expected.push_back({at(0x8C), 4, 0xFFFBFFFF});
      expected.push_back({at(0x9C), 4, 0x40000});
    }
  }
  // Outside the SCI condition, so series 1 gets these two writes in both modes.
  if (series1) {
    expected.push_back({at(0x38), 2, 0});
    expected.push_back({at(0x3A), 2, 0xFFFF});
  }
  expected.push_back({at(0x44), 2, 0xFFFF});
  expected.push_back({at(0x34), 4, 0xFFFFFFFF});
  // Last in the list: the statuses above are written with ones before this enable register is.
  expected.push_back({at(0x30), 4, 0xA1});
  EXPECT_EQ(pm, expected);

  std::vector<Written> expectedGpio;
  if (series2) {
    expectedGpio.push_back({kGpioBase + 0x54u, 4, 0});
    expectedGpio.push_back({kGpioBase + 0x50u, 4, 0xFFFF});
  }
  // For the other ids the expected list is empty, so a single GPIO write fails the case.
  EXPECT_EQ(gpio, expectedGpio);

  EXPECT_EQ(board.pm().Peek(0x30, 4), 0xA1u);
  EXPECT_EQ(board.pm().Peek(0x04, 4) & 1, c.sciEnabled ? 1u : 0u);
  EXPECT_EQ(board.pm().Peek(0x02, 2), c.sciEnabled ? 0x0120u : 0u) << "PM1_EN kept in ACPI mode";

  const std::string out = Output(board);
  EXPECT_NE(out.find(DebugOutput("SmmControlDriverEntryInit() Start\n")), std::string::npos);
  EXPECT_NE(out.find(DebugOutput("SmmControlDriverEntryInit() End\n")), std::string::npos);
  // Compares two truth values, so the message must be absent as well as present: it is expected
  // just for the unknown id in a build that is not a release.
  EXPECT_EQ(out.find("SMM Control Protocol not supported due to no proper PCH LPC found!\n") != std::string::npos,
            !kReleaseFirmware && !series1 && !series2);
}

INSTANTIATE_TEST_SUITE_P(Table, SmiTriggerInit, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

TEST(SmiTriggerNoPmBase, InstallsNothingAndTouchesNoRegister) {
  board::Board board({.variant = 1});
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  cores::BootPlan plan;
  plan.drivers = {{"SmiTriggerRuntimeDxe", cores::DriverKind::Runtime}};
  plan.runBds = false;
  plan.afterPei = [&](cores::BootContext&) {
    board.lpc().Poke(0x40, 4, 1);  // PMBASE 0 (the enable bit alone)
    board.pm().log().Clear();
  };
  // Starts true so that a callback that never ran fails the test instead of looking like a missing
  // protocol.
  bool located = true;
  plan.afterDxe = [&](cores::BootContext& ctx) { located = LocateControl(ctx) != nullptr; };
  const auto records = runner.Run(plan, 1);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_TRUE(records[0].dxeFailed.empty()) << "the driver's result is the event's";
  EXPECT_FALSE(located);
  EXPECT_EQ(board.pm().log().size(), 0u);
}

}  // namespace
