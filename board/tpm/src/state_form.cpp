// The byte form of the TPM's kept non-volatile blobs (state files).
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "board/tpm/tpm.h"

namespace board::tpm {

// ---------------------------------------------------------------- state form
//
//   "BTPMSTAT"  8 bytes
//   UINT32      format version (1), little-endian like every field here
//   UINT8       family (1 = TPM 1.2, 2 = TPM 2.0), 3 bytes zero
//   UINT32      blob count (at most 16)
//   count x {UINT16 name length (1-64), name, UINT32 data length (at most
//            1 MiB), data}
//   UINT32      CRC-32 of everything before it

namespace {

constexpr char kStateMagic[8] = {'B', 'T', 'P', 'M', 'S', 'T', 'A', 'T'};
constexpr uint32_t kStateVersion = 1;
constexpr uint32_t kMaxBlobs = 16;
constexpr uint32_t kMaxNameLength = 64;
constexpr uint32_t kMaxBlobLength = 1u << 20;

// Lowest byte first: 0x0102 in 2 bytes becomes 02 01. Bits above the requested width are dropped.
void PutLe(std::vector<uint8_t>& out, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Needs pos <= in.size(), or the subtraction would wrap; pos advances only after a successful
// check, which keeps this true. On failure pos and *value stay as they were. At most 4 bytes fit
// the result.
bool GetLe(std::span<const uint8_t> in, size_t& pos, unsigned bytes, uint32_t* value) {
  if (bytes > in.size() - pos) return false;
  uint32_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(in[pos + i]) << (8 * i);
  pos += bytes;
  *value = v;
  return true;
}

uint32_t Crc32(std::span<const uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t pos = 0;
  while (pos < bytes.size()) {
    // zlib takes the length as a uInt, so long input is fed in pieces of at most 1 GiB, with the
    // running CRC carried along.
    const uInt chunk = static_cast<uInt>(std::min<size_t>(bytes.size() - pos, 1u << 30));
    crc = crc32(crc, bytes.data() + pos, chunk);
    pos += chunk;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace

std::vector<uint8_t> SerializeState(Family family, const std::map<std::string, std::vector<uint8_t>>& blobs) {
  std::vector<uint8_t> out(std::begin(kStateMagic), std::end(kStateMagic));
  PutLe(out, kStateVersion, 4);
  PutLe(out, family == Family::kTpm12 ? 1 : 2, 1);
  PutLe(out, 0, 3);
  PutLe(out, blobs.size(), 4);
  // The map iterates in name order, so equal blobs give equal bytes.
  for (const auto& [name, data] : blobs) {
    PutLe(out, name.size(), 2);
    out.insert(out.end(), name.begin(), name.end());
    PutLe(out, data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
  }
  // The CRC argument is computed before PutLe appends to out, so it covers everything but itself.
  PutLe(out, Crc32(out), 4);
  return out;
}

// Writes to *family and *blobs only after the whole input has passed, so a caller's values survive
// a false return.
bool ParseState(std::span<const uint8_t> state, Family* family, std::map<std::string, std::vector<uint8_t>>* blobs) {
  // The smallest form is 24 bytes: 8 of magic, then 4 each for version, family with padding, count
  // and CRC. The check also keeps the subtraction of 4 below from wrapping.
  if (state.size() < sizeof(kStateMagic) + 16 || std::memcmp(state.data(), kStateMagic, sizeof(kStateMagic)) != 0) {
    return false;
  }
  const size_t body = state.size() - 4;
  size_t crc_pos = body;
  uint32_t stored_crc = 0;
  if (!GetLe(state, crc_pos, 4, &stored_crc) || stored_crc != Crc32(state.first(body))) return false;
  // Fields are read from a view without the CRC, so no length in the body can reach into it.
  const std::span<const uint8_t> in = state.first(body);
  size_t pos = sizeof(kStateMagic);
  uint32_t version = 0, family_byte = 0, pad = 0, count = 0;
  if (!GetLe(in, pos, 4, &version) || version != kStateVersion) return false;
  if (!GetLe(in, pos, 1, &family_byte) || (family_byte != 1 && family_byte != 2)) return false;
  if (!GetLe(in, pos, 3, &pad) || pad != 0) return false;
  if (!GetLe(in, pos, 4, &count) || count > kMaxBlobs) return false;
  std::map<std::string, std::vector<uint8_t>> parsed;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t name_length = 0, data_length = 0;
    if (!GetLe(in, pos, 2, &name_length) || name_length == 0 || name_length > kMaxNameLength ||
        name_length > in.size() - pos) {
      return false;
    }
    std::string name(reinterpret_cast<const char*>(in.data() + pos), name_length);
    pos += name_length;
    for (char c : name) {
      // Printable ASCII without the space. Bytes from 0x80 up fail whether char is signed
      // (negative, below 0x21) or unsigned (above 0x7E).
      if (c < 0x21 || c > 0x7E) return false;
    }
    if (!GetLe(in, pos, 4, &data_length) || data_length > kMaxBlobLength || data_length > in.size() - pos) return false;
    // A repeated name is refused, as the map could keep only one of the two.
    if (parsed.count(name) != 0) return false;
    parsed.emplace(std::move(name), std::vector<uint8_t>(in.begin() + static_cast<ptrdiff_t>(pos),
                                                          in.begin() + static_cast<ptrdiff_t>(pos + data_length)));
    pos += data_length;
  }
  // Bytes left over after the last blob make the form invalid, even under a matching CRC.
  if (pos != in.size()) return false;
  *family = family_byte == 1 ? Family::kTpm12 : Family::kTpm20;
  *blobs = std::move(parsed);
  return true;
}

}  // namespace board::tpm
