// Test world of the front end's package (see PackageTestWorld.h).
#include "PackageTestWorld.h"

#include <Library/UefiBootServicesTableLib.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "FlashEngine.h"
#include "EngineLog.h"
#include "PlatformIni.h"
#include "FrontEndPackage.h"

namespace fs = std::filesystem;

namespace package_test {

// Sets up the engine's global state around a fixture volume for one test and tears it down
// afterwards. The callbacks are plain functions without a context argument, so they find the live
// world through Current, which allows one world at a time. A test writes a front end file, hands
// over arguments or settings, runs engine code and then inspects the recorded scripts, opens and
// files.
PackageWorld *PackageWorld::Current = nullptr;

namespace {

EFI_STATUS EFIAPI RunScript (CHAR16 *Name)
{
  std::u16string Script = reinterpret_cast<const char16_t *> (Name);
  PackageWorld::Current->Scripts.push_back (Script);
  // Calling an empty std::function would throw, so without a hook the script is only recorded and
  // reported as successful.
  if (PackageWorld::Current->OnScript) {
    PackageWorld::Current->OnScript (Script);
  }
  return EFI_SUCCESS;
}

// Creates the named file on the tool volume, as the shell does with a path
// relative to the volume's root.
EFI_STATUS EFIAPI OpenFile (CHAR16 *Path, EFI_FILE_PROTOCOL **Handle)
{
  // Recorded before the root check, so an open that ends in EFI_NOT_FOUND still appears in Opens.
  PackageWorld::Current->Opens.push_back (reinterpret_cast<const char16_t *> (Path));
  EFI_FILE_PROTOCOL *Root = GetToolRoot ();
  if (Root == nullptr) {
    return EFI_NOT_FOUND;
  }
  return Root->Open (Root, Handle, Path, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
}

}  // namespace

PackageWorld::PackageWorld ()
{
  Current = this;
  FlashEngineResetModuleState ();
  fs::create_directories (World.Root / "tools");
  SetImageHandle (World.AddToolImage (u"\\tools\\Flash.efi"));
  CHAR16 Directory[ENGINE_CURRENT_DIRECTORY_LENGTH];
  SetCurrentDirectory (Directory);
  SetShellExecuteCallback (RunScript);
  SetShellOpenFileCallback (OpenFile);
  SetIniDefaults ();
}

// World is a member and is destroyed only after this body, so the frees run while the fixture
// still exists.
PackageWorld::~PackageWorld ()
{
  FreeArguments ();
  FreeKeptIniText ();
  FreePackageResources ();
  FlashEngineResetModuleState ();
  Current = nullptr;
}

void PackageWorld::WriteFrontEnd (const enginepack::Bytes &Bytes, const std::string &Name)
{
  World.WriteHostFile ("tools/" + Name, std::string (Bytes.begin (), Bytes.end ()));
}

// Resets the engine's argument globals together with the copies, so that gEngineArgv does not keep
// pointing at freed strings.
void PackageWorld::FreeArguments ()
{
  for (CHAR16 *Arg : Argv) {
    gBS->FreePool (Arg);
  }
  Argv.clear ();
  Argc = 0;
  gEngineArgc = 0;
  gEngineArgv = nullptr;
}

void PackageWorld::SetArguments (const std::vector<std::u16string> &Args)
{
  FreeArguments ();
  for (const auto &Arg : Args) {
    VOID *Copy = nullptr;
    // Includes the terminator: a two-character argument takes (2 + 1) * 2 = 6 bytes.
    size_t Bytes = (Arg.size () + 1) * sizeof (CHAR16);
    gBS->AllocatePool (EfiBootServicesData, Bytes, &Copy);
    std::memcpy (Copy, Arg.c_str (), Bytes);
    Argv.push_back (static_cast<CHAR16 *> (Copy));
  }
  Argc = static_cast<UINT32> (Argv.size ());
  // Passes Argv's own storage, so strings blanked in place show up in Argument.
  SetCommandLineArgument (Argc, Argv.data ());
}

std::u16string PackageWorld::Argument (size_t Index) const
{
  return reinterpret_cast<const char16_t *> (Argv.at (Index));
}

std::set<std::string> PackageWorld::Files () const
{
  std::set<std::string> Out;
  for (const auto &Entry : fs::recursive_directory_iterator (World.Root)) {
    if (Entry.is_regular_file ()) {
      // Generic form gives forward slashes on every host, as in "tools/Flash.efi".
      Out.insert (fs::relative (Entry.path (), World.Root).generic_string ());
    }
  }
  return Out;
}

void LoadSettings (const std::string &Value)
{
  std::vector<CHAR8> Copy (Value.begin (), Value.end ());
  Copy.push_back (0);
  // Size leaves out the added terminator: "abc" makes a 4-byte buffer with Size 3.
  UINTN Size = Value.size ();
  SetIniDefaults ();
  LoadOption (Copy.data (), &Size);
}

static size_t At (const enginepack::Bytes &Bytes, const std::string &Signature, size_t Offset, size_t Width)
{
  size_t Found = enginepack::FindSignature (Bytes, Signature);
  // Tests npos first, as adding to it would wrap. A signature at 100 with Offset 8 and Width 4
  // needs at least 112 bytes.
  if (Found == std::string::npos || Found + Offset + Width > Bytes.size ()) {
    throw std::invalid_argument ("no " + Signature + " to patch");
  }
  return Found + Offset;
}

void Patch32 (enginepack::Bytes &Bytes, const std::string &Signature, size_t Offset, uint32_t Value)
{
  size_t Where = At (Bytes, Signature, Offset, 4);
  for (int I = 0; I < 4; I++) {
    // Little-endian: 0x12345678 is stored as 78 56 34 12.
    Bytes[Where + I] = static_cast<uint8_t> (Value >> (8 * I));
  }
}

void Patch8 (enginepack::Bytes &Bytes, const std::string &Signature, size_t Offset, uint8_t Value)
{
  Bytes[At (Bytes, Signature, Offset, 1)] = Value;
}

enginepack::Bytes Text (const std::string &Value)
{
  return enginepack::Bytes (Value.begin (), Value.end ());
}

}  // namespace package_test
