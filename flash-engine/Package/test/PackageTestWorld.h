// Test world of the front end's package: the engine's fixture with a front
// end file in "tools/", the engine's context handed over (image handle,
// current directory ".\tools\", pool-allocated arguments, callbacks) and
// the package made by the front-end package builder.
#pragma once

#include <Uefi.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "EnginePack.h"

namespace package_test {

class PackageWorld {
 public:
  PackageWorld ();
  ~PackageWorld ();

  engine_test::EngineFixture World;

  // The front end's file in tools/ (its name as the shell gives it).
  void WriteFrontEnd (const enginepack::Bytes &Bytes, const std::string &Name = "Flash.efi");
  // Hands the argument vector to the engine (pool copies it owns).
  void SetArguments (const std::vector<std::u16string> &Args);
  // Argument Index as the engine holds it now ("" when blanked).
  std::u16string Argument (size_t Index) const;

  // Every regular file under the tool volume, as "dir/name" paths.
  std::set<std::string> Files () const;
  std::string Read (const std::string &RelativePath) const { return World.ReadHostFile (RelativePath); }
  std::string Screen () const { return World.ScreenUtf8 (); }

  // Scripts the front end was asked to run; what the script run does.
  std::vector<std::u16string> Scripts;
  std::function<void (const std::u16string &)> OnScript;
  // Files the front end was asked to create (the paths as given).
  std::vector<std::u16string> Opens;

  static PackageWorld *Current;

 private:
  std::vector<CHAR16 *> Argv;
  UINT32 Argc = 0;
  void FreeArguments ();
};

// Loads a settings text into the engine's settings record.
void LoadSettings (const std::string &Text);

// The builder's bytes with a UINT32 written at Offset past the first
// occurrence of Signature.
void Patch32 (enginepack::Bytes &Bytes, const std::string &Signature, size_t Offset, uint32_t Value);
void Patch8 (enginepack::Bytes &Bytes, const std::string &Signature, size_t Offset, uint8_t Value);

enginepack::Bytes Text (const std::string &Value);

}  // namespace package_test
