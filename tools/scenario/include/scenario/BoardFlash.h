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
#include <map>
#include <string>
#include <vector>

#include "board/spi/nor_part.h"
#include "cores/DispatchLog.h"
#include "scenario/Images.h"
#include "scenario/Platform.h"
#include "ZapciDispatcher.h"

namespace standin {
class SpiPartFlash;
}

namespace scenario {

using standin::SpiPartFlash;
using standin::ZapciCall;
using standin::ZapciDispatcher;

struct BoardFlashOptions {
  int variant = 1;
  std::vector<uint8_t> new_image;      // the BIOS image to write
  std::vector<uint8_t> current_image;  // flash contents at start (empty: built, version "1.00.0")
  std::string ini = "[UI]\r\n";        // platform.ini: packed with the engine and beside it in the shell
  std::vector<std::string> engine_args;  // options after the image name
  std::function<void(const std::string&)> console;  // live console text (optional)
  // The engine deliverable the front end loads, and a hook that sees the
  // board and its loader before the first boot (tests register a stand-in
  // engine there). "qFlash", the earlier engine, is driven by the front
  // end's earlier mode (its 33-member table) and packed with the settings
  // and EC blocks it requires.
  std::string engine_module = "qFlashSec";
  std::function<void(board::Board&, cores::ImageLoader&)> prepare;
  // Runs at each ready-to-boot before the dispatcher starts (tests install
  // SMM services the dispatcher uses there, e.g. chipset services).
  std::function<void(cores::BootContext&)> bios_ready;
  // The chipset side of ZAPCI: the SMM chipset services image loaded for the
  // variant (with the ACPI global NVS area it reads). Empty: none, the
  // dispatcher runs on its defaults (or on what bios_ready installs).
  std::string chipset_module = "ChipsetHooksSmm";
  // Sees the first boot's dispatcher right after it started (scripts,
  // settings), and the flash part when the update starts (the board at the
  // shell: faults, power cuts and listeners meet the update, not what the
  // boots before it wrote).
  std::function<void(ZapciDispatcher&)> zapci_ready;
  std::function<void(SpiPartFlash&)> flash_ready;
  // When the run leaves the board up (no final-action reset), power-cycle it
  // and boot once more to see that the flash still reaches the shell.
  bool boot_again = true;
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

// One boot of the run.
struct BoardFlashBoot {
  std::string outcome;     // "completed", "reset", "hang", "fault"
  std::string message;     // cause of a reset, report of a hang or fault
  std::string reset;       // the reset that ended it ("cold", "global", ...; "none")
  std::string last_phase;  // "SEC", "PEI", "DXE", "BDS", "RT"
  bool reached_shell = false;
  std::vector<cores::DispatchEvent> dispatch;  // what the cores ran from the flash
  std::vector<std::string> problems;            // damaged volumes and files
};

// What the flash part did during the run.
struct BoardFlashCounters {
  board::spi::PartCounters part;  // commands, bytes and busy time of the SPI part
  uint64_t smis = 0;              // software SMIs the dispatcher served (ZAPCI calls)
  uint64_t virtual_ns = 0;        // the board's virtual time over the whole run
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
  std::vector<std::u16string> opens;     // files the engine had the front end create
  std::string error;
  std::vector<ZapciCall> calls;          // every call the first boot's dispatcher served
  std::vector<uint8_t> flash_before, flash_after;
  std::vector<BoardFlashBoot> boot_log;  // every boot, the power-cycled one included
  // Whether the board reached the shell on the boot after the update (after
  // the final action's reset, or after the power cycle of boot_again).
  bool next_boot_reached_shell = false;
  BoardFlashCounters counters;
  bool chipset_loaded = false;  // the chipset services image started on the first boot
  // The files in the shell's folder when the run ended (name -> bytes).
  std::map<std::string, std::vector<uint8_t>> shell_files;  // by path, '/'-separated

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

// The 4 KiB blocks whose contents differ between two flash images, as
// [first, last] CPU address ranges of runs of such blocks.
struct BlockRange {
  uint32_t first = 0, last = 0;  // addresses of the first and last block
  bool operator==(const BlockRange&) const = default;
};
std::vector<BlockRange> ChangedBlocks(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                                      uint32_t base);
// "N blocks changed: A-B, C" in one line (at most `shown` ranges named).
std::string DescribeChangedBlocks(const std::vector<BlockRange>& ranges, size_t shown = 8);

// How the front end's run ended: its exit code, or that the BIOS's final
// action reset the board before the front end returned (no exit code then).
std::string DescribeFrontEndEnd(const BoardFlashResult& result);

// The blocks of `flash` that differ from `reference`, leaving out the
// variable store and the fault-tolerant-write areas (their contents follow
// the boots, not the update).
std::vector<BlockRange> UpdateDifferences(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& reference,
                                          int variant);

BoardFlashResult RunBoardFlash(const BoardFlashOptions& options);

}  // namespace scenario
