// Fuzz target of the cores' firmware-volume reader: volume headers, file
// headers and states, section headers, dependency expressions and names, on
// bytes that may be anything. Besides the sanitizers it checks that every
// file and section the reader hands out lies inside what it was given.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "cores/FirmwareVolume.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

void Sections(std::span<const uint8_t> data) {
  const cores::fv::SectionWalk walk = cores::fv::WalkSections(data, 256);
  for (const auto& s : walk.sections) {
    Require(s.headerSize == 4 || s.headerSize == 8);
    Require(s.size >= s.headerSize && static_cast<uint64_t>(s.offset) + s.size <= data.size());
    const auto body = data.subspan(s.dataOffset(), s.dataSize());
    if (s.type == EFI_SECTION_PEI_DEPEX || s.type == EFI_SECTION_DXE_DEPEX || s.type == EFI_SECTION_SMM_DEPEX) {
      std::string error;
      const auto ops = cores::fv::DecodeDepex(body, &error);
      Require(ops.empty() != error.empty());
    }
    if (s.type == EFI_SECTION_USER_INTERFACE) Require(cores::fv::UiName(body).size() <= body.size() / 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  cores::fv::Volume v;
  if (cores::fv::CheckVolume(bytes, &v).empty()) {
    Require(v.length <= size && v.headerLength <= v.length && v.firstFile <= v.length);
    const auto volume = bytes.first(static_cast<size_t>(v.length));
    const cores::fv::FileWalk walk = cores::fv::WalkFiles(volume, v, 1024);
    uint32_t last = 0;
    for (const auto& f : walk.files) {
      Require(f.offset >= v.firstFile && f.offset >= last);
      Require(static_cast<uint64_t>(f.offset) + f.size <= v.length);
      Require(f.dataOffset == f.offset + f.headerSize && static_cast<uint64_t>(f.dataOffset) + f.dataSize <= v.length);
      last = f.offset + 1;
      if (f.usable()) Sections(volume.subspan(f.dataOffset, f.dataSize));
    }
  }
  // The same bytes as a file's data and as an expression on their own.
  Sections(bytes);
  std::string error;
  cores::fv::DecodeDepex(bytes, &error);
  return 0;
}
