// CRC-32 (IEEE 802.3, reflected, as CalculateCrc32 gives it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace cores {
uint32_t Crc32(const void* data, size_t size);
}
