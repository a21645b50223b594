// One update on the board: the shell front end runs the delivered engine
// against the ZAPCI dispatcher; success is claimed only when the flash holds
// the new image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "scenario/BoardFlash.h"
#include "EnginePack.h"
#include "FlashEngine.h"
#include "ZapciDispatcher.h"
#include "board/board.h"
#include "cores/BootRunner.h"
#include "cores/Loader.h"
#include "cores/SmmCore.h"

#include <Protocol/LoadedImage.h>

namespace scenario {
namespace {

using namespace standin;

TEST(BoardFlash, TheEngineTalksToTheDispatcherAndSuccessMeansTheFlashChanged) {
  BoardFlashOptions options;
  options.new_image = BuildVersionedImage(1, "1.01.0");
  std::string console;
  options.console = [&](const std::string& text) { console += text; };
  const BoardFlashResult r = RunBoardFlash(options);
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.version_before, "1.00.0");
  // The engine found the marker and the SMI port: its first calls reach the
  // dispatcher and are answered.
  auto answered = [&](const std::string& call) {
    for (const auto& t : r.zapci_trace) {
      if (t.rfind(call, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(answered("10:00")) << ::testing::PrintToString(r.zapci_trace);
  EXPECT_TRUE(answered("11:00")) << ::testing::PrintToString(r.zapci_trace);
  EXPECT_TRUE(answered("15:00")) << "no block was written: " << ::testing::PrintToString(r.zapci_trace);
  ASSERT_FALSE(r.front_end_steps.empty()) << r.error;
  EXPECT_EQ(r.front_end_steps.front(), "SetImageHandle");
  // The whole road: the engine writes the newer image, the BIOS's final
  // action resets the board inside the engine's run (so EndProgram is never
  // reached), and the next boot reports the new version.
  EXPECT_EQ(r.exit_code, 0) << r.error;
  EXPECT_TRUE(r.reset_by_final_action);
  EXPECT_EQ(r.front_end_steps.back(), "ShellFlashMain");
  EXPECT_TRUE(r.next_boot_reached_shell);
  EXPECT_EQ(r.version_after, "1.01.0");
  // Success means the flash changed: exactly the blocks where the new image
  // differs from the running one, and now it holds the new image.
  // (The areas the running board writes itself, the variable store among
  // them, are left out.)
  const auto changed = UpdateDifferences(r.flash_after, r.flash_before, options.variant);
  EXPECT_FALSE(changed.empty());
  EXPECT_EQ(changed, UpdateDifferences(options.new_image, r.flash_before, options.variant));
  EXPECT_TRUE(SameOutsideRunningAreas(r.flash_after, options.new_image, options.variant))
      << DescribeChangedBlocks(UpdateDifferences(r.flash_after, options.new_image, options.variant));
  // Shown as a reset by the BIOS, not as an exit code of a front end that never returned.
  ASSERT_FALSE(r.boot_log.empty());
  EXPECT_EQ(DescribeFrontEndEnd(r),
            "the BIOS reset the board (" + r.boot_log.front().reset + " reset, the final action) before the front end returned");
}

// A stand-in engine that writes the new image with 15h in 64 KiB pieces and
// ends with 16h asking for a reboot: the whole road of board-flash, from
// the shell through the reset to the second boot.
board::Board* gBoard = nullptr;
std::vector<uint8_t> gNewImage;
EFI_BOOT_SERVICES* gBs = nullptr;
EFI_GUID gEngineGuid = FLASH_ENGINE_PROTOCOL_GUID;
EFI_GUID gLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
uint8_t gSmiValue = 0;
uint8_t gFailAt = 0;  // 0: none; else the 64 KiB piece whose write is refused by a bad buffer

uint8_t RaiseZapci(uint8_t ah, uint32_t ecx, uint32_t esi, uint32_t edi) {
  HOST_SMI_REGISTERS regs{};
  regs.Rax = (uint32_t{ah} << 8) | gSmiValue;
  regs.Rbx = zapci::kSignature;
  regs.Rcx = ecx;
  regs.Rsi = esi;
  regs.Rdi = edi;
  gBoard->SmiWithRegisters(0xB2, gSmiValue, &regs);
  return static_cast<uint8_t>(regs.Rax);
}
VOID EFIAPI NoOp(VOID*) {}
VOID EFIAPI NoOpVoid() {}
BOOLEAN EFIAPI WriterMain() {
  const auto* legacy = static_cast<const uint8_t*>(gBoard->memory().PhysicalToPointer(0xE0000, 0x2000));
  for (uint32_t at = 0; at < 0x2000; at += 16) {
    if (std::memcmp(legacy + at, "$ZAPCI", 6) == 0) gSmiValue = legacy[at + 6];
  }
  if (gSmiValue == 0) return FALSE;
  EFI_PHYSICAL_ADDRESS buffer = 0xFFFFFFFF;
  if (EFI_ERROR(gBs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 16, &buffer))) return FALSE;
  auto* p = static_cast<uint8_t*>(gBoard->memory().PhysicalToPointer(buffer, 0x10000));
  bool ok = true;
  for (uint32_t off = 0; ok && off < gNewImage.size(); off += 0x10000) {
    std::memcpy(p, gNewImage.data() + off, 0x10000);
    const uint32_t source = (gFailAt != 0 && off / 0x10000 == gFailAt) ? static_cast<uint32_t>(gBoard->memory().smram_base())
                                                                      : static_cast<uint32_t>(buffer);
    const uint8_t al = RaiseZapci(0x15, 0x10000, source, 0xFF000000u + off);
    ok = al == zapci::kSuccess || al == zapci::kSameData;
  }
  gBs->FreePages(buffer, 16);
  if (!ok) {
    RaiseZapci(0x16, 0, 0, 0);  // cancel: no action
    return FALSE;
  }
  RaiseZapci(0x16, 0x02, 0, 0);  // done: reboot
  return TRUE;
}
VOID* EFIAPI WriterLookup(const CHAR16* name) {
  const std::u16string n(name);
  if (n == u"ShellFlashMain") return reinterpret_cast<VOID*>(WriterMain);
  if (n == u"EndProgram") return reinterpret_cast<VOID*>(NoOpVoid);
  if (n.rfind(u"Set", 0) == 0) return reinterpret_cast<VOID*>(NoOp);
  return nullptr;
}
FLASH_ENGINE_PROTOCOL gWriter = {WriterLookup};
EFI_STATUS EFIAPI WriterUnload(EFI_HANDLE image) { return gBs->UninstallProtocolInterface(image, &gEngineGuid, &gWriter); }
EFI_STATUS WriterEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  gBs = st->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
  if (EFI_ERROR(gBs->HandleProtocol(image, &gLoadedImageGuid, reinterpret_cast<void**>(&li)))) return EFI_ABORTED;
  li->Unload = WriterUnload;
  return gBs->InstallProtocolInterface(&image, &gEngineGuid, EFI_NATIVE_INTERFACE, &gWriter);
}

TEST(BoardFlash, AWholeUpdateResetsTheBoardAndTheNextBootReportsTheNewVersion) {
  struct Case {
    const char* name;
    uint8_t failAt;
    int exit;
    const char* after;
    int boots;
  };
  for (const Case& c : {Case{"update", 0, 0, "1.02.0", 2}, Case{"piece refused", 3, 1, "1.00.0", 1}}) {
    BoardFlashOptions options;
    gNewImage = BuildVersionedImage(1, "1.02.0");
    options.new_image = gNewImage;
    options.engine_module = "WriterEngine";
    gFailAt = c.failAt;
    gSmiValue = 0;
    options.prepare = [](board::Board& b, cores::ImageLoader& loader) {
      gBoard = &b;
      loader.Register("WriterEngine", WriterEntry);
    };
    const BoardFlashResult r = RunBoardFlash(options);
    EXPECT_EQ(r.exit_code, c.exit) << c.name << " " << r.error;
    EXPECT_EQ(r.version_before, "1.00.0") << c.name;
    EXPECT_EQ(r.version_after, c.after) << c.name;
    EXPECT_EQ(r.boots, c.boots) << c.name;
    EXPECT_EQ(r.reset_by_final_action, c.exit == 0) << c.name;
    ASSERT_FALSE(r.zapci_trace.empty()) << c.name;
    EXPECT_EQ(r.zapci_trace.back().substr(0, 5), "16:00") << c.name;
  }
}

TEST(BoardFlash, BadInputIsRefusedBeforeAnythingRuns) {
  BoardFlashOptions options;
  options.new_image = std::vector<uint8_t>(100, 0xFF);
  const BoardFlashResult r = RunBoardFlash(options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.boots, 0);
  EXPECT_NE(r.error.find("must be"), std::string::npos);
  // The command: usage errors and an unreadable image.
  const std::string bin = BOARD_FLASH_BIN;
  EXPECT_EQ(WEXITSTATUS(std::system((bin + " > /dev/null 2>&1").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system((bin + " --variant 3 x.bin > /dev/null 2>&1").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system((bin + " /nonexistent/image.bin > /dev/null 2>&1").c_str())), 2);
}


// The query options on the board: the delivered engine answers them from
// the dispatcher's maps (the chipset's OEM map behind 12h) and leaves the
// flash as it was.
#pragma pack(1)
SMM_CS_ROM_MAP_ENTRY gQueryRomMap[] = {{1, 0xFFD7F000, 0x24000}, {2, 0xFFDB0000, 0x16000}, {0xFF, 0, 0}};
SMM_CS_PRIVATE_MAP_ENTRY gQueryPrivateMap[] = {{0xFFDAAF00, 0x100}, {0xFF, 0}};
#pragma pack()
EFI_STATUS EFIAPI QueryMaps(VOID** rom, VOID** priv) {
  *rom = gQueryRomMap;
  *priv = gQueryPrivateMap;
  return EFI_SUCCESS;
}

// The command shows how the front end's run ended: a successful update
// whose final action resets the board never returns to the front end, and
// the line says the BIOS reset the board instead of giving an exit code.
TEST(BoardFlash, CommandSaysTheBiosResetTheBoardBeforeTheFrontEndReturned) {
  const auto dir = std::filesystem::temp_directory_path() / ("board-flash-end-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto image = dir / "newer.bin";
  const auto out = dir / "out.txt";
  enginepack::WriteFile(image.string(), BuildVersionedImage(1, "1.01.0"));
  const std::string bin = BOARD_FLASH_BIN;
  ASSERT_EQ(WEXITSTATUS(std::system((bin + " " + image.string() + " > " + out.string() + " 2>&1").c_str())), 0);
  const auto bytes = enginepack::ReadFile(out.string());
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("reset, the final action) before the front end returned\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("front end exit: -1"), std::string::npos) << text;
  std::filesystem::remove_all(dir);

  BoardFlashResult returned;
  returned.front_end_exit = 0;
  EXPECT_EQ(DescribeFrontEndEnd(returned), "front end exit: 0");
}

TEST(BoardFlash, QueryOptionsPrintTheMapsAndFlashNothing) {
  struct Case {
    const char* option;
    bool answered;                     // the front end reports success
    std::vector<std::string> lines;    // console lines, in this order
    std::vector<std::string> absent;   // text that must not show
    const char* query;                 // the ZAPCI function that answers it ("" none)
  };
  const Case cases[] = {
      {"-pq", true,
       {"        ROM MAP Protection\r\n",
        "  TYPE:  1  DESP: CPU Microcode  Addrss: ffd7f000  Size:    24000 \r\n",
        "  TYPE:  2  DESP:      Variable  Addrss: ffdb0000  Size:    16000 \r\n"},
       {"Private", "Whole Rom Map"}, "12:00"},
      {"-ppriv", true,
       {"        ROM MAP Protection (Private)\r\n",
        "  TYPE: FE  DESP:       Private  Addrss: ffdaaf00  Size:      100 \r\n"},
       {"CPU Microcode", "Whole Rom Map"}, "12:00"},
      {"-priv", true, {"        ROM MAP Protection (Private)\r\n"}, {"CPU Microcode"}, "12:00"},
      {"-rmp", true,
       {"Whole Rom Map\r\n", "Type = 01, Size = 00024000, StartAddr = ffd7f000, Attr = 00000000\r\n",
        "Type = 02, Size = 00016000, StartAddr = ffdb0000, Attr = 00000000\r\n"},
       {"ROM MAP Protection"}, "1E:00"},
      // The region listing answers through the region maps (17h).
      {"-pr", true, {}, {"ROM MAP Protection", "Whole Rom Map"}, "17:00"},
      // The BVDT map of the image comes with a later layer: the query is
      // refused, nothing is printed as a map.
      {"-pi", false, {}, {"ROM MAP Protection", "Whole Rom Map"}, ""},
  };
  for (const Case& c : cases) {
    SMM_CHIPSET_SERVICES_PROTOCOL chipset{};
    chipset.Size = SMM_CHIPSET_SERVICES_SIZE;
    chipset.ZapciS12HookGetOemFlashMap = QueryMaps;
    BoardFlashOptions options;
    // This test's own chipset table stands in: the images carry no chipset
    // services deliverable.
    options.current_image = BuildVersionedImage(1, "1.00.0", {"ChipsetHooksSmm"});
    options.new_image = BuildVersionedImage(1, "1.01.0", {"ChipsetHooksSmm"});
    options.engine_args = {c.option};
    options.chipset_module.clear();
    options.bios_ready = [&](cores::BootContext& ctx) {
      EFI_HANDLE handle = nullptr;
      EFI_GUID guid = SMM_CHIPSET_SERVICES_PROTOCOL_GUID;
      ASSERT_EQ(ctx.smm->Smst()->SmmInstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &chipset),
                EFI_SUCCESS);
    };
    const BoardFlashResult r = RunBoardFlash(options);
    EXPECT_EQ(r.front_end_exit == 0, c.answered) << c.option << " exit " << r.front_end_exit << " " << r.error;
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = r.console.find(line, at);
      EXPECT_NE(found, std::string::npos) << c.option << ": missing or out of order: " << line << "\n" << r.console;
      if (found != std::string::npos) at = found + line.size();
    }
    for (const std::string& text : c.absent) {
      EXPECT_EQ(r.console.find(text), std::string::npos) << c.option << ": " << text;
    }
    // Only queries: no write, no completion; the BIOS is unchanged.
    for (const std::string& call : r.zapci_trace) {
      for (const char* write : {"15:", "16:", "50:", "51:"}) {
        EXPECT_NE(call.rfind(write, 0), 0u) << c.option << ": " << call;
      }
    }
    if (*c.query != 0) {
      EXPECT_NE(std::find(r.zapci_trace.begin(), r.zapci_trace.end(), std::string(c.query) + "(cl=0)"),
                r.zapci_trace.end())
          << c.option << " " << ::testing::PrintToString(r.zapci_trace);
    }
    EXPECT_EQ(r.version_after, "1.00.0") << c.option;
  }
}

}  // namespace
}  // namespace scenario
