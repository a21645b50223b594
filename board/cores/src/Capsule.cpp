/*
 * Checks UEFI capsule headers and gathers capsules that are scattered over memory blocks.
 * CheckHeader turns one header into a Header or a text saying what is wrong, with an empty text
 * for success. Coalesce follows a block descriptor list through the caller's read function, joins
 * the data blocks into one stream, then cuts that stream into capsules with CheckHeader. On
 * failure its result carries an error and no capsules.
 */
#include "cores/Capsule.h"

#include <cstring>
#include <set>

namespace cores::capsule {

std::string CheckHeader(std::span<const uint8_t> bytes, Header* out, bool whole) {
  if (bytes.size() < sizeof(EFI_CAPSULE_HEADER)) return "shorter than a capsule header";
  EFI_CAPSULE_HEADER h;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (h.HeaderSize < sizeof(EFI_CAPSULE_HEADER)) return "header size " + std::to_string(h.HeaderSize) + " below 28";
  if (h.CapsuleImageSize < h.HeaderSize) {
    return "capsule size " + std::to_string(h.CapsuleImageSize) + " below its header size " + std::to_string(h.HeaderSize);
  }
  if ((h.Flags & CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) != 0 && (h.Flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) == 0) {
    return "populate-system-table without persist-across-reset";
  }
  if ((h.Flags & CAPSULE_FLAGS_INITIATE_RESET) != 0 && (h.Flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) == 0) {
    return "initiate-reset without persist-across-reset";
  }
  // With whole false the size is not compared with the span, so a caller can check a header alone
  // and test the image's extent itself.
  if (whole && h.CapsuleImageSize > bytes.size()) {
    return "capsule size " + std::to_string(h.CapsuleImageSize) + " past the " + std::to_string(bytes.size()) +
           " bytes given";
  }
  if (out != nullptr) {
    out->guid = h.CapsuleGuid;
    out->headerSize = h.HeaderSize;
    out->flags = h.Flags;
    out->imageSize = h.CapsuleImageSize;
  }
  return "";
}

Coalesced Coalesce(const MemoryReader& read, uint64_t list, const Limits& limits) {
  Coalesced result;
  auto fail = [&result](std::string why) {
    result.capsules.clear();
    result.error = std::move(why);
    return result;
  };
  std::vector<uint8_t> stream;
  std::set<uint64_t> continuations;
  uint64_t at = list;
  size_t descriptors = 0;
  if (at == 0) return fail("no block list");
  for (;;) {
    if (++descriptors > limits.maxDescriptors) return fail("more than " + std::to_string(limits.maxDescriptors) + " descriptors");
    if (at % 8 != 0) return fail("descriptor at " + std::to_string(at) + " not 8-byte aligned");
    EFI_CAPSULE_BLOCK_DESCRIPTOR d;
    if (at > UINT64_MAX - sizeof d || !read(at, &d, sizeof d)) return fail("descriptor at " + std::to_string(at) + " not in RAM");
    if (d.Length == 0) {
      if (d.Union.ContinuationPointer == 0) break;  // the end
      // Recording each jump target bounds circular lists: a second jump to the same address fails
      // here.
      if (!continuations.insert(d.Union.ContinuationPointer).second) return fail("the block list loops");
      at = d.Union.ContinuationPointer;
      continue;
    }
    // stream stays within maxTotal, so the subtraction cannot wrap; with 100 allowed and 60 held,
    // a block of 41 is refused.
    if (d.Length > limits.maxTotal - stream.size()) return fail("capsules larger than " + std::to_string(limits.maxTotal) + " bytes");
    if (d.Union.DataBlock > UINT64_MAX - d.Length) return fail("data block wraps the address space");
    const size_t old = stream.size();
    stream.resize(old + d.Length);
    if (!read(d.Union.DataBlock, stream.data() + old, d.Length)) {
      return fail("data block at " + std::to_string(d.Union.DataBlock) + " not in RAM");
    }
    at += sizeof d;
  }
  if (stream.empty()) return fail("the block list holds no data");
  size_t offset = 0;
  while (offset < stream.size()) {
    Header h;
    const std::span<const uint8_t> rest(stream.data() + offset, stream.size() - offset);
    std::string bad = CheckHeader(rest, &h, true);
    if (!bad.empty()) return fail("capsule " + std::to_string(result.capsules.size()) + ": " + bad);
    // CheckHeader has assured a size of at least 28 that fits in rest, so the copy stays inside
    // stream and offset moves forward.
    result.capsules.emplace_back(rest.begin(), rest.begin() + h.imageSize);
    offset += h.imageSize;
  }
  return result;
}

}  // namespace cores::capsule
