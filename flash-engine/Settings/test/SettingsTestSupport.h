// Test support for the settings sources. The tests link the whole engine
// and run in the engine's test world (console, keyboard, files and log over
// a host folder); the BIOS's condition-data answer is scripted here.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Uefi.h>
#include "EngineFixture.h"
#include "FlashEngine.h"
#include "EngineLog.h"
#include <FunctionalSwitch.h>
#include "../PlatformIni.h"
#include "../CommandLine.h"
#include "../CommandFilter.h"
#include "../VersionCompare.h"
#include "../SettingsExternal.h"

namespace settings_test {

// The scripted condition-data call of the BIOS.
struct CondDataScript {
  bool Succeeds = true;
  UINT8 Verdict = 0;
  unsigned Calls = 0;
  std::string Text;
};

CondDataScript &CondData ();

std::string Narrow (const CHAR16 *Text);
std::u16string Wide (const std::string &Text);

// Loads Text the way the engine loads a settings file (full load).
void LoadIniText (const std::string &Text);
// Keys-only load.
void CheckLoadIniText (const std::string &Text);
// Runs the normaliser on a copy of Text and returns the normalised text.
std::string Normalize (const std::string &Text);

// The [Log_file] lines that send the level-4 dump to the log file read by
// LogText ().
extern const char kLogSection[];

// Fresh engine state: defaults of the switch, the ini record, the options,
// no kept text; a tool folder as current directory.
class SettingsTest : public ::testing::Test {
protected:
  void SetUp () override;
  void TearDown () override;

  std::string ConsoleText () const { return World.ScreenUtf8 (); }
  UINTN KeyReads () const { return World.ReadKeyCalls; }
  // The log written after a load with kLogSection (or after StartLog).
  std::string LogText () const;
  // Opens a log of the given level for functions that do not load settings.
  void StartLog (UINTN Level);

  engine_test::EngineFixture World;
};

}  // namespace settings_test
