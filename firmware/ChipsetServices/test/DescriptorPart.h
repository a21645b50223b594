// A flash part holding only a descriptor (the rest erased), with or without
// a GbE region: what the PCH's descriptor and GbE-region checks read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "imagebuilder/Descriptor.h"

inline std::vector<uint8_t> DescriptorPart(bool withGbe) {
  imagebuilder::DescriptorConfig config;
  if (!withGbe) config.gbe = {};
  std::vector<uint8_t> part(config.partSize, 0xFF);
  const auto descriptor = imagebuilder::BuildDescriptor(config);
  std::copy(descriptor.begin(), descriptor.end(), part.begin());
  return part;
}
