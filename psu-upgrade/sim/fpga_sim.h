// Simulator of the chassis FPGA's I2C command-list engine, with SMBus devices on its
// segments. It runs on the simulated clock: after every step it looks at the control
// register, runs a newly started command list, and writes the completion words once the
// transfer's wire time has passed.
//
// Completion words written by this engine (bits 31-24): 0x80 success, 0x81 the device
// did not acknowledge (NACK), 0x82 bus time-out. A stuck transfer writes nothing and the
// control register reads busy (2) until the engine is reset (0x80000000).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim_memory.h"

enum class SmbusResult { Ack, Nack, Timeout };

class SmbusDevice {
 public:
  virtual ~SmbusDevice() = default;
  virtual SmbusResult write(uint8_t command, const std::vector<uint8_t> &data, uint64_t now_ns) = 0;
  virtual SmbusResult read(uint8_t command, size_t length, std::vector<uint8_t> &out, uint64_t now_ns) = 0;
  virtual SmbusResult quick(uint64_t) { return SmbusResult::Ack; }
  virtual SmbusResult receive(std::vector<uint8_t> &out, uint64_t now_ns) { return read(0, 1, out, now_ns); }
};

// A register-file device: bytes by command code; reads return them, writes store them.
class SmbusRegisterDevice : public SmbusDevice {
 public:
  std::map<uint8_t, std::vector<uint8_t>> registers;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> writes;
  SmbusResult write(uint8_t command, const std::vector<uint8_t> &data, uint64_t) override;
  SmbusResult read(uint8_t command, size_t length, std::vector<uint8_t> &out, uint64_t) override;
};

struct WireRecord {
  uint64_t time_ns = 0;
  uint8_t segment = 0;
  uint8_t address = 0;
  uint8_t opcode = 0;  // bits 31-24 of the command word, length bits removed
  uint8_t command = 0;
  uint32_t length = 0;  // length field of the command word
  uint32_t delay_word = 0;
  std::vector<uint8_t> data;  // written bytes, or bytes read
  SmbusResult result = SmbusResult::Ack;
  bool stuck = false;
};

class FpgaSim {
 public:
  static constexpr uint32_t kCtrl = 0x7000;
  static constexpr uint32_t kClear = 0x7010;
  static constexpr uint32_t kList = 0x10000;
  static constexpr uint32_t kBoardType = 0x224;
  static constexpr uint32_t kBusy = 2;
  static constexpr uint32_t kTakenMarker = 0xA5A50001u;
  static constexpr uint8_t kStatusOk = 0x80;
  static constexpr uint8_t kStatusNack = 0x81;
  static constexpr uint8_t kStatusTimeout = 0x82;

  explicit FpgaSim(SimMemory &memory);

  void attach(uint8_t segment, uint8_t address, SmbusDevice *device);
  // Runs the engine for a clock step from before_ns to now_ns.
  void step(uint64_t before_ns, uint64_t now_ns);
  // The next n transfers hang: no completion, control register busy until a reset.
  void stick_next(unsigned n);

  std::vector<WireRecord> transcript() const;
  void clear_transcript();
  unsigned resets() const;
  unsigned started() const;

 private:
  struct Pending {
    uint64_t complete_at = 0;
    std::vector<std::pair<unsigned, uint32_t>> words;  // entry index, completion word
  };
  void run_list(uint64_t start_ns);
  uint32_t entry_data(unsigned index) const { return memory_.fpga_read(kList + 8 * index); }
  uint32_t entry_command(unsigned index) const { return memory_.fpga_read(kList + 8 * index + 4); }
  void finish_pending(uint64_t now_ns);

  SimMemory &memory_;
  std::map<std::pair<uint8_t, uint8_t>, SmbusDevice *> devices_;
  mutable std::mutex mutex_;
  std::vector<WireRecord> transcript_;
  unsigned stick_pending_ = 0;
  bool stuck_ = false;
  bool running_ = false;
  Pending pending_;
  unsigned resets_ = 0;
  unsigned started_ = 0;
};

const char *smbus_result_name(SmbusResult result);
std::string format_wire_record(const WireRecord &record);
