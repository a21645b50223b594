// PCH SMBus host controller, bus 0 device 31 function 3, and the devices on
// its bus.
//
// Configuration: 0x04 command (bit 0 I/O space), 0x20 SMB_BASE (I/O BAR of
// 32 bytes, bits 15:5; bit 0 reads 1), 0x40 HOSTC (bit 0 host enable, bit 1
// SMI enable, bit 2 I2C enable, bit 3 soft reset: ends a transaction and
// clears itself). The registers decode at the base while I/O space is on.
//
// I/O registers (offsets from the base):
//   0 HSTS  bit 0 host busy (read-only), 1 interrupt (done), 2 device error
//           (no acknowledge, or a PEC error), 3 failed (bus collision, or the
//           transaction was killed), 6 in use, 7 byte done; write 1 to clear.
//           In use is the hardware semaphore: a read returns it and then sets
//           it; it stays set until written with 1.
//   2 HCTL  bit 1 kill, bits 4:2 command, bit 5 last byte, bit 6 start
//           (reads 0). Reading HCTL resets the block buffer index.
//   3 HCMD, 4 TSA (bit 0: read), 5 HD0 (data 0 / block count), 6 HD1 (data
//           1; the command byte of an I2C read), 7 HBD (block data)
//   12 AUXS bit 0 CRC error (write 1 to clear)
//   13 AUXC bit 0 AAC (the host appends the PEC to what it sends and checks
//           the one it receives), bit 1 E32B (HBD reaches the 32-byte block
//           buffer; without it block bytes move one at a time, each
//           acknowledged by software clearing byte done, as on the PCH)
// Commands: 0 quick, 1 byte, 2 byte data, 3 word data, 4 process call,
// 5 block, 6 I2C read, 7 block process call.
//
// Transactions take bus time on the virtual clock (100 kHz: 90 us a byte on
// the wire plus start and stop). Addresses no device answers are not
// acknowledged (device error). PEC is CRC-8 (x^8 + x^2 + x + 1) over every
// byte on the wire, addresses included; devices check the host's and send
// their own.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "board/bus.h"
#include "board/clock.h"
#include "board/types.h"

namespace board {

class Board;
class FruEeprom;
class ClockGenerator;

namespace smbus {
constexpr uint8_t kDev = 31, kFn = 3;
constexpr uint16_t kDeviceId = 0x8C22;
constexpr uint32_t kClassCode = 0x0C0500;
constexpr uint16_t kBaseReg = 0x20, kHostc = 0x40;
constexpr uint32_t kIoSize = 32;
constexpr uint8_t kHostcEnable = 1u << 0, kHostcSmiEnable = 1u << 1, kHostcI2cEnable = 1u << 2;
constexpr uint8_t kHostcSoftReset = 1u << 3;

// I/O registers.
constexpr uint8_t kHsts = 0, kHctl = 2, kHcmd = 3, kTsa = 4, kHd0 = 5, kHd1 = 6, kHbd = 7, kPec = 8;
constexpr uint8_t kAuxs = 12, kAuxc = 13;
constexpr uint8_t kHstsBusy = 1u << 0, kHstsIntr = 1u << 1, kHstsDevErr = 1u << 2, kHstsFailed = 1u << 3;
constexpr uint8_t kHstsInUse = 1u << 6, kHstsByteDone = 1u << 7;
constexpr uint8_t kHctlKill = 1u << 1, kHctlCmdShift = 2, kHctlLastByte = 1u << 5, kHctlStart = 1u << 6;
constexpr uint8_t kAuxsCrcError = 1u << 0;
constexpr uint8_t kAuxcAac = 1u << 0, kAuxcE32b = 1u << 1;
enum Command : uint8_t {
  kQuick = 0, kByte = 1, kByteData = 2, kWordData = 3, kProcessCall = 4, kBlock = 5, kI2cRead = 6, kBlockProcess = 7
};
constexpr size_t kBlockBufferSize = 32;

constexpr uint64_t kByteNs = 90 * kNsPerUs;        // nine bits at 100 kHz
constexpr uint64_t kStartStopNs = 20 * kNsPerUs;

// Board addresses (7-bit).
constexpr uint8_t kFruEepromAddress = 0x56, kClockGeneratorAddress = 0x69;
}  // namespace smbus

// CRC-8 with polynomial x^8 + x^2 + x + 1, initial value 0 (the SMBus PEC).
uint8_t Crc8(std::span<const uint8_t> bytes, uint8_t crc = 0);

// A device on the bus, seen byte by byte as the wire carries it. A transfer
// is: the address (write), the bytes written; optionally a repeated start
// with the address (read) and the bytes read; the stop.
class SmbusDevice {
 public:
  virtual ~SmbusDevice() = default;
  // The address phase; false: not acknowledged (absent or busy).
  virtual bool Select(bool read) {
    (void)read;
    return true;
  }
  // The bytes written (command and data) with their PEC checked; false:
  // not acknowledged, nothing kept.
  virtual bool Write(std::span<const uint8_t> bytes) = 0;
  // The next byte of a read.
  virtual uint8_t Read() = 0;
  // The stop condition.
  virtual void Stop() {}
  // A board reset of `kind` (devices keep or lose their state).
  virtual void OnBoardReset(ResetKind kind) { (void)kind; }
};

enum class SmbusFault : uint8_t {
  kNak,       // the next transactions' address is not acknowledged (device error)
  kBadPec,    // the PEC byte of the next transactions is damaged on the wire
  kFailed,    // the next transactions end with "failed" (a lost arbitration)
  kStuckBus,  // a device holds the bus: transactions never end (until ClearFaults)
};

// One transaction as the host ran it.
struct SmbusTransaction {
  uint64_t time_ns = 0;
  uint8_t address = 0;  // 7-bit
  uint8_t command = 0;  // smbus::Command
  bool read = false;    // TSA bit 0
  bool pec = false;
  std::vector<uint8_t> written;   // bytes after the address, PEC excluded
  std::vector<uint8_t> received;  // bytes read, PEC excluded
  uint8_t status = 0;             // HSTS bits it ended with
};

class SmbusHost : public PciFunction {
 public:
  explicit SmbusHost(Board& board);
  ~SmbusHost() override;

  // ---- devices ----
  // Adds a device (not owned) at a 7-bit address, replacing what is there.
  void Attach(uint8_t address, SmbusDevice* device);
  void Detach(uint8_t address);
  SmbusDevice* device(uint8_t address) const { return devices_[address & 0x7F]; }
  FruEeprom& fru() { return *fru_; }
  ClockGenerator& clock_generator() { return *clock_generator_; }

  // ---- state ----
  uint16_t io_base() const;  // 0 while I/O decode is off
  // An I/O register as stored, without the side effects of a read.
  uint8_t Register(uint8_t offset) const;
  bool busy() const { return phase_ != Phase::kIdle; }
  const std::deque<SmbusTransaction>& transactions() const { return log_; }
  void ClearTransactions() { log_.clear(); }

  // ---- faults ----
  // kNak, kBadPec and kFailed hit the next `count` transactions; kStuckBus
  // holds until ClearFaults.
  void InjectFault(SmbusFault fault, unsigned count = 1);
  void ClearFaults();

  void OnBoardReset(ResetKind kind);
  void ResetVolatile() override;

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  class Io;
  enum class Phase : uint8_t { kIdle, kRunning, kByteWait, kStuck };
  struct Transfer;

  uint8_t IoRead(uint8_t offset);
  void IoWrite(uint8_t offset, uint8_t value);
  void UpdateDecode();
  void Start();
  void Abort(uint8_t status);
  void Finish(uint8_t status);  // after the bus time spent so far
  void Continue();              // after software cleared byte done
  void ReadPart();              // the read part of the current transfer
  void SendBlockByte();         // byte mode block write: byte done, waiting for the next byte
  void ReceiveBlockByte();      // byte mode read: byte done, the byte in HBD
  void PutReceived(uint8_t byte);
  void WritePartDone();
  void Complete();              // PEC, device write, status
  bool TakeFault(SmbusFault fault);
  void Schedule(uint64_t delay_ns, void (SmbusHost::*step)());
  void SetStatus(uint8_t bits);

  Board& board_;
  std::unique_ptr<Io> io_;
  uint16_t mapped_base_ = 0;
  std::array<SmbusDevice*, 128> devices_{};
  std::unique_ptr<FruEeprom> fru_;
  std::unique_ptr<ClockGenerator> clock_generator_;

  Phase phase_ = Phase::kIdle;
  std::unique_ptr<Transfer> transfer_;
  VirtualClock::EventId event_ = 0;
  std::array<uint8_t, smbus::kBlockBufferSize> block_{};
  size_t block_index_ = 0;
  std::array<unsigned, 4> fault_counts_{};
  std::deque<SmbusTransaction> log_;
};

}  // namespace board
