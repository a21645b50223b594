/** @file
  Reads the BIOS version data table's fields as text.

  The table-based functions work on a caller-supplied copy of the table and
  are what the image tools and tests use; BvdtReadField and BvdtGetEsrtInfo
  locate the running BIOS's table first (fixed address in the first board
  variant, the flash device map in the second).

  Every read is bounded by the table: strings end at their zero byte or at
  the end of the table, and tag searches never look past it. A table that
  does not start with "$BVDT" is not read.
**/
#ifndef FIRMWARE_BVDT_LIB_H_
#define FIRMWARE_BVDT_LIB_H_

#include <Bvdt.h>
#include <Uefi/UefiBaseType.h>

UINT8      EFIAPI BvdtBcdToDecimal (IN UINT8 Value);
EFI_STATUS EFIAPI BvdtDecodeBcdDate (IN CONST CHAR8 *Bcd, OUT EFI_TIME *Time);
EFI_STATUS EFIAPI BvdtDecodeBcdTime (IN CONST CHAR8 *Bcd, OUT EFI_TIME *Time);
BOOLEAN    EFIAPI BvdtIsValidDateTime (IN CONST EFI_TIME *Time);

/// TRUE when Table (TableSize bytes) is large enough and carries "$BVDT".
BOOLEAN    EFIAPI BvdtIsValidTable (IN CONST UINT8 *Table, IN UINTN TableSize);

/// Address of the three BCD bytes behind the first "$RDATE", or NULL.
CONST UINT8 *EFIAPI BvdtFindReleaseDate (IN CONST UINT8 *Table, IN UINTN TableSize);

EFI_STATUS EFIAPI BvdtReadFieldFromTable (
  IN CONST UINT8  *Table,
  IN UINTN        TableSize,
  IN INT32        Type,
  IN OUT UINTN    *StrBufferLen,
  OUT CHAR16      *StrBuffer
  );

EFI_STATUS EFIAPI BvdtGetEsrtInfoFromTable (
  IN CONST UINT8  *Table,
  IN UINTN        TableSize,
  OUT EFI_GUID    *FirmwareClass,
  OUT UINT32      *Version
  );

/// Field of the running BIOS's table. *StrBufferLen: in, capacity in CHAR16;
/// out, characters needed including the terminator.
EFI_STATUS EFIAPI BvdtReadField (IN INT32 Type, IN OUT UINTN *StrBufferLen, OUT CHAR16 *StrBuffer);

/// Firmware version and class of the running BIOS's "$ESRT" entry.
EFI_STATUS EFIAPI BvdtGetEsrtInfo (OUT EFI_GUID *FirmwareClass, OUT UINT32 *Version);

/// Locates the running BIOS's table (variant-specific). EFI_NOT_FOUND when
/// there is none.
EFI_STATUS EFIAPI BvdtLocateTable (OUT CONST UINT8 **Table, OUT UINTN *TableSize);

#endif // FIRMWARE_BVDT_LIB_H_
