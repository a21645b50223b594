/*
 * Provides boot, runtime and SMM services, protocols, events and PCD settings on the host, so
 * firmware libraries can run inside unit tests. The service tables hold static functions without
 * an object argument, so they reach their state through the one current environment. Construct the
 * environment first, then call InstallTables and InstallPcd, and only then the library
 * constructors that use them. Memory requests go to the board's allocators, while protocols,
 * events and settings live in containers here. Events run at once on the caller's stack, without
 * regard to task priority.
 */
#include "FlashTestEnv.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>

#include <cstring>
#include <stdexcept>

#include <Host/HostBridge.h>
#include <algorithm>

namespace flashtest {

namespace {
// Not owned. The environment constructed last is the current one.
TestEnv* g_env = nullptr;
const EFI_GUID kDynamicSpace = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// A null space and tokens set through SetPcd32 share one key, so either route finds the other's
// values.
GuidKey Key(const EFI_GUID* g) { return GuidKey{g ? *g : kDynamicSpace}; }
}  // namespace

// Byte order, not numeric order of the fields; map keys need only a consistent order.
bool GuidKey::operator<(const GuidKey& other) const { return std::memcmp(&guid, &other.guid, sizeof(EFI_GUID)) < 0; }

TestEnv& TestEnv::Current() {
  if (!g_env) throw std::logic_error("no flash test environment");
  return *g_env;
}

// Makes this environment and its board current before any service can be called, since the
// callbacks look both up through Current().
TestEnv::TestEnv(board::BoardConfig config) {
  g_env = this;
  board_ = std::make_unique<board::Board>(config);
  board_->MakeCurrent();
  HostBridgeInstall(board_->host_bridge());

  bs_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs_.AllocatePool = AllocatePool;
  bs_.FreePool = FreePool;
  bs_.AllocatePages = AllocatePages;
  bs_.FreePages = FreePages;
  bs_.CreateEvent = CreateEvent;
  bs_.CreateEventEx = CreateEventEx;
  bs_.CloseEvent = CloseEvent;
  bs_.SignalEvent = SignalEvent;
  bs_.RegisterProtocolNotify = RegisterProtocolNotify;
  bs_.LocateProtocol = LocateProtocol;
  bs_.HandleProtocol = HandleProtocol;
  bs_.InstallConfigurationTable = InstallConfigurationTable;
  rt_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt_.ConvertPointer = ConvertPointer;
  system_table_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table_.BootServices = &bs_;
  system_table_.RuntimeServices = &rt_;
  loaded_image_.ImageCodeType = EfiBootServicesCode;
  loaded_image_.ImageDataType = EfiBootServicesData;

  smst_.SmmAllocatePool = SmmAllocatePool;
  smst_.SmmFreePool = SmmFreePool;
  smst_.SmmAllocatePages = SmmAllocatePages;
  smst_.SmmFreePages = SmmFreePages;
  smst_.SmmLocateProtocol = SmmLocateProtocol;
  smm_base_.InSmm = SmmBaseInSmm;
  smm_base_.GetSmstLocation = SmmBaseGetSmst;
  smm_access_.GetCapabilities = SmmAccessCapabilities;
}

TestEnv::~TestEnv() {
  // A later environment may have taken over, and its pointer must survive the end of this one.
  if (g_env == this) g_env = nullptr;
}

// Sets the global table pointers through which library code calls boot and runtime services.
void TestEnv::InstallTables() {
  UefiBootServicesTableLibConstructor(ImageHandle(), SystemTable());
  UefiRuntimeServicesTableLibConstructor(ImageHandle(), SystemTable());
}

void TestEnv::Install(const EFI_GUID& guid, void* iface) {
  // Listed before the notifications run, so a callback that locates the protocol finds it.
  protocols_.push_back({GuidKey{guid}, iface});
  // Walks by index because a callback may register another notification and so move the vector's
  // storage, which would invalidate iterators.
  for (size_t i = 0; i < notifies_.size(); ++i) {
    if (std::memcmp(&notifies_[i].guid, &guid, sizeof(guid)) == 0) {
      auto* e = static_cast<Event*>(notifies_[i].event);
      if (!e->closed) Fire(e);
    }
  }
}

// Removes the oldest entry for the GUID and runs no notification. An unknown GUID is ignored.
void TestEnv::Uninstall(const EFI_GUID& guid) {
  for (auto it = protocols_.begin(); it != protocols_.end(); ++it) {
    if (std::memcmp(&it->first.guid, &guid, sizeof(guid)) == 0) {
      protocols_.erase(it);
      return;
    }
  }
}

// With duplicate GUIDs the one installed first wins.
void* TestEnv::Find(const EFI_GUID& guid) const {
  for (const auto& p : protocols_) {
    if (std::memcmp(&p.first.guid, &guid, sizeof(guid)) == 0) return p.second;
  }
  return nullptr;
}

void TestEnv::Fire(Event* e) {
  if (e->notify) e->notify(e, e->context);
}

void TestEnv::SignalGroup(const EFI_GUID& group) {
  // The size is read again on each pass, so an event that a callback adds to the group also fires,
  // and one that a callback closes before its turn is skipped. The Event pointer stays valid when
  // the vector grows, because the vector holds only owning pointers.
  for (size_t i = 0; i < events_.size(); ++i) {
    Event* e = events_[i].get();
    if (!e->closed && e->has_group && std::memcmp(&e->group, &group, sizeof(group)) == 0) Fire(e);
  }
}

// Closed events stay in the list, so its size would overstate what a library has left open.
size_t TestEnv::LiveEvents() const {
  size_t n = 0;
  for (const auto& e : events_) n += e->closed ? 0 : 1;
  return n;
}

void TestEnv::ChangeToVirtual(uint64_t virtual_offset) {
  // Set before the signal, because the callbacks call ConvertPointer, which adds this offset.
  virtual_offset_ = virtual_offset;
  SignalGroup(gEfiEventVirtualAddressChangeGuid);
}

void TestEnv::SetPcd64(const EFI_GUID& space, UINTN token, uint64_t value) { pcd_scalars_[{GuidKey{space}, token}] = value; }
void TestEnv::SetPcd32(UINTN token, uint32_t value) { pcd_scalars_[{GuidKey{kDynamicSpace}, token}] = value; }
// Replaces the stored bytes, so a pointer handed out earlier by GetPtr for this token no longer
// holds.
void TestEnv::SetPcdPtr(const EFI_GUID& space, UINTN token, std::vector<uint8_t> bytes) {
  pcd_ptrs_[{GuidKey{space}, token}] = std::move(bytes);
}
uint64_t TestEnv::GetPcd(const EFI_GUID* space, UINTN token) const {
  auto it = pcd_scalars_.find({Key(space), token});
  // An unset token reads as 0, just like one set to 0.
  return it == pcd_scalars_.end() ? 0 : it->second;
}

// The protocol functions are plain function pointers, so the lambdas capture nothing and go
// through Current(). They are filled in before Install publishes the tables, as that may already
// run a waiting callback.
void TestEnv::InstallPcd() {
  // Values are stored in 64 bits; this returns the low 32.
  pi_pcd_.Get32 = [](CONST EFI_GUID* g, UINTN t) -> UINT32 { return (UINT32)Current().GetPcd(g, t); };
  pi_pcd_.Get64 = [](CONST EFI_GUID* g, UINTN t) -> UINT64 { return Current().GetPcd(g, t); };
  pi_pcd_.GetPtr = [](CONST EFI_GUID* g, UINTN t) -> VOID* {
    auto& m = Current().pcd_ptrs_;
    auto it = m.find({Key(g), t});
    return it == m.end() ? nullptr : it->second.data();
  };
  // A byte setting reports its exact length. A scalar reports 8 even if it was set through Set32,
  // and an unknown token 0.
  pi_pcd_.GetSize = [](CONST EFI_GUID* g, UINTN t) -> UINTN {
    auto& m = Current().pcd_ptrs_;
    auto it = m.find({Key(g), t});
    if (it != m.end()) return it->second.size();
    return Current().pcd_scalars_.count({Key(g), t}) ? 8 : 0;
  };
  pi_pcd_.Set32 = [](CONST EFI_GUID* g, UINTN t, UINT32 v) -> EFI_STATUS {
    Current().pcd_scalars_[{Key(g), t}] = v;
    return EFI_SUCCESS;
  };
  pi_pcd_.Set64 = [](CONST EFI_GUID* g, UINTN t, UINT64 v) -> EFI_STATUS {
    Current().pcd_scalars_[{Key(g), t}] = v;
    return EFI_SUCCESS;
  };
  // Token 0 starts the walk, and the last token yields 0 with success. With tokens 1, 2 and 3 the
  // calls give 1, 2, 3, then 0. An empty space or an unknown token gives EFI_NOT_FOUND.
  pi_pcd_.GetNextToken = [](CONST EFI_GUID* g, UINTN* t) -> EFI_STATUS {
    // Tokens of a space: scalars and pointers together, ascending.
    std::vector<UINTN> tokens;
    for (auto& [k, v] : Current().pcd_scalars_) if (std::memcmp(&k.first.guid, g ? g : &kDynamicSpace, 16) == 0) tokens.push_back(k.second);
    for (auto& [k, v] : Current().pcd_ptrs_) if (std::memcmp(&k.first.guid, g ? g : &kDynamicSpace, 16) == 0) tokens.push_back(k.second);
    std::sort(tokens.begin(), tokens.end());
    // A token may have both a scalar and a byte setting and must appear once: scalars 2 and 7 with
    // pointers 1 and 2 give 1, 2, 7.
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    if (*t == 0) {
      if (tokens.empty()) return EFI_NOT_FOUND;
      *t = tokens.front();
      return EFI_SUCCESS;
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i] == *t) {
        *t = (i + 1 < tokens.size()) ? tokens[i + 1] : 0;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  };
  // This interface has no space argument, so its tokens go to the same key as a null space.
  pcd_.Get32 = [](UINTN t) -> UINT32 { return (UINT32)Current().GetPcd(nullptr, t); };
  pcd_.Set32 = [](UINTN t, UINT32 v) -> EFI_STATUS {
    Current().pcd_scalars_[{Key(nullptr), t}] = v;
    return EFI_SUCCESS;
  };
  // Read on each call, so a test can change the SKU between lookups.
  pcd_info_.GetSku = []() -> UINTN { return Current().sku; };
  Install(gEfiPcdProtocolGuid, &pi_pcd_);
  Install(gPcdProtocolGuid, &pcd_);
  Install(gGetPcdInfoProtocolGuid, &pcd_info_);
}

void TestEnv::InstallSmmBase(bool in_smm) {
  // Set before the install, whose callbacks may ask whether they run in SMM. Later calls only
  // change the flag, or add the access protocol once in_smm is first true; nothing is withdrawn.
  in_smm_ = in_smm;
  if (!Find(gEfiSmmBase2ProtocolGuid)) Install(gEfiSmmBase2ProtocolGuid, &smm_base_);
  if (in_smm && !Find(gEfiSmmAccess2ProtocolGuid)) Install(gEfiSmmAccess2ProtocolGuid, &smm_access_);
}

EFI_STATUS EFIAPI TestEnv::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  auto& env = Current();
  uint64_t address = 0;
  EFI_STATUS s = env.board().allocator().AllocatePool(type, size, &address);
  if (EFI_ERROR(s)) return s;
  *buffer = env.board().PhysicalToPointer(address, size ? size : 1);
  // The live count rises only after success and falls only on a successful free, so a nonzero rest
  // means unreleased pool.
  env.bs_pool_live++;
  env.boot_pool_type_last = type;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestEnv::FreePool(VOID* buffer) {
  auto& env = Current();
  EFI_STATUS s = env.board().allocator().FreePool(env.board().PointerToPhysical(buffer));
  if (!EFI_ERROR(s)) env.bs_pool_live--;
  return s;
}

EFI_STATUS EFIAPI TestEnv::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mt, UINTN pages, EFI_PHYSICAL_ADDRESS* a) {
  return Current().board().allocator().AllocatePages(type, mt, pages, reinterpret_cast<uint64_t*>(a));
}
EFI_STATUS EFIAPI TestEnv::FreePages(EFI_PHYSICAL_ADDRESS a, UINTN pages) { return Current().board().allocator().FreePages(a, pages); }

EFI_STATUS EFIAPI TestEnv::CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx, EFI_EVENT* event) {
  return CreateEventEx(type, tpl, fn, ctx, nullptr, event);
}

EFI_STATUS EFIAPI TestEnv::CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, CONST VOID* ctx, CONST EFI_GUID* group,
                                         EFI_EVENT* event) {
  if (!event) return EFI_INVALID_PARAMETER;
  auto e = std::make_unique<Event>();
  e->type = type;
  e->tpl = tpl;
  e->notify = fn;
  e->context = const_cast<VOID*>(ctx);
  e->has_group = group != nullptr;
  if (group) e->group = *group;
  e->closed = false;
  *event = e.get();
  // The handle returned above is the object's own address, which stays the same when ownership
  // moves into the list.
  Current().events_.push_back(std::move(e));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestEnv::CloseEvent(EFI_EVENT event) {
  for (auto& e : Current().events_) {
    if (e.get() == event) {
      if (e->closed) return EFI_INVALID_PARAMETER;
      // Marked, not erased, so a walk in progress keeps its positions and a second close can be
      // told apart and refused.
      e->closed = true;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI TestEnv::SignalEvent(EFI_EVENT event) {
  auto* e = static_cast<Event*>(event);
  if (e->has_group) {
    // Signalling one member runs all open events of its group.
    Current().SignalGroup(e->group);
  } else if (!e->closed) {
    Current().Fire(e);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestEnv::RegisterProtocolNotify(EFI_GUID* guid, EFI_EVENT event, VOID** registration) {
  // Only later installs run the event; a protocol that is already present does not trigger it.
  Current().notifies_.push_back({*guid, event});
  if (registration) *registration = event;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestEnv::LocateProtocol(EFI_GUID* guid, VOID*, VOID** iface) {
  void* p = Current().Find(*guid);
  if (!p) return EFI_NOT_FOUND;
  *iface = p;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestEnv::HandleProtocol(EFI_HANDLE handle, EFI_GUID* guid, VOID** iface) {
  auto& env = Current();
  // Only the loaded image protocol on the environment's own handle is answered; other requests are
  // unsupported.
  if (handle == env.ImageHandle() && std::memcmp(guid, &gEfiLoadedImageProtocolGuid, sizeof(EFI_GUID)) == 0) {
    *iface = &env.loaded_image_;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TestEnv::InstallConfigurationTable(EFI_GUID* guid, VOID* table) {
  auto& env = Current();
  auto& tables = env.config_tables;
  if (table == nullptr) {
    // A null table means removal; removing an absent one fails before the published list is
    // touched.
    if (tables.erase(GuidKey{*guid}) == 0) return EFI_NOT_FOUND;
  } else {
    tables[GuidKey{*guid}] = table;
  }
  // The system table lists them too.
  env.config_array_.clear();
  // Rebuilt from the map on each change. The table pointer is set afterwards, because the appends
  // may have moved the array.
  for (const auto& [key, vendor] : tables) env.config_array_.push_back({key.guid, vendor});
  env.system_table_.ConfigurationTable = env.config_array_.data();
  env.system_table_.NumberOfTableEntries = env.config_array_.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestEnv::ConvertPointer(UINTN, VOID** address) {
  auto& env = Current();
  // Records where the pointer is stored, not its value, so a test can tell which variables were
  // converted.
  env.converted.push_back(address);
  *address = reinterpret_cast<VOID*>(reinterpret_cast<uintptr_t>(*address) + env.virtual_offset_);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestEnv::SmmAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  auto& env = Current();
  uint64_t address = 0;
  // Takes memory from the SMRAM allocator and has its own live count, which keeps SMM leaks apart
  // from boot-services ones.
  EFI_STATUS s = env.board().smram_allocator().AllocatePool(type, size, &address);
  if (EFI_ERROR(s)) return s;
  *buffer = env.board().PhysicalToPointer(address, size ? size : 1);
  env.smm_pool_live++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestEnv::SmmFreePool(VOID* buffer) {
  auto& env = Current();
  EFI_STATUS s = env.board().smram_allocator().FreePool(env.board().PointerToPhysical(buffer));
  if (!EFI_ERROR(s)) env.smm_pool_live--;
  return s;
}

EFI_STATUS EFIAPI TestEnv::SmmAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mt, UINTN pages, EFI_PHYSICAL_ADDRESS* a) {
  return Current().board().smram_allocator().AllocatePages(type, mt, pages, reinterpret_cast<uint64_t*>(a));
}
EFI_STATUS EFIAPI TestEnv::SmmFreePages(EFI_PHYSICAL_ADDRESS a, UINTN pages) {
  return Current().board().smram_allocator().FreePages(a, pages);
}

EFI_STATUS EFIAPI TestEnv::SmmLocateProtocol(EFI_GUID* guid, VOID*, VOID** iface) {
  // SMM protocols have their own map; those added through Install are not visible here.
  auto& m = Current().smm_protocols;
  auto it = m.find(GuidKey{*guid});
  if (it == m.end()) return EFI_NOT_FOUND;
  *iface = it->second;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestEnv::SmmBaseInSmm(CONST EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* in) {
  *in = Current().in_smm_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestEnv::SmmBaseGetSmst(CONST EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2** smst) {
  *smst = &Current().smst_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestEnv::SmmAccessCapabilities(CONST EFI_SMM_ACCESS2_PROTOCOL*, UINTN* size, EFI_SMRAM_DESCRIPTOR* map) {
  // The caller first asks with too small a buffer or none and learns the size needed, then calls
  // again and receives a single descriptor covering the whole of the board's SMRAM.
  if (*size < sizeof(EFI_SMRAM_DESCRIPTOR) || map == nullptr) {
    *size = sizeof(EFI_SMRAM_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  auto& mem = Current().board().memory();
  map[0].PhysicalStart = mem.smram_base();
  map[0].CpuStart = mem.smram_base();
  map[0].PhysicalSize = mem.smram_size();
  map[0].RegionState = 0;
  *size = sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

}  // namespace flashtest
