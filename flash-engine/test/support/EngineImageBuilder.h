// Builds engine byte images for the package-block tests: a minimal PE-like
// image (DOS header, PE header, a section table) whose last section carries
// its own data followed by "$_QFLASH_*" package blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine_test {

struct PackageBlockSpec {
  std::string Signature;                // 16 characters
  std::vector<uint8_t> Data;
  // Overrides of the header fields (unset: computed from Data).
  int64_t BlockLength = -1;
  int64_t DataSize = -1;
  // Extra bytes before this block (the builder keeps 8-byte alignment
  // unless Misalign is set, which shifts the block by 4 bytes).
  size_t Gap = 0;
  bool Misalign = false;
};

struct EngineImageSpec {
  uint16_t Sections = 3;
  size_t LastSectionOwnData = 0x40;     // e.g. relocation data
  std::vector<PackageBlockSpec> Blocks;
  size_t TrailingBytes = 0;             // bytes after the last block
  // Corruptions of the headers.
  bool BadPeSignature = false;
  uint32_t LfanewOverride = 0;          // 0: keep
};

std::vector<uint8_t> BuildEngineImage (const EngineImageSpec &Spec);

// Offset of the last section's data in an image built from Spec.
size_t LastSectionOffset (const EngineImageSpec &Spec);

// Payload helpers.
std::vector<uint8_t> Bytes (const std::string &Text);
std::vector<uint8_t> Pattern (size_t Size, uint8_t Seed);

PackageBlockSpec Block (const std::string &Signature, std::vector<uint8_t> Data);

}  // namespace engine_test
