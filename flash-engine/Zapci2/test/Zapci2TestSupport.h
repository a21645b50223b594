// Common set-up of the tests of the second ZAPCI family: the first family's
// test world and scripted fake BIOS, the interface pointed at port B2h with
// SMI value EFh, an EC image buffer, and traces shown on the screen.
#pragma once

#include "ZapciTestSupport.h"

#include "EngineInit.h"
#include "EnginePackage.h"
#include "ZapciCalls2.h"

namespace zapci_test {

class Zapci2Test : public ZapciTest {
 protected:
  void SetUp () override;
  void TearDown () override;

  // The screen holds this trace line ("<=== Name").
  bool Traced (const std::string &Exit) const { return Screen ().find ("<=== " + Exit + "\r\n") != std::string::npos; }
  bool Shows (const std::string &Text) const { return Screen ().find (Text) != std::string::npos; }

  // Pages of the simulated memory for Size bytes (freed at tear-down).
  uint8_t *ArenaBuffer (size_t Size);
  uint64_t Phys (const void *P) const;

  // Embedded EC package block with Size bytes of data.
  void SetEmbeddedEc (uint32_t Size, uint8_t Seed = 1);

  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> Buffers;
  std::vector<uint8_t> EcBlock;
};

}  // namespace zapci_test
