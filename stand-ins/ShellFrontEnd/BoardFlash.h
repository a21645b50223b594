// One flash update on the simulated board, as a user runs it from the shell:
// boot to the shell with the ZAPCI dispatcher and the flash it serves, run
// the front end and the engine on a new image, let the final action reset
// the board, boot again, and report the BIOS version before and after.
#pragma once

#include <cstdint>

namespace board {
class Board;
}
namespace cores {
class ImageLoader;
struct BootContext;
}
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace standin {

struct BoardFlashOptions {
  int variant = 1;
  std::vector<uint8_t> new_image;      // the BIOS image to write
  std::vector<uint8_t> current_image;  // flash contents at start (empty: built, version "1.00.0")
  std::string ini = "[UI]\r\n";        // platform.ini packed with the engine
  std::vector<std::string> engine_args;  // options after the image name
  std::function<void(const std::string&)> console;  // live console text (optional)
  // The engine deliverable the front end loads, and a hook that sees the
  // board and its loader before the first boot (tests register a stand-in
  // engine there).
  std::string engine_module = "qFlashSec";
  std::function<void(board::Board&, cores::ImageLoader&)> prepare;
  // Runs at each ready-to-boot before the dispatcher starts (tests install
  // SMM services the dispatcher uses there, e.g. chipset services).
  std::function<void(cores::BootContext&)> bios_ready;
  // The front end's own file is a package: it carries the new image
  // ("$ROM_PACK"), `ini` as its settings text and these resources; the
  // command line then names no image file.
  bool packaged_front_end = false;
  // Non-empty: the package lets the user give only these options.
  std::string allowed_arguments;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> package_resources;
  // The name under which `-extrfd` extracts the package's image.
  std::string package_main_file_name = "main.rom";
  // Further files on the shell's volume (path with '/', bytes), e.g.
  // platform.ini; folders on the way are made.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> shell_files;
  // Scripts the engine asks the shell to run: the script's name and the
  // shell's folder, where the test plays what the script does (the shell
  // reports success). Default: nothing done.
  std::function<void(const std::u16string&, const std::filesystem::path&)> on_script;
};

struct BoardFlashResult {
  int exit_code = 1;           // 0 only when the update succeeded
  int front_end_exit = -1;
  std::string version_before, version_after;
  int boots = 0;
  bool reset_by_final_action = false;
  size_t zapci_calls = 0;
  std::vector<std::string> zapci_trace;  // "function:status" of every call
  std::string console;                   // console transcript of the first boot
  std::vector<std::string> front_end_steps;
  std::vector<std::u16string> scripts;   // scripts the engine asked to run
  // Files on the shell's volume after the run ('/'-separated, sorted).
  std::vector<std::string> shell_files_after;
  std::vector<std::u16string> opens;     // files the engine had the front end create
  std::string error;
};

BoardFlashResult RunBoardFlash(const BoardFlashOptions& options);

// A board image of the variant whose version table carries `version`.
std::vector<uint8_t> BuildVersionedImage(int variant, const std::string& version);

// The version text of the BIOS version table inside a flash image.
std::string BiosVersionOf(const std::vector<uint8_t>& image, int variant);

}  // namespace standin
