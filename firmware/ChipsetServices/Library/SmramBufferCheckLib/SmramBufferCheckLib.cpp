/** @file
  Buffer checks for SMI handlers: the SMRAM ranges and the system-memory
  ranges are read once at load, into the image's own (SMRAM) globals, so the
  checks made at SMI time depend on nothing the operating system can write.
**/
#include <PiDxe.h>
#include <Library/SmramBufferCheckLib.h>
#include <Protocol/SmmAccess2.h>

#define SMRAM_RANGES_MAX       16
#define SYSTEM_RAM_RANGES_MAX  64
#define MEMORY_MAP_TRIES       4

typedef struct {
  UINT64  Start;
  UINT64  End;                  // exclusive
} RAM_RANGE;

static EFI_SMRAM_DESCRIPTOR  mSmramRanges[SMRAM_RANGES_MAX];
static UINTN                 mSmramRangeCount = 0;
static BOOLEAN               mSmramKnown      = FALSE;
static RAM_RANGE             mRamRanges[SYSTEM_RAM_RANGES_MAX];
static UINTN                 mRamRangeCount = 0;
static BOOLEAN               mRamKnown      = FALSE;

//
// The last byte of [Buffer, Buffer + Length), FALSE when the range wraps.
//
static BOOLEAN
LastByte (
  IN  EFI_PHYSICAL_ADDRESS  Buffer,
  IN  UINT64                Length,
  OUT UINT64                *Last
  )
{
  if (Length == 0) {
    *Last = Buffer;
    return TRUE;
  }
  if (Length - 1 > ~Buffer) {
    return FALSE;
  }
  *Last = Buffer + (Length - 1);
  return TRUE;
}

//
// The current memory map in a new boot-services pool block (the caller
// frees it). The map may grow by the allocation itself: a few tries.
//
static EFI_MEMORY_DESCRIPTOR *
GetMemoryMapCopy (
  IN  EFI_BOOT_SERVICES  *BootServices,
  OUT UINTN              *MapSize,
  OUT UINTN              *DescriptorSize
  )
{
  EFI_MEMORY_DESCRIPTOR  *Map = NULL;
  UINTN                  Size = 0;
  UINTN                  Key;
  UINT32                 Version;
  UINTN                  Try;
  EFI_STATUS             Status;

  if ((BootServices == NULL) || (BootServices->GetMemoryMap == NULL) || (BootServices->AllocatePool == NULL)) {
    return NULL;
  }
  for (Try = 0; Try < MEMORY_MAP_TRIES; Try++) {
    Status = BootServices->GetMemoryMap (&Size, Map, &Key, DescriptorSize, &Version);
    if (!EFI_ERROR (Status) && (Map != NULL)) {
      if ((*DescriptorSize < sizeof (EFI_MEMORY_DESCRIPTOR)) || ((Size % *DescriptorSize) != 0)) {
        break;
      }
      *MapSize = Size;
      return Map;
    }
    if (Map != NULL) {
      BootServices->FreePool (Map);
      Map = NULL;
    }
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return NULL;
    }
    Size += 4 * sizeof (EFI_MEMORY_DESCRIPTOR);
    if (EFI_ERROR (BootServices->AllocatePool (EfiBootServicesData, Size, (VOID **)&Map)) || (Map == NULL)) {
      return NULL;
    }
  }
  if (Map != NULL) {
    BootServices->FreePool (Map);
  }
  return NULL;
}

#define DESCRIPTOR_AT(Map, Index, DescriptorSize)  ((EFI_MEMORY_DESCRIPTOR *)((UINT8 *)(Map) + (Index) * (DescriptorSize)))

static BOOLEAN
IsSystemMemoryType (
  IN UINT32  Type
  )
{
  return (BOOLEAN)((Type < EfiMaxMemoryType) && (Type != EfiMemoryMappedIO) && (Type != EfiMemoryMappedIOPortSpace) &&
                   (Type != EfiUnusableMemory));
}

//
// Adds [Start, End) to the system-memory ranges, joining it with ranges it
// touches. FALSE when the table is full.
//
static BOOLEAN
AddRamRange (
  IN UINT64  Start,
  IN UINT64  End
  )
{
  UINTN    Index;
  BOOLEAN  Joined;

  do {
    Joined = FALSE;
    for (Index = 0; Index < mRamRangeCount; Index++) {
      if ((Start <= mRamRanges[Index].End) && (mRamRanges[Index].Start <= End)) {
        Start = (mRamRanges[Index].Start < Start) ? mRamRanges[Index].Start : Start;
        End   = (mRamRanges[Index].End > End) ? mRamRanges[Index].End : End;
        mRamRanges[Index] = mRamRanges[--mRamRangeCount];
        Joined            = TRUE;
        break;
      }
    }
  } while (Joined);
  if (mRamRangeCount == SYSTEM_RAM_RANGES_MAX) {
    return FALSE;
  }
  mRamRanges[mRamRangeCount].Start = Start;
  mRamRanges[mRamRangeCount].End   = End;
  mRamRangeCount++;
  return TRUE;
}

static VOID
ReadSystemRamRanges (
  IN EFI_BOOT_SERVICES  *BootServices
  )
{
  EFI_MEMORY_DESCRIPTOR  *Map;
  EFI_MEMORY_DESCRIPTOR  *Descriptor;
  UINTN                  MapSize        = 0;
  UINTN                  DescriptorSize = 0;
  UINTN                  Index;
  UINT64                 Length;

  mRamKnown      = FALSE;
  mRamRangeCount = 0;
  Map            = GetMemoryMapCopy (BootServices, &MapSize, &DescriptorSize);
  if (Map == NULL) {
    return;
  }
  mRamKnown = TRUE;
  for (Index = 0; Index < MapSize / DescriptorSize; Index++) {
    Descriptor = DESCRIPTOR_AT (Map, Index, DescriptorSize);
    if (!IsSystemMemoryType (Descriptor->Type) || (Descriptor->NumberOfPages == 0) ||
        (Descriptor->NumberOfPages > (MAX_UINT64 - Descriptor->PhysicalStart) / EFI_PAGE_SIZE))
    {
      continue;
    }
    Length = Descriptor->NumberOfPages * EFI_PAGE_SIZE;
    if (!AddRamRange (Descriptor->PhysicalStart, Descriptor->PhysicalStart + Length)) {
      mRamKnown = FALSE;          // a map this scattered is not trusted: refuse every buffer
      break;
    }
  }
  BootServices->FreePool (Map);
}

EFI_STATUS
EFIAPI
SmramBufferCheckLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_SMM_ACCESS2_PROTOCOL  *SmmAccess = NULL;
  UINTN                     Size;
  EFI_STATUS                Status;

  mSmramKnown      = FALSE;
  mSmramRangeCount = 0;
  mRamKnown        = FALSE;
  mRamRangeCount   = 0;
  if ((SystemTable == NULL) || (SystemTable->BootServices == NULL)) {
    return EFI_SUCCESS;
  }
  ReadSystemRamRanges (SystemTable->BootServices);
  Status = SystemTable->BootServices->LocateProtocol (&gEfiSmmAccess2ProtocolGuid, NULL, (VOID **)&SmmAccess);
  if (EFI_ERROR (Status) || (SmmAccess == NULL)) {
    return EFI_SUCCESS;
  }
  Size   = sizeof (mSmramRanges);
  Status = SmmAccess->GetCapabilities (SmmAccess, &Size, mSmramRanges);
  if (EFI_ERROR (Status) || (Size == 0) || (Size > sizeof (mSmramRanges))) {
    return EFI_SUCCESS;
  }
  mSmramRangeCount = Size / sizeof (EFI_SMRAM_DESCRIPTOR);
  mSmramKnown      = TRUE;
  return EFI_SUCCESS;
}

BOOLEAN
EFIAPI
SmmIsBufferOutsideSmram (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  )
{
  UINTN   Index;
  UINT64  Last;

  if (!mSmramKnown || !LastByte (Buffer, Length, &Last)) {
    return FALSE;
  }
  for (Index = 0; Index < mSmramRangeCount; Index++) {
    UINT64  Start = mSmramRanges[Index].CpuStart;
    UINT64  Size  = mSmramRanges[Index].PhysicalSize;
    if (Size == 0) {
      continue;
    }
    if ((Last >= Start) && (Buffer <= Start + (Size - 1))) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN
EFIAPI
SmmIsBufferInSystemRam (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  )
{
  UINTN   Index;
  UINT64  Last;

  if (!mRamKnown || !LastByte (Buffer, Length, &Last)) {
    return FALSE;
  }
  //
  // The ranges are joined where they touch, so a buffer in RAM lies wholly
  // in one of them.
  //
  for (Index = 0; Index < mRamRangeCount; Index++) {
    if ((Buffer >= mRamRanges[Index].Start) && (Last < mRamRanges[Index].End)) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN
EFIAPI
SmmIsCallerBufferValid (
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length
  )
{
  return (BOOLEAN)((Length != 0) && (Buffer < BASE_4GB) && (Length <= BASE_4GB - Buffer) &&
                   SmmIsBufferInSystemRam (Buffer, Length) && SmmIsBufferOutsideSmram (Buffer, Length));
}

BOOLEAN
EFIAPI
SmmIsBufferOfMemoryType (
  IN EFI_BOOT_SERVICES     *BootServices,
  IN EFI_PHYSICAL_ADDRESS  Buffer,
  IN UINT64                Length,
  IN UINT32                TypeMask
  )
{
  EFI_MEMORY_DESCRIPTOR  *Map;
  EFI_MEMORY_DESCRIPTOR  *Descriptor;
  UINTN                  MapSize        = 0;
  UINTN                  DescriptorSize = 0;
  UINTN                  Count;
  UINTN                  Index;
  UINTN                  Pass;
  UINT64                 Cursor;
  UINT64                 Last;
  UINT64                 End     = 0;
  BOOLEAN                Covered = FALSE;

  if ((Length == 0) || !LastByte (Buffer, Length, &Last)) {
    return FALSE;
  }
  Map = GetMemoryMapCopy (BootServices, &MapSize, &DescriptorSize);
  if (Map == NULL) {
    return FALSE;
  }
  //
  // Walk from the first byte: each pass finds the descriptor holding the
  // cursor and moves past it. The map need not be sorted; every pass moves
  // the cursor to the end of one descriptor, so Count passes are enough.
  //
  Count  = MapSize / DescriptorSize;
  Cursor = Buffer;
  for (Pass = 0; Pass <= Count; Pass++) {
    for (Index = 0; Index < Count; Index++) {
      Descriptor = DESCRIPTOR_AT (Map, Index, DescriptorSize);
      if ((Descriptor->Type >= 32) || ((TypeMask & SMM_MEMORY_TYPE_BIT (Descriptor->Type)) == 0) ||
          (Descriptor->NumberOfPages == 0) ||
          (Descriptor->NumberOfPages > (MAX_UINT64 - Descriptor->PhysicalStart) / EFI_PAGE_SIZE))
      {
        continue;
      }
      End = Descriptor->PhysicalStart + Descriptor->NumberOfPages * EFI_PAGE_SIZE;
      if ((Cursor >= Descriptor->PhysicalStart) && (Cursor < End)) {
        break;
      }
    }
    if (Index == Count) {
      break;                    // the byte at Cursor is not of an accepted type
    }
    if (End - 1 >= Last) {
      Covered = TRUE;
      break;
    }
    Cursor = End;
  }
  BootServices->FreePool (Map);
  return Covered;
}
