// A small SMM world for unit tests of the chipset SMM drivers: the fake host
// bridge (RAM arena with an SMRAM range at its top), fake boot services, an
// SMM system table with pool from SMRAM, a protocol database with
// notifications, root/GUID SMI handlers and CPU I/O, and the SMM access
// protocol so the SMRAM buffer check knows the range.
#pragma once

#include <PiSmm.h>

#include <FakeBootServices.h>
#include <FakeHostBridge.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fakesmm {

constexpr uint64_t kArenaBase  = 0x00100000;
constexpr uint64_t kArenaSize  = 0x01000000;
constexpr uint64_t kSmramBase  = 0x01000000;   // last 1 MiB of the arena
constexpr uint64_t kSmramSize  = 0x00100000;

struct SmiHandler {
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
  bool                         HasGuid;
  EFI_GUID                     Guid;
};

class World {
 public:
  World ();
  ~World ();
  World (const World &)            = delete;
  World &operator= (const World &) = delete;

  static World &Current ();

  FakeHostBridge                  Bridge{kArenaBase, kArenaSize};
  std::unique_ptr<FakeBootServices> Boot;
  EFI_SMM_SYSTEM_TABLE2           Smst{};

  // SMM protocol database.
  struct Installed { EFI_HANDLE Handle; EFI_GUID Guid; VOID *Interface; };
  std::vector<Installed>          SmmProtocols;
  struct Notify { EFI_GUID Guid; EFI_SMM_NOTIFY_FN Function; };
  std::vector<Notify>             SmmNotifies;
  std::vector<SmiHandler>         Handlers;
  uint64_t                        SmramUsed = 0;      // bump allocator offset
  uint64_t                        SmmAllocationsLeft = UINT64_MAX;
  int                             SmmPoolLive = 0;
  bool                            SmmInstallFails = false;

  // Installs Interface in the SMM database (runs notifications).
  EFI_HANDLE InstallSmm (const EFI_GUID &Guid, VOID *Interface);
  VOID *FindSmm (const EFI_GUID &Guid) const;
  // Installs Interface in the boot-services database.
  void InstallBoot (const EFI_GUID &Guid, VOID *Interface);

  // Plain memory of the arena (outside SMRAM): a new zeroed block.
  uint8_t *Ram (uint64_t Size);
  uint64_t Address (const void *Pointer) { return Bridge.AddressOf (Pointer); }
  bool     InSmram (const void *Pointer);

  // Calls every root handler and every handler registered for Guid.
  EFI_STATUS Manage (const EFI_GUID *Guid, VOID *CommBuffer, UINTN *CommSize);

 private:
  uint64_t RamUsed_ = 0;
  uint64_t NextHandle_ = 1;
  std::vector<uint64_t> HandleStorage_;
  static EFI_STATUS EFIAPI AllocatePool (EFI_MEMORY_TYPE, UINTN, VOID **);
  static EFI_STATUS EFIAPI FreePool (VOID *);
  static EFI_STATUS EFIAPI InstallProtocolInterface (EFI_HANDLE *, EFI_GUID *, EFI_INTERFACE_TYPE, VOID *);
  static EFI_STATUS EFIAPI UninstallProtocolInterface (EFI_HANDLE, EFI_GUID *, VOID *);
  static EFI_STATUS EFIAPI HandleProtocol (EFI_HANDLE, EFI_GUID *, VOID **);
  static EFI_STATUS EFIAPI LocateProtocol (EFI_GUID *, VOID *, VOID **);
  static EFI_STATUS EFIAPI RegisterProtocolNotify (CONST EFI_GUID *, EFI_SMM_NOTIFY_FN, VOID **);
  static EFI_STATUS EFIAPI SmiHandlerRegister (EFI_SMM_HANDLER_ENTRY_POINT2, CONST EFI_GUID *, EFI_HANDLE *);
  static EFI_STATUS EFIAPI SmiHandlerUnRegister (EFI_HANDLE);
  static EFI_STATUS EFIAPI IoRead (CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *);
  static EFI_STATUS EFIAPI IoWrite (CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *);
};

std::string GuidText (const EFI_GUID &Guid);

}  // namespace fakesmm
