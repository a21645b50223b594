/** @file
  SMM runtime services table ("SmmRT") for SMM drivers written for the older
  SMM model: a protocol database with notifications, a configuration table,
  callbacks that non-SMM code reaches through a communication buffer, and a
  runtime-services copy whose ResetSystem resets through the SMM chipset
  services.

  The communication handler takes nothing from the buffer but the address of
  a callback entry, which it accepts only when it names an in-use entry of
  the table in SMRAM: no function pointer is ever read from memory that the
  operating system can write.
**/
#include <PiSmm.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/SmramBufferCheckLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmChipsetServices.h>
#include <Protocol/SmmCommunication.h>

#include "SmmRtServicesSmm.h"

SMM_RT_TABLE                  *mSmmRtTable    = NULL;
SMM_RT_TABLE                  *mSmmRtBootCopy = NULL;
// SMM system table found by the entry point. The handle buffer allocation, the chipset lookup of
// the reset and the second argument of each communication callback depend on it.
static EFI_SMM_SYSTEM_TABLE2  *mRtSmst        = NULL;
static VOID                   *mCommBuffer    = NULL;

// Only forgets the pointers; the blocks they named are not freed. Until the entry point runs again
// the communication handler ignores its input, while the Rt functions must not be called, because
// they use mSmmRtTable without a check.
VOID
EFIAPI
SmmRtResetState (
  VOID
  )
{
  mSmmRtTable    = NULL;
  mSmmRtBootCopy = NULL;
  mRtSmst        = NULL;
  mCommBuffer    = NULL;
}

// Calls the matching notify functions in slot order, on the caller's stack. The table is read
// afresh at each step, so a function registered for the same GUID in a higher slot during the pass
// is still called in that pass.
static VOID
RunNotifications (
  IN EFI_GUID  *Protocol
  )
{
  UINTN  Index;

  for (Index = 0; Index < SMM_RT_TABLE_ENTRIES; Index++) {
    SMM_RT_NOTIFY_ENTRY  *Entry = &mSmmRtTable->Notifies[Index];
    if (Entry->InUse && (Entry->Notify != NULL) && CompareGuid (&Entry->Protocol, Protocol)) {
      Entry->Notify (Entry, Entry->Context);
    }
  }
}

// Searches the protocol slots as a ring, beginning at the slot of the last hit, and ignores
// Registration. The last hit itself is tried first, so repeated calls for one GUID keep returning
// the same instance while it stays installed.
static EFI_STATUS
EFIAPI
RtLocateProtocol (
  IN  EFI_GUID  *Protocol,
  IN  VOID      *Registration OPTIONAL,
  OUT VOID      **Interface
  )
{
  UINTN  Start;
  UINTN  Step;
  UINTN  Index;

  if ((Protocol == NULL) || (Interface == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  // An index outside the table restarts the search at 0. With instances of one GUID in slots 3 and
  // 7, LastIndex 5 finds 7, LastIndex 8 runs to the end and wraps round to 3, and LastIndex 100
  // starts at 0 and finds 3.
  Start = (mSmmRtTable->LastIndex < SMM_RT_TABLE_ENTRIES) ? (UINTN)mSmmRtTable->LastIndex : 0;
  for (Step = 0; Step < SMM_RT_TABLE_ENTRIES; Step++) {
    Index = (Start + Step) % SMM_RT_TABLE_ENTRIES;
    if (mSmmRtTable->Protocols[Index].InUse && CompareGuid (&mSmmRtTable->Protocols[Index].Protocol, Protocol)) {
      // Shared by lookups of all GUIDs, so a hit for one protocol also moves the starting point
      // for the next protocol asked for.
      mSmmRtTable->LastIndex = Index;
      *Interface             = mSmmRtTable->Protocols[Index].Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Takes the lowest free slot. A GUID that is already present is not refused but gets a further
// slot, so one protocol can have several instances. Interface is stored unchecked and may be NULL.
static EFI_STATUS
EFIAPI
RtInstallProtocolInterface (
  IN OUT EFI_HANDLE  *Handle,
  IN     EFI_GUID    *Protocol,
  IN     UINT32      InterfaceType,
  IN     VOID        *Interface
  )
{
  UINTN                  Index;
  SMM_RT_PROTOCOL_ENTRY  *Entry;

  if ((Handle == NULL) || (Protocol == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  for (Index = 0; Index < SMM_RT_TABLE_ENTRIES; Index++) {
    if (!mSmmRtTable->Protocols[Index].InUse) {
      break;
    }
  }
  if (Index == SMM_RT_TABLE_ENTRIES) {
    return EFI_OUT_OF_RESOURCES;
  }
  Entry                = &mSmmRtTable->Protocols[Index];
  Entry->InUse         = 1;
  CopyMem (&Entry->Protocol, Protocol, sizeof (EFI_GUID));
  Entry->InterfaceType = InterfaceType;
  Entry->Interface     = Interface;
  // A caller without a handle gets the address of the slot as its new handle. Passing that handle
  // in again attaches another protocol to it.
  if (*Handle == NULL) {
    *Handle = (EFI_HANDLE)Entry;
  }
  // Stored after the NULL case is settled; earlier, a new handle would be recorded as NULL and
  // HandleProtocol could not find the entry by it.
  Entry->Handle = *Handle;
  // Runs last, when the entry is complete, so that a notify function can already look up the new
  // interface.
  RunNotifications (Protocol);
  return EFI_SUCCESS;
}

// Swaps the interface inside the existing slot, so handle and search position stay as they were,
// then notifies as for a new install. Handle, GUID and old interface must all match; otherwise
// nothing changes and EFI_NOT_FOUND comes back.
static EFI_STATUS
EFIAPI
RtReinstallProtocolInterface (
  IN EFI_HANDLE  Handle,
  IN EFI_GUID    *Protocol,
  IN VOID        *OldInterface,
  IN VOID        *NewInterface
  )
{
  UINTN  Index;

  if (Protocol == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  for (Index = 0; Index < SMM_RT_TABLE_ENTRIES; Index++) {
    SMM_RT_PROTOCOL_ENTRY  *Entry = &mSmmRtTable->Protocols[Index];
    if (Entry->InUse && (Entry->Handle == Handle) && (Entry->Interface == OldInterface) && CompareGuid (&Entry->Protocol, Protocol)) {
      Entry->Interface = NewInterface;
      RunNotifications (Protocol);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Needs the same three-way match as a reinstall, so after a reinstall the caller must pass the new
// interface. No notification is sent.
static EFI_STATUS
EFIAPI
RtUninstallProtocolInterface (
  IN EFI_HANDLE  Handle,
  IN EFI_GUID    *Protocol,
  IN VOID        *Interface
  )
{
  UINTN  Index;

  if (Protocol == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  for (Index = 0; Index < SMM_RT_TABLE_ENTRIES; Index++) {
    SMM_RT_PROTOCOL_ENTRY  *Entry = &mSmmRtTable->Protocols[Index];
    if (Entry->InUse && (Entry->Handle == Handle) && (Entry->Interface == Interface) && CompareGuid (&Entry->Protocol, Protocol)) {
      // Clearing the whole entry also clears InUse, which frees the slot for the next install.
      // LastIndex may still point here; the InUse test in RtLocateProtocol passes over it.
      ZeroMem (Entry, sizeof (*Entry));
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Runs a single protocol notification on demand, without any install. It works on the Notifies
// slots, not on the Callbacks slots that the communication handler serves. An unknown registration
// also returns EFI_SUCCESS, so the status does not tell whether anything ran.
static EFI_STATUS
EFIAPI
RtInvokeCallback (
  IN VOID  *Registration
  )
{
  UINTN  Index;

  //
  // Only a registration of this table is called.
  //
  for (Index = 0; Index < SMM_RT_TABLE_ENTRIES; Index++) {
    SMM_RT_NOTIFY_ENTRY  *Entry = &mSmmRtTable->Notifies[Index];
    // Registration is only compared with slot addresses and never dereferenced, so an arbitrary
    // pointer is simply not matched.
    if (((VOID *)Entry == Registration) && Entry->InUse && (Entry->Notify != NULL)) {
      Entry->Notify (Entry, Entry->Context);
      break;
    }
  }
  return EFI_SUCCESS;
}

// Records interest in later installs and reinstalls of the GUID; instances already in the table
// are not reported, so a caller has to look for those itself. A NULL Function is accepted and
// occupies a slot, but is skipped wherever notifications run.
static EFI_STATUS
EFIAPI
RtRegisterProtocolNotify (
  IN  SMM_RT_NOTIFY_FUNCTION  Function,
  IN  VOID                    *Context,
  IN  EFI_GUID                *Protocol,
  OUT VOID                    **Registration
  )
{
  UINTN  Index;

  if ((Protocol == NULL) || (Registration == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  for (Index = 0; Index < SMM_RT_TABLE_ENTRIES; Index++) {
    SMM_RT_NOTIFY_ENTRY  *Entry = &mSmmRtTable->Notifies[Index];
    if (!Entry->InUse) {
      Entry->InUse   = 1;
      Entry->Context = Context;
      CopyMem (&Entry->Protocol, Protocol, sizeof (EFI_GUID));
      Entry->Notify  = Function;
      *Registration  = Entry;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

// Reports FALSE on every successful call; no state is kept behind it.
static EFI_STATUS
EFIAPI
RtQueryState (
  OUT BOOLEAN  *State
  )
{
  if (State == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *State = FALSE;
  return EFI_SUCCESS;
}

// Collects the handles in Scratch first, because the size of the pool block is known only after
// the scan. The result is in slot order, and a handle that carries the GUID in two slots appears
// twice. The block comes from SmmAllocatePool and is left to the caller.
static EFI_STATUS
EFIAPI
RtLocateHandleBuffer (
  IN  EFI_GUID    *Protocol,
  OUT EFI_HANDLE  **Buffer,
  OUT UINTN       *NoHandles
  )
{
  UINTN       Index;
  UINTN       Count = 0;
  EFI_HANDLE  *Handles = NULL;

  if ((Protocol == NULL) || (Buffer == NULL) || (NoHandles == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  for (Index = 0; Index < SMM_RT_TABLE_ENTRIES; Index++) {
    if (mSmmRtTable->Protocols[Index].InUse && CompareGuid (&mSmmRtTable->Protocols[Index].Protocol, Protocol)) {
      // Cannot overrun: Scratch has as many elements as there are protocol slots, and each slot
      // adds at most one handle.
      mSmmRtTable->Scratch[Count++] = mSmmRtTable->Protocols[Index].Handle;
    }
  }
  // No match counts as success and leaves Buffer and NoHandles untouched, so a caller must preset
  // them to recognise an empty result.
  if (Count == 0) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR (mRtSmst->SmmAllocatePool (EfiRuntimeServicesData, Count * sizeof (EFI_HANDLE), (VOID **)&Handles)) || (Handles == NULL)) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem (Handles, mSmmRtTable->Scratch, Count * sizeof (EFI_HANDLE));
  *Buffer    = Handles;
  *NoHandles = Count;
  return EFI_SUCCESS;
}

// Looks the protocol up on one given handle. If the handle holds the GUID more than once, the
// lowest slot wins.
static EFI_STATUS
EFIAPI
RtHandleProtocol (
  IN  EFI_HANDLE  Handle,
  IN  EFI_GUID    *Protocol,
  OUT VOID        **Interface
  )
{
  UINTN  Index;

  if ((Protocol == NULL) || (Interface == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  for (Index = 0; Index < SMM_RT_TABLE_ENTRIES; Index++) {
    SMM_RT_PROTOCOL_ENTRY  *Entry = &mSmmRtTable->Protocols[Index];
    if (Entry->InUse && (Entry->Handle == Handle) && CompareGuid (&Entry->Protocol, Protocol)) {
      *Interface = Entry->Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// One call serves three purposes: it replaces the table of a known GUID, frees the entry when
// Table is NULL, or adds a new entry.
static EFI_STATUS
EFIAPI
RtInstallConfigurationTable (
  IN EFI_GUID  *Guid,
  IN VOID      *Table
  )
{
  UINTN  Index;

  if (Guid == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // The whole table is searched for the GUID before a free slot is considered. If slot 0 has been
  // freed and the GUID sits in slot 1, taking the first free slot at once would store the GUID
  // twice.
  for (Index = 0; Index < SMM_RT_TABLE_ENTRIES; Index++) {
    SMM_RT_CONFIG_ENTRY  *Entry = &mSmmRtTable->Configs[Index];
    if ((Entry->Table != NULL) && CompareGuid (&Entry->VendorGuid, Guid)) {
      Entry->Table = Table;
      if (Table == NULL) {
        ZeroMem (&Entry->VendorGuid, sizeof (EFI_GUID));
      }
      return EFI_SUCCESS;
    }
  }
  if (Table == NULL) {
    return EFI_SUCCESS;          // nothing to free: the entries stay free
  }
  for (Index = 0; Index < SMM_RT_TABLE_ENTRIES; Index++) {
    SMM_RT_CONFIG_ENTRY  *Entry = &mSmmRtTable->Configs[Index];
    if (Entry->Table == NULL) {
      CopyMem (&Entry->VendorGuid, Guid, sizeof (EFI_GUID));
      Entry->Table = Table;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

static EFI_STATUS
EFIAPI
RtGetConfigurationTable (
  IN  EFI_GUID  *Guid,
  OUT VOID      **Table
  )
{
  UINTN  Index;

  if ((Guid == NULL) || (Table == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  for (Index = 0; Index < SMM_RT_TABLE_ENTRIES; Index++) {
    SMM_RT_CONFIG_ENTRY  *Entry = &mSmmRtTable->Configs[Index];
    if ((Entry->Table != NULL) && CompareGuid (&Entry->VendorGuid, Guid)) {
      *Table = Entry->Table;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Registers a function that non-SMM code can trigger through the communication buffer. The same
// function may be registered repeatedly, each time in a slot of its own with its own context.
static EFI_STATUS
EFIAPI
RtRegisterCallback (
  IN  SMM_RT_CALLBACK_FUNCTION  Function,
  IN  VOID                      *Context,
  OUT VOID                      **Registration
  )
{
  UINTN  Index;

  if ((Function == NULL) || (Registration == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  // The slot address handed back is the value the caller must write into the registration word of
  // the buffer; SmmRtCommunicationHandler compares that word with the slot addresses.
  for (Index = 0; Index < SMM_RT_TABLE_ENTRIES; Index++) {
    SMM_RT_CALLBACK_ENTRY  *Entry = &mSmmRtTable->Callbacks[Index];
    if (Entry->Callback == NULL) {
      Entry->Context  = Context;
      Entry->Callback = Function;
      *Registration   = Entry;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

// Identifies the entry by function, not by registration. When a function is registered several
// times, each call removes just the lowest slot.
static EFI_STATUS
EFIAPI
RtUnregisterCallback (
  IN SMM_RT_CALLBACK_FUNCTION  Function
  )
{
  UINTN  Index;

  if (Function == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  for (Index = 0; Index < SMM_RT_TABLE_ENTRIES; Index++) {
    SMM_RT_CALLBACK_ENTRY  *Entry = &mSmmRtTable->Callbacks[Index];
    if (Entry->Callback == Function) {
      // A NULL Callback marks the slot free, and from then on the handler no longer accepts its
      // address.
      Entry->Callback = NULL;
      Entry->Context  = NULL;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

//
// ResetSystem of the runtime-services copy: through slot 2 of the chipset
// services, found in the SMM database; without them nothing happens.
//
static VOID
EFIAPI
RtResetSystem (
  IN EFI_RESET_TYPE  ResetType,
  IN EFI_STATUS      ResetStatus,
  IN UINTN           DataSize,
  IN VOID            *ResetData OPTIONAL
  )
{
  SMM_CHIPSET_SERVICES_PROTOCOL  *Chipset = NULL;

  // The lookup is repeated on every call, so chipset services installed after this driver's start
  // are still found.
  if ((mRtSmst == NULL) || EFI_ERROR (mRtSmst->SmmLocateProtocol (&gSmmChipsetServicesProtocolGuid, NULL, (VOID **)&Chipset))) {
    return;
  }
  // The structure may be too short to contain this slot, so its presence is tested before the
  // pointer is read. Only the reset type is passed on; status and data are dropped.
  if (SMM_CS_SLOT_PRESENT (Chipset, 2, SmmResetSystem)) {
    Chipset->SmmResetSystem ((UINTN)ResetType);
  }
}

// Runs at most one registered callback per call. Every path returns EFI_SUCCESS, and the status of
// the callback is discarded, so a sender learns the outcome only from the registration word.
EFI_STATUS
EFIAPI
SmmRtCommunicationHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context OPTIONAL,
  IN OUT VOID        *CommBuffer OPTIONAL,
  IN OUT UINTN       *CommBufferSize OPTIONAL
  )
{
  UINT8                  *Data = (UINT8 *)CommBuffer;
  UINT64                 Registration;
  UINTN                  Index;
  SMM_RT_CALLBACK_ENTRY  *Entry;

  // The NULL tests must precede the read of *CommBufferSize, and the length test precedes any
  // access to the data. The word lies at offset 32 and is 8 bytes long, so fewer than 40 bytes are
  // ignored. The address checks cover the full stated length, not just the word.
  if ((Data == NULL) || (CommBufferSize == NULL) || (mSmmRtTable == NULL) ||
      (*CommBufferSize < SMM_RT_COMM_REGISTRATION_OFFSET + sizeof (UINT64)) ||
      !SmmIsBufferOutsideSmram (PointerToPhysical (Data), *CommBufferSize) ||
      !SmmIsBufferInSystemRam (PointerToPhysical (Data), *CommBufferSize))
  {
    return EFI_SUCCESS;
  }
  // Read once into a local, so the value that is compared cannot change if the buffer is written
  // meanwhile. The unaligned access makes no demand on where the buffer starts.
  Registration = ReadUnaligned64 ((UINT64 *)(Data + SMM_RT_COMM_REGISTRATION_OFFSET));
  if (Registration == 0) {
    return EFI_SUCCESS;
  }
  for (Index = 0; Index < SMM_RT_TABLE_ENTRIES; Index++) {
    Entry = &mSmmRtTable->Callbacks[Index];
    // The word must equal the exact start of a slot; the function and its context are then taken
    // from the slot, not from the buffer.
    if ((Registration == (UINT64)(UINTN)Entry) && (Entry->Callback != NULL)) {
      Entry->Callback (Entry->Context, mRtSmst, Data + SMM_RT_COMM_ARGUMENTS_OFFSET);
      // Cleared after the callback has returned, which tells the sender that it ran and keeps a
      // repeated SMI from running it again. A word that matches no slot is left as it was.
      WriteUnaligned64 ((UINT64 *)(Data + SMM_RT_COMM_REGISTRATION_OFFSET), 0);
      break;
    }
  }
  return EFI_SUCCESS;
}

// Builds the table in SMRAM, registers the communication handler, and publishes the table in its
// own database and, as a copy, in the boot-services database. The three allocations come first and
// are undone on failure, so mSmmRtTable changes only once all of them have succeeded.
EFI_STATUS
EFIAPI
SmmRtServicesSmmEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS                      Status;
  EFI_SMM_BASE2_PROTOCOL          *SmmBase = NULL;
  EFI_SMM_COMMUNICATION_PROTOCOL  *Communication = NULL;
  EFI_SMM_COMMUNICATE_HEADER      *Header;
  SMM_RT_TABLE                    *Table = NULL;
  SMM_RT_TABLE                    *Copy  = NULL;
  VOID                            *Buffer = NULL;
  EFI_HANDLE                      DispatchHandle = NULL;
  EFI_HANDLE                      Handle = NULL;
  UINTN                           Size;
  SMM_RT_PROTOCOL                 *Rt;

  Status = gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = SmmBase->GetSmstLocation (SmmBase, &mRtSmst);
  if (EFI_ERROR (Status) || (mRtSmst == NULL)) {
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  Status = mRtSmst->SmmAllocatePool (EfiRuntimeServicesData, sizeof (SMM_RT_TABLE), (VOID **)&Table);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  ZeroMem (Table, sizeof (*Table));
  // Reserved memory stays out of the operating system's use, so the buffer address stored in the
  // table remains valid after boot. It must lie outside SMRAM, since the handler ignores buffers
  // inside it.
  Status = gBS->AllocatePool (EfiReservedMemoryType, SMM_RT_COMMUNICATION_BUFFER_SIZE, &Buffer);
  if (EFI_ERROR (Status)) {
    mRtSmst->SmmFreePool (Table);
    return Status;
  }
  ZeroMem (Buffer, SMM_RT_COMMUNICATION_BUFFER_SIZE);
  Status = gBS->AllocatePool (EfiReservedMemoryType, sizeof (SMM_RT_TABLE), (VOID **)&Copy);
  if (EFI_ERROR (Status)) {
    gBS->FreePool (Buffer);
    mRtSmst->SmmFreePool (Table);
    return Status;
  }
  ZeroMem (Copy, sizeof (*Copy));
  mSmmRtTable    = Table;
  mSmmRtBootCopy = Copy;
  mCommBuffer    = Buffer;

  Header = (EFI_SMM_COMMUNICATE_HEADER *)Buffer;
  CopyMem (&Header->HeaderGuid, &gSmmRtProtocolGuid, sizeof (EFI_GUID));
  Header->MessageLength = SMM_RT_COMMUNICATION_BUFFER_SIZE;

  Rt = &Table->Protocol;
  mRtSmst->SmiHandlerRegister (SmmRtCommunicationHandler, &gSmmRtProtocolGuid, &DispatchHandle);
  Rt->CommunicationHandler = (VOID *)SmmRtCommunicationHandler;
  Rt->CommunicationBuffer  = Buffer;

  // A first trial message to the new handler. The buffer was zeroed, so its registration word is 0
  // and the handler returns without looking for a callback. A missing communication protocol is
  // tolerated.
  if (!EFI_ERROR (gBS->LocateProtocol (&gEfiSmmCommunicationProtocolGuid, NULL, (VOID **)&Communication)) && (Communication != NULL)) {
    Size = SMM_RT_COMMUNICATION_BUFFER_SIZE;
    Communication->Communicate (Communication, Buffer, &Size);
  }

  Table->Signature               = SMM_RT_SIGNATURE;
  Rt->LocateProtocol             = RtLocateProtocol;
  Rt->InstallProtocolInterface   = RtInstallProtocolInterface;
  Rt->ReinstallProtocolInterface = RtReinstallProtocolInterface;
  Rt->UninstallProtocolInterface = RtUninstallProtocolInterface;
  Rt->InvokeCallback             = RtInvokeCallback;
  Rt->RegisterProtocolNotify     = RtRegisterProtocolNotify;
  Rt->QueryState                 = RtQueryState;
  Rt->LocateHandleBuffer         = RtLocateHandleBuffer;
  Rt->HandleProtocol             = RtHandleProtocol;
  Rt->InstallConfigurationTable  = RtInstallConfigurationTable;
  Rt->GetConfigurationTable      = RtGetConfigurationTable;
  Rt->RegisterCallback           = RtRegisterCallback;
  Rt->UnregisterCallback         = RtUnregisterCallback;
  if ((SystemTable != NULL) && (SystemTable->RuntimeServices != NULL)) {
    CopyMem (&Rt->RuntimeServices, SystemTable->RuntimeServices, sizeof (EFI_RUNTIME_SERVICES));
  }
  // Must follow the copy above, which would otherwise overwrite it with the ordinary ResetSystem.
  // Without a system table the other runtime services stay NULL and only this one is set.
  Rt->RuntimeServices.ResetSystem = RtResetSystem;

  // The first install into the empty table, so the protocol takes slot 0 and the address of that
  // slot becomes its handle.
  Status = RtInstallProtocolInterface (&Handle, &gSmmRtProtocolGuid, EFI_NATIVE_INTERFACE, Rt);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Taken after the install so that the copy contains slot 0 too. Later changes do not reach the
  // copy's data, but its function pointers still work on mSmmRtTable, so a lookup through the copy
  // returns the SMRAM instance.
  CopyMem (Copy, Table, sizeof (*Table));
  Handle = NULL;
  return gBS->InstallProtocolInterface (&Handle, &gSmmRtProtocolGuid, EFI_NATIVE_INTERFACE, &Copy->Protocol);
}
