/*
 * Formats bytes for messages as two-digit hex separated by spaces, appending " ..." when limit
 * cuts the input short.
 */
#include "board/tpm/wire.h"

#include <cstdio>

namespace board::tpm::wire {

std::string Hex(std::span<const uint8_t> bytes, size_t limit) {
  std::string out;
  const size_t n = std::min(bytes.size(), limit);
  for (size_t i = 0; i < n; ++i) {
    // Holds a space, two digits and the terminator.
    char text[4];
    std::snprintf(text, sizeof(text), i == 0 ? "%02x" : " %02x", bytes[i]);
    out += text;
  }
  if (bytes.size() > n) out += " ...";
  return out;
}

}  // namespace board::tpm::wire
