// Firmware volumes of the DXE core: one handle per volume with
// EFI_FIRMWARE_VOLUME2_PROTOCOL (read-only: files and sections as the volume
// holds them) and the volume's device path.
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>

#include <cstdio>
#include <cstring>

#include "board/memory_map.h"
#include "cores/DxeCore.h"
#include "cores/MappedVolume.h"

namespace cores {

namespace {

EFI_GUID gFv2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
EFI_GUID gDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

// Maps the protocol pointer passed to a callback back to its volume record by searching the active
// core. It yields null when no core is active, the pointer is null or no registered volume owns
// it, and the callbacks below turn that into EFI_INVALID_PARAMETER.
DxeCore::DxeVolume* Volume(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self) {
  DxeCore* core = DxeCore::Active();
  return core == nullptr || self == nullptr ? nullptr : core->VolumeOfProtocol(self);
}

EFI_STATUS EFIAPI FvGetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, EFI_FV_ATTRIBUTES* attributes) {
  auto* v = Volume(self);
  if (v == nullptr || attributes == nullptr) return EFI_INVALID_PARAMETER;
  // A read-only view: the write status is never reported.
  *attributes = v->header.attributes & ~static_cast<uint64_t>(EFI_FVB2_WRITE_STATUS);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FvSetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, EFI_FV_ATTRIBUTES* attributes) {
  if (Volume(self) == nullptr || attributes == nullptr) return EFI_INVALID_PARAMETER;
  // The arguments are checked first, so a bad pointer is reported as such and only a well-formed
  // request learns that attributes cannot change.
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* name, VOID** buffer,
                             UINTN* size, EFI_FV_FILETYPE* type, EFI_FV_FILE_ATTRIBUTES* attributes, UINT32* auth) {
  auto* v = Volume(self);
  if (v == nullptr) return EFI_INVALID_PARAMETER;
  // A non-null volume proves that a core is active, since Volume() found it through that core, so
  // Active() needs no second null check here or in the callbacks below.
  return DxeCore::Active()->FvReadFile(*v, name, buffer, size, type, attributes, auth);
}
EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* name, EFI_SECTION_TYPE type,
                                UINTN instance, VOID** buffer, UINTN* size, UINT32* auth) {
  auto* v = Volume(self);
  if (v == nullptr) return EFI_INVALID_PARAMETER;
  return DxeCore::Active()->FvReadSection(*v, name, type, instance, buffer, size, auth);
}
EFI_STATUS EFIAPI FvWriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, UINT32, EFI_FV_WRITE_POLICY,
                              EFI_FV_WRITE_FILE_DATA*) {
  return Volume(self) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI FvGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, VOID* key, EFI_FV_FILETYPE* type,
                                EFI_GUID* name, EFI_FV_FILE_ATTRIBUTES* attributes, UINTN* size) {
  auto* v = Volume(self);
  if (v == nullptr) return EFI_INVALID_PARAMETER;
  return DxeCore::Active()->FvGetNextFile(*v, key, type, name, attributes, size);
}
EFI_STATUS EFIAPI FvGetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID*, UINTN*, VOID*) {
  return Volume(self) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FvSetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID*, UINTN, const VOID*) {
  return Volume(self) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

// Builds the protocol's file attributes from the FFS header byte and the volume header. Bits 3 to
// 5 of the byte index the table, which gives the data alignment as a power of two: 0x18 selects
// entry 3, so the value is 9, meaning 512 bytes. The memory-mapped flag comes from the volume, so
// it is the same for each of its files.
EFI_FV_FILE_ATTRIBUTES FileAttributes(const DxeCore::DxeVolume& v, const fv::File& f) {
  static const uint8_t kAlignmentLog2[8] = {0, 4, 7, 9, 10, 12, 15, 16};
  EFI_FV_FILE_ATTRIBUTES a = kAlignmentLog2[(f.attributes >> 3) & 7];
  if (f.attributes & FFS_ATTRIB_FIXED) a |= EFI_FV_FILE_ATTRIB_FIXED;
  if (v.header.attributes & EFI_FVB2_MEMORY_MAPPED) a |= EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  return a;
}

// Pad files are skipped because they only fill space and their names identify nothing. With
// duplicate names the first usable file in walk order wins. The result points into v.walk.files,
// so it must not be kept across a change to that list.
const fv::File* FindFile(const DxeCore::DxeVolume& v, const EFI_GUID& name) {
  for (const auto& f : v.walk.files) {
    if (f.usable() && f.type != EFI_FV_FILETYPE_FFS_PAD && GuidEqual(f.name, name)) return &f;
  }
  return nullptr;
}

// Appends one device path node: type, subtype, a 16-bit little-endian length, then the body. The
// length counts the 4 header bytes too, so a 16-byte GUID gives 20, stored as 0x14 0x00. An end
// node passes a null body with size 0 and has length 4.
void PutNode(std::vector<uint8_t>& out, uint8_t type, uint8_t subType, const void* body, size_t size) {
  const size_t length = 4 + size;
  out.push_back(type);
  out.push_back(subType);
  out.push_back(static_cast<uint8_t>(length));
  out.push_back(static_cast<uint8_t>(length >> 8));
  const auto* b = static_cast<const uint8_t*>(body);
  out.insert(out.end(), b, b + size);
}

}  // namespace

// Returns an empty string on success and an error text otherwise. A base that is already
// registered also counts as success and leaves the existing volume as it is; its length and name
// are not compared.
std::string DxeCore::AddFirmwareVolume(EFI_PHYSICAL_ADDRESS base, UINT64 length, const std::string& name) {
  for (const auto& v : volumes_) {
    if (v->base == base) return {};
  }
  auto v = std::make_unique<DxeVolume>();
  // Opening comes before any pool allocation or protocol installation, so a rejected volume leaves
  // nothing behind in the core.
  if (std::string bad = OpenVolume(*platform_.memory, base, length, name, v.get()); !bad.empty()) return bad;
  auto* protocol = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(
      AllocateCorePool(EfiBootServicesData, sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL)));
  protocol->GetVolumeAttributes = FvGetAttributes;
  protocol->SetVolumeAttributes = FvSetAttributes;
  // The cores:: prefix is needed: inside this member function the bare name would find the DxeCore
  // method, not the EFIAPI callback that fits the protocol table.
  protocol->ReadFile = cores::FvReadFile;
  protocol->ReadSection = cores::FvReadSection;
  protocol->WriteFile = FvWriteFile;
  protocol->GetNextFile = cores::FvGetNextFile;
  // Callers size their key buffer from this value, so it must match the UINT64 that FvGetNextFile
  // copies in and out.
  protocol->KeySize = sizeof(UINT64);
  protocol->ParentHandle = nullptr;
  protocol->GetInfo = FvGetInfo;
  protocol->SetInfo = FvSetInfo;
  v->protocol = protocol;
  // The volume's device path: its name (from the extended header) and the end.
  std::vector<uint8_t> path;
  const EFI_GUID volumeName = v->header.name ? *v->header.name : EFI_GUID{};
  PutNode(path, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, &volumeName, sizeof volumeName);
  PutNode(path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
  void* pathCopy = AllocateCorePool(EfiBootServicesData, path.size());
  std::memcpy(pathCopy, path.data(), path.size());
  // The null handle makes the first installation create a new one; the second call then adds the
  // device path to that same handle.
  EFI_HANDLE handle = nullptr;
  InstallProtocol(&handle, &gFv2Guid, protocol);
  InstallProtocol(&handle, &gDevicePathGuid, pathCopy);
  v->handle = handle;
  volumes_.push_back(std::move(v));
  return {};
}

// Uses the same volume node as AddFirmwareVolume, so the result extends the path installed on the
// volume's handle. The three nodes take 20 + 20 + 4 = 44 bytes.
std::vector<uint8_t> DxeCore::FileDevicePath(const DxeVolume& v, const EFI_GUID& file) const {
  std::vector<uint8_t> path;
  const EFI_GUID volumeName = v.header.name ? *v.header.name : EFI_GUID{};
  PutNode(path, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, &volumeName, sizeof volumeName);
  PutNode(path, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &file, sizeof file);
  PutNode(path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
  return path;
}

// Compares addresses only and never dereferences the argument, so an unknown pointer simply gives
// null. The volume stays owned by volumes_.
DxeCore::DxeVolume* DxeCore::VolumeOfProtocol(const void* protocol) const {
  for (const auto& v : volumes_) {
    if (v->protocol == protocol) return v.get();
  }
  return nullptr;
}

namespace {
// Hands `data` to the caller: the size only (no buffer), a new pool buffer
// (*buffer NULL) or the caller's buffer, cut short with a warning.
EFI_STATUS GiveBytes(DxeCore& core, std::span<const uint8_t> data, void** buffer, UINTN* size) {
  if (buffer == nullptr) {
    *size = data.size();
    return EFI_SUCCESS;
  }
  if (*buffer == nullptr) {
    // At least one byte is requested, so an empty file or section still gives the caller a real
    // buffer along with size 0.
    void* p = core.AllocateCorePool(EfiBootServicesData, std::max<size_t>(data.size(), 1));
    if (p == nullptr) return EFI_OUT_OF_RESOURCES;
    if (!data.empty()) std::memcpy(p, data.data(), data.size());
    *buffer = p;
    *size = data.size();
    return EFI_SUCCESS;
  }
  // Here *size is still the caller's capacity. With room for 16 bytes and 40 bytes of data, 16 are
  // copied and *size stays 16, the number of bytes delivered.
  if (*size < data.size()) {
    if (*size != 0) std::memcpy(*buffer, data.data(), *size);
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  if (!data.empty()) std::memcpy(*buffer, data.data(), data.size());
  *size = data.size();
  return EFI_SUCCESS;
}
}  // namespace

EFI_STATUS DxeCore::FvReadFile(DxeVolume& v, const EFI_GUID* name, void** buffer, UINTN* size, EFI_FV_FILETYPE* type,
                               EFI_FV_FILE_ATTRIBUTES* attributes, UINT32* auth) {
  // A null buffer is accepted here, unlike in FvReadSection, because GiveBytes takes it as a
  // request for the size alone.
  if (name == nullptr || size == nullptr || type == nullptr || attributes == nullptr || auth == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const fv::File* f = FindFile(v, *name);
  if (f == nullptr) return EFI_NOT_FOUND;
  *type = f->type;
  *attributes = FileAttributes(v, *f);
  *auth = 0;
  // Type, attributes and authentication status are already set at this point, so they are filled
  // in even when the caller only asks for the size or gets truncated data.
  return GiveBytes(*this, {v.bytes + f->dataOffset, f->dataSize}, buffer, size);
}

EFI_STATUS DxeCore::FvReadSection(DxeVolume& v, const EFI_GUID* name, EFI_SECTION_TYPE type, UINTN instance,
                                  void** buffer, UINTN* size, UINT32* auth) {
  if (name == nullptr || buffer == nullptr || size == nullptr || auth == nullptr) return EFI_INVALID_PARAMETER;
  const fv::File* f = FindFile(v, *name);
  if (f == nullptr) return EFI_NOT_FOUND;
  *auth = 0;
  const std::span<const uint8_t> data(v.bytes + f->dataOffset, f->dataSize);
  // The whole file content is a single stream, so only instance 0 exists. This test precedes the
  // raw-file test, which lets EFI_SECTION_ALL read raw files as well.
  if (type == EFI_SECTION_ALL) return instance == 0 ? GiveBytes(*this, data, buffer, size) : EFI_NOT_FOUND;
  if (f->type == EFI_FV_FILETYPE_RAW) return EFI_NOT_FOUND;  // no sections in a raw file
  const fv::SectionWalk sections = fv::WalkSections(data);
  const fv::Section* s = fv::FindSection(sections, type, instance);
  if (s == nullptr) return EFI_NOT_FOUND;
  // Section offsets count from the start of the file's data, not of the volume, hence the subspan
  // of data.
  return GiveBytes(*this, data.subspan(s->dataOffset(), s->dataSize()), buffer, size);
}

// Resumes the walk at the index stored in the caller's key. With a pad file, a driver and a raw
// file, key 0 and EFI_FV_FILETYPE_ALL, entry 0 is skipped, the driver is returned and the key
// becomes 2. Keys stay meaningful only while the order of v.walk.files does not change.
EFI_STATUS DxeCore::FvGetNextFile(DxeVolume& v, void* key, EFI_FV_FILETYPE* type, EFI_GUID* name,
                                  EFI_FV_FILE_ATTRIBUTES* attributes, UINTN* size) {
  if (key == nullptr || type == nullptr || name == nullptr || attributes == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The key is the index of the next file to look at (0 when the caller
  // starts, as its key buffer is zeroed then).
  UINT64 next = 0;
  // The key is an untyped caller buffer that may not be aligned for a UINT64, so it is copied
  // rather than dereferenced.
  std::memcpy(&next, key, sizeof next);
  // The filter is saved before *type is overwritten with the type found. A caller listing all
  // types must therefore set *type again before each call, or the next search is limited to the
  // last type returned.
  const EFI_FV_FILETYPE wanted = *type;
  for (UINT64 i = next; i < v.walk.files.size(); ++i) {
    const fv::File& f = v.walk.files[i];
    if (!f.usable() || f.type == EFI_FV_FILETYPE_FFS_PAD) continue;
    if (wanted != EFI_FV_FILETYPE_ALL && f.type != wanted) continue;
    *type = f.type;
    *name = f.name;
    *attributes = FileAttributes(v, f);
    *size = f.dataSize;
    const UINT64 after = i + 1;
    std::memcpy(key, &after, sizeof after);
    return EFI_SUCCESS;
  }
  // Parking the key at the end makes further calls with it return EFI_NOT_FOUND again. The other
  // outputs are left untouched.
  const UINT64 end = v.walk.files.size();
  std::memcpy(key, &end, sizeof end);
  return EFI_NOT_FOUND;
}

}  // namespace cores
