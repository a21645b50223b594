// Simulator of the high-voltage PSU's microcontrollers as seen on SMBus (address 0x58):
// version registers, ISP entry, image blocks checked for PEC and offset, busy and ready
// status on the simulated clock, and the finish step that makes the new image and
// version take effect. Faults can be injected.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "fpga_sim.h"

struct PsuMcuConfig {
  uint16_t primary_version = 0x0102;
  uint16_t secondary_version = 0x0201;
  uint16_t new_version = 0x0110;     // version of the MCU after a good update
  uint32_t enter_ready_ms = 1500;    // ISP entry until ready
  uint32_t block_busy_ms = 40;       // one block until ready
  uint32_t finish_done_ms = 6000;    // finish until done
  int pec_error_block = -1;          // this block is answered as a PEC error ('P')
  int refuse_block = -1;             // this block is refused ('E')
  bool never_ready = false;          // ISP entry never becomes ready
  int lost_bus_after_writes = -1;    // after this many writes every transfer times out
  uint8_t finish_answer = 'Q';       // answer at the end of a good finish
  bool finish_done_after_error = false;  // answer finish_answer even after a refused block
  uint32_t capacity = 128 * 1024;    // program memory: a block past it is refused ('E')
};

struct PsuFrame {
  uint64_t time_ns = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;  // data bytes including the PEC byte
  bool pec_ok = false;
};

class PsuMcuSim : public SmbusDevice {
 public:
  static constexpr uint8_t kAddress = 0x58;
  static constexpr uint8_t kBusy = 'B';
  static constexpr uint8_t kReady = '0';
  static constexpr uint8_t kDone = 'Q';
  static constexpr uint8_t kError = 'E';
  static constexpr uint8_t kPecError = 'P';

  explicit PsuMcuSim(PsuMcuConfig config = {});

  SmbusResult write(uint8_t command, const std::vector<uint8_t> &data, uint64_t now_ns) override;
  SmbusResult read(uint8_t command, size_t length, std::vector<uint8_t> &out, uint64_t now_ns) override;

  std::vector<PsuFrame> frames() const;
  std::vector<uint8_t> image() const;
  uint16_t primary_version() const;
  uint16_t secondary_version() const;
  bool in_isp() const;
  unsigned status_reads() const;

  // SMBus PEC computed bit by bit (independent of the tool's table).
  static uint8_t pec(const std::vector<uint8_t> &bytes);

 private:
  void settle(uint64_t now_ns);
  void set_busy(uint64_t now_ns, uint32_t ms, uint8_t then);

  PsuMcuConfig config_;
  mutable std::mutex mutex_;
  std::vector<PsuFrame> frames_;
  std::vector<uint8_t> image_;
  uint16_t primary_;
  uint16_t secondary_;
  bool isp_ = false;
  bool finishing_ = false;
  uint8_t channel_ = 0;
  uint32_t expected_offset_ = 0;
  bool error_ = false;
  uint8_t status_ = kReady;
  bool busy_ = false;
  uint64_t busy_until_ = 0;
  uint8_t after_busy_ = kReady;
  unsigned writes_ = 0;
  unsigned status_reads_ = 0;
  int block_ = 0;
};
