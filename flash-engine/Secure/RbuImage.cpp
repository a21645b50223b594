/** @file
  RBU ("HDR BIOS") images: the "$RBU" wrapper around the BIOS, its optional
  "$BIS" block and the two CRCs at the end, checked before a shell flash and
  taken apart by the image checks.

  The CRC is the reflected CRC-32 of polynomial 04C11DB7h started at
  FFFFFFFFh without the final inversion.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include "EngineHelpers.h"
#include "EngineLog.h"
#include "SecureFlash.h"

#define RBU_HEADER_LENGTH_OFFSET  4
#define RBU_BIS_LENGTH_OFFSET     4
#define RBU_BIS_HEADER_BYTES      6
#define CRC32_POLYNOMIAL          0x04C11DB7U

STATIC UINT32   mCrc32Table[256];
STATIC BOOLEAN  mRbuImage;
STATIC BOOLEAN  mRbuSizeTrimmed;

UINT32
ReverseBits32 (
  IN UINT32  Value
  )
{
  UINT32  Result;
  UINTN   Bit;

  Result = 0;
  for (Bit = 0; Bit < 32; Bit++) {
    if ((Value & (1U << Bit)) != 0) {
      Result |= 1U << (31 - Bit);
    }
  }
  return Result;
}

VOID
BuildCrc32Table (
  VOID
  )
{
  UINT32  Index;
  UINT32  Value;
  UINTN   Bit;
  BOOLEAN Out;

  for (Index = 0; Index < 256; Index++) {
    Value = ReverseBits32 (Index);
    for (Bit = 0; Bit < 8; Bit++) {
      Out   = (BOOLEAN)((Value & 0x80000000U) != 0);
      Value = Value << 1;
      if (Out) {
        Value ^= CRC32_POLYNOMIAL;
      }
    }
    mCrc32Table[Index] = ReverseBits32 (Value);
  }
}

BOOLEAN
CalculateCrc32 (
  IN  CONST UINT8  *Data,
  IN  UINT32       Length,
  OUT UINT32       *Crc
  )
{
  UINT32  Value;
  UINT32  Index;

  if ((Data == NULL) || (Crc == NULL) || (Length == 0)) {
    return FALSE;
  }
  Value = 0xFFFFFFFFU;
  for (Index = 0; Index < Length; Index++) {
    Value = (Value >> 8) ^ mCrc32Table[(Value ^ Data[Index]) & 0xFF];
  }
  *Crc = Value;
  return TRUE;
}

STATIC
BOOLEAN
HasRbuSignature (
  IN CONST UINT8  *Image,
  IN UINT32       ImageSize
  )
{
  CHAR8  Signature[4];

  if ((Image == NULL) || (ImageSize < sizeof (Signature))) {
    return FALSE;
  }
  BuildSignature (Signature, "#RBU", sizeof (Signature));
  return IsSameBytes (Image, Signature, sizeof (Signature));
}

BOOLEAN
ParseRbuHeader (
  IN  CONST UINT8  *Image,
  IN  UINT32       ImageSize,
  OUT UINT32       *BiosOffset,
  OUT UINT32       *BiosSize
  )
{
  CHAR8   Signature[4];
  UINT64  Offset;
  UINT16  BisLength;
  UINT64  Size;

  if (!HasRbuSignature (Image, ImageSize)) {
    mRbuImage   = FALSE;
    *BiosOffset = 0;
    *BiosSize   = ImageSize;
    return FALSE;
  }
  mRbuImage   = TRUE;
  *BiosOffset = 0;
  *BiosSize   = 0;
  // Every length read from the file is checked against the file before use:
  // the header byte, the "$BIS" block and the 8 CRC bytes must all fit.
  if (ImageSize <= RBU_HEADER_LENGTH_OFFSET) {
    LevelPrint (4, u"RBU image too short for its header\n");
    return FALSE;
  }
  Offset = Image[RBU_HEADER_LENGTH_OFFSET];
  BuildSignature (Signature, "#BIS", sizeof (Signature));
  if ((Offset + RBU_BIS_HEADER_BYTES <= ImageSize) && IsSameBytes (Image + Offset, Signature, sizeof (Signature))) {
    CopyMem (&BisLength, Image + Offset + RBU_BIS_LENGTH_OFFSET, sizeof (BisLength));
    Offset += BisLength;
  }
  if (Offset + RBU_CRC_BYTES > ImageSize) {
    LevelPrint (4, u"RBU image shorter than its header and CRCs (header 0x%lx, image 0x%x)\n", Offset, ImageSize);
    return FALSE;
  }
  Size = ImageSize - Offset - RBU_CRC_BYTES;
  if ((Size % RBU_BIOS_ALIGNMENT) != 0) {
    Size            -= Size % RBU_BIOS_ALIGNMENT;
    mRbuSizeTrimmed  = TRUE;
  }
  *BiosOffset = (UINT32)Offset;
  *BiosSize   = (UINT32)Size;
  return TRUE;
}

BOOLEAN
IsRbuImage (
  VOID
  )
{
  return mRbuImage;
}

BOOLEAN
IsRbuSizeTrimmed (
  VOID
  )
{
  return mRbuSizeTrimmed;
}

VOID
SetRbuImageFlag (
  IN BOOLEAN  Value
  )
{
  mRbuImage = Value;
}

BOOLEAN
VerifyRbuImage (
  IN CONST UINT8  *Image,
  IN UINT32       ImageSize
  )
{
  UINT32  BiosOffset;
  UINT32  BiosSize;
  UINT32  End;
  UINT32  Crc;

  TraceEnter (u"VerifyRbuImage");
  if (!HasRbuSignature (Image, ImageSize)) {
    TraceExit (u"VerifyRbuImage (Not HDR BIOS)");
    return TRUE;
  }
  if (!ParseRbuHeader (Image, ImageSize, &BiosOffset, &BiosSize)) {
    ConsolePrint (u"RBU image is damaged: its header and checksums do not fit in the file.\r\n");
    TraceExit (u"VerifyRbuImage (Bad header)");
    return FALSE;
  }
  // ParseRbuHeader leaves the two CRCs inside the image: End + 8 <= ImageSize.
  End = BiosOffset + BiosSize;
  BuildCrc32Table ();
  Crc = 0;
  if (!CalculateCrc32 (Image, End + 4, &Crc) || (Crc != ReadUnaligned32 ((CONST UINT32 *)(Image + End + 4)))) {
    ConsolePrint (u"RBU image checksum fail!\r\n");
    TraceExit (u"VerifyRbuImage (Checksum fail)");
    return FALSE;
  }
  BuildCrc32Table ();
  Crc = 0;
  // The BIOS CRC starts at the header's end; an empty range has no CRC.
  if ((End <= Image[RBU_HEADER_LENGTH_OFFSET]) ||
      !CalculateCrc32 (Image + Image[RBU_HEADER_LENGTH_OFFSET], End - Image[RBU_HEADER_LENGTH_OFFSET], &Crc) ||
      (Crc != ReadUnaligned32 ((CONST UINT32 *)(Image + End))))
  {
    ConsolePrint (u"RBU BIOS checksum fail!\r\n");
    TraceExit (u"VerifyRbuImage (Checksum fail)");
    return FALSE;
  }
  TraceExit (u"VerifyRbuImage (Verify OK)");
  return TRUE;
}

VOID
ResetRbuState (
  VOID
  )
{
  mRbuImage       = FALSE;
  mRbuSizeTrimmed = FALSE;
}
