// The secure road of a BIOS update on the board, both variants: a shell run
// on a secure-flash platform hands the signed tool image to the BIOS (48h),
// keeps its settings in "FlashINISettings" and resets; the next boot starts
// the kept tool image through UefrOderuMain, which takes the settings back,
// flashes the BIOS it carries, deletes the kept variables, and the BIOS's
// final action ends the run. Tampered images are refused before anything is
// written; a power cut during the second run's writes is followed by a boot
// that runs the tool image again.
#include <gtest/gtest.h>

#include <zlib.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scenario/BoardFlash.h"
#include "scenario/PowerCutSweep.h"
#include "EnginePack.h"
#include "imagebuilder/ImageBuilder.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// The signed tool image a signing step makes of an engine (the scenario
// layer's builder: engine, blocks, signer's version text, secure marker).
Bytes SignedImage(const Bytes& bios, const std::string& ini) { return scenario::BuildSignedToolImage(bios, ini); }

uint32_t RbuCrc(const uint8_t* data, size_t length) {
  return ~static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length)));
}

// The BIOS wrapped as an RBU image ("$RBU", a 16-byte header, the two CRCs).
Bytes RbuImage(const Bytes& bios) {
  const size_t end = 16 + bios.size();
  Bytes image(end + 8, 0);
  std::memcpy(image.data(), "$RBU", 4);
  image[4] = 16;
  std::copy(bios.begin(), bios.end(), image.begin() + 16);
  Put32(image, end, RbuCrc(image.data() + 16, end - 16));
  Put32(image, end + 4, RbuCrc(image.data(), end + 4));
  return image;
}

// The BIOS as a PFAT image of 64 KiB blocks whose certificate table is cut
// short: the header's block count reaches past the end of the file.
Bytes TruncatedPfatImage(const Bytes& bios) {
  const uint32_t blockSize = 0x10000, blocks = static_cast<uint32_t>(bios.size() / blockSize);
  Bytes image = bios;
  Bytes header(32 + blocks * 16, 0x11);
  std::memcpy(header.data(), "$PFATHDR", 8);
  Put32(header, 12, blocks);
  Put32(header, 16, 16);
  Put32(header, 20, blockSize);
  Bytes certificates(32 + blocks * 8, 0x22);
  std::memcpy(certificates.data(), "$PFATCER", 8);
  Put32(certificates, 16, 8);
  image.insert(image.end(), header.begin(), header.end());
  image.insert(image.end(), certificates.begin(), certificates.end() - 8);
  return image;
}

struct Road {
  const char* name;
  int variant;
  std::string first_ini;     // platform.ini of the shell run
  uint8_t final_action;      // 16h of the run after the reset: 1 power off, 2 reboot
  int boots;
  unsigned power_cut_at;     // 0: none
  uint16_t vendor_id = 0;    // 1028h also keeps the OEM command bytes
};

class SecureRoad : public ::testing::TestWithParam<Road> {};

TEST_P(SecureRoad, KeptImageIsFlashedOnTheNextBoot) {
  const Road& c = GetParam();
  scenario::BoardFlashOptions options;
  options.variant = c.variant;
  options.new_image = scenario::BuildVersionedImage(c.variant, "1.01.0");
  if (c.power_cut_at != 0) {
    // The new BIOS also differs in the first block of its region, which is
    // written first: the power fails there and the version table is intact.
    const auto layout = imagebuilder::BoardLayoutFor(c.variant);
    options.new_image[layout.descriptor.bios.offset + 0x10] ^= 0xFF;
  }
  // The tool image carries no [FlashComplete] section: what the second run
  // does at its end comes from the settings the shell run kept.
  options.shell_image = SignedImage(options.new_image, "[UI]\r\n");
  options.platform_ini = c.first_ini;
  options.secure_platform = true;
  options.power_cut_at_program = c.power_cut_at;
  options.vendor_id = c.vendor_id;
  if (c.vendor_id == 0x1028) options.keys.push_back(u'Y');  // that vendor's tool asks before it replaces the BIOS
  std::string console;
  options.console = [&](const std::string& text) { console += text; };
  const scenario::BoardFlashResult r = scenario::RunBoardFlash(options);

  EXPECT_TRUE(r.handed_over) << console.substr(0, 4000);
  // The shell run kept its settings (and, for vendor 1028h, the OEM command
  // bytes) for the boot after the reset.
  EXPECT_TRUE(r.settings_variable_kept);
  EXPECT_EQ(r.command_variable_kept, c.vendor_id == 0x1028);
  EXPECT_EQ(r.power_cut, c.power_cut_at != 0);
  EXPECT_EQ(r.secure_runs, c.power_cut_at != 0 ? 2 : 1);
  ASSERT_FALSE(r.secure_run_steps.empty());
  EXPECT_NE(std::find(r.secure_run_steps.begin(), r.secure_run_steps.end(), "UefrOderuMain"),
            r.secure_run_steps.end());
  // The flash holds the signed image's BIOS; both kept variables are gone.
  EXPECT_EQ(r.version_after, "1.01.0");
  EXPECT_EQ(r.exit_code, 0) << r.error;
  EXPECT_FALSE(r.settings_variable_left);
  EXPECT_FALSE(r.command_variable_left);
  EXPECT_EQ(r.final_action, c.final_action);
  EXPECT_EQ(r.boots, c.boots);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, SecureRoad,
    ::testing::Values(Road{"Variant1Reboot", 1, "[UI]\r\n", 2, 3, 0},
                      Road{"Variant2Reboot", 2, "[UI]\r\n", 2, 3, 0},
                      // A setting of the shell run honoured after the reset.
                      Road{"Variant1KeptPowerOff", 1, "[FlashComplete]\r\nAction=1\r\n", 1, 2, 0},
                      Road{"Variant2KeptPowerOff", 2, "[FlashComplete]\r\nAction=1\r\n", 1, 2, 0},
                      // The power fails during the second run's writes: the
                      // next boot runs the kept tool image again.
                      Road{"Variant1OemCommands", 1, "[UI]\r\n", 2, 3, 0, 0x1028},
                      Road{"Variant1PowerCut", 1, "[UI]\r\n", 2, 4, 1},
                      Road{"Variant2PowerCut", 2, "[UI]\r\n", 2, 4, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct Tampered {
  const char* name;
  int variant;
  bool secure_platform;
  Bytes (*make)(const Bytes& bios);
  const char* message;
};

class TamperedImage : public ::testing::TestWithParam<Tampered> {};

TEST_P(TamperedImage, IsRefusedWithNothingWritten) {
  const Tampered& c = GetParam();
  scenario::BoardFlashOptions options;
  options.variant = c.variant;
  options.new_image = scenario::BuildVersionedImage(c.variant, "1.01.0");
  options.shell_image = c.make(options.new_image);
  options.secure_platform = c.secure_platform;
  std::string console;
  options.console = [&](const std::string& text) { console += text; };
  const scenario::BoardFlashResult r = scenario::RunBoardFlash(options);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_FALSE(r.handed_over);
  EXPECT_EQ(r.secure_runs, 0);
  EXPECT_EQ(r.version_after, "1.00.0");
  EXPECT_EQ(r.boots, 1);
  for (const auto& call : r.zapci_trace) {
    EXPECT_NE(call.substr(0, 2), "15") << "a block was written";
  }
  EXPECT_NE(console.find(c.message), std::string::npos) << console;
}

Bytes WrongMarker(const Bytes& bios) {
  Bytes image = SignedImage(bios, "[UI]\r\n");
  image[image.size() - 1] ^= 0xFF;  // the marker's GUID no longer matches
  return image;
}
Bytes BadRbuCrc(const Bytes& bios) {
  Bytes image = RbuImage(bios);
  image[0x1000] ^= 0x01;
  return image;
}
Bytes ShortPfat(const Bytes& bios) { return TruncatedPfatImage(bios); }

INSTANTIATE_TEST_SUITE_P(
    Images, TamperedImage,
    ::testing::Values(Tampered{"WrongSecureMarker1", 1, true, WrongMarker, "Image Size too big"},
                      Tampered{"WrongSecureMarker2", 2, true, WrongMarker, "Image Size too big"},
                      Tampered{"BadRbuCrc1", 1, false, BadRbuCrc, "RBU image checksum fail!"},
                      Tampered{"BadRbuCrc2", 2, false, BadRbuCrc, "RBU image checksum fail!"},
                      Tampered{"TruncatedPfatTable1", 1, false, ShortPfat, "PFAT block tables run past the end of the image"},
                      Tampered{"TruncatedPfatTable2", 2, false, ShortPfat, "PFAT block tables run past the end of the image"}),
    [](const auto& info) { return std::string(info.param.name); });

// The hand-over in the form where the image waits on the EFI system
// partition: the shell run copies it to "\\EFI\\Tamrik\\qsflash.bin" on the
// SATA disk, the BIOS accepts the hand-over without pieces, and the next
// boot starts the tool image from that file.
TEST(SecureFlashFlow, EspCopyIsWrittenAndRunAfterTheReset) {
  for (int variant : {1, 2}) {
    const auto esp = std::filesystem::temp_directory_path() / ("secure-esp-" + std::to_string(::getpid()) + "-" +
                                                               std::to_string(variant));
    std::filesystem::create_directories(esp);
    scenario::BoardFlashOptions options;
    options.variant = variant;
    options.new_image = scenario::BuildVersionedImage(variant, "1.01.0");
    options.shell_image = SignedImage(options.new_image, "[UI]\r\n");
    options.secure_platform = true;
    options.esp_folder = esp.string();
    options.engine_args = {"-esp"};
    const scenario::BoardFlashResult r = scenario::RunBoardFlash(options);
    std::filesystem::remove_all(esp);
    EXPECT_TRUE(r.handed_over) << variant;
    EXPECT_TRUE(r.esp_copy == options.shell_image) << variant << " " << r.esp_copy.size();
    EXPECT_EQ(r.secure_runs, 1) << variant;
    EXPECT_EQ(r.version_after, "1.01.0") << variant;
    EXPECT_EQ(r.exit_code, 0) << variant << " " << r.error;
    EXPECT_FALSE(r.settings_variable_left);
  }
}

// An intact RBU image is unwrapped and its BIOS written.
TEST(SecureFlashFlow, RbuImageIsUnwrappedAndFlashed) {
  scenario::BoardFlashOptions options;
  options.new_image = scenario::BuildVersionedImage(1, "1.01.0");
  options.shell_image = RbuImage(options.new_image);
  const scenario::BoardFlashResult r = scenario::RunBoardFlash(options);
  EXPECT_EQ(r.exit_code, 0) << r.error;
  EXPECT_EQ(r.version_after, "1.01.0");
}

}  // namespace
