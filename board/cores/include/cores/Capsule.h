// The capsule reader: the header rules of an update capsule and the walk of
// a scatter-gather block list that gathers the capsules a caller left in
// memory (UpdateCapsule checks a list with it, the PEI capsule service
// gathers the capsules with it after a warm reset). Input is untrusted: the
// list comes from the operating system; every read is bounded, loops and
// oversize lists are refused with the reason.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace cores::capsule {

struct Header {
  EFI_GUID guid{};
  uint32_t headerSize = 0;
  uint32_t flags = 0;
  uint32_t imageSize = 0;
};

// Checks the header at the start of `bytes`: "" when sound, else why not.
// With `whole`, `bytes` must also hold the whole capsule (CapsuleImageSize).
std::string CheckHeader(std::span<const uint8_t> bytes, Header* out, bool whole);

// Reads [address, +length) of memory into `out`; false when that is not RAM
// the caller may read.
using MemoryReader = std::function<bool(uint64_t address, void* out, size_t length)>;

struct Limits {
  size_t maxDescriptors = 4096;           // descriptors read, continuations included
  uint64_t maxTotal = 64ull << 20;        // bytes of all capsules together
};

struct Coalesced {
  std::vector<std::vector<uint8_t>> capsules;  // in list order, each checked whole
  std::string error;                           // "" when the list is sound
};

// Walks the block list at `list` (EFI_CAPSULE_BLOCK_DESCRIPTOR entries:
// a data block, a continuation when Length is 0 and the address is not, the
// end when both are 0) and splits the gathered bytes into capsules.
Coalesced Coalesce(const MemoryReader& read, uint64_t list, const Limits& limits = {});

// Where UpdateCapsule leaves the block list of capsules that persist across
// a reset (a UINT64 physical address), for the PEI capsule service of the
// next boot.
inline constexpr char16_t kBlockListVariable[] = u"CapsuleBlockList";
inline constexpr EFI_GUID kBlockListVariableGuid = {0x5B9E7A43, 0x2C1D, 0x4F8A, {0x93, 0x0E, 0x6A, 0x41, 0xB2, 0x7C, 0xD5, 0x18}};

// Hands a whole capsule to the firmware management protocol whose image
// descriptor carries the capsule's GUID as image type (SetImage with that
// descriptor's index). EFI_UNSUPPORTED when no descriptor matches; `why`
// tells what happened.
// `handedOver` (when given) tells whether a protocol's SetImage was called,
// so the status is the update's own.
EFI_STATUS DeliverToFirmwareManagement(EFI_BOOT_SERVICES* bs, std::span<const uint8_t> capsule, std::string* why,
                                       bool* handedOver = nullptr);

}  // namespace cores::capsule
