// The engine with nothing of its later layers but the stand-ins: it loads,
// and a shell run stops where the missing BIOS interface stops it.
#include <gtest/gtest.h>

#include <Library/UefiBootServicesTableLib.h>

#include <cstring>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "EngineImageBuilder.h"

#include "FlashEngine.h"
#include "EngineInit.h"

using namespace engine_test;

namespace {

// The block images and host files are made up here. The engine is loaded through its real entry
// point, driven through both main functions, then ended and unloaded in that order, so the last
// check covers the whole life cycle.
TEST (PendingFlowTest, ShellRunStopsAtTheSupportQuery)
{
  EngineFixture World;
  FlashEngineResetModuleState ();
  World.WriteHostFile ("tools/FlashTool.efi", "MZ");
  EngineImageLayout Layout;
  Layout.Blocks = { Block ("$_QFLASH_BIOSIMG", Pattern (4096, 1)), Block ("$_QFLASH_INI_IMG", Bytes ("[UI]\r\n")) };
  EFI_HANDLE Engine = World.AddEngineImage (BuildEngineImage (Layout));
  ASSERT_EQ (FlashEngineEntryPoint (Engine, &World.SystemTable), EFI_SUCCESS);

  SetImageHandle (World.AddToolImage (u"\\tools\\FlashTool.efi"));
  CHAR16 Directory[128];
  SetCurrentDirectory (Directory);
  // The test never frees these pool copies, yet it ends by expecting no live pool, so the engine
  // must have released them by then.
  std::vector<CHAR16 *> Argv;
  for (const char16_t *Arg : { u"FlashTool.efi", u"-?" }) {
    VOID *Copy = nullptr;
    // The terminator is counted too: "-?" needs (2 + 1) * 2 = 6 bytes.
    size_t Bytes = (std::char_traits<char16_t>::length (Arg) + 1) * sizeof (CHAR16);
    gBS->AllocatePool (EfiBootServicesData, Bytes, &Copy);
    std::memcpy (Copy, Arg, Bytes);
    Argv.push_back (static_cast<CHAR16 *> (Copy));
  }
  SetCommandLineArgument (2, Argv.data ());

  EXPECT_FALSE (ShellFlashMain ());
  // The printed text shows which check ended the run, which the false result alone cannot.
  EXPECT_NE (World.ScreenUtf8 ().find ("Platform not support! 0, 0"), std::string::npos) << World.ScreenUtf8 ();
  EXPECT_FALSE (UefrOderuMain ());

  EndProgram ();
  EXPECT_EQ (m_pbyNewBiosImage, nullptr);
  FlashEngineUnload (Engine);
  FlashEngineResetModuleState ();
  EXPECT_EQ (World.LivePoolAllocations (), 0u);
}

}  // namespace
