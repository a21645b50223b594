// Fuzz target: any ZAPCI 17h answer, region selection and region image size
// through the alone placement (AloneFlashRegionMap). Whatever the answer,
// nothing is written outside the chosen region of the new-image buffer,
// only that region is planned, and every ZAPCI page is released.
//
// Input: byte 0 the selection (bit 0 BIOS, 1 ME, 2 GbE, 3 DESC, 4 Platform
// Data, 5 EC with BIOS), bytes 1-4 the image size, then up to 512 bytes of
// 17h answer; the image bytes repeat the rest of the input.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <Uefi.h>

#include "EarlierFuzzSupport.h"
#include "EarlierEngine.h"
#include "EarlierInternal.h"
#include "CommandFilter.h"
#include "EngineInit.h"

UINT32 RomSize = 0;

namespace {
constexpr UINT32 kRom    = 0x40000;
constexpr UINT32 kBase   = 0xFFFC0000;
constexpr UINT32 kBlock  = 0x4000;
constexpr UINT32 kBlocks = kRom / kBlock;
constexpr UINT32 kGuard  = kBlock;
constexpr UINT8  kFill   = 0xA5;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const unsigned char *Data, size_t Size)
{
  if (Size < 5) {
    return 0;
  }
  gFuzz.Start ();
  InitialFunctionalSwitch (TRUE);
  ResetRegionMapState ();
  const UINT8 Selection = Data[0];
  UINT32 ImageSize;
  std::memcpy (&ImageSize, Data + 1, 4);
  ImageSize %= kRom + 2 * kBlock + 1;
  const size_t AnswerBytes = (Size - 5 < sizeof (gFuzz.Answer)) ? Size - 5 : sizeof (gFuzz.Answer);
  std::memset (gFuzz.Answer, 0xFF, sizeof (gFuzz.Answer));
  std::memcpy (gFuzz.Answer, Data + 5, AnswerBytes);
  const unsigned char *Rest = Data + 5 + AnswerBytes;
  const size_t RestSize     = Size - 5 - AnswerBytes;
  std::vector<UINT8> Image (ImageSize);
  for (size_t Index = 0; Index < ImageSize; Index++) {
    Image[Index] = RestSize != 0 ? Rest[Index % RestSize] : UINT8 (Index * 7);
  }
  gFuzz.Image     = Image.data ();
  gFuzz.ImageSize = ImageSize;

  SetRomBaseAddress (kBase);
  RomSize          = kRom;
  gFuzz.BlockCount = kBlocks;
  for (UINT32 Index = 0; Index < kBlocks; Index++) {
    BlockTable[Index] = { kBase + Index * kBlock, kBlock, 0 };
  }
  SetBlockCount (kBlocks);
  g_sFunctionalSwitch.Bios               = (Selection & 0x01) ? 1 : 0;
  g_sFunctionalSwitch.ME                 = (Selection & 0x02) ? 1 : 0;
  g_sFunctionalSwitch.GbE                = (Selection & 0x04) ? 1 : 0;
  g_sFunctionalSwitch.DESC               = (Selection & 0x08) ? 1 : 0;
  g_sFunctionalSwitch.PlatformData       = (Selection & 0x10) ? 1 : 0;
  g_sFunctionalSwitch.UpdateEcWithBios   = (Selection & 0x20) ? 1 : 0;
  g_sFunctionalSwitch.SMIErrorRetryCount = 1;
  g_sFunctionalSwitch.SMIErrorRetryDelay = 0;
  std::memset (m_pbyNewBiosImage, kFill, kRom + kGuard);

  const INT32 Result = AloneFlashRegionMap (kRom, ImageSize);
  gFuzz.CheckPagesReleased ();
  if ((Result < -1) || (Result > 1)) {
    std::abort ();
  }

  UINT64 First = 0, End = 0;
  if (Result == 0) {
    const REGION_RECORD &Region = gCurrentRegionMap[GetAloneFlashTarget ()];
    First = Region.Offset;
    End   = (UINT64)Region.Offset + Region.Size;
    if ((End > kRom) || (Region.Size == 0)) {
      std::abort ();
    }
    for (UINT32 Index = 0; Index < kBlocks; Index++) {
      const UINT64 Start = (UINT64)Index * kBlock;
      const bool Outside = (Start + kBlock <= (First & ~UINT64 (kBlock - 1))) || (Start >= End);
      if (Outside && (BlockTable[Index].Flag != 1)) {
        std::abort ();   // a block outside the region planned for writing
      }
    }
  }
  for (UINT64 Index = 0; Index < kRom + kGuard; Index++) {
    if (((Index < First) || (Index >= End)) && (m_pbyNewBiosImage[Index] != kFill)) {
      std::abort ();   // a byte written outside the region
    }
  }
  return 0;
}
