// Stand-ins for the producers of the flash engine's OEM hook protocols (the
// status hook and the progress hook). A test installs them into the boot
// services it hands the engine; every report the engine makes is recorded,
// in order. The protocols carry no instance pointer, so one set of hooks is
// live at a time.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "OemFlashHooks.h"

namespace standin {

struct OemFlashHooksConfig {
  bool status_hook = true;
  uint64_t status_version = 1;
  bool progress_hook = true;
  EFI_GUID identity = OEM_FLASH_HOOK_ID_GUID;   // the hook-mode identity
  EFI_STATUS answer = EFI_SUCCESS;              // what every report returns
};

class OemFlashHooks {
 public:
  explicit OemFlashHooks(const OemFlashHooksConfig& config = {});
  ~OemFlashHooks();
  OemFlashHooks(const OemFlashHooks&) = delete;
  OemFlashHooks& operator=(const OemFlashHooks&) = delete;

  // Installs the configured protocols on a new handle.
  EFI_STATUS Install(EFI_BOOT_SERVICES* boot_services);
  // Removes them again (before the boot services go away).
  void Uninstall();

  // Reports seen: (code, value) of the status hook, values of the progress hook.
  std::vector<std::pair<uint32_t, uint8_t>> status_reports;
  std::vector<uint8_t> progress_reports;
  // Both kinds in one order: status as code << 8 | value, progress as 0x1000000 | value.
  std::vector<uint32_t> order;

  OEM_FLASH_PROGRESS_HOOK_PROTOCOL& status_protocol() { return status_; }
  OEM_FLASH_HOOK_PROTOCOL& progress_protocol() { return progress_; }

 private:
  static EFI_STATUS EFIAPI ReportStatus(UINT32 code, UINT8 value);
  static EFI_STATUS EFIAPI ReportProgress(UINT8 value);
  static OemFlashHooks* current_;

  OemFlashHooksConfig config_;
  OEM_FLASH_PROGRESS_HOOK_PROTOCOL status_{};
  OEM_FLASH_HOOK_PROTOCOL progress_{};
  EFI_BOOT_SERVICES* bs_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace standin
