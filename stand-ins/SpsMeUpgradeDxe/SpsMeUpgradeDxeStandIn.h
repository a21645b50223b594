// Stand-in of the DXE SPS ME upgrade service (outside the system), as far as
// the SMM ME region update service relies on it: at its start in DXE it
// sends HMRFPO_LOCK to the ME over HECI-1, keeps what the ME answered
// (the nonce, which only the first lock after an ME reset carries, and the
// factory-default area) in an HMRFPO_INFO, and installs
// SPS_ME_UPGRADE_PROTOCOL whose interface lies 81 bytes after its context's
// "SPSU" signature, the HMRFPO_INFO pointer 4 bytes after it. The
// protocol's members answer EFI_UNSUPPORTED: nothing in the system calls
// them.
#pragma once

#include <Uefi.h>
#include <Protocol/SpsMeUpgrade.h>

#include "board/devices/heci_host.h"

namespace board {
class Board;
}

namespace standin {

#pragma pack(push, 1)
// The instance's context: the layout the SMM service shares.
struct SpsMeUpgradeContext {
  UINT32 Signature;         // "SPSU"
  HMRFPO_INFO* HmrfpoInfo;  // NULL when no lock answer was received
  UINT64 ProtectMapCount;
  VOID* ProtectMap;
  UINT8 HmrfpoEnabled;
  UINT64 UpgradeMode;
  UINT32 ImageMode;         // 5: undecided
  UINT64 Progress;
  UINT64 StepIndex;
  UINT64 BlockCounter;
  UINT8 DualImage;
  UINT8 BlockMode;
  UINT32 Target;            // "OPR1"
  UINT8 ResetRequired;
  UINT8 ErrorFlag;
  UINT8 Reserved[8];
};
// The protocol interface as this stand-in offers it. It follows the
// context at an odd offset, so it is packed too.
struct SpsMeUpgradeInterface {
  UINT64 Revision;  // 1
  EFI_STATUS(EFIAPI* Unsupported)(VOID* This);
};
#pragma pack(pop)
static_assert(OFFSET_OF(SpsMeUpgradeContext, HmrfpoInfo) == SPS_ME_UPGRADE_CONTEXT_HMRFPO_INFO_OFFSET);
static_assert(sizeof(SpsMeUpgradeContext) == SPS_ME_UPGRADE_CONTEXT_INTERFACE_OFFSET);

class SpsMeUpgradeDxe {
 public:
  explicit SpsMeUpgradeDxe(board::Board& board);
  ~SpsMeUpgradeDxe();
  SpsMeUpgradeDxe(const SpsMeUpgradeDxe&) = delete;
  SpsMeUpgradeDxe& operator=(const SpsMeUpgradeDxe&) = delete;

  // Sends HMRFPO_LOCK over HECI-1 (as the BIOS left the function: visible,
  // BAR programmed) and installs the protocol on a new handle. The protocol
  // is installed even when the lock failed, with no HMRFPO_INFO (the SMM
  // service then locks by itself); the lock's outcome is lock_status().
  EFI_STATUS Install(EFI_BOOT_SERVICES* boot_services);
  void Uninstall();
  // The boot is over and its boot-services memory went with the cores:
  // forget the handles and pool blocks instead of giving them back.
  void BootEnded() {
    context_ = nullptr;
    info_ = nullptr;
    handle_ = nullptr;
    bs_ = nullptr;
  }

  board::HeciStatus lock_status() const { return lock_status_; }
  SpsMeUpgradeContext* context() const { return context_; }
  VOID* interface() const;

 private:
  static EFI_STATUS EFIAPI Unsupported(VOID* This);
  bool Lock(HMRFPO_INFO* info);

  board::Board& board_;
  EFI_BOOT_SERVICES* bs_ = nullptr;
  SpsMeUpgradeContext* context_ = nullptr;  // followed by the interface, one pool block
  HMRFPO_INFO* info_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  board::HeciStatus lock_status_ = board::HeciStatus::kNoResponse;
};

}  // namespace standin
