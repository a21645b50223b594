// Support and platform queries: 10h, 11h, 46h, 13h, 1Ch, 19h, with the
// retry discipline and the buffer rules every wrapper follows.
#include "ZapciTestSupport.h"

#include "EngineInit.h"
#include "EnginePackage.h"

namespace zapci_test {

// A 10h answer: version in CH.CL, the page filled by Fill.
static FakeBios::Handler SupportAnswer (FakeBios &Bios, uint8_t Major, uint8_t Minor,
                                        std::function<void (uint8_t *Page)> Fill = nullptr)
{
  // The version and Fill are captured by value because the handler runs after this function has
  // returned. Bios is captured by reference and must outlive the handler.
  return [&Bios, Major, Minor, Fill] (HOST_SMI_REGISTERS &R) {
    SetCh (R, Major);
    SetCl (R, Minor);
    SetAh (R, 0x10);
    // Without a Fill the page keeps whatever the wrapper wrote into it before the SMI.
    if (Fill) {
      Fill (Bios.Mem (R.Rdi & 0xFFFFFFFF, 0x1000));
    }
    return uint8_t (0);
  };
}

class QueryTest : public ZapciTest {
 protected:
  // The page count is taken last, after discovery, so that pages allocated during setup are not
  // mistaken for leaks of the wrapper under test. A test that allocates pages itself has to take
  // the count again.
  void SetUp () override
  {
    ZapciTest::SetUp ();
    Discover ();
    StartPages = World.LivePageAllocations ();
  }
  ZAPCI_SUPPORT_INFO Info {};
};

// ---------------------------------------------------------------------------
// 10h
// ---------------------------------------------------------------------------

TEST_F (QueryTest, SupportSendsTheToolBlockAndReadsThePage)
{
  std::vector<uint8_t> Sent;
  Bios.On (0x10, [&] (HOST_SMI_REGISTERS &R) {
    uint8_t *Page = Bios.Mem (R.Rdi & 0xFFFFFFFF, 0x1000);
    // Request and answer share one page, so the 19 request bytes have to be saved before the
    // answer overwrites them.
    Sent.assign (Page, Page + 19);
    Page[0] = 1; Page[1] = 77; Page[2] = 20;
    // The answer fields are packed: three bytes, then 32-bit values at the unaligned offsets 3 and
    // 7, then a 16-bit one at 11.
    Put32 (Page + 3, 0x11111111); Put32 (Page + 7, 0x22222222);
    Put16 (Page + 11, 0x17AA);
    SetCh (R, 0x18); SetCl (R, 0x04);
    return uint8_t (0);
  });
  EXPECT_EQ (SMI_IsSupport (&Info), 1);
  const uint8_t Expected[19] = { '$', 'V', 'E', 'R', 4, 0, '1', '2', 'i', '$', 'Z', 'A', 'P', 'C', 'I', '2', '0', '3', 0xFF };
  EXPECT_EQ (Sent, std::vector<uint8_t> (Expected, Expected + 19));
  // The unary plus makes a temporary of each field. EXPECT_EQ takes its arguments by reference,
  // which cannot bind to a packed member, and the promotion also prints bytes as numbers.
  EXPECT_EQ (+Info.Status, 0);
  EXPECT_EQ (+Info.MajorVersion, 0x18);
  EXPECT_EQ (+Info.MinorVersion, 0x04);
  EXPECT_EQ (+Info.AC, 1);
  EXPECT_EQ (+Info.BatLife, 77);
  EXPECT_EQ (+Info.BatBound, 20);
  EXPECT_EQ (+Info.Value1, 0x11111111u);
  EXPECT_EQ (+Info.Value2, 0x22222222u);
  EXPECT_EQ (+Info.VendorId, 0x17AA);
  EXPECT_EQ (+Info.FilterSize, 0u);
  EXPECT_EQ (+Info.FilterData, 0u);
  EXPECT_EQ (GetVendorId (), 0x17AA);
  EXPECT_EQ (g_sFunctionalSwitch.VendorID, 0x17AA);
  // The switch keeps both version bytes in one word, major first: 0x18 and 0x04 become 0x1804.
  EXPECT_EQ (g_sFunctionalSwitch.ZAPCIVersion, 0x1804);
  // DC is set although AC is 1 as well, because it follows from the charge of 77 alone.
  EXPECT_EQ (gPowerStatus.DC, 1);
  EXPECT_EQ (Bios.CountOf (0x1C), 0u);
  // The page address travels in the 32-bit EDI, so the page must lie below 4 GiB.
  EXPECT_LT (Bios.Log[0].In.Rdi, 0x100000000ULL);
  EXPECT_TRUE (BuffersBalanced ());
}

struct VersionCase {
  uint8_t Major, Minor;
  // Whether function 1Ch must have been raised at least once, whatever it answered.
  bool AtpAsked;
  uint8_t AtpStatus;
  INT32 Result;
};

class VersionTest : public QueryTest, public ::testing::WithParamInterface<VersionCase> {};

// A version passes when its major byte reaches 0x16 or its minor byte reaches 0x04, so 10.04 is
// accepted and 15.03 refused. The 1Ch question compares the whole version instead: 19.00 is asked
// although its minor byte is below 5.
TEST_P (VersionTest, EachVersionByteIsTestedAloneAndAtpFromEighteenFive)
{
  const VersionCase &C = GetParam ();
  Bios.On (0x10, SupportAnswer (Bios, C.Major, C.Minor));
  // The 1Ch answer is installed in every case. The row 18.04 with 0xEF still expects success,
  // which shows that an answer nobody asked for has no effect.
  Bios.Status (0x1C, C.AtpStatus);
  World.ClearScreen ();
  EXPECT_EQ (SMI_IsSupport (&Info), C.Result);
  EXPECT_EQ (Bios.CountOf (0x1C) != 0, C.AtpAsked);
  // A refusal by 1Ch gives -3 too, but it is not a version problem, so the version message is
  // expected only when 1Ch was not asked.
  if (C.Result != 1 && !C.AtpAsked) {
    EXPECT_NE (Screen ().find ("SMI_IsSupport (BIOS ZAPCI version too old)"), std::string::npos) << Screen ();
  }
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Queries, VersionTest,
  ::testing::Values (
    VersionCase { 0x15, 0x04, false, 0, 1 },
    VersionCase { 0x15, 0x03, false, 0, -3 },
    VersionCase { 0x10, 0x04, false, 0, 1 },
    VersionCase { 0x16, 0x00, false, 0, 1 },
    VersionCase { 0x14, 0x00, false, 0, -3 },
    VersionCase { 0x18, 0x04, false, 0xEF, 1 },
    VersionCase { 0x18, 0x05, true, 0x00, 1 },
    VersionCase { 0x19, 0x00, true, 0x00, 1 },
    VersionCase { 0x18, 0x05, true, 0xEF, -3 },
    VersionCase { 0x19, 0x00, true, 0x86, -3 }));

struct PowerCase {
  uint8_t BatLife;
  uint8_t Dc;
};

class PowerTest : public QueryTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P (PowerTest, DcOnlyForABatteryChargeOfOneToHundred)
{
  uint8_t Life = GetParam ().BatLife;
  // Version 18.00 is new enough to pass and too old for the 1Ch question, so no handler for that
  // function is needed.
  Bios.On (0x10, SupportAnswer (Bios, 0x18, 0x00, [Life] (uint8_t *Page) { Page[0] = 0; Page[1] = Life; Page[2] = 9; }));
  EXPECT_EQ (SMI_IsSupport (&Info), 1);
  EXPECT_EQ (gPowerStatus.AC, 0);
  EXPECT_EQ (gPowerStatus.BatLife, Life);
  EXPECT_EQ (gPowerStatus.BatBound, 9);
  EXPECT_EQ (gPowerStatus.DC, GetParam ().Dc);
}

// The rows sit on both edges of the valid range 1 to 100. Charges of 0, 101 and 255 do not count
// as a battery.
INSTANTIATE_TEST_SUITE_P (Queries, PowerTest,
  ::testing::Values (PowerCase { 0, 0 }, PowerCase { 1, 1 }, PowerCase { 100, 1 }, PowerCase { 101, 0 }, PowerCase { 255, 0 }));

TEST_F (QueryTest, CommandFilterIsCopiedForTheCaller)
{
  Bios.On (0x10, SupportAnswer (Bios, 0x18, 0x00, [] (uint8_t *Page) {
    std::memcpy (Page + 0x300, "$CMDFILT", 8);
    // The size field counts the 12-byte head (8 bytes of signature and 4 of size) along with the
    // data, so 17 stands for 5 data bytes.
    Put32 (Page + 0x308, 12 + 5);
    std::memcpy (Page + 0x30C, "\x01\x02\x03\x04\x05", 5);
  }));
  ASSERT_EQ (SMI_IsSupport (&Info), 1);
  ASSERT_EQ (+Info.FilterSize, 5u);
  ASSERT_NE (+Info.FilterData, 0u);
  auto *Data = reinterpret_cast<const uint8_t *> (static_cast<uintptr_t> (+Info.FilterData));
  EXPECT_EQ (std::vector<uint8_t> (Data, Data + 5), (std::vector<uint8_t> { 1, 2, 3, 4, 5 }));
  // The filter data is a pool block of its own that the caller owns, as the answer page is gone by
  // now. It has to be freed before the balance check below.
  EXPECT_TRUE (World.IsLivePool (Data));
  gBS->FreePool (const_cast<uint8_t *> (Data));
  EXPECT_TRUE (BuffersBalanced ());
}

struct FilterCase {
  const char *Name;
  uint32_t At;
  // Size as written into the block, head included.
  uint32_t Size;
};

class MalformedFilterTest : public QueryTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P (MalformedFilterTest, SizeOutsideThePageFailsTheCall)
{
  FilterCase C = GetParam ();
  Bios.On (0x10, SupportAnswer (Bios, 0x18, 0x00, [C] (uint8_t *Page) {
    std::memcpy (Page + C.At, "$CMDFILT", 8);
    // At 0xFF8 the signature ends exactly at the page end and the size field would run to 0x1004,
    // so it is not written. The wrapper must notice this without reading the size.
    if (C.At + 12 <= 0x1000) {
      Put32 (Page + C.At + 8, C.Size);
    }
  }));
  World.ClearScreen ();
  EXPECT_EQ (SMI_IsSupport (&Info), -3);
  // The address stays 0 on failure, so the caller has nothing to free.
  EXPECT_EQ (+Info.FilterData, 0u);
  EXPECT_NE (Screen ().find ("Command filter block size is outside the answer"), std::string::npos) << Screen ();
  EXPECT_TRUE (BuffersBalanced ());
}

// The "Huge" row guards against a wrapped sum: 0x300 + 0xFFFFFFF0 is 0x2F0 in 32 bits and would
// seem to end inside the page. A size of 11 is below the head length and would make the data
// length negative.
INSTANTIATE_TEST_SUITE_P (
  Queries, MalformedFilterTest,
  ::testing::Values (
    FilterCase { "PastThePage", 0x300, 0x1000 },
    FilterCase { "Huge", 0x300, 0xFFFFFFF0 },
    FilterCase { "SmallerThanItsHead", 0x300, 11 },
    FilterCase { "HeadCutByThePageEnd", 0xFF8, 0 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (QueryTest, FilterEndingExactlyAtThePageEndIsAccepted)
{
  Bios.On (0x10, SupportAnswer (Bios, 0x18, 0x00, [] (uint8_t *Page) {
    std::memcpy (Page + 0xF00, "$CMDFILT", 8);
    // The block ends at 0xF00 + 0x100 = 0x1000, the first address past the page, which is still
    // allowed.
    Put32 (Page + 0xF08, 0x100);
  }));
  ASSERT_EQ (SMI_IsSupport (&Info), 1);
  EXPECT_EQ (+Info.FilterSize, 0x100u - 12);
  gBS->FreePool (reinterpret_cast<void *> (static_cast<uintptr_t> (Info.FilterData)));
}

TEST_F (QueryTest, RetriesWithTheConfiguredCountAndStall)
{
  // The count is the total number of attempts and not the number of repeats.
  g_sFunctionalSwitch.SMIErrorRetryCount = 4;
  g_sFunctionalSwitch.SMIErrorRetryDelay = 250;
  Bios.On (0x10, SupportAnswer (Bios, 0x18, 0x00));
  // Three queued failures come first and the installed handler answers the fourth attempt. The
  // stall falls between attempts, so it adds up to 3 * 250 = 750 microseconds.
  Bios.FailNext (0x10, { 0x86, 0x86, 0x86 });
  UINT64 Before = World.StalledUs;
  EXPECT_EQ (SMI_IsSupport (&Info), 1);
  EXPECT_EQ (Bios.CountOf (0x10), 4u);
  EXPECT_EQ (World.StalledUs - Before, 3u * 250u);

  Bios.Log.clear ();
  // With all four attempts failing there are still only three stalls, since none follows the last
  // attempt.
  Bios.FailNext (0x10, { 0x86, 0x86, 0x86, 0x86 });
  Before = World.StalledUs;
  World.ClearScreen ();
  EXPECT_EQ (SMI_IsSupport (&Info), -3);
  EXPECT_EQ (Bios.CountOf (0x10), 4u);
  EXPECT_EQ (+Info.Status, 0x86);
  EXPECT_EQ (World.StalledUs - Before, 3u * 250u);
  // The printed status holds AH, AL and CX: function 0x10, error 0x86 and zeros.
  EXPECT_NE (Screen ().find ("SMI_IsSupport (BIOS return not suppport) Status = 10860000"), std::string::npos) << Screen ();
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (QueryTest, RetryCountZeroRaisesNoSmiAndReportsFF)
{
  // With no attempt allowed there is no BIOS answer to report, so the status stays at 0xFF and
  // every wrapper called below has to fail by itself.
  g_sFunctionalSwitch.SMIErrorRetryCount = 0;
  EXPECT_EQ (SMI_IsSupport (&Info), -3);
  EXPECT_EQ (+Info.Status, 0xFF);
  PLATFORM_INFO Platform {};
  BIOS_CONTROL_SWITCH Control {};
  EXPECT_FALSE (SMI_GetPlatformInfo (&Platform, &Control));
  UINT32 Rom = 0, Block = 0;
  EXPECT_FALSE (SMI_GetFlashPartInfo (&Rom, &Block, BlockTable));
  EXPECT_FALSE (SMI_IsATpSupport ());
  EXPECT_FALSE (SMI_OEMODMCustomization ());
  EXPECT_FALSE (SMI_APHookPoint (1));
  // Only the command-buffer question (asked once per load) reached the BIOS.
  for (auto &R : Bios.Log) {
    EXPECT_EQ (R.Function, 0x83);
  }
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (QueryTest, CommandBufferOfTheBiosReplacesAllocatedPages)
{
  // The input value limits the allocation to the first 32 MiB. These two pages play the BIOS
  // buffer and stay allocated, which is why the page count is taken again after them.
  EFI_PHYSICAL_ADDRESS Area = 0x1FFFFFF;
  ASSERT_EQ (gBS->AllocatePages (AllocateMaxAddress, EfiReservedMemoryType, 2, &Area), EFI_SUCCESS);
  StartPages = World.LivePageAllocations ();
  Bios.On (0x83, [Area] (HOST_SMI_REGISTERS &R) { R.Rcx = Area; R.Rdx = 0x2000; R.Rsi = 0; R.Rdi = 0; return uint8_t (0); });
  Bios.On (0x10, SupportAnswer (Bios, 0x18, 0x00));
  EXPECT_EQ (SMI_IsSupport (&Info), 1);
  // The address in RDI proves that the wrapper handed over the BIOS buffer and not pages of its
  // own.
  EXPECT_EQ (Bios.CallsOf (0x10)[0].In.Rdi, Area);
  EXPECT_EQ (World.LivePageAllocations (), StartPages);
  // A request larger than the buffer fails, with no pages taken instead.
  Bios.Log.clear ();
  // One block of 0x3000 bytes does not fit into the 0x2000 bytes the BIOS offered. The write has
  // to fail before function 51h is raised.
  BlockTable[0] = { 0xFFFF0000, 0x3000, 0 };
  UINT32 Offset = 0;
  EXPECT_EQ (SMI_NewWriteRom (&Offset, reinterpret_cast<const UINT8 *> (World.Arena), FALSE, FALSE, 0), -1);
  EXPECT_EQ (Bios.CountOf (0x51), 0u);
  EXPECT_EQ (World.LivePageAllocations (), StartPages);
  EXPECT_EQ (Bios.CountOf (0x83), 0u);   // asked once per load, before
}

// ---------------------------------------------------------------------------
// 11h
// ---------------------------------------------------------------------------

static void PutWide (uint8_t *P, const std::u16string &Text)
{
  // The length counts the terminator and is doubled for two-byte characters.
  std::memcpy (P, Text.c_str (), (Text.size () + 1) * 2);
}

class PlatformInfoTest : public QueryTest {
 protected:
  PLATFORM_INFO Platform {};
  BIOS_CONTROL_SWITCH Control {};
  // The handler reads these members when the SMI is raised, so a test may change them until it
  // calls the wrapper.
  std::function<void (uint8_t *Page)> Fill;
  uint8_t AhAnswer = 0;
  uint32_t EcxAnswer = 0;
  std::vector<uint8_t> Ext;

  void Answer ()
  {
    Bios.On (0x11, [this] (HOST_SMI_REGISTERS &R) {
      uint8_t *Page = Bios.Mem (R.Rdi & 0xFFFFFFFF, 0x1000);
      // The wrapper's 12 bytes at 0x100 are saved first because Fill may overwrite them with the
      // extended answer.
      Ext.assign (Page + 0x100, Page + 0x10C);
      // The extended area is no separate buffer but starts 0x100 bytes into the same page.
      EXPECT_EQ (R.Rsi, R.Rdi + 0x100);
      if (Fill) {
        Fill (Page);
      }
      SetAh (R, AhAnswer);
      R.Rcx = EcxAnswer;
      return uint8_t (0);
    });
  }
};

TEST_F (PlatformInfoTest, ModelVersionAndBuildDateFromThePage)
{
  Fill = [] (uint8_t *Page) {
    PutWide (Page, u"QX-3100");
    PutWide (Page + 0x40, u"2.10.4");
    std::memcpy (Page + 0x100, "$EXTINFO", 8);
    Put32 (Page + 0x108, 2);
    Page[0x10C] = 7; Put32 (Page + 0x10D, 4);            // type 7, 4 bytes
    // The next entry starts at the previous one plus its length plus 2, here 0x10C + 4 + 2 =
    // 0x112, while the data of an entry begins 5 bytes in, after the type byte and the 32-bit
    // length.
    uint32_t Second = 0x10C + 4 + 2;
    Page[Second] = 2; Put32 (Page + Second + 1, 64);
    PutWide (Page + Second + 5, u"2026/12/01");
  };
  Answer ();
  ASSERT_TRUE (SMI_GetPlatformInfo (&Platform, &Control));
  // The request is an 8-byte signature followed by the little-endian 32-bit value 0x100.
  const uint8_t Expected[12] = { '$', 'B', 'U', 'F', 'F', 'E', 'R', '_', 0, 1, 0, 0 };
  EXPECT_EQ (Ext, std::vector<uint8_t> (Expected, Expected + 12));
  EXPECT_EQ (std::u16string (Platform.ModelName), u"QX-3100");
  EXPECT_EQ (std::u16string (Platform.Version), u"2.10.4");
  EXPECT_EQ (std::u16string (Platform.BuildDate), u"2026/12/01");
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (PlatformInfoTest, EmptyTextsBecomeNotAvailable)
{
  // No Fill is set, so the BIOS side supplies neither texts nor an extended block. The call still
  // succeeds and all three texts get the placeholder.
  Answer ();
  ASSERT_TRUE (SMI_GetPlatformInfo (&Platform, &Control));
  EXPECT_EQ (std::u16string (Platform.ModelName), u"N/A");
  EXPECT_EQ (std::u16string (Platform.Version), u"N/A");
  EXPECT_EQ (std::u16string (Platform.BuildDate), u"N/A");
}

TEST_F (PlatformInfoTest, BuildDateFillingItsWholeAreaStaysTerminated)
{
  Fill = [] (uint8_t *Page) {
    std::memcpy (Page + 0x100, "$EXTINFO", 8);
    Put32 (Page + 0x108, 1);
    // 64 bytes hold 32 wide characters and leave no room for a terminator in the answer.
    Page[0x10C] = 2; Put32 (Page + 0x10D, 64);
    for (int I = 0; I < 32; I++) {
      Put16 (Page + 0x111 + 2 * I, u'7');
    }
  };
  Answer ();
  ASSERT_TRUE (SMI_GetPlatformInfo (&Platform, &Control));
  // The wrapper keeps 31 characters and gives the last position to the terminator.
  EXPECT_EQ (std::u16string (Platform.BuildDate), std::u16string (31, u'7'));
}

struct ExtCase {
  const char *Name;
  uint32_t Count;
  uint32_t FirstLength;
};

class MalformedExtTest : public PlatformInfoTest, public ::testing::WithParamInterface<ExtCase> {};

TEST_P (MalformedExtTest, CountOrLengthLeavingThePageFailsTheCall)
{
  ExtCase C = GetParam ();
  Fill = [C] (uint8_t *Page) {
    std::memcpy (Page + 0x100, "$EXTINFO", 8);
    Put32 (Page + 0x108, C.Count);
    // Entries of type 9 with the given first length, then 1-byte entries.
    Page[0x10C] = 9; Put32 (Page + 0x10D, C.FirstLength);
  };
  Answer ();
  World.ClearScreen ();
  EXPECT_FALSE (SMI_GetPlatformInfo (&Platform, &Control));
  EXPECT_NE (Screen ().find ("Extended information leaves the answer buffer"), std::string::npos) << Screen ();
  EXPECT_TRUE (BuffersBalanced ());
}

// A length of 0xFFFFFFFE plus the step of 2 wraps to 0, so a walk without an overflow check would
// stay on the first entry. The huge count with a zero length moves on in small steps, so only a
// bounds check within the walk can stop it at the page end.
INSTANTIATE_TEST_SUITE_P (
  Queries, MalformedExtTest,
  ::testing::Values (
    ExtCase { "LengthPastThePage", 1, 0x1000 },
    ExtCase { "LengthWrapsAround", 2, 0xFFFFFFFE },
    ExtCase { "CountPastThePage", 0x7FFFFFFF, 0 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

struct SwitchCase {
  uint8_t Ah;
  uint32_t Ecx;
  BIOS_CONTROL_SWITCH Expected;
};

class ControlSwitchTest : public PlatformInfoTest, public ::testing::WithParamInterface<SwitchCase> {};

// Bits 01h, 02h, 04h and 08h of AH each turn one switch on, while 10h, 20h and 40h each turn off
// one that is on by default. Bit 80h changes the result only together with ECX 1, as the last four
// rows show.
TEST_P (ControlSwitchTest, AhBitsMapToTheControlSwitch)
{
  AhAnswer  = GetParam ().Ah;
  EcxAnswer = GetParam ().Ecx;
  Answer ();
  // The wrapper has no version to report here, so the value 0x55 must come through unchanged, and
  // the expected block gets the same value.
  Control.dwVersion = 0x55;
  ASSERT_TRUE (SMI_GetPlatformInfo (&Platform, &Control));
  BIOS_CONTROL_SWITCH E = GetParam ().Expected;
  E.dwVersion = 0x55;
  // The blocks are compared as raw bytes, which does not tell which switch differs. The values
  // streamed behind it supply that on failure.
  EXPECT_EQ (std::memcmp (&Control, &E, sizeof (E)), 0)
    << int (Control.bCheckModelName) << int (Control.bCheckVersion) << int (Control.bShowModelName) << int (Control.bShowVersion)
    << int (Control.bAllowSameVersionUpdate) << int (Control.bCompareBeforeWrite) << int (Control.bVerifyChecksum) << int (Control.AllowAlp);
}

//                                                     Model Ver ShowM ShowV Same Cmp Sum Alp
INSTANTIATE_TEST_SUITE_P (
  Queries, ControlSwitchTest,
  ::testing::Values (
    SwitchCase { 0x00, 0, { 0, 0, 0, 1, 1, 0, 1, 0, 0 } },
    SwitchCase { 0x01, 0, { 0, 1, 0, 1, 1, 0, 1, 0, 0 } },
    SwitchCase { 0x02, 0, { 0, 0, 1, 1, 1, 0, 1, 0, 0 } },
    SwitchCase { 0x04, 0, { 0, 0, 0, 1, 1, 1, 1, 0, 0 } },
    SwitchCase { 0x08, 0, { 0, 0, 0, 1, 1, 0, 1, 1, 0 } },
    SwitchCase { 0x10, 0, { 0, 0, 0, 0, 1, 0, 1, 0, 0 } },
    SwitchCase { 0x20, 0, { 0, 0, 0, 1, 0, 0, 1, 0, 0 } },
    SwitchCase { 0x40, 0, { 0, 0, 0, 1, 1, 0, 0, 0, 0 } },
    SwitchCase { 0x80, 0, { 0, 0, 0, 1, 1, 0, 1, 0, 0 } },
    SwitchCase { 0x80, 1, { 0, 0, 0, 1, 1, 0, 1, 0, 1 } },
    SwitchCase { 0x00, 1, { 0, 0, 0, 1, 1, 0, 1, 0, 0 } },
    SwitchCase { 0xFF, 1, { 0, 1, 1, 0, 0, 1, 0, 1, 1 } }));

TEST_F (PlatformInfoTest, FlatForceFlashAnswersWithoutTheBios)
{
  g_sFunctionalSwitch.FlatForceFlash = 1;
  // The model name carries a mark to show that this path fills only the control switches and
  // leaves the platform block alone.
  Platform.ModelName[0] = u'Z';
  ASSERT_TRUE (SMI_GetPlatformInfo (&Platform, &Control));
  EXPECT_EQ (Bios.CountOf (0x11), 0u);
  EXPECT_EQ (Platform.ModelName[0], u'Z');
  // The fixed switches equal the row for AH 04h in the table above.
  BIOS_CONTROL_SWITCH E { 0, 0, 0, 1, 1, 1, 1, 0, 0 };
  EXPECT_EQ (std::memcmp (&Control, &E, sizeof (E)), 0);
}

// ---------------------------------------------------------------------------
// 46h
// ---------------------------------------------------------------------------

TEST_F (QueryTest, OemLabelIsWidenedFromTheBboAnswer)
{
  PLATFORM_INFO Platform {};
  BIOS_CONTROL_SWITCH Control {};
  Bios.On (0x46, [this] (HOST_SMI_REGISTERS &R) {
    // Unlike 10h, 11h and 13h, this function receives its page in RSI.
    uint8_t *Page = Bios.Mem (R.Rsi & 0xFFFFFFFF, 0x1000);
    std::memcpy (Page, "$BBO", 4);
    // The size includes the 8-byte head, so 14 leaves 6 characters. The label's length comes from
    // this field, as no terminator is written behind the text.
    Put32 (Page + 4, 8 + 6);
    std::memcpy (Page + 8, "LBL-01", 6);
    return uint8_t (0);
  });
  ASSERT_TRUE (SMI_GetOem1InformationExtending (&Platform, &Control));
  EXPECT_EQ (std::u16string (Platform.OemLabel), u"LBL-01");

  Bios.On (0x46, [this] (HOST_SMI_REGISTERS &R) {
    uint8_t *Page = Bios.Mem (R.Rsi & 0xFFFFFFFF, 0x1000);
    std::memcpy (Page, "$BBO", 4);
    // 0x2000 is more than the 0x1000-byte page, so the call must fail even though the status
    // reports success.
    Put32 (Page + 4, 0x2000);
    return uint8_t (0);
  });
  EXPECT_FALSE (SMI_GetOem1InformationExtending (&Platform, &Control));
  Bios.Status (0x46, 0xEF);
  EXPECT_FALSE (SMI_GetOem1InformationExtending (&Platform, &Control));
  EXPECT_TRUE (BuffersBalanced ());
}

// ---------------------------------------------------------------------------
// 13h
// ---------------------------------------------------------------------------

struct PartCase {
  const char *Name;
  uint8_t SizeCode;
  uint32_t SizeField;
  // Pairs of block size in units of 256 bytes and number of blocks: 0x10 stands for 0x1000 bytes
  // and 0x100 for 0x10000.
  std::vector<std::pair<uint16_t, uint16_t>> Map;
  uint32_t RomSize;
  uint32_t BlockSize;
  uint32_t Blocks;
};

class FlashPartTest : public QueryTest, public ::testing::WithParamInterface<PartCase> {};

TEST_P (FlashPartTest, RomSizeAndBlockTable)
{
  const PartCase &C = GetParam ();
  g_sFunctionalSwitch.FlashDevice = 3;
  Bios.On (0x13, [this, &C] (HOST_SMI_REGISTERS &R) {
    EXPECT_EQ (Cl (R), 3);
    EXPECT_EQ (R.Rsi, R.Rdi + 0x800);
    uint8_t *Page = Bios.Mem (R.Rdi & 0xFFFFFFFF, 0x1000);
    Page[0] = C.SizeCode;
    // The size field is written in every case but counts only with code 0xFF. The row for code 12
    // holds 0x123 here and still expects 0x400000.
    Put32 (Page + 0x44, C.SizeField);
    for (size_t I = 0; I < C.Map.size (); I++) {
      Put16 (Page + 0x800 + 4 * I, C.Map[I].first);
      Put16 (Page + 0x802 + 4 * I, C.Map[I].second);
    }
    return uint8_t (0);
  });
  UINT32 Rom = 0, Block = 0;
  ASSERT_TRUE (SMI_GetFlashPartInfo (&Rom, &Block, BlockTable));
  EXPECT_EQ (Rom, C.RomSize);
  EXPECT_EQ (Block, C.BlockSize);
  EXPECT_EQ (GetFlashBlockCount (), C.Blocks);
  // The flash is mapped so that it ends at 4 GiB: a ROM of 0x1000000 bytes starts at 0xFF000000.
  EXPECT_EQ (GetRomBaseAddress (), static_cast<uint32_t> (0x100000000ULL - C.RomSize));
  if (C.Blocks != 0) {
    EXPECT_EQ (+BlockTable[0].Address, GetRomBaseAddress ());
    uint32_t Next = GetRomBaseAddress ();
    for (uint32_t I = 0; I < C.Blocks; I++) {
      // The table must be free of gaps and overlaps. ASSERT stops at the first wrong address, as
      // one bad size would otherwise be reported for every later block.
      ASSERT_EQ (+BlockTable[I].Address, Next) << I;
      EXPECT_EQ (+BlockTable[I].Flag, 0);
      Next += BlockTable[I].Size;
    }
  }
  EXPECT_TRUE (BuffersBalanced ());
}

// Codes 0 to 11 mean 0x10000 shifted left by the code, so 6 gives 0x400000. "Code8Mixed" adds up
// to 16 + 254 + 16 = 286 blocks and reports the largest block size. A size of 0 or 0xFFFF ends the
// map, and entries behind it are ignored.
INSTANTIATE_TEST_SUITE_P (
  Queries, FlashPartTest,
  ::testing::Values (
    PartCase { "Code0", 0, 0, { { 0x10, 16 } }, 0x10000, 0x1000, 16 },
    PartCase { "Code8Mixed", 8, 0, { { 0x10, 16 }, { 0x100, 254 }, { 0x10, 16 } }, 0x1000000, 0x10000, 286 },
    PartCase { "Code11", 11, 0, { { 0x100, 2048 } }, 0x8000000, 0x10000, 2048 },
    PartCase { "Code12IsFourMiB", 12, 0x123, { { 0x10, 1 } }, 0x400000, 0x1000, 1 },
    PartCase { "CodeFFUsesTheField", 0xFF, 0x2000000, { { 0x10, 8192 } }, 0x2000000, 0x1000, 8192 },
    PartCase { "EmptyMap", 6, 0, { { 0, 5 } }, 0x400000, 0, 0 },
    PartCase { "EndedByFFFF", 6, 0, { { 0xFFFF, 5 }, { 0x10, 4 } }, 0x400000, 0, 0 },
    PartCase { "Exactly32768", 0xFF, 0x8000000, { { 0x10, 30000 }, { 0x10, 2768 } }, 0x8000000, 0x1000, 32768 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (QueryTest, BlockTableOverflowFailsAtEntry32769)
{
  Bios.On (0x13, [this] (HOST_SMI_REGISTERS &R) {
    uint8_t *Page = Bios.Mem (R.Rdi & 0xFFFFFFFF, 0x1000);
    Page[0] = 0xFF;
    Put32 (Page + 0x44, 0x8000000);
    Put16 (Page + 0x800, 0x10); Put16 (Page + 0x802, 30000);
    // 30000 + 2769 = 32769 blocks, one more than the largest table accepted in the test above.
    Put16 (Page + 0x804, 0x10); Put16 (Page + 0x806, 2769);
    return uint8_t (0);
  });
  UINT32 Rom = 0, Block = 0;
  World.ClearScreen ();
  EXPECT_FALSE (SMI_GetFlashPartInfo (&Rom, &Block, BlockTable));
  EXPECT_NE (Screen ().find ("SMI_GetFlashPartInfo (Flash table size not enough)"), std::string::npos);
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (QueryTest, BlockMapReadsAtMostSixtyFourEntries)
{
  Bios.On (0x13, [this] (HOST_SMI_REGISTERS &R) {
    uint8_t *Page = Bios.Mem (R.Rdi & 0xFFFFFFFF, 0x1000);
    Page[0] = 8;
    // The map has 100 valid entries and no end mark, so only the limit of 64 stops the reading.
    for (int I = 0; I < 100; I++) {
      Put16 (Page + 0x800 + 4 * I, 0x10);
      Put16 (Page + 0x802 + 4 * I, 1);
    }
    return uint8_t (0);
  });
  UINT32 Rom = 0, Block = 0;
  ASSERT_TRUE (SMI_GetFlashPartInfo (&Rom, &Block, BlockTable));
  EXPECT_EQ (GetFlashBlockCount (), 64u);
}

// ---------------------------------------------------------------------------
// 1Ch
// ---------------------------------------------------------------------------

struct AtpCase {
  uint8_t State;
  bool Result;
  bool Flag;
  const char *Message;
};

class AtpTest : public QueryTest, public ::testing::WithParamInterface<AtpCase> {};

TEST_P (AtpTest, StateBitsDecideTheFlash)
{
  const AtpCase &C = GetParam ();
  uint8_t State = C.State;
  // The status in AL is success in every row. The decision rests on the state bits in CL alone.
  Bios.On (0x1C, [State] (HOST_SMI_REGISTERS &R) { SetCl (R, State); return uint8_t (0); });
  // The flag outlives a call, so it is cleared first to show what this call does to it.
  SetAntiTheftFlag (FALSE);
  World.ClearScreen ();
  EXPECT_EQ (SMI_IsATpSupport () != 0, C.Result);
  EXPECT_EQ (GetAntiTheftFlag () != 0, C.Flag);
  if (C.Message[0] != 0) {
    EXPECT_NE (Screen ().find (C.Message), std::string::npos) << Screen ();
  }
}

// Bit 7 sets the flag, but only if the flash is allowed. Bit 0 refuses it, and so does bit 1
// unless bit 2 is set as well: 0xC3 fails and 0xC7 passes. Between 0xC3 and 0x83, bit 6 selects
// the message.
INSTANTIATE_TEST_SUITE_P (
  Queries, AtpTest,
  ::testing::Values (
    AtpCase { 0x00, true, false, "" },
    AtpCase { 0x80, true, true, "" },
    AtpCase { 0x81, false, false, "The system is in stolen mode. BIOS update is aborted!" },
    AtpCase { 0xC3, false, false, "The timer is not enough to program image!" },
    AtpCase { 0xC7, true, true, "" },
    AtpCase { 0x83, false, false, "Didaz Anti-Theft Technology 4.0 protection" }));

// ---------------------------------------------------------------------------
// 19h
// ---------------------------------------------------------------------------

struct WordsCase {
  const char *Name;
  bool Mfg;
  // nullptr turns the customization off, while an empty string leaves it on with nothing to send.
  const char *Custom;
  bool Ec;
  std::vector<uint8_t> Page;
};

class OemOdmTest : public QueryTest, public ::testing::WithParamInterface<WordsCase> {};

TEST_P (OemOdmTest, CommandWordsInTheirOrder)
{
  const WordsCase &C = GetParam ();
  g_sFunctionalSwitch.MfgMode = C.Mfg;
  g_sFunctionalSwitch.OemCustomization = C.Custom != nullptr;
  if (C.Custom != nullptr) {
    std::strcpy (g_sFunctionalSwitch.OemCustomString, C.Custom);
  }
  g_sFunctionalSwitch.UpdateEc = C.Ec;
  std::vector<uint8_t> Seen;
  Bios.On (0x19, [&] (HOST_SMI_REGISTERS &R) {
    EXPECT_EQ (Cl (R), 1);
    // One byte more than the expected words is read, and the zero appended below must match it, so
    // the end mark 0xFF is the last byte written.
    Seen = Bios.Read (R.Rdi & 0xFFFFFFFF, C.Page.size () + 1);
    // 0xEF counts as success for this function, and the next test shows that 0x86 does not.
    return uint8_t (0xEF);
  });
  EXPECT_TRUE (SMI_OEMODMCustomization ());
  std::vector<uint8_t> Expected = C.Page;
  Expected.push_back (0);
  EXPECT_EQ (Seen, Expected);
  EXPECT_TRUE (BuffersBalanced ());
}

// Each word ends with a zero and 0xFF closes the list. With no word to send the page holds a
// single zero before the end mark, and an empty custom string gives the same bytes.
INSTANTIATE_TEST_SUITE_P (
  Queries, OemOdmTest,
  ::testing::Values (
    WordsCase { "None", false, nullptr, false, { 0x00, 0xFF } },
    WordsCase { "EmptyCustom", false, "", false, { 0x00, 0xFF } },
    WordsCase { "Mfg", true, nullptr, false, { 'M', 'F', 'G', 0, 0xFF } },
    WordsCase { "All", true, "AB", true, { 'M', 'F', 'G', 0, 'A', 'B', 0, 'E', 'C', 'C', 'M', 'D', 0, 0xFF } }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (QueryTest, OemOdmErrorStatusFails)
{
  Bios.Status (0x19, 0x86);
  EXPECT_FALSE (SMI_OEMODMCustomization ());
  // The test does not set a retry count, so the five calls come from the value already in force.
  EXPECT_EQ (Bios.CountOf (0x19), 5u);
  EXPECT_TRUE (BuffersBalanced ());
}

}  // namespace zapci_test
