// The SMBus host 0:31:3 and the board's devices, driven the way the
// firmware's transaction engine drives them: every engine operation against
// the FRU EEPROM and the clock generator, PEC made and checked on both
// sides, the in-use semaphore, the block buffer (E32B) on and off, devices
// that do not acknowledge, failed and stuck transactions. The default FRU
// image is read back by a reader written from the IPMI FRU format.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"

namespace board {
namespace {

using namespace smbus;

constexpr uint16_t kBase = 0xEFA0;  // where the SMBus policy puts the host

enum class Status { kSuccess, kTimeout, kDeviceError, kCrcError, kBufferTooSmall, kInvalidParameter, kUnsupported };
// The enum value is the index into the array, so the strings must stay in the order of Status;
// kCrcError, for example, is 3 and picks "CRC error".
const char* Name(Status s) {
  const char* names[] = {"success", "timeout", "device error", "CRC error", "buffer too small", "invalid parameter",
                         "unsupported"};
  return names[static_cast<int>(s)];
}

// Operations of the PI SMBus definition.
enum Op { kQuickRead, kQuickWrite, kReceiveByte, kSendByte, kReadByte, kWriteByte, kReadWord, kWriteWord,
          kReadBlock, kWriteBlock, kProcCall, kBlockProcCall };

// The firmware's transaction engine, register for register, on the board's
// I/O ports. `e32b` adds the block-buffer bit to AUXC (the engine as the
// PCH needs it); without it AUXC is 0 or 1 as the engine writes it.
class Engine {
 public:
  explicit Engine(Board& b, bool e32b = true) : b_(b), e32b_(e32b) {}

  uint8_t In(uint8_t reg) { return static_cast<uint8_t>(b_.IoRead(kBase + reg, 1)); }
  void Out(uint8_t reg, uint8_t value) { b_.IoWrite(kBase + reg, 1, value); }
  // Moves the board's simulated clock, not real time. Polling loops call it so that a transfer in
  // progress can advance between reads.
  void Wait10us() { b_.AdvanceTime(10 * kNsPerUs); }

  // Runs one operation from taking the host to giving it back. After the argument check it claims
  // the semaphore by reading HSTS, lets Attempts do the transfer, then clears the status and
  // auxiliary registers whatever the result was. On entry *length is the number of bytes offered
  // or wanted; on return several operations have replaced it with the number moved or needed. The
  // quick commands accept null for both pointers.
  Status Execute(uint8_t address, uint8_t command, Op op, bool pec, size_t* length, uint8_t* buffer) {
    if (op != kQuickRead && op != kQuickWrite && (length == nullptr || buffer == nullptr)) {
      return Status::kInvalidParameter;
    }
    // This read is itself the claim: the first one returns the in-use bit as 0 and sets it, and
    // later ones return 1 until somebody writes 1 to it.
    const uint8_t hsts = In(kHsts);
    if ((hsts & kHstsInUse) != 0) return Status::kTimeout;
    // The semaphore was free, so the read above has just taken it, yet a transfer is still
    // running. Writing 0xFF gives the semaphore back before leaving.
    if ((hsts & kHstsBusy) != 0) {
      Out(kHsts, 0xFF);
      return Status::kTimeout;
    }
    // Writing the value back clears stale status bits, which are cleared by writing 1. The in-use
    // bit is 0 in hsts at this point, so the claim is kept.
    Out(kHsts, hsts);
    const Status status = Attempts(address, command, op, pec, length, buffer);
    // Releases the semaphore along with clearing the status bits. Collect has already taken the
    // results out of the registers by now.
    Out(kHsts, 0xFF);
    Out(kAuxs, 1);
    // Turns PEC and the block buffer off, so the next user of the host does not inherit them.
    Out(kAuxc, 0);
    return status;
  }

 private:
  // Sets up the registers, starts the transfer and waits, up to three times. Only a failed
  // transaction is tried again; a device error, a CRC error or a timeout returns at once. The
  // whole setup sits inside the loop, so a retry programs the registers afresh. Length checks
  // return before the start bit is written, so a refused call never reaches the bus.
  Status Attempts(uint8_t address, uint8_t command, Op op, bool pec, size_t* length, uint8_t* buffer) {
    // The address byte on the wire holds the 7-bit address in its upper bits and the direction in
    // bit 0, so 0x50 gives 0xA0 for writing and 0xA1 for reading.
    const uint8_t w = static_cast<uint8_t>(address * 2), r = static_cast<uint8_t>(w + 1);
    Status status = Status::kDeviceError;
    for (int attempt = 0; attempt < 3; ++attempt) {
      uint8_t tsa = 0, cmd = 0;
      bool block_out = false, i2c = false;
      switch (op) {
        case kQuickRead:
        case kQuickWrite:
          if (pec) return Status::kUnsupported;
          // A quick command moves no data; the direction bit is all the device receives, which
          // also leaves nothing for a PEC to cover.
          tsa = op == kQuickRead ? r : w;
          cmd = 0x00;
          break;
        case kReceiveByte:
          if (*length < 1) return Status::kBufferTooSmall;
          tsa = r, cmd = 0x04, *length = 1;
          Out(kHcmd, command);
          break;
        case kSendByte:
          if (*length < 1) return Status::kBufferTooSmall;
          tsa = w, cmd = 0x04, *length = 1;
          Out(kHcmd, buffer[0]);
          break;
        case kReadByte:
          if (*length == 0) return Status::kBufferTooSmall;
          if (*length > 256) return Status::kInvalidParameter;
          tsa = r;
          Out(kHcmd, command);
          // One byte uses the ordinary read-byte protocol. A run of 2 to 256 bytes uses the I2C
          // read instead, which is refused with PEC and takes its start offset from a different
          // register further down.
          if (*length == 1) {
            cmd = 0x08;
          } else {
            if (pec) return Status::kUnsupported;
            cmd = 0x18;
            i2c = true;
          }
          break;
        case kWriteByte:
          tsa = w, cmd = 0x08, *length = 1;
          Out(kHd0, buffer[0]);
          Out(kHcmd, command);
          break;
        case kReadWord:
          if (*length < 2) return Status::kBufferTooSmall;
          tsa = r, cmd = 0x0C, *length = 2;
          Out(kHcmd, command);
          break;
        case kWriteWord:
          if (*length < 2) return Status::kBufferTooSmall;
          tsa = w, cmd = 0x0C, *length = 2;
          Out(kHd1, buffer[1]);
          Out(kHd0, buffer[0]);
          break;
        case kReadBlock:
          // A block carries 1 to 32 bytes. For a read, *length is the room the caller has; the
          // device decides the actual count.
          if (*length < 1 || *length > 32) return Status::kInvalidParameter;
          tsa = r, cmd = 0x14;
          Out(kHcmd, command);
          break;
        case kWriteBlock:
          if (*length < 1 || *length > 32) return Status::kInvalidParameter;
          // cmd already has the protocol code in its place in HCTL, so 5 becomes 5 << 2 = 0x14 and
          // can be combined with the start bit directly.
          tsa = w, cmd = 0x14, block_out = true;
          // HD0 tells the host how many bytes to send. The bytes themselves wait until AUXC has
          // been programmed below.
          Out(kHd0, static_cast<uint8_t>(*length));
          break;
        case kProcCall:
          if (*length < 2) return Status::kBufferTooSmall;
          tsa = r, cmd = 0x10, *length = 2;
          Out(kHd1, buffer[1]);
          Out(kHd0, buffer[0]);
          break;
        case kBlockProcCall:
          if (*length < 1 || *length > 32) return Status::kInvalidParameter;
          tsa = r, cmd = 0x1C, block_out = true;
          Out(kHd0, static_cast<uint8_t>(*length));
          break;
      }
      // This has to come before the bytes go to HBD: with the block buffer on, successive writes
      // fill 32 places, and with it off they all land in the same one.
      Out(kAuxc, static_cast<uint8_t>((pec ? kAuxcAac : 0) | (e32b_ ? kAuxcE32b : 0)));
      // The value is not needed. On this controller a read of HCTL moves the block buffer's index
      // back to the start, so the first byte written below becomes the first one sent.
      In(kHctl);
      if (block_out) {
        for (size_t i = 0; i < *length; ++i) Out(kHbd, buffer[i]);
      }
      Out(kTsa, tsa);
      if (i2c) {
        // The I2C read takes its offset from HD1; the other protocols send HCMD.
        Out(kHd1, command);
      } else {
        Out(kHcmd, command);
      }
      // The start bit goes last, once address, command, data and AUXC are in place, because the
      // host takes them from the registers when it begins.
      Out(kHctl, static_cast<uint8_t>(cmd | kHctlStart));

      uint8_t hsts = 0;
      int polls = 0;
      // The limit of 100000 polls at 10 us each is one second of board time. A bus that never
      // finishes, or a host that never starts, ends here as a timeout.
      for (; polls < 100000; ++polls) {
        hsts = In(kHsts);
        if ((hsts & 0x8E) != 0) break;
        Wait10us();
      }
      if (polls == 100000) return Status::kTimeout;
      // The same status bit covers a missing acknowledgement and a bad PEC from the device. AUXS
      // tells them apart and must be read now, since Execute clears it on the way out.
      if ((hsts & kHstsDevErr) != 0) return (In(kAuxs) & kAuxsCrcError) != 0 ? Status::kCrcError : Status::kDeviceError;
      // Clears the failure and the CRC flag so the next attempt does not see them. status is what
      // remains if the third attempt fails as well.
      if ((hsts & kHstsFailed) != 0) {
        Out(kHsts, kHstsFailed);
        Out(kHsts, 0xFF);
        Out(kAuxs, 1);
        Wait10us();
        status = Status::kDeviceError;
        continue;
      }
      return Collect(op, length, buffer);
    }
    return status;
  }

  // Takes the result out of the host registers after a transfer that raised no error. Operations
  // that bring nothing back fall through to the default.
  Status Collect(Op op, size_t* length, uint8_t* buffer) {
    switch (op) {
      case kReceiveByte:
        buffer[0] = In(kHd0);
        return Status::kSuccess;
      case kReadByte:
        if (*length == 1) {
          buffer[0] = In(kHd0);
          return Status::kSuccess;
        }
        // Receives a run one byte at a time. The host holds each byte in HBD until byte done is
        // written back, and only then clocks in the next one.
        for (size_t i = 0; i < *length; ++i) {
          buffer[i] = In(kHbd);
          // The last-byte bit must be set before the final byte starts, so it goes on after the
          // next-to-last byte is read and before that byte is acknowledged. For 5 bytes it is set
          // at i = 3 and cleared again at i = 4.
          if (i + 2 == *length) Out(kHctl, static_cast<uint8_t>(In(kHctl) | kHctlLastByte));
          if (i + 1 == *length) Out(kHctl, static_cast<uint8_t>(In(kHctl) & ~kHctlLastByte));
          Out(kHsts, kHstsByteDone);
          if (i + 1 == *length) break;
          int polls = 0;
          while ((In(kHsts) & kHstsByteDone) == 0) {
            // Allows 100 waits of 10 us, or 1 ms, for one byte; at 100 kHz a byte with its
            // acknowledgement takes about 90 us.
            if (++polls > 100) return Status::kTimeout;
            Wait10us();
          }
        }
        return Status::kSuccess;
      case kReadWord:
      case kProcCall:
        buffer[1] = In(kHd1);
        buffer[0] = In(kHd0);
        return Status::kSuccess;
      case kReadBlock: {
        const size_t count = In(kHd0);
        // The device's block does not fit, so nothing is copied and *length reports the room
        // needed. A 40-byte answer to a 32-byte buffer returns 40.
        if (*length < count) {
          *length = count;
          return Status::kBufferTooSmall;
        }
        for (size_t i = 0; i < count; ++i) buffer[i] = In(kHbd);
        *length = count;
        return Status::kSuccess;
      }
      case kWriteBlock:
        Out(kHsts, kHstsByteDone);
        return Status::kSuccess;
      case kBlockProcCall: {
        const size_t count = In(kHd0);
        if (count == 0) return Status::kBufferTooSmall;
        // Bytes sent and bytes returned share the 32-byte limit, and *length still holds the
        // number sent. The reply can be longer than what was sent, for instance 2 out and 4 back,
        // so buffer needs room for the reply and not just for *length bytes.
        if (count + (*length & 0xFF) > 32) return Status::kDeviceError;
        for (size_t i = 0; i < count; ++i) buffer[i] = In(kHbd);
        *length = count;
        return Status::kSuccess;
      }
      default:
        return Status::kSuccess;
    }
  }

  Board& b_;
  bool e32b_;
};

// The board with the host placed and enabled as the PEI SMBus host does it.
class SmbusTest : public ::testing::Test {
 protected:
  SmbusTest() {
    // The ports answer only once the base address is set and I/O decoding is turned on in the
    // command register, so both come before the first port access at the end.
    b.PciWrite(0, kDev, kFn, kBaseReg, 4, kBase);
    b.PciWrite(0, kDev, kFn, 0x04, 2, 0x0001);
    b.PciWrite(0, kDev, kFn, kHostc, 1, 0x08);
    // Keeps the other bits of the register while clearing bits 1 and 2 and enabling the host.
    b.PciWrite(0, kDev, kFn, kHostc, 1, (b.PciRead(0, kDev, kFn, kHostc, 1) & ~0x06u) | kHostcEnable);
    // Clears the status and frees the semaphore, so a test starts with an idle, unowned host.
    b.IoWrite(kBase + kHsts, 1, 0xFF);
  }
  Board b;
  // The engine keeps a reference to b, so it must stay declared after it: members are built in
  // order and destroyed in reverse.
  Engine engine{b};
};

// ---------------------------------------------------------------- the engine's operations

TEST_F(SmbusTest, EveryOperationAgainstTheBoardDevices) {
  const std::vector<uint8_t> fru(b.smbus().fru().contents().begin(), b.smbus().fru().contents().end());
  const std::vector<uint8_t> table = {0xFF, 0x9E, 0x3F, 0x00, 0x00, 0x0F, 0x08, 0x31, 0x0A, 0x17};
  struct Case {
    const char* name;
    uint8_t address;
    uint8_t command;
    Op op;
    std::vector<uint8_t> in;   // buffer before the call
    size_t length;
    std::vector<uint8_t> out;  // buffer after it (first `length out` bytes)
  };
  // The rows run in order on one board, and later ones read what earlier ones left. Commands with
  // bit 7 set address single registers of the clock chip, so 0x8A is register 0x0A. The process
  // call writes 0x33 and 0x44 to registers 0x0B and 0x0C, then reads 0x0D and 0x0E, which the row
  // before it set to 0x55 and 0x66.
  const Case cases[] = {
      {"quick write to the EEPROM", kFruEepromAddress, 0, kQuickWrite, {}, 0, {}},
      {"quick read from the clock chip", kClockGeneratorAddress, 0, kQuickRead, {}, 0, {}},
      {"send byte sets the EEPROM's address", kFruEepromAddress, 0, kSendByte, {0x03}, 1, {0x03}},
      {"receive byte reads there", kFruEepromAddress, 0, kReceiveByte, {0}, 1, {fru[3]}},
      {"read byte by offset", kFruEepromAddress, 0x08, kReadByte, {0}, 1, {fru[8]}},
      {"I2C read of a run", kFruEepromAddress, 0x0E, kReadByte, std::vector<uint8_t>(5), 5,
       {fru[14], fru[15], fru[16], fru[17], fru[18]}},
      {"read word", kFruEepromAddress, 0x00, kReadWord, {0, 0}, 2, {fru[0], fru[1]}},
      {"block write of the clock table", kClockGeneratorAddress, 0x00, kWriteBlock, table, 10, table},
      {"block read of the clock registers", kClockGeneratorAddress, 0x02, kReadBlock, std::vector<uint8_t>(32), 22,
       {0x3F, 0x00, 0x00, 0x0F, 0x08, 0x31, 0x0A, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"write byte in byte access", kClockGeneratorAddress, 0x8A, kWriteByte, {0x5C}, 1, {0x5C}},
      {"read byte in byte access", kClockGeneratorAddress, 0x8A, kReadByte, {0}, 1, {0x5C}},
      {"write word", kClockGeneratorAddress, 0x8B, kWriteWord, {0x11, 0x22}, 2, {0x11, 0x22}},
      {"read word back", kClockGeneratorAddress, 0x8B, kReadWord, {0, 0}, 2, {0x11, 0x22}},
      {"write word further on", kClockGeneratorAddress, 0x8D, kWriteWord, {0x55, 0x66}, 2, {0x55, 0x66}},
      {"process call: two written, the next two read", kClockGeneratorAddress, 0x8B, kProcCall, {0x33, 0x44}, 2,
       {0x55, 0x66}},
      {"block process call", kClockGeneratorAddress, 0x14, kBlockProcCall, {0xA1, 0xA2}, 4, {0xA1, 0xA2, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer = c.in;
    // Provides a full block of room whatever the row passes in, because a block process call may
    // return more than it sent. length still gives only the row's own size.
    buffer.resize(std::max<size_t>(buffer.size(), 32));
    size_t length = c.in.size();
    const Status status = engine.Execute(c.address, c.command, c.op, false, &length, buffer.data());
    EXPECT_EQ(status, Status::kSuccess) << Name(status);
    EXPECT_EQ(length, c.length);
    if (c.op != kWriteBlock) {
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.out.size()), c.out);
    }
  }
  // The clock chip holds the table, the byte writes and the process call's.
  const auto& regs = b.smbus().clock_generator().registers();
  // Registers 0x00 to 0x09 come from the table and 0x0A from the byte write. At 0x0B and 0x0C the
  // process call's 0x33 and 0x44 have replaced the earlier 0x11 and 0x22.
  EXPECT_EQ(std::vector<uint8_t>(regs.begin(), regs.begin() + 15),
            (std::vector<uint8_t>{0xFF, 0x9E, 0x3F, 0x00, 0x00, 0x0F, 0x08, 0x31, 0x0A, 0x17, 0x5C, 0x33, 0x44, 0x55,
                                  0x66}));
  EXPECT_EQ(regs[0x14], 0xA1);
  EXPECT_EQ(regs[0x15], 0xA2);
  // Every transaction left the controller free.
  EXPECT_EQ(b.smbus().Register(kHsts), 0u);
}

TEST_F(SmbusTest, LengthRulesRefuseBeforeTheBus) {
  std::vector<uint8_t> buffer(300);
  struct Case {
    Op op;
    bool pec;
    size_t length;
    Status status;
  };
  // The lengths sit just outside the limits: 257 for a run of at most 256, 33 for a block of at
  // most 32, and 1 for a word.
  const Case cases[] = {{kQuickWrite, true, 0, Status::kUnsupported},
                        {kReadByte, true, 3, Status::kUnsupported},
                        {kReadByte, false, 0, Status::kBufferTooSmall},
                        {kReadByte, false, 257, Status::kInvalidParameter},
                        {kReadWord, false, 1, Status::kBufferTooSmall},
                        {kReadBlock, false, 33, Status::kInvalidParameter},
                        {kWriteBlock, false, 0, Status::kInvalidParameter}};
  for (const Case& c : cases) {
    size_t length = c.length;
    EXPECT_EQ(engine.Execute(kFruEepromAddress, 0, c.op, c.pec, &length, buffer.data()), c.status)
        << "operation " << c.op;
  }
  // The refusals come after the semaphore was taken, so Execute still has to release it; otherwise
  // the second row would report a timeout instead of its own status.
  EXPECT_TRUE(b.smbus().transactions().empty());
}

// ---------------------------------------------------------------- PEC

TEST(SmbusPec, Crc8OfTheCheckString) {
  const char* text = "123456789";
  // 0xF4 is the published check value of the CRC-8 with polynomial 0x07 and initial value 0, the
  // one SMBus uses for PEC. The empty input below shows the initial value on its own.
  EXPECT_EQ(Crc8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text), 9)), 0xF4);
  EXPECT_EQ(Crc8({}), 0x00);
}

TEST_F(SmbusTest, PecMadeAndCheckedBothWays) {
  uint8_t byte = 0;
  size_t length = 1;
  ASSERT_EQ(engine.Execute(kFruEepromAddress, 0x03, kReadByte, true, &length, &byte), Status::kSuccess);
  // Byte 3 of the FRU header is the board area's offset in units of 8 bytes, so 1 puts the area at
  // byte 8.
  EXPECT_EQ(byte, 0x01);
  std::vector<uint8_t> table = {1, 2, 3, 4};
  length = table.size();
  ASSERT_EQ(engine.Execute(kClockGeneratorAddress, 0x00, kWriteBlock, true, &length, table.data()), Status::kSuccess);
  EXPECT_EQ(b.smbus().clock_generator().registers()[3], 4);

  // A damaged PEC: the host catches the device's, the device refuses the host's.
  b.smbus().InjectFault(SmbusFault::kBadPec);
  length = 1;
  EXPECT_EQ(engine.Execute(kFruEepromAddress, 0x03, kReadByte, true, &length, &byte), Status::kCrcError);
  b.smbus().InjectFault(SmbusFault::kBadPec);
  // The values differ from the table written before, so register 3 would read 9 if the refused
  // block had been stored.
  table = {9, 9, 9, 9};
  length = table.size();
  EXPECT_EQ(engine.Execute(kClockGeneratorAddress, 0x00, kWriteBlock, true, &length, table.data()),
            Status::kDeviceError);
  EXPECT_EQ(b.smbus().clock_generator().registers()[3], 4) << "nothing kept";
  EXPECT_EQ(b.smbus().transactions().size(), 4u) << "device errors are not retried";
  // The wire carried the PEC: one byte longer.
  EXPECT_TRUE(b.smbus().transactions().back().pec);
}

// ---------------------------------------------------------------- the semaphore

TEST_F(SmbusTest, InUseReadsZeroOnceThenOneUntilWrittenWithOne) {
  EXPECT_EQ(b.IoRead(kBase + kHsts, 1) & kHstsInUse, 0u);
  EXPECT_EQ(b.IoRead(kBase + kHsts, 1) & kHstsInUse, kHstsInUse);
  EXPECT_EQ(b.IoRead(kBase + kHsts, 1) & kHstsInUse, kHstsInUse);
  uint8_t byte = 0;
  size_t length = 1;
  // The three reads above left the semaphore taken, so the engine gives up before touching any
  // other register.
  EXPECT_EQ(engine.Execute(kFruEepromAddress, 0, kReadByte, false, &length, &byte), Status::kTimeout);
  EXPECT_TRUE(b.smbus().transactions().empty()) << "the owner's transfer is not disturbed";
  b.IoWrite(kBase + kHsts, 1, kHstsInUse);
  EXPECT_EQ(engine.Execute(kFruEepromAddress, 0, kReadByte, false, &length, &byte), Status::kSuccess);
  EXPECT_EQ(b.IoRead(kBase + kHsts, 1) & kHstsInUse, 0u) << "the engine's last write freed it";
}

// ---------------------------------------------------------------- block buffer on and off

TEST_F(SmbusTest, BlockWriteWithoutTheBlockBufferFailsVisibly) {
  Engine pch_engine(b, false);
  std::vector<uint8_t> table = {0xFF, 0x9E, 0x3F, 0x00, 0x00, 0x0F, 0x08, 0x31, 0x0A, 0x17};
  size_t length = table.size();
  // The status is deliberately not looked at; the checks go to the chip and the host. All ten
  // bytes went into the single HBD place, so only the last, 0x17, was there when the transfer
  // began.
  pch_engine.Execute(kClockGeneratorAddress, 0, kWriteBlock, false, &length, table.data());
  // The host sent the last byte written to HBD and waits for the next one.
  EXPECT_EQ(b.smbus().clock_generator().writes(), 0u);
  EXPECT_TRUE(b.smbus().busy());
  length = 1;
  uint8_t byte = 0;
  // The first engine released the semaphore on its way out, so this call gets past the in-use
  // check and is turned away by the busy bit instead.
  EXPECT_EQ(engine.Execute(kFruEepromAddress, 0, kReadByte, false, &length, &byte), Status::kTimeout);
  // Kill ends it; the clock chip never saw a stop, so it kept nothing.
  b.IoWrite(kBase + kHctl, 1, kHctlKill);
  // The kill bit has to be taken off again before the host will run another transfer; the status
  // is cleared after that.
  b.IoWrite(kBase + kHctl, 1, 0);
  b.IoWrite(kBase + kHsts, 1, 0xFF);
  EXPECT_FALSE(b.smbus().busy());
  EXPECT_EQ(b.smbus().clock_generator().registers()[1], 0x00);
  length = table.size();
  EXPECT_EQ(engine.Execute(kClockGeneratorAddress, 0, kWriteBlock, false, &length, table.data()), Status::kSuccess);
  EXPECT_EQ(b.smbus().clock_generator().registers()[1], 0x9E);
}

TEST_F(SmbusTest, ByteModeMovesBlockBytesOnePerByteDone) {
  // Without E32B software hands over and takes one byte per byte done.
  auto in = [&](uint8_t r) { return static_cast<uint8_t>(b.IoRead(kBase + r, 1)); };
  auto out = [&](uint8_t r, uint8_t v) { b.IoWrite(kBase + r, 1, v); };
  // Waits until the host wants the next byte or has finished, for at most 100 steps of 10 us. It
  // gives up silently, so callers check the status bits themselves.
  auto wait_byte_done = [&] {
    for (int i = 0; i < 100 && (in(kHsts) & (kHstsByteDone | kHstsIntr)) == 0; ++i) b.AdvanceTime(10 * kNsPerUs);
  };
  const std::vector<uint8_t> data = {7, 8, 9};
  out(kAuxc, 0);
  out(kHd0, 3);
  // The first byte must be in HBD before the start; the loop below supplies the rest, beginning
  // with index 1.
  out(kHbd, data[0]);
  out(kTsa, kClockGeneratorAddress << 1);
  out(kHcmd, 0x04);
  out(kHctl, 0x14 | kHctlStart);
  for (size_t i = 1; i < data.size(); ++i) {
    wait_byte_done();
    ASSERT_EQ(in(kHsts) & kHstsByteDone, kHstsByteDone);
    // The new byte goes in before byte done is cleared, because clearing it lets the host go on
    // and send whatever HBD holds.
    out(kHbd, data[i]);
    out(kHsts, kHstsByteDone);
  }
  wait_byte_done();
  // Finished means the interrupt bit is set and busy is clear, so the two bits are compared
  // together.
  EXPECT_EQ(in(kHsts) & (kHstsIntr | kHstsBusy), kHstsIntr);
  EXPECT_EQ(b.smbus().clock_generator().registers()[4], 7);
  EXPECT_EQ(b.smbus().clock_generator().registers()[6], 9);
  out(kHsts, 0xFF);
  // A block read the same way: the count in HD0, each byte in HBD.
  out(kTsa, (kClockGeneratorAddress << 1) | 1);
  out(kHcmd, 0x04);
  out(kHctl, 0x14 | kHctlStart);
  std::vector<uint8_t> got;
  for (;;) {
    wait_byte_done();
    // The end of the block shows as the interrupt bit. Until then each byte is taken from HBD
    // first and acknowledged second, since the acknowledgement lets the next byte replace it.
    if ((in(kHsts) & kHstsIntr) != 0) break;
    got.push_back(in(kHbd));
    out(kHsts, kHstsByteDone);
  }
  // The chip answers with everything from the given register to its end. It has 24 registers, so
  // starting at 4 yields 20 bytes.
  EXPECT_EQ(in(kHd0), ClockGenerator::kRegisters - 4);
  ASSERT_EQ(got.size(), ClockGenerator::kRegisters - 4);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 3), data);
}

TEST_F(SmbusTest, BlockReadBiggerThanTheCallersBuffer) {
  // A test device answering a 40-byte block.
  struct Forty : SmbusDevice {
    bool Write(std::span<const uint8_t>) override { return true; }
    // The first call returns 40 as the block's count; later ones return the incremented counter,
    // so the data runs 2, 3, 4 and so on.
    uint8_t Read() override { return next++ == 0 ? 40 : next; }
    uint8_t next = 0;
  } device;
  b.smbus().Attach(0x2A, &device);
  std::vector<uint8_t> buffer(32);
  size_t length = 32;
  EXPECT_EQ(engine.Execute(0x2A, 0, kReadBlock, false, &length, buffer.data()), Status::kBufferTooSmall);
  EXPECT_EQ(length, 40u);
  // The device is a local of this test while the board belongs to the fixture and outlives it, so
  // the controller must let go of the pointer here.
  b.smbus().Detach(0x2A);
}

// ---------------------------------------------------------------- errors on the bus

TEST_F(SmbusTest, AbsentAddressesAndInjectedFaults) {
  struct Case {
    const char* what;
    uint8_t address;
    SmbusFault fault;
    unsigned count;  // 0: no fault
    Status status;
    size_t transactions;
  };
  // The transaction counts show the retry rule. A device error ends after one, two failures
  // followed by a success make three, and three failures use up the attempts. A stuck bus
  // completes no transaction and runs into the polling limit.
  const Case cases[] = {
      {"nothing at 0x50", 0x50, SmbusFault::kNak, 0, Status::kDeviceError, 1},
      {"the EEPROM does not acknowledge", kFruEepromAddress, SmbusFault::kNak, 1, Status::kDeviceError, 1},
      {"failed twice, then through", kFruEepromAddress, SmbusFault::kFailed, 2, Status::kSuccess, 3},
      {"failed three times", kFruEepromAddress, SmbusFault::kFailed, 3, Status::kDeviceError, 3},
      {"stuck bus", kFruEepromAddress, SmbusFault::kStuckBus, 1, Status::kTimeout, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b.smbus().ClearTransactions();
    if (c.count != 0) b.smbus().InjectFault(c.fault, c.count);
    uint8_t byte = 0;
    size_t length = 1;
    EXPECT_EQ(engine.Execute(c.address, 0, kReadByte, false, &length, &byte), c.status);
    EXPECT_EQ(b.smbus().transactions().size(), c.transactions);
    // Drops any fault not used up, so the next row meets only its own.
    b.smbus().ClearFaults();
    b.IoWrite(kBase + kHsts, 1, 0xFF);
  }
  // After the stuck bus: a soft reset of the host and the bus works again.
  b.PciWrite(0, kDev, kFn, kHostc, 1, kHostcEnable | kHostcSoftReset);
  // The soft reset bit clears itself, leaving just the enable bit.
  EXPECT_EQ(b.PciRead(0, kDev, kFn, kHostc, 1), kHostcEnable);
  uint8_t byte = 0;
  size_t length = 1;
  EXPECT_EQ(engine.Execute(kFruEepromAddress, 3, kReadByte, false, &length, &byte), Status::kSuccess);
}

TEST_F(SmbusTest, TransactionsTakeBusTime) {
  std::vector<uint8_t> table(10, 0x5A);
  size_t length = table.size();
  const uint64_t before = b.now_ns();
  ASSERT_EQ(engine.Execute(kClockGeneratorAddress, 0, kWriteBlock, false, &length, table.data()), Status::kSuccess);
  // Address, command, count and ten bytes at nine bits each on a 100 kHz clock.
  EXPECT_GE(b.now_ns() - before, 13 * kByteNs);
  // Thirteen bytes at 90 us each are 1170 us. The extra 200 us leaves room for the engine noticing
  // the end only at its next 10 us poll.
  EXPECT_LT(b.now_ns() - before, 13 * kByteNs + 200 * kNsPerUs);
}

TEST_F(SmbusTest, HostDisabledRunsNothing) {
  b.PciWrite(0, kDev, kFn, kHostc, 1, 0);
  uint8_t byte = 0;
  size_t length = 1;
  EXPECT_EQ(engine.Execute(kFruEepromAddress, 0, kReadByte, false, &length, &byte), Status::kTimeout);
  EXPECT_TRUE(b.smbus().transactions().empty());
}

// ---------------------------------------------------------------- configuration and resets

TEST(SmbusConfig, IoBarSizingAndDecode) {
  Board b;
  EXPECT_EQ(b.PciRead(0, kDev, kFn, 0x00, 4), 0x8C228086u);
  // The dword at 0x08 has the revision in its low byte and the class code in the 24 bits above it.
  EXPECT_EQ(b.PciRead(0, kDev, kFn, 0x08, 4) >> 8, kClassCode);
  // Bit 0 of a base address register is fixed at 1 to mark I/O space, so an unset one reads as 1
  // rather than 0.
  EXPECT_EQ(b.PciRead(0, kDev, kFn, kBaseReg, 4), 1u);
  b.PciWrite(0, kDev, kFn, kBaseReg, 4, 0xFFFFFFFF);
  // Address bits that the device decodes itself stay 0 after all ones are written. Bits 4:1 do so
  // here, which makes the range 32 bytes; bit 0 is the I/O marker.
  EXPECT_EQ(b.PciRead(0, kDev, kFn, kBaseReg, 4), 0x0000FFE1u);
  b.PciWrite(0, kDev, kFn, kBaseReg, 4, kBase);
  EXPECT_EQ(b.IoRead(kBase + kHcmd, 1), 0xFFu) << "I/O space still off";
  b.PciWrite(0, kDev, kFn, 0x04, 2, 1);
  b.IoWrite(kBase + kHcmd, 1, 0x42);
  EXPECT_EQ(b.IoRead(kBase + kHcmd, 1), 0x42u);
  b.Reset(ResetKind::kCold);
  EXPECT_EQ(b.smbus().io_base(), 0u);
  EXPECT_EQ(b.IoRead(kBase + kHcmd, 1), 0xFFu);
}

TEST_F(SmbusTest, DevicesAcrossResetsAndTheEepromsWriteCycle) {
  uint8_t value = 0xA5;
  size_t length = 1;
  ASSERT_EQ(engine.Execute(kFruEepromAddress, 0xF0, kWriteByte, false, &length, &value), Status::kSuccess);
  // Busy for its write cycle: not acknowledged.
  uint8_t byte = 0;
  EXPECT_EQ(engine.Execute(kFruEepromAddress, 0xF0, kReadByte, false, &length, &byte), Status::kDeviceError);
  b.AdvanceTime(FruEeprom::kWriteNs);
  EXPECT_EQ(engine.Execute(kFruEepromAddress, 0xF0, kReadByte, false, &length, &byte), Status::kSuccess);
  EXPECT_EQ(byte, 0xA5);
  // A write past a page end wraps within the page.
  std::vector<uint8_t> three = {1, 2, 3};
  length = 3;
  b.smbus().ClearTransactions();
  // Pages are 8 bytes, so the address runs 0xFE, 0xFF and then back to 0xF8 and 0xF9 instead of
  // going on past the page.
  ASSERT_EQ(engine.Execute(kFruEepromAddress, 0xFE, kWriteBlock, false, &length, three.data()), Status::kSuccess);
  // (a block write carries its count as the first data byte: 3, 1, 2, 3 from 0xFE)
  EXPECT_EQ(b.smbus().fru().contents()[0xFE], 3);
  EXPECT_EQ(b.smbus().fru().contents()[0xFF], 1);
  EXPECT_EQ(b.smbus().fru().contents()[0xF8], 2);
  ClockGenerator& clock = b.smbus().clock_generator();
  std::vector<uint8_t> regs = {0x11, 0x22};
  length = 2;
  b.AdvanceTime(FruEeprom::kWriteNs);
  ASSERT_EQ(engine.Execute(kClockGeneratorAddress, 0, kWriteBlock, false, &length, regs.data()), Status::kSuccess);
  // This also clears the host's base address, so from here on the devices' contents are read
  // directly and not through the engine.
  b.Reset(ResetKind::kCold);
  EXPECT_EQ(clock.registers()[1], 0x22) << "the clock chip keeps its settings over a host reset";
  EXPECT_EQ(b.smbus().fru().contents()[0xF0], 0xA5);
  b.Reset(ResetKind::kPowerOff);
  EXPECT_EQ(clock.registers()[1], 0x00) << "and loses them without power";
  EXPECT_EQ(b.smbus().fru().contents()[0xF0], 0xA5) << "the EEPROM keeps everything";
}

// ---------------------------------------------------------------- the FRU image

// A reader written from the IPMI platform-management FRU storage format:
// common header (8 bytes, zero checksum), the board area (version, length
// in 8-byte units, language, manufacturing time, type/length fields ending
// with 0xC1, zero checksum over the area).
struct FruBoardArea {
  std::string error;  // empty when the image reads well
  uint8_t language = 0;
  uint32_t minutes = 0;
  std::vector<std::string> fields;
};
// Builds a fresh result, so a caller that sees an error never gets fields that were parsed before
// it.
FruBoardArea Error(const char* what) {
  FruBoardArea area;
  area.error = what;
  return area;
}

// Checks the image from the outside in, so that a length or offset is compared with the image size
// before anything is read through it. It returns at the first problem, with error naming the
// place, or with the fields in their stored order.
FruBoardArea ReadFru(const std::vector<uint8_t>& image) {
  FruBoardArea out;
  // Adds n bytes modulo 256. Header and area each contain a byte chosen to make their sum 0. The
  // range is not checked here, so callers do that first.
  auto sum = [&](size_t at, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + image[at + i]);
    return s;
  };
  if (image.size() < 8 || (image[0] & 0x0F) != 0x01) return Error("common header: format version not 1");
  if (sum(0, 8) != 0) return Error("common header: checksum");
  // Offsets are stored in units of 8 bytes, so 1 means byte 8; 0 means the image has no such area.
  const size_t area = static_cast<size_t>(image[3]) * 8;
  if (area == 0 || area + 8 > image.size()) return Error("no board area");
  if ((image[area] & 0x0F) != 0x01) return Error("board area: format version not 1");
  const size_t length = static_cast<size_t>(image[area + 1]) * 8;
  if (length < 8 || area + length > image.size()) return Error("board area: length");
  if (sum(area, length) != 0) return Error("board area: checksum");
  out.language = image[area + 2];
  out.minutes = image[area + 3] | (image[area + 4] << 8) | (image[area + 5] << 16);
  // The last byte of the area is the checksum, so the walk stops one short of it.
  for (size_t at = area + 6; at < area + length - 1;) {
    const uint8_t tl = image[at];
    // This must be tested before the byte is decoded: 0xC1 would otherwise pass as a one-character
    // ASCII field.
    if (tl == 0xC1) return out;
    // The low 6 bits are the length and the top 2 the encoding. A 10-character ASCII field starts
    // with 0xCA, which is type 3 and length 10.
    const size_t n = tl & 0x3F;
    if ((tl >> 6) != 3) return Error("a field not in 8-bit ASCII");
    if (at + 1 + n > area + length - 1) return Error("a field runs past the area");
    out.fields.emplace_back(reinterpret_cast<const char*>(&image[at + 1]), n);
    at += 1 + n;
  }
  return Error("board area: no end marker");
}

class FruImage : public ::testing::TestWithParam<int> {};

TEST_P(FruImage, DefaultImageReadsAsTheVariantsBoard) {
  Board b(BoardConfig{.variant = GetParam()});
  const std::vector<uint8_t> image(b.smbus().fru().contents().begin(), b.smbus().fru().contents().end());
  const FruBoardArea area = ReadFru(image);
  ASSERT_EQ(area.error, "");
  const FruBoardInfo info = DefaultFruBoardInfo(GetParam());
  EXPECT_EQ(area.fields, (std::vector<std::string>{info.manufacturer, info.product, info.serial, info.part_number,
                                                    info.file_id}));
  EXPECT_EQ(area.language, 0);
  EXPECT_EQ(area.minutes, info.manufactured_minutes);
  // The board identity's path: area offset from header byte 3, the
  // manufacturer's type/length at area + 6, each field after the last.
  size_t at = image[3] * 8 + 6;
  // Steps over manufacturer, product and serial to the part number. This walk takes only 5 bits of
  // the length, so it works for fields of up to 31 characters; a 32-character one would read as
  // length 0.
  for (int skip = 0; skip < 3; ++skip) at += 1 + (image[at] & 0x1F);
  const size_t n = image[at] & 0x1F;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[at + 1]), n), info.part_number);
  EXPECT_LE(n, 31u);
}

INSTANTIATE_TEST_SUITE_P(Variants, FruImage, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "Variant" + std::to_string(info.param); });

TEST(FruImageBuild, TestsReplaceTheImageAndTheReaderCatchesDamage) {
  FruBoardInfo info = DefaultFruBoardInfo(1);
  info.part_number = "G12345-678";
  std::vector<uint8_t> image = BuildFruImage(info);
  EXPECT_EQ(ReadFru(image).fields[3], "G12345-678");
  Board b;
  b.smbus().fru().SetContents(image);
  EXPECT_EQ(std::vector<uint8_t>(b.smbus().fru().contents().begin(), b.smbus().fru().contents().end()), image);
  struct Case {
    const char* what;
    size_t at;
    std::string error;
  };
  // Byte 2 of the header is neither the version nor the board offset, and byte 20 lies among the
  // fields of the area at byte 8. One flipped bit in either place is therefore caught by the
  // checksum and not by an earlier check.
  const Case cases[] = {{"header byte", 2, "common header: checksum"},
                        {"board area byte", 20, "board area: checksum"}};
  for (const Case& c : cases) {
    std::vector<uint8_t> damaged = image;
    damaged[c.at] ^= 0x01;
    EXPECT_EQ(ReadFru(damaged).error, c.error) << c.what;
  }
  // One character over the 31 that the 5-bit walk can handle, so building the image must be
  // refused.
  info.part_number = std::string(32, 'X');
  EXPECT_THROW(BuildFruImage(info), std::invalid_argument);
}

}  // namespace
}  // namespace board
