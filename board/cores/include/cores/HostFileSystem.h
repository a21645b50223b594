// A simple file system over a host folder: the volume of the shell and the
// EFI system partition. Paths are confined to the folder (no "..", no link
// leads out of it); names match without regard to case, as on FAT.
#pragma once

#include <Uefi.h>
#include <Protocol/SimpleFileSystem.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cores {

class DxeCore;

class HostVolume {
 public:
  // Installs the simple file system protocol and a device path on a new
  // handle of `core`: `devicePath` (nodes and the end node) when given, else
  // a vendor node naming the folder.
  HostVolume(DxeCore& core, std::filesystem::path root, std::u16string label, bool readOnly = false,
             const std::vector<uint8_t>& devicePath = {});
  ~HostVolume();

  EFI_HANDLE Handle() const { return handle_; }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Protocol() { return &protocol_.fs; }
  const std::filesystem::path& Root() const { return root_; }
  const std::u16string& Label() const { return label_; }
  bool ReadOnly() const { return readOnly_; }
  size_t OpenFiles() const { return files_.size(); }

  // Resolves a firmware path (backslashes, relative to `base`) to a host path
  // inside the root. Empty on a path that would leave the volume.
  std::filesystem::path Resolve(const std::filesystem::path& base, const std::u16string& name, bool mustExist) const;

  struct File;
  File* NewFile(std::filesystem::path host, bool dir, UINT64 mode);
  void CloseFile(File* f);
  bool IsFile(const void* p) const { return files_.count(static_cast<const File*>(p)) != 0; }

  struct VolumeProtocol {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fs;
    HostVolume* self;
  };

 private:
  DxeCore& core_;
  std::filesystem::path root_;
  std::u16string label_;
  bool readOnly_;
  EFI_HANDLE handle_ = nullptr;
  VolumeProtocol protocol_{};
  void* devicePath_ = nullptr;
  std::set<const File*> files_;
};

}  // namespace cores
