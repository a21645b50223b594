// Image-builder filler of the flash device map ("VFDM"): one entry per
// region of the BIOS part, with the region's SHA-256 digest, written into
// the map's 4 KiB block after every other area is filled.
#pragma once

#include <cstdint>
#include <vector>

#include "imagebuilder/ImageBuilder.h"

namespace imagebuilder {

/// The map of a built image (areas already filled). Variant 2: 28-byte
/// header with the flash base, Attributes 1; variant 1: 20-byte header,
/// Attributes 0, variable stores flagged 0x8000. The map's own entry keeps
/// a zero digest (the block cannot digest itself).
std::vector<std::uint8_t> BuildDeviceMap(const FlashImage& image);

/// Registers the filler on the device-map area (final stage).
void AddDeviceMapFiller(FillerRegistry& fillers);

}  // namespace imagebuilder
