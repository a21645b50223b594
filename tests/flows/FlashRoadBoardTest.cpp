// The flash engine's main road on the booted board, both variants: the
// shell front end runs the delivered engine image against the ZAPCI
// dispatcher, the variant's chipset services image and the SPI part model.
// A newer image is written except for what the board keeps (protected and
// private areas, the SMBIOS records the options keep) with the version table's
// block last; refusals write nothing and say why; a failed write or verify
// ends with the cancel form of the completion and a board that still starts;
// a saved ROM equals the flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "scenario/BoardFlash.h"
#include "SpiPartFlash.h"
#include "BvdtFiller.h"
#include "SpiPartFlash.h"
#include "ZapciDispatcher.h"
#include "imagebuilder/Descriptor.h"
#include "imagebuilder/ImageBuilder.h"
#include "imagebuilder/Modules.h"

namespace {

using scenario::BoardFlashOptions;
using scenario::BoardFlashResult;
using standin::ZapciAnswer;
namespace ib = imagebuilder;

constexpr uint32_t kBlock = 0x1000;

// What the chipset services hand the engine as the board's ROM map and
// private map (slot 8): with the default settings every area is kept. The
// ROM map names the variant's own areas: the main and boot volumes, the
// variable store, the microcode and the fault-tolerant-write blocks.
struct Range {
  uint32_t base, size;
};
std::vector<Range> Kept(int variant) {
  const auto layout = ib::BoardLayoutFor(variant);
  std::vector<Range> kept;
  for (const std::string_view name : {ib::area::kFvMain, ib::area::kNvVariableStore, ib::area::kMicrocode,
                                      ib::area::kFtwWorking, ib::area::kFtwSpare, ib::area::kFvBoot}) {
    const ib::Area& a = layout.Get(name);
    kept.push_back({a.base, a.size});
  }
  kept.push_back({0xFFDAAF00, 0x100});  // the activation data (private)
  return kept;
}

// ---- images ----------------------------------------------------------------------------

struct ImageSpec {
  std::string version = "1.01.0";
  std::string model = "RIZOVUZOZAD";
  bool other_me_region = false;  // the descriptor gives the ME region one block less
};

std::vector<uint8_t> Build(int variant, const ImageSpec& spec) {
  ib::FillerRegistry fillers;
  bvdt::Fields table;
  table.BiosVersion = spec.version;
  table.ProductName = spec.model;
  bvdt::AddBvdtFiller(fillers, table);
  ib::AddBuildTreeModules(fillers, variant);  // the deliverables the board boots
  auto image = ib::BuildBoardImage({variant, spec.version}, fillers);
  if (spec.other_me_region) {
    const uint32_t reg = ib::EncodeRegister({0x004000, 0x7FB000});
    std::memcpy(&image[ib::kDescriptorRegionBase + 4 * 2], &reg, 4);
  }
  return image;
}

// Code of one BIOS build or another, in the main volume's free space at its
// end (the volume's files stay as the build laid them out, so it boots).
uint32_t MainVolumeTail(int variant) {
  const auto layout = ib::BoardLayoutFor(variant);
  const auto& main = layout.Get(ib::area::kFvMain);
  return main.base + main.size - 0x4000;
}

void Fill(std::vector<uint8_t>& image, uint32_t address, uint32_t size, uint8_t seed) {
  const uint32_t at = address - 0xFF000000u;
  for (uint32_t i = 0; i < size; ++i) image[at + i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
}

// A "$DMI" area: the signature, the records (type, FFh = carried over or
// 0, length), then the end byte.
struct DmiRecord {
  uint8_t type;
  bool carried;
  uint16_t length;
};
std::vector<uint8_t> DmiArea(const std::vector<DmiRecord>& records, uint8_t seed) {
  std::vector<uint8_t> bytes = {'$', 'D', 'M', 'I'};
  for (const DmiRecord& r : records) {
    std::vector<uint8_t> rec(r.length, static_cast<uint8_t>(seed + r.type));
    rec[0] = r.type;
    rec[1] = seed;
    rec[2] = r.carried ? 0xFF : 0x00;
    rec[3] = static_cast<uint8_t>(r.length);
    rec[4] = static_cast<uint8_t>(r.length >> 8);
    bytes.insert(bytes.end(), rec.begin(), rec.end());
  }
  bytes.push_back(0xFF);
  return bytes;
}

uint32_t DmiBase(int variant) { return ib::BoardLayoutFor(variant).Get(ib::area::kDmi).base; }

void Put(std::vector<uint8_t>& image, uint32_t address, const std::vector<uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), image.begin() + (address - 0xFF000000u));
}

const std::vector<DmiRecord> kRunningDmi = {{1, true, 0x20}, {2, true, 0x10}, {0x11, true, 0x18}, {3, false, 0x0C}};

// The running board's flash: an older BIOS that has lived on the board (its
// settings, its activation data, its SMBIOS records).
std::vector<uint8_t> Running(int variant, const std::string& version = "1.00.0") {
  auto image = Build(variant, {version});
  Fill(image, 0xFFDB4000, 0x800, 0x3C);   // variables
  Fill(image, 0xFFDAAF00, 0x100, 0xC0);   // activation data (private)
  Fill(image, MainVolumeTail(variant), 0x2000, 0x51);  // the running main volume's code
  Put(image, DmiBase(variant), DmiArea(kRunningDmi, 0x40));
  return image;
}

// The newer BIOS: new head data and ME firmware, other code and defaults in
// the kept areas, an empty "$DMI" area.
std::vector<uint8_t> Newer(int variant, const ImageSpec& spec = {}) {
  auto image = Build(variant, spec);
  Fill(image, 0xFF802000, 0x3000, 0x11);  // head data
  Fill(image, 0xFF010000, 0x2000, 0x22);  // ME region
  Fill(image, 0xFFDB4000, 0x800, 0x77);   // variable defaults
  Fill(image, MainVolumeTail(variant), 0x1000, 0x66);  // main volume code
  Fill(image, 0xFFDAC000, 0x800, 0x33);   // reserved data above the version table
  Put(image, DmiBase(variant), DmiArea({}, 0));
  return image;
}

// What the flash must hold after the update: the newer image, the kept
// SMBIOS records over its "$DMI" area, the kept areas as they were.
std::vector<uint8_t> Expected(int variant, const std::vector<uint8_t>& running, const std::vector<uint8_t>& newer,
                              const std::vector<uint8_t>& kept_types) {
  auto out = newer;
  std::vector<uint8_t> records;
  std::vector<uint8_t> area = DmiArea(kRunningDmi, 0x40);
  for (size_t at = 4; area[at] != 0xFF;) {
    const uint16_t length = static_cast<uint16_t>(area[at + 3] | (area[at + 4] << 8));
    const bool keep = std::find(kept_types.begin(), kept_types.end(), area[at]) != kept_types.end();
    if (keep && area[at + 2] == 0xFF) records.insert(records.end(), area.begin() + at, area.begin() + at + length);
    at += length;
  }
  Put(out, DmiBase(variant) + 4, records);
  for (const Range& r : Kept(variant)) {
    const uint32_t at = r.base - 0xFF000000u;
    std::copy(running.begin() + at, running.begin() + at + r.size, out.begin() + at);
  }
  return out;
}

uint32_t BvdtBlock(int variant) { return ib::BoardLayoutFor(variant).Get(ib::area::kBvdt).base & ~(kBlock - 1); }

std::string Differences(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got) {
  return scenario::DescribeChangedBlocks(scenario::ChangedBlocks(want, got, 0xFF000000u));
}

// The start of a console transcript, for failure messages.
std::string Head(const std::string& console) { return console.substr(0, 1500); }

std::string Functions(const BoardFlashResult& r) {
  std::string out;
  char text[8];
  for (const auto& c : r.calls) {
    std::snprintf(text, sizeof text, " %02X", c.function);
    out += text;
  }
  return out;
}

std::vector<const standin::ZapciCall*> CallsOf(const BoardFlashResult& r, uint8_t function) {
  std::vector<const standin::ZapciCall*> out;
  for (const auto& c : r.calls) {
    if (c.function == function && !c.oem_password) out.push_back(&c);
  }
  return out;
}

BoardFlashOptions Options(int variant, std::vector<uint8_t> running, std::vector<uint8_t> newer) {
  BoardFlashOptions options;
  options.variant = variant;
  options.current_image = std::move(running);
  options.new_image = std::move(newer);
  return options;
}

// ---- a newer image -----------------------------------------------------------------------

struct UpdateCase {
  const char* name;
  int variant;
  std::vector<std::string> args;
  std::vector<uint8_t> kept_dmi_types;
};
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class FlashRoadUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(FlashRoadUpdate, TheNewerImageIsWrittenExceptWhatTheBoardKeepsAndTheVersionBlockGoesLast) {
  const UpdateCase& c = GetParam();
  const auto running = Running(c.variant);
  const auto newer = Newer(c.variant);
  auto options = Options(c.variant, running, newer);
  options.engine_args = c.args;
  // Erases of the update outside the areas the BIOS writes itself (the event
  // log, which it clears when asked, and the variable store).
  size_t erases = 0;
  options.flash_ready = [&](standin::SpiPartFlash& flash) {
    flash.part().SetChangeListener([&](uint32_t offset, uint32_t length) {
      const uint64_t at = 0xFF000000ull + offset;
      bool running = false;
      for (const auto& [first, end] : scenario::RunningAreas(c.variant)) running |= at >= first && at < end;
      if (length >= kBlock && !running) ++erases;
    });
  };
  const BoardFlashResult r = scenario::RunBoardFlash(options);

  EXPECT_TRUE(r.chipset_loaded);
  EXPECT_EQ(r.exit_code, 0) << r.error << "\n" << Head(r.console) << "\ncalls:" << Functions(r);
  EXPECT_EQ(r.version_before, "1.00.0");
  EXPECT_EQ(r.version_after, "1.01.0");
  EXPECT_TRUE(r.reset_by_final_action);
  EXPECT_TRUE(r.next_boot_reached_shell);
  // The newer image changes the ME region: the chipset slots saw that write
  // and made the final reboot a global reset.
  ASSERT_FALSE(r.boot_log.empty());
  EXPECT_EQ(r.boot_log[0].reset, "global") << r.boot_log[0].message;
  const auto want = Expected(c.variant, running, newer, c.kept_dmi_types);
  EXPECT_TRUE(scenario::SameOutsideRunningAreas(r.flash_after, want, c.variant))
      << "differs from the expected flash in " << Differences(want, r.flash_after);

  // Every write is a 4 KiB block; the version table's block is the last.
  const auto writes = CallsOf(r, 0x15);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back()->in.edi, BvdtBlock(c.variant)) << std::hex << writes.back()->in.edi;
  for (const auto* w : writes) EXPECT_EQ(w->in.ecx, kBlock);
  for (size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_NE(writes[i]->in.edi, BvdtBlock(c.variant));
  // The completion asks for the reboot that happened, once.
  const auto completions = CallsOf(r, 0x16);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0]->in.ecx & 0xFF, 2u);
  // The part only did what the changed blocks needed.
  EXPECT_GT(erases, 0u);
  EXPECT_LE(erases, writes.size());
}

INSTANTIATE_TEST_SUITE_P(
    Flows, FlashRoadUpdate,
    ::testing::Values(UpdateCase{"Variant1", 1, {}, {}}, UpdateCase{"Variant2", 2, {}, {}},
                      UpdateCase{"Variant1KeepsSmbiosTypes1And17", 1, {"-r1", "-r17"}, {1, 0x11}},
                      UpdateCase{"Variant2KeepsEverySmbiosType", 2, {"-ra"}, {1, 2, 0x11, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- refusals ----------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  int variant;
  std::string running_version;
  ImageSpec image;
  std::vector<std::string> args;
  std::string ini;
  // The BIOS side: 44h verdict, 4Dh permission bits, 11h check flags, and
  // the text 1Bh looks for (empty: 1Bh not offered).
  uint16_t allow_44 = 1;
  uint16_t message_44 = 0;
  uint32_t permission_4d = 0;
  uint8_t check_flags = 0x03;
  std::string skip_model_marker;
  const char* message;  // what the user is shown
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class FlashRoadRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FlashRoadRefusal, NothingIsWrittenAndTheReasonIsShown) {
  const RefusalCase& c = GetParam();
  const auto running = Running(c.variant, c.running_version);
  auto options = Options(c.variant, running, Newer(c.variant, c.image));
  options.engine_args = c.args;
  if (!c.ini.empty()) options.ini = c.ini;
  options.zapci_ready = [&](standin::ZapciDispatcher& zapci) {
    auto& config = zapci.mutable_config();
    config.flash_by_bios_allow = c.allow_44;
    config.flash_by_bios_message = c.message_44;
    config.specific_permission = c.permission_4d;
    config.check_flags = c.check_flags;
    config.skip_model_marker = c.skip_model_marker;
  };
  const BoardFlashResult r = scenario::RunBoardFlash(options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.console.find(c.message), std::string::npos) << "missing: " << c.message << "\n" << Head(r.console) << "\ncalls:" << Functions(r);
  EXPECT_TRUE(CallsOf(r, 0x15).empty());
  EXPECT_TRUE(scenario::SameOutsideRunningAreas(r.flash_after, running, c.variant)) << Differences(running, r.flash_after);
  EXPECT_EQ(r.counters.part.erases() + r.counters.part.programs, 0u);
  // Never the completion that ends a good update; the board stays up and
  // starts again from its unchanged flash.
  for (const auto* done : CallsOf(r, 0x16)) EXPECT_EQ(done->in.ecx & 0xFF, 0u);
  EXPECT_FALSE(r.reset_by_final_action);
  EXPECT_TRUE(r.next_boot_reached_shell);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, FlashRoadRefusal,
    ::testing::Values(
        RefusalCase{"ModelMismatchVariant1", 1, "1.00.0", {"1.01.0", "OTHERBOARD"}, {}, {}, 1, 0, 0, 0x03, {},
                    "Model name not match."},
        RefusalCase{"ModelMismatchVariant2", 2, "1.00.0", {"1.01.0", "OTHERBOARD"}, {}, {}, 1, 0, 0, 0x03, {},
                    "Model name not match."},
        RefusalCase{"OlderVersionVariant1", 1, "1.02.0", {"1.01.0"}, {}, {}, 1, 0, 0, 0x03, {},
                    "Your BIOS is already the latest."},
        RefusalCase{"OlderVersionVariant2", 2, "1.02.0", {"1.01.0"}, {}, {}, 1, 0, 0, 0x03, {},
                    "Your BIOS is already the latest."},
        RefusalCase{"RegionMismatchVariant1", 1, "1.00.0", {"1.01.0", "RIZOVUZOZAD", true}, {"-debug"}, {}, 1, 0, 0,
                    0x03, {}, "Platform region and image region not match."},
        RefusalCase{"RegionMismatchVariant2", 2, "1.00.0", {"1.01.0", "RIZOVUZOZAD", true}, {"-debug"}, {}, 1, 0, 0,
                    0x03, {}, "Platform region and image region not match."},
        RefusalCase{"BiosRefusesTheSummaryVariant1", 1, "1.00.0", {}, {}, "[UI]\r\n[CommonFlash]\r\nSwitchString=-x\r\n",
                    0, 3, 0, 0x03, {}, "Not allow flash.\r\nMessage Number: 0x03"},
        RefusalCase{"BiosRefusesTheSummaryWithItsOwnTextVariant2", 2, "1.00.0", {}, {},
                    "[UI]\r\n[CommonFlash]\r\nSwitchString=-x\r\nErrorMsg05=Flash is locked by the owner.\r\n", 0, 5, 0,
                    0x03, {}, "Flash is locked by the owner."},
        RefusalCase{"BiosDeniesPermissionVariant1", 1, "1.00.0", {}, {"-debug"}, {}, 1, 0, 0x01, 0x03, {},
                    "SMI_SpecificCheckByBios (DOVO_PERMISSION_DENY)"},
        RefusalCase{"BiosDeniesPermissionVariant2", 2, "1.00.0", {}, {"-debug"}, {}, 1, 0, 0x01, 0x03, {},
                    "SMI_SpecificCheckByBios (DOVO_PERMISSION_DENY)"},
        RefusalCase{"BiosRefusesToSkipTheModelCheckVariant1", 1, "1.00.0", {}, {"-debug"}, {}, 1, 0, 0, 0x02,
                    "NOT-IN-THE-IMAGE", "FlashROM (SMI_SkipModelCheckVerify fail)"},
        RefusalCase{"BiosRefusesToSkipTheModelCheckVariant2", 2, "1.00.0", {}, {"-debug"}, {}, 1, 0, 0, 0x02,
                    "NOT-IN-THE-IMAGE", "FlashROM (SMI_SkipModelCheckVerify fail)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- failures while writing --------------------------------------------------------------

struct WriteFailureCase {
  const char* name;
  int variant;
  size_t good_writes;      // 15h calls the BIOS serves before it fails them all
  standin::StuckBits stuck;  // a worn range of the part (size 0: none)
  const char* message;
};
void PrintTo(const WriteFailureCase& c, std::ostream* os) { *os << c.name; }

class FlashRoadWriteFailure : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(FlashRoadWriteFailure, TheRunEndsWithTheCancelFormAndTheBoardStillStarts) {
  const WriteFailureCase& c = GetParam();
  const auto running = Running(c.variant);
  const auto newer = Newer(c.variant);
  auto options = Options(c.variant, running, newer);
  options.zapci_ready = [&](standin::ZapciDispatcher& zapci) {
    if (c.stuck.size != 0) return;
    std::vector<ZapciAnswer> answers(c.good_writes, ZapciAnswer::Performed(0x00));
    answers.resize(c.good_writes + 256, ZapciAnswer::Status(0x02));
    zapci.Script(0x15, answers);
  };
  options.flash_ready = [&](standin::SpiPartFlash& flash) { flash.SetStuckBits(c.stuck); };
  const BoardFlashResult r = scenario::RunBoardFlash(options);

  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.console.find(c.message), std::string::npos) << "missing: " << c.message << "\n" << Head(r.console) << "\ncalls:" << Functions(r);
  const auto completions = CallsOf(r, 0x16);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0]->in.ecx & 0xFF, 0u) << "the completion must be the cancel form";
  EXPECT_FALSE(r.reset_by_final_action);
  // The old version table stays: its block was never written.
  EXPECT_EQ(r.version_after, "1.00.0");
  for (const auto* w : CallsOf(r, 0x15)) EXPECT_NE(w->in.edi, BvdtBlock(c.variant));
  // The board still starts from what the flash holds now.
  ASSERT_EQ(r.boot_log.size(), 2u);
  EXPECT_TRUE(r.next_boot_reached_shell) << r.boot_log[1].outcome << ": " << r.boot_log[1].message;
  EXPECT_EQ(r.boot_log[1].last_phase, "RT");
  // Something was written before the failure (the road got that far).
  EXPECT_FALSE(scenario::SameOutsideRunningAreas(r.flash_after, running, c.variant));
}

INSTANTIATE_TEST_SUITE_P(
    Flows, FlashRoadWriteFailure,
    ::testing::Values(
        WriteFailureCase{"ScriptedWriteFailureVariant1", 1, 2, {}, "SMI_WriteRom. (Write rom failed)"},
        WriteFailureCase{"ScriptedWriteFailureVariant2", 2, 2, {}, "SMI_WriteRom. (Write rom failed)"},
        WriteFailureCase{"VerifyFailureVariant1", 1, 0, {0xFF803000, 0x100, 0x01}, "SMI_WriteRom (Verify failed)"},
        WriteFailureCase{"VerifyFailureVariant2", 2, 0, {0xFF803000, 0x100, 0x01}, "SMI_WriteRom (Verify failed)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a flash that does not start -----------------------------------------------------------

TEST(FlashRoadBoot, AFlashWithoutItsBootVolumeHeaderDoesNotReachTheShell) {
  // The check the failure cases rely on: a broken boot volume stops the boot.
  auto running = Running(1);
  const auto& layout = ib::BoardLayoutFor(1);
  running[layout.OffsetOf(layout.Get(ib::area::kFvBoot).base) + 40] ^= 0xFF;
  auto options = Options(1, running, Newer(1));
  const BoardFlashResult r = scenario::RunBoardFlash(options);
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_FALSE(r.boot_log.empty());
  EXPECT_FALSE(r.boot_log[0].reached_shell);
  EXPECT_EQ(r.boot_log[0].outcome, "fault");
  EXPECT_NE(r.boot_log[0].message.find("boot-block volume FvBoot at FFE00000"), std::string::npos) << r.boot_log[0].message;
  EXPECT_EQ(r.boot_log[0].last_phase, "SEC");
  EXPECT_TRUE(r.calls.empty());
}

TEST(FlashRoadBoot, ARunWithoutItsChipsetServicesImageFails) {
  auto options = Options(1, Running(1), Newer(1));
  options.chipset_module = "NoSuchChipsetImage";
  const BoardFlashResult r = scenario::RunBoardFlash(options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(r.chipset_loaded);
  EXPECT_NE(r.error.find("NoSuchChipsetImage"), std::string::npos) << r.error;
}

// ---- save ROM ------------------------------------------------------------------------------

TEST(FlashRoadSave, TheSavedRomEqualsTheFlash) {
  for (int variant : {1, 2}) {
    const auto running = Running(variant);
    auto options = Options(variant, running, Newer(variant));
    options.engine_args = {"-g"};
    const BoardFlashResult r = scenario::RunBoardFlash(options);
    EXPECT_EQ(r.front_end_exit, 0) << variant << " " << r.error << "\n" << Head(r.console) << "\ncalls:" << Functions(r);
    ASSERT_EQ(r.shell_files.count("BIOS.bin"), 1u) << variant;
    EXPECT_TRUE(scenario::SameOutsideRunningAreas(r.shell_files.at("BIOS.bin"), running, variant))
        << variant << ": " << Differences(running, r.shell_files.at("BIOS.bin"));
    EXPECT_TRUE(scenario::SameOutsideRunningAreas(r.flash_after, running, variant)) << variant;
    EXPECT_TRUE(CallsOf(r, 0x15).empty()) << variant;
  }
}

}  // namespace
