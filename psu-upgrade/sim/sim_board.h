// A simulated board for the PSU tool: memory file with the configuration space and the
// chassis FPGA, the FPGA engine, the PSU on its segment, the clock page, fake dmidecode
// and lspci, and a runner that starts the real binary against them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fpga_sim.h"
#include "psu_mcu_sim.h"
#include "sim_clock_server.h"
#include "sim_memory.h"

struct RunResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error, in order
  uint64_t sim_ns = 0;  // simulated time the run took
};

class SimBoard {
 public:
  static constexpr uint32_t kFpgaBase = 0xFB800000u;
  static constexpr uint32_t kFpgaBus = 0x0B;

  explicit SimBoard(uint8_t psu_segment = 3, PsuMcuConfig config = {});
  ~SimBoard();
  SimBoard(const SimBoard &) = delete;
  SimBoard &operator=(const SimBoard &) = delete;

  SimMemory &memory() { return *memory_; }
  FpgaSim &fpga() { return *fpga_; }
  PsuMcuSim &psu() { return *psu_; }
  SimClockServer &clock() { return *clock_; }
  const std::string &dir() const { return dir_; }

  // Writes a file in the board's directory and returns its path.
  std::string write_file(const std::string &name, const std::vector<uint8_t> &bytes);
  // Extra environment for the runs (e.g. FAKE_DMI_PRODUCT_NAME).
  void set_env(const std::string &name, const std::string &value);
  // The environment a run gets: the settings that point the tool at this board.
  std::vector<std::pair<std::string, std::string>> env() const;
  // Puts env() into this process's environment (for in-process driver tests).
  void export_env() const;

  RunResult run(const std::string &binary, const std::vector<std::string> &args);

 private:
  std::string dir_;
  std::unique_ptr<SimMemory> memory_;
  std::unique_ptr<FpgaSim> fpga_;
  std::unique_ptr<PsuMcuSim> psu_;
  std::unique_ptr<SimClockServer> clock_;
  std::vector<std::pair<std::string, std::string>> extra_env_;
};

// A deterministic test image of blocks x 16 bytes.
std::vector<uint8_t> make_test_image(size_t blocks, uint8_t seed = 0x5A);
