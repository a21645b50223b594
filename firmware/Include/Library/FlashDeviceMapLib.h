/** @file
  Lookups in the flash device map: the address and size of the n-th visible
  region of a type. Instance counts from 1.
**/
#ifndef FIRMWARE_LIBRARY_FLASH_DEVICE_MAP_LIB_H_
#define FIRMWARE_LIBRARY_FLASH_DEVICE_MAP_LIB_H_

#include <FlashDeviceMap.h>

UINT64     EFIAPI FdmGetFlashBase (VOID);
EFI_STATUS EFIAPI FdmGetEntryCount (OUT UINT8 *Count);
EFI_STATUS EFIAPI FdmGetEntry (IN EFI_GUID *RegionType, IN UINT8 Instance, OUT UINT8 RegionId[16],
                               OUT UINT64 *RegionOffset, OUT UINT64 *RegionSize, OUT UINT32 *Attributes);
EFI_STATUS EFIAPI FdmGetRegion (IN EFI_GUID *RegionType, IN UINT8 Instance, OUT UINT64 *Address, OUT UINT64 *Size);
VOID *     EFIAPI FdmGetRegionAddress (IN EFI_GUID *RegionType, IN UINT8 Instance);
UINT64     EFIAPI FdmGetRegionSize (IN EFI_GUID *RegionType, IN UINT8 Instance);
EFI_STATUS EFIAPI FdmGetVariableStoreRegion (IN UINT16 StoreId, IN UINT8 Instance, OUT UINT64 *Address, OUT UINT64 *Size);
VOID *     EFIAPI FdmGetVariableStoreAddress (IN UINT16 StoreId, IN UINT8 Instance);

/// DXE instance hooks (the module glue calls them).
EFI_STATUS EFIAPI FlashDeviceMapLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FlashDeviceMapLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

/// Checks a map image of MapLength bytes: signature, header sum over the
/// first 28 bytes, and a sound shape (entry size at least one entry, Size
/// covering the header and no more than MapLength, entries inside Size).
/// EFI_NOT_FOUND for a foreign signature, EFI_SECURITY_VIOLATION for a bad
/// sum, EFI_VOLUME_CORRUPTED for a malformed shape.
EFI_STATUS EFIAPI FdmValidateMap (IN CONST VOID *Map, IN UINT64 MapLength);

/// Shape rules shared by every reader of a map: EntrySize at least
/// MinEntrySize, HeaderLength at least MinHeaderLength and not above Size.
/// *EntryCount (optional) gets the number of whole entries between
/// HeaderLength and Size, in full width. EFI_VOLUME_CORRUPTED for a
/// violation. Reads the header only (28 bytes).
EFI_STATUS EFIAPI FdmCheckMapShape (IN CONST FLASH_DEVICE_MAP_HEADER *Header, IN UINT32 MinHeaderLength,
                                    IN UINT32 MinEntrySize, OUT UINT32 *EntryCount OPTIONAL);

#endif // FIRMWARE_LIBRARY_FLASH_DEVICE_MAP_LIB_H_
