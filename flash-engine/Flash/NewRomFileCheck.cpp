/** @file
  The current engine's new-image check: where the data lies in the image
  (normal, secure or RBU), the EC part split off a larger image, the region
  match with the running flash and the block plan of the chosen regions.
  The earlier engine checks a new image under another contract, so this
  check lives in a file of its own.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/MemoryAllocationLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "EnginePackage.h"
#include "ZapciInternal.h"
#include "FlashEngineFlash.h"


// ---------------------------------------------------------------------------
// Block plan
// ---------------------------------------------------------------------------

STATIC
VOID
SetAllFlags (
  IN UINT8  Flag
  )
{
  UINT32  Index;
  UINT32  Count;

  Count = GetFlashBlockCount ();
  // Flag 1 makes RunNormalFlash skip a block and 0 lets it be written, so a plan starts with all
  // blocks at 1 and then clears the chosen ones. The second bound keeps the loop inside the table
  // if the block count is larger.
  for (Index = 0; (Index < Count) && (Index < FLASH_BLOCK_TABLE_MAX); Index++) {
    BlockTable[Index].Flag = Flag;
  }
}

/// Marks for writing the blocks whose aligned start lies in [First, Last].
STATIC
VOID
MarkRegionBlocks (
  IN UINT32  RegionOffset,
  IN UINT32  RegionSize
  )
{
  UINT32  Index;
  UINT32  Count;
  UINT64  First;
  UINT64  Last;
  UINT64  Start;
  UINT32  BlockSize;

  // With a size of zero, Last would fall one byte before First, or wrap to the highest value if
  // First is 0.
  if (RegionSize == 0) {
    return;
  }
  Count     = GetFlashBlockCount ();
  BlockSize = BlockTable[0].Size;
  // The sums are 64-bit because a region may end at the 4 GiB boundary: 0xFF000000 + 0x1000000 is
  // 0x100000000, which gives Last = 0xFFFFFFFF instead of a wrapped value.
  First     = (UINT64)GetRomBaseAddress () + RegionOffset;
  Last      = First + RegionSize - 1;
  for (Index = 0; (Index < Count) && (Index < FLASH_BLOCK_TABLE_MAX); Index++) {
    Start = BlockTable[Index].Address;
    if (BlockSize != 0) {
      // Rounds the start down to a multiple of the first entry's size: with 0x1000 blocks,
      // 0xFF001800 becomes 0xFF001000. The test for zero keeps the modulo from dividing by zero.
      Start -= Start % BlockSize;
    }
    if ((Start >= First) && (Start <= Last)) {
      // Flags are only cleared here, so calls for several regions add up. The caller has to set
      // them all to 1 beforehand.
      BlockTable[Index].Flag = 0;
    }
  }
}

// The result decides whether NewROMFileCheck builds a block plan for a whole image, and whether an
// unreadable region map is fatal.
STATIC
BOOLEAN
IsAnyRegionSelected (
  VOID
  )
{
  UINTN  Index;

  if (g_sFunctionalSwitch.DESC || g_sFunctionalSwitch.Bios || g_sFunctionalSwitch.ME ||
      g_sFunctionalSwitch.GbE || g_sFunctionalSwitch.PlatformData) {
    return TRUE;
  }
  for (Index = 0; Index < CHIPSET_REGION_COUNT; Index++) {
    if (g_sFunctionalSwitch.ChipsetRegion[Index] != CHIPSET_REGION_EMPTY) {
      return TRUE;
    }
  }
  return FALSE;
}

STATIC
UINT8
RegionFlag (
  IN UINT8  Type
  )
{
  switch (Type) {
    case REGION_TYPE_DESCRIPTOR:    return g_sFunctionalSwitch.DESC;
    case REGION_TYPE_BIOS:          return g_sFunctionalSwitch.Bios;
    case REGION_TYPE_ME:            return g_sFunctionalSwitch.ME;
    case REGION_TYPE_GBE:           return g_sFunctionalSwitch.GbE;
    case REGION_TYPE_PLATFORM_DATA: return g_sFunctionalSwitch.PlatformData;
    // A type without a switch of its own counts as not selected; further types are chosen through
    // the ChipsetRegion list instead.
    default:                        return 0;
  }
}

STATIC
BOOLEAN
IsChipsetRegionSelected (
  IN UINT8  Type
  )
{
  UINTN  Index;

  for (Index = 0; Index < CHIPSET_REGION_COUNT; Index++) {
    // Unused slots are ruled out first, so a Type equal to the empty marker can't match one of
    // them.
    if ((g_sFunctionalSwitch.ChipsetRegion[Index] != CHIPSET_REGION_EMPTY) &&
        (g_sFunctionalSwitch.ChipsetRegion[Index] == Type)) {
      return TRUE;
    }
  }
  return FALSE;
}

/// Every platform region must appear with the same place in the image.
STATIC
BOOLEAN
RegionsMatch (
  VOID
  )
{
  REGION_MAP_ENTRY  Platform;
  REGION_MAP_ENTRY  File;
  UINTN             Index;
  UINTN             Other;
  BOOLEAN           Found;

  // The comparison runs one way: extra regions in the image are ignored, and an empty platform map
  // matches. The order of entries may differ between the two maps.
  for (Index = 0; GetRegionMapEntry (gPlatformRegionMap, Index, &Platform); Index++) {
    Found = FALSE;
    for (Other = 0; GetRegionMapEntry (gFileRegionMap, Other, &File); Other++) {
      if ((File.Type == Platform.Type) && (File.Offset == Platform.Offset) && (File.Size == Platform.Size)) {
        Found = TRUE;
        // Differing access rights don't fail the match; they only cause a warning, which a switch
        // can silence.
        if ((File.Access != Platform.Access) && !g_sFunctionalSwitch.DisableAccessRightWarningMessage) {
          PrintError (u"Warning : New region (type %d) access rights will be modified\r\n", Platform.Type);
        }
        break;
      }
    }
    if (!Found) {
      return FALSE;
    }
  }
  return TRUE;
}

// Narrows Offset and Size to the payload, then fills m_pbyNewBiosImage and sets the block flags
// that RunNormalFlash follows. A late failure can leave the EC data, the flags or part of the
// working image already changed, so the caller must stop on FALSE.
BOOLEAN
NewROMFileCheck (
  IN UINT32       RomSizeIn,
  IN UINT32       ImageSize,
  IN CONST UINT8  *Image
  )
{
  UINT32            Offset;
  UINT32            Size;
  UINT32            EcSize;
  UINT32            MapSize;
  BOOLEAN           Selected;
  BOOLEAN           WholeImage;
  REGION_MAP_ENTRY  Entry;
  UINTN             Index;
  UINT8             Type;
  BOOLEAN           Found;

  TraceEnter (u"NewROMFileCheck");
  // RomSizeIn is the length later filled and copied into the working image, so it must not exceed
  // that buffer's capacity.
  if ((Image == NULL) || (m_pbyNewBiosImage == NULL) || (RomSizeIn == 0) || (RomSizeIn > ENGINE_NEW_BIOS_IMAGE_SIZE)) {
    TraceExit (u"NewROMFileCheck (Invalid parameter)");
    return FALSE;
  }
  if (IsSecureImageFlagSet ()) {
    LevelPrint (4, u"Secure Image\n");
    if (!GetSecureImage (Image, ImageSize, &Offset, &Size)) {
      TraceExit (u"NewROMFileCheck (Get secure image failed)");
      return FALSE;
    }
  } else if (IsRbuImage () || IsRbuSizeTrimmed ()) {
    LevelPrint (4, u"Rbu Image\n");
    // The BIOS must lie inside the wrapper; an empty one is not usable.
    if (!ParseRbuHeader (Image, ImageSize, &Offset, &Size) || (Size == 0)) {
      TraceExit (u"NewROMFileCheck (Get rbu image failed)");
      return FALSE;
    }
  } else {
    LevelPrint (4, u"Normal Image\n");
    Offset = 0;
    Size   = ImageSize;
  }

  if ((RomSizeIn < Size) && !g_sFunctionalSwitch.AmdDualROM) {
    if (!g_sFunctionalSwitch.UpdateEcWithBiosAndPercentage && !g_sFunctionalSwitch.UpdateEcWithBios &&
        !g_sFunctionalSwitch.EcBiosOnly) {
      PrintError (u"Error: Image Size too big. RomSize = %x, ImageSize = %x", RomSizeIn, Size);
      TraceExit (u"NewROMFileCheck (Image size too big)");
      return FALSE;
    }
    // The excess at the front is the EC part. With a ROM of 0x1000000 and a Size of 0x1020000,
    // EcSize is 0x20000, Offset moves on by 0x20000 and Size drops to 0x1000000.
    EcSize = Size - RomSizeIn;
    if ((EcSize > ENGINE_EC_IMAGE_SIZE) || (m_pbyEcImage == NULL)) {
      TraceExit (u"NewROMFileCheck (Image size too big)");
      return FALSE;
    }
    CopyMem (m_pbyEcImage, Image + Offset, EcSize);
    gEcImageSize    = EcSize;
    gEcImagePresent = TRUE;
    Offset += EcSize;
    Size    = RomSizeIn;
  }

  Selected = IsAnyRegionSelected ();
  MapSize  = (Size > ZAPCI_PAGE_SIZE) ? Size : ZAPCI_PAGE_SIZE;
  if (SMI_GetExternalRomMap (Image + Offset, (Size < ZAPCI_PAGE_SIZE) ? Size : MapSize)) {
    // Regions are compared when the payload is as large as the ROM, when the size check is waived,
    // or when a selected descriptor has exactly its region's size. A smaller single-region payload
    // is checked further down by size and access.
    if ((((Size == RomSizeIn) || g_sFunctionalSwitch.SkipImageSizeCheck) ||
         (g_sFunctionalSwitch.DESC && (Size == gPlatformRegionSummary[REGION_TYPE_DESCRIPTOR].Size))) &&
        !g_sFunctionalSwitch.SkipRegionCheck) {
      if (!RegionsMatch ()) {
        TraceExit (u"Platform region and image region not match.");
        return FALSE;
      }
    }
  } else if (Selected) {
    TraceExit (u"NewROMFileCheck (Get external rom map failed.)");
    return FALSE;
  }

  // Without AmdDualROM, Size can no longer exceed RomSizeIn here, because the EC split has already
  // cut it down.
  WholeImage = (BOOLEAN)((Size >= RomSizeIn) || g_sFunctionalSwitch.SkipImageSizeCheck);
  if (WholeImage) {
    // With nothing selected, the block flags stay as they were before the call.
    if (Selected) {
      SetAllFlags (1);
      for (Index = 0; GetRegionMapEntry (gPlatformRegionMap, Index, &Entry); Index++) {
        if ((Entry.Type < REGION_SUMMARY_TYPES) && (RegionFlag (Entry.Type) == 1)) {
          if (!g_sFunctionalSwitch.SkipRegionCheck && (Entry.Access == 0)) {
            TraceExit (u"NewROMFileCheck (Flash region access disable 1.)");
            return FALSE;
          }
          MarkRegionBlocks (Entry.Offset, Entry.Size);
        }
      }
      for (Index = 0; GetRegionMapEntry (gPlatformRegionMap, Index, &Entry); Index++) {
        if ((Entry.Type >= 5) && (Entry.Type <= 0xFD) && IsChipsetRegionSelected (Entry.Type)) {
          if (!g_sFunctionalSwitch.SkipRegionCheck && (Entry.Access == 0)) {
            TraceExit (u"NewROMFileCheck (Flash region access disable 2.)");
            return FALSE;
          }
          MarkRegionBlocks (Entry.Offset, Entry.Size);
        }
      }
    }
    // The image may be shorter than the ROM only with SkipImageSizeCheck:
    // the rest of the working image is left as the flash's erased state.
    if (Size < RomSizeIn) {
      SetMem (m_pbyNewBiosImage, RomSizeIn, 0xFF);
      CopyMem (m_pbyNewBiosImage, Image + Offset, Size);
    } else {
      CopyMem (m_pbyNewBiosImage, Image + Offset, RomSizeIn);
    }
    // The second ROM is copied behind the first only if both the image and the working image can
    // hold two. Otherwise just the first is taken, without an error.
    if (g_sFunctionalSwitch.AmdDualROM && ((UINT64)Offset + 2ULL * RomSizeIn <= ImageSize) &&
        (2ULL * RomSizeIn <= ENGINE_NEW_BIOS_IMAGE_SIZE)) {
      CopyMem (m_pbyNewBiosImage + RomSizeIn, Image + Offset + RomSizeIn, RomSizeIn);
    }
  } else {
    Found = FALSE;
    Type  = 0;
    // A payload smaller than the ROM is treated as one region: the first selected type in
    // ascending order wins, and other selected types are not written.
    for (Index = 0; Index < REGION_SUMMARY_TYPES; Index++) {
      if (RegionFlag ((UINT8)Index) == 1) {
        Type  = (UINT8)Index;
        Found = TRUE;
        break;
      }
    }
    if (!g_sFunctionalSwitch.SkipRegionCheck) {
      if (!Found) {
        TraceExit (u"NewROMFileCheck (Image size too small.)");
        return FALSE;
      }
      // The size must match exactly, since the payload has no other sign of which region it holds.
      if (Size != gPlatformRegionSummary[Type].Size) {
        TraceExit (u"NewROMFileCheck (Region flash size not match.)");
        return FALSE;
      }
      if (gPlatformRegionSummary[Type].Access == 0) {
        TraceExit (u"NewROMFileCheck (Flash region access disable.)");
        return FALSE;
      }
    }
    // If no type was found, which gets this far only with SkipRegionCheck, all blocks stay skipped
    // and nothing is copied.
    SetAllFlags (1);
    if (Found) {
      for (Index = 0; GetRegionMapEntry (gPlatformRegionMap, Index, &Entry); Index++) {
        if (Entry.Type != Type) {
          continue;
        }
        // Never copy past the image or the working image.
        if (((UINT64)Entry.Offset + Entry.Size > RomSizeIn) || ((UINT64)Offset + Entry.Size > ImageSize)) {
          TraceExit (u"NewROMFileCheck (Region flash size not match.)");
          return FALSE;
        }
        MarkRegionBlocks (Entry.Offset, Entry.Size);
        // The payload holds just the region, so it is read from Offset but placed at the region's
        // own position in the ROM.
        CopyMem (m_pbyNewBiosImage + Entry.Offset, Image + Offset, Entry.Size);
        // A type may have several map entries, which use up the payload in map order: after an
        // entry of 0x1000 bytes, the next one reads 0x1000 further on.
        Offset += Entry.Size;
      }
    }
  }
  TraceExit (u"NewROMFileCheck");
  return TRUE;
}
