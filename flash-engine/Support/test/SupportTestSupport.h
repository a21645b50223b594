// Common set-up of the support services' tests: the ZAPCI test world with
// the board's variable store behind the runtime services, helpers for the
// engine's own package blocks and the console transcript.
#pragma once

#include "ZapciTestSupport.h"

#include <cores/VariableStore.h>

#include <Library/UefiRuntimeServicesTableLib.h>

#include <optional>

#include "EnginePackage.h"
#include "PlatformIni.h"
#include "EngineSupport.h"
#include "EngineImageBuilder.h"

namespace support_test {

using zapci_test::ZapciTest;

class SupportTest : public ZapciTest {
 protected:
  void SetUp () override
  {
    ZapciTest::SetUp ();
    Current                            = this;
    World.RuntimeServices.GetVariable  = &GetVariableThunk;
    World.RuntimeServices.SetVariable  = &SetVariableThunk;
    World.ClearScreen ();
  }
  void TearDown () override
  {
    for (auto &Slot : g_sPackageBlock) {
      Slot = nullptr;
    }
    // The kept settings text lives in this test's pool.
    FreeKeptIniText ();
    ZapciTest::TearDown ();
    Current = nullptr;
  }

  // The record of Name under the engine's vendor GUID (nullptr when none).
  const cores::VariableStore::Record *Variable (const std::u16string &Name) const
  {
    return Store.Find (Name, gFlashToolVariableGuid);
  }
  std::optional<std::string> VariableText (const std::u16string &Name) const
  {
    const auto *R = Variable (Name);
    if (R == nullptr) {
      return std::nullopt;
    }
    return std::string (R->data.begin (), R->data.end ());
  }
  void Seed (const std::u16string &Name, UINT32 Attributes, std::vector<uint8_t> Data)
  {
    Store.Preload (Name, gFlashToolVariableGuid, Attributes, std::move (Data));
  }

  // One of the engine's own package blocks (header + Data).
  void SetBlock (PACKAGE_SLOT Slot, const std::vector<uint8_t> &Data)
  {
    auto &Bytes = Blocks[Slot];
    Bytes.assign (sizeof (PACKAGE_BLOCK_HEADER) + Data.size (), 0);
    auto *H = reinterpret_cast<PACKAGE_BLOCK_HEADER *> (Bytes.data ());
    GetPackageSignature (Slot, H->Signature);
    H->DataSize    = static_cast<UINT32> (Data.size ());
    H->BlockLength = static_cast<UINT32> ((sizeof (PACKAGE_BLOCK_HEADER) + Data.size () + 31) & ~size_t (31));
    std::copy (Data.begin (), Data.end (), Bytes.begin () + sizeof (PACKAGE_BLOCK_HEADER));
    g_sPackageBlock[Slot] = H;
  }

  // The engine's log at level 4 in "tools\Support.log" of the tool volume.
  void StartLog ()
  {
    World.WriteHostFile ("tools/FlashTool.efi", "MZ");
    SetImageHandle (World.AddToolImage (u"\\tools\\FlashTool.efi"));
    CHAR16 Directory[128];
    SetCurrentDirectory (Directory);
    ASSERT_TRUE (SetLogLevel (4));
    SetLogFileName (u"Support.log", FALSE);
    ASSERT_TRUE (OpenLogFile (TRUE));
  }
  std::string LogText () const { return World.ReadHostFile ("tools/Support.log"); }

  // Text with every CR LF as a plain LF (the print library writes a CR
  // before each LF of a format).
  static std::string Lf (std::string Text)
  {
    for (size_t At = Text.find ("\r\n"); At != std::string::npos; At = Text.find ("\r\n", At)) {
      Text.erase (At, 1);
    }
    return Text;
  }
  std::string ScreenLf () const { return Lf (Screen ()); }
  std::string LogLf () const { return Lf (LogText ()); }

  cores::VariableStore Store;
  std::map<int, std::vector<uint8_t>> Blocks;

 private:
  static inline SupportTest *Current = nullptr;
  static EFI_STATUS EFIAPI GetVariableThunk (CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID *Data)
  {
    return Current->Store.GetVariable (Name, Guid, Attributes, Size, Data);
  }
  static EFI_STATUS EFIAPI SetVariableThunk (CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN Size, VOID *Data)
  {
    return Current->Store.SetVariable (Name, Guid, Attributes, Size, Data);
  }
};

}  // namespace support_test
