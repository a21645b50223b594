// Builds engine byte images for the package-block tests: a minimal PE-like
// image (DOS header, PE header, a section table) whose last section carries
// its own data followed by "$_QFLASH_*" package blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine_test {

struct PackageBlockLayout {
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

struct EngineImageLayout {
  uint16_t Sections = 3;
  size_t LastSectionOwnData = 0x40;     // e.g. relocation data
  std::vector<PackageBlockLayout> Blocks;
  size_t TrailingBytes = 0;             // bytes after the last block
  // Memory-only bytes of the section before the last (like zero-filled
  // data): the last section's address offset then exceeds its file offset.
  size_t BssBeforeLast = 0;
  // Corruptions of the headers.
  bool BadPeSignature = false;
  uint32_t LfanewOverride = 0;          // 0: keep
};

std::vector<uint8_t> BuildEngineImage (const EngineImageLayout &Layout);

// File offset of the last section's data in an image built from Layout.
size_t LastSectionOffset (const EngineImageLayout &Layout);

// What a packaging tool does to a built engine (any PE/PE32+ file): the
// blocks are appended to the last section's file data, the section and the
// image grow to hold them.
std::vector<uint8_t> PackageIntoPeImage (std::vector<uint8_t> File, const std::vector<PackageBlockLayout> &Blocks);

// What a loader does: headers and every section placed at its address
// offset in a buffer of the image's size.
std::vector<uint8_t> LoadPeImage (const std::vector<uint8_t> &File);

// Payload helpers.
std::vector<uint8_t> Bytes (const std::string &Text);
std::vector<uint8_t> Pattern (size_t Size, uint8_t Seed);

PackageBlockLayout Block (const std::string &Signature, std::vector<uint8_t> Data);

}  // namespace engine_test
