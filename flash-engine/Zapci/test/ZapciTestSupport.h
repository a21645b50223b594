// Common set-up of the ZAPCI layer's tests: the engine fixture world, a
// scripted fake BIOS on its bridge, the engine's state back to load
// defaults, and the interface pointed at port B2h with SMI value EFh.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <Library/UefiBootServicesTableLib.h>

#include "EngineFixture.h"
#include "FakeBios.h"

#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "ZapciCalls.h"

// Hook mode of the OEM hook layer (its weak stand-in replaced by the tests).
extern bool gZapciTestHookMode;

namespace zapci_test {

using engine_test::EngineFixture;
using engine_test::Narrow;

class ZapciTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    FlashEngineResetModuleState ();
    ResetZapciState ();
    InitialFunctionalSwitch (TRUE);
    StartPools = World.LivePoolAllocations ();
    StartPages = World.LivePageAllocations ();
  }
  void TearDown () override
  {
    FlashEngineResetModuleState ();
    ResetZapciState ();
  }

  // Places a "$ZAPCI" marker with Value at Address of the legacy area.
  void PlaceMarker (uint64_t Address, uint8_t Value)
  {
    Bios.Write (Address, "$ZAPCI");
    *Bios.Mem (Address + 6) = Value;
  }

  // Discovery over tables the ACPI stand-in builds (SMI_CMD = SmiCmd).
  void InstallAcpi (uint32_t SmiCmd, bool Acpi20 = true);
  // Runs discovery with a marker at E0000h carrying EFh and port B2h.
  void Discover ();

  std::string Screen () const { return Narrow (World.Screen); }
  bool BuffersBalanced () const
  {
    return (World.LivePageAllocations () == StartPages) && (World.LivePoolAllocations () == StartPools);
  }

  EngineFixture World;
  FakeBios Bios { World };
  size_t StartPools = 0;
  size_t StartPages = 0;
  EFI_CONFIGURATION_TABLE Tables[2] {};
  std::vector<uint8_t> AcpiKeep;
  uint64_t AcpiBase = 0;
};

// Memory helpers for 16/32-bit fields of BIOS buffers.
inline void Put16 (uint8_t *P, uint16_t V) { std::memcpy (P, &V, 2); }
inline void Put32 (uint8_t *P, uint32_t V) { std::memcpy (P, &V, 4); }
inline uint32_t Get32 (const uint8_t *P) { uint32_t V; std::memcpy (&V, P, 4); return V; }
inline uint16_t Get16 (const uint8_t *P) { uint16_t V; std::memcpy (&V, P, 2); return V; }

}  // namespace zapci_test
