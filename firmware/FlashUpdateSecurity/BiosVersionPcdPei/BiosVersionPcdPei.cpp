/** @file
  BIOS version settings: copies three facts of the running BIOS's version
  table into dynamic PEI settings early in PEI, so that later PEI and DXE
  modules read settings instead of parsing the table: the firmware version
  of the "$ESRT" record (PcdFirmwareRevision), the BIOS version string
  (PcdBiosVersionString) and the release date string
  (PcdBiosReleaseDateString). A setting is written only when its source was
  found and fits; nothing is reported otherwise.

  The module carries its own build of BvdtReadField over the version table
  library's table functions (the table found by the variant's locator: the
  fixed address in the first board variant, the flash device map in the
  second):
  - *Size comes back as the string's length without its terminator;
  - the BIOS version is the string at offset 14 up to its zero byte: it may
    run past the fixed version field, never past the 512-byte table;
  - the release date is the "$RDATE" value, checked as a calendar date and
    given as "MM/DD/YYYY";
  - a string as long as the buffer is refused as too small: the buffer must
    hold its terminator as well.
  String settings are set without the terminator (twice the length in
  bytes): the setting's zero-filled buffer supplies it.
**/
#include "BiosVersionPcdPei.h"

#include <PlatformPcds.h>
#include <Protocol/PcdProtocols.h>

namespace {

//
// Length of the string at Offset, bounded by the end of the table.
//
UINTN
TableStringLength (
  CONST UINT8  *Table,
  UINTN        TableSize,
  UINTN        Offset
  )
{
  UINTN  Length = 0;

  while ((Offset + Length < TableSize) && (Table[Offset + Length] != 0)) {
    Length++;
  }

  return Length;
}

//
// Sets a string setting from Buffer, Length characters without terminator.
//
VOID
SetStringSetting (
  PCD_PPI  *Pcd,
  UINTN    Token,
  CHAR16   *Buffer,
  UINTN    Length
  )
{
  UINTN  Size = Length * sizeof (CHAR16);

  (VOID)Pcd->SetPtr (Token, &Size, Buffer);
}

} // namespace

EFI_STATUS
EFIAPI
BvdtReadField (
  IN INT32       Type,
  IN OUT UINTN   *StrBufferLen,
  OUT CHAR16     *StrBuffer
  )
{
  if ((StrBufferLen == NULL) || (StrBuffer == NULL) || ((UINT32)Type > (UINT32)BvdtReleaseDate)) {
    return EFI_INVALID_PARAMETER;
  }

  CONST UINT8  *Table    = NULL;
  UINTN        TableSize = 0;
  if (EFI_ERROR (BvdtLocateTable (&Table, &TableSize)) || !BvdtIsValidTable (Table, TableSize)) {
    return EFI_NOT_FOUND;
  }

  if (TableSize > BVDT_SIZE) {
    TableSize = BVDT_SIZE;
  }

  if (Type == BvdtBiosVersion) {
    UINTN  Length = TableStringLength (Table, TableSize, BVDT_BIOS_VERSION_OFFSET);
    if (Length >= *StrBufferLen) {
      *StrBufferLen = Length;
      return EFI_BUFFER_TOO_SMALL;
    }

    for (UINTN Index = 0; Index < Length; Index++) {
      StrBuffer[Index] = (CHAR16)Table[BVDT_BIOS_VERSION_OFFSET + Index];
    }

    StrBuffer[Length] = 0;
    *StrBufferLen     = Length;
    return EFI_SUCCESS;
  }

  //
  // The library answers the characters needed with the terminator; this
  // build answers the length without it.
  //
  EFI_STATUS  Status = BvdtReadFieldFromTable (Table, TableSize, Type, StrBufferLen, StrBuffer);
  if ((Status == EFI_SUCCESS) || (Status == EFI_BUFFER_TOO_SMALL)) {
    *StrBufferLen -= 1;
  }

  return Status;
}

EFI_STATUS
EFIAPI
BiosVersionPcdPeiEntryPoint (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  (VOID)FileHandle;

  PCD_PPI  *Pcd = NULL;
  if (EFI_ERROR ((*PeiServices)->LocatePpi (PeiServices, &gPcdPpiGuid, 0, NULL, (VOID **)&Pcd)) || (Pcd == NULL)) {
    return EFI_SUCCESS;
  }

  CONST UINT8  *Table    = NULL;
  UINTN        TableSize = 0;
  EFI_GUID     FirmwareClass;
  UINT32       FirmwareVersion = 0;
  if (!EFI_ERROR (BvdtLocateTable (&Table, &TableSize)) &&
      !EFI_ERROR (BvdtGetEsrtInfoFromTable (Table, TableSize, &FirmwareClass, &FirmwareVersion)))
  {
    (VOID)Pcd->Set32 (PCD_FIRMWARE_REVISION, FirmwareVersion);
  }

  CHAR16  Version[BIOS_VERSION_PCD_STRING_CAPACITY];
  UINTN   Length = BIOS_VERSION_PCD_STRING_CAPACITY;
  if (!EFI_ERROR (BvdtReadField (BvdtBiosVersion, &Length, Version))) {
    SetStringSetting (Pcd, PCD_BIOS_VERSION_STRING, Version, Length);
  }

  CHAR16  ReleaseDate[BIOS_VERSION_PCD_STRING_CAPACITY];
  Length = BIOS_VERSION_PCD_STRING_CAPACITY;
  if (!EFI_ERROR (BvdtReadField (BvdtReleaseDate, &Length, ReleaseDate))) {
    SetStringSetting (Pcd, PCD_BIOS_RELEASE_DATE_STRING, ReleaseDate, Length);
  }

  return EFI_SUCCESS;
}
