/** @file
  Multi-FD image selection: the entries of [MULTI_FD], their conditions on
  the running machine (PCI configuration, I/O ports, memory, model name, OS
  width, lists of PCI and I/O conditions) and the file names they choose.

  Every number an entry gives for a read is checked before the read: PCI
  bus, device, function and offset against the configuration space, a port
  range against the I/O space, and a memory address against the RAM ranges
  of the memory map (never a device or reserved range). File names become
  names in the current directory only when they are plain names.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/CpuIo2.h>
#include <Protocol/PciRootBridgeIo.h>

#include "FunctionalSwitch.h"
#include "EngineHelpers.h"
#include "EngineInit.h"
#include "EngineInterfaces.h"
#include "EngineLog.h"
#include "PlatformIni.h"
#include "MultiFd.h"

#if defined(PLATFORM_HOST_BUILD)
// In a host build the functions marked with this macro are weak symbols, so a strong definition in
// another object replaces them at link time. In other builds the macro is empty and a second
// definition would be a link error.
#define MULTI_FD_REPLACEABLE  __attribute__((weak))
#else
#define MULTI_FD_REPLACEABLE
#endif

/// A hexadecimal field too long for 64 bits.
#define MULTI_FD_NUMBER_TOO_LARGE  MAX_UINT64

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------

STATIC
BOOLEAN
IsBlank (
  IN CHAR16  Char
  )
{
  return (BOOLEAN)((Char == u' ') || (Char == u'\t'));
}

/**
  Splits Text in place at Separator. Runs of separators count as one, so
  empty fields between them are skipped; blanks around each field are
  removed (a field of blanks stays as an empty field). Returns the number
  of fields, or MaxFields + 1 when there are more than MaxFields.
**/
STATIC
UINTN
SplitFields (
  IN OUT CHAR16  *Text,
  IN     CHAR16  Separator,
  OUT    CHAR16  **Fields,
  IN     UINTN   MaxFields
  )
{
  UINTN   Count;
  CHAR16  *Cursor;
  CHAR16  *Start;
  CHAR16  *End;

  Count  = 0;
  Cursor = Text;
  while (*Cursor != 0) {
    // Skipping the whole run means a place left out between two commas shifts the later fields to
    // the left: "IO,,80,FF" gives IO, 80, FF. A place that must stay empty needs a blank, as in
    // "ID, ,A".
    while (*Cursor == Separator) {
      Cursor++;
    }
    if (*Cursor == 0) {
      break;
    }
    Start = Cursor;
    while ((*Cursor != 0) && (*Cursor != Separator)) {
      Cursor++;
    }
    End = Cursor;
    // The separator becomes the terminator of this field and the cursor moves past it. At the end
    // of the text the cursor stays on the existing terminator, which ends the outer loop.
    if (*Cursor != 0) {
      *Cursor = 0;
      Cursor++;
    }
    // The field is already terminated, so this loop stops at its end even when the field holds
    // nothing but blanks.
    while (IsBlank (*Start)) {
      Start++;
    }
    while ((End > Start) && IsBlank (End[-1])) {
      End--;
    }
    *End = 0;
    // The test comes after a further field has been found, so exactly MaxFields fields are
    // accepted, trailing separators do no harm, and Fields is not written beyond its last element.
    if (Count == MaxFields) {
      return MaxFields + 1;
    }
    Fields[Count++] = Start;
  }
  return Count;
}

/**
  Hexadecimal value of a field: lower-cased, digits only (no prefix); any
  other character makes it 0. MULTI_FD_NUMBER_TOO_LARGE when it does not fit
  in 64 bits.
**/
STATIC
UINT64
FieldHex (
  IN CONST CHAR16  *Field
  )
{
  UINT64  Value;
  CHAR16  Char;
  UINT64  Digit;

  Value = 0;
  for ( ; *Field != 0; Field++) {
    Char = CharToLowerAZ (*Field);
    if ((Char >= u'0') && (Char <= u'9')) {
      Digit = (UINT64)(Char - u'0');
    } else if ((Char >= u'a') && (Char <= u'f')) {
      Digit = (UINT64)(Char - u'a' + 10);
    } else {
      // A prefix therefore spoils the number: "0x1F" gives 0 because of the x, while "1F" gives
      // 31. An empty field gives 0 as well, so callers cannot tell a bad number from a real zero.
      return 0;
    }
    // Tested before the shift, which would otherwise drop the top four bits. Sixteen significant
    // digits still fit and leading zeros do not count. The scan stops here, so characters after
    // this point are not looked at.
    if (Value > (MAX_UINT64 >> 4)) {
      return MULTI_FD_NUMBER_TOO_LARGE;
    }
    Value = (Value << 4) | Digit;
  }
  return Value;
}

// The comparison is exact and case-sensitive: "pci" does not select the PCI condition.
STATIC
BOOLEAN
IsKeyword (
  IN CONST CHAR16  *Field,
  IN CONST CHAR16  *Keyword
  )
{
  return (BOOLEAN)(StrCmp (Field, Keyword) == 0);
}

// Accepts a name that stays in the current directory: no path separator, no drive or device colon,
// no control character, no "..", and not "." alone. An accepted name also fits, with its
// terminator, in a buffer of MFD_FILE_NAME_LENGTH characters, which MultiFdCmp relies on when it
// copies the names out.
BOOLEAN
IsPlainFileName (
  IN CONST CHAR16  *Name
  )
{
  UINTN  Index;

  if ((Name == NULL) || (Name[0] == 0)) {
    return FALSE;
  }
  for (Index = 0; Name[Index] != 0; Index++) {
    // Checked inside the loop so that the scan of an overlong name ends at the limit.
    if (Index >= MFD_FILE_NAME_LENGTH - 1) {
      return FALSE;
    }
    if ((Name[Index] < u' ') || (Name[Index] == u'\\') || (Name[Index] == u'/') || (Name[Index] == u':')) {
      return FALSE;
    }
    // Reading one character ahead is within the string, because the current character is not the
    // terminator. Two dots are refused anywhere, so "A..FD" fails too.
    if ((Name[Index] == u'.') && (Name[Index + 1] == u'.')) {
      return FALSE;
    }
  }
  // Index now holds the length of the name, so this refuses the single dot that stands for the
  // directory itself.
  return (BOOLEAN)!((Index == 1) && (Name[0] == u'.'));
}

// ---------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------

MULTI_FD_REPLACEABLE
EFI_STATUS
CpuIoRead (
  IN  UINTN   Width,
  IN  UINT64  Port,
  OUT UINT32  *Data
  )
{
  EFI_CPU_IO2_PROTOCOL  *CpuIo;
  EFI_STATUS            Status;
  UINT8                 Bytes[4];
  UINTN                 Index;

  TraceEnter (u"CpuIoRead");
  LevelPrint (4, u"byWidth -    %x\r\n", (UINT32)Width);
  LevelPrint (4, u"wAddr -      %04x\r\n", (UINT32)Port);
  // The port limit covers the last byte read, not just the first: with a top port of FFFFh, a
  // four-byte read may start at FFFCh at the latest. Width is tested first, so the subtraction
  // only sees 1, 2 or 4.
  if ((Data == NULL) || ((Width != 1) && (Width != 2) && (Width != 4)) || (Port > MULTI_FD_MAX_IO_PORT + 1 - Width)) {
    TraceExit (u"CpuIoRead (Invalid parameter)");
    return EFI_INVALID_PARAMETER;
  }
  CpuIo  = NULL;
  Status = gBS->LocateProtocol (&gEfiCpuIo2ProtocolGuid, NULL, (VOID **)&CpuIo);
  if (EFI_ERROR (Status) || (CpuIo == NULL) || (CpuIo->Io.Read == NULL)) {
    TraceExit (u"CpuIoRead (LocateProtocol failed)");
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }
  ZeroMem (Bytes, sizeof (Bytes));
  // The width is one byte and the count is Width, so a wider value is read as single-byte accesses
  // to consecutive ports, not as one 16-bit or 32-bit access.
  Status = CpuIo->Io.Read (CpuIo, EfiCpuIoWidthUint8, Port, Width, Bytes);
  if (EFI_ERROR (Status)) {
    TraceExit (u"CpuIoRead (Io.Read failed)");
    return Status;
  }
  *Data = 0;
  // The lowest port supplies the lowest byte: 34h followed by 12h gives 1234h. Data is written
  // only once the read has succeeded.
  for (Index = 0; Index < Width; Index++) {
    *Data |= (UINT32)Bytes[Index] << (8 * Index);
  }
  LevelPrint (4, u"dwIoData -   %x\r\n", *Data);
  TraceExit (u"CpuIoRead");
  return EFI_SUCCESS;
}

// Reads one 32-bit configuration register. The arguments stay 64 bits wide up to the range check,
// so an oversized number from an entry is refused instead of being cut down to a valid-looking
// one. Data is left alone on failure.
MULTI_FD_REPLACEABLE
EFI_STATUS
PciIoRead (
  IN  UINT64  Bus,
  IN  UINT64  Device,
  IN  UINT64  Function,
  IN  UINT64  Offset,
  OUT UINT32  *Data
  )
{
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL  *RootBridge;
  EFI_STATUS                       Status;
  UINT64                           Address;
  UINT32                           Value;

  TraceEnter (u"PciIoRead");
  LevelPrint (4, u"byBus -      %x\r\n", (UINT32)Bus);
  LevelPrint (4, u"byDevice -   %x\r\n", (UINT32)Device);
  LevelPrint (4, u"byFunc -     %x\r\n", (UINT32)Function);
  LevelPrint (4, u"byOffset -   %x\r\n", (UINT32)Offset);
  if ((Data == NULL) || (Bus > MULTI_FD_MAX_PCI_BUS) || (Device > MULTI_FD_MAX_PCI_DEVICE) ||
      (Function > MULTI_FD_MAX_PCI_FUNCTION) || (Offset > MULTI_FD_MAX_PCI_OFFSET) || ((Offset & 3) != 0))
  {
    TraceExit (u"PciIoRead (Invalid parameter)");
    return EFI_INVALID_PARAMETER;
  }
  // The macro packs bus, device and function into bits 24, 16 and 8 upwards, so 0:1F.0 at offset 0
  // becomes 1F0000h. Offsets of 100h and above go into the upper 32 bits, the place of the
  // extended register number.
  Address = EFI_PCI_ADDRESS (Bus, Device, Function, Offset);
  LevelPrint (4, u"PciAddress - %lX\r\n", Address);
  RootBridge = NULL;
  Status     = gBS->LocateProtocol (&gEfiPciRootBridgeIoProtocolGuid, NULL, (VOID **)&RootBridge);
  if (EFI_ERROR (Status) || (RootBridge == NULL) || (RootBridge->Pci.Read == NULL)) {
    TraceExit (u"PciIoRead (LocateProtocol failed)");
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }
  Value  = 0;
  Status = RootBridge->Pci.Read (RootBridge, EfiPciWidthUint32, Address, 1, &Value);
  if (EFI_ERROR (Status)) {
    TraceExit (u"PciIoRead (Pci.Read failed)");
    return Status;
  }
  *Data = Value;
  LevelPrint (4, u"dwIoData -   %x\r\n", Value);
  TraceExit (u"PciIoRead");
  return EFI_SUCCESS;
}

/**
  Whether [Address, Address + Length) lies inside one RAM range of the
  memory map (code, data, free, ACPI memory), never in a reserved, device or
  unusable range.
**/
STATIC
BOOLEAN
IsRamRange (
  IN UINT64  Address,
  IN UINT64  Length
  )
{
  EFI_MEMORY_DESCRIPTOR  *Map;
  EFI_MEMORY_DESCRIPTOR  *Descriptor;
  UINTN                  MapSize;
  UINTN                  MapKey;
  UINTN                  DescriptorSize;
  UINT32                 DescriptorVersion;
  EFI_STATUS             Status;
  UINTN                  Offset;
  UINT64                 End;
  BOOLEAN                Found;

  // Refuses a range whose end would wrap around. This also catches MULTI_FD_NUMBER_TOO_LARGE when
  // a memory address did not fit in 64 bits.
  if ((gBS->GetMemoryMap == NULL) || (Address > MAX_UINT64 - Length)) {
    return FALSE;
  }
  MapSize = 0;
  Map     = NULL;
  // A call with size zero is expected to fail with EFI_BUFFER_TOO_SMALL and report the size
  // needed. Any other status means there is no size to work with, and the address counts as not
  // RAM.
  Status  = gBS->GetMemoryMap (&MapSize, NULL, &MapKey, &DescriptorSize, &DescriptorVersion);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return FALSE;
  }
  //
  // Room for the descriptors the pool allocation itself may add.
  //
  MapSize += 4 * sizeof (EFI_MEMORY_DESCRIPTOR);
  Status   = gBS->AllocatePool (EfiBootServicesData, MapSize, (VOID **)&Map);
  if (EFI_ERROR (Status) || (Map == NULL)) {
    return FALSE;
  }
  Found  = FALSE;
  Status = gBS->GetMemoryMap (&MapSize, Map, &MapKey, &DescriptorSize, &DescriptorVersion);
  if (!EFI_ERROR (Status) && (DescriptorSize >= sizeof (EFI_MEMORY_DESCRIPTOR))) {
    // The step is the DescriptorSize reported by the firmware, which may be larger than the
    // structure known here; indexing Map as an array would then read misplaced descriptors.
    // MapSize now holds the bytes actually filled in.
    for (Offset = 0; (Offset + DescriptorSize <= MapSize) && !Found; Offset += DescriptorSize) {
      Descriptor = (EFI_MEMORY_DESCRIPTOR *)((UINT8 *)Map + Offset);
      switch (Descriptor->Type) {
        case EfiLoaderCode:
        case EfiLoaderData:
        case EfiBootServicesCode:
        case EfiBootServicesData:
        case EfiRuntimeServicesCode:
        case EfiRuntimeServicesData:
        case EfiConventionalMemory:
        case EfiACPIReclaimMemory:
        case EfiACPIMemoryNVS:
          // A descriptor whose end does not fit in 64 bits is ignored. The break leaves only the
          // switch, so the search goes on with the next descriptor.
          if (Descriptor->NumberOfPages > (MAX_UINT64 - Descriptor->PhysicalStart) / EFI_PAGE_SIZE) {
            break;
          }
          End   = Descriptor->PhysicalStart + Descriptor->NumberOfPages * EFI_PAGE_SIZE;
          // The whole range must lie in one descriptor; one that straddles two adjacent RAM
          // descriptors is refused. For 10h pages at 100000h the end is 110000h, so a four-byte
          // read at 10FFFCh passes and one at 10FFFDh does not.
          Found = (BOOLEAN)((Address >= Descriptor->PhysicalStart) && (Address + Length <= End));
          break;
        default:
          break;
      }
    }
  }
  gBS->FreePool (Map);
  return Found;
}

// Reads four bytes of physical memory after IsRamRange has accepted all of them. The order
// matters: the address comes from an entry's text and must not be touched before that check.
EFI_STATUS
MemoryRead32 (
  IN  UINT64  Address,
  OUT UINT32  *Data
  )
{
  TraceEnter (u"MemoryRead32");
  if ((Data == NULL) || !IsRamRange (Address, sizeof (UINT32))) {
    TraceExit (u"MemoryRead32 (Address outside RAM)");
    return EFI_INVALID_PARAMETER;
  }
  // A byte copy, so Address needs no alignment.
  CopyMem (Data, PhysicalRangeToPointer (Address, sizeof (UINT32)), sizeof (UINT32));
  TraceExit (u"MemoryRead32");
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Conditions
// ---------------------------------------------------------------------------

//
// The three conditions that read a value and compare it under a mask:
// keyword, fields they need, the field of the mask.
//
typedef enum {
  // The values index mMaskedReadForms, so their order must match the order of its rows.
  MaskedReadIo,
  MaskedReadPci,
  MaskedReadMemory
} MASKED_READ_KIND;

// What differs between the three conditions apart from the read itself. MaskField is the index of
// the mask and the expected value follows it, so MinFields has to be at least MaskField + 2.
typedef struct {
  CONST CHAR16  *Name;
  CONST CHAR16  *ExitTooFew;
  CONST CHAR16  *ExitReadFailed;
  UINTN         MinFields;
  UINTN         MaskField;
} MASKED_READ_FORM;

STATIC CONST MASKED_READ_FORM  mMaskedReadForms[] = {
  { u"IsMatchIo",     u"IsMatchIo (Too few fields)",     u"IsMatchIo (Read failed)",     4, 2 },
  { u"IsMatchPci",    u"IsMatchPci (Too few fields)",    u"IsMatchPci (Read failed)",    7, 5 },
  { u"IsMatchMemory", u"IsMatchMemory (Too few fields)", u"IsMatchMemory (Read failed)", 4, 2 },
};

// Common body of IsMatchIo, IsMatchPci and IsMatchMemory: checks the field count, reads, then
// compares under the mask. Returns EFI_SUCCESS on a match, EFI_NOT_FOUND when the value differs,
// and another error when the fields or the read failed.
STATIC
EFI_STATUS
IsMatchMaskedRead (
  IN MASKED_READ_KIND  Kind,
  IN CHAR16            **Fields,
  IN UINTN             Count
  )
{
  CONST MASKED_READ_FORM  *Form;
  UINT32                  Data;
  UINT32                  Mask;
  UINT32                  Value;
  EFI_STATUS              Status;

  Form = &mMaskedReadForms[Kind];
  TraceEnter (Form->Name);
  if ((Fields == NULL) || (Count < Form->MinFields)) {
    TraceExit (Form->ExitTooFew);
    return EFI_INVALID_PARAMETER;
  }
  Data = 0;
  switch (Kind) {
    case MaskedReadIo:
      //
      // The mask's length tells the width: two characters a byte.
      //
      Status = CpuIoRead (StrLen (Fields[2]) / 2, FieldHex (Fields[1]), &Data);
      break;
    case MaskedReadPci:
      Status = PciIoRead (FieldHex (Fields[1]), FieldHex (Fields[2]), FieldHex (Fields[3]), FieldHex (Fields[4]), &Data);
      break;
    default:
      Status = MemoryRead32 (FieldHex (Fields[1]), &Data);
      break;
  }
  if (EFI_ERROR (Status)) {
    TraceExit (Form->ExitReadFailed);
    return Status;
  }
  Mask  = (UINT32)FieldHex (Fields[Form->MaskField]);
  Value = (UINT32)FieldHex (Fields[Form->MaskField + 1]);
  LevelPrint (4, u"dwMask -     %lx\r\n", (UINT64)Mask);
  LevelPrint (4, u"dwValue -    %lx\r\n", (UINT64)Value);
  TraceExit (Form->Name);
  // Only the data is masked. Data 5Ah with mask F0h matches value 50h, but a value with a bit
  // outside the mask, such as 51h, can never match.
  return ((Mask & Data) == Value) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Fields: keyword, port, mask, value. "IO,80,FF,55" reads one byte from port 80h and matches when
// it is 55h.
EFI_STATUS
IsMatchIo (
  IN CHAR16  **Fields,
  IN UINTN   Count
  )
{
  return IsMatchMaskedRead (MaskedReadIo, Fields, Count);
}

// Fields: keyword, bus, device, function, offset, mask, value, all hexadecimal. The read is 32
// bits wide whatever the length of the mask, so a 16-bit register in the upper half needs a mask
// such as FFFF0000.
EFI_STATUS
IsMatchPci (
  IN CHAR16  **Fields,
  IN UINTN   Count
  )
{
  return IsMatchMaskedRead (MaskedReadPci, Fields, Count);
}

// Fields: keyword, address, mask, value. Four bytes are read whatever the length of the mask.
EFI_STATUS
IsMatchMemory (
  IN CHAR16  **Fields,
  IN UINTN   Count
  )
{
  return IsMatchMaskedRead (MaskedReadMemory, Fields, Count);
}

EFI_STATUS
IsMatchOS (
  IN CHAR16  **Fields,
  IN UINTN   Count
  )
{
  EFI_STATUS  Status;

  TraceEnter (u"IsMatchOS");
  if ((Fields == NULL) || (Count < 2)) {
    TraceExit (u"IsMatchOS (Too few fields)");
    return EFI_INVALID_PARAMETER;
  }
  //
  // The engine is a 64-bit program.
  //
  Status = (FieldHex (Fields[1]) == 0x64) ? EFI_SUCCESS : EFI_NOT_FOUND;
  TraceExit (u"IsMatchOS");
  return Status;
}

// Tests a list of PCI and I/O conditions of which one match is enough. Fields: keyword, number of
// conditions in hexadecimal, the conditions with their parts joined by '-', then the file names. N
// receives the number of conditions, from which MultiFdCmp finds the first file name.
EFI_STATUS
IsMatchPciIo (
  IN  CHAR16  **Fields,
  IN  UINTN   Count,
  OUT UINTN   *N
  )
{
  UINT64      Conditions;
  UINTN       Index;
  UINTN       SubIndex;
  UINTN       SubCount;
  CHAR16      Condition[MULTI_FD_ENTRY_CHARS];
  CHAR16      *Sub[MULTI_FD_MAX_SUB_FIELDS];
  EFI_STATUS  Status;

  TraceEnter (u"IsMatchPciIo");
  if ((Fields == NULL) || (N == NULL) || (Count < 2)) {
    TraceExit (u"IsMatchPciIo (Too few fields)");
    return EFI_INVALID_PARAMETER;
  }
  Conditions = FieldHex (Fields[1]);
  // Needs the keyword, the count, every condition and at least one file name: two conditions take
  // five fields. Comparing with Count first keeps the addition from wrapping when the count is
  // MULTI_FD_NUMBER_TOO_LARGE.
  if ((Conditions == 0) || (Conditions > Count) || (Conditions + 3 > Count)) {
    TraceExit (u"IsMatchPciIo (Condition count)");
    return EFI_INVALID_PARAMETER;
  }
  *N     = (UINTN)Conditions;
  Status = EFI_NOT_FOUND;
  for (Index = 0; Index < *N; Index++) {
    // SplitFields cuts its text in place, so it works on a copy and the entry's own fields stay
    // whole.
    if (!StrCopyBounded (Condition, MULTI_FD_ENTRY_CHARS, Fields[2 + Index])) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    SubCount = SplitFields (Condition, u'-', Sub, MULTI_FD_MAX_SUB_FIELDS);
    // No parts are found when the place is blank or holds only dashes.
    if (SubCount == 0) {
      //
      // An empty condition ends the test.
      //
      Status = EFI_NOT_FOUND;
      break;
    }
    // A condition with too many parts is passed over. Status still holds the failure of the
    // condition before it, or the initial EFI_NOT_FOUND, because a success would have left the
    // loop.
    if (SubCount > MULTI_FD_MAX_SUB_FIELDS) {
      continue;
    }
    for (SubIndex = 0; SubIndex < SubCount; SubIndex++) {
      LevelPrint (4, u"[Mix %02d] - %s\r\n", (UINT32)SubIndex, Sub[SubIndex]);
    }
    if (IsKeyword (Sub[0], u"PCI")) {
      Status = IsMatchPci (Sub, SubCount);
    } else if (IsKeyword (Sub[0], u"IO")) {
      Status = IsMatchIo (Sub, SubCount);
    } else {
      Status = EFI_NOT_FOUND;
    }
    if (!EFI_ERROR (Status)) {
      break;
    }
  }
  // A failed read or a malformed condition is reported as a plain mismatch, unlike in single IO,
  // PCI and MEMORY entries, where the error itself is returned.
  if (EFI_ERROR (Status)) {
    Status = EFI_NOT_FOUND;
  }
  TraceExit (u"IsMatchPciIo");
  return Status;
}

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

EFI_STATUS
MultiFdCmp (
  IN  CHAR16  *Entry,
  IN  CHAR16  *CurrentModelName,
  OUT CHAR16  *BiosFile,
  OUT CHAR16  *MeFile,
  OUT CHAR16  *IniFile
  )
{
  CHAR16        Text[MULTI_FD_ENTRY_CHARS];
  CHAR16        *Fields[MULTI_FD_MAX_FIELDS];
  UINTN         Count;
  UINTN         Index;
  UINTN         FileField;
  UINTN         Conditions;
  EFI_STATUS    Status;
  CONST CHAR16  *Files[3];
  CHAR16        *Outputs[3];

  TraceEnter (u"MultiFdCmp");
  if ((Entry == NULL) || (BiosFile == NULL) || (MeFile == NULL) || (IniFile == NULL)) {
    TraceExit (u"MultiFdCmp (Invalid parameter)");
    return EFI_INVALID_PARAMETER;
  }
  LevelPrint (4, u"FD## - %s\r\n", Entry);
  // The split works on this copy, so the caller's Entry is not changed.
  if (!StrCopyBounded (Text, MULTI_FD_ENTRY_CHARS, Entry)) {
    TraceExit (u"MultiFdCmp (Entry too long)");
    return EFI_INVALID_PARAMETER;
  }
  Count = SplitFields (Text, u',', Fields, MULTI_FD_MAX_FIELDS);
  if ((Count == 0) || (Count > MULTI_FD_MAX_FIELDS)) {
    TraceExit (u"MultiFdCmp (No fields)");
    return EFI_NOT_FOUND;
  }
  for (Index = 0; Index < Count; Index++) {
    LevelPrint (4, u"[%02d] - %s\r\n", (UINT32)Index, Fields[Index]);
  }

  // FileField becomes the index of the first file name, which is the number of fields the
  // condition takes up: four for IO and MEMORY, seven for PCI, two for ID and OS.
  FileField = 0;
  if (IsKeyword (Fields[0], u"IO")) {
    Status    = IsMatchIo (Fields, Count);
    FileField = 4;
  } else if (IsKeyword (Fields[0], u"PCI")) {
    Status    = IsMatchPci (Fields, Count);
    FileField = 7;
  } else if (IsKeyword (Fields[0], u"MEMORY")) {
    Status    = IsMatchMemory (Fields, Count);
    FileField = 4;
  } else if (IsKeyword (Fields[0], u"ID")) {
    Status = EFI_INVALID_PARAMETER;
    if (Count >= 2) {
      Status = ((CurrentModelName != NULL) && (StrCmp (Fields[1], CurrentModelName) == 0)) ? EFI_SUCCESS : EFI_NOT_FOUND;
      if (Status == EFI_NOT_FOUND) {
        LevelPrint (4, u"[%s] - [%s] NOT MATCH\r\n", (CurrentModelName != NULL) ? CurrentModelName : u"", Fields[1]);
      }
    }
    FileField = 2;
  } else if (IsKeyword (Fields[0], u"OS")) {
    Status    = IsMatchOS (Fields, Count);
    FileField = 2;
  } else if (IsKeyword (Fields[0], u"MPCIIO")) {
    Conditions = 0;
    Status     = IsMatchPciIo (Fields, Count, &Conditions);
    // The keyword and the count come before the conditions, so with two conditions the names start
    // at field 4. On failure the value is not used, since the function returns first.
    FileField  = Conditions + 2;
  } else {
    Status = EFI_UNSUPPORTED;
  }
  if (EFI_ERROR (Status)) {
    TraceExit (u"MultiFdCmp (Not match)");
    return Status;
  }

  //
  // The names become files of the current directory: only plain names.
  //
  for (Index = 0; Index < 3; Index++) {
    // The names go by position: BIOS, ME, INI. Missing ones become empty strings, which are
    // allowed. All three are checked before any is copied, so a refused entry leaves the outputs
    // untouched.
    Files[Index] = (FileField + Index < Count) ? Fields[FileField + Index] : u"";
    if ((Files[Index][0] != 0) && !IsPlainFileName (Files[Index])) {
      PrintError (u"Multi-FD: \"%s\" is not a plain file name of the current directory; entry refused.\r\n", Files[Index]);
      LevelPrint (4, u"Multi-FD: refused file name [%s]\r\n", Files[Index]);
      TraceExit (u"MultiFdCmp (File name refused)");
      return EFI_ACCESS_DENIED;
    }
  }
  Outputs[0] = BiosFile;
  Outputs[1] = MeFile;
  Outputs[2] = IniFile;
  for (Index = 0; Index < 3; Index++) {
    // Cannot be cut short: each name is empty or has passed the length limit of IsPlainFileName.
    StrCopyBounded (Outputs[Index], MFD_FILE_NAME_LENGTH, Files[Index]);
  }
  TraceExit (u"MultiFdCmp");
  return EFI_SUCCESS;
}

// Tries the entries in order and stores the file names of the first match in Switch, returning
// TRUE. Without a match, or when an entry is refused, Switch keeps its names and the result is
// FALSE.
MULTI_FD_REPLACEABLE
BOOLEAN
ProcessMultiFd (
  IN OUT FUNCTIONAL_SWITCH  *Switch
  )
{
  PLATFORM_INFO        *Info;
  BIOS_CONTROL_SWITCH  *Control;
  CHAR16               *ModelName;
  CHAR16               Entry[MULTI_FD_ENTRY_CHARS];
  CHAR16               Bios[MFD_FILE_NAME_LENGTH];
  CHAR16               Me[MFD_FILE_NAME_LENGTH];
  CHAR16               Ini[MFD_FILE_NAME_LENGTH];
  UINTN                Index;
  EFI_STATUS           Status;
  BOOLEAN              Matched;

  TraceEnter (u"ProcessMultiFd");
  if ((Switch == NULL) || !Switch->EnableMultiFd) {
    TraceExit (u"ProcessMultiFd");
    return FALSE;
  }

  //
  // The run asks the BIOS for its platform information only later; an ID
  // entry needs the model name now.
  //
  Info    = NULL;
  Control = NULL;
  ModelName = g_sCurrentPlatformInfo.ModelName;
  if (ModelName[0] == 0) {
    Info    = (PLATFORM_INFO *)AllocateZeroPoolWithStatus (sizeof (PLATFORM_INFO), EfiBootServicesData, &Status);
    Control = (BIOS_CONTROL_SWITCH *)AllocateZeroPoolWithStatus (sizeof (BIOS_CONTROL_SWITCH), EfiBootServicesData, &Status);
    // Both buffers must exist before the BIOS is asked. If anything here fails, the empty model
    // name stays in use and conditions that do not depend on the model still work.
    if ((Info != NULL) && (Control != NULL) && SMI_GetPlatformInfo (Info, Control)) {
      Info->ModelName[PLATFORM_INFO_MODEL_LENGTH - 1] = 0;
      ModelName = Info->ModelName;
    }
  }
  LevelPrint (4, u"Current Platform - [%s]\r\n", ModelName);

  Matched = FALSE;
  for (Index = 0; Index < MULTI_FD_ENTRY_COUNT; Index++) {
    // An empty slot is skipped and does not end the list, so entries may have gaps between them.
    if (gPlatformIniSettings.FdFile[Index][0] == '\0') {
      continue;
    }
    AsciiToUnicodeCopy (gPlatformIniSettings.FdFile[Index], Entry);
    Bios[0] = Me[0] = Ini[0] = 0;
    Status = MultiFdCmp (Entry, ModelName, Bios, Me, Ini);
    if (Status == EFI_ACCESS_DENIED) {
      //
      // The entry for this machine names a file the engine will not open:
      // no other entry is taken in its place.
      //
      break;
    }
    // Any other error, such as an unknown keyword or a failed read, only passes over this entry
    // and the loop goes on to the next.
    if (!EFI_ERROR (Status)) {
      StrCopyBounded (Switch->MFDFileBios, MFD_FILE_NAME_LENGTH, Bios);
      StrCopyBounded (Switch->MFDFileMe, MFD_FILE_NAME_LENGTH, Me);
      StrCopyBounded (Switch->MFDFileIni, MFD_FILE_NAME_LENGTH, Ini);
      LevelPrint (4, u"FD Match at %d.\r\n", (UINT32)(Index + 1));
      LevelPrint (4, u"FD  - %s(%d)\r\n", Bios, (UINT32)StrLen (Bios));
      LevelPrint (4, u"ME  - %s(%d)\r\n", Me, (UINT32)StrLen (Me));
      LevelPrint (4, u"INI - %s(%d)\r\n", Ini, (UINT32)StrLen (Ini));
      Matched = TRUE;
      break;
    }
  }

  // ModelName may point into Info, so the buffers are released only after the last comparison.
  // Each is tested by itself because one allocation can succeed without the other.
  if (Info != NULL) {
    gBS->FreePool (Info);
  }
  if (Control != NULL) {
    gBS->FreePool (Control);
  }
  TraceExit (u"ProcessMultiFd");
  return Matched;
}
