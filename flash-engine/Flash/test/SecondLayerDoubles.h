// Doubles of the second ZAPCI layer for the flash sequence's branch tests.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "FlashEngineFlash.h"

namespace flash_test {

struct SecondLayer {
  bool SecurePlatform = false;
  bool CapsuleAccepts = true;
  uint8_t CapsuleAction = 1;
  int32_t CurrentRom = 0;
  bool ImageCheckAccepts = true;     // 4Dh
  bool ModelCheckAccepts = true;     // 1Bh
  int ImageChecks = 0;
  int ModelChecks = 0;
  std::vector<std::pair<uint8_t, uint32_t>> ExtraComms;   // index, size
  std::vector<std::pair<uint8_t, uint8_t>> ExtraWrites;   // flag, slice
  std::vector<std::pair<void *, uint32_t>> CapsuleCalls;
  std::vector<uint32_t> RomSwitches;
};

extern SecondLayer gSecondLayer;

}  // namespace flash_test
