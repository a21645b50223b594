// The delivered engine on the booted board, driven by the shell front end:
// the ME update through the front end's script runner before the flash, and
// a packaged front end whose own file carries the image, the settings and
// the ME utility.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "scenario/BoardFlash.h"

namespace {

using scenario::BoardFlashOptions;
using scenario::BoardFlashResult;

std::vector<uint8_t> Data (const std::string &Text)
{
  return std::vector<uint8_t> (Text.begin (), Text.end ());
}

// The files on the shell's volume after a run, by name ('/'-separated, sorted).
std::vector<std::string> ShellFileNames (const BoardFlashResult &R)
{
  std::vector<std::string> Names;
  for (const auto &[Name, Bytes] : R.shell_files) {
    Names.push_back (Name);
  }
  return Names;
}

std::string ReadText (const std::filesystem::path &Path)
{
  std::ifstream In (Path, std::ios::binary);
  return std::string (std::istreambuf_iterator<char> (In), std::istreambuf_iterator<char> ());
}

// What the ME utility does when the shell runs the script: it is named by
// the script, finds its ME file beside it and writes its error log.
struct UtilityPlay {
  std::string Script;
  bool SawUtility = false;
  bool SawMeFile = false;
  void Install (BoardFlashOptions &Options)
  {
    Options.on_script = [this] (const std::u16string &, const std::filesystem::path &Folder) {
      Script     = ReadText (Folder / "TempFile.nsh");
      SawUtility = std::filesystem::exists (Folder / "FwUpdLcl.efi");
      SawMeFile  = std::filesystem::exists (Folder / "me.bin");
      std::ofstream (Folder / "error.log", std::ios::binary) << "FWUPD: ME region updated, reset needed\n";
    };
  }
};

const char *kMeIni = "[UpdateOEMME]\r\nMEFileName=me.bin\r\nCommand=-allowsv\r\n";

TEST (PackageBoard, MeUtilityRunsThroughTheShellBeforeTheFlash)
{
  for (int Variant : { 1, 2 }) {
    BoardFlashOptions Options;
    Options.variant     = Variant;
    Options.new_image   = scenario::BuildVersionedImage (Variant, "1.01.0");
    Options.shell_files = { { "platform.ini", Data (kMeIni) }, { "FwUpdLcl.efi", Data ("utility") },
                            { "me.bin", std::vector<uint8_t> (256, 0x4D) }, { "error.log", Data ("STALE LOG\n") } };
    std::string Console;
    Options.console = [&] (const std::string &Text) { Console += Text; };
    UtilityPlay Play;
    Play.Install (Options);

    const BoardFlashResult R = scenario::RunBoardFlash (Options);
    EXPECT_EQ (R.scripts, (std::vector<std::u16string> { u"TempFile.nsh" })) << Variant << R.error;
    EXPECT_EQ (Play.Script, "FwUpdLcl.efi -f me.bin -allowsv ") << Variant;
    EXPECT_TRUE (Play.SawUtility && Play.SawMeFile) << Variant;
    EXPECT_NE (Console.find (" ===== Warning (FwUpdLcl.efi) ========"), std::string::npos) << Variant << Console;
    EXPECT_NE (Console.find ("FWUPD: ME region updated, reset needed"), std::string::npos) << Variant;
    EXPECT_EQ (Console.find ("STALE LOG"), std::string::npos) << Variant;
    // The script is gone; the user's own utility and ME file stay.
    EXPECT_EQ (ShellFileNames (R), (std::vector<std::string> { "BIOS.bin", "FwUpdLcl.efi", "error.log", "me.bin", "platform.ini", "qFlash.efi" }))
      << Variant;
    EXPECT_EQ (R.exit_code, 0) << Variant << R.error;
    EXPECT_EQ (R.version_after, "1.01.0") << Variant;
  }
}

TEST (PackageBoard, PackagedFrontEndFlashesItsOwnImageWithItsOwnFiles)
{
  for (int Variant : { 1, 2 }) {
    BoardFlashOptions Options;
    Options.variant            = Variant;
    Options.new_image          = scenario::BuildVersionedImage (Variant, "1.02.0");
    Options.packaged_front_end = true;
    Options.ini                = kMeIni;
    Options.package_resources  = { { "FwUpdLcl.efi", Data ("utility") }, { "me.bin", std::vector<uint8_t> (512, 0x4E) } };
    // A settings file beside the front end is not the package's.
    Options.shell_files = { { "platform.ini", Data ("[UpdateOEMME]\r\nMEFileName=other.bin\r\n") } };
    UtilityPlay Play;
    Play.Install (Options);

    const BoardFlashResult R = scenario::RunBoardFlash (Options);
    EXPECT_EQ (Play.Script, "FwUpdLcl.efi -f me.bin -allowsv ") << Variant;
    EXPECT_TRUE (Play.SawUtility && Play.SawMeFile) << Variant;   // taken from the package for the run
    // ... and removed again; only the utility's log is left beside the package.
    EXPECT_EQ (ShellFileNames (R), (std::vector<std::string> { "error.log", "platform.ini", "qFlash.efi" })) << Variant;
    EXPECT_EQ (R.exit_code, 0) << Variant << R.error;
    EXPECT_EQ (R.version_after, "1.02.0") << Variant;
  }
}

// An HDR BIOS of the flash's size (the board run takes only such images):
// "$RBU", the header length, the BIOS cut to fit, two CRC words.
std::vector<uint8_t> HdrBios (const std::vector<uint8_t> &Bios)
{
  std::vector<uint8_t> Out (Bios.size (), 0);
  std::fill_n (Out.begin (), 0x20, uint8_t (0xA5));
  std::copy_n ("$RBU", 4, Out.begin ());
  Out[4] = 0x20;
  std::copy (Bios.begin (), Bios.end () - 0x28, Out.begin () + 0x20);
  return Out;
}

TEST (PackageBoard, WriteHdrFileSavesThePackagedHdrBiosBesideTheFrontEnd)
{
  struct Case { const char *Name; bool Hdr; const char *Message; };
  const Case Cases[] = {
    { "hdr bios", true, "File save success!" },
    { "plain bios", false, "The BIOS in package is not a HDR BIOS." },
  };
  for (const auto &C : Cases) {
    BoardFlashOptions Options;
    Options.variant            = 1;
    auto Bios                  = scenario::BuildVersionedImage (1, "1.02.0");
    Options.new_image          = C.Hdr ? HdrBios (Bios) : Bios;
    Options.packaged_front_end = true;
    Options.engine_args        = { "-writehdrfile" };
    std::string Console;
    Options.console = [&] (const std::string &Text) { Console += Text; };

    const BoardFlashResult R = scenario::RunBoardFlash (Options);
    EXPECT_EQ (R.front_end_exit, 0) << C.Name << R.error << Console;
    EXPECT_NE (Console.find (C.Message), std::string::npos) << C.Name << Console;
    // Nothing flashed: the command ends before the flash interface is set up.
    EXPECT_TRUE (scenario::SameOutsideRunningAreas (R.flash_after, R.flash_before, Options.variant)) << C.Name;
    EXPECT_EQ (R.version_after, R.version_before) << C.Name;
    if (C.Hdr) {
      ASSERT_EQ (R.shell_files.count ("qFlash.hdr"), 1u) << C.Name;
      EXPECT_TRUE (R.shell_files.at ("qFlash.hdr") == Options.new_image) << C.Name;
    } else {
      EXPECT_EQ (R.shell_files.count ("qFlash.hdr"), 0u) << C.Name;
    }
  }
}

TEST (PackageBoard, HostileMeSettingsStopTheFlashBeforeAnythingIsWritten)
{
  BoardFlashOptions Options;
  Options.new_image   = scenario::BuildVersionedImage (1, "1.01.0");
  Options.shell_files = { { "platform.ini", Data ("[UpdateOEMME]\r\nMEFileName=me.bin\r\nCommand=-allowsv & reset\r\n") },
                          { "FwUpdLcl.efi", Data ("utility") }, { "me.bin", Data ("me") } };
  std::string Console;
  Options.console = [&] (const std::string &Text) { Console += Text; };
  UtilityPlay Play;
  Play.Install (Options);

  const BoardFlashResult R = scenario::RunBoardFlash (Options);
  EXPECT_TRUE (R.scripts.empty ());
  EXPECT_NE (Console.find ("Error: [UpdateOEMME] Command (-allowsv & reset) holds shell control characters"), std::string::npos)
    << Console;
  EXPECT_NE (R.exit_code, 0);
  EXPECT_EQ (R.version_after, "1.00.0");
  EXPECT_EQ (ShellFileNames (R), (std::vector<std::string> { "BIOS.bin", "FwUpdLcl.efi", "me.bin", "platform.ini", "qFlash.efi" }));
}

TEST (PackageBoard, ExtractOptionWritesThePackageFilesAndFlashesNothing)
{
  struct Case {
    std::vector<std::string> Args;
    std::string Folder;
    std::u16string FirstOpen;
  } Cases[] = {
    { { "-extrfd", "out" }, "out/", u".\\out\\main.rom" },
    { { "-extrfd" }, "", u".\\main.rom" },
  };
  for (const auto &C : Cases) {
    BoardFlashOptions Options;
    Options.new_image          = scenario::BuildVersionedImage (1, "1.01.0");
    Options.packaged_front_end = true;
    Options.allowed_arguments  = "/extrfd /bios";
    Options.engine_args        = C.Args;
    Options.shell_files        = { { "out/readme.txt", Data ("x") } };
    std::string Console;
    Options.console = [&] (const std::string &Text) { Console += Text; };
    const BoardFlashResult R = scenario::RunBoardFlash (Options);
    EXPECT_EQ (Console.find ("Invalid command"), std::string::npos) << Console;
    EXPECT_EQ (Console.find ("-extrfd failed"), std::string::npos) << Console;
    ASSERT_FALSE (R.opens.empty ()) << Console;
    EXPECT_EQ (R.opens.front (), C.FirstOpen);
    std::vector<std::string> Expected { C.Folder + "main.rom", "out/readme.txt", "qFlash.efi" };
    std::sort (Expected.begin (), Expected.end ());
    EXPECT_EQ (ShellFileNames (R), Expected);
    EXPECT_NE (R.exit_code, 0);                      // the run ends after the extraction
    EXPECT_EQ (R.version_after, "1.00.0");
  }
}

TEST (PackageBoard, PackageRefusesArgumentsOutsideItsList)
{
  BoardFlashOptions Options;
  Options.new_image          = scenario::BuildVersionedImage (1, "1.01.0");
  Options.packaged_front_end = true;
  Options.allowed_arguments  = "/bios /me";
  Options.engine_args        = { "-bios", "-all" };
  std::string Console;
  Options.console = [&] (const std::string &Text) { Console += Text; };
  const BoardFlashResult R = scenario::RunBoardFlash (Options);
  EXPECT_NE (Console.find ("Error command: -all (Not supports on current package)"), std::string::npos) << Console;
  EXPECT_NE (R.exit_code, 0);
  EXPECT_EQ (R.version_after, "1.00.0");
}

}  // namespace
