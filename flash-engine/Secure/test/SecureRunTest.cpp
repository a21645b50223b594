// The run after a secure-flash reset: the engine's embedded BIOS (and EC)
// blocks checked and flashed, the OEM hook codes, ROM selection, the PFAT
// path, the factory copy restore and the EC update after the flash.
#include "SecureFixture.h"

namespace secure_test {

// Drives RunSecureUpdate from an embedded image to the final BIOS call and checks what reached the
// flash, the OEM hooks and the screen. Embed puts a block into an engine slot, switches and
// gDoubles fields choose the path, and Run passes the block's data on. Hook codes, 1Ah calls and
// recorded writes then tell how far the run came. A BIOS block has to be embedded before Run, and
// the flash copied before it, as Expected takes the kept areas from that copy.
class SecureRunTest : public SecureTest {
 protected:
  void SetUp () override
  {
    SecureTest::SetUp ();
    g_sPackageBlock[PackageSlotEc] = &gEmptyPackageBlock;
  }
  void TearDown () override
  {
    // Embed leaves g_sPackageBlock pointing into Blocks, and that memory goes with the fixture
    // object, so the slots are reset while it still exists.
    ResetPackageBlocks ();
    SecureTest::TearDown ();
  }

 public:
  // The Set functions of EarlyFailCase are not members of the class; they reach the fake BIOS,
  // MakeImage and Embed through this public part.
  FakeBios &TheBios () { return Bios; }
  std::vector<uint8_t> ImageOf (const std::string &Model, const std::string &Version) { return MakeImage (Model, Version); }

  // The engine's embedded block of Slot carries Data.
  void Embed (PACKAGE_SLOT Slot, const std::vector<uint8_t> &Data)
  {
    auto &Block = Blocks[Slot];
    Block.assign (sizeof (PACKAGE_BLOCK_HEADER) + Data.size (), 0);
    auto *H = reinterpret_cast<PACKAGE_BLOCK_HEADER *> (Block.data ());
    BuildSignature (H->Signature, Slot == PackageSlotBios ? "#_QFLASH_BIOSIMG" : "#_QFLASH_EC_IMG_", 16);
    H->DataSize    = static_cast<UINT32> (Data.size ());
    // Rounded up to a multiple of 32: a total of 1001h gives 1020h. DataSize stays the exact
    // length.
    H->BlockLength = static_cast<UINT32> ((sizeof (PACKAGE_BLOCK_HEADER) + Data.size () + 31) & ~31u);
    std::copy (Data.begin (), Data.end (), Block.begin () + sizeof (PACKAGE_BLOCK_HEADER));
    g_sPackageBlock[Slot] = H;
    if (Slot == PackageSlotBios) {
      g_pbyBiosImageData = Block.data () + sizeof (PACKAGE_BLOCK_HEADER);
    }
  }

  // The embedded BIOS block: a PFAT image of three 64 KiB blocks (the first
  // three of an image with its version table), Cut bytes shorter. It is
  // smaller than the flash part, so the image size check is skipped.
  void EmbedPfat (size_t Cut)
  {
    auto Bios = MakeImage ("KORVEL-S1", "2.00");
    Bios.resize (3 * kBlock);
    PfatLayout L;
    L.BlockSize = kBlock;
    // With the default 16-byte records and 8-byte certificates, 32 + 3 x 16 + 32 + 3 x 8 = 136
    // bytes follow the 30000h BIOS bytes. A failing ASSERT_LT leaves only this function, not the
    // calling test.
    auto Image = MakePfatImage (L, &Bios);
    ASSERT_LT (Image.size (), kRom);
    Image.resize (Image.size () - Cut);
    Embed (PackageSlotBios, Image);
    g_sFunctionalSwitch.SkipImageSizeCheck = 1;
  }

 protected:
  // The slot must hold an embedded block: for an empty one the subtraction in Size would wrap
  // around. Run therefore asks for the EC only after checking its block, and otherwise passes a
  // null pointer and 0.
  UINT8 *Data (PACKAGE_SLOT Slot) { return Blocks[Slot].data () + sizeof (PACKAGE_BLOCK_HEADER); }
  UINT32 Size (PACKAGE_SLOT Slot) { return static_cast<UINT32> (Blocks[Slot].size () - sizeof (PACKAGE_BLOCK_HEADER)); }

  bool Run ()
  {
    bool Ec = !Blocks[PackageSlotEc].empty ();
    return RunSecureUpdate (Data (PackageSlotBios), Size (PackageSlotBios), Ec ? Data (PackageSlotEc) : nullptr,
                            Ec ? Size (PackageSlotEc) : 0) != FALSE;
  }

  // The flash after a write of Image, the kept areas as they were.
  std::vector<uint8_t> Expected (const std::vector<uint8_t> &Image, const std::vector<uint8_t> &Before) const
  {
    // Kept are 1000h to 1FFFh and everything from the fourth block on; the rest comes from Image,
    // which must be as large as the flash.
    auto E = Image;
    std::copy (Before.begin () + 0x1000, Before.begin () + 0x2000, E.begin () + 0x1000);
    std::copy (Before.begin () + 3 * kBlock, Before.end (), E.begin () + 3 * kBlock);
    return E;
  }

  // Arguments (CL, CH) of the 1Ah calls.
  std::vector<std::pair<uint8_t, uint8_t>> OemOdm () const
  {
    std::vector<std::pair<uint8_t, uint8_t>> Out;
    for (const auto &Call : Bios.CallsOf (0x1A)) {
      Out.push_back ({ Cl (Call.In), Ch (Call.In) });
    }
    return Out;
  }

  // A map leaves its entries in place when another is added, so embedding the EC does not move the
  // BIOS bytes that the engine's pointers refer to.
  std::map<int, std::vector<uint8_t>> Blocks;
};

using Codes = std::vector<std::pair<uint32_t, uint8_t>>;

TEST_F (SecureRunTest, EmbeddedImageIsFlashedAndTheBiosEndsTheRun)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  Embed (PackageSlotBios, Image);
  auto Before = Flash;
  ASSERT_TRUE (Run ()) << Screen ();
  EXPECT_TRUE (Flash == Expected (Image, Before));
  EXPECT_EQ (Completions (), (std::vector<uint8_t> { 2 }));        // the complete form: reboot
  EXPECT_EQ (gDoubles.OemStatus, (Codes { { 1, 0 } }));
  EXPECT_TRUE (gDoubles.OemProgress.empty ());
  EXPECT_EQ (gDoubles.KorvelReads, 1);
  // The pair {1, 0} opens the update and {2, 1} closes a good one; a failed flash ends with {2, 2}
  // instead.
  EXPECT_EQ (OemOdm (), (std::vector<std::pair<uint8_t, uint8_t>> { { 1, 0 }, { 2, 1 } }));
  EXPECT_EQ (gDoubles.EcWithProgress + gDoubles.EcWithoutProgress, 0);
  EXPECT_TRUE (Traced ("FlashROM_S"));
  EXPECT_TRUE (Traced ("RunSecureUpdate"));
  // The secure run's copy of the image lives until the engine's resources go.
  EXPECT_NE (GetSecureRunImage (), nullptr);
  FreeSecureRunImage ();
  EXPECT_EQ (GetSecureRunImage (), nullptr);
}

struct EarlyFailCase {
  const char *Name;
  std::function<void (SecureRunTest &, std::vector<uint8_t> &)> Set;
  const char *Trace;
  bool HookCodes;
};

class SecureRunEarlyFailTest : public SecureRunTest, public ::testing::WithParamInterface<EarlyFailCase> {};

TEST_P (SecureRunEarlyFailTest, NothingIsWritten)
{
  const auto &C = GetParam ();
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  C.Set (*this, Image);
  // Set runs first so that its changes to Image get embedded. A case that embeds only an EC, such
  // as EcNotTaken, still gets its BIOS block here.
  if (Blocks.count (PackageSlotBios) == 0) {
    Embed (PackageSlotBios, Image);
  }
  auto Before = Flash;
  EXPECT_FALSE (Run ());
  EXPECT_TRUE (Traced (C.Trace)) << Screen ();
  EXPECT_TRUE (Writes.empty ());
  EXPECT_TRUE (Flash == Before);
  EXPECT_EQ (Bios.CountOf (0x1A), 0u);
  if (C.HookCodes) {
    // These failures add status 81h and progress 81h to the opening {1, 0}; a failed query adds
    // neither.
    EXPECT_EQ (gDoubles.OemStatus, (Codes { { 1, 0 }, { 0x81, 0 } }));
    EXPECT_EQ (gDoubles.OemProgress, (std::vector<uint8_t> { 0x81 }));
  } else {
    EXPECT_EQ (gDoubles.OemStatus, (Codes { { 1, 0 } }));
    EXPECT_TRUE (gDoubles.OemProgress.empty ());
  }
}

INSTANTIATE_TEST_SUITE_P (Steps, SecureRunEarlyFailTest, ::testing::Values (
    EarlyFailCase { "NoRegionTableWithBvdtMap", [] (SecureRunTest &, std::vector<uint8_t> &) {
                      // MakeImage puts no region table into the image, and that is what fails
                      // here. The query case below fails for the same reason, but with its own
                      // trace and without failure codes.
                      g_sFunctionalSwitch.UseBvdtRomMap = 1; }, "RunSecureUpdate (Get BVDT ROM map filed)", true },
    EarlyFailCase { "QueryFails", [] (SecureRunTest &, std::vector<uint8_t> &) {
                      g_sFunctionalSwitch.QueryBvdtMap = 1; }, "RunSecureUpdate (Process query command fail)", false },
    EarlyFailCase { "InterfaceMissing", [] (SecureRunTest &T, std::vector<uint8_t> &) {
                      T.TheBios ().Status (0x10, 0xEF); }, "RunSecureUpdate (SMI init fail)", true },
    EarlyFailCase { "EcNotTaken", [] (SecureRunTest &T, std::vector<uint8_t> &) {
                      gDoubles.EcSupportAnswer = -1; T.Embed (PackageSlotEc, engine_test::Pattern (0x800, 1)); },
                    "RunSecureUpdate (Load image fail)", true },
    EarlyFailCase { "ImageLargerThanRom", [] (SecureRunTest &, std::vector<uint8_t> &I) { I.resize (kRom + kBlock, 0); },
                    "RunSecureUpdate (Get new BIOS image fail)", true },
    EarlyFailCase { "BiosRefusesImage", [] (SecureRunTest &, std::vector<uint8_t> &) { gDoubles.SpecificCheckAccepts = false; },
                    "RunSecureUpdate (Get new BIOS image fail)", true },
    EarlyFailCase { "OtherModel", [] (SecureRunTest &T, std::vector<uint8_t> &I) { I = T.ImageOf ("OTHER-X9", "2.00"); },
                    "RunSecureUpdate (Get new BIOS image fail)", true },
    EarlyFailCase { "NoVersionTable", [] (SecureRunTest &, std::vector<uint8_t> &I) {
                      // With the model and version checks off, the run gets past the step that
                      // fetches the new image and fails only on its version table, whose first
                      // five bytes are wiped.
                      g_sFunctionalSwitch.CheckModelName = 0; g_sFunctionalSwitch.CheckVersion = 0;
                      std::memset (I.data () + 2 * kBlock, 0, 5); },
                    "RunSecureUpdate (Get new image info fail)", true }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (SecureRunTest, FailedFlashReportsTheFlashCodes)
{
  Embed (PackageSlotBios, MakeImage ("KORVEL-S1", "2.00"));
  FailWrites = { true, true, true, true, true, true, true, true };
  EXPECT_FALSE (Run ());
  EXPECT_TRUE (Traced ("RunSecureUpdate (Update BIOS fail)"));
  // Once flashing has begun, a failure reports status 82h and progress 83h, not the 81h of the
  // earlier steps, and no final action follows.
  EXPECT_EQ (gDoubles.OemStatus, (Codes { { 1, 0 }, { 0x82, 0 } }));
  EXPECT_EQ (gDoubles.OemProgress, (std::vector<uint8_t> { 0x83 }));
  EXPECT_EQ (OemOdm ().back (), (std::pair<uint8_t, uint8_t> { 2, 2 }));
  EXPECT_TRUE (Completions ().empty ());
}

TEST_F (SecureRunTest, ModelCheckRefusalStopsBeforeAnyWrite)
{
  Embed (PackageSlotBios, MakeImage ("KORVEL-S1", "2.00"));
  // With this check off, the BIOS is asked through SMI_SkipModelCheckVerify instead. Its refusal
  // comes before the first 1Ah call, so there is no closing {2, 2} either.
  g_sFunctionalSwitch.CheckModelName = 0;
  gDoubles.ModelCheckAccepts = false;
  EXPECT_FALSE (Run ());
  EXPECT_EQ (gDoubles.ModelChecks, 1);
  EXPECT_TRUE (Traced ("FlashROM_S (SMI_SkipModelCheckVerify fail)"));
  EXPECT_TRUE (Writes.empty ());
  EXPECT_EQ (Bios.CountOf (0x1A), 0u);
}

struct RomSelectCase {
  const char *Name;
  int32_t Current;
  uint32_t Select;
  std::vector<uint32_t> Sets;
};

class SecureRomSelectTest : public SecureRunTest, public ::testing::WithParamInterface<RomSelectCase> {};

TEST_P (SecureRomSelectTest, IndexIsSwitchedOnlyWhenItDiffers)
{
  const auto &C = GetParam ();
  Embed (PackageSlotBios, MakeImage ("KORVEL-S1", "2.00"));
  gDoubles.RomIdxOffered = true;
  gDoubles.RomCount      = 2;
  gDoubles.CurrentRom    = C.Current;
  g_sFunctionalSwitch.SelectFlashRom = 1;
  g_sFunctionalSwitch.SelectNumber   = C.Select;
  ASSERT_TRUE (Run ()) << Screen ();
  // With 0 current and 1 selected the list is {1, 0}: the switch and the way back. The double
  // moves CurrentRom on each accepted set, so the next check sees the restored index.
  EXPECT_EQ (gDoubles.RomSets, C.Sets);
  EXPECT_EQ (gDoubles.CurrentRom, C.Current);
}

INSTANTIATE_TEST_SUITE_P (Roms, SecureRomSelectTest, ::testing::Values (
    RomSelectCase { "AlreadyCurrent", 1, 1, {} },
    RomSelectCase { "SwitchedAndRestored", 0, 1, { 1, 0 } }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (SecureRunTest, AmdDualRomWritesEachRomFromItsHalf)
{
  auto First  = MakeImage ("KORVEL-S1", "2.00");
  auto Second = First;
  // XOR with a nonzero value changes each byte, so outside the version table data from the wrong
  // half cannot pass for the right one.
  for (auto &B : Second) {
    B ^= 0x5A;
  }
  std::memcpy (Second.data () + 2 * kBlock, First.data () + 2 * kBlock, 96);     // same version table
  auto Image = First;
  Image.insert (Image.end (), Second.begin (), Second.end ());
  Embed (PackageSlotBios, Image);
  std::map<int32_t, std::vector<uint8_t>> Roms { { 0, Flash }, { 1, Flash } };
  // Takes over the write function 15h: Rdi is the flash address, Rsi the buffer and Rcx the
  // length, each cut to 32 bits. The bytes go to the ROM selected at that moment, so a missing or
  // late switch shows up in Roms. Addresses must lie in the ROM that starts at kBase, since the
  // offset is used directly.
  Bios.On (0x15, [&] (HOST_SMI_REGISTERS &R) {
    uint32_t Address = R.Rdi & 0xFFFFFFFF, Length = R.Rcx & 0xFFFFFFFF;
    auto Bytes = Bios.Read (R.Rsi & 0xFFFFFFFF, Length);
    std::copy (Bytes.begin (), Bytes.end (), Roms[gDoubles.CurrentRom].begin () + (Address - kBase));
    return uint8_t (0);
  });
  gDoubles.RomIdxOffered = true;
  gDoubles.RomCount      = 2;
  gDoubles.CurrentRom    = 0;
  // Lets an image of twice the flash size through; ImageLargerThanRom shows an oversized one
  // refused without it.
  g_sFunctionalSwitch.AmdDualROM = 1;
  auto Before = Flash;
  ASSERT_TRUE (Run ()) << Screen ();
  EXPECT_TRUE (Roms[0] == Expected (First, Before));
  EXPECT_TRUE (Roms[1] == Expected (Second, Before));
  // Index 0 is set although it is current already, and the run ends on 1 with no way back, unlike
  // the single selection above.
  EXPECT_EQ (gDoubles.RomSets, (std::vector<uint32_t> { 0, 1 }));
  auto At0 = Screen ().find ("\r\n Chip Select:0\r\n");
  auto At1 = Screen ().find ("\r\n Chip Select:1\r\n");
  EXPECT_NE (At0, std::string::npos) << Screen ();
  EXPECT_NE (At1, std::string::npos);
  EXPECT_LT (At0, At1);
}

TEST_F (SecureRunTest, FactoryCopyRestoreWithoutTheBiosFunctionFailsAfterTheFlash)
{
  Embed (PackageSlotBios, MakeImage ("KORVEL-S1", "2.00"));
  g_sFunctionalSwitch.RestoreFactoryCopy = 1;
  gDoubles.FactoryCopyOffered = false;
  World.Keys.push_back ({ 0, u'x' });
  EXPECT_FALSE (Run ());
  // The BIOS has been written by now: the restore comes after the flash, yet its failure fails the
  // whole run with the status of a failed flash.
  EXPECT_FALSE (Writes.empty ());
  EXPECT_EQ (gDoubles.FactoryCopyCalls, 1);
  EXPECT_TRUE (Shows ("Restoring factory copy failed."));
  EXPECT_TRUE (World.Keys.empty ());                   // the key was taken
  EXPECT_EQ (gDoubles.OemStatus.back (), (std::pair<uint32_t, uint8_t> { 0x82, 0 }));
  EXPECT_EQ (OemOdm ().back (), (std::pair<uint8_t, uint8_t> { 2, 2 }));
}

TEST_F (SecureRunTest, PfatImageIsHandedOverAndTheRomIndexStays)
{
  EmbedPfat (0);
  gDoubles.PfatSupport   = true;
  gDoubles.RomIdxOffered = true;
  gDoubles.RomCount      = 2;
  g_sFunctionalSwitch.SelectFlashRom = 1;
  g_sFunctionalSwitch.SelectNumber   = 1;
  ASSERT_TRUE (Run ()) << Screen ();
  EXPECT_TRUE (Traced ("FlashROM_S (PFAT update complete)"));
  // The first flash block holds a kept area: its PFAT block is not sent.
  ASSERT_EQ (gDoubles.Writes.size (), 2u);
  EXPECT_EQ (gDoubles.Writes[0].Offset, 1);
  EXPECT_EQ (gDoubles.Writes[1].Type, 0);
  // Writes holds the fixture's plain flash writes and gDoubles.Writes the 42h calls; a PFAT update
  // uses only the second.
  EXPECT_TRUE (Writes.empty ());
  // One switch to 1 and no return to 0, where the ordinary path in SwitchedAndRestored makes both.
  EXPECT_EQ (gDoubles.RomSets, (std::vector<uint32_t> { 1 }));
  EXPECT_EQ (Completions (), (std::vector<uint8_t> { 2 }));
}

TEST_F (SecureRunTest, InvalidPfatImageIsRefusedBeforeAnyWrite)
{
  EmbedPfat (4);                                        // the last certificate cut short
  gDoubles.PfatSupport = true;
  EXPECT_FALSE (Run ());
  EXPECT_TRUE (Shows ("Error : PFAT image NOT valid.\r\n"));
  EXPECT_TRUE (gDoubles.PfatCalls.empty ());
  EXPECT_TRUE (Writes.empty ());
}

struct EcCase {
  const char *Name;
  uint32_t EcSize;
  bool ProgressBar;
  bool EcAccepts;
  bool Expected;
  int WithProgress, WithoutProgress;
  size_t Completions;
};

class SecureRunEcTest : public SecureRunTest, public ::testing::WithParamInterface<EcCase> {};

TEST_P (SecureRunEcTest, EcFollowsTheBios)
{
  const auto &C = GetParam ();
  Embed (PackageSlotBios, MakeImage ("KORVEL-S1", "2.00"));
  if (C.EcSize != 0) {
    Embed (PackageSlotEc, engine_test::Pattern (C.EcSize, 4));
  }
  // This setting picks the routine: FlashEc when it is on, FlashEcWithoutProcess when it is off.
  gPlatformIniSettings.EcProgressBar = C.ProgressBar;
  gDoubles.EcAccepts = C.EcAccepts;
  EXPECT_EQ (Run (), C.Expected);
  EXPECT_EQ (gDoubles.EcWithProgress, C.WithProgress);
  EXPECT_EQ (gDoubles.EcWithoutProgress, C.WithoutProgress);
  EXPECT_EQ (Completions ().size (), C.Completions);
  // Holds for EcFails as well: the EC image is in the engine's buffer even when its update is
  // refused.
  if (C.EcSize != 0) {
    EXPECT_EQ (std::vector<uint8_t> (m_pbyEcImage, m_pbyEcImage + C.EcSize), engine_test::Pattern (C.EcSize, 4));
  }
}

INSTANTIATE_TEST_SUITE_P (Blocks, SecureRunEcTest, ::testing::Values (
    EcCase { "EmptyBlock", 0, true, true, true, 0, 0, 1 },
    EcCase { "WithProgressBar", 0x800, true, true, true, 1, 0, 1 },
    EcCase { "WithoutProgressBar", 0x800, false, true, true, 0, 1, 1 },
    // A failed EC update after the BIOS flash: no final action.
    EcCase { "EcFails", 0x800, true, false, false, 1, 0, 0 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (SecureRunTest, OversizedEcImageIsRefused)
{
  Embed (PackageSlotBios, MakeImage ("KORVEL-S1", "2.00"));
  // The BIOS data serves as the EC pointer here; the size alone, one byte above the limit, causes
  // the refusal.
  EXPECT_FALSE (LoadImage_S (Data (PackageSlotBios), Size (PackageSlotBios), Data (PackageSlotBios), ENGINE_EC_IMAGE_SIZE + 1));
  EXPECT_TRUE (Traced ("LoadImage_S (EC image too large)"));
  EXPECT_EQ (GetSecureRunImage (), nullptr);
}

TEST_F (SecureRunTest, RegionTableQueryAnswersWithoutFlashing)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  uint8_t *Bvdt = Image.data () + 2 * kBlock;
  std::memcpy (Bvdt + 0x60, "$ZAPCI", 6);
  // The entry runs from 66h to 6Fh and marks the last 64 KiB block as type FEh; its attribute at
  // 6Fh keeps what MakeImage put there. FFh at 70h closes the list.
  Bvdt[0x66] = 0xFE; Put32 (Bvdt + 0x67, kBase + 3 * kBlock); Put32 (Bvdt + 0x6B, kBlock); Bvdt[0x70] = 0xFF;
  std::memcpy (Bvdt + 0x80, "$ENDOFBVDT", 10);
  Embed (PackageSlotBios, Image);
  g_sFunctionalSwitch.QueryBvdtMap = 1;
  EXPECT_TRUE (Run ());
  EXPECT_TRUE (Traced ("RunSecureUpdate (Process query command success)"));
  EXPECT_TRUE (Shows ("BVDT Protect/Private Region MAP"));
  EXPECT_TRUE (Writes.empty ());
}

TEST_F (SecureRunTest, CompletePauseShowsTheMessageAndWaits)
{
  Embed (PackageSlotBios, MakeImage ("KORVEL-S1", "2.00"));
  g_sFunctionalSwitch.FlashCompletePause = 1;
  std::strcpy (g_sFunctionalSwitch.MessageString2, "Done, press a key");
  World.Keys.push_back ({ 0, u'x' });
  ASSERT_TRUE (Run ());
  EXPECT_TRUE (Shows ("under secure:Done, press a key\r\n")) << Screen ();
  // The empty key queue shows that the run took the key and did not just print the message.
  EXPECT_TRUE (World.Keys.empty ());
}

}  // namespace secure_test
