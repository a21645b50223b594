// The SMM core of the host board: SMRAM from the board's tagged range, the
// SMM system table with its own protocol database, SMI handlers (root and
// GUID), the software SMI dispatcher serving port 0xB2 with per-CPU save
// state, the other child dispatchers as registries tests and devices fire,
// SMM communication, the SMM base protocol and the SMRAM buffer check.
#pragma once

#include <PiSmm.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmSwDispatch2.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cores/HandleDatabase.h"
#include "cores/Loader.h"
#include "cores/SmmDispatch.h"
#include "cores/SmmProcessors.h"
#include "cores/StatusCodeInterfaces.h"
#include "cores/StatusCodeRouter.h"

namespace board {
class Board;
struct SmiEvent;
}  // namespace board

namespace cores {

class DxeCore;

struct SmmPlatform {
  board::Board* board = nullptr;
  ImageLoader* loader = nullptr;
  DxeCore* dxe = nullptr;                 // gives SMM images their system table
  StatusCodeRouter* statusCodes = nullptr;
  int variant = 1;
  UINTN numberOfCpus = 0;                 // 0: every thread of the board
  UINTN smiCpu = 0;                       // the CPU that takes SMIs (the monarch)
};

// Saved state of one CPU during an SMI.
struct CpuSaveState {
  std::map<int, UINT64> registers;  // EFI_SMM_SAVE_STATE_REGISTER -> value
  bool hasIo = false;
  EFI_SMM_SAVE_STATE_IO_INFO io{};
  UINT64 processorId = 0;
};

class SmmCore {
 public:
  explicit SmmCore(SmmPlatform platform);
  ~SmmCore();
  SmmCore(const SmmCore&) = delete;
  SmmCore& operator=(const SmmCore&) = delete;

  static SmmCore* Active();
  using HostHandler = std::function<EFI_STATUS(EFI_HANDLE, const void*, void*, UINTN*)>;

  EFI_SMM_SYSTEM_TABLE2* Smst() const { return smst_; }
  HandleDatabase& Handles() { return handles_; }
  bool InSmm() const { return inSmm_; }

  // Loads a private instance of a driver and runs its entry in SMM.
  // `image`: the driver's PE image (a copy in SMRAM is what its loaded-image
  // protocol shows); empty: none.
  EFI_STATUS LoadDriver(const std::string& name, EFI_HANDLE* imageHandle = nullptr, std::span<const uint8_t> image = {});

  // The SMI entry (the board's SMI sink calls it).
  void OnSmi(board::SmiEvent& event);
  std::vector<CpuSaveState>& SaveStates() { return saveStates_; }
  // The monarch of the SMI (the SMST's CurrentlyExecutingCpu).
  UINTN CurrentCpu() const;
  // The processor whose code runs now (a started procedure's own index).
  UINTN ExecutingCpu() const { return processors_->Executing(); }
  SmmProcessors& Processors() { return *processors_; }
  // A processor that did not enter SMM: it cannot be started and its save
  // state cannot be read.
  void SetCpuPresent(UINTN cpu, bool present) { processors_->SetPresent(cpu, present); }

  // Child dispatchers fired by tests and devices (each is one SMI).
  EFI_STATUS FireSx(EFI_SLEEP_TYPE type, EFI_SLEEP_PHASE phase);
  EFI_STATUS FirePowerButton(EFI_POWER_BUTTON_PHASE phase);
  // Advances the periodic-timer registry by `elapsed100ns`; due handlers run.
  EFI_STATUS FirePeriodic(UINT64 elapsed100ns);
  EFI_STATUS FireIoTrap(UINT16 address, bool write, UINT32 data);
  EFI_STATUS FireGpi(UINTN gpiNumber);
  // A software SMI without registers (the value written to 0xB2).
  EFI_STATUS FireSoftware(UINT8 command);

  // BDS milestones: the SMM end-of-DXE protocol, then the ready-to-lock
  // protocol with SMRAM closed and locked.
  void EndOfDxe();
  void ReadyToLock();
  bool Locked() const { return locked_; }

  // The check every SMI handler must make on a buffer handed in.
  bool IsBufferOutsideSmram(UINT64 address, UINT64 length) const;

  // Handlers written in C++ (stand-ins, tests): a software SMI value (an
  // error if taken), or a root (guid == nullptr) / GUID handler.
  EFI_STATUS RegisterHostSwHandler(UINTN value, HostHandler handler, EFI_HANDLE* handle = nullptr);
  EFI_STATUS RegisterHostHandler(const EFI_GUID* guid, HostHandler handler, EFI_HANDLE* handle = nullptr);
  // Register access for host handlers: the saved registers of the CPU that
  // took the SMI.
  UINT64 SavedRegister(int reg) const;
  void SetSavedRegister(int reg, UINT64 value);

  // Number of live SW handlers; registered values.
  std::vector<UINTN> SwValues() const;
  const std::vector<std::string>& Faults() const { return faults_; }

  // ---- internals reached by the C thunks ----
  struct Handler {
    EFI_SMM_HANDLER_ENTRY_POINT2 fn;
    HostHandler host;
    bool root;
    EFI_GUID guid;
    bool live = true;
  };
  struct Child {
    int kind;  // which dispatcher
    EFI_SMM_HANDLER_ENTRY_POINT2 fn;
    HostHandler host;
    UINT64 a = 0, b = 0;  // register context values (value/type/phase/address...)
    UINT64 c = 0;
    UINT64 elapsed = 0;   // periodic: time since last run
    std::vector<uint8_t> context;  // the register context as registered
    bool live = true;
    int slot = -1;        // I/O trap: the trap register it uses
  };
  EFI_STATUS SmiManage(const EFI_GUID* type, const void* context, void* comm, UINTN* commSize);
  EFI_STATUS HandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 fn, const EFI_GUID* type, EFI_HANDLE* handle);
  EFI_STATUS HandlerUnRegister(EFI_HANDLE handle);
  EFI_STATUS ChildRegister(int kind, EFI_SMM_HANDLER_ENTRY_POINT2 fn, const void* context, size_t size, EFI_HANDLE* handle);
  EFI_STATUS ChildUnRegister(int kind, EFI_HANDLE handle);
  // I/O-trap children own a trap register of the board's trap unit; GPI
  // children enable their GPI's SMI.
  EFI_STATUS RegisterIoTrap(EFI_SMM_HANDLER_ENTRY_POINT2 fn, EFI_SMM_IO_TRAP_REGISTER_CONTEXT* ctx, EFI_HANDLE* handle);
  void ReleaseIoTrap(int slot);
  void SetGpiSmiEnable(UINTN gpi);
  void ReleaseGpi(UINTN gpi);
  // Where trap ranges asked with address 0 are placed.
  static constexpr UINT64 kIoTrapWindow = 0x1000;
  EFI_STATUS ReadSaveState(UINTN width, int reg, UINTN cpu, void* buffer);
  EFI_STATUS WriteSaveState(UINTN width, int reg, UINTN cpu, const void* buffer);
  EFI_STATUS StartupThisAp(EFI_AP_PROCEDURE procedure, UINTN cpu, void* args);
  EFI_STATUS Communicate(void* buffer, UINTN* size);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, void* table, UINTN size);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* guid, EFI_SMM_NOTIFY_FN fn, void** registration);
  void* AllocateCore(size_t size);
  EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                              const EFI_GUID* caller, const EFI_STATUS_CODE_DATA* data);
  EFI_STATUS RscRegister(EFI_SMM_RSC_HANDLER_CALLBACK cb);
  EFI_STATUS RscUnregister(EFI_SMM_RSC_HANDLER_CALLBACK cb);
  void Fault(const std::string& what) { faults_.push_back(what); }

  enum ChildKind { kSw = 1, kSx, kPowerButton, kPeriodic, kIoTrap, kGpi };

 private:
  void Build();
  // The register-driven sources of an SMI: trapped I/O cycles and GPIs.
  void DispatchPchSources();
  EFI_STATUS DispatchChildren(int kind, const std::function<bool(const Child&)>& match,
                              const std::function<void(Child&, std::vector<uint8_t>&)>& commFor);
  // Code in SMM for its lifetime: the outermost scope is an SMI (the other
  // processors are held, and drained at Finish); unwinding abandons it.
  class SmmScope {
   public:
    explicit SmmScope(SmmCore* core);
    ~SmmScope();
    void Finish();
    SmmScope(const SmmScope&) = delete;
    SmmScope& operator=(const SmmScope&) = delete;

   private:
    SmmCore* core_;
    bool done_ = false;
  };

  SmmPlatform platform_;
  HandleDatabase handles_;
  EFI_SMM_SYSTEM_TABLE2* smst_ = nullptr;
  EFI_CONFIGURATION_TABLE* configTables_ = nullptr;
  size_t configCapacity_ = 0;
  std::vector<std::unique_ptr<Handler>> handlers_;
  std::vector<std::unique_ptr<Child>> children_;
  std::unique_ptr<SmmProcessors> processors_;
  std::vector<CpuSaveState> saveStates_;
  std::vector<UINTN> saveStateSizes_;
  std::vector<void*> saveStatePointers_;
  std::vector<std::unique_ptr<LoadedModule>> modules_;
  std::map<const void*, EFI_SMM_NOTIFY_FN> notifyFns_;
  bool inSmm_ = false;
  bool locked_ = false;
  int depth_ = 0;
  std::vector<std::string> faults_;
  std::vector<EFI_SMM_RSC_HANDLER_CALLBACK> rsc_;
  bool inStatusCode_ = false;
  // DXE-side interfaces (base 2, communication, access 2) and their handle.
  EFI_HANDLE dxeHandle_ = nullptr;
  void* dxeBlock_ = nullptr;
  void* smmBlock_ = nullptr;
  SmmCore* previous_ = nullptr;
};

}  // namespace cores
