// Initialisation, resources, reserved blocks and the progress display.
#include <cstring>
#include <string>
#include <vector>

#include "EngineImageBuilder.h"
#include "EngineTestSupport.h"

#include "EngineInit.h"
#include "EnginePackage.h"
#include "CommandFilter.h"
#include "SettingsExternal.h"

using namespace engine_test;

namespace {

// The smallest package that Initialize accepts: one BIOS block and one INI block.
std::vector<UINT8> GoodEngineImage ()
{
  EngineImageLayout Layout;
  Layout.Blocks = { Block ("$_QFLASH_BIOSIMG", Pattern (4096, 1)), Block ("$_QFLASH_INI_IMG", Bytes ("[UI]\r\n")) };
  return BuildEngineImage (Layout);
}

class InitTest : public EngineTest {};

// The pool sizes are 128 MiB for the BIOS image and 2 MiB for the EC image. Reading the last byte
// of both buffers shows that the zero fill reaches their ends. Comparing the whole call list also
// shows that no other recorded hook ran.
TEST_F (InitTest, InitializeAllocatesAndFindsThePort)
{
  EFI_HANDLE Engine = World.AddEngineImage (GoodEngineImage ());
  ASSERT_EQ (Initialize (&World.SystemTable, Engine), EFI_SUCCESS);
  ASSERT_NE (m_pbyNewBiosImage, nullptr);
  ASSERT_NE (m_pbyEcImage, nullptr);
  EXPECT_EQ (World.Pools.at (m_pbyNewBiosImage), 0x8000000u);
  EXPECT_EQ (World.Pools.at (m_pbyEcImage), 0x200000u);
  EXPECT_EQ (m_pbyNewBiosImage[0x7FFFFFF], 0);            // zero-filled
  EXPECT_EQ (m_pbyEcImage[0x1FFFFF], 0);
  EXPECT_FALSE (gEngineIsAmdProcessor);
  EXPECT_EQ (gZapci.Calls, (std::vector<std::string> { "FindSMICommadPort" }));
  EXPECT_EQ (gZapci.StatusReports, (std::vector<std::pair<UINT32, UINT8>> { { 0, 0 } }));
  EXPECT_EQ (g_sCurrentPlatformInfo.ModelName[0], 0);

  // A second initialisation keeps the buffers.
  UINT8 *Kept = m_pbyNewBiosImage;
  // Equal pointers mean that the second call reused the buffer instead of allocating another 128
  // MiB and losing track of the first.
  ASSERT_EQ (Initialize (&World.SystemTable, Engine), EFI_SUCCESS);
  EXPECT_EQ (m_pbyNewBiosImage, Kept);
}

TEST_F (InitTest, AmdProcessorIsRecognised)
{
  // Has to be set before Initialize, which is where the processor is examined.
  World.AmdCpu = true;
  EFI_HANDLE Engine = World.AddEngineImage (GoodEngineImage ());
  ASSERT_EQ (Initialize (&World.SystemTable, Engine), EFI_SUCCESS);
  EXPECT_TRUE (gEngineIsAmdProcessor);
}

// One way for Initialize to fail. PoolFailSize names the request to refuse by its size, which
// works because the two buffers differ in size; 0 refuses none.
struct InitFailureCase {
  const char *Name;
  bool NoBios;
  UINTN PoolFailSize;
  bool PortFails;
  EFI_STATUS Status;
  const char *Trace;
};

// The cases follow the order of the steps in Initialize: package scan, image buffer, EC buffer,
// SMI port. The hooks hear the same reports in all four, so the returned status and the trace line
// are what tell them apart.
TEST_F (InitTest, FailuresAreReportedToTheHooksAndReleaseEverything)
{
  const InitFailureCase Cases[] = {
    { "no BIOS block", true, 0, false, EFI_UNSUPPORTED, "<=== Initialize (InitialModuleVariable fail)\r\n" },
    { "no pool for the image buffer", false, 0x8000000, false, EFI_OUT_OF_RESOURCES,
      "<=== Initialize (AllocatePool m_pbyNewBiosImage fail)\r\n" },
    { "no pool for the EC buffer", false, 0x200000, false, EFI_OUT_OF_RESOURCES,
      "<=== Initialize (AllocatePool m_pbyEcImage fail)\r\n" },
    { "no SMI port", false, 0, true, EFI_UNSUPPORTED, "<=== Initialize (FindSMICommadPort fail)\r\n" },
  };
  for (const auto &C : Cases) {
    // Module state outlives a loop pass. Without the reset, a buffer kept from an earlier pass
    // would be reused and the refused allocation would not be requested.
    FlashEngineResetModuleState ();
    gZapci.Reset ();
    // Emptied for each case, so a trace found below was written by this case.
    World.WriteHostFile ("log.txt", "");
    SetLogLevel (2);
    SetLogFileName (u"\\log.txt", FALSE);
    ASSERT_TRUE (OpenLogFile (TRUE));
    // Both failure switches are assigned on every pass, so a failure set for one case does not
    // leak into the next.
    World.PoolFailSize    = C.PoolFailSize;
    gZapci.FindPortResult = !C.PortFails;
    EngineImageLayout Layout;
    Layout.Blocks = { Block ("$_QFLASH_INI_IMG", Bytes ("a")) };
    EFI_HANDLE Engine = World.AddEngineImage (C.NoBios ? BuildEngineImage (Layout) : GoodEngineImage ());
    EXPECT_EQ (Initialize (&World.SystemTable, Engine), C.Status) << C.Name;
    EXPECT_EQ (gZapci.StatusReports, (std::vector<std::pair<UINT32, UINT8>> { { 0, 0 }, { 0x80, 0 } })) << C.Name;
    EXPECT_EQ (gZapci.ProgressReports, (std::vector<UINT8> { 0x81 })) << C.Name;
    EXPECT_NE (World.ReadHostFile ("log.txt").find (C.Trace), std::string::npos) << C.Name;
    // These two cases fail after something was allocated: the image buffer when the EC request is
    // refused, and both buffers when the port is not found. The pointers must be null again, or a
    // later run would take freed memory for a usable buffer.
    if (C.PoolFailSize == 0x200000 || C.PortFails) {
      EXPECT_EQ (m_pbyNewBiosImage, nullptr) << C.Name;    // released again
      EXPECT_EQ (m_pbyEcImage, nullptr) << C.Name;
    }
    CloseLogFile ();
  }
}

// FreeResource gives back five allocations here: the two work buffers and the three argument
// strings. The counts are compared with a value taken just before, since the fixture may hold
// other pool memory at that time.
TEST_F (InitTest, FreeResourceReleasesBuffersAndArgumentsOnce)
{
  EFI_HANDLE Engine = World.AddEngineImage (GoodEngineImage ());
  ASSERT_EQ (Initialize (&World.SystemTable, Engine), EFI_SUCCESS);
  CHAR16 *Argv[3];
  for (auto &A : Argv) {
    gBS->AllocatePool (EfiBootServicesData, 16, reinterpret_cast<VOID **> (&A));
    // 8 bytes are three characters and the terminator, which fit in the 16 allocated.
    std::memcpy (A, u"arg", 8);
  }
  SetCommandLineArgument (3, Argv);
  size_t Before = World.LivePoolAllocations ();
  FreeResource ();
  EXPECT_EQ (World.LivePoolAllocations (), Before - 5);
  EXPECT_EQ (m_pbyNewBiosImage, nullptr);
  EXPECT_EQ (m_pbyEcImage, nullptr);
  // The engine kept the caller's array and not a copy of it, so the nulls show up in Argv itself.
  for (auto &A : Argv) {
    EXPECT_EQ (A, nullptr);
  }
  EXPECT_EQ (gEngineArgc, 0u);
  FreeResource ();                                  // nothing freed twice
  EXPECT_EQ (World.LivePoolAllocations (), Before - 5);

  EXPECT_TRUE (EnsureWorkBuffers ());               // a later run gets fresh buffers
  EXPECT_NE (m_pbyNewBiosImage, nullptr);
  // Refuses the 128 MiB request. FreeResource must run first, because EnsureWorkBuffers has to
  // allocate only when the buffers are gone.
  World.PoolFailSize = 0x8000000;
  FreeResource ();
  EXPECT_FALSE (EnsureWorkBuffers ());
  EXPECT_NE (World.ScreenUtf8 ().find ("Error: Allocate memory failed - Out of Resources"), std::string::npos);
}

// InitialPlatformInfo fills the platform record, merges the BIOS control switch and, for vendor
// 0x1028, makes one more SMI call. The first two calls run without Initialize; the last needs it,
// so that there are buffers to release when the query fails.
TEST_F (InitTest, PlatformInformation)
{
  gZapci.PlatformInfoResult = true;
  gZapci.Control.AllowAlp   = 1;
  ASSERT_TRUE (InitialPlatformInfo ());
  EXPECT_EQ (Narrow (g_sCurrentPlatformInfo.ModelName), "QX-3100");
  EXPECT_EQ (g_sBiosControlSwitch.AllowAlp, 1);
  EXPECT_EQ (g_sFunctionalSwitch.AllowAlp, 1);      // merged into the switch
  EXPECT_EQ (gZapci.Calls, (std::vector<std::string> { "SMI_GetPlatformInfo" }));

  // Cleared so that the next comparison covers the second call alone.
  gZapci.Calls.clear ();
  SetVendorId (0x1028);
  ASSERT_TRUE (InitialPlatformInfo ());
  EXPECT_EQ (gZapci.Calls, (std::vector<std::string> { "SMI_GetPlatformInfo", "SMI_GetOem1InformationExtending" }));

  EFI_HANDLE Engine = World.AddEngineImage (GoodEngineImage ());
  ASSERT_EQ (Initialize (&World.SystemTable, Engine), EFI_SUCCESS);
  gZapci.PlatformInfoResult = false;
  EXPECT_FALSE (InitialPlatformInfo ());
  EXPECT_EQ (m_pbyNewBiosImage, nullptr);           // resources released
}

// The bools are copied one for one into the function switches and the secure boot state. Flags
// lists the runs expected afterwards; in it 1 marks blocks to keep and 0 marks blocks to write.
struct ReservedCase {
  const char *Name;
  bool Alp;
  bool SkipNv;
  bool UpdateNv;
  bool UpdateFactory;
  bool SecureBoot;
  std::vector<std::string> Flags;   // "first-last=flag" of the blocks changed
};

// The block plan as runs of changed 64 KiB blocks (flag 2 = untouched).
std::vector<std::string> ChangedBlocks ()
{
  std::vector<std::string> Runs;
  UINT32 Count = GetBlockCount ();
  for (UINT32 I = 0; I < Count;) {
    UINT8 Flag = BlockTable[I].Flag;
    UINT32 J = I;
    // The bound is tested first, so the entry behind the last block is not read.
    while ((J + 1 < Count) && (BlockTable[J + 1].Flag == Flag)) {
      J++;
    }
    if (Flag != 2) {
      Runs.push_back (std::to_string (I) + "-" + std::to_string (J) + "=" + std::to_string (Flag));
    }
    I = J + 1;
  }
  return Runs;
}

// The table covers 16 MiB in 256 blocks of 64 KiB from 0xFF000000, so a block's index is its
// offset divided by 0x10000. Protected areas are marked first, then NV storage and the factory
// copy. With FlashAllWithProtectArea set, the last case stops after the first step although the
// other requests are on.
TEST_F (InitTest, ReservedBlocks)
{
  const ReservedCase Cases[] = {
    { "plain", false, false, false, false, false, { "0-0=1", "128-128=1" } },
    { "secure boot keeps the NV storage", false, false, false, false, true, { "0-0=1", "16-19=1", "128-128=1" } },
    { "NV storage update wins", false, false, true, false, true, { "0-0=1", "16-19=0", "128-128=1" } },
    { "secure boot protection skipped", false, true, false, false, true, { "0-0=1", "128-128=1" } },
    { "factory copy written", false, false, false, true, false, { "0-0=1", "32-47=0", "128-128=1" } },
    { "ALP stops after the protected areas", true, false, true, true, true, { "0-0=1", "128-128=1" } },
  };
  for (const auto &C : Cases) {
    // Rebuilt for each case, because marks left by the previous one would show up as changed
    // blocks.
    for (UINT32 I = 0; I < 256; I++) {
      BlockTable[I] = FLASH_BLOCK_ENTRY { 0xFF000000 + I * 0x10000, 0x10000, 2 };
    }
    SetBlockCount (256);
    gZapci.Reset ();
    // The first and third areas fall on blocks 0 and 128 (0x800000 / 0x10000). The second lies
    // below the table's addresses and marks nothing. The areas are filled in after Reset, which
    // would otherwise discard them.
    gZapci.ProtectAreas = { { 1, 0xFF000000, 0xFF00FFFF }, { 2, 0, 0x1000 }, { 3, 0xFF800000, 0xFF80FFFF } };
    // Entry 6 spans blocks 16 to 19 and is the NV storage; entry 22 spans blocks 32 to 47 and is
    // the factory copy.
    gZapci.WholeRomMap  = { { 6, 0xFF100000, 0xFF13FFFF }, { 22, 0xFF200000, 0xFF2FFFFF } };
    gZapci.SecureBoot   = C.SecureBoot;
    g_sFunctionalSwitch.FlashAllWithProtectArea = C.Alp;
    g_sFunctionalSwitch.SkipSecureBootProtectNV = C.SkipNv;
    g_sFunctionalSwitch.UpdateNvStorage         = C.UpdateNv;
    g_sFunctionalSwitch.UpdateFactoryCopy       = C.UpdateFactory;
    MarkReservedBlock ();
    EXPECT_EQ (ChangedBlocks (), C.Flags) << C.Name;
  }
  // Leaves an empty block plan behind instead of 256 made-up entries.
  SetBlockCount (0);
}

// ---------------------------------------------------------------------------
// Progress display
// ---------------------------------------------------------------------------

class ProgressTest : public EngineTest {
 protected:
  // The ROM size is set to 100 blocks of 64 KiB, so one block is exactly one percent and the
  // expected values need no rounding.
  void SetUp () override
  {
    EngineTest::SetUp ();
    SetRomBaseAddress (0xFF000000);
    SetProgressRomSize (100 * 0x10000);
  }
  // The address at which the given percentage is complete. A 0x1000-byte write that starts 0x1000
  // below it ends exactly there.
  static UINT32 At (UINT32 Percent) { return 0xFF000000 + Percent * 0x10000; }
  // Counts the full-block characters in the text written since the last clear. Screen is a running
  // text and not a grid, so a filled cell drawn again would be counted again.
  size_t FullCells () const
  {
    size_t Count = 0;
    for (char16_t C : World.Screen) {
      Count += (C == 0x2588);
    }
    return Count;
  }
};

// The bar has 50 cells of two percent each, and a half-filled cell is not drawn as full: 49 / 2
// gives 24. The first call ends 0x1000 bytes into 0x640000, which rounds down to 0 %, so it prints
// the header, the scale and an empty bar.
TEST_F (ProgressTest, BarFillsByHalfPercent)
{
  ShowFlashProgress (0xFF000000, 0x1000);
  std::string Screen = World.ScreenUtf8 ();
  EXPECT_NE (Screen.find ("                        Updating Block at FF000000h\r\n"), std::string::npos) << Screen;
  EXPECT_NE (Screen.find ("0%          25%         50%          75%         100%"), std::string::npos);
  EXPECT_NE (Screen.find (" " + std::string (50, '.') + " "), std::string::npos);
  EXPECT_EQ (FullCells (), 0u);

  // 49 % shows 24 filled cells.
  ShowFlashProgress (At (49) - 0x1000, 0x1000);
  EXPECT_EQ (FullCells (), 24u);
  EXPECT_NE (World.ScreenUtf8 ().find ("  49%"), std::string::npos);
  ShowFlashProgress (At (49) - 0x1000, 0x1000);     // no new cells, no new text
  EXPECT_EQ (FullCells (), 24u);
  ShowFlashProgress (At (100) - 0x1000, 0x1000);
  EXPECT_EQ (FullCells (), 50u);
  EXPECT_NE (World.ScreenUtf8 ().find (" 100%"), std::string::npos);

  // EndProgress forgets the current display, so the next call prints its header again. The screen
  // is cleared so that the old header cannot satisfy the search.
  EndProgress ();
  World.ClearScreen ();
  ShowFlashProgress (0xFF000000, 0x1000);
  EXPECT_NE (World.ScreenUtf8 ().find ("Updating Block at"), std::string::npos);   // a new header
}

TEST_F (ProgressTest, HooksHearNewMultiplesOfFive)
{
  // 3 and 7 are no multiples of five, the second 5 is a repeat and 9 falls behind 10, so none of
  // them is reported. The jump from 10 to 25 is reported as 25 alone; 15 and 20 are not filled in.
  for (UINT32 Percent : { 3u, 5u, 5u, 7u, 10u, 9u, 25u, 100u }) {
    ShowFlashProgress (At (Percent) - 0x1000, 0x1000);
  }
  EXPECT_EQ (gZapci.ProgressReports, (std::vector<UINT8> { 5, 10, 25, 100 }));
  // One status report accompanies each progress report, with the percentage as its second value.
  ASSERT_EQ (gZapci.StatusReports.size (), 4u);
  EXPECT_EQ (gZapci.StatusReports[0], (std::pair<UINT32, UINT8> { 2, 5 }));
}

TEST_F (ProgressTest, LineFormAndHookMode)
{
  // The summary form rewrites a single line: a carriage return precedes each update and the line
  // break comes once at the start. The address shown is the start of the write, so 10 % appears as
  // 0xFF0A0000 - 0x1000 = ff09f000.
  g_sFunctionalSwitch.SummarizeDisplay = 1;
  ShowFlashProgress (At (10) - 0x1000, 0x1000);
  ShowFlashProgress (At (20) - 0x1000, 0x1000);
  EXPECT_EQ (World.Serial, "\r\n\r        Updating Block at ff09f000h   10%\r        Updating Block at ff13f000h   20%");

  // BIOS-only run: nothing below the BIOS region.
  World.Serial.clear ();
  EndProgress ();
  SetProgressBiosOnly (TRUE, 0xFF800000);
  ShowFlashProgress (0xFF000000, 0x1000);
  EXPECT_EQ (World.Serial, "");
  // This write ends 0x801000 bytes above the ROM base, beyond the 0x640000 configured in SetUp.
  // The display reads 100 % and not 128 %.
  ShowFlashProgress (0xFF800000, 0x1000);
  EXPECT_NE (World.Serial.find ("Updating Block at ff800000h  100%"), std::string::npos);

  g_sFunctionalSwitch.SummarizeDisplay = 0;
  gZapci.HookMode = true;
  World.ClearScreen ();
  EndProgress ();
  // Earlier calls in this test have already reported, so the count is compared with its value here
  // and not with zero.
  size_t Reports = gZapci.ProgressReports.size ();
  ShowFlashProgress (At (60) - 0x1000, 0x1000);
  EXPECT_EQ (World.Screen, u"");
  EXPECT_EQ (gZapci.ProgressReports.size (), Reports);   // 60 is below the 100 already reported
}

TEST_F (ProgressTest, ShortConsoleIsScrolledFirst)
{
  // With 24 rows and the cursor in row 22, a single row is left below it. Four line breaks are
  // written ahead of the display to make room.
  World.Modes[0].Rows             = 24;
  World.ConOutMode.CursorRow      = 22;
  ShowFlashProgress (0xFF000000, 0x1000);
  EXPECT_EQ (World.Screen.substr (0, 8), u"\r\n\r\n\r\n\r\n");
  EXPECT_GE (World.ConOutMode.CursorRow, 21);
}

// The gap of five spaces comes before dots 5 and 10, not after them. Eleven dots therefore form
// groups of 4, 5 and 2.
TEST_F (ProgressTest, LoadingDotsGroupByFive)
{
  for (UINTN Dot = 1; Dot <= 11; Dot++) {
    ShowLoadingDot (Dot);
  }
  EXPECT_EQ (World.ScreenUtf8 (), "....     .....     ..");
  World.ClearScreen ();
  // In hook mode the console stays empty, so the same call that printed a dot above prints
  // nothing.
  gZapci.HookMode = true;
  ShowLoadingDot (1);
  EXPECT_EQ (World.ScreenUtf8 (), "");
}

}  // namespace
