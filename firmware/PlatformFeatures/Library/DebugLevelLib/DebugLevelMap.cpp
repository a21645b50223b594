/** @file
  Mapping of the platform's debug-level settings to the print mask, shared by
  the PEI, DXE and SMM builds of the print-level library and by the PEIM that
  builds DEBUG_MASK_HOB.
**/
#include <Library/DebugLevelLib.h>

namespace {

// Level selected by each enable byte of "DebugMessageConfig", in order.
constexpr UINT32  kLevelBits[DEBUG_MESSAGE_CONFIG_LEVELS] = {
  DEBUG_MASK_INIT,     DEBUG_MASK_WARN,     DEBUG_MASK_LOAD,  DEBUG_MASK_FS,
  DEBUG_MASK_INFO,     DEBUG_MASK_DISPATCH, DEBUG_MASK_VARIABLE,
  DEBUG_MASK_BM,       DEBUG_MASK_BLKIO,    DEBUG_MASK_NET,   DEBUG_MASK_UNDI,
  DEBUG_MASK_LOADFILE, DEBUG_MASK_EVENT,    DEBUG_MASK_GCD,   DEBUG_MASK_CACHE,
  DEBUG_MASK_VERBOSE,  DEBUG_MASK_ERROR
};

// All bits except 4 and 5 (0x30), the pool and page allocation messages.
constexpr UINT32  kAllButPoolAndPage = 0xFFFFFFCFU;

// Presets 1..4; 0 stands for the default mask.
BOOLEAN
PresetMask (UINT8 Preset, UINT32 *Mask)
{
  switch (Preset) {
    case 0: *Mask = DEBUG_MASK_DEFAULT;   return TRUE;
    case 1: *Mask = DEBUG_MASK_INFO;      return TRUE;
    case 2: *Mask = DEBUG_MASK_ERROR;     return TRUE;
    case 3: *Mask = DEBUG_MASK_WARN;      return TRUE;
    case 4: *Mask = kAllButPoolAndPage;   return TRUE;
    // The result tells an unknown preset from a valid one, so each caller picks its own fallback:
    // DebugLevelToPrintMask takes the default mask, DebugMessageConfigToPrintMask takes 0.
    default: return FALSE;
  }
}

// Built from the same macro as gDebugMaskHobGuid, so the comparisons here need no link to that
// object.
const GUID  kDebugMaskHobName = DEBUG_MASK_HOB_GUID;

} // namespace

UINT32
EFIAPI
DebugLevelToPrintMask (
  IN UINT8  Selector
  )
{
  UINT32  Mask;

  return PresetMask (Selector, &Mask) ? Mask : DEBUG_MASK_DEFAULT;
}

UINT32
EFIAPI
DebugMessageConfigToPrintMask (
  IN CONST DEBUG_MESSAGE_CONFIG  *Config,
  IN UINT32                      DefaultMask
  )
{
  if (Config == NULL) {
    return DefaultMask;
  }

  if (Config->Custom == 0) {
    // Preset 0 is handled before PresetMask so that the caller's DefaultMask applies, not
    // DEBUG_MASK_DEFAULT.
    if (Config->Preset == 0) {
      return DefaultMask;
    }

    UINT32  Mask;
    return PresetMask (Config->Preset, &Mask) ? Mask : 0;
  }

  // In custom mode the mask is built only from the enable bytes. With just bytes 0 and 16 set it
  // is DEBUG_MASK_INIT | DEBUG_MASK_ERROR; with none set it is 0.
  UINT32  Mask = 0;
  for (UINTN Index = 0; Index < DEBUG_MESSAGE_CONFIG_LEVELS; Index++) {
    if (Config->LevelEnable[Index] != 0) {
      Mask |= kLevelBits[Index];
    }
  }

  return Mask;
}

BOOLEAN
EFIAPI
DebugMaskFromHob (
  IN CONST VOID  *GuidHob,
  OUT UINT32     *Mask
  )
{
  if ((GuidHob == NULL) || (Mask == NULL)) {
    return FALSE;
  }

  const DEBUG_MASK_HOB  *Hob = (const DEBUG_MASK_HOB *)GuidHob;
  // The exact length is checked before the name and mask are read. The HOB type is not checked
  // here; DebugMaskFindInHobList does that before calling.
  if (Hob->HobLength != DEBUG_MASK_HOB_LENGTH) {
    return FALSE;
  }

  const UINT8  *Left  = (const UINT8 *)&Hob->Name;
  const UINT8  *Right = (const UINT8 *)&kDebugMaskHobName;
  for (UINTN Index = 0; Index < sizeof (GUID); Index++) {
    if (Left[Index] != Right[Index]) {
      return FALSE;
    }
  }

  *Mask = Hob->DebugMask;
  return TRUE;
}

BOOLEAN
EFIAPI
DebugMaskFindInHobList (
  IN CONST VOID  *HobList,
  OUT UINT32     *Mask
  )
{
  if ((HobList == NULL) || (Mask == NULL)) {
    return FALSE;
  }

  constexpr UINT16  kGuidExtension = 0x0004;
  constexpr UINT16  kEndOfList     = 0xFFFF;
  constexpr UINT16  kGuidHobHeader = 24;

  const UINT8  *Hob = (const UINT8 *)HobList;
  // The limit ends the walk even if the list has no end marker.
  for (UINT32 Count = 0; Count < DEBUG_MASK_HOB_WALK_LIMIT; Count++) {
    UINT16  Type   = (UINT16)(Hob[0] | (Hob[1] << 8));
    UINT16  Length = (UINT16)(Hob[2] | (Hob[3] << 8));

    // A HOB shorter than its 8-byte generic header is malformed, and a length of 0 would keep the
    // walk on the same entry.
    if ((Type == kEndOfList) || (Length < 8)) {
      return FALSE;
    }

    if ((Type == kGuidExtension) && (Length >= kGuidHobHeader)) {
      // The GUID follows the 8-byte generic header, and 8 + 16 gives the 24 bytes required above.
      const UINT8  *Name  = Hob + 8;
      const UINT8  *Ours  = (const UINT8 *)&kDebugMaskHobName;
      BOOLEAN      Match  = TRUE;
      for (UINTN Index = 0; Index < sizeof (GUID); Index++) {
        if (Name[Index] != Ours[Index]) {
          Match = FALSE;
          break;
        }
      }

      if (Match) {
        // The first HOB of this name decides; a malformed one is ignored.
        return DebugMaskFromHob (Hob, Mask);
      }
    }

    Hob += Length;
  }

  return FALSE;
}
