/*
 * Keeps UEFI handles, the protocol interfaces installed on them, the records of who opened these,
 * and the registrations waiting for new installs. A handle is the address of an object owned by
 * handles_, and valid_ lists the live ones, so a caller's handle is looked up there before it is
 * followed. Install and Reinstall end in Notify, which queues the handle on matching registrations
 * for Locate to hand out later. Removing the last protocol destroys the handle. Interface pointers
 * are stored and handed back unread, except for device paths.
 */
#include "cores/HandleDatabase.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace cores {

namespace {
constexpr uint64_t kHandleSignature = 0x454C444E41484D49ull;  // "IMHANDLE"
}

bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string GuidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Returns the size in bytes including the end node, or 0 for a malformed path: a 12-byte node and
// a 4-byte end node give 16. The minimum of 4 also keeps the loop moving, since a zero length
// would lead back to the same node.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  size_t size = 0;
  const auto* node = path;
  // A path longer than 64 KiB or a node shorter than its header is malformed.
  while (true) {
    const size_t len = static_cast<size_t>(node->Length[0]) | (static_cast<size_t>(node->Length[1]) << 8);
    if (len < 4 || size + len > 0x10000) return 0;
    size += len;
    if (IsEndNode(node)) return size;
    node = NextNode(node);
  }
}

// Subtype 0xFF ends the entire path; other 0x7F nodes merely separate instances, so DevicePathSize
// counts on past them.
bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL* node) { return node->Type == 0x7F && node->SubType == 0xFF; }

const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* node) {
  const size_t len = static_cast<size_t>(node->Length[0]) | (static_cast<size_t>(node->Length[1]) << 8);
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(node) + len);
}

HandleDatabase::HandleDatabase() = default;
HandleDatabase::~HandleDatabase() = default;

// Compares the address without reading through it, so a stale handle can be tested too.
bool HandleDatabase::IsHandle(EFI_HANDLE h) const { return h != nullptr && valid_.count(h) != 0; }

HandleDatabase::Handle* HandleDatabase::Get(EFI_HANDLE h) const {
  return IsHandle(h) ? static_cast<Handle*>(h) : nullptr;
}

// The result points into h->protocols, so installing on or uninstalling from this handle can
// invalidate it.
HandleDatabase::Interface* HandleDatabase::Find(Handle* h, const EFI_GUID& guid) const {
  for (auto& p : h->protocols) {
    if (GuidEqual(p.guid, guid)) return &p;
  }
  return nullptr;
}

// Queues the handle on every match before any callback runs. Callbacks may call back into the
// database, so the second loop uses its own list of hits; a registration added meanwhile does not
// see this install.
void HandleDatabase::Notify(EFI_HANDLE handle, const EFI_GUID& guid, void* iface) {
  std::vector<Registration*> hit;
  for (auto& r : registrations_) {
    if (!r->cancelled && GuidEqual(r->guid, guid)) {
      r->pending.push_back(handle);
      hit.push_back(r.get());
    }
  }
  for (auto* r : hit) {
    // Checked again because an earlier callback may have cancelled this one.
    if (!r->cancelled && r->fire) r->fire(handle, iface);
  }
}

// A null *handle asks for a new handle, whose address is stored there before callbacks run. An
// existing handle can hold a given GUID only once.
EFI_STATUS HandleDatabase::Install(EFI_HANDLE* handle, const EFI_GUID* guid, void* iface) {
  if (handle == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  Handle* h = nullptr;
  if (*handle != nullptr) {
    h = Get(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    if (Find(h, *guid) != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    auto fresh = std::make_unique<Handle>();
    fresh->signature = kHandleSignature;
    fresh->order = order_++;
    h = fresh.get();
    valid_.insert(h);
    handles_.push_back(std::move(fresh));
    *handle = h;
  }
  // Handles and interfaces draw from one counter, so order ranks installs across all handles,
  // which Locate uses for sorting.
  h->protocols.push_back({*guid, iface, order_++, {}});
  // Comes last because a callback may uninstall the protocol and so destroy h.
  Notify(h, *guid, iface);
  return EFI_SUCCESS;
}

// Swaps the pointer in place, so the interface keeps its order and open records. An open by a
// driver or an exclusive one blocks the swap.
EFI_STATUS HandleDatabase::Reinstall(EFI_HANDLE handle, const EFI_GUID* guid, void* oldIface, void* newIface) {
  Handle* h = Get(handle);
  if (h == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  Interface* p = Find(h, *guid);
  if (p == nullptr || p->iface != oldIface) return EFI_NOT_FOUND;
  for (const auto& o : p->opens) {
    if ((o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0) return EFI_ACCESS_DENIED;
  }
  p->iface = newIface;
  Notify(h, *guid, newIface);
  return EFI_SUCCESS;
}

void HandleDatabase::Remove(Handle* h) {
  valid_.erase(h);
  // A queued address must not outlive its handle, or a later handle allocated at the same address
  // would be taken for it.
  for (auto& r : registrations_) std::erase(r->pending, static_cast<EFI_HANDLE>(h));
  handles_.remove_if([h](const std::unique_ptr<Handle>& p) { return p.get() == h; });
}

// iface must be the pointer now installed. Opens that are neither by driver nor exclusive do not
// block removal, and their records vanish with the interface.
EFI_STATUS HandleDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID* guid, void* iface) {
  Handle* h = Get(handle);
  if (h == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  Interface* p = Find(h, *guid);
  if (p == nullptr || p->iface != iface) return EFI_NOT_FOUND;
  for (const auto& o : p->opens) {
    if ((o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0) return EFI_ACCESS_DENIED;
  }
  h->protocols.erase(h->protocols.begin() + (p - h->protocols.data()));
  if (h->protocols.empty()) Remove(h);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void** iface) const {
  if (guid == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  *iface = nullptr;
  Handle* h = Get(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  Interface* p = Find(h, *guid);
  if (p == nullptr) return EFI_UNSUPPORTED;
  *iface = p->iface;
  return EFI_SUCCESS;
}

// The returned pointer is the key for Locate and Consume. It stays valid as the list grows, since
// the objects are held through unique_ptr. Earlier installs are not queued.
HandleDatabase::Registration* HandleDatabase::RegisterNotify(const EFI_GUID& guid,
                                                             std::function<void(EFI_HANDLE, void*)> fire) {
  auto r = std::make_unique<Registration>();
  r->guid = guid;
  r->fire = std::move(fire);
  registrations_.push_back(std::move(r));
  return registrations_.back().get();
}

bool HandleDatabase::IsRegistration(const void* key) const {
  for (const auto& r : registrations_) {
    if (r.get() == key) return true;
  }
  return false;
}

// Marks entries instead of erasing them, because Notify may be holding pointers to them while a
// callback cancels. Their keys still pass IsRegistration but find an empty queue.
void HandleDatabase::CancelRegistrations(const std::function<bool(const Registration&)>& which) {
  for (auto& r : registrations_) {
    if (which(*r)) {
      r->cancelled = true;
      r->pending.clear();
    }
  }
}

// Drops the front of the queue, which suits a caller that looked at it through Locate with peek
// set.
void HandleDatabase::Consume(void* registration) {
  if (!IsRegistration(registration)) return;
  auto* r = static_cast<Registration*>(registration);
  if (!r->pending.empty()) r->pending.pop_front();
}

// *out is cleared even when the call fails, and an empty result becomes EFI_NOT_FOUND. peek
// matters only for ByRegisterNotify, where it leaves the handle found at the front of the queue.
EFI_STATUS HandleDatabase::Locate(int searchType, const EFI_GUID* guid, void* searchKey,
                                  std::vector<EFI_HANDLE>* out, bool peek) {
  out->clear();
  switch (searchType) {
    case AllHandles:
      for (auto& h : handles_) out->push_back(h.get());
      break;
    case ByRegisterNotify: {
      if (searchKey == nullptr || !IsRegistration(searchKey)) return EFI_INVALID_PARAMETER;
      auto* r = static_cast<Registration*>(searchKey);
      // One handle per call, in the order the installs happened; handles
      // that lost the protocol meanwhile are skipped.
      while (!r->pending.empty()) {
        EFI_HANDLE next = r->pending.front();
        if (IsHandle(next) && Find(Get(next), r->guid) != nullptr) {
          out->push_back(next);
          if (!peek) r->pending.pop_front();
          break;
        }
        // Outdated entries are dropped even when peeking.
        r->pending.pop_front();
      }
      break;
    }
    case ByProtocol: {
      if (guid == nullptr) return EFI_INVALID_PARAMETER;
      std::vector<std::pair<uint64_t, EFI_HANDLE>> found;
      for (auto& h : handles_) {
        if (auto* p = Find(h.get(), *guid)) found.push_back({p->order, h.get()});
      }
      // Sorted by when the protocol was installed, not by the age of the handle: an old handle
      // that got it at order 9 comes after a newer one with order 7.
      std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
      for (auto& f : found) out->push_back(f.second);
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return out->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateProtocol(const EFI_GUID* guid, void* registration, void** iface) {
  if (guid == nullptr || iface == nullptr) return EFI_INVALID_PARAMETER;
  *iface = nullptr;
  std::vector<EFI_HANDLE> found;
  EFI_STATUS status;
  if (registration != nullptr) {
    if (!IsRegistration(registration)) return EFI_INVALID_PARAMETER;
    status = Locate(ByRegisterNotify, guid, registration, &found);
  } else {
    status = Locate(ByProtocol, guid, nullptr, &found);
  }
  if (EFI_ERROR(status)) return EFI_NOT_FOUND;
  // Locate matched the registration's own GUID, so the lookup must use that one; the argument is
  // then ignored, though it may not be null. The Find below succeeds because Locate returned only
  // handles with this protocol.
  const EFI_GUID& which = registration != nullptr ? static_cast<Registration*>(registration)->guid : *guid;
  *iface = Find(Get(found.front()), which)->iface;
  return EFI_SUCCESS;
}

// The pointers lead into the handle's own entries and hold only until its protocols change.
EFI_STATUS HandleDatabase::ProtocolsPerHandle(EFI_HANDLE handle, std::vector<const EFI_GUID*>* out) const {
  Handle* h = Get(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  out->clear();
  for (auto& p : h->protocols) out->push_back(&p.guid);
  return EFI_SUCCESS;
}

// Finds the handle with both protocols whose device path is the longest leading part of *path. On
// success *path moves past that part within the same buffer: a 12-byte match leaves it 12 bytes
// further on.
EFI_STATUS HandleDatabase::LocateDevicePath(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                            EFI_HANDLE* device, const EFI_GUID& devicePathGuid) {
  if (guid == nullptr || path == nullptr || *path == nullptr) return EFI_INVALID_PARAMETER;
  const size_t wanted = DevicePathSize(*path);
  if (wanted == 0) return EFI_INVALID_PARAMETER;
  // The end node is left out, as a shorter path has it where the searched path goes on.
  const size_t wantedBody = wanted - 4;
  Handle* best = nullptr;
  size_t bestLen = 0;
  for (auto& h : handles_) {
    if (Find(h.get(), *guid) == nullptr) continue;
    Interface* dp = Find(h.get(), devicePathGuid);
    if (dp == nullptr || dp->iface == nullptr) continue;
    const auto* mine = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(dp->iface);
    const size_t size = DevicePathSize(mine);
    if (size == 0) continue;
    const size_t body = size - 4;
    // A longer path cannot be a leading part, and this also keeps memcmp inside the searched path.
    if (body > wantedBody) continue;
    if (std::memcmp(mine, *path, body) != 0) continue;
    // The match must end on a node boundary of the searched path.
    const auto* node = *path;
    size_t at = 0;
    // With nodes of 8 and 8 bytes and a body of 12, at goes from 8 to 16 and misses 12, so the
    // handle is passed over.
    while (at < body) {
      at += static_cast<size_t>(node->Length[0]) | (static_cast<size_t>(node->Length[1]) << 8);
      node = NextNode(node);
    }
    if (at != body) continue;
    // On equal length the earlier handle stays. The null test lets a body of 0 match, which is a
    // path with only an end node.
    if (best == nullptr || body > bestLen) {
      best = h.get();
      bestLen = body;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*path) + bestLen);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::Open(EFI_HANDLE handle, const EFI_GUID* guid, void** iface, EFI_HANDLE agent,
                                EFI_HANDLE controller, UINT32 attributes) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && iface == nullptr) return EFI_INVALID_PARAMETER;
  if (iface != nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *iface = nullptr;
  Handle* h = Get(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (!IsHandle(agent) || !IsHandle(controller) || controller == handle) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(agent) || !IsHandle(controller)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(agent)) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  Interface* p = Find(h, *guid);
  if (p == nullptr) return EFI_UNSUPPORTED;
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  const bool byDriver = (attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  const bool exclusive = (attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
  // The first conflicting record decides, and nothing is recorded then. Driver and exclusive opens
  // block later requests of either kind; in two cases the same agent instead gets
  // EFI_ALREADY_STARTED together with the interface. Other requests, such as GET_PROTOCOL, pass.
  for (const auto& o : p->opens) {
    const bool oByDriver = (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    const bool oExclusive = (o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
    if (oExclusive && (byDriver || exclusive)) {
      if (o.agent == agent) {
        *iface = p->iface;
        return EFI_ALREADY_STARTED;
      }
      return EFI_ACCESS_DENIED;
    }
    if (oByDriver && byDriver) {
      if (o.agent == agent && !exclusive) {
        *iface = p->iface;
        return EFI_ALREADY_STARTED;
      }
      // Without a driver model to disconnect the other driver, a second
      // driver cannot take the protocol.
      return EFI_ACCESS_DENIED;
    }
    if (oByDriver && exclusive) return EFI_ACCESS_DENIED;
  }
  *iface = p->iface;
  // Repeating an open with the same agent, controller and attributes raises its count instead of
  // adding a record.
  for (auto& o : p->opens) {
    if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
      ++o.count;
      return EFI_SUCCESS;
    }
  }
  p->opens.push_back({agent, controller, attributes, 1});
  return EFI_SUCCESS;
}

// One call removes all records of this agent and controller, whatever their attributes or count. A
// null controller matches the opens made without one.
EFI_STATUS HandleDatabase::Close(EFI_HANDLE handle, const EFI_GUID* guid, EFI_HANDLE agent, EFI_HANDLE controller) {
  Handle* h = Get(handle);
  if (h == nullptr || guid == nullptr || !IsHandle(agent)) return EFI_INVALID_PARAMETER;
  if (controller != nullptr && !IsHandle(controller)) return EFI_INVALID_PARAMETER;
  Interface* p = Find(h, *guid);
  if (p == nullptr) return EFI_NOT_FOUND;
  const size_t before = p->opens.size();
  std::erase_if(p->opens, [&](const OpenRecord& o) { return o.agent == agent && o.controller == controller; });
  return p->opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::OpenInformation(EFI_HANDLE handle, const EFI_GUID* guid,
                                           std::vector<OpenRecord>* out) const {
  Handle* h = Get(handle);
  if (h == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  Interface* p = Find(h, *guid);
  if (p == nullptr) return EFI_NOT_FOUND;
  *out = p->opens;
  return EFI_SUCCESS;
}

}  // namespace cores
