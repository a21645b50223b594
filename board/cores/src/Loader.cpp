/*
 * Turns module names into runnable entry points. Load uses a function registered under the name if
 * there is one; otherwise it copies the variant's shared object into a memory file and opens that
 * copy, so each load gets its own mapping. The LoadedModule it returns owns the mapping and the
 * descriptor and releases both when destroyed. NameOfFile translates file GUIDs to such names,
 * first from explicit registrations, then from a per-variant list that is read once and cached.
 */
#include "cores/Loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#ifndef CORES_IMAGE_ROOT
#define CORES_IMAGE_ROOT "build/images/host"
#endif

namespace cores {

std::filesystem::path DefaultImageRoot() { return CORES_IMAGE_ROOT; }

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    // Balances the increment in Load. Modules made from registered functions have no handle and
    // are not counted.
    if (live_) --*live_;
  }
  // The descriptor stays open while the image is mapped: its /proc/self/fd
  // name is what the dynamic loader knows the image by, and a reused number
  // would hand back the old mapping instead of a fresh one.
  if (memfd_ >= 0) close(memfd_);
}

void* LoadedModule::Symbol(const char* name) const {
  return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

// Asks the dynamic loader which object holds the address and compares its file name with the one
// used to open this image. Registered modules own no mapping, so the answer for them is false.
bool LoadedModule::Contains(const void* p) const {
  if (handle_ == nullptr) return false;
  Dl_info info{};
  if (dladdr(p, &info) == 0 || info.dli_fname == nullptr) return false;
  return procName_ == info.dli_fname;
}

ImageLoader::ImageLoader(std::filesystem::path root, const HOST_BRIDGE* bridge)
    : root_(std::move(root)), bridge_(bridge) {}

// Registering a name again replaces the earlier function. A registered name also takes precedence
// over an image on disk.
void ImageLoader::Register(const std::string& name, EntryFunction entry) {
  registered_[name] = std::move(entry);
}

namespace {
// Produces the 36-character upper-case form that serves as key in both files_ and the module
// lists.
std::string GuidKey(const EFI_GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0],
                g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}
}  // namespace

void ImageLoader::RegisterFile(const EFI_GUID& file, const std::string& name) { files_[GuidKey(file)] = name; }

std::filesystem::path ImageLoader::ModuleListPath(int variant) const {
  // The lists lie beside the image root, not in it: root build/images/host and variant 2 give
  // build/images/modules-v2.txt.
  return root_.parent_path() / ("modules-v" + std::to_string(variant) + ".txt");
}

std::optional<std::string> ImageLoader::NameOfFile(const EFI_GUID& file, int variant) const {
  const std::string key = GuidKey(file);
  if (auto it = files_.find(key); it != files_.end()) return it->second;
  auto list = moduleLists_.find(variant);
  if (list == moduleLists_.end()) {
    // Rows: file GUID, name, then fields the loader does not need.
    std::map<std::string, std::string> names;
    std::ifstream in(ModuleListPath(variant));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const size_t tab = line.find('\t');
      const size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
      // A GUID text is 36 characters long, so the first tab must be at index 36. Rows without a
      // second tab are skipped too.
      if (tab != 36 || tab2 == std::string::npos) continue;
      std::string guid = line.substr(0, tab);
      // Brings the row into the upper case that GuidKey writes; otherwise lower-case rows would
      // never match.
      for (char& c : guid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      names[guid] = line.substr(tab + 1, tab2 - tab - 1);
    }
    // An unreadable file leaves an empty map that is cached as well, so a list added later is not
    // noticed by this loader.
    list = moduleLists_.emplace(variant, std::move(names)).first;
  }
  if (auto it = list->second.find(key); it != list->second.end()) return it->second;
  return std::nullopt;
}

std::filesystem::path ImageLoader::ImagePath(const std::string& name, int variant) const {
  return root_ / ("v" + std::to_string(variant)) / (name + ".so");
}

bool ImageLoader::Exists(const std::string& name, int variant) const {
  std::error_code ec;
  return IsRegistered(name) || std::filesystem::is_regular_file(ImagePath(name, variant), ec);
}

// Returns null on failure and, if error is given, puts the reason there with the module name in
// front.
std::unique_ptr<LoadedModule> ImageLoader::Load(const std::string& name, int variant, std::string* error) {
  const auto start = std::chrono::steady_clock::now();
  struct Account {
    LoadStats& stats;
    std::chrono::steady_clock::time_point start;
    // Runs on every return path, so failed loads and registered modules count in the statistics
    // too.
    ~Account() {
      ++stats.loads;
      stats.hostNs += static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    }
  } account{stats_, start};
  auto fail = [&](const std::string& why) -> std::unique_ptr<LoadedModule> {
    if (error != nullptr) *error = name + ": " + why;
    return nullptr;
  };
  std::unique_ptr<LoadedModule> module(new LoadedModule());
  module->name_ = name;
  auto reg = registered_.find(name);
  if (reg != registered_.end()) {
    module->entry_ = reg->second;
    return module;
  }
  // Names are deliverable names, never paths.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    return fail("not a deliverable name");
  }
  const auto path = ImagePath(name, variant);
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("no image at " + path.string());
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return fail(std::string("memfd_create: ") + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      return fail("cannot copy the image");
    }
    done += static_cast<size_t>(n);
  }
  // From here the module owns the descriptor, and later failures close it through the destructor.
  // The write loop above has to close it by hand.
  module->memfd_ = fd;
  const std::string procName = "/proc/self/fd/" + std::to_string(fd);
  // RTLD_NOW makes an unresolved symbol fail here, not in the middle of a run. RTLD_LOCAL keeps
  // one image's symbols from satisfying another's references, since they share names such as
  // _ModuleEntryPoint.
  void* handle = dlopen(procName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(std::string("dlopen: ") + (why ? why : "unknown"));
  }
  // Handle and counter are set before the entry point is checked, so that a failure there unmaps
  // the image and restores the count.
  module->handle_ = handle;
  module->procName_ = procName;
  module->live_ = live_;
  ++*live_;
  using AttachFn = void (*)(const HOST_BRIDGE*);
  auto attach = reinterpret_cast<AttachFn>(dlsym(handle, "HostImageAttach"));
  auto entry = reinterpret_cast<EFI_STATUS (*)(void*, void*)>(dlsym(handle, "_ModuleEntryPoint"));
  if (entry == nullptr) return fail("no _ModuleEntryPoint");
  // The attach hook is optional, but it must run before the caller can reach the entry point.
  if (attach != nullptr && bridge_ != nullptr) attach(bridge_);
  module->entry_ = entry;
  return module;
}

}  // namespace cores
