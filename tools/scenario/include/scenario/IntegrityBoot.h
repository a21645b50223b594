// Boots of the board from its two flash chips with the primary-BIOS
// integrity check: each boot runs what the selected chip holds (the FPGA
// window PEIM and the check among it) with the board's platform, and the
// platform PEIM (outside the system) that installs the check's trigger PPI.
// Flash A and flash B hold the given images; the FPGA's BIOS status starts
// as given.
//
//   scenario::IntegrityBootOptions o{.variant = 2};
//   o.primary = damaged; o.golden = good;
//   scenario::IntegrityBootResult r = scenario::BootWithIntegrityCheck(o);
//   // r.boots: per boot its outcome, the chip in use, its debug text
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"

namespace scenario {

struct IntegrityBootOptions {
  int variant = 1;
  std::vector<uint8_t> primary;   // flash A (16 MiB)
  std::vector<uint8_t> golden;    // flash B (empty: a copy of flash A)
  uint8_t bios_status = 0;        // FPGA register 0x20B at power-on
  int max_boots = 3;
  // Sees the board before the first boot (ME controls, faults).
  std::function<void(board::Board&)> prepare;
  // Runs in every boot's PEI right before the check is triggered (what
  // earlier platform code leaves behind, e.g. HECI-1 hidden).
  std::function<void(board::Board&)> before_check;
};

struct IntegrityBoot {
  board::PhaseOutcome outcome;
  bool on_golden = false;         // the boot ran from flash B
  std::string output;             // the boot's debug text ('\r' removed)
  // The check's PEIM in the boot's dispatch report: its result
  // ("EFI_SUCCESS", "skipped: <why>"). The report is kept for a boot that
  // went on to its end; empty after a reset or halt, or when no file of the
  // check was found.
  std::string check_dispatch;
  bool check_passed_over = false;     // the PEI core skipped the check's file (damaged)
  std::vector<std::string> problems;  // damaged volumes and files the cores passed over
  // The check's verdict: by its messages ("Passed!" after its first line,
  // the failure message); with release firmware, which prints none, by
  // whether the boot went on with the check dispatched, or ended in a reset
  // or halt.
  bool passed = false;
  bool failed = false;
};

struct IntegrityBootResult {
  std::vector<IntegrityBoot> boots;
  std::vector<uint8_t> status_writes;  // firmware writes to 0x20B, in order
  std::vector<uint8_t> post_codes;
};

IntegrityBootResult BootWithIntegrityCheck(const IntegrityBootOptions& options);

// What the map of a flash image says about it: the address the check finds
// the map at (0: none usable), and each region of a hashed type with
// whether its bytes match the entry's digest. Reads the image the way the
// check's rules allow, as an independent oracle for tests.
struct HashedRegion {
  uint32_t address = 0;   // CPU address
  uint32_t size = 0;
  bool digest_matches = false;
};
struct MapView {
  uint32_t map_address = 0;
  std::vector<HashedRegion> regions;
};
MapView ReadFlashMap(const std::vector<uint8_t>& flash, int variant);

}  // namespace scenario
