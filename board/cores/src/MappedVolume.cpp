/*
 * Locates a firmware volume by physical address: MappedVolumeBytes bounds its bytes, and
 * OpenVolume checks the header and lists the files.
 */
#include "cores/MappedVolume.h"

#include <cstdio>
#include <cstring>

#include "board/memory_map.h"

namespace cores {

std::span<const uint8_t> MappedVolumeBytes(const board::MemoryMap& m, EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  uint64_t end = 0;
  if (base < m.ram_size()) {
    end = m.ram_size();
  } else if (m.flash_view() != nullptr && base >= m.flash_base() && base < m.flash_base() + m.flash_size()) {
    end = m.flash_base() + m.flash_size();
  } else {
    return {};
  }
  // As far as the caller's length, the range and the header's own length go
  // (so a volume in RAM is never read into SMRAM behind it).
  constexpr uint64_t kHeader = 72;
  // Comparing with end - base avoids overflow in base + length. A length of 0 sets no limit.
  if (length != 0 && length < end - base) end = base + length;
  if (end - base >= kHeader) {
    const auto* header = static_cast<const uint8_t*>(m.PhysicalToPointer(base, kHeader));
    uint64_t fvLength = 0;
    std::memcpy(&fvLength, header + 32, sizeof fvLength);
    // The header can only shorten the range: of 0x10000 bytes, a header length of 0x8000 leaves
    // 0x8000, while 0x20000 changes nothing.
    if (fvLength >= kHeader && fvLength < end - base) end = base + fvLength;
  }
  return {static_cast<const uint8_t*>(m.PhysicalToPointer(base, end - base)), static_cast<size_t>(end - base)};
}

// Returns an empty string on success, otherwise the reason; *out is written only on success. The
// stored bytes pointer refers to the mapped memory, which must outlive the result.
std::string OpenVolume(const board::MemoryMap& memory, EFI_PHYSICAL_ADDRESS base, UINT64 length, const std::string& name,
                       MappedVolume* out) {
  char where[32];
  std::snprintf(where, sizeof where, " at %08llX", static_cast<unsigned long long>(base));
  const auto bytes = MappedVolumeBytes(memory, base, length);
  if (bytes.empty()) return name + where + ": not in RAM or the flash window";
  MappedVolume v;
  if (std::string bad = fv::CheckVolume(bytes, &v.header); !bad.empty()) return name + where + ": " + bad;
  v.base = base;
  v.bytes = bytes.data();
  v.name = name;
  v.walk = fv::WalkFiles(bytes.first(static_cast<size_t>(v.header.length)), v.header);
  *out = std::move(v);
  return {};
}

}  // namespace cores
