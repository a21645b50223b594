// The boot runner: one board boot is PEI dispatch of a PEIM list, hand-off
// of the HOB list to DXE, DXE dispatch of a driver list (DXE, runtime, SMM
// and combined images), a minimal BDS stand-in that signals end of DXE, ready
// to boot and exit boot services, then an "operating system" harness that can
// call runtime services and raise SMIs. A reset anywhere starts the next boot
// with the persistent state kept, up to a bounded number of boots.
#pragma once

#include <Uefi.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "cores/DxeCore.h"
#include "cores/HostFileSystem.h"
#include "cores/Loader.h"
#include "cores/PcdDatabase.h"
#include "cores/PcdPpi.h"
#include "cores/PeiCore.h"
#include "cores/SmmCore.h"
#include "cores/StatusCodeRouter.h"
#include "cores/VariableStore.h"

namespace cores {

enum class DriverKind : uint8_t {
  Dxe,          // boot-service driver
  Runtime,      // runtime driver
  Smm,          // SMM driver only
  Combined,     // one image loaded as a DXE instance and as an SMM instance
  Application,  // started and unloaded
};

struct DriverItem {
  std::string name;
  DriverKind kind = DriverKind::Dxe;
  Depex depex = {};                 // on protocols (DXE database; SMM database for SMM-only drivers)
  std::vector<uint8_t> imageBytes = {};  // what ImageBase/ImageSize show
};

// Where a boot's modules come from.
enum class ModuleSource : uint8_t {
  // The lists when either names a module; otherwise the flash when the board
  // has a flash part (its window is not the erased default), else nothing.
  Auto,
  // The flash: the PEIMs and drivers its volumes hold, run by file name.
  // The lists add stand-ins for components outside the system, dispatched
  // ahead of the flash's modules (each by its dependency expression).
  Flash,
  // The lists only (unit-level board tests).
  List,
};

// The volumes of a boot from the flash.
struct FlashBootVolumes {
  FirmwareVolumeRef boot;                   // the boot-block volume: reset vector and PEIMs
  std::vector<FirmwareVolumeRef> platform;  // volumes the platform hands to DXE (volume HOBs); the first holds the DXE core
};
// The board variant's volumes, from its flash layout.
FlashBootVolumes DefaultFlashVolumes(int variant);

class BootRunner;

// What hooks see of a running boot.
struct BootContext {
  board::Board& board;
  BootRunner& runner;
  int boot;  // 0 for the first boot of a run
  PeiCore* pei = nullptr;
  DxeCore* dxe = nullptr;
  SmmCore* smm = nullptr;
};

// A piece of the platform outside the board model that the runner starts
// at fixed points of every boot (the ACPI table producer, the variable
// driver, ...). The layer that composes a board run hands them to the runner;
// the runner knows them only through this interface.
class BootComponent {
 public:
  virtual ~BootComponent() = default;
  // The board out of reset, before the PEI core takes any RAM (what a warm
  // reset kept in RAM is still there).
  virtual void StartBoot(BootContext& ctx) { (void)ctx; }
  // PEI core up, before the first PEIM.
  virtual void StartPei(BootContext& ctx) { (void)ctx; }
  // DXE and SMM cores up, before the first driver.
  virtual void StartDxe(BootContext& ctx) { (void)ctx; }
  // The boot is over (completed, reset or stopped): the cores are gone.
  virtual void EndBoot() {}
};

// The boot manager (BDS), a component outside the board: from the end of
// DXE dispatch until the OS loader has exited boot services. The runner
// hands it the boot; without one the runner's minimal sequence runs (end of
// DXE, SMM locked, ready to boot, exit boot services: unit-level tests).
struct BdsContext : BootContext {
  const struct BootPlan* plan = nullptr;
};
class BootManager {
 public:
  virtual ~BootManager() = default;
  // Returns once boot services are exited (or throws through a reset).
  virtual void RunBds(BdsContext& ctx) = 0;
};

// The platform's end of DXE as every boot manager signals it: the end-of-DXE
// group, SMM's end of DXE, the DXE SMM ready-to-lock protocol and SMRAM locked.
void SignalEndOfDxe(BootContext& ctx);
// The ready-to-boot group, then the plan's readyToBoot hook.
void SignalReadyToBoot(BdsContext& ctx);

// The "operating system": runtime services and SMIs after exit-boot-services.
struct OsHarness : BootContext {
  EFI_RUNTIME_SERVICES* rt = nullptr;
  // Software SMI through port 0xB2 with registers (as an OS driver would).
  void RaiseSmi(UINT8 command, HOST_SMI_REGISTERS* registers);
};

struct BootPlan {
  ModuleSource source = ModuleSource::Auto;
  std::optional<FlashBootVolumes> flashVolumes;  // unset: DefaultFlashVolumes(variant)
  std::vector<PeimItem> peims;
  PeiConfig pei = {};
  std::vector<DriverItem> drivers;
  bool platformPcds = true;                   // the platform's settings database of the variant, loaded first
  std::vector<PcdDefault> pcds;               // board defaults, loaded each boot
  std::map<int, std::vector<PcdDefault>> variantPcds;  // defaults of one variant, loaded after `pcds`
  std::u16string keys;                        // key strokes the console hands out, in order
  // Images LoadImage may start: bytes or a file path name a deliverable.
  struct KnownImage {
    std::string name;
    ImageKind kind = ImageKind::Application;
    std::vector<uint8_t> bytes = {};
    std::u16string path = {};
  };
  std::vector<KnownImage> images;
  std::optional<std::filesystem::path> shellVolume;  // folder for the shell's volume
  std::optional<std::filesystem::path> espVolume;    // folder for the EFI system partition
  UINTN numberOfCpus = 0;                     // processors in SMM (0: every thread of the board)
  bool runBds = true;               // the boot manager (or: end of DXE, ready to boot, exit boot services)
  bool setVirtualAddressMap = true;
  UINT64 virtualOffset = 0;         // runtime pointers move by this at the virtual-address change
  std::function<void(BootContext&)> afterPei;
  std::function<void(BootContext&)> afterDxe;   // before the BDS stand-in
  std::function<void(BootContext&)> readyToBoot;  // after the ready-to-boot group
  std::function<void(OsHarness&)> os;
};

struct BootRecord {
  board::PhaseOutcome outcome;
  std::string lastPhase;            // "PEI", "DXE", "BDS", "RT"
  bool fromFlash = false;           // the modules came from the flash
  std::vector<DispatchEvent> dispatchLog;  // PEI, DXE and SMM, in order
  std::vector<std::string> problems;       // damaged volumes and files, files without a host image
  PeiResult pei;
  std::vector<std::string> dxeDispatched;
  std::vector<std::string> dxeNotDispatched;
  std::vector<std::pair<std::string, EFI_STATUS>> dxeFailed;
  std::string console;              // console transcript
  std::vector<std::string> faults;  // core faults (DXE and SMM)
  std::vector<StatusCodeRecord> statusCodes;  // every code reported during the boot
};

class BootRunner {
 public:
  BootRunner(board::Board& board, ImageLoader& loader);

  // Boots until a boot completes, stops (hang, fault, power off) or
  // maxBoots boots have run. One record per boot.
  std::vector<BootRecord> Run(const BootPlan& plan, int maxBoots = 4);

  // The built-in variable store (used unless another service is set).
  VariableStore& Variables() { return variables_; }
  // The variable services PEI and the runtime services use from the next
  // boot on; nullptr goes back to the built-in store. Not owned.
  void UseVariableServices(VariableServices* services) { services_ = services ? services : &variables_; }
  VariableServices& VariableService() { return *services_; }
  // Components started at every boot, in the order added. Not owned.
  void AddComponent(BootComponent* component) { components_.push_back(component); }
  // The boot manager of every boot from the next on (nullptr: the minimal
  // sequence). Not owned.
  void UseBootManager(BootManager* manager) { bootManager_ = manager; }
  BootManager* CurrentBootManager() const { return bootManager_; }
  PcdDatabase& Pcds() { return *pcd_; }
  StatusCodeRouter& StatusCodes() { return statusCodes_; }
  ImageLoader& Loader() { return loader_; }
  board::Board& Board() { return board_; }

 private:
  BootRecord BootOnce(const BootPlan& plan, int index);

  board::Board& board_;
  ImageLoader& loader_;
  VariableStore variables_;
  VariableServices* services_ = &variables_;
  std::vector<BootComponent*> components_;
  BootManager* bootManager_ = nullptr;
  std::unique_ptr<PcdDatabase> pcd_;
  StatusCodeRouter statusCodes_;
  bool booted_ = false;
  bool lastOutcomeWasReset_ = false;
};

// Maps a UEFI reset type to the board's reset kind.
board::ResetKind ToResetKind(EFI_RESET_TYPE type);

// What a DXE core of `board` runs on, as a boot sets it up (memory, pages,
// clock, bridge, variant, the RTC, resets that stop the phase): for tests and
// tools that build a DXE core by hand.
DxePlatform BoardDxePlatform(board::Board& board, ImageLoader& loader, VariableServices& variables,
                             StatusCodeRouter& statusCodes);

// The platform's dynamic settings of a board variant (1 or 2) as the PCD
// database loads them.
std::vector<PcdDefault> PlatformPcdDefaults(int variant);

}  // namespace cores
