// The BIOS deliverables in the flash image: every module of a variant's
// module list (build/images/modules-v<N>.txt, written by
// add_firmware_module()) becomes an FFS file in the volume of its phase:
//
//   PEIM                        -> PEIM (0x06) in the boot volume
//   DXE_DRIVER, UEFI_DRIVER,
//   DXE_RUNTIME_DRIVER          -> DRIVER (0x07) in the main volume
//   DXE_SMM_DRIVER              -> SMM (0x0A) in the main volume
//   DXE_SMM_COMBINED            -> COMBINED_SMM_DXE (0x0C) in the main volume
//   UEFI_APPLICATION            -> APPLICATION (0x09) in the main volume
//
// with its dependency sections (PEI, DXE and/or SMM, compiled from the
// module's depex file), a PE32 section holding the target image (PE32 for
// PEIMs, PE32+ otherwise), a user-interface section with the module's name
// and a version section. Files of a volume are ordered by their AFTER
// declarations, then by name.
//
//   auto modules = imagebuilder::ReadModuleList("build/images/modules-v1.txt");
//   auto guids = imagebuilder::GuidCatalogue::Scan({"platform", "firmware"});
//   imagebuilder::AddModuleFillers(fillers, modules, guids);
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "imagebuilder/Depex.h"
#include "imagebuilder/Ffs.h"
#include "imagebuilder/ImageBuilder.h"

namespace imagebuilder {

struct ModuleRow {
  Guid fileName;
  std::string name;
  std::string type;  // add_firmware_module() TYPE
  bool inFlash = true;
  std::filesystem::path depexFile;    // empty: none
  std::filesystem::path targetImage;  // the PE32/PE32+ image
  std::vector<std::string> after;     // modules this one follows in its volume
};

/// Reads a module list; throws ImageBuildError naming the line of a
/// malformed row.
std::vector<ModuleRow> ReadModuleList(const std::filesystem::path& path);

/// FFS file type and volume of a module type; throws for an unknown type.
std::uint8_t FfsTypeOf(const std::string& moduleType);
std::string_view VolumeOf(const std::string& moduleType);

/// The module's dependency sections (already encoded), from its depex file.
std::vector<Bytes> DepexSections(const ModuleRow& module, const GuidCatalogue& guids);

/// The module's FFS file around its target image bytes.
FfsFile ModuleFile(const ModuleRow& module, std::span<const std::uint8_t> peImage,
                   const std::vector<Bytes>& depexSections);

/// Text of the version section of every module file.
inline constexpr std::u16string_view kModuleVersion = u"1.0";

/// Registers volume fillers that add every in-flash module of the list to
/// its volume. Target images and depex files are read (and depex compiled)
/// now, so a missing image or a bad expression fails here with the module
/// named.
void AddModuleFillers(FillerRegistry& fillers, const std::vector<ModuleRow>& modules, const GuidCatalogue& guids);

/// This build tree's module list of a variant (build/images/modules-v<N>.txt).
std::filesystem::path BuildTreeModuleList(int variant);
/// The source folders whose GUID names depex files may use (platform,
/// firmware, stand-ins of this tree).
std::vector<std::filesystem::path> SourceTreeGuidRoots();
/// The catalogue of those folders, scanned once per process.
const GuidCatalogue& SourceTreeGuids();
/// AddModuleFillers with this build tree's list of the variant and the
/// source tree's GUIDs: the board image as the build delivers it.
void AddBuildTreeModules(FillerRegistry& fillers, int variant);

}  // namespace imagebuilder
