// TCO watchdog helpers: register effects and the seconds-to-ticks rule.
#include <gtest/gtest.h>

#include <Library/PciLib.h>
#include <Library/TcoWatchdogLib.h>

#include "FakeHardware.h"

namespace {

using fakehw::Access;

constexpr uint32_t kAcpiBaseRaw = 0x0401;   // I/O space indicator in bit 0
constexpr uint16_t kTcoBase     = 0x0460;

// Gives each test a fresh machine whose ACPI base register is set, because the helpers find the
// TCO ports through it.
class TcoWatchdogLibTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    fakehw::Reset ();
    M ().Pci[PCI_LIB_ADDRESS (0, 31, 0, 0x40)] = kAcpiBaseRaw;
  }
  fakehw::Machine &M () { return fakehw::Get (); }
};

TEST_F (TcoWatchdogLibTest, BaseComesFromTheAcpiBaseRegister)
{
  EXPECT_EQ (TcoGetBase (), kTcoBase);
  // Both low bits are set here and must be dropped: 0x1803 becomes 0x1800, plus 0x60 gives 0x1860.
  M ().Pci[PCI_LIB_ADDRESS (0, 31, 0, 0x40)] = 0x1803;
  EXPECT_EQ (TcoGetBase (), 0x1860);
}

TEST_F (TcoWatchdogLibTest, HaltResumeReloadAndStop)
{
  // Bits other than the halt bit, 0x0800, are preset to show they survive: 0x0204 becomes 0x0A04
  // when halted and 0x0204 again on resume.
  M ().Ports[kTcoBase + 0x08] = 0x0204;
  TcoWatchdogHalt ();
  EXPECT_EQ (M ().Ports[kTcoBase + 0x08], 0x0A04);
  TcoWatchdogResume ();
  EXPECT_EQ (M ().Ports[kTcoBase + 0x08], 0x0204);

  M ().ClearLog ();
  TcoWatchdogReload ();
  auto Writes = M ().Writes ();
  ASSERT_EQ (Writes.size (), 1u);
  EXPECT_EQ (Writes[0], (Access{ Access::IoWrite, kTcoBase, 2, 0, true }));

  M ().ClearLog ();
  EXPECT_EQ (TcoWatchdogStop (), EFI_SUCCESS);
  Writes = M ().Writes ();
  ASSERT_EQ (Writes.size (), 1u);
  // Stopping starts from the 0x0204 that the resume left, so its single write equals that of a
  // halt.
  EXPECT_EQ (Writes[0], (Access{ Access::IoWrite, kTcoBase + 0x08u, 2, 0x0A04, true }));
}

TEST_F (TcoWatchdogLibTest, SetTimeoutTicks)
{
  // One tick is 0.6 s, so 300 s gives 500. From 612 s on the result stays at 1023, the largest
  // 10-bit value, and the 0xFFFFFFFF case shows that the conversion does not wrap.
  struct { UINTN Seconds; UINT16 Ticks; } kCases[] = {
    { 0, 0 }, { 1, 6 }, { 2, 8 }, { 3, 5 }, { 4, 11 }, { 300, 500 },
    { 600, 1000 }, { 610, 1021 }, { 611, 1023 }, { 612, 1023 }, { 1000, 1023 },
    { 0xFFFFFFFFu, 1023 },
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE (Case.Seconds);
    EXPECT_EQ (TcoWatchdogSecondsToTicks (Case.Seconds), Case.Ticks);
    M ().ClearLog ();
    TcoWatchdogSetTimeout (Case.Seconds);
    auto Writes = M ().Writes ();
    ASSERT_EQ (Writes.size (), 1u);
    EXPECT_EQ (Writes[0], (Access{ Access::IoWrite, kTcoBase + 0x12u, 2, Case.Ticks, true }));
  }
}

} // namespace
