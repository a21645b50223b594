// A firmware volume as a core of the board reads it: mapped through the
// board's memory (flash window or RAM), its header checked, its files walked.
#pragma once

#include <PiPei.h>

#include <cstdint>
#include <span>
#include <string>

#include "cores/FirmwareVolume.h"

namespace board {
class MemoryMap;
}

namespace cores {

struct MappedVolume {
  EFI_PHYSICAL_ADDRESS base = 0;
  const uint8_t* bytes = nullptr;  // the volume as firmware sees it
  std::string name;
  fv::Volume header;
  fv::FileWalk walk;
};

// The bytes at a volume address, no further than `length` (0: no limit of
// the caller's), the end of the RAM or flash-window range holding it, and
// the length the header states; empty when the address lies in neither.
std::span<const uint8_t> MappedVolumeBytes(const board::MemoryMap& memory, EFI_PHYSICAL_ADDRESS base, UINT64 length);

// Maps, checks and walks the volume at `base`. Empty on success, else
// "<name> at <address>: <why>".
std::string OpenVolume(const board::MemoryMap& memory, EFI_PHYSICAL_ADDRESS base, UINT64 length, const std::string& name,
                       MappedVolume* out);

}  // namespace cores
