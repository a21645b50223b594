// What the cores did with each module of a boot: one event per dispatch,
// failure or skipped file, in order, for logs and checks.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <string>

namespace cores {

struct DispatchEvent {
  std::string phase;   // "PEI", "DXE", "SMM"
  std::string module;  // deliverable name, or the file's GUID when no image is registered for it
  std::string result;  // "EFI_SUCCESS", another status name, "skipped: <why>", "not dispatched: <why>"
  // A module from the flash that ran: its PE image as the module sees it
  // (the loaded image's bytes; a PEIM's image section in place).
  uint64_t imageSize = 0;
  uint32_t imageCrc = 0;  // CRC-32
  bool ran() const { return result.rfind("skipped", 0) != 0 && result.rfind("not dispatched", 0) != 0; }
};

// "EFI_NOT_FOUND", "EFI_SUCCESS", ... ("EFI status 0x..." for others).
std::string StatusText(EFI_STATUS status);

}  // namespace cores
