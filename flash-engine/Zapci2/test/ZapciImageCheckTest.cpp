// Image checks by the BIOS (1Bh pages, 45h condition, 4Dh slices) and the
// ROM selection (54h) against the fake BIOS.
#include "Zapci2TestSupport.h"

namespace zapci_test {

namespace {

// ---------------------------------------------------------------------------
// 1Bh
// ---------------------------------------------------------------------------

struct PageSeen {
  uint32_t Size;
  uint32_t Address;
  std::vector<uint8_t> Data;
};

class SkipModelTest : public Zapci2Test {
 protected:
  void SetUp () override
  {
    Zapci2Test::SetUp ();
    for (uint32_t I = 0; I < 8; I++) {
      Blocks[I].Address = 0xFF800000u + I * 0x1000;
      Blocks[I].Size    = 0x1000;
      Blocks[I].Flag    = 0;
    }
  }
  // Answers per page, in order; the last one repeats.
  void Answer (std::vector<uint8_t> Statuses)
  {
    // The statuses are captured by copy, since the handler outlives the parameter. Each call is
    // recorded before its status is picked, so size () - 1 is the index of the current call: with
    // { 28h, 13h } the third call still gets index 1. The list must hold at least one status.
    Bios.On (0x1B, [=, this] (HOST_SMI_REGISTERS &R) {
      Pages.push_back ({ static_cast<uint32_t> (R.Rcx), static_cast<uint32_t> (R.Rdi), Bios.Read (R.Rsi & 0xFFFFFFFF, 4096) });
      return Statuses[std::min (Pages.size () - 1, Statuses.size () - 1)];
    });
  }
  // The seed tells an EC image (3) from a BIOS image (9). The bytes repeat every 256, so two pages
  // of one image look alike and the address has to tell them apart.
  std::vector<uint8_t> Image (size_t Size, uint8_t Seed)
  {
    std::vector<uint8_t> V (Size);
    for (size_t I = 0; I < Size; I++) {
      V[I] = static_cast<uint8_t> (Seed + I * 11);
    }
    return V;
  }
  FLASH_BLOCK_ENTRY Blocks[8];
  std::vector<PageSeen> Pages;
};

// An update of the EC alone returns false without a single 1Bh, in both ways of asking for it. The
// first option is cleared before the second is set, so that each is seen to do this by itself.
TEST_F (SkipModelTest, EcOnlyUpdateNeverAsksTheBios)
{
  Answer ({ 0 });
  auto Bios1 = Image (0x2000, 1);
  g_sFunctionalSwitch.UpdateEc = 1;
  EXPECT_FALSE (SMI_SkipModelCheckVerify (0x2000, 0, Blocks, Bios1.data (), nullptr));
  g_sFunctionalSwitch.UpdateEc = 0;
  g_sFunctionalSwitch.UpdateEcWithPercentage = 1;
  EXPECT_FALSE (SMI_SkipModelCheckVerify (0x2000, 0, Blocks, Bios1.data (), nullptr));
  EXPECT_EQ (Bios.CountOf (0x1B), 0u);
}

struct SkipCase {
  const char *Name;
  bool EcWithBios;
  uint32_t EcBytes;
  uint32_t BiosBytes;
  std::vector<uint8_t> Statuses;
  bool Expected;
  size_t Pages;
};

class SkipModelCaseTest : public SkipModelTest, public ::testing::WithParamInterface<SkipCase> {};

// Whole pages are sent in order until a status decides. 00h and EFh end the check with true, 28h
// asks for the next page, and 13h ends it with false. Running out of pages while the BIOS still
// answers 28h is false too, so a missing verdict does not pass as consent.
TEST_P (SkipModelCaseTest, PagesGoOutUntilTheBiosDecides)
{
  const SkipCase &C = GetParam ();
  // One attempt per page keeps the page order readable (retries below).
  g_sFunctionalSwitch.SMIErrorRetryCount = 1;
  Answer (C.Statuses);
  g_sFunctionalSwitch.UpdateEcWithBios = C.EcWithBios;
  auto Ec   = Image (C.EcBytes, 3);
  auto Bios1 = Image (C.BiosBytes, 9);
  EXPECT_EQ (SMI_SkipModelCheckVerify (C.BiosBytes, C.EcBytes, Blocks, Bios1.data (), Ec.data ()), C.Expected);
  ASSERT_EQ (Pages.size (), C.Pages);
  // EC pages go first and count only with the option set; this number is where the BIOS pages
  // start. For 0x2000 EC bytes it is 2, so Pages[2] must match the first block and the first BIOS
  // page.
  const uint32_t EcPages = C.EcWithBios ? C.EcBytes / 4096 : 0;
  for (uint32_t I = 0; I < Pages.size (); I++) {
    SCOPED_TRACE (I);
    EXPECT_EQ (Pages[I].Size, 4096u);
    if (I < EcPages) {
      EXPECT_EQ (Pages[I].Address, I * 4096u);
      EXPECT_TRUE (std::equal (Pages[I].Data.begin (), Pages[I].Data.end (), Ec.begin () + I * 4096));
    } else {
      EXPECT_EQ (Pages[I].Address, uint32_t (Blocks[I - EcPages].Address));
      EXPECT_TRUE (std::equal (Pages[I].Data.begin (), Pages[I].Data.end (), Bios1.begin () + (I - EcPages) * 4096));
    }
  }
  EXPECT_TRUE (BuffersBalanced ());
}

// Only full pages go out: 0x2800 bytes are two and a half pages, so two calls. A refusal at the
// second of three pages ends the loop there, and 0x2000 bytes each of EC and BIOS make 2 + 2 = 4
// calls.
INSTANTIATE_TEST_SUITE_P (
  Check, SkipModelCaseTest,
  ::testing::Values (
    SkipCase { "AllowedAtFirstPage", false, 0, 0x3000, { 0x00 }, true, 1 },
    SkipCase { "NotSupported", false, 0, 0x3000, { 0xEF }, true, 1 },
    SkipCase { "AllowedAtLastPage", false, 0, 0x3000, { 0x28, 0x28, 0x00 }, true, 3 },
    SkipCase { "AlwaysWantsMore", false, 0, 0x3000, { 0x28 }, false, 3 },
    SkipCase { "Refused", false, 0, 0x3000, { 0x28, 0x13 }, false, 2 },
    SkipCase { "PartialPageNotSent", false, 0, 0x2800, { 0x28 }, false, 2 },
    SkipCase { "EcPagesFirst", true, 0x2000, 0x2000, { 0x28 }, false, 4 },
    SkipCase { "EcIgnoredWithoutEcOption", false, 0x2000, 0x1000, { 0x28 }, false, 1 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// All three attempts go to page 0. Its last answer is still a refusal, so page 1 is not sent,
// though the image has two pages.
TEST_F (SkipModelTest, EachPageIsRetriedBeforeItsVerdict)
{
  g_sFunctionalSwitch.SMIErrorRetryCount = 3;
  Answer ({ 0x13 });
  auto Bios1 = Image (0x2000, 1);
  EXPECT_FALSE (SMI_SkipModelCheckVerify (0x2000, 0, Blocks, Bios1.data (), nullptr));
  EXPECT_EQ (Pages.size (), 3u);
  EXPECT_EQ (Pages[2].Address, uint32_t (Blocks[0].Address));
}

// Page 0 uses up two attempts with 28h, which moves on to page 1. There 28h is followed by 00h,
// which allows the flash after four calls, so page 2 never goes out.
TEST_F (SkipModelTest, WantsMoreIsRetriedToo)
{
  // Every answer but 00h is retried; the last one of a page decides.
  g_sFunctionalSwitch.SMIErrorRetryCount = 2;
  Answer ({ 0x28, 0x28, 0x28, 0x00 });
  auto Bios1 = Image (0x3000, 1);
  EXPECT_TRUE (SMI_SkipModelCheckVerify (0x3000, 0, Blocks, Bios1.data (), nullptr));
  ASSERT_EQ (Pages.size (), 4u);
  EXPECT_EQ (Pages[0].Address, uint32_t (Blocks[0].Address));
  EXPECT_EQ (Pages[1].Address, uint32_t (Blocks[0].Address));
  EXPECT_EQ (Pages[2].Address, uint32_t (Blocks[1].Address));
  EXPECT_EQ (Pages[3].Address, uint32_t (Blocks[1].Address));
}

// ---------------------------------------------------------------------------
// 45h
// ---------------------------------------------------------------------------

class CondDataTest : public Zapci2Test {
 protected:
  // Plays the BIOS side of 45h. The record comes by ECX, and the answer replaces it in place: 8
  // bytes of signature, size at 8, verdict at 12. A null signature leaves the page as the caller
  // filled it, for a BIOS that returns nothing but a status.
  void AnswerCnd (uint8_t Al, const char *Signature, uint32_t Size, uint8_t Verdict)
  {
    Bios.On (0x45, [=, this] (HOST_SMI_REGISTERS &R) {
      uint64_t A = R.Rcx & 0xFFFFFFFF;
      // The record states its own length at offset 8; it is read and used for the copy before the
      // answer overwrites that very field.
      uint32_t InSize = Get32 (Bios.Mem (A + 8, 4));
      Input = Bios.Read (A, InSize);
      if (Signature != nullptr) {
        std::memcpy (Bios.Mem (A, 8), Signature, 8);
        Put32 (Bios.Mem (A + 8, 4), Size);
        *Bios.Mem (A + 12) = Verdict;
      }
      return Al;
    });
  }
  std::vector<uint8_t> Input;
};

// The input is a 16-byte head plus the data without its closing NUL: 16 + 7 for "1.02.03" gives
// 23. The answer is a shorter record of 8 + 4 + 1 = 13 bytes.
TEST_F (CondDataTest, InputRecordAndVerdict)
{
  AnswerCnd (0, "$CHKCNDO", 13, 0x01);
  const char Data[] = "1.02.03";
  UINT8 Result = 0xEE;
  EXPECT_TRUE (SMI_CheckCondData (0x05, 2, 7, Data, &Result));
  EXPECT_EQ (Result, 0x01);
  ASSERT_EQ (Input.size (), 23u);
  EXPECT_EQ (std::string (Input.begin (), Input.begin () + 8), "$CHKCNDI");
  EXPECT_EQ (Get32 (Input.data () + 8), 23u);
  EXPECT_EQ (Input[12], 0x05);
  EXPECT_EQ (Input[13], 2);
  EXPECT_EQ (Get16 (Input.data () + 14), 7u);
  EXPECT_EQ (std::string (Input.begin () + 16, Input.end ()), "1.02.03");
  auto Call = Bios.CallsOf (0x45)[0];
  EXPECT_EQ (Call.In.Rsi & 0xFFFFFFFF, 0u);
  EXPECT_EQ (Call.In.Rdi & 0xFFFFFFFF, 0u);
  EXPECT_TRUE (Traced ("SMI_CheckCondData"));
  EXPECT_TRUE (BuffersBalanced ());
}

struct CondCase {
  const char *Name;
  uint8_t Format;
  uint8_t Al;
  const char *Signature;
  uint32_t Size;
  bool Expected;
  uint8_t Result;     // preset EEh
  size_t Calls;
  const char *Exit;
};

class CondCaseTest : public CondDataTest, public ::testing::WithParamInterface<CondCase> {};

// Result starts at EEh, so a changed byte shows that a verdict was stored. The number of calls
// tells how each failure is handled: a bad status is tried twice, a malformed answer with status
// 00h is final after one call, and an unknown format is refused before the SMI.
TEST_P (CondCaseTest, Answers)
{
  const CondCase &C = GetParam ();
  g_sFunctionalSwitch.SMIErrorRetryCount = 2;
  AnswerCnd (C.Al, C.Signature, C.Size, 0x00);
  UINT8 Result = 0xEE;
  EXPECT_EQ (SMI_CheckCondData (1, C.Format, 3, "abc", &Result), C.Expected);
  EXPECT_EQ (Result, C.Result);
  EXPECT_EQ (Bios.CountOf (0x45), C.Calls);
  EXPECT_TRUE (Traced (C.Exit)) << Screen ();
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Check, CondCaseTest,
  ::testing::Values (
    CondCase { "Allowed", 3, 0x00, "$CHKCNDO", 13, true, 0x00, 1, "SMI_CheckCondData" },
    CondCase { "FormatFourRefusedWithoutCall", 4, 0x00, "$CHKCNDO", 13, false, 0xEE, 0, "SMI_CheckCondData (unsupport data format)" },
    // A BIOS without 45h gives no verdict: the result stays untouched.
    CondCase { "NotSupportedNoVerdict", 0, 0xEF, nullptr, 0, true, 0xEE, 2, "SMI_CheckCondData" },
    // A failed call is a failure, never an unset result taken as a verdict.
    CondCase { "FailedCallIsAFailure", 0, 0x07, nullptr, 0, false, 0xEE, 2, "SMI_CheckCondData (ZAPCI 45h failed)" },
    CondCase { "WrongSignature", 0, 0x00, "$CHKCNDX", 13, false, 0xEE, 1, "SMI_CheckCondData (Signature not match)" },
    CondCase { "InputLeftInPlace", 0, 0x00, "$CHKCNDI", 19, false, 0xEE, 1, "SMI_CheckCondData (Signature not match)" },
    CondCase { "ShortStructure", 0, 0x00, "$CHKCNDO", 12, false, 0xEE, 1, "SMI_CheckCondData (Structure size error)" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// The record takes 16 + 5000 = 5016 bytes, more than one 4 KiB page, so a fixed one-page buffer
// would overflow.
TEST_F (CondDataTest, LongDataGetsABufferLargeEnough)
{
  AnswerCnd (0, "$CHKCNDO", 13, 0x02);
  std::string Data (5000, 'v');
  UINT8 Result = 0;
  EXPECT_TRUE (SMI_CheckCondData (1, 0, static_cast<UINT16> (Data.size ()), Data.c_str (), &Result));
  EXPECT_EQ (Result, 0x02);
  ASSERT_EQ (Input.size (), 5016u);
  EXPECT_EQ (std::string (Input.begin () + 16, Input.end ()), Data);
  EXPECT_TRUE (BuffersBalanced ());
}

// ---------------------------------------------------------------------------
// 4Dh
// ---------------------------------------------------------------------------

TEST_F (Zapci2Test, FlashWindowAddresses)
{
  // The flash ends at 4 GiB, so 16 MiB start at 100000000h - 1000000h = FF000000h, and the offset
  // is the address less that start.
  RomSize = 0x1000000;
  uint32_t Offset = 0xAAAA;
  EXPECT_TRUE (IsRomAddress (0xFF000000));
  EXPECT_TRUE (RomAddressToOffset (0xFF000000, &Offset));
  EXPECT_EQ (Offset, 0u);
  EXPECT_TRUE (RomAddressToOffset (0xFFFFFFFF, &Offset));
  EXPECT_EQ (Offset, 0xFFFFFFu);
  Offset = 0xAAAA;
  EXPECT_FALSE (IsRomAddress (0xFEFFFFFF));
  EXPECT_FALSE (RomAddressToOffset (0xFEFFFFFF, &Offset));
  EXPECT_EQ (Offset, 0xAAAAu);
  // With size 0 the window is empty, and even the top byte below 4 GiB is outside it.
  RomSize = 0;
  EXPECT_FALSE (IsRomAddress (0xFFFFFFFF));
}

struct Exchange {
  uint32_t SliceSize;
  uint32_t SliceAddress;     // EDI in
  std::vector<uint8_t> Data;
};

class SpecificCheckTest : public Zapci2Test {
 protected:
  void SetUp () override
  {
    Zapci2Test::SetUp ();
    RomSize = 0x400000;     // window FFC00000h-FFFFFFFFh
    ImageBytes.resize (0x400000);
    for (size_t I = 0; I < ImageBytes.size (); I++) {
      // Mixing in the higher bits makes neighbouring 256-byte stretches differ, so a slice taken
      // from offset 0 instead of 0x100 is noticed.
      ImageBytes[I] = static_cast<uint8_t> ((I >> 8) ^ I);
    }
  }
  // Scripted answers: {AL, next size, next address, permission}.
  struct Step {
    uint8_t Al;
    uint32_t Size;
    uint32_t Address;
    uint32_t Permission;
  };
  void Script (std::vector<Step> Steps)
  {
    // ECX and EDI go both ways: on entry they describe the slice being handed over, on return the
    // slice wanted next, with ESI giving the permission bits. The entry values are therefore
    // recorded before the script overwrites them.
    Bios.On (0x4D, [=, this] (HOST_SMI_REGISTERS &R) {
      uint32_t Size = static_cast<uint32_t> (R.Rcx);
      uint64_t Edi  = R.Rdi & 0xFFFFFFFF;
      Seen.push_back ({ Size, static_cast<uint32_t> (Edi), Size != 0 ? Bios.Read (Edi, Size) : std::vector<uint8_t> {} });
      const Step &S = Steps[std::min (Seen.size () - 1, Steps.size () - 1)];
      R.Rcx = S.Size;
      R.Rdi = S.Address;
      R.Rsi = S.Permission;
      return S.Al;
    });
  }
  std::vector<uint8_t> ImageBytes;
  std::vector<Exchange> Seen;
};

// Each answer names the slice for the following call, so requests lead the data by one: the 0x100
// bytes asked for by the first answer arrive in Seen[1], the 0x10000 of the second in Seen[2]. The
// BIOS asks by flash address, while EDI on entry holds the address of a memory buffer with the
// bytes.
TEST_F (SpecificCheckTest, SlicesAreServedUntilTheBiosIsDone)
{
  Script ({ { 0x28, 0x100, 0xFFC00000, 0 }, { 0x28, 0x10000, 0xFFC10000, 0 }, { 0x00, 0, 0, 0 } });
  EXPECT_TRUE (SMI_SpecificCheckByBios (ImageBytes.data (), 0x400000, 1));
  ASSERT_EQ (Seen.size (), 3u);
  // The first exchange carries an empty slice.
  EXPECT_EQ (Seen[0].SliceSize, 0u);
  EXPECT_EQ (Seen[0].SliceAddress, 0u);
  EXPECT_EQ (Seen[1].SliceSize, 0x100u);
  EXPECT_TRUE (std::equal (Seen[1].Data.begin (), Seen[1].Data.end (), ImageBytes.begin ()));
  EXPECT_EQ (Seen[2].SliceSize, 0x10000u);
  EXPECT_TRUE (std::equal (Seen[2].Data.begin (), Seen[2].Data.end (), ImageBytes.begin () + 0x10000));
  auto Call = Bios.CallsOf (0x4D)[1];
  EXPECT_EQ (Call.In.Rax & 0xFFFFFFFF, 0x4DEFu);
  EXPECT_EQ (Call.In.Rbx & 0xFFFFFFFF, 0x2456354Eu);
  EXPECT_EQ (Call.In.Rsi & 0xFFFFFFFF, 0u);
  EXPECT_LT ((Call.In.Rdi & 0xFFFFFFFF) + 0x100, 0x100000000ULL);
  EXPECT_TRUE (Traced ("SMI_SpecificCheckByBios (ZAPCI_SUCCESS)"));
  EXPECT_TRUE (BuffersBalanced ());
}

struct SliceCase {
  const char *Name;
  uint8_t Al;
  uint32_t Size;
  uint32_t Address;
  uint32_t Permission;
  uint32_t ImageSize;
  bool Expected;
  const char *Exit;
};

class SpecificCheckCaseTest : public SpecificCheckTest, public ::testing::WithParamInterface<SliceCase> {};

TEST_P (SpecificCheckCaseTest, Verdicts)
{
  const SliceCase &C = GetParam ();
  // One attempt per exchange: 20h and other statuses are retried (below).
  g_sFunctionalSwitch.SMIErrorRetryCount = 1;
  // The second step ends the flow with success, so an accepted slice leads to the ZAPCI_SUCCESS
  // exit and not to another request.
  Script ({ { C.Al, C.Size, C.Address, C.Permission }, { 0x00, 0, 0, 0 } });
  EXPECT_EQ (SMI_SpecificCheckByBios (ImageBytes.data (), C.ImageSize, 1), C.Expected);
  EXPECT_TRUE (Traced (C.Exit)) << Screen ();
  EXPECT_TRUE (BuffersBalanced ());
}

// The mask passed is 1: permission 0x1 shares a bit with it and denies, 0x6 does not. The limits
// are tried at their edges: 0x10000 is served and 0x10001 refused, FFBFFFFFh is one below the
// window, and FFD00000h gives offset 0x100000, equal to the image size and so already outside.
INSTANTIATE_TEST_SUITE_P (
  Check, SpecificCheckCaseTest,
  ::testing::Values (
    SliceCase { "NotSupported", 0xEF, 0, 0, 0, 0x400000, true, "SMI_SpecificCheckByBios (ZAPCI_FUN_NOT_SUPPORTED)" },
    SliceCase { "DeniedByMaskedBit", 0x20, 0, 0, 0x1, 0x400000, false, "SMI_SpecificCheckByBios (DOVO_PERMISSION_DENY)" },
    SliceCase { "DeniedOtherBitsOnly", 0x20, 0, 0, 0x6, 0x400000, true, "SMI_SpecificCheckByBios (check feature success)" },
    SliceCase { "SixtyFourKiBServed", 0x28, 0x10000, 0xFFC00000, 0, 0x400000, true, "SMI_SpecificCheckByBios (ZAPCI_SUCCESS)" },
    SliceCase { "SliceTooLarge", 0x28, 0x10001, 0xFFC00000, 0, 0x400000, false, "SMI_SpecificCheckByBios (SIZE > 64K)" },
    SliceCase { "BelowTheWindow", 0x28, 0x100, 0xFFBFFFFF, 0, 0x400000, false, "SMI_SpecificCheckByBios (Invalid Address)" },
    SliceCase { "PastTheImage", 0x28, 0x100, 0xFFD00000, 0, 0x100000, false, "SMI_SpecificCheckByBios (Offset >= ImageSize)" },
    SliceCase { "OtherStatus", 0x13, 0, 0, 0, 0x400000, false, "SMI_SpecificCheckByBios (byResult = Others)" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// The slice starts at FFC00C00h - FFC00000h = 0xC00, so 0x1000 - 0xC00 = 0x400 bytes come from the
// image. The other 0x400 are sent as zeros: the BIOS still gets the size it asked for, and nothing
// is read beyond the image.
TEST_F (SpecificCheckTest, SliceRunningPastTheImageEndReadsOnlyImageBytes)
{
  // Image of 0x1000 bytes in a 4 MiB window: the BIOS asks 0x800 bytes at 0xC00.
  std::vector<uint8_t> Small (ImageBytes.begin (), ImageBytes.begin () + 0x1000);
  Script ({ { 0x28, 0x800, 0xFFC00C00, 0 }, { 0x00, 0, 0, 0 } });
  EXPECT_TRUE (SMI_SpecificCheckByBios (Small.data (), 0x1000, 1));
  ASSERT_EQ (Seen.size (), 2u);
  ASSERT_EQ (Seen[1].Data.size (), 0x800u);
  EXPECT_TRUE (std::equal (Seen[1].Data.begin (), Seen[1].Data.begin () + 0x400, Small.begin () + 0xC00));
  EXPECT_TRUE (std::all_of (Seen[1].Data.begin () + 0x400, Seen[1].Data.end (), [] (uint8_t B) { return B == 0; }));
}

TEST_F (SpecificCheckTest, OtherStatusesAreRetriedWithTheDelay)
{
  g_sFunctionalSwitch.SMIErrorRetryCount = 3;
  g_sFunctionalSwitch.SMIErrorRetryDelay = 40;
  World.StalledUs = 0;
  Script ({ { 0x13, 0, 0, 0 } });
  EXPECT_FALSE (SMI_SpecificCheckByBios (ImageBytes.data (), 0x400000, 1));
  EXPECT_EQ (Seen.size (), 3u);
  // Here each of the three attempts is followed by the pause, the last one too: 3 * 40 = 120.
  EXPECT_EQ (World.StalledUs, 120u);
}

TEST_F (SpecificCheckTest, RetryResendsTheSameSliceWhateverTheFailedAnswerSaid)
{
  // The failed answer claims a 128 KiB slice: the retry still sends the
  // 0x100 bytes asked for before, and nothing past the staging buffer.
  g_sFunctionalSwitch.SMIErrorRetryCount = 3;
  Script ({ { 0x28, 0x100, 0xFFC00100, 0 }, { 0x13, 0x20000, 0xFFC00000, 0 }, { 0x00, 0, 0, 0 } });
  EXPECT_TRUE (SMI_SpecificCheckByBios (ImageBytes.data (), 0x400000, 1));
  ASSERT_EQ (Seen.size (), 3u);
  EXPECT_EQ (Seen[1].SliceSize, 0x100u);
  EXPECT_EQ (Seen[2].SliceSize, 0x100u);
  EXPECT_EQ (Seen[2].Data, Seen[1].Data);
  EXPECT_TRUE (std::equal (Seen[2].Data.begin (), Seen[2].Data.end (), ImageBytes.begin () + 0x100));
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (Zapci2Test, SliceLargerThanTheStagingBufferIsNeverSent)
{
  Bios.Status (0x4D, 0x00);
  std::vector<uint8_t> Staging (0x10000);
  UINT32 Size = 0x10001, Address = 0, Permission = 0;
  // FFh is the function's own refusal, told apart from the 00h the fake BIOS is set to return.
  // 0x10001 is one byte over the 64 KiB buffer.
  EXPECT_EQ (AsmPassingImageSpecificCheck (Staging.data (), &Size, &Address, &Permission), 0xFF);
  EXPECT_EQ (Bios.CountOf (0x4D), 0u);
}

// One script step repeats for good, so only the limit on exchanges can end the loop. The opening
// empty exchange counts towards it.
TEST_F (SpecificCheckTest, EndlessSliceRequestsAreBounded)
{
  Script ({ { 0x28, 0x10, 0xFFC00000, 0 } });
  EXPECT_FALSE (SMI_SpecificCheckByBios (ImageBytes.data (), 0x400000, 1));
  EXPECT_EQ (Seen.size (), SPECIFIC_CHECK_MAX_EXCHANGES);
  EXPECT_TRUE (Traced ("SMI_SpecificCheckByBios (Too many slices)"));
  EXPECT_TRUE (BuffersBalanced ());
}

// ---------------------------------------------------------------------------
// 54h
// ---------------------------------------------------------------------------

struct RomIdxCase {
  const char *Name;
  uint8_t Al;
  uint32_t Ecx;
  bool Expected;
  uint32_t Count;
  int32_t Current;
};

class RomIndexTest : public Zapci2Test, public ::testing::WithParamInterface<RomIdxCase> {};

// ECX packs two numbers: the current ROM in the low four bits and the count above them, so 0x25 is
// count 2 and current 5, passed on as it is. Both are stored even when the status is EFh and the
// call returns false.
TEST_P (RomIndexTest, ReadTakesTheBitsAsTheyCome)
{
  const RomIdxCase &C = GetParam ();
  Bios.On (0x54, [&] (HOST_SMI_REGISTERS &R) { R.Rcx = C.Ecx; return C.Al; });
  UINT32 Count = 99;
  INT32 Current = 99;
  EXPECT_EQ (SMI_V5NGetBiosRomIdx (&Count, &Current), C.Expected);
  EXPECT_EQ (Count, C.Count);
  EXPECT_EQ (Current, C.Current);
  auto Call = Bios.CallsOf (0x54).at (0);
  EXPECT_EQ (Call.In.Rax & 0xFFFFFFFF, 0x54EFu);
  EXPECT_EQ (Call.In.Rbx & 0xFFFFFFFF, 0x2456354Eu);
  EXPECT_EQ (Call.In.Rcx & 0xFFFFFFFF, 0u);
  EXPECT_EQ (Bios.CountOf (0x54), 1u);
  EXPECT_TRUE (Shows ("SMI_V5NGetBiosRomIdx Ret="));
}

INSTANTIATE_TEST_SUITE_P (
  Rom, RomIndexTest,
  ::testing::Values (
    RomIdxCase { "TwoRomsCurrentFive", 0x00, 0x25, true, 2, 5 },
    RomIdxCase { "OneRom", 0x00, 0x10, true, 1, 0 },
    RomIdxCase { "FailureStillStoresTheBits", 0xEF, 0x21, false, 2, 1 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// Bit 7 marks a selection: without it, choosing ROM 0 would send ECX = 0, the same as the read
// call. ROM 1 goes out as 0x80 | 1 = 0x81. A failed selection is not repeated, which makes two
// calls in total.
TEST_F (Zapci2Test, RomSelectSetsBitSeven)
{
  Bios.Status (0x54, 0x00);
  EXPECT_TRUE (SMI_V5NSetBiosRomIdx (1));
  EXPECT_EQ (Bios.CallsOf (0x54).at (0).In.Rcx & 0xFFFFFFFF, 0x81u);
  EXPECT_TRUE (Shows ("SMI_V5NSetBiosRomIdx Ret="));
  Bios.Status (0x54, 0xEF);
  EXPECT_FALSE (SMI_V5NSetBiosRomIdx (0));
  EXPECT_EQ (Bios.CallsOf (0x54).at (1).In.Rcx & 0xFFFFFFFF, 0x80u);
  EXPECT_EQ (Bios.CountOf (0x54), 2u);
}

}  // namespace

}  // namespace zapci_test
