// The board boots what its flash holds. A boot from each variant's built
// image runs exactly the deliverables the image carries, each in its phase;
// dependency expressions from the files order the dispatch across PEI, DXE
// and SMM; the modules see their own PE images and the PEI and DXE file
// services see every file and section the image holds; a recovery capsule's
// volumes are dispatched from their volume HOBs. Damage fails as on the board:
// a damaged file is skipped and reported and the boot goes on, a broken
// boot-block volume header or reset vector stops the boot naming what broke,
// a version table is data and stops nothing. After an update through the
// shell the next boot runs the changed module.
#include <gtest/gtest.h>

#include <PiDxe.h>
#include <PiPei.h>
#include <Ppi/FirmwareVolumeInfo.h>
#include <Ppi/LoadFile.h>
#include <Ppi/RecoveryModule.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "BvdtFiller.h"
#include "board/board.h"
#include "cores/Crc32.h"
#include "cores/SmmCore.h"
#include "imagebuilder/Depex.h"
#include "imagebuilder/ImageBuilder.h"
#include "imagebuilder/Modules.h"
#include "scenario/BoardBoot.h"
#include "scenario/BoardFlash.h"
#include "FlashTestSupport.h"

namespace {

using namespace flashtest;
namespace fs = std::filesystem;
using scenario::BoardBootOptions;
using scenario::RunBoardBoot;

// ---- what the test modules saw ------------------------------------------------------

struct Seen {
  std::vector<std::string> order;            // entries, in the order they ran
  std::map<std::string, std::string> image;  // module -> "" when its loaded image is its flash image, else why not
  // Filled for DXE instances only, once their image bytes have matched; an SMM instance never gets
  // an entry here.
  std::map<std::string, EFI_MEMORY_TYPE> codeType;
};
// Global because the module entries run deep inside RunBoardBoot and have no other way back to the
// test body. A test that uses it has to clear it first, or results of an earlier test would be
// counted too.
Seen gSeen;
// PE bytes each module should find at its ImageBase, keyed by the name given to CheckLoadedImage.
// SMM instances report under "<name> (SMM)", so they need a key of their own.
std::map<std::string, std::vector<uint8_t>> gExpectedPe;

// Variables rather than constants in place, since the protocol calls take the address of a GUID.
EFI_GUID gLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID gFv2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;

// A DXE or SMM entry: checks what its loaded-image protocol shows.
void CheckLoadedImage(const std::string& name, EFI_HANDLE image, EFI_SYSTEM_TABLE* st, bool smm) {
  // Stays null if the lookup fails without writing it, which the test below treats like an error
  // status.
  EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
  // Each core keeps its own handle database, so the handle of an SMM instance has to be looked up
  // through the SMM system table; st is not touched on that path.
  EFI_STATUS s = smm ? cores::SmmCore::Active()->Smst()->SmmHandleProtocol(image, &gLoadedImageGuid, reinterpret_cast<void**>(&li))
                     : st->BootServices->HandleProtocol(image, &gLoadedImageGuid, reinterpret_cast<void**>(&li));
  std::string why;
  // A name that was never filled in yields an empty vector here, so the size comparison reports a
  // mismatch instead of passing unnoticed.
  const auto& pe = gExpectedPe[name];
  if (EFI_ERROR(s) || li == nullptr) {
    why = "no loaded-image protocol";
  } else if (li->ImageSize != pe.size() || std::memcmp(li->ImageBase, pe.data(), pe.size()) != 0) {
    why = "ImageBase/ImageSize are not the PE image in flash";
  } else if (!smm) {
    void* fv = nullptr;
    // The path is read as raw bytes: type at 0, subtype at 1, a two-byte length, then the 16-byte
    // volume GUID. That makes the first node 4 + 16 = 20 bytes, so the file node's type and
    // subtype sit at 20 and 21.
    const auto* node = reinterpret_cast<const uint8_t*>(li->FilePath);
    if (EFI_ERROR(st->BootServices->HandleProtocol(li->DeviceHandle, &gFv2Guid, &fv))) {
      why = "the device handle is not a firmware volume";
    } else if (node == nullptr || node[0] != MEDIA_DEVICE_PATH || node[1] != MEDIA_PIWG_FW_VOL_DP) {
      why = "the file path does not start with the volume";
    } else if (node[20] != MEDIA_DEVICE_PATH || node[21] != MEDIA_PIWG_FW_FILE_DP) {
      why = "the file path does not name the file";
    }
    // Recorded even when one of the path checks above has set a reason, so a wrong path does not
    // also show up as a missing code type.
    gSeen.codeType[name] = li->ImageCodeType;
  }
  // An empty reason is stored as well, so the map's size tells how many instances ran their check.
  gSeen.image[name] = why;
}

// ---- runs exactly what the image holds -----------------------------------------------

class FlashBootVariant : public ::testing::TestWithParam<int> {};

// Compares log and module list in both directions, then the order inside each volume, then size
// and checksum of what ran. The boot uses the variant's default image; the image built further
// down only supplies the file order to compare with.
TEST_P(FlashBootVariant, RunsExactlyTheDeliverablesTheImageHolds) {
  const int variant = GetParam();
  BoardBootOptions options;
  options.variant = variant;
  // The platform's stand-ins (outside the system) run from the plan's lists.
  std::set<std::string> standIns;
  // The plan is handed over while RunBoardBoot is at work, so the names are gathered through a
  // reference to a set that outlives the call.
  options.plan = [&standIns](cores::BootPlan& plan) {
    for (const auto& p : plan.peims) standIns.insert(p.name);
    for (const auto& d : plan.drivers) standIns.insert(d.name);
  };
  const auto r = RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  // Has to stop the test here, because front() on an empty list is undefined.
  ASSERT_EQ(r.boots.size(), 1u);
  const auto& boot = r.boots.front();
  EXPECT_TRUE(boot.outcome.completed()) << scenario::DescribeBoot(boot);
  EXPECT_TRUE(boot.fromFlash);
  EXPECT_TRUE(boot.problems.empty()) << scenario::DescribeBoot(boot);
  // Every module of the image appears once, in its phase; nothing else runs
  // but the platform's stand-ins.
  std::map<std::string, std::string> phaseOf;
  for (const auto& e : boot.dispatchLog) {
    if (standIns.count(e.module) != 0) continue;
    // Only the first phase of a module is kept. A combined driver logged as DXE and then SMM
    // therefore stays "DXE", while a second PEI or DXE entry falls through to the check below and
    // fails.
    if (e.phase == "SMM" && phaseOf.count(e.module)) continue;  // a combined driver's second instance
    EXPECT_EQ(phaseOf.count(e.module), 0u) << e.module << " dispatched twice";
    phaseOf[e.module] = e.phase;
  }
  std::set<std::string> expected;
  for (const auto& m : FlashModules(variant)) {
    expected.insert(m.name);
    ASSERT_EQ(phaseOf.count(m.name), 1u) << m.name << " is in the image but not in the log\n" << scenario::DescribeBoot(boot);
    // Anything that is neither a PEIM nor a pure SMM driver is expected in DXE, which includes
    // combined drivers, since their DXE instance is logged first, and applications.
    const std::string phase = m.type == "PEIM" ? "PEI" : m.type == "DXE_SMM_DRIVER" ? "SMM" : "DXE";
    EXPECT_EQ(phaseOf[m.name], phase) << m.name;
  }
  // The other direction: the loop above proves that nothing is missing, this one that nothing is
  // extra.
  for (const auto& [module, phase] : phaseOf) {
    EXPECT_EQ(expected.count(module), 1u) << module << " ran but is not in the image";
  }
  // The dispatch follows the files' order in their volumes (no module here
  // waits for another).
  const auto image = scenario::BuildVersionedImage(variant, "1.00.0");
  // The main volume is compared across DXE and SMM together, because its files of both kinds lie
  // mixed in one sequence.
  for (const auto& [area, phases] : std::vector<std::pair<std::string_view, std::set<std::string>>>{
           {ib::area::kFvBoot, {"PEI"}}, {ib::area::kFvMain, {"DXE", "SMM"}}}) {
    std::vector<std::string> inVolume, inLog;
    for (const auto& f : Parse(image, variant, area).parsed.files) {
      for (const auto& m : FlashModules(variant)) {
        // A module with a dependency file may have to wait, and an application is not held to file
        // order, so neither takes part in the comparison.
        if (m.fileName == f.name && m.depexFile.empty() && m.type != "UEFI_APPLICATION") inVolume.push_back(m.name);
      }
    }
    for (const auto& e : boot.dispatchLog) {
      if (phases.count(e.phase) && std::find(inVolume.begin(), inVolume.end(), e.module) != inVolume.end() &&
          std::find(inLog.begin(), inLog.end(), e.module) == inLog.end()) {
        inLog.push_back(e.module);
      }
    }
    EXPECT_EQ(inLog, inVolume) << area;
  }
  // What ran is the image in flash: each module's image checksum.
  for (const auto& e : boot.dispatchLog) {
    // Entries for modules that were skipped or never dispatched carry no image to compare.
    if (!e.ran()) continue;
    for (const auto& m : FlashModules(variant)) {
      if (m.name != e.module) continue;
      std::ifstream in(m.targetImage, std::ios::binary);
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration.
      const std::vector<uint8_t> pe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(e.imageSize, pe.size()) << e.module;
      EXPECT_EQ(e.imageCrc, cores::Crc32(pe.data(), pe.size())) << e.module;
    }
  }
}

// The suffix names each case by its number, for example
// Variants/FlashBootVariant.RunsExactlyTheDeliverablesTheImageHolds/Variant1.
INSTANTIATE_TEST_SUITE_P(Variants, FlashBootVariant, ::testing::Values(1, 2),
                         [](const auto& info) { return "Variant" + std::to_string(info.param); });

// ---- dependency order -------------------------------------------------------------------

// Entries of the ordering test: each notes that it ran; producers install.
EFI_PEI_PPI_DESCRIPTOR gPpiXDescriptor;
// The descriptor above points at this GUID instead of holding a copy, so both have static storage
// and stay valid after the producer's entry has returned.
EFI_GUID gPpiX;

// In the main volume's first pass ConsumerDxe, NeverDxe and ConsumerSmm wait; ProducerDxe installs
// P, ProducerSmm installs Q, RuntimeDxe runs, and Combined finds both P and Q present, so its two
// instances run at once. The second pass then runs ConsumerDxe and ConsumerSmm. In PEI the
// consumer likewise waits until the producer has installed X.
TEST(FlashBootOrder, DependenciesFromTheFilesOrderEveryPhase) {
  gSeen = {};
  gExpectedPe.clear();
  gPpiX = Efi(kPpiX);
  // Consumers come first in their volumes, so only their expressions can
  // put them after their producers.
  std::vector<TestModule> modules = {
      {"TestConsumerPeim", ib::Guid::Parse("7E57B001-0000-4000-8000-000000000001"), EFI_FV_FILETYPE_PEIM, FakePe(true, 11, 1), "gTestPpiXGuid"},
      {"TestProducerPeim", ib::Guid::Parse("7E57B001-0000-4000-8000-000000000002"), EFI_FV_FILETYPE_PEIM, FakePe(true, 11, 2), ""},
      {"TestConsumerDxe", ib::Guid::Parse("7E57B001-0000-4000-8000-000000000003"), EFI_FV_FILETYPE_DRIVER, FakePe(false, 11, 3), "gTestProtocolPGuid"},
      {"TestNeverDxe", ib::Guid::Parse("7E57B001-0000-4000-8000-000000000004"), EFI_FV_FILETYPE_DRIVER, FakePe(false, 11, 4), "gTestNeverGuid AND TRUE"},
      {"TestConsumerSmm", ib::Guid::Parse("7E57B001-0000-4000-8000-000000000005"), EFI_FV_FILETYPE_SMM, FakePe(false, 11, 5), "gTestProtocolQGuid"},
      {"TestProducerDxe", ib::Guid::Parse("7E57B001-0000-4000-8000-000000000006"), EFI_FV_FILETYPE_DRIVER, FakePe(false, 11, 6), ""},
      {"TestProducerSmm", ib::Guid::Parse("7E57B001-0000-4000-8000-000000000007"), EFI_FV_FILETYPE_SMM, FakePe(false, 11, 7), ""},
      {"TestRuntimeDxe", ib::Guid::Parse("7E57B001-0000-4000-8000-000000000008"), EFI_FV_FILETYPE_DRIVER, FakePe(false, 12, 8), ""},
      {"TestCombined", ib::Guid::Parse("7E57B001-0000-4000-8000-000000000009"), EFI_FV_FILETYPE_COMBINED_SMM_DXE, FakePe(false, 11, 9), "gTestProtocolPGuid", "gTestProtocolQGuid"},
  };
  for (const auto& m : modules) gExpectedPe[m.name] = m.pe;
  BoardBootOptions options;
  options.image = ImageWith(1, modules, false);
  // Runs inside RunBoardBoot, before the dispatch. RegisterFile ties a file GUID to a module name
  // and Register ties that name to a host entry, so the two names must agree for a file in the
  // volume to reach its entry.
  options.prepare = [&](board::Board&, cores::ImageLoader& loader) {
    for (const auto& m : modules) loader.RegisterFile(Efi(m.guid), m.name);
    loader.Register("TestConsumerPeim", [](void*, void*) -> EFI_STATUS {
      gSeen.order.push_back("TestConsumerPeim");
      return EFI_SUCCESS;
    });
    loader.Register("TestProducerPeim", [](void*, void* services) -> EFI_STATUS {
      gSeen.order.push_back("TestProducerPeim");
      auto** ps = static_cast<const EFI_PEI_SERVICES**>(services);
      // The terminate flag marks this descriptor as the whole list; without it the PEI core would
      // read on into whatever follows it in memory.
      gPpiXDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPpiX, nullptr};
      return (*ps)->InstallPpi(ps, &gPpiXDescriptor);
    });
    // Makes a DXE entry that notes its run, checks its loaded image and installs one protocol, or
    // none when installs is null. The entry keeps the bare pointers, so callers pass string
    // literals and GUIDs that outlive the boot.
    auto dxe = [](const char* name, const ib::Guid* installs) {
      return [name, installs](void* image, void* table) -> EFI_STATUS {
        gSeen.order.push_back(name);
        auto* st = static_cast<EFI_SYSTEM_TABLE*>(table);
        CheckLoadedImage(name, image, st, false);
        if (installs == nullptr) return EFI_SUCCESS;
        // One variable shared by all entries made here. That is enough because TestProducerDxe is
        // the only one of them that installs anything.
        static EFI_GUID guid;
        guid = Efi(*installs);
        // A null handle asks the core to create a new one. The interface may be null too, since a
        // dependency expression only asks whether the protocol is present.
        EFI_HANDLE h = nullptr;
        return st->BootServices->InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, nullptr);
      };
    };
    // The SMM counterpart: it notes and checks under the name with " (SMM)" added, and works
    // through the SMM system table instead of the boot services.
    auto smm = [](const char* name, const ib::Guid* installs) {
      return [name, installs](void* image, void* table) -> EFI_STATUS {
        gSeen.order.push_back(std::string(name) + " (SMM)");
        CheckLoadedImage(std::string(name) + " (SMM)", image, static_cast<EFI_SYSTEM_TABLE*>(table), true);
        if (installs == nullptr) return EFI_SUCCESS;
        static EFI_GUID guid;
        guid = Efi(*installs);
        EFI_HANDLE h = nullptr;
        // Q goes into the SMM core's own protocol database. TestConsumerSmm and the SMM instance
        // of TestCombined wait for it.
        return cores::SmmCore::Active()->Smst()->SmmInstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, nullptr);
      };
    };
    loader.Register("TestConsumerDxe", dxe("TestConsumerDxe", nullptr));
    loader.Register("TestNeverDxe", dxe("TestNeverDxe", nullptr));
    loader.Register("TestProducerDxe", dxe("TestProducerDxe", &kProtocolP));
    loader.Register("TestRuntimeDxe", dxe("TestRuntimeDxe", nullptr));
    loader.Register("TestConsumerSmm", smm("TestConsumerSmm", nullptr));
    loader.Register("TestProducerSmm", smm("TestProducerSmm", &kProtocolQ));
    // One image, two instances: the SMM one tells itself apart by the SMM core.
    loader.Register("TestCombined", [](void* image, void* table) -> EFI_STATUS {
      static int calls = 0;
      // Parity of the call count decides: the first call is taken as the DXE instance, the second
      // as the SMM one. This relies on the DXE instance running first and on both running in each
      // boot, so that the next boot starts on an odd count again.
      const bool inSmm = ++calls % 2 == 0;
      gSeen.order.push_back(inSmm ? "TestCombined (SMM)" : "TestCombined");
      CheckLoadedImage(inSmm ? "TestCombined (SMM)" : "TestCombined", image, static_cast<EFI_SYSTEM_TABLE*>(table), inSmm);
      return EFI_SUCCESS;
    });
  };
  // The SMM instances look up their bytes under the suffixed name, so the same PE is entered again
  // under that key.
  gExpectedPe["TestConsumerSmm (SMM)"] = gExpectedPe["TestConsumerSmm"];
  gExpectedPe["TestProducerSmm (SMM)"] = gExpectedPe["TestProducerSmm"];
  gExpectedPe["TestCombined (SMM)"] = gExpectedPe["TestCombined"];
  const auto r = RunBoardBoot(options);
  ASSERT_EQ(r.boots.size(), 1u) << r.error;
  const auto& boot = r.boots.front();
  ASSERT_TRUE(boot.outcome.completed()) << scenario::DescribeBoot(boot);
  // A pass over the volume runs what is ready; waiting drivers run in a
  // later pass.
  EXPECT_EQ(gSeen.order, (std::vector<std::string>{"TestProducerPeim", "TestConsumerPeim", "TestProducerDxe",
                                                   "TestProducerSmm (SMM)", "TestRuntimeDxe", "TestCombined",
                                                   "TestCombined (SMM)", "TestConsumerDxe", "TestConsumerSmm (SMM)"}))
      << scenario::DescribeBoot(boot);
  for (const auto& [name, why] : gSeen.image) EXPECT_EQ(why, "") << name;
  // Four DXE instances (producer, runtime, combined, consumer) and three SMM ones (producer,
  // combined, consumer). The PEIMs do not call the check and TestNeverDxe does not run. Without
  // this count a module that skipped its check would go unnoticed.
  EXPECT_EQ(gSeen.image.size(), 7u);
  // Its PE was made with subsystem 12, an EFI runtime driver, while the other drivers have 11, a
  // boot service driver. The memory type follows from that value, as the firmware file type is the
  // same.
  EXPECT_EQ(gSeen.codeType["TestRuntimeDxe"], EfiRuntimeServicesCode) << "a runtime driver by its PE subsystem";
  EXPECT_EQ(gSeen.codeType["TestProducerDxe"], EfiBootServicesCode);
  // A driver whose expression stays false still gets a log entry, with the reason as its result.
  const auto never = std::find_if(boot.dispatchLog.begin(), boot.dispatchLog.end(),
                                  [](const auto& e) { return e.module == "TestNeverDxe"; });
  ASSERT_NE(never, boot.dispatchLog.end());
  EXPECT_EQ(never->result, "not dispatched: dependencies never met");
}

// ---- damage ------------------------------------------------------------------------------

struct DamageCase {
  // Becomes part of the test's name, so only letters and digits will do.
  const char* name;
  int variant;
  // Changes the image; returns what the report must name.
  std::string (*damage)(std::vector<uint8_t>& image, int variant);
  // Also chooses where the returned text is looked for: in the fault message when true, in the
  // whole boot description when false.
  bool stops;            // the boot ends before the OS hand-off
  const char* lastPhase;
  // Searched as plain text in the boot description, so the padding between module and result has
  // to match that output exactly.
  const char* logEntry;  // "<module> <result>" in the dispatch log ("" for none)
};

// Changes file data only, so the file header with its own checksum stays valid and the data
// checksum is what fails.
std::string FlipPeimData(std::vector<uint8_t>& image, int variant) {
  const auto [at, size] = FileAt(image, variant, ib::area::kFvBoot, GuidOf(variant, "DebugLevelHobPei"));
  image[at + size / 2] ^= 0x40;  // inside its PE image
  return "FvBoot: file DebugLevelHobPei " + GuidOf(variant, "DebugLevelHobPei").ToString();
}
// The header checksum byte follows the 16-byte file GUID. The size field is untouched, so the next
// file can still be found and only this one is lost.
std::string FlipPeimHeader(std::vector<uint8_t>& image, int variant) {
  const auto [at, size] = FileAt(image, variant, ib::area::kFvBoot, GuidOf(variant, "FpgaWindowOpenPei"));
  (void)size;
  image[at + 16] ^= 0x01;  // its header checksum
  return "header checksum wrong";
}
// Counted back from the file's end, so the changed byte lies in the data and well clear of the
// file header.
std::string FlipSmmData(std::vector<uint8_t>& image, int variant) {
  const auto [at, size] = FileAt(image, variant, ib::area::kFvMain, GuidOf(variant, "SmmRtServicesSmm"));
  image[at + size - 40] ^= 0x01;
  return "FvMain: file SmmRtServicesSmm " + GuidOf(variant, "SmmRtServicesSmm").ToString();
}
std::string BreakBootVolumeHeader(std::vector<uint8_t>& image, int variant) {
  // A volume header starts with a 16-byte zero vector and a 16-byte file system GUID, which puts
  // FvLength at 32. OffsetOf turns the flash address into an offset in the image.
  image[ib::BoardLayoutFor(variant).OffsetOf(0xFFE00000) + 32] ^= 0x01;  // FvLength: checksum and size break
  return "boot-block volume FvBoot at FFE00000: header damaged";
}
std::string BreakBootVolumeSignature(std::vector<uint8_t>& image, int variant) {
  // The signature follows the eight-byte FvLength, at 32 + 8 = 40.
  image[ib::BoardLayoutFor(variant).OffsetOf(0xFFE00000) + 40] = 'X';
  return "boot-block volume FvBoot at FFE00000: header damaged: no _FVH signature";
}
std::string BreakFileChain(std::vector<uint8_t>& image, int variant) {
  const auto [at, size] = FileAt(image, variant, ib::area::kFvBoot, GuidOf(variant, "DebugLevelHobPei"));
  (void)size;
  // The 24-bit size takes bytes 20 to 22, low byte first, so this makes it at least 0x7F0000,
  // almost 8 MB. With no usable size the start of the next file is unknown, which is why the whole
  // volume is given up rather than one file.
  image[at + 22] = 0x7F;  // size runs far past the volume
  return "boot-block volume FvBoot at FFE00000: body damaged";
}
std::string FlipResetVector(std::vector<uint8_t>& image, int) {
  // The image ends at the 4 GB line and the processor starts 16 bytes below it, at FFFFFFF0.
  image[image.size() - 16] ^= 0x01;  // the first byte of the reset vector
  return "reset vector damaged";
}
std::string BreakMainVolumeHeader(std::vector<uint8_t>& image, int variant) {
  const auto layout = ib::BoardLayoutFor(variant);
  const auto& main = layout.Get(ib::area::kFvMain);
  // The checksum comes after the length (32), signature (40), attributes (44) and header length
  // (48), so it sits at 50. The rest of the header stays intact.
  image[layout.OffsetOf(main.base) + 50] ^= 0x01;  // its checksum
  char text[128];
  // The address is taken from the layout, so the expected text holds for whichever variant the
  // case uses.
  std::snprintf(text, sizeof text, "main volume FvMain at %08X: header checksum wrong; the DXE core is not found", main.base);
  return text;
}
std::string EraseVersionTable(std::vector<uint8_t>& image, int variant) {
  const auto layout = ib::BoardLayoutFor(variant);
  const auto& bvdt = layout.Get(ib::area::kBvdt);
  // 0xFF is what erased flash reads as.
  std::fill_n(image.begin() + layout.OffsetOf(bvdt.base), bvdt.size, 0xFF);
  // An empty text tells the test that there is no report to look for.
  return "";
}

class FlashBootDamage : public ::testing::TestWithParam<DamageCase> {};

// Builds a good image, lets the case damage it, boots it and compares last phase, outcome and
// report. The whole description is attached to failures, since a wrong phase alone does not show
// what went wrong.
TEST_P(FlashBootDamage, FailsAsTheBoardWouldAndSaysWhy) {
  const DamageCase& c = GetParam();
  auto image = scenario::BuildVersionedImage(c.variant, "1.00.0");
  // Must come before the image is copied into the options, or the boot would run the undamaged
  // bytes.
  const std::string named = c.damage(image, c.variant);
  BoardBootOptions options;
  options.variant = c.variant;
  options.image = image;
  const auto r = RunBoardBoot(options);
  ASSERT_EQ(r.boots.size(), 1u) << r.error;
  const auto& boot = r.boots.front();
  const std::string described = scenario::DescribeBoot(boot);
  EXPECT_EQ(boot.lastPhase, c.lastPhase) << described;
  if (c.stops) {
    EXPECT_EQ(boot.outcome.kind, board::PhaseOutcome::Kind::kFault) << described;
    EXPECT_NE(boot.outcome.message.find(named), std::string::npos) << "missing: " << named << "\n" << described;
  } else {
    EXPECT_TRUE(boot.outcome.completed()) << described;
    if (!named.empty()) {
      EXPECT_NE(described.find(named), std::string::npos) << "missing: " << named << "\n" << described;
    }
  }
  if (*c.logEntry != 0) {
    EXPECT_NE(described.find(c.logEntry), std::string::npos) << "missing: " << c.logEntry << "\n" << described;
  }
  // A stop this early must leave no trace of any module, unlike the main volume case, which ends
  // in DXE after its PEIMs have run.
  if (std::string(c.lastPhase) == "SEC") {
    EXPECT_TRUE(boot.dispatchLog.empty()) << "nothing runs from a flash that does not start";
  }
}

// In the log texts the module name is padded to a fixed width: ChipsetHooksSmm is one letter
// shorter than DebugLevelHobPei and so has one space more before its result. The main volume case
// expects a successful PEIM entry, which shows that PEI ran before the stop.
INSTANTIATE_TEST_SUITE_P(
    Images, FlashBootDamage,
    ::testing::Values(
        DamageCase{"FlippedBytePeimFileVariant1", 1, FlipPeimData, false, "RT", "DebugLevelHobPei                 skipped: data checksum wrong"},
        DamageCase{"FlippedBytePeimFileVariant2", 2, FlipPeimData, false, "RT", "DebugLevelHobPei                 skipped: data checksum wrong"},
        DamageCase{"FlippedBytePeimHeader", 1, FlipPeimHeader, false, "RT", "skipped: header checksum wrong"},
        DamageCase{"FlippedByteSmmFile", 2, FlipSmmData, false, "RT", "SmmRtServicesSmm                 skipped: data checksum wrong"},
        DamageCase{"BrokenBootVolumeHeaderVariant1", 1, BreakBootVolumeHeader, true, "SEC", ""},
        DamageCase{"BrokenBootVolumeHeaderVariant2", 2, BreakBootVolumeHeader, true, "SEC", ""},
        DamageCase{"BrokenBootVolumeSignature", 1, BreakBootVolumeSignature, true, "SEC", ""},
        DamageCase{"BrokenFileChainInTheBootVolume", 2, BreakFileChain, true, "SEC", ""},
        DamageCase{"DamagedResetVector", 1, FlipResetVector, true, "SEC", ""},
        DamageCase{"BrokenMainVolumeHeader", 2, BreakMainVolumeHeader, true, "DXE", "DebugLevelHobPei                 EFI_SUCCESS"},
        DamageCase{"ErasedVersionTable", 1, EraseVersionTable, false, "RT", "ChipsetHooksSmm                  EFI_SUCCESS"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing here registers the file's GUID with the loader, so both cores come upon a file they
// cannot run. The suite name can be used again because the parameterized cases run as
// Images/FlashBootDamage.
TEST(FlashBootDamage, AFileWithoutAHostImageIsReportedOnceAndSkipped) {
  const TestModule stranger{"NoImage", ib::Guid::Parse("7E57C001-0000-4000-8000-000000000001"), EFI_FV_FILETYPE_PEIM,
                            FakePe(true, 11, 1), ""};
  TestModule twin = stranger;
  // Keeps the GUID of the first file but becomes a DXE driver, so the same unknown file turns up
  // once in PEI and once in DXE.
  twin.fileType = EFI_FV_FILETYPE_DRIVER;  // the same file name in the main volume too
  twin.pe = FakePe(false, 11, 2);
  BoardBootOptions options;
  options.image = ImageWith(1, {stranger, twin}, true);
  const auto r = RunBoardBoot(options);
  ASSERT_EQ(r.boots.size(), 1u) << r.error;
  const auto& boot = r.boots.front();
  EXPECT_TRUE(boot.outcome.completed()) << scenario::DescribeBoot(boot);
  const std::string guid = stranger.guid.ToString();
  // Counts by GUID, so two reports worded differently for the two volumes would still make 2 and
  // fail.
  const auto reports = std::count_if(boot.problems.begin(), boot.problems.end(),
                                     [&](const std::string& p) { return p.find(guid) != std::string::npos; });
  EXPECT_EQ(reports, 1) << scenario::DescribeBoot(boot);
  // The deliverables around it still run.
  EXPECT_NE(scenario::DescribeBoot(boot).find("ChipsetHooksSmm                  EFI_SUCCESS"), std::string::npos);
}

// ---- the flash decides after an update --------------------------------------------------

TEST(FlashBootUpdate, TheBootAfterAnUpdateRunsTheChangedModule) {
  const int variant = 1;
  // The newer BIOS carries a changed chipset services image.
  auto modules = ib::ReadModuleList(ib::BuildTreeModuleList(variant));
  std::vector<uint8_t> changed;
  // The process id keeps test runs going on at the same time from overwriting each other's file.
  const fs::path changedPath = fs::temp_directory_path() / ("changed-chipset-" + std::to_string(::getpid()) + ".efi");
  for (auto& m : modules) {
    if (m.name != "ChipsetHooksSmm") continue;
    std::ifstream in(m.targetImage, std::ios::binary);
    changed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Catches a file that could not be read, which would leave the vector empty, and keeps the
    // index below within bounds.
    ASSERT_GT(changed.size(), 0x1000u);
    changed[changed.size() - 0x100] ^= 0x5A;  // code, not the headers
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the image is built from it.
    std::ofstream(changedPath, std::ios::binary).write(reinterpret_cast<const char*>(changed.data()), changed.size());
    // Only this entry is redirected; the other modules keep the images from the build tree.
    m.targetImage = changedPath;
  }
  ib::FillerRegistry fillers;
  bvdt::Fields table;
  table.BiosVersion = "1.01.0";
  table.ProductName = "RIZOVUZOZAD";
  bvdt::AddBvdtFiller(fillers, table);
  ib::AddModuleFillers(fillers, modules, ib::SourceTreeGuids());
  // Carries the same version string as the table above, so image and version table agree.
  const auto newer = ib::BuildBoardImage({variant, "1.01.0"}, fillers);
  // The image now holds the changed bytes, and changed keeps a copy for the checksum, so the file
  // has done its work.
  fs::remove(changedPath);

  scenario::BoardFlashOptions options;
  options.variant = variant;
  options.new_image = newer;
  options.engine_args = {"-all"};
  // What the processor sees of the flash at every boot's hand-off to the
  // shell: the BIOS region as the SPI part holds it.
  std::vector<std::vector<uint8_t>> windows;
  options.bios_ready = [&](cores::BootContext& ctx) {
    // The window covers FF800000 up to the 4 GB line, 0x800000 bytes. Its contents are copied,
    // because the view belongs to the running board and the update later rewrites the flash behind
    // it.
    const auto* view = static_cast<const uint8_t*>(ctx.board.memory().PhysicalToPointer(0xFF800000, 0x800000));
    windows.emplace_back(view, view + 0x800000);
  };
  const auto r = scenario::RunBoardFlash(options);
  ASSERT_EQ(r.exit_code, 0) << r.error;
  // One window for each boot, so front() and back() below stand for the first and the last boot.
  ASSERT_EQ(windows.size(), r.boot_log.size());
  // (The first boot wrote its variables before the update.)
  auto firstSeen = r.flash_before;
  // The BIOS region is the part's upper half, so address FF800000 corresponds to offset 0x800000;
  // FFE00000, for example, lies at 0xE00000. Overlaying the window on the old contents gives a
  // full-size image to compare.
  std::copy(windows.front().begin(), windows.front().end(), firstSeen.begin() + 0x800000);
  // An exact comparison would fail, because areas that the running firmware writes have already
  // changed by the time the window is taken.
  EXPECT_TRUE(scenario::SameOutsideRunningAreas(firstSeen, r.flash_before, variant));
  EXPECT_TRUE(std::equal(windows.back().begin(), windows.back().end(), r.flash_after.begin() + 0x800000))
      << "the window shows the part as the update left it";
  // Guards the index 1 used below: the updating boot and at least one after it.
  ASSERT_GE(r.boot_log.size(), 2u);
  auto chipset = [](const scenario::BoardFlashBoot& boot) {
    for (const auto& e : boot.dispatch) {
      if (e.module == "ChipsetHooksSmm") return e;
    }
    // If the module is missing from a boot, the empty event returned here cannot match
    // "EFI_SUCCESS", so the check on the second boot fails instead of reading a missing entry.
    return cores::DispatchEvent{};
  };
  // Taken over the whole changed file, the same span the dispatch log's image checksum covers, so
  // equality means that exactly these bytes ran.
  const uint32_t changedCrc = cores::Crc32(changed.data(), changed.size());
  EXPECT_NE(chipset(r.boot_log[0]).imageCrc, changedCrc) << "the first boot ran the old image";
  EXPECT_EQ(chipset(r.boot_log[1]).result, "EFI_SUCCESS");
  EXPECT_EQ(chipset(r.boot_log[1]).imageCrc, changedCrc) << "the boot after the update runs what the flash now holds";
  EXPECT_TRUE(r.next_boot_reached_shell);
}

}  // namespace
