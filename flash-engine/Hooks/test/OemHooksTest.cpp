// The OEM status and progress hooks as their producers see them (through
// the producers' stand-ins), hook mode, and the completion variable.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "EngineFixture.h"
#include "OemFlashHooksStandIn.h"

#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineHelpers.h"
#include "EngineInit.h"
#include "EngineInterfaces.h"
#include "EngineLog.h"
#include "OemFlashHooks.h"
#include "PlatformIni.h"

using engine_test::EngineFixture;
using engine_test::Narrow;
using standin::OemFlashHooks;
using standin::OemFlashHooksConfig;

namespace {

class OemHooksTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    FlashEngineResetModuleState ();
    InitialFunctionalSwitch (TRUE);
    SetIniDefaults ();
  }
  void TearDown () override
  {
    FreeKeptIniText ();
    FlashEngineResetModuleState ();
  }

  std::string Screen () const { return Narrow (World.Screen); }

  EngineFixture World;
};

// Each row checks the decision from three sides: the presence query, the status returned to the
// caller, and whether the report reached the producer.
TEST_F (OemHooksTest, StatusHookIsKeptOnlyForVersionsTheEngineSpeaks)
{
  struct Case {
    const char *Name;
    bool Installed;
    uint64_t Version;
    bool Kept;
  };
  // The row with all ones guards the unsigned comparison: read as a signed number it would be -1
  // and pass as an old version.
  for (const Case &C : { Case { "absent", false, 0, false }, Case { "version 0", true, 0, true },
                         Case { "version 1", true, 1, true }, Case { "version 2", true, 2, false },
                         Case { "version all ones", true, ~0ULL, false } }) {
    ResetOemHookState ();
    OemFlashHooksConfig Config;
    Config.status_hook    = C.Installed;
    Config.progress_hook  = false;
    Config.status_version = C.Version;
    OemFlashHooks Hooks (Config);
    ASSERT_EQ (Hooks.Install (gBS), EFI_SUCCESS);
    FindOemStatusHook ();
    EXPECT_EQ (IsOemStatusHookPresent () != 0, C.Kept) << C.Name;
    EXPECT_EQ (ReportOemStatus (0x80, 0), C.Kept ? EFI_SUCCESS : EFI_UNSUPPORTED) << C.Name;
    EXPECT_EQ (Hooks.status_reports.size (), C.Kept ? 1u : 0u) << C.Name;
    // The status hook has nothing to do with hook mode.
    EXPECT_FALSE (gOemHookMode) << C.Name;
  }
}

TEST_F (OemHooksTest, ProgressHookIdentityDecidesHookModeAndWhichValuesPass)
{
  // Differs from the hook identity in the last byte only, E7 instead of E6, so a comparison that
  // stops early would take it for the real one.
  const EFI_GUID Foreign = { 0x8EAE1A07, 0x7A6E, 0x48D7, { 0xBE, 0x92, 0xB3, 0x2B, 0x15, 0x22, 0x37, 0xE7 } };
  struct Case {
    const char *Name;
    bool Installed;
    EFI_GUID Identity;
    EFI_STATUS Found;
    bool HookMode;
    std::vector<uint8_t> Passed;
  };
  // Holds both sides of the limit, 100 and 101, the two failure codes, and the largest value a
  // byte can carry.
  const std::vector<uint8_t> Sent = { 0, 55, 100, 101, 0x81, 0x83, 0xFF };
  // In the foreign row the search reports EFI_NOT_FOUND and yet three values arrive, because the
  // hook is kept for percentages. Only the absent row delivers nothing.
  const Case Cases[] = {
    { "absent", false, OEM_FLASH_HOOK_ID_GUID, EFI_NOT_FOUND, false, {} },
    { "foreign identity", true, Foreign, EFI_NOT_FOUND, false, { 0, 55, 100 } },
    { "hook identity", true, OEM_FLASH_HOOK_ID_GUID, EFI_SUCCESS, true, Sent },
  };
  for (const Case &C : Cases) {
    ResetOemHookState ();
    OemFlashHooksConfig Config;
    Config.status_hook   = false;
    Config.progress_hook = C.Installed;
    Config.identity      = C.Identity;
    OemFlashHooks Hooks (Config);
    ASSERT_EQ (Hooks.Install (gBS), EFI_SUCCESS);
    EXPECT_EQ (FindOemProgressHook (), C.Found) << C.Name;
    EXPECT_EQ (gOemHookMode != 0, C.HookMode) << C.Name;
    for (uint8_t V : Sent) {
      // The expected return value comes from the same list that is compared with the producer's
      // record below, so a value that is dropped must also be reported as EFI_UNSUPPORTED.
      bool Passes = std::find (C.Passed.begin (), C.Passed.end (), V) != C.Passed.end ();
      EXPECT_EQ (ReportOemProgress (V), Passes ? EFI_SUCCESS : EFI_UNSUPPORTED) << C.Name << " " << int (V);
    }
    EXPECT_EQ (Hooks.progress_reports, C.Passed) << C.Name;
  }
}

// EFI_DEVICE_ERROR is an answer the report functions do not produce themselves, so seeing it
// proves that it came from the hook.
TEST_F (OemHooksTest, AHookAnswerIsHandedBack)
{
  OemFlashHooksConfig Config;
  Config.answer = EFI_DEVICE_ERROR;
  OemFlashHooks Hooks (Config);
  ASSERT_EQ (Hooks.Install (gBS), EFI_SUCCESS);
  FindOemStatusHook ();
  FindOemProgressHook ();
  EXPECT_EQ (ReportOemStatus (2, 50), EFI_DEVICE_ERROR);
  EXPECT_EQ (ReportOemProgress (50), EFI_DEVICE_ERROR);
}

// The codes each step of the engine hands the hooks, in hook mode and out
// of it: start, a failure before the flash, a flash failure, progress.
TEST_F (OemHooksTest, HooksSeeTheCodesOfEachStep)
{
  struct Step {
    const char *Name;
    uint32_t Status;   // code passed to the status hook
    // Zero means that the step makes no progress report at all, not that it reports 0 per cent.
    uint8_t Progress;  // value passed to the progress hook
  };
  // What the secure run and the initialisation report (the calls their
  // layers make).
  const Step Steps[] = {
    { "secure update started", OEM_STATUS_SECURE_UPDATE_START, 0 },
    { "secure update failed before its flash", OEM_STATUS_SECURE_FAILED_BEFORE_FLASH, OEM_PROGRESS_SECURE_FAILED_BEFORE_FLASH },
    { "flash of the secure update failed", OEM_STATUS_SECURE_FLASH_FAILED, OEM_PROGRESS_SECURE_FLASH_FAILED },
  };
  for (bool HookMode : { false, true }) {
    ResetOemHookState ();
    OemFlashHooksConfig Config;
    if (!HookMode) {
      // Flips the lowest bit of the last identity byte, which turns the hook identity into a
      // foreign one and keeps the engine out of hook mode while the hook stays installed.
      Config.identity.Data4[7] ^= 1;
    }
    OemFlashHooks Hooks (Config);
    ASSERT_EQ (Hooks.Install (gBS), EFI_SUCCESS);
    FindOemStatusHook ();
    FindOemProgressHook ();
    ASSERT_EQ (gOemHookMode != 0, HookMode);
    for (const Step &S : Steps) {
      // Cleared for each step, so the comparison sees the reports of this step alone.
      Hooks.status_reports.clear ();
      Hooks.progress_reports.clear ();
      ReportOemStatus (S.Status, 0);
      if (S.Progress != 0) {
        ReportOemProgress (S.Progress);
      }
      // Expected in both modes: the status hook has no limit on its codes, so 81h and 82h arrive
      // even when the progress hook is denied its value.
      EXPECT_EQ (Hooks.status_reports, (std::vector<std::pair<uint32_t, uint8_t>> { { S.Status, 0 } })) << S.Name;
      // Failure codes above 100 reach the progress hook in hook mode only.
      std::vector<uint8_t> Want;
      // For the second step, 81h is expected in hook mode and an empty list outside it.
      if ((S.Progress != 0) && HookMode) {
        Want.push_back (S.Progress);
      }
      EXPECT_EQ (Hooks.progress_reports, Want) << S.Name << (HookMode ? " (hook mode)" : "");
    }
  }
}

// Initialize has to look up both hooks before it can fail, or the failure would reach neither of
// them.
TEST_F (OemHooksTest, InitialisationAnnouncesTheStartAndItsFailure)
{
  OemFlashHooks Hooks;
  ASSERT_EQ (Hooks.Install (gBS), EFI_SUCCESS);
  // No loaded image on the handle: the package blocks cannot be read.
  EXPECT_EQ (Initialize (&World.SystemTable, World.NewHandle ()), EFI_UNSUPPORTED);
  // Hook mode is what lets the 81h in the next check through, as it is above 100.
  EXPECT_TRUE (gOemHookMode);
  // One list holds the reports to both hooks in order: status code 0, then status code 80h shifted
  // left by eight bits, each with value 0, and last the progress value 81h, marked by 0x1000000.
  EXPECT_EQ (Hooks.order, (std::vector<uint32_t> { 0x0000, 0x8000, 0x1000000u | 0x81 }));
}

TEST_F (OemHooksTest, FlashProgressReachesBothHooksAtNewMultiplesOfFive)
{
  OemFlashHooks Hooks;
  ASSERT_EQ (Hooks.Install (gBS), EFI_SUCCESS);
  FindOemStatusHook ();
  FindOemProgressHook ();
  SetRomBaseAddress (0xFF000000);
  // With this size one per cent is exactly 0x10000 bytes, so the percentages below need no
  // rounding of their own.
  SetProgressRomSize (100 * 0x10000);
  // 3 is below the first step and the second 5 is a repeat. 12 is reported as 10, after which 10
  // and 8 bring nothing new. 15 is reported, and the jump to 100 gives one report, not one for
  // each multiple between.
  for (uint32_t Percent : { 3u, 5u, 5u, 12u, 10u, 8u, 15u, 100u }) {
    // The block is placed so that its end, not its start, lies at the wanted percentage: for 5 it
    // runs from 0xFF04F000 to 0xFF050000.
    ShowFlashProgress (0xFF000000 + Percent * 0x10000 - 0x1000, 0x1000);
  }
  EXPECT_EQ (Hooks.progress_reports, (std::vector<uint8_t> { 5, 10, 15, 100 }));
  EXPECT_EQ (Hooks.status_reports, (std::vector<std::pair<uint32_t, uint8_t>> { { 2, 5 }, { 2, 10 }, { 2, 15 }, { 2, 100 } }));
}

// ---------------------------------------------------------------------------
// OemCompleteAction
// ---------------------------------------------------------------------------

struct VariableRecord {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<uint8_t> Data;
};

// File-level state, because SetVariable is a plain function pointer and cannot carry a capture.
std::vector<VariableRecord> gVariables;
EFI_STATUS gSetVariableAnswer = EFI_SUCCESS;

EFI_STATUS EFIAPI RecordSetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN Size, VOID *Data)
{
  auto *P = static_cast<uint8_t *> (Data);
  // The bytes are copied at once: Data points to a local record of
  // WriteOemCompleteActionToVariable that is gone after the call.
  gVariables.push_back ({ reinterpret_cast<const char16_t *> (Name), *Guid, Attributes, std::vector<uint8_t> (P, P + Size) });
  // The call is recorded before this answer, so a refused write still leaves its bytes to compare.
  return gSetVariableAnswer;
}

TEST_F (OemHooksTest, CompletionVariableFollowsItsSettings)
{
  World.RuntimeServices.SetVariable = RecordSetVariable;
  // Switched on before the rows run, as the exit traces are looked for on the screen.
  g_sFunctionalSwitch.DebugMode      = 1;
  struct Case {
    const char *Name;
    std::string Ini;
    EFI_STATUS Answer;
    EFI_STATUS Result;
    std::vector<uint8_t> Bytes;   // empty: nothing written
    const char *Exit;
  };
  // Only Enable=1 counts as on. The values are read as hexadecimal with or without a prefix, so 10
  // and 0x10 both give 0x10, and A1B2C3D4 is stored low byte first as D4 C3 B2 A1.
  const Case Cases[] = {
    { "section absent", "[UI]\nSilent=0\n", EFI_SUCCESS, EFI_UNSUPPORTED, {}, nullptr },
    { "disabled", "[OemCompleteAction]\nEnable=0\nAction0=0x10\n", EFI_SUCCESS, EFI_UNSUPPORTED, {}, nullptr },
    { "Enable=2 is not on", "[OemCompleteAction]\nEnable=2\nAction0=0x10\n", EFI_SUCCESS, EFI_UNSUPPORTED, {}, nullptr },
    { "both values", "[OemCompleteAction]\nEnable=1\nAction0=0x10\nAction1=A1B2C3D4\n", EFI_SUCCESS, EFI_SUCCESS,
      { 0x10, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1 }, "WriteOemCompleteActionToVariable" },
    { "Action1 absent", "[OemCompleteAction]\nEnable=1\nAction0=10\n", EFI_SUCCESS, EFI_SUCCESS,
      { 0x10, 0, 0, 0, 0, 0, 0, 0 }, "WriteOemCompleteActionToVariable" },
    { "write refused", "[OemCompleteAction]\nEnable=1\nAction0=7\n", EFI_WRITE_PROTECTED, EFI_WRITE_PROTECTED,
      { 7, 0, 0, 0, 0, 0, 0, 0 }, "WriteOemCompleteActionToVariable (Write variable failed)" },
  };
  const EFI_GUID Want = OEM_COMPLETE_ACTION_VARIABLE_GUID;
  for (const Case &C : Cases) {
    gVariables.clear ();
    gSetVariableAnswer = C.Answer;
    World.ClearScreen ();
    // [OemCompleteAction] keeps its values across loads: start from zero.
    gPlatformIniSettings.OemCompleteActionEnable = FALSE;
    gPlatformIniSettings.OemCompleteAction0      = 0;
    gPlatformIniSettings.OemCompleteAction1      = 0;
    std::string Text = C.Ini;
    UINTN Length     = Text.size ();
    CheckLoadOption (Text.data (), &Length);
    EXPECT_EQ (WriteOemCompleteActionToVariable (), C.Result) << C.Name;
    if (C.Bytes.empty ()) {
      EXPECT_TRUE (gVariables.empty ()) << C.Name;
      // A disabled section returns before the exit trace, so its absence shows that the early
      // return was taken.
      EXPECT_EQ (Screen ().find ("<=== WriteOemCompleteActionToVariable"), std::string::npos) << C.Name;
      continue;
    }
    ASSERT_EQ (gVariables.size (), 1u) << C.Name;
    EXPECT_EQ (gVariables[0].Name, u"OemCompleteAction");
    EXPECT_EQ (std::memcmp (&gVariables[0].Guid, &Want, sizeof (Want)), 0);
    EXPECT_EQ (gVariables[0].Attributes, 7u);
    EXPECT_EQ (gVariables[0].Data, C.Bytes) << C.Name;
    EXPECT_NE (Screen ().find (std::string ("<=== ") + C.Exit + "\r\n"), std::string::npos) << C.Name << Screen ();
  }
  // Restores the default answer, which would otherwise stay at that of the last row.
  gSetVariableAnswer = EFI_SUCCESS;
}

}  // namespace
