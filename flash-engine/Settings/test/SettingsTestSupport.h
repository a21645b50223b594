// Test support for the settings sources: captures of the trace, log and
// console layer, a scripted BIOS condition-data answer and small helpers.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Uefi.h>
#include <FunctionalSwitch.h>
#include "../PlatformIni.h"
#include "../CommandLine.h"
#include "../CommandFilter.h"
#include "../VersionCompare.h"
#include "../SettingsExternal.h"

namespace settings_test {

struct Capture {
  std::vector<std::string> Traces;        // "> Name" and "< Name"
  std::vector<std::string> LevelLines;    // "<level>:<text>"
  std::string Console;                    // ConsolePrint output
  std::string Messages;                   // PrintMessage output
  unsigned KeyWaits = 0;
  bool HookMode = false;
  UINTN LogLevel = 0;
  std::u16string LogFileName;
  bool LogOpened = false;
  // Condition-data call: whether it succeeds and the verdict it gives.
  bool CondDataSucceeds = true;
  UINT8 CondDataVerdict = 0;
  unsigned CondDataCalls = 0;
  std::string CondDataText;
};

Capture &Captured ();
void ResetCapture ();

// The level-4 log lines joined in order.
std::string LevelText (UINTN Level);

std::string Narrow (const CHAR16 *Text);
std::u16string Wide (const std::string &Text);

// Loads Text the way the engine loads a settings file (full load).
void LoadIniText (const std::string &Text);
// Keys-only load.
void CheckLoadIniText (const std::string &Text);
// Runs the normaliser on a copy of Text and returns the normalised text.
std::string Normalize (const std::string &Text);

// Fresh engine state: defaults of the switch, the ini record, the options,
// no kept text, empty captures.
class SettingsTest : public ::testing::Test {
protected:
  void SetUp () override;
  void TearDown () override;
};

}  // namespace settings_test
