// Driver entry and unload, the engine protocol, the component name and the
// front-end setters.
#include <cstring>
#include <string>
#include <vector>

#include <Protocol/ComponentName.h>

#include "EngineImageBuilder.h"
#include "EngineTestSupport.h"

#include "EngineInit.h"
#include "EnginePackage.h"

using namespace engine_test;

namespace {

// Checks the ways a front end reaches the engine: the driver entry point that installs protocols
// on an image handle, the lookup of functions by name, and the setters that fill module-wide
// variables. The entry tests wrap a small synthetic package in an engine image, pass its handle to
// the entry point, look for the protocols on that handle and then unload it. The directory tests
// first register a tool image with SetImageHandle, because SetCurrentDirectory derives its result
// from that image's path. The engine's state is global, so the base fixture resets it around each
// test.
std::vector<UINT8> GoodEngineImage ()
{
  EngineImageLayout Layout;
  Layout.Blocks = { Block ("$_QFLASH_BIOSIMG", Pattern (4096, 1)), Block ("$_QFLASH_INI_IMG", Bytes ("[UI]\r\n")) };
  return BuildEngineImage (Layout);
}

class EntryTest : public EngineTest {};

// One name lookup; a null Function means that the name must not be found.
struct LookupCase {
  const char16_t *Name;
  const void *Function;
};

TEST_F (EntryTest, FunctionsAreLookedUpByName)
{
  // Lookup ignores the case of A-Z and accepts a prefix, so the order of the table decides an
  // ambiguous name: "SetShell" begins both callback setters and must give the execute one. The
  // name asked for may be shorter than the row's but not longer.
  const LookupCase Cases[] = {
    { u"SetCurrentDirectory", reinterpret_cast<const void *> (SetCurrentDirectory) },
    { u"set", reinterpret_cast<const void *> (SetCurrentDirectory) },           // prefix: first row
    { u"", reinterpret_cast<const void *> (SetCurrentDirectory) },              // empty: first row
    { u"SetCommandLineArgument", reinterpret_cast<const void *> (SetCommandLineArgument) },
    { u"setcommand", reinterpret_cast<const void *> (SetCommandLineArgument) },
    { u"SETIMAGEHANDLE", reinterpret_cast<const void *> (SetImageHandle) },
    { u"SetShellExecuteCallback", reinterpret_cast<const void *> (SetShellExecuteCallback) },
    { u"SetShell", reinterpret_cast<const void *> (SetShellExecuteCallback) },
    { u"SetShellOpen", reinterpret_cast<const void *> (SetShellOpenFileCallback) },
    { u"ENDPROGRAM", reinterpret_cast<const void *> (EndProgram) },
    { u"shellflashmain", reinterpret_cast<const void *> (ShellFlashMain) },
    { u"UefrOderuMain", reinterpret_cast<const void *> (UefrOderuMain) },
    { u"U", reinterpret_cast<const void *> (UefrOderuMain) },
    { u"EndProgramX", nullptr },                                                // longer than the row
    { u"FlashMain", nullptr },
    { u"Unknown", nullptr },
    { u"[etCurrentDirectory", nullptr },                                        // no folding beyond A-Z
  };
  for (const auto &C : Cases) {
    EXPECT_EQ (GetFunctionByName (C.Name), C.Function) << Narrow (C.Name);
  }
  EXPECT_EQ (GetFunctionByName (nullptr), nullptr);
}

TEST_F (EntryTest, ExportTableLayout)
{
  // A row is a 64-character name followed directly by a pointer: 128 + 8 = 136 bytes on a 64-bit
  // build. Equality also proves that there is no padding, which matters to code that walks the
  // table by this layout.
  EXPECT_EQ (sizeof (FLASH_ENGINE_EXPORT_ENTRY), 64 * sizeof (CHAR16) + sizeof (VOID *));
  EXPECT_EQ (Narrow (gFlashEngineExportTable[0].Name), "SetCurrentDirectory");
  EXPECT_EQ (Narrow (gFlashEngineExportTable[7].Name), "UefrOderuMain");
  // Row 7 is the last named one; row 8, with a null function and an empty name, ends the table.
  EXPECT_EQ (gFlashEngineExportTable[8].Function, nullptr);
  EXPECT_EQ (gFlashEngineExportTable[8].Name[0], 0);
  EXPECT_STREQ (gEngineDriverMarker, "I#EFI#DRV_1.2d");
}

TEST_F (EntryTest, EntryInstallsProtocolsAndUnloadRemovesThem)
{
  // Cleared first, so that the '$' (0x24) found afterwards must have been written by the entry
  // point and cannot be left over from an earlier test in the same process.
  gEngineQsbBlock[0] = 0;
  EFI_HANDLE Engine = World.AddEngineImage (GoodEngineImage ());
  ASSERT_EQ (FlashEngineEntryPoint (Engine, &World.SystemTable), EFI_SUCCESS);
  EXPECT_EQ (gEngineQsbBlock[0], 0x24);
  EXPECT_EQ (std::string (reinterpret_cast<char *> (gEngineQsbBlock), 6), "$QSB38");

  auto *Protocol = static_cast<FLASH_ENGINE_PROTOCOL *> (World.Find (Engine, gFlashEngineProtocolGuid));
  ASSERT_NE (Protocol, nullptr);
  EXPECT_EQ (Protocol->GetFunctionByName (u"EndProgram"), reinterpret_cast<void *> (EndProgram));
  // The entry point also has to hook the unload routine into the loaded image, since the unload
  // below goes through that pointer and not through a direct call.
  EXPECT_EQ (World.LoadedImage (Engine)->Unload, FlashEngineUnload);

  auto *Name = static_cast<EFI_COMPONENT_NAME_PROTOCOL *> (World.Find (Engine, gEfiComponentNameProtocolGuid));
  ASSERT_NE (Name, nullptr);
  EXPECT_STREQ (Name->SupportedLanguages, "eng");
  CHAR16 *Text = nullptr;
  ASSERT_EQ (Name->GetDriverName (Name, (CHAR8 *)"eng", &Text), EFI_SUCCESS);
  EXPECT_EQ (Narrow (Text), "200.00.00.02");
  EXPECT_EQ (Name->GetDriverName (Name, (CHAR8 *)"fra", &Text), EFI_UNSUPPORTED);
  EXPECT_EQ (Name->GetControllerName (Name, Engine, nullptr, (CHAR8 *)"eng", &Text), EFI_UNSUPPORTED);

  EXPECT_EQ (World.LoadedImage (Engine)->Unload (Engine), EFI_SUCCESS);
  EXPECT_EQ (World.Find (Engine, gFlashEngineProtocolGuid), nullptr);
  EXPECT_EQ (World.Find (Engine, gEfiComponentNameProtocolGuid), nullptr);
  EndProgram ();
}

TEST_F (EntryTest, ASecondEngineLeavesTheFirstProtocolInPlace)
{
  EFI_HANDLE First = World.AddEngineImage (GoodEngineImage ());
  EFI_HANDLE Second = World.AddEngineImage (GoodEngineImage ());
  ASSERT_EQ (FlashEngineEntryPoint (First, &World.SystemTable), EFI_SUCCESS);
  ASSERT_EQ (FlashEngineEntryPoint (Second, &World.SystemTable), EFI_SUCCESS);
  // Both entries succeed, yet only one engine protocol exists: the second engine finds the first
  // one's and installs just its component name.
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 1u);
  EXPECT_NE (World.Find (First, gFlashEngineProtocolGuid), nullptr);
  EXPECT_EQ (World.Find (Second, gFlashEngineProtocolGuid), nullptr);
  EXPECT_NE (World.Find (Second, gEfiComponentNameProtocolGuid), nullptr);

  // Unloading the second engine keeps the first one's protocol.
  FlashEngineUnload (Second);
  EXPECT_NE (World.Find (First, gFlashEngineProtocolGuid), nullptr);
  EXPECT_EQ (World.Find (Second, gEfiComponentNameProtocolGuid), nullptr);
  FlashEngineUnload (First);
  // The protocol goes away with the engine that installed it, here the first.
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 0u);
  EndProgram ();
}

TEST_F (EntryTest, AFailedInitialisationLeavesNoProtocolBehind)
{
  EngineImageLayout Layout;
  // Without a $_QFLASH_BIOSIMG block, which GoodEngineImage has, initialisation must fail, and
  // neither protocol may stay on the handle.
  Layout.Blocks = { Block ("$_QFLASH_INI_IMG", Bytes ("only ini")) };
  EFI_HANDLE Engine = World.AddEngineImage (BuildEngineImage (Layout));
  EXPECT_EQ (FlashEngineEntryPoint (Engine, &World.SystemTable), EFI_UNSUPPORTED);
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 0u);
  EXPECT_EQ (World.Find (Engine, gEfiComponentNameProtocolGuid), nullptr);

  // A bare handle that was not made by AddEngineImage. Any error code will do here; what counts is
  // that nothing gets installed.
  EFI_HANDLE NoImage = World.NewHandle ();
  EXPECT_TRUE (EFI_ERROR (FlashEngineEntryPoint (NoImage, &World.SystemTable)));
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 0u);
}

// HostFiles are created before the path is examined; an empty list leaves the image's path without
// anything behind it.
struct DirectoryCase {
  const char16_t *ImagePath;
  std::vector<std::string> HostFiles;
  const char *Directory;
};

TEST_F (EntryTest, CurrentDirectoryOfTheToolImage)
{
  // The last path component is cut unless it names an existing directory. Writing a/b/c/x.efi
  // makes "c" a directory, so it stays and gains a backslash, while the missing "\gone\Tool.efi"
  // is treated as a file and cut to ".\gone\".
  const DirectoryCase Cases[] = {
    { u"\\tools\\FlashTool.efi", { "tools/FlashTool.efi" }, ".\\tools\\" },
    { u"tools\\FlashTool.efi", { "tools/FlashTool.efi" }, ".\\tools\\" },       // backslash added
    { u"\\FlashTool.efi", { "FlashTool.efi" }, ".\\" },
    { u"\\a\\b\\c", { "a/b/c/x.efi" }, ".\\a\\b\\c" },                           // names a directory: kept
    { u"\\gone\\Tool.efi", {}, ".\\gone\\" },
  };
  for (const auto &C : Cases) {
    for (auto &F : C.HostFiles) {
      World.WriteHostFile (F, "x");
    }
    SetImageHandle (World.AddToolImage (C.ImagePath));
    CHAR16 Directory[128];
    // A non-zero fill makes a missing terminator show up as trailing characters in the comparison.
    std::memset (Directory, 0x55, sizeof (Directory));
    SetCurrentDirectory (Directory);
    EXPECT_EQ (Narrow (Directory), C.Directory) << Narrow (C.ImagePath);
    EXPECT_EQ (CurrentDirectory (), C.Directory);
  }
}

TEST_F (EntryTest, CurrentDirectoryWithoutAUsableImage)
{
  CHAR16 Directory[128];
  // 34 bytes are the 16 characters and their terminator at two bytes each.
  std::memcpy (Directory, u"kept-from-caller", 34);
  SetImageHandle (nullptr);
  SetCurrentDirectory (Directory);
  EXPECT_EQ (Directory[0], 0);                      // first four characters cleared
  EXPECT_EQ (CurrentDirectory (), "");

  // A node that is not a file path.
  EFI_HANDLE Tool = World.AddToolImage (u"\\x.efi");
  World.LoadedImage (Tool)->FilePath->Type = 0x01;
  SetImageHandle (Tool);
  std::memcpy (Directory, u"abcdefgh", 18);
  SetCurrentDirectory (Directory);
  // The explicit length of 8 is needed because the text starts with NULs. It shows that exactly
  // four characters are cleared and "efgh" survives.
  EXPECT_EQ (std::u16string (Directory, 8), std::u16string (u"\0\0\0\0efgh", 8));

  SetCurrentDirectory (nullptr);                    // nothing at all
}

TEST_F (EntryTest, OverlongCurrentDirectoryIsRefused)
{
  // With the leading ".\" and the closing backslash the directory would take 2 + 130 + 1 = 133
  // characters, above the limit of 127.
  std::string Deep = std::string (130, 'd');
  World.WriteHostFile (Deep + "/Tool.efi", "x");
  SetImageHandle (World.AddToolImage (U16 ("\\" + Deep + "\\Tool.efi")));
  // The setter is given no buffer size, so this array is roomier than the limit under test.
  CHAR16 Directory[512];
  SetCurrentDirectory (Directory);
  EXPECT_EQ (CurrentDirectory (), "");
  EXPECT_NE (World.ScreenUtf8 ().find ("current directory is longer than 127 characters"), std::string::npos);
}

TEST_F (EntryTest, SettersKeepTheContext)
{
  // The later comparison is by address: the engine keeps the caller's pointer and makes no copy,
  // so the array has to outlive its use.
  CHAR16 *Argv[2] = { nullptr, nullptr };
  SetCommandLineArgument (2, Argv);
  EXPECT_EQ (gEngineArgc, 2u);
  EXPECT_EQ (gEngineArgv, Argv);
  // Lambdas without captures convert to plain function pointers, and the same conversion is
  // repeated in the comparisons below.
  auto Execute = [] (CHAR16 *) -> EFI_STATUS { return EFI_SUCCESS; };
  auto Open = [] (CHAR16 *, EFI_FILE_PROTOCOL **) -> EFI_STATUS { return EFI_SUCCESS; };
  SetShellExecuteCallback (Execute);
  SetShellOpenFileCallback (Open);
  EXPECT_EQ (gEngineShellExecute, static_cast<SHELL_EXECUTE_CALLBACK> (Execute));
  EXPECT_EQ (gEngineShellOpenFile, static_cast<SHELL_OPEN_FILE_CALLBACK> (Open));
}

TEST_F (EntryTest, TextModeSelection)
{
  // 80x25 stands at indexes 0, 3 and 4. The search begins at 2, so 3 is the first hit, and the
  // exact list proves that the mode is set just once.
  World.Modes = { { 80, 25 }, { 80, 50 }, { 100, 31 }, { 80, 25 }, { 80, 25 } };
  World.ConOutMode.MaxMode = 5;
  SelectTextMode80x25 ();
  EXPECT_EQ (World.SetModeCalls, (std::vector<UINTN> { 3 }));     // search starts at mode 2
  World.SetModeCalls.clear ();
  // Nothing from index 2 on is 80x25 now, so the choice falls back to mode 0.
  World.Modes = { { 80, 25 }, { 80, 50 }, { 100, 31 } };
  World.ConOutMode.MaxMode = 3;
  SelectTextMode80x25 ();
  EXPECT_EQ (World.SetModeCalls, (std::vector<UINTN> { 0 }));
}

}  // namespace
