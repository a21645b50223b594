/*
 * Plays the DXE side of the ME upgrade service: it asks the ME for the region lock once and
 * publishes the answer through a protocol. Install allocates the context and the lock record, runs
 * Lock, then installs the interface that sits right behind the context. A failed lock does not
 * stop the installation; it only leaves the context without a record. Uninstall and the destructor
 * give everything back, unless BootEnded has already dropped the pointers.
 */
#include "SpsMeUpgradeDxeStandIn.h"

#include <cstring>
#include <vector>

#include "board/board.h"
#include "board/me_firmware.h"

namespace standin {

namespace {

EFI_GUID gProtocol = SPS_ME_UPGRADE_PROTOCOL_GUID;
constexpr UINT32 kOpr1 = SIGNATURE_32('O', 'P', 'R', '1');
constexpr UINT32 kImageModeUndecided = 5;

}  // namespace

SpsMeUpgradeDxe::SpsMeUpgradeDxe(board::Board& board) : board_(board) {}

SpsMeUpgradeDxe::~SpsMeUpgradeDxe() { Uninstall(); }

VOID* SpsMeUpgradeDxe::interface() const {
  // Counted in bytes, because the interface follows the packed context within the same pool block.
  return context_ == nullptr ? nullptr : reinterpret_cast<UINT8*>(context_) + SPS_ME_UPGRADE_CONTEXT_INTERFACE_OFFSET;
}

EFI_STATUS EFIAPI SpsMeUpgradeDxe::Unsupported(VOID*) { return EFI_UNSUPPORTED; }

bool SpsMeUpgradeDxe::Lock(HMRFPO_INFO* info) {
  using namespace board;
  // A hidden function or an unprogrammed BAR is reported as a device error before any message is
  // sent.
  if (board_.pci().IsHidden(0, heci::kDev, heci::kFnHeci1)) {
    lock_status_ = HeciStatus::kDeviceError;
    return false;
  }
  const uint64_t bar = board_.me().heci1().bar();
  if (bar == 0 || !board_.me().heci1().memory_enabled()) {
    lock_status_ = HeciStatus::kDeviceError;
    return false;
  }
  HeciHost host(board_, bar, 1 * kNsPerMs);
  // The 32-bit header is sent as four bytes, lowest first.
  const uint32_t request = me::mkhi::Header(me::mkhi::kGroupHmrfpo, me::mkhi::kCmdHmrfpoLock);
  std::vector<uint8_t> reply;
  lock_status_ = host.Exchange(me::mkhi::kClient, 0,
                               std::vector<uint8_t>{static_cast<uint8_t>(request), static_cast<uint8_t>(request >> 8),
                                                    static_cast<uint8_t>(request >> 16), static_cast<uint8_t>(request >> 24)},
                               &reply);
  if (lock_status_ != HeciStatus::kOk) return false;
  // The fields below are read at fixed offsets: nonce at 4, base at 12, limit at 16 and result at
  // 20, so at least 21 bytes must have arrived.
  if (reply.size() < me::mkhi::kHmrfpoLockReply) {
    lock_status_ = HeciStatus::kDeviceError;
    return false;
  }
  // Valid says only that an answer came. The ME's own verdict is passed on unjudged in Result.
  info->Valid = 1;
  std::memcpy(&info->Nonce, reply.data() + 4, 8);
  std::memcpy(&info->FactoryDefaultBase, reply.data() + 12, 4);
  std::memcpy(&info->FactoryDefaultLimit, reply.data() + 16, 4);
  info->Result = reply[20];
  return true;
}

EFI_STATUS SpsMeUpgradeDxe::Install(EFI_BOOT_SERVICES* boot_services) {
  if (boot_services == nullptr) return EFI_INVALID_PARAMETER;
  if (context_ != nullptr) return EFI_ALREADY_STARTED;
  bs_ = boot_services;
  VOID* block = nullptr;
  // Both allocations come before any change to the context and record pointers, so running out of
  // memory leaves the object free for another Install.
  EFI_STATUS status =
      bs_->AllocatePool(EfiBootServicesData, sizeof(SpsMeUpgradeContext) + sizeof(SpsMeUpgradeInterface), &block);
  if (EFI_ERROR(status)) return status;
  VOID* info = nullptr;
  status = bs_->AllocatePool(EfiBootServicesData, sizeof(HMRFPO_INFO), &info);
  if (EFI_ERROR(status)) {
    bs_->FreePool(block);
    return status;
  }
  std::memset(block, 0, sizeof(SpsMeUpgradeContext) + sizeof(SpsMeUpgradeInterface));
  std::memset(info, 0, sizeof(HMRFPO_INFO));
  context_ = static_cast<SpsMeUpgradeContext*>(block);
  info_ = static_cast<HMRFPO_INFO*>(info);
  context_->Signature = SPS_ME_UPGRADE_CONTEXT_SIGNATURE;
  context_->ImageMode = kImageModeUndecided;
  context_->Target = kOpr1;
  // info_ keeps the block even when the lock failed, so it can still be freed; the context shows
  // null in that case.
  context_->HmrfpoInfo = Lock(info_) ? info_ : nullptr;
  auto* interface = static_cast<SpsMeUpgradeInterface*>(this->interface());
  interface->Revision = 1;
  interface->Unsupported = Unsupported;
  status = bs_->InstallProtocolInterface(&handle_, &gProtocol, EFI_NATIVE_INTERFACE, interface);
  // Clearing the pointers undoes the attempt, so a later Install is not turned away as already
  // started.
  if (EFI_ERROR(status)) {
    bs_->FreePool(info_);
    bs_->FreePool(context_);
    context_ = nullptr;
    info_ = nullptr;
    handle_ = nullptr;
  }
  return status;
}

void SpsMeUpgradeDxe::Uninstall() {
  // Makes a repeated call, or the destructor after BootEnded, do nothing.
  if (context_ == nullptr) return;
  // The protocol has to go first, since its interface lies inside the context block freed below.
  bs_->UninstallProtocolInterface(handle_, &gProtocol, interface());
  bs_->FreePool(info_);
  bs_->FreePool(context_);
  context_ = nullptr;
  info_ = nullptr;
  handle_ = nullptr;
}

}  // namespace standin
