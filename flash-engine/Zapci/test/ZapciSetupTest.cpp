// Set-up of a flash run, the secure-boot test, the query options, the ROM
// reads and the settings kept in the FlashINISettings variable.
#include "ZapciTestSupport.h"

#include <map>

#include "EngineInit.h"
#include "PlatformIni.h"
#include "CommandLine.h"
#include "EngineInterfaces.h"
#include "FlashEngineFlash.h"

namespace zapci_test {

// ---------------------------------------------------------------------------
// A small variable store for the runtime services.
// ---------------------------------------------------------------------------

struct VariableStore {
  // Keyed by the name alone: Get and Set ignore the vendor GUID, so two variables with the same
  // name under different GUIDs would share one entry here.
  std::map<std::u16string, std::vector<uint8_t>> Data;
  // Names in the order of the delete calls, noted even when no such variable exists, so a test can
  // prove both that a delete happened and that it happened once.
  std::vector<std::u16string> Deleted;
  // While this is not EFI_SUCCESS, every Get returns it before looking at Data, so even a stored
  // variable reads as an error.
  EFI_STATUS FailGet = EFI_SUCCESS;
  // The runtime services are plain function pointers without a context argument, so the static Get
  // and Set reach the store of the running test through this. It must be set before either one is
  // called.
  static VariableStore *Current;

  // Follows the UEFI two-call pattern: with *Size 0 and a one-byte variable, the first call sets
  // *Size to 1 and returns EFI_BUFFER_TOO_SMALL, and the second copies the byte. Attributes are
  // filled in before the size is judged, so the sizing call delivers them too.
  static EFI_STATUS EFIAPI Get (CHAR16 *Name, EFI_GUID *, UINT32 *Attributes, UINTN *Size, VOID *Out)
  {
    auto &S = *Current;
    if (S.FailGet != EFI_SUCCESS) {
      return S.FailGet;
    }
    auto It = S.Data.find (reinterpret_cast<const char16_t *> (Name));
    if (It == S.Data.end ()) {
      return EFI_NOT_FOUND;
    }
    if (Attributes != nullptr) {
      *Attributes = 7;
    }
    if (*Size < It->second.size ()) {
      *Size = It->second.size ();
      return EFI_BUFFER_TOO_SMALL;
    }
    *Size = It->second.size ();
    std::memcpy (Out, It->second.data (), It->second.size ());
    return EFI_SUCCESS;
  }

  // Size 0 deletes, as in UEFI. Any other size replaces the whole value with a copy of the bytes,
  // so the caller may free its buffer afterwards. The attributes are not kept, and an append
  // request would overwrite.
  static EFI_STATUS EFIAPI Set (CHAR16 *Name, EFI_GUID *, UINT32, UINTN Size, VOID *In)
  {
    auto &S = *Current;
    std::u16string Key = reinterpret_cast<const char16_t *> (Name);
    if (Size == 0) {
      S.Deleted.push_back (Key);
      return S.Data.erase (Key) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    auto *P = static_cast<uint8_t *> (In);
    S.Data[Key].assign (P, P + Size);
    return EFI_SUCCESS;
  }
};

VariableStore *VariableStore::Current = nullptr;

static constexpr uint32_t kRomSize = 0x20000;
// Base plus size is exactly 4 GiB (FFFE0000h + 20000h), which no longer fits 32 bits. Ends of
// areas are therefore compared as the last byte, not as one past it.
static constexpr uint32_t kRomBase = 0xFFFE0000;

// Fixture with a variable store and a BIOS whose answers let a whole set-up and a ROM read
// succeed. Each test then replaces only the answer it wants to change.
class SetupTest : public ZapciTest {
 protected:
  void SetUp () override
  {
    // The base class resets the engine and takes the first allocation counts, so it has to run
    // before the services are hooked and the interface is discovered.
    ZapciTest::SetUp ();
    VariableStore::Current             = &Store;
    World.RuntimeServices.GetVariable  = &VariableStore::Get;
    World.RuntimeServices.SetVariable  = &VariableStore::Set;
    Discover ();
    // Taken again after Discover, so pages that discovery leaves allocated belong to the baseline
    // of BuffersBalanced. The pool count stays the one taken before discovery.
    StartPages = World.LivePageAllocations ();
    Flash.resize (kRomSize);
    for (size_t I = 0; I < Flash.size (); I++) {
      // Bytes run 1, 14, 27 and so on modulo 256. Neighbours always differ, so a read that is
      // shifted by one byte cannot compare equal.
      Flash[I] = static_cast<uint8_t> (I * 13 + 1);
    }
    // A handler's return value is the status of the call, with 0 for success. Other results travel
    // in the registers or in the buffer whose address the registers carry.
    Bios.On (0x10, [] (HOST_SMI_REGISTERS &R) { SetCh (R, 0x18); SetCl (R, 0x00); return uint8_t (0); });
    ProtectOneArea (0x4000, 0x2000);
    // Block sizes are given in units of 256 bytes: 10h is 4 KiB and 100h is 64 KiB. The two runs
    // add up to 10000h + 10000h, the ROM size stored at 44h, and must keep doing so if either is
    // changed.
    Bios.On (0x13, [this] (HOST_SMI_REGISTERS &R) {
      uint8_t *Page = Bios.Mem (R.Rdi & 0xFFFFFFFF, 0x1000);
      Page[0] = 0xFF;
      Put32 (Page + 0x44, kRomSize);
      Put16 (Page + 0x800, 0x10); Put16 (Page + 0x802, 16);    // 16 x 4 KiB
      Put16 (Page + 0x804, 0x100); Put16 (Page + 0x806, 1);    // 1 x 64 KiB
      return uint8_t (0);
    });
    // The ROM read takes the source in RDI, the destination in RSI and the length in RCX. Only the
    // start address is held against the ME range, so a read that begins below MeFrom and reaches
    // into it is still answered.
    Bios.On (0x14, [this] (HOST_SMI_REGISTERS &R) {
      uint32_t Address = R.Rdi & 0xFFFFFFFF, Size = R.Rcx & 0xFFFFFFFF;
      if (Address >= MeFrom && Address < MeTo) {
        return uint8_t (0x2A);
      }
      // Flash is indexed from the start of the ROM, so the handler expects physical addresses at
      // or above kRomBase and a length that ends inside the ROM.
      Bios.Write (R.Rsi & 0xFFFFFFFF, Flash.data () + (Address - kRomBase), Size);
      return uint8_t (0);
    });
    Bios.Status (0x16, 0);
    Bios.Status (0x1F, 0);
    // One record of the whole ROM map: a type byte, then address, size and attribute as 32-bit
    // fields, which makes 13 bytes, so the end mark FFh sits at index 13. Type 6 is the record the
    // tests read back as NV storage, FFFE8000h to FFFEBFFFh.
    Bios.On (0x1E, [this] (HOST_SMI_REGISTERS &R) {
      uint8_t *P = Bios.Mem (R.Rdi & 0xFFFFFFFF, 64);
      P[0] = 6; Put32 (P + 1, kRomBase + 0x8000); Put32 (P + 5, 0x4000); Put32 (P + 9, 0);
      P[13] = 0xFF;
      return uint8_t (0);
    });
  }
  void TearDown () override
  {
    // A settings text kept by a load lives in this test's pool.
    FreeKeptIniText ();
    ZapciTest::TearDown ();
    // Cleared last, so that a variable access during the base class's reset would still find the
    // store.
    VariableStore::Current = nullptr;
  }

  // The platform ROM map (12h) answers one protected area at Offset of the ROM.
  void ProtectOneArea (uint32_t Offset, uint32_t Size)
  {
    // The handler runs long after this function has returned, hence Offset and Size are captured
    // by value. A second call replaces the area instead of adding one.
    Bios.On (0x12, [this, Offset, Size] (HOST_SMI_REGISTERS &R) {
      // The table at RSI gets only the end mark and is therefore empty. The one at RDI has a
      // single 9-byte record of type, address and size, with its end mark at index 9.
      Bios.Mem (R.Rsi & 0xFFFFFFFF)[0] = 0xFF;
      uint8_t *M = Bios.Mem (R.Rdi & 0xFFFFFFFF, 32);
      M[0] = 2; Put32 (M + 1, kRomBase + Offset); Put32 (M + 5, Size);
      M[9] = 0xFF;
      return uint8_t (0);
    });
  }

  // Function numbers in call order. Calls of 83h are left out so that a test can compare the exact
  // sequence of the other functions.
  std::vector<uint8_t> FunctionsCalled () const
  {
    std::vector<uint8_t> Out;
    for (auto &R : Bios.Log) {
      if (R.Function != 0x83) {
        Out.push_back (R.Function);
      }
    }
    return Out;
  }

  VariableStore Store;
  std::vector<uint8_t> Flash;
  // Half-open range of physical addresses whose reads are refused with 2Ah. With both at 0 the
  // range is empty and no read is refused.
  uint32_t MeFrom = 0, MeTo = 0;
};

// ---------------------------------------------------------------------------
// InitialSmi
// ---------------------------------------------------------------------------

TEST_F (SetupTest, SetUpAsksSupportMapAndPartOnceAndKeepsTheRomLayout)
{
  ASSERT_TRUE (InitialSmi (TRUE));
  // InitialSmi was asked for the common-flash check, yet 44h is absent, because EnableCommonFlash
  // is not set here.
  EXPECT_EQ (FunctionsCalled (), (std::vector<uint8_t> { 0x10, 0x12, 0x13 }));
  EXPECT_EQ (RomSize, kRomSize);
  EXPECT_EQ (NewImageSize, kRomSize);
  EXPECT_EQ (NewWriteOffset, 0u);
  EXPECT_EQ (GetRomBaseAddress (), kRomBase);
  // 16 blocks of 4 KiB and one of 64 KiB. Block 16 is the large one and starts after 16 x 1000h =
  // 10000h.
  EXPECT_EQ (GetFlashBlockCount (), 17u);
  // Unary plus makes a temporary from the field, so the reference parameter of EXPECT_EQ binds to
  // a copy and not to the field inside the table.
  EXPECT_EQ (+BlockTable[16].Address, kRomBase + 0x10000);
  EXPECT_EQ (+BlockTable[16].Size, 0x10000u);
  EXPECT_EQ (gProtectAreaTable.Type[0], 2);
  EXPECT_FALSE (IsSecureBootPresent ());
  EXPECT_TRUE (IsInitialSmiDone ());

  // With the log emptied, a second InitialSmi that leaves it empty proves that the finished set-up
  // is reused without asking the BIOS again.
  Bios.Log.clear ();
  World.ClearScreen ();
  EXPECT_TRUE (InitialSmi (TRUE));
  EXPECT_TRUE (Bios.Log.empty ());
  EXPECT_TRUE (BuffersBalanced ());
}

// One failing step of the set-up: the function that answers with an error and the text that must
// then appear on the screen.
struct SetupFailure {
  const char *Name;
  uint8_t Function;
  const char *Message;
};

class SetupFailureTest : public SetupTest, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P (SetupFailureTest, EveryFailureEndsTheBiosFlashState)
{
  const SetupFailure &C = GetParam ();
  // Replaces the fixture's good answer. In the Support case the status 86h is printed as fffffffd,
  // which is -3 as a 32-bit number.
  Bios.Status (C.Function, 0x86);
  World.ClearScreen ();
  EXPECT_FALSE (InitialSmi (FALSE));
  EXPECT_EQ (Bios.CountOf (0x16), 1u);
  EXPECT_EQ (Cl (Bios.CallsOf (0x16)[0].In), 0);   // cancelled: nothing after the tool
  EXPECT_NE (Screen ().find (C.Message), std::string::npos) << Screen ();
  EXPECT_FALSE (IsInitialSmiDone ());
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Setup, SetupFailureTest,
  ::testing::Values (
    SetupFailure { "Support", 0x10, "InitialSmi (SMI_IsSupport fail Status = fffffffd)" },
    SetupFailure { "RomMap", 0x12, "InitialSmi (SMI_GetPlatformRomMap fail)" },
    SetupFailure { "FlashPart", 0x13, "InitialSmi (SMI_GetFlashPartInfo fail)" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (SetupTest, CommonFlashGateRunsOnlyWhenAskedAndTheIniHasTheSection)
{
  gPlatformIniSettings.EnableCommonFlash = TRUE;
  EXPECT_TRUE (InitialSmi (FALSE));
  // The first InitialSmi succeeded, so without this reset the second would return TRUE at once and
  // never raise 44h.
  ResetZapciState ();
  World.ClearScreen ();
  // The BIOS refuses the update through 44h (Allow 0 over the switch list).
  Bios.On (0x44, [this] (HOST_SMI_REGISTERS &R) {
    Put16 (Bios.Mem (R.Rdi & 0xFFFFFFFF, 6), 0);
    return uint8_t (0);
  });
  EXPECT_FALSE (InitialSmi (TRUE));
  EXPECT_NE (Screen ().find ("InitialSmi (CommonFlashFeatureCheck fail)"), std::string::npos);
  gPlatformIniSettings.EnableCommonFlash = FALSE;
}

TEST_F (SetupTest, SecureBootWithoutTheWholeMapStopsUnlessSkipped)
{
  // The presence of this variable makes the engine report secure boot. Tests that leave it out get
  // IsSecureBootPresent FALSE.
  Store.Data[u"SetupMode"] = { 0 };
  Bios.Status (0x1E, 0xEF);
  World.ClearScreen ();
  EXPECT_FALSE (InitialSmi (FALSE));
  EXPECT_TRUE (IsSecureBootPresent ());
  std::string S = Screen ();
  EXPECT_NE (S.find ("Flash process will be terminated!"), std::string::npos);
  EXPECT_NE (S.find ("-skipsbp"), std::string::npos);
  EXPECT_LT (S.find ("Current platform supports"), S.find ("Without this ZAPCI interface"));
  EXPECT_EQ (Bios.CountOf (0x16), 1u);
  // The secure-boot check stands before the platform map, so a refused run ends without raising
  // 12h.
  EXPECT_EQ (Bios.CountOf (0x12), 0u);

  // The failed set-up was not kept as done, so InitialSmi can run again without a reset. Clearing
  // the log makes the next count cover this run only.
  g_sFunctionalSwitch.SkipSecureBootProtectionCheck = 1;
  Bios.Log.clear ();
  EXPECT_TRUE (InitialSmi (FALSE));
  EXPECT_EQ (Bios.CountOf (0x12), 1u);
}

TEST_F (SetupTest, SecureBootWithTheWholeMapKeepsItsNvStorage)
{
  Store.Data[u"SetupMode"] = { 0 };
  ASSERT_TRUE (InitialSmi (FALSE));
  EXPECT_TRUE (IsSecureBootPresent ());
  ENGINE_ROM_AREA Area {};
  ASSERT_TRUE (GetSecureBootRange (ROM_AREA_TYPE_NV_STORAGE, &Area));
  EXPECT_EQ (Area.Start, kRomBase + 0x8000);
  // The end is the last byte of the area: 8000h + 4000h - 1 = BFFFh.
  EXPECT_EQ (Area.End, kRomBase + 0xBFFF);
  EXPECT_FALSE (GetSecureBootRange (ROM_AREA_TYPE_FACTORY_COPY, &Area));
  // Starts as TRUE so that the FALSE below can only come from IsSecureBootSupport writing it.
  BOOLEAN Failed = TRUE;
  EXPECT_TRUE (IsSecureBootSupport (&Failed));
  EXPECT_FALSE (Failed);
}

// The secure-boot ranges are the ones the secure-boot check kept: a
// whole-ROM-map read of another step (here the secure-data plan) neither
// makes them on a board without secure boot nor moves them on one with it.
TEST_F (SetupTest, SecureBootRangesComeOnlyFromTheSecureBootCheck)
{
  // The platform map protects the block that the whole map calls NV storage.
  ProtectOneArea (0x8000, 0x4000);
  // Blocks 8 to 11 are the 4 KiB blocks that cover 8000h to BFFFh. Flag 1 marks a block that is
  // not written. The block table must already be filled by InitialSmi.
  auto NvBlocksSkipped = [] () {
    for (UINT32 Block = 8; Block <= 11; Block++) {
      if (BlockTable[Block].Flag != 1) {
        return false;
      }
    }
    return true;
  };
  // Asks for NV storage to be updated. The flag check below shows that, without a secure-boot
  // range, this does not lift the platform map's protection.
  g_sFunctionalSwitch.UpdateNvStorage = 1;

  // No "SetupMode": no secure boot, so no range, whatever 1Eh says later.
  ASSERT_TRUE (InitialSmi (FALSE));
  ASSERT_FALSE (IsSecureBootPresent ());
  GetSecureDataMap ();
  EXPECT_GE (Bios.CountOf (0x1E), 1u);
  ENGINE_ROM_AREA Area {};
  EXPECT_FALSE (GetSecureBootRange (ROM_AREA_TYPE_NV_STORAGE, &Area));
  SetBlockCount (GetFlashBlockCount ());
  MarkReservedBlock ();
  EXPECT_TRUE (NvBlocksSkipped ()) << "the block the platform map protects is not written";
  SetBlockCount (0);

  // With secure boot the check's own read decides; a later map that moves
  // the NV storage changes nothing.
  ASSERT_TRUE (SMI_FlashComplete (FALSE));
  // Added only after the first set-up was completed, so the next InitialSmi runs in full and
  // judges secure boot anew.
  Store.Data[u"SetupMode"] = { 0 };
  ASSERT_TRUE (InitialSmi (FALSE));
  ASSERT_TRUE (IsSecureBootPresent ());
  // If the kept range followed this later map, it would become FFFF0000h to FFFFFFFFh. The checks
  // below expect the old range instead.
  Bios.On (0x1E, [this] (HOST_SMI_REGISTERS &R) {
    uint8_t *P = Bios.Mem (R.Rdi & 0xFFFFFFFF, 64);
    P[0] = 6; Put32 (P + 1, kRomBase + 0x10000); Put32 (P + 5, 0x10000); Put32 (P + 9, 0);
    P[13] = 0xFF;
    return uint8_t (0);
  });
  GetSecureDataMap ();
  ASSERT_TRUE (GetSecureBootRange (ROM_AREA_TYPE_NV_STORAGE, &Area));
  EXPECT_EQ (Area.Start, kRomBase + 0x8000);
  EXPECT_EQ (Area.End, kRomBase + 0xBFFF);
  g_sFunctionalSwitch.UpdateNvStorage = 0;
}

TEST_F (SetupTest, SecondRunAfterCompletionStartsClean)
{
  ASSERT_TRUE (InitialSmi (FALSE));
  // Progress as a half-finished write would leave it: block 9 of 4 KiB begins at 9000h. None of it
  // may survive into the second run.
  NewWriteBlockIndex = 9;
  NewWriteOffset     = 0x9000;
  WriteStarted       = TRUE;
  ASSERT_TRUE (SMI_FlashComplete (FALSE));
  EXPECT_FALSE (IsInitialSmiDone ());
  Bios.Log.clear ();
  ASSERT_TRUE (InitialSmi (FALSE));
  EXPECT_EQ (Bios.CountOf (0x10), 1u);
  EXPECT_EQ (NewWriteBlockIndex, 0);
  EXPECT_EQ (NewWriteOffset, 0u);
  EXPECT_FALSE (WriteStarted);
}

// ---------------------------------------------------------------------------
// Query options
// ---------------------------------------------------------------------------

struct QueryCase {
  const char *Name;
  // Runs inside the test body, after SetUp has reset the switches. A switch set any earlier would
  // be lost. Null asks for nothing.
  std::function<void ()> Set;
  uint8_t FailFunction;    // 0: none
  // 1 when a query was answered, -1 when the query failed, 0 when none was asked for.
  INT32 Result;
  const char *Printed;
};

class QueryOptionTest : public SetupTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P (QueryOptionTest, PrintsTheAnswerAndReportsTheResult)
{
  const QueryCase &C = GetParam ();
  if (C.Set) {
    C.Set ();
  }
  if (C.FailFunction != 0) {
    Bios.Status (C.FailFunction, 0xEF);
  }
  // No InitialSmi runs in this test, so the ROM base it would have found is given by hand.
  SetRomBaseAddress (kRomBase);
  World.ClearScreen ();
  EXPECT_EQ (ProcessQueryCommand (), C.Result);
  if (C.Printed[0] != 0) {
    EXPECT_NE (Screen ().find (C.Printed), std::string::npos) << Screen ();
  }
  EXPECT_TRUE (BuffersBalanced ());
}

// In MapBeforeWholeMap both queries are asked for and 1Eh fails, yet the result is 1: the
// protection map is answered first and the failing query does not decide. WholeMapFails shows that
// 1Eh failing alone gives -1.
INSTANTIATE_TEST_SUITE_P (
  Setup, QueryOptionTest,
  ::testing::Values (
    QueryCase { "None", nullptr, 0, 0, "" },
    QueryCase { "ProtectMap", [] { g_sFunctionalSwitch.QueryProtectMap = 1; }, 0, 1,
                "        ROM MAP Protection\r\n  TYPE:  2  DESP:      Variable  Addrss: fffe4000  Size:     2000 \r\n" },
    QueryCase { "PrivateMap", [] { g_sFunctionalSwitch.QueryPrivateMap = 1; }, 0, 1, "        ROM MAP Protection (Private)\r\n" },
    QueryCase { "ProtectMapFails", [] { g_sFunctionalSwitch.QueryProtectMap = 1; }, 0x12, -1, "" },
    QueryCase { "WholeMap", [] { g_sFunctionalSwitch.QueryWholeRomMap = 1; }, 0, 1,
                "Type = 06, Size = 00004000, StartAddr = fffe8000, Attr = 00000000" },
    QueryCase { "WholeMapFails", [] { g_sFunctionalSwitch.QueryWholeRomMap = 1; }, 0x1E, -1, "    SMI_GetWholeRomMap Not Support\r\n" },
    QueryCase { "RegionMapNotBuilt", [] { g_sFunctionalSwitch.QueryRegionMap = 1; }, 0, -1, "" },
    QueryCase { "BvdtMapNotLoaded", [] { g_sFunctionalSwitch.QueryBvdtMap = 1; }, 0, -1, "" },
    QueryCase { "MapBeforeWholeMap", [] { g_sFunctionalSwitch.QueryWholeRomMap = 1; g_sFunctionalSwitch.QueryProtectMap = 1; }, 0x1E, 1,
                "ROM MAP Protection" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// The query command of a shell run: the asked-for query answers it; an
// extra-data request is refused before any map query runs.
TEST_F (SetupTest, QueryCommandRunsTheAskedForQueryAndRefusesTheRest)
{
  // All cases share one test body, so each round has to restore by hand what SetUp does for a
  // separate test.
  struct Case {
    const char *Name;
    std::function<void ()> Set;
    uint8_t FailFunction;
    EFI_STATUS Expected;
    bool MapAsked;        // 12h raised
    const char *Printed;
  };
  const Case Cases[] = {
    { "ProtectMap", [] { g_sFunctionalSwitch.QueryProtectMap = 1; }, 0, EFI_SUCCESS, true, "        ROM MAP Protection\r\n" },
    { "ProtectMapFails", [] { g_sFunctionalSwitch.QueryProtectMap = 1; }, 0x12, EFI_UNSUPPORTED, true, "" },
    { "WholeMap", [] { g_sFunctionalSwitch.QueryWholeRomMap = 1; }, 0, EFI_SUCCESS, false, "Type = 06, Size = 00004000" },
    { "NothingAsked", nullptr, 0, EFI_UNSUPPORTED, false, "" },
    { "ExtraData", [] { g_sFunctionalSwitch.QueryProtectMap = 1; gCommandLineOptions.ExtraDataCount = 1; }, 0, EFI_UNSUPPORTED, false, "" },
    { "BvdtMapWithoutItsFile", [] { g_sFunctionalSwitch.QueryBvdtMap = 1; }, 0, EFI_UNSUPPORTED, false, "ERROR" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    // Without these resets a switch would leak into the next round: QueryProtectMap left from an
    // earlier case would raise 12h in the WholeMap case, which expects no such call.
    FlashEngineResetModuleState ();
    ResetZapciState ();
    InitialFunctionalSwitch (TRUE);
    Discover ();
    gCommandLineOptions.ExtraDataCount = 0;
    if (C.Set) {
      C.Set ();
    }
    // 12h fails by default and is repaired for every case but the one that wants the failure. Only
    // 12h is honoured as FailFunction here, so another number would have no effect.
    Bios.Status (0x12, 0xEF);
    if (C.FailFunction != 0x12) {
      ProtectOneArea (0x4000, 0x2000);
    }
    SetRomBaseAddress (kRomBase);
    World.ClearScreen ();
    Bios.Log.clear ();
    // Counted anew in each round because Discover has run again since SetUp, so the fixture's
    // baseline need not match.
    const size_t Pools = World.LivePoolAllocations (), Pages = World.LivePageAllocations ();
    CHAR16 Path[] = u"\\missing.bin";
    EXPECT_EQ (AppCmdQuery (Path), C.Expected);
    EXPECT_EQ (Bios.CountOf (0x12) != 0, C.MapAsked);
    if (C.Printed[0] != 0) {
      EXPECT_NE (Screen ().find (C.Printed), std::string::npos) << Screen ();
    }
    EXPECT_EQ (World.LivePoolAllocations (), Pools);
    EXPECT_EQ (World.LivePageAllocations (), Pages);
    gCommandLineOptions.ExtraDataCount = 0;
  }
}

// ---------------------------------------------------------------------------
// ROM reads
// ---------------------------------------------------------------------------

TEST_F (SetupTest, ReadRomDataReadsEveryBlockInOrder)
{
  ASSERT_TRUE (InitialSmi (FALSE));
  std::vector<uint8_t> Out (kRomSize, 0);
  Bios.Log.clear ();
  ASSERT_EQ (ReadRomData (Out.data (), FALSE), EFI_SUCCESS);
  EXPECT_EQ (Out, Flash);
  auto Hooks = Bios.CallsOf (0x1F);
  ASSERT_EQ (Hooks.size (), 1u);
  EXPECT_EQ (Cl (Hooks[0].In), 2);
  // One read per block of the table, whatever its size: 17 calls, not the 32 that a fixed 4 KiB
  // step would need.
  EXPECT_EQ (Bios.CountOf (0x14), 17u);
  EXPECT_FALSE (IsMeLocked ());
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (SetupTest, MeLockedBlocksCountAsReadAndAreReported)
{
  ASSERT_TRUE (InitialSmi (FALSE));
  // Covers blocks 2 and 3. Their refusal with 2Ah still lets ReadRomData succeed, but their bytes
  // in the output are not valid, so the comparison below starts at 4000h.
  MeFrom = kRomBase + 0x2000;
  MeTo   = kRomBase + 0x4000;
  std::vector<uint8_t> Out (kRomSize, 0);
  World.ClearScreen ();
  ASSERT_EQ (ReadRomData (Out.data (), TRUE), EFI_SUCCESS);
  EXPECT_TRUE (IsMeLocked ());
  EXPECT_NE (Screen ().find ("ME is locked. The ME region of the saved file is invalid."), std::string::npos);
  EXPECT_EQ (std::vector<uint8_t> (Out.begin () + 0x4000, Out.end ()), std::vector<uint8_t> (Flash.begin () + 0x4000, Flash.end ()));
}

TEST_F (SetupTest, ReadFailureFailsTheWholeRead)
{
  ASSERT_TRUE (InitialSmi (FALSE));
  // Two reads pass and the third fails. The count of 3 below shows that the loop stops there and
  // leaves the other 14 blocks unread.
  Bios.FailNext (0x14, { 0, 0, 0x86 });
  std::vector<uint8_t> Out (kRomSize, 0);
  EXPECT_EQ (ReadRomData (Out.data (), FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ (Bios.CountOf (0x14), 3u);
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (SetupTest, ReadRomToBufferChecksItsBuffer)
{
  ASSERT_TRUE (InitialSmi (FALSE));
  std::vector<uint8_t> Out (kRomSize, 0);
  UINT32 Size = kRomSize - 1;
  // The size is one byte short here as well, so this result shows that the null buffer is judged
  // before the size.
  EXPECT_EQ (ReadRomToBuffer (nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ (ReadRomToBuffer (Out.data (), &Size), EFI_BUFFER_TOO_SMALL);
  Size = kRomSize;
  EXPECT_EQ (ReadRomToBuffer (Out.data (), &Size), EFI_SUCCESS);
  EXPECT_EQ (Out, Flash);
}

TEST_F (SetupTest, OnboardImageQueriesItsSizeThenReadsAndCompletes)
{
  UINT32 Size = 0;
  // A null buffer only asks for the size. The set-up stays open for the next call, which is why
  // 16h has not been raised yet.
  ASSERT_EQ (GetOnboardBiosImage (nullptr, &Size), EFI_SUCCESS);
  EXPECT_EQ (Size, kRomSize);
  EXPECT_EQ (Bios.CountOf (0x16), 0u);
  std::vector<uint8_t> Out (kRomSize, 0);
  ASSERT_EQ (GetOnboardBiosImage (Out.data (), &Size), EFI_SUCCESS);
  EXPECT_EQ (Out, Flash);
  ASSERT_EQ (Bios.CountOf (0x16), 1u);
  EXPECT_EQ (Cl (Bios.CallsOf (0x16)[0].In), 0);
  EXPECT_EQ (Bios.CountOf (0x10), 1u);   // set up once
  EXPECT_TRUE (BuffersBalanced ());

  // The finished read closed the set-up, so the next call has to ask 10h again and meets this
  // failure.
  Bios.Status (0x10, 0xEF);
  EXPECT_EQ (GetOnboardBiosImage (Out.data (), &Size), EFI_UNSUPPORTED);
}

TEST_F (SetupTest, BiosOnlyImageWithoutTheRegionMapReadsNothing)
{
  UINT32 Size = 0x1234;
  std::vector<uint8_t> Out (kRomSize, 0);
  // Success here does not mean that data arrived: without a region map no 14h is raised at all.
  EXPECT_EQ (GetOnboardBiosOnlyImage (Out.data (), &Size), EFI_SUCCESS);
  EXPECT_EQ (Bios.CountOf (0x14), 0u);
}

TEST_F (SetupTest, BiosOnlyReadStartsAtTheRegionOffset)
{
  ASSERT_TRUE (InitialSmi (FALSE));
  std::vector<uint8_t> Out (0x3000, 0);
  ASSERT_EQ (ReadRomBiosOnlyData (Out.data (), 0x5000, 0x3000, FALSE), EFI_SUCCESS);
  // The output begins with the first byte of the region, not at its ROM offset: Out[0] is ROM byte
  // 5000h and the last one is 7FFFh.
  EXPECT_EQ (Out, std::vector<uint8_t> (Flash.begin () + 0x5000, Flash.begin () + 0x8000));
  EXPECT_EQ (Bios.CallsOf (0x14)[0].In.Rdi, kRomBase + 0x5000);
  // Block 6 lies inside the region. Unlike ReadRomData, which counts a 2Ah block as read, the
  // BIOS-only read fails as a whole.
  MeFrom = kRomBase + 0x6000;
  MeTo   = kRomBase + 0x7000;
  EXPECT_EQ (ReadRomBiosOnlyData (Out.data (), 0x5000, 0x3000, FALSE), EFI_UNSUPPORTED);
}

// ---------------------------------------------------------------------------
// FlashINISettings
// ---------------------------------------------------------------------------

TEST_F (SetupTest, MissingVariableLoadsNothing)
{
  EXPECT_FALSE (LoadOptionFromVariable ());
  EXPECT_TRUE (Store.Deleted.empty ());
  EXPECT_TRUE (BuffersBalanced ());
}

// The kept settings text is read once and its variable deleted. The flag is
// judged after the kept text is loaded: while it is set (before, or by the
// text itself) the load reports no success, so the settings embedded in the
// image are loaded again.
struct KeptSettingsCase {
  const char *Name;
  const char *Ini;
  INT32 FlagBefore;
  bool Loaded;       // what LoadOptionFromVariable reports
  UINT8 SilentAfter; // the text's Silent=1 applied
  INT32 FlagAfter;
};

class KeptSettingsTest : public SetupTest, public ::testing::WithParamInterface<KeptSettingsCase> {};

TEST_P (KeptSettingsTest, AreReadOnceAndTheFlagDecidesAfterTheLoad)
{
  const auto &C = GetParam ();
  std::string Ini = C.Ini;
  // Only the characters are stored, without a terminating zero, so the loader has to work from the
  // variable's size.
  Store.Data[u"FlashINISettings"].assign (Ini.begin (), Ini.end ());
  gPlatformIniSettings.SecureFlashPlatformIniFlag = C.FlagBefore;
  g_sFunctionalSwitch.Silent = 0;
  EXPECT_EQ (LoadOptionFromVariable () != FALSE, C.Loaded);
  EXPECT_EQ (g_sFunctionalSwitch.Silent, C.SilentAfter);
  EXPECT_EQ (gPlatformIniSettings.SecureFlashPlatformIniFlag, C.FlagAfter);
  EXPECT_EQ (Store.Data.count (u"FlashINISettings"), 0u);
  // Exactly one delete, in the cases that report no success too: the text is used up by the first
  // load.
  EXPECT_EQ (Store.Deleted, std::vector<std::u16string> { u"FlashINISettings" });
  // The load keeps its text in the pool, so it must be freed before the balance is checked.
  // TearDown calls this again, with nothing left to free.
  FreeKeptIniText ();
  EXPECT_TRUE (BuffersBalanced ());
  gPlatformIniSettings.SecureFlashPlatformIniFlag = 0;
}

// With the flag set beforehand the text is not applied and Silent stays 0. When the text sets the
// flag itself, Silent=1 has already taken effect, but the load still reports no success.
INSTANTIATE_TEST_SUITE_P (
  Setup, KeptSettingsTest,
  ::testing::Values (
    KeptSettingsCase { "FlagClearAppliesTheText", "[UI]\r\nSilent=1\r\n", 0, true, 1, 0 },
    KeptSettingsCase { "FlagSetReportsNoSuccess", "[UI]\r\nSilent=1\r\n", 1, false, 0, 1 },
    KeptSettingsCase { "TextThatSetsTheFlagReportsNoSuccess",
                       "[UI]\r\nSilent=1\r\n[SecureFlashPlatformIniSetting]\r\nFlag=1\r\n", 0, false, 1, 1 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (SetupTest, VariableReadErrorsLoadNothing)
{
  Store.Data[u"FlashINISettings"] = { 'x' };
  Store.FailGet = EFI_DEVICE_ERROR;
  EXPECT_FALSE (LoadOptionFromVariable ());
  // A read error must not cost the user the settings: the variable stays in place and is not
  // deleted.
  EXPECT_TRUE (Store.Deleted.empty ());
  EXPECT_TRUE (BuffersBalanced ());
}

}  // namespace zapci_test
