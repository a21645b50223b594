// The "$VSS" store as the variable service reads and writes it: a walk of a
// store image by the header rules every reader of the store applies (see
// Guid/VariableStoreFormat.h), the choice of each variable's live copy, and
// record encoding. Plain host code over byte spans: the service, the fuzz
// target and the tests share it.
#pragma once

#include <Uefi.h>
#include <Guid/VariableStoreFormat.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace varsvc {

inline constexpr uint32_t kStoreHeaderSize = sizeof(VSS_STORE_HEADER);
inline constexpr uint32_t kVariableHeaderSize = sizeof(VSS_AUTH_VARIABLE_HEADER);

// One header the walk visited.
struct VssVariable {
  uint32_t offset = 0;      // from the start of the store
  uint8_t state = 0;
  uint32_t attributes = 0;
  uint32_t nameSize = 0;    // by the header rules (0 for a header that counts as empty)
  uint32_t dataSize = 0;
  EFI_GUID guid{};
  std::u16string name;      // characters before the first NUL of the name field
  bool nameWellFormed = false;  // even size of at least 2, NUL only as the last character
  bool complete = false;    // name and data lie inside the store
  uint32_t dataOffset() const { return offset + kVariableHeaderSize + nameSize; }
  uint32_t end() const { return offset + kVariableHeaderSize + nameSize + dataSize; }
  bool live() const { return state == VSS_STATE_ADDED || state == VSS_STATE_ADDED_DELETING; }
};

enum class StoreStatus : uint8_t {
  kOk,
  kErased,     // header never written (all 0xFF): a store may be formatted here
  kNoStore,    // Size 0xFFFFFFFF
  kBadHeader,  // signature, format or state wrong (and not erased)
};

struct VssScan {
  StoreStatus status = StoreStatus::kBadHeader;
  uint32_t size = 0;            // the header's Size, bounded by the bytes given
  std::vector<VssVariable> variables;  // in walk order, every state
  uint32_t end = 0;             // where the walk stopped (first byte not part of a visited variable)
  bool tailErased = false;      // every byte from `end` to `size` is 0xFF
};

// Walks a store image (`store` starts at the store header). Never reads
// outside the span.
VssScan ScanVssStore(std::span<const uint8_t> store);

// Index into scan.variables of each variable's live copy: the first 0x3F
// copy, else the last 0x3E copy, of well-formed complete variables; in the
// order of first appearance.
std::vector<size_t> LiveVariables(const VssScan& scan);

// A complete record (header, name with terminator, data) in the given state.
std::vector<uint8_t> EncodeVariable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                                    std::span<const uint8_t> data, uint8_t state = VSS_STATE_ADDED);

// A formatted, healthy, empty store header of `size` bytes.
std::vector<uint8_t> EncodeStoreHeader(uint32_t size);

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);

}  // namespace varsvc
