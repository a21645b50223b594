// Image loader of the host board: finds a deliverable's host image by name and
// variant, maps a private copy of it for every load (so two loads of one driver
// have separate module globals), hands over the host bridge and calls the
// module's entry point. Tests may register entry points written in C++ under a
// deliverable name instead of building an image.
#pragma once

#include <Base.h>
#include <Host/HostBridge.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace cores {

// Both firmware entry signatures are two pointers: (file handle, PEI services)
// for a PEIM and (image handle, system table) for everything else.
using EntryFunction = std::function<EFI_STATUS(void* first, void* second)>;

class LoadedModule {
 public:
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  const std::string& Name() const { return name_; }
  bool IsHostImage() const { return handle_ != nullptr; }
  // Calls the entry point with the two standard arguments.
  EFI_STATUS Call(void* first, void* second) const { return entry_(first, second); }
  // Looks a symbol up in a host image (nullptr for registered entries).
  void* Symbol(const char* name) const;
  // True when p points into this host image's mapping.
  bool Contains(const void* p) const;

 private:
  friend class ImageLoader;
  LoadedModule() = default;
  std::string name_;
  void* handle_ = nullptr;
  int memfd_ = -1;
  std::string procName_;
  EntryFunction entry_;
  std::shared_ptr<int> live_;
};

class ImageLoader {
 public:
  // Root holds v<N>/<NAME>.so (build/images/host by default).
  ImageLoader(std::filesystem::path root, const HOST_BRIDGE* bridge);

  void SetRoot(std::filesystem::path root) { root_ = std::move(root); }
  void SetBridge(const HOST_BRIDGE* bridge) { bridge_ = bridge; }
  const std::filesystem::path& Root() const { return root_; }

  // A C++ entry registered under a name wins over an image file of that name.
  void Register(const std::string& name, EntryFunction entry);
  template <typename First, typename Second>
  void Register(const std::string& name, EFI_STATUS (*fn)(First, Second)) {
    Register(name, [fn](void* a, void* b) {
      return fn(static_cast<First>(a), reinterpret_cast<Second>(b));
    });
  }
  bool IsRegistered(const std::string& name) const { return registered_.count(name) != 0; }

  // File names: a boot from the flash runs the image registered under an
  // FFS file's GUID. RegisterFile names one (tests, stand-ins); otherwise
  // the build's module list of the variant (<root>/../modules-v<N>.txt,
  // written by add_firmware_module()) names every module's file.
  void RegisterFile(const EFI_GUID& file, const std::string& name);
  std::optional<std::string> NameOfFile(const EFI_GUID& file, int variant) const;
  std::filesystem::path ModuleListPath(int variant) const;

  std::filesystem::path ImagePath(const std::string& name, int variant) const;
  bool Exists(const std::string& name, int variant) const;

  // Loads a private instance. On failure returns nullptr and sets *error.
  std::unique_ptr<LoadedModule> Load(const std::string& name, int variant, std::string* error = nullptr);

  // Number of host images currently mapped through this loader.
  int LiveImages() const { return *live_; }
  // Loads done (host images and registered entries) and the host time they
  // took, since the loader was made.
  struct LoadStats {
    uint64_t loads = 0;
    uint64_t hostNs = 0;
  };
  const LoadStats& Stats() const { return stats_; }

 private:
  std::filesystem::path root_;
  const HOST_BRIDGE* bridge_;
  std::map<std::string, EntryFunction> registered_;
  std::map<std::string, std::string> files_;  // GUID text -> name
  mutable std::map<int, std::map<std::string, std::string>> moduleLists_;  // per variant, read once
  std::shared_ptr<int> live_ = std::make_shared<int>(0);
  LoadStats stats_;
  friend class LoadedModule;
};

// Default image root of this build tree (build/images/host).
std::filesystem::path DefaultImageRoot();

}  // namespace cores
