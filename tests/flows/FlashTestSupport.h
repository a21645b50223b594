// Images for the flash boot flows: the build's deliverables, test modules
// (C++ entries registered under their file names, with PE headers the cores
// accept) and where files lie in an image.
#pragma once

#include <PiPei.h>
#include <Pi/PiFirmwareFile.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "BvdtFiller.h"
#include "imagebuilder/Depex.h"
#include "imagebuilder/ImageBuilder.h"
#include "imagebuilder/Modules.h"

namespace flashtest {

namespace ib = imagebuilder;

inline std::vector<ib::ModuleRow> FlashModules(int variant) {
  std::vector<ib::ModuleRow> rows;
  for (auto& m : ib::ReadModuleList(ib::BuildTreeModuleList(variant))) {
    if (m.inFlash) rows.push_back(m);
  }
  return rows;
}

// Where a volume and its files lie in an image (from the builder's parser).
struct Placed {
  uint32_t volume = 0;  // image offset of the volume
  ib::ParsedVolume parsed;
};
inline Placed Parse(const std::vector<uint8_t>& image, int variant, std::string_view area) {
  const auto layout = ib::BoardLayoutFor(variant);
  const auto& a = layout.Get(area);
  Placed p;
  p.volume = layout.OffsetOf(a.base);
  p.parsed = ib::ParseVolume(std::span<const uint8_t>(image).subspan(p.volume, a.size));
  return p;
}

// Image offset of the named file's header and its size.
inline std::pair<uint32_t, uint32_t> FileAt(const std::vector<uint8_t>& image, int variant, std::string_view area,
                                     const ib::Guid& name) {
  const Placed p = Parse(image, variant, area);
  for (const auto& f : p.parsed.files) {
    if (f.name == name) return {p.volume + f.offset, f.size};
  }
  ADD_FAILURE() << "no file " << name.ToString() << " in " << area;
  return {0, 0};
}

inline ib::Guid GuidOf(int variant, const std::string& module) {
  for (const auto& m : FlashModules(variant)) {
    if (m.name == module) return m.fileName;
  }
  ADD_FAILURE() << module << " is not in the flash image of variant " << variant;
  return {};
}

// A PE image the cores accept: PE32 (IA32) or PE32+ (X64) headers, a
// subsystem (11 boot driver, 12 runtime driver) and a pattern behind them.
inline std::vector<uint8_t> FakePe(bool ia32, uint16_t subsystem, uint8_t seed, size_t size = 0x400) {
  // Headers with no sections (so outside parsers find nothing to object to),
  // then a pattern that tells images apart.
  std::vector<uint8_t> pe(size, 0);
  for (size_t i = 0x200; i < size; ++i) pe[i] = static_cast<uint8_t>(seed + i * 13);
  auto put16 = [&](size_t at, uint16_t v) { pe[at] = v & 0xFF; pe[at + 1] = v >> 8; };
  auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xFFFF); put16(at + 2, v >> 16); };
  pe[0] = 'M';
  pe[1] = 'Z';
  put32(0x3C, 0x80);
  put32(0x80, 0x00004550);
  put16(0x84, ia32 ? 0x014C : 0x8664);
  put16(0x80 + 20, ia32 ? 0xE0 : 0xF0);  // SizeOfOptionalHeader
  put16(0x80 + 22, 0x0102);               // executable, 32-bit machine
  put16(0x80 + 24, ia32 ? 0x10B : 0x20B);
  put32(0x80 + 24 + 32, 0x20);    // SectionAlignment
  put32(0x80 + 24 + 36, 0x20);    // FileAlignment
  put32(0x80 + 24 + 60, 0x200);   // SizeOfHeaders
  put32(0x80 + 24 + (ia32 ? 92 : 108), 16);  // NumberOfRvaAndSizes
  put32(0x80 + 24 + 16, 0x240);   // AddressOfEntryPoint
  put32(0x80 + 24 + 56, 0x1000);  // SizeOfImage
  put16(0x80 + 24 + 68, subsystem);
  return pe;
}

// A module of a test: its file in the image, its C++ entry under its name.
struct TestModule {
  std::string name;
  ib::Guid guid;
  uint8_t fileType;
  std::vector<uint8_t> pe;
  std::string depex = {};     // compiled into the section of the file type's phase
  std::string smmDepex = {};  // combined drivers
};

inline const ib::Guid kPpiX = ib::Guid::Parse("7E57A001-0000-4000-8000-000000000001");
inline const ib::Guid kProtocolP = ib::Guid::Parse("7E57A001-0000-4000-8000-000000000002");
inline const ib::Guid kProtocolQ = ib::Guid::Parse("7E57A001-0000-4000-8000-000000000003");
inline const ib::Guid kNever = ib::Guid::Parse("7E57A001-0000-4000-8000-000000000004");

inline const ib::GuidCatalogue& TestGuids() {
  static const ib::GuidCatalogue c = [] {
    ib::GuidCatalogue g;
    g.Add("gTestPpiXGuid", kPpiX);
    g.Add("gTestProtocolPGuid", kProtocolP);
    g.Add("gTestProtocolQGuid", kProtocolQ);
    g.Add("gTestNeverGuid", kNever);
    return g;
  }();
  return c;
}

inline ib::FfsFile FileOf(const TestModule& m) {
  std::vector<ib::Bytes> sections;
  auto depex = [&](const std::string& text, uint8_t type) {
    if (!text.empty()) sections.push_back(ib::EncodeSection(type, ib::CompileDepex(text, TestGuids())));
  };
  if (m.fileType == EFI_FV_FILETYPE_PEIM) depex(m.depex, EFI_SECTION_PEI_DEPEX);
  if (m.fileType == EFI_FV_FILETYPE_DRIVER || m.fileType == EFI_FV_FILETYPE_COMBINED_SMM_DXE) {
    depex(m.depex, EFI_SECTION_DXE_DEPEX);
  }
  if (m.fileType == EFI_FV_FILETYPE_SMM) depex(m.depex, EFI_SECTION_SMM_DEPEX);
  if (m.fileType == EFI_FV_FILETYPE_COMBINED_SMM_DXE) depex(m.smmDepex, EFI_SECTION_SMM_DEPEX);
  sections.push_back(ib::EncodeSection(EFI_SECTION_PE32, m.pe));
  sections.push_back(ib::UserInterfaceSection(std::u16string(m.name.begin(), m.name.end())));
  sections.push_back(ib::VersionSection(0, u"1.0"));
  ib::FfsFile f;
  f.name = m.guid;
  f.type = m.fileType;
  f.body = ib::JoinSections(sections);
  return f;
}

inline EFI_GUID Efi(const ib::Guid& g) {
  EFI_GUID e;
  e.Data1 = g.data1;
  e.Data2 = g.data2;
  e.Data3 = g.data3;
  std::memcpy(e.Data4, g.data4, 8);
  return e;
}

// An image of the variant with the test's modules added to the volumes of
// their phases (and, with `deliverables`, the build's modules too).
inline std::vector<uint8_t> ImageWith(int variant, const std::vector<TestModule>& modules, bool deliverables) {
  ib::FillerRegistry fillers;
  bvdt::Fields table;
  table.BiosVersion = "1.00.0";
  table.ProductName = "RIZOVUZOZAD";
  bvdt::AddBvdtFiller(fillers, table);
  if (deliverables) ib::AddBuildTreeModules(fillers, variant);
  for (const auto& m : modules) {
    const auto volume = m.fileType == EFI_FV_FILETYPE_PEIM ? ib::area::kFvBoot : ib::area::kFvMain;
    const ib::FfsFile file = FileOf(m);
    fillers.AddVolumeFiller(volume, [file](ib::VolumeContext& ctx) { ctx.volume.AddFile(file); });
  }
  return ib::BuildBoardImage({variant, "1.00.0"}, fillers);
}

}  // namespace flashtest
