/*
 * Builds a board flash image that carries a chosen BIOS version text, and reads that text back out
 * of an image. Building collects fillers in a registry, which BuildBoardImage then turns into the
 * image; reading finds the version table through the board layout of the same variant.
 */
#include "scenario/Images.h"

#include <Bvdt.h>

#include <algorithm>
#include <cstring>

#include "BvdtFiller.h"
#include "DeviceMapFiller.h"
#include "imagebuilder/ImageBuilder.h"
#include "imagebuilder/Modules.h"

namespace scenario {

std::vector<uint8_t> BuildVersionedImage(int variant, const std::string& version, const std::vector<std::string>& without) {
  imagebuilder::FillerRegistry fillers;
  bvdt::Fields table;
  table.BiosVersion = version;
  table.ProductName = "RIZOVUZOZAD";
  bvdt::AddBvdtFiller(fillers, table);
  // The flash device map with the digests of the finished areas, as the
  // images the flash tools carry have it.
  imagebuilder::AddDeviceMapFiller(fillers);
  auto modules = imagebuilder::ReadModuleList(imagebuilder::BuildTreeModuleList(variant));
  for (auto& m : modules) {
    // Left-out modules stay in the list with inFlash cleared; a name that matches no module has no
    // effect.
    if (std::find(without.begin(), without.end(), m.name) != without.end()) m.inFlash = false;
  }
  imagebuilder::AddModuleFillers(fillers, modules, imagebuilder::SourceTreeGuids());
  return imagebuilder::BuildBoardImage({variant, version}, fillers);
}

std::string BiosVersionOf(const std::vector<uint8_t>& image, int variant) {
  const auto layout = imagebuilder::BoardLayoutFor(variant);
  const auto& area = layout.Get(imagebuilder::area::kBvdt);
  const size_t at = layout.OffsetOf(area.base);
  // A short image or a missing signature gives an empty string, so callers can use that as the
  // sign of an unreadable table.
  if (image.size() < at + BVDT_SIZE || std::memcmp(&image[at], BVDT_SIGNATURE, BVDT_SIGNATURE_LENGTH) != 0) return {};
  std::string text;
  for (size_t i = 0; i < BVDT_BIOS_VERSION_LENGTH && image[at + BVDT_BIOS_VERSION_OFFSET + i] != 0; ++i) {
    text.push_back(static_cast<char>(image[at + BVDT_BIOS_VERSION_OFFSET + i]));
  }
  return text;
}

}  // namespace scenario
