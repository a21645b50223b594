/*
 * Emulates an SMBus host controller as a PCI function with a relocatable block of I/O registers.
 * Setting the start bit makes Start build a Transfer from the registers, select the addressed
 * device and run the write part, then the read part, then Complete and Finish. Bus time is added
 * up in the transfer and waited for through a single clock event, so status bits change only when
 * that time has passed. In byte mode the transfer pauses after a data byte until software clears
 * byte done, which calls Continue. Injected faults are picked up at fixed points along this path.
 */
#include "board/devices/smbus.h"

#include <stdexcept>

#include "board/board.h"
#include "board/devices/smbus_devices.h"

namespace board {

using namespace smbus;

// CRC-8 with polynomial 0x07, high bit first. From a crc of 0, the byte 0x01 shifts up to 0x80 in
// seven steps, and the eighth drops that bit and leaves 0x07. Passing an earlier result as crc
// continues over more bytes.
uint8_t Crc8(std::span<const uint8_t> bytes, uint8_t crc) {
  for (uint8_t byte : bytes) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// What a running transaction has done so far.
struct SmbusHost::Transfer {
  SmbusTransaction record;
  // Stays null until the device has acknowledged its address, so Stop is called only on a device
  // that was selected.
  SmbusDevice* device = nullptr;
  bool byte_mode = false;     // block bytes one at a time (E32B clear, and every I2C read)
  std::vector<uint8_t> wire;  // every byte on the wire, addresses included (the PEC covers them)
  std::vector<uint8_t> out;   // the write part: command and data
  // In byte mode this is larger than out.size() until software has supplied the remaining bytes
  // through HBD.
  size_t out_total = 0;       // bytes the write part carries
  enum class Read : uint8_t { kNone, kFixed, kBlock, kI2c } read = Read::kNone;
  bool repeated_start = true;  // the read part follows a write part
  size_t read_total = 0;       // kFixed: bytes; kBlock: the count the device sent
  size_t read_done = 0;
  bool last = false;           // I2C read: the byte in HBD is the last one
  uint64_t ns = 0;             // bus time not yet waited for
};

// The 32 I/O registers.
class SmbusHost::Io : public RegisterBlock {
 public:
  Io(SmbusHost& host, const BusContext* ctx) : RegisterBlock("SMBus host I/O", Space::kIo, 0, kIoSize, ctx), host_(host) {}
  // Splits a wide access into byte accesses, lowest offset first, so each register's read side
  // effects happen as if it were read alone. Bytes past the end of the block read as 0.
  uint64_t Read(uint64_t offset, unsigned width) override {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      if (offset + i < kIoSize) value |= static_cast<uint64_t>(host_.IoRead(static_cast<uint8_t>(offset + i))) << (8 * i);
    }
    return value;
  }
  void Write(uint64_t offset, unsigned width, uint64_t value) override {
    LogWrite(offset, width, value);
    for (unsigned i = 0; i < width; ++i) {
      if (offset + i < kIoSize) host_.IoWrite(static_cast<uint8_t>(offset + i), static_cast<uint8_t>(value >> (8 * i)));
    }
  }

 private:
  SmbusHost& host_;
};

SmbusHost::SmbusHost(Board& board)
    : PciFunction("SMBus host 0:31:3", 0, kDev, kFn, 0x8086, kDeviceId, kClassCode, 0x05, &board.bus_context()),
      board_(board),
      io_(std::make_unique<Io>(*this, &board.bus_context())),
      fru_(std::make_unique<FruEeprom>(board.clock(), DefaultFruImage(board.variant()))),
      clock_generator_(std::make_unique<ClockGenerator>()) {
  SetReadOnly(0x04, 0x1000 - 0x04);
  SetWritableMask(0x04, 2, 0x0003);  // I/O and memory space
  Preset(kBaseReg, 4, 0x00000001);   // I/O space indicator
  // Only address bits 5 to 15 can be written, which keeps the base 32-byte aligned. Sizing by
  // writing all ones reads back 0xFFE1: without the indicator bit that is 0xFFE0, meaning 32
  // ports.
  SetWritableMask(kBaseReg, 4, 0x0000FFE0);
  SetWritableMask(0x3C, 1, 0xFF);
  Preset(0x3D, 1, 0x03);  // INTC
  SetWritableMask(kHostc, 1, 0x1F);
  Attach(kFruEepromAddress, fru_.get());
  Attach(kClockGeneratorAddress, clock_generator_.get());
}

SmbusHost::~SmbusHost() {
  // The scheduled callback captures this, so it must not outlive the host.
  if (event_ != 0) board_.clock().Cancel(event_);
}

// The mask keeps the index within the 7-bit address range. The table holds a bare pointer, so the
// device must stay alive while attached; a second Attach at the same address replaces the first.
void SmbusHost::Attach(uint8_t address, SmbusDevice* device) { devices_[address & 0x7F] = device; }
void SmbusHost::Detach(uint8_t address) { devices_[address & 0x7F] = nullptr; }

uint8_t SmbusHost::Register(uint8_t offset) const { return static_cast<uint8_t>(io_->Peek(offset, 1)); }

// Returns 0 for "not decoded", which UpdateDecode relies on. With I/O space enabled, a base
// register of 0x0401 gives 0x0400.
uint16_t SmbusHost::io_base() const {
  if ((Peek(0x04, 2) & 1) == 0) return 0;
  return static_cast<uint16_t>(Peek(kBaseReg, 4) & 0xFFE0);
}

void SmbusHost::UpdateDecode() {
  const uint16_t base = io_base();
  if (base == mapped_base_) return;
  if (mapped_base_ != 0) board_.io().Unmap(mapped_base_, kIoSize);
  mapped_base_ = 0;
  if (base == 0) return;
  // The counter is 32 bits wide because a base of 0xFFE0 ends at 0x10000, where a 16-bit counter
  // would wrap to 0 and never stop.
  for (uint32_t port = base; port < base + kIoSize; ++port) {
    if (board_.io().TargetAt(static_cast<uint16_t>(port)) != nullptr) {
      board_.Fault("SMBus I/O base " + std::to_string(base) + " overlaps another device's ports");
    }
  }
  board_.io().Map(base, kIoSize, io_.get());
  io_->set_log_base(base);
  mapped_base_ = base;
}

void SmbusHost::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)written;
  (void)old;
  if (Touches(offset, width, 0x04, 2) || Touches(offset, width, kBaseReg, 4)) UpdateDecode();
  if (Touches(offset, width, kHostc, 1) && (Peek(kHostc, 1) & kHostcSoftReset) != 0) {
    // Ends a running transaction with no status bit set; the reset bit is then cleared so that it
    // reads back as 0.
    Abort(0);
    Poke(kHostc, 1, Peek(kHostc, 1) & ~static_cast<uint64_t>(kHostcSoftReset));
  }
}

// The event goes before the transfer, since a pending Finish callback would use the freed
// transfer. Unlike Abort, this neither logs the transaction nor calls Stop on the device. The
// decode is updated last, once the PCI registers have their reset values.
void SmbusHost::ResetVolatile() {
  if (event_ != 0) board_.clock().Cancel(event_);
  event_ = 0;
  phase_ = Phase::kIdle;
  transfer_.reset();
  block_.fill(0);
  block_index_ = 0;
  PciFunction::ResetVolatile();
  io_->ResetVolatile();
  UpdateDecode();
}

void SmbusHost::OnBoardReset(ResetKind kind) {
  ResetVolatile();
  for (SmbusDevice* device : devices_) {
    if (device != nullptr) device->OnBoardReset(kind);
  }
}

void SmbusHost::InjectFault(SmbusFault fault, unsigned count) {
  fault_counts_[static_cast<size_t>(fault)] = fault == SmbusFault::kStuckBus ? 1 : count;
}

void SmbusHost::ClearFaults() {
  fault_counts_.fill(0);
  if (phase_ == Phase::kStuck) Abort(kHstsFailed);
}

// Uses up one armed fault, except a stuck bus, which stays until ClearFaults. Board resets leave
// the counts alone, so armed faults carry over.
bool SmbusHost::TakeFault(SmbusFault fault) {
  unsigned& count = fault_counts_[static_cast<size_t>(fault)];
  if (count == 0) return false;
  if (fault != SmbusFault::kStuckBus) --count;
  return true;
}

// ---------------------------------------------------------------- registers

uint8_t SmbusHost::IoRead(uint8_t offset) {
  const uint8_t stored = static_cast<uint8_t>(io_->Peek(offset, 1));
  switch (offset) {
    case kHsts:
      // The semaphore: this read sees it as it was, and takes it.
      io_->Poke(kHsts, 1, stored | kHstsInUse);
      return stored;
    case kHctl:
      // Reading HCTL rewinds the block buffer, so software does this before filling or draining it
      // through HBD. Writing HCTL does not rewind.
      block_index_ = 0;
      return static_cast<uint8_t>(stored & ~kHctlStart);
    case kHbd:
      if ((io_->Peek(kAuxc, 1) & kAuxcE32b) != 0) return block_[block_index_++ % kBlockBufferSize];
      return stored;
    default:
      return stored;
  }
}

void SmbusHost::SetStatus(uint8_t bits) { io_->Poke(kHsts, 1, io_->Peek(kHsts, 1) | bits); }

void SmbusHost::IoWrite(uint8_t offset, uint8_t value) {
  switch (offset) {
    case kHsts: {
      const uint8_t before = static_cast<uint8_t>(io_->Peek(kHsts, 1));
      // Status bits clear when written as 1, but busy belongs to the host and is masked out of the
      // write.
      const uint8_t clear = static_cast<uint8_t>(value & ~kHstsBusy);
      io_->Poke(kHsts, 1, before & ~clear);
      if ((before & clear & kHstsByteDone) != 0 && phase_ == Phase::kByteWait) Continue();
      return;
    }
    case kHctl:
      // Stored before Start runs, because Start takes the command from this register. Kill wins
      // when both bits are written, and does nothing to an idle host.
      io_->Poke(kHctl, 1, value & ~kHctlStart);
      if ((value & kHctlKill) != 0) {
        if (phase_ != Phase::kIdle) Abort(kHstsFailed);
        return;
      }
      if ((value & kHctlStart) != 0) Start();
      return;
    case kHbd:
      if ((io_->Peek(kAuxc, 1) & kAuxcE32b) != 0) {
        block_[block_index_++ % kBlockBufferSize] = value;
      } else {
        io_->Poke(kHbd, 1, value);
      }
      return;
    case kAuxs:
      io_->Poke(kAuxs, 1, io_->Peek(kAuxs, 1) & ~static_cast<uint64_t>(value & kAuxsCrcError));
      return;
    case kAuxc:
      io_->Poke(kAuxc, 1, value & (kAuxcAac | kAuxcE32b));
      return;
    default:
      io_->Poke(offset, 1, value);
      return;
  }
}

// ---------------------------------------------------------------- transactions

void SmbusHost::Schedule(uint64_t delay_ns, void (SmbusHost::*step)()) {
  if (event_ != 0) board_.clock().Cancel(event_);
  event_ = board_.clock().ScheduleIn(delay_ns, [this, step] {
    event_ = 0;
    (this->*step)();
  });
}

// Ends the transaction at once, without waiting for bus time, and also works when none is running.
// The given status is added to the bits already set; the log keeps the last 256 records.
void SmbusHost::Abort(uint8_t status) {
  if (event_ != 0) board_.clock().Cancel(event_);
  event_ = 0;
  if (transfer_ && transfer_->device != nullptr) transfer_->device->Stop();
  if (transfer_) {
    transfer_->record.status = status;
    log_.push_back(std::move(transfer_->record));
    if (log_.size() > 256) log_.pop_front();
  }
  transfer_.reset();
  phase_ = Phase::kIdle;
  io_->Poke(kHsts, 1, (io_->Peek(kHsts, 1) & ~static_cast<uint64_t>(kHstsBusy | kHstsByteDone)) | status);
}

// Ends the transaction once the bus time spent so far has passed.
void SmbusHost::Finish(uint8_t status) {
  transfer_->record.status = status;
  phase_ = Phase::kRunning;
  const uint64_t delay = transfer_->ns;
  transfer_->ns = 0;
  if (event_ != 0) board_.clock().Cancel(event_);
  event_ = board_.clock().ScheduleIn(delay, [this, status] {
    event_ = 0;
    if (transfer_->device != nullptr) transfer_->device->Stop();
    log_.push_back(std::move(transfer_->record));
    if (log_.size() > 256) log_.pop_front();
    transfer_.reset();
    phase_ = Phase::kIdle;
    io_->Poke(kHsts, 1, (io_->Peek(kHsts, 1) & ~static_cast<uint64_t>(kHstsBusy)) | status);
  });
}

void SmbusHost::Start() {
  if ((Peek(kHostc, 1) & kHostcEnable) == 0 || phase_ != Phase::kIdle) return;
  const uint8_t hctl = static_cast<uint8_t>(io_->Peek(kHctl, 1));
  const uint8_t tsa = static_cast<uint8_t>(io_->Peek(kTsa, 1));
  const uint8_t auxc = static_cast<uint8_t>(io_->Peek(kAuxc, 1));
  const uint8_t hcmd = static_cast<uint8_t>(io_->Peek(kHcmd, 1));
  const uint8_t hd0 = static_cast<uint8_t>(io_->Peek(kHd0, 1));
  const uint8_t hd1 = static_cast<uint8_t>(io_->Peek(kHd1, 1));

  transfer_ = std::make_unique<Transfer>();
  Transfer& t = *transfer_;
  t.record.time_ns = board_.now_ns();
  t.record.command = static_cast<uint8_t>((hctl >> kHctlCmdShift) & 7);
  t.record.address = static_cast<uint8_t>(tsa >> 1);
  t.record.read = (tsa & 1) != 0;
  t.record.pec = (auxc & kAuxcAac) != 0;
  const bool e32b = (auxc & kAuxcE32b) != 0;
  phase_ = Phase::kRunning;
  SetStatus(kHstsBusy);
  io_->Poke(kHsts, 1, io_->Peek(kHsts, 1) & ~static_cast<uint64_t>(kHstsIntr | kHstsDevErr | kHstsFailed | kHstsByteDone));

  // No event is scheduled, so busy stays set until a kill, a soft reset, ClearFaults or a board
  // reset ends it.
  if (TakeFault(SmbusFault::kStuckBus)) {
    phase_ = Phase::kStuck;
    return;
  }
  t.ns = kStartStopNs;
  if (TakeFault(SmbusFault::kFailed)) {
    Finish(kHstsFailed);
    return;
  }

  // What the wire carries, by command.
  const uint8_t cmd = t.record.command;
  const bool read = t.record.read;
  // Prepares a block write of command, count and data. For a count of 4, out_total is 6: with E32B
  // all six bytes are queued now, while byte mode queues three, the last from HBD, and leaves
  // three for Continue.
  auto block_out = [&](uint8_t count) {
    t.out = {hcmd, count};
    t.out_total = 2u + count;
    t.byte_mode = !e32b;
    if (e32b) {
      for (size_t i = 0; i < count; ++i) t.out.push_back(block_[i % kBlockBufferSize]);
    } else if (count != 0) {
      t.out.push_back(static_cast<uint8_t>(io_->Peek(kHbd, 1)));
    }
  };
  switch (cmd) {
    case kQuick:
      t.read = Transfer::Read::kNone;
      break;
    case kByte:
      if (read) {
        t.read = Transfer::Read::kFixed;
        t.read_total = 1;
        t.repeated_start = false;
      } else {
        t.out = {hcmd};
      }
      break;
    case kByteData:
    case kWordData: {
      const size_t n = cmd == kByteData ? 1 : 2;
      t.out = {hcmd};
      if (read) {
        t.read = Transfer::Read::kFixed;
        t.read_total = n;
      } else {
        t.out.push_back(hd0);
        if (n == 2) t.out.push_back(hd1);
      }
      break;
    }
    case kProcessCall:
      t.out = {hcmd, hd0, hd1};
      t.read = Transfer::Read::kFixed;
      t.read_total = 2;
      break;
    case kBlock:
      if (read) {
        t.out = {hcmd};
        t.read = Transfer::Read::kBlock;
        t.byte_mode = !e32b;
      } else {
        block_out(hd0);
      }
      break;
    case kI2cRead:
      t.out = {hd1};
      t.read = Transfer::Read::kI2c;
      t.byte_mode = true;
      break;
    case kBlockProcess:
      block_out(hd0);
      t.read = Transfer::Read::kBlock;
      break;
  }
  if (t.out_total == 0) t.out_total = t.out.size();
  t.record.written = t.out;

  // The address phase: a write first unless the transfer only reads.
  const bool reads_only = t.out_total == 0 && (cmd != kQuick || read);
  const bool first_read = cmd == kQuick ? read : reads_only;
  t.wire.push_back(static_cast<uint8_t>((t.record.address << 1) | (first_read ? 1 : 0)));
  t.ns += kByteNs;
  SmbusDevice* device = this->device(t.record.address);
  // Taken before the device is checked, so an armed NAK is used up even if no device is at the
  // address.
  const bool nak = TakeFault(SmbusFault::kNak);
  if (device == nullptr || nak || !device->Select(first_read)) {
    Finish(kHstsDevErr);
    return;
  }
  t.device = device;
  if (cmd == kQuick) {
    Finish(kHstsIntr);
    return;
  }
  if (reads_only) {
    ReadPart();
    return;
  }
  // These bytes count as sent on the wire, but the device gets them later in one Write call: from
  // ReadPart if a read follows, otherwise from Complete. A refusal therefore shows up only then.
  t.wire.insert(t.wire.end(), t.out.begin(), t.out.end());
  t.ns += kByteNs * t.out.size();
  if (t.byte_mode && t.out.size() < t.out_total) {
    // One data byte went out of HBD; the next comes when software clears
    // byte done.
    Schedule(t.ns, &SmbusHost::SendBlockByte);
    t.ns = 0;
    return;
  }
  WritePartDone();
}

// Byte mode block write: the byte from HBD went; byte done until software
// has put the next one there.
void SmbusHost::SendBlockByte() {
  SetStatus(kHstsByteDone);
  phase_ = Phase::kByteWait;
}

// Byte mode read: the received byte is in HBD.
void SmbusHost::ReceiveBlockByte() {
  SetStatus(kHstsByteDone);
  phase_ = Phase::kByteWait;
}

// A byte received one at a time goes where the next HBD read finds it: the
// register, or with E32B the block buffer at its index.
void SmbusHost::PutReceived(uint8_t byte) {
  // Does not advance block_index_; the HBD read that collects the byte does.
  io_->Poke(kHbd, 1, byte);
  block_[block_index_ % kBlockBufferSize] = byte;
}

// Runs when software clears byte done, so the next byte to send must be in HBD by then. A block
// write of 4 pauses three times, as the last byte goes straight on to WritePartDone. A block read
// of 4 pauses four times, and clearing the last byte done completes it.
void SmbusHost::Continue() {
  Transfer& t = *transfer_;
  phase_ = Phase::kRunning;
  if (t.out.size() < t.out_total) {
    const uint8_t next = static_cast<uint8_t>(io_->Peek(kHbd, 1));
    t.out.push_back(next);
    t.record.written.push_back(next);
    t.wire.push_back(next);
    t.ns += kByteNs;
    if (t.out.size() < t.out_total) {
      Schedule(t.ns, &SmbusHost::SendBlockByte);
      t.ns = 0;
      return;
    }
    WritePartDone();
    return;
  }
  // Reading: the byte in HBD was taken.
  const bool done = t.read == Transfer::Read::kI2c ? t.last : t.read_done >= t.read_total;
  if (done) {
    Complete();
    return;
  }
  const uint8_t byte = t.device->Read();
  t.wire.push_back(byte);
  t.record.received.push_back(byte);
  ++t.read_done;
  PutReceived(byte);
  // The flag is sampled as the byte is read, so software must set it before clearing byte done for
  // the byte before the last.
  if (t.read == Transfer::Read::kI2c) t.last = (io_->Peek(kHctl, 1) & kHctlLastByte) != 0;
  Schedule(kByteNs, &SmbusHost::ReceiveBlockByte);
}

void SmbusHost::ReadPart() {
  Transfer& t = *transfer_;
  // Hands the command bytes to the device, then turns the bus around with a second address byte. A
  // plain byte read skips this, since Start already selected the device for reading.
  if (t.repeated_start && !t.out.empty()) {
    if (!t.device->Write(t.out)) {
      Finish(kHstsDevErr);
      return;
    }
    t.wire.push_back(static_cast<uint8_t>((t.record.address << 1) | 1));
    t.ns += kStartStopNs / 2 + kByteNs;
    if (!t.device->Select(true)) {
      Finish(kHstsDevErr);
      return;
    }
  }
  auto take = [&]() {
    const uint8_t byte = t.device->Read();
    t.wire.push_back(byte);
    t.record.received.push_back(byte);
    t.ns += kByteNs;
    return byte;
  };
  switch (t.read) {
    case Transfer::Read::kFixed: {
      const uint8_t first = take();
      io_->Poke(kHd0, 1, first);
      if (t.read_total == 2) io_->Poke(kHd1, 1, take());
      t.read_done = t.read_total;
      Complete();
      return;
    }
    case Transfer::Read::kBlock: {
      const uint8_t count = take();
      t.record.received.clear();  // the count is not data
      io_->Poke(kHd0, 1, count);
      t.read_total = count;
      if (!t.byte_mode || count == 0) {
        for (size_t i = 0; i < count; ++i) {
          const uint8_t byte = take();
          // All bytes the device announced are clocked in, but those beyond the buffer are only
          // recorded, not stored. The index then returns to 0 so that HBD reads begin at the first
          // byte.
          if (i < kBlockBufferSize) block_[i] = byte;
        }
        t.read_done = count;
        block_index_ = 0;
        Complete();
        return;
      }
      break;
    }
    case Transfer::Read::kI2c:
      break;
    case Transfer::Read::kNone:
      Complete();
      return;
  }
  // Byte mode: the first data byte into HBD, then byte done.
  const uint8_t byte = take();
  ++t.read_done;
  PutReceived(byte);
  if (t.read == Transfer::Read::kI2c) t.last = (io_->Peek(kHctl, 1) & kHctlLastByte) != 0;
  Schedule(t.ns, &SmbusHost::ReceiveBlockByte);
  t.ns = 0;
}

void SmbusHost::WritePartDone() {
  if (transfer_->read != Transfer::Read::kNone) {
    ReadPart();
    return;
  }
  Complete();
}

// The last byte is on the wire: the PEC (the host sends it after a write,
// the device after a read), then the stop.
void SmbusHost::Complete() {
  // A bad PEC on a write ends the transfer before the device's Write call below, so the device
  // never acts on the data. On a read the data is already in the registers, and the CRC error bit
  // marks it as bad.
  Transfer& t = *transfer_;
  if (t.record.pec) {
    const bool damaged = TakeFault(SmbusFault::kBadPec);
    t.ns += kByteNs;
    if (damaged && t.read == Transfer::Read::kNone) {
      Finish(kHstsDevErr);  // the device does not acknowledge a PEC that does not match
      return;
    }
    if (damaged) {
      io_->Poke(kAuxs, 1, io_->Peek(kAuxs, 1) | kAuxsCrcError);
      Finish(kHstsDevErr);
      return;
    }
  }
  // Only pure writes are delivered here; when a read part exists, ReadPart has already passed on
  // the write bytes.
  if (t.read == Transfer::Read::kNone && !t.out.empty() && !t.device->Write(t.out)) {
    Finish(kHstsDevErr);
    return;
  }
  Finish(kHstsIntr);
}

}  // namespace board
