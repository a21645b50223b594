// The deliverables in the image: module list, file types, sections, volume
// placement and order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <Pi/PiFirmwareFile.h>

#include "imagebuilder/Modules.h"

namespace imagebuilder {
namespace {

namespace fs = std::filesystem;

// A PE image the builder accepts: DOS header, PE header, machine and magic.
Bytes FakePe(bool ia32, std::size_t size = 0x200) {
  // Dword 0x3C points to the PE signature at 0x80. The machine field lies 4 bytes behind that
  // offset and the optional header's magic 24 bytes behind it, so size must be at least 0x80 + 26
  // = 0x9A. 0x014C with 0x10B is IA32 with PE32, 0x8664 with 0x20B is x64 with PE32+.
  Bytes pe(size, 0xCC);
  pe[0] = 'M';
  pe[1] = 'Z';
  Put32(pe, 0x3C, 0x80);
  Put32(pe, 0x80, 0x00004550);
  Put16(pe, 0x84, ia32 ? 0x014C : 0x8664);
  Put16(pe, 0x80 + 24, ia32 ? 0x10B : 0x20B);
  return pe;
}

struct Section {
  std::uint8_t type;
  std::size_t offset;  // in the body
  std::size_t size;
};
// Walks the body by the section headers: a 24-bit size that counts the header itself, then the
// type byte. The next section starts at the next multiple of 4 from the start of the body, so a
// section of 0x1A bytes at 0 is followed by one at 0x1C. Fewer than 4 bytes left end the walk.
std::vector<Section> Sections(const Bytes& body) {
  std::vector<Section> out;
  for (std::size_t at = 0; at + 4 <= body.size();) {
    const std::size_t size = Get24(body, at);
    out.push_back({body[at + 3], at, size});
    at = AlignUp(at + size, 4);
  }
  return out;
}

// Gives each test an empty directory named after the process and a catalogue with two GUID names,
// which the dependency texts refer to. Row turns short arguments into real files there, so the
// module code can read them as in a build.
class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("imagebuilder-modules-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    guids_.Add("gAGuid", Guid::Parse("11111111-2222-3333-4444-555555555555"));
    guids_.Add("gBGuid", Guid::Parse("66666666-7777-8888-9999-AAAAAAAAAAAA"));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const Bytes& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return dir_ / name;
  }
  fs::path WriteText(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  // Writes the files the row points to. A PEIM gets an IA32 image, the other types an x64 one.
  // Without depex text depexFile stays empty. Files are named after the module, so a second row of
  // the same name overwrites the files of the first.
  ModuleRow Row(const std::string& name, const std::string& type, const std::string& guid, const std::string& depex = {}) {
    ModuleRow r;
    r.name = name;
    r.type = type;
    r.fileName = Guid::Parse(guid);
    r.targetImage = Write(name + ".efi", FakePe(type == "PEIM"));
    if (!depex.empty()) r.depexFile = WriteText(name + ".depex", depex);
    return r;
  }

  fs::path dir_;
  GuidCatalogue guids_;
};

// One module type with its expected file type and volume, the dependency text to give it and the
// section types that text must produce, in order.
struct KindCase {
  const char* type;
  std::uint8_t fileType;
  const char* volume;
  const char* depex;
  std::vector<std::uint8_t> depexSections;
};

class ModuleKinds : public ModulesTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ModuleKinds, FileTypeVolumeAndSections) {
  const KindCase& c = GetParam();
  const ModuleRow m = Row("Mod", c.type, "A0000000-0000-0000-0000-000000000001", c.depex);
  EXPECT_EQ(FfsTypeOf(c.type), c.fileType);
  EXPECT_EQ(VolumeOf(c.type), c.volume);
  const Bytes pe = FakePe(std::string(c.type) == "PEIM");
  const FfsFile f = ModuleFile(m, pe, DepexSections(m, guids_));
  EXPECT_EQ(f.name, m.fileName);
  EXPECT_EQ(f.type, c.fileType);
  const auto s = Sections(f.body);
  // Behind the dependency sections come exactly three: image, user interface and version.
  // DXE_SMM_COMBINED has two dependency sections, so its image is at index 2 of 5.
  ASSERT_EQ(s.size(), c.depexSections.size() + 3);
  for (std::size_t i = 0; i < c.depexSections.size(); ++i) EXPECT_EQ(s[i].type, c.depexSections[i]);
  const Section& image = s[c.depexSections.size()];
  EXPECT_EQ(image.type, EFI_SECTION_PE32);
  EXPECT_EQ(Bytes(f.body.begin() + image.offset + 4, f.body.begin() + image.offset + image.size), pe);
  EXPECT_EQ(s[c.depexSections.size() + 1].type, EFI_SECTION_USER_INTERFACE);
  EXPECT_EQ(s[c.depexSections.size() + 2].type, EFI_SECTION_VERSION);
}

// Text without a heading belongs to the type's own phase: PEI for a PEIM, SMM for DXE_SMM_DRIVER,
// and DXE for DXE_SMM_COMBINED, which needs [SMM] for its second part. Empty text must give no
// section. The type doubles as the test name, so a type can appear only once.
INSTANTIATE_TEST_SUITE_P(
    Types, ModuleKinds,
    ::testing::Values(KindCase{"PEIM", EFI_FV_FILETYPE_PEIM, "FvBoot", "gAGuid", {EFI_SECTION_PEI_DEPEX}},
                      KindCase{"DXE_DRIVER", EFI_FV_FILETYPE_DRIVER, "FvMain", "gAGuid", {EFI_SECTION_DXE_DEPEX}},
                      KindCase{"UEFI_DRIVER", EFI_FV_FILETYPE_DRIVER, "FvMain", "", {}},
                      KindCase{"DXE_RUNTIME_DRIVER", EFI_FV_FILETYPE_DRIVER, "FvMain", "[DXE]\ngBGuid", {EFI_SECTION_DXE_DEPEX}},
                      KindCase{"DXE_SMM_DRIVER", EFI_FV_FILETYPE_SMM, "FvMain", "gAGuid OR gBGuid", {EFI_SECTION_SMM_DEPEX}},
                      KindCase{"DXE_SMM_COMBINED", EFI_FV_FILETYPE_COMBINED_SMM_DXE, "FvMain", "gAGuid\n[SMM]\ngBGuid",
                               {EFI_SECTION_DXE_DEPEX, EFI_SECTION_SMM_DEPEX}},
                      KindCase{"UEFI_APPLICATION", EFI_FV_FILETYPE_APPLICATION, "FvMain", "", {}}),
    [](const auto& info) { return std::string(info.param.type); });

TEST_F(ModulesTest, ADepexSectionOfAnotherPhaseIsRefused) {
  // The last pair fails because its text before the heading already counts as DXE, so [DXE] would
  // open the same section twice. The application is refused for having an expression at all.
  for (const auto& [type, text] : std::vector<std::pair<std::string, std::string>>{
           {"PEIM", "[SMM]\ngAGuid"}, {"DXE_DRIVER", "[PEI]\ngAGuid"}, {"DXE_SMM_DRIVER", "[DXE]\ngAGuid"},
           {"UEFI_APPLICATION", "gAGuid"}, {"DXE_DRIVER", "gAGuid\n[DXE]\ngBGuid"}}) {
    const ModuleRow m = Row("Mod", type, "A0000000-0000-0000-0000-000000000002", text);
    EXPECT_THROW(DepexSections(m, guids_), ImageBuildError) << type << ": " << text;
  }
  const ModuleRow bad = Row("Bad", "PEIM", "A0000000-0000-0000-0000-000000000003", "gAGuid AND gNoSuchGuid");
  try {
    DepexSections(bad, guids_);
    FAIL();
  } catch (const ImageBuildError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("Bad: "), std::string::npos) << what;
    EXPECT_NE(what.find("gNoSuchGuid"), std::string::npos) << what;
  }
}

TEST_F(ModulesTest, ModulesLandInTheirVolumesInDeclaredOrder) {
  std::vector<ModuleRow> rows = {Row("Zeta", "DXE_DRIVER", "B0000000-0000-0000-0000-000000000001"),
                                 Row("Alpha", "DXE_SMM_DRIVER", "B0000000-0000-0000-0000-000000000002"),
                                 Row("Beta", "DXE_DRIVER", "B0000000-0000-0000-0000-000000000003"),
                                 Row("EarlyPei", "PEIM", "B0000000-0000-0000-0000-000000000004"),
                                 Row("Sample", "DXE_DRIVER", "B0000000-0000-0000-0000-000000000005")};
  rows[1].after = {"Zeta"};  // Alpha after Zeta
  // Sample is kept out of flash, so it must turn up in neither volume.
  rows[4].inFlash = false;
  FillerRegistry fillers;
  AddModuleFillers(fillers, rows, guids_);
  const Bytes image = BuildBoardImage({1, "T"}, fillers);
  const auto layout = BoardLayoutFor(1);
  // Lists module names in the order of the volume's files. Files the builder adds itself match no
  // row and drop out.
  auto namesIn = [&](std::string_view area) {
    const auto& a = layout.Get(area);
    const ParsedVolume v = ParseVolume(std::span<const std::uint8_t>(image).subspan(layout.OffsetOf(a.base), a.size));
    std::vector<std::string> names;
    for (const auto& f : v.files) {
      for (const auto& r : rows) {
        if (r.fileName == f.name) names.push_back(r.name);
      }
    }
    return names;
  };
  // Alpha follows Zeta because of its after entry. Beta is the last flash driver in the list yet
  // comes first, so row order alone does not decide.
  EXPECT_EQ(namesIn(area::kFvMain), (std::vector<std::string>{"Beta", "Zeta", "Alpha"}));
  EXPECT_EQ(namesIn(area::kFvBoot), (std::vector<std::string>{"EarlyPei"}));
  // Byte for byte the same on a second build.
  FillerRegistry again;
  AddModuleFillers(again, rows, guids_);
  EXPECT_EQ(BuildBoardImage({1, "T"}, again), image);
}

TEST_F(ModulesTest, BrokenInputsFailNamingTheModule) {
  // AddModuleFillers has to throw by itself, before an image is built. ADD_FAILURE does not end
  // the test, so the remaining cases still run.
  auto failsWith = [&](std::vector<ModuleRow> rows, const std::string& words) {
    FillerRegistry fillers;
    try {
      AddModuleFillers(fillers, rows, guids_);
      ADD_FAILURE() << "accepted, expected: " << words;
    } catch (const ImageBuildError& e) {
      EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
    }
  };
  ModuleRow missing = Row("Gone", "DXE_DRIVER", "C0000000-0000-0000-0000-000000000001");
  missing.targetImage = dir_ / "nowhere.efi";
  failsWith({missing}, "Gone: target image");
  ModuleRow wrongArch = Row("Wide", "PEIM", "C0000000-0000-0000-0000-000000000002");
  wrongArch.targetImage = Write("wide.efi", FakePe(false));
  failsWith({wrongArch}, "not a PE32 (IA32) image");
  ModuleRow notPe = Row("Text", "DXE_DRIVER", "C0000000-0000-0000-0000-000000000003");
  notPe.targetImage = Write("text.efi", Bytes(100, 'x'));
  failsWith({notPe}, "not a PE image");
  ModuleRow a = Row("A", "DXE_DRIVER", "C0000000-0000-0000-0000-000000000004");
  ModuleRow b = Row("B", "DXE_DRIVER", "C0000000-0000-0000-0000-000000000005");
  a.after = {"B"};
  b.after = {"A"};
  failsWith({a, b}, "cycle");
  ModuleRow lonely = Row("Lonely", "DXE_DRIVER", "C0000000-0000-0000-0000-000000000006");
  // Lonely goes to FvMain and EarlyPei to FvBoot. File order within a volume cannot express this,
  // so the row is refused.
  lonely.after = {"EarlyPei"};
  failsWith({lonely, Row("EarlyPei", "PEIM", "C0000000-0000-0000-0000-000000000007")}, "follows EarlyPei");
}

TEST_F(ModulesTest, ModuleListRowsAreChecked) {
  // The fields are GUID, name, type, in-flash flag, dependency file, target image and
  // predecessors, parted by tabs; a dash stands for none. The paths need not exist, as the list
  // reader only records them.
  const std::string good =
      "# comment\n"
      "A0000000-0000-0000-0000-000000000001\tOne\tPEIM\t1\t-\t/x/One.efi\t-\n"
      "A0000000-0000-0000-0000-000000000002\tTwo\tDXE_SMM_DRIVER\t0\t/d/Two.depex\t/x/Two.efi\tOne,Three\n";
  const auto rows = ReadModuleList(WriteText("list.txt", good));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].inFlash);
  EXPECT_TRUE(rows[0].depexFile.empty());
  EXPECT_FALSE(rows[1].inFlash);
  EXPECT_EQ(rows[1].depexFile, fs::path("/d/Two.depex"));
  EXPECT_EQ(rows[1].after, (std::vector<std::string>{"One", "Three"}));
  const std::string row = "A0000000-0000-0000-0000-000000000001\tOne\tPEIM\t1\t-\t/x/One.efi\t-\n";
  // Each text must be refused with its own words. row + row repeats name and GUID and is reported
  // as listed twice, while the last text repeats only the GUID under another name.
  for (const auto& [bad, words] : std::vector<std::pair<std::string, std::string>>{
           {"A0000000-0000-0000-0000-000000000001\tOne\tPEIM\t1\t-\n", "7 tab-separated fields"},
           {"nope\tOne\tPEIM\t1\t-\t/x\t-\n", "is not a GUID"},
           {"A0000000-0000-0000-0000-000000000001\tOne\tSEC_CORE\t1\t-\t/x\t-\n", "unknown module type"},
           {"A0000000-0000-0000-0000-000000000001\tOne\tPEIM\tyes\t-\t/x\t-\n", "not 0 or 1"},
           {row + row, "listed twice"},
           {row + "A0000000-0000-0000-0000-000000000001\tOther\tPEIM\t1\t-\t/x\t-\n", "has the file name of One"}}) {
    try {
      ReadModuleList(WriteText("bad.txt", bad));
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const ImageBuildError& e) {
      EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("bad.txt:"), std::string::npos) << "the line is named: " << e.what();
    }
  }
  EXPECT_THROW(ReadModuleList(dir_ / "none.txt"), ImageBuildError);
}

}  // namespace
}  // namespace imagebuilder
