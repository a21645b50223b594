// ZAPCI dispatcher on the board's SMM core: every function raised as the
// engine raises it (registers through the SMI command port), answers and
// buffer layouts, buffer checks, scripted answers and the call log.
#include <gtest/gtest.h>

#include <Bvdt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FlashBlockStandIn.h"
#include "ZapciDispatcher.h"
#include "board/board.h"
#include "cores/BoardCores.h"

namespace standin {
namespace {

// The window ends exactly at 4 GiB (0xFF000000 + 0x01000000 = 0x100000000), so an end address
// computed in 32 bits wraps to 0. A flash address becomes an offset into the part by subtracting
// kFlashBase, for example 0xFFDAB000 becomes 0xDAB000.
constexpr uint32_t kFlashBase = 0xFF000000;
constexpr uint32_t kFlashSize = 0x01000000;
constexpr uint8_t kSmi = zapci::kDefaultSmiValue;

// ---- a minimal chipset-services table that records its calls ----------------------
std::vector<std::string> gHooks;
// The hooks are plain function pointers without a context argument, so their answers and their log
// have to be globals. SetUp puts both answers back and clears the log, which keeps one test's
// settings out of the next.
EFI_STATUS gBeforeWriteAnswer = EFI_SUCCESS;
EFI_STATUS gCompleteAnswer = EFI_UNSUPPORTED;
#pragma pack(1)
// The closing row with Type 0xFF belongs to the table: the 12h test compares the whole array with
// the answer, and the 1Eh test expects an 0xFF byte behind the last real row.
SMM_CS_ROM_MAP_ENTRY gRomMap[] = {{3, 0xFF820000, 0x51F000}, {2, 0xFFDB0000, 0x16000}, {1, 0xFFD7F000, 0x24000},
                                  {8, 0xFFDC6000, 0x1000},   {7, 0xFFDC7000, 0x17000}, {0, 0xFFE00000, 0x200000},
                                  {0xFF, 0, 0}};
SMM_CS_PRIVATE_MAP_ENTRY gPrivateMap[] = {{0xFFDAAF00, 0x100}, {0xFF, 0}};
#pragma pack()

EFI_STATUS EFIAPI CsWriteAccess(BOOLEAN enable) {
  gHooks.push_back(enable ? "write-enable 1" : "write-enable 0");
  return EFI_SUCCESS;
}
// The permission depends on what `info` points at, so the 0x100 expected by the 10h test proves
// that the dispatcher passed the address of the caller's "$VER" block and not some other part of
// the page.
VOID EFIAPI CsPermission(VOID* info, UINT16* permission) {
  *permission = std::memcmp(info, "$VER", 4) == 0 ? 0x100 : 0;
  gHooks.push_back("permission");
}
UINT8 EFIAPI CsAc() { return 0; }
UINT8 EFIAPI CsBattery() { return 57; }
UINT8 EFIAPI CsAlp() { return 1; }
// Hands out pointers to the global tables, not copies. A change to the tables therefore shows in
// the next answer, and the dispatcher must not write through these pointers.
EFI_STATUS EFIAPI CsMaps(VOID** rom, VOID** priv) {
  *rom = gRomMap;
  *priv = gPrivateMap;
  gHooks.push_back("maps");
  return EFI_SUCCESS;
}
// The entry is logged before the answer is chosen, so a refused write leaves its trace too.
// std::to_string prints decimal, which is why the tests look for 6144 when a write is 0x1800 bytes
// long.
EFI_STATUS EFIAPI CsBeforeWrite(UINTN, UINTN* size, UINTN* address) {
  gHooks.push_back("before-write " + std::to_string(*address) + " " + std::to_string(*size));
  return gBeforeWriteAnswer;
}
// Logs whether the write is reported as failed, so a test can tell an after-write call that
// follows a refusal from one that follows a finished write.
EFI_STATUS EFIAPI CsAfterWrite(EFI_STATUS status) {
  gHooks.push_back(std::string("after-write ") + (EFI_ERROR(status) ? "error" : "ok"));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CsBeforeAccess() {
  gHooks.push_back("before-access");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CsAfterAccess() {
  gHooks.push_back("after-access");
  return EFI_SUCCESS;
}
// The answer decides who ends the update. EFI_UNSUPPORTED, the default, leaves the final action to
// the dispatcher; EFI_SUCCESS says the hook has dealt with it, and the dispatcher then takes no
// action of its own.
EFI_STATUS EFIAPI CsComplete(UINT8 action) {
  gHooks.push_back("complete " + std::to_string(action));
  return gCompleteAnswer;
}
EFI_STATUS EFIAPI CsReboot() {
  gHooks.push_back("reboot");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CsPowerOff() {
  gHooks.push_back("power-off");
  return EFI_SUCCESS;
}

// Value initialisation leaves each slot that is not assigned below null. `Size` states how many
// bytes of the table count as present; a slot beyond it is to be treated as absent even when its
// pointer is filled in, which the 12h test uses.
SMM_CHIPSET_SERVICES_PROTOCOL MakeChipset(UINT32 size = SMM_CHIPSET_SERVICES_SIZE) {
  SMM_CHIPSET_SERVICES_PROTOCOL cs{};
  cs.Size = size;
  cs.FlashWriteAccessCtrl = CsWriteAccess;
  cs.ZapciS10HookGetPermission = CsPermission;
  cs.ZapciS10HookGetACStatus = CsAc;
  cs.ZapciS10HookGetBatterylife = CsBattery;
  cs.ZapciS11HookDovoApCheck = CsAlp;
  cs.ZapciS12HookGetOemFlashMap = CsMaps;
  cs.BeforeFlashWrite = CsBeforeWrite;
  cs.AfterFlashWrite = CsAfterWrite;
  cs.BeforeFlashAccess = CsBeforeAccess;
  cs.AfterFlashAccess = CsAfterAccess;
  cs.FlashCompleteHook = CsComplete;
  cs.PowerOffSystem = CsPowerOff;
  cs.RebootSystem = CsReboot;
  return cs;
}

// A flash image with a descriptor (regions: descriptor, ME, BIOS) and BIOS
// version data at the first variant's address.
std::vector<uint8_t> MakeImage(const char* version, const char* product) {
  // Erased flash reads 0xFF, so whatever is not written below looks like blank flash. The tests
  // rely on that, for example when they check that the start of the ME region is still four 0xFF
  // bytes after refused calls.
  std::vector<uint8_t> image(kFlashSize, 0xFF);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&image[at], &v, 4); };
  put32(0x10, 0x0FF0A55A);
  // Bits 16 to 23 hold the region table's address in units of 16 bytes: 0x04 << 4 = 0x40, which is
  // where the region words start below.
  put32(0x14, 0x00040000);  // FRBA = 0x40
  put32(0x40, 0x00000000);  // descriptor 0 - 0xFFF
  // Each region word holds the first 4 KiB block in its low half and the last one in its high
  // half. Here 0x200 << 12 = 0x200000 is the base and (0xFFF << 12) + 0xFFF = 0xFFFFFF the last
  // byte, a size of 0xE00000.
  put32(0x44, 0x0FFF0200);  // BIOS 0x200000 - 0xFFFFFF
  put32(0x48, 0x01FF0001);  // ME 0x1000 - 0x1FFFFF
  // A first block (0x7FFF) above the last block (0) marks a region that does not exist. The 17h
  // test expects neither of these two rows in the map.
  put32(0x4C, 0x00007FFF);  // GbE unused
  put32(0x50, 0x00007FFF);  // PDR unused
  const size_t bvdt = 0xFFDAB000 - kFlashBase;
  // The zero fill also supplies the terminators: the two strings are copied below by strlen,
  // without their closing zero.
  std::memset(&image[bvdt], 0, BVDT_SIZE);
  std::memcpy(&image[bvdt], BVDT_SIGNATURE, BVDT_SIGNATURE_LENGTH);
  // The build date is stored as BCD, year, month, day: 0x26 0x12 0x17 is read back by the 11h test
  // as "12/17/2026".
  image[bvdt + BVDT_BUILD_DATE_OFFSET] = 0x26;
  image[bvdt + BVDT_BUILD_DATE_OFFSET + 1] = 0x12;
  image[bvdt + BVDT_BUILD_DATE_OFFSET + 2] = 0x17;
  std::memcpy(&image[bvdt + BVDT_BIOS_VERSION_OFFSET], version, std::strlen(version));
  std::memcpy(&image[bvdt + BVDT_PRODUCT_NAME_OFFSET], product, std::strlen(product));
  return image;
}

// These rows have to describe the same layout as the descriptor words in MakeImage. Together they
// cover the part without a gap: 0x1000 + 0x1FF000 + 0xE00000 = 0x1000000. They stand in address
// order, ME before BIOS, while the descriptor lists BIOS first; the 17h test tells its two maps
// apart by that.
std::vector<FW_BLOCK_REGION_ENTRY> Regions() {
  auto row = [](uint8_t type, uint32_t base, uint32_t size) {
    FW_BLOCK_REGION_ENTRY e{};
    e.Type = type;
    e.Base = base;
    e.Size = size;
    return e;
  };
  return {row(FW_BLOCK_REGION_DESCRIPTOR, kFlashBase, 0x1000), row(FW_BLOCK_REGION_ME, kFlashBase + 0x1000, 0x1FF000),
          row(FW_BLOCK_REGION_BIOS, kFlashBase + 0x200000, 0xE00000)};
}

struct ZapciTest : ::testing::Test, cores::BoardCores {
  ZapciTest() : BoardCores({.imageRoot = FIRMWARE_IMAGE_ROOT}) {}
  std::unique_ptr<FlashBlockStandIn> flash;
  std::unique_ptr<ZapciDispatcher> zapci;
  SMM_CHIPSET_SERVICES_PROTOCOL chipset = MakeChipset();

  // Order matters here: StartSmm must come first because `smm` is used right after it, and the
  // flash and chipset protocols are installed before the dispatcher starts. A failed ASSERT in
  // SetUp keeps the test body from running against a half-built board.
  void SetUp() override {
    gHooks.clear();
    gBeforeWriteAnswer = EFI_SUCCESS;
    gCompleteAnswer = EFI_UNSUPPORTED;
    StartSmm();
    flash = std::make_unique<FlashBlockStandIn>(kFlashBase, MakeImage("V1.02", "RIZO"), Regions());
    ASSERT_EQ(flash->Install(*smm), EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    EFI_GUID guid = SMM_CHIPSET_SERVICES_PROTOCOL_GUID;
    ASSERT_EQ(smm->Smst()->SmmInstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &chipset), EFI_SUCCESS);
    ZapciConfig config;
    // With the final action off, a completion call returns to the test. With it on, the call ends
    // in a board reset, which reaches the test as an exception.
    config.run_final_action = false;
    config.admin_password = "Admin#1";
    zapci = std::make_unique<ZapciDispatcher>(board, *smm, config);
    ASSERT_EQ(zapci->Start(), EFI_SUCCESS);
  }

  // Memory the engine would hand over: pages below 4 GiB outside SMRAM.
  uint32_t Pages(size_t pages) {
    // With AllocateMaxAddress this variable is both input and output: it goes in as the highest
    // address allowed and comes back as the address chosen. The limit of 0xFFFFFFFF makes the
    // casts to 32 bits below lossless, which matters because the interface passes addresses in
    // 32-bit registers.
    EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF;
    EXPECT_EQ(dxe->BootServices()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, pages, &a), EFI_SUCCESS);
    std::memset(Ptr(static_cast<uint32_t>(a)), 0, pages * 0x1000);
    return static_cast<uint32_t>(a);
  }
  // Addresses in registers and tables are physical addresses of the board, not host pointers. A
  // test has to translate them here before touching the bytes, and must put the untranslated
  // address into the registers.
  uint8_t* Ptr(uint32_t address, uint64_t size = 1) {
    return static_cast<uint8_t*>(board.memory().PhysicalToPointer(address, size));
  }
  uint32_t Smram() { return static_cast<uint32_t>(board.memory().smram_base()); }
  // The 64 KiB piece table of 48h/4Ch at `table`: Count, then {Length, Address}
  // for each (address, length) piece.
  void DescribePieces(uint32_t table, const std::vector<std::pair<uint64_t, uint64_t>>& pieces) {
    // The table is 0x2008 bytes: an 8-byte head and room for 512 descriptors of 16 bytes (8 + 512
    // * 16). Clearing it first removes descriptors left by an earlier call.
    std::memset(Ptr(table, 0x2008), 0, 0x2008);
    const uint32_t count = static_cast<uint32_t>(pieces.size());
    std::memcpy(Ptr(table, 4), &count, 4);
    for (size_t i = 0; i < pieces.size(); ++i) {
      // The pairs are (address, length) but the table stores the length first, so `second` is
      // written before `first`. For i = 1 the length lands at offset 24 and the address at 32.
      std::memcpy(Ptr(table + 8 + i * 16, 8), &pieces[i].second, 8);
      std::memcpy(Ptr(table + 16 + i * 16, 8), &pieces[i].first, 8);
    }
  }

  // Raises the ZAPCI SMI with function `ah`; returns the registers after it.
  ZapciRegisters Call(uint8_t ah, ZapciRegisters in = {}, uint32_t signature = zapci::kSignature) {
    // Builds the registers as an OUT to the command port would leave them: AH the function, AL the
    // SMI value, DX the port. Call(0x15) with eax 0 gives 0x1500 | kSmi. The handler's answers
    // come back in the same structure. `in.ebx` is ignored, since EBX comes from `signature`, and
    // the low halves of `in.eax` and `in.edx` are replaced. When the dispatcher resets the board
    // this does not return but throws board::ResetUnwind.
    HOST_SMI_REGISTERS regs{};
    regs.Rax = (in.eax & 0xFFFF0000u) | (uint32_t{ah} << 8) | kSmi;
    regs.Rbx = signature;
    regs.Rcx = in.ecx;
    regs.Rdx = (in.edx & 0xFFFF0000u) | 0xB2;
    regs.Rsi = in.esi;
    regs.Rdi = in.edi;
    board.SmiWithRegisters(0xB2, kSmi, &regs);
    return {static_cast<uint32_t>(regs.Rax), static_cast<uint32_t>(regs.Rbx), static_cast<uint32_t>(regs.Rcx),
            static_cast<uint32_t>(regs.Rdx), static_cast<uint32_t>(regs.Rsi), static_cast<uint32_t>(regs.Rdi)};
  }
  // AL carries the SMI value on the way in and the status on the way out, so a call nobody
  // answered still reads as kSmi.
  static uint8_t Al(const ZapciRegisters& r) { return static_cast<uint8_t>(r.eax); }
  // Returns a copy, so a result taken before a call can be compared with one taken after it. The
  // range must lie inside the flash window; nothing is checked here.
  std::vector<uint8_t> FlashBytes(uint32_t address, size_t n) {
    auto& c = flash->contents();
    return {c.begin() + (address - kFlashBase), c.begin() + (address - kFlashBase) + n};
  }
  // Copies the bytes because the wire layouts are packed and many fields sit at odd addresses, for
  // example at page + 3 in the 10h answer.
  static uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
};

TEST_F(ZapciTest, MarkerSitsOnABoundaryWithTheSmiValueAndBadPlacementsAreRefused) {
  // The marker is the six characters followed directly by the SMI value in byte 6, which tells a
  // caller which value to write to the command port.
  EXPECT_EQ(std::memcmp(Ptr(0xE0000, 7), "$ZAPCI", 6), 0);
  EXPECT_EQ(Ptr(0xE0000, 7)[6], kSmi);
  EXPECT_EQ(zapci->Start(), EFI_ALREADY_STARTED);
  struct Case {
    uint32_t at;
    uint8_t value;
  };
  // The first three cases vary the address: off a 16-byte boundary, 0x2000 above the default
  // place, and 0x10 below it. The other three keep an aligned address between those limits and
  // vary the value. EFh is also the "not supported" status, so with it a caller could not tell
  // that answer from a call nobody handled; 40h belongs to the password SMI.
  for (const Case& c : {Case{0xE0008, 0x55}, Case{0xE2000, 0x55}, Case{0xDFFF0, 0x55}, Case{0xE1FF0, 0xEF},
                        Case{0xE1FF0, 0x00}, Case{0xE1FF0, 0x40}}) {
    ZapciConfig config;
    config.marker_address = c.at;
    config.smi_value = c.value;
    ZapciDispatcher other(board, *smm, config);
    EXPECT_EQ(other.Start(), EFI_INVALID_PARAMETER) << std::hex << c.at << " " << int(c.value);
  }
}

TEST_F(ZapciTest, UnknownFunctionsAnswerEfAndAForeignCallerIsIgnored) {
  // Several of these functions do exist but are switched on by configuration: 20h and 21h by an EC
  // size code, 32h by native_me, 46h by a label, 48h and 4Ch by their secure settings. With the
  // fixture's defaults they must answer like a number that means nothing, such as 99h.
  for (uint8_t ah : {0x18, 0x20, 0x21, 0x32, 0x41, 0x46, 0x48, 0x4C, 0x99, 0x00}) {
    EXPECT_EQ(Al(Call(ah)), zapci::kNotSupported) << std::hex << int(ah);
  }
  // The page is a good one, so the wrong signature in EBX is the sole reason for the call to be
  // ignored. It is logged all the same, and the empty buffer list shows that the page was not even
  // looked at.
  const ZapciRegisters out = Call(0x10, {0, 0, 0, 0, 0, Pages(1)}, 0x12345678);
  EXPECT_EQ(Al(out), kSmi);  // untouched: AL still holds the SMI value
  EXPECT_EQ(zapci->Calls().back().function, 0x10);
  EXPECT_TRUE(zapci->Calls().back().buffers.empty());
}

TEST_F(ZapciTest, NativeMeImageGoesIntoTheMeRegionAndProgressIsAnsweredInThePage) {
  zapci->mutable_config().native_me = true;
  const uint32_t page = Pages(2);
  // Writes a fresh 0x30-byte request header: signature, header length at +4, function at +8, data
  // size at +0x0C. It is needed before each call because a successful answer turns "$MEI" into
  // "$MEO" in the same page. The data after the header is left alone.
  auto request = [&](uint8_t function, uint32_t size, uint32_t at = 0) {
    if (at == 0) at = page;
    std::memset(Ptr(at, 0x30), 0, 0x30);
    std::memcpy(Ptr(at, 4), "$MEI", 4);
    const uint32_t header = 0x30;
    std::memcpy(Ptr(at + 4, 4), &header, 4);
    Ptr(at + 8)[0] = function;
    std::memcpy(Ptr(at + 0x0C, 4), &size, 4);
  };
  // Hostile or malformed calls: nothing is written, the page is left alone.
  struct Bad {
    const char* name;
    uint32_t ecx, esi;
    uint8_t function;
    uint32_t size;
  };
  // ECX is the page and ESI the data, which must start right behind the header. In the second case
  // the header ends at SMRAM - 0x10 and is fine by itself, but 0x100 bytes of data would reach
  // SMRAM + 0xF0. The size case asks for 0x200000 bytes where the region holds 0x1FF000, one 4 KiB
  // block too many.
  for (const Bad& b : {Bad{"page in SMRAM", Smram(), Smram() + 0x30, 0, 0x100},
                       Bad{"data running into SMRAM", Smram() - 0x40, Smram() - 0x10, 0, 0x100},
                       Bad{"data not behind the header", page, page + 0x100, 0, 0x100},
                       Bad{"no data", page, page + 0x30, 0, 0},
                       Bad{"image larger than the ME region", page, page + 0x30, 0, 0x200000},
                       Bad{"unknown function", page, page + 0x30, 4, 0}}) {
    if (b.ecx != Smram()) request(b.function, b.size, b.ecx);  // a well-formed header where it may be
    EXPECT_EQ(Al(Call(0x32, {0, 0, b.ecx, 0, b.esi, 0})), zapci::kBadParameter) << b.name;
    EXPECT_TRUE(zapci->me_image().empty()) << b.name;
  }
  EXPECT_EQ(FlashBytes(kFlashBase + 0x1000, 4), std::vector<uint8_t>(4, 0xFF));

  request(0, 0x1800);
  for (uint32_t i = 0; i < 0x1800; ++i) Ptr(page + 0x30)[i] = static_cast<uint8_t>(i * 7);
  // The copy is taken before the call, so the comparisons with the flash and with me_image() do
  // not depend on what the handler does to the page.
  const std::vector<uint8_t> image(Ptr(page + 0x30, 0x1800), Ptr(page + 0x30, 0x1800) + 0x1800);
  EXPECT_EQ(Al(Call(0x32, {0, 0, page, 0, page + 0x30, 0})), zapci::kSuccess);
  EXPECT_EQ(std::memcmp(Ptr(page, 4), "$MEO", 4), 0);
  EXPECT_EQ(FlashBytes(kFlashBase + 0x1000, 0x1800), image);
  EXPECT_EQ(zapci->me_image(), image);
  // The write went through the chipset hooks like any other.
  EXPECT_NE(std::find(gHooks.begin(), gHooks.end(), "before-write " + std::to_string(kFlashBase + 0x1000) + " 6144"),
            gHooks.end());

  // Progress: busy, 50 %, then 100 % for every further query.
  const std::pair<uint32_t, uint8_t> expected[] = {{0x2001, 0}, {0, 50}, {0, 100}, {0, 100}};
  for (const auto& e : expected) {
    request(1, 0);
    EXPECT_EQ(Al(Call(0x32, {0, 0, page, 0, page + 0x30, 0})), zapci::kSuccess);
    EXPECT_EQ(std::memcmp(Ptr(page, 4), "$MEO", 4), 0);
    EXPECT_EQ(Get32(Ptr(page + 8, 4)), e.first);
    EXPECT_EQ(Ptr(page + 0x0C)[0], e.second);
  }

  // A locked ME refuses the image.
  zapci->mutable_config().me_locked = true;
  request(0, 0x100);
  EXPECT_EQ(Al(Call(0x32, {0, 0, page, 0, page + 0x30, 0})), zapci::kMeLocked);
}

TEST_F(ZapciTest, SupportQueryFillsThePageFromThePlatform) {
  zapci->mutable_config().command_filter = {1, 2, 3, 4};
  const uint32_t page = Pages(1);
  // The literal is split after \x00 on purpose: a hex escape takes in as many hex digits as
  // follow, so "\x0012" would be read as one character. The pieces add up to the 19 bytes copied.
  std::memcpy(Ptr(page, 19), "$VER\x04\x00" "12i$ZAPCI203\xFF", 19);
  const ZapciRegisters out = Call(0x10, {0, 0, 0, 0, 0, page});
  EXPECT_EQ(Al(out), zapci::kSuccess);
  EXPECT_EQ(out.ecx & 0xFFFF, 0x1804u);  // CH.CL = version
  const uint8_t* p = Ptr(page, 0x1000);
  EXPECT_EQ(p[0], 0);   // AC from slot 5
  EXPECT_EQ(p[1], 57);  // battery from slot 6
  EXPECT_EQ(Get32(p + 3), 0x100u);  // permission of the "$VER" tool block
  uint16_t vendor;
  std::memcpy(&vendor, p + 11, 2);
  EXPECT_EQ(vendor, 0x1D0F);
  EXPECT_EQ(std::memcmp(p + 0x40, "$CMDFILT", 8), 0);
  // The size counts the whole block: 8 bytes of signature, 4 of size and the 4 filter bytes make
  // 16. The filter bytes start at 0x4C, so the last one is at 0x4C + 3.
  EXPECT_EQ(Get32(p + 0x48), 16u);
  EXPECT_EQ(p[0x4C + 3], 4);
  // The AC and battery hooks were called as well but keep no log, so the permission hook is the
  // one entry to expect.
  EXPECT_EQ(gHooks, (std::vector<std::string>{"permission"}));
}

TEST_F(ZapciTest, PlatformInfoCarriesTheRunningBiosModelVersionAndBuildDate) {
  const uint32_t page = Pages(1);
  std::memcpy(Ptr(page + 0x100, 8), "$BUFFER_", 8);
  const uint32_t room = 0x100;
  // On the way in this word is the room offered, in bytes. On the way out the same word holds the
  // number of entries, and "$BUFFER_" has become "$EXTINFO", so the caller must read the room
  // before the call if it still needs it.
  std::memcpy(Ptr(page + 0x108, 4), &room, 4);
  const ZapciRegisters out = Call(0x11, {0, 0, 0, 0, page + 0x100, page});
  EXPECT_EQ(Al(out), zapci::kSuccess);
  EXPECT_EQ((out.eax >> 8) & 0xFF, 0x03u);
  EXPECT_EQ(out.ecx & 1, 1u);  // ALP from slot 7
  const auto* text = reinterpret_cast<const char16_t*>(Ptr(page, 0x200));
  EXPECT_EQ(std::u16string(text), u"RIZO");
  // The strings sit in fixed fields of 0x20 UTF-16 characters, so the version starts 0x40 bytes
  // into the page whatever the length of the model name.
  EXPECT_EQ(std::u16string(text + 0x20), u"V1.02");
  EXPECT_EQ(std::memcmp(Ptr(page + 0x100, 8), "$EXTINFO", 8), 0);
  EXPECT_EQ(Get32(Ptr(page + 0x108, 4)), 1u);
  EXPECT_EQ(Ptr(page + 0x10C)[0], 2);
  char16_t date[32];  // the entry data is not 2-byte aligned in the page
  // The first entry starts at 0x10C with a 5-byte head whose first byte is its type, so the text
  // begins at 0x111, an odd address. It is copied into an aligned array before it is used as
  // char16_t.
  std::memcpy(date, Ptr(page + 0x111, 64), 64);
  EXPECT_EQ(std::u16string(date), u"12/17/2026");
}

TEST_F(ZapciTest, RomMapsComeFromTheChipsetSlotInTheWireLayout) {
  const uint32_t buffer = Pages(2);
  EXPECT_EQ(Al(Call(0x12, {0, 0, 0, 0, buffer + 0x1000, buffer})), zapci::kSuccess);
  EXPECT_EQ(std::memcmp(Ptr(buffer, sizeof gRomMap), gRomMap, sizeof gRomMap), 0);
  EXPECT_EQ(std::memcmp(Ptr(buffer + 0x1000, 16), gPrivateMap, 16), 0);
  // A table too short for slot 8: empty maps, still answered.
  chipset.Size = 8 + 8 * 8;  // slot 8 needs 80 bytes
  // Cleared so that the 0xFF closing rows checked below must come from this second call and not
  // from the maps of the first.
  std::memset(Ptr(buffer, 0x2000), 0, 0x2000);
  EXPECT_EQ(Al(Call(0x12, {0, 0, 0, 0, buffer + 0x1000, buffer})), zapci::kSuccess);
  EXPECT_EQ(Ptr(buffer)[0], 0xFF);
  EXPECT_EQ(Ptr(buffer + 0x1000)[0], 0xFF);
}

TEST_F(ZapciTest, FlashPartInfoGivesSizeCodeSizeAndBlockMap) {
  const uint32_t buffer = Pages(1);
  EXPECT_EQ(Al(Call(0x13, {0, 0, 0, 0, buffer + 0x800, buffer})), zapci::kSuccess);
  EXPECT_EQ(Ptr(buffer)[0], 8);  // 64 KiB << 8 = 16 MiB
  EXPECT_EQ(Get32(Ptr(buffer + 0x44, 4)), kFlashSize);
  // The high half is the block size in units of 256 bytes (0x10 * 256 = 4096) and the low half...
  EXPECT_EQ(Get32(Ptr(buffer + 0x800, 4)), (0x1000u << 16) | 0x10u);  // 4096 blocks of 16 * 256 bytes
  EXPECT_EQ(Get32(Ptr(buffer + 0x804, 4)), 0u);
}

TEST_F(ZapciTest, ReadRomCopiesFlashAndAnswersMeLockedOverTheMeRegion) {
  const uint32_t buffer = Pages(2);
  EXPECT_EQ(Al(Call(0x14, {0, 0, 0x2000, 0, buffer, 0xFFDAB000})), zapci::kSuccess);
  EXPECT_EQ(std::vector<uint8_t>(Ptr(buffer, 0x2000), Ptr(buffer, 0x2000) + 0x2000), FlashBytes(0xFFDAB000, 0x2000));
  zapci->mutable_config().me_locked = true;
  // This is the last 4 KiB of the ME region and the next read is the first 4 KiB of the BIOS
  // region, so the pair pins the border to the byte.
  EXPECT_EQ(Al(Call(0x14, {0, 0, 0x1000, 0, buffer, kFlashBase + 0x1FF000})), zapci::kMeLocked);
  EXPECT_EQ(Al(Call(0x14, {0, 0, 0x1000, 0, buffer, kFlashBase + 0x200000})), zapci::kSuccess);
  // Outside the part, or running past its end.
  EXPECT_EQ(Al(Call(0x14, {0, 0, 0x1000, 0, buffer, 0xFEFFF000})), zapci::kBadParameter);
  EXPECT_EQ(Al(Call(0x14, {0, 0, 0x2000, 0, buffer, 0xFFFFF000})), zapci::kBadParameter);
}

TEST_F(ZapciTest, WriteRomWritesThroughTheHooksInOrderAndSkipsEqualData) {
  const uint32_t buffer = Pages(1);
  std::memset(Ptr(buffer, 0x1800), 0x5A, 0x1800);
  const uint32_t target = 0xFFE00800;  // straddles two erase blocks
  // The window of 0x3000 bytes is wider than the write, which covers offsets 0x800 to 0x1FFF. It
  // shows that the first half of the first erase block is kept although the block is only partly
  // replaced, and that the block behind the range is not touched.
  const auto before = FlashBytes(0xFFE00000, 0x3000);
  EXPECT_EQ(Al(Call(0x15, {0, 0, 0x1800, 0, buffer, target})), zapci::kSuccess);
  const auto after = FlashBytes(0xFFE00000, 0x3000);
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 0x800, before.begin()));
  EXPECT_TRUE(std::all_of(after.begin() + 0x800, after.begin() + 0x2000, [](uint8_t b) { return b == 0x5A; }));
  EXPECT_TRUE(std::equal(after.begin() + 0x2000, after.end(), before.begin() + 0x2000));
  // The hooks are nested: access is opened first and closed last, and write enable encloses the
  // write itself. The before-write hook sees the whole request once, with its full size, although
  // two erase blocks are involved.
  EXPECT_EQ(gHooks, (std::vector<std::string>{"before-access", "write-enable 1", "before-write " + std::to_string(target) + " 6144",
                                              "after-write ok", "write-enable 0", "after-access"}));
  EXPECT_FALSE(flash->protocol()->WriteAccess);  // closed again
  gHooks.clear();
  const unsigned erases = flash->erases();
  // Equal data is found before the first hook is called, so a repeated write costs no erase and
  // does not open write access at all.
  EXPECT_EQ(Al(Call(0x15, {0, 0, 0x1800, 0, buffer, target})), zapci::kSameData);
  EXPECT_EQ(flash->erases(), erases);
  EXPECT_TRUE(gHooks.empty());
}

TEST_F(ZapciTest, RefusedMeWriteAnswersTheChipsetStatusAndLeavesFlash) {
  gBeforeWriteAnswer = SMM_CHIPSET_ME_WRITE_REFUSED;
  const uint32_t buffer = Pages(1);
  std::memset(Ptr(buffer, 0x1000), 0x11, 0x1000);
  const auto before = FlashBytes(kFlashBase + 0x1000, 0x1000);
  // The chipset's code goes to the caller unchanged in AL, so it has to fit in a byte. EFI_ERROR
  // does not see such a small value as an error, yet the after-write hook logs "error" below, so
  // it is given a real error status and not this code.
  EXPECT_EQ(Al(Call(0x15, {0, 0, 0x1000, 0, buffer, kFlashBase + 0x1000})), SMM_CHIPSET_ME_WRITE_REFUSED);
  EXPECT_EQ(FlashBytes(kFlashBase + 0x1000, 0x1000), before);
  // The closing hooks run after a refusal too; without them the flash would stay open for access.
  EXPECT_EQ(gHooks.back(), "after-access");
  EXPECT_NE(std::find(gHooks.begin(), gHooks.end(), "after-write error"), gHooks.end());
}

// Every function that takes a buffer refuses one that touches SMRAM, lies
// outside RAM or wraps, and leaves SMRAM as it was.
TEST_F(ZapciTest, BuffersIntoSmramOrOutsideRamAreRefused) {
  const uint32_t smram = Smram();
  const uint32_t ok = Pages(2);
  struct Case {
    const char* name;
    uint8_t ah;
    ZapciRegisters regs;
  };
  // `smram - 8` starts in ordinary RAM, so a check of the start address alone would accept it.
  std::vector<uint32_t> bad = {smram, smram + 0x100, smram - 8 /* runs into it */, 0xFED40000 /* MMIO */,
                               0xFFDAB000 /* flash window */, 0};
  for (uint32_t b : bad) {
    // Each row has one bad address, `b`, and where the function takes a second buffer that one is
    // `ok` or left out. A refusal can then be put down to the buffer under test.
    const std::vector<Case> cases = {
        {"10h", 0x10, {0, 0, 0, 0, 0, b}},
        {"11h", 0x11, {0, 0, 0, 0, 0, b}},
        {"11h ext", 0x11, {0, 0, 0, 0, b, ok}},
        {"12h map", 0x12, {0, 0, 0, 0, ok, b}},
        {"12h private", 0x12, {0, 0, 0, 0, b, ok}},
        {"13h info", 0x13, {0, 0, 0, 0, ok, b}},
        {"14h", 0x14, {0, 0, 0x1000, 0, b, 0xFFE00000}},
        {"15h", 0x15, {0, 0, 0x1000, 0, b, 0xFFE00000}},
        {"16h", 0x16, {0, 0, 0, 0, b, 0}},
        {"17h out", 0x17, {0, 0, 0x1000, 0, ok, b}},
        {"17h in", 0x17, {0, 0, 0x1000, 0, b, ok}},
        {"1Eh", 0x1E, {0, 0, 0, 0, 0, b}},
        {"51h", 0x51, {0, 0, 0x1000, 0, 0x200000, b}},
        {"44h info", 0x44, {0, 0, 0, 0, b, ok + 1024}},
        {"44h list", 0x44, {0, 0, 0, 0, ok, b}},
        {"45h", 0x45, {0, 0, b, 0, 0, 0}},
    };
    for (const Case& c : cases) {
      // No completion block, no 17h input and no 11h extension are allowed.
      if (b == 0 && (c.ah == 0x16 || c.ah == 0x17 || std::string(c.name) == "11h ext")) continue;
      const std::vector<uint8_t> smram_before(Ptr(smram, 0x2000), Ptr(smram, 0x2000) + 0x2000);
      const auto flash_before = FlashBytes(0xFFE00000, 0x1000);
      EXPECT_EQ(Al(Call(c.ah, c.regs)), zapci::kBadParameter) << c.name << " " << std::hex << b;
      EXPECT_FALSE(zapci->Calls().back().buffers.empty()) << c.name;
      const auto& buffers = zapci->Calls().back().buffers;
      // The status alone could come from some other check. The log must hold a rejected buffer
      // with exactly this address, which proves that the address check was the one that refused.
      EXPECT_TRUE(std::any_of(buffers.begin(), buffers.end(), [&](const ZapciCall::Buffer& x) {
        return !x.accepted && x.address == b;
      })) << c.name;
      EXPECT_EQ(std::vector<uint8_t>(Ptr(smram, 0x2000), Ptr(smram, 0x2000) + 0x2000), smram_before) << c.name;
      EXPECT_EQ(FlashBytes(0xFFE00000, 0x1000), flash_before) << c.name;
    }
  }
  // 50h: an announced hand-over whose piece points into SMRAM.
  EXPECT_EQ(Al(Call(0x50, {0, 0, 1, 0, 0, 0})), zapci::kSuccess);
  EXPECT_EQ(Al(Call(0x50, {0, 0, 0x1000, 0, 0, smram})), zapci::kBadParameter);
  EXPECT_TRUE(zapci->handed_image().empty());
}

TEST_F(ZapciTest, CompletionRecordsTheBlockCallsTheHookAndRunsTheAction) {
  const uint32_t block = Pages(1);
  // The block is 13 bytes: an 8-byte signature, its own size 0x0D as a 32-bit number, and the
  // status byte.
  std::memcpy(Ptr(block, 13), "$FINISHI\x0D\x00\x00\x00\x01", 13);
  // CX is 0x0102: CL = 2 is the action, which is also what the hook receives, and CH = 1 asks for
  // the CMOS to be cleared.
  EXPECT_EQ(Al(Call(0x16, {0, 0, 0x0102, 0, block, 0})), zapci::kSuccess);
  EXPECT_TRUE(zapci->completion().done);
  EXPECT_EQ(zapci->completion().action, 2);
  EXPECT_EQ(zapci->completion().clear_cmos, 1);
  EXPECT_EQ(zapci->completion().status, 1);
  EXPECT_EQ(gHooks, (std::vector<std::string>{"complete 2"}));
  // A block with a wrong signature or size is refused.
  std::memcpy(Ptr(block, 13), "$FINISHX\x0D\x00\x00\x00\x01", 13);
  EXPECT_EQ(Al(Call(0x16, {0, 0, 0, 0, block, 0})), zapci::kBadParameter);
  // With the final action enabled: reboot through slot 18, then the board resets.
  zapci->mutable_config().run_final_action = true;
  gHooks.clear();
  // The reset unwinds out of the SMI as an exception, so Call does not return and the line after
  // it runs only when no reset came. The output registers are lost with it, which is why the
  // answer is read from the call log below.
  try {
    Call(0x16, {0, 0, 0x0002, 0, 0, 0});
    ADD_FAILURE() << "no reset";
  } catch (const board::ResetUnwind& reset) {
    EXPECT_EQ(reset.kind(), board::ResetKind::kCold);
  }
  EXPECT_EQ(gHooks, (std::vector<std::string>{"complete 2", "reboot"}));
  EXPECT_EQ(Al(zapci->Calls().back().out), zapci::kSuccess);
  // A hook that handles the completion itself: no action of ours.
  gCompleteAnswer = EFI_SUCCESS;
  gHooks.clear();
  EXPECT_EQ(Al(Call(0x16, {0, 0, 0x0001, 0, 0, 0})), zapci::kSuccess);
  EXPECT_EQ(gHooks, (std::vector<std::string>{"complete 1"}));
}

TEST_F(ZapciTest, RegionMapsComeFromThePartAndFromTheImageDescriptor) {
  const uint32_t buffer = Pages(2);
  const auto image = MakeImage("V2", "RIZO");
  std::memcpy(Ptr(buffer + 0x1000, 0x1000), image.data(), 0x1000);
  EXPECT_EQ(Al(Call(0x17, {0, 0, 0x1000, 0, buffer + 0x1000, buffer})), zapci::kSuccess);
  struct Row {
    uint8_t type;
    uint32_t offset, size;
    uint8_t access;
  };
  auto rows = [&](uint32_t at) {
    std::vector<Row> out;
    // A row is 10 bytes: type, 32-bit offset, 32-bit size, access. The loop ends at the 0xFF type
    // byte and has no other limit, so it depends on the map being closed.
    for (const uint8_t* e = Ptr(at, 256); *e != 0xFF; e += 10) out.push_back({e[0], Get32(e + 1), Get32(e + 5), e[9]});
    return out;
  };
  auto same = [](const std::vector<Row>& a, const std::vector<Row>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Row& x, const Row& y) {
             return x.type == y.type && x.offset == y.offset && x.size == y.size && x.access == y.access;
           });
  };
  // The part's map keeps the order of Regions(). The image's map, 256 bytes further on, follows
  // the descriptor's region words, where BIOS comes before ME. The sizes are worked out from the
  // block numbers: 0x01FF0001 gives 0x1000 to 0x1FFFFF, that is 0x1FF000 bytes.
  EXPECT_TRUE(same(rows(buffer), {{0, 0, 0x1000, 0}, {2, 0x1000, 0x1FF000, 1}, {1, 0x200000, 0xE00000, 1}}));
  EXPECT_TRUE(same(rows(buffer + 256), {{0, 0, 0x1000, 0}, {1, 0x200000, 0xE00000, 1}, {2, 0x1000, 0x1FF000, 1}}));
  // No descriptor in the input: an empty file map.
  std::memset(Ptr(buffer + 0x1000, 0x1000), 0, 0x1000);
  EXPECT_EQ(Al(Call(0x17, {0, 0, 0x1000, 0, buffer + 0x1000, buffer})), zapci::kSuccess);
  EXPECT_EQ(Ptr(buffer + 256)[0], 0xFF);
}

TEST_F(ZapciTest, SmallQueriesAndNotificationsAreAnsweredAndKept) {
  zapci->mutable_config().atp_bits = 0x81;
  EXPECT_EQ(Call(0x1C).ecx & 0xFF, 0x81u);
  // CX 0x0102 is kept as the pair {2, 1}, CL first and then CH.
  EXPECT_EQ(Al(Call(0x1A, {0, 0, 0x0102})), zapci::kSuccess);
  EXPECT_EQ(Al(Call(0x1F, {0, 0, 1})), zapci::kSuccess);
  EXPECT_EQ(Al(Call(0x1F, {0, 0, 0})), zapci::kSuccess);
  EXPECT_EQ(zapci->oem_notifications(), (std::vector<std::pair<uint8_t, uint8_t>>{{2, 1}}));
  EXPECT_EQ(zapci->hook_points(), (std::vector<uint8_t>{1, 0}));
  const uint32_t page = Pages(1);
  EXPECT_EQ(Al(Call(0x1E, {0, 0, 0, 0, 0, page})), zapci::kSuccess);
  const uint8_t* e = Ptr(page, 0x1000);
  // The loop leaves out the closing row, which is checked by itself afterwards. A row takes 13
  // bytes in the answer, although the type, base and size compared here fill just the first 9.
  for (size_t i = 0; i + 1 < std::size(gRomMap); ++i, e += 13) {
    const uint32_t base = gRomMap[i].Base, size = gRomMap[i].Size;  // packed: read by value
    EXPECT_EQ(e[0], gRomMap[i].Type);
    EXPECT_EQ(Get32(e + 1), base);
    EXPECT_EQ(Get32(e + 5), size);
  }
  EXPECT_EQ(e[0], 0xFF);
  // 19h: no words, then two.
  const uint32_t words = Pages(1);
  // The 0xAA fill makes the end of the answer visible: with no words configured the answer is an
  // empty word and the 0xFF end mark, and the third byte must still be 0xAA. With words, each one
  // ends in a zero and 0xFF follows the last.
  std::memset(Ptr(words, 8), 0xAA, 8);
  EXPECT_EQ(Al(Call(0x19, {0, 0, 1, 0, 0, words})), zapci::kSuccess);
  EXPECT_EQ(std::memcmp(Ptr(words, 3), "\0\xFF\xAA", 3), 0);
  zapci->mutable_config().oem_words = {"ab", "c"};
  EXPECT_EQ(Al(Call(0x19, {0, 0, 1, 0, 0, words})), zapci::kSuccess);
  EXPECT_EQ(std::memcmp(Ptr(words, 6), "ab\0c\0\xFF", 6), 0);
  EXPECT_EQ(Al(Call(0x19, {0, 0, 1, 0, 0, Smram()})), zapci::kBadParameter);
  // 83h: no command buffer offered, then one.
  EXPECT_EQ(Al(Call(0x83)), zapci::kNotSupported);
  const uint32_t cmd = Pages(16);
  zapci->mutable_config().command_buffer = cmd;
  zapci->mutable_config().command_buffer_size = 0x10000;
  const ZapciRegisters out = Call(0x83);
  EXPECT_EQ(Al(out), zapci::kSuccess);
  EXPECT_EQ(out.ecx, cmd);
  EXPECT_EQ(out.edx, 0x10000u);
  EXPECT_EQ(out.esi, 0u);
  EXPECT_EQ(out.edi, 0u);
}

TEST_F(ZapciTest, HandedImageIsCollectedAndBlockWritesLandAtTheirOffsets) {
  const uint32_t piece = Pages(16);
  EXPECT_EQ(Al(Call(0x50, {0, 0, 0x1000, 0, piece, 0x1000})), zapci::kBadParameter);  // no announcement
  EXPECT_EQ(Al(Call(0x50, {0, 0, 2, 0, 0, 0})), zapci::kSuccess);
  std::memset(Ptr(piece, 0x10000), 0xA1, 0x10000);
  EXPECT_EQ(Call(0x50, {0, 0, 0x10000, 0, 0, piece}).ecx & 0xFF, 0u);
  EXPECT_FALSE(zapci->handed_image_complete());
  // The same pages are filled again for the second piece, so the 0xA1 found later at offset 0xFFFF
  // proves that the first piece was copied during its call and not just remembered by address. Two
  // announced pieces of 64 KiB make the 0x20000 bytes expected.
  std::memset(Ptr(piece, 0x10000), 0xA2, 0x10000);
  EXPECT_EQ(Al(Call(0x50, {0, 0, 0x10000, 0, 0, piece})), zapci::kSuccess);
  EXPECT_TRUE(zapci->handed_image_complete());
  ASSERT_EQ(zapci->handed_image().size(), 0x20000u);
  EXPECT_EQ(zapci->handed_image()[0xFFFF], 0xA1);
  EXPECT_EQ(zapci->handed_image()[0x10000], 0xA2);
  EXPECT_EQ(Al(Call(0x50, {0, 0, 0x10000, 0, 0, piece})), zapci::kBadParameter);  // more than announced

  std::memset(Ptr(piece, 0x1000), 0x3C, 0x1000);
  // ESI is an offset into the part, not an address: 0xE00000 means 0xFFE00000. The last call below
  // starts at 0xFFF800 and would end at 0x1000800, 0x800 bytes past the end.
  const ZapciRegisters w = Call(0x51, {0, 0, 0x1000, 0, 0xE00000, piece});
  EXPECT_EQ(Al(w), zapci::kSuccess);
  EXPECT_EQ(w.ecx & 0xFF, 0u);
  EXPECT_EQ(FlashBytes(0xFFE00000, 0x1000), std::vector<uint8_t>(0x1000, 0x3C));
  EXPECT_EQ(Al(Call(0x51, {0, 0, 0x1000, 0, 0xE00000, piece})), zapci::kSameData);
  EXPECT_EQ(Al(Call(0x51, {0, 0, 0x1000, 0, 0xFFF800, piece})), zapci::kBadParameter);  // past the end
}

TEST_F(ZapciTest, ScriptedAnswersComeInOrderThenTheRealOneAndEveryCallIsLogged) {
  const uint32_t buffer = Pages(1);
  // The queue belongs to one function, so the script for 51h does not disturb it. A Status answer
  // replaces the work, while Performed does the real read and then gives its answer. Once the
  // three are used up, the fourth call gets the real result.
  zapci->Script(0x14, {ZapciAnswer::Status(0x02), ZapciAnswer::Status(zapci::kMeLocked), ZapciAnswer::Performed(0x00)});
  zapci->Script(0x51, {ZapciAnswer::WithCl(0x00, 1)});
  std::vector<uint8_t> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(Al(Call(0x14, {0, 0, 0x100, 0, buffer, 0xFFDAB000})));
  EXPECT_EQ(seen, (std::vector<uint8_t>{0x02, 0x2A, 0x00, 0x00}));
  EXPECT_EQ(std::memcmp(Ptr(buffer, 5), "$BVDT", 5), 0);  // the performed answers read for real
  EXPECT_EQ(Call(0x51, {0, 0, 0x1000, 0, 0, buffer}).ecx & 0xFF, 1u);
  const auto& calls = zapci->Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(calls[0].scripted);
  EXPECT_TRUE(calls[0].buffers.empty());  // a scripted refusal touches nothing
  // The performed answer went through the buffer check like a real call, so its one buffer is in
  // the log with the size from ECX, although the entry came from a script.
  EXPECT_EQ(calls[2].buffers.size(), 1u);
  EXPECT_EQ(calls[2].buffers[0].size, 0x100u);
  EXPECT_FALSE(calls[3].scripted);
  EXPECT_EQ(calls[3].in.esi, buffer);
  EXPECT_EQ(calls[3].in.ecx, 0x100u);
  EXPECT_EQ(calls[3].in.ebx, zapci::kSignature);
  EXPECT_EQ(calls[4].function, 0x51);
}

TEST_F(ZapciTest, UpdateSummaryIsParsedAndTheVerdictWrittenOverTheSwitchList) {
  struct Case {
    const char* name;
    bool refuse_on_battery;
    uint8_t ac;
    uint16_t allow, message;
  };
  // Entry 1 of the summary carries the AC state. A refusal needs both battery operation and
  // refuse_on_battery; the third case is on battery as well and is allowed because the setting is
  // off.
  for (const Case& c : {Case{"mains", true, 1, 1, 0}, Case{"battery refused", true, 0, 0, 1},
                        Case{"battery allowed", false, 0, 1, 0}}) {
    zapci->mutable_config().refuse_on_battery = c.refuse_on_battery;
    zapci->mutable_config().flash_by_bios_action = 2;
    const uint32_t page = Pages(1);
    uint8_t* p = Ptr(page, 0x1000);
    // Each entry is an id byte, its value and 0xFF. The string is built as std::string because the
    // AC value may be a zero byte, which would end a C string. Entry 3 is the binary byte 0x64 and
    // is kept as the text "100", while the version entries are text already.
    const std::string info = std::string("\x01") + char(c.ac) + "\xFF\x02\x01\xFF\x03\x64\xFF\x04V1.02\xFF\x05V1.03\xFF\x06RIZO\xFF\x07RIZO\xFF";
    std::memcpy(p, info.data(), info.size());
    std::memcpy(p + 1024, "-all\0-rb\0\xFF", 10);
    EXPECT_EQ(Al(Call(0x44, {0, 0, 0, 0, page, page + 1024})), zapci::kSuccess) << c.name;
    // The verdict is three 16-bit words, allow, message and action, written where the switch list
    // stood. The list must therefore be parsed before the answer is stored.
    uint16_t answer[3];
    std::memcpy(answer, p + 1024, 6);
    EXPECT_EQ(answer[0], c.allow) << c.name;
    EXPECT_EQ(answer[1], c.message) << c.name;
    EXPECT_EQ(answer[2], 2) << c.name;
    EXPECT_EQ(zapci->update_summary().at(5), "V1.03") << c.name;
    EXPECT_EQ(zapci->update_summary().at(3), "100") << c.name;
    EXPECT_EQ(zapci->switch_words(), (std::vector<std::string>{"-all", "-rb"})) << c.name;
  }
}

TEST_F(ZapciTest, SpecificCheckPullsTheSlicesItWantsThenAnswersThePermission) {
  zapci->mutable_config().specific_slices = {{0xFFDAB000, 0x200}, {0xFF000000, 0x1000}};
  const uint32_t slice = Pages(1);
  // A call without a buffer opens the exchange. The answer names the slice wanted next, its size
  // in ECX and its flash address in EDI, and the caller brings those bytes with the following
  // call. After the last slice ESI holds the permission.
  ZapciRegisters r = Call(0x4D, {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Al(r), zapci::kNeedMoreData);
  EXPECT_EQ(r.ecx, 0x200u);
  EXPECT_EQ(r.edi, 0xFFDAB000u);
  std::memset(Ptr(slice, 0x1000), 0x77, 0x1000);
  r = Call(0x4D, {0, 0, 0x200, 0, 0, slice});
  EXPECT_EQ(Al(r), zapci::kNeedMoreData);
  EXPECT_EQ(r.edi, 0xFF000000u);
  r = Call(0x4D, {0, 0, 0x1000, 0, 0, slice});
  EXPECT_EQ(Al(r), zapci::kSuccess);
  EXPECT_EQ(r.esi, 0u);
  ASSERT_EQ(zapci->specific_slices_received().size(), 2u);
  EXPECT_EQ(zapci->specific_slices_received()[0].size(), 0x200u);
  // A permission answer; a slice of the wrong size or in SMRAM ends the exchange.
  zapci->mutable_config().specific_permission = 1;
  EXPECT_EQ(Al(Call(0x4D)), zapci::kNeedMoreData);
  EXPECT_EQ(Al(Call(0x4D, {0, 0, 0x100, 0, 0, slice})), zapci::kBadParameter);
  // The refused slice ended the exchange, so this empty call begins again at the first slice,
  // which is why 0x200 is the right size for the call after it.
  EXPECT_EQ(Al(Call(0x4D)), zapci::kNeedMoreData);
  EXPECT_EQ(Al(Call(0x4D, {0, 0, 0x200, 0, 0, Smram()})), zapci::kBadParameter);
  // With no slices to fetch, the opening call gives the verdict at once.
  zapci->mutable_config().specific_slices.clear();
  r = Call(0x4D);
  EXPECT_EQ(Al(r), zapci::kPermissionDenied);
  EXPECT_EQ(r.esi, 1u);
}

TEST_F(ZapciTest, RomIndexIsReadAndSelected) {
  zapci->mutable_config().rom_count = 2;
  // The high nibble is the number of ROMs and the low nibble the selected one: 0x20 is two ROMs
  // with index 0 active, and 0x21 the same with index 1. To select, bit 7 is set and the index
  // goes into the low bits, so 0x82 asks for index 2, one past the last.
  EXPECT_EQ(Call(0x54).ecx, 0x20u);
  EXPECT_EQ(Al(Call(0x54, {0, 0, 0x81})), zapci::kSuccess);
  EXPECT_EQ(Call(0x54).ecx, 0x21u);
  EXPECT_EQ(Al(Call(0x54, {0, 0, 0x82})), zapci::kBadParameter);
  EXPECT_EQ(zapci->selected_rom(), 1);
  const uint32_t page = Pages(1);
  EXPECT_EQ(Al(Call(0x45, {0, 0, page})), zapci::kSuccess);
  EXPECT_EQ(std::memcmp(Ptr(page, 13), "$CHKCNDO\x0D\0\0\0\x01", 13), 0);
}

// The 48h and 4Ch piece tables: pieces gather until the image size; every
// piece is checked before any is taken.
TEST_F(ZapciTest, SecureHandOversCollectTheImageFromThePieceTable) {
  EXPECT_EQ(Al(Call(0x48)), zapci::kNotSupported);
  zapci->mutable_config().secure_capsule = true;
  zapci->mutable_config().secure_mode_answer = 1;
  // Three pages are needed because the piece table takes 0x2008 bytes and the "$EXT" block follows
  // it directly. The 32 image pages hold 0x20000 bytes, more than the 0x18000 used.
  const uint32_t table = Pages(3), image = Pages(32);
  for (uint32_t i = 0; i < 0x18000; ++i) Ptr(image + i)[0] = static_cast<uint8_t>(i * 13);
  const uint32_t ext = table + 0x2008;
  std::memcpy(Ptr(ext, 9), "$EXT\x09\0\0\0\0", 9);
  auto describe = [&](std::vector<std::pair<uint64_t, uint64_t>> pieces) { DescribePieces(table, pieces); };
  // Probe: no pieces; the "$EXT" block is answered.
  describe({});
  EXPECT_EQ(Al(Call(0x48, {0, 0, 0x18000, 0, table, ext})), zapci::kSuccess);
  EXPECT_EQ(std::memcmp(Ptr(ext, 4), "$EXO", 4), 0);
  EXPECT_EQ(Ptr(ext)[8], 1);
  // A piece in SMRAM spoils the call and takes nothing.
  describe({{image, 0x10000}, {Smram(), 0x8000}});
  EXPECT_EQ(Al(Call(0x48, {0, 0, 0x18000, 0, table, 0})), zapci::kBadParameter);
  EXPECT_TRUE(zapci->secure_image().empty());
  // In place, then piece by piece (the command-buffer form).
  describe({{image, 0x10000}, {image + 0x10000, 0x8000}});
  EXPECT_EQ(Al(Call(0x48, {0, 0, 0x18000, 0, table, 0})), zapci::kSuccess);
  EXPECT_TRUE(zapci->secure_image_complete());
  const std::vector<uint8_t> whole(Ptr(image, 0x18000), Ptr(image, 0x18000) + 0x18000);
  EXPECT_EQ(zapci->secure_image(), whole);
  // The image was complete, so this piece starts a new collection instead of being added to the
  // old one. If it were added, the total would be 0x28000 bytes and too large.
  describe({{image, 0x10000}});
  EXPECT_EQ(Al(Call(0x48, {0, 0, 0x18000, 0, table, 0})), zapci::kSuccess);
  EXPECT_FALSE(zapci->secure_image_complete());
  describe({{image + 0x10000, 0x8000}});
  EXPECT_EQ(Al(Call(0x48, {0, 0, 0x18000, 0, table, 0})), zapci::kSuccess);
  EXPECT_EQ(zapci->secure_image(), whole);
  // Oversized piece, too many bytes, too many descriptors.
  describe({{image, 0x10001}});
  EXPECT_EQ(Al(Call(0x48, {0, 0, 0x18000, 0, table, 0})), zapci::kBadParameter);
  describe({{image, 0x10000}, {image, 0x10000}});
  EXPECT_EQ(Al(Call(0x48, {0, 0, 0x18000, 0, table, 0})), zapci::kBadParameter);
  const uint32_t many = 513;
  std::memcpy(Ptr(table, 4), &many, 4);
  EXPECT_EQ(Al(Call(0x48, {0, 0, 0x18000, 0, table, 0})), zapci::kBadParameter);

  // 4Ch: the probe reads nothing; a refusal answers 20h with the flags in AH.
  EXPECT_EQ(Al(Call(0x4C)), zapci::kNotSupported);
  zapci->mutable_config().oem_secure = true;
  zapci->mutable_config().oem_secure_flags = 5;
  // Address 0 is a bad buffer elsewhere in these tests, so success here shows that the probe, EDI
  // = 1, does not follow the descriptor. EDI = 2 below hands over real pieces.
  describe({{0, 0x18000}});
  ZapciRegisters out = Call(0x4C, {0, 0, 0x18000, 0, table, 1});
  EXPECT_EQ(Al(out), zapci::kSuccess);
  EXPECT_EQ((out.eax >> 8) & 0xFF, 5u);
  zapci->mutable_config().oem_secure_deny = true;
  describe({{image, 0x10000}, {image + 0x10000, 0x8000}});
  EXPECT_EQ(Al(Call(0x4C, {0, 0, 0x18000, 0, table, 2})), zapci::kPermissionDenied);
  EXPECT_EQ(zapci->secure_function(), 0x4C);
}

// A complete secure image is kept in the store the harness owns, for the
// next boot to take once; a partial hand-over leaves nothing there.
TEST_F(ZapciTest, CompleteSecureImageIsKeptForTheNextBoot) {
  SecureImageStore store;
  zapci->mutable_config().secure_capsule = true;
  zapci->mutable_config().secure_store = &store;
  const uint32_t table = Pages(3), image = Pages(32);
  for (uint32_t i = 0; i < 0x18000; ++i) Ptr(image + i)[0] = static_cast<uint8_t>(i * 7);
  auto describe = [&](std::vector<std::pair<uint64_t, uint64_t>> pieces) { DescribePieces(table, pieces); };
  describe({{image, 0x10000}});
  EXPECT_EQ(Al(Call(0x48, {0, 0, 0x18000, 0, table, 0})), zapci::kSuccess);
  EXPECT_FALSE(store.pending);
  EXPECT_TRUE(store.Take().empty());
  describe({{image + 0x10000, 0x8000}});
  EXPECT_EQ(Al(Call(0x48, {0, 0, 0x18000, 0, table, 0})), zapci::kSuccess);
  ASSERT_TRUE(store.pending);
  EXPECT_EQ(store.function, 0x48);
  // The count is 1 after two calls: the partial hand-over was not stored. Take returns the image
  // and empties the store, so a second Take finds nothing.
  EXPECT_EQ(store.stored, 1u);
  const std::vector<uint8_t> whole(Ptr(image, 0x18000), Ptr(image, 0x18000) + 0x18000);
  EXPECT_EQ(store.Take(), whole);
  EXPECT_FALSE(store.pending);
  EXPECT_TRUE(store.Take().empty());
}

TEST_F(ZapciTest, SkipModelCheckAsksForPagesUntilItSeesTheMarker) {
  const uint32_t page = Pages(1);
  EXPECT_EQ(Al(Call(0x1B, {0, 0, 0x1000, 0, page, 0xFFE00000})), zapci::kNotSupported);
  zapci->mutable_config().skip_model_marker = "$MODEL";
  std::memset(Ptr(page, 0x1000), 0, 0x1000);
  EXPECT_EQ(Al(Call(0x1B, {0, 0, 0x1000, 0, page, 0xFFE00000})), zapci::kNeedMoreData);
  // 0xFFA + 6 = 0x1000, so the marker ends on the last byte of the page. A search that stops one
  // position early would miss it.
  std::memcpy(Ptr(page + 0xFFA, 6), "$MODEL", 6);  // at the very end of the page
  EXPECT_EQ(Al(Call(0x1B, {0, 0, 0x1000, 0, page, 0xFFE01000})), zapci::kSuccess);
  EXPECT_EQ(Al(Call(0x1B, {0, 0, 0x1001, 0, page, 0xFFE01000})), zapci::kBadParameter);
  EXPECT_EQ(Al(Call(0x1B, {0, 0, 0x1000, 0, Smram(), 0xFFE01000})), zapci::kBadParameter);
}

TEST_F(ZapciTest, FactoryCopyEcAndOemLabel) {
  const uint32_t page = Pages(1);
  // The 16 bytes are the signature, the block size 0x10, the type at +8 and a flag byte at +15 in
  // which the BIOS answers.
  std::memcpy(Ptr(page, 16), "$RDI\x10\0\0\0\x04\xFE\0\0\0\0\0\0", 16);
  EXPECT_EQ(Al(Call(0x49, {0, 0, page})), zapci::kNotSupported);
  zapci->mutable_config().factory_copy = true;
  EXPECT_EQ(Al(Call(0x49, {0, 0, page})), zapci::kSuccess);
  EXPECT_EQ(Ptr(page)[15] & 0x80, 0);
  EXPECT_TRUE(zapci->factory_restore_requested());
  // The status in AL is success in this case too. The unknown type shows only in bit 7 of byte 15,
  // so a caller has to look there.
  Ptr(page)[8] = 3;  // a type the BIOS does not know
  EXPECT_EQ(Al(Call(0x49, {0, 0, page})), zapci::kSuccess);
  EXPECT_EQ(Ptr(page)[15] & 0x80, 0x80);
  EXPECT_EQ(Al(Call(0x49, {0, 0, Smram()})), zapci::kBadParameter);

  zapci->mutable_config().ec_size_code = 3;
  EXPECT_EQ(Call(0x21, {0, 0, 0x0303, 0, page, 0}).ecx & 0xFF, 3u);
  std::memset(Ptr(page, 0x1000), 0xEC, 0x1000);
  // CL = EFh marks a block with more to follow, so no action is set yet. The next block has CL =
  // 1, which ends the transfer and becomes the action; the two blocks add up to 0x1000 + 0x800 =
  // 0x1800 bytes.
  EXPECT_EQ(Al(Call(0x20, {0, 0, 0x00EF, 0, page, 0x1000})), zapci::kSuccess);
  EXPECT_FALSE(zapci->ec_action().has_value());
  EXPECT_EQ(Al(Call(0x20, {0, 0, 0x0101, 0, page, 0x800})), zapci::kSuccess);
  EXPECT_EQ(zapci->ec_image().size(), 0x1800u);
  EXPECT_EQ(zapci->ec_action(), 1);
  EXPECT_EQ(Al(Call(0x20, {0, 0, 0x0201, 0, Smram(), 0x800})), zapci::kBadParameter);

  // Old block form (below 1808h): after blocks, CH = EFh only closes; alone it
  // carries the whole image.
  zapci->mutable_config().version_minor = 0x04;
  EXPECT_EQ(Al(Call(0x20, {0, 0, 0x0001, 0, page, 0x1000})), zapci::kSuccess);
  // CH = EFh closes the transfer begun by the call before. This call also names a buffer of 0x1000
  // bytes, yet the image stays at 0x1000, so that buffer is not added; CL supplies the action, 5.
  EXPECT_EQ(Al(Call(0x20, {0, 0, 0xEF05, 0, page, 0x1000})), zapci::kSuccess);
  EXPECT_EQ(zapci->ec_image().size(), 0x1000u);
  EXPECT_EQ(zapci->ec_action(), 5);
  EXPECT_EQ(Al(Call(0x20, {0, 0, 0xEF01, 0, page, 0x800})), zapci::kSuccess);
  EXPECT_EQ(zapci->ec_image().size(), 0x800u);
  EXPECT_EQ(zapci->ec_action(), 1);

  // A part of several sizes: code FFh, Count and the sizes in the page.
  zapci->mutable_config().ec_size_code = 0xFF;
  zapci->mutable_config().ec_part_sizes = {0x10000, 0x8000};
  EXPECT_EQ(Call(0x21, {0, 0, 0x0101, 0, page, 0}).ecx & 0xFF, 0xFFu);
  uint32_t count = 0, sizes[2] = {};
  std::memcpy(&count, Ptr(page) + 8, 4);
  std::memcpy(sizes, Ptr(page, 20) + 12, 8);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(sizes[0], 0x10000u);
  EXPECT_EQ(sizes[1], 0x8000u);
  // Code FFh promises a list of sizes. With the list empty there is no usable size, and both the
  // query and the write answer "not supported".
  zapci->mutable_config().ec_part_sizes.clear();
  EXPECT_EQ(Al(Call(0x21, {0, 0, 0x0101, 0, page, 0})), zapci::kNotSupported);
  EXPECT_EQ(Al(Call(0x20, {0, 0, 0x0001, 0, page, 0x800})), zapci::kNotSupported);

  zapci->mutable_config().oem_label = "LABEL-7";
  EXPECT_EQ(Al(Call(0x46, {0, 0, 0, 0, page, 0})), zapci::kSuccess);
  EXPECT_EQ(std::memcmp(Ptr(page, 16), "$BBO\x10\0\0\0LABEL-7", 15), 0);
}

TEST_F(ZapciTest, OemPasswordSmiAnswersQueriesAndChecksWithLockout) {
  // This SMI has its own register layout: the tag fills the upper half of EAX, AH is the function,
  // BL the argument, and ESI and EDI carry the values. Bit 0 of the returned EAX means failure.
  auto raise = [&](uint8_t function, uint8_t argument, uint32_t v1 = 0, uint32_t v2 = 0, uint16_t tag = zapci::kOemPasswordTag) {
    HOST_SMI_REGISTERS regs{};
    regs.Rax = (uint32_t{tag} << 16) | (uint32_t{function} << 8) | zapci::kOemPasswordSmi;
    regs.Rbx = argument;
    regs.Rsi = v1;
    regs.Rdi = v2;
    board.SmiWithRegisters(0xB2, zapci::kOemPasswordSmi, &regs);
    return ZapciRegisters{static_cast<uint32_t>(regs.Rax), 0, static_cast<uint32_t>(regs.Rcx), 0, static_cast<uint32_t>(regs.Rsi), 0};
  };
  ZapciRegisters r = raise(0, 0x80);
  EXPECT_EQ(r.eax & 1, 0u);
  EXPECT_EQ(r.ecx & 0xFF, 1u);  // an administrator password is set
  r = raise(1, 0);
  EXPECT_EQ(r.eax & 1, 0u);
  EXPECT_EQ(r.ecx & 0xFF, 0u);
  const uint32_t page = Pages(1);
  // A check takes two calls. Argument 1 presents the page with the typed text and returns a value
  // in ESI; argument 5 passes the page again together with that value and gives the result.
  auto check = [&](const char* typed) {
    std::memset(Ptr(page, 64), 0, 64);
    std::memcpy(Ptr(page, 64), typed, std::strlen(typed));
    const ZapciRegisters step1 = raise(1, 1, page);
    EXPECT_EQ(step1.eax & 1, 0u);
    return raise(1, 5, page, step1.esi).eax;
  };
  EXPECT_EQ(check("Admin#1"), 0u);
  EXPECT_EQ(check("wrong"), 1u);
  EXPECT_EQ(check("wrong"), 1u);
  // Bit 0 still says the check failed and bit 1 adds the lockout, hence 3. The right password gets
  // the same answer afterwards, so the lock is tested before the password.
  EXPECT_EQ(check("wrong"), 3u);    // third failure: locked out
  EXPECT_EQ(check("Admin#1"), 3u);  // stays locked
  // A password page in SMRAM is refused; a 40h SMI without "SM" is not ours.
  EXPECT_EQ(raise(1, 1, Smram()).eax & 1, 1u);
  // A call with a foreign tag leaves no entry in the log at all, unlike a ZAPCI call with a
  // foreign signature, which is logged with an empty buffer list.
  const size_t before = zapci->Calls().size();
  raise(1, 0, 0, 0, 0x1234);
  EXPECT_EQ(zapci->Calls().size(), before);
}

}  // namespace
}  // namespace standin
