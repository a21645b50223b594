/** @file
  The PEI variable reader's internal interface: where the two "$VSS" stores
  are, the walk that finds a variable in one of them, and the read-only
  variable PPI members built on it. Unit tests, the fuzz target and the
  benchmark call these directly.
**/
#ifndef NV_STORE_READ_PEI_H_
#define NV_STORE_READ_PEI_H_

#include <PiPei.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Guid/VariableStoreFormat.h>

///
/// The stores, in the order they are searched: the copy handed over in the
/// gEfiAuthenticatedVariableGuid HOB, then the store in the flash behind the
/// NV-storage volume header.
///
#define NV_STORE_INDEX_HOB    0
#define NV_STORE_INDEX_FLASH  1
#define NV_STORE_COUNT        2

///
/// Result of a search: the variable found, and the bounds of its store (its
/// first variable and its end, which the store's Size and the region that
/// holds the store both bound).
///
typedef struct {
  CONST VSS_AUTH_VARIABLE_HEADER  *CurrentPtr;
  CONST VSS_AUTH_VARIABLE_HEADER  *EndPtr;
  CONST VSS_AUTH_VARIABLE_HEADER  *StartPtr;
  UINTN                           StoreIndex;     ///< NV_STORE_INDEX_* of the store searched last
} VARIABLE_POINTER_TRACK;

/**
  Address of store Index (NV_STORE_INDEX_*), or NULL when there is none.

  @param[in]  Index  NV_STORE_INDEX_HOB or NV_STORE_INDEX_FLASH.
  @param[out] Table  Optional. For the flash store: the index table of the
                     store's live variables (the data of the index HOB, made
                     on first use); NULL when there is none. The HOB store
                     has no table.
  @param[out] Room   Optional. Bytes from the store's start to the end of
                     what holds it (the HOB's data, or the NV-storage
                     volume): a store never reaches beyond.
**/
CONST VSS_STORE_HEADER *
GetVariableStore (
  IN  UINTN                 Index,
  OUT VARIABLE_INDEX_TABLE  **Table OPTIONAL,
  OUT UINTN                 *Room OPTIONAL
  );

/**
  Finds Name/Guid in one store: the first copy in state VSS_STATE_ADDED, else
  the last copy in state VSS_STATE_ADDED_DELETING. An empty Name matches
  every variable. With a Table the recorded positions are visited first and
  the walk records what it passes.

  @retval EFI_SUCCESS            Track->CurrentPtr is the variable.
  @retval EFI_INVALID_PARAMETER  Store is NULL.
  @retval EFI_UNSUPPORTED        The store header is not a healthy "$VSS" store.
  @retval EFI_NOT_FOUND          No store (Size 0xFFFFFFFF) or no such variable.
**/
EFI_STATUS
FindVariableInStore (
  IN CONST VSS_STORE_HEADER     *Store,
  IN UINTN                      Room,
  OUT VARIABLE_POINTER_TRACK    *Track,
  IN OUT VARIABLE_INDEX_TABLE   *Table OPTIONAL,
  IN CONST CHAR16               *Name,
  IN CONST EFI_GUID             *Guid OPTIONAL
  );

/**
  Finds Name/Guid in the HOB store, then in the flash store.

  @retval EFI_INVALID_PARAMETER  Name is not empty and Guid is NULL.
  @retval EFI_NOT_FOUND          Neither store holds the variable.
**/
EFI_STATUS
FindVariable (
  IN CONST CHAR16             *Name,
  IN CONST EFI_GUID           *Guid OPTIONAL,
  OUT VARIABLE_POINTER_TRACK  *Track
  );

EFI_STATUS
EFIAPI
PeiGetVariable (
  IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI  *This,
  IN CONST CHAR16                           *VariableName,
  IN CONST EFI_GUID                         *VariableGuid,
  OUT UINT32                                *Attributes OPTIONAL,
  IN OUT UINTN                              *DataSize,
  OUT VOID                                  *Data OPTIONAL
  );

EFI_STATUS
EFIAPI
PeiGetNextVariableName (
  IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI  *This,
  IN OUT UINTN                              *VariableNameSize,
  IN OUT CHAR16                             *VariableName,
  IN OUT EFI_GUID                           *VariableGuid
  );

EFI_STATUS
EFIAPI
NvStoreReadPeiEntryPoint (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  );

#endif // NV_STORE_READ_PEI_H_
