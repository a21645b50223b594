// The engine as a front end drives it: load through the entry, look the
// exports up by name, hand over the context, run a main entry point, end
// the program and unload.
#include <cstring>
#include <string>
#include <vector>

#include "EngineImageBuilder.h"
#include "EngineTestSupport.h"

#include "EngineInit.h"
#include "EnginePackage.h"
#include "CommandLine.h"

using namespace engine_test;

namespace {

// Runs the engine's entry point and its two main functions inside a simulated firmware world, with
// gZapci as the scripted double they call into. A test sets the answers gZapci is to give, gets
// the function pointers from Load, passes the context with HandOver where the run needs one, and
// calls a main function. The run is then judged by its return value, the screen text, the files
// written and the order of entries in gZapci.Calls and gZapci.HookPoints. The engine's state is
// global, so tests that loop over cases reset it and the double before each round.
struct Exports {
  FLASH_ENGINE_SET_CURRENT_DIRECTORY SetCurrentDirectory;
  FLASH_ENGINE_SET_COMMAND_LINE_ARGUMENT SetCommandLineArgument;
  FLASH_ENGINE_SET_IMAGE_HANDLE SetImageHandle;
  FLASH_ENGINE_SET_SHELL_EXECUTE_CALLBACK SetShellExecuteCallback;
  FLASH_ENGINE_SET_SHELL_OPEN_FILE_CALLBACK SetShellOpenFileCallback;
  FLASH_ENGINE_END_PROGRAM EndProgram;
  FLASH_ENGINE_MAIN ShellFlashMain;
  FLASH_ENGINE_MAIN UefrOderuMain;
};

EFI_STATUS EFIAPI ShellExecute (CHAR16 *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI ShellOpenFile (CHAR16 *, EFI_FILE_PROTOCOL **) { return EFI_NOT_FOUND; }

class FlowTest : public EngineTest {
 protected:
  // The host file tools/FlashTool.efi and the image path \tools\FlashTool.efi name the same place,
  // so files a test writes under tools/ lie beside the tool, where the engine looks for its
  // settings.
  void SetUp () override
  {
    EngineTest::SetUp ();
    World.WriteHostFile ("tools/FlashTool.efi", "MZ");
    Tool = World.AddToolImage (u"\\tools\\FlashTool.efi");
  }

  // Loads an engine image through its entry and looks the exports up the
  // way the front end does.
  Exports Load (const std::vector<UINT8> &Image, EFI_HANDLE *EngineHandle = nullptr)
  {
    EFI_HANDLE Engine = World.AddEngineImage (Image);
    // EXPECT is used because a fatal ASSERT needs a function returning void, and Load returns a
    // value. A failed load therefore carries on to the lookups below.
    EXPECT_EQ (FlashEngineEntryPoint (Engine, &World.SystemTable), EFI_SUCCESS);
    if (EngineHandle != nullptr) {
      *EngineHandle = Engine;
    }
    VOID *Interface = nullptr;
    // LocateProtocol hands back one installed instance, not necessarily that of the image just
    // loaded. SecondEngineLoadKeepsTheFirstProtocol relies on this: its second Load gets the
    // functions through the first engine's protocol.
    EXPECT_EQ (gBS->LocateProtocol (&gFlashEngineProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
    auto *Protocol = static_cast<FLASH_ENGINE_PROTOCOL *> (Interface);
    Exports E {};
    // The lookup gives an untyped function, so the compiler cannot check that name and type belong
    // together. Whoever adds an export must keep the member, the cast and the string in step by
    // hand.
    E.SetCurrentDirectory      = reinterpret_cast<FLASH_ENGINE_SET_CURRENT_DIRECTORY> (Protocol->GetFunctionByName (u"SetCurrentDirectory"));
    E.SetCommandLineArgument   = reinterpret_cast<FLASH_ENGINE_SET_COMMAND_LINE_ARGUMENT> (Protocol->GetFunctionByName (u"SetCommandLineArgument"));
    E.SetImageHandle           = reinterpret_cast<FLASH_ENGINE_SET_IMAGE_HANDLE> (Protocol->GetFunctionByName (u"SetImageHandle"));
    E.SetShellExecuteCallback  = reinterpret_cast<FLASH_ENGINE_SET_SHELL_EXECUTE_CALLBACK> (Protocol->GetFunctionByName (u"SetShellExecuteCallback"));
    E.SetShellOpenFileCallback = reinterpret_cast<FLASH_ENGINE_SET_SHELL_OPEN_FILE_CALLBACK> (Protocol->GetFunctionByName (u"SetShellOpenFileCallback"));
    E.EndProgram               = reinterpret_cast<FLASH_ENGINE_END_PROGRAM> (Protocol->GetFunctionByName (u"EndProgram"));
    E.ShellFlashMain           = reinterpret_cast<FLASH_ENGINE_MAIN> (Protocol->GetFunctionByName (u"ShellFlashMain"));
    E.UefrOderuMain            = reinterpret_cast<FLASH_ENGINE_MAIN> (Protocol->GetFunctionByName (u"UefrOderuMain"));
    return E;
  }

  // Pool-allocated argument strings, as the front end hands them over.
  CHAR16 **Arguments (const std::vector<std::u16string> &Args)
  {
    // One extra null entry ends the vector, as in a C argv: two arguments give three slots. When
    // ArgvStore grows, it moves the inner vectors but leaves their heap arrays in place, so
    // pointers handed out earlier stay valid.
    auto &Vector = ArgvStore.emplace_back (Args.size () + 1, nullptr);
    for (size_t I = 0; I < Args.size (); I++) {
      VOID *Copy = nullptr;
      // The size counts the terminator and is in bytes: u"-?" takes (2 + 1) * 2 = 6. The strings
      // must come from the pool because EndProgram frees them.
      gBS->AllocatePool (EfiBootServicesData, (Args[I].size () + 1) * sizeof (CHAR16), &Copy);
      std::memcpy (Copy, Args[I].c_str (), (Args[I].size () + 1) * sizeof (CHAR16));
      Vector[I] = static_cast<CHAR16 *> (Copy);
    }
    return Vector.data ();
  }

  void HandOver (const Exports &E, const std::vector<std::u16string> &Args)
  {
    E.SetImageHandle (Tool);
    CHAR16 Directory[128];
    E.SetCurrentDirectory (Directory);
    E.SetCommandLineArgument (static_cast<UINT32> (Args.size ()), Arguments (Args));
    E.SetShellExecuteCallback (ShellExecute);
    E.SetShellOpenFileCallback (ShellOpenFile);
  }

  // Scripts the double to pass both platform checks. Call it after gZapci.Reset, so that the reset
  // comes before the script; a test may then override single fields.
  void SupportedPlatform ()
  {
    gZapci.SupportResult      = 1;
    gZapci.SupportMajor       = 0x18;
    gZapci.SupportMinor       = 0x08;
    gZapci.PlatformInfoResult = true;
  }

  // The BIOS, INI and EC blocks are put in even when their content is empty, while a size of 0
  // leaves the ME and OEM ID blocks out altogether. EngineImage (0, 300, 16) thus has an empty
  // BIOS block, 300 bytes of ME data and 16 bytes of OEM ID.
  static std::vector<UINT8> EngineImage (size_t BiosSize = 4096, size_t MeSize = 0, size_t OemIdSize = 0)
  {
    EngineImageLayout Layout;
    Layout.Blocks = { Block ("$_QFLASH_BIOSIMG", Pattern (BiosSize, 1)), Block ("$_QFLASH_INI_IMG", Bytes ("[UI]\r\n")),
                    Block ("$_QFLASH_EC_IMG_", {}) };
    if (MeSize != 0) {
      Layout.Blocks.push_back (Block ("$_QFLASH_ME_IMG_", Pattern (MeSize, 2)));
    }
    if (OemIdSize != 0) {
      Layout.Blocks.push_back (Block ("$_QFLASH_OEM_ID_", Pattern (OemIdSize, 3)));
    }
    return BuildEngineImage (Layout);
  }

  EFI_HANDLE Tool = nullptr;
  // Owns the argument arrays but not the strings in them. The engine works on these arrays
  // directly and nulls their entries in EndProgram, so they must live until then.
  std::vector<std::vector<CHAR16 *>> ArgvStore;
};

TEST_F (FlowTest, HelpRunFromLoadToUnload)
{
  SupportedPlatform ();
  EFI_HANDLE Engine = nullptr;
  Exports E = Load (EngineImage (), &Engine);
  for (auto *F : { reinterpret_cast<void *> (E.SetCurrentDirectory), reinterpret_cast<void *> (E.SetCommandLineArgument),
                   reinterpret_cast<void *> (E.SetImageHandle), reinterpret_cast<void *> (E.SetShellExecuteCallback),
                   reinterpret_cast<void *> (E.SetShellOpenFileCallback), reinterpret_cast<void *> (E.EndProgram),
                   reinterpret_cast<void *> (E.ShellFlashMain), reinterpret_cast<void *> (E.UefrOderuMain) }) {
    // Fatal on purpose: the calls below go through these pointers, and a null one would crash the
    // test program instead of failing this test.
    ASSERT_NE (F, nullptr);
  }
  // Counted after the load but before HandOver allocates the two argument strings. If 10
  // allocations are live here, 12 are live after HandOver, and the last check wants 8 or fewer:
  // both strings and two allocations from the load must be gone.
  size_t PoolsAtLoad = World.LivePoolAllocations ();
  HandOver (E, { u"FlashTool.efi", u"-?" });
  EXPECT_EQ (CurrentDirectory (), ".\\tools\\");

  EXPECT_TRUE (E.ShellFlashMain ());
  // Guards the front () below, which is undefined on an empty vector.
  ASSERT_FALSE (gZapci.HookPoints.empty ());
  EXPECT_EQ (gZapci.HookPoints.front (), 1u);                        // tool start
  // Comparing the whole list fixes the order of the calls and also shows that a help run issues no
  // write, query or save command.
  EXPECT_EQ (gZapci.Calls, (std::vector<std::string> { "FindSMICommadPort", "SetPackageStatus", "SMI_OEMODMCustomization",
                                                        "SMI_IsSupport", "ProcessMultiFd", "SMI_GetPlatformInfo" }));
  EXPECT_EQ (World.ScreenUtf8 ().find ("Platform not support"), std::string::npos);
  EXPECT_EQ (World.SetModeCalls, (std::vector<UINTN> { 0 }));        // no 80x25 mode at 2 or above

  E.EndProgram ();
  EXPECT_EQ (gZapci.HookPoints.back (), 0u);                         // tool end
  EXPECT_EQ (m_pbyNewBiosImage, nullptr);
  EXPECT_EQ (m_pbyEcImage, nullptr);
  EXPECT_EQ (ArgvStore.back ()[0], nullptr);                          // argument strings taken over and freed
  EXPECT_EQ (ArgvStore.back ()[1], nullptr);
  EXPECT_LE (World.LivePoolAllocations (), PoolsAtLoad - 2);          // both work buffers gone

  // Unloading comes after EndProgram, and it is the unload that has to take the protocol away
  // again.
  EXPECT_EQ (World.LoadedImage (Engine)->Unload (Engine), EFI_SUCCESS);
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 0u);
}

// The second entry still reports success but installs no second protocol. Unloading that second
// image must leave the first engine's protocol alone, since a front end may still hold functions
// from it.
TEST_F (FlowTest, SecondEngineLoadKeepsTheFirstProtocol)
{
  EFI_HANDLE First = nullptr;
  EFI_HANDLE Second = nullptr;
  Load (EngineImage (), &First);
  Exports E = Load (EngineImage (), &Second);
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 1u);
  EXPECT_NE (World.Find (First, gFlashEngineProtocolGuid), nullptr);
  EXPECT_NE (E.ShellFlashMain, nullptr);
  World.LoadedImage (Second)->Unload (Second);
  EXPECT_NE (World.Find (First, gFlashEngineProtocolGuid), nullptr);
  E.EndProgram ();
}

TEST_F (FlowTest, UnsupportedPlatformShowsTheInterfaceVersion)
{
  // A negative result means refusal. The version is shown in decimal, so major 0x18 appears as 24
  // and minor 0x05 as 5.
  gZapci.SupportResult = -3;
  gZapci.SupportMajor  = 0x18;
  gZapci.SupportMinor  = 0x05;
  Exports E = Load (EngineImage ());
  HandOver (E, { u"FlashTool.efi", u"-?" });
  EXPECT_FALSE (E.ShellFlashMain ());
  EXPECT_NE (World.ScreenUtf8 ().find ("Platform not support! 24, 5"), std::string::npos) << World.ScreenUtf8 ();
  // The run has to stop at the refusal: platform information is not asked for once the support
  // check has failed.
  EXPECT_EQ (std::count (gZapci.Calls.begin (), gZapci.Calls.end (), "SMI_GetPlatformInfo"), 0);
  E.EndProgram ();
}

// Options are parsed before the platform check, so a bad option ends the run although the platform
// is supported, and SMI_IsSupport is not called.
TEST_F (FlowTest, InvalidOptionIsNamed)
{
  SupportedPlatform ();
  Exports E = Load (EngineImage ());
  HandOver (E, { u"FlashTool.efi", u"bios.rom", u"-zzz" });
  EXPECT_FALSE (E.ShellFlashMain ());
  EXPECT_NE (World.ScreenUtf8 ().find ("Error command: -zzz (Invalid command)\r\n"), std::string::npos) << World.ScreenUtf8 ();
  EXPECT_EQ (std::count (gZapci.Calls.begin (), gZapci.Calls.end (), "SMI_IsSupport"), 0);
  E.EndProgram ();
}

TEST_F (FlowTest, AlpRefusedWhenTheBiosDoesNotAllowIt)
{
  SupportedPlatform ();
  gZapci.Control.AllowAlp = 0;
  Exports E = Load (EngineImage ());
  HandOver (E, { u"FlashTool.efi", u"bios.rom", u"-alp", u"-ep" });
  // The main function runs to its end within the call below, so nothing could supply a key while
  // it waits; the key has to be queued beforehand.
  World.Keys.push_back (EFI_INPUT_KEY { 0, u' ' });
  EXPECT_FALSE (E.ShellFlashMain ());
  std::string Screen = World.ScreenUtf8 ();
  // Searched as one piece of text, so the three lines must follow each other directly and in this
  // order.
  EXPECT_NE (Screen.find ("Error command: -alp (Invalid command)\r\nBIOS not allow ALP feature!\r\n"
                          "Error occurred, press any key to exit.\r\n"),
             std::string::npos)
    << Screen;
  EXPECT_TRUE (World.Keys.empty ());                 // the pause waited for the key
  EXPECT_EQ (std::count (gZapci.Calls.begin (), gZapci.Calls.end (), "AppCmdWriteRomFromFile"), 0);
  E.EndProgram ();
}

// One run and its expected outcome. Status is the answer scripted for all three commands, Command
// is the one that must run, with nullptr for none, and a null Message leaves the screen unchecked.
struct CommandCase {
  std::vector<std::u16string> Args;
  const char *Command;
  EFI_STATUS Status;
  bool Result;
  const char *Message;
};

// The cases pin how the arguments choose a command: a file alone means write, no file means query,
// -pq turns a named file into a query, and -g saves to the named file. With -g but no file the run
// fails before any command. The aborted write shows that a command's status decides the result.
TEST_F (FlowTest, OneCommandPerRun)
{
  const CommandCase Cases[] = {
    { { u"FlashTool.efi", u"bios.rom" }, "AppCmdWriteRomFromFile", EFI_SUCCESS, true, nullptr },
    { { u"FlashTool.efi", u"bios.rom" }, "AppCmdWriteRomFromFile", EFI_ABORTED, false, nullptr },
    { { u"FlashTool.efi" }, "AppCmdQuery", EFI_SUCCESS, true, nullptr },
    { { u"FlashTool.efi", u"bios.rom", u"-pq" }, "AppCmdQuery", EFI_SUCCESS, true, nullptr },
    { { u"FlashTool.efi", u"saved.rom", u"-g" }, "SaveCurrentRomToFile", EFI_SUCCESS, true, nullptr },
    { { u"FlashTool.efi", u"-g" }, nullptr, EFI_SUCCESS, false, "no FileName input" },
  };
  for (const auto &C : Cases) {
    // The cases share one World, and no engine is unloaded between them. The module state and the
    // double are reset first, then the script is written, then a new image is loaded.
    FlashEngineResetModuleState ();
    gZapci.Reset ();
    SupportedPlatform ();
    gZapci.WriteStatus = gZapci.QueryStatus = gZapci.SaveRomStatus = C.Status;
    World.ClearScreen ();
    Exports E = Load (EngineImage ());
    HandOver (E, C.Args);
    EXPECT_EQ (E.ShellFlashMain () != 0, C.Result) << Narrow (C.Args.back ());
    for (const char *Command : { "AppCmdWriteRomFromFile", "AppCmdQuery", "SaveCurrentRomToFile" }) {
      // The null test comes first because building a std::string from a null pointer is undefined.
      // For the -g case without a file it makes Expected false for each of the three commands.
      bool Expected = (C.Command != nullptr) && (std::string (C.Command) == Command);
      // Counting the other commands too catches a run that does the right thing and then something
      // more.
      EXPECT_EQ (std::count (gZapci.Calls.begin (), gZapci.Calls.end (), Command), Expected ? 1 : 0)
        << Command << " for " << Narrow (C.Args.back ());
    }
    if (C.Message != nullptr) {
      EXPECT_NE (World.ScreenUtf8 ().find (C.Message), std::string::npos);
    }
    E.EndProgram ();
  }
}

TEST_F (FlowTest, QueryGetsTheFullPath)
{
  SupportedPlatform ();
  gZapci.QueryStatus = EFI_SUCCESS;
  Exports E = Load (EngineImage ());
  HandOver (E, { u"FlashTool.efi", u"bios.rom", u"-pi" });
  EXPECT_TRUE (E.ShellFlashMain ());
  EXPECT_EQ (Narrow (gZapci.QueryPath), ".\\tools\\bios.rom");
  E.EndProgram ();
}

// The exported functions stay usable after EndProgram, but the context does not: the arguments
// have to be handed over again before each further run.
TEST_F (FlowTest, ASecondRunAfterEndProgramNeedsANewContext)
{
  SupportedPlatform ();
  Exports E = Load (EngineImage ());
  HandOver (E, { u"FlashTool.efi", u"-?" });
  EXPECT_TRUE (E.ShellFlashMain ());
  E.EndProgram ();

  // The arguments were freed: a run on the old vector is refused cleanly.
  World.ClearScreen ();
  EXPECT_FALSE (E.ShellFlashMain ());
  EXPECT_NE (World.ScreenUtf8 ().find ("Error: no command line arguments"), std::string::npos);

  // With a new vector the engine runs again on fresh work buffers.
  HandOver (E, { u"FlashTool.efi", u"-?" });
  EXPECT_TRUE (E.ShellFlashMain ());
  EXPECT_NE (m_pbyNewBiosImage, nullptr);
  // A pointer left over from the first run would also be non-null, so this asks whether the buffer
  // is a live allocation.
  EXPECT_TRUE (World.IsLivePool (m_pbyNewBiosImage));
  E.EndProgram ();
}

// The text is held in two places, the parsed options and the functional switches, and both must be
// cleared. The checks stand before EndProgram, so the main function itself has to do the clearing.
TEST_F (FlowTest, ThePasswordDoesNotOutliveTheRun)
{
  SupportedPlatform ();
  gZapci.WriteStatus = EFI_SUCCESS;
  Exports E = Load (EngineImage ());
  HandOver (E, { u"FlashTool.efi", u"bios.rom", u"-pass:Secret12" });
  EXPECT_TRUE (E.ShellFlashMain ());
  EXPECT_EQ (std::count (gZapci.Calls.begin (), gZapci.Calls.end (), "AppCmdWriteRomFromFile"), 1);
  EXPECT_FALSE (gZapci.PasswordSeen.empty ());     // the command had it
  const CHAR8 Zero[PASSWORD_TEXT_LENGTH] = {};
  // Compares the whole field, not the string: clearing just the first character would make the
  // string empty but leave the rest of the password in memory.
  EXPECT_EQ (std::memcmp (gCommandLineOptions.PasswordText, Zero, sizeof (Zero)), 0);
  EXPECT_EQ (std::memcmp (g_sFunctionalSwitch.PasswordText, Zero, sizeof (Zero)), 0);
  E.EndProgram ();
}

TEST_F (FlowTest, PlatformIniOfTheCurrentDirectoryIsLoaded)
{
  SupportedPlatform ();
  World.WriteHostFile ("tools/platform.ini", "[Log_file]\r\nFlag=1\r\nLevel=2\r\nFileName=Flash.log\r\n");
  Exports E = Load (EngineImage ());
  HandOver (E, { u"FlashTool.efi", u"-?" });
  EXPECT_TRUE (E.ShellFlashMain ());
  E.EndProgram ();
  // The log's name is derived from the setting: FileName=Flash.log becomes FlashDriver.log in the
  // tool's directory. It is read after EndProgram so that lines written while the program ends are
  // in it.
  std::string Log = World.ReadHostFile ("tools/FlashDriver.log");
  EXPECT_NE (Log.find ("<=== FreeResource\r\n"), std::string::npos) << Log;
}

// One run with Multi-FD switched on. MatchBios is the image name the double reports as the match,
// and an empty string stands for no match.
struct MultiFdCase {
  const char *Name;
  std::vector<std::u16string> Args;
  const char16_t *MatchBios;
  bool Result;
  const char *WrittenFile;   // image file the write command got, nullptr: none ran
  const char *Message;
};

// A file named on the command line wins over the matched one, but it does not replace the match:
// in the last case mine.rom is named, nothing matches, and the run fails without writing.
TEST_F (FlowTest, MultiFdChoosesTheImageUnlessTheCommandLineNamesOne)
{
  const MultiFdCase Cases[] = {
    { "match", { u"FlashTool.efi" }, u"board-a.rom", true, "board-a.rom", nullptr },
    { "command line wins", { u"FlashTool.efi", u"mine.rom" }, u"board-a.rom", true, "mine.rom", nullptr },
    { "no match", { u"FlashTool.efi", u"mine.rom" }, u"", false, nullptr, "No match file in Multi-FD.\r\n" },
  };
  for (const auto &C : Cases) {
    FlashEngineResetModuleState ();
    gZapci.Reset ();
    // These rounds load settings files, so the functional switches are initialised again as well,
    // to keep one round's settings out of the next.
    InitialFunctionalSwitch (TRUE);
    SupportedPlatform ();
    gZapci.WriteStatus = EFI_SUCCESS;
    gZapci.MultiFdBios = C.MatchBios;
    gZapci.MultiFdIni  = u"board-a.ini";
    World.ClearScreen ();
    // platform.ini turns Multi-FD on, and the double then names board-a.ini as the matching
    // settings file. Its FileName=board.log leads to boardDriver.log, a name that platform.ini
    // does not ask for.
    World.WriteHostFile ("tools/platform.ini", "[MULTI_FD]\r\nFlag=1\r\n");
    World.WriteHostFile ("tools/board-a.ini", "[Log_file]\r\nFlag=1\r\nLevel=4\r\nFileName=board.log\r\n");
    Exports E = Load (EngineImage ());
    HandOver (E, C.Args);
    EXPECT_EQ (E.ShellFlashMain () != 0, C.Result) << C.Name;
    if (C.WrittenFile != nullptr) {
      // The options hold the bare file name, unlike the path with its directory that the query
      // command receives in QueryGetsTheFullPath.
      EXPECT_EQ (Narrow (gCommandLineOptions.ImageFileName), C.WrittenFile) << C.Name;
      EXPECT_EQ (std::count (gZapci.Calls.begin (), gZapci.Calls.end (), "AppCmdWriteRomFromFile"), 1) << C.Name;
      // The chosen entry's settings file was loaded on top.
      EXPECT_TRUE (World.HostFileExists ("tools/boardDriver.log")) << C.Name;
    } else {
      EXPECT_EQ (std::count (gZapci.Calls.begin (), gZapci.Calls.end (), "AppCmdWriteRomFromFile"), 0) << C.Name;
    }
    if (C.Message != nullptr) {
      EXPECT_NE (World.ScreenUtf8 ().find (C.Message), std::string::npos) << C.Name << World.ScreenUtf8 ();
    }
    E.EndProgram ();
  }
}

TEST_F (FlowTest, PackagedFrontEnd)
{
  SupportedPlatform ();
  // The package and the file beside the tool name different logs, so the log that appears tells
  // which settings were used: pack.log gives packDriver.log, file.log would give fileDriver.log.
  gZapci.Packaged       = true;
  gZapci.PackageIni     = "[Log_file]\r\nFlag=1\r\nLevel=2\r\nFileName=pack.log\r\n";
  gZapci.PackageOptions = "-sb";
  gZapci.WriteStatus    = EFI_SUCCESS;
  // A platform.ini beside the tool is not read in packaged mode.
  World.WriteHostFile ("tools/platform.ini", "[Log_file]\r\nFlag=1\r\nLevel=2\r\nFileName=file.log\r\n");
  Exports E = Load (EngineImage ());
  // The command line holds nothing but the tool's name, so the -sb option checked below can come
  // from the package alone.
  HandOver (E, { u"FlashTool.efi" });
  EXPECT_TRUE (E.ShellFlashMain ());
  // The package is evaluated twice: while loading it, then for the run.
  EXPECT_EQ (gZapci.PackageStatusLoadingFlag, (std::vector<bool> { true, false }));
  EXPECT_FALSE (GetPackageLoadingFlag ());
  EXPECT_NE (World.ScreenUtf8 ().find ("\r\n Start Reading File"), std::string::npos);
  EXPECT_TRUE (World.HostFileExists ("tools/packDriver.log"));
  EXPECT_FALSE (World.HostFileExists ("tools/fileDriver.log"));
  EXPECT_TRUE (gCommandLineOptions.ShowNewBiosId);                    // the package's own options
  // In packaged mode the image is the front end's own file.
  EXPECT_EQ (Narrow (gCommandLineOptions.ImageFileName), "FlashTool.efi");
  EXPECT_EQ (std::count (gZapci.Calls.begin (), gZapci.Calls.end (), "AppCmdWriteRomFromFile"), 1);
  E.EndProgram ();
}

// A package without a settings block keeps no settings text: the BIOS's
// control switches then decide what is checked and shown.
TEST_F (FlowTest, PackageWithoutSettingsLetsTheBiosSwitchesDecide)
{
  SupportedPlatform ();
  gZapci.Packaged            = true;
  gZapci.PackageHasIni       = false;
  gZapci.PackageOptions      = "-sb";
  gZapci.WriteStatus         = EFI_SUCCESS;
  // These zeros are expected to arrive in the matching fields of g_sFunctionalSwitch, for instance
  // bShowModelName in ShowModelName.
  gZapci.Control.bShowModelName = 0;
  gZapci.Control.bShowVersion   = 0;
  gZapci.Control.bCheckVersion  = 0;
  Exports E = Load (EngineImage ());
  HandOver (E, { u"FlashTool.efi" });
  EXPECT_TRUE (E.ShellFlashMain ());
  EXPECT_FALSE (IsIniTextKept ());
  EXPECT_EQ (g_sFunctionalSwitch.ShowModelName, 0);
  EXPECT_EQ (g_sFunctionalSwitch.ShowVersion, 0);
  EXPECT_EQ (g_sFunctionalSwitch.CheckVersion, 0);
  EXPECT_EQ (std::count (gZapci.Calls.begin (), gZapci.Calls.end (), "AppCmdWriteRomFromFile"), 1);
  E.EndProgram ();
}

// An unreadable package stops the run before anything is printed, even though help was asked for.
// The loading flag must be dropped on this early way out too, or later code would believe a
// package is still being loaded.
TEST_F (FlowTest, PackageThatCannotBeReadEndsTheRunSilently)
{
  gZapci.PackageStatusResult = false;
  Exports E = Load (EngineImage ());
  HandOver (E, { u"FlashTool.efi", u"-?" });
  EXPECT_FALSE (E.ShellFlashMain ());
  EXPECT_EQ (World.ScreenUtf8 (), "");
  EXPECT_FALSE (GetPackageLoadingFlag ());
  E.EndProgram ();
}

TEST_F (FlowTest, SecureRunLoadsItsSettingsThenUpdates)
{
  SupportedPlatform ();
  Exports E = Load (EngineImage ());
  // No HandOver comes first: this main function works without arguments, tool handle or callbacks,
  // and takes its settings from the embedded copy and a variable.
  EXPECT_TRUE (E.UefrOderuMain ());
  EXPECT_EQ (gZapci.Calls, (std::vector<std::string> { "FindSMICommadPort", "GetEmbeddedIniCopy", "LoadOptionFromVariable",
                                                        "SMI_OEMODMCustomization", "SMI_IsSupport", "SMI_GetPlatformInfo",
                                                        "ShowPowerWarning", "AppSecureUpdate" }));
  EXPECT_EQ (gZapci.HookPoints.front (), 1u);
  E.EndProgram ();

  // Each case lets one step fail and the others succeed. LastCall is the failing step itself; as
  // the last recorded call it proves that nothing ran after it. With Support at -3, for example,
  // SMI_GetPlatformInfo is not reached.
  struct Case {
    const char *Name;
    bool IniCopy;
    INT32 Support;
    bool PlatformInfo;
    bool Update;
    const char *LastCall;
  };
  const Case Cases[] = {
    { "no settings copy", false, 1, true, true, "GetEmbeddedIniCopy" },
    { "unsupported platform", true, -3, true, true, "SMI_IsSupport" },
    { "no platform information", true, 1, false, true, "SMI_GetPlatformInfo" },
    { "update fails", true, 1, true, false, "AppSecureUpdate" },
  };
  for (const auto &C : Cases) {
    FlashEngineResetModuleState ();
    gZapci.Reset ();
    SupportedPlatform ();
    gZapci.EmbeddedIniCopyResult = C.IniCopy;
    gZapci.SupportResult         = C.Support;
    gZapci.PlatformInfoResult    = C.PlatformInfo;
    gZapci.SecureUpdateResult    = C.Update;
    Exports Run = Load (EngineImage ());
    EXPECT_FALSE (Run.UefrOderuMain ()) << C.Name;
    EXPECT_EQ (gZapci.Calls.back (), C.LastCall) << C.Name;
    Run.EndProgram ();
  }
  // No engine is unloaded in this test, so the pool has to be empty without any help from Unload.
  EXPECT_EQ (World.LivePoolAllocations (), 0u);
}

// With an empty BIOS block the run goes to the native ME update, and its result becomes the result
// of the run. A 16-byte OEM ID is passed on; one of 8 bytes is withheld without making the run
// fail.
TEST_F (FlowTest, SecureRunWithOnlyAnMeImage)
{
  struct Case {
    size_t OemIdSize;
    bool Result;
    bool OemIdPassed;
  };
  for (const Case &C : { Case { 16, true, true }, Case { 8, true, false }, Case { 0, false, false } }) {
    FlashEngineResetModuleState ();
    gZapci.Reset ();
    gZapci.NativeMeResult = C.Result;
    Exports E = Load (EngineImage (0, 300, C.OemIdSize));
    EXPECT_EQ (E.UefrOderuMain () != 0, C.Result);
    EXPECT_EQ (gZapci.NativeMeSize, 300u);
    EXPECT_EQ (gZapci.NativeMeOemId != nullptr, C.OemIdPassed);
    // Checked before EndProgram, which reports a hook point of its own.
    EXPECT_EQ (gZapci.HookPoints, (std::vector<UINT32> { 1 }));
    E.EndProgram ();
  }
}

}  // namespace
