/** @file
  ACPI table lookup: the RSDP from the UEFI configuration table, the RSDT
  it names and a table of the RSDT by its signature. Used by the SMI port
  discovery and the wake-up alarm.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PhysicalAddressLib.h>

#include "EngineHelpers.h"
#include "EngineSupport.h"

// Walks from the UEFI configuration table to one ACPI table in three steps, each feeding the next:
// the RSDP, the RSDT address inside it, then a scan of the RSDT's 32-bit entries for a signature.
// Nothing is cached, and no checksum or revision is looked at. Fields are copied out with CopyMem
// because the tables need not be aligned for direct reads.
#define RSDP_RSDT_ADDRESS_OFFSET  16
#define ACPI_HEADER_LENGTH        36
#define ACPI_LENGTH_OFFSET        4
#define ACPI_SIGNATURE_LENGTH     4

STATIC EFI_GUID  mAcpi10TableGuid = { 0xEB9D2D30, 0x2D88, 0x11D3, { 0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } };
STATIC EFI_GUID  mAcpi20TableGuid = { 0x8868E871, 0xE4F1, 0x11D3, { 0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81 } };

STATIC
UINT32
ReadPhysical32 (
  IN UINT64  Address
  )
{
  UINT32  Value;

  CopyMem (&Value, PhysicalToPointer (Address), sizeof (Value));
  return Value;
}

SUPPORT_REPLACEABLE
VOID
FindAcpiRsdp (
  IN  EFI_SYSTEM_TABLE  *SystemTable,
  OUT VOID              **Rsdp
  )
{
  UINTN  Index;
  VOID   *Found;

  if (Rsdp == NULL) {
    return;
  }
  Found = NULL;
  if ((SystemTable != NULL) && (SystemTable->ConfigurationTable != NULL)) {
    for (Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
      if (CompareMem (&SystemTable->ConfigurationTable[Index].VendorGuid, &mAcpi10TableGuid, sizeof (EFI_GUID)) == 0) {
        Found = SystemTable->ConfigurationTable[Index].VendorTable;
        break;
      }
    }
    // This second pass overwrites the first one's result, so the ACPI 2.0 entry wins wherever it
    // sits in the table, and the 1.0 entry stays as the fallback.
    for (Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
      if (CompareMem (&SystemTable->ConfigurationTable[Index].VendorGuid, &mAcpi20TableGuid, sizeof (EFI_GUID)) == 0) {
        Found = SystemTable->ConfigurationTable[Index].VendorTable;
        break;
      }
    }
  }
  *Rsdp = Found;
}

SUPPORT_REPLACEABLE
VOID
GetRsdtFromRsdp (
  IN  VOID  *Rsdp,
  OUT VOID  **Rsdt
  )
{
  UINT32  Address;

  if (Rsdt == NULL) {
    return;
  }
  *Rsdt = NULL;
  if (Rsdp == NULL) {
    return;
  }
  CopyMem (&Address, (UINT8 *)Rsdp + RSDP_RSDT_ADDRESS_OFFSET, sizeof (Address));
  // A zero address leaves *Rsdt at NULL, which callers test as failure.
  if (Address != 0) {
    *Rsdt = PhysicalToPointer (Address);
  }
}

SUPPORT_REPLACEABLE
VOID
FindAcpiTable (
  IN  VOID         *Rsdt,
  OUT VOID         **Table,
  IN  CONST CHAR8  *Signature
  )
{
  UINT32  Length;
  UINT32  Count;
  UINT32  Index;
  UINT32  Entry;

  if ((Rsdt == NULL) || (Table == NULL) || (Signature == NULL)) {
    return;
  }
  CopyMem (&Length, (UINT8 *)Rsdt + ACPI_LENGTH_OFFSET, sizeof (Length));
  // Entries of 4 bytes follow the 36-byte header: a Length of 44 gives (44 - 36) / 4 = 2. The
  // comparison keeps a Length below 36 from wrapping to a huge unsigned count.
  Count = (Length > ACPI_HEADER_LENGTH) ? (Length - ACPI_HEADER_LENGTH) / 4 : 0;
  for (Index = 0; Index < Count; Index++) {
    CopyMem (&Entry, (UINT8 *)Rsdt + ACPI_HEADER_LENGTH + 4 * Index, sizeof (Entry));
    if (Entry == 0) {
      continue;
    }
    // A table starts with its signature, so its first four bytes are compared as one integer.
    // Signature must therefore have at least four readable bytes.
    if (ReadPhysical32 (Entry) == ReadUnaligned32 ((CONST UINT32 *)Signature)) {
      *Table = PhysicalToPointer (Entry);
      return;
    }
  }
}
