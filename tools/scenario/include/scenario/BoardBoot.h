// A boot of the simulated board from its flash: the board with its SPI flash
// part holding an image and the platform outside the system (BoardPlatform:
// variable store in the flash, setup, event log, ACPI, a TPM when fitted),
// the cores walking the image's volumes and running the deliverables it
// holds, until the boot ends (OS hand-off, reset limit, hang or fault).
//
//   scenario::BoardBootOptions options;
//   options.variant = 2;
//   options.image = scenario::BuildVersionedImage(2, "1.00.0");
//   const auto r = scenario::RunBoardBoot(options);
//   std::cout << scenario::DescribeBoot(r.boots.front());
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BootManagerStandIn.h"
#include "cores/BootRunner.h"
#include "scenario/Platform.h"

namespace board {
class Board;
}

namespace scenario {

struct BoardBootOptions {
  int variant = 1;
  std::vector<uint8_t> image;  // the flash part (empty: the built image of the variant, version "1.00.0")
  int max_boots = 1;           // boots in a row while each ends in a reset
  PlatformOptions platform;    // what the board carries besides its flash (a TPM)
  // Sees the board and the loader before the first boot (tests register
  // entries and file names there).
  std::function<void(board::Board&, cores::ImageLoader&)> prepare;
  // Adjusts the plan (stand-ins for components outside the system, hooks).
  std::function<void(cores::BootPlan&)> plan;
  // The boot manager: default options, hot keys pressed, the OS loader (the
  // platform's boot manager runs with it). Without media of its own, the
  // run gives it the EFI system partition on SATA holding
  // `bds.osLoaderImage` (a small PE image when empty) as
  // \EFI\BOOT\BOOTX64.EFI; the first option loads it through LoadImage.
  standin::BootManagerConfig bds;
};

struct BoardBootResult {
  std::vector<cores::BootRecord> boots;
  std::vector<uint8_t> flash_after;  // the chip in use when the run ended
  std::string error;                 // bad options (nothing ran)
  uint64_t images_loaded = 0;        // module loads of the whole run
  uint64_t load_ns = 0;              // host time those loads took
  std::vector<standin::BdsRun> bds;  // what the boot manager did, per boot that reached it
  std::vector<std::string> platform_problems;  // what the platform's stand-ins refused over the run
};

BoardBootResult RunBoardBoot(const BoardBootOptions& options);

// The dispatch log (phase, module, result), the problems found and how the
// boot ended, one line each.
std::string DescribeBoot(const cores::BootRecord& boot);

// "completed", "reset (cold)", "fault: <why>", "hang: <why>".
std::string BootEnding(const cores::BootRecord& boot);

}  // namespace scenario
