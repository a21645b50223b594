// The S3 boot-script save library and its replay: entries saved in DXE run
// again on the board after the registers lost their values; a table that
// breaks the store format runs not at all.
#include <gtest/gtest.h>

#include <Uefi.h>
#include <Guid/BootScriptTable.h>
#include <Host/HostBridge.h>
#include <Library/S3BootScriptLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BootScript.h"
#include "board/board.h"
#include "board/devices/lpc.h"
#include "cores/BootRunner.h"

namespace {

using standin::s3::ReplayBootScript;

constexpr uint64_t kRcbaScratch = board::lpc::kDefaultRcba + 0x2330;  // a plain RCBA register

// Gives each test its own board and DXE core. The board is declared first because the image loader
// is built from its host bridge. SetUp points gST and gBS at this core before a test saves
// anything, and TearDown clears them so that no pointer to a finished test's core remains.
struct BootScriptFixture : ::testing::Test {
  board::Board board;
  cores::ImageLoader loader{cores::DefaultImageRoot(), board.host_bridge()};
  cores::VariableStore variables;
  cores::StatusCodeRouter statusCodes;
  std::unique_ptr<cores::DxeCore> dxe;
  uint64_t ram = 0;  // a page of RAM the tests write through the script

  void SetUp() override {
    board.MakeCurrent();
    HostBridgeInstall(board.host_bridge());
    dxe = std::make_unique<cores::DxeCore>(cores::BoardDxePlatform(board, loader, variables, statusCodes));
    gST = dxe->SystemTable();
    gBS = dxe->BootServices();
    ASSERT_EQ(board.allocator().AllocatePages(0, board::kEfiBootServicesData, 1, &ram), EFI_SUCCESS);
  }
  void TearDown() override {
    gST = nullptr;
    gBS = nullptr;
  }

  // Looks the table up at each call instead of keeping the address; 0 means that no table is
  // published.
  uint64_t TableAddress() {
    auto* t = dxe->FindConfigurationTable(gBootScriptTableGuid);
    return t == nullptr ? 0 : board.PointerToPhysical(t);
  }
  // Null until a save succeeds, which BadArgumentsAreRefusedAndSaveNothing relies on.
  BOOT_SCRIPT_TABLE_HEADER* Table() {
    return static_cast<BOOT_SCRIPT_TABLE_HEADER*>(dxe->FindConfigurationTable(gBootScriptTableGuid));
  }
  uint32_t Ram32(uint64_t offset = 0) {
    uint32_t v = 0;
    std::memcpy(&v, board.PhysicalToPointer(ram + offset, 4), 4);
    return v;
  }
};

// ---- one entry of each kind: saved, register clobbered, replayed ----

struct RoundTripCase {
  std::string name;
  // Has to save exactly one entry, since the test expects one to be executed.
  std::function<RETURN_STATUS(BootScriptFixture&)> save;
  // Overwrites the target after the save, so that the check can pass only through the replay.
  std::function<void(BootScriptFixture&)> clobber;
  std::function<void(BootScriptFixture&)> check;
};

// Covers ports, memory and PCI configuration space with plain, FIFO, fill and read-modify-write
// entries. The port cases check the board's record of POST codes, where the writes to port 0x80
// arrive.
std::vector<RoundTripCase> RoundTripCases() {
  return {
      {"IoWrite",
       [](auto&) {
         UINT8 v = 0x5A;
         return S3BootScriptSaveIoWrite(EfiBootScriptWidthUint8, 0x80, 1, &v);
       },
       [](auto& f) { f.board.IoWrite(0x80, 1, 0x00); },
       [](auto& f) { EXPECT_EQ(f.board.post_codes().last(), 0x5A); }},
      {"IoWriteFifo",
       [](auto&) {
         // A FIFO width keeps the address fixed, so the three bytes go to port 0x80 one after the
         // other and not to 0x80, 0x81 and 0x82.
         UINT8 v[3] = {0x11, 0x22, 0x33};
         return S3BootScriptSaveIoWrite(EfiBootScriptWidthFifoUint8, 0x80, 3, v);
       },
       [](auto& f) { f.board.IoWrite(0x80, 1, 0x00); },
       [](auto& f) {
         // The record also holds the 0x00 of the clobber step, so only the last three codes are
         // compared.
         const auto codes = f.board.post_codes().codes();
         ASSERT_GE(codes.size(), 3u);
         EXPECT_EQ(std::vector<uint8_t>(codes.end() - 3, codes.end()), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
       }},
      {"MemWriteRam",
       [](auto& f) {
         UINT32 v[2] = {0xCAFEF00D, 0x12345678};
         return S3BootScriptSaveMemWrite(EfiBootScriptWidthUint32, f.ram, 2, v);
       },
       [](auto& f) { std::memset(f.board.PhysicalToPointer(f.ram, 8), 0, 8); },
       [](auto& f) {
         EXPECT_EQ(f.Ram32(0), 0xCAFEF00Du);
         EXPECT_EQ(f.Ram32(4), 0x12345678u);
       }},
      {"MemWriteFill",
       [](auto& f) {
         // A fill width stores one value and repeats it over rising addresses: 4 values of 4 bytes
         // fill offsets 0 to 15. The word at offset 16 must stay 0, which shows that the fill
         // stops in time.
         UINT32 v = 0xA5A5A5A5;
         return S3BootScriptSaveMemWrite(EfiBootScriptWidthFillUint32, f.ram, 4, &v);
       },
       [](auto& f) { std::memset(f.board.PhysicalToPointer(f.ram, 16), 0, 16); },
       [](auto& f) {
         for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(f.Ram32(4 * i), 0xA5A5A5A5u) << i;
         EXPECT_EQ(f.Ram32(16), 0u);
       }},
      {"MemReadWriteMmio",
       [](auto&) {
         // The replay keeps the bits set in the mask and then ORs the data in: 0x1234FF78 &
         // 0xFFFF00FF = 0x12340078, and | 0x00000300 gives 0x12340378.
         UINT32 data = 0x00000300, mask = 0xFFFF00FF;
         return S3BootScriptSaveMemReadWrite(EfiBootScriptWidthUint32, kRcbaScratch, &data, &mask);
       },
       [](auto& f) { f.board.MmioWrite(kRcbaScratch, 4, 0x1234FF78); },
       [](auto& f) { EXPECT_EQ(f.board.MmioRead(kRcbaScratch, 4), 0x12340378u); }},
      {"PciCfgWrite",
       [](auto&) {
         UINT32 v = 0x00FC0A01;
         return S3BootScriptSavePciCfgWrite(EfiBootScriptWidthUint32, S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 31, 0, 0x84),
                                            1, &v);
       },
       [](auto& f) { f.board.PciWrite(0, 31, 0, 0x84, 4, 0); },
       [](auto& f) { EXPECT_EQ(f.board.PciRead(0, 31, 0, 0x84, 4), 0x00FC0A01u); }},
      {"PciCfgReadWrite",
       [](auto&) {
         // The same rule in configuration space: 0x00FC0B00 & 0x0000FF00 = 0x00000B00, and |
         // 0x00040001 gives 0x00040B01. The 0x0B comes from the clobber step, so the register is
         // really read at the replay.
         UINT32 data = 0x00040001, mask = 0x0000FF00;
         return S3BootScriptSavePciCfgReadWrite(EfiBootScriptWidthUint32,
                                                S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 31, 0, 0x88), &data, &mask);
       },
       [](auto& f) { f.board.PciWrite(0, 31, 0, 0x88, 4, 0x00FC0B00); },
       [](auto& f) { EXPECT_EQ(f.board.PciRead(0, 31, 0, 0x88, 4), 0x00040B01u); }},
  };
}

struct RoundTrip : BootScriptFixture, ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, ReplayRestoresTheRegister) {
  ASSERT_EQ(GetParam().save(*this), RETURN_SUCCESS);
  GetParam().clobber(*this);
  const auto r = ReplayBootScript(board, TableAddress());
  EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.problems);
  EXPECT_EQ(r.executed, 1u);
  GetParam().check(*this);
}

// The case names become part of the test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(BootScript, RoundTrip, ::testing::ValuesIn(RoundTripCases()),
                         [](const auto& info) { return info.param.name; });

// ---- several modules, order, stall and dispatch ----

int gDispatched = 0;
std::vector<std::string> gOrder;
// Adds the int behind Context, so the sum shows both that the call was made and that it received
// the saved pointer.
EFI_STATUS EFIAPI CountingEntry(VOID* Context) {
  gDispatched += *static_cast<int*>(Context);
  gOrder.push_back("dispatch");
  return EFI_SUCCESS;
}
// Takes the two arguments of an image entry point; its error status is what the replay has to
// report.
EFI_STATUS EFIAPI FailingEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_DEVICE_ERROR; }

// Writes 1 and then 2 to the same word, so the value left behind shows the order in which the two
// entries ran.
TEST_F(BootScriptFixture, EntriesRunInTheOrderSavedWithStallsOnTheClock) {
  // The script keeps the address and not the value, so the variable must still exist when the
  // replay runs.
  static int step = 3;
  gDispatched = 0;
  UINT32 first = 1, second = 2;
  ASSERT_EQ(S3BootScriptSaveMemWrite(EfiBootScriptWidthUint32, ram, 1, &first), RETURN_SUCCESS);
  ASSERT_EQ(S3BootScriptSaveStall(1500), RETURN_SUCCESS);
  ASSERT_EQ(S3BootScriptSaveDispatch2(reinterpret_cast<VOID*>(&CountingEntry), &step), RETURN_SUCCESS);
  ASSERT_EQ(S3BootScriptSaveMemWrite(EfiBootScriptWidthUint32, ram, 1, &second), RETURN_SUCCESS);
  const uint64_t before = board.now_ns();
  const auto r = ReplayBootScript(board, TableAddress());
  EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.problems);
  EXPECT_EQ(r.executed, 4u);
  EXPECT_EQ(Ram32(), 2u);  // the later write wins
  EXPECT_EQ(gDispatched, 3);
  // 1500 microseconds are 1,500,000 ns on the board's clock. The test asks for at least that much,
  // as the other entries may take time too.
  EXPECT_GE(board.now_ns() - before, 1'500'000u);
}

// Spreads 1200 entries over the 1024 words of the page, so entries 1024 to 1199 write words 0 to
// 175 a second time. Word 5 therefore ends as 1024 + 5 = 1029, while word 500 keeps its only
// value, 500.
TEST_F(BootScriptFixture, TableGrowsAcrossPagesAndKeepsEveryEntry) {
  constexpr int kEntries = 1200;  // several times the first area
  for (int i = 0; i < kEntries; ++i) {
    UINT32 v = static_cast<UINT32>(i);
    ASSERT_EQ(S3BootScriptSaveMemWrite(EfiBootScriptWidthUint32, ram + 4 * (i % 1024), 1, &v), RETURN_SUCCESS) << i;
  }
  EXPECT_EQ(Table()->EntryCount, static_cast<UINT32>(kEntries));
  EXPECT_GT(Table()->Capacity, 2 * 4096u);
  // Cleared so that the values found afterwards must come from the replay.
  std::memset(board.PhysicalToPointer(ram, 4096), 0, 4096);
  const auto r = ReplayBootScript(board, TableAddress());
  EXPECT_TRUE(r.ok()) << ::testing::PrintToString(r.problems);
  EXPECT_EQ(r.executed, static_cast<size_t>(kEntries));
  EXPECT_EQ(Ram32(4 * 5), 1029u);    // overwritten by the second pass
  EXPECT_EQ(Ram32(4 * 500), 500u);   // written once
}

// Sets the flag directly in the published header, as the resume component does at the end of DXE.
// The refused entry must not change the count.
TEST_F(BootScriptFixture, ClosedTableRefusesNewEntries) {
  UINT8 v = 1;
  ASSERT_EQ(S3BootScriptSaveIoWrite(EfiBootScriptWidthUint8, 0x80, 1, &v), RETURN_SUCCESS);
  Table()->Flags |= BOOT_SCRIPT_TABLE_CLOSED;
  EXPECT_EQ(S3BootScriptSaveIoWrite(EfiBootScriptWidthUint8, 0x80, 1, &v), RETURN_WRITE_PROTECTED);
  EXPECT_EQ(Table()->EntryCount, 1u);
}

// A refused call must leave no trace: not even an empty table is published.
// EfiBootScriptWidthMaximum is the enum's end mark and not a width.
TEST_F(BootScriptFixture, BadArgumentsAreRefusedAndSaveNothing) {
  UINT32 v = 0;
  EXPECT_EQ(S3BootScriptSaveMemWrite(EfiBootScriptWidthMaximum, ram, 1, &v), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(S3BootScriptSaveMemWrite(EfiBootScriptWidthUint32, ram, 1, nullptr), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(S3BootScriptSavePciCfgReadWrite(EfiBootScriptWidthUint32, 0, &v, nullptr), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(S3BootScriptSaveDispatch(nullptr), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(Table(), nullptr);
}

// The save accepts an SMRAM address; it is the replay that refuses it. The refusal covers that one
// entry, unlike a format error, which stops the whole table.
TEST_F(BootScriptFixture, MemoryEntryIntoSmramIsRefusedTheRestRuns) {
  UINT32 v = 0xDEAD;
  const uint64_t smram = board.memory().smram_base();
  // Read before the replay, so the test needs no assumption about what SMRAM holds.
  const uint32_t smramBefore = *static_cast<uint32_t*>(board.PhysicalToPointer(smram, 4));
  ASSERT_EQ(S3BootScriptSaveMemWrite(EfiBootScriptWidthUint32, smram, 1, &v), RETURN_SUCCESS);
  ASSERT_EQ(S3BootScriptSaveMemWrite(EfiBootScriptWidthUint32, ram, 1, &v), RETURN_SUCCESS);
  const auto r = ReplayBootScript(board, TableAddress());
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_NE(r.problems[0].find("SMRAM"), std::string::npos) << r.problems[0];
  EXPECT_EQ(*static_cast<uint32_t*>(board.PhysicalToPointer(smram, 4)), smramBefore);
  EXPECT_EQ(Ram32(), 0xDEADu);
}

// Shows two ways a dispatch can fail: code that runs and returns an error, and an address where no
// image is loaded. Either one adds a problem, and the write after them still takes place.
TEST_F(BootScriptFixture, DispatchFailuresAreReportedTheRestRuns) {
  UINT32 v = 7;
  ASSERT_EQ(S3BootScriptSaveDispatch(reinterpret_cast<VOID*>(&FailingEntry)), RETURN_SUCCESS);
  ASSERT_EQ(S3BootScriptSaveDispatch(board.PhysicalToPointer(ram + 64, 8)), RETURN_SUCCESS);  // data, not code
  ASSERT_EQ(S3BootScriptSaveMemWrite(EfiBootScriptWidthUint32, ram, 1, &v), RETURN_SUCCESS);
  const auto r = ReplayBootScript(board, TableAddress());
  ASSERT_EQ(r.problems.size(), 2u) << ::testing::PrintToString(r.problems);
  EXPECT_NE(r.problems[0].find("failed"), std::string::npos) << r.problems[0];
  EXPECT_NE(r.problems[1].find("no image holds"), std::string::npos) << r.problems[1];
  EXPECT_EQ(Ram32(), 7u);
}

// ---- tables that break the store format: nothing runs ----

struct DamageCase {
  std::string name;
  // Receives the header and the first entry, which starts right behind it.
  std::function<void(BOOT_SCRIPT_TABLE_HEADER*, BOOT_SCRIPT_ENTRY*)> damage;
  // Text that the one reported problem has to contain, so a table refused for another reason fails
  // the test.
  std::string why;
};

// Each case breaks a table that was valid until then. The entry it changes is a memory write of
// two 32-bit values: a Count of 64 would need 256 bytes where it holds 8, and 8 bytes from address
// 2^64 - 3 run past the end of the address space.
std::vector<DamageCase> DamageCases() {
  return {
      {"BadSignature", [](auto* h, auto*) { h->Signature = 0; }, "bad signature"},
      {"UnknownVersion", [](auto* h, auto*) { h->Version = 9; }, "version"},
      {"LengthPastCapacity", [](auto* h, auto*) { h->Length = h->Capacity + 8; }, "out of bounds"},
      {"CapacityHuge", [](auto* h, auto*) { h->Capacity = 0x7FFFFFFF; }, "out of bounds"},
      {"EntryCountWrong", [](auto* h, auto*) { h->EntryCount += 1; }, "header counts"},
      {"EntryLengthOdd", [](auto*, auto* e) { e->Length = 30; }, "length"},
      {"EntryLengthZero", [](auto*, auto* e) { e->Length = 0; }, "length"},
      {"EntryPastTable", [](auto*, auto* e) { e->Length = 0x10000; }, "length"},
      {"UnknownOpcode", [](auto*, auto* e) { e->OpCode = 0x7F; }, "not known"},
      {"WidthOutOfRange", [](auto*, auto* e) { e->Width = EfiBootScriptWidthMaximum; }, "width"},
      {"MoreValuesThanTheEntryHolds", [](auto*, auto* e) { e->Count = 64; }, "do not fit"},
      {"ZeroCount", [](auto*, auto* e) { e->Count = 0; }, "count"},
      {"PortsPastIoSpace",
       [](auto*, auto* e) {
         // Two 32-bit values from port 0xFFFE would end at 0x10006, past the 0x10000 ports there
         // are.
         e->OpCode = EFI_BOOT_SCRIPT_IO_WRITE_OPCODE;
         e->Address = 0xFFFE;
       },
       "I/O space"},
      {"PciReservedBits",
       [](auto*, auto* e) {
         // The address sets the upper five bits of the function byte, although a function number
         // runs only from 0 to 7.
         e->OpCode = EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE;
         e->Address = 0x0000F800;
       },
       "PCI address"},
      {"MemoryWraps", [](auto*, auto* e) { e->Address = ~0ull - 2; }, "wraps"},
  };
}

struct Damaged : BootScriptFixture, ::testing::WithParamInterface<DamageCase> {};

// Damages the table's header or its first entry and leaves the marker entry behind it intact. A
// replay that merely skipped a bad entry would write 0x600D to the page, so the 0 found there
// shows that the table is checked as a whole before anything runs.
TEST_P(Damaged, TableRefusedAndNothingRuns) {
  UINT32 marker = 0x600D;
  UINT32 second[2] = {1, 2};
  ASSERT_EQ(S3BootScriptSaveMemWrite(EfiBootScriptWidthUint32, ram + 8, 2, second), RETURN_SUCCESS);
  ASSERT_EQ(S3BootScriptSaveMemWrite(EfiBootScriptWidthUint32, ram, 1, &marker), RETURN_SUCCESS);
  auto* h = Table();
  GetParam().damage(h, reinterpret_cast<BOOT_SCRIPT_ENTRY*>(h + 1));
  const auto r = ReplayBootScript(board, TableAddress());
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_NE(r.problems[0].find(GetParam().why), std::string::npos) << r.problems[0];
  EXPECT_EQ(r.executed, 0u);
  EXPECT_EQ(Ram32(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BootScript, Damaged, ::testing::ValuesIn(DamageCases()),
                         [](const auto& info) { return info.param.name; });

// Tries a table address outside RAM, one at the start of SMRAM and one too close to the end of
// RAM. Each must end in one problem with nothing executed.
TEST_F(BootScriptFixture, TableOutsideRamOrInSmramIsRefused) {
  for (uint64_t at : {uint64_t{0xFED1C000}, board.memory().smram_base(), uint64_t{0}}) {
    // The 0 in the list is only a mark for this computed address; address 0 itself is not tried.
    if (at == 0) at = board.memory().ram_size() - 8;  // header straddles the end of RAM
    const auto r = ReplayBootScript(board, at);
    ASSERT_EQ(r.problems.size(), 1u) << at;
    EXPECT_NE(r.problems[0].find("refused"), std::string::npos) << r.problems[0];
    EXPECT_EQ(r.executed, 0u);
  }
}

}  // namespace
