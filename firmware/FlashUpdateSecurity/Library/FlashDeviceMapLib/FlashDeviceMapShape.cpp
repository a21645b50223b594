/** @file
  The shape rules every reader of the flash device map applies before it
  walks the entries, whatever else it checks: the header length covers the
  reader's header form and does not pass Size, an entry is at least as long
  as the fields the reader uses, and the entry count is worked out in full
  width so no count wraps.
**/
#include <Library/FlashDeviceMapLib.h>

EFI_STATUS
EFIAPI
FdmCheckMapShape (
  IN  CONST FLASH_DEVICE_MAP_HEADER  *Header,
  IN  UINT32                         MinHeaderLength,
  IN  UINT32                         MinEntrySize,
  OUT UINT32                         *EntryCount  OPTIONAL
  )
{
  if ((Header == NULL) || (MinEntrySize == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32  Size         = Header->Size;
  UINT32  HeaderLength = Header->HeaderLength;
  UINT32  EntrySize    = Header->EntrySize;
  if ((EntrySize < MinEntrySize) || (HeaderLength < MinHeaderLength) || (HeaderLength > Size)) {
    return EFI_VOLUME_CORRUPTED;
  }
  if (EntryCount != NULL) {
    *EntryCount = (Size - HeaderLength) / EntrySize;
  }
  return EFI_SUCCESS;
}
