// Test environment of the flash stack: a board, a small UEFI boot-services
// table with events, protocol notifies and configuration tables, a settings
// database behind both settings protocols, and SMM base, SMM system table
// and SMM access stand-ins that say whether the image runs in SMM.
#pragma once

#include <PiSmm.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PcdProtocols.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"

namespace flashtest {

struct GuidKey {
  EFI_GUID guid;
  bool operator<(const GuidKey& other) const;
};

class TestEnv {
 public:
  explicit TestEnv(board::BoardConfig config = {});
  ~TestEnv();
  static TestEnv& Current();

  board::Board& board() { return *board_; }
  EFI_SYSTEM_TABLE* SystemTable() { return &system_table_; }
  EFI_BOOT_SERVICES* BootServices() { return &bs_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &rt_; }
  EFI_HANDLE ImageHandle() { return &image_handle_storage_; }
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage() { return &loaded_image_; }

  // Runs the standard table constructors (gBS, gST, gRT, gImageHandle).
  void InstallTables();

  // ---- protocols ----
  void Install(const EFI_GUID& guid, void* iface);   // signals notifies
  void Uninstall(const EFI_GUID& guid);
  void* Find(const EFI_GUID& guid) const;

  // ---- events ----
  void SignalGroup(const EFI_GUID& group);
  size_t LiveEvents() const;
  // Simulated SetVirtualAddressMap: signals the virtual-address-change group;
  // ConvertPointer adds `virtual_offset` to every pointer it is handed.
  void ChangeToVirtual(uint64_t virtual_offset);
  uint64_t virtual_offset() const { return virtual_offset_; }
  std::vector<void**> converted;   // pointers handed to ConvertPointer, in order

  // ---- configuration tables ----
  std::map<GuidKey, void*> config_tables;

  // ---- settings ----
  void SetPcd64(const EFI_GUID& space, UINTN token, uint64_t value);
  void SetPcd32(UINTN token, uint32_t value);   // plain dynamic token
  void SetPcdPtr(const EFI_GUID& space, UINTN token, std::vector<uint8_t> bytes);
  uint64_t GetPcd(const EFI_GUID* space, UINTN token) const;
  void InstallPcd();   // both settings protocols and the info protocol
  UINTN sku = 0;

  // ---- SMM ----
  void InstallSmmBase(bool in_smm);   // SMM base 2 (and SMST, SMM access when in SMM)
  EFI_SMM_SYSTEM_TABLE2* Smst() { return &smst_; }
  std::map<GuidKey, void*> smm_protocols;
  size_t smm_pool_live = 0;
  size_t bs_pool_live = 0;

  // Pool from the board's RAM (boot services) or SMRAM (SMM).
  uint64_t boot_pool_type_last = 0;

 private:
  struct Event {
    uint32_t type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    void* context;
    EFI_GUID group;
    bool has_group;
    bool closed;
  };
  struct Notify {
    EFI_GUID guid;
    EFI_EVENT event;
  };

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN, VOID**);
  static EFI_STATUS EFIAPI FreePool(VOID*);
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*);
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS, UINTN);
  static EFI_STATUS EFIAPI CreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*);
  static EFI_STATUS EFIAPI CreateEventEx(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, CONST VOID*, CONST EFI_GUID*, EFI_EVENT*);
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT);
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT);
  static EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID*, EFI_EVENT, VOID**);
  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID*, VOID*, VOID**);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE, EFI_GUID*, VOID**);
  static EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID*, VOID*);
  static EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID**);
  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE, UINTN, VOID**);
  static EFI_STATUS EFIAPI SmmFreePool(VOID*);
  static EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*);
  static EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS, UINTN);
  static EFI_STATUS EFIAPI SmmLocateProtocol(EFI_GUID*, VOID*, VOID**);
  static EFI_STATUS EFIAPI SmmBaseInSmm(CONST EFI_SMM_BASE2_PROTOCOL*, BOOLEAN*);
  static EFI_STATUS EFIAPI SmmBaseGetSmst(CONST EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2**);
  static EFI_STATUS EFIAPI SmmAccessCapabilities(CONST EFI_SMM_ACCESS2_PROTOCOL*, UINTN*, EFI_SMRAM_DESCRIPTOR*);
  void Fire(Event* e);

  std::unique_ptr<board::Board> board_;
  EFI_SYSTEM_TABLE system_table_{};
  std::vector<EFI_CONFIGURATION_TABLE> config_array_;  // config_tables, as the system table shows them
  EFI_BOOT_SERVICES bs_{};
  EFI_RUNTIME_SERVICES rt_{};
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  uint64_t image_handle_storage_ = 0;
  std::vector<std::pair<GuidKey, void*>> protocols_;
  std::vector<std::unique_ptr<Event>> events_;
  std::vector<Notify> notifies_;
  uint64_t virtual_offset_ = 0;
  bool in_smm_ = false;
  EFI_SMM_BASE2_PROTOCOL smm_base_{};
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  EFI_SMM_ACCESS2_PROTOCOL smm_access_{};
  std::map<std::pair<GuidKey, UINTN>, uint64_t> pcd_scalars_;
  std::map<std::pair<GuidKey, UINTN>, std::vector<uint8_t>> pcd_ptrs_;
  PCD_PROTOCOL pcd_{};
  EFI_PCD_PROTOCOL pi_pcd_{};
  GET_PCD_INFO_PROTOCOL pcd_info_{};
};

}  // namespace flashtest
