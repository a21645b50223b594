// The DXE core of the host board: builds EFI_SYSTEM_TABLE, EFI_BOOT_SERVICES
// and EFI_RUNTIME_SERVICES in simulated RAM and serves them to the modules it
// loads. One DXE core is active at a time (the service tables carry no
// context, so the thunks reach the active core).
#pragma once

#include <PiDxe.h>
#include <Uefi.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cores/Capsule.h"
#include "cores/FirmwareVolume.h"
#include "cores/HandleDatabase.h"
#include "cores/MappedVolume.h"
#include "cores/Loader.h"
#include "cores/StatusCodeInterfaces.h"
#include "cores/StatusCodeRouter.h"
#include "cores/VariableStore.h"

namespace board {
class MemoryMap;
class PageAllocator;
class VirtualClock;
}  // namespace board

namespace cores {

class Console;
class Gcd;

enum class ImageKind : uint8_t { Application, BootDriver, RuntimeDriver, SmmDriver };

// What the DXE core needs from the machine it runs on.
struct DxePlatform {
  board::MemoryMap* memory = nullptr;
  board::PageAllocator* pages = nullptr;
  board::VirtualClock* clock = nullptr;
  const HOST_BRIDGE* bridge = nullptr;
  ImageLoader* loader = nullptr;
  VariableServices* variables = nullptr;
  StatusCodeRouter* statusCodes = nullptr;
  int variant = 1;
  // Reset: never returns (throws the board's reset unwind).
  std::function<void(EFI_RESET_TYPE, EFI_STATUS)> reset;
  // Real-time clock in calendar form; empty functions mean no RTC.
  std::function<bool(EFI_TIME*)> getTime;
  std::function<bool(const EFI_TIME&)> setTime;
};

class DxeCore {
 public:
  explicit DxeCore(DxePlatform platform);
  ~DxeCore();
  DxeCore(const DxeCore&) = delete;
  DxeCore& operator=(const DxeCore&) = delete;

  // The core whose tables are live (nullptr when none).
  static DxeCore* Active();

  EFI_SYSTEM_TABLE* SystemTable() const { return st_; }
  EFI_BOOT_SERVICES* BootServices() const { return bs_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() const { return rt_; }
  HandleDatabase& Handles() { return handles_; }
  const DxePlatform& Platform() const { return platform_; }

  // Hands the PEI HOB list over (installed as the HOB-list configuration table).
  void SetHobList(void* hobList);
  void* HobList() const { return hobList_; }

  // ---- Images ------------------------------------------------------------
  struct LoadOptions {
    ImageKind kind = ImageKind::BootDriver;
    std::vector<uint8_t> bytes;        // contents seen through ImageBase/ImageSize
    EFI_HANDLE parent = nullptr;
    EFI_HANDLE device = nullptr;
    EFI_DEVICE_PATH_PROTOCOL* filePath = nullptr;
  };
  // Loads a deliverable (registered entry or host image) as an image.
  EFI_STATUS LoadModule(const std::string& name, const LoadOptions& options, EFI_HANDLE* imageHandle);
  // Runs a loaded image's entry point. Exit() from the image ends here.
  EFI_STATUS StartImage(EFI_HANDLE imageHandle, UINTN* exitDataSize = nullptr, CHAR16** exitData = nullptr);
  EFI_STATUS UnloadImage(EFI_HANDLE imageHandle);
  // Tells LoadImage which deliverable a byte image or file path stands for:
  // a SourceBuffer whose bytes equal `bytes`, or a device path whose last
  // file-path node names `path`. Unknown images are refused.
  void RegisterImageBytes(const std::string& name, std::vector<uint8_t> bytes, ImageKind kind);
  void RegisterImagePath(const std::string& name, const std::u16string& path, ImageKind kind);
  bool IsImage(EFI_HANDLE h) const;
  std::string ImageName(EFI_HANDLE h) const;

  // ---- Firmware volumes ----------------------------------------------------
  // A volume of the DXE core: checked and walked once, published on a handle
  // of its own with EFI_FIRMWARE_VOLUME2_PROTOCOL and a volume device path.
  struct DxeVolume : MappedVolume {
    EFI_HANDLE handle = nullptr;
    void* protocol = nullptr;  // EFI_FIRMWARE_VOLUME2_PROTOCOL in RAM
  };
  // Adds the volume at `base` (`length` 0: as far as its RAM or flash range
  // goes). Empty on success (also for a volume already there), else why the
  // volume cannot be used.
  std::string AddFirmwareVolume(EFI_PHYSICAL_ADDRESS base, UINT64 length, const std::string& name);
  const std::vector<std::unique_ptr<DxeVolume>>& FirmwareVolumes() const { return volumes_; }
  // Device path of a file of a volume: the volume node, the file node, the end.
  std::vector<uint8_t> FileDevicePath(const DxeVolume& v, const EFI_GUID& file) const;
  // EFI_FIRMWARE_VOLUME2_PROTOCOL members (reached through the thunks).
  DxeVolume* VolumeOfProtocol(const void* protocol) const;
  EFI_STATUS FvReadFile(DxeVolume& v, const EFI_GUID* name, void** buffer, UINTN* size, EFI_FV_FILETYPE* type,
                        EFI_FV_FILE_ATTRIBUTES* attributes, UINT32* auth);
  EFI_STATUS FvReadSection(DxeVolume& v, const EFI_GUID* name, EFI_SECTION_TYPE type, UINTN instance, void** buffer,
                           UINTN* size, UINT32* auth);
  EFI_STATUS FvGetNextFile(DxeVolume& v, void* key, EFI_FV_FILETYPE* type, EFI_GUID* name,
                           EFI_FV_FILE_ATTRIBUTES* attributes, UINTN* size);

  // ---- Events --------------------------------------------------------------
  // Signals every event of a group (ready to boot, end of DXE, ...).
  void SignalGroup(const EFI_GUID& group);
  // Fires due timers and pending notifications.
  void Tick();
  EFI_TPL CurrentTpl() const { return tpl_; }
  size_t LiveEvents() const { return events_.size(); }

  // ---- Boot / runtime transitions -----------------------------------------
  EFI_STATUS ExitBootServicesNow();  // with the current map key
  // The boot-services watchdog: armed by SetWatchdogTimer with a non-zero
  // timeout (seconds of virtual time), disarmed by a zero timeout and by
  // ExitBootServices; when it expires the platform is reset (cold).
  struct Watchdog {
    bool armed = false;
    uint64_t at = 0;      // virtual ns
    UINT64 code = 0;
    unsigned armings = 0;
    bool expired = false;
  };
  const Watchdog& WatchdogState() const { return watchdog_; }
  // Capsules: UpdateCapsule and QueryCapsuleCapabilities. Persistent ones
  // leave their block list for the next boot (a warm reset keeps RAM);
  // others go to the firmware management protocol at once (boot time only).
  static constexpr UINTN kMaxCapsules = 64;
  static constexpr uint64_t kMaxCapsuleBytes = 64ull << 20;
  const std::vector<std::string>& CapsuleProblems() const { return capsuleProblems_; }
  bool CapsulesPending() const { return capsulesPending_; }
  bool BootServicesExited() const { return exited_; }
  // Builds a virtual map of every runtime range shifted by `offset` and calls
  // SetVirtualAddressMap with it.
  EFI_STATUS SetVirtualAddressMapWithOffset(UINT64 offset);
  bool VirtualMode() const { return virtualMode_; }

  // ---- DXE services ----------------------------------------------------------
  EFI_DXE_SERVICES* DxeServices() const { return ds_; }
  Gcd& GcdMap() { return *gcd_; }

  // ---- Console -------------------------------------------------------------
  Console& ConsoleDevice() { return *console_; }

  // Faults found in module calls (bad handles, calls after exit-boot-services...).
  const std::vector<std::string>& Faults() const { return faults_; }
  void Fault(const std::string& what) { faults_.push_back(what); }

  // Memory the core hands out through its own pool (tables, buffers).
  void* AllocateCorePool(EFI_MEMORY_TYPE type, size_t size);
  void FreeCorePool(void* p);

  // ---- Internals reached by the C thunks ----------------------------------
  struct Event {
    uint64_t signature;
    UINT32 type;
    EFI_TPL notifyTpl;
    EFI_EVENT_NOTIFY notify;
    void* context;
    bool signaled = false;
    bool queued = false;
    bool hasGroup = false;
    EFI_GUID group{};
    bool timerArmed = false;
    uint64_t timerAt = 0;
    uint64_t timerPeriod = 0;
    uint64_t order = 0;
  };
  struct Image {
    std::string name;
    ImageKind kind;
    EFI_HANDLE handle = nullptr;
    std::unique_ptr<LoadedModule> module;
    void* loadedImage = nullptr;  // EFI_LOADED_IMAGE_PROTOCOL in RAM
    void* devicePath = nullptr;   // copy of the path it was loaded from
    EFI_PHYSICAL_ADDRESS base = 0;
    UINTN pages = 0;
    bool started = false;
    bool running = false;
  };

  EFI_TPL RaiseTpl(EFI_TPL newTpl);
  void RestoreTpl(EFI_TPL oldTpl);
  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const void* ctx, const EFI_GUID* group,
                         EFI_EVENT* out);
  EFI_STATUS SetTimer(EFI_EVENT e, EFI_TIMER_DELAY type, UINT64 trigger);
  EFI_STATUS SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN size, const CHAR16* data);
  EFI_STATUS UpdateCapsule(EFI_CAPSULE_HEADER** array, UINTN count, EFI_PHYSICAL_ADDRESS sg);
  EFI_STATUS QueryCapsuleCapabilities(EFI_CAPSULE_HEADER** array, UINTN count, UINT64* max, EFI_RESET_TYPE* type);
  EFI_STATUS CheckCapsules(EFI_CAPSULE_HEADER** array, UINTN count, std::vector<capsule::Header>* headers);
  bool CapsuleMemory(uint64_t address, uint64_t length) const;
  EFI_STATUS WaitForEvent(UINTN n, EFI_EVENT* events, UINTN* index);
  EFI_STATUS SignalEvent(EFI_EVENT e);
  EFI_STATUS CloseEvent(EFI_EVENT e);
  EFI_STATUS CheckEvent(EFI_EVENT e);
  Event* GetEvent(EFI_EVENT e) const;

  EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID* guid, void* iface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void* iface);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* guid, EFI_EVENT event, void** registration);
  EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE* drivers, EFI_DEVICE_PATH_PROTOCOL* rest, bool recursive,
                               int depth);
  EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);

  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, void* table);
  void* FindConfigurationTable(const EFI_GUID& guid) const;

  EFI_STATUS GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* descSize, UINT32* version);
  EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN key);
  EFI_STATUS SetVirtualAddressMap(UINTN size, UINTN descSize, UINT32 version, EFI_MEMORY_DESCRIPTOR* map);
  EFI_STATUS ConvertPointer(UINTN disposition, void** address);
  EFI_STATUS LoadImageService(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* path, void* buffer,
                              UINTN size, EFI_HANDLE* out);
  EFI_STATUS ExitImage(EFI_HANDLE image, EFI_STATUS status, UINTN size, CHAR16* data);
  void Stall(UINTN microseconds);
  void NoteMemoryChange() { ++mapKey_; }
  EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                              const EFI_GUID* caller, const EFI_STATUS_CODE_DATA* data);
  EFI_STATUS RscRegister(EFI_RSC_HANDLER_CALLBACK cb, EFI_TPL tpl);
  EFI_STATUS RscUnregister(EFI_RSC_HANDLER_CALLBACK cb);

 private:
  void BuildTables();
  void BuildDxeServices();
  void UpdateCrc(EFI_TABLE_HEADER* hdr, size_t size);
  void QueueNotify(Event* e);
  void DispatchNotifies(EFI_TPL above);
  void CheckTimers();
  void CheckWatchdog();
  void SignalOne(Event* e);
  Image* FindImage(EFI_HANDLE h) const;
  void RemoveImage(Image* image);
  void CancelEventRegistrations(Event* e);

  DxePlatform platform_;
  HandleDatabase handles_;
  EFI_SYSTEM_TABLE* st_ = nullptr;
  EFI_BOOT_SERVICES* bs_ = nullptr;
  EFI_RUNTIME_SERVICES* rt_ = nullptr;
  EFI_CONFIGURATION_TABLE* configTables_ = nullptr;
  size_t configCapacity_ = 0;
  void* hobList_ = nullptr;
  std::unique_ptr<Console> console_;
  std::unique_ptr<Gcd> gcd_;
  EFI_DXE_SERVICES* ds_ = nullptr;

  EFI_TPL tpl_ = TPL_APPLICATION;
  std::map<const void*, std::unique_ptr<Event>> events_;
  uint64_t eventOrder_ = 0;
  std::array<std::deque<Event*>, 32> queues_;

  std::map<EFI_HANDLE, std::unique_ptr<Image>> images_;
  struct KnownImage {
    std::string name;
    ImageKind kind;
    std::vector<uint8_t> bytes;
    std::u16string path;
  };
  std::vector<KnownImage> known_;

  std::set<void*> corePool_;
  UINTN mapKey_ = 1;
  UINT64 monotonic_ = 0;
  bool exited_ = false;
  Watchdog watchdog_;
  std::vector<std::string> capsuleProblems_;
  bool capsulesPending_ = false;
  bool virtualMode_ = false;
  bool inVirtualChange_ = false;
  std::vector<EFI_MEMORY_DESCRIPTOR> virtualMap_;
  UINT64 imageOffset_ = 0;
  std::map<const void*, EFI_EVENT> registrationEvents_;
  std::vector<std::string> faults_;
  std::vector<std::pair<EFI_RSC_HANDLER_CALLBACK, EFI_TPL>> rsc_;
  bool inStatusCode_ = false;
  std::vector<std::unique_ptr<DxeVolume>> volumes_;
  DxeCore* previous_ = nullptr;
};

// Thrown by Exit() to end a running image's StartImage.
struct ImageExit {
  EFI_HANDLE image;
  EFI_STATUS status;
};

}  // namespace cores
