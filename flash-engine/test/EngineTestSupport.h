// Common set-up of the engine's unit tests: a fixture world, the engine's
// module state back to load defaults, and a current directory on the volume.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <Library/UefiBootServicesTableLib.h>

#include "EngineFixture.h"
#include "ZapciDouble.h"

#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineHelpers.h"
#include "EngineLog.h"

namespace engine_test {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    gZapci.Reset ();
    FlashEngineResetModuleState ();
    InitialFunctionalSwitch (TRUE);     // the defaults of a fresh load
  }
  void TearDown () override { FlashEngineResetModuleState (); }

  // Points the engine at a tool image in Folder (e.g. u"\\tools\\") and
  // sets its current directory the way the front end does.
  void UseToolFolder (const std::string &Folder)
  {
    World.WriteHostFile (Folder + "/FlashTool.efi", "MZ");
    std::u16string Path = u"\\" + U16 (Folder) + u"\\FlashTool.efi";
    EFI_HANDLE Tool = World.AddToolImage (Path);
    SetImageHandle (Tool);
    CHAR16 Directory[128];
    SetCurrentDirectory (Directory);
  }

  std::string CurrentDirectory () const { return Narrow (gEngineCurrentDirectory); }

  EngineFixture World;
};

}  // namespace engine_test
