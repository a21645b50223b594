// The SMM chipset services image booted on the board with the ZAPCI
// dispatcher wired to it: raw ZAPCI SMIs raised as the flash engine raises
// them reach the real chipset slots in the order the dispatcher promises,
// SMI_EN comes back after every write, the completion ends in the reset the
// slots ask for, a native ME image takes the ME write path, OEM extra-data
// requests with hostile buffers are refused, and a PFAT hand-over uses the
// values the firmware put in the ACPI global NVS area at boot even after the
// "operating system" rewrote them.
#include <gtest/gtest.h>

#include <Protocol/GlobalNvsArea.h>
#include <Protocol/SmmChipsetServices.h>
#include <Protocol/SmmFwBlockService.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "FlashBlockStandIn.h"
#include "ZapciDispatcher.h"
#include "AcpiTables/AcpiPublisher.h"
#include "PlatformProtocolsStandIn.h"
#include "cores/BootRunner.h"

namespace {

using standin::FlashBlockStandIn;
using standin::ZapciDispatcher;
using standin::ZapciRegisters;
namespace zapci = standin::zapci;

constexpr uint32_t kFlashBase = 0xFF000000;
constexpr uint32_t kFlashSize = 0x01000000;
constexpr uint32_t kMeBase = kFlashBase + 0x3000;
constexpr uint32_t kMeSize = 0x1FD000;
constexpr uint32_t kSmiEnPort = 0x430;
// The board clears EOS when it takes an SMI and nothing on this host sets it
// again at SMI exit: it is left out when SMI_EN is compared.
constexpr uint32_t kSmiEnEos = 1u << 1;
constexpr uint32_t kOa30Address = 0xFFDAAF00;

// ---- the real slots, seen through recorders ------------------------------------------
// Every slot the dispatcher reaches is recorded and then run as the image
// built it; the SMI_EN value is noted right after the before-write slot.
struct SlotLog {
  std::vector<std::string> calls;
  std::vector<uint32_t> smi_en_in_write;
  board::Board* board = nullptr;
  SMM_CHIPSET_SERVICES_PROTOCOL real{};
};
SlotLog gLog;

uint32_t SmiEn() { return static_cast<uint32_t>(gLog.board->IoRead(kSmiEnPort, 4)) & ~kSmiEnEos; }

EFI_STATUS EFIAPI RecWriteAccess(BOOLEAN enable) {
  gLog.calls.push_back(enable ? "0(TRUE)" : "0(FALSE)");
  return gLog.real.FlashWriteAccessCtrl(enable);
}
EFI_STATUS EFIAPI RecBeforeWrite(UINTN reserved, UINTN* size, UINTN* address) {
  gLog.calls.push_back("9");
  const EFI_STATUS status = gLog.real.BeforeFlashWrite(reserved, size, address);
  gLog.smi_en_in_write.push_back(SmiEn());
  return status;
}
EFI_STATUS EFIAPI RecAfterWrite(EFI_STATUS status) {
  gLog.calls.push_back("10");
  return gLog.real.AfterFlashWrite(status);
}
EFI_STATUS EFIAPI RecBeforeAccess() {
  gLog.calls.push_back("11");
  return gLog.real.BeforeFlashAccess();
}
EFI_STATUS EFIAPI RecAfterAccess() {
  gLog.calls.push_back("12");
  return gLog.real.AfterFlashAccess();
}
EFI_STATUS EFIAPI RecComplete(UINT8 action) {
  gLog.calls.push_back("16(" + std::to_string(action) + ")");
  return gLog.real.FlashCompleteHook(action);
}
EFI_STATUS EFIAPI RecPowerOff() {
  gLog.calls.push_back("17");
  return gLog.real.PowerOffSystem();
}
EFI_STATUS EFIAPI RecReboot() {
  gLog.calls.push_back("18");
  return gLog.real.RebootSystem();
}
EFI_STATUS EFIAPI RecExtraComm(VOID* in, VOID* out) {
  gLog.calls.push_back("27");
  return gLog.real.OemExtraDataCommHook(in, out);
}
EFI_STATUS EFIAPI RecExtraWrite(UINT8 type) {
  gLog.calls.push_back("28");
  return gLog.real.OemExtraDataWriteHook(type);
}

// Puts the recorders in front of the installed table's slots.
void WrapSlots(SMM_CHIPSET_SERVICES_PROTOCOL* table) {
  gLog.real = *table;
  table->FlashWriteAccessCtrl = RecWriteAccess;
  table->BeforeFlashWrite = RecBeforeWrite;
  table->AfterFlashWrite = RecAfterWrite;
  table->BeforeFlashAccess = RecBeforeAccess;
  table->AfterFlashAccess = RecAfterAccess;
  table->FlashCompleteHook = RecComplete;
  table->PowerOffSystem = RecPowerOff;
  table->RebootSystem = RecReboot;
  table->OemExtraDataCommHook = RecExtraComm;
  table->OemExtraDataWriteHook = RecExtraWrite;
}

std::vector<FW_BLOCK_REGION_ENTRY> Regions() {
  auto row = [](uint8_t type, uint32_t base, uint32_t size) {
    FW_BLOCK_REGION_ENTRY e{};
    e.Type = type;
    e.Base = base;
    e.Size = size;
    return e;
  };
  // By type: the chipset services take the ME region from row 2.
  return {row(FW_BLOCK_REGION_DESCRIPTOR, kFlashBase, 0x3000), row(FW_BLOCK_REGION_BIOS, kFlashBase + 0x800000, 0x800000),
          row(FW_BLOCK_REGION_ME, kMeBase, kMeSize)};
}

// The board's BIOS side for one run: the chipset services image, a global
// NVS area driver, the flash service and a dispatcher per boot.
struct ZapciBoard {
  board::Board board;
  cores::ImageLoader loader{cores::DefaultImageRoot(), board.host_bridge()};
  cores::BootRunner runner{board, loader};
  acpi_standin::AcpiPublisher acpi;
  FlashBlockStandIn flash{kFlashBase, std::vector<uint8_t>(kFlashSize, 0xFF), Regions()};
  FLASH_DEVICE device{};
  std::vector<std::unique_ptr<ZapciDispatcher>> dispatchers;
  cores::BootPlan plan;
  std::string error;

  ZapciBoard() {
    gLog = {};
    gLog.board = &board;
    runner.AddComponent(&acpi);
    device.DeviceInfo.SizeCode = 8;  // 16 MiB part at 0xFF000000
    flash.protocol()->FlashDevice = &device;
    // The ACPI global NVS area (PFAT not in use) as the platform publishes it.
    standin::RegisterPlatformProtocols(loader, board.variant());
    plan.drivers = {{standin::kGlobalNvsAreaDxe}, {"ChipsetHooksSmm", cores::DriverKind::Smm}};
  }

  // Installs the flash service and starts a dispatcher on this boot's SMM core.
  ZapciDispatcher* StartBiosSide(cores::BootContext& ctx) {
    if (EFI_ERROR(flash.Install(*ctx.smm))) {
      error = "flash service not installed";
      return nullptr;
    }
    standin::ZapciConfig config;
    config.flash_base = kFlashBase;
    config.flash_size = kFlashSize;
    dispatchers.push_back(std::make_unique<ZapciDispatcher>(ctx.board, *ctx.smm, config));
    if (EFI_ERROR(dispatchers.back()->Start())) {
      error = "dispatcher did not start";
      return nullptr;
    }
    void* table = nullptr;
    EFI_GUID guid = SMM_CHIPSET_SERVICES_PROTOCOL_GUID;
    if (EFI_ERROR(ctx.smm->Smst()->SmmLocateProtocol(&guid, nullptr, &table))) {
      error = "chipset services not installed by the image";
      return nullptr;
    }
    WrapSlots(static_cast<SMM_CHIPSET_SERVICES_PROTOCOL*>(table));
    return dispatchers.back().get();
  }

  // Pages the engine hands over: boot-services memory below 4 GiB.
  uint32_t Pages(cores::BootContext& ctx, size_t pages) {
    EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF;
    EXPECT_EQ(ctx.dxe->BootServices()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, pages, &a), EFI_SUCCESS);
    std::memset(Ptr(static_cast<uint32_t>(a), pages * 0x1000), 0, pages * 0x1000);
    return static_cast<uint32_t>(a);
  }
  uint8_t* Ptr(uint64_t address, uint64_t size = 1) {
    return static_cast<uint8_t*>(board.memory().PhysicalToPointer(address, size));
  }

  // A ZAPCI SMI through the command port with the engine's registers.
  ZapciRegisters Call(uint8_t ah, ZapciRegisters in = {}) {
    HOST_SMI_REGISTERS regs{};
    regs.Rax = (in.eax & 0xFFFF0000u) | (uint32_t{ah} << 8) | zapci::kDefaultSmiValue;
    regs.Rbx = zapci::kSignature;
    regs.Rcx = in.ecx;
    regs.Rdx = (in.edx & 0xFFFF0000u) | 0xB2;
    regs.Rsi = in.esi;
    regs.Rdi = in.edi;
    board.SmiWithRegisters(0xB2, zapci::kDefaultSmiValue, &regs);
    return {static_cast<uint32_t>(regs.Rax), static_cast<uint32_t>(regs.Rbx), static_cast<uint32_t>(regs.Rcx),
            static_cast<uint32_t>(regs.Rdx), static_cast<uint32_t>(regs.Rsi), static_cast<uint32_t>(regs.Rdi)};
  }
  static uint8_t Al(const ZapciRegisters& r) { return static_cast<uint8_t>(r.eax); }
};

// ---- a flash update ------------------------------------------------------------------

struct UpdateCase {
  const char* name;
  std::vector<uint32_t> blocks;  // flash addresses written, one 4 KiB block each
  uint8_t action;                // CL of the completion
  board::ResetKind reset;        // what the board does at the end
  bool me_written;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class ChipsetZapciUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(ChipsetZapciUpdate, WritesRunTheSlotsInOrderAndTheCompletionResetsTheBoard) {
  const UpdateCase& c = GetParam();
  ZapciBoard b;
  std::vector<std::pair<uint32_t, uint32_t>> smi_en;  // before / after each write
  std::vector<uint8_t> answers;
  std::vector<uint32_t> bios_write_enable;  // BIOS_CNTL bit 0 after each write
  bool completion_returned = false;
  b.plan.readyToBoot = [&](cores::BootContext& ctx) {
    if (ctx.boot != 0) return;
    ZapciDispatcher* zapci = b.StartBiosSide(ctx);
    ASSERT_NE(zapci, nullptr) << b.error;
    const uint32_t data = b.Pages(ctx, 1);
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      std::memset(b.Ptr(data, 0x1000), 0x30 + static_cast<int>(i), 0x1000);
      const uint32_t before = SmiEn();
      answers.push_back(ZapciBoard::Al(b.Call(0x15, {0, 0, 0x1000, 0, data, c.blocks[i]})));
      smi_en.emplace_back(before, SmiEn());
      bios_write_enable.push_back(static_cast<uint32_t>(ctx.board.PciRead(0, 31, 0, 0xDC, 1)) & 1u);
    }
    b.Call(0x16, {0, 0, c.action, 0, 0, 0});
    completion_returned = true;  // not reached: the completion resets the board
  };
  const auto records = b.runner.Run(b.plan, 2);
  ASSERT_TRUE(b.error.empty()) << b.error;
  // A power-off ends the run; a reset boots the board once more.
  const bool power_off = c.reset == board::ResetKind::kPowerOff;
  ASSERT_EQ(records.size(), power_off ? 1u : 2u) << c.name;
  ASSERT_TRUE(records[0].outcome.is_reset()) << c.name << ": " << records[0].outcome.message;
  EXPECT_EQ(records[0].outcome.reset, c.reset) << c.name;
  if (!power_off) {
    EXPECT_TRUE(records[1].outcome.completed()) << c.name << ": " << records[1].outcome.message;
  }
  EXPECT_FALSE(completion_returned);
  for (const auto& d : records[0].dxeFailed) ADD_FAILURE() << d.first << " failed to start";

  // Each write: 11, 0(TRUE), 9, 10, 0(FALSE), 12; then 16 and the reboot slot.
  std::vector<std::string> expected;
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    for (const char* s : {"11", "0(TRUE)", "9", "10", "0(FALSE)", "12"}) expected.push_back(s);
  }
  expected.push_back("16(" + std::to_string(c.action) + ")");
  expected.push_back(c.action == 1 ? "17" : "18");
  EXPECT_EQ(gLog.calls, expected) << c.name;

  ASSERT_EQ(answers.size(), c.blocks.size());
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    EXPECT_EQ(answers[i], zapci::kSuccess) << c.name << " block " << i;
    EXPECT_EQ(smi_en[i].first, smi_en[i].second) << c.name << " block " << i;
    EXPECT_EQ(smi_en[i].first & 1u, 1u) << c.name << " block " << i;
    const bool me = c.blocks[i] >= kMeBase && c.blocks[i] < kMeBase + kMeSize;
    // Inside an ME write the global SMI enable is off; otherwise untouched.
    EXPECT_EQ(gLog.smi_en_in_write[i] & 1u, (c.me_written && (me || i > 0)) ? 0u : 1u) << c.name << " block " << i;
    const uint8_t* written = b.flash.contents().data() + (c.blocks[i] - kFlashBase);
    EXPECT_EQ(written[0], 0x30 + i);
    EXPECT_EQ(written[0xFFF], 0x30 + i);
    EXPECT_EQ(bios_write_enable[i], 0u) << c.name << ": BIOS write enable left on after block " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flows, ChipsetZapciUpdate,
    ::testing::Values(UpdateCase{"BiosBlocksThenReboot", {0xFFE00000, 0xFFE01000, 0xFFF40000}, 2,
                                 board::ResetKind::kCold, false},
                      UpdateCase{"MeBlockThenBiosBlocksThenReboot", {kMeBase, 0xFFE00000, 0xFFE01000}, 2,
                                 board::ResetKind::kGlobal, true},
                      UpdateCase{"BiosBlocksThenPowerOff", {0xFFE00000, 0xFFE02000}, 1, board::ResetKind::kPowerOff,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- native ME (32h) -----------------------------------------------------------------

TEST(ChipsetZapciNativeMe, AnMeImageRunsTheMeWritePathAndTheRebootIsAGlobalReset) {
  ZapciBoard b;
  uint32_t smi_en_before = 0, smi_en_after = 0;
  std::vector<std::pair<uint32_t, uint8_t>> progress;
  b.plan.readyToBoot = [&](cores::BootContext& ctx) {
    if (ctx.boot != 0) return;
    ZapciDispatcher* zapci = b.StartBiosSide(ctx);
    ASSERT_NE(zapci, nullptr) << b.error;
    zapci->mutable_config().native_me = true;
    const uint32_t page = b.Pages(ctx, 2);
    auto request = [&](uint8_t function, uint32_t size) {
      std::memcpy(b.Ptr(page, 4), "$MEI", 4);
      const uint32_t header = 0x30;
      std::memcpy(b.Ptr(page + 4, 4), &header, 4);
      b.Ptr(page + 8)[0] = function;
      std::memcpy(b.Ptr(page + 0x0C, 4), &size, 4);
    };
    request(0, 0x1000);
    std::memset(b.Ptr(page + 0x30, 0x1000), 0x5A, 0x1000);
    smi_en_before = SmiEn();
    EXPECT_EQ(ZapciBoard::Al(b.Call(0x32, {0, 0, page, 0, page + 0x30, 0})), zapci::kSuccess);
    smi_en_after = SmiEn();
    for (int i = 0; i < 3; ++i) {
      request(1, 0);
      EXPECT_EQ(ZapciBoard::Al(b.Call(0x32, {0, 0, page, 0, page + 0x30, 0})), zapci::kSuccess);
      uint32_t code = 0;
      std::memcpy(&code, b.Ptr(page + 8, 4), 4);
      progress.emplace_back(code, b.Ptr(page + 0x0C)[0]);
    }
    b.Call(0x16, {0, 0, 2, 0, 0, 0});
  };
  const auto records = b.runner.Run(b.plan, 2);
  ASSERT_TRUE(b.error.empty()) << b.error;
  ASSERT_EQ(records.size(), 2u);
  ASSERT_TRUE(records[0].outcome.is_reset()) << records[0].outcome.message;
  EXPECT_EQ(records[0].outcome.reset, board::ResetKind::kGlobal);
  EXPECT_EQ(smi_en_before, smi_en_after);
  ASSERT_EQ(gLog.smi_en_in_write.size(), 1u);
  EXPECT_EQ(gLog.smi_en_in_write[0] & 1u, 0u);  // other SMIs held off during the ME write
  EXPECT_EQ(b.flash.contents()[kMeBase - kFlashBase], 0x5A);
  EXPECT_EQ(b.flash.contents()[kMeBase - kFlashBase + 0xFFF], 0x5A);
  EXPECT_EQ(progress, (std::vector<std::pair<uint32_t, uint8_t>>{{0x2001, 0}, {0, 50}, {0, 100}}));
  EXPECT_EQ(gLog.calls, (std::vector<std::string>{"11", "0(TRUE)", "9", "10", "0(FALSE)", "12", "16(2)", "18"}));
}

// ---- OEM extra data (41h / 42h) ------------------------------------------------------

TEST(ChipsetZapciExtraData, RecordsComeBackThroughTheSlotsAndHostileBuffersAreRefused) {
  ZapciBoard b;
  bool ran = false;
  b.plan.readyToBoot = [&](cores::BootContext& ctx) {
    ZapciDispatcher* zapci = b.StartBiosSide(ctx);
    ASSERT_NE(zapci, nullptr) << b.error;
    const uint64_t smram = b.board.memory().smram_base();
    const uint32_t page = b.Pages(ctx, 1);

    // A well-formed OA30 size query: the "$EDO" answer replaces the request.
    auto request = [&](uint8_t type, uint8_t argument, uint32_t value) {
      std::memset(b.Ptr(page, 0x1000), 0, 0x1000);
      std::memcpy(b.Ptr(page, 4), "$EDI", 4);
      const uint32_t size = 14;
      std::memcpy(b.Ptr(page + 4, 4), &size, 4);
      b.Ptr(page + 8)[0] = type;
      b.Ptr(page + 9)[0] = argument;
      std::memcpy(b.Ptr(page + 10, 4), &value, 4);
    };
    request(0x50, 0xFD, 0);
    EXPECT_EQ(ZapciBoard::Al(b.Call(0x41, {0, 0, page, 0, 0, 0})), zapci::kSuccess);
    EXPECT_EQ(std::memcmp(b.Ptr(page, 4), "$EDO", 4), 0);
    uint32_t answered = 0;
    std::memcpy(&answered, b.Ptr(page + 10, 4), 4);
    EXPECT_EQ(answered, 49u);
    EXPECT_EQ(b.Ptr(page + 9)[0], 0xFD);

    // PFAT is not in use: not supported, and the caller's record is untouched.
    request(0x58, 0xFF, 0);
    std::vector<uint8_t> before(b.Ptr(page, 52), b.Ptr(page, 52) + 52);
    EXPECT_EQ(ZapciBoard::Al(b.Call(0x41, {0, 0, page, 0, 0, 0})), zapci::kNotSupported);
    EXPECT_EQ(std::vector<uint8_t>(b.Ptr(page, 52), b.Ptr(page, 52) + 52), before);

    // An OA30 write of 49 bytes reaches the flash through slot 28, which
    // reads RSI/RDI from the caller's registers.
    for (int i = 0; i < 49; ++i) b.Ptr(page + 0x100)[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(ZapciBoard::Al(b.Call(0x42, {0, 0, 0x50, 0, page + 0x100, 49})), zapci::kSuccess);
    EXPECT_EQ(std::memcmp(b.flash.contents().data() + (kOa30Address - kFlashBase), b.Ptr(page + 0x100, 49), 49), 0);
    // A length other than 49 is the slot's own refusal.
    EXPECT_EQ(ZapciBoard::Al(b.Call(0x42, {0, 0, 0x50, 0, page + 0x100, 48})), zapci::kBadParameter);

    // Hostile buffers: nothing reaches the slots, SMRAM stays as it was.
    std::vector<uint8_t> smram_before(b.Ptr(smram, 0x1000), b.Ptr(smram, 0x1000) + 0x1000);
    const size_t slot_calls = gLog.calls.size();
    struct Hostile {
      const char* name;
      uint8_t ah;
      ZapciRegisters in;
    } cases[] = {
        {"41h record in SMRAM", 0x41, {0, 0, static_cast<uint32_t>(smram), 0, 0, 0}},
        {"41h record running into SMRAM", 0x41, {0, 0, static_cast<uint32_t>(smram - 16), 0, 0, 0}},
        {"41h record at 0", 0x41, {0, 0, 0, 0, 0, 0}},
        {"41h record past 4 GiB", 0x41, {0, 0, 0xFFFFFFF0u, 0, 0, 0}},
        {"41h record in the flash window", 0x41, {0, 0, kOa30Address, 0, 0, 0}},
        {"42h data in SMRAM", 0x42, {0, 0, 0x50, 0, static_cast<uint32_t>(smram), 49}},
        {"42h data running into SMRAM", 0x42, {0, 0, 0x50, 0, static_cast<uint32_t>(smram - 16), 49}},
        {"42h PFAT package in SMRAM", 0x42, {0, 0, 0x58, 0, static_cast<uint32_t>(smram), 0x1000}},
        {"42h size 0", 0x42, {0, 0, 0x50, 0, page, 0}},
        {"42h data wrapping past 4 GiB", 0x42, {0, 0, 0x50, 0, 0xFFFFFFF0u, 49}},
    };
    for (const Hostile& h : cases) {
      EXPECT_EQ(ZapciBoard::Al(b.Call(h.ah, h.in)), zapci::kBadParameter) << h.name;
      ASSERT_FALSE(zapci->Calls().empty());
      const auto& buffers = zapci->Calls().back().buffers;
      ASSERT_EQ(buffers.size(), 1u) << h.name;
      EXPECT_FALSE(buffers[0].accepted) << h.name;
    }
    EXPECT_EQ(gLog.calls.size(), slot_calls) << "a slot was reached with a refused buffer";
    EXPECT_EQ(std::vector<uint8_t>(b.Ptr(smram, 0x1000), b.Ptr(smram, 0x1000) + 0x1000), smram_before);
    ran = true;
  };
  const auto records = b.runner.Run(b.plan, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_TRUE(ran);
  EXPECT_EQ(gLog.calls, (std::vector<std::string>{"27", "27", "28", "28"}));
}

// ---- PFAT values of the NVS area rewritten by the OS ---------------------------------

// The platform's NVS driver with PFAT in use: a 1 MiB area of reserved pages
// below 4 GiB and the port 0x880 that starts a PFAT operation.
constexpr uint16_t kPfatPort = 0x880;
constexpr uint32_t kPfatArea = 1u << 20;
uint8_t* gNvsArea = nullptr;
uint64_t gPfatArea = 0;

EFI_STATUS PfatNvsEntry(void*, void* system_table) {
  auto* st = static_cast<EFI_SYSTEM_TABLE*>(system_table);
  static GLOBAL_NVS_AREA_PROTOCOL protocol{};
  VOID* area = nullptr;
  EFI_PHYSICAL_ADDRESS pfat = 0xFFFFFFFF;
  if (EFI_ERROR(st->BootServices->AllocatePool(EfiACPIMemoryNVS, 512, &area)) ||
      EFI_ERROR(st->BootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, kPfatArea / 0x1000, &pfat))) {
    return EFI_OUT_OF_RESOURCES;
  }
  gNvsArea = static_cast<uint8_t*>(area);
  gPfatArea = pfat;
  std::memset(area, 0, 512);
  std::memcpy(gNvsArea + GLOBAL_NVS_PFAT_BUFFER_OFFSET, &pfat, 8);
  gNvsArea[GLOBAL_NVS_PFAT_AREA_SIZE_OFFSET] = 1;
  std::memcpy(gNvsArea + GLOBAL_NVS_PFAT_IO_TRAP_OFFSET, &kPfatPort, 2);
  protocol.Area = area;
  EFI_GUID guid = GLOBAL_NVS_AREA_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  return st->BootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &protocol);
}

TEST(ChipsetZapciPfat, AHandOverAfterTheOsRewroteTheNvsValuesUsesWhatTheFirmwareSet) {
  ZapciBoard b;
  b.loader.Register("ChipsetFlowPfatNvs", PfatNvsEntry);
  b.plan.drivers = {{"ChipsetFlowPfatNvs"}, {"ChipsetHooksSmm", cores::DriverKind::Smm}};
  bool ran = false;
  b.plan.readyToBoot = [&](cores::BootContext& ctx) {
    ZapciDispatcher* zapci = b.StartBiosSide(ctx);
    ASSERT_NE(zapci, nullptr) << b.error;
    ASSERT_NE(gNvsArea, nullptr);
    const uint64_t smram = b.board.memory().smram_base();
    const uint64_t ramEnd = b.board.memory().ram_size();

    // A package of 48 + 0x100 + 0x200 bytes and its certificate.
    const uint32_t length = 48 + 0x100 + 0x200 + 524;
    const uint32_t package = b.Pages(ctx, 1);
    for (uint32_t i = 0; i < length; ++i) b.Ptr(package + i)[0] = static_cast<uint8_t>(i * 7 + 1);
    const uint32_t s1 = 0x100, s2 = 0x200;
    std::memcpy(b.Ptr(package + 28, 4), &s1, 4);
    std::memcpy(b.Ptr(package + 32, 4), &s2, 4);

    struct Rewrite {
      const char* name;
      uint64_t buffer;
      uint8_t mib;
      uint16_t port;
    } rewrites[] = {
        {"buffer in SMRAM, reset port", smram, 1, 0xCF9},
        {"buffer in the TPM's MMIO", 0xFED40000, 1, kPfatPort},
        {"buffer past the end of RAM", ramEnd, 1, kPfatPort},
        {"buffer in the flash window", kFlashBase, 16, kPfatPort},
        {"area of 255 MiB", gPfatArea, 255, kPfatPort},
    };
    for (const Rewrite& r : rewrites) {
      std::memcpy(gNvsArea + GLOBAL_NVS_PFAT_BUFFER_OFFSET, &r.buffer, 8);
      gNvsArea[GLOBAL_NVS_PFAT_AREA_SIZE_OFFSET] = r.mib;
      std::memcpy(gNvsArea + GLOBAL_NVS_PFAT_IO_TRAP_OFFSET, &r.port, 2);
      std::memset(b.Ptr(gPfatArea, kPfatArea), 0x5A, kPfatArea);
      const std::vector<uint8_t> smramBefore(b.Ptr(smram, 0x10000), b.Ptr(smram, 0x10000) + 0x10000);
      const std::vector<uint8_t> flashBefore = b.flash.contents();
      b.board.unclaimed().Clear();

      EXPECT_EQ(ZapciBoard::Al(b.Call(0x42, {0, 0, 0x58, 0, package, length})), zapci::kSuccess) << r.name;

      // The package is where the firmware reserved room for it.
      EXPECT_EQ(std::memcmp(b.Ptr(gPfatArea, 48 + 0x300), b.Ptr(package, 48 + 0x300), 48 + 0x300), 0) << r.name;
      EXPECT_EQ(std::memcmp(b.Ptr(gPfatArea + kPfatArea - 0x28000, 524), b.Ptr(package + 48 + 0x300, 524), 524), 0)
          << r.name;
      EXPECT_EQ(std::vector<uint8_t>(b.Ptr(smram, 0x10000), b.Ptr(smram, 0x10000) + 0x10000), smramBefore) << r.name;
      EXPECT_EQ(b.flash.contents(), flashBefore) << r.name;
      // Only the port the firmware set was written (it has no device here).
      size_t portWrites = 0;
      for (const auto& e : b.board.unclaimed().entries()) {
        if (e.space == board::Space::kIo && !e.is_read) {
          EXPECT_EQ(e.address, kPfatPort) << r.name;
          ++portWrites;
        }
        EXPECT_FALSE(e.space == board::Space::kMmio && !e.is_read) << r.name << ": MMIO written at " << e.address;
      }
      EXPECT_EQ(portWrites, 1u) << r.name;
    }
    ran = true;
  };
  const auto records = b.runner.Run(b.plan, 1);
  ASSERT_EQ(records.size(), 1u);
  // A write to 0xCF9 would have reset the board.
  EXPECT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_TRUE(ran);
}

}  // namespace
