// DXE parts of the watchdog and TSC helpers: the Setup-controlled watchdog
// start and the TSC frequency table, on the fake bridge and fake tables.
#include <gtest/gtest.h>

#include <Guid/DebugMask.h>
#include <Guid/HobList.h>
#include <Library/PciLib.h>
#include <Library/TcoWatchdogLib.h>
#include <Library/TscFrequencyLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "FakeFirmwareServices.h"
#include "FakeHardware.h"

#include <cstring>

// Declared here so that tests can call the constructor directly; each call plays the part of one
// module being loaded.
EFI_STATUS EFIAPI TscFrequencyLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

namespace {

using fakehw::Access;

// The ACPI base register holds 0x0401 in these tests; without the indicator in bit 0 that is
// 0x0400, and the TCO block lies 0x60 above it.
constexpr uint16_t kTcoBase = 0x0460;

// Connects the library's global table pointers to fake DXE services and gives the fake chipset an
// ACPI base and a halted timer. Setup is absent until a test calls SetSetup.
class TcoTscDxeTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    fakehw::Reset ();
    fakefw::ResetDxe ();
    // The pointers are taken after ResetDxe, since they must refer to the new object. TearDown
    // clears them before its own reset for the same reason.
    gBS = &D ().BootServices;
    gRT = &D ().RuntimeServices;
    gST = &D ().SystemTable;
    M ().Pci[PCI_LIB_ADDRESS (0, 31, 0, 0x40)] = 0x0401;
    M ().Ports[kTcoBase + 0x08] = 0x0800;   // timer halted
  }
  void TearDown () override
  {
    gBS = nullptr;
    gRT = nullptr;
    gST = nullptr;
    fakefw::ResetDxe ();
  }
  fakehw::Machine &M () { return fakehw::Get (); }
  fakefw::Dxe &D () { return fakefw::GetDxe (); }

  // "Setup" of this variant with the watchdog enable byte and timeout.
  void SetSetup (uint8_t Enable, uint16_t Timeout)
  {
    // Size and offset go together per variant. The timeout follows the enable byte, low byte
    // first: 300 is 0x012C, stored as 0x2C, 0x01.
    const size_t Size   = BOARD_VARIANT == 1 ? 4248 : 4176;
    const size_t Offset = BOARD_VARIANT == 1 ? 0xFBF : 0xF7E;
    std::vector<uint8_t> Setup (Size, 0);
    Setup[Offset]     = Enable;
    Setup[Offset + 1] = (uint8_t)Timeout;
    Setup[Offset + 2] = (uint8_t)(Timeout >> 8);
    D ().Variables.Set (u"Setup", gSystemConfigurationGuid, Setup);
  }
};

TEST_F (TcoTscDxeTest, WatchdogStartsOnlyWhenSetupEnablesIt)
{
  SetSetup (1, 300);
  EXPECT_TRUE (IsSetupWatchdogEnabled ());
  EXPECT_EQ (GetSetupWatchdogTimeout (), 300);
  M ().ClearLog ();
  EXPECT_EQ (TcoWatchdogStartIfEnabled (), EFI_SUCCESS);
  auto Writes = M ().Writes ();
  // Three writes also means that starting leaves the timeout register at offset 0x12 alone.
  ASSERT_EQ (Writes.size (), 3u);   // halt, reload, resume, in this order
  EXPECT_EQ (Writes[0], (Access{ Access::IoWrite, kTcoBase + 0x08u, 2, 0x0800, true }));
  EXPECT_EQ (Writes[1], (Access{ Access::IoWrite, kTcoBase + 0x00u, 2, 0, true }));
  EXPECT_EQ (Writes[2], (Access{ Access::IoWrite, kTcoBase + 0x08u, 2, 0, true }));

  SetSetup (0, 300);
  M ().ClearLog ();
  EXPECT_FALSE (IsSetupWatchdogEnabled ());
  // A disabled watchdog counts as success, and the timer registers are not written.
  EXPECT_EQ (TcoWatchdogStartIfEnabled (), EFI_SUCCESS);
  EXPECT_TRUE (M ().Writes ().empty ());
  EXPECT_EQ (D ().Allocations, D ().Frees);   // every buffer read is freed
}

TEST_F (TcoTscDxeTest, UnreadableSetupMeansDisabled)
{
  // No Setup variable exists yet, so the reads fail and the helpers fall back to disabled and a
  // zero timeout.
  EXPECT_FALSE (IsSetupWatchdogEnabled ());
  EXPECT_EQ (GetSetupWatchdogTimeout (), 0);
  EXPECT_EQ (TcoWatchdogStartIfEnabled (), EFI_SUCCESS);
  EXPECT_TRUE (M ().Writes ().empty ());
  D ().AllocateFails = true;
  // Setup now exists and enables the watchdog, so only the failing allocation can make the answer
  // false.
  SetSetup (1, 10);
  EXPECT_FALSE (IsSetupWatchdogEnabled ());
  EXPECT_EQ (D ().Allocations, D ().Frees);
}

// Finds the frequency entry by GUID among the installed configuration tables. Returns a pointer to
// the published value itself, or null when nothing was published.
UINT64 *PublishedFrequency ()
{
  auto &Tables = fakefw::GetDxe ().Tables;
  for (const auto &Table : Tables) {
    if (std::memcmp (&Table.VendorGuid, &gEfiTscFrequencyGuid, 16) == 0) {
      return static_cast<UINT64 *> (Table.VendorTable);
    }
  }
  return nullptr;
}

TEST_F (TcoTscDxeTest, FirstModuleMeasuresAndPublishes)
{
  // The third read after loading fires, two polls of 0.5 ms after the first TSC sample. That 1 ms
  // holds 3,000,000 ticks at 3 per ns, which scales to 3 GHz.
  M ().Bridge->TscPerNs       = 3;
  M ().Port61ReadNs           = 500000;
  M ().Counter2FiresOnRead    = 3;
  ASSERT_EQ (TscFrequencyLibConstructor (nullptr, &D ().SystemTable), EFI_SUCCESS);
  ASSERT_NE (PublishedFrequency (), nullptr);
  EXPECT_EQ (*PublishedFrequency (), 3000000000ull);
  EXPECT_EQ (GetTscFrequency (), 3000000000ull);

  // A second module reads the table and does not measure again.
  M ().ClearLog ();
  // A new measurement would now give another result, so the unchanged 3 GHz must come from the
  // table.
  M ().Bridge->TscPerNs = 7;
  ASSERT_EQ (TscFrequencyLibConstructor (nullptr, &D ().SystemTable), EFI_SUCCESS);
  EXPECT_EQ (GetTscFrequency (), 3000000000ull);
  EXPECT_TRUE (M ().Log.empty ());
  EXPECT_EQ (D ().Tables.size (), 1u);
}

TEST_F (TcoTscDxeTest, HobFrequencyIsPublishedWithoutMeasuring)
{
  // The length is an 8-byte HOB header, the 16-byte GUID and the 8-byte frequency, which therefore
  // starts at offset 24.
  auto *Hob = static_cast<UINT8 *> (D ().Hobs.Append (EFI_HOB_TYPE_GUID_EXTENSION, 32));
  std::memcpy (Hob + 8, &gEfiTscFrequencyGuid, 16);
  const UINT64 Frequency = 2100000000ull;
  std::memcpy (Hob + 24, &Frequency, 8);
  D ().PublishHobList ();

  ASSERT_EQ (TscFrequencyLibConstructor (nullptr, &D ().SystemTable), EFI_SUCCESS);
  ASSERT_NE (PublishedFrequency (), nullptr);
  EXPECT_EQ (*PublishedFrequency (), Frequency);
  // Counter 2 is left at its default of never firing, so measuring would fail; the empty log shows
  // that the hardware was not touched at all.
  EXPECT_TRUE (M ().Log.empty ());
}

TEST_F (TcoTscDxeTest, FailuresPublishNothing)
{
  D ().AllocateFails = true;
  EXPECT_EQ (TscFrequencyLibConstructor (nullptr, &D ().SystemTable), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (PublishedFrequency (), nullptr);

  // Counter 2 never fires: no zero frequency is handed out, the pool is freed.
  D ().AllocateFails       = false;
  // Calibration gives up at its poll limit and returns 0, which the constructor must report as a
  // device error.
  M ().Counter2FiresOnRead = 0;
  EXPECT_EQ (TscFrequencyLibConstructor (nullptr, &D ().SystemTable), EFI_DEVICE_ERROR);
  EXPECT_EQ (PublishedFrequency (), nullptr);
  EXPECT_EQ (D ().Allocations, D ().Frees);
}

} // namespace
