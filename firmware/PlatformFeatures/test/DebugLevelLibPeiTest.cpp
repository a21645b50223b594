// Print level in PEI, built for the board variant BOARD_VARIANT.
#include <gtest/gtest.h>

#include <Library/DebugLevelLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/PeiReadOnlyVariableLib.h>

#include "FakeFirmwareServices.h"

#include <cstring>

namespace {

class DebugLevelLibPeiTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    fakefw::ResetPei ();
    // ResetPei destroys the previous Pei, so the library's saved services pointer must be moved to
    // the new one before any library call. Each later ResetPei needs the same step.
    PeiServicesTablePointerLibConstructor (nullptr, &P ().TablePointer);
  }
  fakefw::Pei &P () { return fakefw::GetPei (); }

  void SetSelector (uint8_t Selector)
  {
    P ().Variables.Set (u"Setup", gSystemConfigurationGuid, fakefw::SetupWithSelector (4248, 4007, Selector));
  }
  // Builds the 24-byte config. Each entry of Bytes is an offset into it and must be below 24; the
  // custom bytes count only when Custom is nonzero.
  void SetConfig (uint8_t Preset, uint8_t Custom, std::initializer_list<int> Bytes)
  {
    std::vector<uint8_t> Config (24, 0);
    Config[0] = Preset;
    Config[4] = Custom;
    for (int Byte : Bytes) {
      Config[Byte] = 1;
    }
    P ().Variables.Set (u"DebugMessageConfig", gDebugMaskHobGuid, Config);
  }
};

TEST_F (DebugLevelLibPeiTest, ReadOnlyVariablePpiLookup)
{
  EXPECT_EQ (GetReadOnlyVariablePpi (), &P ().VariablePpi);
  // The second lookup must notice the change, so an earlier result may not be remembered.
  P ().VariablePpiInstalled = false;
  EXPECT_EQ (GetReadOnlyVariablePpi (), nullptr);
}

TEST_F (DebugLevelLibPeiTest, MissingPpiOrVariableGivesTheDefault)
{
  P ().VariablePpiInstalled = false;
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40000000u);
  P ().VariablePpiInstalled = true;
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40000000u);   // no variable at all
  // The default is an answer for this call only. Storing it in a HOB would hide a variable that
  // becomes readable later.
  EXPECT_TRUE (P ().Hobs.GuidHobs (gDebugMaskHobGuid).empty ());
}

#if BOARD_VARIANT == 1

TEST_F (DebugLevelLibPeiTest, SetupSelectorIsReadOnEveryCall)
{
  struct { uint8_t Selector; UINT32 Mask; } kCases[] = {
    { 0, 0x40000000 }, { 1, 0x40 }, { 2, 0x80000000 }, { 3, 0x2 }, { 4, 0xFFFFFFCF }, { 5, 0x40000000 }, { 255, 0x40000000 },
  };
  for (const auto &Case : kCases) {
    SetSelector (Case.Selector);
    EXPECT_EQ (GetDebugPrintErrorLevel (), Case.Mask) << (int)Case.Selector;
  }
  // Keeps no state and builds no HOB: a change is seen at once.
  EXPECT_EQ (P ().Variables.Reads, 7);
  EXPECT_TRUE (P ().Hobs.GuidHobs (gDebugMaskHobGuid).empty ());
  // In this variant a well-formed HOB with mask 0x2 must not win over selector 1, which gives
  // 0x40.
  P ().Hobs.AppendDebugMask (32, 0x2);
  SetSelector (1);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40u);   // the HOB is not consulted
}

TEST_F (DebugLevelLibPeiTest, ShortOrOversizedSetupIsAFailedRead)
{
  // All bytes are 2, so accepting this data would give 0x80000000. The store returns the 4000
  // bytes successfully with their real size, which means the library itself has to refuse a size
  // other than the expected one.
  P ().Variables.Set (u"Setup", gSystemConfigurationGuid, std::vector<uint8_t> (4000, 2));
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40000000u);
  P ().Variables.Set (u"Setup", gSystemConfigurationGuid, std::vector<uint8_t> (5000, 2));
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40000000u);   // buffer too small
}

#else

TEST_F (DebugLevelLibPeiTest, ConfigBuildsTheHobOnce)
{
  // Byte 9 gives 0x40 and byte 21 gives 0x80000000, which combine to 0x80000040.
  SetConfig (0, 1, { 9, 21 });
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000040u);
  auto Hobs = P ().Hobs.GuidHobs (gDebugMaskHobGuid);
  ASSERT_EQ (Hobs.size (), 1u);
  EXPECT_EQ (Hobs[0]->Header.HobLength, 32);
  UINT32 Data[2];
  std::memcpy (Data, reinterpret_cast<const UINT8 *> (Hobs[0]) + 24, 8);
  EXPECT_EQ (Data[0], 0x80000040u);
  EXPECT_EQ (Data[1], 0u);

  // Later calls answer from the HOB without reading the variable.
  int Reads = P ().Variables.Reads;
  // Preset 2 would give 0x80000000, so an unchanged mask and read count show that the HOB
  // answered.
  SetConfig (2, 0, {});
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000040u);
  EXPECT_EQ (P ().Variables.Reads, Reads);
  EXPECT_EQ (P ().Hobs.GuidHobs (gDebugMaskHobGuid).size (), 1u);
}

TEST_F (DebugLevelLibPeiTest, PresetMapping)
{
  struct { uint8_t Preset; UINT32 Mask; } kCases[] = {
    { 0, 0x40000000 }, { 1, 0x40 }, { 2, 0x80000000 }, { 3, 0x2 }, { 4, 0xFFFFFFCF }, { 7, 0 },
  };
  for (const auto &Case : kCases) {
    // The HOB of the previous case would otherwise answer for this one. The reset also makes the
    // services pointer stale, so it is set again.
    fakefw::ResetPei ();
    PeiServicesTablePointerLibConstructor (nullptr, &P ().TablePointer);
    SetConfig (Case.Preset, 0, {});
    EXPECT_EQ (GetDebugPrintErrorLevel (), Case.Mask) << (int)Case.Preset;
    EXPECT_EQ (P ().Hobs.GuidHobs (gDebugMaskHobGuid).size (), 1u);
  }
}

TEST_F (DebugLevelLibPeiTest, HobThatCannotBeBuiltStillAnswers)
{
  SetConfig (1, 0, {});
  // Creating the HOB is only a cache step. Its failure must not cost the caller the mask already
  // computed from preset 1.
  P ().CreateHobFails = true;
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40u);
  EXPECT_TRUE (P ().Hobs.GuidHobs (gDebugMaskHobGuid).empty ());
}

TEST_F (DebugLevelLibPeiTest, MalformedHobIsNotTaken)
{
  // A length of 40 is refused, so the mask comes from preset 1 (0x40) and not from the HOB (0x2).
  P ().Hobs.AppendDebugMask (40, 0x2);
  SetConfig (1, 0, {});
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40u);
}

#endif

} // namespace
