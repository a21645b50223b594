// The ME update through the shell: the script the engine writes, the run
// through the front end's script callback and the utility's error log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PackageTestWorld.h"

#include "FlashEngine.h"
#include "EngineLog.h"
#include "PlatformIni.h"
#include "FrontEndPackage.h"

using namespace package_test;
using enginepack::Bytes;
using enginepack::FrontEndPackage;

namespace {

// Tests ProcUpdOemME_extern against a simulated shell world. Each test sets up settings and files
// and runs the update; where the script is expected to run, a hook plays the utility's part and
// records what it saw. The checks then compare the result, the scripts that ran, the files left
// over and the screen text. Host files under "tools/" stand for the shell's current directory.
const char *kUtility = "tools/FwUpdLcl.efi";

// The utility as the script would run it: it sees the script and the files
// of the current directory, and writes its error log.
struct UtilityRun {
  // Has to be captured while the script runs, because the engine deletes the file afterwards and
  // the tests check that too.
  std::string Script;            // TempFile.nsh when the script ran
  bool SawUtility = false;
  bool SawMeFile = false;
  std::string ErrorLog;          // what it writes ("" = nothing; null = no file)
  // Decides whether the hook writes a log file at all. With TRUE and an empty ErrorLog it creates
  // an empty file, which is a different case from no file.
  bool WritesLog = true;
};

void Install (PackageWorld &W, UtilityRun &Run, const std::string &MeFile = "me.bin")
{
  // W and Run are captured by reference and must outlive the run, while MeFile is copied. The hook
  // ignores the script name it is given; the tests check that through W.Scripts.
  W.OnScript = [&W, &Run, MeFile] (const std::u16string &) {
    Run.Script     = W.Read ("tools/TempFile.nsh");
    Run.SawUtility = W.World.HostFileExists (kUtility);
    Run.SawMeFile  = W.World.HostFileExists ("tools/" + MeFile);
    if (Run.WritesLog) {
      W.World.WriteHostFile ("tools/error.log", Run.ErrorLog);
    }
  };
}

TEST (ExternalMe, NothingConfiguredTouchesNothing)
{
  PackageWorld W;
  // A command without an ME file name counts as nothing to do: the call succeeds, and even the old
  // error log stays where it is.
  LoadSettings ("[UpdateOEMME]\r\nCommand=-allowsv\r\n");
  W.World.WriteHostFile ("tools/error.log", "old log");
  auto Before = W.Files ();
  EXPECT_TRUE (ProcUpdOemME_extern ());
  EXPECT_EQ (W.Files (), Before);
  EXPECT_TRUE (W.Scripts.empty ());
  EXPECT_EQ (W.Screen (), "");
}

TEST (ExternalMe, ScriptRunsTheUtilityAndItsLogIsShown)
{
  struct Case {
    const char *Name;
    std::string Ini;
    std::string Script;
    std::string Log;            // written by the utility; "" = empty log
    bool Box;
  } Cases[] = {
    { "file and command", "[UpdateOEMME]\r\nMEFileName=me.bin\r\nCommand=-allowsv -generic\r\n",
      "FwUpdLcl.efi -f me.bin -allowsv -generic ", "Error 8710: image mismatch\r\n", true },
    { "file only", "[UpdateOEMME]\r\nMEFileName=ME_11.bin\r\n", "FwUpdLcl.efi -f ME_11.bin  ", "done.\n", true },
    { "empty log", "[UpdateOEMME]\r\nMEFileName=me.bin\r\n", "FwUpdLcl.efi -f me.bin  ", "", false },
  };
  for (const auto &C : Cases) {
    PackageWorld W;
    LoadSettings (C.Ini);
    W.World.WriteHostFile (kUtility, "utility");
    // An old log is planted so that text from an earlier run would show up on the screen if it
    // were not removed first.
    W.World.WriteHostFile ("tools/error.log", "OLD LOG FROM AN EARLIER RUN\n");
    UtilityRun Run;
    Run.ErrorLog = C.Log;
    Install (W, Run);
    EXPECT_TRUE (ProcUpdOemME_extern ()) << C.Name;
    // Exactly one script, passed by its bare name, since it lies in the current directory.
    EXPECT_EQ (W.Scripts, (std::vector<std::u16string> { u"TempFile.nsh" })) << C.Name;
    EXPECT_EQ (Run.Script, C.Script) << C.Name;
    EXPECT_FALSE (W.World.HostFileExists ("tools/TempFile.nsh")) << C.Name;
    EXPECT_TRUE (W.World.HostFileExists (kUtility)) << C.Name;   // not packaged: the user's own file stays
    const std::string Screen = W.Screen ();
    EXPECT_EQ (Screen.find ("OLD LOG"), std::string::npos) << C.Name;
    // The box depends on the log having content, not on what the content says: "done." brings up
    // the warning as well, and an empty log does not.
    EXPECT_EQ (Screen.find (" ===== Warning (FwUpdLcl.efi) ========") != std::string::npos, C.Box) << C.Name << Screen;
    if (C.Box) {
      // The log's last byte makes room for the terminator.
      std::string Shown = C.Log.substr (0, C.Log.size () - 1);
      // One byte is dropped, not a whole line end: "done.\n" is shown as "done.", while a log
      // ending in "\r\n" keeps its "\r" in front of the box's own line end.
      EXPECT_NE (Screen.find ("========\r\n  " + Shown + "\r\n ==========================="), std::string::npos) << C.Name << Screen;
    }
  }
}

TEST (ExternalMe, UtilityThatWritesNoLogShowsNoBox)
{
  PackageWorld W;
  LoadSettings ("[UpdateOEMME]\r\nMEFileName=me.bin\r\n");
  W.World.WriteHostFile (kUtility, "utility");
  W.World.WriteHostFile ("tools/error.log", "OLD LOG\n");
  UtilityRun Run;
  // The run leaves no log, so the only one that could be shown is the old one planted above.
  Run.WritesLog = false;
  Install (W, Run);
  EXPECT_TRUE (ProcUpdOemME_extern ());
  EXPECT_FALSE (W.World.HostFileExists ("tools/error.log"));     // the old one was deleted before the run
  EXPECT_EQ (W.Screen ().find ("Warning"), std::string::npos) << W.Screen ();
}

TEST (ExternalMe, MissingUtilityStopsBeforeTheScript)
{
  PackageWorld W;
  LoadSettings ("[UpdateOEMME]\r\nMEFileName=me.bin\r\n");
  // The utility is the one thing left out here, so a run without it must fail before a script file
  // is written or started.
  EXPECT_FALSE (ProcUpdOemME_extern ());
  EXPECT_TRUE (W.Scripts.empty ());
  EXPECT_FALSE (W.World.HostFileExists ("tools/TempFile.nsh"));
  EXPECT_NE (W.Screen ().find ("Warning! - utility FwUpdLcl.efi not found."), std::string::npos) << W.Screen ();
}

TEST (ExternalMe, HostileSettingsWriteNoScript)
{
  struct Case {
    const char *Name;
    std::string MeFile;
    std::string Command;
  } Cases[] = {
    { "file with command separator", "me.bin & del *", "" },
    { "file with redirection", "me.bin>out", "" },
    { "file climbs up", "..\\me.bin", "" },
    { "file with a path", "fs1:\\me.bin", "" },
    { "file name of two words", "me.bin -allowsv", "" },
    { "command with a pipe", "me.bin", "-allowsv | reset" },
    { "command with a separator", "me.bin", "-allowsv; reset" },
    { "command with an ampersand", "me.bin", "-allowsv && reset" },
    { "command with a variable", "me.bin", "-f %1" },
    { "command with quotes", "me.bin", "\"-a\" 'b'" },
    { "command with a caret", "me.bin", "^reset" },
    { "command with a back-quote", "me.bin", "`reset`" },
    { "command with input redirection", "me.bin", "< keys.txt" },
    { "command too long", "me.bin", std::string (240, 'a') },
  };
  // The utility is present in each case, so its absence cannot be the cause of the refusal.
  for (const auto &C : Cases) {
    PackageWorld W;
    W.World.WriteHostFile (kUtility, "utility");
    W.World.WriteHostFile ("tools/error.log", "OLD\n");
    LoadSettings ("[UI]\r\n");
    // The fields are filled directly after loading harmless settings, so the values reach the
    // update without passing through the settings parser.
    std::snprintf (gPlatformIniSettings.MeFileName, sizeof (gPlatformIniSettings.MeFileName), "%s", C.MeFile.c_str ());
    std::snprintf (gPlatformIniSettings.MeCommand, sizeof (gPlatformIniSettings.MeCommand), "%s", C.Command.c_str ());
    auto Before = W.Files ();
    EXPECT_FALSE (ProcUpdOemME_extern ()) << C.Name;
    EXPECT_TRUE (W.Scripts.empty ()) << C.Name;
    // The planted log is part of the comparison, so the settings must be refused before the old
    // log is deleted and before a script is written.
    EXPECT_EQ (W.Files (), Before) << C.Name;
    EXPECT_NE (W.Screen ().find ("Error: [UpdateOEMME]"), std::string::npos) << C.Name << W.Screen ();
  }
}

TEST (ExternalMe, LineEndsInTheCommandAreRefused)
{
  // A settings line cannot carry a line end; the field can (a secure
  // image's settings or a variable fill it byte by byte).
  for (const char *Command : { "-a\r\nreset", "-a\nreset", "-a\treset" }) {
    PackageWorld W;
    W.World.WriteHostFile (kUtility, "utility");
    LoadSettings ("[UpdateOEMME]\r\nMEFileName=me.bin\r\n");
    std::snprintf (gPlatformIniSettings.MeCommand, sizeof (gPlatformIniSettings.MeCommand), "%s", Command);
    EXPECT_FALSE (ProcUpdOemME_extern ());
    EXPECT_TRUE (W.Scripts.empty ());
    EXPECT_FALSE (W.World.HostFileExists ("tools/TempFile.nsh"));
  }
}

TEST (ExternalMe, PackagedRunTakesTheFilesFromThePackageForTheRun)
{
  PackageWorld W;
  FrontEndPackage P;
  P.rom       = Bytes (64, 1);
  // Both files the update needs exist only as resources in the package, so the run has to extract
  // them before the script can use them.
  P.ini       = Text ("[UpdateOEMME]\r\nMEFileName=me.bin\r\nCommand=-allowsv\r\n");
  P.resources = { { "FwUpdLcl.efi", Text ("utility code") }, { "me.bin", Bytes (300, 0x5A) } };
  W.WriteFrontEnd (enginepack::BuildFrontEndPackage (P));
  W.SetArguments ({ u"Flash.efi" });
  SetApplication (reinterpret_cast<const CHAR16 *> (u"Flash.efi"));
  // SetPackageStatus needs the name recorded by SetApplication and has to come before
  // GetPackageIniText, which returns the text decoded by it.
  ASSERT_TRUE (SetPackageStatus ());
  UINTN Size = 0;
  CHAR8 *Ini = GetPackageIniText (&Size);
  SetIniDefaults ();
  LoadOption (Ini, &Size);
  // Taken after the package is written and loaded, so the front end's own file belongs to both
  // sides of the comparison below.
  auto Before = W.Files ();

  UtilityRun Run;
  Run.ErrorLog = "ME updated\n";
  Install (W, Run);
  EXPECT_TRUE (ProcUpdOemME_extern ());
  EXPECT_EQ (Run.Script, "FwUpdLcl.efi -f me.bin -allowsv ");
  // Seen from inside the script run, which proves that the resources were in place at that moment
  // although they are gone at the end.
  EXPECT_TRUE (Run.SawUtility);
  EXPECT_TRUE (Run.SawMeFile);
  // Utility, ME file and script are gone again; the utility's log stays.
  auto After = Before;
  After.insert ("tools/error.log");
  EXPECT_EQ (W.Files (), After);
  EXPECT_NE (W.Screen ().find ("ME updated"), std::string::npos);
}

TEST (ExternalMe, PackageWithoutItsFilesStops)
{
  struct Case {
    const char *Name;
    std::vector<std::string> Resources;
    const char *Message;
  } Cases[] = {
    { "no utility", { "me.bin" }, "Warning! - utility (FwUpdLcl.efi) not found in current package." },
    { "no ME file", { "FwUpdLcl.efi" }, "Warning! - ME File (me.bin) not found in current package." },
    { "prefix is not the utility", { "FwUpd", "me.bin" }, "Warning! - utility (FwUpdLcl.efi) not found in current package." },
  };
  // In the last case the package holds "FwUpd", a mere prefix of the wanted name, which the
  // whole-name comparison in GetResourceFile must not accept.
  for (const auto &C : Cases) {
    PackageWorld W;
    FrontEndPackage P;
    P.rom = Bytes (64, 1);
    for (const auto &Name : C.Resources) {
      P.resources.push_back ({ Name, Text ("data of " + Name) });
    }
    W.WriteFrontEnd (enginepack::BuildFrontEndPackage (P));
    W.SetArguments ({ u"Flash.efi" });
    SetApplication (reinterpret_cast<const CHAR16 *> (u"Flash.efi"));
    // The package itself is sound, so the failure below comes from the missing resource and not
    // from loading.
    ASSERT_TRUE (SetPackageStatus ()) << C.Name;
    // The package carries no settings text of its own here, so the ME file name is supplied
    // separately.
    LoadSettings ("[UpdateOEMME]\r\nMEFileName=me.bin\r\n");
    auto Before = W.Files ();
    EXPECT_FALSE (ProcUpdOemME_extern ()) << C.Name;
    EXPECT_TRUE (W.Scripts.empty ()) << C.Name;
    EXPECT_EQ (W.Files (), Before) << C.Name;          // nothing extracted is left behind
    EXPECT_NE (W.Screen ().find (C.Message), std::string::npos) << C.Name << W.Screen ();
  }
}

}  // namespace
