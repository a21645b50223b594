// The debug-mask HOB PEIM with fake PEI services, for variant BOARD_VARIANT.
#include <gtest/gtest.h>

#include <Library/DebugLevelLib.h>

#include "FakeFirmwareServices.h"

#include <cstring>

EFI_STATUS EFIAPI DebugLevelHobPeiEntryPoint (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);

namespace {

class DebugLevelHobPeiTest : public ::testing::Test {
protected:
  // A fresh world drops the notifications, variables and HOBs of the previous test. RunModule
  // depends on this, because it expects exactly one registered notification.
  void SetUp () override { fakefw::ResetPei (); }
  fakefw::Pei &P () { return fakefw::GetPei (); }

  // Runs the entry point, then the notification as the PEI core would once
  // the read-only variable PPI is installed.
  EFI_STATUS RunModule ()
  {
    const EFI_PEI_SERVICES **Services = &P ().TablePointer;
    EXPECT_EQ (DebugLevelHobPeiEntryPoint (nullptr, Services), EFI_SUCCESS);
    EXPECT_EQ (P ().Notifications.size (), 1u);
    EFI_PEI_NOTIFY_DESCRIPTOR *Notify = P ().Notifications.back ();
    EXPECT_EQ (Notify->Flags, 0x80000020u);
    EXPECT_EQ (std::memcmp (Notify->Guid, &gEfiPeiReadOnlyVariable2PpiGuid, sizeof (EFI_GUID)), 0);
    // The tests see the status of the notification, not of the entry point. VariablePpi is passed
    // here even when VariablePpiInstalled is false.
    return Notify->Notify (const_cast<EFI_PEI_SERVICES **> (Services), Notify, &P ().VariablePpi);
  }

  // Returns the mask of each debug-mask HOB in list order, so a duplicate shows up as a second
  // element and a missing HOB as an empty vector.
  std::vector<UINT32> HobMasks ()
  {
    std::vector<UINT32> Out;
    for (const auto *Hob : P ().Hobs.GuidHobs (gDebugMaskHobGuid)) {
      EXPECT_EQ (Hob->Header.HobLength, 32);
      UINT32 Words[2];
      // The 8-byte HOB header and the 16-byte GUID put the data at offset 24. A length of 32
      // leaves two 32-bit words: the mask, then a word that must be zero.
      std::memcpy (Words, reinterpret_cast<const UINT8 *> (Hob) + 24, 8);
      EXPECT_EQ (Words[1], 0u);
      Out.push_back (Words[0]);
    }
    return Out;
  }
};

#if BOARD_VARIANT == 1

TEST_F (DebugLevelHobPeiTest, SetupSelectorBecomesTheHobMask)
{
  struct { uint8_t Selector; UINT32 Mask; } kCases[] = {
    { 0, 0x40000000 }, { 1, 0x40 }, { 2, 0x80000000 }, { 3, 0x2 }, { 4, 0xFFFFFFCF }, { 5, 0x40000000 }, { 255, 0x40000000 },
  };
  for (const auto &Case : kCases) {
    // Without a reset for each case, the second pass would find two notifications and the HOB of
    // the first.
    fakefw::ResetPei ();
    P ().Variables.Set (u"Setup", gSystemConfigurationGuid, fakefw::SetupWithSelector (4248, 4007, Case.Selector));
    EXPECT_EQ (RunModule (), EFI_SUCCESS);
    EXPECT_EQ (HobMasks (), std::vector<UINT32> ({ Case.Mask })) << (int)Case.Selector;
  }
}

TEST_F (DebugLevelHobPeiTest, MissingSetupBuildsNoHob)
{
  EXPECT_EQ (RunModule (), EFI_NOT_FOUND);
  EXPECT_TRUE (HobMasks ().empty ());
}

#else

TEST_F (DebugLevelHobPeiTest, ConfigBecomesTheHobMask)
{
  std::vector<uint8_t> Config (24, 0);
  // A nonzero byte 4 selects the custom bytes instead of the preset, and byte 21 contributes
  // 0x80000000.
  Config[4]  = 1;
  Config[21] = 1;
  P ().Variables.Set (u"DebugMessageConfig", gDebugMaskHobGuid, Config);
  EXPECT_EQ (RunModule (), EFI_SUCCESS);
  EXPECT_EQ (HobMasks (), std::vector<UINT32> ({ 0x80000000u }));
}

TEST_F (DebugLevelHobPeiTest, ExistingHobIsNotDuplicated)
{
  P ().Hobs.AppendDebugMask (32, 0x2);
  // This all-zero config would give 0x40000000, so a lone 0x2 shows that the earlier HOB was kept
  // and nothing was added.
  P ().Variables.Set (u"DebugMessageConfig", gDebugMaskHobGuid, std::vector<uint8_t> (24, 0));
  EXPECT_EQ (RunModule (), EFI_SUCCESS);
  EXPECT_EQ (HobMasks (), std::vector<UINT32> ({ 0x2u }));
}

TEST_F (DebugLevelHobPeiTest, MissingConfigBuildsNoHob)
{
  EXPECT_EQ (RunModule (), EFI_NOT_FOUND);
  EXPECT_TRUE (HobMasks ().empty ());
}

#endif

TEST_F (DebugLevelHobPeiTest, MissingPpiReturnsItsStatus)
{
  P ().VariablePpiInstalled = false;
  EXPECT_EQ (RunModule (), EFI_NOT_FOUND);
  EXPECT_TRUE (HobMasks ().empty ());
}

TEST_F (DebugLevelHobPeiTest, HobCreationFailurePublishesNothing)
{
  // Both variables are set so that the same test reaches HOB creation in either variant.
  P ().Variables.Set (u"Setup", gSystemConfigurationGuid, fakefw::SetupWithSelector (4248, 4007, 1));
  P ().Variables.Set (u"DebugMessageConfig", gDebugMaskHobGuid, std::vector<uint8_t> (24, 0));
  P ().CreateHobFails = true;
  EXPECT_EQ (RunModule (), EFI_SUCCESS);
  EXPECT_TRUE (HobMasks ().empty ());
}

} // namespace
