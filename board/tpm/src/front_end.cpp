/*
 * Presents a TPM's registers to the bus in a FIFO and a CRB form, each passing commands to a
 * CommandUnit. FrontEnd splits a bus access into bytes, and the derived class gives each byte
 * offset its meaning. The FIFO form is a state machine that goes from idle through ready,
 * reception and execution to completion and streams bytes through a data window. The CRB form
 * keeps a few flags and exchanges whole commands through a buffer. In both, the unit calls OnDone
 * when the response is there, and commands are taken only while the locality is held.
 */
#include "front_end.h"

#include <algorithm>

#include "board/tpm/wire.h"

namespace board::tpm {

// ---------------------------------------------------------------- common

FrontEnd::FrontEnd(const char* name, const BusContext* ctx, CommandUnit& unit)
    : RegisterBlock(name, Space::kMmio, kTpmBase, kLocalitySize, ctx), unit_(unit) {
  // Storage changes only through the model (Poke); the registers a write
  // may change plainly are opened by the front ends.
  SetReadOnly(0, kLocalitySize);
}

// Builds the value in little-endian order, one ReadByte per byte: bytes 0x34 and 0x12 at ascending
// offsets read as 0x1234. ReadByte can have side effects, so a four-byte read of the data FIFO
// takes four response bytes. Bytes beyond the register space read as 0xFF.
uint64_t FrontEnd::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    const uint8_t byte = at < kLocalitySize ? ReadByte(static_cast<uint32_t>(at), static_cast<uint8_t>(stored >> (8 * i)))
                                            : uint8_t{0xFF};
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

// Hands bytes on from the lowest offset up, so a wide write to the data FIFO appends command bytes
// in the order they have in memory.
void FrontEnd::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)old;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    if (at < kLocalitySize) WriteByte(static_cast<uint32_t>(at), static_cast<uint8_t>(written >> (8 * i)), width);
  }
}

// ---------------------------------------------------------------- FIFO

FifoFrontEnd::FifoFrontEnd(const BusContext* ctx, CommandUnit& unit, Family family, uint16_t burst)
    : FrontEnd("TPM FIFO", ctx, unit), family_(family), burst_(burst == 0 ? 1 : burst) {
  // These two registers simply keep what software writes, within the mask. WriteByte has no case
  // for them, and ReadByte returns the stored byte.
  SetWritableMask(fifo::kIntEnable, 4, 0xFFFFFFFF);
  SetWritableMask(fifo::kIntVector, 1, 0x0F);
  // No interrupts; the data transfer size (bits 10:9) is 64 bytes on 2.0;
  // bits 30:28 give the interface version (TIS 1.3 for 1.2, FIFO for 2.0).
  const uint32_t capability = family == Family::kTpm20 ? (3u << 9) | (3u << 28) : (2u << 28);
  // The value is 0x30000600 for TPM 2.0 and 0x20000000 for TPM 1.2.
  Preset(fifo::kIntfCapability, 4, capability);
  Preset(fifo::kDidVid, 4, (static_cast<uint32_t>(kDeviceId) << 16) | kVendorId);
  Preset(fifo::kRid, 1, kRevision);
  if (family == Family::kTpm20) {
    // Type 0 (FIFO), version 0, CapFIFO (bit 13), selector FIFO, revision.
    Preset(fifo::kInterfaceId, 4, (1u << 13) | (static_cast<uint32_t>(kRevision) << 24));
  } else {
    // A TIS 1.3 part has no such register: the bytes float to all ones.
    Preset(fifo::kInterfaceId, 4, 0xFFFFFFFF);
  }
}

// Returns to idle with no locality held, so software must request the locality and write
// command-ready before it can send anything.
void FifoFrontEnd::PowerOn() {
  unit_.Abort();
  RegisterBlock::ResetVolatile();
  state_ = State::kIdle;
  active_ = false;
  command_.clear();
  read_pos_ = 0;
}

// Every offset in a window is the same stream, so byte accesses to its first or fourth byte act
// alike. The second window exists only for TPM 2.0.
bool FifoFrontEnd::IsFifo(uint32_t offset) const {
  if (offset >= fifo::kDataFifo && offset < fifo::kDataFifo + 4) return true;
  return family_ == Family::kTpm20 && offset >= fifo::kXDataFifo && offset < fifo::kXDataFifo + 4;
}

uint32_t FifoFrontEnd::Expected() const {
  // Until the size field is in, the command is at least a header.
  if (command_.size() < 6) return static_cast<uint32_t>(wire::kHeaderSize);
  const uint32_t size = wire::GetU32(command_, 2);
  // The limits keep a bad size field harmless to the state machine: a declared 0 becomes 6, which
  // is already in, and a huge size stops at the buffer size, so command_ cannot grow past it.
  return std::clamp<uint32_t>(size, 6, kFifoBufferSize);
}

// False in the ready state as well: expect rises only with the first data byte. With a declared
// size of 12 it stays true through byte 11 and falls with byte 12.
bool FifoFrontEnd::Expecting() const {
  if (state_ != State::kReception) return false;
  return command_.size() < 6 || command_.size() < Expected();
}

// Bytes that can be moved now, at most burst_. With a 100-byte response, 90 bytes read and a
// burst_ of 64, the result is 10. During reception the room is that of the buffer, not the rest of
// the command, so the count may exceed what is still expected. Idle and execution give 0.
uint16_t FifoFrontEnd::BurstCount() const {
  if (unit_.FaultIs(FaultKind::kBurstStuckZero)) return 0;
  size_t room = 0;
  switch (state_) {
    case State::kReady:
      room = kFifoBufferSize;
      break;
    case State::kReception:
      room = Expecting() ? kFifoBufferSize - command_.size() : 0;
      break;
    case State::kCompletion:
      // The inner minimum keeps the unsigned subtraction from wrapping if the response is shorter
      // than read_pos_.
      room = unit_.response().size() - std::min(read_pos_, unit_.response().size());
      break;
    default:
      room = 0;
  }
  return static_cast<uint16_t>(std::min<size_t>(room, burst_));
}

// Derived from the state at each read and stored nowhere, so it cannot fall out of step.
// Data-available drops as soon as the last response byte has been read.
uint8_t FifoFrontEnd::StatusByte() const {
  uint8_t sts = fifo::kStsValid;
  if (state_ == State::kReady) sts |= fifo::kStsCommandReady;
  if (Expecting()) sts |= fifo::kStsExpect;
  if (state_ == State::kCompletion && read_pos_ < unit_.response().size()) sts |= fifo::kStsDataAvail;
  if (family_ == Family::kTpm20) sts |= fifo::kStsSelfTestDone;
  return sts;
}

uint8_t FifoFrontEnd::ReadByte(uint32_t offset, uint8_t stored) {
  if (offset == fifo::kAccess) {
    return static_cast<uint8_t>(fifo::kAccessValid | fifo::kAccessEstablishment | (active_ ? fifo::kAccessActiveLocality : 0));
  }
  if (offset >= fifo::kSts && offset < fifo::kSts + 4) {
    // Without the locality, the status bytes read as all ones; the access register above stays
    // readable so that software can request it.
    if (!active_) return 0xFF;
    switch (offset - fifo::kSts) {
      case 0:
        return StatusByte();
      case 1:
        return static_cast<uint8_t>(BurstCount());
      case 2:
        return static_cast<uint8_t>(BurstCount() >> 8);
      default:
        return family_ == Family::kTpm20 ? fifo::kSts3FamilyTpm20 : 0;
    }
  }
  if (IsFifo(offset)) {
    if (!active_ || state_ != State::kCompletion) return 0xFF;
    const std::vector<uint8_t>& response = unit_.response();
    if (read_pos_ >= response.size()) return 0xFF;
    // Reading consumes the byte. Only a response-retry write brings it back.
    return response[read_pos_++];
  }
  const auto in = [offset](uint32_t base, uint32_t length) { return offset >= base && offset < base + length; };
  if (in(fifo::kIntEnable, 4) || in(fifo::kIntVector, 1) || in(fifo::kIntStatus, 4) || in(fifo::kIntfCapability, 4) ||
      in(fifo::kInterfaceId, 4) || in(fifo::kDidVid, 4) || in(fifo::kRid, 1)) {
    return stored;
  }
  return 0xFF;  // nothing decoded there
}

void FifoFrontEnd::WriteByte(uint32_t offset, uint8_t value, unsigned width) {
  (void)width;
  if (offset == fifo::kAccess) {
    // Relinquish wins when both bits are written together. It changes only active_: a command in
    // progress and a waiting response stay as they are.
    if ((value & fifo::kAccessActiveLocality) != 0) {
      active_ = false;  // relinquish
    } else if ((value & fifo::kAccessRequestUse) != 0 && !unit_.FaultIs(FaultKind::kLocalityNeverGranted)) {
      active_ = true;
    }
    return;
  }
  if (!active_) return;  // the locality must be active for everything else
  if (offset == fifo::kSts) {
    WriteStatus(value);
    return;
  }
  if (offset == fifo::kSts + 3) {
    // Cancel acts only during execution and is ignored in other states. The state does not change
    // here; it moves on when OnDone is called.
    if (family_ == Family::kTpm20 && (value & fifo::kSts3CommandCancel) != 0 && state_ == State::kExecution) {
      unit_.Cancel();
    }
    return;
  }
  if (IsFifo(offset)) {
    // The first data byte after ready opens a new command. In idle, execution and completion,
    // Expecting is false and the byte is dropped.
    if (state_ == State::kReady) {
      state_ = State::kReception;
      command_.clear();
    }
    if (!Expecting()) return;  // data while expect is clear is dropped
    command_.push_back(value);
  }
}

void FifoFrontEnd::WriteStatus(uint8_t value) {
  if ((value & fifo::kStsCommandReady) != 0) {
    switch (state_) {
      case State::kIdle:
        state_ = State::kReady;
        command_.clear();
        break;
      case State::kReady:
        break;
      default:
        // Command-ready during reception, execution or completion only aborts to idle; a second
        // write is needed to reach ready. The return makes any other bits in the same write void.
        Abort();
        return;
    }
  }
  // Go is ignored until the whole declared command is in.
  if ((value & fifo::kStsGo) != 0 && state_ == State::kReception && !Expecting()) {
    // Set before Start, so that a completion reported from within Start is not overwritten by the
    // execution state.
    state_ = State::kExecution;
    unit_.Start(command_, [this] { OnDone(); });
    command_.clear();
  }
  // Rewinds to the first response byte, so the whole response can be read again.
  if ((value & fifo::kStsResponseRetry) != 0 && state_ == State::kCompletion) read_pos_ = 0;
}

void FifoFrontEnd::Abort() {
  unit_.Abort();
  // Dropping the response here keeps an old answer from being read after the abort.
  unit_.ClearResponse();
  state_ = State::kIdle;
  command_.clear();
  read_pos_ = 0;
}

void FifoFrontEnd::OnDone() {
  state_ = State::kCompletion;
  read_pos_ = 0;
}

// ---------------------------------------------------------------- CRB

CrbFrontEnd::CrbFrontEnd(const BusContext* ctx, CommandUnit& unit) : FrontEnd("TPM CRB", ctx, unit) {
  SetWritableMask(crb::kIntEnable, 4, 0xFFFFFFFF);
  const uint64_t intf_id = 1u                                   // type CRB
                           | (1u << 4)                           // version CRB
                           | (3u << 11)                          // 64-byte transfers
                           | (1u << 14)                          // CapCRB
                           | (1u << 17)                          // selector: CRB
                           | (static_cast<uint64_t>(kRevision) << 24) | (static_cast<uint64_t>(kVendorId) << 32) |
                           (static_cast<uint64_t>(kDeviceId) << 48);
  // Without the revision, the low 32 bits are 0x25811. Their lowest four bits are 1, which is what
  // RegisterDriver tests to choose the CRB layout.
  Preset(crb::kIntfId, 8, intf_id);
  Preset(crb::kCmdSize, 4, kCrbBufferSize);
  Preset(crb::kCmdLaddr, 4, static_cast<uint32_t>(kTpmBase + kCrbBufferOffset));
  Preset(crb::kCmdHaddr, 4, 0);
  Preset(crb::kRspSize, 4, kCrbBufferSize);
  // Commands and responses share one buffer, so a response overwrites the command that caused it.
  Preset(crb::kRspAddr, 8, kTpmBase + kCrbBufferOffset);
}

void CrbFrontEnd::PowerOn() {
  unit_.Abort();
  RegisterBlock::ResetVolatile();
  assigned_ = false;
  // Starts idle: buffer writes and START are dropped until software writes command-ready.
  idle_ = true;
  cancel_ = false;
}

// Computes the registers that mirror live state. START reads as 1 for as long as the unit runs,
// which is how software learns that the command has finished.
uint32_t CrbFrontEnd::Register(uint32_t reg) const {
  switch (reg) {
    case crb::kLocState:
      return crb::kLocStateValid | crb::kLocStateEstablished | (assigned_ ? crb::kLocStateAssigned : 0);
    case crb::kLocSts:
      return assigned_ ? crb::kLocStsGranted : 0;
    case crb::kCtrlSts:
      return (unit_.FaultIs(FaultKind::kFatalStatus) ? crb::kStsFatal : 0) | (idle_ ? crb::kStsIdle : 0);
    case crb::kCtrlCancel:
      return cancel_ ? 1 : 0;
    case crb::kCtrlStart:
      return unit_.running() ? 1 : 0;
    default:
      return 0;
  }
}

uint8_t CrbFrontEnd::ReadByte(uint32_t offset, uint8_t stored) {
  if (offset >= crb::kDataBuffer) return stored;
  // Rounds down to the register's first byte, and the shift then picks the lane: an offset of reg
  // + 2 returns bits 16 to 23.
  const uint32_t reg = offset & ~3u;
  switch (reg) {
    case crb::kLocState:
    case crb::kLocSts:
    case crb::kCtrlSts:
    case crb::kCtrlCancel:
    case crb::kCtrlStart:
      return static_cast<uint8_t>(Register(reg) >> (8 * (offset - reg)));
    // Request registers read as zero, so software sees no request pending.
    case crb::kLocCtrl:
    case crb::kCtrlReq:
      return 0;
    default:
      return stored;
  }
}

void CrbFrontEnd::WriteByte(uint32_t offset, uint8_t value, unsigned width) {
  (void)width;
  if (offset >= crb::kDataBuffer) {
    // The buffer takes a command only while the TPM is ready for one.
    if (assigned_ && !idle_ && !unit_.running()) Poke(offset, 1, value);
    return;
  }
  // Every control bit lives in the registers' low byte.
  if ((offset & 3u) != 0) return;
  WriteRegister(offset, value);
}

void CrbFrontEnd::WriteRegister(uint32_t reg, uint32_t value) {
  if (reg == crb::kLocCtrl) {
    // As in the FIFO form, relinquish wins over a request in the same write and does not stop a
    // running command.
    if ((value & crb::kLocCtrlRelinquish) != 0) {
      assigned_ = false;
    } else if ((value & crb::kLocCtrlRequest) != 0 && !unit_.FaultIs(FaultKind::kLocalityNeverGranted)) {
      assigned_ = true;
    }
    return;
  }
  if (!assigned_) return;  // control writes need the locality
  switch (reg) {
    case crb::kCtrlReq:
      // Both requests are ignored while a command runs. If one write carries both bits, go-idle is
      // handled second and wins.
      if ((value & crb::kReqCmdReady) != 0 && !unit_.running()) idle_ = false;
      if ((value & crb::kReqGoIdle) != 0 && !unit_.running()) {
        idle_ = true;
        cancel_ = false;
      }
      break;
    case crb::kCtrlCancel: {
      const bool was = cancel_;
      cancel_ = (value & 1u) != 0;
      // Only a change from 0 to 1 cancels, so writing 1 again does not cancel twice. Software has
      // to clear the bit, go idle or start a command before it can cancel again.
      if (cancel_ && !was && unit_.running()) unit_.Cancel();
      break;
    }
    case crb::kCtrlStart: {
      if ((value & 1u) == 0 || idle_ || unit_.running()) break;  // START while not ready is dropped
      cancel_ = false;
      // The size field is big-endian at bytes 2 to 5 of the command: 00 00 00 0C declares 12
      // bytes.
      const uint32_t declared = static_cast<uint32_t>(Peek(crb::kDataBuffer + 2, 1) << 24 | Peek(crb::kDataBuffer + 3, 1) << 16 |
                                                      Peek(crb::kDataBuffer + 4, 1) << 8 | Peek(crb::kDataBuffer + 5, 1));
      // A size below the header still yields a full header, and a size above the buffer is cut to
      // it, so the copy loop stays inside the data buffer.
      const uint32_t length = std::clamp<uint32_t>(declared, static_cast<uint32_t>(wire::kHeaderSize), kCrbBufferSize);
      std::vector<uint8_t> command(length);
      for (uint32_t i = 0; i < length; ++i) command[i] = static_cast<uint8_t>(Peek(crb::kDataBuffer + i, 1));
      unit_.Start(std::move(command), [this] { OnDone(); });
      break;
    }
    default:
      break;
  }
}

// Copies the response to the start of the buffer and cuts it at the buffer size. Bytes after a
// short response keep their old content, so readers must go by the size field in its header.
void CrbFrontEnd::OnDone() {
  const std::vector<uint8_t>& response = unit_.response();
  const size_t n = std::min<size_t>(response.size(), kCrbBufferSize);
  for (size_t i = 0; i < n; ++i) Poke(crb::kDataBuffer + i, 1, response[i]);
}

}  // namespace board::tpm
