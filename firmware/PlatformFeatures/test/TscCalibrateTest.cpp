// TSC calibration against the 8254: the port sequence, restoring counter 2,
// interrupts, and the bounded wait.
#include <gtest/gtest.h>

#include <Library/TscFrequencyLib.h>

#include "FakeHardware.h"

namespace {

using fakehw::Access;

class TscCalibrateTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    fakehw::Reset ();
    M ().Ports[0x61] = 0x12;     // speaker bit 1 set, gate clear
    M ().Ports[0x42] = 0x36;     // read-back status: mode 3, low/high, binary
    M ().Bridge->TscPerNs = 2;       // 2 GHz TSC
    M ().Port61ReadNs     = 500000;  // each poll of the counter output: 0.5 ms
  }
  fakehw::Machine &M () { return fakehw::Get (); }

  std::vector<Access> WritesTo (uint64_t Port)
  {
    std::vector<Access> Out;
    for (const auto &Item : M ().Writes ()) {
      if (Item.Address == Port) {
        Out.push_back (Item);
      }
    }
    return Out;
  }
};

TEST_F (TscCalibrateTest, MeasuresOneMillisecondAndRestoresTheCounter)
{
  // The output rises on the third read after loading: the two reads after
  // the first TSC sample span 1 ms.
  M ().Counter2FiresOnRead = 3;
  EXPECT_EQ (CalculateTscFrequency (), 2000000000ull);

  auto Control = WritesTo (0x43);
  ASSERT_EQ (Control.size (), 3u);
  EXPECT_EQ (Control[0].Value, 0xE8u);   // read-back of counter 2
  EXPECT_EQ (Control[1].Value, 0xB0u);   // counter 2, lo/hi, mode 0
  EXPECT_EQ (Control[2].Value, 0xB6u);   // restored mode (status 0x36 | 0x80)
  auto Count = WritesTo (0x42);
  ASSERT_EQ (Count.size (), 4u);
  EXPECT_EQ (Count[0].Value, 0xA9u);
  EXPECT_EQ (Count[1].Value, 0x04u);
  EXPECT_EQ (Count[2].Value, 0x00u);     // mode 3 count 0x0500 put back
  EXPECT_EQ (Count[3].Value, 0x05u);
  auto Gate = WritesTo (0x61);
  ASSERT_EQ (Gate.size (), 2u);
  EXPECT_EQ (Gate[0].Value, 0x11u);      // speaker off, gate on
  EXPECT_EQ (Gate[1].Value, 0x12u);      // restored
  for (const auto &Item : M ().Log) {
    if (Item.What == Access::IoRead || Item.What == Access::IoWrite) {
      EXPECT_FALSE (Item.InterruptsEnabled) << fakehw::Describe (Item);
    }
  }
  EXPECT_TRUE (M ().Interrupts);
}

TEST_F (TscCalibrateTest, OtherCounterModesAreRestoredWithoutACount)
{
  M ().Ports[0x42]         = 0x14;       // mode 2, low byte only
  M ().Counter2FiresOnRead = 1;
  M ().Interrupts          = false;
  EXPECT_NE (CalculateTscFrequency (), 0u);
  auto Control = WritesTo (0x43);
  ASSERT_EQ (Control.size (), 3u);
  EXPECT_EQ (Control[2].Value, 0x94u);
  EXPECT_EQ (WritesTo (0x42).size (), 2u);
  EXPECT_FALSE (M ().Interrupts);        // left off when they were off
}

// A counter that never fires ends the wait after the poll limit with 0, and
// the hardware is still put back.
TEST_F (TscCalibrateTest, DeadCounterEndsTheWait)
{
  M ().Counter2FiresOnRead = 0;
  EXPECT_EQ (CalculateTscFrequency (), 0u);
  size_t Reads61 = 0;
  for (const auto &Item : M ().Log) {
    Reads61 += (Item.What == Access::IoRead && Item.Address == 0x61) ? 1 : 0;
  }
  EXPECT_EQ (Reads61, TSC_CALIBRATION_POLL_LIMIT + 2u);   // saved value, pre-read, the polls
  auto Gate = WritesTo (0x61);
  ASSERT_EQ (Gate.size (), 2u);
  EXPECT_EQ (Gate[1].Value, 0x12u);
  EXPECT_TRUE (M ().Interrupts);
}

} // namespace
