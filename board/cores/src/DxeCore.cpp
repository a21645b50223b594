/*
 * Implements the UEFI boot, runtime and DXE services on top of a platform object that supplies
 * memory, clock, variables, a module loader and reset. The constructor builds the service tables,
 * whose plain functions find the core through gActive and forward to its methods. Modules go
 * through LoadModule or LoadImageService, then StartImage, and use events, protocols and memory
 * through those tables. Memory changes advance mapKey_, and ExitBootServices accepts a key only
 * while it is current. After that exit, SetVirtualAddressMap can switch once and opens the window
 * in which ConvertPointer works.
 */
#include "cores/CoreGuids.h"
#include "cores/DxeCore.h"

#include <Guid/HobList.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/Security2.h>
#include <Protocol/SimpleFileSystem.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "board/allocator.h"
#include "board/clock.h"
#include "board/memory_map.h"
#include "board/types.h"
#include "cores/Console.h"
#include "cores/Crc32.h"
#include "cores/Gcd.h"
#include "cores/StatusCodeInterfaces.h"

namespace cores {

namespace {

constexpr uint64_t kEventSignature = 0x544E5645454D4944ull;  // "DIMEEVNT"
// The service table functions carry no context argument, so they reach their core through this
// pointer. Cores can nest: the constructor saves the former value and the destructor puts it back.
DxeCore* gActive = nullptr;

DxeCore& Core() {
  if (gActive == nullptr) throw board::BoardStop(board::BoardStop::Reason::kFault, "boot service called with no DXE core");
  return *gActive;
}

// Guard for boot services called after ExitBootServices: real firmware has
// torn them down, so the call is a fault of the caller.
void RequireBoot(const char* what) {
  // Not called by every thunk: the TPL, timer, signal, check and close-event functions, Exit and
  // the memory helpers go straight to their work, so this fault does not arise from them after the
  // exit.
  if (Core().BootServicesExited()) {
    throw board::BoardStop(board::BoardStop::Reason::kFault,
                           std::string("boot service ") + what + " called after ExitBootServices");
  }
}

// ---- Boot services thunks --------------------------------------------------

EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL t) { return Core().RaiseTpl(t); }
VOID EFIAPI BsRestoreTpl(EFI_TPL t) { Core().RestoreTpl(t); }

EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mt, UINTN pages, EFI_PHYSICAL_ADDRESS* mem) {
  RequireBoot("AllocatePages");
  if (mem == nullptr) return EFI_INVALID_PARAMETER;
  // Values from EfiMaxMemoryType up to 0x6FFFFFFF name no type and are refused, while 0x70000000
  // and above are open to OEMs and operating system loaders. The allocator receives such a type as
  // reserved memory: a request with 0x80000001 is booked under kEfiReservedMemoryType.
  if (static_cast<uint32_t>(mt) >= EfiMaxMemoryType && static_cast<uint32_t>(mt) < 0x70000000u) return EFI_INVALID_PARAMETER;
  if (mt == EfiConventionalMemory || mt == EfiPersistentMemory || mt == EfiUnacceptedMemoryType) return EFI_INVALID_PARAMETER;
  if (static_cast<uint32_t>(type) >= MaxAllocateType) return EFI_INVALID_PARAMETER;
  uint64_t address = *mem;
  const uint32_t boardType = static_cast<uint32_t>(mt) >= EfiMaxMemoryType ? static_cast<uint32_t>(board::kEfiReservedMemoryType) : static_cast<uint32_t>(mt);
  EFI_STATUS s = Core().Platform().pages->AllocatePages(type, boardType, pages, &address);
  if (!EFI_ERROR(s)) {
    *mem = address;
    Core().NoteMemoryChange();
  }
  return s;
}

EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS mem, UINTN pages) {
  RequireBoot("FreePages");
  EFI_STATUS s = Core().Platform().pages->FreePages(mem, pages);
  if (!EFI_ERROR(s)) Core().NoteMemoryChange();
  return s;
}

EFI_STATUS EFIAPI BsGetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* descSize, UINT32* ver) {
  RequireBoot("GetMemoryMap");
  return Core().GetMemoryMap(size, map, key, descSize, ver);
}

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE mt, UINTN size, VOID** buffer) {
  RequireBoot("AllocatePool");
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (mt == EfiConventionalMemory || mt == EfiPersistentMemory || mt == EfiUnacceptedMemoryType) return EFI_INVALID_PARAMETER;
  if (static_cast<uint32_t>(mt) >= EfiMaxMemoryType && static_cast<uint32_t>(mt) < 0x70000000u) return EFI_INVALID_PARAMETER;
  const uint32_t boardType = static_cast<uint32_t>(mt) >= EfiMaxMemoryType ? static_cast<uint32_t>(board::kEfiReservedMemoryType) : static_cast<uint32_t>(mt);
  uint64_t address = 0;
  EFI_STATUS s = Core().Platform().pages->AllocatePool(boardType, size, &address);
  if (EFI_ERROR(s)) {
    *buffer = nullptr;
    return s;
  }
  *buffer = Core().Platform().memory->PhysicalToPointer(address, size == 0 ? 1 : size);
  Core().NoteMemoryChange();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsFreePool(VOID* buffer) {
  RequireBoot("FreePool");
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto& mm = *Core().Platform().memory;
  auto* p = static_cast<uint8_t*>(buffer);
  // Pool handed out here lies inside the emulated RAM array, so a pointer elsewhere in the process
  // is answered with a status before PointerToPhysical sees it.
  if (p < mm.ram() || p >= mm.ram() + mm.ram_size()) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = Core().Platform().pages->FreePool(mm.PointerToPhysical(buffer));
  if (!EFI_ERROR(s)) Core().NoteMemoryChange();
  return s;
}

EFI_STATUS EFIAPI BsCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx, EFI_EVENT* ev) {
  RequireBoot("CreateEvent");
  return Core().CreateEvent(type, tpl, fn, ctx, nullptr, ev);
}
EFI_STATUS EFIAPI BsCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, CONST VOID* ctx,
                                  CONST EFI_GUID* group, EFI_EVENT* ev) {
  RequireBoot("CreateEventEx");
  return Core().CreateEvent(type, tpl, fn, ctx, group, ev);
}
EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT e, EFI_TIMER_DELAY type, UINT64 trigger) { return Core().SetTimer(e, type, trigger); }
EFI_STATUS EFIAPI BsWaitForEvent(UINTN n, EFI_EVENT* events, UINTN* index) {
  RequireBoot("WaitForEvent");
  return Core().WaitForEvent(n, events, index);
}
EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT e) { return Core().SignalEvent(e); }
EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT e) { return Core().CloseEvent(e); }
EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT e) { return Core().CheckEvent(e); }

EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE* h, EFI_GUID* g, EFI_INTERFACE_TYPE type, VOID* iface) {
  RequireBoot("InstallProtocolInterface");
  if (type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return Core().InstallProtocol(h, g, iface);
}
EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE h, EFI_GUID* g, VOID* o, VOID* n) {
  RequireBoot("ReinstallProtocolInterface");
  return Core().Handles().Reinstall(h, g, o, n);
}
EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE h, EFI_GUID* g, VOID* iface) {
  RequireBoot("UninstallProtocolInterface");
  return Core().UninstallProtocol(h, g, iface);
}
EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE h, EFI_GUID* g, VOID** iface) {
  RequireBoot("HandleProtocol");
  return Core().Handles().HandleProtocol(h, g, iface);
}
EFI_STATUS EFIAPI BsRegisterProtocolNotify(EFI_GUID* g, EFI_EVENT e, VOID** reg) {
  RequireBoot("RegisterProtocolNotify");
  return Core().RegisterProtocolNotify(g, e, reg);
}
EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* g, VOID* key, UINTN* size, EFI_HANDLE* buffer) {
  RequireBoot("LocateHandle");
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  // Looks without taking anything off a registration's queue, so the usual pair of calls sees the
  // same handles. With three handles and a size of 0, the first call stores 24 in *size for 8-byte
  // handles, and Consume runs after the copy in the second.
  EFI_STATUS s = Core().Handles().Locate(type, g, key, &found, /*peek=*/true);
  if (EFI_ERROR(s)) return s;
  const UINTN need = found.size() * sizeof(EFI_HANDLE);
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;  // a notify's handle stays queued for the retry
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), need);
  *size = need;
  if (type == ByRegisterNotify) Core().Handles().Consume(key);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BsLocateDevicePath(EFI_GUID* g, EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device) {
  RequireBoot("LocateDevicePath");
  return Core().Handles().LocateDevicePath(g, path, device, kDevicePathProtocol);
}
EFI_STATUS EFIAPI BsInstallConfigurationTable(EFI_GUID* g, VOID* table) {
  RequireBoot("InstallConfigurationTable");
  return Core().InstallConfigurationTable(g, table);
}
EFI_STATUS EFIAPI BsLoadImage(BOOLEAN policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* path, VOID* buffer,
                              UINTN size, EFI_HANDLE* out) {
  RequireBoot("LoadImage");
  return Core().LoadImageService(policy, parent, path, buffer, size, out);
}
EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE h, UINTN* size, CHAR16** data) {
  RequireBoot("StartImage");
  return Core().StartImage(h, size, data);
}
EFI_STATUS EFIAPI BsExit(EFI_HANDLE h, EFI_STATUS status, UINTN size, CHAR16* data) {
  return Core().ExitImage(h, status, size, data);
}
EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE h) {
  RequireBoot("UnloadImage");
  return Core().UnloadImage(h);
}
EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE h, UINTN key) {
  RequireBoot("ExitBootServices");
  return Core().ExitBootServices(h, key);
}
EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64* count);
EFI_STATUS EFIAPI BsStall(UINTN us) {
  RequireBoot("Stall");
  Core().Stall(us);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN timeout, UINT64 code, UINTN size, CHAR16* data) {
  RequireBoot("SetWatchdogTimer");
  return Core().SetWatchdogTimer(timeout, code, size, data);
}
EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE controller, EFI_HANDLE* drivers, EFI_DEVICE_PATH_PROTOCOL* rest,
                                      BOOLEAN recursive) {
  RequireBoot("ConnectController");
  return Core().ConnectController(controller, drivers, rest, recursive != FALSE, 0);
}
EFI_STATUS EFIAPI BsDisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  RequireBoot("DisconnectController");
  return Core().DisconnectController(controller, driver, child);
}
EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE h, EFI_GUID* g, VOID** iface, EFI_HANDLE agent, EFI_HANDLE controller,
                                 UINT32 attributes) {
  RequireBoot("OpenProtocol");
  return Core().Handles().Open(h, g, iface, agent, controller, attributes);
}
EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE h, EFI_GUID* g, EFI_HANDLE agent, EFI_HANDLE controller) {
  RequireBoot("CloseProtocol");
  return Core().Handles().Close(h, g, agent, controller);
}
EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE h, EFI_GUID* g, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries,
                                            UINTN* count) {
  RequireBoot("OpenProtocolInformation");
  if (entries == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<HandleDatabase::OpenRecord> records;
  EFI_STATUS s = Core().Handles().OpenInformation(h, g, &records);
  if (EFI_ERROR(s)) return s;
  auto* out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(
      Core().AllocateCorePool(EfiBootServicesData, std::max<size_t>(1, records.size()) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY)));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t i = 0; i < records.size(); ++i) {
    out[i] = {records[i].agent, records[i].controller, records[i].attributes, records[i].count};
  }
  *entries = out;
  *count = records.size();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE h, EFI_GUID*** buffer, UINTN* count) {
  RequireBoot("ProtocolsPerHandle");
  if (buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<const EFI_GUID*> guids;
  EFI_STATUS s = Core().Handles().ProtocolsPerHandle(h, &guids);
  if (EFI_ERROR(s)) return s;
  auto** out = static_cast<EFI_GUID**>(Core().AllocateCorePool(EfiBootServicesData, std::max<size_t>(1, guids.size()) * sizeof(EFI_GUID*)));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  // The array belongs to the caller, but its elements point at the GUIDs the handle database
  // returned; they are not copies and must not be written or freed.
  for (size_t i = 0; i < guids.size(); ++i) out[i] = const_cast<EFI_GUID*>(guids[i]);
  *buffer = out;
  *count = guids.size();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* g, VOID* key, UINTN* count,
                                       EFI_HANDLE** buffer) {
  RequireBoot("LocateHandleBuffer");
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  EFI_STATUS s = Core().Handles().Locate(type, g, key, &found);
  if (EFI_ERROR(s)) return s;
  auto* out = static_cast<EFI_HANDLE*>(Core().AllocateCorePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE)));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(out, found.data(), found.size() * sizeof(EFI_HANDLE));
  *buffer = out;
  *count = found.size();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BsLocateProtocol(EFI_GUID* g, VOID* reg, VOID** iface) {
  RequireBoot("LocateProtocol");
  return Core().Handles().LocateProtocol(g, reg, iface);
}

// Installs a list of GUID and interface pairs, closed by a null GUID, as one step: either the
// whole list ends up on the handle or what was installed is removed again. The list is read
// completely before anything is installed, which lets the device path check run while nothing has
// changed.
EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...) {
  RequireBoot("InstallMultipleProtocolInterfaces");
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<EFI_GUID*, void*>> pairs;
  va_list args;
  va_start(args, handle);
  while (true) {
    auto* g = va_arg(args, EFI_GUID*);
    if (g == nullptr) break;
    pairs.push_back({g, va_arg(args, void*)});
  }
  va_end(args);
  // A device path already present on another handle is refused.
  for (auto& [g, iface] : pairs) {
    // LocateDevicePath moves the local path pointer past the part it matched. An end node left
    // over means the full path already exists, while a match on a parent device leaves nodes
    // behind and is allowed.
    if (GuidEqual(*g, kDevicePathProtocol) && iface != nullptr) {
      auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(iface);
      EFI_HANDLE other = nullptr;
      if (!EFI_ERROR(Core().Handles().LocateDevicePath(&kDevicePathProtocol, &path, &other,
                                                      kDevicePathProtocol)) &&
          IsEndNode(path)) {
        return EFI_ALREADY_STARTED;
      }
    }
  }
  // Holds back notifications at TPL_NOTIFY and below until RestoreTpl, so that such a handler does
  // not run between two installs and see half of the list or a pair that is about to be rolled
  // back.
  EFI_TPL old = Core().RaiseTpl(TPL_NOTIFY);
  EFI_HANDLE original = *handle;
  size_t done = 0;
  EFI_STATUS s = EFI_SUCCESS;
  for (; done < pairs.size(); ++done) {
    s = Core().InstallProtocol(handle, pairs[done].first, pairs[done].second);
    if (EFI_ERROR(s)) break;
  }
  if (EFI_ERROR(s)) {
    // Undoes in reverse order. If the third of three pairs fails, done is 2 and pairs 1 and 0 are
    // uninstalled. The saved handle value then goes back to the caller, since the first install
    // may have created a handle for a null one.
    while (done > 0) {
      --done;
      Core().Handles().Uninstall(*handle, pairs[done].first, pairs[done].second);
    }
    *handle = original;
  }
  Core().RestoreTpl(old);
  return s;
}

EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  RequireBoot("UninstallMultipleProtocolInterfaces");
  std::vector<std::pair<EFI_GUID*, void*>> pairs;
  va_list args;
  va_start(args, handle);
  while (true) {
    auto* g = va_arg(args, EFI_GUID*);
    if (g == nullptr) break;
    pairs.push_back({g, va_arg(args, void*)});
  }
  va_end(args);
  size_t done = 0;
  EFI_STATUS s = EFI_SUCCESS;
  for (; done < pairs.size(); ++done) {
    s = Core().UninstallProtocol(handle, pairs[done].first, pairs[done].second);
    if (EFI_ERROR(s)) break;
  }
  if (EFI_ERROR(s)) {
    // Put back what was taken off; the handle may have gone with the last one.
    EFI_HANDLE h = Core().Handles().IsHandle(handle) ? handle : nullptr;
    // Reinstalls the last removed pair first. If the handle vanished, h starts as null, the first
    // install creates a fresh handle in it and the remaining pairs join that one. The caller gets
    // EFI_INVALID_PARAMETER whatever status stopped the loop.
    while (done > 0) {
      --done;
      Core().InstallProtocol(&h, pairs[done].first, pairs[done].second);
    }
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsCalculateCrc32(VOID* data, UINTN size, UINT32* crc) {
  if (data == nullptr || crc == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  *crc = Crc32(data, size);
  return EFI_SUCCESS;
}
VOID EFIAPI BsCopyMem(VOID* d, VOID* s, UINTN n) {
  if (n != 0) std::memmove(d, s, n);
}
VOID EFIAPI BsSetMem(VOID* b, UINTN n, UINT8 v) {
  if (n != 0) std::memset(b, v, n);
}

EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64* count) {
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  static UINT64 counter = 0;
  *count = ++counter;
  return EFI_SUCCESS;
}

// ---- Runtime services thunks -------------------------------------------------

EFI_STATUS EFIAPI RtGetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* caps) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  auto& p = Core().Platform();
  if (!p.getTime) return EFI_UNSUPPORTED;
  if (!p.getTime(time)) return EFI_DEVICE_ERROR;
  if (caps != nullptr) {
    caps->Resolution = 1;
    caps->Accuracy = 50000000;
    caps->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

bool ValidTime(const EFI_TIME& t) {
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12 || t.Day < 1) return false;
  // The table gives February 29 days and the next test lowers it to 28 outside leap years. A
  // century year needs divisibility by 400, so 29 February 2000 passes and 29 February 1900 does
  // not.
  int max = days[t.Month - 1];
  if (t.Month == 2 && !((t.Year % 4 == 0 && t.Year % 100 != 0) || t.Year % 400 == 0)) max = 28;
  if (t.Day > max || t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond > 999999999) return false;
  if (t.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (t.TimeZone < -1440 || t.TimeZone > 1440)) return false;
  if ((t.Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) != 0) return false;
  return true;
}

EFI_STATUS EFIAPI RtSetTime(EFI_TIME* time) {
  if (time == nullptr || !ValidTime(*time)) return EFI_INVALID_PARAMETER;
  auto& p = Core().Platform();
  if (!p.setTime) return EFI_UNSUPPORTED;
  return p.setTime(*time) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN* enabled, BOOLEAN* pending, EFI_TIME* time) {
  if (enabled == nullptr || pending == nullptr || time == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN enable, EFI_TIME* time) {
  (void)enable;
  (void)time;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN size, UINTN descSize, UINT32 version, EFI_MEMORY_DESCRIPTOR* map) {
  return Core().SetVirtualAddressMap(size, descSize, version, map);
}
EFI_STATUS EFIAPI RtConvertPointer(UINTN disposition, VOID** address) { return Core().ConvertPointer(disposition, address); }
EFI_STATUS EFIAPI RtGetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attrs, UINTN* size, VOID* data) {
  return Core().Platform().variables->GetVariable(name, guid, attrs, size, data);
}
EFI_STATUS EFIAPI RtGetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  return Core().Platform().variables->GetNextVariableName(size, name, guid);
}
EFI_STATUS EFIAPI RtSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attrs, UINTN size, VOID* data) {
  return Core().Platform().variables->SetVariable(name, guid, attrs, size, data);
}
EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32* high) {
  if (high == nullptr) return EFI_INVALID_PARAMETER;
  *high = 0;
  return EFI_SUCCESS;
}
VOID EFIAPI RtResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, VOID* data) {
  (void)size;
  (void)data;
  auto& p = Core().Platform();
  // The reset hook is expected not to return. This service has no status to give back, so a hook
  // that returns, or none at all, ends in the stop below.
  if (p.reset) p.reset(type, status);
  throw board::BoardStop(board::BoardStop::Reason::kFault, "ResetSystem returned");
}
EFI_STATUS EFIAPI RtUpdateCapsule(EFI_CAPSULE_HEADER** array, UINTN count, EFI_PHYSICAL_ADDRESS sg) {
  return Core().UpdateCapsule(array, count, sg);
}
EFI_STATUS EFIAPI RtQueryCapsuleCapabilities(EFI_CAPSULE_HEADER** array, UINTN count, UINT64* max, EFI_RESET_TYPE* type) {
  return Core().QueryCapsuleCapabilities(array, count, max, type);
}
EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32 attrs, UINT64* max, UINT64* remaining, UINT64* maxVar) {
  return Core().Platform().variables->QueryVariableInfo(attrs, max, remaining, maxVar);
}

const CHAR16 kVendor[] = u"Host Board Firmware";

EFI_STATUS EFIAPI ScReport(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance, EFI_GUID* caller,
                           EFI_STATUS_CODE_DATA* data) {
  return Core().ReportStatusCode(type, value, instance, caller, data);
}
EFI_STATUS EFIAPI DxeRscRegister(EFI_RSC_HANDLER_CALLBACK cb, EFI_TPL tpl) { return Core().RscRegister(cb, tpl); }
EFI_STATUS EFIAPI DxeRscUnregister(EFI_RSC_HANDLER_CALLBACK cb) { return Core().RscUnregister(cb); }

// ---- DXE services -----------------------------------------------------------------

Gcd& TheGcd() { return Core().GcdMap(); }
EFI_STATUS EFIAPI DsAddMemorySpace(EFI_GCD_MEMORY_TYPE t, EFI_PHYSICAL_ADDRESS b, UINT64 l, UINT64 c) { return TheGcd().AddMemory(t, b, l, c); }
EFI_STATUS EFIAPI DsAllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE how, EFI_GCD_MEMORY_TYPE t, UINTN a, UINT64 l, EFI_PHYSICAL_ADDRESS* b,
                                        EFI_HANDLE image, EFI_HANDLE device) {
  return TheGcd().AllocateMemory(how, t, a, l, b, image, device);
}
EFI_STATUS EFIAPI DsFreeMemorySpace(EFI_PHYSICAL_ADDRESS b, UINT64 l) { return TheGcd().FreeMemory(b, l); }
EFI_STATUS EFIAPI DsRemoveMemorySpace(EFI_PHYSICAL_ADDRESS b, UINT64 l) { return TheGcd().RemoveMemory(b, l); }
EFI_STATUS EFIAPI DsGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS b, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* d) { return TheGcd().GetMemory(b, d); }
EFI_STATUS EFIAPI DsSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS b, UINT64 l, UINT64 a) { return TheGcd().SetAttributes(b, l, a); }
EFI_STATUS EFIAPI DsSetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS b, UINT64 l, UINT64 c) { return TheGcd().SetCapabilities(b, l, c); }
EFI_STATUS EFIAPI DsGetMemorySpaceMap(UINTN* count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** map) {
  if (count == nullptr || map == nullptr) return EFI_INVALID_PARAMETER;
  const auto& m = TheGcd().MemoryMap();
  auto* out = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(Core().AllocateCorePool(EfiBootServicesData, m.size() * sizeof **map));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t i = 0; i < m.size(); ++i) out[i] = {m[i].base, m[i].length, m[i].capabilities, m[i].attributes, m[i].type, m[i].image, m[i].device};
  *count = m.size();
  *map = out;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DsAddIoSpace(EFI_GCD_IO_TYPE t, EFI_PHYSICAL_ADDRESS b, UINT64 l) { return TheGcd().AddIo(t, b, l); }
// I/O space can be added, removed and described but not allocated, so this checks the pointer and
// declines. DsFreeIoSpace correspondingly finds nothing to free.
EFI_STATUS EFIAPI DsAllocateIoSpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_IO_TYPE, UINTN, UINT64, EFI_PHYSICAL_ADDRESS* b, EFI_HANDLE, EFI_HANDLE) {
  return b == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DsFreeIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI DsRemoveIoSpace(EFI_PHYSICAL_ADDRESS b, UINT64 l) { return TheGcd().RemoveIo(b, l); }
EFI_STATUS EFIAPI DsGetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS b, EFI_GCD_IO_SPACE_DESCRIPTOR* d) { return TheGcd().GetIo(b, d); }
EFI_STATUS EFIAPI DsGetIoSpaceMap(UINTN* count, EFI_GCD_IO_SPACE_DESCRIPTOR** map) {
  if (count == nullptr || map == nullptr) return EFI_INVALID_PARAMETER;
  const auto& m = TheGcd().IoMap();
  auto* out = static_cast<EFI_GCD_IO_SPACE_DESCRIPTOR*>(Core().AllocateCorePool(EfiBootServicesData, m.size() * sizeof **map));
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t i = 0; i < m.size(); ++i) out[i] = {m[i].base, m[i].length, m[i].type, m[i].image, m[i].device};
  *count = m.size();
  *map = out;
  return EFI_SUCCESS;
}
// Modules come from the module list, not from firmware volumes.
EFI_STATUS EFIAPI DsDispatch() { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI DsSchedule(EFI_HANDLE, const EFI_GUID*) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI DsTrust(EFI_HANDLE, const EFI_GUID*) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI DsProcessFirmwareVolume(const VOID*, UINTN, EFI_HANDLE*) { return EFI_UNSUPPORTED; }

constexpr EFI_GUID kDxeServicesTableGuid = {0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};

struct StatusCodeBlock {
  EFI_STATUS_CODE_PROTOCOL report;
  EFI_RSC_HANDLER_PROTOCOL rsc;
};

}  // namespace

// Sends a status code to the platform's recorder, if there is one, and then to the listeners in
// the order they registered. The record is made even when the report comes from inside a listener.
EFI_STATUS DxeCore::ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                     const EFI_GUID* caller, const EFI_STATUS_CODE_DATA* data) {
  if (platform_.statusCodes != nullptr) {
    StatusCodeRecord r{exited_ ? Phase::Runtime : Phase::Dxe, type, value, instance, {}, {}};
    if (caller != nullptr) r.callerId = *caller;
    if (data != nullptr) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(data);
      // Copies the header and the payload behind it: HeaderSize 20 and Size 4 give 24 bytes. The
      // record thus stays valid after the caller's block is gone, and the caller must fill in both
      // sizes correctly.
      r.data.assign(bytes, bytes + data->HeaderSize + data->Size);
    }
    platform_.statusCodes->Report(std::move(r));
  }
  // A listener that itself reports a code would otherwise call the listeners again without end;
  // its code is recorded above and goes no further.
  if (inStatusCode_) return EFI_SUCCESS;
  inStatusCode_ = true;
  // Walks a copy, because a callback may register or unregister listeners and so invalidate
  // iterators into rsc_. A listener removed during the round is still called in that round.
  for (auto& [cb, tpl] : std::vector<std::pair<EFI_RSC_HANDLER_CALLBACK, EFI_TPL>>(rsc_)) {
    // A listener runs at its own TPL (never lowered below the caller's).
    const EFI_TPL saved = tpl_;
    if (!exited_ && tpl > tpl_) tpl_ = tpl;
    cb(type, value, instance, const_cast<EFI_GUID*>(caller), const_cast<EFI_STATUS_CODE_DATA*>(data));
    tpl_ = saved;
  }
  inStatusCode_ = false;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::RscRegister(EFI_RSC_HANDLER_CALLBACK cb, EFI_TPL tpl) {
  if (cb == nullptr || tpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  for (auto& [c, t] : rsc_) {
    if (c == cb) return EFI_ALREADY_STARTED;
  }
  rsc_.push_back({cb, tpl});
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::RscUnregister(EFI_RSC_HANDLER_CALLBACK cb) {
  if (cb == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = rsc_.begin(); it != rsc_.end(); ++it) {
    if (it->first == cb) {
      rsc_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

DxeCore* DxeCore::Active() { return gActive; }

DxeCore::DxeCore(DxePlatform platform) : platform_(std::move(platform)) {
  previous_ = gActive;
  gActive = this;
  BuildTables();
}

DxeCore::~DxeCore() {
  images_.clear();
  console_.reset();
  // FreeCorePool erases from corePool_, so the loop runs over a copy. Images and the console go
  // first, while the pool that holds their protocol blocks is still there.
  for (void* p : std::vector<void*>(corePool_.begin(), corePool_.end())) FreeCorePool(p);
  if (gActive == this) gActive = previous_;
}

// Allocates zeroed pool on behalf of the core itself and remembers it for the destructor. The
// zeroing is relied on: table fields that BuildTables does not set, such as the configuration
// table count, start at 0. Returns null when the allocator fails. The key advances because the
// memory map may have changed.
void* DxeCore::AllocateCorePool(EFI_MEMORY_TYPE type, size_t size) {
  uint64_t address = 0;
  if (EFI_ERROR(platform_.pages->AllocatePool(type, size == 0 ? 1 : size, &address))) return nullptr;
  void* p = platform_.memory->PhysicalToPointer(address, size == 0 ? 1 : size);
  std::memset(p, 0, size);
  corePool_.insert(p);
  ++mapKey_;
  return p;
}

void DxeCore::FreeCorePool(void* p) {
  if (p == nullptr) return;
  corePool_.erase(p);
  platform_.pages->FreePool(platform_.memory->PointerToPhysical(p));
  ++mapKey_;
}

void DxeCore::UpdateCrc(EFI_TABLE_HEADER* hdr, size_t size) {
  // The checksum field lies inside the bytes it covers, so it must be 0 while they are summed.
  // Whoever changes a table afterwards has to call this again, or its checksum no longer matches.
  hdr->CRC32 = 0;
  hdr->CRC32 = Crc32(hdr, size);
}

// Allocates the tables, fills in the function pointers and sets each checksum after the last write
// to its table. The order of the later steps counts: BuildDxeServices installs a configuration
// table and so needs st_, and the console supplies the handles and protocols that the system table
// points to, so the final checksum follows it.
void DxeCore::BuildTables() {
  // Tables the operating system keeps using live in runtime memory.
  st_ = static_cast<EFI_SYSTEM_TABLE*>(AllocateCorePool(EfiRuntimeServicesData, sizeof(EFI_SYSTEM_TABLE)));
  rt_ = static_cast<EFI_RUNTIME_SERVICES*>(AllocateCorePool(EfiRuntimeServicesData, sizeof(EFI_RUNTIME_SERVICES)));
  bs_ = static_cast<EFI_BOOT_SERVICES*>(AllocateCorePool(EfiBootServicesData, sizeof(EFI_BOOT_SERVICES)));
  auto* vendor = static_cast<CHAR16*>(AllocateCorePool(EfiRuntimeServicesData, sizeof kVendor));
  std::memcpy(vendor, kVendor, sizeof kVendor);

  bs_->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs_->Hdr.Revision = EFI_BOOT_SERVICES_REVISION;
  bs_->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  bs_->RaiseTPL = BsRaiseTpl;
  bs_->RestoreTPL = BsRestoreTpl;
  bs_->AllocatePages = BsAllocatePages;
  bs_->FreePages = BsFreePages;
  bs_->GetMemoryMap = BsGetMemoryMap;
  bs_->AllocatePool = BsAllocatePool;
  bs_->FreePool = BsFreePool;
  bs_->CreateEvent = BsCreateEvent;
  bs_->SetTimer = BsSetTimer;
  bs_->WaitForEvent = BsWaitForEvent;
  bs_->SignalEvent = BsSignalEvent;
  bs_->CloseEvent = BsCloseEvent;
  bs_->CheckEvent = BsCheckEvent;
  bs_->InstallProtocolInterface = BsInstallProtocolInterface;
  bs_->ReinstallProtocolInterface = BsReinstallProtocolInterface;
  bs_->UninstallProtocolInterface = BsUninstallProtocolInterface;
  bs_->HandleProtocol = BsHandleProtocol;
  bs_->RegisterProtocolNotify = BsRegisterProtocolNotify;
  bs_->LocateHandle = BsLocateHandle;
  bs_->LocateDevicePath = BsLocateDevicePath;
  bs_->InstallConfigurationTable = BsInstallConfigurationTable;
  bs_->LoadImage = BsLoadImage;
  bs_->StartImage = BsStartImage;
  bs_->Exit = BsExit;
  bs_->UnloadImage = BsUnloadImage;
  bs_->ExitBootServices = BsExitBootServices;
  bs_->GetNextMonotonicCount = BsGetNextMonotonicCount;
  bs_->Stall = BsStall;
  bs_->SetWatchdogTimer = BsSetWatchdogTimer;
  bs_->ConnectController = BsConnectController;
  bs_->DisconnectController = BsDisconnectController;
  bs_->OpenProtocol = BsOpenProtocol;
  bs_->CloseProtocol = BsCloseProtocol;
  bs_->OpenProtocolInformation = BsOpenProtocolInformation;
  bs_->ProtocolsPerHandle = BsProtocolsPerHandle;
  bs_->LocateHandleBuffer = BsLocateHandleBuffer;
  bs_->LocateProtocol = BsLocateProtocol;
  bs_->InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  bs_->UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  bs_->CalculateCrc32 = BsCalculateCrc32;
  bs_->CopyMem = BsCopyMem;
  bs_->SetMem = BsSetMem;
  bs_->CreateEventEx = BsCreateEventEx;
  UpdateCrc(&bs_->Hdr, sizeof(EFI_BOOT_SERVICES));

  rt_->Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt_->Hdr.Revision = EFI_RUNTIME_SERVICES_REVISION;
  rt_->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  rt_->GetTime = RtGetTime;
  rt_->SetTime = RtSetTime;
  rt_->GetWakeupTime = RtGetWakeupTime;
  rt_->SetWakeupTime = RtSetWakeupTime;
  rt_->SetVirtualAddressMap = RtSetVirtualAddressMap;
  rt_->ConvertPointer = RtConvertPointer;
  rt_->GetVariable = RtGetVariable;
  rt_->GetNextVariableName = RtGetNextVariableName;
  rt_->SetVariable = RtSetVariable;
  rt_->GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  rt_->ResetSystem = RtResetSystem;
  rt_->UpdateCapsule = RtUpdateCapsule;
  rt_->QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  rt_->QueryVariableInfo = RtQueryVariableInfo;
  UpdateCrc(&rt_->Hdr, sizeof(EFI_RUNTIME_SERVICES));

  st_->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st_->Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  st_->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  st_->FirmwareVendor = vendor;
  st_->FirmwareRevision = 0x00010000;
  st_->RuntimeServices = rt_;
  st_->BootServices = bs_;

  auto* sc = static_cast<StatusCodeBlock*>(AllocateCorePool(EfiRuntimeServicesData, sizeof(StatusCodeBlock)));
  sc->report = {ScReport};
  sc->rsc = {DxeRscRegister, DxeRscUnregister};
  // Starts null, so the first install creates a handle and the second adds the handler protocol to
  // the same one.
  EFI_HANDLE scHandle = nullptr;
  handles_.Install(&scHandle, &kStatusCodeRuntimeGuid, &sc->report);
  handles_.Install(&scHandle, &kRscHandlerGuid, &sc->rsc);

  BuildDxeServices();
  console_ = std::make_unique<Console>(*this);
  st_->ConsoleOutHandle = console_->OutHandle();
  st_->ConOut = console_->Out();
  st_->StandardErrorHandle = console_->OutHandle();
  st_->StdErr = console_->Out();
  st_->ConsoleInHandle = console_->InHandle();
  st_->ConIn = console_->In();
  UpdateCrc(&st_->Hdr, sizeof(EFI_SYSTEM_TABLE));
}

// Describes the address space to the GCD map and then publishes the DXE services table. RAM is
// entered as the stretch below SMRAM, SMRAM itself as reserved, and what remains above it, if
// there is any. Giving SMRAM its own type keeps it apart from the system memory entries.
void DxeCore::BuildDxeServices() {
  gcd_ = std::make_unique<Gcd>();
  const UINT64 ramCaps = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_RP | EFI_MEMORY_WP |
                         EFI_MEMORY_XP | EFI_MEMORY_RO;
  const UINT64 smBase = platform_.memory->smram_base(), smSize = platform_.memory->smram_size();
  const UINT64 ram = platform_.memory->ram_size();
  gcd_->AddMemory(EfiGcdMemoryTypeSystemMemory, 0, smBase, ramCaps);
  gcd_->SetAttributes(0, smBase, EFI_MEMORY_WB);
  if (smSize != 0) {
    gcd_->AddMemory(EfiGcdMemoryTypeReserved, smBase, smSize, EFI_MEMORY_UC | EFI_MEMORY_WB);
    gcd_->SetAttributes(smBase, smSize, EFI_MEMORY_WB);
  }
  if (smBase + smSize < ram) {
    gcd_->AddMemory(EfiGcdMemoryTypeSystemMemory, smBase + smSize, ram - smBase - smSize, ramCaps);
    gcd_->SetAttributes(smBase + smSize, ram - smBase - smSize, EFI_MEMORY_WB);
  }
  // Memory-mapped I/O: PCI configuration, the local devices, the flash window.
  const UINT64 mmioCaps = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME;
  const UINT64 flash = platform_.memory->flash_size() != 0 ? platform_.memory->flash_size() : SIZE_16MB;
  // The local devices end where a large flash window starts.
  const UINT64 local = SIZE_4GB - flash > 0xFEC00000ull ? std::min<UINT64>(0x400000ull, SIZE_4GB - flash - 0xFEC00000ull) : 0;
  // The local device range starts at 0xFEC00000 and is 4 MiB long at most. A 16 MiB flash window
  // starts at 0xFF000000 and leaves those 4 MiB whole; a 32 MiB one starts at 0xFE000000, so local
  // is 0 and the loop skips the entry.
  const std::pair<UINT64, UINT64> mmio[] = {{0x80000000ull, 0x10000000ull}, {0xFC800000ull, 0x10000ull},
                                            {0xFEC00000ull, local}, {SIZE_4GB - flash, flash}};
  for (const auto& [base, length] : mmio) {
    if (base < ram || length == 0) continue;
    gcd_->AddMemory(EfiGcdMemoryTypeMemoryMappedIo, base, length, mmioCaps);
    gcd_->SetAttributes(base, length, EFI_MEMORY_UC);
  }
  gcd_->AddIo(EfiGcdIoTypeIo, 0, Gcd::kIoLimit);

  ds_ = static_cast<EFI_DXE_SERVICES*>(AllocateCorePool(EfiBootServicesData, sizeof(EFI_DXE_SERVICES)));
  ds_->Hdr.Signature = DXE_SERVICES_SIGNATURE;
  ds_->Hdr.Revision = (1 << 16) | 70;
  ds_->Hdr.HeaderSize = sizeof(EFI_DXE_SERVICES);
  ds_->AddMemorySpace = DsAddMemorySpace;
  ds_->AllocateMemorySpace = DsAllocateMemorySpace;
  ds_->FreeMemorySpace = DsFreeMemorySpace;
  ds_->RemoveMemorySpace = DsRemoveMemorySpace;
  ds_->GetMemorySpaceDescriptor = DsGetMemorySpaceDescriptor;
  ds_->SetMemorySpaceAttributes = DsSetMemorySpaceAttributes;
  ds_->GetMemorySpaceMap = DsGetMemorySpaceMap;
  ds_->AddIoSpace = DsAddIoSpace;
  ds_->AllocateIoSpace = DsAllocateIoSpace;
  ds_->FreeIoSpace = DsFreeIoSpace;
  ds_->RemoveIoSpace = DsRemoveIoSpace;
  ds_->GetIoSpaceDescriptor = DsGetIoSpaceDescriptor;
  ds_->GetIoSpaceMap = DsGetIoSpaceMap;
  ds_->Dispatch = DsDispatch;
  ds_->Schedule = DsSchedule;
  ds_->Trust = DsTrust;
  ds_->ProcessFirmwareVolume = DsProcessFirmwareVolume;
  ds_->SetMemorySpaceCapabilities = DsSetMemorySpaceCapabilities;
  UpdateCrc(&ds_->Hdr, sizeof(EFI_DXE_SERVICES));
  InstallConfigurationTable(&kDxeServicesTableGuid, ds_);
}

// Keeps the pointer without copying the list and publishes it as a configuration table, so the
// list has to outlive its readers. A null pointer takes the table out again.
void DxeCore::SetHobList(void* hobList) {
  hobList_ = hobList;
  InstallConfigurationTable(&kHobListGuid, hobList);
}

// ---- Configuration tables ------------------------------------------------------

EFI_STATUS DxeCore::InstallConfigurationTable(const EFI_GUID* guid, void* table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  // One call covers three jobs. A GUID already present has its pointer replaced, or its entry
  // removed when table is null; an unknown GUID is appended. Each change renews the system table's
  // checksum before the event group named by the GUID is signaled, so a notified reader finds the
  // table consistent.
  UINTN n = st_->NumberOfTableEntries;
  for (UINTN i = 0; i < n; ++i) {
    if (!GuidEqual(configTables_[i].VendorGuid, *guid)) continue;
    if (table != nullptr) {
      configTables_[i].VendorTable = table;
    } else {
      std::memmove(&configTables_[i], &configTables_[i + 1], (n - i - 1) * sizeof(EFI_CONFIGURATION_TABLE));
      --st_->NumberOfTableEntries;
    }
    UpdateCrc(&st_->Hdr, sizeof(EFI_SYSTEM_TABLE));
    SignalGroup(*guid);
    return EFI_SUCCESS;
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  // Grows by 16 entries at a time. The new array is obtained before the old one is released, so a
  // failed allocation leaves the current tables intact. Runtime memory is used because the
  // operating system goes on reading this array.
  if (n == configCapacity_) {
    const size_t cap = configCapacity_ + 16;
    auto* grown = static_cast<EFI_CONFIGURATION_TABLE*>(
        AllocateCorePool(EfiRuntimeServicesData, cap * sizeof(EFI_CONFIGURATION_TABLE)));
    if (grown == nullptr) return EFI_OUT_OF_RESOURCES;
    if (configTables_ != nullptr) {
      std::memcpy(grown, configTables_, n * sizeof(EFI_CONFIGURATION_TABLE));
      FreeCorePool(configTables_);
    }
    configTables_ = grown;
    configCapacity_ = cap;
  }
  configTables_[n].VendorGuid = *guid;
  configTables_[n].VendorTable = table;
  st_->NumberOfTableEntries = n + 1;
  st_->ConfigurationTable = configTables_;
  UpdateCrc(&st_->Hdr, sizeof(EFI_SYSTEM_TABLE));
  SignalGroup(*guid);
  return EFI_SUCCESS;
}

void* DxeCore::FindConfigurationTable(const EFI_GUID& guid) const {
  for (UINTN i = 0; i < st_->NumberOfTableEntries; ++i) {
    if (GuidEqual(configTables_[i].VendorGuid, guid)) return configTables_[i].VendorTable;
  }
  return nullptr;
}

// ---- TPL and events -------------------------------------------------------------

EFI_TPL DxeCore::RaiseTpl(EFI_TPL newTpl) {
  EFI_TPL old = tpl_;
  // A level may go up or stay. After a fault is noted, a request above TPL_HIGH_LEVEL is cut to it
  // and a lower one changes nothing: at level 8, asking for 4 returns 8 and stays at 8, while
  // asking for 40 gives level 31.
  if (newTpl < old || newTpl > TPL_HIGH_LEVEL) {
    Fault("RaiseTPL from " + std::to_string(old) + " to " + std::to_string(newTpl));
    if (newTpl > TPL_HIGH_LEVEL) newTpl = TPL_HIGH_LEVEL;
    if (newTpl < old) return old;
  }
  tpl_ = newTpl;
  return old;
}

void DxeCore::RestoreTpl(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) {
    Fault("RestoreTPL to a higher level " + std::to_string(oldTpl));
    return;
  }
  // Timers are looked at first so that what they signal joins the queues before the dispatch. The
  // notifications above oldTpl then run while the level is still up, and the level drops last;
  // DispatchNotifies puts each handler at its own level.
  if (oldTpl < TPL_HIGH_LEVEL) CheckTimers();
  DispatchNotifies(oldTpl);
  tpl_ = oldTpl;
}

DxeCore::Event* DxeCore::GetEvent(EFI_EVENT e) const {
  // The handle is compared as a key and not dereferenced, so a closed event or a stray pointer
  // yields null here. The methods that take an event handle rely on this for their validity check.
  auto it = events_.find(e);
  return it == events_.end() ? nullptr : it->second.get();
}

EFI_STATUS DxeCore::CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const void* ctx, const EFI_GUID* group,
                                EFI_EVENT* out) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  if (type != EVT_SIGNAL_EXIT_BOOT_SERVICES && type != EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE && (type & ~known) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID* effective = group;
  // The older way of naming two well-known occasions. Each is turned into membership of the
  // matching group, so SignalGroup reaches both kinds of event, and a caller that names a group as
  // well is refused.
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    if (group != nullptr) return EFI_INVALID_PARAMETER;
    effective = &kExitBootServicesGroup;
  } else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (group != nullptr) return EFI_INVALID_PARAMETER;
    effective = &kVirtualAddressChangeGroup;
  }
  if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) == (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    if (fn == nullptr) return EFI_INVALID_PARAMETER;
    // Levels between the named ones are taken: the boot manager's checkpoint
    // handlers run at 6, 7 and 9.
    if (tpl <= TPL_APPLICATION || tpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  if (group != nullptr && (type & EVT_NOTIFY_SIGNAL) == 0) return EFI_INVALID_PARAMETER;
  auto e = std::make_unique<Event>();
  e->signature = kEventSignature;
  e->type = type;
  e->notifyTpl = tpl;
  e->notify = fn;
  e->context = const_cast<void*>(ctx);
  e->order = eventOrder_++;
  if (effective != nullptr) {
    e->hasGroup = true;
    e->group = *effective;
  }
  *out = e.get();
  // events_ owns the object and its address doubles as the handle, so erasing the entry in
  // CloseEvent ends both.
  events_[e.get()] = std::move(e);
  return EFI_SUCCESS;
}

void DxeCore::QueueNotify(Event* e) {
  // One place in the queue per event: signals arriving while it waits do not add a second call.
  if (e->queued) return;
  e->queued = true;
  queues_[e->notifyTpl & 31].push_back(e);
}

// Runs queued notifications above the given level, highest level first and in arrival order within
// one. After a call the scan starts again from the top, so work that a handler queued at a higher
// level goes ahead of what was already waiting. With work at 8 and 16 and above at 4, level 16
// runs first; if its handler queues more at 16, that runs before level 8.
void DxeCore::DispatchNotifies(EFI_TPL above) {
  for (int level = TPL_HIGH_LEVEL; level > static_cast<int>(above); --level) {
    auto& q = queues_[level];
    while (!q.empty()) {
      Event* e = q.front();
      q.pop_front();
      if (events_.count(e) == 0) continue;  // closed meanwhile
      // Both flags are cleared before the call, so the handler can signal its own event again and
      // get another round. The handler may also close the event, so e is not touched after it
      // returns.
      e->queued = false;
      if ((e->type & EVT_NOTIFY_SIGNAL) != 0) e->signaled = false;
      EFI_TPL saved = tpl_;
      tpl_ = static_cast<EFI_TPL>(level);
      e->notify(e, e->context);
      tpl_ = saved;
      // A notification may have queued higher work.
      if (level < TPL_HIGH_LEVEL) level = TPL_HIGH_LEVEL + 1;
      break;
    }
  }
}

void DxeCore::SignalOne(Event* e) {
  // Repeated signals merge until the flag is cleared: by the dispatch for signal-notify events,
  // and by CheckEvent for the others.
  if (e->signaled) return;
  e->signaled = true;
  if ((e->type & EVT_NOTIFY_SIGNAL) != 0) QueueNotify(e);
}

EFI_STATUS DxeCore::SignalEvent(EFI_EVENT ev) {
  Event* e = GetEvent(ev);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  if (e->hasGroup) {
    // Signal the whole group in creation order.
    std::vector<Event*> members;
    for (auto& [k, other] : events_) {
      if (other->hasGroup && GuidEqual(other->group, e->group)) members.push_back(other.get());
    }
    std::sort(members.begin(), members.end(), [](Event* a, Event* b) { return a->order < b->order; });
    for (Event* m : members) SignalOne(m);
  } else {
    SignalOne(e);
  }
  // Handlers above the caller's level run before this returns. A caller at level 4 sees a level 8
  // handler finish; a caller at 16 leaves it queued until RestoreTpl.
  DispatchNotifies(tpl_);
  return EFI_SUCCESS;
}

// Signals a group without needing a member's handle, for the occasions the core announces itself:
// configuration table changes, the end of boot services and the address change. The members are
// queued before one of them is dispatched, so their notify levels decide the order first and their
// age second.
void DxeCore::SignalGroup(const EFI_GUID& group) {
  std::vector<Event*> members;
  for (auto& [k, e] : events_) {
    if (e->hasGroup && GuidEqual(e->group, group)) members.push_back(e.get());
  }
  std::sort(members.begin(), members.end(), [](Event* a, Event* b) { return a->order < b->order; });
  for (Event* m : members) SignalOne(m);
  DispatchNotifies(tpl_);
}

EFI_STATUS DxeCore::CloseEvent(EFI_EVENT ev) {
  Event* e = GetEvent(ev);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  // The queues hold raw pointers, so they and the protocol registrations are cleaned before the
  // erase destroys the event.
  for (auto& q : queues_) std::erase(q, e);
  CancelEventRegistrations(e);
  events_.erase(ev);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::CheckEvent(EFI_EVENT ev) {
  Event* e = GetEvent(ev);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  if ((e->type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  CheckTimers();
  // The notify function of a wait-type event decides whether it is ready: it signals the event or
  // does nothing. It runs within this call only if its level is above the current one, as with the
  // console's key event checked below TPL_NOTIFY.
  if (!e->signaled && (e->type & EVT_NOTIFY_WAIT) != 0) {
    QueueNotify(e);
    DispatchNotifies(tpl_);
  }
  if (e->signaled) {
    e->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS DxeCore::WaitForEvent(UINTN n, EFI_EVENT* events, UINTN* index) {
  if (n == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  // Waiting is possible at application level alone; higher up, the handlers that would signal the
  // event could be held back.
  if (tpl_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  // Every wait is bounded: with nothing that could ever signal an event the
  // wait is a hang and stops the run.
  for (int round = 0; round < 1000000; ++round) {
    for (UINTN i = 0; i < n; ++i) {
      // A result other than not ready ends the wait, including an invalid handle, and index tells
      // which entry it came from. Earlier entries win when several are ready.
      EFI_STATUS s = CheckEvent(events[i]);
      if (s != EFI_NOT_READY) {
        *index = i;
        return s;
      }
    }
    // Finds the nearest armed timer so that time can move straight to it. With a deadline of
    // 5,000,000 ns and the clock at 2,000,000, the stall is 3,000,000 ns. A deadline already past
    // gives a stall of 1 ns, so a round still asks for some time to pass.
    uint64_t next = UINT64_MAX;
    for (auto& [k, e] : events_) {
      if (e->timerArmed) next = std::min(next, e->timerAt);
    }
    const uint64_t now = platform_.clock->now();
    if (next == UINT64_MAX) {
      next = platform_.clock->next_event_time();
      if (next == UINT64_MAX) {
        throw board::BoardStop(board::BoardStop::Reason::kHang,
                               "WaitForEvent: no timer or device event can signal the awaited events");
      }
    }
    platform_.bridge->Stall(next > now ? next - now : 1);
  }
  throw board::BoardStop(board::BoardStop::Reason::kHang, "WaitForEvent: awaited events never signaled");
}

EFI_STATUS DxeCore::SetTimer(EFI_EVENT ev, EFI_TIMER_DELAY type, UINT64 trigger) {
  Event* e = GetEvent(ev);
  if (e == nullptr || (e->type & EVT_TIMER) == 0) return EFI_INVALID_PARAMETER;
  // trigger counts units of 100 ns: 10,000 becomes 1,000,000 ns, or 1 ms.
  const uint64_t ns = trigger * 100;
  switch (type) {
    case TimerCancel:
      e->timerArmed = false;
      return EFI_SUCCESS;
    case TimerRelative:
      e->timerArmed = true;
      e->timerPeriod = 0;
      e->timerAt = platform_.clock->now() + ns;
      return EFI_SUCCESS;
    case TimerPeriodic:
      e->timerArmed = true;
      e->timerPeriod = ns == 0 ? 1000000 : ns;  // 0 means every timer tick (1 ms here)
      e->timerAt = platform_.clock->now() + e->timerPeriod;
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS DxeCore::SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN size, const CHAR16* data) {
  // Codes 0 to 0xFFFF belong to the firmware (the boot manager arms the
  // watchdog around a boot attempt with code 0); any code is taken.
  if (data != nullptr && size < sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  // A timeout of 0 disarms, and a later call replaces the running deadline. The timeout is in
  // seconds and the clock in nanoseconds, so 300 adds 300,000,000,000 to the present time.
  watchdog_.armed = timeout != 0;
  watchdog_.code = code;
  watchdog_.at = platform_.clock->now() + static_cast<uint64_t>(timeout) * 1000000000ull;
  if (timeout != 0) watchdog_.armings++;
  return EFI_SUCCESS;
}

void DxeCore::CheckWatchdog() {
  // The deadline is noticed when CheckTimers calls this, which happens on RestoreTpl, CheckEvent
  // and Tick, rather than at the exact moment it passes.
  if (!watchdog_.armed || platform_.clock->now() < watchdog_.at) return;
  // An expired watchdog resets the platform.
  watchdog_.armed = false;
  watchdog_.expired = true;
  if (platform_.reset) platform_.reset(EfiResetCold, EFI_TIMEOUT);
  throw board::BoardStop(board::BoardStop::Reason::kFault, "the watchdog expired and the reset returned");
}

// ---- Capsules ---------------------------------------------------------------

// Capsules and their block lists live in RAM outside SMRAM.
bool DxeCore::CapsuleMemory(uint64_t address, uint64_t length) const {
  return platform_.memory->IsRam(address, length) && !platform_.memory->OverlapsSmram(address, length);
}

// Checks the capsule array for UpdateCapsule and QueryCapsuleCapabilities and appends one parsed
// header per capsule, in array order. The steps build on each other: the pointer must translate to
// a physical address, the header must lie in permitted RAM before it is read, and the size it
// states must keep the image there too. A refusal is noted in capsuleProblems_, and headers may
// then hold the capsules that passed earlier.
EFI_STATUS DxeCore::CheckCapsules(EFI_CAPSULE_HEADER** array, UINTN count, std::vector<capsule::Header>* headers) {
  auto refuse = [this](const std::string& why, EFI_STATUS status) {
    capsuleProblems_.push_back(why);
    return status;
  };
  if (array == nullptr || count == 0) return refuse("UpdateCapsule: no capsules", EFI_INVALID_PARAMETER);
  if (count > kMaxCapsules) return refuse("UpdateCapsule: more than " + std::to_string(kMaxCapsules) + " capsules", EFI_INVALID_PARAMETER);
  uint64_t total = 0;
  for (UINTN i = 0; i < count; ++i) {
    const std::string which = "capsule " + std::to_string(i) + ": ";
    uint64_t at = 0;
    try {
      at = platform_.memory->PointerToPhysical(array[i]);
    } catch (const board::BoardStop&) {
      return refuse(which + "header not in memory", EFI_INVALID_PARAMETER);
    }
    if (!CapsuleMemory(at, sizeof(EFI_CAPSULE_HEADER))) return refuse(which + "header not in RAM", EFI_INVALID_PARAMETER);
    capsule::Header h;
    // The span covers the header alone, so the last argument is false; the image's extent is
    // tested just below against RAM instead.
    const std::string bad = capsule::CheckHeader({reinterpret_cast<const uint8_t*>(array[i]), sizeof(EFI_CAPSULE_HEADER)}, &h, false);
    if (!bad.empty()) return refuse(which + bad, EFI_INVALID_PARAMETER);
    if (!CapsuleMemory(at, h.imageSize)) return refuse(which + "image runs past RAM or into SMRAM", EFI_INVALID_PARAMETER);
    total += h.imageSize;
    if (total > kMaxCapsuleBytes) return refuse("capsules larger than " + std::to_string(kMaxCapsuleBytes) + " bytes", EFI_OUT_OF_RESOURCES);
    headers->push_back(h);
  }
  return EFI_SUCCESS;
}

// Takes one of two routes. If one capsule in the call is marked persistent, the block list for the
// whole call is verified and its address stored for the next boot. Otherwise the capsules go to
// the firmware management protocol at once, which needs boot services.
EFI_STATUS DxeCore::UpdateCapsule(EFI_CAPSULE_HEADER** array, UINTN count, EFI_PHYSICAL_ADDRESS sg) {
  std::vector<capsule::Header> headers;
  if (EFI_STATUS s = CheckCapsules(array, count, &headers); EFI_ERROR(s)) return s;
  const bool persist = std::any_of(headers.begin(), headers.end(),
                                   [](const auto& h) { return (h.flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) != 0; });
  const bool reset = std::any_of(headers.begin(), headers.end(),
                                 [](const auto& h) { return (h.flags & CAPSULE_FLAGS_INITIATE_RESET) != 0; });
  if (persist) {
    if (sg == 0) {
      capsuleProblems_.push_back("UpdateCapsule: persistent capsules without a block list");
      return EFI_INVALID_PARAMETER;
    }
    // The list must gather into exactly the capsules handed over.
    capsule::Limits limits;
    limits.maxTotal = kMaxCapsuleBytes;
    const auto gathered = capsule::Coalesce(
        [this](uint64_t address, void* out, size_t length) {
          if (!CapsuleMemory(address, length)) return false;
          std::memcpy(out, platform_.memory->PhysicalToPointer(address, length), length);
          return true;
        },
        sg, limits);
    if (!gathered.error.empty()) {
      capsuleProblems_.push_back("UpdateCapsule: block list: " + gathered.error);
      return EFI_INVALID_PARAMETER;
    }
    // The list must yield the same number of capsules, with headers equal byte for byte and in the
    // same order; the comparison covers the headers, not the image data behind them.
    bool same = gathered.capsules.size() == headers.size();
    for (size_t i = 0; same && i < headers.size(); ++i) {
      same = std::memcmp(gathered.capsules[i].data(), array[i], sizeof(EFI_CAPSULE_HEADER)) == 0;
    }
    if (!same) {
      capsuleProblems_.push_back("UpdateCapsule: the block list does not hold the capsules handed over");
      return EFI_INVALID_PARAMETER;
    }
    // What is stored is the 8-byte physical address of the list, not the capsules. Those stay in
    // RAM, so they are there for the next boot only if the reset keeps memory, which is what the
    // warm reset below is for.
    UINT64 list = sg;
    EFI_STATUS s = platform_.variables->SetVariable(
        reinterpret_cast<const CHAR16*>(capsule::kBlockListVariable), &capsule::kBlockListVariableGuid,
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof list, &list);
    if (EFI_ERROR(s)) {
      capsuleProblems_.push_back("UpdateCapsule: the block list could not be kept");
      return EFI_DEVICE_ERROR;
    }
    capsulesPending_ = true;
    if (reset && platform_.reset) platform_.reset(EfiResetWarm, EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  // Capsules processed at once: only while boot services run.
  if (exited_) {
    capsuleProblems_.push_back("UpdateCapsule: a capsule that does not persist cannot be processed at runtime");
    return EFI_OUT_OF_RESOURCES;
  }
  // Delivery goes capsule by capsule and stops at the first failure; capsules before it have been
  // handed over and are not taken back.
  for (UINTN i = 0; i < count; ++i) {
    std::string why;
    const auto* bytes = reinterpret_cast<const uint8_t*>(array[i]);
    EFI_STATUS s = capsule::DeliverToFirmwareManagement(bs_, {bytes, headers[i].imageSize}, &why);
    if (EFI_ERROR(s)) {
      capsuleProblems_.push_back("UpdateCapsule: capsule " + std::to_string(i) + ": " + why);
      return s;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::QueryCapsuleCapabilities(EFI_CAPSULE_HEADER** array, UINTN count, UINT64* max, EFI_RESET_TYPE* type) {
  if (max == nullptr || type == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<capsule::Header> headers;
  if (EFI_STATUS s = CheckCapsules(array, count, &headers); EFI_ERROR(s)) return s;
  const bool persist = std::any_of(headers.begin(), headers.end(),
                                   [](const auto& h) { return (h.flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) != 0; });
  // The same rule UpdateCapsule applies: a capsule that does not persist can be processed only
  // while boot services run, so it is refused here with the same status.
  if (!persist && exited_) return EFI_OUT_OF_RESOURCES;
  *max = kMaxCapsuleBytes;
  *type = EfiResetWarm;
  return EFI_SUCCESS;
}

// Signals the events whose timers have run out, after giving the watchdog its turn. It queues
// notifications but does not run them; RestoreTpl and Tick dispatch them right afterwards.
void DxeCore::CheckTimers() {
  CheckWatchdog();
  const uint64_t now = platform_.clock->now();
  std::vector<Event*> due;
  for (auto& [k, e] : events_) {
    if (e->timerArmed && e->timerAt <= now) due.push_back(e.get());
  }
  std::sort(due.begin(), due.end(), [](Event* a, Event* b) { return a->timerAt != b->timerAt ? a->timerAt < b->timerAt : a->order < b->order; });
  for (Event* e : due) {
    if (e->timerPeriod != 0) {
      // A period that passed several times yields one signal, and the next deadline stays on the
      // original grid. With a deadline of 1 ms, a period of 1 ms and the clock at 3.5 ms, missed
      // is 2 and the deadline moves by 3 ms to 4 ms.
      const uint64_t missed = (now - e->timerAt) / e->timerPeriod;
      e->timerAt += (missed + 1) * e->timerPeriod;
    } else {
      e->timerArmed = false;
    }
    SignalOne(e);
  }
}

void DxeCore::Tick() {
  CheckTimers();
  DispatchNotifies(tpl_);
}

void DxeCore::Stall(UINTN microseconds) {
  // The bridge counts nanoseconds, so 50 microseconds become 50,000. The tick afterwards lets
  // timers that ran out during the stall signal their events and run handlers above the current
  // level.
  platform_.bridge->Stall(static_cast<uint64_t>(microseconds) * 1000);
  Tick();
}

// ---- Protocols -------------------------------------------------------------------

EFI_STATUS DxeCore::InstallProtocol(EFI_HANDLE* handle, const EFI_GUID* guid, void* iface) {
  return handles_.Install(handle, guid, iface);
}

EFI_STATUS DxeCore::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void* iface) {
  EFI_STATUS s = handles_.Uninstall(handle, guid, iface);
  if (s != EFI_ACCESS_DENIED) return s;
  // Drivers that hold the protocol are asked to stop first.
  std::vector<HandleDatabase::OpenRecord> opens;
  if (EFI_ERROR(handles_.OpenInformation(handle, guid, &opens))) return s;
  for (const auto& o : opens) {
    if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) DisconnectController(handle, o.agent, nullptr);
  }
  s = handles_.Uninstall(handle, guid, iface);
  // The protocol is still in use after its drivers were asked to stop, so it stays installed and
  // the drivers that did stop get a chance to connect again.
  if (s == EFI_ACCESS_DENIED) ConnectController(handle, nullptr, nullptr, true, 0);
  return s;
}

namespace {
EFI_GUID gDriverBindingGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;
}

// Offers a controller to the driver bindings and starts those that support it. The list of
// bindings is complete before the first Supported call, so a binding installed by a starting
// driver is not tried in this pass. The return value speaks for this controller alone: success
// means at least one driver started, and results from children are dropped.
EFI_STATUS DxeCore::ConnectController(EFI_HANDLE controller, EFI_HANDLE* drivers, EFI_DEVICE_PATH_PROTOCOL* rest,
                                      bool recursive, int depth) {
  if (!handles_.IsHandle(controller)) return EFI_INVALID_PARAMETER;
  if (depth > 32) return EFI_SUCCESS;  // a driver that makes itself a child does not recurse forever
  // Bindings: the caller's drivers first, then every other by version, newest first.
  std::vector<EFI_DRIVER_BINDING_PROTOCOL*> ordered;
  if (drivers != nullptr) {
    for (size_t i = 0; drivers[i] != nullptr && i < 256; ++i) {
      void* b = nullptr;
      if (!EFI_ERROR(handles_.HandleProtocol(drivers[i], &gDriverBindingGuid, &b))) {
        ordered.push_back(static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(b));
      }
    }
  }
  std::vector<EFI_HANDLE> all;
  handles_.Locate(ByProtocol, &gDriverBindingGuid, nullptr, &all);
  std::vector<EFI_DRIVER_BINDING_PROTOCOL*> rest2;
  for (EFI_HANDLE h : all) {
    void* b = nullptr;
    handles_.HandleProtocol(h, &gDriverBindingGuid, &b);
    auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(b);
    if (std::find(ordered.begin(), ordered.end(), binding) == ordered.end()) rest2.push_back(binding);
  }
  std::stable_sort(rest2.begin(), rest2.end(), [](auto* a, auto* b) { return a->Version > b->Version; });
  ordered.insert(ordered.end(), rest2.begin(), rest2.end());
  bool started = false;
  std::set<EFI_DRIVER_BINDING_PROTOCOL*> tried;
  for (auto* binding : ordered) {
    if (!tried.insert(binding).second) continue;
    if (binding->Supported(binding, controller, rest) != EFI_SUCCESS) continue;
    if (binding->Start(binding, controller, rest) == EFI_SUCCESS) started = true;
  }
  if (recursive) {
    // Children: handles the controller's drivers opened by child controller.
    std::set<EFI_HANDLE> children;
    // Children are gathered into a set first: connecting them can change the open lists being
    // walked here, and one child may be opened through several protocols.
    if (auto* h = handles_.Get(controller)) {
      for (const auto& p : h->protocols) {
        for (const auto& o : p.opens) {
          if ((o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) children.insert(o.controller);
        }
      }
    }
    for (EFI_HANDLE c : children) ConnectController(c, nullptr, nullptr, true, depth + 1);
  }
  return started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Asks drivers to let go of a controller through their binding's Stop. A null driver means those
// managing it; a null child means the children and the controller itself. A failing Stop turns the
// result into a device error, but the remaining drivers are still asked. With no driver attached
// the result is success.
EFI_STATUS DxeCore::DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  if (!handles_.IsHandle(controller) || (driver != nullptr && !handles_.IsHandle(driver)) ||
      (child != nullptr && !handles_.IsHandle(child))) {
    return EFI_INVALID_PARAMETER;
  }
  // Drivers managing the controller: agents with a by-driver open on it.
  std::vector<EFI_HANDLE> agents;
  std::map<EFI_HANDLE, std::set<EFI_HANDLE>> childrenOf;
  // Agents and their children are collected before a Stop is called, because stopping closes the
  // very opens this loop reads.
  if (auto* h = handles_.Get(controller)) {
    for (const auto& p : h->protocols) {
      for (const auto& o : p.opens) {
        if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
            std::find(agents.begin(), agents.end(), o.agent) == agents.end()) {
          agents.push_back(o.agent);
        }
        if ((o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) childrenOf[o.agent].insert(o.controller);
      }
    }
  }
  EFI_STATUS result = EFI_SUCCESS;
  for (EFI_HANDLE agent : agents) {
    if (driver != nullptr && agent != driver) continue;
    void* b = nullptr;
    if (EFI_ERROR(handles_.HandleProtocol(agent, &gDriverBindingGuid, &b))) continue;
    auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(b);
    std::vector<EFI_HANDLE> kids(childrenOf[agent].begin(), childrenOf[agent].end());
    if (child != nullptr) {
      if (std::find(kids.begin(), kids.end(), child) == kids.end()) continue;
      kids = {child};
    }
    // Children go first, then the controller: a driver with two children gets Stop with count 2
    // and then Stop with count 0. When one child was named, the second call is left out and the
    // driver is not asked to leave the controller.
    if (!kids.empty() && EFI_ERROR(binding->Stop(binding, controller, kids.size(), kids.data()))) result = EFI_DEVICE_ERROR;
    if (child == nullptr && EFI_ERROR(binding->Stop(binding, controller, 0, nullptr))) result = EFI_DEVICE_ERROR;
  }
  return result;
}

EFI_STATUS DxeCore::RegisterProtocolNotify(const EFI_GUID* guid, EFI_EVENT event, void** registration) {
  if (guid == nullptr || registration == nullptr || GetEvent(event) == nullptr) return EFI_INVALID_PARAMETER;
  // The callback keeps the event handle and looks it up whenever it is called, so it does not
  // signal an event that has been closed.
  auto* reg = handles_.RegisterNotify(*guid, [this, event](EFI_HANDLE, void*) {
    if (GetEvent(event) != nullptr) SignalEvent(event);
  });
  registrationEvents_[reg] = event;
  *registration = reg;
  return EFI_SUCCESS;
}

void DxeCore::CancelEventRegistrations(Event* e) {
  std::set<const void*> gone;
  for (auto& [reg, ev] : registrationEvents_) {
    if (ev == e) gone.insert(reg);
  }
  handles_.CancelRegistrations([&](const HandleDatabase::Registration& r) { return gone.count(&r) != 0; });
}

// ---- Memory map and the runtime transition -------------------------------------

EFI_STATUS DxeCore::GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* descSize, UINT32* version) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  auto ranges = platform_.pages->MemoryMapSnapshot();
  const UINTN need = ranges.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
  if (descSize != nullptr) *descSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  if (version != nullptr) *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*size < need) {
    // Room for the allocation the caller makes next.
    *size = need + 2 * sizeof(EFI_MEMORY_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < ranges.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = ranges[i].type;
    d.PhysicalStart = ranges[i].base;
    d.VirtualStart = 0;
    d.NumberOfPages = ranges[i].pages;
    d.Attribute = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
    // The runtime attribute marks the ranges that the operating system must map for
    // SetVirtualAddressMap, which looks for the same two types.
    if (d.Type == EfiRuntimeServicesCode || d.Type == EfiRuntimeServicesData) d.Attribute |= EFI_MEMORY_RUNTIME;
    map[i] = d;
  }
  *size = need;
  // The key is handed out with a complete map and not with a size answer, because it stands for
  // this very map in ExitBootServices.
  if (key != nullptr) *key = mapKey_;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ExitBootServices(EFI_HANDLE image, UINTN key) {
  if (!IsImage(image)) return EFI_INVALID_PARAMETER;
  // mapKey_ moves on when the core allocates or frees memory, so a different key means the
  // caller's map is out of date and must be fetched again before a new try.
  if (key != mapKey_) return EFI_INVALID_PARAMETER;
  // Runs while exited_ is still false, so the handlers can use boot services for a last time.
  SignalGroup(kExitBootServicesGroup);
  // A notification may have allocated memory: the caller must fetch the map
  // again (the published rule); the group does not run twice.
  if (key != mapKey_) {
    Fault("memory map changed inside an exit-boot-services notification");
  }
  exited_ = true;
  watchdog_.armed = false;  // the operating system owns the watchdog from here
  tpl_ = TPL_APPLICATION;
  platform_.variables->SetAtRuntime(true);
  // The system table itself stays for the operating system, so its pointers to boot services and
  // the console are cleared, and the checksum is renewed to match.
  st_->BootServices = nullptr;
  st_->ConIn = nullptr;
  st_->ConsoleInHandle = nullptr;
  st_->ConOut = nullptr;
  st_->ConsoleOutHandle = nullptr;
  st_->StdErr = nullptr;
  st_->StandardErrorHandle = nullptr;
  UpdateCrc(&st_->Hdr, sizeof(EFI_SYSTEM_TABLE));
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ExitBootServicesNow() {
  // Any loaded image will do, as ExitBootServices only asks whether the handle is an image. If one
  // has to be loaded, that comes before the map is read, because loading allocates memory and
  // would make the key stale.
  EFI_HANDLE any = images_.empty() ? nullptr : images_.begin()->first;
  if (any == nullptr) {
    // The OS loader stand-in has no image of its own: give it one.
    LoadOptions o;
    o.kind = ImageKind::Application;
    platform_.loader->Register("OsLoader", [](void*, void*) -> EFI_STATUS { return EFI_SUCCESS; });
    EFI_STATUS ls = LoadModule("OsLoader", o, &any);
    if (EFI_ERROR(ls)) return ls;
  }
  UINTN size = 0, key = 0, descSize = 0;
  UINT32 version = 0;
  GetMemoryMap(&size, nullptr, &key, &descSize, &version);
  std::vector<EFI_MEMORY_DESCRIPTOR> map(size / sizeof(EFI_MEMORY_DESCRIPTOR) + 1);
  size = map.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
  EFI_STATUS s = GetMemoryMap(&size, map.data(), &key, &descSize, &version);
  if (EFI_ERROR(s)) return s;
  return ExitBootServices(any, key);
}

EFI_STATUS DxeCore::SetVirtualAddressMap(UINTN size, UINTN descSize, UINT32 version, EFI_MEMORY_DESCRIPTOR* map) {
  // Possible once, between the end of boot services and the switch to virtual mode.
  if (!exited_ || virtualMode_) return EFI_UNSUPPORTED;
  if (map == nullptr || descSize < sizeof(EFI_MEMORY_DESCRIPTOR) || version != EFI_MEMORY_DESCRIPTOR_VERSION ||
      size % descSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> entries;
  for (UINTN off = 0; off < size; off += descSize) {
    EFI_MEMORY_DESCRIPTOR d;
    // Steps by the caller's descSize, which may exceed this structure. With 48-byte entries and a
    // 40-byte structure, the second entry is read at offset 48 and the last 8 bytes of an entry
    // are ignored.
    std::memcpy(&d, reinterpret_cast<uint8_t*>(map) + off, sizeof d);
    if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) entries.push_back(d);
  }
  // Every runtime range must be in the new map.
  for (const auto& r : platform_.pages->MemoryMapSnapshot()) {
    if (r.type != EfiRuntimeServicesCode && r.type != EfiRuntimeServicesData) continue;
    // A range counts as covered when one entry holds it completely; two neighbouring entries that
    // hold a part each do not add up.
    bool covered = false;
    for (const auto& d : entries) {
      if (d.PhysicalStart <= r.base && r.base + r.pages * EFI_PAGE_SIZE <= d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE) {
        covered = true;
      }
    }
    if (!covered) return EFI_NO_MAPPING;
  }
  // virtualMap_ has to be in place first, because ConvertPointer reads it from inside the
  // notifications, and inVirtualChange_ confines ConvertPointer to that time. ExitBootServices
  // left the level at TPL_APPLICATION and CreateEvent demands higher notify levels, so the
  // handlers run within SignalGroup and not after the window has closed.
  virtualMap_ = entries;
  inVirtualChange_ = true;
  SignalGroup(kVirtualAddressChangeGroup);
  inVirtualChange_ = false;
  virtualMode_ = true;
  return EFI_SUCCESS;
}

// Builds a map that moves the runtime ranges by one fixed distance and applies it. A range at
// 0x100000 with offset 0x40000000 gets virtual start 0x40100000. imageOffset_ is set before the
// switch, as ConvertPointer uses it for pointers into module code and data.
EFI_STATUS DxeCore::SetVirtualAddressMapWithOffset(UINT64 offset) {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  for (const auto& r : platform_.pages->MemoryMapSnapshot()) {
    if (r.type != EfiRuntimeServicesCode && r.type != EfiRuntimeServicesData) continue;
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = r.type;
    d.PhysicalStart = r.base;
    d.VirtualStart = r.base + offset;
    d.NumberOfPages = r.pages;
    d.Attribute = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
    map.push_back(d);
  }
  imageOffset_ = offset;
  return SetVirtualAddressMap(map.size() * sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR),
                              EFI_MEMORY_DESCRIPTOR_VERSION, map.empty() ? nullptr : map.data());
}

EFI_STATUS DxeCore::ConvertPointer(UINTN disposition, void** address) {
  if (!inVirtualChange_) return EFI_UNSUPPORTED;
  if (address == nullptr) return EFI_INVALID_PARAMETER;
  if (*address == nullptr) return (disposition & EFI_OPTIONAL_PTR) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  auto* p = static_cast<uint8_t*>(*address);
  auto& mm = *platform_.memory;
  if (p >= mm.ram() && p < mm.ram() + mm.ram_size()) {
    // Goes from host pointer to physical address, then to virtual through the entry that holds it.
    // With an entry at 0x100000 mapped to 0x900000, physical 0x101010 becomes 0x901010. RAM
    // outside the mapped runtime ranges has no new address and gives not found.
    const uint64_t phys = static_cast<uint64_t>(p - mm.ram());
    for (const auto& d : virtualMap_) {
      if (phys >= d.PhysicalStart && phys < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE) {
        *address = reinterpret_cast<void*>(static_cast<uintptr_t>(d.VirtualStart + (phys - d.PhysicalStart)));
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  // Code and data of a loaded runtime image live in its host mapping: they
  // move by the same offset as runtime memory.
  for (auto& [h, image] : images_) {
    // Runtime drivers are the images meant to stay in use after boot services end, so pointers
    // into other modules are not converted.
    if (image->kind != ImageKind::RuntimeDriver || !image->module) continue;
    if (image->module->Contains(p)) {
      *address = p + imageOffset_;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// ---- Images --------------------------------------------------------------------

bool DxeCore::IsImage(EFI_HANDLE h) const { return images_.count(h) != 0; }

DxeCore::Image* DxeCore::FindImage(EFI_HANDLE h) const {
  auto it = images_.find(h);
  return it == images_.end() ? nullptr : it->second.get();
}

std::string DxeCore::ImageName(EFI_HANDLE h) const {
  Image* image = FindImage(h);
  return image ? image->name : std::string();
}

void DxeCore::RegisterImageBytes(const std::string& name, std::vector<uint8_t> bytes, ImageKind kind) {
  known_.push_back({name, kind, std::move(bytes), {}});
}

// Registered by file path, for device paths whose file cannot be read from a volume. Its bytes are
// empty, so LoadImageService does not match it by content.
void DxeCore::RegisterImagePath(const std::string& name, const std::u16string& path, ImageKind kind) {
  known_.push_back({name, kind, {}, path});
}

// Runtime drivers get runtime memory types, so their ranges carry the runtime attribute in
// GetMemoryMap and are required by SetVirtualAddressMap. DataType makes the same distinction for
// data.
static EFI_MEMORY_TYPE CodeType(ImageKind kind) {
  switch (kind) {
    case ImageKind::Application: return EfiLoaderCode;
    case ImageKind::RuntimeDriver: return EfiRuntimeServicesCode;
    default: return EfiBootServicesCode;
  }
}
static EFI_MEMORY_TYPE DataType(ImageKind kind) {
  switch (kind) {
    case ImageKind::Application: return EfiLoaderData;
    case ImageKind::RuntimeDriver: return EfiRuntimeServicesData;
    default: return EfiBootServicesData;
  }
}

// Creates an image from a module the loader knows by name. The code that runs comes from the
// loaded module; the pages allocated here hold the image's file bytes for those who look at
// ImageBase. The new handle carries the loaded image protocol and, with a usable file path, the
// loaded image device path. Nothing is started: that is left to StartImage.
EFI_STATUS DxeCore::LoadModule(const std::string& name, const LoadOptions& options, EFI_HANDLE* imageHandle) {
  if (imageHandle == nullptr) return EFI_INVALID_PARAMETER;
  std::string error;
  auto module = platform_.loader->Load(name, platform_.variant, &error);
  if (!module) {
    Fault("LoadImage " + error);
    return EFI_NOT_FOUND;
  }
  auto image = std::make_unique<Image>();
  image->name = name;
  image->kind = options.kind;
  image->module = std::move(module);
  // The image's bytes as firmware sees them (the flash engine reads its own
  // package blocks from there).
  const size_t size = options.bytes.empty() ? EFI_PAGE_SIZE : options.bytes.size();
  // Rounds up to whole pages: 5000 bytes take 2 pages, and an image without bytes gets 1.
  image->pages = EFI_SIZE_TO_PAGES(size);
  uint64_t base = 0;
  EFI_STATUS s = platform_.pages->AllocatePages(AllocateAnyPages, CodeType(options.kind), image->pages, &base);
  if (EFI_ERROR(s)) return EFI_OUT_OF_RESOURCES;
  ++mapKey_;
  image->base = base;
  auto* bytes = static_cast<uint8_t*>(platform_.memory->PhysicalToPointer(base, image->pages * EFI_PAGE_SIZE));
  std::memset(bytes, 0, image->pages * EFI_PAGE_SIZE);
  if (!options.bytes.empty()) std::memcpy(bytes, options.bytes.data(), options.bytes.size());

  auto* li = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(AllocateCorePool(DataType(options.kind), sizeof(EFI_LOADED_IMAGE_PROTOCOL)));
  li->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li->ParentHandle = options.parent;
  li->SystemTable = st_;
  li->DeviceHandle = options.device;
  li->FilePath = nullptr;
  li->ImageBase = bytes;
  li->ImageSize = options.bytes.empty() ? 0 : options.bytes.size();
  li->ImageCodeType = CodeType(options.kind);
  li->ImageDataType = DataType(options.kind);
  li->Unload = nullptr;
  image->loadedImage = li;
  EFI_HANDLE h = nullptr;
  s = handles_.Install(&h, &kLoadedImageProtocol, li);
  if (EFI_ERROR(s)) return s;
  if (options.filePath != nullptr && DevicePathSize(options.filePath) != 0) {
    // The caller's path may go away: the image keeps its own copy.
    const size_t pathSize = DevicePathSize(options.filePath);
    image->devicePath = AllocateCorePool(DataType(options.kind), pathSize);
    std::memcpy(image->devicePath, options.filePath, pathSize);
    li->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(image->devicePath);
    static EFI_GUID liDevicePath = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
    handles_.Install(&h, &liDevicePath, image->devicePath);
  }
  image->handle = h;
  *imageHandle = h;
  images_[h] = std::move(image);
  return EFI_SUCCESS;
}

// Serves LoadImage in three stages: obtain the file's bytes, let the security protocol judge them
// if one is installed, then find the registered deliverable and load it by name. The bytes
// identify the module and fill the image's pages, while the code comes from the loader. A file
// that passes the judgement but matches nothing gives a load error.
EFI_STATUS DxeCore::LoadImageService(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* path,
                                     void* buffer, UINTN size, EFI_HANDLE* out) {
  if (out == nullptr || !IsImage(parent)) return EFI_INVALID_PARAMETER;
  if (buffer == nullptr && path == nullptr) return EFI_NOT_FOUND;
  const KnownImage* match = nullptr;
  auto knownBytes = [&](const std::vector<uint8_t>& bytes) {
    const KnownImage* found = nullptr;
    for (const auto& k : known_) {
      if (!k.bytes.empty() && k.bytes == bytes) found = &k;
    }
    return found;
  };
  // First the file's bytes: from the buffer, the file system the path
  // names, or the deliverable registered under the path's file name.
  std::vector<uint8_t> bytes;
  bool byName = false;
  if (buffer != nullptr) {
    if (size == 0) return EFI_LOAD_ERROR;
    const auto* b = static_cast<const uint8_t*>(buffer);
    bytes.assign(b, b + size);
  } else {
    // The last file-path node names the file.
    std::u16string file;
    const auto* node = path;
    if (DevicePathSize(path) == 0) return EFI_INVALID_PARAMETER;
    while (!IsEndNode(node)) {
      const size_t len = static_cast<size_t>(node->Length[0]) | (static_cast<size_t>(node->Length[1]) << 8);
      // The 4-byte node header is not text. A node of 24 bytes leaves 20, so at most 10 characters
      // are taken. A later file node replaces an earlier one.
      if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP && len > 4) {
        file.assign(reinterpret_cast<const CHAR16*>(reinterpret_cast<const uint8_t*>(node) + 4),
                    Str16Len(reinterpret_cast<const CHAR16*>(reinterpret_cast<const uint8_t*>(node) + 4), (len - 4) / 2));
      }
      node = NextNode(node);
    }
    // A file on a simple file system.
    EFI_DEVICE_PATH_PROTOCOL* rest = path;
    EFI_HANDLE volume = nullptr;
    static EFI_GUID fsGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    bool read = false;
    // rest is advanced past the volume's part of the path, which leaves path itself unchanged for
    // the security check and for LoadModule.
    if (!file.empty() && !EFI_ERROR(handles_.LocateDevicePath(&fsGuid, &rest, &volume, kDevicePathProtocol))) {
      void* iface = nullptr;
      handles_.HandleProtocol(volume, &fsGuid, &iface);
      auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(iface);
      EFI_FILE_PROTOCOL* root = nullptr;
      EFI_FILE_PROTOCOL* f = nullptr;
      if (!EFI_ERROR(fs->OpenVolume(fs, &root))) {
        // Once the volume opens, a file that cannot be opened on it is final; the registered paths
        // are tried only when no volume was opened.
        if (EFI_ERROR(root->Open(root, &f, const_cast<CHAR16*>(file.c_str()), EFI_FILE_MODE_READ, 0))) {
          root->Close(root);
          return EFI_NOT_FOUND;
        }
        uint8_t chunk[4096];
        for (int guard = 0; guard < 65536; ++guard) {  // 256 MiB at most
          UINTN n = sizeof chunk;
          if (EFI_ERROR(f->Read(f, &n, chunk)) || n == 0) break;
          bytes.insert(bytes.end(), chunk, chunk + n);
        }
        f->Close(f);
        root->Close(root);
        read = true;
      }
    }
    if (!read) {
      for (const auto& k : known_) {
        if (!k.path.empty() && k.path == file) match = &k;
      }
      if (match == nullptr) return EFI_NOT_FOUND;
      bytes = match->bytes;
      byName = true;
    }
  }
  // Then the image-security layer, when one is installed, judges the file
  // before anything of it is loaded; a refused file leaves no image behind.
  static EFI_GUID security2Guid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
  void* security = nullptr;
  if (!EFI_ERROR(handles_.LocateProtocol(&security2Guid, nullptr, &security)) && security != nullptr) {
    auto* s2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(security);
    const EFI_STATUS verdict = s2->FileAuthentication(s2, path, bytes.empty() ? nullptr : bytes.data(), bytes.size(),
                                                      bootPolicy);
    if (EFI_ERROR(verdict)) return verdict == EFI_ACCESS_DENIED ? EFI_ACCESS_DENIED : EFI_SECURITY_VIOLATION;
  }
  // Bytes of no known deliverable are not run.
  if (!byName) {
    match = knownBytes(bytes);
    if (match == nullptr) return EFI_LOAD_ERROR;
  }
  LoadOptions o;
  o.kind = match->kind;
  o.bytes = std::move(bytes);
  o.parent = parent;
  o.filePath = path;
  return LoadModule(match->name, o, out);
}

// Calls the module's entry point and returns its status. An image ends either by returning or
// through ExitImage, which throws ImageExit; both ways meet after the try block.
EFI_STATUS DxeCore::StartImage(EFI_HANDLE imageHandle, UINTN* exitDataSize, CHAR16** exitData) {
  Image* image = FindImage(imageHandle);
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  if (image->started) return EFI_INVALID_PARAMETER;
  // Set before the call and not reset, so an image runs once and cannot be started again from
  // within itself.
  image->started = true;
  image->running = true;
  if (exitDataSize != nullptr) *exitDataSize = 0;
  if (exitData != nullptr) *exitData = nullptr;
  EFI_STATUS status;
  try {
    status = image->module->Call(imageHandle, st_);
  } catch (const ImageExit& exit) {
    // An image can start another one, and both then have their own StartImage frame. When the
    // inner code exits with the outer image's handle, the exception must pass this frame and reach
    // the outer one.
    if (exit.image != imageHandle) throw;  // belongs to an outer StartImage
    status = exit.status;
  }
  // Looked up afresh, because the pointer from before the call may no longer be valid if images_
  // changed during it.
  image = FindImage(imageHandle);
  if (image == nullptr) return status;
  image->running = false;
  // An application always leaves; a driver leaves when its entry failed.
  if (image->kind == ImageKind::Application || EFI_ERROR(status)) RemoveImage(image);
  return status;
}

EFI_STATUS DxeCore::ExitImage(EFI_HANDLE image, EFI_STATUS status, UINTN size, CHAR16* data) {
  (void)size;
  (void)data;
  Image* img = FindImage(image);
  // Only a running image may leave; anything else is refused and returns.
  if (img == nullptr || !img->running) return EFI_INVALID_PARAMETER;
  // Unwinds the module's frames back to the StartImage call for this handle, so the service does
  // not return to its caller.
  throw ImageExit{image, status};
}

// A running image is refused, and one that was loaded but not started is removed directly. A
// started driver is asked through its own Unload function first, and if that fails the image stays
// loaded, since its protocols and events may still be in use.
EFI_STATUS DxeCore::UnloadImage(EFI_HANDLE imageHandle) {
  Image* image = FindImage(imageHandle);
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  auto* li = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(image->loadedImage);
  if (image->running) return EFI_ACCESS_DENIED;
  if (image->started) {
    // A started driver leaves only through its own unload function.
    if (li->Unload == nullptr) return EFI_UNSUPPORTED;
    EFI_STATUS s = li->Unload(imageHandle);
    if (EFI_ERROR(s)) return s;
  }
  RemoveImage(image);
  return EFI_SUCCESS;
}

// Undoes LoadModule. The protocols are uninstalled before their memory is freed, so the database
// is not left with pointers to released pool. The handle is copied out first, as the erase at the
// end destroys the image along with its handle field.
void DxeCore::RemoveImage(Image* image) {
  EFI_HANDLE imageHandle = image->handle;
  auto* li = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(image->loadedImage);
  if (image->devicePath != nullptr) {
    static EFI_GUID liDevicePath = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
    handles_.Uninstall(imageHandle, &liDevicePath, image->devicePath);
    FreeCorePool(image->devicePath);
  }
  handles_.Uninstall(imageHandle, &kLoadedImageProtocol, li);
  FreeCorePool(li);
  platform_.pages->FreePages(image->base, image->pages);
  ++mapKey_;
  images_.erase(imageHandle);
}

}  // namespace cores
