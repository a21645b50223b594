// Print level in DXE with a fake system table, for variant BOARD_VARIANT.
#include <gtest/gtest.h>

#include <Guid/EventGroup.h>
#include <Library/DebugLevelLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Protocol/DebugMask.h>

#include "FakeFirmwareServices.h"

#include <cstring>

EFI_STATUS EFIAPI DebugLevelLibDxeConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DebugLevelLibDxeDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

namespace {

// The fake services only store and compare this handle, so it needs to be distinct but not point
// at anything.
EFI_HANDLE const kImage = reinterpret_cast<EFI_HANDLE> (0x1000);

class DebugLevelLibDxeTest : public ::testing::Test {
protected:
  // This replaces the fake world only. The library keeps its cached mask itself, so a test has to
  // call Construct before it can rely on GetDebugPrintErrorLevel.
  void SetUp () override { fakefw::ResetDxe (); }
  void TearDown () override { fakefw::ResetDxe (); }
  fakefw::Dxe &D () { return fakefw::GetDxe (); }

  // Stores the setting this variant reads, giving mask-selecting value V:
  // the Setup selector in the first variant, the preset in the second.
  void SetLevel (uint8_t V)
  {
#if BOARD_VARIANT == 1
    D ().Variables.Set (u"Setup", gSystemConfigurationGuid, fakefw::SetupWithSelector (4248, 4007, V));
#else
    std::vector<uint8_t> Config (24, 0);
    // Byte 4 stays zero, which keeps the preset in byte 0 in charge.
    Config[0] = V;
    D ().Variables.Set (u"DebugMessageConfig", gDebugMaskHobGuid, Config);
#endif
  }

  EFI_STATUS Construct () { return DebugLevelLibDxeConstructor (kImage, &D ().SystemTable); }

  // Finds the interface installed on kImage, or returns nullptr when it was not installed or has
  // been uninstalled again.
  EFI_DEBUG_MASK_PROTOCOL *Protocol ()
  {
    for (const auto &Item : D ().Protocols) {
      if (Item.Handle == kImage && std::memcmp (&Item.Guid, &gEfiDebugMaskProtocolGuid, 16) == 0) {
        return static_cast<EFI_DEBUG_MASK_PROTOCOL *> (Item.Interface);
      }
    }
    return nullptr;
  }
};

TEST_F (DebugLevelLibDxeTest, ConstructorPublishesTheProtocolAndTheEvent)
{
  SetLevel (1);
  EXPECT_EQ (Construct (), EFI_SUCCESS);
  EFI_DEBUG_MASK_PROTOCOL *Mask = Protocol ();
  ASSERT_NE (Mask, nullptr);
  EXPECT_EQ (Mask->Revision, 0x10000);
  ASSERT_EQ (D ().Events.size (), 1u);
  EXPECT_EQ (D ().Events[0]->Type, (UINT32)EVT_NOTIFY_SIGNAL);
  EXPECT_EQ (D ().Events[0]->Tpl, (EFI_TPL)TPL_CALLBACK);
  EXPECT_EQ (std::memcmp (&D ().Events[0]->Group, &gEfiEventExitBootServicesGuid, 16), 0);
  EXPECT_EQ (D ().Variables.Reads, 1);   // the constructor already asked once

  EXPECT_EQ (DebugLevelLibDxeDestructor (kImage, &D ().SystemTable), EFI_SUCCESS);
  EXPECT_EQ (Protocol (), nullptr);
  // The fake only marks the event as closed and keeps the object until ResetDxe, so it can still
  // be inspected here.
  EXPECT_TRUE (D ().Events[0]->Closed);
}

TEST_F (DebugLevelLibDxeTest, FailedInstallationIsTheConstructorResult)
{
  D ().InstallFails = true;
  EXPECT_EQ (Construct (), EFI_OUT_OF_RESOURCES);
  // A failed installation must leave no event behind, since the constructor reports failure.
  EXPECT_TRUE (D ().Events.empty ());
}

TEST_F (DebugLevelLibDxeTest, MappingOnceTheVariableServiceRuns)
{
#if BOARD_VARIANT == 1
  struct { uint8_t V; UINT32 Mask; } kCases[] = { { 0, 0x40000000 }, { 1, 0x40 }, { 2, 0x80000000 }, { 3, 0x2 }, { 4, 0xFFFFFFCF }, { 9, 0x40000000 } };
#else
  // Unlike the Setup selector, where an unknown value falls back to 0x40000000, an unknown preset
  // gives an empty mask.
  struct { uint8_t V; UINT32 Mask; } kCases[] = { { 0, 0x40000000 }, { 1, 0x40 }, { 2, 0x80000000 }, { 3, 0x2 }, { 4, 0xFFFFFFCF }, { 7, 0 } };
#endif
  for (const auto &Case : kCases) {
    // Resets the read counter as well as the variables. Construct then has to replace the mask
    // settled by the previous case, or the cached value would be returned.
    fakefw::ResetDxe ();
    SetLevel (Case.V);
    ASSERT_EQ (Construct (), EFI_SUCCESS);
    EXPECT_EQ (GetDebugPrintErrorLevel (), Case.Mask) << (int)Case.V;
    EXPECT_EQ (D ().Variables.Reads, 1);   // settled: answered from the cache
  }
}

TEST_F (DebugLevelLibDxeTest, VariableServiceNotYetThereAndNoHob)
{
  // EFI_NOT_AVAILABLE_YET leaves the mask open. The constructor makes read 1, the first query read
  // 2, and the query after the service starts read 3, which settles it; the last query adds none.
  D ().Variables.NotAvailableYet = true;
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40000000u);
  EXPECT_EQ (D ().Variables.Reads, 2);   // asked again: not settled

  D ().Variables.NotAvailableYet = false;
  SetLevel (2);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000000u);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000000u);
  EXPECT_EQ (D ().Variables.Reads, 3);
}

TEST_F (DebugLevelLibDxeTest, HobCarriesTheMaskUntilTheVariableServiceRuns)
{
  D ().Variables.NotAvailableYet = true;
  D ().Hobs.AppendDebugMask (32, 0x80000040);
  // The library finds the HOB list through the configuration table, so it has to be published
  // before the constructor runs.
  D ().PublishHobList ();
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000040u);
  D ().Variables.NotAvailableYet = false;
  // Selector or preset 3 would give 0x2, so the unchanged answer shows that the variable no longer
  // matters.
  SetLevel (3);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000040u);   // settled by the HOB
  EXPECT_EQ (D ().Variables.Reads, 1);
}

TEST_F (DebugLevelLibDxeTest, HobOfTheWrongLengthIsIgnored)
{
  D ().Variables.NotAvailableYet = true;
  // Only a length of 32 is accepted. The refused HOB settles nothing, hence the second read on the
  // query below.
  D ().Hobs.AppendDebugMask (40, 0x2);
  D ().PublishHobList ();
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40000000u);
  EXPECT_EQ (D ().Variables.Reads, 2);
}

// A variable that is not found is a final answer, unlike a service that is not available yet.
TEST_F (DebugLevelLibDxeTest, MissingVariableSettlesOnTheDefault)
{
  ASSERT_EQ (Construct (), EFI_SUCCESS);   // variable service runs, no variable
  SetLevel (1);                            // created later: not seen
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40000000u);
  EXPECT_EQ (D ().Variables.Reads, 1);
}

TEST_F (DebugLevelLibDxeTest, NoVariableReadsAboveTplCallback)
{
  D ().Variables.NotAvailableYet = true;
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  // Taken after the constructor's own read, so the later comparison covers only the query made at
  // TPL_NOTIFY.
  int Reads = D ().Variables.Reads;
  D ().Variables.NotAvailableYet = false;
  SetLevel (1);
  D ().CurrentTpl = TPL_NOTIFY;
  // Level 1 is stored and readable, but above TPL_CALLBACK the query must answer with the current
  // mask instead of calling the variable service.
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40000000u);
  EXPECT_EQ (D ().Variables.Reads, Reads);
  EXPECT_EQ (D ().CurrentTpl, (EFI_TPL)TPL_NOTIFY);   // restored
  D ().CurrentTpl = TPL_CALLBACK;
  // The skipped lookup did not settle the mask, so the first query back at TPL_CALLBACK picks up
  // the variable.
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40u);
}

TEST_F (DebugLevelLibDxeTest, NothingIsTouchedAfterExitBootServices)
{
  D ().Variables.NotAvailableYet = true;
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  // Runs the notify function that the constructor registered for this group. From then on an
  // unsettled mask stays as it is, although the variable has become readable.
  D ().SignalGroup (gEfiEventExitBootServicesGuid);
  int Reads = D ().Variables.Reads;
  D ().Variables.NotAvailableYet = false;
  SetLevel (1);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40000000u);
  EXPECT_EQ (D ().Variables.Reads, Reads);
}

TEST_F (DebugLevelLibDxeTest, ProtocolGetsAndSetsTheModuleMask)
{
  SetLevel (1);
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  EFI_DEBUG_MASK_PROTOCOL *Mask = Protocol ();
  ASSERT_NE (Mask, nullptr);
  UINTN Current = 0;
  EXPECT_EQ (Mask->GetDebugMask (Mask, &Current), EFI_SUCCESS);
  EXPECT_EQ (Current, 0x40u);
  // A null output pointer is rejected rather than written through.
  EXPECT_EQ (Mask->GetDebugMask (Mask, nullptr), EFI_INVALID_PARAMETER);

  EXPECT_EQ (Mask->SetDebugMask (Mask, 0), EFI_SUCCESS);   // silences the module
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0u);
  // Bit 32 of 0x180000002 is lost in the 32-bit mask, leaving 0x80000002.
  EXPECT_EQ (Mask->SetDebugMask (Mask, (UINTN)0x180000002ull), EFI_SUCCESS);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000002u);     // low 32 bits
}

// Before the mask is settled, SetDebugMask changes only what is answered
// until the next successful lookup.
TEST_F (DebugLevelLibDxeTest, SetBeforeSettledLastsUntilTheNextLookup)
{
  D ().Variables.NotAvailableYet = true;
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  EFI_DEBUG_MASK_PROTOCOL *Mask = Protocol ();
  ASSERT_NE (Mask, nullptr);
  Mask->SetDebugMask (Mask, 0);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0u);
  // The mask of 0 set above did not settle anything, so the next query reads the variable and
  // preset or selector 2 replaces it.
  D ().Variables.NotAvailableYet = false;
  SetLevel (2);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000000u);
}

} // namespace
