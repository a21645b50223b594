/*
 * Checks the board's CMOS and clock model by going through its index and data ports and comparing
 * the result with the model's own accessors. Most tests use the fixture's byte helpers, which go
 * through the host bridge table; raw port writes appear where the index register or the upper bank
 * is itself under test. Time is simulated, so a test sets the clock, advances it by hand and then
 * reads the registers. The calendar test at the end needs no board.
 */
#include "board/devices/cmos.h"

#include <gtest/gtest.h>

#include "board/board.h"

namespace board {
namespace {

// Byte access the way the platform's CMOS library does it: interrupts off,
// the NMI-disable bit read back from port 0x70 and kept.
uint8_t CmosRead8(const HOST_BRIDGE* bridge, uint8_t index) {
  // The old interrupt state is saved and put back, so a caller that already had interrupts off
  // keeps them off. Index and data are two accesses: a handler that changed the index in between
  // would redirect the second one.
  const BOOLEAN interrupts = bridge->GetInterruptState();
  bridge->SetInterruptState(FALSE);
  bridge->IoWrite(0x70, 1, (index & 0x7F) | (bridge->IoRead(0x70, 1) & 0x80));
  const uint8_t value = static_cast<uint8_t>(bridge->IoRead(0x71, 1));
  bridge->SetInterruptState(interrupts);
  return value;
}

void CmosWrite8(const HOST_BRIDGE* bridge, uint8_t index, uint8_t value) {
  const BOOLEAN interrupts = bridge->GetInterruptState();
  bridge->SetInterruptState(FALSE);
  bridge->IoWrite(0x70, 1, (index & 0x7F) | (bridge->IoRead(0x70, 1) & 0x80));
  bridge->IoWrite(0x71, 1, value);
  bridge->SetInterruptState(interrupts);
}

class CmosTest : public ::testing::Test {
 protected:
  uint8_t Reg(uint8_t index) { return CmosRead8(bridge_, index); }
  void SetReg(uint8_t index, uint8_t value) { CmosWrite8(bridge_, index, value); }
  Board b_;
  // Taken from b_, so b_ must stay declared above it; members are initialised in declaration
  // order.
  const HOST_BRIDGE* bridge_ = b_.host_bridge();
};

TEST_F(CmosTest, NmiBitReadsBackAndSurvivesByteAccess) {
  b_.IoWrite(0x70, 1, 0x80);  // NMI disabled
  EXPECT_TRUE(b_.cmos().nmi_disabled());
  SetReg(0x78, 0xA5);
  EXPECT_EQ(b_.IoRead(0x70, 1), 0x80u | 0x78u);
  EXPECT_TRUE(b_.cmos().nmi_disabled());
  EXPECT_EQ(Reg(0x78), 0xA5);
  EXPECT_EQ(b_.cmos().standard(0x78), 0xA5);
  b_.IoWrite(0x70, 1, 0x00);
  SetReg(0x6E, 0);
  EXPECT_FALSE(b_.cmos().nmi_disabled());
  // The entry carries the CMOS index 0x6E, not port 0x71, and its stamp must equal the present
  // time, so nothing that moves the clock may come before this check.
  EXPECT_EQ(b_.cmos().log().entries().back(), (LogEntry{b_.now_ns(), Space::kCmos, 0x6E, 1, 0, false}));
}

TEST_F(CmosTest, UpperBankIsSeparate) {
  SetReg(0x2D, 0x11);
  b_.IoWrite(0x72, 1, 0x2D);
  b_.IoWrite(0x73, 1, 0x22);
  EXPECT_EQ(Reg(0x2D), 0x11);
  b_.IoWrite(0x72, 1, 0x2D);
  EXPECT_EQ(b_.IoRead(0x73, 1), 0x22u);
  EXPECT_EQ(b_.IoRead(0x72, 1), 0x2Du);
  EXPECT_EQ(b_.cmos().upper(0x2D), 0x22);
  for (uint8_t index = 0x10; index <= 0x17; ++index) {
    b_.IoWrite(0x72, 1, index);
    b_.IoWrite(0x73, 1, index ^ 0xFF);
  }
  for (uint8_t index = 0x10; index <= 0x17; ++index) EXPECT_EQ(b_.cmos().upper(index), index ^ 0xFF);
  EXPECT_EQ(b_.cmos().standard(0x10), 0);
}

// The fields from hour on are raw register bytes in the encoding reg_b selects: 0x04 means binary,
// 0x02 means 24-hour. In BCD 12-hour mode 18:05 is 6 pm, so the hour is 0x06 | 0x80 = 0x86, while
// midnight reads 0x12 without the pm bit.
struct ModeCase {
  const char* name;
  uint8_t reg_b;
  RtcTime time;
  uint8_t hour, minute, second, day, month, year, century;
};

TEST_F(CmosTest, TimeInEveryMode) {
  const ModeCase cases[] = {
      {"BCD 24h", 0x02, {2026, 12, 17, 18, 5, 9}, 0x18, 0x05, 0x09, 0x17, 0x12, 0x26, 0x20},
      {"binary 24h", 0x06, {2026, 12, 17, 18, 5, 9}, 18, 5, 9, 17, 12, 26, 20},
      {"BCD 12h pm", 0x00, {2026, 12, 17, 18, 5, 9}, 0x86, 0x05, 0x09, 0x17, 0x12, 0x26, 0x20},
      {"BCD 12h midnight", 0x00, {1999, 1, 2, 0, 30, 0}, 0x12, 0x30, 0x00, 0x02, 0x01, 0x99, 0x19},
      {"binary 12h noon", 0x04, {2000, 2, 29, 12, 0, 59}, 0x80 | 12, 0, 59, 29, 2, 0, 20},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetReg(CmosRtc::kRegB, c.reg_b);
    b_.cmos().SetTime(RtcToEpoch(c.time));
    EXPECT_EQ(Reg(0x04), c.hour);
    EXPECT_EQ(Reg(0x02), c.minute);
    EXPECT_EQ(Reg(0x00), c.second);
    EXPECT_EQ(Reg(0x07), c.day);
    EXPECT_EQ(Reg(0x08), c.month);
    EXPECT_EQ(Reg(0x09), c.year);
    EXPECT_EQ(Reg(CmosRtc::kRegCentury), c.century);
  }
}

TEST_F(CmosTest, WritingFieldsSetsTheClockWhichThenRuns) {
  SetReg(CmosRtc::kRegB, 0x82);  // SET: updates stop
  SetReg(0x09, 0x30);
  SetReg(0x08, 0x06);
  SetReg(0x07, 0x15);
  SetReg(0x04, 0x23);
  SetReg(0x02, 0x59);
  SetReg(0x00, 0x58);
  b_.AdvanceTime(5 * kNsPerSecond);
  EXPECT_EQ(Reg(0x00), 0x58);  // frozen while SET
  // Clearing SET resumes from 23:59:58 and the five frozen seconds are not made up, so three more
  // seconds give 00:00:01 on the 16th.
  SetReg(CmosRtc::kRegB, 0x02);
  b_.AdvanceTime(3 * kNsPerSecond);
  EXPECT_EQ(b_.cmos().Now(), (RtcTime{2030, 6, 16, 0, 0, 1}));
  EXPECT_EQ(Reg(0x06), 1);  // 2030-06-16 is a Sunday
  // The date survives a reset and keeps running from where it was.
  b_.Reset(ResetKind::kCold);
  b_.AdvanceTime(kNsPerSecond);
  EXPECT_EQ(b_.cmos().Now(), (RtcTime{2030, 6, 16, 0, 0, 2}));
}

TEST_F(CmosTest, UpdateInProgressJustBeforeEachSecond) {
  b_.cmos().SetTime(0);  // starts a second now
  const uint64_t quantum = b_.config().read_quantum_ns;
  // Stops ten quanta before the update window; the next step of twenty lands inside it, clear of
  // the exact edge.
  b_.AdvanceTime(kNsPerSecond - CmosRtc::kUpdateWindowNs - 10 * quantum);
  EXPECT_EQ(Reg(CmosRtc::kRegA) & 0x80, 0);
  b_.AdvanceTime(20 * quantum);
  EXPECT_EQ(Reg(CmosRtc::kRegA) & 0x80, 0x80);
  EXPECT_EQ(Reg(CmosRtc::kRegA) & 0x7F, 0x26);
  b_.AdvanceTime(CmosRtc::kUpdateWindowNs);
  EXPECT_EQ(Reg(CmosRtc::kRegA) & 0x80, 0);
}

TEST_F(CmosTest, AlarmFlagInRegisterC) {
  b_.cmos().SetTime(RtcToEpoch(RtcTime{2026, 1, 1, 10, 0, 0}));
  SetReg(CmosRtc::kRegB, 0x22);  // alarm interrupt enabled, 24h BCD
  SetReg(0x05, 0x10);            // 10:00:30
  SetReg(0x03, 0x00);
  SetReg(0x01, 0x30);
  EXPECT_EQ(Reg(CmosRtc::kRegC) & 0x20, 0);
  b_.AdvanceTime(29 * kNsPerSecond);
  EXPECT_EQ(Reg(CmosRtc::kRegC) & 0x20, 0);
  b_.AdvanceTime(2 * kNsPerSecond);
  // Kept in a variable because the read clears the register; testing AF and IRQF with two reads
  // would lose the second.
  const uint8_t c = Reg(CmosRtc::kRegC);
  EXPECT_EQ(c & 0xA0, 0xA0);          // AF and IRQF
  EXPECT_EQ(Reg(CmosRtc::kRegC), 0);  // read clears
  // Don't-care hours and minutes: every minute at :15.
  SetReg(0x05, 0xC0);
  SetReg(0x03, 0xFF);
  SetReg(0x01, 0x15);
  // From 10:00:31 this reaches 10:01:21, passing :15 once.
  b_.AdvanceTime(50 * kNsPerSecond);
  EXPECT_EQ(Reg(CmosRtc::kRegC) & 0x20, 0x20);
  EXPECT_EQ(Reg(CmosRtc::kRegD), 0x80);
}

TEST(RtcCalendar, EpochConversionsRoundTrip) {
  const RtcTime times[] = {{1970, 1, 1, 0, 0, 0}, {2000, 2, 29, 23, 59, 59}, {2026, 12, 17, 18, 55, 0},
                           {2100, 3, 1, 0, 0, 0}, {1999, 12, 31, 12, 0, 0}};
  for (const RtcTime& t : times) EXPECT_EQ(EpochToRtc(RtcToEpoch(t)), t);
  // Pins one absolute value: 20454 days * 86400. The round trips alone would pass if both
  // conversions shared the same offset.
  EXPECT_EQ(RtcToEpoch(RtcTime{2026, 1, 1, 0, 0, 0}), 1767225600);
}

}  // namespace
}  // namespace board
