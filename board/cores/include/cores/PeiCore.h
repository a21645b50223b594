// The PEI core of the host board: PPI database with both kinds of
// notification, an ordered PEIM list with dependency expressions on PPIs, the
// boot mode, the HOB list on a temporary heap and, after memory is found, on
// a permanent one, shadowing, status codes, reset, the read-only variable PPI
// and the PCD PPI.
#pragma once

#include <PiPei.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cores/DispatchLog.h"
#include "cores/FirmwareVolume.h"
#include "cores/Loader.h"
#include "cores/MappedVolume.h"
#include "cores/PcdDatabase.h"
#include "cores/StatusCodeInterfaces.h"
#include "cores/StatusCodeRouter.h"
#include "cores/VariableStore.h"

namespace board {
class MemoryMap;
class PageAllocator;
}  // namespace board

namespace cores {

// A dependency expression in postfix form over PPI GUIDs.
struct DepexToken {
  enum Op : uint8_t { Push, And, Or, Not, True, False } op;
  EFI_GUID guid{};
};
using Depex = std::vector<DepexToken>;
// Helpers: every one of the PPIs / any one of them.
Depex DepexAll(std::initializer_list<EFI_GUID> guids);
Depex DepexAny(std::initializer_list<EFI_GUID> guids);
// Evaluates a postfix expression; a malformed one is never satisfied.
bool EvaluateDepex(const Depex& depex, const std::function<bool(const EFI_GUID&)>& present);

// The firmware's PEI variable reader. The core's own read-only variable PPI
// (over the board's variable services) stands in for it: when the reader is
// in the list dispatched (by name or by FFS file name), the core withdraws its
// PPI before the first PEIM runs, so PEI reads what the reader reads.
inline constexpr const char* kVariableReaderPeim = "NvStoreReadPei";
inline constexpr EFI_GUID kVariableReaderFileName = {
    0x589F101F, 0x417D, 0x4004, {0x8D, 0x34, 0xB1, 0xEC, 0x7B, 0x0E, 0x3C, 0x41}};

struct PeimItem {
  std::string name;    // deliverable (host image or registered entry)
  Depex depex = {};    // empty: no dependencies
  EFI_GUID fileName{};  // FFS file name reported by FfsGetFileInfo
};

// A firmware volume the cores dispatch from, by address, with the name
// reports use for it ("FvBoot").
struct FirmwareVolumeRef {
  EFI_PHYSICAL_ADDRESS base = 0;
  std::string name;
};

// Turns a binary dependency expression into the core's form. BEFORE, AFTER
// and SOR are not used on this board: an expression with them (or a
// malformed one) gives `error` and is never satisfied.
Depex DepexFromBinary(std::span<const uint8_t> bytes, std::string* error);

struct MemoryResource {
  EFI_PHYSICAL_ADDRESS base;
  UINT64 length;
  EFI_RESOURCE_TYPE type = EFI_RESOURCE_SYSTEM_MEMORY;
  EFI_RESOURCE_ATTRIBUTE_TYPE attributes = 0x3C07;  // present, initialized, tested, cacheable
};

// The memory map of the board as the silicon describes it when nothing else
// is asked: all RAM as system memory with SMRAM carved out as reserved.
std::vector<MemoryResource> DefaultMemoryResources(const board::MemoryMap& memory);

struct PeiConfig {
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  UINT64 temporaryRamSize = 0x40000;   // heap before memory
  UINT64 permanentMemorySize = 0x1000000;  // PEI memory handed over at discovery
  // When the core installs memory itself (the silicon memory code is not
  // part of the system): after the named PEIM, or when dispatch stalls.
  enum class Discovery { WhenStalled, AfterPeim, ByPeimOnly } discovery = Discovery::WhenStalled;
  std::string discoverAfter;
  // Memory map described by resource HOBs at discovery (default: all RAM
  // outside SMRAM as system memory). The core describes memory only when
  // whoever installed it left no resource HOB (and no SMRAM reserve HOB).
  std::vector<MemoryResource> memoryMap;
  bool reserveSmram = true;            // SMRAM reserve HOB
  bool poisonTemporaryRam = true;      // catch pointers kept into the old heap
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINT64>> firmwareVolumes;  // FV HOBs (and volumes of the core)
  // Boot from the flash: the boot firmware volume (the one with the reset
  // vector). Its PEIMs, and those of every volume the core learns of (the
  // volumes above, volume-information PPIs, the recovery capsule's volume
  // HOBs), run by file name: the image registered under the file's GUID.
  // Unset: only the PEIM list runs.
  std::optional<FirmwareVolumeRef> bootFirmwareVolume;
  UINT8 cpuMemorySpaceBits = 36;
  UINT8 cpuIoSpaceBits = 16;
};

struct PeiPlatform {
  board::MemoryMap* memory = nullptr;
  board::PageAllocator* pages = nullptr;
  const HOST_BRIDGE* bridge = nullptr;
  ImageLoader* loader = nullptr;
  VariableServices* variables = nullptr;
  PcdDatabase* pcd = nullptr;
  StatusCodeRouter* statusCodes = nullptr;
  int variant = 1;
  std::function<void(EFI_RESET_TYPE, EFI_STATUS)> reset;  // never returns
};

struct PeiResult {
  std::vector<DispatchEvent> log;          // every dispatch, failure and skipped file, in order
  std::vector<std::string> problems;       // damaged volumes and files, files without a host image
  std::vector<std::string> dispatched;     // in dispatch order (shadow re-entries marked "name (shadow)")
  std::vector<std::string> notDispatched;  // depex never satisfied
  std::vector<std::pair<std::string, EFI_STATUS>> failed;  // entry returned an error
  bool memoryDiscovered = false;
  void* hobList = nullptr;
};

class PeiCore {
 public:
  PeiCore(PeiPlatform platform, PeiConfig config);
  ~PeiCore();
  PeiCore(const PeiCore&) = delete;
  PeiCore& operator=(const PeiCore&) = delete;

  static PeiCore* Active();

  // Dispatches the list; a reset inside propagates (the runner catches it).
  PeiResult Dispatch(const std::vector<PeimItem>& peims);

  const EFI_PEI_SERVICES** Services() { return const_cast<const EFI_PEI_SERVICES**>(&servicesPointer_); }
  void* HobList() const { return hobList_; }
  EFI_BOOT_MODE BootMode() const;
  bool MemoryDiscovered() const { return memoryDiscovered_; }

  // HOB builders (also used by the core itself).
  void* CreateHob(UINT16 type, UINT16 length);
  void* BuildGuidHob(const EFI_GUID& guid, size_t dataLength);  // returns the data
  void BuildResourceDescriptorHob(EFI_RESOURCE_TYPE type, EFI_RESOURCE_ATTRIBUTE_TYPE attributes,
                                  EFI_PHYSICAL_ADDRESS base, UINT64 length);
  void BuildMemoryAllocationHob(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_MEMORY_TYPE type);
  void BuildFvHob(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  void BuildCpuHob(UINT8 memoryBits, UINT8 ioBits);
  // The SMRAM reserve HOB describing one region.
  void BuildSmramReserveHob(EFI_PHYSICAL_ADDRESS base, UINT64 size, UINT64 state);

  // Called once when dispatch stalls before memory is installed, before the
  // core installs memory itself: the silicon's memory initialisation may
  // install it there (InstallPeiMemory).
  void OnStallBeforeMemory(std::function<void()> hook) { stallHook_ = std::move(hook); }

  // Internals reached by the C thunks.
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list);
  EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* oldPpi, const EFI_PEI_PPI_DESCRIPTOR* newPpi);
  EFI_STATUS LocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** desc, void** ppi);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list);
  EFI_STATUS SetBootMode(EFI_BOOT_MODE mode);
  EFI_STATUS InstallPeiMemory(EFI_PHYSICAL_ADDRESS begin, UINT64 length);
  EFI_STATUS AllocatePages(EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS AllocatePool(UINTN size, void** buffer);
  EFI_STATUS RegisterForShadow(EFI_PEI_FILE_HANDLE file);
  EFI_STATUS GetFileInfo(EFI_PEI_FILE_HANDLE file, EFI_FV_FILE_INFO* info);
  EFI_STATUS FindNextVolume(UINTN instance, EFI_PEI_FV_HANDLE* volume);
  EFI_STATUS FindNextFile(EFI_FV_FILETYPE type, EFI_PEI_FV_HANDLE volume, EFI_PEI_FILE_HANDLE* file);
  EFI_STATUS FindFileByName(const EFI_GUID* name, EFI_PEI_FV_HANDLE volume, EFI_PEI_FILE_HANDLE* file);
  EFI_STATUS FindSectionData(EFI_SECTION_TYPE type, UINTN instance, EFI_PEI_FILE_HANDLE file, VOID** data);
  EFI_STATUS GetVolumeInfo(EFI_PEI_FV_HANDLE volume, EFI_FV_INFO* info);
  EFI_STATUS LoadFile(EFI_PEI_FILE_HANDLE file, EFI_PHYSICAL_ADDRESS* image, UINT64* size, EFI_PHYSICAL_ADDRESS* entry);
  // A volume the core learns of (volume-information PPI, volume HOB of a
  // recovery capsule): checked, listed and its PEIMs queued. False, with a
  // problem recorded, when its header is not sound.
  bool AddVolume(EFI_PHYSICAL_ADDRESS base, UINT64 length, const std::string& origin);
  EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                              const EFI_GUID* caller, const EFI_STATUS_CODE_DATA* data);
  EFI_STATUS RscRegister(EFI_PEI_RSC_HANDLER_CALLBACK cb);
  EFI_STATUS RscUnregister(EFI_PEI_RSC_HANDLER_CALLBACK cb);
  const PeiPlatform& Platform() const { return platform_; }
  bool IsPpiPresent(const EFI_GUID& guid) const;
  // Whether the core's own read-only variable PPI is installed.
  bool OffersReadOnlyVariable() const;

  struct Peim {
    PeimItem item;
    std::unique_ptr<LoadedModule> module;
    std::vector<std::unique_ptr<LoadedModule>> retired;
    bool shadowRequested = false;
    bool inMemory = false;
    const void* fileHandle = nullptr;  // the FFS file header (a PEIM from the flash)
    std::span<const uint8_t> image;    // its image section, in place
  };

  // A volume of the core: where it lies, what its header says, its files.
  using PeiVolume = MappedVolume;
  const std::vector<std::unique_ptr<PeiVolume>>& Volumes() const { return volumes_; }

 private:
  void CreateHeap(EFI_PHYSICAL_ADDRESS base, UINT64 size);
  void ProcessCallbacks(size_t firstPpi, const std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*>& notifies);
  void ProcessDispatchNotifies();
  void FireNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* n, EFI_PEI_PPI_DESCRIPTOR* ppi);
  void DiscoverMemory(EFI_PHYSICAL_ADDRESS begin, UINT64 length);
  EFI_STATUS CallPeim(Peim& peim);
  EFI_HOB_HANDOFF_INFO_TABLE* Phit() const { return static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hobList_); }
  void InstallCorePpis();
  void WithdrawCoreVariablePpi();
  PeiVolume* ListVolume(EFI_PHYSICAL_ADDRESS base, UINT64 length, const std::string& name, std::string* problem);
  void QueueVolumePeims(const PeiVolume& v, std::vector<Peim*>& pending);
  const PeiVolume* VolumeOfHandle(EFI_PEI_FV_HANDLE handle) const;
  const fv::File* FileOfHandle(EFI_PEI_FILE_HANDLE handle, const PeiVolume** volume) const;
  std::string FileLabel(const PeiVolume& v, const fv::File& f) const;
  void Problem(const std::string& text);
  void Log(const std::string& module, const std::string& result) { result_.log.push_back({"PEI", module, result}); }

  PeiPlatform platform_;
  PeiConfig config_;
  EFI_PEI_SERVICES* services_ = nullptr;
  EFI_PEI_SERVICES* servicesPointer_ = nullptr;
  void* hobList_ = nullptr;
  EFI_PHYSICAL_ADDRESS tempBase_ = 0;
  UINT64 tempSize_ = 0;
  EFI_PHYSICAL_ADDRESS heapBase_ = 0;
  bool memoryDiscovered_ = false;
  bool memoryPending_ = false;
  EFI_PHYSICAL_ADDRESS pendingBase_ = 0;
  UINT64 pendingLength_ = 0;
  std::vector<EFI_PEI_PPI_DESCRIPTOR*> ppis_;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> callbacks_;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> dispatchNotifies_;
  size_t dispatchedPpis_ = 0;     // PPIs already matched against dispatch notifies
  size_t dispatchedNotifies_ = 0;  // dispatch notifies already matched against all PPIs
  std::vector<std::unique_ptr<Peim>> peims_;
  Peim* current_ = nullptr;
  PeiResult result_;
  // Core-owned PPIs (in RAM).
  void* core_ = nullptr;
  PeiCore* previous_ = nullptr;
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> corePages_;
  std::vector<EFI_PEI_RSC_HANDLER_CALLBACK> rsc_;
  bool inStatusCode_ = false;
  std::vector<std::unique_ptr<PeiVolume>> volumes_;
  std::vector<Peim*>* pending_ = nullptr;  // the dispatch queue while Dispatch runs
  std::vector<std::string> unknownFiles_;  // GUIDs without a host image, reported once
  bool recoveryTried_ = false;
  bool started_ = false;  // the first Dispatch built the CPU HOB and listed the volumes
  std::function<void()> stallHook_;
};

// GUID of the SMRAM reserve HOB and its data layout.
// The data of the first GUID HOB with this name in a HOB list (empty when
// there is none).
std::span<uint8_t> FindGuidHobData(void* hobList, const EFI_GUID& name);

extern const EFI_GUID kSmramReserveHobGuid;
struct SmramHobBlock {
  UINT32 NumberOfSmmReservedRegions;
  UINT32 Pad;
  EFI_SMRAM_DESCRIPTOR Descriptor[1];
};

}  // namespace cores
