// Doubles of the second ZAPCI family and the OEM hooks (strong definitions
// in place of the engine's replaceable ones).
#include "SecureDoubles.h"

#include <cstring>

#include "ZapciCalls2.h"
#include "FlashEngineFlash.h"

namespace secure_test {
// Gives the engine scripted BIOS and OEM answers and records what it asked for. The functions
// share gDoubles: answers come from its fields and queues, and calls are noted in its lists and
// counters. SecureTest puts gDoubles back to its defaults before and after each test, so a script
// has to be set after SetUp has run.
Doubles gDoubles;
}

using secure_test::gDoubles;

namespace {

// An empty queue means accepted, so a test queues answers only up to the refusal it is after;
// later calls succeed again.
bool Next (std::deque<bool> &Answers)
{
  if (Answers.empty ()) {
    return true;
  }
  bool Answer = Answers.front ();
  Answers.pop_front ();
  return Answer;
}

}  // namespace

BOOLEAN IsPfatSupport (VOID) { return gDoubles.PfatSupport ? TRUE : FALSE; }

BOOLEAN SMI_PfatDataComm (IN UINT8 Type, IN UINT8 Argument, IN UINT32 DataSize, OUT UINT64 *Value)
{
  (void)Argument;
  if (Type == EXTRA_DATA_TYPE_PFAT) {
    gDoubles.PfatCalls.push_back ("58");
    gDoubles.PfatRequestSizes.push_back (DataSize);
    return Next (gDoubles.RequestAnswers) ? TRUE : FALSE;
  }
  // Any type other than EXTRA_DATA_TYPE_PFAT is recorded as "5A".
  gDoubles.PfatCalls.push_back ("5A");
  uint64_t Code = 0;
  // The code is taken from the queue even when Value is null, so the script stays in step with the
  // calls.
  if (!gDoubles.Codes.empty ()) {
    Code = gDoubles.Codes.front ();
    gDoubles.Codes.pop_front ();
  }
  if (Value != nullptr) {
    *Value = Code;
  }
  return Next (gDoubles.DoneAnswers) ? TRUE : FALSE;
}

BOOLEAN SMI_OemExtraDataWrite (IN UINT8 Type, IN CONST VOID *Data, IN UINT32 Size, IN UINT8 Offset)
{
  gDoubles.PfatCalls.push_back ("42");
  const auto *Bytes = static_cast<const uint8_t *> (Data);
  gDoubles.Writes.push_back ({ Type, Offset, std::vector<uint8_t> (Bytes, Bytes + Size) });
  return Next (gDoubles.WriteAnswers) ? TRUE : FALSE;
}

BOOLEAN SMI_OemSecureFlash (IN VOID *Image, IN UINT32 ImageSize, IN UINT8 Phase, OUT UINT8 Answer[5])
{
  (void)Image;
  (void)ImageSize;
  gDoubles.OemPhases.push_back (Phase);
  // Phase 1 gets the validation answer and any other value the update answer. The five bytes are
  // filled in even when the call itself is scripted to fail.
  std::memcpy (Answer, (Phase == 1) ? gDoubles.ValidateAnswer : gDoubles.UpdateAnswer, 5);
  return ((Phase == 1) ? gDoubles.OemValidateCall : gDoubles.OemUpdateCall) ? TRUE : FALSE;
}

BOOLEAN SMI_V5NGetBiosRomIdx (OUT UINT32 *RomCount, OUT INT32 *CurrentRom)
{
  if (!gDoubles.RomIdxOffered) {
    return FALSE;
  }
  *RomCount   = gDoubles.RomCount;
  *CurrentRom = gDoubles.CurrentRom;
  return TRUE;
}

BOOLEAN SMI_V5NSetBiosRomIdx (IN UINT32 Index)
{
  // A refused request is recorded too, but only an accepted one moves CurrentRom, which tests use
  // to route writes and to see the index restored.
  gDoubles.RomSets.push_back (Index);
  if (!gDoubles.RomSetAccepts) {
    return FALSE;
  }
  gDoubles.CurrentRom = static_cast<int32_t> (Index);
  return TRUE;
}

BOOLEAN SMI_FactoryCopyRestore (VOID)
{
  gDoubles.FactoryCopyCalls++;
  return gDoubles.FactoryCopyOffered ? TRUE : FALSE;
}

BOOLEAN SMI_SkipModelCheckVerify (IN UINT32 BiosSize, IN UINT32 EcImageSize, IN FLASH_BLOCK_ENTRY *Blocks,
                                  IN CONST UINT8 *BiosImage, IN CONST UINT8 *EcImage)
{
  (void)BiosSize; (void)EcImageSize; (void)Blocks; (void)BiosImage; (void)EcImage;
  gDoubles.ModelChecks++;
  return gDoubles.ModelCheckAccepts ? TRUE : FALSE;
}

BOOLEAN SMI_SpecificCheckByBios (IN CONST UINT8 *Image, IN UINT32 ImageSize, IN UINT32 PermissionMask)
{
  (void)Image; (void)ImageSize; (void)PermissionMask;
  return gDoubles.SpecificCheckAccepts ? TRUE : FALSE;
}

INT32 SMI_EcIsSupport (IN UINT32 EcFileSize)
{
  (void)EcFileSize;
  return gDoubles.EcSupportAnswer;
}

BOOLEAN FlashEc (VOID)
{
  gDoubles.EcWithProgress++;
  return gDoubles.EcAccepts ? TRUE : FALSE;
}

BOOLEAN FlashEcWithoutProcess (VOID)
{
  gDoubles.EcWithoutProgress++;
  return gDoubles.EcAccepts ? TRUE : FALSE;
}

EFI_STATUS ReportOemStatus (IN UINT32 Code, IN UINT8 Value)
{
  gDoubles.OemStatus.push_back ({ Code, Value });
  return EFI_SUCCESS;
}

EFI_STATUS ReportOemProgress (IN UINT8 Value)
{
  gDoubles.OemProgress.push_back (Value);
  return EFI_SUCCESS;
}

EFI_STATUS GetKorvelCommandFromVariable (VOID)
{
  gDoubles.KorvelReads++;
  return EFI_NOT_FOUND;
}
