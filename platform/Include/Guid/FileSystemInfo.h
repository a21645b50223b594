/** @file
  File system information record returned by EFI_FILE_PROTOCOL.GetInfo.
**/
#ifndef PLATFORM_GUID_FILE_SYSTEM_INFO_H_
#define PLATFORM_GUID_FILE_SYSTEM_INFO_H_

#include <Uefi.h>

// Describes a volume in a fixed part followed by a label of varying length; Size counts both.
#define EFI_FILE_SYSTEM_INFO_ID \
  { 0x09576e93, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }

typedef struct {
  UINT64   Size;
  BOOLEAN  ReadOnly;
  UINT64   VolumeSize;
  UINT64   FreeSpace;
  UINT32   BlockSize;
  CHAR16   VolumeLabel[1];
} EFI_FILE_SYSTEM_INFO;

// Size buffers from this offset, 36, plus the label with its terminator; sizeof gives 40 through
// tail padding.
#define SIZE_OF_EFI_FILE_SYSTEM_INFO  OFFSET_OF (EFI_FILE_SYSTEM_INFO, VolumeLabel)

extern EFI_GUID  gEfiFileSystemInfoGuid;

#endif // PLATFORM_GUID_FILE_SYSTEM_INFO_H_
