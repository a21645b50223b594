// The firmware-volume file services over the flash window, seen by modules
// of a boot: the PEI services (volumes, files by type and name, sections,
// file and volume information, the load-file PPI) and the DXE volume handles
// (EFI_FIRMWARE_VOLUME2_PROTOCOL: GetNextFile, ReadFile, ReadSection) list
// every file and section the image holds, exactly as the image builder laid
// them out and as UEFIExtract (uefitool-cli) reads them. Volumes a PEIM
// announces with a volume-information PPI, and the volumes of a recovery
// capsule (from their volume HOBs), are dispatched too. UEFIExtract lists
// every deliverable of both built images by name and GUID and reports no
// checksum or format problem.
#include <gtest/gtest.h>

#include <PiDxe.h>
#include <PiPei.h>
#include <Ppi/FirmwareVolumeInfo.h>
#include <Ppi/LoadFile.h>
#include <Ppi/RecoveryModule.h>
#include <Protocol/FirmwareVolume2.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FlashTestSupport.h"
#include "board/board.h"
#include "scenario/BoardBoot.h"

namespace {

using namespace flashtest;
namespace fs = std::filesystem;

// ---- what the services show --------------------------------------------------------------

struct SectionView {
  uint8_t type;
  uint64_t base;  // address of the section header
  uint32_t size;  // header included
  // Equality covers type, base and size together, so the UEFIExtract comparison can check whole
  // section lists at once. Views from the DXE probe carry base 0 and payload sizes and have to be
  // compared field by field.
  bool operator==(const SectionView&) const = default;
};
// GoogleTest finds this overload by argument-dependent lookup and prints sections with it when a
// comparison fails. The type is widened to int because a uint8_t would print as a character, and
// std::dec undoes the hex setting, which otherwise stays on the stream.
void PrintTo(const SectionView& s, std::ostream* os) {
  *os << "{type 0x" << std::hex << int(s.type) << " at 0x" << s.base << " size 0x" << s.size << std::dec << "}";
}
// One shape for several sources, which fill it differently. The PEI probe gives addresses and
// sizes with the header; the DXE probe gives data sizes and leaves base at 0; BuiltVolumes fills
// no sections or ui; the UEFIExtract report gives sections but no ui.
struct FileView {
  ib::Guid name;
  uint8_t type = 0;
  uint64_t base = 0;  // address of the file header
  uint32_t size = 0;  // header included
  std::vector<SectionView> sections;
  std::string ui;
};
struct VolumeView {
  uint64_t base = 0;
  uint64_t size = 0;
  std::vector<FileView> files;
};

// Copies field by field into the image builder's GUID type, so names from the services can be
// compared with those the builder and the report give.
ib::Guid FromEfi(const EFI_GUID& g) {
  ib::Guid out;
  out.data1 = g.Data1;
  out.data2 = g.Data2;
  out.data3 = g.Data3;
  std::memcpy(out.data4, g.Data4, 8);
  return out;
}

// Stops at the terminator or after max characters, whichever comes first. The bound matters for
// the PEI caller, whose service returns a pointer without a length. The cast keeps one byte per
// character, so only ASCII names survive unchanged.
std::string Ascii(const CHAR16* s, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && s[i] != 0; ++i) out.push_back(static_cast<char>(s[i]));
  return out;
}

// Turns a pointer handed out by a service into the board's physical address. Only in that form can
// it be compared with the builder's and the report's positions, which are partBase plus an offset.
uint64_t Physical(const void* p) { return board::Board::Current().PointerToPhysical(p); }

// The PEI probe: every volume, file and section through the PEI services.
struct PeiProbe {
  std::vector<VolumeView> volumes;
  // Collected here and checked by the test after the boot: the probe returns an EFI_STATUS, so
  // GoogleTest's fatal assertions, which need a void function, cannot be used in it.
  std::vector<std::string> faults;  // what a service answered wrongly
  EFI_PHYSICAL_ADDRESS loadedImage = 0, loadedEntry = 0;
  UINT64 loadedSize = 0;
  uint64_t imageSection = 0;  // where the probe PEIM's image section data lies
};
// Named once because two places must agree on it: the module list that puts this file into the
// image and the PEI probe that looks it up for the load-file PPI.
const ib::Guid kProbePeim = ib::Guid::Parse("7E57D001-0000-4000-8000-000000000001");
PeiProbe gPei;
// The order is part of the comparison. The DXE probe records sections grouped in this order, and
// the test sorts the PEI sections by their position in this array to line them up. A section type
// left out here would go unseen by both probes.
const uint8_t kSectionTypes[] = {EFI_SECTION_PE32, EFI_SECTION_TE, EFI_SECTION_DXE_DEPEX, EFI_SECTION_VERSION,
                                 EFI_SECTION_USER_INTERFACE, EFI_SECTION_RAW, EFI_SECTION_PEI_DEPEX,
                                 EFI_SECTION_SMM_DEPEX, EFI_SECTION_FREEFORM_SUBTYPE_GUID};

// Runs as a PEIM of the boot and writes what it sees into gPei. Wrong answers go to the fault list
// and the status stays EFI_SUCCESS, so the boot carries on and the test can report them all
// together.
EFI_STATUS PeiProbeEntry(void*, void* services) {
  auto** ps = static_cast<const EFI_PEI_SERVICES**>(services);
  const EFI_PEI_SERVICES* s = *ps;
  auto fault = [](const std::string& what) { gPei.faults.push_back(what); };
  EFI_PEI_FV_HANDLE volume = nullptr;
  // Volumes are asked for by index from 0 until the service stops returning success, so the order
  // recorded is the order the core knows them in.
  for (UINTN vi = 0; s->FfsFindNextVolume(ps, vi, &volume) == EFI_SUCCESS; ++vi) {
    EFI_FV_INFO info{};
    if (s->FfsGetVolumeInfo(volume, &info) != EFI_SUCCESS) fault("FfsGetVolumeInfo");
    VolumeView v{Physical(info.FvStart), info.FvSize, {}};
    // A null handle starts the search at the first file. Each call then continues after the handle
    // it is given, so the same variable has to be carried through the loop.
    EFI_PEI_FILE_HANDLE file = nullptr;
    while (s->FfsFindNextFile(ps, EFI_FV_FILETYPE_ALL, volume, &file) == EFI_SUCCESS) {
      EFI_FV_FILE_INFO fi{};
      if (s->FfsGetFileInfo(file, &fi) != EFI_SUCCESS) fault("FfsGetFileInfo");
      FileView f;
      f.name = FromEfi(fi.FileName);
      f.type = fi.FileType;
      f.base = Physical(file);
      // The buffer points behind the file header, so the distance from the handle is the header's
      // length. With a 24-byte header and 0x100 bytes of data this gives 0x18 + 0x100 = 0x118, the
      // size with header that the builder records.
      f.size = static_cast<uint32_t>(Physical(fi.Buffer) - f.base) + fi.BufferSize;
      for (uint8_t type : kSectionTypes) {
        VOID* data = nullptr;
        UINT32 auth = 0;
        // Instances count from 0 within one type, so a file with two raw sections answers for
        // instances 0 and 1 and ends the loop at 2.
        for (UINTN instance = 0; s->FindSectionData3(ps, type, instance, file, &data, &auth) == EFI_SUCCESS; ++instance) {
          // The service returns the section's data, which lies behind the 4-byte common header.
          // Stepping back reaches the header, whose address and size field are recorded.
          const auto* header = static_cast<const uint8_t*>(data) - 4;
          // The size is a 24-bit little-endian field that counts the header as well: bytes 34 12
          // 00 give 0x1234. The fourth header byte is the type and stays out of it.
          f.sections.push_back({type, Physical(header), static_cast<uint32_t>(header[0] | (header[1] << 8) | (header[2] << 16))});
          if (type == EFI_SECTION_USER_INTERFACE) f.ui = Ascii(static_cast<const CHAR16*>(data), 64);
        }
      }
      // The sections were gathered type by type. Sorting by address restores their order in the
      // file, which the report comparison relies on, and makes front() the file's first section.
      std::sort(f.sections.begin(), f.sections.end(), [](const auto& a, const auto& b) { return a.base < b.base; });
      VOID* first = nullptr;
      // The expected answer depends on the file: one with sections must yield its first section's
      // type, and one in which none were found must answer EFI_NOT_FOUND.
      if (s->FfsFindSectionData(ps, f.sections.empty() ? 0x19 : f.sections.front().type, file, &first) !=
          (f.sections.empty() ? EFI_NOT_FOUND : EFI_SUCCESS)) {
        fault("FfsFindSectionData");
      }
      EFI_PEI_FILE_HANDLE again = nullptr;
      // Looking the file up by its name must lead back to the very same handle, which also means
      // that no earlier file in the volume has this name.
      if (s->FfsFindFileByName(&fi.FileName, volume, &again) != EFI_SUCCESS || again != file) fault("FfsFindFileByName");
      v.files.push_back(f);
    }
    // Files by type: only PEIMs.
    file = nullptr;
    // The handle was set back to null, so this second pass starts from the first file again. The
    // type filter is now the service's job, and the file information shows whether it kept to it.
    while (s->FfsFindNextFile(ps, EFI_FV_FILETYPE_PEIM, volume, &file) == EFI_SUCCESS) {
      EFI_FV_FILE_INFO fi{};
      s->FfsGetFileInfo(file, &fi);
      if (fi.FileType != EFI_FV_FILETYPE_PEIM) fault("FfsFindNextFile by type");
    }
    gPei.volumes.push_back(v);
  }
  // Handles that are not the core's are refused, not followed.
  uint8_t bogus[64] = {};
  EFI_PEI_FILE_HANDLE file = nullptr;
  // A zeroed stack buffer stands for a foreign handle. The expected status differs by kind: a bad
  // volume handle gives EFI_INVALID_PARAMETER, while a bad file handle below gives EFI_NOT_FOUND.
  if (s->FfsFindNextFile(ps, EFI_FV_FILETYPE_ALL, bogus, &file) != EFI_INVALID_PARAMETER) fault("bogus volume handle");
  VOID* data = nullptr;
  if (s->FfsFindSectionData(ps, EFI_SECTION_PE32, bogus, &data) != EFI_NOT_FOUND) fault("bogus file handle");
  if (s->FfsGetVolumeInfo(nullptr, nullptr) != EFI_INVALID_PARAMETER) fault("FfsGetVolumeInfo(NULL)");
  // The load-file PPI on the first PEIM of the boot volume.
  static EFI_GUID loadFileGuid = EFI_PEI_LOAD_FILE_PPI_GUID;
  EFI_PEI_LOAD_FILE_PPI* loader = nullptr;
  // Without the PPI the remaining checks have nothing to call, so the probe notes the fault and
  // ends early.
  if (s->LocatePpi(ps, &loadFileGuid, 0, nullptr, reinterpret_cast<void**>(&loader)) != EFI_SUCCESS) {
    fault("no load-file PPI");
    return EFI_SUCCESS;
  }
  // The volume loop ended on a failed call, so the handle is fetched afresh for index 0 instead of
  // relying on what was left in it.
  s->FfsFindNextVolume(ps, 0, &volume);
  file = nullptr;
  EFI_GUID probe = Efi(kProbePeim);
  // If the probe PEIM is not in the first volume, this block is skipped and the loaded address
  // stays 0. The test therefore checks for a nonzero address before comparing it.
  if (s->FfsFindFileByName(&probe, volume, &file) == EFI_SUCCESS) {
    UINT32 auth = 0;
    if (loader->LoadFile(loader, file, &gPei.loadedImage, &gPei.loadedSize, &gPei.loadedEntry, &auth) != EFI_SUCCESS) {
      fault("LoadFile of a PEIM");
    }
    // Finds the PE32 data independently of the load-file PPI. Equal addresses later show that the
    // PPI reported the image where it lies and not a copy elsewhere.
    VOID* pe = nullptr;
    s->FfsFindSectionData(ps, EFI_SECTION_PE32, file, &pe);
    gPei.imageSection = Physical(pe);
  }
  file = nullptr;
  // A freeform file has no executable image, so the PPI must answer EFI_NOT_FOUND. When the first
  // volume holds no such file, this check is left out.
  if (s->FfsFindNextFile(ps, EFI_FV_FILETYPE_FREEFORM, volume, &file) == EFI_SUCCESS) {
    EFI_PHYSICAL_ADDRESS a = 0, e = 0;
    UINT64 n = 0;
    UINT32 auth = 0;
    if (loader->LoadFile(loader, file, &a, &n, &e, &auth) != EFI_NOT_FOUND) fault("LoadFile of a file without an image");
  }
  return EFI_SUCCESS;
}

// The DXE probe: every volume handle through EFI_FIRMWARE_VOLUME2_PROTOCOL.
struct DxeProbe {
  std::vector<VolumeView> volumes;  // files with their data sizes; sections as type and data size
  std::vector<std::string> faults;
};
DxeProbe gDxe;

// The DXE counterpart of the PEI probe. It reaches the boot services through the system table it
// is given and reads each file in several ways that must agree, again keeping faults in a list and
// returning success.
EFI_STATUS DxeProbeEntry(void*, void* table) {
  auto* bs = static_cast<EFI_SYSTEM_TABLE*>(table)->BootServices;
  auto fault = [](const std::string& what) { gDxe.faults.push_back(what); };
  EFI_GUID fv2 = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // The service allocates the handle array, which is given back to the pool at the end.
  if (bs->LocateHandleBuffer(ByProtocol, &fv2, nullptr, &count, &handles) != EFI_SUCCESS) {
    fault("no volume handles");
    return EFI_SUCCESS;
  }
  for (UINTN h = 0; h < count; ++h) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = nullptr;
    bs->HandleProtocol(handles[h], &fv2, reinterpret_cast<void**>(&fv));
    VolumeView v;
    // GetNextFile keeps its position in this caller-owned buffer of KeySize bytes. All zeros means
    // the start, so every volume gets a fresh key, and it must not be touched between calls.
    std::vector<uint8_t> key(fv->KeySize, 0);
    EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
    EFI_GUID name;
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    UINTN size = 0;
    while (fv->GetNextFile(fv, key.data(), &type, &name, &attributes, &size) == EFI_SUCCESS) {
      FileView f;
      f.name = FromEfi(name);
      f.type = type;
      f.size = static_cast<uint32_t>(size);
      // Size only, a new pool buffer, a short caller buffer.
      UINTN only = 0;
      EFI_FV_FILETYPE found = 0;
      UINT32 auth = 0;
      // With a null buffer argument ReadFile reports only size and type. Both have to match what
      // GetNextFile gave for the same file.
      if (fv->ReadFile(fv, &name, nullptr, &only, &found, &attributes, &auth) != EFI_SUCCESS || only != size || found != type) {
        fault("ReadFile size only");
      }
      // The argument is the address of a null pointer, which asks the service to allocate the
      // buffer itself. The result is the reference for the two reads that follow and is freed
      // after them.
      VOID* whole = nullptr;
      UINTN wholeSize = 0;
      if (fv->ReadFile(fv, &name, &whole, &wholeSize, &found, &attributes, &auth) != EFI_SUCCESS || wholeSize != size) {
        fault("ReadFile into pool");
      }
      uint8_t shortBuffer[8];
      VOID* shortPointer = shortBuffer;
      UINTN shortSize = sizeof shortBuffer;
      // A caller buffer that is too small is filled as far as it goes, and the status is a
      // warning, not an error. Files of 8 bytes or fewer would fit, so they are left out. The
      // memcmp needs the full read from above.
      if (size > sizeof shortBuffer &&
          (fv->ReadFile(fv, &name, &shortPointer, &shortSize, &found, &attributes, &auth) != EFI_WARN_BUFFER_TOO_SMALL ||
           std::memcmp(shortBuffer, whole, sizeof shortBuffer) != 0)) {
        fault("ReadFile into a short buffer");
      }
      VOID* all = nullptr;
      UINTN allSize = 0;
      // EFI_SECTION_ALL asks for the file's data without picking out a section, so it must give
      // the same bytes as ReadFile.
      if (fv->ReadSection(fv, &name, EFI_SECTION_ALL, 0, &all, &allSize, &auth) != EFI_SUCCESS || allSize != size ||
          std::memcmp(all, whole, size) != 0) {
        fault("ReadSection of the whole file");
      }
      for (uint8_t sectionType : kSectionTypes) {
        // The number of sections is not known beforehand: the first instance that is not found
        // ends the loop for this type.
        for (UINTN instance = 0;; ++instance) {
          VOID* data = nullptr;
          UINTN dataSize = 0;
          if (fv->ReadSection(fv, &name, sectionType, instance, &data, &dataSize, &auth) != EFI_SUCCESS) break;
          // The protocol hands out a copy, so there is no flash address to record and base stays
          // 0. The size is that of the data alone, 4 bytes less than in the PEI view.
          f.sections.push_back({sectionType, 0, static_cast<uint32_t>(dataSize)});
          // The size is in bytes and a CHAR16 takes two, so half of it bounds the characters read.
          if (sectionType == EFI_SECTION_USER_INTERFACE) f.ui = Ascii(static_cast<const CHAR16*>(data), dataSize / 2);
          // The data pointer starts as null for each instance, so the service allocates a new
          // buffer each time and each one is freed here.
          bs->FreePool(data);
        }
      }
      bs->FreePool(whole);
      bs->FreePool(all);
      // The volume is read-only to its users: even a request with no files in it must be turned
      // down as write protected.
      if (fv->WriteFile(fv, 0, 0, nullptr) != EFI_WRITE_PROTECTED) fault("WriteFile");
      v.files.push_back(f);
      // GetNextFile used this variable to return the type it found, and reads it as the filter on
      // the next call. Without the reset, the search after a PEIM would list only further PEIMs.
      type = EFI_FV_FILETYPE_ALL;
    }
    gDxe.volumes.push_back(v);
  }
  bs->FreePool(handles);
  return EFI_SUCCESS;
}

// ---- the image under test ---------------------------------------------------------------

// The variant's deliverables and one test module of every kind, each with a
// dependency expression where its kind has one.
std::vector<TestModule> KindsOfModules() {
  // Used twice for each run, once to build the image and once to register entry functions, so
  // GUIDs and names agree on both sides. The combined module carries two dependency expressions
  // and the application none.
  return {
      {"ProbePeimFile", kProbePeim, EFI_FV_FILETYPE_PEIM, FakePe(true, 11, 1), "TRUE"},
      {"ProbeDriverFile", ib::Guid::Parse("7E57D001-0000-4000-8000-000000000002"), EFI_FV_FILETYPE_DRIVER, FakePe(false, 11, 2), "TRUE"},
      {"ProbeSmmFile", ib::Guid::Parse("7E57D001-0000-4000-8000-000000000003"), EFI_FV_FILETYPE_SMM, FakePe(false, 11, 3), "TRUE"},
      {"ProbeCombinedFile", ib::Guid::Parse("7E57D001-0000-4000-8000-000000000004"), EFI_FV_FILETYPE_COMBINED_SMM_DXE, FakePe(false, 11, 4), "TRUE", "TRUE"},
      {"ProbeApplicationFile", ib::Guid::Parse("7E57D001-0000-4000-8000-000000000005"), EFI_FV_FILETYPE_APPLICATION, FakePe(false, 10, 5)},
  };
}

// Boots `image` with both probes standing in; returns the boot.
cores::BootRecord BootWithProbes(int variant, const std::vector<uint8_t>& image) {
  // Both results are globals that outlive a test. Clearing them keeps one variant's volumes out of
  // the next one's comparison.
  gPei = {};
  gDxe = {};
  scenario::BoardBootOptions options;
  options.variant = variant;
  options.image = image;
  options.prepare = [](board::Board&, cores::ImageLoader& loader) {
    loader.Register("PeiFileServicesProbe", PeiProbeEntry);
    loader.Register("DxeFileServicesProbe", DxeProbeEntry);
    // The test modules in the image have no real code behind them. Each file GUID is tied to a
    // name and the name to a function that just succeeds, which is what runs when the file is
    // dispatched.
    for (const auto& m : KindsOfModules()) {
      loader.RegisterFile(Efi(m.guid), m.name);
      loader.Register(m.name, [](void*, void*) -> EFI_STATUS { return EFI_SUCCESS; });
    }
  };
  options.plan = [](cores::BootPlan& plan) {
    // The probes are not files of the image; the plan names them so that each runs in its phase.
    plan.peims = {{"PeiFileServicesProbe"}};
    plan.drivers = {{"DxeFileServicesProbe"}};
  };
  auto r = scenario::RunBoardBoot(options);
  // A non-fatal check, since the function returns a value. With no boot recorded, an empty record
  // is returned so that front() is not called on an empty list.
  EXPECT_TRUE(r.error.empty()) << r.error;
  return r.boots.empty() ? cores::BootRecord{} : r.boots.front();
}

// What the builder put in the image: the volumes' files (pads left out, as
// the services leave them out).
std::vector<VolumeView> BuiltVolumes(const std::vector<uint8_t>& image, int variant) {
  std::vector<VolumeView> out;
  const auto layout = ib::BoardLayoutFor(variant);
  // Boot volume first, then the main volume: the test compares by index, so this has to be the
  // order in which PEI finds them.
  for (auto area : {ib::area::kFvBoot, ib::area::kFvMain}) {
    const Placed p = Parse(image, variant, area);
    VolumeView v{layout.partBase + p.volume, p.parsed.length, {}};
    for (const auto& f : p.parsed.files) {
      // The services do not list pad files, so keeping them here would shift each later index and
      // make the counts differ.
      if (f.type == EFI_FV_FILETYPE_FFS_PAD) continue;
      FileView view;
      view.name = f.name;
      view.type = f.type;
      // Three parts make the address: the flash part's base, the volume's offset in the image and
      // the file's offset in the volume. A volume at 0x800000 with a file at 0x48 gives partBase +
      // 0x800048.
      view.base = layout.partBase + p.volume + f.offset;
      view.size = f.size;
      v.files.push_back(view);
    }
    out.push_back(v);
  }
  return out;
}

class FileServices : public ::testing::TestWithParam<int> {};

// The PEI view is held against the builder's layout, and the DXE view against the PEI view, which
// ties DXE to the builder as well. The builder's view has no sections, so here those are compared
// between the two phases only.
TEST_P(FileServices, PeiAndDxeSeeEveryFileAndSectionAsBuilt) {
  const int variant = GetParam();
  const auto image = ImageWith(variant, KindsOfModules(), true);
  const auto boot = BootWithProbes(variant, image);
  ASSERT_TRUE(boot.outcome.completed()) << scenario::DescribeBoot(boot);
  EXPECT_TRUE(gPei.faults.empty()) << ::testing::PrintToString(gPei.faults);
  EXPECT_TRUE(gDxe.faults.empty()) << ::testing::PrintToString(gDxe.faults);
  const auto built = BuiltVolumes(image, variant);
  // PEI: the boot volume, then the volume the platform hands on.
  ASSERT_EQ(gPei.volumes.size(), built.size());
  for (size_t v = 0; v < built.size(); ++v) {
    EXPECT_EQ(gPei.volumes[v].base, built[v].base) << v;
    EXPECT_EQ(gPei.volumes[v].size, built[v].size) << v;
    // Fatal, because the loop below uses the same index on both lists.
    ASSERT_EQ(gPei.volumes[v].files.size(), built[v].files.size()) << v;
    for (size_t f = 0; f < built[v].files.size(); ++f) {
      const FileView& seen = gPei.volumes[v].files[f];
      const FileView& made = built[v].files[f];
      EXPECT_EQ(seen.name, made.name) << v << "/" << f;
      EXPECT_EQ(seen.type, made.type) << made.name.ToString();
      EXPECT_EQ(seen.base, made.base) << made.name.ToString();
      EXPECT_EQ(seen.size, made.size) << made.name.ToString();
    }
  }
  // DXE: the same volumes, files and sections through the volume protocol.
  ASSERT_EQ(gDxe.volumes.size(), gPei.volumes.size());
  for (size_t v = 0; v < gPei.volumes.size(); ++v) {
    ASSERT_EQ(gDxe.volumes[v].files.size(), gPei.volumes[v].files.size()) << v;
    for (size_t f = 0; f < gPei.volumes[v].files.size(); ++f) {
      const FileView& d = gDxe.volumes[v].files[f];
      const FileView& p = gPei.volumes[v].files[f];
      EXPECT_EQ(d.name, p.name);
      EXPECT_EQ(d.type, p.type);
      // The 24 bytes are the FFS file header, which PEI's size includes: 0x118 there is 0x100
      // here.
      EXPECT_EQ(d.size + 24, p.size) << "the volume protocol gives the data size";
      EXPECT_EQ(d.ui, p.ui);
      ASSERT_EQ(d.sections.size(), p.sections.size()) << p.name.ToString();
      // PEI lists sections by address, DXE by type and then instance. A stable sort by type keeps
      // address order within a type, which is instance order: raw, PE32, raw becomes PE32, first
      // raw, second raw.
      auto byType = p.sections;
      std::stable_sort(byType.begin(), byType.end(), [](const auto& a, const auto& b) {
        return std::find(std::begin(kSectionTypes), std::end(kSectionTypes), a.type) <
               std::find(std::begin(kSectionTypes), std::end(kSectionTypes), b.type);
      });
      for (size_t s = 0; s < byType.size(); ++s) {
        EXPECT_EQ(d.sections[s].type, byType[s].type) << p.name.ToString();
        // The 4 bytes are the common section header, counted in the PEI view and absent from the
        // data the protocol returns.
        EXPECT_EQ(d.sections[s].size + 4, byType[s].size) << p.name.ToString();
      }
    }
  }
  // Every module file carries its name, and the load-file PPI points at the
  // PEIM's image in place.
  for (const auto& m : FlashModules(variant)) {
    // A module counts as found only when GUID and user-interface name match in the same file, in
    // whichever volume it lies.
    bool named = false;
    for (const auto& v : gPei.volumes) {
      for (const auto& f : v.files) named = named || (f.name == m.fileName && f.ui == m.name);
    }
    EXPECT_TRUE(named) << m.name;
  }
  // Has to come with the comparison below: if the probe never loaded the PEIM, both addresses
  // would be 0 and would compare as equal.
  EXPECT_NE(gPei.loadedImage, 0u);
  EXPECT_EQ(gPei.loadedImage, gPei.imageSection) << "the image in place, in its section";
  // This offset and the image size below must agree with the headers FakePe writes for the probe
  // PEIM. Changing them there means changing them here.
  EXPECT_EQ(gPei.loadedEntry, gPei.loadedImage + 0x240) << "entry = image + AddressOfEntryPoint";
  EXPECT_EQ(gPei.loadedSize, 0x1000u) << "SizeOfImage";
}

INSTANTIATE_TEST_SUITE_P(Variants, FileServices, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

// ---- UEFIExtract ------------------------------------------------------------------------

struct ReportLine {
  std::string kind, subtype;
  uint64_t base = 0;
  uint32_t size = 0;
  std::string name;  // "GUID" or "GUID | UI name" for files
};

// Runs UEFIExtract's report on an image; the lines of the report and what
// it printed (problems).
bool UefiExtract(const std::vector<uint8_t>& image, std::vector<ReportLine>* lines, std::string* messages) {
  // The process id in the name keeps test processes running side by side out of each other's
  // files. Removing the directory first clears what an interrupted run with the same id may have
  // left.
  const fs::path dir = fs::temp_directory_path() / ("uefiextract-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "image.bin";
  // The stream is a temporary, closed at the end of this statement, so the whole image is on disk
  // before the tool starts.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  // Standard error follows standard output into the same file, so the messages hold whatever the
  // tool printed, and an empty text means it had nothing to say.
  const std::string command = std::string(UEFIEXTRACT) + " " + file.string() + " report > " + (dir / "out.txt").string() + " 2>&1";
  const int rc = std::system(command.c_str());
  std::ifstream out(dir / "out.txt");
  messages->assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
  // The report is read from beside the input file, under the input's name with a suffix.
  std::ifstream report(dir.string() + "/image.bin.report.txt");
  std::string line;
  std::getline(report, line);  // header
  while (std::getline(report, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '|')) {
      const auto a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      // Cells are padded with blanks. A blank cell is kept as an empty string, because the columns
      // are picked by position below.
      cells.push_back(a == std::string::npos ? "" : cell.substr(a, b + 1 - a));
    }
    // Lines without the six columns used here, such as empty ones, are passed over.
    if (cells.size() < 6) continue;
    ReportLine r;
    r.kind = cells[0];
    r.subtype = cells[1];
    r.base = std::stoull(cells[2], nullptr, 16);
    r.size = static_cast<uint32_t>(std::stoul(cells[3], nullptr, 16));
    r.name = cells[5];
    // A file's name is itself written with the separator and was split with the rest. Joining it
    // again turns the cells GUID and ProbePeimFile into "GUID | ProbePeimFile".
    for (size_t i = 6; i < cells.size(); ++i) r.name += " | " + cells[i];
    // The leading dashes and blanks show the depth in the tree and are no part of the name.
    r.name = r.name.substr(r.name.find_first_not_of("- "));
    lines->push_back(r);
  }
  fs::remove_all(dir);
  return rc == 0;
}

// UEFIExtract's names of the file and section types.
int FileTypeOf(const std::string& name) {
  // A name missing from this table gives -1, which is no file type, so callers fail on it and do
  // not skip the file unnoticed.
  static const std::map<std::string, int> kTypes = {
      {"Raw", EFI_FV_FILETYPE_RAW},           {"Freeform", EFI_FV_FILETYPE_FREEFORM},
      {"PEI module", EFI_FV_FILETYPE_PEIM},   {"DXE driver", EFI_FV_FILETYPE_DRIVER},
      {"Application", EFI_FV_FILETYPE_APPLICATION}, {"SMM module", EFI_FV_FILETYPE_SMM},
      {"Combined SMM/DXE", EFI_FV_FILETYPE_COMBINED_SMM_DXE}, {"Pad", EFI_FV_FILETYPE_FFS_PAD}};
  auto it = kTypes.find(name);
  return it == kTypes.end() ? -1 : it->second;
}
int SectionTypeOf(const std::string& name) {
  // Two spellings of the SMM dependency lead to the same type, so either wording in the report is
  // accepted.
  static const std::map<std::string, int> kTypes = {
      {"PE32 image", EFI_SECTION_PE32},        {"TE image", EFI_SECTION_TE},
      {"DXE dependency", EFI_SECTION_DXE_DEPEX}, {"Version", EFI_SECTION_VERSION},
      {"UI", EFI_SECTION_USER_INTERFACE},      {"Raw", EFI_SECTION_RAW},
      {"PEI dependency", EFI_SECTION_PEI_DEPEX}, {"MM dependency", EFI_SECTION_SMM_DEPEX},
      {"SMM dependency", EFI_SECTION_SMM_DEPEX}};
  auto it = kTypes.find(name);
  return it == kTypes.end() ? -1 : it->second;
}

class UefiExtractCheck : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so no command is started without a tool
    // to call.
    if (std::string(UEFIEXTRACT).empty()) GTEST_SKIP() << "UEFIExtract (uefitool-cli) is not installed";
  }
};

// Reads the image file the build left on disk, where the next test assembles its own, so this
// covers the deliverables as they are written out.
TEST_P(UefiExtractCheck, ListsEveryDeliverableOfTheBuiltImageWithSoundChecksums) {
  const int variant = GetParam();
  const fs::path built = fs::path(FIRMWARE_IMAGE_DIR) / ("board-v" + std::to_string(variant) + ".bin");
  std::ifstream in(built, std::ios::binary);
  ASSERT_TRUE(in) << built;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<ReportLine> lines;
  std::string messages;
  ASSERT_TRUE(UefiExtract(image, &lines, &messages)) << messages;
  EXPECT_EQ(messages, "") << "UEFIExtract found problems in " << built;
  for (const auto& m : FlashModules(variant)) {
    const std::string expected = m.fileName.ToString() + " | " + m.name;
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const ReportLine& l) { return l.kind == "File" && l.name == expected; });
    // Fatal, because the iterator is dereferenced right after it.
    ASSERT_NE(it, lines.end()) << m.name << " (" << expected << ") is not in the report of " << built;
    EXPECT_EQ(FileTypeOf(it->subtype), ib::FfsTypeOf(m.type)) << m.name << ": " << it->subtype;
  }
}

// Compares two independent readers of the same bytes: the PEI services during a boot and
// UEFIExtract on the image file. Unlike the comparison with the builder, this one covers the
// sections' addresses and sizes too.
TEST_P(UefiExtractCheck, AgreesWithTheFileServicesOnEveryFileAndSection) {
  const int variant = GetParam();
  const auto image = ImageWith(variant, KindsOfModules(), true);
  const auto boot = BootWithProbes(variant, image);
  ASSERT_TRUE(boot.outcome.completed()) << scenario::DescribeBoot(boot);
  std::vector<ReportLine> lines;
  std::string messages;
  ASSERT_TRUE(UefiExtract(image, &lines, &messages)) << messages;
  EXPECT_EQ(messages, "");
  const uint64_t partBase = ib::BoardLayoutFor(variant).partBase;
  // The report's files and sections inside the two code volumes, by address.
  std::vector<FileView> reported;
  bool inCodeVolume = false;
  for (const auto& l : lines) {
    // The report is a tree written line by line, so files belong to the volume named last. Each
    // volume line switches the flag, which leaves out whatever follows a volume that is not FFSv2.
    if (l.kind == "Volume") inCodeVolume = l.subtype == "FFSv2";
    if (!inCodeVolume) continue;
    if (l.kind == "File") {
      const int type = FileTypeOf(l.subtype);
      ASSERT_GE(type, 0) << "file type unknown to this check: " << l.subtype;
      if (type == EFI_FV_FILETYPE_FFS_PAD) continue;
      FileView f;
      // A GUID in text form is 36 characters long; the rest of the name, if there is any, is the
      // user-interface name.
      f.name = ib::Guid::Parse(l.name.substr(0, 36));
      f.type = static_cast<uint8_t>(type);
      // The report counts from the start of the image, the services give physical addresses;
      // adding the part's base brings them together.
      f.base = partBase + l.base;
      f.size = l.size;
      reported.push_back(f);
    } else if (l.kind == "Section" && !reported.empty()) {
      const int type = SectionTypeOf(l.subtype);
      ASSERT_GE(type, 0) << "section type unknown to this check: " << l.subtype;
      // A section line follows the line of its file, so it goes to the file added last.
      reported.back().sections.push_back({static_cast<uint8_t>(type), partBase + l.base, l.size});
    }
  }
  std::vector<FileView> served;
  for (const auto& v : gPei.volumes) served.insert(served.end(), v.files.begin(), v.files.end());
  // The report goes by address; the services by volume, the boot volume first.
  auto byBase = [](const FileView& a, const FileView& b) { return a.base < b.base; };
  std::sort(served.begin(), served.end(), byBase);
  std::sort(reported.begin(), reported.end(), byBase);
  ASSERT_EQ(served.size(), reported.size());
  for (size_t i = 0; i < served.size(); ++i) {
    EXPECT_EQ(served[i].name, reported[i].name) << i;
    EXPECT_EQ(served[i].type, reported[i].type) << reported[i].name.ToString();
    EXPECT_EQ(served[i].base, reported[i].base) << reported[i].name.ToString();
    EXPECT_EQ(served[i].size, reported[i].size) << reported[i].name.ToString();
    // Compares order as well as content. It works because the probe sorted its sections by
    // address, the order in which the report lists them.
    EXPECT_EQ(served[i].sections, reported[i].sections) << reported[i].name.ToString();
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, UefiExtractCheck, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

// ---- volumes PEI learns of --------------------------------------------------------------

// A small volume holding one PEIM and one DXE driver of the test.
std::vector<uint8_t> SmallVolume(const std::vector<TestModule>& modules) {
  ib::VolumeSpec spec;
  // 64 KiB, a whole number of 4 KiB pages. CopyVolume divides the size by 4096, so a size that is
  // not a multiple would get too few pages.
  spec.size = 0x10000;
  spec.name = ib::Guid::Parse("7E57E001-0000-4000-8000-0000000000FF");
  ib::VolumeBuilder builder(spec);
  for (const auto& m : modules) builder.AddFile(FileOf(m));
  return builder.Build();
}

std::vector<std::string> gRan;
std::vector<uint8_t> gExtraVolume;
// These live at file scope because installing a PPI hands over pointers to the descriptor, the
// GUID and the interface. Locals of the entry function would be gone by the time the core follows
// them.
EFI_PEI_FIRMWARE_VOLUME_INFO_PPI gFvInfo;
EFI_PEI_PPI_DESCRIPTOR gFvInfoDescriptor;
EFI_GUID gFvInfoGuid = EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID;

// Copies the extra volume into pages of the phase; returns its address.
EFI_PHYSICAL_ADDRESS CopyVolume(const EFI_PEI_SERVICES** ps) {
  EFI_PHYSICAL_ADDRESS at = 0;
  // The 0x10000-byte volume takes 0x10000 / 4096 = 16 pages. Address 0 is returned to report a
  // failed allocation.
  if ((*ps)->AllocatePages(ps, EfiBootServicesData, gExtraVolume.size() / 4096, &at) != EFI_SUCCESS) return 0;
  // The allocation gives a physical address of the board, which must be mapped to a pointer before
  // the test can write through it.
  std::memcpy(board::Board::Current().PhysicalToPointer(at, gExtraVolume.size()), gExtraVolume.data(), gExtraVolume.size());
  return at;
}

const std::vector<TestModule>& ExtraModules() {
  static const std::vector<TestModule> m = {
      {"ExtraPeim", ib::Guid::Parse("7E57E001-0000-4000-8000-000000000001"), EFI_FV_FILETYPE_PEIM, FakePe(true, 11, 1)},
      {"ExtraDxe", ib::Guid::Parse("7E57E001-0000-4000-8000-000000000002"), EFI_FV_FILETYPE_DRIVER, FakePe(false, 11, 2)}};
  return m;
}

// Clears the log and rebuilds the volume, so it has to be called anew for each boot. The lambdas
// run after this function has returned and therefore capture their values by copy.
scenario::BoardBootOptions ExtraVolumeBoot(const std::string& standIn, cores::EntryFunction entry) {
  gRan.clear();
  gExtraVolume = SmallVolume(ExtraModules());
  scenario::BoardBootOptions options;
  options.prepare = [standIn, entry](board::Board&, cores::ImageLoader& loader) {
    loader.Register(standIn, entry);
    for (const auto& m : ExtraModules()) {
      loader.RegisterFile(Efi(m.guid), m.name);
      const std::string name = m.name;
      loader.Register(name, [name](void*, void*) -> EFI_STATUS {
        gRan.push_back(name);
        return EFI_SUCCESS;
      });
    }
  };
  options.plan = [standIn](cores::BootPlan& plan) { plan.peims = {{standIn}}; };
  return options;
}

TEST(FileServicesVolumes, AVolumeAnnouncedByAPpiHasItsPeimsDispatched) {
  auto options = ExtraVolumeBoot("FvInfoPublisher", [](void*, void* services) -> EFI_STATUS {
    auto** ps = static_cast<const EFI_PEI_SERVICES**>(services);
    const EFI_PHYSICAL_ADDRESS at = CopyVolume(ps);
    gFvInfo = {};
    // Tells the core which file system the volume uses, so that it can pick the matching reader;
    // the pointer and size that follow say where the volume lies.
    gFvInfo.FvFormat = Efi(ib::kFfs2FileSystemGuid);
    gFvInfo.FvInfo = board::Board::Current().PhysicalToPointer(at, gExtraVolume.size());
    gFvInfo.FvInfoSize = static_cast<UINT32>(gExtraVolume.size());
    // The terminate flag marks this descriptor as the last of its list. Without it the core would
    // go on reading whatever lies behind it as another descriptor.
    gFvInfoDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gFvInfoGuid, &gFvInfo};
    return (*ps)->InstallPpi(ps, &gFvInfoDescriptor);
  });
  const auto r = scenario::RunBoardBoot(options);
  ASSERT_EQ(r.boots.size(), 1u) << r.error;
  EXPECT_TRUE(r.boots.front().outcome.completed()) << scenario::DescribeBoot(r.boots.front());
  // The exact list is compared, so the driver in the same volume must not have run: no volume HOB
  // was made for it, unlike in the recovery test.
  EXPECT_EQ(gRan, std::vector<std::string>{"ExtraPeim"}) << "a volume-information PPI feeds PEI only";
}

EFI_PEI_RECOVERY_MODULE_PPI gRecovery;
EFI_PEI_PPI_DESCRIPTOR gRecoveryDescriptor;
EFI_GUID gRecoveryGuid = EFI_PEI_RECOVERY_MODULE_PPI_GUID;

// The core calls this through the recovery PPI. It plays the part of a recovery device: the volume
// is copied into memory and then described by a volume HOB, through which both phases learn of it.
EFI_STATUS EFIAPI LoadCapsule(EFI_PEI_SERVICES** services, EFI_PEI_RECOVERY_MODULE_PPI*) {
  auto** ps = const_cast<const EFI_PEI_SERVICES**>(services);
  const EFI_PHYSICAL_ADDRESS at = CopyVolume(ps);
  if (at == 0) return EFI_OUT_OF_RESOURCES;
  EFI_HOB_FIRMWARE_VOLUME* hob = nullptr;
  // CreateHob fills in the generic header, type and length; the caller adds only the volume's
  // address and size.
  EFI_STATUS s = (*ps)->CreateHob(ps, EFI_HOB_TYPE_FV, sizeof *hob, reinterpret_cast<void**>(&hob));
  if (EFI_ERROR(s)) return s;
  hob->BaseAddress = at;
  hob->Length = gExtraVolume.size();
  // Logged last, so this entry also shows that the copy and the HOB succeeded.
  gRan.push_back("LoadRecoveryCapsule");
  return EFI_SUCCESS;
}

TEST(FileServicesVolumes, TheRecoveryCapsuleVolumesAreDispatchedFromTheirVolumeHobs) {
  auto options = ExtraVolumeBoot("RecoveryModule", [](void*, void* services) -> EFI_STATUS {
    auto** ps = static_cast<const EFI_PEI_SERVICES**>(services);
    gRecovery.LoadRecoveryCapsule = LoadCapsule;
    gRecoveryDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gRecoveryGuid, &gRecovery};
    return (*ps)->InstallPpi(ps, &gRecoveryDescriptor);
  });
  const auto plan = options.plan;
  options.plan = [plan](cores::BootPlan& p) {
    plan(p);
    p.pei.bootMode = BOOT_IN_RECOVERY_MODE;
  };
  const auto r = scenario::RunBoardBoot(options);
  ASSERT_EQ(r.boots.size(), 1u) << r.error;
  const auto& boot = r.boots.front();
  EXPECT_TRUE(boot.outcome.completed()) << scenario::DescribeBoot(boot);
  EXPECT_TRUE(boot.pei.memoryDiscovered);
  // The order shows the path: the capsule is loaded first, its PEIM is dispatched next, and the
  // driver follows once DXE has the volume from the HOB.
  EXPECT_EQ(gRan, (std::vector<std::string>{"LoadRecoveryCapsule", "ExtraPeim", "ExtraDxe"})) << scenario::DescribeBoot(boot);

  // In recovery mode with no recovery module nothing is loaded, and it is said.
  auto without = ExtraVolumeBoot("NoRecoveryModule", [](void*, void*) -> EFI_STATUS { return EFI_SUCCESS; });
  // This plan sets the boot mode and nothing else, so no PEIM is planned and no recovery PPI gets
  // installed by the test.
  without.plan = [](cores::BootPlan& p) { p.pei.bootMode = BOOT_IN_RECOVERY_MODE; };
  const auto w = scenario::RunBoardBoot(without);
  ASSERT_EQ(w.boots.size(), 1u);
  EXPECT_TRUE(w.boots.front().outcome.completed());
  // The log was cleared when the second set of options was made, so entries from the first boot
  // cannot hide or fake a result here.
  EXPECT_TRUE(gRan.empty());
  EXPECT_NE(scenario::DescribeBoot(w.boots.front()).find("no recovery module"), std::string::npos)
      << scenario::DescribeBoot(w.boots.front());
}

}  // namespace
