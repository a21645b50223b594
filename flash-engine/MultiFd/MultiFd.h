/** @file
  Multi-FD image selection: [MULTI_FD] entries FD#00 to FD#99 of platform.ini
  name a condition on the running machine and the BIOS image, ME image and
  settings file to use when it holds; the first entry that holds wins.
**/
#ifndef FLASH_ENGINE_MULTI_FD_H_
#define FLASH_ENGINE_MULTI_FD_H_

#include <Uefi.h>
#include "FunctionalSwitch.h"

#define MULTI_FD_ENTRY_COUNT       100
/// Fields of one entry, and sub-fields of one MPCIIO condition, at most.
#define MULTI_FD_MAX_FIELDS        100
#define MULTI_FD_MAX_SUB_FIELDS    20
/// Characters of an entry (the settings value is at most 255 bytes).
#define MULTI_FD_ENTRY_CHARS       256

//
// What the settings text may name for a condition; anything outside is
// refused before the read.
//
#define MULTI_FD_MAX_PCI_BUS       0xFF
#define MULTI_FD_MAX_PCI_DEVICE    0x1F
#define MULTI_FD_MAX_PCI_FUNCTION  0x07
#define MULTI_FD_MAX_PCI_OFFSET    0xFC
#define MULTI_FD_MAX_IO_PORT       0xFFFF

/// TRUE when an entry matched; its three file names are then in Switch.
BOOLEAN
ProcessMultiFd (
  IN OUT FUNCTIONAL_SWITCH  *Switch
  );

/// Tests one entry. Success when its condition holds, after copying its
/// three file fields to the outputs (each MFD_FILE_NAME_LENGTH characters).
/// EFI_ACCESS_DENIED when the condition holds but a file field is not a
/// plain file name (outputs untouched); another error when it does not hold.
EFI_STATUS
MultiFdCmp (
  IN  CHAR16  *Entry,
  IN  CHAR16  *CurrentModelName,
  OUT CHAR16  *BiosFile,
  OUT CHAR16  *MeFile,
  OUT CHAR16  *IniFile
  );

EFI_STATUS IsMatchIo (IN CHAR16 **Fields, IN UINTN Count);
EFI_STATUS IsMatchPci (IN CHAR16 **Fields, IN UINTN Count);
EFI_STATUS IsMatchMemory (IN CHAR16 **Fields, IN UINTN Count);
EFI_STATUS IsMatchOS (IN CHAR16 **Fields, IN UINTN Count);
EFI_STATUS IsMatchPciIo (IN CHAR16 **Fields, IN UINTN Count, OUT UINTN *N);

/// Width (1, 2 or 4) consecutive byte ports from Port, little-endian.
EFI_STATUS CpuIoRead (IN UINTN Width, IN UINT64 Port, OUT UINT32 *Data);

/// The 32-bit configuration value at Bus/Device/Function/Offset.
EFI_STATUS PciIoRead (IN UINT64 Bus, IN UINT64 Device, IN UINT64 Function, IN UINT64 Offset, OUT UINT32 *Data);

/// The 32-bit value at a physical address inside RAM of the memory map.
EFI_STATUS MemoryRead32 (IN UINT64 Address, OUT UINT32 *Data);

/// A file name the engine may open in its current directory: not empty,
/// shorter than MFD_FILE_NAME_LENGTH, without path separators, device
/// prefix, "..", or control characters.
BOOLEAN    IsPlainFileName (IN CONST CHAR16 *Name);

#endif // FLASH_ENGINE_MULTI_FD_H_
