/*
 * Serves a host directory to firmware code as a UEFI simple file system. The HostVolume
 * constructor installs a device path and the file system protocol on one handle; OpenVolume then
 * hands out a record for the root, and FileOpen derives further records from it. The callbacks
 * cast their This pointer back to that record to reach the host path, descriptor and position.
 * Names pass through Resolve, which turns them into host paths inside the root. NewFile and
 * CloseFile keep files_ as the set of live records, and the destructor closes what is left before
 * it withdraws the protocols.
 */
#include "cores/HostFileSystem.h"

#include <Guid/FileInfo.h>
#include <Guid/FileSystemInfo.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "cores/Console.h"
#include "cores/Crc32.h"
#include "cores/DxeCore.h"

namespace cores {

namespace fs = std::filesystem;

struct HostVolume::File {
  EFI_FILE_PROTOCOL proto;  // first: This pointers are turned back into the record
  HostVolume* volume;
  fs::path host;
  bool dir;
  UINT64 mode;
  // Stays -1 for a directory, which is never opened as a descriptor; CloseFile tests for this.
  int fd = -1;
  // Used for regular files only. Reads and writes pass it to pread and pwrite, so the descriptor's
  // own offset plays no part.
  UINT64 position = 0;
  std::vector<fs::path> entries;  // directory listing, taken at position 0
  // Index into entries of the next one to report. Rewinding resets this index but keeps the
  // listing that NewFile built.
  size_t next = 0;
};

namespace {
using File = HostVolume::File;

EFI_GUID gFileInfo = EFI_FILE_INFO_ID;
EFI_GUID gFileSystemInfo = EFI_FILE_SYSTEM_INFO_ID;
EFI_GUID gSimpleFs = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
EFI_GUID gDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F would be as plain char.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

HostVolume::File* AsFile(EFI_FILE_PROTOCOL* p) { return reinterpret_cast<HostVolume::File*>(p); }

// Converts to UTC. tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become year 2024,
// month 1. The memset leaves the nanosecond, daylight and padding fields at zero.
void ToEfiTime(time_t t, EFI_TIME* out) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::memset(out, 0, sizeof *out);
  out->Year = static_cast<UINT16>(tm.tm_year + 1900);
  out->Month = static_cast<UINT8>(tm.tm_mon + 1);
  out->Day = static_cast<UINT8>(tm.tm_mday);
  out->Hour = static_cast<UINT8>(tm.tm_hour);
  out->Minute = static_cast<UINT8>(tm.tm_min);
  out->Second = static_cast<UINT8>(tm.tm_sec);
  out->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
}

// Builds an EFI_FILE_INFO for FileRead on directories and for FileGetInfo. The caller supplies the
// name, because the root must report an empty one whatever its folder is called.
EFI_STATUS FillInfo(const fs::path& host, const std::u16string& name, UINTN* size, void* buffer) {
  struct stat st{};
  if (stat(host.c_str(), &st) != 0) return EFI_DEVICE_ERROR;
  // The fixed part plus the name and its terminator: "a.txt" adds (5 + 1) * 2 = 12 bytes.
  const UINTN need = SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * sizeof(CHAR16);
  // Checked before the buffer pointer, so a caller can pass size 0 and a null buffer to learn the
  // size it needs.
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto* info = static_cast<EFI_FILE_INFO*>(buffer);
  std::memset(info, 0, need);
  info->Size = need;
  const bool dir = S_ISDIR(st.st_mode);
  info->FileSize = dir ? 0 : static_cast<UINT64>(st.st_size);
  // Rounds up to whole 512-byte blocks: 513 gives 1024, and 0 stays 0.
  info->PhysicalSize = ALIGN_VALUE(info->FileSize, 512);
  ToEfiTime(st.st_ctime, &info->CreateTime);
  ToEfiTime(st.st_atime, &info->LastAccessTime);
  ToEfiTime(st.st_mtime, &info->ModificationTime);
  // The read-only bit comes from the owner's write permission on the host; the volume's own
  // read-only flag is not reflected here.
  info->Attribute = (dir ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE) | ((st.st_mode & S_IWUSR) ? 0 : EFI_FILE_READ_ONLY);
  std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
  *size = need;
  return EFI_SUCCESS;
}

// Looks for an existing entry first and creates one only when that fails and the create bit is
// set. Create mode on an existing name therefore just opens it, and the attributes have no effect.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, CHAR16* name, UINT64 mode, UINT64 attributes) {
  if (self == nullptr || out == nullptr || name == nullptr) return EFI_INVALID_PARAMETER;
  File* f = AsFile(self);
  HostVolume* v = f->volume;
  if (!v->IsFile(f)) return EFI_INVALID_PARAMETER;
  const UINT64 r = EFI_FILE_MODE_READ, w = EFI_FILE_MODE_WRITE, c = EFI_FILE_MODE_CREATE;
  // Only read, read-write and read-write-create are accepted; write or create alone is an error.
  if (mode != r && mode != (r | w) && mode != (r | w | c)) return EFI_INVALID_PARAMETER;
  if ((attributes & ~EFI_FILE_VALID_ATTR) != 0) return EFI_INVALID_PARAMETER;
  if ((mode & w) != 0 && v->ReadOnly()) return EFI_WRITE_PROTECTED;
  // A result equal to the limit means no terminator was found in range, so the longest accepted
  // name has 1023 characters.
  const size_t len = Str16Len(name, 1024);
  if (len == 1024) return EFI_INVALID_PARAMETER;
  // A relative name starts at the directory itself, or at the containing directory when self is a
  // regular file.
  const fs::path base = f->dir ? f->host : f->host.parent_path();
  std::u16string wanted(name, len);
  fs::path host = v->Resolve(base, wanted, true);
  std::error_code ec;
  if (host.empty()) {
    if ((mode & c) == 0) return EFI_NOT_FOUND;
    // The second pass tolerates a missing last component and yields the path to create.
    host = v->Resolve(base, wanted, false);
    if (host.empty()) return EFI_NOT_FOUND;
    if (!fs::is_directory(host.parent_path(), ec)) return EFI_NOT_FOUND;
    if ((attributes & EFI_FILE_DIRECTORY) != 0) {
      if (!fs::create_directory(host, ec)) return EFI_DEVICE_ERROR;
    } else {
      // The descriptor only brings the file into being; NewFile opens it again with the access the
      // mode asks for.
      int fd = ::open(host.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0) return EFI_DEVICE_ERROR;
      ::close(fd);
    }
  }
  // Taken from the disk, not from the attributes, so an existing directory opens as one even
  // without the directory attribute.
  const bool dir = fs::is_directory(host, ec);
  File* opened = v->NewFile(host, dir, mode);
  if (opened == nullptr) return EFI_DEVICE_ERROR;
  *out = &opened->proto;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL* self) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  File* f = AsFile(self);
  f->volume->CloseFile(f);
  return EFI_SUCCESS;
}

// Closes the handle whatever the outcome, so self is dead even when the warning is returned.
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL* self) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  File* f = AsFile(self);
  HostVolume* v = f->volume;
  // The root is never deleted, even through a writable handle. This and the copy of the path must
  // come before CloseFile, which frees the record.
  const bool allowed = (f->mode & EFI_FILE_MODE_WRITE) != 0 && f->host != v->Root();
  std::error_code ec;
  fs::path host = f->host;
  v->CloseFile(f);
  // fs::remove does not delete recursively, so a directory that still has contents also ends in
  // the warning.
  if (!allowed || !fs::remove(host, ec)) return EFI_WARN_DELETE_FAILURE;
  return EFI_SUCCESS;
}

// A directory read returns one entry's info per call and signals the end with size 0. A file read
// returns up to *size bytes and moves the position.
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL* self, UINTN* size, VOID* buffer) {
  if (self == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  File* f = AsFile(self);
  if (f->dir) {
    if (f->next >= f->entries.size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    const fs::path& entry = f->entries[f->next];
    EFI_STATUS s = FillInfo(entry, ToUtf16(entry.filename().string()), size, buffer);
    // Advances only on success, so a caller told that its buffer is too small can retry and get
    // the same entry.
    if (!EFI_ERROR(s)) ++f->next;
    return s;
  }
  if (*size != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  struct stat st{};
  if (fstat(f->fd, &st) != 0) return EFI_DEVICE_ERROR;
  // Being exactly at the end is not an error: left is then 0 and the call succeeds with size 0.
  if (f->position > static_cast<UINT64>(st.st_size)) return EFI_DEVICE_ERROR;
  const UINT64 left = static_cast<UINT64>(st.st_size) - f->position;
  // Clips the request to what remains: 64 bytes asked at position 90 of a 100-byte file become 10.
  UINTN want = static_cast<UINTN>(std::min<UINT64>(*size, left));
  UINTN done = 0;
  while (done < want) {
    ssize_t n = pread(f->fd, static_cast<uint8_t*>(buffer) + done, want - done, static_cast<off_t>(f->position + done));
    // The count was clipped to the file size, so 0 here means the file shrank meanwhile. The
    // position is left as it was.
    if (n <= 0) return EFI_DEVICE_ERROR;
    done += static_cast<UINTN>(n);
  }
  f->position += done;
  *size = done;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL* self, UINTN* size, VOID* buffer) {
  if (self == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  File* f = AsFile(self);
  if (f->dir) return EFI_UNSUPPORTED;
  if ((f->mode & EFI_FILE_MODE_WRITE) == 0) return EFI_ACCESS_DENIED;
  if (f->volume->ReadOnly()) return EFI_WRITE_PROTECTED;
  if (*size != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN done = 0;
  while (done < *size) {
    ssize_t n = pwrite(f->fd, static_cast<uint8_t*>(buffer) + done, *size - done, static_cast<off_t>(f->position + done));
    // On failure the caller still learns how many bytes were stored, and the position moves past
    // them. On full success *size already equals done.
    if (n <= 0) {
      *size = done;
      f->position += done;
      return EFI_VOLUME_FULL;
    }
    done += static_cast<UINTN>(n);
  }
  f->position += done;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL* self, UINT64* position) {
  if (self == nullptr || position == nullptr) return EFI_INVALID_PARAMETER;
  File* f = AsFile(self);
  if (f->dir) return EFI_UNSUPPORTED;
  *position = f->position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL* self, UINT64 position) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  File* f = AsFile(self);
  // A directory can only be rewound to the start.
  if (f->dir) {
    if (position != 0) return EFI_UNSUPPORTED;
    f->next = 0;
    return EFI_SUCCESS;
  }
  // The all-ones position is a request to seek to the end of the file.
  if (position == MAX_UINT64) {
    struct stat st{};
    if (fstat(f->fd, &st) != 0) return EFI_DEVICE_ERROR;
    position = static_cast<UINT64>(st.st_size);
  }
  // A position past the end is accepted: FileRead then fails, while FileWrite extends the file
  // from there.
  f->position = position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL* self, EFI_GUID* type, UINTN* size, VOID* buffer) {
  if (self == nullptr || type == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  File* f = AsFile(self);
  if (GuidEqual(*type, gFileInfo)) {
    // The root reports an empty name, so the host folder's name does not show.
    const std::u16string name = f->host == f->volume->Root() ? u"" : ToUtf16(f->host.filename().string());
    return FillInfo(f->host, name, size, buffer);
  }
  if (GuidEqual(*type, gFileSystemInfo)) {
    const std::u16string& label = f->volume->Label();
    const UINTN need = SIZE_OF_EFI_FILE_SYSTEM_INFO + (label.size() + 1) * sizeof(CHAR16);
    // Same size negotiation as in FillInfo, with the label in place of the file name.
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    auto* info = static_cast<EFI_FILE_SYSTEM_INFO*>(buffer);
    std::memset(info, 0, need);
    struct statvfs vfs{};
    statvfs(f->volume->Root().c_str(), &vfs);
    info->Size = need;
    info->ReadOnly = f->volume->ReadOnly() ? TRUE : FALSE;
    info->VolumeSize = static_cast<UINT64>(vfs.f_blocks) * vfs.f_frsize;
    // f_bavail counts the blocks open to unprivileged users, which may be fewer than all the free
    // ones. Both counts are in units of f_frsize.
    info->FreeSpace = static_cast<UINT64>(vfs.f_bavail) * vfs.f_frsize;
    info->BlockSize = 512;
    std::memcpy(info->VolumeLabel, label.c_str(), (label.size() + 1) * sizeof(CHAR16));
    *size = need;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// Acts on FileSize and FileName only; the times and attributes in the buffer are not applied.
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL* self, EFI_GUID* type, UINTN size, VOID* buffer) {
  if (self == nullptr || type == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  File* f = AsFile(self);
  if (!GuidEqual(*type, gFileInfo)) return EFI_UNSUPPORTED;
  if (size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  auto* info = static_cast<EFI_FILE_INFO*>(buffer);
  if (info->Size > size) return EFI_BAD_BUFFER_SIZE;
  if ((f->mode & EFI_FILE_MODE_WRITE) == 0) return EFI_ACCESS_DENIED;
  if (f->volume->ReadOnly()) return EFI_WRITE_PROTECTED;
  // The limit is the number of characters that fit behind the fixed part. Reaching it means the
  // name has no terminator inside the buffer: with 12 bytes there, at most 5 characters plus the
  // terminator are valid.
  const size_t nameChars = Str16Len(info->FileName, (size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16));
  if (nameChars == (size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  if (!f->dir) {
    // Runs even when only a rename is wanted, so the caller must pass the current size to keep the
    // contents. It also comes before the rename, so a refused rename does not undo it.
    if (ftruncate(f->fd, static_cast<off_t>(info->FileSize)) != 0) return EFI_DEVICE_ERROR;
  }
  const std::u16string newName(info->FileName, nameChars);
  if (!newName.empty() && ToUtf16(f->host.filename().string()) != newName) {
    // Resolved from the containing directory; a leading separator makes it start at the root,
    // which moves the file.
    fs::path target = f->volume->Resolve(f->host.parent_path(), newName, false);
    std::error_code ec;
    // Resolve ignores case, so a new name that matches an existing entry in another case is
    // refused as well.
    if (target.empty() || fs::exists(target, ec)) return EFI_ACCESS_DENIED;
    fs::rename(f->host, target, ec);
    if (ec) return EFI_DEVICE_ERROR;
    // Later info, rename and delete calls on this record go by the stored path.
    f->host = target;
  }
  return EFI_SUCCESS;
}

// There is nothing to write out, as FileWrite passes data straight to the host; only the access
// mode is checked.
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL* self) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  File* f = AsFile(self);
  if (!f->dir && (f->mode & EFI_FILE_MODE_WRITE) == 0) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
  if (self == nullptr || root == nullptr) return EFI_INVALID_PARAMETER;
  // Works only while fs is the first member of VolumeProtocol, so that both share one address.
  auto* vp = reinterpret_cast<HostVolume::VolumeProtocol*>(self);
  HostVolume* v = vp->self;
  File* f = v->NewFile(v->Root(), true, v->ReadOnly() ? EFI_FILE_MODE_READ : (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE));
  if (f == nullptr) return EFI_DEVICE_ERROR;
  *root = &f->proto;
  return EFI_SUCCESS;
}

}  // namespace

HostVolume::HostVolume(DxeCore& core, fs::path root, std::u16string label, bool readOnly,
                       const std::vector<uint8_t>& devicePath)
    : core_(core), label_(std::move(label)), readOnly_(readOnly) {
  std::error_code ec;
  fs::create_directories(root, ec);
  // Resolve compares canonical paths with root_ by prefix, so root_ has to be canonical too.
  root_ = fs::weakly_canonical(root, ec);
  protocol_.fs.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  protocol_.fs.OpenVolume = OpenVolume;
  protocol_.self = this;
  if (!devicePath.empty()) {
    // The path is copied into core pool memory, so the installed interface does not depend on the
    // caller's vector.
    auto* bytes = static_cast<uint8_t*>(core_.AllocateCorePool(EfiBootServicesData, devicePath.size()));
    std::memcpy(bytes, devicePath.data(), devicePath.size());
    devicePath_ = bytes;
  } else {
    // Device path: a vendor media node naming the folder, then the end node.
    struct Node {
      UINT8 type, subType, length[2];
      EFI_GUID guid;
    };
    const size_t size = sizeof(Node) + 4;
    auto* bytes = static_cast<uint8_t*>(core_.AllocateCorePool(EfiBootServicesData, size));
    Node node{0x04, 0x03, {static_cast<UINT8>(sizeof(Node)), 0}, {}};
    const std::string text = root_.string();
    // The checksum and length of the root path go into the GUID, so different folders normally get
    // different device paths.
    node.guid.Data1 = Crc32(text.data(), text.size());
    node.guid.Data2 = 0x4856;  // "HV"
    node.guid.Data3 = static_cast<UINT16>(text.size());
    std::memcpy(bytes, &node, sizeof node);
    const UINT8 end[4] = {0x7F, 0xFF, 4, 0};
    std::memcpy(bytes + sizeof node, end, 4);
    devicePath_ = bytes;
  }
  core_.InstallProtocol(&handle_, &gDevicePath, devicePath_);
  core_.InstallProtocol(&handle_, &gSimpleFs, &protocol_.fs);
}

HostVolume::~HostVolume() {
  // Iterates over a copy, because CloseFile erases from files_ and would invalidate the loop's
  // iterator.
  for (const File* f : std::set<const File*>(files_)) CloseFile(const_cast<File*>(f));
  // The protocols are withdrawn only while this core is the active one and still knows the handle.
  if (DxeCore::Active() == &core_ && core_.Handles().IsHandle(handle_)) {
    core_.UninstallProtocol(handle_, &gSimpleFs, &protocol_.fs);
    core_.UninstallProtocol(handle_, &gDevicePath, devicePath_);
  }
}

// Turns a guest name into a canonical host path, walking it part by part from the root or base. An
// empty result means failure. With mustExist false, only the last part may be missing. An empty
// name yields base itself.
fs::path HostVolume::Resolve(const fs::path& base, const std::u16string& name, bool mustExist) const {
  // Split on either separator; an absolute name starts at the root.
  std::vector<std::string> parts;
  fs::path at = (!name.empty() && (name[0] == u'\\' || name[0] == u'/')) ? root_ : base;
  std::u16string part;
  auto flush = [&]() {
    // Empty parts are dropped, so doubled or trailing separators do no harm.
    if (!part.empty()) parts.push_back(ToUtf8(part));
    part.clear();
  };
  for (char16_t c : name) {
    if (c == u'\\' || c == u'/') flush();
    else if (c < 0x20 || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' || c == u'|') return {};
    else part += c;
  }
  flush();
  std::error_code ec;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p == ".") continue;
    if (p == "..") {
      if (at == root_) return {};  // never above the volume
      at = at.parent_path();
      continue;
    }
    fs::path exact = at / p;
    // An exact match wins over one that differs in case, which matters on a host where both can
    // exist.
    if (fs::exists(exact, ec)) {
      at = exact;
      continue;
    }
    // FAT names match without regard to case.
    bool found = false;
    if (fs::is_directory(at, ec)) {
      for (const auto& e : fs::directory_iterator(at, ec)) {
        if (Lower(e.path().filename().string()) == Lower(p)) {
          at = e.path();
          found = true;
          break;
        }
      }
    }
    if (!found) {
      // For a\b\c, a missing c is tolerated when creating, but a missing a or b is not. The new
      // entry keeps the caller's spelling.
      if (mustExist || i + 1 != parts.size()) return {};
      at = exact;
    }
  }
  // A link must not lead out of the volume.
  const fs::path real = fs::weakly_canonical(at, ec);
  const std::string r = real.string(), rootText = root_.string();
  // The character after the prefix must be a slash: with root /vol, /vol/x passes but /vol2/x does
  // not.
  if (ec || !(r == rootText || (r.size() > rootText.size() && r.compare(0, rootText.size(), rootText) == 0 &&
                                 r[rootText.size()] == '/'))) {
    return {};
  }
  if (mustExist && !fs::exists(real, ec)) return {};
  return real;
}

// Creates a record owned by files_ until CloseFile. Returns null if the host refuses to open the
// file.
HostVolume::File* HostVolume::NewFile(fs::path host, bool dir, UINT64 mode) {
  auto* f = new File();
  f->proto.Revision = EFI_FILE_PROTOCOL_REVISION;
  f->proto.Open = FileOpen;
  f->proto.Close = FileClose;
  f->proto.Delete = FileDelete;
  f->proto.Read = FileRead;
  f->proto.Write = FileWrite;
  f->proto.GetPosition = FileGetPosition;
  f->proto.SetPosition = FileSetPosition;
  f->proto.GetInfo = FileGetInfo;
  f->proto.SetInfo = FileSetInfo;
  f->proto.Flush = FileFlush;
  f->volume = this;
  f->host = std::move(host);
  f->dir = dir;
  f->mode = mode;
  if (dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(f->host, ec)) f->entries.push_back(e.path());
    // Host directory order is arbitrary; sorting makes listings repeatable.
    std::sort(f->entries.begin(), f->entries.end());
  } else {
    f->fd = ::open(f->host.c_str(), (mode & EFI_FILE_MODE_WRITE) ? O_RDWR : O_RDONLY);
    if (f->fd < 0) {
      // The record is not in files_ yet, so CloseFile would ignore it.
      delete f;
      return nullptr;
    }
  }
  files_.insert(f);
  return f;
}

void HostVolume::CloseFile(File* f) {
  // The erase doubles as a membership test: a pointer that is not in the set is neither closed nor
  // freed.
  if (files_.erase(f) == 0) return;
  if (f->fd >= 0) ::close(f->fd);
  delete f;
}

}  // namespace cores
