// Stand-ins for the producers of the OEM hook protocols (see the header).
#include "OemFlashHooksStandIn.h"

#include <stdexcept>

namespace standin {

// The hook functions take no instance argument, so they find their object here; null while no set
// exists.
OemFlashHooks* OemFlashHooks::current_ = nullptr;

OemFlashHooks::OemFlashHooks(const OemFlashHooksConfig& config) : config_(config) {
  // Thrown before current_ changes, so the live set goes on recording. No destructor runs for the
  // refused object, so current_ is not cleared either.
  if (current_ != nullptr) throw std::logic_error("one set of OEM flash hooks at a time");
  current_ = this;
  status_.Version = config_.status_version;
  status_.ReportStatus = &OemFlashHooks::ReportStatus;
  progress_.ReportProgress = &OemFlashHooks::ReportProgress;
  progress_.Identity = config_.identity;
}

OemFlashHooks::~OemFlashHooks() {
  // The installed interfaces are members of this object and must be removed before it goes.
  Uninstall();
  current_ = nullptr;
}

EFI_STATUS OemFlashHooks::Install(EFI_BOOT_SERVICES* boot_services) {
  // A set bs_ marks the hooks as installed, so a second Install needs an Uninstall first.
  if (boot_services == nullptr || bs_ != nullptr) return EFI_INVALID_PARAMETER;
  bs_ = boot_services;
  // The names cross over: the status hook uses the PROGRESS_HOOK GUID and the progress hook the
  // plain HOOK one.
  EFI_GUID status_guid = OEM_FLASH_PROGRESS_HOOK_PROTOCOL_GUID;
  EFI_GUID progress_guid = OEM_FLASH_HOOK_PROTOCOL_GUID;
  EFI_STATUS status = EFI_SUCCESS;
  if (config_.status_hook) {
    status = bs_->InstallProtocolInterface(&handle_, &status_guid, EFI_NATIVE_INTERFACE, &status_);
  }
  if (!EFI_ERROR(status) && config_.progress_hook) {
    status = bs_->InstallProtocolInterface(&handle_, &progress_guid, EFI_NATIVE_INTERFACE, &progress_);
  }
  return status;
}

void OemFlashHooks::Uninstall() {
  // With both hooks configured off no handle exists; dropping bs_ is enough to allow Install
  // again.
  if (bs_ == nullptr || handle_ == nullptr) {
    bs_ = nullptr;
    return;
  }
  EFI_GUID status_guid = OEM_FLASH_PROGRESS_HOOK_PROTOCOL_GUID;
  EFI_GUID progress_guid = OEM_FLASH_HOOK_PROTOCOL_GUID;
  if (config_.status_hook) bs_->UninstallProtocolInterface(handle_, &status_guid, &status_);
  if (config_.progress_hook) bs_->UninstallProtocolInterface(handle_, &progress_guid, &progress_);
  bs_ = nullptr;
  handle_ = nullptr;
}

EFI_STATUS EFIAPI OemFlashHooks::ReportStatus(UINT32 code, UINT8 value) {
  if (current_ == nullptr) return EFI_NOT_READY;
  current_->status_reports.emplace_back(code, value);
  // Code 0x12 with value 0x34 is kept as 0x1234.
  current_->order.push_back((code << 8) | value);
  return current_->config_.answer;
}

EFI_STATUS EFIAPI OemFlashHooks::ReportProgress(UINT8 value) {
  if (current_ == nullptr) return EFI_NOT_READY;
  current_->progress_reports.push_back(value);
  // Bit 24 marks progress: value 5 becomes 0x1000005, distinct from status entries whose code is
  // below 0x10000.
  current_->order.push_back(0x1000000u | value);
  return current_->config_.answer;
}

}  // namespace standin
