/** @file
  The running BIOS's table: BvdtReadField and BvdtGetEsrtInfo locate it
  (BvdtLocateTable, one per board variant) and read it with the table
  functions. Kept apart from them so that a module with its own build of a
  field reader can link the table functions alone.
**/
#include <Library/BvdtLib.h>

EFI_STATUS
EFIAPI
BvdtReadField (
  IN INT32       Type,
  IN OUT UINTN   *StrBufferLen,
  OUT CHAR16     *StrBuffer
  )
{
  if ((StrBuffer == NULL) || (StrBufferLen == NULL) || (Type < 0)) {
    return EFI_INVALID_PARAMETER;
  }

  const UINT8  *Table     = NULL;
  UINTN        TableSize  = 0;
  EFI_STATUS   Status     = BvdtLocateTable (&Table, &TableSize);
  if (EFI_ERROR (Status)) {
    return EFI_NOT_FOUND;
  }

  return BvdtReadFieldFromTable (Table, TableSize, Type, StrBufferLen, StrBuffer);
}

EFI_STATUS
EFIAPI
BvdtGetEsrtInfo (
  OUT EFI_GUID  *FirmwareClass,
  OUT UINT32    *Version
  )
{
  if ((FirmwareClass == NULL) || (Version == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  const UINT8  *Table    = NULL;
  UINTN        TableSize = 0;
  EFI_STATUS   Status    = BvdtLocateTable (&Table, &TableSize);
  if (EFI_ERROR (Status)) {
    return EFI_NOT_FOUND;
  }

  return BvdtGetEsrtInfoFromTable (Table, TableSize, FirmwareClass, Version);
}
