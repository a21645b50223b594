/*
 * Simulates the PEI and DXE services in memory for the tests. Pei and Dxe fill service tables with
 * plain functions, which find their state through GetPei and GetDxe because firmware calls carry
 * no object pointer. Tests set variables, HOBs and failure switches in that state, call the
 * library, then inspect counters and recorded objects. VariableStore and HobList serve both
 * phases. ResetPei and ResetDxe start a new world and invalidate references and table pointers
 * taken from the old one.
 */
#include "FakeFirmwareServices.h"

#include <Guid/DebugMask.h>
#include <Guid/HobList.h>
#include <Library/DebugLevelLib.h>

#include <cstring>
#include <memory>

namespace fakefw {

namespace {
std::unique_ptr<Pei> gPei;
std::unique_ptr<Dxe> gDxe;

bool SameGuid (const EFI_GUID &Left, const EFI_GUID &Right)
{
  // A byte comparison is enough because EFI_GUID is 16 bytes without padding.
  return std::memcmp (&Left, &Right, sizeof (EFI_GUID)) == 0;
}

// ---------------------------------------------------------------- PEI

EFI_STATUS EFIAPI PeiGetVariable (const EFI_PEI_READ_ONLY_VARIABLE2_PPI *, const CHAR16 *Name, const EFI_GUID *Guid,
                                  UINT32 *Attributes, UINTN *DataSize, VOID *Data)
{
  if (Attributes != nullptr) {
    *Attributes = 0;
  }
  return GetPei ().Variables.Get (Name, Guid, DataSize, Data);
}

EFI_STATUS EFIAPI PeiLocatePpi (const EFI_PEI_SERVICES **, const EFI_GUID *Guid, UINTN Instance,
                                EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi)
{
  Pei &P = GetPei ();
  P.LocatePpiCalls++;
  if (Descriptor != nullptr) {
    *Descriptor = nullptr;
  }
  // There is one instance of one PPI. Any other instance number or GUID is not found, and Ppi is
  // then left unchanged.
  if (Instance == 0 && P.VariablePpiInstalled && SameGuid (*Guid, gEfiPeiReadOnlyVariable2PpiGuid)) {
    *Ppi = &P.VariablePpi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiNotifyPpi (const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *List)
{
  // Only the pointer is recorded, so the descriptor must outlive the call. Nothing is notified
  // here; the test calls the function itself.
  GetPei ().Notifications.push_back (const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *> (List));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiGetHobList (const EFI_PEI_SERVICES **, VOID **HobListOut)
{
  *HobListOut = GetPei ().Hobs.Start ();
  return EFI_SUCCESS;
}

// Rounds the length up to a multiple of 8 before appending, which is also what the HOB header
// records: 28 becomes (28 + 7) & ~7 = 32. On the simulated failure the list and the output pointer
// stay unchanged.
EFI_STATUS EFIAPI PeiCreateHob (const EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob)
{
  Pei &P = GetPei ();
  if (P.CreateHobFails) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Hob = P.Hobs.Append (Type, (UINT16)((Length + 7) & ~7));
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------- DXE

EFI_TPL EFIAPI DxeRaiseTpl (EFI_TPL NewTpl)
{
  // Sets the level without checking that it is higher, and returns the old one for the matching
  // restore.
  EFI_TPL Old = GetDxe ().CurrentTpl;
  GetDxe ().CurrentTpl = NewTpl;
  return Old;
}

VOID EFIAPI DxeRestoreTpl (EFI_TPL OldTpl)
{
  GetDxe ().CurrentTpl = OldTpl;
}

EFI_STATUS EFIAPI DxeInstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE, VOID *Interface)
{
  Dxe &D = GetDxe ();
  if (D.InstallFails) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Records the handle as passed in. A null handle is not replaced by a new one, and duplicates
  // are accepted.
  D.Protocols.push_back ({ *Handle, *Protocol, Interface });
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeUninstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface)
{
  auto &List = GetDxe ().Protocols;
  for (auto It = List.begin (); It != List.end (); ++It) {
    // Handle, GUID and interface pointer must all match, so uninstalling with a different
    // interface reports EFI_NOT_FOUND.
    if (It->Handle == Handle && SameGuid (It->Guid, *Protocol) && It->Interface == Interface) {
      List.erase (It);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DxeCreateEventEx (UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, CONST VOID *Context,
                                    CONST EFI_GUID *Group, EFI_EVENT *Event)
{
  // The event lives on the heap until ResetDxe, so its address can serve as the EFI_EVENT handle.
  // Without a group, a zero GUID is stored.
  auto *Item = new Dxe::Event{ Type, Tpl, Notify, const_cast<VOID *> (Context), Group ? *Group : EFI_GUID{}, false };
  GetDxe ().Events.push_back (Item);
  *Event = Item;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeCloseEvent (EFI_EVENT Event)
{
  static_cast<Dxe::Event *> (Event)->Closed = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeLocateProtocol (EFI_GUID *Protocol, VOID *, VOID **Interface)
{
  // Looks only in Locatable, which tests fill by hand. Protocols installed through the boot
  // services are recorded elsewhere and are not found here.
  auto &Map = GetDxe ().Locatable;
  auto It   = Map.find (GuidKey (*Protocol));
  if (It == Map.end ()) {
    return EFI_NOT_FOUND;
  }
  *Interface = It->second;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeAllocatePool (EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer)
{
  Dxe &D = GetDxe ();
  if (D.AllocateFails) {
    return EFI_OUT_OF_RESOURCES;
  }
  D.Allocations++;
  *Buffer = ::operator new (Size);
  // Remembers the buffer so that ResetDxe can release whatever the code under test did not free.
  D.Outstanding.push_back (*Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeFreePool (VOID *Buffer)
{
  Dxe &D = GetDxe ();
  D.Frees++;
  for (auto It = D.Outstanding.begin (); It != D.Outstanding.end (); ++It) {
    if (*It == Buffer) {
      // The entry must go before the memory is released, or ResetDxe would free it a second time.
      // Erasing invalidates the iterator, hence the immediate break.
      D.Outstanding.erase (It);
      break;
    }
  }
  ::operator delete (Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeInstallConfigurationTable (EFI_GUID *Guid, VOID *Table)
{
  Dxe &D = GetDxe ();
  D.Tables.push_back ({ *Guid, Table });
  // The table address is taken again after each insertion because a growing vector may move. An
  // existing entry with the same GUID is not replaced; the new one is appended.
  D.SystemTable.ConfigurationTable   = D.Tables.data ();
  D.SystemTable.NumberOfTableEntries = D.Tables.size ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeGetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data)
{
  if (Attributes != nullptr) {
    *Attributes = 0;
  }
  return GetDxe ().Variables.Get (Name, Guid, DataSize, Data);
}

} // namespace

std::string GuidKey (const EFI_GUID &Guid)
{
  // The explicit size keeps zero bytes inside the GUID, which a C string conversion would cut off.
  return std::string (reinterpret_cast<const char *> (&Guid), sizeof (Guid));
}

void VariableStore::Set (const char16_t *Name, const EFI_GUID &Guid, std::vector<uint8_t> Data)
{
  // Replaces the whole value, including its size, when the variable already exists.
  Values[{ Name, GuidKey (Guid) }] = std::move (Data);
}

void VariableStore::Erase (const char16_t *Name, const EFI_GUID &Guid)
{
  Values.erase ({ Name, GuidKey (Guid) });
}

EFI_STATUS VariableStore::Get (const CHAR16 *Name, const EFI_GUID *Guid, UINTN *DataSize, VOID *Data)
{
  // Counts before any check, so failed reads are included. The tests use this to tell a cached
  // answer from a repeated lookup.
  Reads++;
  // Takes precedence over the contents: even a stored variable is unavailable while this is set.
  if (NotAvailableYet) {
    return EFI_NOT_AVAILABLE_YET;
  }
  auto It = Values.find ({ std::u16string (Name), GuidKey (*Guid) });
  if (It == Values.end ()) {
    return EFI_NOT_FOUND;
  }
  // Follows the GetVariable convention: a buffer that is too small receives no data, only the
  // required size. A larger buffer succeeds and DataSize shrinks to the real length, so 4000 bytes
  // read into 4248 report 4000.
  if (*DataSize < It->second.size ()) {
    *DataSize = It->second.size ();
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = It->second.size ();
  std::memcpy (Data, It->second.data (), It->second.size ());
  return EFI_SUCCESS;
}

HobList::HobList ()
{
  // Reserving 64 KiB up front keeps the buffer in place as HOBs are added, so pointers to earlier
  // HOBs and to the list start stay valid. The total must stay within it.
  Bytes.reserve (1 << 16);
  Bytes.resize (8, 0);
  EndOffset = 0;
  const UINT16 End = EFI_HOB_TYPE_END_OF_HOB_LIST, Length = 8;
  std::memcpy (&Bytes[0], &End, 2);
  std::memcpy (&Bytes[2], &Length, 2);
}

// Puts the new HOB where the end HOB was and writes a new end HOB behind it, so the list is
// terminated after every call. The first HOB of 32 bytes takes offsets 0 to 31 and moves EndOffset
// to 32. Length includes the 8-byte header.
VOID *HobList::Append (UINT16 Type, UINT16 Length)
{
  size_t At = EndOffset;
  Bytes.resize (At + Length + 8, 0);   // within the reserved capacity: no move
  // Clears the old end HOB too, which occupied the first 8 bytes of this range.
  std::memset (&Bytes[At], 0, Length + 8);
  std::memcpy (&Bytes[At], &Type, 2);
  std::memcpy (&Bytes[At + 2], &Length, 2);
  EndOffset = At + Length;
  const UINT16 End = EFI_HOB_TYPE_END_OF_HOB_LIST, EndLength = 8;
  std::memcpy (&Bytes[EndOffset], &End, 2);
  std::memcpy (&Bytes[EndOffset + 2], &EndLength, 2);
  return &Bytes[At];
}

VOID *HobList::AppendDebugMask (UINT16 Length, UINT32 Mask)
{
  // Length goes into the header without rounding or checking, which lets tests create HOBs that
  // the library has to refuse.
  auto *Hob = static_cast<UINT8 *> (Append (EFI_HOB_TYPE_GUID_EXTENSION, Length));
  std::memcpy (Hob + 8, &gDebugMaskHobGuid, 16);
  std::memcpy (Hob + 24, &Mask, 4);
  return Hob;
}

// Collects matching HOBs in list order without judging their length. The pointers refer into this
// list's buffer and last only as long as it does.
std::vector<const EFI_HOB_GUID_TYPE *> HobList::GuidHobs (const EFI_GUID &Name) const
{
  std::vector<const EFI_HOB_GUID_TYPE *> Out;
  size_t At = 0;
  while (At < EndOffset) {
    const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *> (&Bytes[At]);
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      const auto *Guid = reinterpret_cast<const EFI_HOB_GUID_TYPE *> (Header);
      if (SameGuid (Guid->Name, Name)) {
        Out.push_back (Guid);
      }
    }
    // Advances by the recorded length, so each HOB needs a nonzero length for the walk to reach
    // EndOffset.
    At += Header->HobLength;
  }
  return Out;
}

// The installed functions act on the instance GetPei returns, not on the object whose table was
// called. Only the current instance therefore behaves consistently.
Pei::Pei ()
{
  Table.LocatePpi  = PeiLocatePpi;
  Table.NotifyPpi  = PeiNotifyPpi;
  Table.GetHobList = PeiGetHobList;
  Table.CreateHob  = PeiCreateHob;
  VariablePpi.GetVariable = PeiGetVariable;
}

Dxe::Dxe ()
{
  BootServices.RaiseTPL                   = DxeRaiseTpl;
  BootServices.RestoreTPL                 = DxeRestoreTpl;
  BootServices.InstallProtocolInterface   = DxeInstallProtocolInterface;
  BootServices.UninstallProtocolInterface = DxeUninstallProtocolInterface;
  BootServices.CreateEventEx              = DxeCreateEventEx;
  BootServices.CloseEvent                 = DxeCloseEvent;
  BootServices.LocateProtocol             = DxeLocateProtocol;
  BootServices.AllocatePool               = DxeAllocatePool;
  BootServices.FreePool                   = DxeFreePool;
  BootServices.InstallConfigurationTable  = DxeInstallConfigurationTable;
  RuntimeServices.GetVariable             = DxeGetVariable;
  // The system table points at members of this same object, so a copy would still refer to the
  // original.
  SystemTable.BootServices                = &BootServices;
  SystemTable.RuntimeServices             = &RuntimeServices;
  Tables.reserve (16);
}

void Dxe::SignalGroup (const EFI_GUID &Group)
{
  // Runs the notify functions in creation order. They must not create events, because growing
  // Events would invalidate this loop.
  for (auto *Item : Events) {
    if (!Item->Closed && SameGuid (Item->Group, Group)) {
      Item->Notify (Item, Item->Context);
    }
  }
}

// Makes the HOB list reachable the way DXE code finds it, through the configuration table.
void Dxe::PublishHobList ()
{
  DxeInstallConfigurationTable (&gEfiHobListGuid, Hobs.Start ());
}

Pei &GetPei ()
{
  // Created on first use, so a service call before any reset still has a world to act on.
  if (!gPei) {
    gPei = std::make_unique<Pei> ();
  }
  return *gPei;
}

void ResetPei () { gPei = std::make_unique<Pei> (); }

Dxe &GetDxe ()
{
  if (!gDxe) {
    gDxe = std::make_unique<Dxe> ();
  }
  return *gDxe;
}

void ResetDxe ()
{
  if (gDxe) {
    // Events and Outstanding hold raw pointers, so their targets must be released before the old
    // Dxe is replaced below.
    for (auto *Item : gDxe->Events) {
      delete Item;
    }
    for (auto *Buffer : gDxe->Outstanding) {
      ::operator delete (Buffer);
    }
  }
  gDxe = std::make_unique<Dxe> ();
}

std::vector<uint8_t> SetupWithSelector (size_t Size, size_t Offset, uint8_t Selector)
{
  std::vector<uint8_t> Setup (Size, 0);
  // An offset beyond the end leaves the data all zero instead of writing outside it.
  if (Offset < Size) {
    Setup[Offset] = Selector;
  }
  return Setup;
}

} // namespace fakefw
