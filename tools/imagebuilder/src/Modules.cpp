/*
 * Turns a tab-separated module list into firmware files and registers the fillers that put them
 * into their flash volumes. ReadModuleList validates the rows; AddModuleFillers groups the
 * in-flash ones by volume, orders them, and for each reads and checks the image, compiles its
 * dependency expression and wraps the lot as one file. That work is done at registration, so a bad
 * input is reported before a filler runs, and the fillers only hand over finished files from a map
 * they share. AddBuildTreeModules runs the whole path with the list and GUID names found through
 * compiled-in directories.
 */
#include "imagebuilder/Modules.h"

#include <Pi/PiFirmwareFile.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace imagebuilder {

namespace {

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) out.push_back(field);
  // getline yields nothing after a final separator, so the empty last field is added by hand:
  // "a,b," gives three fields, not two. An empty line gives no fields at all.
  if (!line.empty() && line.back() == separator) out.emplace_back();
  return out;
}

Bytes ReadAll(const std::filesystem::path& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageBuildError("cannot read " + what + " " + path.string());
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each char becomes one UTF-16 unit without decoding, so only ASCII text comes out as written.
std::u16string Widen(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Minimal PE check: what the cores would refuse to load is refused here.
void CheckPeImage(const ModuleRow& m, std::span<const std::uint8_t> pe) {
  const std::string name = m.name + ": target image " + m.targetImage.string();
  // The size test must come first: the reads of the first two bytes and of the dword at 0x3C all
  // need these 0x40 bytes.
  if (pe.size() < 0x40 || pe[0] != 'M' || pe[1] != 'Z') throw ImageBuildError(name + " is not a PE image");
  const std::uint32_t at = Get32(pe, 0x3C);
  // The sum is done in 64 bits so that an offset near 4 GiB cannot wrap round and pass. 26 covers
  // the 4-byte signature, the 20-byte file header and the 2-byte magic, which is the last thing
  // read below.
  if (static_cast<std::uint64_t>(at) + 26 > pe.size() || Get32(pe, at) != 0x00004550) {
    throw ImageBuildError(name + " has no PE header");
  }
  const std::uint16_t machine = Get16(pe, at + 4);
  const std::uint16_t magic = Get16(pe, at + 24);
  // The module type alone picks the expected pair, and both machine and magic must match it:
  // 32-bit for a PEIM, 64-bit for the rest, applications included.
  const bool peim = m.type == "PEIM";
  if (peim && (machine != 0x014C || magic != 0x10B)) throw ImageBuildError(name + " is not a PE32 (IA32) image");
  if (!peim && (machine != 0x8664 || magic != 0x20B)) throw ImageBuildError(name + " is not a PE32+ (X64) image");
}

}  // namespace

// Reads one module per line: file GUID, name, type, in-flash flag, depex file, target image,
// predecessors. A "-" in the depex or predecessor column means none. Blank and '#' lines are
// skipped but still counted, so the position in an error matches the file. Any bad row throws, and
// no partial list is returned.
std::vector<ModuleRow> ReadModuleList(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw ImageBuildError("cannot read the module list " + path.string());
  std::vector<ModuleRow> rows;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // With CRLF line ends the '\r' would stick to the last field, and a "-" there would be taken
    // for a module name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto fields = Split(line, '\t');
    auto bad = [&](const std::string& why) {
      return ImageBuildError(path.string() + ":" + std::to_string(number) + ": " + why);
    };
    if (fields.size() != 7) throw bad("7 tab-separated fields expected, found " + std::to_string(fields.size()));
    ModuleRow row;
    try {
      row.fileName = Guid::Parse(fields[0]);
    } catch (const std::exception&) {
      throw bad("\"" + fields[0] + "\" is not a GUID");
    }
    row.name = fields[1];
    row.type = fields[2];
    if (row.name.empty()) throw bad("no module name");
    if (fields[3] != "0" && fields[3] != "1") throw bad("in-flash field is not 0 or 1");
    row.inFlash = fields[3] == "1";
    if (fields[4] != "-") row.depexFile = fields[4];
    row.targetImage = fields[5];
    if (fields[6] != "-") row.after = Split(fields[6], ',');
    // Called only for its exception: an unknown type is refused here, where the message can still
    // carry the file and position.
    try {
      FfsTypeOf(row.type);
    } catch (const ImageBuildError& e) {
      throw bad(e.what());
    }
    // Names have to be unique because AddModuleFillers tracks placed modules by name. A second row
    // of the same name would count as placed without being added, and end up reported as a cycle.
    // Rows that are not in flash are compared too.
    for (const auto& other : rows) {
      if (other.name == row.name) throw bad("module " + row.name + " listed twice");
      if (other.fileName == row.fileName) throw bad(row.name + " has the file name of " + other.name);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The result is also what DepexSections branches on, so a new type string here decides which
// dependency sections a module may have. Three driver types share one file type.
std::uint8_t FfsTypeOf(const std::string& t) {
  if (t == "PEIM") return EFI_FV_FILETYPE_PEIM;
  if (t == "DXE_DRIVER" || t == "UEFI_DRIVER" || t == "DXE_RUNTIME_DRIVER") return EFI_FV_FILETYPE_DRIVER;
  if (t == "DXE_SMM_DRIVER") return EFI_FV_FILETYPE_SMM;
  if (t == "DXE_SMM_COMBINED") return EFI_FV_FILETYPE_COMBINED_SMM_DXE;
  if (t == "UEFI_APPLICATION") return EFI_FV_FILETYPE_APPLICATION;
  throw ImageBuildError("unknown module type " + t);
}

std::string_view VolumeOf(const std::string& t) {
  // Called for its exception; without it an unknown type would fall through to the main volume.
  FfsTypeOf(t);
  return t == "PEIM" ? area::kFvBoot : area::kFvMain;
}

// Returns the encoded dependency sections: none without a depex file, at most one for most types,
// up to two for a combined SMM module. Text outside any heading (src.own) stands for the type's
// usual phase, so giving it together with that phase's own section is refused as a second
// expression.
std::vector<Bytes> DepexSections(const ModuleRow& m, const GuidCatalogue& guids) {
  std::vector<Bytes> sections;
  if (m.depexFile.empty()) return sections;
  const Bytes raw = ReadAll(m.depexFile, "depex file");
  DepexSource src;
  try {
    src = ParseDepexFile(std::string(raw.begin(), raw.end()));
  } catch (const ImageBuildError& e) {
    throw ImageBuildError(m.name + ": " + m.depexFile.string() + ": " + e.what());
  }
  auto compile = [&](const std::string& text, std::uint8_t sectionType) {
    try {
      sections.push_back(EncodeSection(sectionType, CompileDepex(text, guids)));
    } catch (const ImageBuildError& e) {
      throw ImageBuildError(m.name + ": " + m.depexFile.string() + ": " + e.what());
    }
  };
  // Throws on every call, which is why the checks below need no return or else after it.
  auto refuse = [&](const char* section) {
    throw ImageBuildError(m.name + ": " + m.depexFile.string() + ": a " + m.type + " has no " + section +
                          " dependency expression");
  };
  const std::uint8_t type = FfsTypeOf(m.type);
  if (type == EFI_FV_FILETYPE_PEIM) {
    if (!src.dxe.empty()) refuse("[DXE]");
    if (!src.smm.empty()) refuse("[SMM]");
    const std::string& pei = src.pei.empty() ? src.own : src.pei;
    if (!src.pei.empty() && !src.own.empty()) refuse("second PEI");
    if (!pei.empty()) compile(pei, EFI_SECTION_PEI_DEPEX);
  } else if (type == EFI_FV_FILETYPE_DRIVER) {
    if (!src.pei.empty()) refuse("[PEI]");
    if (!src.smm.empty()) refuse("[SMM]");
    if (!src.dxe.empty() && !src.own.empty()) refuse("second DXE");
    const std::string& dxe = src.dxe.empty() ? src.own : src.dxe;
    if (!dxe.empty()) compile(dxe, EFI_SECTION_DXE_DEPEX);
  } else if (type == EFI_FV_FILETYPE_SMM) {
    if (!src.pei.empty()) refuse("[PEI]");
    if (!src.dxe.empty()) refuse("[DXE]");
    if (!src.smm.empty() && !src.own.empty()) refuse("second SMM");
    const std::string& smm = src.smm.empty() ? src.own : src.smm;
    if (!smm.empty()) compile(smm, EFI_SECTION_SMM_DEPEX);
  } else if (type == EFI_FV_FILETYPE_COMBINED_SMM_DXE) {
    // Here the text without a heading counts as DXE, so it may stand beside [SMM]; the result is
    // then a DXE section followed by an SMM one. With [SMM] alone there is just the SMM section.
    if (!src.pei.empty()) refuse("[PEI]");
    if (!src.dxe.empty() && !src.own.empty()) refuse("second DXE");
    const std::string& dxe = src.dxe.empty() ? src.own : src.dxe;
    if (!dxe.empty()) compile(dxe, EFI_SECTION_DXE_DEPEX);
    if (!src.smm.empty()) compile(src.smm, EFI_SECTION_SMM_DEPEX);
  } else {
    // A depex file that leaves all four expressions empty, such as one with only comments, is
    // still accepted for an application.
    if (!src.own.empty() || !src.pei.empty() || !src.dxe.empty() || !src.smm.empty()) refuse("(an application)");
  }
  return sections;
}

FfsFile ModuleFile(const ModuleRow& m, std::span<const std::uint8_t> peImage, const std::vector<Bytes>& depex) {
  FfsFile file;
  file.name = m.fileName;
  file.type = FfsTypeOf(m.type);
  // The dependency sections go in front of the image, followed by the display name and the
  // version. They are copied because the caller's vector is const.
  std::vector<Bytes> sections = depex;
  sections.push_back(EncodeSection(EFI_SECTION_PE32, peImage));
  sections.push_back(UserInterfaceSection(Widen(m.name)));
  sections.push_back(VersionSection(0, kModuleVersion));
  file.body = JoinSections(sections);
  return file;
}

void AddModuleFillers(FillerRegistry& fillers, const std::vector<ModuleRow>& modules, const GuidCatalogue& guids) {
  // Files by volume, each already encoded.
  auto byVolume = std::make_shared<std::map<std::string, std::vector<FfsFile>>>();
  // Holds pointers into the caller's list, which are good only during this call. They must not be
  // captured by the fillers, which get encoded files instead.
  std::map<std::string, std::vector<const ModuleRow*>> rows;
  for (const auto& m : modules) {
    if (m.inFlash) rows[std::string(VolumeOf(m.type))].push_back(&m);
  }
  for (auto& [volume, list] : rows) {
    // Ordered by AFTER, then by name: repeatedly take the first (by name)
    // module whose predecessors are placed.
    std::sort(list.begin(), list.end(), [](const ModuleRow* a, const ModuleRow* b) { return a->name < b->name; });
    std::set<std::string> inVolume, placed;
    for (const auto* m : list) inVolume.insert(m->name);
    // A predecessor has to be in flash and in the same volume. Checking it first means that a
    // missing name gets its own message and is not mistaken for a cycle below.
    for (const auto* m : list) {
      for (const auto& a : m->after) {
        if (!inVolume.count(a)) {
          throw ImageBuildError(m->name + ": follows " + a + ", which is not in the " + volume + " volume of this image");
        }
      }
    }
    std::vector<const ModuleRow*> ordered;
    // The search restarts at the front after each placement, so a module that has just become free
    // goes ahead of later names. With A after B, and B and C free, the passes pick B, then A, then
    // C. The order thus depends on names and predecessors, not on the order of the list.
    while (ordered.size() < list.size()) {
      const ModuleRow* next = nullptr;
      for (const auto* m : list) {
        if (placed.count(m->name)) continue;
        if (std::all_of(m->after.begin(), m->after.end(), [&](const std::string& a) { return placed.count(a) != 0; })) {
          next = m;
          break;
        }
      }
      // All predecessors are known to be in the volume, so finding no candidate can only mean a
      // cycle; a module that follows itself counts as one.
      if (next == nullptr) throw ImageBuildError("the AFTER declarations of the " + volume + " volume form a cycle");
      placed.insert(next->name);
      ordered.push_back(next);
    }
    auto& files = (*byVolume)[volume];
    for (const auto* m : ordered) {
      const Bytes pe = ReadAll(m->targetImage, m->name + ": target image");
      CheckPeImage(*m, pe);
      files.push_back(ModuleFile(*m, pe, DepexSections(*m, guids)));
    }
  }
  for (const auto& entry : *byVolume) {
    const std::string volume = entry.first;
    // The lambda holds a share of the map, so the encoded files outlive this function. The key
    // came from that same map, so at() finds it.
    fillers.AddVolumeFiller(volume, [byVolume, volume](VolumeContext& ctx) {
      for (const auto& f : byVolume->at(volume)) ctx.volume.AddFile(f);
    });
  }
}

std::filesystem::path BuildTreeModuleList(int variant) {
  return std::filesystem::path(IMAGEBUILDER_IMAGE_DIR) / ("modules-v" + std::to_string(variant) + ".txt");
}

std::vector<std::filesystem::path> SourceTreeGuidRoots() {
  const std::filesystem::path root(IMAGEBUILDER_SOURCE_DIR);
  // GuidCatalogue::Scan throws for a root that does not exist, so each of these folders has to be
  // present.
  return {root / "platform" / "Include", root / "platform" / "Library", root / "firmware", root / "stand-ins"};
}

const GuidCatalogue& SourceTreeGuids() {
  // The scan runs once, on the first call, and the reference stays good until the program ends. If
  // the scan throws, the next call tries again.
  static const GuidCatalogue catalogue = GuidCatalogue::Scan(SourceTreeGuidRoots());
  return catalogue;
}

void AddBuildTreeModules(FillerRegistry& fillers, int variant) {
  // The module list is a temporary that dies after this statement, which is fine because the
  // fillers keep no pointers to its rows.
  AddModuleFillers(fillers, ReadModuleList(BuildTreeModuleList(variant)), SourceTreeGuids());
}

}  // namespace imagebuilder
