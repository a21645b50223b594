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

  // The secure road. The platform offers the secure hand-over (48h); a
  // complete signed image is kept in a store that outlives the boot, and
  // each later boot that finds one starts the tool image it carries through
  // UefrOderuMain (the BIOS's capsule processing), until a run of it ends.
  bool secure_platform = false;
  // The file the shell run is given (empty: new_image), e.g. a signed tool
  // image; it need not be a flash image.
  std::vector<uint8_t> shell_image;
  // The board loses power at the N-th flash program of the first run of the
  // tool image (0: never).
  unsigned power_cut_at_program = 0;
  // The OEM PCI vendor id the BIOS reports with 10h (0: the dispatcher's default).
  uint16_t vendor_id = 0;
  // Key strokes the console hands out, in order (e.g. answers to prompts).
  std::u16string keys;
  // A "platform.ini" beside the front end on the shell's volume (empty: none).
  std::string platform_ini;
  // Folder of the EFI system partition (a SATA volume) the boots offer
  // (empty: none). With it the BIOS answers the hand-over in the form where
  // the image waits there as "\\EFI\\Tamrik\\qsflash.bin".
  std::string esp_folder;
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
  std::string error;

  // The secure road.
  bool handed_over = false;              // a complete signed image was kept for the next boot
  std::vector<uint8_t> esp_copy;         // the hand-over's file on the EFI system partition
  int secure_runs = 0;                   // boots that started the kept tool image
  int secure_run_exit = -1;              // front-end exit of the last of them (-1: it did not end)
  std::vector<std::string> secure_run_steps;
  std::string secure_console;            // engine output of the runs of the tool image
  bool power_cut = false;                // the injected power cut happened
  uint8_t final_action = 0xFF;           // CL of the last 16h of the last dispatcher (FFh: none)
  bool settings_variable_kept = false;   // "FlashINISettings" found by the boot after the hand-over
  bool command_variable_kept = false;    // "KorvelCommandData" found by it
  bool settings_variable_left = false;   // "FlashINISettings" after the run
  bool command_variable_left = false;    // "KorvelCommandData" after the run
};

BoardFlashResult RunBoardFlash(const BoardFlashOptions& options);

// A board image of the variant whose version table carries `version`.
std::vector<uint8_t> BuildVersionedImage(int variant, const std::string& version);

// The version text of the BIOS version table inside a flash image.
std::string BiosVersionOf(const std::vector<uint8_t>& image, int variant);

}  // namespace standin
