/** @file
  PEI read-only variable service over the "$VSS" stores.

  PEI reads the variables the last boot wrote straight from the store in the
  BIOS flash (read in place through the flash window, so it sees exactly what
  the part holds), after a copy of a store that a producer outside this
  module may hand over in a gEfiAuthenticatedVariableGuid HOB; a variable in
  the HOB copy hides the flash one of the same name and GUID. The positions
  of the flash store's live variables are kept in an index HOB so that the
  many reads of PEI do not walk the store from its start each time. The
  module keeps nothing in globals: it may run in place from flash.

  Both stores are outside input (the flash may hold anything a previous boot
  or a damaged update left, the HOB copy comes from outside), so every read
  is bounded:
  - a store lies inside what holds it (the HOB's data, the NV-storage
    volume): a Size or a volume HeaderLength that reaches beyond is cut
    there;
  - a variable counts only when its header, name and data lie wholly inside
    its store and its header is valid (sizes summed in 64 bits, so huge
    sizes cannot wrap around the limit); the walk ends at the first one that
    does not;
  - recorded positions of the index table are checked against the store
    before they are used;
  - a caller's name is read only up to its terminator.
  Enumeration lists a variable only where a lookup by its own name answers
  that very copy, so a store holding duplicate or odd records cannot make a
  caller's enumeration repeat a name or never end.
**/
#include "NvStoreReadPei.h"

#include <FlashLayout.h>
#include <Pi/PiFirmwareVolume.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/PhysicalAddressLib.h>

namespace {

constexpr UINTN  kStoreHeaderSize    = sizeof (VSS_STORE_HEADER);
constexpr UINTN  kVariableHeaderSize = sizeof (VSS_AUTH_VARIABLE_HEADER);

CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI  mVariablePpi = {
  PeiGetVariable,
  PeiGetNextVariableName
};

CONST EFI_PEI_PPI_DESCRIPTOR  mPpiList = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiReadOnlyVariable2PpiGuid,
  (VOID *)&mVariablePpi
};

CONST UINT8 *
Bytes (
  CONST VOID  *Pointer
  )
{
  return (CONST UINT8 *)Pointer;
}

CONST VSS_AUTH_VARIABLE_HEADER *
VariableAt (
  CONST UINT8  *Pointer
  )
{
  return (CONST VSS_AUTH_VARIABLE_HEADER *)Pointer;
}

//
// Name and data sizes by the header rules: both count as 0 for an unused
// state or erased fields.
//
BOOLEAN
SizesCountAsZero (
  CONST VSS_AUTH_VARIABLE_HEADER  *Variable
  )
{
  return (BOOLEAN)((Variable->State == VSS_STATE_ERASED) || (Variable->NameSize == 0xFFFFFFFF) ||
                   (Variable->DataSize == 0xFFFFFFFF) || (Variable->Attributes == 0xFFFFFFFF));
}

UINTN
NameSizeOf (
  CONST VSS_AUTH_VARIABLE_HEADER  *Variable
  )
{
  return SizesCountAsZero (Variable) ? 0 : (UINTN)Variable->NameSize;
}

UINTN
DataSizeOf (
  CONST VSS_AUTH_VARIABLE_HEADER  *Variable
  )
{
  return SizesCountAsZero (Variable) ? 0 : (UINTN)Variable->DataSize;
}

CONST CHAR16 *
NameOf (
  CONST VSS_AUTH_VARIABLE_HEADER  *Variable
  )
{
  return (CONST CHAR16 *)(Bytes (Variable) + kVariableHeaderSize);
}

CONST UINT8 *
DataOf (
  CONST VSS_AUTH_VARIABLE_HEADER  *Variable
  )
{
  return Bytes (Variable) + kVariableHeaderSize + NameSizeOf (Variable);
}

//
// Character Index of a name. Names inside a store have no alignment, so a
// name is read a byte at a time.
//
CHAR16
CharAt (
  CONST CHAR16  *Name,
  UINTN         Index
  )
{
  CONST UINT8  *At = Bytes (Name) + Index * sizeof (CHAR16);

  return (CHAR16)(At[0] | (At[1] << 8));
}

BOOLEAN
IsLive (
  CONST VSS_AUTH_VARIABLE_HEADER  *Variable
  )
{
  return (BOOLEAN)((Variable->State == VSS_STATE_ADDED) || (Variable->State == VSS_STATE_ADDED_DELETING));
}

//
// Length of the variable at Variable (header, name and data) when its header
// is valid and the whole variable lies before End; 0 when the walk must end
// here. The size limit is checked on the stored sizes, summed in 64 bits.
//
UINTN
WholeVariableLength (
  CONST VSS_AUTH_VARIABLE_HEADER  *Variable,
  CONST VSS_AUTH_VARIABLE_HEADER  *End
  )
{
  if ((Variable == NULL) || (Bytes (Variable) >= Bytes (End)) ||
      ((UINTN)(Bytes (End) - Bytes (Variable)) < kVariableHeaderSize))
  {
    return 0;
  }

  if (Variable->StartId != VSS_VARIABLE_START_ID) {
    return 0;
  }

  if ((UINT64)Variable->NameSize + (UINT64)Variable->DataSize + 16 > VSS_HEADER_SIZE_LIMIT) {
    return 0;
  }

  UINTN  Length = kVariableHeaderSize + NameSizeOf (Variable) + DataSizeOf (Variable);
  if (Length > (UINTN)(Bytes (End) - Bytes (Variable))) {
    return 0;
  }

  return Length;
}

//
// Name comparison over the stored name's NameSize bytes (a NameSize of 0
// matches any name). The caller's name is read one character at a time and
// never past its terminator: there the stored name must end too.
//
BOOLEAN
NameMatches (
  CONST VSS_AUTH_VARIABLE_HEADER  *Variable,
  CONST CHAR16                    *Name
  )
{
  CONST UINT8  *Stored = Bytes (NameOf (Variable));
  UINTN        Size    = NameSizeOf (Variable);

  for (UINTN Offset = 0; Offset < Size; Offset += sizeof (CHAR16)) {
    CHAR16  Char = CharAt (Name, Offset / sizeof (CHAR16));
    if (Offset + 1 == Size) {
      return (BOOLEAN)(Stored[Offset] == (UINT8)Char);
    }

    if ((CHAR16)(Stored[Offset] | (Stored[Offset + 1] << 8)) != Char) {
      return FALSE;
    }

    if (Char == 0) {
      return (BOOLEAN)(Offset + sizeof (CHAR16) == Size);
    }
  }

  return TRUE;
}

BOOLEAN
VariableMatches (
  CONST VSS_AUTH_VARIABLE_HEADER  *Variable,
  CONST CHAR16                    *Name,
  CONST EFI_GUID                  *Guid
  )
{
  if (CharAt (Name, 0) == 0) {
    return TRUE;
  }

  // Names usually differ early; vendors are often shared: the name first.
  return (BOOLEAN)(NameMatches (Variable, Name) && CompareGuid (&Variable->VendorGuid, Guid));
}

//
// A name enumeration can hand back and be asked about again: at least one
// character, even size, the terminator as its last character and nowhere
// before.
//
BOOLEAN
HasWellFormedName (
  CONST VSS_AUTH_VARIABLE_HEADER  *Variable
  )
{
  UINTN  Size = NameSizeOf (Variable);

  if ((Size < 2 * sizeof (CHAR16)) || ((Size % sizeof (CHAR16)) != 0)) {
    return FALSE;
  }

  CONST UINT8  *Stored = Bytes (NameOf (Variable));
  UINTN        Last    = Size - sizeof (CHAR16);
  for (UINTN Offset = 0; Offset < Last; Offset += sizeof (CHAR16)) {
    if ((Stored[Offset] | Stored[Offset + 1]) == 0) {
      return FALSE;
    }
  }

  return (BOOLEAN)((Stored[Last] | Stored[Last + 1]) == 0);
}

//
// Checks a store header and gives the store's extent: its Size, cut where
// what holds it ends.
//
EFI_STATUS
StoreExtent (
  CONST VSS_STORE_HEADER  *Store,
  UINTN                   Room,
  UINTN                   *Extent
  )
{
  if (Store == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (Room < kStoreHeaderSize) {
    return EFI_UNSUPPORTED;
  }

  if ((Store->Signature != VSS_STORE_SIGNATURE) || (Store->Format != VSS_STORE_FORMATTED) ||
      (Store->State != VSS_STORE_HEALTHY))
  {
    return EFI_UNSUPPORTED;
  }

  if (Store->Size == VSS_STORE_SIZE_NONE) {
    return EFI_NOT_FOUND;
  }

  UINTN  Size = (UINTN)Store->Size;
  if (Size > Room) {
    Size = Room;
  }

  if (Size < kStoreHeaderSize) {
    Size = kStoreHeaderSize;
  }

  *Extent = Size;
  return EFI_SUCCESS;
}

UINT32
PhysicalAddressOf (
  CONST VOID  *Pointer
  )
{
  return (UINT32)PointerToPhysical (Pointer);
}

VOID
ResetIndexTable (
  VARIABLE_INDEX_TABLE    *Table,
  CONST VSS_STORE_HEADER  *Store,
  UINTN                   Extent
  )
{
  UINT32  StoreAddress = PhysicalAddressOf (Store);

  Table->Count        = 0;
  Table->Complete     = 0;
  Table->EndAddress   = StoreAddress + (UINT32)Extent;
  Table->StartAddress = StoreAddress + (UINT32)kStoreHeaderSize;
}

//
// The index HOB is PEI memory any module may write: a table that does not
// describe this store is started again.
//
VOID
CheckIndexTable (
  VARIABLE_INDEX_TABLE    *Table,
  CONST VSS_STORE_HEADER  *Store,
  UINTN                   Extent
  )
{
  UINT32  StoreAddress = PhysicalAddressOf (Store);

  if ((Table->StartAddress != StoreAddress + (UINT32)kStoreHeaderSize) ||
      (Table->EndAddress != StoreAddress + (UINT32)Extent) ||
      (Table->Count > VARIABLE_INDEX_TABLE_MAX) || (Table->Complete > 1))
  {
    ResetIndexTable (Table, Store, Extent);
  }
}

//
// The first store from Index on that exists and has a usable header, with
// its bounds in Track; FALSE when there is none.
//
BOOLEAN
UsableStoreFrom (
  UINTN                   Index,
  VARIABLE_POINTER_TRACK  *Track
  )
{
  for ( ; Index < NV_STORE_COUNT; Index++) {
    UINTN                   Room   = 0;
    UINTN                   Extent = 0;
    CONST VSS_STORE_HEADER  *Store = GetVariableStore (Index, NULL, &Room);
    if ((Store == NULL) || EFI_ERROR (StoreExtent (Store, Room, &Extent))) {
      continue;
    }

    Track->StartPtr   = VariableAt (Bytes (Store) + kStoreHeaderSize);
    Track->EndPtr     = VariableAt (Bytes (Store) + Extent);
    Track->CurrentPtr = Track->StartPtr;
    Track->StoreIndex = Index;
    return TRUE;
  }

  return FALSE;
}

//
// A candidate of an enumeration is listed only where a lookup by its own
// name and GUID answers this very copy: a 0x3E copy with a 0x3F one beside
// it, a flash copy hidden by the HOB store, and second copies are stepped
// over, and a name that could not be asked about again is never handed out.
//
BOOLEAN
IsListed (
  CONST VSS_AUTH_VARIABLE_HEADER  *Candidate
  )
{
  if (!IsLive (Candidate) || !HasWellFormedName (Candidate)) {
    return FALSE;
  }

  VARIABLE_POINTER_TRACK  Found;
  if (EFI_ERROR (FindVariable (NameOf (Candidate), &Candidate->VendorGuid, &Found))) {
    return FALSE;
  }

  return (BOOLEAN)(Found.CurrentPtr == Candidate);
}

} // namespace

CONST VSS_STORE_HEADER *
GetVariableStore (
  IN  UINTN                 Index,
  OUT VARIABLE_INDEX_TABLE  **Table OPTIONAL,
  OUT UINTN                 *Room OPTIONAL
  )
{
  if (Table != NULL) {
    *Table = NULL;
  }

  if (Room != NULL) {
    *Room = 0;
  }

  if (Index == NV_STORE_INDEX_HOB) {
    CONST EFI_HOB_GUID_TYPE  *Hob = (CONST EFI_HOB_GUID_TYPE *)GetFirstGuidHob (&gEfiAuthenticatedVariableGuid);
    if ((Hob == NULL) || (Hob->Header.HobLength < sizeof (EFI_HOB_GUID_TYPE))) {
      return NULL;
    }

    if (Room != NULL) {
      *Room = Hob->Header.HobLength - sizeof (EFI_HOB_GUID_TYPE);
    }

    return (CONST VSS_STORE_HEADER *)(Hob + 1);
  }

  if (Index != NV_STORE_INDEX_FLASH) {
    return NULL;
  }

  //
  // The store begins behind the NV-storage volume's header; the header's
  // length comes from the flash and is bounded by the volume.
  //
  CONST UINT8  *Volume = Bytes (PhysicalRangeToPointer (FLASH_NV_STORAGE_BASE, FLASH_NV_STORAGE_SIZE));
  if (Volume == NULL) {
    return NULL;
  }

  UINTN  HeaderLength = ((CONST EFI_FIRMWARE_VOLUME_HEADER *)Volume)->HeaderLength;
  if (HeaderLength + kStoreHeaderSize > FLASH_NV_STORAGE_SIZE) {
    return NULL;
  }

  CONST VSS_STORE_HEADER  *Store     = (CONST VSS_STORE_HEADER *)(Volume + HeaderLength);
  UINTN                   StoreRoom = FLASH_NV_STORAGE_SIZE - HeaderLength;
  if (Room != NULL) {
    *Room = StoreRoom;
  }

  UINTN  Extent = 0;
  if ((Table == NULL) || EFI_ERROR (StoreExtent (Store, StoreRoom, &Extent))) {
    return Store;
  }

  EFI_HOB_GUID_TYPE  *Hob = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob (&gEfiVariableIndexTableGuid);
  if (Hob != NULL) {
    if (Hob->Header.HobLength >= sizeof (EFI_HOB_GUID_TYPE) + sizeof (VARIABLE_INDEX_TABLE)) {
      *Table = (VARIABLE_INDEX_TABLE *)(Hob + 1);   // checked against the store before each use
    }

    return Store;
  }

  VARIABLE_INDEX_TABLE  *Created = (VARIABLE_INDEX_TABLE *)BuildGuidHob (&gEfiVariableIndexTableGuid, sizeof (VARIABLE_INDEX_TABLE));
  if (Created != NULL) {
    ZeroMem (Created, sizeof (VARIABLE_INDEX_TABLE));
    ResetIndexTable (Created, Store, Extent);
    *Table = Created;
  }

  return Store;
}

EFI_STATUS
FindVariableInStore (
  IN CONST VSS_STORE_HEADER     *Store,
  IN UINTN                      Room,
  OUT VARIABLE_POINTER_TRACK    *Track,
  IN OUT VARIABLE_INDEX_TABLE   *Table OPTIONAL,
  IN CONST CHAR16               *Name,
  IN CONST EFI_GUID             *Guid OPTIONAL
  )
{
  UINTN       Extent = 0;
  EFI_STATUS  Status = StoreExtent (Store, Room, &Extent);

  if (EFI_ERROR (Status)) {
    return Status;
  }

  CONST UINT8  *Start = Bytes (Store) + kStoreHeaderSize;
  CONST UINT8  *End   = Bytes (Store) + Extent;

  Track->StartPtr   = VariableAt (Start);
  Track->EndPtr     = VariableAt (End);
  Track->CurrentPtr = NULL;

  CONST VSS_AUTH_VARIABLE_HEADER  *Remembered = NULL;
  CONST VSS_AUTH_VARIABLE_HEADER  *Recorded   = NULL;     // last recorded position
  CONST VSS_AUTH_VARIABLE_HEADER  *Position   = Track->StartPtr;

  if (Table != NULL) {
    CheckIndexTable (Table, Store, Extent);
    UINT64  Distance = 0;
    for (UINTN Index = 0; Index < Table->Count; Index++) {
      Distance += Table->Offsets[Index];
      CONST VSS_AUTH_VARIABLE_HEADER  *Variable = NULL;
      if (Distance < (UINT64)(End - Start)) {
        Variable = VariableAt (Start + (UINTN)Distance);
      }

      if ((Variable == NULL) || (WholeVariableLength (Variable, Track->EndPtr) == 0) || !IsLive (Variable)) {
        //
        // The positions do not fit the store: start the table again and
        // walk the whole store.
        //
        ResetIndexTable (Table, Store, Extent);
        Remembered = NULL;
        Recorded   = NULL;
        break;
      }

      Recorded = Variable;
      if (VariableMatches (Variable, Name, Guid)) {
        if (Variable->State == VSS_STATE_ADDED) {
          Track->CurrentPtr = Variable;
          return EFI_SUCCESS;
        }

        Remembered = Variable;
      }
    }

    if (Table->Complete == 1) {
      Track->CurrentPtr = Remembered;
      return (Remembered != NULL) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }

    if (Recorded != NULL) {
      Position = VariableAt (Bytes (Recorded) + WholeVariableLength (Recorded, Track->EndPtr));
    }
  }

  BOOLEAN  Full = FALSE;
  UINTN    Length;
  while ((Length = WholeVariableLength (Position, Track->EndPtr)) != 0) {
    if (IsLive (Position)) {
      if ((Table != NULL) && !Full) {
        if (Table->Count >= VARIABLE_INDEX_TABLE_MAX) {
          Full = TRUE;
        } else {
          CONST UINT8  *From = (Recorded != NULL) ? Bytes (Recorded) : Start;
          Table->Offsets[Table->Count] = (UINT32)(Bytes (Position) - From);
          Table->Count++;
          Recorded = Position;
        }
      }

      if (VariableMatches (Position, Name, Guid)) {
        if (Position->State == VSS_STATE_ADDED) {
          Track->CurrentPtr = Position;
          return EFI_SUCCESS;
        }

        Remembered = Position;
      }
    }

    Position = VariableAt (Bytes (Position) + Length);
  }

  if ((Table != NULL) && !Full) {
    Table->Complete = 1;
  }

  Track->CurrentPtr = Remembered;
  return (Remembered != NULL) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS
FindVariable (
  IN CONST CHAR16             *Name,
  IN CONST EFI_GUID           *Guid OPTIONAL,
  OUT VARIABLE_POINTER_TRACK  *Track
  )
{
  if ((Name == NULL) || (Track == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if ((CharAt (Name, 0) != 0) && (Guid == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  for (UINTN Index = 0; Index < NV_STORE_COUNT; Index++) {
    VARIABLE_INDEX_TABLE    *Table = NULL;
    UINTN                   Room   = 0;
    CONST VSS_STORE_HEADER  *Store = GetVariableStore (Index, (Index == NV_STORE_INDEX_FLASH) ? &Table : NULL, &Room);
    if (Store == NULL) {
      continue;
    }

    VARIABLE_POINTER_TRACK  Found;
    if (!EFI_ERROR (FindVariableInStore (Store, Room, &Found, Table, Name, Guid))) {
      Found.StoreIndex = Index;
      *Track           = Found;
      return EFI_SUCCESS;
    }
  }

  return EFI_NOT_FOUND;
}

EFI_STATUS
EFIAPI
PeiGetVariable (
  IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI  *This,
  IN CONST CHAR16                           *VariableName,
  IN CONST EFI_GUID                         *VariableGuid,
  OUT UINT32                                *Attributes OPTIONAL,
  IN OUT UINTN                              *DataSize,
  OUT VOID                                  *Data OPTIONAL
  )
{
  (VOID)This;

  if ((VariableName == NULL) || (VariableGuid == NULL) || (DataSize == NULL) || (VariableName[0] == 0)) {
    return EFI_INVALID_PARAMETER;
  }

  VARIABLE_POINTER_TRACK  Track;
  EFI_STATUS              Status = FindVariable (VariableName, VariableGuid, &Track);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINTN  Size = DataSizeOf (Track.CurrentPtr);
  if (*DataSize < Size) {
    *DataSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }

  if (Data == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  CopyMem (Data, DataOf (Track.CurrentPtr), Size);
  if (Attributes != NULL) {
    *Attributes = Track.CurrentPtr->Attributes;
  }

  *DataSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
PeiGetNextVariableName (
  IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI  *This,
  IN OUT UINTN                              *VariableNameSize,
  IN OUT CHAR16                             *VariableName,
  IN OUT EFI_GUID                           *VariableGuid
  )
{
  (VOID)This;

  if ((VariableNameSize == NULL) || (VariableName == NULL) || (VariableGuid == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // An empty name starts at the first variable of the first store; another
  // name continues behind the copy a lookup of it answers.
  //
  VARIABLE_POINTER_TRACK          Track;
  CONST VSS_AUTH_VARIABLE_HEADER  *Position;
  if (VariableName[0] == 0) {
    if (!UsableStoreFrom (NV_STORE_INDEX_HOB, &Track)) {
      return EFI_NOT_FOUND;
    }

    Position = Track.StartPtr;
  } else {
    EFI_STATUS  Status = FindVariable (VariableName, VariableGuid, &Track);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Position = VariableAt (Bytes (Track.CurrentPtr) + WholeVariableLength (Track.CurrentPtr, Track.EndPtr));
  }

  for ( ; ; ) {
    UINTN  Length = WholeVariableLength (Position, Track.EndPtr);
    if (Length == 0) {
      if (!UsableStoreFrom (Track.StoreIndex + 1, &Track)) {
        return EFI_NOT_FOUND;
      }

      Position = Track.StartPtr;
      continue;
    }

    if (IsListed (Position)) {
      UINTN  NameSize = NameSizeOf (Position);
      if (NameSize > *VariableNameSize) {
        *VariableNameSize = NameSize;
        return EFI_BUFFER_TOO_SMALL;
      }

      CopyMem (VariableName, NameOf (Position), NameSize);
      CopyGuid (VariableGuid, &Position->VendorGuid);
      *VariableNameSize = NameSize;
      return EFI_SUCCESS;
    }

    Position = VariableAt (Bytes (Position) + Length);
  }
}

EFI_STATUS
EFIAPI
NvStoreReadPeiEntryPoint (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  (VOID)FileHandle;
  return (*PeiServices)->InstallPpi (PeiServices, &mPpiList);
}
