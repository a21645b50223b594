/** @file
  The earlier engine's load-and-check entries: the normal path (LoadFileEx
  with NewROMFileCheck) and the secure path (GetNewBiosImage_S with
  NewROMFileCheck_S). Each chooses between a whole image and a region
  ("alone") image.

  Every load starts from a clean state: the alone mode of an earlier load
  is cleared, so a whole image after a region image gets its access checks
  and its region plan again. Every copy into the new-image buffer ends
  inside the ROM size and the buffer (a larger ROM is refused), an EC part
  inside the EC buffer, a protected-area image inside its area.

  VerifyChecksum: an image whose bytes add up to 0 (8-bit sum) passes, any
  other is refused.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include "EarlierEngine.h"
#include "EarlierInternal.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "EngineInit.h"
#include "EngineSupport.h"
#include "ZapciCalls.h"
#include "FlashEngineFlash.h"

STATIC CONST UINT8  *mLoadedImage     = NULL;
STATIC UINT32       mLoadedImageSize  = 0;

CONST UINT8 *
GetLoadedImage (
  OUT UINT32  *Size OPTIONAL
  )
{
  if (Size != NULL) {
    *Size = mLoadedImageSize;
  }
  return mLoadedImage;
}

/// FALSE, with the reason printed, when the ROM does not fit the buffer.
STATIC
BOOLEAN
IsRomSizeUsable (
  IN UINT32  RomSizeIn
  )
{
  if ((RomSizeIn == 0) || (RomSizeIn > ENGINE_NEW_BIOS_IMAGE_SIZE) || (m_pbyNewBiosImage == NULL)) {
    ConsolePrint (u"Error: ROM size 0x%x does not fit the image buffer (0x%x bytes).\r\n", RomSizeIn,
                  (UINT32)ENGINE_NEW_BIOS_IMAGE_SIZE);
    return FALSE;
  }
  return TRUE;
}

/// The 8-bit sum of the new image's Size bytes at the start of the buffer.
STATIC
UINT8
NewImageSum (
  IN UINT32  Size
  )
{
  UINT8   Sum;
  UINT32  Index;

  Sum = 0;
  for (Index = 0; Index < Size; Index++) {
    Sum = (UINT8)(Sum + m_pbyNewBiosImage[Index]);
  }
  return Sum;
}

///
/// Copies Size bytes of Data to the start of the new-image buffer; the rest
/// of the ROM's range is the erased value.
///
STATIC
VOID
CopyToNewImage (
  IN CONST UINT8  *Data,
  IN UINT32       Size,
  IN UINT32       RomSizeIn
  )
{
  if (Size < RomSizeIn) {
    SetMem (m_pbyNewBiosImage + Size, RomSizeIn - Size, 0xFF);
  }
  CopyMem (m_pbyNewBiosImage, Data, Size);
}

/// The checks after the copy: the checksum and the region maps.
STATIC
BOOLEAN
CheckCopiedImage (
  IN UINT32   Size,
  IN BOOLEAN  Secure
  )
{
  INT32  Result;

  // The other board variant's image carries the same model name: its layout
  // is what tells it apart, before anything is written.
  if (!CheckImageLayout (m_pbyNewBiosImage, RomSize)) {
    TraceExit (Secure ? u"NewROMFileCheck_S (image layout does not match the board)"
                      : u"NewROMFileCheck (image layout does not match the board)");
    return FALSE;
  }
  if (g_sFunctionalSwitch.VerifyChecksum && (NewImageSum (Size) != 0)) {
    if (Secure) {
      LevelPrint (4, u"ERROR: g_sFunctionalSwitch.bVerifyChecksum\n");
      TraceExit (u"NewROMFileCheck_S (fail)");
    } else {
      ConsolePrint (u"Error: The checksum of the image is incorrect.\r\n");
      TraceExit (u"NewROMFileCheck (checksum incorrect)");
    }
    return FALSE;
  }
  if (IsRegionSelected ()) {
    Result = SMI_DescriptorRegionMap ();
    if (Result <= 0) {
      SMI_FlashComplete (TRUE);
      ConsolePrint (u"Error: The flash regions of the image do not match the flash part (%d).\r\n", Result);
      TraceExit (Secure ? u"NewROMFileCheck_S (fail)" : u"NewROMFileCheck (fail)");
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN
NewROMFileCheck (
  IN UINT32  RomSizeIn,
  IN UINT32  ImageSize
  )
{
  CONST UINT8  *Image;
  UINT32       Offset;
  UINT32       Size;

  TraceEnter (u"NewROMFileCheck");
  Image = GetLoadedImage (NULL);
  if (!FindImageData (Image, ImageSize, &Offset, &Size) || !IsRomSizeUsable (RomSizeIn)) {
    TraceExit (u"NewROMFileCheck");
    return FALSE;
  }
  LevelPrint (4, u"dwInputImageSize = %x, dwRomSize = %x\n", Size, RomSizeIn);
  if (Size == RomSizeIn) {
    // The data is used as it is.
  } else if ((Size > RomSizeIn) && IsEcWithBios ()) {
    if (!SplitEcImage (&Offset, &Size, RomSizeIn, Image)) {
      TraceExit (u"NewROMFileCheck (size not match)");
      return FALSE;
    }
  } else if (IsRegionSelected () && (Size < RomSizeIn)) {
    // A region image planned by the region maps.
  } else {
    ConsolePrint (u"Error: Size not match!\nImage Size = 0x%x, ROM Size = 0x%x\r\n", Size, RomSizeIn);
    TraceExit (u"NewROMFileCheck (size not match)");
    return FALSE;
  }
  LevelPrint (4, u"NewROMFileCheck: Data Offset - %x\n", Offset);
  LevelPrint (4, u"NewROMFileCheck: Input Image Size - %x\n", Size);
  CopyToNewImage (Image + Offset, Size, RomSizeIn);
  if (!CheckCopiedImage (Size, FALSE)) {
    return FALSE;
  }
  TraceExit (u"NewROMFileCheck");
  return TRUE;
}

BOOLEAN
NewROMFileCheck_S (
  IN UINT32  RomSizeIn,
  IN UINT32  ImageSize
  )
{
  CONST UINT8  *Image;
  UINT32       Offset;
  UINT32       Size;

  TraceEnter (u"NewROMFileCheck_S");
  Image = GetSecureRunImage ();
  if ((Image == NULL) || (ImageSize > GetSecureRunImageCapacity ()) || !IsRomSizeUsable (RomSizeIn)) {
    TraceExit (u"NewROMFileCheck_S (size not match)");
    return FALSE;
  }
  Offset = 0;
  Size   = ImageSize;
  if (Size != RomSizeIn) {
    if ((Size > RomSizeIn) && IsEcWithBios ()) {
      if (!SplitEcImage (&Offset, &Size, RomSizeIn, Image)) {
        TraceExit (u"NewROMFileCheck_S (size not match)");
        return FALSE;
      }
    } else if (!IsRegionSelected () || (Size > RomSizeIn)) {
      ConsolePrint (u"Error: Size not match!\nImage Size = 0x%x, ROM Size = 0x%x\r\n", Size, RomSizeIn);
      TraceExit (u"NewROMFileCheck_S (size not match)");
      return FALSE;
    }
  }
  CopyToNewImage (Image + Offset, Size, RomSizeIn);
  if (!CheckCopiedImage (Size, TRUE)) {
    return FALSE;
  }
  TraceExit (u"NewROMFileCheck_S");
  return TRUE;
}

/// The EC size check of a combined image (ZAPCI 1806h and later).
STATIC
BOOLEAN
IsEcSizeAccepted (
  VOID
  )
{
  if ((g_sFunctionalSwitch.ZAPCIVersion >= 0x1806) && IsEcWithBios () &&
      ((UINT32)SMI_EcIsSupport (gEcImageSize) == 0xFFFFFFFFU))
  {
    return FALSE;
  }
  return TRUE;
}

STATIC
INTN
CheckPlatformRules (
  VOID
  )
{
  return CheckNewRomFVPlatformInfo (m_pbyNewBiosImage, RomSize, g_sFunctionalSwitch.ZAPCIVersion,
                                    g_sCurrentPlatformInfo.ModelName, g_sCurrentPlatformInfo.Version,
                                    &g_sFunctionalSwitch);
}

///
/// The image of one protected area (FlashProtectArea): copied into the
/// new-image buffer at the area's place; it must fit the area.
///
STATIC
BOOLEAN
LoadProtectAreaImage (
  IN CONST UINT8  *Image,
  IN UINT32       ImageSize
  )
{
  UINTN   Index;
  UINT32  Base;
  UINT64  Offset;
  UINT64  AreaSize;

  Base = GetRomBaseAddress ();
  for (Index = 0; Index < PROTECT_AREA_ROWS; Index++) {
    if (gProtectAreaTable.Type[Index] == ROM_MAP_TYPE_END) {
      break;
    }
    if ((gProtectAreaTable.Type[Index] != g_sFunctionalSwitch.FlashAreaType) || (gProtectAreaTable.Start[Index] < Base) ||
        (gProtectAreaTable.End[Index] < gProtectAreaTable.Start[Index]))
    {
      continue;
    }
    Offset   = (UINT64)gProtectAreaTable.Start[Index] - Base;
    AreaSize = (UINT64)gProtectAreaTable.End[Index] - gProtectAreaTable.Start[Index] + 1;
    if ((ImageSize > AreaSize) || (Offset + ImageSize > RomSize)) {
      ConsolePrint (u"Error: The image (0x%x bytes) does not fit protected area type 0x%x (0x%x bytes).\r\n", ImageSize,
                    g_sFunctionalSwitch.FlashAreaType, (UINT32)AreaSize);
      return FALSE;
    }
    CopyMem (m_pbyNewBiosImage + Offset, Image, ImageSize);
    return TRUE;
  }
  ConsolePrint (u"Error: No protected area of type 0x%x in the ROM map.\r\n", g_sFunctionalSwitch.FlashAreaType);
  return FALSE;
}

BOOLEAN
LoadFileEx (
  IN CONST UINT8  *Image,
  IN UINT32       ImageSize
  )
{
  INT32    Result;
  UINT32   Size;
  UINT32   HdrOffset;
  UINT32   CerOffset;
  BOOLEAN  Valid;

  TraceEnter (u"LoadFileEx");
  AloneFlashMode   = FALSE;
  mLoadedImage     = Image;
  mLoadedImageSize = ImageSize;
  if ((Image == NULL) || !EnsureWorkBuffers () || !IsRomSizeUsable (RomSize)) {
    TraceExit (u"LoadFileEx (NewROMFileCheck fail)");
    return FALSE;
  }

  if (g_sFunctionalSwitch.FlashProtectArea) {
    if (!LoadProtectAreaImage (Image, ImageSize)) {
      TraceExit (u"LoadFileEx (Flash protect area fail)");
      return FALSE;
    }
    TraceExit (u"LoadFileEx (Flash protect area success)");
    return TRUE;
  }

  Size  = ImageSize;
  Valid = FALSE;
  if (IsPfatImage (Image, ImageSize, &HdrOffset, &CerOffset, &Valid) && !GetPfatBiosSize (Image, ImageSize, &Size)) {
    Size = ImageSize;
  }

  if (IsRegionSelected ()) {
    Result = AloneFlashRegionMap (RomSize, Size);
    if (Result < 0) {
      TraceExit (u"LoadFileEx (AloneFlashRegionMap < 0)");
      return FALSE;
    }
    if (Result == 0) {
      //
      // The platform rules read the new BIOS: they apply when the image
      // went to the BIOS region.
      //
      if (GetAloneFlashTarget () != RegionRecordBios) {
        TraceExit (u"LoadFileEx (bios region - 0)");
        return TRUE;
      }
      if (!CheckImageLayout (m_pbyNewBiosImage, RomSize)) {
        TraceExit (u"LoadFileEx (image layout does not match the board)");
        return FALSE;
      }
      if (CheckPlatformRules () < 0) {
        TraceExit (u"LoadFileEx (CheckNewRomFVPlatformInfo error)");
        return FALSE;
      }
      if (!IsEcSizeAccepted ()) {
        TraceExit (u"LoadFileEx (Check EC size fail)");
        return FALSE;
      }
      TraceExit (u"LoadFileEx");
      return TRUE;
    }
  }

  if (!NewROMFileCheck (RomSize, Size)) {
    TraceExit (u"LoadFileEx (NewROMFileCheck fail)");
    return FALSE;
  }
  if (!IsEcSizeAccepted ()) {
    TraceExit (u"LoadFileEx (Check EC size fail)");
    return FALSE;
  }
  if (CheckPlatformRules () < 0) {
    TraceExit (u"LoadFileEx (CheckNewRomFVPlatformInfo fail)");
    return FALSE;
  }
  TraceExit (u"LoadFileEx");
  return TRUE;
}

BOOLEAN
GetNewBiosImage_S (
  IN UINT32  ImageSize
  )
{
  INT32  Result;

  TraceEnter (u"GetNewBiosImage_S");
  AloneFlashMode = FALSE;
  GetKorvelCommandFromVariable ();
  if (!EnsureWorkBuffers () || !IsRomSizeUsable (RomSize)) {
    TraceExit (u"GetNewBiosImage_S (New rom file check fail)");
    return FALSE;
  }
  if (IsRegionSelected ()) {
    Result = AloneFlashRegionMap_S (RomSize, ImageSize);
    if (Result < 0) {
      TraceExit (u"GetNewBiosImage_S (AloneFlashRegionMap_S fail)");
      return FALSE;
    }
    if (Result == 0) {
      if ((GetAloneFlashTarget () == RegionRecordBios) && (CheckPlatformRules () < 0)) {
        TraceExit (u"GetNewBiosImage_S (CheckNewRomFVPlatformInfo fail (1))");
        return FALSE;
      }
      TraceExit (u"GetNewBiosImage_S");
      return TRUE;
    }
  }
  if (!NewROMFileCheck_S (RomSize, ImageSize)) {
    TraceExit (u"GetNewBiosImage_S (New rom file check fail)");
    return FALSE;
  }
  if (CheckPlatformRules () < 0) {
    TraceExit (u"GetNewBiosImage_S (CheckNewRomFVPlatformInfo fail (2))");
    return FALSE;
  }
  TraceExit (u"GetNewBiosImage_S");
  return TRUE;
}

VOID
ResetEarlierImageState (
  VOID
  )
{
  mLoadedImage     = NULL;
  mLoadedImageSize = 0;
}
