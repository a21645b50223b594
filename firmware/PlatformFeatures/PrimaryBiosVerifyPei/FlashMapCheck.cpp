/** @file
  The integrity check's reading of the flash device map and its walk over
  the digests.

  The map is flash contents, so nothing in it is trusted: a map is usable
  only when its header length covers the variant's header form (20 or 28
  bytes) and stays within Size, its entries hold the whole 32-byte digest,
  it ends inside the flash window and it has at most 255 entries; offsets
  and sizes are read in full width and a hashed region must lie inside the
  BIOS window. Anything else is an integrity failure, never a pass and never
  a read outside the window. A map found by the downward scan meets the same
  rules.
**/
#include <PiPei.h>
#include <Protocol/PcdProtocols.h>
#include <Library/BaseMemoryLib.h>
#include <Library/FlashDeviceMapLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/PhysicalAddressLib.h>

#include "PrimaryBiosVerifyPei.h"

namespace {

constexpr UINT32  kHeaderLength = PRIMARY_BIOS_MAP_HEADER_LENGTH;

///
/// The map's address as the variant knows it: a fixed block in the first
/// variant, PcdFlashDeviceMapBase in the second (0 when the settings service
/// is not there).
///
UINT64
MapCandidate (
  VOID
  )
{
  if constexpr (BOARD_VARIANT == 1) {
    return PRIMARY_BIOS_MAP_ADDRESS_V1;
  }
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();
  EFI_PEI_PCD_PPI         *Pcd          = NULL;
  if ((PeiServices == NULL) || (*PeiServices == NULL) ||
      EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, &gEfiPeiPcdPpiGuid, 0, NULL, (VOID **)&Pcd)) ||
      (Pcd == NULL)) {
    return 0;
  }
  return Pcd->Get64 (&gPlatformDynamicExTokenSpaceGuid, PCD_FLASH_DEVICE_MAP_BASE_TOKEN);
}

UINT8
ByteSum (
  IN CONST UINT8  *Bytes,
  IN UINTN        Length
  )
{
  UINT8  Sum = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    Sum = (UINT8)(Sum + Bytes[Index]);
  }
  return Sum;
}

///
/// Opens the map at Address: signature, shape, window and header sum. On
/// success *Map covers the whole map (Size bytes) and *Count is its number of
/// entries.
///
EFI_STATUS
OpenMap (
  IN  UINT64       Address,
  OUT CONST UINT8  **Map,
  OUT UINT8        *Count
  )
{
  if ((Address < PRIMARY_BIOS_FLASH_BASE) || (Address > PRIMARY_BIOS_FLASH_LIMIT - kHeaderLength)) {
    return EFI_NOT_FOUND;
  }
  CONST FLASH_DEVICE_MAP_HEADER  *Header = (CONST FLASH_DEVICE_MAP_HEADER *)PhysicalRangeToPointer (Address, kHeaderLength);
  if (Header->Signature != FLASH_DEVICE_MAP_SIGNATURE) {
    return EFI_NOT_FOUND;
  }
  UINT32  Entries = 0;
  if (EFI_ERROR (FdmCheckMapShape (Header, kHeaderLength, PRIMARY_BIOS_MAP_MIN_ENTRY_SIZE, &Entries)) ||
      ((UINT64)Header->Size > PRIMARY_BIOS_FLASH_LIMIT - Address) ||
      (Entries > PRIMARY_BIOS_MAP_MAX_ENTRIES)) {
    return EFI_VOLUME_CORRUPTED;
  }
  CONST UINT8  *Bytes = (CONST UINT8 *)PhysicalRangeToPointer (Address, Header->Size);
  //
  // Header sum: the second variant's maps over HeaderLength bytes, the first
  // variant's over their 20-byte header.
  //
  UINT32  Reach = (BOARD_VARIANT == 2) ? Header->HeaderLength : FLASH_DEVICE_MAP_HEADER_LENGTH_V1;
  if (ByteSum (Bytes, Reach) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  *Map   = Bytes;
  *Count = (UINT8)Entries;
  return EFI_SUCCESS;
}

BOOLEAN
IsHashedRegionType (
  IN CONST EFI_GUID  *RegionType
  )
{
  return CompareGuid (RegionType, &gFdmRegionTypeFvGuid) || CompareGuid (RegionType, &gFdmRegionTypeBvdtGuid) ||
         CompareGuid (RegionType, &gFdmRegionTypeMicrocodeGuid);
}

} // namespace

EFI_STATUS
CheckFdmHeader (
  IN  CONST VOID  *Map,
  OUT UINT8       *Count
  )
{
  if (Count == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (Map == NULL) {
    return EFI_NOT_FOUND;
  }
  CONST UINT8  *Opened = NULL;
  return OpenMap (PointerToPhysical (Map), &Opened, Count);
}

EFI_STATUS
VerifyFdmEntryDigest (
  IN CONST VOID  *Map,
  IN UINT32      FlashBase,
  IN UINT8       Index
  )
{
  UINT8       Count  = 0;
  EFI_STATUS  Status = CheckFdmHeader (Map, &Count);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (Index == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Index > Count) {
    return EFI_NOT_FOUND;
  }
  CONST FLASH_DEVICE_MAP_HEADER  *Header = (CONST FLASH_DEVICE_MAP_HEADER *)Map;
  CONST FLASH_DEVICE_MAP_ENTRY   *Entry  =
    (CONST FLASH_DEVICE_MAP_ENTRY *)((CONST UINT8 *)Map + Header->HeaderLength + (UINTN)(Index - 1) * Header->EntrySize);
  EFI_GUID  RegionType;
  CopyMem (&RegionType, &Entry->RegionType, sizeof (RegionType));
  if (!IsHashedRegionType (&RegionType)) {
    return EFI_SUCCESS;
  }
  if (Header->HashType != FLASH_DEVICE_MAP_HASH_SHA256) {
    return EFI_SECURITY_VIOLATION;
  }
  //
  // The region, in full width: it must lie inside the BIOS window.
  //
  UINT64  Offset;
  UINT64  Size;
  CopyMem (&Offset, &Entry->RegionOffset, sizeof (Offset));
  CopyMem (&Size, &Entry->RegionSize, sizeof (Size));
  if (Offset >= PRIMARY_BIOS_FLASH_LIMIT) {
    return EFI_SECURITY_VIOLATION;
  }
  UINT64  Start = (UINT64)FlashBase + Offset;
  if ((Start < PRIMARY_BIOS_FLASH_BASE) || (Start >= PRIMARY_BIOS_FLASH_LIMIT) || (Size > PRIMARY_BIOS_FLASH_LIMIT - Start)) {
    return EFI_SECURITY_VIOLATION;
  }
  CONST UINT8      *Region = (CONST UINT8 *)((Size == 0) ? PhysicalToPointer (Start) : PhysicalRangeToPointer (Start, Size));
  EFI_SHA256_HASH  Digest;
  EFI_HASH_OUTPUT  Output;
  Output.Sha256Hash = &Digest;
  Status            = mPrimaryBiosHashService.Hash (&mPrimaryBiosHashService, &gEfiHashAlgorithmSha256Guid, FALSE, Region, Size, &Output);
  if (EFI_ERROR (Status) || (CompareMem (Digest, Entry->Digest, sizeof (Digest)) != 0)) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

EFI_STATUS
VerifyPrimaryBiosRegions (
  VOID
  )
{
  CONST UINT8  *Map   = NULL;
  UINT8        Count  = 0;
  EFI_STATUS   Status = OpenMap (MapCandidate (), &Map, &Count);
  //
  // No usable map where the variant keeps it: the first usable one on a
  // 4 KB boundary, from the top of the flash down.
  //
  for (UINT64 Address = PRIMARY_BIOS_SCAN_TOP; EFI_ERROR (Status) && (Address >= PRIMARY_BIOS_FLASH_BASE);
       Address -= PRIMARY_BIOS_SCAN_STEP) {
    Status = OpenMap (Address, &Map, &Count);
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }
  for (UINTN Index = 1; Index <= Count; Index++) {
    Status = VerifyFdmEntryDigest (Map, PRIMARY_BIOS_FLASH_BASE, (UINT8)Index);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}
