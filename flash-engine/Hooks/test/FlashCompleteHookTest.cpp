// The flash-complete call as the hooks see it: the completion variable is
// written when the BIOS area was written, and a status hook takes the final
// action away from the BIOS.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "OemFlashHooksStandIn.h"
#include "Zapci2TestSupport.h"

#include "OemFlashHooks.h"
#include "PlatformIni.h"

namespace zapci_test {
namespace {

// Runs SMI_FlashComplete once for each table row and checks two results: the bytes handed to
// SetVariable and the CL value of call 16h. KeepVariable stands in for the runtime service and
// collects the completion variable in gWritten. Every row clears that list, resets the hook state
// and switches, and only then applies its own settings.
std::vector<std::vector<uint8_t>> gWritten;

EFI_STATUS EFIAPI KeepVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32, UINTN Size, VOID *Data)
{
  const EFI_GUID Want = OEM_COMPLETE_ACTION_VARIABLE_GUID;
  // Name and GUID must both match. Other variables are accepted without being recorded, so an
  // empty gWritten speaks only about the completion variable.
  if ((std::u16string (reinterpret_cast<const char16_t *> (Name)) == u"OemCompleteAction") &&
      (std::memcmp (Guid, &Want, sizeof (Want)) == 0)) {
    auto *P = static_cast<uint8_t *> (Data);
    gWritten.emplace_back (P, P + Size);
  }
  return EFI_SUCCESS;
}

TEST_F (Zapci2Test, FlashCompleteWritesTheCompletionVariableOnlyAfterABiosWrite)
{
  struct Case {
    const char *Name;
    std::function<void ()> Set;
    bool Written;        // the run wrote blocks
    bool StatusHook;
    bool Variable;       // OemCompleteAction written
    uint8_t Action;      // CL of 16h
  };
  const Case Cases[] = {
    { "BIOS written", [] { g_sFunctionalSwitch.Bios = 1; }, true, false, true, 2 },
    { "whole ROM written", [] { g_sFunctionalSwitch.FlashAll = 1; }, true, false, true, 2 },
    { "nothing written", [] { g_sFunctionalSwitch.Bios = 1; }, false, false, false, 2 },
    { "secure data kept", [] { g_sFunctionalSwitch.Bios = 1; g_sFunctionalSwitch.SecureDataByType = 1; }, true, false, false, 2 },
    { "settings off", [] { g_sFunctionalSwitch.Bios = 1; gPlatformIniSettings.OemCompleteActionEnable = FALSE; }, true, false, false, 2 },
    { "status hook present", [] { g_sFunctionalSwitch.Bios = 1; }, true, true, true, 0 },
  };
  World.RuntimeServices.SetVariable = KeepVariable;
  for (const Case &C : Cases) {
    gWritten.clear ();
    ResetOemHookState ();
    InitialFunctionalSwitch (TRUE);
    g_sFunctionalSwitch.Reboot                   = 1;
    g_sFunctionalSwitch.SMIErrorRetryCount       = 1;
    gPlatformIniSettings.OemCompleteActionEnable = TRUE;
    gPlatformIniSettings.OemCompleteAction0      = 0x10;
    gPlatformIniSettings.OemCompleteAction1      = 0x0201;
    // Applied after the common defaults, so that the "settings off" row can turn
    // OemCompleteActionEnable back off.
    C.Set ();
    standin::OemFlashHooksConfig Config;
    Config.status_hook   = C.StatusHook;
    Config.progress_hook = false;
    standin::OemFlashHooks Hooks (Config);
    ASSERT_EQ (Hooks.Install (gBS), EFI_SUCCESS);
    // The lookup has to follow Install; before it, the engine would see no status hook and the
    // last row would not get action 0.
    FindOemStatusHook ();
    WriteStarted = C.Written;
    Bios.Log.clear ();
    Bios.Status (0x16, 0);
    Bios.Status (0x1F, 0);
    EXPECT_TRUE (SMI_FlashComplete (FALSE)) << C.Name;
    if (C.Variable) {
      // Two little-endian 32-bit values: 0x10 becomes 10 00 00 00 and 0x0201 becomes 01 02 00 00.
      EXPECT_EQ (gWritten, (std::vector<std::vector<uint8_t>> { { 0x10, 0, 0, 0, 0x01, 0x02, 0, 0 } })) << C.Name;
    } else {
      EXPECT_TRUE (gWritten.empty ()) << C.Name;
    }
    // Asserted rather than expected, because the next check reads element 0 of the same calls.
    ASSERT_EQ (Bios.CountOf (0x16), 1u) << C.Name;
    EXPECT_EQ (Cl (Bios.CallsOf (0x16)[0].In), C.Action) << C.Name;
  }
  // The settings are global and outlive this test.
  gPlatformIniSettings.OemCompleteActionEnable = FALSE;
}

}  // namespace
}  // namespace zapci_test
