// The delivered engine as the board loads it: the host image of qFlashSec,
// attached to the fixture's bridge and started at its entry point. Each load
// maps a private copy of the image, so two loads have separate globals.
#include <gtest/gtest.h>

#include <Library/UefiBootServicesTableLib.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "EngineImageBuilder.h"

#include "FlashEngine.h"

using namespace engine_test;

// This program holds no engine objects: the protocol's GUID is its own copy.
EFI_GUID  gFlashEngineProtocolGuid = FLASH_ENGINE_PROTOCOL_GUID;

namespace {

using AttachFn = void (*) (const HOST_BRIDGE *);
using EntryFn  = EFI_STATUS (*) (EFI_HANDLE, EFI_SYSTEM_TABLE *);

// One load of the engine's host image from a private copy of the file.
struct EngineHostImage {
  // The path passed in has to differ between loads: dlopen recognises a file that is already
  // mapped and would hand back the same image. The copy_file overload used here throws when the
  // source is absent, so such a failure ends the test before dlopen is reached. A failed dlopen is
  // recorded with ADD_FAILURE, because gtest's ASSERT macros cannot be used in a constructor; the
  // pointers then stay null, which is why the tests assert on Entry before they call it.
  EngineHostImage (const std::string &Copy)
  {
    std::filesystem::copy_file (std::string (FIRMWARE_HOST_IMAGE_DIR) + "/v1/qFlashSec.so", Copy,
                                std::filesystem::copy_options::overwrite_existing);
    Path   = Copy;
    // RTLD_NOW makes an unresolved function symbol fail here with a dlerror text instead of at its
    // first call. RTLD_LOCAL keeps this copy's symbols out of the lookup for later loads, so a
    // second copy cannot bind to the first one's globals.
    Handle = dlopen (Copy.c_str (), RTLD_NOW | RTLD_LOCAL);
    if (Handle == nullptr) {
      ADD_FAILURE () << "dlopen " << Copy << ": " << dlerror ();
      return;
    }
    Attach = reinterpret_cast<AttachFn> (dlsym (Handle, "HostImageAttach"));
    Entry  = reinterpret_cast<EntryFn> (dlsym (Handle, "_ModuleEntryPoint"));
  }
  // Unmaps the image before its file is deleted. The error_code overload of remove does not throw,
  // which matters in a destructor. Both tests declare World before their images, so the images go
  // first, while World.Root still exists.
  ~EngineHostImage ()
  {
    if (Handle != nullptr) {
      dlclose (Handle);
    }
    std::error_code Error;
    std::filesystem::remove (Path, Error);
  }
  std::string Path;
  void *Handle = nullptr;
  AttachFn Attach = nullptr;
  EntryFn Entry = nullptr;
};

// Carries the BIOS and INI blocks, without which the engine refuses to start, plus an EC block
// with no data.
std::vector<UINT8> PackagedEngine ()
{
  EngineImageLayout Layout;
  Layout.Blocks = { Block ("$_QFLASH_BIOSIMG", Pattern (8192, 1)), Block ("$_QFLASH_INI_IMG", Bytes ("[UI]\r\n")),
                  Block ("$_QFLASH_EC_IMG_", {}) };
  return BuildEngineImage (Layout);
}

// Gives nullptr when the handle does not carry the protocol; the second test relies on this for
// its handle B.
FLASH_ENGINE_PROTOCOL *ProtocolOn (EngineFixture &World, EFI_HANDLE Handle)
{
  return static_cast<FLASH_ENGINE_PROTOCOL *> (World.Find (Handle, gFlashEngineProtocolGuid));
}

// Follows one run in the front end's order: attach, entry point, lookup by name, setters, main,
// end, unload. The order matters, since the directory is derived from the image handle set before
// it and the arguments must be in place before the main call.
TEST (EngineHostImage, LoadRunUnload)
{
  EngineFixture World;
  World.WriteHostFile ("tools/FlashTool.efi", "MZ");
  EngineHostImage Image (World.Root.string () + "/qFlashSec-first.so");
  ASSERT_NE (Image.Entry, nullptr);
  Image.Attach (&World.Bridge);

  EFI_HANDLE Engine = World.AddEngineImage (PackagedEngine ());
  ASSERT_EQ (Image.Entry (Engine, &World.SystemTable), EFI_SUCCESS);
  FLASH_ENGINE_PROTOCOL *Protocol = ProtocolOn (World, Engine);
  ASSERT_NE (Protocol, nullptr);

  // The front end's calls, through the names it looks up.
  auto SetImage = reinterpret_cast<FLASH_ENGINE_SET_IMAGE_HANDLE> (Protocol->GetFunctionByName (u"SetImageHandle"));
  auto SetDir   = reinterpret_cast<FLASH_ENGINE_SET_CURRENT_DIRECTORY> (Protocol->GetFunctionByName (u"SetCurrentDirectory"));
  auto SetArgs  = reinterpret_cast<FLASH_ENGINE_SET_COMMAND_LINE_ARGUMENT> (Protocol->GetFunctionByName (u"SetCommandLineArgument"));
  auto Main     = reinterpret_cast<FLASH_ENGINE_MAIN> (Protocol->GetFunctionByName (u"ShellFlashMain"));
  auto End      = reinterpret_cast<FLASH_ENGINE_END_PROGRAM> (Protocol->GetFunctionByName (u"EndProgram"));
  // This has to be an assertion, because the pointers are called below.
  ASSERT_TRUE (SetImage && SetDir && SetArgs && Main && End);
  for (const char16_t *Name : { u"SetShellExecuteCallback", u"SetShellOpenFileCallback", u"UefrOderuMain" }) {
    EXPECT_NE (Protocol->GetFunctionByName (Name), nullptr) << Narrow (Name);
  }
  // An unknown name gives null, so the non-null results above do show that those names are known.
  EXPECT_EQ (Protocol->GetFunctionByName (u"NoSuchExport"), nullptr);

  // The directory comes from this image's path: "\tools\FlashTool.efi" loses its file name and
  // gains a leading dot, giving ".\tools\".
  SetImage (World.AddToolImage (u"\\tools\\FlashTool.efi"));
  CHAR16 Directory[128];
  SetDir (Directory);
  EXPECT_EQ (Narrow (Directory), ".\\tools\\");
  std::vector<CHAR16 *> Argv;
  // The strings must come from pool because the engine takes them over and frees them in
  // EndProgram. The size includes the terminator: "-?" takes (2 + 1) * 2 = 6 bytes.
  for (const char16_t *Arg : { u"FlashTool.efi", u"-?" }) {
    VOID *Copy = nullptr;
    size_t Bytes = (std::char_traits<char16_t>::length (Arg) + 1) * sizeof (CHAR16);
    gBS->AllocatePool (EfiBootServicesData, Bytes, &Copy);
    std::memcpy (Copy, Arg, Bytes);
    Argv.push_back (static_cast<CHAR16 *> (Copy));
  }
  SetArgs (2, Argv.data ());

  // Without a BIOS interface the run ends at the support query.
  EXPECT_FALSE (Main ());
  EXPECT_NE (World.ScreenUtf8 ().find ("Platform not support! 0, 0"), std::string::npos) << World.ScreenUtf8 ();
  End ();
  // EndProgram writes null back into the caller's array, and the live count of zero covers the
  // argument strings as well as the engine's own buffers.
  EXPECT_EQ (Argv[0], nullptr);
  EXPECT_EQ (World.LivePoolAllocations (), 0u);

  EXPECT_EQ (World.LoadedImage (Engine)->Unload (Engine), EFI_SUCCESS);
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 0u);
}

TEST (EngineHostImage, SecondLoadKeepsTheFirstProtocol)
{
  EngineFixture World;
  EngineHostImage First (World.Root.string () + "/qFlashSec-a.so");
  EngineHostImage Second (World.Root.string () + "/qFlashSec-b.so");
  ASSERT_TRUE (First.Entry && Second.Entry);
  // Equal handles would mean that both names refer to one mapping with one set of globals, and the
  // rest of the test would prove nothing.
  ASSERT_NE (First.Handle, Second.Handle);
  First.Attach (&World.Bridge);
  Second.Attach (&World.Bridge);

  EFI_HANDLE A = World.AddEngineImage (PackagedEngine ());
  EFI_HANDLE B = World.AddEngineImage (PackagedEngine ());
  ASSERT_EQ (First.Entry (A, &World.SystemTable), EFI_SUCCESS);
  FLASH_ENGINE_PROTOCOL *FirstProtocol = ProtocolOn (World, A);
  ASSERT_NE (FirstProtocol, nullptr);
  // The second entry point still returns success when it finds a protocol already present; it just
  // installs none on its own handle, so the count stays at 1.
  ASSERT_EQ (Second.Entry (B, &World.SystemTable), EFI_SUCCESS);
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 1u);
  EXPECT_EQ (ProtocolOn (World, A), FirstProtocol);
  EXPECT_EQ (ProtocolOn (World, B), nullptr);

  // The second engine's unload leaves the first one's protocol in place.
  World.LoadedImage (B)->Unload (B);
  EXPECT_EQ (ProtocolOn (World, A), FirstProtocol);
  // EndProgram is looked up and called before A is unloaded, because the unload takes the protocol
  // away.
  auto EndFirst = reinterpret_cast<FLASH_ENGINE_END_PROGRAM> (FirstProtocol->GetFunctionByName (u"EndProgram"));
  EndFirst ();
  World.LoadedImage (A)->Unload (A);
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 0u);
}

}  // namespace
