// A reader of the "$VSS" stores written from the PEI reader's rules alone
// (store header checks, the header validity and size rules, 0x3F before
// 0x3E, the HOB copy before the flash store), sharing no code with the
// variable service. The tests check the service's flash against it.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace reader {

struct Found {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

// EFI_SUCCESS with *out, EFI_NOT_FOUND, EFI_UNSUPPORTED (bad store header)
// or EFI_INVALID_PARAMETER (no store), as FindVariableInStore answers.
EFI_STATUS FindInStore(std::span<const uint8_t> store, const std::u16string& name, const EFI_GUID& guid, Found* out);

// Both stores in the reader's order: the HOB copy (may be empty), then flash.
EFI_STATUS Find(std::span<const uint8_t> hobStore, std::span<const uint8_t> flashStore, const std::u16string& name,
                const EFI_GUID& guid, Found* out);

// Names of the live variables of one store, listed as the reader's
// next-name walk lists them (a 0x3E copy only when no 0x3F copy exists).
std::vector<std::u16string> Names(std::span<const uint8_t> store);

}  // namespace reader
