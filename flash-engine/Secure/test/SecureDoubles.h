// Doubles of the second ZAPCI family and of the OEM hooks for the tests of
// the signed-image paths: each call is recorded, each answer scripted. The
// first family (13h-17h, 1Ah, 16h) stays with the scripted fake BIOS.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace secure_test {

struct ExtraWrite {
  uint8_t Type;
  uint8_t Offset;
  std::vector<uint8_t> Data;
};

struct Doubles {
  // PFAT (41h with types 58h/5Ah, 42h).
  bool PfatSupport = false;
  std::vector<std::string> PfatCalls;       // "58", "42", "5A" in order
  std::vector<uint32_t> PfatRequestSizes;   // DataSize of each 58h request
  std::vector<ExtraWrite> Writes;
  std::deque<bool> RequestAnswers;          // 58h; empty: accepted
  std::deque<bool> WriteAnswers;            // 42h; empty: accepted
  std::deque<bool> DoneAnswers;             // 5Ah; empty: accepted
  std::deque<uint64_t> Codes;               // 5Ah error codes; empty: 0

  // OEM secure flash (4Ch): answers {BiosValue, Flag0, Flag1, Flag2, Denied}.
  std::vector<uint8_t> OemPhases;
  bool OemValidateCall = true;
  bool OemUpdateCall = true;
  uint8_t ValidateAnswer[5] = { 0, 1, 0, 0, 0 };
  uint8_t UpdateAnswer[5] = { 1, 1, 0, 1, 0 };

  // ROM selection (54h).
  bool RomIdxOffered = false;
  uint32_t RomCount = 1;
  int32_t CurrentRom = 0;
  bool RomSetAccepts = true;
  std::vector<uint32_t> RomSets;

  // Factory copy (49h), model check (1Bh), image check (4Dh).
  bool FactoryCopyOffered = true;
  int FactoryCopyCalls = 0;
  bool ModelCheckAccepts = true;
  int ModelChecks = 0;
  bool SpecificCheckAccepts = true;

  // EC (21h/20h).
  int32_t EcSupportAnswer = 0;
  int EcWithProgress = 0;
  int EcWithoutProgress = 0;
  bool EcAccepts = true;

  // OEM hooks and the kept OEM command bytes.
  std::vector<std::pair<uint32_t, uint8_t>> OemStatus;
  std::vector<uint8_t> OemProgress;
  int KorvelReads = 0;
};

extern Doubles gDoubles;

}  // namespace secure_test
