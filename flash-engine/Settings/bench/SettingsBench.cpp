// Cost of a full settings load (normalise, every key of the table, merge,
// dump) on a settings file of typical size, and of parsing a command line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "FlashEngine.h"
#include <FunctionalSwitch.h>
#include "../PlatformIni.h"
#include "../CommandLine.h"

namespace {

std::string TypicalSettings ()
{
  std::string Text =
    "; settings of a production line\r\n"
    "[CommonFlash]\r\nSwitchString=-all -n\r\nErrorMsg00=\"Not allowed\"\r\n"
    "[AC_Adapter]\r\nFlag=1\r\nBatteryCheck=1\r\nBatteryBound=30\r\n"
    "[Platform_Check]\r\nFlag=2\r\nPlatformName1=QX-3100\r\nPlatformName2=QX-3200\r\n"
    "[Bios_Version_Check]\r\nFlag=1\r\n"
    "[ForceFlash]\r\nALL=0\r\nBB_PEI=1\r\nType#20=1\r\n"
    "[Region]\r\nBIOS=1\r\nME=1\r\n"
    "[Log_file]\r\nFlag=0\r\nFileName=Run.log\r\nLevel=2\r\n"
    "[Others]\r\nSMIErrorRetry=5\r\nVerifyErrorRetry=3\r\n"
    "[MessageStringTable]\r\n";
  // The key number is printed in hex and the message number in decimal, so the sixteenth line is
  // messagestring10 with "Message number 16".
  for (int i = 1; i <= 16; i++) {
    char Line[96];
    std::snprintf (Line, sizeof (Line), "messagestring%x=\"Message number %d of the table\"\r\n", i, i);
    Text += Line;
  }
  // Whole lines are added until the text has at least 3000 bytes, so the final size may go a
  // little past that.
  while (Text.size () < 3000) {
    Text += "; padding comment line of the kind settings files carry\r\n";
  }
  return Text;
}

void BM_LoadSettingsFile (benchmark::State &State)
{
  engine_test::EngineFixture World;
  FlashEngineResetModuleState ();
  InitialFunctionalSwitch (TRUE);
  const std::string Text = TypicalSettings ();
  // The extra byte is zero from the start and the copy in the loop does not write it.
  std::vector<CHAR8> Buffer (Text.size () + 1);
  for (auto _ : State) {
    // LoadOption gets a writable buffer and a pointer to the length, so both are set afresh in
    // every round. The copy is therefore part of the measured time.
    std::copy (Text.begin (), Text.end (), Buffer.begin ());
    UINTN Length = Text.size ();
    // Defaults are restored before each load, so no round starts from the settings merged by the
    // one before.
    SetIniDefaults ();
    LoadOption (Buffer.data (), &Length);
    benchmark::DoNotOptimize (gPlatformIniSettings.PlatformCheckFlag);
  }
  FreeKeptIniText ();
  State.SetBytesProcessed (static_cast<int64_t> (State.iterations ()) * static_cast<int64_t> (Text.size ()));
}
BENCHMARK (BM_LoadSettingsFile);

void BM_ParseCommandLine (benchmark::State &State)
{
  engine_test::EngineFixture World;
  std::vector<std::u16string> Args = {u"FlashTool.efi", u"bios.bin", u"-all", u"-n", u"-rt:5,64", u"-vrt:3", u"-fcr:7",
                                      u"-ft:20", u"-r17", u"-pass:secret", u"-e:1000,2000,FFF00000", u"-u"};
  std::vector<CHAR16 *> Argv;
  // Argv points into the strings held by Args, so Args must not be changed or destroyed while Argv
  // is in use.
  for (auto &A : Args) {
    Argv.push_back (A.data ());
  }
  CHAR16 FileName[COMMAND_LINE_FILE_NAME_CHARS];
  CHAR16 CommandLine[COMMAND_LINE_TEXT_CHARS];
  CHAR16 BadToken[COMMAND_LINE_BAD_TOKEN_CHARS];
  COMMAND_LINE_OPTIONS Options;
  for (auto _ : State) {
    // One Options object serves every round; resetting it keeps the values of one parse out of the
    // next.
    ResetCommandLineOptions (&Options);
    BOOLEAN Ok = ParseArgumentsInto (Argv.size (), Argv.data (), FALSE, nullptr, FileName, CommandLine, BadToken, &Options);
    benchmark::DoNotOptimize (Ok);
  }
}
BENCHMARK (BM_ParseCommandLine);

}  // namespace

BENCHMARK_MAIN ();
