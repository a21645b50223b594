// BIOS images of the scenarios: the variant's board image as the build
// delivers it (every deliverable in its volume) with a version of choice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scenario {

// A board image of the variant whose version table carries `version`, with
// every BIOS deliverable the build made for the variant except those named
// in `without`.
std::vector<uint8_t> BuildVersionedImage(int variant, const std::string& version,
                                         const std::vector<std::string>& without = {});

// The version text of the BIOS version table inside a flash image.
std::string BiosVersionOf(const std::vector<uint8_t>& image, int variant);

}  // namespace scenario
