// The ME-only run against the BIOS's ZAPCI dispatcher on a booted board: the
// engine's package carries only an ME image, UefrOderuMain hands it over by
// 32h, the dispatcher writes it into the ME region of the flash and answers
// the progress queries until 100 %.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DispatcherBoard.h"
#include "EngineImageBuilder.h"

#include "EngineInterfaces.h"
#include "EnginePackage.h"
#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "OemFlashHooks.h"
#include "ZapciCalls.h"

namespace {

constexpr uint32_t kFlashBase = 0xFF000000;
constexpr uint32_t kFlashSize = 0x01000000;
constexpr uint32_t kMeBase    = kFlashBase + 0x1000;
constexpr uint32_t kMeSize    = 0x1FF000;

std::vector<FW_BLOCK_REGION_ENTRY> Regions ()
{
  auto Row = [] (uint8_t Type, uint32_t Base, uint32_t Size) {
    FW_BLOCK_REGION_ENTRY E {};
    E.Type = Type;
    E.Base = Base;
    E.Size = Size;
    return E;
  };
  return { Row (FW_BLOCK_REGION_DESCRIPTOR, kFlashBase, 0x1000), Row (FW_BLOCK_REGION_ME, kMeBase, kMeSize),
           Row (FW_BLOCK_REGION_BIOS, kFlashBase + 0x200000, 0xE00000) };
}

struct BoardCase {
  const char *Name;
  std::vector<std::pair<uint32_t, uint8_t>> Progress;
  bool MeLocked;
  bool Result;
  size_t Queries;
};

TEST (NativeMeBoardTest, MeOnlyRunThroughTheDispatcher)
{
  const BoardCase Cases[] = {
    { "busy, 40 %, 100 %", { { 0x2001, 0 }, { 0, 40 }, { 0, 100 } }, false, true, 3 },
    { "ME region locked", { { 0, 100 } }, true, false, 0 },
  };
  for (const BoardCase &C : Cases) {
    zapcitest::DispatcherBoardSetup Setup { kFlashBase, std::vector<uint8_t> (kFlashSize, 0xFF), Regions (), {} };
    Setup.Config.native_me   = true;
    Setup.Config.me_locked   = C.MeLocked;
    Setup.Config.me_progress = C.Progress;
    zapcitest::RunOnDispatcherBoard (Setup, [&] (zapcitest::DispatcherBoard &R) {
      using namespace engine_test;
      EngineImageLayout Layout;
      const std::vector<uint8_t> MeImage = Pattern (0x5432, 9);
      Layout.Blocks = { Block ("$_QFLASH_BIOSIMG", {}), Block ("$_QFLASH_INI_IMG", Bytes ("[UI]\r\n")),
                        Block ("$_QFLASH_ME_IMG_", MeImage), Block ("$_QFLASH_OEM_ID_", Pattern (16, 4)) };
      const std::vector<uint8_t> Image = BuildEngineImage (Layout);
      // The engine image as the loader leaves it in board memory.
      uint8_t *Loaded = R.Ptr (R.Pages ((Image.size () + 0xFFF) / 0x1000), Image.size ());
      std::memcpy (Loaded, Image.data (), Image.size ());
      ASSERT_EQ (ScanPackageBlocks (Loaded, Image.size ()), EFI_SUCCESS);
      ASSERT_TRUE (FindSMICommadPort ());
      R.Zapci.ClearCalls ();
      const uint64_t Before = R.Board ().clock ().now ();

      EXPECT_EQ (UefrOderuMain () != 0, C.Result) << C.Name;

      std::vector<standin::ZapciCall> Me = R.Of (0x32);
      ASSERT_GE (Me.size (), 1u) << C.Name;
      EXPECT_EQ (Me.size (), 1 + C.Queries + (C.MeLocked ? g_sFunctionalSwitch.SMIErrorRetryCount - 1 : 0)) << C.Name;
      if (C.Result) {
        EXPECT_EQ (R.Zapci.me_image (), MeImage) << C.Name;
        const auto &Flash = R.Flash.contents ();
        EXPECT_TRUE (std::equal (MeImage.begin (), MeImage.end (), Flash.begin () + (kMeBase - kFlashBase))) << C.Name;
        EXPECT_EQ (R.Zapci.me_queries (), C.Queries) << C.Name;
        // A second after each progress line (40 %, 100 %), half a second
        // after the busy answer.
        EXPECT_GE (R.Board ().clock ().now () - Before, 2500000000ULL) << C.Name;
      } else {
        EXPECT_TRUE (R.Zapci.me_image ().empty ()) << C.Name;
        EXPECT_EQ (static_cast<uint8_t> (Me.back ().out.eax), 0x2A) << C.Name;
      }
      // Only the start hook point, the command-buffer query and 32h in this run.
      for (const standin::ZapciCall &Call : R.Zapci.Calls ()) {
        EXPECT_TRUE ((Call.function == 0x32) || (Call.function == 0x1F) || (Call.function == 0x83)) << C.Name << " " << std::hex << int (Call.function);
      }
    });
  }
}

}  // namespace
