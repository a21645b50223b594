// CMOS access: values, the NMI-disable bit kept, interrupts off around each
// access, indices that would touch the NMI bit refused.
#include <gtest/gtest.h>

#include <Library/CmosAccessLib.h>

#include "FakeHardware.h"

namespace {

using fakehw::Access;

class CmosAccessLibTest : public ::testing::Test {
protected:
  void SetUp () override { fakehw::Reset (); }
  fakehw::Machine &M () { return fakehw::Get (); }

  // Every port access of the log ran with interrupts off.
  void ExpectPortAccessesWithInterruptsOff ()
  {
    for (const auto &Item : M ().Log) {
      if (Item.What == Access::IoRead || Item.What == Access::IoWrite) {
        EXPECT_FALSE (Item.InterruptsEnabled) << fakehw::Describe (Item);
      }
    }
  }
};

TEST_F (CmosAccessLibTest, StandardBankValuesAndNmiBit)
{
  struct { UINT8 Index; bool NmiDisabled; bool Interrupts; } kCases[] = {
    { CMOS_BOOT_MARKER, false, true },
    { CMOS_BOOT_MARKER, true,  true },    // NMI-disable bit set stays set
    { CMOS_RTC_BAD_POWER, true, false },  // interrupts stay off when they were off
    { 0x00, false, false },
    { 0x7F, true,  true },
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE (Case.Index);
    fakehw::Reset ();
    M ().CmosIndexLatch = Case.NmiDisabled ? 0x80 : 0x00;
    M ().Interrupts     = Case.Interrupts;

    CmosWrite8 (Case.Index, 0xA5);
    EXPECT_EQ (M ().Cmos[Case.Index], 0xA5);
    EXPECT_EQ (M ().CmosIndexLatch, (Case.NmiDisabled ? 0x80 : 0x00) | Case.Index);
    EXPECT_EQ (CmosRead8 (Case.Index), 0xA5);
    EXPECT_EQ (M ().CmosIndexLatch & 0x80, Case.NmiDisabled ? 0x80 : 0x00);
    EXPECT_EQ (M ().Interrupts, Case.Interrupts);
    ExpectPortAccessesWithInterruptsOff ();

    // The 0x70 write carries the index with the NMI bit read back just before.
    bool SawIndexWrite = false;
    for (const auto &Item : M ().Log) {
      if (Item.What == Access::IoWrite && Item.Address == 0x70) {
        EXPECT_EQ (Item.Value, (uint64_t)((Case.NmiDisabled ? 0x80 : 0) | Case.Index));
        SawIndexWrite = true;
      }
    }
    EXPECT_TRUE (SawIndexWrite);
  }
}

TEST_F (CmosAccessLibTest, AliasesReachTheSameBytes)
{
  CmosWriteByte (CMOS_PLATFORM_SCRATCH, 0x3C);
  EXPECT_EQ (CmosRead8 (CMOS_PLATFORM_SCRATCH), 0x3C);
  CmosWrite8 (CMOS_READY_TO_BOOT_STATE, CMOS_READY_TO_BOOT_STATE_SET);
  EXPECT_EQ (CmosReadByte (CMOS_READY_TO_BOOT_STATE), 0x88);
}

// An index with bit 7 set would overwrite the NMI-disable bit: refused, and
// no port is touched.
TEST_F (CmosAccessLibTest, IndicesThatCollideWithTheNmiBitAreRefused)
{
  M ().CmosIndexLatch = 0x00;
  for (int Index : { 0x80, 0x81, 0xF8, 0xFF }) {
    SCOPED_TRACE (Index);
    M ().ClearLog ();
    EXPECT_EQ (CmosRead8 ((UINT8)Index), CMOS_REFUSED_READ_VALUE);
    CmosWrite8 ((UINT8)Index, 0x12);
    UINT8 Value = 0;
    EXPECT_EQ (CmosRead8Ex ((UINT8)Index, &Value), EFI_INVALID_PARAMETER);
    EXPECT_EQ (CmosWrite8Ex ((UINT8)Index, 0x12), EFI_INVALID_PARAMETER);
    EXPECT_TRUE (M ().Log.empty ());
    EXPECT_EQ (M ().CmosIndexLatch, 0x00);
  }
  EXPECT_EQ (CmosRead8Ex (0x10, nullptr), EFI_INVALID_PARAMETER);
  UINT8 Value = 0;
  M ().Cmos[0x10] = 0x77;
  EXPECT_EQ (CmosRead8Ex (0x10, &Value), EFI_SUCCESS);
  EXPECT_EQ (Value, 0x77);
}

TEST_F (CmosAccessLibTest, UpperBankUsesAllEightIndexBits)
{
  for (int Index : { 0x00, 0x2D, 0x3C, 0x80, 0xF1, 0xFF }) {
    SCOPED_TRACE (Index);
    M ().ClearLog ();
    CmosWriteUpperByte ((UINT8)Index, (UINT8)(Index ^ 0x5A));
    EXPECT_EQ (M ().UpperCmos[Index], (uint8_t)(Index ^ 0x5A));
    EXPECT_EQ (CmosReadUpperByte ((UINT8)Index), (uint8_t)(Index ^ 0x5A));
    ExpectPortAccessesWithInterruptsOff ();
    EXPECT_TRUE (M ().Interrupts);
  }
  // The standard bank is untouched by upper-bank traffic.
  for (uint8_t Byte : M ().Cmos) {
    EXPECT_EQ (Byte, 0);
  }
}

} // namespace
