// The front end against a trivial engine-like image: protocol found, exports
// looked up by name and called in the required order with a pool-allocated
// context, result mapped to an exit code, image unloaded.
#include <gtest/gtest.h>

#include <Protocol/LoadedImage.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FlashEngine.h"
#include "ShellFrontEnd.h"
#include "board/board.h"
#include "cores/BoardCores.h"
#include "cores/BootRunner.h"
#include "cores/DxeCore.h"
#include "cores/Loader.h"
#include "cores/StatusCodeRouter.h"
#include "cores/VariableStore.h"

namespace standin {
namespace {

// ---- the trivial engine ---------------------------------------------------------------
EFI_GUID gEngineGuid = FLASH_ENGINE_PROTOCOL_GUID;
EFI_GUID gLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
// The shared log. The fakes append to it as they are called, so a comparison with an expected list
// checks which calls were made and in what order. It outlives a test and has to be cleared before
// each run.
std::vector<std::string> gCalls;
// Set by an engine's entry point. FakeEnd and FakeUnload go through it, so they work only after
// the entry has run.
EFI_BOOT_SERVICES* gBs = nullptr;
BOOLEAN gMainAnswer = TRUE;
// When true, FakeLookup answers null for EndProgram, which plays an engine with a missing export.
bool gOmitEndProgram = false;
UINT32 gArgc = 0;
CHAR16** gArgv = nullptr;
std::u16string gDirectory;
EFI_HANDLE gToolImage = nullptr;
SHELL_EXECUTE_CALLBACK gExecute = nullptr;
SHELL_OPEN_FILE_CALLBACK gOpen = nullptr;
std::vector<std::u16string> gArgs;
UINT8* gImageBase = nullptr;
UINT64 gImageSize = 0;

VOID EFIAPI FakeSetDirectory(CHAR16* d) {
  gCalls.push_back("SetCurrentDirectory");
  gDirectory = d;
}
// Keeps the raw array for FakeEnd to free and copies the words into gArgs, because the strings
// themselves are gone by the time a test checks them.
VOID EFIAPI FakeSetArgs(UINT32 argc, CHAR16** argv) {
  gCalls.push_back("SetCommandLineArgument");
  gArgc = argc;
  gArgv = argv;
  gArgs.clear();
  for (UINT32 i = 0; i < argc; ++i) gArgs.push_back(argv[i]);
}
VOID EFIAPI FakeSetImage(EFI_HANDLE h) {
  gCalls.push_back("SetImageHandle");
  gToolImage = h;
}
VOID EFIAPI FakeSetExecute(SHELL_EXECUTE_CALLBACK cb) {
  gCalls.push_back("SetShellExecuteCallback");
  gExecute = cb;
}
VOID EFIAPI FakeSetOpen(SHELL_OPEN_FILE_CALLBACK cb) {
  gCalls.push_back("SetShellOpenFileCallback");
  gOpen = cb;
}
// FreePool takes only pool memory, so this works only if the front end allocated each string from
// pool. The array itself is not freed here; its slots are set to null so that no freed pointer
// stays in it.
VOID EFIAPI FakeEnd() {
  gCalls.push_back("EndProgram");
  // As the engine does: it owns the argument strings and frees them.
  for (UINT32 i = 0; i < gArgc; ++i) {
    gBs->FreePool(gArgv[i]);
    gArgv[i] = nullptr;
  }
}
// Uses the two callbacks while main is running, so the setters must have been called first. What
// the callbacks answer goes into the log, where the test can compare it along with the call order.
BOOLEAN EFIAPI FakeMain() {
  gCalls.push_back("ShellFlashMain");
  CHAR16 script[] = u"TempFile.nsh";
  gCalls.push_back("script answered " + std::to_string(gExecute(script)));
  EFI_FILE_PROTOCOL* file = nullptr;
  CHAR16 path[] = u"fs0:\\BIOS.bin";
  // Logs 1 when the open callback answers EFI_NOT_FOUND and 0 for any other status.
  gCalls.push_back("open answered " + std::to_string(gOpen(path, &file) == EFI_NOT_FOUND));
  return gMainAnswer;
}
// Leaves the callbacks alone, so a secure run logs neither a script nor an open.
BOOLEAN EFIAPI FakeSecureMain() {
  gCalls.push_back("UefrOderuMain");
  return gMainAnswer;
}

// Logs the name before looking it up, so a name that gets a null answer shows in the log too.
// Copying character by character into a narrow string is enough for these ASCII names.
VOID* EFIAPI FakeLookup(const CHAR16* name) {
  const std::u16string n(name);
  gCalls.push_back("lookup " + std::string(n.begin(), n.end()));
  if (n == u"SetCurrentDirectory") return reinterpret_cast<VOID*>(FakeSetDirectory);
  if (n == u"SetCommandLineArgument") return reinterpret_cast<VOID*>(FakeSetArgs);
  if (n == u"SetImageHandle") return reinterpret_cast<VOID*>(FakeSetImage);
  if (n == u"SetShellExecuteCallback") return reinterpret_cast<VOID*>(FakeSetExecute);
  if (n == u"SetShellOpenFileCallback") return reinterpret_cast<VOID*>(FakeSetOpen);
  if (n == u"EndProgram" && !gOmitEndProgram) return reinterpret_cast<VOID*>(FakeEnd);
  if (n == u"ShellFlashMain") return reinterpret_cast<VOID*>(FakeMain);
  if (n == u"UefrOderuMain") return reinterpret_cast<VOID*>(FakeSecureMain);
  return nullptr;
}
FLASH_ENGINE_PROTOCOL gProtocol = {FakeLookup};

// Uninstalling needs the same handle, GUID and interface pointer that the entry installed. Without
// it the protocol would stay in the database after the run and a later search could still find it.
EFI_STATUS EFIAPI FakeUnload(EFI_HANDLE image) {
  gCalls.push_back("unload");
  return gBs->UninstallProtocolInterface(image, &gEngineGuid, &gProtocol);
}

// Since image is not null, the protocol goes onto the image's own handle instead of a new one, and
// that is the handle FakeUnload receives. Setting Unload matters because UEFI refuses to unload a
// started image that has no unload function.
EFI_STATUS FakeEngineEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  gBs = st->BootServices;
  gCalls.push_back("entry");
  EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
  if (EFI_ERROR(gBs->HandleProtocol(image, &gLoadedImageGuid, reinterpret_cast<void**>(&li)))) return EFI_ABORTED;
  li->Unload = FakeUnload;
  gImageBase = static_cast<UINT8*>(li->ImageBase);
  gImageSize = li->ImageSize;
  return gBs->InstallProtocolInterface(&image, &gEngineGuid, EFI_NATIVE_INTERFACE, &gProtocol);
}
// Starts successfully but installs nothing, so the front end gets past loading and fails at the
// search for the protocol.
EFI_STATUS NoProtocolEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
  gBs = st->BootServices;
  return EFI_SUCCESS;
}
EFI_STATUS FailingEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_LOAD_ERROR; }

// ---- a table of the earlier engine's shape ---------------------------------------------
// 33 members and the closing NULL; every member but the lookup (slot 32)
// is a function the front end must not reach when the shape is wrong.
void* gEarlierSlots[34];
bool gLateExports = true;
// Fills the slots that must not be reached. A call to one of them adds "member called" to the log
// and so breaks the comparison with the expected calls.
VOID EFIAPI NeverCalled() { gCalls.push_back("member called"); }
VOID EFIAPI FakeLauncher(EFI_HANDLE) { gCalls.push_back("SetImageHandle_Launcher"); }
VOID EFIAPI FakeName(const CHAR16*) { gCalls.push_back("SetApplicationName"); }
// The name is logged even when gLateExports is false, which lets the test see that both names were
// asked for.
VOID* EFIAPI FakeEarlierLookup(const CHAR16* name) {
  const std::u16string n(name);
  gCalls.push_back("lookup " + std::string(n.begin(), n.end()));
  if (!gLateExports) return nullptr;
  if (n == u"SetImageHandle_Launcher") return reinterpret_cast<VOID*>(FakeLauncher);
  if (n == u"SetApplicationName") return reinterpret_cast<VOID*>(FakeName);
  return nullptr;
}
// Installs the slot array itself as the interface, so a test changes the table's shape by editing
// gEarlierSlots before the run. It logs no "entry", which keeps the expected lists down to lookups
// and member calls.
EFI_STATUS EarlierEngineEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  gBs = st->BootServices;
  return gBs->InstallProtocolInterface(&image, &gEngineGuid, EFI_NATIVE_INTERFACE, gEarlierSlots);
}

struct FrontEndTest : ::testing::Test, cores::BoardCores {
  FrontEndTest() : BoardCores({.imageRoot = FIRMWARE_IMAGE_ROOT}) {}

  // The fakes keep their state in globals that outlast a test, so the switches and the log go back
  // to their defaults here.
  void SetUp() override {
    gCalls.clear();
    gMainAnswer = TRUE;
    gOmitEndProgram = false;
    gImageBase = nullptr;
    loader.Register("FakeEngine", FakeEngineEntry);
    loader.Register("NoProtocolEngine", NoProtocolEntry);
    loader.Register("FailingEngine", FailingEntry);
    loader.Register("EarlierEngine", EarlierEngineEntry);
    for (auto& slot : gEarlierSlots) slot = reinterpret_cast<void*>(NeverCalled);
    gEarlierSlots[32] = reinterpret_cast<void*>(FakeEarlierLookup);
    gEarlierSlots[33] = nullptr;
    gLateExports = true;
  }
};

// The earlier mode checks the table's shape and the late exports before it
// calls a member; a wrong table is a bad engine.
TEST_F(FrontEndTest, EarlierModeRefusesATableOfAnotherShape) {
  struct Case {
    const char* name;
    int hole;            // a member slot left NULL (-1: none)
    bool closing;        // the 34th entry is NULL
    bool late;           // the lookup finds the two late exports
    std::vector<std::string> calls;
  };
  // The first two tables fail on shape alone, so not even the lookup may be called. The third has
  // the right shape and gets as far as the lookup; both names are asked for although the first is
  // already missing.
  for (const Case& c : {Case{"member missing", 5, true, true, {}},
                        Case{"no closing NULL", -1, false, true, {}},
                        Case{"late exports missing", -1, true, false, {"lookup SetImageHandle_Launcher", "lookup SetApplicationName"}}}) {
    gCalls.clear();
    // The table is rebuilt for each case, otherwise the hole made in slot 5 by the first case
    // would still be there in the next ones.
    for (auto& slot : gEarlierSlots) slot = reinterpret_cast<void*>(NeverCalled);
    gEarlierSlots[32] = reinterpret_cast<void*>(FakeEarlierLookup);
    gEarlierSlots[33] = c.closing ? nullptr : reinterpret_cast<void*>(NeverCalled);
    if (c.hole >= 0) gEarlierSlots[c.hole] = nullptr;
    gLateExports = c.late;
    ShellFrontEnd frontEnd(*dxe);
    FrontEndOptions options;
    options.engine_module = "EarlierEngine";
    options.earlier_engine = true;
    const FrontEndResult result = frontEnd.Run(options);
    EXPECT_EQ(result.exit_code, kFrontEndBadEngine) << c.name;
    EXPECT_FALSE(result.error.empty()) << c.name;
    EXPECT_EQ(gCalls, c.calls) << c.name;
  }
}

TEST_F(FrontEndTest, CallsTheExportsByNameInOrderAndUnloads) {
  ShellFrontEnd frontEnd(*dxe);
  FrontEndOptions options;
  options.engine_module = "FakeEngine";
  options.engine_bytes = {'M', 'Z', 1, 2, 3};
  // The two blanks in a row must not produce an empty word, and the quotes keep "my image.bin"
  // together, so four arguments are expected.
  options.command_line = u"qFlash.efi  -all \"my image.bin\" -rb";
  options.current_directory = u"fs0:\\tools\\";
  std::vector<std::u16string> scripts;
  // The status returned here travels back through the execute callback to FakeMain, which logs its
  // number; the expected list looks for EFI_ABORTED.
  options.on_script = [&](const std::u16string& s) {
    scripts.push_back(s);
    return EFI_ABORTED;
  };
  const FrontEndResult result = frontEnd.Run(options);
  EXPECT_EQ(result.exit_code, kFrontEndSuccess);
  EXPECT_TRUE(result.main_result);
  EXPECT_TRUE(result.unloaded);
  // All seven lookups come before the first export is called, so a missing export is noticed while
  // the engine is still untouched. EndProgram follows main, and the unload comes last because its
  // code belongs to the image.
  const std::vector<std::string> expected = {
      "entry",
      "lookup SetImageHandle", "lookup SetCurrentDirectory", "lookup SetCommandLineArgument",
      "lookup SetShellExecuteCallback", "lookup SetShellOpenFileCallback", "lookup EndProgram", "lookup ShellFlashMain",
      "SetImageHandle", "SetCurrentDirectory", "SetCommandLineArgument", "SetShellExecuteCallback",
      "SetShellOpenFileCallback", "ShellFlashMain", "script answered " + std::to_string(EFI_ABORTED), "open answered 1",
      "EndProgram", "unload"};
  EXPECT_EQ(gCalls, expected);
  EXPECT_EQ(gArgs, (std::vector<std::u16string>{u"qFlash.efi", u"-all", u"my image.bin", u"-rb"}));
  EXPECT_EQ(gDirectory, u"fs0:\\tools\\");
  EXPECT_NE(gToolImage, nullptr);
  EXPECT_EQ(scripts, (std::vector<std::u16string>{u"TempFile.nsh"}));
  EXPECT_EQ(result.scripts, scripts);
  // The open is recorded although it was answered with EFI_NOT_FOUND.
  EXPECT_EQ(result.opens, (std::vector<std::u16string>{u"fs0:\\BIOS.bin"}));
  // ASSERT rather than EXPECT, because the byte check further down reads through gImageBase and
  // must not run on an empty or null image.
  ASSERT_EQ(gImageSize, 5u);  // the engine sees its byte image through the loaded-image protocol
  ASSERT_NE(gImageBase, nullptr);
  EXPECT_EQ(gImageBase[0], 'M');
  EXPECT_EQ(result.steps.front(), "SetImageHandle");
  EXPECT_EQ(result.steps.back(), "EndProgram");
}

TEST_F(FrontEndTest, ResultAndFailuresMapToExitCodes) {
  struct Case {
    const char* name;
    std::string module;
    bool secure;
    BOOLEAN answer;
    bool omitEnd;
    int exit;
    bool ranMain;
  };
  // A main that answers FALSE is a failed update, not a bad engine. A missing EndProgram stops the
  // run before main, though the image is already loaded and must still be unloaded. An entry that
  // fails and a module nobody registered both count as a load failure.
  for (const Case& c : {Case{"false", "FakeEngine", false, FALSE, false, kFrontEndFailed, true},
                        Case{"secure run", "FakeEngine", true, TRUE, false, kFrontEndSuccess, true},
                        Case{"missing export", "FakeEngine", false, TRUE, true, kFrontEndBadEngine, false},
                        Case{"no protocol", "NoProtocolEngine", false, TRUE, false, kFrontEndBadEngine, false},
                        Case{"entry fails", "FailingEngine", false, TRUE, false, kFrontEndLoadFailed, false},
                        Case{"unknown module", "NoSuchEngine", false, TRUE, false, kFrontEndLoadFailed, false}}) {
    gCalls.clear();
    gMainAnswer = c.answer;
    gOmitEndProgram = c.omitEnd;
    ShellFrontEnd frontEnd(*dxe);
    FrontEndOptions options;
    options.engine_module = c.module;
    options.secure_run = c.secure;
    const FrontEndResult result = frontEnd.Run(options);
    EXPECT_EQ(result.exit_code, c.exit) << c.name;
    // secure_run decides which export is the main function, so the search is for the name that
    // belongs to the case.
    const bool ranMain = std::find(gCalls.begin(), gCalls.end(), c.secure ? "UefrOderuMain" : "ShellFlashMain") != gCalls.end();
    EXPECT_EQ(ranMain, c.ranMain) << c.name;
    // An error text is required only when the engine could not be run; a main that answers FALSE
    // has already given its result.
    if (c.exit != kFrontEndSuccess && c.exit != kFrontEndFailed) {
      EXPECT_FALSE(result.error.empty()) << c.name;
    }
    // Only FakeEngine installs an unload function that writes to the log, so the other modules
    // can't be checked this way.
    if (c.module == "FakeEngine") {
      EXPECT_EQ(gCalls.back(), "unload") << c.name;  // unloaded on every path once loaded
    }
  }
}

TEST(FrontEndCommandLine, SplitsAtBlanksAndKeepsQuotedWords) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> words;
  };
  // Blanks alone give no word, but a pair of quotes with nothing between them gives an empty one.
  // Quotes may also open inside a word: in -f:"a b"c the blank is kept and the c joins on, giving
  // the single word "-f:a bc".
  for (const Case& c : {Case{u"", {}}, Case{u"   ", {}}, Case{u"a", {u"a"}}, Case{u" a\tb  c ", {u"a", u"b", u"c"}},
                        Case{u"x \"a b\" c", {u"x", u"a b", u"c"}}, Case{u"x \"\"", {u"x", u""}},
                        Case{u"-f:\"a b\"c", {u"-f:a bc"}}}) {
    EXPECT_EQ(SplitCommandLine(c.line), c.words);
  }
}

}  // namespace
}  // namespace standin
