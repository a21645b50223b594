// The front end's package blocks, read from packages made by the
// front-end package builder.
#include <gtest/gtest.h>

#include <cstring>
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

// Each 16-bit unit is cut to its low byte, so the result is faithful only for ASCII text such as
// the names used here. A null pointer gives an empty string, the same as empty text.
std::string Narrow16 (const CHAR16 *Text)
{
  std::string Out;
  for (; Text != nullptr && *Text != 0; ++Text) {
    Out.push_back (static_cast<char> (*Text));
  }
  return Out;
}

// Fills the block with Seed, Seed+7, Seed+14 and so on modulo 256; seed 1 starts 1, 8, 15. Two
// images with different seeds differ at each index, so a comparison catches data taken from the
// wrong block or from a shifted offset.
Bytes Image (size_t Size, uint8_t Seed)
{
  Bytes Out (Size);
  for (size_t I = 0; I < Size; I++) {
    Out[I] = static_cast<uint8_t> (Seed + I * 7);
  }
  return Out;
}

// A package with image, options, settings and extraction names, but no resources. The two extra
// files differ in size (100 and 33 bytes) as well as seed, so swapping them shows up in the
// written files.
FrontEndPackage BasicPackage ()
{
  FrontEndPackage P;
  P.rom            = Image (4096, 1);
  P.options        = "-sb -u";
  P.ini            = Text ("[UpdateOEMME]\r\nMEFileName=me.bin\r\n");
  P.main_file_name = "main.rom";
  P.extra_roms     = { { "extra1.rom", Image (100, 2) }, { "extra2.bin", Image (33, 3) } };
  return P;
}

// ---- the front end's name ---------------------------------------------------

TEST (FrontEndPackage, ApplicationNameIsTheFileOfTheFrontEnd)
{
  // The recorded name is what follows the last backslash or the device colon. ".efi" is appended
  // unless the name already holds it, and it need not be at the end: "my.efi.tool" stays as it is,
  // while "\tools\flash" becomes "flash.efi".
  struct Case {
    const char16_t *Argv0;
    const char *Recorded;
  } Cases[] = {
    { u"\\tools\\flash", "flash.efi" },
    { u"fs0:flash.EFI", "flash.EFI.efi" },   // the ".efi" test is case-sensitive
    { u"fs0:\\a\\b.efi", "b.efi" },
    { u"Flash.efi", "Flash.efi" },
    { u"my.efi.tool", "my.efi.tool" },
  };
  for (const auto &C : Cases) {
    PackageWorld W;
    SetApplication (reinterpret_cast<const CHAR16 *> (C.Argv0));
    EXPECT_EQ (Narrow16 (GetApplication ()), C.Recorded) << Narrow16 (reinterpret_cast<const CHAR16 *> (C.Argv0));
  }
  PackageWorld W;
  SetApplication (reinterpret_cast<const CHAR16 *> (u"keep.efi"));
  // A null or empty name leaves the earlier record in place, so "keep.efi" must survive both
  // calls.
  SetApplication (nullptr);
  SetApplication (reinterpret_cast<const CHAR16 *> (u""));
  EXPECT_EQ (Narrow16 (GetApplication ()), "keep.efi");
}

// ---- packaged mode, options, settings ----------------------------------------

TEST (FrontEndPackage, PackageGivesModeOptionsSettingsAndImage)
{
  PackageWorld W;
  FrontEndPackage P = BasicPackage ();
  // The package has to be on the volume, under the name given to SetApplication, before
  // SetPackageStatus runs, because that call reads the front end's own file.
  W.WriteFrontEnd (enginepack::BuildFrontEndPackage (P));
  W.SetArguments ({ u"Flash.efi", u"-all" });
  SetApplication (reinterpret_cast<const CHAR16 *> (u"Flash.efi"));
  // Cleared first so that the TRUE expected further down can only come from taking the settings
  // out of the package.
  SetIniSettingsLoaded (FALSE);

  ASSERT_TRUE (SetPackageStatus ());
  EXPECT_TRUE (IsPackaged ());
  ASSERT_NE (GetPackageOptions (), nullptr);
  EXPECT_STREQ (GetPackageOptions (), "-sb -u");
  UINTN Size = 0;
  CHAR8 *Ini = GetPackageIniText (&Size);
  ASSERT_NE (Ini, nullptr);
  EXPECT_EQ (std::string (Ini, Size), "[UpdateOEMME]\r\nMEFileName=me.bin\r\n");
  EXPECT_TRUE (IsIniSettingsLoaded ());
  UINT32 ImageSize = 0;
  const UINT8 *Rom = GetPackageRomImage (&ImageSize);
  ASSERT_NE (Rom, nullptr);
  EXPECT_EQ (Bytes (Rom, Rom + ImageSize), P.rom);

  // The settings and image are compared before this call. Afterwards packaged mode is off and the
  // settings getter answers null, so callers must fetch again instead of relying on an earlier
  // result.
  FreePackageResources ();
  EXPECT_FALSE (IsPackaged ());
  EXPECT_EQ (GetPackageIniText (&Size), nullptr);
}

// Each settings byte is rotated left by one bit in the file and turned back on reading: 'A' is
// 0x41, binary 01000001, which is stored as 10000010, or 0x82.
TEST (FrontEndPackage, SettingsTextIsStoredRotatedLeft)
{
  PackageWorld W;
  FrontEndPackage P;
  P.rom = Image (16, 0);
  P.ini = Bytes { 'A' };
  Bytes File = enginepack::BuildFrontEndPackage (P);
  // With just an image and settings in the package, the settings text is the last thing in the
  // file, so its single byte is the file's last byte.
  EXPECT_EQ (File.back (), 0x82);                   // "A" as the package carries it
  W.WriteFrontEnd (File);
  W.SetArguments ({ u"Flash.efi" });
  SetApplication (reinterpret_cast<const CHAR16 *> (u"Flash.efi"));
  ASSERT_TRUE (SetPackageStatus ());
  UINTN Size = 0;
  CHAR8 *Ini = GetPackageIniText (&Size);
  // The reported size leaves out the terminator: one byte of text gives Size 1, with the zero
  // standing at Ini[1].
  ASSERT_EQ (Size, 1u);
  EXPECT_EQ (Ini[0], 'A');
  EXPECT_EQ (Ini[1], 0);
}

// The return value of SetPackageStatus tells whether the file could be read and accepted, not
// whether it is a package. A plain file gives TRUE with IsPackaged FALSE; a file that does not
// exist gives FALSE.
TEST (FrontEndPackage, FileWithoutBlocksIsNotPackaged)
{
  PackageWorld W;
  W.WriteFrontEnd (Text ("MZ plain front end"));
  W.SetArguments ({ u"Flash.efi", u"-all" });
  SetApplication (reinterpret_cast<const CHAR16 *> (u"Flash.efi"));
  EXPECT_TRUE (SetPackageStatus ());
  EXPECT_FALSE (IsPackaged ());
  EXPECT_EQ (GetPackageOptions (), nullptr);
  // Starts at 1 so that the 0 expected below proves the getter writes the size even when it
  // returns null.
  UINT32 Size = 1;
  EXPECT_EQ (GetPackageRomImage (&Size), nullptr);
  EXPECT_EQ (Size, 0u);

  SetApplication (reinterpret_cast<const CHAR16 *> (u"Missing.efi"));
  EXPECT_FALSE (SetPackageStatus ());
}

TEST (FrontEndPackage, RestrictedPackageTakesOnlyItsArguments)
{
  // An argument matches a listed option as a whole word, whatever its case and whichever of '-' or
  // '/' leads it: "-BIOS" matches "/bios", while "-bio" and "-bios-me" match nothing. The program
  // name in the first slot is not checked. The word after -extrfd passes as its directory, unless
  // it starts with '-', in which case it is checked like any other argument.
  struct Case {
    std::vector<std::u16string> Args;
    bool Accepted;
    const char *Refused;
  } Cases[] = {
    { { u"Flash.efi", u"-BIOS", u"/me" }, true, nullptr },
    { { u"Flash.efi" }, true, nullptr },
    { { u"Flash.efi", u"-all" }, false, "Error command: -all (Not supports on current package)" },
    { { u"Flash.efi", u"-bio" }, false, "Error command: -bio (Not supports on current package)" },   // part of an option
    { { u"Flash.efi", u"-bios", u"-me", u"-bios-me" }, false, "Error command: -bios-me" },
    { { u"Flash.efi", u"-extrfd", u"out" }, true, nullptr },          // the directory is the option's value
    { { u"Flash.efi", u"-extrfd", u"-all" }, false, "Error command: -all" },
  };
  for (const auto &C : Cases) {
    PackageWorld W;
    FrontEndPackage P;
    P.rom                = Image (64, 0);
    P.restrict_arguments = true;
    P.allowed_arguments  = "/bios /me -extrfd";
    W.WriteFrontEnd (enginepack::BuildFrontEndPackage (P));
    W.SetArguments (C.Args);
    SetApplication (reinterpret_cast<const CHAR16 *> (u"Flash.efi"));
    EXPECT_EQ (SetPackageStatus () != FALSE, C.Accepted) << Narrow16 (reinterpret_cast<const CHAR16 *> (C.Args.back ().c_str ()));
    // A refusal must name the offending argument on the screen, and an accepted command line must
    // print nothing at all.
    if (C.Refused != nullptr) {
      EXPECT_NE (W.Screen ().find (C.Refused), std::string::npos) << W.Screen ();
    } else {
      EXPECT_EQ (W.Screen (), "");
    }
  }
}

// The list alone does not restrict anything. Without restrict_arguments, "-all" passes although
// only "/bios" is listed.
TEST (FrontEndPackage, UnrestrictedPackageTakesAnyArgument)
{
  PackageWorld W;
  FrontEndPackage P;
  P.rom               = Image (64, 0);
  P.allowed_arguments = "/bios";
  W.WriteFrontEnd (enginepack::BuildFrontEndPackage (P));
  W.SetArguments ({ u"Flash.efi", u"-all" });
  SetApplication (reinterpret_cast<const CHAR16 *> (u"Flash.efi"));
  EXPECT_TRUE (SetPackageStatus ());
}

TEST (FrontEndPackage, DamagedBlocksAreRefused)
{
  // Patch positions count from the start of the nine-character signature: the data offset is at 9,
  // the size at 13 and, in $ROM_PACK, the options text at 17 to 64. The one-byte case adds up what
  // follows the image start: 64 image bytes, 17 for the settings block's header and 6 for
  // "[UI]\r\n" make 87, so a size of 88 ends one byte past the file. Filling all 48 option bytes
  // with 'x' leaves no room for a terminator.
  struct Case {
    const char *Name;
    std::function<void (Bytes &)> Damage;
    bool RefusedWhileLoading;    // the first read may stop before the image
  } Cases[] = {
    { "image size beyond the file", [] (Bytes &B) { Patch32 (B, "$ROM_PACK", 13, 0xFFFFFFFFu); }, false },
    { "image one byte beyond the file", [] (Bytes &B) { Patch32 (B, "$ROM_PACK", 13, 64 + 1 + 17 + 6); }, false },
    { "settings offset wraps in 32 bits", [] (Bytes &B) { Patch32 (B, "$INI_PACK", 9, 0xFFFFFFF0u); }, false },
    { "settings size beyond the file", [] (Bytes &B) { Patch32 (B, "$INI_PACK", 13, 0x7FFFFFFFu); }, false },
    { "options not terminated", [] (Bytes &B) { for (size_t I = 17; I < 65; I++) Patch8 (B, "$ROM_PACK", I, 'x'); }, true },
    { "header cut by the end of the file", [] (Bytes &B) {
        // Keeps 100 bytes from the signature on, which is past the options text but still inside
        // the header.
        size_t At = enginepack::FindSignature (B, "$ROM_PACK");
        B.resize (At + 100);
      }, true },
  };
  for (const auto &C : Cases) {
    for (bool Loading : { false, true }) {
      PackageWorld W;
      FrontEndPackage P;
      P.rom = Image (64, 0);
      P.ini = Text ("[UI]\r\n");
      Bytes File = enginepack::BuildFrontEndPackage (P);
      C.Damage (File);
      W.WriteFrontEnd (File);
      W.SetArguments ({ u"Flash.efi" });
      SetApplication (reinterpret_cast<const CHAR16 *> (u"Flash.efi"));
      // While the loading flag is set, image and settings ranges that leave the file are
      // tolerated; damage to the header itself is still refused. The flag must be set before
      // SetPackageStatus to have this effect.
      SetPackageLoadingFlag (Loading);
      BOOLEAN Result = SetPackageStatus ();
      // Cleared before the result is judged, so the flag does not carry over into the next round.
      SetPackageLoadingFlag (FALSE);
      // For "image size beyond the file" this gives refused with loading=0 and accepted with
      // loading=1; for "options not terminated" it gives refused both times.
      bool Refused = !Loading || C.RefusedWhileLoading;
      EXPECT_EQ (Result == FALSE, Refused) << C.Name << " loading=" << Loading;
      // A refused package must leave no half-taken state: packaged mode stays off and no settings
      // text is handed out, even when only the image range was wrong.
      if (Refused) {
        EXPECT_NE (W.Screen ().find ("is damaged"), std::string::npos) << C.Name << W.Screen ();
        EXPECT_FALSE (IsPackaged ()) << C.Name;
        UINTN Size = 0;
        EXPECT_EQ (GetPackageIniText (&Size), nullptr) << C.Name;
      }
    }
  }
}

// ---- -extrfd -------------------------------------------------------------------

TEST (FrontEndPackage, ExtractCommandTakesItsDirectory)
{
  // Arguments that were used are blanked in place rather than removed, so the later ones keep
  // their index. A relative directory gets ".\" in front, one with a device is kept, and a
  // trailing backslash is dropped. Without a value, or with a next word that starts with '-', the
  // directory is "." and that next word is left for others to handle.
  struct Case {
    std::vector<std::u16string> Args;
    bool Requested;
    const char *Directory;
    std::vector<std::u16string> After;
  } Cases[] = {
    { { u"Flash.efi", u"-extrfd", u"out" }, true, ".\\out", { u"Flash.efi", u"", u"" } },
    { { u"Flash.efi", u"-EXTRFD", u"fs1:\\out\\" }, true, "fs1:\\out", { u"Flash.efi", u"", u"" } },
    { { u"Flash.efi", u"-extrfd", u"-all" }, true, ".", { u"Flash.efi", u"", u"-all" } },
    { { u"Flash.efi", u"-u", u"-extrfd" }, true, ".", { u"Flash.efi", u"-u", u"" } },
    { { u"Flash.efi", u"-extrfdx", u"out" }, false, "", { u"Flash.efi", u"-extrfdx", u"out" } },
  };
  for (const auto &C : Cases) {
    PackageWorld W;
    W.SetArguments (C.Args);
    CheckExtractCommand (gEngineArgc, gEngineArgv);
    EXPECT_EQ (IsExtractRequested () != FALSE, C.Requested);
    EXPECT_EQ (Narrow16 (GetExtractDirectory ()), C.Directory);
    for (size_t I = 0; I < C.After.size (); I++) {
      EXPECT_EQ (W.Argument (I), C.After[I]) << I;
    }
  }
}

TEST (FrontEndPackage, ExtractionWritesExactlyTheNamedFiles)
{
  struct Case {
    const char *Name;
    std::vector<std::u16string> Args;
    std::string Folder;
    size_t Extras;
  } Cases[] = {
    { "into a folder", { u"Flash.efi", u"-extrfd", u"out" }, "out/", 2 },
    { "into the current folder", { u"Flash.efi", u"-extrfd" }, "", 2 },
    { "main image only", { u"Flash.efi", u"-extrfd", u"one" }, "one/", 0 },
  };
  for (const auto &C : Cases) {
    PackageWorld W;
    FrontEndPackage P = BasicPackage ();
    // Cutting the list to 0 tests a package whose extraction block names the main image alone. The
    // same list drives the expected files below, so the two stay in step.
    P.extra_roms.resize (C.Extras);
    W.WriteFrontEnd (enginepack::BuildFrontEndPackage (P));
    // The placeholder files make the target folders exist, since extraction does not create a
    // missing folder. They are written before the listing is taken and so belong to both sides of
    // the comparison.
    W.World.WriteHostFile ("out/.keep", "");
    W.World.WriteHostFile ("one/.keep", "");
    auto Before = W.Files ();
    W.SetArguments (C.Args);
    SetApplication (reinterpret_cast<const CHAR16 *> (u"Flash.efi"));
    CheckExtractCommand (gEngineArgc, gEngineArgv);
    // Called ahead of the handle count so that a handle it may open and keep belongs to the
    // starting figure and is not mistaken for an extracted file left open.
    GetToolRoot ();
    const size_t OpenBefore = W.World.OpenFileHandles ();
    // SetPackageStatus is not called here: the command finds the package blocks by itself. It does
    // need CheckExtractCommand to have run first, as that call records the directory.
    EXPECT_EQ (FuncCommand_extrfd (gEngineArgv[0]), EFI_SUCCESS) << C.Name << W.Screen ();

    // Comparing the whole listing catches a stray file as well as a missing one.
    auto Expected = Before;
    Expected.insert (C.Folder + "main.rom");
    for (const auto &Extra : P.extra_roms) {
      Expected.insert (C.Folder + Extra.name);
    }
    EXPECT_EQ (W.Files (), Expected) << C.Name;
    EXPECT_EQ (W.Read (C.Folder + "main.rom"), std::string (P.rom.begin (), P.rom.end ())) << C.Name;
    for (const auto &Extra : P.extra_roms) {
      EXPECT_EQ (W.Read (C.Folder + Extra.name), std::string (Extra.data.begin (), Extra.data.end ())) << C.Name;
    }
    EXPECT_EQ (W.World.OpenFileHandles (), OpenBefore) << C.Name;   // every extracted file closed
  }
}

TEST (FrontEndPackage, HostileOrDamagedExtractionWritesNothing)
{
  // Extra files are numbered from 01 in the messages. With one extra in the package, a count of 3
  // passes ext_rom#01 and fails at ext_rom#02. In the wrapping case, offset 0xFFFFFFFF plus size
  // 20 would come to 19 in 32-bit arithmetic and seem to lie inside the file, so the range check
  // must not wrap.
  struct Case {
    const char *Name;
    std::string MainName;
    std::string ExtraName;
    std::function<void (Bytes &)> Damage;
    const char *Message;
  } Cases[] = {
    { "main name climbs up", "..\\evil.rom", "x.rom", nullptr, "-extrfd failed(ext_package file name is not a plain name)" },
    { "extra name with a slash", "main.rom", "sub/x.rom", nullptr, "-extrfd failed(ext_rom#01 file name is not a plain name)" },
    { "extra name with a device", "main.rom", "fs0:x.rom", nullptr, "-extrfd failed(ext_rom#01 file name is not a plain name)" },
    { "extra name is dot-dot", "main.rom", "..", nullptr, "-extrfd failed(ext_rom#01 file name is not a plain name)" },
    { "extra name is empty", "main.rom", "", nullptr, "-extrfd failed(ext_rom#01 file name is not a plain name)" },
    { "extra data beyond the file", "main.rom", "x.rom", [] (Bytes &B) { Patch32 (B, "$ROM_P01_", 13, 0xFFFFFF00u); },
      "-extrfd failed(ext_rom#01 data beyond the file)" },
    { "extra offset wraps", "main.rom", "x.rom", [] (Bytes &B) { Patch32 (B, "$ROM_P01_", 9, 0xFFFFFFFFu); },
      "-extrfd failed(ext_rom#01 data beyond the file)" },
    { "main image offset beyond the file", "main.rom", "x.rom", [] (Bytes &B) { Patch32 (B, "$ROM_PACK", 9, 0x10000000u); },
      "-extrfd failed(rom data beyond the file)" },
    { "count names a missing block", "main.rom", "x.rom", [] (Bytes &B) { Patch8 (B, "$EXT_PACK", 13, 3); },
      "-extrfd failed(ext_rom#02 signature not found)" },
    { "no extraction block", "", "", nullptr, "-extrfd failed(ext_package signature not found)" },
  };
  for (const auto &C : Cases) {
    PackageWorld W;
    FrontEndPackage P;
    P.rom            = Image (256, 9);
    P.main_file_name = C.MainName;
    // An empty main name stands for a package built without the extraction block, so no extras are
    // added either.
    if (!C.MainName.empty ()) {
      P.extra_roms = { { C.ExtraName, Image (20, 1) } };
    }
    Bytes File = enginepack::BuildFrontEndPackage (P);
    if (C.Damage) {
      C.Damage (File);
    }
    W.WriteFrontEnd (File);
    auto Before = W.Files ();
    W.SetArguments ({ u"Flash.efi", u"-extrfd", u"out" });
    W.World.WriteHostFile ("out/.keep", "");
    // The listing was taken before the placeholder was written, so its name is added by hand.
    Before.insert ("out/.keep");
    SetApplication (reinterpret_cast<const CHAR16 *> (u"Flash.efi"));
    CheckExtractCommand (gEngineArgc, gEngineArgv);
    EXPECT_NE (FuncCommand_extrfd (gEngineArgv[0]), EFI_SUCCESS) << C.Name;
    EXPECT_EQ (W.Files (), Before) << C.Name;
    // Names and ranges are all checked before the first file is created. A bad extra file
    // therefore stops the command before even the well-formed main.rom is opened.
    EXPECT_TRUE (W.Opens.empty ()) << C.Name;
    EXPECT_NE (W.Screen ().find (C.Message), std::string::npos) << C.Name << ": " << W.Screen ();
  }
}

TEST (FrontEndPackage, ExtractionReportsAFileTheFrontEndCannotCreate)
{
  PackageWorld W;
  W.WriteFrontEnd (enginepack::BuildFrontEndPackage (BasicPackage ()));
  W.SetArguments ({ u"Flash.efi", u"-extrfd", u"nofolder" });
  SetApplication (reinterpret_cast<const CHAR16 *> (u"Flash.efi"));
  CheckExtractCommand (gEngineArgc, gEngineArgv);
  EXPECT_NE (FuncCommand_extrfd (gEngineArgv[0]), EFI_SUCCESS);
  EXPECT_NE (W.Screen ().find ("-extrfd failed(create rom file failed)"), std::string::npos) << W.Screen ();
  // The failed attempt is recorded too. Being the sole entry, it shows that extraction stops at
  // the first file it cannot create and does not go on to the two extras.
  EXPECT_EQ (W.Opens, (std::vector<std::u16string> { u".\\nofolder\\main.rom" }));
}

// ---- resources -------------------------------------------------------------------

TEST (FrontEndPackage, ResourceIsMatchedByItsWholeName)
{
  // Names are compared over their full length with case ignored, so a prefix in either direction
  // is no match.
  struct Case {
    const char *Name;
    std::vector<std::string> Entries;   // entry names, in file order
    const char *Request;
    int Taken;                          // index of the entry written, -1 none
  } Cases[] = {
    { "exact", { "FwUpdLcl.efi" }, "FwUpdLcl.efi", 0 },
    { "case folded", { "FwUpdLcl.efi" }, "fwupdlcl.efi", 0 },
    { "entry is a prefix of the request", { "FwUpd" }, "FwUpdLcl.efi", -1 },
    { "request is a prefix of the entry", { "FwUpdLcl.efi.old" }, "FwUpdLcl.efi", -1 },
    { "second entry", { "me.bin", "FwUpdLcl.efi" }, "FwUpdLcl.efi", 1 },
    { "missing", { "me.bin" }, "other.bin", -1 },
  };
  for (const auto &C : Cases) {
    PackageWorld W;
    FrontEndPackage P;
    P.rom = Image (32, 0);
    for (size_t I = 0; I < C.Entries.size (); I++) {
      // Size and seed both depend on the index (50 bytes with seed 1, then 51 with seed 2), so
      // data from the wrong entry cannot pass the comparison.
      P.resources.push_back ({ C.Entries[I], Image (50 + I, static_cast<uint8_t> (I + 1)) });
    }
    W.WriteFrontEnd (enginepack::BuildFrontEndPackage (P));
    SetApplication (reinterpret_cast<const CHAR16 *> (u"Flash.efi"));
    auto Before = W.Files ();
    BOOLEAN Found = GetResourceFile (C.Request);
    EXPECT_EQ (Found != FALSE, C.Taken >= 0) << C.Name;
    auto Expected = Before;
    if (C.Taken >= 0) {
      // The file is written under the spelling of the request, not of the entry: asking for
      // "fwupdlcl.efi" creates that name although the package holds "FwUpdLcl.efi". Resources land
      // in the tools folder.
      Expected.insert (std::string ("tools/") + C.Request);
      const Bytes &Data = P.resources[C.Taken].data;
      EXPECT_EQ (W.Read (std::string ("tools/") + C.Request), std::string (Data.begin (), Data.end ())) << C.Name;
    }
    EXPECT_EQ (W.Files (), Expected) << C.Name;
  }
}

TEST (FrontEndPackage, ResourceWithABadCheckValueIsPassedOver)
{
  PackageWorld W;
  FrontEndPackage P;
  P.rom       = Image (32, 0);
  // Both entries carry the same name but differ in size and content, so the file written tells
  // which one was taken.
  P.resources = { { "me.bin", Image (10, 1) }, { "me.bin", Image (12, 2) } };
  Bytes File  = enginepack::BuildFrontEndPackage (P);
  // The check value starts right behind the ten-character signature, and the search stops at the
  // first entry. Spoiling it must make the scan move on to the second "me.bin" instead of failing
  // the request.
  File[enginepack::FindSignature (File, "$EXT_RESRC") + 10] = 0x00;   // first entry's check value
  W.WriteFrontEnd (File);
  SetApplication (reinterpret_cast<const CHAR16 *> (u"Flash.efi"));
  ASSERT_TRUE (GetResourceFile ("me.bin"));
  EXPECT_EQ (W.Read ("tools/me.bin"), std::string (P.resources[1].data.begin (), P.resources[1].data.end ()));
}

TEST (FrontEndPackage, HostileResourceRequestsWriteNothing)
{
  // In the first three cases the entry has exactly the requested name, so a lookup would succeed
  // and the refusal has to come from the name itself. In the last case the 10-byte entry ends the
  // file, so a size of 11 reaches one byte past it.
  struct Case {
    const char *Name;
    const char *Request;
    const char *EntryName;
    uint32_t Size;                      // 0: the entry's own size
  } Cases[] = {
    { "climbs up", "..\\me.bin", "..\\me.bin", 0 },
    { "slash", "sub/me.bin", "sub/me.bin", 0 },
    { "device", "fs0:me.bin", "fs0:me.bin", 0 },
    { "size beyond the file", "me.bin", "me.bin", 0xFFFFFFF0u },
    { "size one beyond the file", "me.bin", "me.bin", 11 },
  };
  for (const auto &C : Cases) {
    PackageWorld W;
    FrontEndPackage P;
    P.rom       = Image (32, 0);
    P.resources = { { C.EntryName, Image (10, 1) } };
    Bytes File  = enginepack::BuildFrontEndPackage (P);
    if (C.Size != 0) {
      Patch32 (File, "$EXT_RESRC", 12, C.Size);
    }
    W.WriteFrontEnd (File);
    SetApplication (reinterpret_cast<const CHAR16 *> (u"Flash.efi"));
    auto Before = W.Files ();
    EXPECT_FALSE (GetResourceFile (C.Request)) << C.Name;
    EXPECT_EQ (W.Files (), Before) << C.Name;
    // A refusal must also be reported on the screen, not just returned.
    EXPECT_NE (W.Screen ().find ("Error"), std::string::npos) << C.Name << W.Screen ();
  }
}

TEST (FrontEndPackage, PlainFileNames)
{
  // Two dots in a row are refused anywhere in the name, even in "a..b", while single dots are
  // fine, also at the start. Path separators, the device colon and the tab character are refused
  // as well.
  struct Case {
    const char *Name;
    bool Plain;
  } Cases[] = {
    { "me.bin", true }, { "FwUpdLcl.efi", true }, { "a.b.c", true }, { ".hidden", true },
    { "", false }, { "..", false }, { "a..b", false }, { "a\\b", false }, { "a/b", false }, { "fs0:a", false },
    { "a\tb", false },
  };
  for (const auto &C : Cases) {
    EXPECT_EQ (IsPlainFileName (C.Name) != FALSE, C.Plain) << C.Name;
  }
  EXPECT_FALSE (IsPlainFileName (nullptr));
  // The longest accepted name has 255 characters; 256 is one too many. The temporary string lives
  // until the end of the whole expression, so its pointer stays valid during the call.
  EXPECT_TRUE (IsPlainFileName (std::string (255, 'a').c_str ()));
  EXPECT_FALSE (IsPlainFileName (std::string (256, 'a').c_str ()));
}

}  // namespace
