// The platform's variable service on the simulated board, with its
// non-volatile variables in the variant's NV-storage volume of the flash.
//
// It is what the firmware finds of a variable driver:
//   - PEI: reads through the core's read-only variable service, from the
//     flash store; when an interrupted store rewrite must still be finished,
//     a copy of the new store in a gEfiAuthenticatedVariableGuid HOB;
//   - DXE and runtime: the runtime services' variable functions (their limits
//     and errors as the board's built-in store has them), the variable and
//     variable-write architectural protocols, the variable-lock protocol,
//     EFI_SMM_VARIABLE_PROTOCOL (also in the boot-service database),
//     VARIABLE_SMI_BUFFER_PROTOCOL and SECURE_BOOT_RESTORE_PROTOCOL;
//   - SMM: EFI_SMM_VARIABLE_PROTOCOL, SMM_RT_VARIABLE_PROTOCOL and the
//     software SMI 0xEC / AH 0x21 handler of "SSVS" records.
//
// Every flash write runs in SMM through the PCH SPI controller (FLOCKDN,
// PR0-PR4 and SMM_BWP bind it): a write asked for outside SMM is carried
// into SMM by software SMI 0xEC. Store format and write order:
//   - a new copy is written with State 0x7F behind StartId 0xFFFF, then
//     StartId, then State 0x3F; the old copy is marked 0x3E before and
//     0x3C after, so every power cut leaves exactly one copy that the
//     store's readers pick;
//   - when the store is full (or holds a torn record), it is rewritten whole
//     through the fault-tolerant-write working block and the spare area: the
//     new image goes to the spare first, then replaces the variable area;
//     the spare's first block is the update-in-progress block and is never
//     touched. A rewrite cut after the spare was complete is finished at
//     the next boot's start of DXE; until then PEI reads the spare's copy.
//
// The layer that composes a board run hands it to the runner:
//
//   varsvc::FlashVariableService variables(board);
//   runner.UseVariableServices(&variables);
//   runner.AddComponent(&variables);
#pragma once

#include <Uefi.h>
#include <Pi/PiMultiPhase.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "VariableService/SpiFlashWriter.h"
#include "VariableService/VssStore.h"
#include "cores/BootRunner.h"
#include "cores/VariableStore.h"

namespace varsvc {

// Where the service's areas lie (CPU addresses of the flash window).
struct NvGeometry {
  uint32_t volume = 0;        // NV-storage volume (its header, then the store)
  uint32_t areaSize = 0;      // variable area: volume header + store
  uint32_t working = 0;       // fault-tolerant-write working block (4 KiB)
  uint32_t spare = 0;         // the spare area; its first block is the update-in-progress block
  uint32_t spareCopy() const { return spare + 0x1000; }
};
NvGeometry GeometryOf(int variant);

// The working-block record of a store rewrite.
#pragma pack(1)
struct FtwRecord {
  uint32_t signature;      // "_FTW"
  uint32_t target;         // the variable area
  uint32_t length;
  uint32_t spare;          // where the new image lies
  uint32_t crc;            // CRC-32 of the new image
  uint8_t valid;           // 0x00 once the fields above are written
  uint8_t spareComplete;   // 0x00 once the new image is whole in the spare
  uint8_t done;            // 0x00 once the variable area holds it
};
#pragma pack()
inline constexpr uint32_t kFtwSignature = 0x5754465F;  // "_FTW"

// The default key databases written by the secure-boot restore.
struct SecureBootDefaults {
  std::vector<uint8_t> pk, kek, db, dbx;
};
SecureBootDefaults BoardSecureBootDefaults();

struct ServiceOptions {
  SecureBootDefaults secureBootDefaults = BoardSecureBootDefaults();
  // Scripted answer of the secure-boot restore (EFI_SUCCESS: it writes).
  EFI_STATUS restoreAnswer = EFI_SUCCESS;
  UINT32 smiBufferSize = 0x10000;   // VARIABLE_SMI_BUFFER_PROTOCOL's buffer
};

class FlashVariableService : public cores::VariableServices, public cores::BootComponent {
 public:
  explicit FlashVariableService(board::Board& board, ServiceOptions options = {});
  ~FlashVariableService() override;
  FlashVariableService(const FlashVariableService&) = delete;
  FlashVariableService& operator=(const FlashVariableService&) = delete;

  // ---- cores::VariableServices
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                         void* data) const override;
  EFI_STATUS GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) const override;
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                         const void* data) override;
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maxStorage, UINT64* remaining,
                               UINT64* maxVariable) const override;
  void SetAtRuntime(bool atRuntime) override { cache_.SetAtRuntime(atRuntime); }
  void SetReadOnly(bool readOnly) override { cache_.SetReadOnly(readOnly); }
  void ResetVolatile() override;

  // ---- cores::BootComponent
  void StartPei(cores::BootContext& ctx) override;
  void StartDxe(cores::BootContext& ctx) override;
  void EndBoot() override;

  // ---- for tests, tools and benchmarks
  const NvGeometry& geometry() const { return geometry_; }
  const cores::VariableStore& view() const { return cache_; }   // what the services answer now
  SpiFlashWriter& flash() { return flash_; }
  // Store rewrites done and rewrites finished at a boot.
  uint64_t reclaims() const { return reclaims_; }
  uint64_t recoveries() const { return recoveries_; }
  // Problems found (torn store, refused writes), newest last.
  const std::vector<std::string>& faults() const { return faults_; }
  // Reads the store from the flash again (what a new boot does).
  void Reload();
  // The store bytes behind the volume header as the flash holds them.
  std::span<const uint8_t> StoreBytes() const;
  // VARIABLE_SMI_BUFFER_PROTOCOL's buffer of this boot (physical address, size).
  uint64_t smiBuffer() const { return smiBuffer_; }
  UINT32 smiBufferSize() const { return options_.smiBufferSize; }
  void SetRestoreAnswer(EFI_STATUS answer) { options_.restoreAnswer = answer; }
  // Rewrites the store whole now (in SMM), as when it is full.
  EFI_STATUS Reclaim();
  // Runs `work` in SMM: at once when the board is in SMM, else carried in
  // by software SMI 0xEC (AH 0x22) to this boot's SMM handler. Other
  // stand-ins that write the flash share it.
  EFI_STATUS RunInSmm(const std::function<EFI_STATUS()>& work);

 private:
  struct Pending {
    std::u16string name;
    EFI_GUID guid;
  };
  EFI_STATUS SetInSmm(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size, const void* data,
                      bool privileged);
  EFI_STATUS Persist(const std::u16string& name, const EFI_GUID& guid);
  EFI_STATUS Append(const std::vector<uint8_t>& record, uint32_t* offset);
  EFI_STATUS MarkState(uint32_t offset, uint8_t state);
  EFI_STATUS Rewrite(std::span<const uint8_t> image);
  EFI_STATUS FinishRewrite(const FtwRecord& record);
  std::optional<FtwRecord> PendingRewrite() const;
  std::vector<uint8_t> CompactImage() const;
  void Rescan();
  void UpdateSetupMode();
  EFI_STATUS OnSwSmi();
  EFI_STATUS OnSsvs(UINT64 rbx, UINT64 rsi);
  void InstallDxeProtocols(cores::BootContext& ctx);
  void InstallSmmProtocols(cores::BootContext& ctx);
  bool Locked(const std::u16string& name, const EFI_GUID& guid) const;
  uint32_t StoreBase() const;
  uint32_t StoreSize() const;

  friend struct ServiceThunks;

  board::Board& board_;
  ServiceOptions options_;
  NvGeometry geometry_;
  SpiFlashWriter flash_;
  cores::VariableStore cache_;            // every visible variable, NV and volatile
  std::vector<VssVariable> nvCopies_;     // the flash copy of each NV variable (live ones)
  uint32_t storeEnd_ = 0;                 // first free byte of the store (offset in the store)
  bool storeUsable_ = false;              // a healthy store: appends may go there
  bool tailErased_ = false;
  bool dxeUp_ = false;                    // this boot's DXE part is installed
  bool endOfDxe_ = false;
  bool readyToLock_ = false;
  std::vector<Pending> lockRequests_;
  cores::SmmCore* smm_ = nullptr;
  std::function<EFI_STATUS()> smmWork_;   // work carried into SMM by the next SMI 0xEC / AH 0x22
  EFI_STATUS smmWorkStatus_ = EFI_NOT_STARTED;
  uint64_t smiBuffer_ = 0;                // recorded at DXE start (before ready-to-lock)
  uint64_t reclaims_ = 0;
  uint64_t recoveries_ = 0;
  std::vector<std::string> faults_;
};

}  // namespace varsvc
