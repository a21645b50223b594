// The earlier engine's test world: the flash road's world (engine fixture,
// scripted fake BIOS with ZAPCI 10h-17h over a fake 256 KiB flash part of
// four 64 KiB blocks) with the qFlash objects linked in.
#pragma once

#include "FlashRoadFixture.h"

#include <Protocol/ComponentName.h>

#include "EarlierEngine.h"
#include "EngineImageBuilder.h"
#include "EnginePackage.h"

namespace zapci_test {

class EarlierTest : public ShellRunTest {
 protected:
  void SetUp () override
  {
    ShellRunTest::SetUp ();
    Protocol = &gEarlierFlashEngineProtocol;
  }

  // An engine image carrying the three blocks Initialize needs.
  static std::vector<UINT8> EngineImage (std::vector<uint8_t> Ec = {}, std::string Ini = "[UI]\r\n")
  {
    engine_test::EngineImageLayout Layout;
    Layout.Blocks = { engine_test::Block ("$_QFLASH_BIOSIMG", engine_test::Pattern (4096, 1)),
                      engine_test::Block ("$_QFLASH_INI_IMG", engine_test::Bytes (Ini)),
                      engine_test::Block ("$_QFLASH_EC_IMG_", std::move (Ec)) };
    return engine_test::BuildEngineImage (Layout);
  }

  // Loads an engine image the way the driver entry runs.
  EFI_STATUS Load (const std::vector<UINT8> &Image, EFI_HANDLE *Handle = nullptr)
  {
    EFI_HANDLE Engine = World.AddEngineImage (Image);
    if (Handle != nullptr) {
      *Handle = Engine;
    }
    return FlashEngineEntryPoint (Engine, &World.SystemTable);
  }

  EARLIER_FLASH_ENGINE_PROTOCOL *Protocol = nullptr;
};

// The packed record's bytes.
inline std::vector<uint8_t> RecordBytes (const PACKED_FUNCTIONAL_SWITCH &Record)
{
  const auto *P = reinterpret_cast<const uint8_t *> (&Record);
  return std::vector<uint8_t> (P, P + sizeof (Record));
}

}  // namespace zapci_test
