// Handle and protocol database shared by the DXE core and the SMM core:
// handles in creation order, protocol instances in install order, open
// records with their attributes and the queues of protocol notifications.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cores {

bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b);
std::string GuidText(const EFI_GUID& g);

class HandleDatabase {
 public:
  struct OpenRecord {
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    UINT32 attributes;
    UINT32 count;
  };
  struct Interface {
    EFI_GUID guid;
    void* iface;
    uint64_t order;  // global install order
    std::vector<OpenRecord> opens;
  };
  struct Handle {
    uint64_t signature;
    uint64_t order;
    std::vector<Interface> protocols;
  };
  // A protocol-notify registration: a queue of handles that got the protocol
  // since registering, and what to do on an install (signal an event, call
  // an SMM notify function).
  struct Registration {
    EFI_GUID guid;
    std::deque<EFI_HANDLE> pending;
    std::function<void(EFI_HANDLE, void* iface)> fire;
    bool cancelled = false;
  };

  HandleDatabase();
  ~HandleDatabase();

  bool IsHandle(EFI_HANDLE h) const;
  Handle* Get(EFI_HANDLE h) const;

  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID* guid, void* iface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, const EFI_GUID* guid, void* oldIface, void* newIface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID* guid, void* iface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void** iface) const;

  Registration* RegisterNotify(const EFI_GUID& guid, std::function<void(EFI_HANDLE, void*)> fire);
  bool IsRegistration(const void* key) const;
  void CancelRegistrations(const std::function<bool(const Registration&)>& which);

  // AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2. ByRegisterNotify
  // hands out the next new handle of the registration and takes it off the
  // queue unless `peek` (then Consume takes it once the caller got it).
  EFI_STATUS Locate(int searchType, const EFI_GUID* guid, void* searchKey, std::vector<EFI_HANDLE>* out, bool peek = false);
  void Consume(void* registration);
  EFI_STATUS LocateProtocol(const EFI_GUID* guid, void* registration, void** iface);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, std::vector<const EFI_GUID*>* out) const;
  EFI_STATUS LocateDevicePath(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device,
                              const EFI_GUID& devicePathGuid);

  EFI_STATUS Open(EFI_HANDLE handle, const EFI_GUID* guid, void** iface, EFI_HANDLE agent, EFI_HANDLE controller,
                  UINT32 attributes);
  EFI_STATUS Close(EFI_HANDLE handle, const EFI_GUID* guid, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenInformation(EFI_HANDLE handle, const EFI_GUID* guid, std::vector<OpenRecord>* out) const;

  size_t HandleCount() const { return handles_.size(); }
  const std::list<std::unique_ptr<Handle>>& Handles() const { return handles_; }

 private:
  Interface* Find(Handle* h, const EFI_GUID& guid) const;
  void Notify(EFI_HANDLE handle, const EFI_GUID& guid, void* iface);
  void Remove(Handle* h);

  std::list<std::unique_ptr<Handle>> handles_;
  std::set<const void*> valid_;
  std::list<std::unique_ptr<Registration>> registrations_;
  uint64_t order_ = 0;
};

// Device path helpers over raw nodes (type, subtype, 16-bit length).
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path);  // including the end node
bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL* node);
const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* node);

}  // namespace cores
