// OEM extra data (41h, 42h, with the PFAT queries), the native ME update
// (32h) with its progress polling, and the OEM password SMI.
#include "Zapci2TestSupport.h"

#include <map>

namespace zapci_test {

namespace {

// ---------------------------------------------------------------------------
// 41h
// ---------------------------------------------------------------------------

// Writes a "$EDO" answer of Size bytes over the page.
struct Edo {
  uint32_t Size = 24;
  uint8_t BlockCode = 0xFF;
  uint8_t DataCode = 0xFF;
  uint32_t Physical = 0;
  // Bit 2000h says that a value follows at offset 16, bit 8000h that the type is not supported; a
  // bit such as 0004h is refused as incorrect data.
  uint16_t Status = 0;
  uint64_t Value = 0;
};

class ExtraDataTest : public Zapci2Test {
 protected:
  // ECX points at a page that is request and answer in one. The 14-byte request (signature, size,
  // two codes, data size) is saved first, then the 24-byte record is laid over it, status at 14
  // and value at 16. Size may claim more or less than is written, which the copy tests use.
  void AnswerEdo (uint8_t Al, const Edo &E)
  {
    Bios.On (0x41, [=, this] (HOST_SMI_REGISTERS &R) {
      uint64_t A = R.Rcx & 0xFFFFFFFF;
      Inputs.push_back (Bios.Read (A, 14));
      uint8_t *P = Bios.Mem (A, 4096);
      std::memcpy (P, "$EDO", 4);
      Put32 (P + 4, E.Size);
      P[8] = E.BlockCode;
      P[9] = E.DataCode;
      Put32 (P + 10, E.Physical);
      Put16 (P + 14, E.Status);
      std::memcpy (P + 16, &E.Value, 8);
      std::memset (P + 24, 0x77, 4096 - 24);   // answer bytes beyond the record
      return Al;
    });
  }
  std::vector<std::vector<uint8_t>> Inputs;
};

// EFh means no support, while 01h counts as support just like 00h. Inputs is emptied at the start
// of each round, so that Inputs[0] belongs to the status being tried.
TEST_F (ExtraDataTest, PfatSupportQueryRecordAndVerdicts)
{
  struct { uint8_t Al; bool Supported; } Cases[] = { { 0x00, true }, { 0x01, true }, { 0xEF, false } };
  for (auto &C : Cases) {
    SCOPED_TRACE (int (C.Al));
    Inputs.clear ();
    AnswerEdo (C.Al, Edo {});
    EXPECT_EQ (IsPfatSupport (), C.Supported);
    ASSERT_FALSE (Inputs.empty ());
    const auto &In = Inputs[0];
    EXPECT_EQ (std::string (In.begin (), In.begin () + 4), "$EDI");
    EXPECT_EQ (Get32 (In.data () + 4), 14u);
    EXPECT_EQ (In[8], 0x58);
    EXPECT_EQ (In[9], 0xFF);
    EXPECT_EQ (Get32 (In.data () + 10), 0u);
    EXPECT_TRUE (BuffersBalanced ());
  }
}

struct PfatCase {
  const char *Name;
  uint8_t Al;
  Edo Answer;
  uint32_t DataSize;
  bool Expected;
  uint64_t Value;       // expected *Value (preset 0x1111)
  const char *Text;     // on the screen, or ""
};

class PfatDataTest : public ExtraDataTest, public ::testing::WithParamInterface<PfatCase> {};

// The answer has to show enough room for DataSize, and Value changes only when the status says
// that a value follows. The preset 0x1111 shows that the other answers, good or bad, leave it
// alone.
TEST_P (PfatDataTest, AnswerIsJudged)
{
  const PfatCase &C = GetParam ();
  AnswerEdo (C.Al, C.Answer);
  UINT64 Value = 0x1111;
  EXPECT_EQ (SMI_PfatDataComm (0x58, 0xFF, C.DataSize, &Value), C.Expected) << Screen ();
  EXPECT_EQ (Value, C.Value);
  if (C.Text[0] != '\0') {
    EXPECT_TRUE (Shows (C.Text)) << Screen ();
  }
  ASSERT_FALSE (Inputs.empty ());
  EXPECT_EQ (Get32 (Inputs[0].data () + 10), C.DataSize);
  EXPECT_TRUE (BuffersBalanced ());
}

static Edo MakeEdo (uint32_t Size, uint8_t B, uint8_t D, uint32_t Phys, uint16_t St, uint64_t V)
{
  Edo E;
  E.Size = Size; E.BlockCode = B; E.DataCode = D; E.Physical = Phys; E.Status = St; E.Value = V;
  return E;
}

// A physical size equal to DataSize is enough, and one byte less is refused. In the cut-off case
// the status promises a value, but Size 16 ends right where the value would begin, so it is not
// taken. With a physical size of 0 the block and data codes decide.
INSTANTIATE_TEST_SUITE_P (
  Extra, PfatDataTest,
  ::testing::Values (
    PfatCase { "PhysicalSizeEqual", 0, MakeEdo (24, 0xFF, 0xFF, 0x3000, 0, 0), 0x3000, true, 0x1111, "" },
    PfatCase { "PhysicalSizeTooSmall", 0, MakeEdo (24, 0xFF, 0xFF, 0x2FFF, 0, 0), 0x3000, false, 0x1111,
               "BIOS report physical size = 0x3000" },
    PfatCase { "BlockCodeWithPhysicalSize", 0, MakeEdo (24, 0x01, 0xFF, 0x3000, 0, 0), 0x3000, true, 0x1111, "" },
    PfatCase { "CodeByDataIndex", 0, MakeEdo (24, 0xFF, 0x01, 0, 0, 0), 0x20000, true, 0x1111, "" },
    PfatCase { "BothCodes", 0, MakeEdo (24, 0x02, 0x03, 0, 0, 0), 0x10, false, 0x1111, "BIOS report block size = 0x2" },
    PfatCase { "ValueFollows", 0, MakeEdo (24, 0xFF, 0xFF, 0x100, 0x2000, 0xAABBCCDD11223344ULL), 0x10, true,
               0xAABBCCDD11223344ULL, "" },
    PfatCase { "ValueCutOffBySize", 0, MakeEdo (16, 0xFF, 0xFF, 0x100, 0x2000, 0x55), 0x10, false, 0x1111,
               "BIOS return data incorrect!" },
    PfatCase { "TypeNotSupported", 0, MakeEdo (24, 0xFF, 0xFF, 0x100, 0x8000, 0), 0x10, false, 0x1111, "Type not support." },
    PfatCase { "OtherStatusBits", 0, MakeEdo (24, 0xFF, 0xFF, 0x100, 0x0004, 0), 0x10, false, 0x1111, "BIOS return data incorrect!" },
    PfatCase { "CallFailed", 0x05, MakeEdo (24, 0xFF, 0xFF, 0x100, 0, 0), 0x10, false, 0x1111, "Error: ZAPCI 41h failed." }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// Of FFFFFFFFh only the low byte counts, 255, and the copy takes min (255, 20) = 20 bytes. The
// guard sits right behind the destination, so a byte too many would change its A5h.
TEST_F (ExtraDataTest, AnswerCopyIsBoundedByTheDestination)
{
  // The BIOS claims 255 bytes of answer; the destination holds 20.
  Edo E;
  E.Size = 0xFFFFFFFF;
  AnswerEdo (0, E);
  struct {
    uint8_t Answer[20];
    uint8_t Guard[64];
  } Out;
  std::memset (&Out, 0xA5, sizeof (Out));
  EXPECT_TRUE (SMI_OemExtraDataComm (0x30, 0x01, 0x1234, Out.Answer, sizeof (Out.Answer)));
  EXPECT_EQ (std::memcmp (Out.Answer, "$EDO", 4), 0);
  for (uint8_t B : Out.Guard) {
    EXPECT_EQ (B, 0xA5);
  }
  const auto &In = Inputs.at (0);
  EXPECT_EQ (In[8], 0x30);
  EXPECT_EQ (In[9], 0x01);
  EXPECT_EQ (Get32 (In.data () + 10), 0x1234u);

  // A short answer copies only what the BIOS says (its Size low byte).
  E.Size = 0x0106;   // low byte 6
  // Set again because the handler holds its own copy of E from the first call. The answer starts
  // with four signature bytes and then 06h 01h of the size, so six copied bytes end with 01h at
  // index 5, and index 6 keeps its A5h.
  AnswerEdo (0, E);
  std::memset (&Out, 0xA5, sizeof (Out));
  EXPECT_TRUE (SMI_OemExtraDataComm (0x30, 0x01, 0, Out.Answer, sizeof (Out.Answer)));
  EXPECT_EQ (Out.Answer[5], 0x01);
  EXPECT_EQ (Out.Answer[6], 0xA5);

  // A caller interested in the status alone may pass no destination.
  EXPECT_TRUE (SMI_OemExtraDataComm (0x30, 0x01, 0, nullptr, 0));
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (ExtraDataTest, PfatAnswerCopyNeverPassesItsRecord)
{
  // A 255-byte answer claim with a 0x77 tail: the local record takes 24 bytes.
  Edo E = MakeEdo (0xFF, 0xFF, 0xFF, 0x100, 0x2000, 0x99);
  AnswerEdo (0, E);
  UINT64 Value = 0;
  EXPECT_TRUE (SMI_PfatDataComm (0x58, 0xFF, 0x10, &Value));
  EXPECT_EQ (Value, 0x99u);
}

// The retry count is the number of attempts in all, not of repeats after the first: 4 gives four
// calls.
TEST_F (ExtraDataTest, FailedExchangeIsReportedAfterTheRetries)
{
  g_sFunctionalSwitch.SMIErrorRetryCount = 4;
  Bios.Status (0x41, 0x09);
  uint8_t Out[8] = {};
  EXPECT_FALSE (SMI_OemExtraDataComm (1, 2, 3, Out, sizeof (Out)));
  EXPECT_EQ (Bios.CountOf (0x41), 4u);
  EXPECT_TRUE (Shows ("Error: ZAPCI 41h failed."));
  EXPECT_TRUE (BuffersBalanced ());
}

// ---------------------------------------------------------------------------
// 42h
// ---------------------------------------------------------------------------

TEST_F (ExtraDataTest, DataWriteRegistersAndBuffer)
{
  std::vector<uint8_t> Data (5000);
  for (size_t I = 0; I < Data.size (); I++) {
    Data[I] = static_cast<uint8_t> (I ^ 0x5A);
  }
  std::vector<uint8_t> Seen;
  Bios.On (0x42, [&] (HOST_SMI_REGISTERS &R) {
    Seen = Bios.Read (R.Rsi & 0xFFFFFFFF, static_cast<uint32_t> (R.Rdi));
    return uint8_t (0);
  });
  EXPECT_TRUE (SMI_OemExtraDataWrite (0x5A, Data.data (), 5000, 0x07));
  auto Call = Bios.CallsOf (0x42).at (0);
  EXPECT_EQ (Cl (Call.In), 0x5A);
  EXPECT_EQ (Ch (Call.In), 0x07);
  EXPECT_EQ (Call.In.Rdi & 0xFFFFFFFF, 5000u);
  EXPECT_EQ (Seen, Data);
  // Buffer and length together must stay below 4 GiB, as the address goes out in 32 bits.
  EXPECT_LT ((Call.In.Rsi & 0xFFFFFFFF) + 5000, 0x100000000ULL);
  EXPECT_TRUE (BuffersBalanced ());

  Bios.Status (0x42, 0x02);
  // The last argument goes out in CH and comes back in the error text as an eight-digit offset:
  // 0x3C prints 0000003C.
  EXPECT_FALSE (SMI_OemExtraDataWrite (0x5A, Data.data (), 16, 0x3C));
  EXPECT_TRUE (Shows ("Error: ZAPCI 42h failed. Offset:0000003C"));
  EXPECT_TRUE (BuffersBalanced ());
}

// ---------------------------------------------------------------------------
// 32h
// ---------------------------------------------------------------------------

class NativeMeTest : public Zapci2Test {
 protected:
  // The BIOS answers "$MEO" with Code and Percent (sequence per call).
  void AnswerMeo (std::vector<std::pair<uint32_t, uint8_t>> Answers, uint8_t Al = 0)
  {
    // Request and answer share the page, and offset 0x0C is the data size on the way in but the
    // percent on the way out. The size and the page are therefore read before the answer is
    // written. The last answer repeats when the list runs out.
    Bios.On (0x32, [=, this] (HOST_SMI_REGISTERS &R) mutable {
      uint64_t A = R.Rcx & 0xFFFFFFFF;
      uint32_t Size = Get32 (Bios.Mem (A + 0x0C, 4));
      Pages.push_back (Bios.Read (A, 0x30 + Size));
      DataAt.push_back (R.Rsi & 0xFFFFFFFF);
      HeaderAt.push_back (A);
      auto Next = Answers[std::min (Pages.size () - 1, Answers.size () - 1)];
      uint8_t *P = Bios.Mem (A, 0x30);
      std::memcpy (P, "$MEO", 4);
      Put32 (P + 8, Next.first);
      P[0x0C] = Next.second;
      return Al;
    });
  }
  std::vector<std::vector<uint8_t>> Pages;
  std::vector<uint64_t> DataAt;
  std::vector<uint64_t> HeaderAt;
};

// The message is a 0x30-byte head with the image right behind it: function 0 at 8, image size at
// 0x0C, the 16 parameter bytes at 0x10, zeros from 0x20. ECX points at the head and ESI at head +
// 0x30, so one contiguous buffer of 0x30 + 0x1800 bytes is needed.
TEST_F (NativeMeTest, WriteSendsTheMeiPageWithImageAndParameters)
{
  const uint32_t Size = 0x1800;
  uint8_t *Image = ArenaBuffer (Size);
  uint8_t *Param = ArenaBuffer (16);
  for (uint32_t I = 0; I < Size; I++) {
    Image[I] = static_cast<uint8_t> (I * 3);
  }
  for (int I = 0; I < 16; I++) {
    Param[I] = static_cast<uint8_t> (0xC0 + I);
  }
  AnswerMeo ({ { 0, 0 } });
  EXPECT_TRUE (SMI_WriteDidazNativeMe (Image, Size, Param));
  ASSERT_EQ (Pages.size (), 1u);
  const auto &P = Pages[0];
  EXPECT_EQ (std::string (P.begin (), P.begin () + 4), "$MEI");
  EXPECT_EQ (Get32 (P.data () + 4), 0x30u);
  EXPECT_EQ (P[8], 0);
  EXPECT_EQ (Get32 (P.data () + 0x0C), Size);
  EXPECT_TRUE (std::equal (P.begin () + 0x10, P.begin () + 0x20, Param));
  EXPECT_TRUE (std::all_of (P.begin () + 0x20, P.begin () + 0x30, [] (uint8_t B) { return B == 0; }));
  EXPECT_TRUE (std::equal (P.begin () + 0x30, P.end (), Image));
  EXPECT_EQ (DataAt[0], HeaderAt[0] + 0x30);
  EXPECT_EQ (Bios.CallsOf (0x32)[0].In.Rdi & 0xFFFFFFFF, 0u);
  EXPECT_TRUE (Traced ("SMI_WriteDidazNativeMe"));
  EXPECT_TRUE (BuffersBalanced ());
}

// Each of the three arguments is left out once, with the other two good, so each check is proven
// alone.
TEST_F (NativeMeTest, WriteRefusesMissingArgumentsBeforeAnyCall)
{
  uint8_t *Image = ArenaBuffer (16);
  uint8_t *Param = ArenaBuffer (16);
  AnswerMeo ({ { 0, 0 } });
  EXPECT_FALSE (SMI_WriteDidazNativeMe (Image, 16, nullptr));
  EXPECT_FALSE (SMI_WriteDidazNativeMe (nullptr, 16, Param));
  EXPECT_FALSE (SMI_WriteDidazNativeMe (Image, 0, Param));
  EXPECT_EQ (Bios.CountOf (0x32), 0u);
  EXPECT_TRUE (Traced ("SMI_WriteDidazNativeMe (Invalid parameter)"));
}

// The checks are met one after the other: arguments, function number, status of the call,
// signature of the answer. The first two end before the SMI, which the count of 0 confirms.
TEST_F (NativeMeTest, RequestChecksAndAnswerChecks)
{
  ME_UPDATE_REQUEST Request {};
  ME_UPDATE_RESULT Result {};
  EXPECT_FALSE (FuncUpdateNativeMe (nullptr, &Result));
  EXPECT_TRUE (Traced ("FuncUpdateNativeMe (Invalid parameter)"));
  Request.Function = 4;
  EXPECT_FALSE (FuncUpdateNativeMe (&Request, &Result));
  EXPECT_TRUE (Traced ("FuncUpdateNativeMe (Function type not support )"));
  EXPECT_EQ (Bios.CountOf (0x32), 0u);

  Request.Function = 3;
  g_sFunctionalSwitch.SMIErrorRetryCount = 2;
  Bios.Status (0x32, 0x11);
  EXPECT_FALSE (FuncUpdateNativeMe (&Request, &Result));
  // The status of the failed call is handed to the caller even though the function returns false.
  EXPECT_EQ (Result.ZapciStatus, 0x11);
  EXPECT_EQ (Bios.CountOf (0x32), 2u);
  EXPECT_TRUE (Traced ("FuncUpdateNativeMe (Update Native me failed)"));

  Bios.Status (0x32, 0x00);   // no "$MEO" written
  EXPECT_FALSE (FuncUpdateNativeMe (&Request, &Result));
  EXPECT_TRUE (Traced ("FuncUpdateNativeMe (Output structure signature incorrect)"));
  EXPECT_TRUE (BuffersBalanced ());
}

struct ProgressCase {
  const char *Name;
  std::vector<std::pair<uint32_t, uint8_t>> Answers;
  size_t Calls;
  uint8_t Percent;
  uint64_t StalledUs;
};

class ProgressTest : public NativeMeTest, public ::testing::WithParamInterface<ProgressCase> {};

// Codes 2001h and 2214h mean busy: wait 500000 and ask again, three calls at most. A BIOS that
// stays busy thus costs two waits, 1000000 in all, and leaves the percent of the third answer, 30.
// Code 9000h ends the polling at once, and the function still returns true with the percent it
// got.
TEST_P (ProgressTest, BusyCodesArePolledWithABound)
{
  const ProgressCase &C = GetParam ();
  AnswerMeo (C.Answers);
  World.StalledUs = 0;
  UINT8 Percent = 0xEE;
  EXPECT_TRUE (SMI_QueryUpdatePercentage (&Percent));
  EXPECT_EQ (Percent, C.Percent);
  EXPECT_EQ (Pages.size (), C.Calls);
  EXPECT_EQ (World.StalledUs, C.StalledUs);
  for (const auto &P : Pages) {
    EXPECT_EQ (P[8], 1);                  // progress query
    EXPECT_EQ (Get32 (P.data () + 0x0C), 0u);
  }
  EXPECT_TRUE (Traced ("SMI_QueryUpdatePercentage"));
}

INSTANTIATE_TEST_SUITE_P (
  Me, ProgressTest,
  ::testing::Values (
    ProgressCase { "ReadyAtOnce", { { 0, 40 } }, 1, 40, 0 },
    ProgressCase { "BusyThenReady", { { 0x2001, 10 }, { 0, 55 } }, 2, 55, 500000 },
    ProgressCase { "OtherBusyCode", { { 0x2214, 10 }, { 0x2214, 20 }, { 0, 100 } }, 3, 100, 1000000 },
    // A BIOS that stays busy is asked three times; the last percent stands.
    ProgressCase { "AlwaysBusy", { { 0x2001, 10 }, { 0x2001, 20 }, { 0x2001, 30 }, { 0x2001, 40 } }, 3, 30, 1000000 },
    ProgressCase { "ErrorCodeEndsPolling", { { 0x9000, 7 } }, 1, 7, 0 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// Unlike an error code inside an answer, a failing SMI status makes the query return false.
TEST_F (NativeMeTest, ProgressQueryFailures)
{
  EXPECT_FALSE (SMI_QueryUpdatePercentage (nullptr));
  EXPECT_TRUE (Traced ("SMI_QueryUpdatePercentage (Invalid parameter)"));
  Bios.Status (0x32, 0x04);
  UINT8 Percent = 0;
  EXPECT_FALSE (SMI_QueryUpdatePercentage (&Percent));
  EXPECT_TRUE (Traced ("SMI_QueryUpdatePercentage (failed)"));
}

// ---------------------------------------------------------------------------
// OEM password SMI
// ---------------------------------------------------------------------------

// What a page held at the moment it was freed (the freed page itself is
// poisoned by the test world).
EFI_FREE_PAGES gOriginalFreePages = nullptr;
std::map<uint64_t, std::vector<uint8_t>> gFreedPages;

// Takes the place of the FreePages service and must keep its signature and calling convention,
// since it is called through gBS. The first 64 bytes, the length of a password, are saved before
// the real service frees the page.
EFI_STATUS EFIAPI SnapshotFreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN Pages)
{
  gFreedPages[Memory] = zapci_test::FakeBios::Current->Read (Memory, 64);
  return gOriginalFreePages (Memory, Pages);
}

class PasswordTest : public Zapci2Test {
 protected:
  // The hook goes in after the base set-up and comes out before the base tear-down, so the base
  // class finds its own FreePages in place when it cleans up. The snapshots are global and have to
  // be cleared for each test.
  void SetUp () override
  {
    Zapci2Test::SetUp ();
    gFreedPages.clear ();
    gOriginalFreePages = gBS->FreePages;
    gBS->FreePages     = SnapshotFreePages;
  }
  void TearDown () override
  {
    gBS->FreePages = gOriginalFreePages;
    Zapci2Test::TearDown ();
  }
  // The password SMI comes with AL = 40h: the fake BIOS files it under AH.
  struct Seen {
    uint32_t Eax, Ebx, Esi, Edi;
    std::vector<uint8_t> Page;
  };
  void Answer (uint8_t Function, std::function<void (HOST_SMI_REGISTERS &)> Do)
  {
    Bios.On (Function, [=, this] (HOST_SMI_REGISTERS &R) {
      Seen S { static_cast<uint32_t> (R.Rax), static_cast<uint32_t> (R.Rbx), static_cast<uint32_t> (R.Rsi),
               static_cast<uint32_t> (R.Rdi), {} };
      // ESI does not hold a page address in all password calls. A value below the arena base is
      // left unread, and PageAddress keeps the last real page.
      if ((R.Rsi & 0xFFFFFFFF) >= engine_test::EngineFixture::kArenaBase) {
        S.Page = Bios.Read (R.Rsi & 0xFFFFFFFF, 64);
        PageAddress = R.Rsi & 0xFFFFFFFF;
      }
      Calls.push_back (S);
      Do (R);
      return static_cast<uint8_t> (R.Rax);
    });
  }
  static void Set (HOST_SMI_REGISTERS &R, uint32_t Eax, uint32_t Ecx, uint32_t Esi)
  {
    R.Rax = Eax;
    R.Rcx = Ecx;
    R.Rsi = Esi;
  }
  std::vector<Seen> Calls;
  uint64_t PageAddress = 0;
};

struct AdminCase {
  const char *Name;
  uint32_t Eax;
  uint32_t Ecx;
  uint8_t Expected;
};

class AdminPasswordTest : public PasswordTest, public ::testing::WithParamInterface<AdminCase> {};

// A result of 1 needs both a status with its low bits at 0 and ECX = 1. Status 1, a failed call,
// and status 8 give 0 although ECX has its low bit set in both cases.
TEST_P (AdminPasswordTest, AdministratorPasswordRequired)
{
  const AdminCase &C = GetParam ();
  Answer (0, [&] (HOST_SMI_REGISTERS &R) { Set (R, C.Eax, C.Ecx, 0); });
  EXPECT_EQ (OemSmiCheckRequireAdminPassword (), C.Expected);
  auto Call = Bios.Log.at (0);
  EXPECT_EQ (Call.In.Rax & 0xFFFFFFFF, 0x534D0040u);
  EXPECT_EQ (Call.In.Rbx & 0xFFFFFFFF, 0x80u);
  EXPECT_EQ (Call.Port, 0xB2);
  EXPECT_EQ (Bios.Log.size (), 1u);   // no retry
}

INSTANTIATE_TEST_SUITE_P (
  Password, AdminPasswordTest,
  ::testing::Values (
    AdminCase { "Required", 0x534D0000, 0x01, 1 },
    AdminCase { "NotRequired", 0x534D0000, 0x00, 0 },
    AdminCase { "Failed", 0x534D0001, 0x01, 0 },
    AdminCase { "BitThreeMeansNot", 0x534D0008, 0xFF, 0 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// The handler holds Eax by reference, so setting it to 1 later makes the same handler report a
// failure. From ECX = 1101h only the low 01h comes back, and a failure turns into 0, the same as
// not installed.
TEST_F (PasswordTest, PowerOnPasswordInstalled)
{
  uint32_t Eax = 0;
  Answer (1, [&] (HOST_SMI_REGISTERS &R) { Set (R, Eax, 0x1101, 0); });
  EXPECT_EQ (OemSmiCheckPapInstall (), 0x01);
  EXPECT_EQ (Bios.Log.at (0).In.Rax & 0xFFFFFFFF, 0x534D0140u);
  EXPECT_EQ (Bios.Log.at (0).In.Rbx & 0xFFFFFFFF, 0u);
  Eax = 1;
  EXPECT_EQ (OemSmiCheckPapInstall (), 0);
}

struct CheckCase {
  const char *Name;
  uint32_t Step1Eax;
  uint32_t Step2Eax;
  bool Correct;
  uint8_t LockedOut;
  size_t Calls;
};

class PasswordCheckTest : public PasswordTest, public ::testing::WithParamInterface<CheckCase> {};

// Step 1 (EBX = 1) passes the page with the password and gets a value back in ESI; step 2 (EBX =
// 5) must hand that value over in EDI, along with the same page in ESI. If step 1 fails, step 2 is
// not sent.
TEST_P (PasswordCheckTest, TwoStepCheckAndWipedPage)
{
  const CheckCase &C = GetParam ();
  Answer (1, [&] (HOST_SMI_REGISTERS &R) {
    // Both steps come in under the same AH, so BL is used to tell them apart.
    if ((R.Rbx & 0xFF) == 1) {
      Set (R, C.Step1Eax, 0, 0xCAFE0000);
    } else {
      Set (R, C.Step2Eax, 0, 0);
    }
  });
  uint8_t Password[64];
  for (int I = 0; I < 64; I++) {
    // No byte of the password is 0, so a single byte left unwiped would show in the page.
    Password[I] = static_cast<uint8_t> ('a' + I % 26);
  }
  // Starts as neither 0 nor 1, to show that the flag is written even when step 1 fails and no
  // lockout status arrives.
  UINT8 Locked = 0x55;
  EXPECT_EQ (OemSmiCheckPassword (Password, &Locked), C.Correct);
  EXPECT_EQ (Locked, C.LockedOut);
  ASSERT_EQ (Calls.size (), C.Calls);
  EXPECT_EQ (Calls[0].Ebx, 1u);
  EXPECT_EQ (Calls[0].Page, std::vector<uint8_t> (Password, Password + 64));
  if (C.Calls == 2) {
    EXPECT_EQ (Calls[1].Ebx, 5u);
    EXPECT_EQ (Calls[1].Esi, Calls[0].Esi);      // Value1: the same page
    EXPECT_EQ (Calls[1].Edi, 0xCAFE0000u);       // Value2: ESI of step 1
  }
  // The page that held the password is wiped before it is freed.
  ASSERT_EQ (gFreedPages.count (PageAddress), 1u);
  const auto &After = gFreedPages[PageAddress];
  EXPECT_TRUE (std::all_of (After.begin (), After.end (), [] (uint8_t B) { return B == 0; }));
  EXPECT_TRUE (BuffersBalanced ());
}

// In the status of step 2 bit 0 means wrong and bit 1 locked out: 1 is wrong only, 3 is both. In
// the last case step 2 would succeed, so the false result comes from step 1 alone.
INSTANTIATE_TEST_SUITE_P (
  Password, PasswordCheckTest,
  ::testing::Values (
    CheckCase { "Correct", 0x534D0000, 0x534D0000, true, 0, 2 },
    CheckCase { "Wrong", 0x534D0000, 0x534D0001, false, 0, 2 },
    CheckCase { "WrongAndLockedOut", 0x534D0000, 0x534D0003, false, 1, 2 },
    CheckCase { "StepOneFails", 0x534D0001, 0x534D0000, false, 0, 1 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// Here the password goes into the command buffer named by the BIOS, a page the check does not own.
// The wipe must therefore not depend on the page being freed.
TEST_F (PasswordTest, PasswordInTheCommandBufferIsWipedToo)
{
  // For AllocateMaxAddress this is an input, the highest address allowed, so the page lies below 4
  // GiB. The call replaces it with the address found.
  EFI_PHYSICAL_ADDRESS A = 0xFFFFFFFF;
  ASSERT_EQ (gBS->AllocatePages (AllocateMaxAddress, EfiReservedMemoryType, 1, &A), EFI_SUCCESS);
  Bios.On (0x83, [=] (HOST_SMI_REGISTERS &R) { R.Rcx = A; R.Rdx = 0x1000; R.Rsi = 0; R.Rdi = 0; return uint8_t (0); });
  // A buffer address kept from an earlier query would hide the 83h answer set above.
  ResetBiosCommandBufferCache ();
  // Failing at step 1 takes the early way out, which has to wipe the page too.
  Answer (1, [&] (HOST_SMI_REGISTERS &R) { Set (R, 0x534D0001, 0, 0); });
  uint8_t Password[64];
  std::memset (Password, 'x', sizeof (Password));
  UINT8 Locked = 0;
  EXPECT_FALSE (OemSmiCheckPassword (Password, &Locked));
  EXPECT_EQ (PageAddress, A);
  auto After = Bios.Read (A, 64);
  EXPECT_TRUE (std::all_of (After.begin (), After.end (), [] (uint8_t B) { return B == 0; }));
}

}  // namespace

}  // namespace zapci_test
