// Small fakes of the firmware service tables the print-level library and the
// debug-mask PEIM use: a variable store, PEI services with a HOB list, and a
// DXE system table with boot and runtime services.
#pragma once

#include <PiPei.h>
#include <PiDxe.h>
#include <Ppi/ReadOnlyVariable2.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fakefw {

struct VariableStore {
  std::map<std::pair<std::u16string, std::string>, std::vector<uint8_t>> Values;
  bool NotAvailableYet = false;   // the variable service is not installed yet
  int  Reads = 0;

  void Set (const char16_t *Name, const EFI_GUID &Guid, std::vector<uint8_t> Data);
  void Erase (const char16_t *Name, const EFI_GUID &Guid);
  EFI_STATUS Get (const CHAR16 *Name, const EFI_GUID *Guid, UINTN *DataSize, VOID *Data);
};

// A HOB list that grows in place (its storage never moves) and always ends
// with the end HOB.
struct HobList {
  HobList ();
  VOID *Start () { return Bytes.data (); }
  // Appends a HOB of Length bytes (header included) and returns it.
  VOID *Append (UINT16 Type, UINT16 Length);
  // Appends a GUID HOB with the debug-mask name, the given length and mask.
  VOID *AppendDebugMask (UINT16 Length, UINT32 Mask);
  std::vector<const EFI_HOB_GUID_TYPE *> GuidHobs (const EFI_GUID &Name) const;
  std::vector<uint8_t> Bytes;
  size_t               EndOffset = 0;
};

struct Pei {
  Pei ();
  EFI_PEI_SERVICES                 Table{};
  const EFI_PEI_SERVICES           *TablePointer = &Table;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  VariablePpi{};
  bool                             VariablePpiInstalled = true;
  bool                             CreateHobFails = false;
  VariableStore                    Variables;
  HobList                          Hobs;
  std::vector<EFI_PEI_NOTIFY_DESCRIPTOR *> Notifications;
  int                              LocatePpiCalls = 0;
};

struct Dxe {
  Dxe ();
  EFI_SYSTEM_TABLE      SystemTable{};
  EFI_BOOT_SERVICES     BootServices{};
  EFI_RUNTIME_SERVICES  RuntimeServices{};
  EFI_TPL               CurrentTpl = TPL_APPLICATION;
  VariableStore         Variables;
  HobList               Hobs;
  std::vector<EFI_CONFIGURATION_TABLE> Tables;
  struct Installed { EFI_HANDLE Handle; EFI_GUID Guid; VOID *Interface; };
  std::vector<Installed> Protocols;
  std::map<std::string, VOID *> Locatable;   // LocateProtocol answers by GUID bytes
  struct Event { UINT32 Type; EFI_TPL Tpl; EFI_EVENT_NOTIFY Notify; VOID *Context; EFI_GUID Group; bool Closed; };
  std::vector<Event *>  Events;
  bool                  InstallFails = false;
  bool                  AllocateFails = false;
  int                   Allocations = 0;
  int                   Frees = 0;
  std::vector<VOID *>   Outstanding;   // pool still allocated (released at reset)
  // Signals every open event of Group.
  void SignalGroup (const EFI_GUID &Group);
  void PublishHobList ();
};

Pei &GetPei ();
void ResetPei ();
Dxe &GetDxe ();
void ResetDxe ();

std::string GuidKey (const EFI_GUID &Guid);
std::vector<uint8_t> SetupWithSelector (size_t Size, size_t Offset, uint8_t Selector);

} // namespace fakefw
