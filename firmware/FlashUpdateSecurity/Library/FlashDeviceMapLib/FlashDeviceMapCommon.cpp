/** @file
  Lookups in the flash device map shared by the DXE/SMM and the PEI
  instances. Every lookup checks the signature, the header sum over 28
  bytes and the shape of the map before it walks the entries, so a damaged
  map in flash can never send a walk outside its 4 KB block. The instance
  supplies the map's address and whether lookups are still allowed.
**/
#include <FlashLayoutCommon.h>
#include <Library/BaseMemoryLib.h>
#include <Library/FlashDeviceMapLib.h>
#include <Library/PhysicalAddressLib.h>

#include "FlashDeviceMapInternal.h"

namespace {

constexpr UINT32  kFdmMinEntrySize = OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, Digest);
constexpr UINT32  kFdmMaxVisible = 255;

/// Steps 1 and 2: the map's header when the setting and the signature hold.
CONST FLASH_DEVICE_MAP_HEADER *
FdmLocateHeader (
  OUT UINT64  *MapBase
  )
{
  UINT64  Base = FdmInstanceMapBase ();

  *MapBase = Base;
  if (Base == 0) {
    return NULL;
  }
  CONST FLASH_DEVICE_MAP_HEADER  *Header =
    (CONST FLASH_DEVICE_MAP_HEADER *)PhysicalRangeToPointer (Base, sizeof (FLASH_DEVICE_MAP_HEADER));
  if ((Header == NULL) || (Header->Signature != FLASH_DEVICE_MAP_SIGNATURE)) {
    return NULL;
  }
  return Header;
}

/// All three validation steps plus the shape check; on success *Map is the
/// whole map (Size bytes).
EFI_STATUS
FdmOpenMap (
  OUT CONST UINT8  **Map
  )
{
  UINT64  Base;

  *Map = NULL;
  if (FdmLocateHeader (&Base) == NULL) {
    return EFI_NOT_FOUND;
  }
  CONST FLASH_DEVICE_MAP_HEADER  *Header =
    (CONST FLASH_DEVICE_MAP_HEADER *)PhysicalRangeToPointer (Base, sizeof (FLASH_DEVICE_MAP_HEADER));
  UINT32  Size = Header->Size;
  if ((Size < sizeof (FLASH_DEVICE_MAP_HEADER)) || (Size > FLASH_COMMON_DEVICE_MAP_SIZE)) {
    // The sum below covers 28 bytes; a map shorter than that, or longer than
    // its block, is not a map the lookups can trust.
    UINT8  Sum = 0;
    for (UINTN Index = 0; Index < FLASH_DEVICE_MAP_CHECKSUM_SPAN; Index++) {
      Sum = (UINT8)(Sum + ((CONST UINT8 *)Header)[Index]);
    }
    return (Sum != 0) ? EFI_SECURITY_VIOLATION : EFI_VOLUME_CORRUPTED;
  }
  CONST UINT8  *Bytes = (CONST UINT8 *)PhysicalRangeToPointer (Base, Size);
  return (Bytes == NULL) ? EFI_NOT_FOUND : (*Map = Bytes, FdmValidateMap (Bytes, Size));
}

/// Walks the visible entries; calls Visit with each and its 1-based visible
/// index. Visit returns TRUE to stop. The map was validated.
template <typename VISIT>
VOID
FdmWalk (
  IN CONST UINT8  *Map,
  IN VISIT        Visit
  )
{
  CONST FLASH_DEVICE_MAP_HEADER  *Header = (CONST FLASH_DEVICE_MAP_HEADER *)Map;
  UINT32                         Visible = 0;

  for (UINT64 Position = Header->HeaderLength;
       Position + Header->EntrySize <= Header->Size;
       Position += Header->EntrySize) {
    CONST FLASH_DEVICE_MAP_ENTRY  *Entry = (CONST FLASH_DEVICE_MAP_ENTRY *)(Map + Position);
    UINT32                        Attributes;
    CopyMem (&Attributes, &Entry->Attributes, sizeof (Attributes));
    if ((Attributes & FLASH_DEVICE_MAP_ATTRIBUTE_HIDDEN) != 0) {
      continue;
    }
    Visible++;
    if (Visit (Entry, Visible)) {
      return;
    }
  }
}

}  // namespace

EFI_STATUS
EFIAPI
FdmValidateMap (
  IN CONST VOID  *Map,
  IN UINT64      MapLength
  )
{
  if ((Map == NULL) || (MapLength < sizeof (FLASH_DEVICE_MAP_HEADER))) {
    return EFI_NOT_FOUND;
  }
  CONST UINT8                    *Bytes  = (CONST UINT8 *)Map;
  CONST FLASH_DEVICE_MAP_HEADER  *Header = (CONST FLASH_DEVICE_MAP_HEADER *)Map;
  if (Header->Signature != FLASH_DEVICE_MAP_SIGNATURE) {
    return EFI_NOT_FOUND;
  }
  UINT8  Sum = 0;
  for (UINTN Index = 0; Index < FLASH_DEVICE_MAP_CHECKSUM_SPAN; Index++) {
    Sum = (UINT8)(Sum + Bytes[Index]);
  }
  if (Sum != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  //
  // Shape: an entry holds at least the fields up to the digest; the header
  // length lies between the two header forms' minimum and Size; Size stays
  // inside the map's block; the entries fill Size exactly from HeaderLength
  // on; the visible entries fit the one-byte instance count.
  //
  if (EFI_ERROR (FdmCheckMapShape (Header, FLASH_DEVICE_MAP_HEADER_LENGTH_V1, kFdmMinEntrySize, NULL)) ||
      ((UINT64)Header->Size > MapLength) ||
      (((Header->Size - Header->HeaderLength) % Header->EntrySize) != 0)) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT32  Visible = 0;
  for (UINT64 Position = Header->HeaderLength; Position < Header->Size; Position += Header->EntrySize) {
    UINT32  Attributes;
    CopyMem (&Attributes, Bytes + Position + OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, Attributes), sizeof (Attributes));
    if ((Attributes & FLASH_DEVICE_MAP_ATTRIBUTE_HIDDEN) == 0) {
      Visible++;
    }
  }
  if (Visible > kFdmMaxVisible) {
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

UINT64
EFIAPI
FdmGetFlashBase (
  VOID
  )
{
  UINT64  Base;

  if (FdmInstanceAtRuntime ()) {
    return 0;
  }
  CONST FLASH_DEVICE_MAP_HEADER  *Header = FdmLocateHeader (&Base);
  if (Header == NULL) {
    return 0;
  }
  UINT64  FdBase;
  CopyMem (&FdBase, &Header->FdBaseAddress, sizeof (FdBase));
  return FdBase;
}

EFI_STATUS
EFIAPI
FdmGetEntry (
  IN  EFI_GUID  *RegionType,
  IN  UINT8     Instance,
  OUT UINT8     RegionId[16],
  OUT UINT64    *RegionOffset,
  OUT UINT64    *RegionSize,
  OUT UINT32    *Attributes
  )
{
  if (FdmInstanceAtRuntime ()) {
    return EFI_UNSUPPORTED;
  }
  if ((Instance == 0) || (RegionType == NULL) || (RegionId == NULL) || (RegionOffset == NULL) ||
      (RegionSize == NULL) || (Attributes == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  CONST UINT8  *Map;
  EFI_STATUS   Status = FdmOpenMap (&Map);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  UINT8    Matches = 0;
  BOOLEAN  Found   = FALSE;
  FdmWalk (Map, [&](CONST FLASH_DEVICE_MAP_ENTRY *Entry, UINT32) {
    if (CompareMem (&Entry->RegionType, RegionType, sizeof (EFI_GUID)) != 0) {
      return FALSE;
    }
    if (++Matches != Instance) {
      return FALSE;
    }
    CopyMem (RegionId, Entry->RegionId, 16);
    CopyMem (RegionOffset, &Entry->RegionOffset, sizeof (UINT64));
    CopyMem (RegionSize, &Entry->RegionSize, sizeof (UINT64));
    CopyMem (Attributes, &Entry->Attributes, sizeof (UINT32));
    Found = TRUE;
    return TRUE;
  });
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS
EFIAPI
FdmGetRegion (
  IN  EFI_GUID  *RegionType,
  IN  UINT8     Instance,
  OUT UINT64    *Address,
  OUT UINT64    *Size
  )
{
  if (FdmInstanceAtRuntime ()) {
    return EFI_UNSUPPORTED;
  }
  if ((Address == NULL) || (Size == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8   RegionId[16];
  UINT64  Offset;
  UINT64  Length;
  UINT32  Attributes;
  if (EFI_ERROR (FdmGetEntry (RegionType, Instance, RegionId, &Offset, &Length, &Attributes))) {
    return EFI_NOT_FOUND;
  }
  *Address = FdmGetFlashBase () + Offset;
  *Size    = Length;
  return EFI_SUCCESS;
}

VOID *
EFIAPI
FdmGetRegionAddress (
  IN EFI_GUID  *RegionType,
  IN UINT8     Instance
  )
{
  UINT64  Address;
  UINT64  Size;
  if (EFI_ERROR (FdmGetRegion (RegionType, Instance, &Address, &Size))) {
    return NULL;
  }
  return (VOID *)(UINTN)Address;
}

UINT64
EFIAPI
FdmGetRegionSize (
  IN EFI_GUID  *RegionType,
  IN UINT8     Instance
  )
{
  UINT64  Address;
  UINT64  Size;
  if (EFI_ERROR (FdmGetRegion (RegionType, Instance, &Address, &Size))) {
    return 0;
  }
  return Size;
}

EFI_STATUS
FdmCountVisibleEntries (
  OUT UINT8  *Count
  )
{
  CONST UINT8  *Map;
  EFI_STATUS   Status = FdmOpenMap (&Map);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  UINT8  Visible = 0;
  FdmWalk (Map, [&](CONST FLASH_DEVICE_MAP_ENTRY *, UINT32 Index) {
    Visible = (UINT8)Index;
    return FALSE;
  });
  *Count = Visible;
  return EFI_SUCCESS;
}
