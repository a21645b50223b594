/** @file
  S3 boot-script save library, the part every instance shares: the entry
  encoding of the store format, the checks of the arguments, and the boot's
  one table in ACPI NVS pages, published as a configuration table so that
  every module linking the library writes to the same table. Each instance
  says which table an entry goes to (S3BootScriptTableFor).
**/
#include "S3BootScriptLibInternal.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// 8 KB. Larger areas come from doubling this value.
constexpr UINT32  kFirstCapacity = 2 * SIZE_4KB;

// The low two bits of a width select the size and the higher ones the plain, FIFO or fill form.
// Width 9, a fill of 16-bit values, gives 9 & 3 = 1 and so 2 bytes.
UINTN
WidthBytes (
  UINT8  Width
  )
{
  return (UINTN)1 << (Width & 3);
}

// The table is looked up afresh for each entry because growing it moves it: a pointer kept by one
// module would be stale once another module had caused a move.
BOOT_SCRIPT_TABLE_HEADER *
FindTable (
  VOID
  )
{
  if (gST == NULL) {
    return NULL;
  }

  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid (&gST->ConfigurationTable[Index].VendorGuid, &gBootScriptTableGuid)) {
      return (BOOT_SCRIPT_TABLE_HEADER *)gST->ConfigurationTable[Index].VendorTable;
    }
  }

  return NULL;
}

//
// A table area of Capacity bytes, published in place of Old (whose entries
// it takes over); Old's pages are freed.
//
BOOT_SCRIPT_TABLE_HEADER *
NewTable (
  BOOT_SCRIPT_TABLE_HEADER  *Old,
  UINT32                    Capacity
  )
{
  EFI_PHYSICAL_ADDRESS  Address = 0;
  // ACPI NVS memory is left alone by the operating system and preserved over S3, so the entries
  // are still there at resume.
  if (EFI_ERROR (gBS->AllocatePages (AllocateAnyPages, EfiACPIMemoryNVS, EFI_SIZE_TO_PAGES (Capacity), &Address))) {
    return NULL;
  }

  auto  *Table = (BOOT_SCRIPT_TABLE_HEADER *)PhysicalRangeToPointer (Address, Capacity);
  ZeroMem (Table, Capacity);
  if (Old != NULL) {
    // Takes over the old header too, with its flags, Length and EntryCount. The area beyond Length
    // stays zero.
    CopyMem (Table, Old, Old->Length);
  } else {
    Table->Signature  = BOOT_SCRIPT_TABLE_SIGNATURE;
    Table->Version    = BOOT_SCRIPT_TABLE_VERSION;
    Table->HeaderSize = sizeof (BOOT_SCRIPT_TABLE_HEADER);
    Table->Length     = sizeof (BOOT_SCRIPT_TABLE_HEADER);
  }

  // Must follow the copy, which brings in the old, smaller capacity.
  Table->Capacity = Capacity;
  // Installing under a GUID that is already present replaces its pointer. The old pages are freed
  // only after this has succeeded, so on failure the old table is still published and intact.
  if (EFI_ERROR (gBS->InstallConfigurationTable (&gBootScriptTableGuid, Table))) {
    gBS->FreePages (Address, EFI_SIZE_TO_PAGES (Capacity));
    return NULL;
  }

  if (Old != NULL) {
    gBS->FreePages (PointerToPhysical (Old), EFI_SIZE_TO_PAGES (Old->Capacity));
  }

  return Table;
}

}  // namespace

// Returns the boot's table with room for Length more bytes, creating or moving it if needed.
// Nothing is reserved: the caller has to write its entry and advance Table->Length itself. On
// NULL, Status holds the reason.
BOOT_SCRIPT_TABLE_HEADER *
S3BootScriptBootTableFor (
  UINTN          Length,
  UINT16         OpCode,
  RETURN_STATUS  *Status
  )
{
  if (gBS == NULL) {
    DEBUG ((DEBUG_ERROR, "S3 boot script: no boot services, entry (opcode 0x%x) not saved\n", OpCode));
    *Status = RETURN_NOT_READY;
    return NULL;
  }

  BOOT_SCRIPT_TABLE_HEADER  *Table = FindTable ();
  // Checked before Length is used for any size or offset; a Length beyond Capacity would place the
  // next entry outside the area.
  if ((Table != NULL) && ((Table->Signature != BOOT_SCRIPT_TABLE_SIGNATURE) || (Table->Length > Table->Capacity))) {
    DEBUG ((DEBUG_ERROR, "S3 boot script: the table is damaged, entry not saved\n"));
    *Status = RETURN_VOLUME_CORRUPTED;
    return NULL;
  }

  if ((Table != NULL) && ((Table->Flags & BOOT_SCRIPT_TABLE_CLOSED) != 0)) {
    DEBUG ((DEBUG_ERROR, "S3 boot script: the table is closed, entry (opcode 0x%x) not saved\n", OpCode));
    *Status = RETURN_WRITE_PROTECTED;
    return NULL;
  }

  //
  // The area keeps room for the entries SMM saves after ready-to-lock, so
  // that merging them at S3 entry always fits.
  //
  const UINTN  Used = (Table != NULL) ? Table->Length : sizeof (BOOT_SCRIPT_TABLE_HEADER);
  // The SMM reserve is added for each request but not to Table->Length, so it remains free behind
  // the last entry instead of piling up.
  const UINTN  Need = Used + Length + BOOT_SCRIPT_SMM_TABLE_SIZE;
  if (Need > BOOT_SCRIPT_TABLE_MAX_SIZE) {
    DEBUG ((DEBUG_ERROR, "S3 boot script: the table is full, entry (opcode 0x%x) not saved\n", OpCode));
    *Status = RETURN_OUT_OF_RESOURCES;
    return NULL;
  }

  if ((Table == NULL) || (Need > Table->Capacity)) {
    UINT32  Capacity = (Table != NULL) ? Table->Capacity : kFirstCapacity;
    // Doubles until the request fits: with 8192 bytes and a need of 9000 the new area has 16384.
    while (Capacity < Need) {
      Capacity *= 2;
    }

    Table = NewTable (Table, Capacity);
    if (Table == NULL) {
      DEBUG ((DEBUG_ERROR, "S3 boot script: no ACPI NVS pages for the table, entry (opcode 0x%x) not saved\n", OpCode));
      *Status = RETURN_OUT_OF_RESOURCES;
      return NULL;
    }
  }

  *Status = RETURN_SUCCESS;
  return Table;
}

namespace {

//
// Room for an entry of Length bytes at the end of the table; NULL with the
// reason in *Status.
//
BOOT_SCRIPT_ENTRY *
AppendEntry (
  UINT16         OpCode,
  UINT8          Width,
  UINT64         Address,
  UINT64         Count,
  UINTN          DataLength,
  RETURN_STATUS  *Status
  )
{
  // Bounds the length before the header size and the rounding are added, so that sum cannot wrap
  // to a small number.
  if (DataLength > BOOT_SCRIPT_TABLE_MAX_SIZE) {
    *Status = RETURN_OUT_OF_RESOURCES;
    return NULL;
  }

  // Rounding to 8 keeps the 64-bit fields of the following entry aligned. The stored length
  // includes the padding, which lets a reader step from entry to entry.
  const UINTN               Length = ALIGN_VALUE (sizeof (BOOT_SCRIPT_ENTRY) + DataLength, 8);
  BOOT_SCRIPT_TABLE_HEADER  *Table = S3BootScriptTableFor (Length, OpCode, Status);
  if (Table == NULL) {
    return NULL;
  }

  // Length is also the offset of the first free byte. It has to be read after the call above,
  // which may have moved the table.
  auto  *Entry = (BOOT_SCRIPT_ENTRY *)((UINT8 *)Table + Table->Length);
  // Also clears the padding, so no leftover bytes end up in the script.
  ZeroMem (Entry, Length);
  Entry->OpCode  = OpCode;
  Entry->Width   = Width;
  Entry->Length  = (UINT32)Length;
  Entry->Address = Address;
  Entry->Count   = Count;
  // The entry counts as part of the table from here on, before its data is filled in; the callers
  // copy the data right after the return.
  Table->Length += (UINT32)Length;
  Table->EntryCount++;
  *Status = RETURN_SUCCESS;
  return Entry;
}

RETURN_STATUS
SaveWrite (
  UINT16                    OpCode,
  S3_BOOT_SCRIPT_LIB_WIDTH  Width,
  UINT64                    Address,
  UINTN                     Count,
  VOID                      *Buffer
  )
{
  if ((UINTN)Width >= (UINTN)EfiBootScriptWidthMaximum) {
    return RETURN_INVALID_PARAMETER;
  }

  // Writing nothing succeeds without an entry, and Buffer may then be NULL. An invalid width is
  // still refused first.
  if (Count == 0) {
    return RETURN_SUCCESS;
  }

  // The limit on Count also keeps the multiplication by the width below from overflowing.
  if ((Buffer == NULL) || (Count > BOOT_SCRIPT_TABLE_MAX_SIZE)) {
    return RETURN_INVALID_PARAMETER;
  }

  // A fill writes one value repeatedly, so one value is stored while the entry keeps the full
  // Count. Sixteen 16-bit values take 32 bytes; a fill of the same count takes 2.
  const UINTN    Values = (Width >= EfiBootScriptWidthFillUint8) ? 1 : Count;
  const UINTN    Bytes  = Values * WidthBytes ((UINT8)Width);
  RETURN_STATUS  Status;
  auto           *Entry = AppendEntry (OpCode, (UINT8)Width, Address, Count, Bytes, &Status);
  if (Entry != NULL) {
    // The data starts directly behind the entry header. When no entry was made, Status already
    // carries the reason from AppendEntry.
    CopyMem (Entry + 1, Buffer, Bytes);
  }

  return Status;
}

RETURN_STATUS
SaveReadWrite (
  UINT16                    OpCode,
  S3_BOOT_SCRIPT_LIB_WIDTH  Width,
  UINT64                    Address,
  VOID                      *Data,
  VOID                      *DataMask
  )
{
  if (((UINTN)Width >= (UINTN)EfiBootScriptWidthMaximum) || (Data == NULL) || (DataMask == NULL)) {
    return RETURN_INVALID_PARAMETER;
  }

  RETURN_STATUS  Status;
  // Value and mask have fixed 8-byte slots whatever the width, so the mask is found at offset 8.
  // For a 16-bit width, bytes 0-1 and 8-9 are filled and the others stay zero.
  auto           *Entry = AppendEntry (OpCode, (UINT8)Width, Address, 1, 2 * sizeof (UINT64), &Status);
  if (Entry != NULL) {
    auto  *Values = (UINT8 *)(Entry + 1);
    CopyMem (Values, Data, WidthBytes ((UINT8)Width));
    CopyMem (Values + sizeof (UINT64), DataMask, WidthBytes ((UINT8)Width));
  }

  return Status;
}

}  // namespace

RETURN_STATUS
EFIAPI
S3BootScriptSaveIoWrite (
  S3_BOOT_SCRIPT_LIB_WIDTH  Width,
  UINT64                    Address,
  UINTN                     Count,
  VOID                      *Buffer
  )
{
  return SaveWrite (EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, Width, Address, Count, Buffer);
}

RETURN_STATUS
EFIAPI
S3BootScriptSaveIoReadWrite (
  S3_BOOT_SCRIPT_LIB_WIDTH  Width,
  UINT64                    Address,
  VOID                      *Data,
  VOID                      *DataMask
  )
{
  return SaveReadWrite (EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE, Width, Address, Data, DataMask);
}

RETURN_STATUS
EFIAPI
S3BootScriptSaveMemWrite (
  S3_BOOT_SCRIPT_LIB_WIDTH  Width,
  UINT64                    Address,
  UINTN                     Count,
  VOID                      *Buffer
  )
{
  return SaveWrite (EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, Width, Address, Count, Buffer);
}

RETURN_STATUS
EFIAPI
S3BootScriptSaveMemReadWrite (
  S3_BOOT_SCRIPT_LIB_WIDTH  Width,
  UINT64                    Address,
  VOID                      *Data,
  VOID                      *DataMask
  )
{
  return SaveReadWrite (EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, Width, Address, Data, DataMask);
}

RETURN_STATUS
EFIAPI
S3BootScriptSavePciCfgWrite (
  S3_BOOT_SCRIPT_LIB_WIDTH  Width,
  UINT64                    Address,
  UINTN                     Count,
  VOID                      *Buffer
  )
{
  return SaveWrite (EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, Width, Address, Count, Buffer);
}

RETURN_STATUS
EFIAPI
S3BootScriptSavePciCfgReadWrite (
  S3_BOOT_SCRIPT_LIB_WIDTH  Width,
  UINT64                    Address,
  VOID                      *Data,
  VOID                      *DataMask
  )
{
  return SaveReadWrite (EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE, Width, Address, Data, DataMask);
}

RETURN_STATUS
EFIAPI
S3BootScriptSaveStall (
  UINTN  Duration
  )
{
  RETURN_STATUS  Status;
  // The duration travels in the Address field and there is no data. The returned entry is not
  // needed, since Status tells success from failure.
  AppendEntry (EFI_BOOT_SCRIPT_STALL_OPCODE, 0, Duration, 0, 0, &Status);
  return Status;
}

RETURN_STATUS
EFIAPI
S3BootScriptSaveDispatch (
  VOID  *EntryPoint
  )
{
  if (EntryPoint == NULL) {
    return RETURN_INVALID_PARAMETER;
  }

  RETURN_STATUS  Status;
  // The address of the function is recorded, not its code, so the code must still be at that
  // address when the script runs.
  AppendEntry (EFI_BOOT_SCRIPT_DISPATCH_OPCODE, 0, (UINT64)(UINTN)EntryPoint, 0, 0, &Status);
  return Status;
}

RETURN_STATUS
EFIAPI
S3BootScriptSaveDispatch2 (
  VOID  *EntryPoint,
  VOID  *Context
  )
{
  if (EntryPoint == NULL) {
    return RETURN_INVALID_PARAMETER;
  }

  RETURN_STATUS  Status;
  // Context is stored in the Count field as a bare address and may be NULL. What it points to is
  // not copied, so it has to survive until the script runs.
  AppendEntry (EFI_BOOT_SCRIPT_DISPATCH_2_OPCODE, 0, (UINT64)(UINTN)EntryPoint, (UINT64)(UINTN)Context, 0, &Status);
  return Status;
}
