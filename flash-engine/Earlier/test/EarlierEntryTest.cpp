// The earlier engine's driver entry and unload, its 33-member table, the
// name lookup of the two late exports, the component name and the members'
// contracts.
#include "EarlierFixture.h"

#include "CommandFilter.h"
#include "EngineInit.h"

namespace zapci_test {
namespace {

using Slot = void *;

TEST_F (EarlierTest, TableHoldsThirtyThreeMembersAndAClosingNull)
{
  // The table is 33 members and a closing End pointer, 34 in all, so the reads through Slots below
  // stay inside the object. A member added or dropped stops the build here, before a test can run.
  static_assert (sizeof (EARLIER_FLASH_ENGINE_PROTOCOL) == 34 * sizeof (void *));
  const auto *Slots = reinterpret_cast<Slot const *> (Protocol);
  for (int Index = 0; Index < EARLIER_ENGINE_SLOT_COUNT; Index++) {
    EXPECT_NE (Slots[Index], nullptr) << "slot " << Index;
  }
  EXPECT_EQ (Slots[EARLIER_ENGINE_SLOT_COUNT], nullptr);
  // The members sit in their slots.
  EXPECT_EQ (Slots[31], reinterpret_cast<void *> (SetShellExecuteCallback));
  // The null scan above cannot notice two members that changed places. Comparing known functions
  // with slots 14, 26, 31 and 32 can, and a caller built against the struct reaches a member by
  // its position.
  EXPECT_EQ (reinterpret_cast<void *> (Protocol->GetFunctionByName), Slots[32]);
  EXPECT_EQ (reinterpret_cast<void *> (Protocol->LoadPackageFD), Slots[26]);
  EXPECT_EQ (reinterpret_cast<void *> (Protocol->InitialFunctionalSwitch), Slots[14]);
}

struct NameCase {
  const char *Name;
  const char16_t *Request;
  void *Function;
};

class NameLookupTest : public EarlierTest, public ::testing::WithParamInterface<NameCase> {};

// A lookup compares as many characters as the table row's name has, ignoring case for A to Z.
// "SetApplicationNameAndMore" therefore still finds the 18-character row "SetApplicationName",
// while the 14 characters of "SetApplication" end too early and give null.
TEST_P (NameLookupTest, TheRowNamesLengthDecides)
{
  const auto &C = GetParam ();
  World.ClearScreen ();
  EXPECT_EQ (Protocol->GetFunctionByName (C.Request), C.Function);
  const bool Warned = Screen ().find ("|not found| ptr (") != std::string::npos;
  // The equality checks both directions: a miss has to print the warning, and a hit must not.
  EXPECT_EQ (Warned, C.Function == nullptr) << Screen ();
}

// NoFoldingBeyondAZ replaces the underscore, 5Fh, by 7Fh. The two differ in bit 20h just as upper
// and lower case letters do, so a comparison that folded that bit for other characters too would
// match here. The lambda makes Name the suffix of the test name, for which googletest accepts no
// spaces.
INSTANTIATE_TEST_SUITE_P (
  Earlier, NameLookupTest,
  ::testing::Values (
    NameCase { "Exact", u"SetApplicationName", reinterpret_cast<void *> (SetApplicationName) },
    NameCase { "LowerCase", u"setapplicationname", reinterpret_cast<void *> (SetApplicationName) },
    NameCase { "LongerRequest", u"SetApplicationNameAndMore", reinterpret_cast<void *> (SetApplicationName) },
    NameCase { "UpperCaseLauncher", u"SETIMAGEHANDLE_LAUNCHER", reinterpret_cast<void *> (SetImageHandle_Launcher) },
    NameCase { "ShorterRequest", u"SetApplication", nullptr },
    NameCase { "Empty", u"", nullptr },
    NameCase { "NoFoldingBeyondAZ", u"SetImageHandle\u007FLauncher", nullptr },
    NameCase { "CurrentEnginesExport", u"ShellFlashMain", nullptr }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (EarlierTest, NullNameMatchesNothing)
{
  EXPECT_EQ (Protocol->GetFunctionByName (nullptr), nullptr);
}

TEST_F (EarlierTest, ApplicationNameIsKeptUpTo511Characters)
{
  std::u16string Long (600, u'a');
  auto Set = reinterpret_cast<EARLIER_SET_APPLICATION_NAME> (Protocol->GetFunctionByName (u"SetApplicationName"));
  // Of 600 characters 511 stay, and the terminator takes the 512th place. A null pointer is
  // accepted and keeps the name set before. The short name at the end replaces the long one whole,
  // since it brings its own terminator.
  Set (Long.c_str ());
  EXPECT_EQ (std::u16string (gApplicationName), std::u16string (511, u'a'));
  Set (nullptr);
  EXPECT_EQ (std::u16string (gApplicationName), std::u16string (511, u'a'));
  Set (u"qFlash.efi");
  EXPECT_EQ (Narrow (gApplicationName), "qFlash.efi");
}

TEST_F (EarlierTest, EntryInstallsTheTableTheNameAndTheUnload)
{
  EFI_HANDLE Engine = nullptr;
  ASSERT_EQ (Load (EngineImage (), &Engine), EFI_SUCCESS);
  EXPECT_EQ (World.Find (Engine, gFlashEngineProtocolGuid), static_cast<void *> (&gEarlierFlashEngineProtocol));
  auto *Name = static_cast<EFI_COMPONENT_NAME_PROTOCOL *> (World.Find (Engine, gEfiComponentNameProtocolGuid));
  ASSERT_NE (Name, nullptr);
  CHAR16 *Driver = nullptr;
  EXPECT_EQ (Name->GetDriverName (Name, (CHAR8 *)"eng", &Driver), EFI_SUCCESS);
  EXPECT_EQ (Narrow (Driver), "100.00.06.15");
  EXPECT_EQ (Name->GetDriverName (Name, (CHAR8 *)"fra", &Driver), EFI_UNSUPPORTED);
  CHAR16 *Controller = nullptr;
  EXPECT_EQ (Name->GetControllerName (Name, nullptr, nullptr, (CHAR8 *)"eng", &Controller), EFI_UNSUPPORTED);
  EXPECT_EQ (World.LoadedImage (Engine)->Unload, FlashEngineUnload);
  EXPECT_NE (m_pbyNewBiosImage, nullptr);
  EXPECT_TRUE (World.IsLivePool (m_pbyNewBiosImage));

  // Unload has to undo what the entry did: both protocols leave the handle, and the buffer
  // pointers go back to null so that later code cannot take a freed buffer for a live one.
  EXPECT_EQ (FlashEngineUnload (Engine), EFI_SUCCESS);
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 0u);
  EXPECT_EQ (World.Find (Engine, gEfiComponentNameProtocolGuid), nullptr);
  EXPECT_EQ (m_pbyNewBiosImage, nullptr);
  EXPECT_EQ (m_pbyEcImage, nullptr);
}

TEST_F (EarlierTest, ASecondEngineInstallsNoTableAndStillInitialises)
{
  EFI_HANDLE First = nullptr, Second = nullptr;
  ASSERT_EQ (Load (EngineImage (), &First), EFI_SUCCESS);
  // Both loads run in one program and share its buffer globals. Releasing the first load's buffers
  // here lets the pointer check below speak for the second load.
  FreeResource ();
  ASSERT_EQ (Load (EngineImage (), &Second), EFI_SUCCESS);
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 1u);
  EXPECT_EQ (World.Find (Second, gFlashEngineProtocolGuid), nullptr);
  // Initialised: the buffers are there again.
  EXPECT_NE (m_pbyNewBiosImage, nullptr);
  FlashEngineUnload (Second);
  FlashEngineUnload (First);
}

TEST_F (EarlierTest, AFailedSupportCheckLeavesNoProtocolAndNoBuffer)
{
  Bios.Status (0x10, 0xEF);
  // Buffers that exist before the load would blur the checks, so they go before Pools is counted.
  // Equal counts afterwards then mean that the failed load gave back the pool it had taken.
  FreeResource ();
  const size_t Pools = World.LivePoolAllocations ();
  EFI_HANDLE Engine = nullptr;
  EXPECT_EQ (Load (EngineImage (), &Engine), EFI_UNSUPPORTED);
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 0u);
  // Load stores the handle before it runs the entry, so Engine can be searched here although the
  // entry failed.
  EXPECT_EQ (World.Find (Engine, gEfiComponentNameProtocolGuid), nullptr);
  EXPECT_EQ (m_pbyNewBiosImage, nullptr);
  EXPECT_EQ (m_pbyEcImage, nullptr);
  EXPECT_EQ (World.LivePoolAllocations (), Pools);
}

TEST_F (EarlierTest, TheEcBlockMustBeThereButMayBeEmpty)
{
  // This layout is built by hand because EngineImage adds an EC block to whatever it builds.
  // Without the block the load is refused; with EngineImage ({}) the block is there with zero
  // bytes of data, and the load succeeds.
  engine_test::EngineImageLayout Layout;
  Layout.Blocks = { engine_test::Block ("$_QFLASH_BIOSIMG", engine_test::Pattern (4096, 1)),
                    engine_test::Block ("$_QFLASH_INI_IMG", engine_test::Bytes ("[UI]\r\n")) };
  EXPECT_EQ (Load (engine_test::BuildEngineImage (Layout)), EFI_UNSUPPORTED);
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 0u);
  EXPECT_EQ (Load (EngineImage ({})), EFI_SUCCESS);
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 1u);
}

TEST_F (EarlierTest, AFailedBufferAllocationFailsTheLoadCleanly)
{
  FreeResource ();
  World.PoolFailSize = 0x2000000;   // the 32 MiB new-image buffer
  EXPECT_EQ (Load (EngineImage ()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 0u);
  World.PoolFailSize = 0x200000;    // the 2 MiB EC buffer
  EXPECT_EQ (Load (EngineImage ()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (World.CountProtocol (gFlashEngineProtocolGuid), 0u);
  // After the refused EC buffer the new-image pointer must be null too, so a load that fails at
  // either buffer leaves no half-built state.
  EXPECT_EQ (m_pbyNewBiosImage, nullptr);
}

// ---------------------------------------------------------------------------
// Members
// ---------------------------------------------------------------------------

TEST_F (EarlierTest, PlatformInfoMembersRefuseNullOutputs)
{
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  EXPECT_EQ (Protocol->GetImagePlatformInfo (Image.data (), kRom, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Protocol->GetOnboardPlatformInfo (nullptr), EFI_INVALID_PARAMETER);
  PLATFORM_INFO Info {};
  ASSERT_EQ (Protocol->GetImagePlatformInfo (Image.data (), kRom, &Info), EFI_SUCCESS);
  EXPECT_EQ (Narrow (Info.ModelName), "KORVEL-S1");
  std::vector<uint8_t> Plain (0x1000, 0);
  EXPECT_EQ (Protocol->GetImagePlatformInfo (Plain.data (), Plain.size (), &Info), EFI_UNSUPPORTED);
  // Info was filled from an image of version 2.00 before, so 1.05 shows that the onboard call
  // wrote the record anew.
  ASSERT_EQ (Protocol->GetOnboardPlatformInfo (&Info), EFI_SUCCESS);
  EXPECT_EQ (Narrow (Info.Version), "1.05");
}

TEST_F (EarlierTest, EmbeddedBlocksAreCopiedIntoRuntimePool)
{
  ASSERT_EQ (Load (EngineImage (engine_test::Pattern (300, 7), "[UI]\r\nSummarizeDisplay=1\r\n")), EFI_SUCCESS);
  VOID *Buffer = nullptr;
  UINT64 Size = 0;
  ASSERT_TRUE (Protocol->GetEmbeddedBiosImage (&Buffer, &Size));
  EXPECT_EQ (Size, 4096u);
  EXPECT_EQ (std::vector<uint8_t> ((uint8_t *)Buffer, (uint8_t *)Buffer + Size), engine_test::Pattern (4096, 1));
  // The copy belongs to the caller, who frees it with FreePool before Buffer is reused for the
  // next block.
  gBS->FreePool (Buffer);
  ASSERT_TRUE (Protocol->GetEmbeddedEcImage (&Buffer, &Size));
  EXPECT_EQ (Size, 300u);
  gBS->FreePool (Buffer);
  EXPECT_TRUE (Protocol->IsEmbeddedEcImagePresent ());
  ASSERT_TRUE (Protocol->GetEmbeddedIniImage (&Buffer, &Size));
  EXPECT_EQ (std::string ((char *)Buffer, Size), "[UI]\r\nSummarizeDisplay=1\r\n");
  gBS->FreePool (Buffer);

  // A failed allocation gives FALSE (with the settings block's message).
  World.PoolFailSize = Size;
  World.ClearScreen ();
  // Size still holds 26, the length of the settings text, so the refused request is the one for
  // that copy. The odd pointer value is a marker: finding it unchanged shows that a failure does
  // not write the output.
  Buffer = reinterpret_cast<VOID *> (0x1234);
  EXPECT_FALSE (Protocol->GetEmbeddedIniImage (&Buffer, &Size));
  EXPECT_EQ (Buffer, reinterpret_cast<VOID *> (0x1234));
  EXPECT_NE (Screen ().find ("Error: AllocatePool file buffer - "), std::string::npos) << Screen ();
  FlashEngineUnload (World.NewHandle ());
}

TEST_F (EarlierTest, AnEmptyEcBlockLeavesTheOutputsAlone)
{
  ASSERT_EQ (Load (EngineImage ({})), EFI_SUCCESS);
  VOID *Buffer = reinterpret_cast<VOID *> (0x5678);
  UINT64 Size = 77;
  // An empty block counts as no EC image here, although the load demands the block itself. The
  // marker values 5678h and 77 show that FALSE comes without a write to either output.
  EXPECT_FALSE (Protocol->GetEmbeddedEcImage (&Buffer, &Size));
  EXPECT_EQ (Buffer, reinterpret_cast<VOID *> (0x5678));
  EXPECT_EQ (Size, 77u);
  EXPECT_FALSE (Protocol->IsEmbeddedEcImagePresent ());
}

TEST_F (EarlierTest, HeadersOfTheTwoFrontEnds)
{
  CHAR16 Title[256], Version[256], Build[256];
  Version[0] = u'V';
  Version[1] = 0;
  Protocol->GetShellFlashHeader (Title, Version, Build);
  EXPECT_EQ (Narrow (Title), "Tamrik V5NFFT (Flash Firmware Tool) Version (VQT)");
  EXPECT_EQ (Narrow (Version), "V100.00.06.15");
  EXPECT_EQ (Narrow (Build), ".02");
  Protocol->GetShellFlashHeader (nullptr, nullptr, nullptr);   // every output may be NULL
  Protocol->GetEfrOderuHeader (Title, Version, Build);
  EXPECT_EQ (Narrow (Title), "TamrikV5N BIOS Flash Utility");
  EXPECT_EQ (Narrow (Version), "Version 100.00.06");
  EXPECT_EQ (Narrow (Build), ".15");
  // A version text without an end inside the buffer is cut to make room.
  std::fill (std::begin (Version), std::end (Version), u'x');
  Protocol->GetShellFlashHeader (nullptr, Version, nullptr);
  EXPECT_EQ (Narrow (Version), std::string (243, 'x') + "100.00.06.15");
}

TEST_F (EarlierTest, ErrorStatusCarriesBit31)
{
  // Zero stays zero, and the other codes carry bit 31: 3 becomes 80000003h, while 80000001h has
  // the bit already and is unchanged. The flag is not at bit 63, where a 64-bit UEFI status has
  // its error bit.
  const struct { UINT32 Code; UINT64 Status; } Cases[] = {
    { 0, 0 }, { 3, 0x80000003ULL }, { 0x80000001U, 0x80000001ULL }, { 0x7FFFFFFFU, 0xFFFFFFFFULL } };
  for (const auto &C : Cases) {
    Protocol->SetErrorCode (C.Code);
    EXPECT_EQ (Protocol->GetErrorStatus (), C.Status) << C.Code;
  }
}

TEST_F (EarlierTest, SmallStateMembers)
{
  Protocol->SetPackageMode (TRUE);
  EXPECT_TRUE (GetPackageMode ());
  Protocol->SetPackageMode (FALSE);
  EXPECT_FALSE (GetPackageMode ());
  EXPECT_FALSE (Protocol->GetMeLockStatus ());
  UINT32 Power = 0xFFFFFFFF;
  gPowerStatus = { 1, 80, 20, 0 };
  Protocol->GetPowerStatus (&Power);
  // The values 1 and 80 of gPowerStatus come back in the lowest and the highest byte. Power starts
  // with all bits set, so a byte left unwritten would read FFh.
  EXPECT_EQ (Power & 0xFF, 1u);
  EXPECT_EQ (Power >> 24, 80u);
}

TEST_F (EarlierTest, CommandFilterHasNoEdtAndMfgRows)
{
  UINT8 AllowAll[16];
  // With all permission bits set, a refusal points to an option without a row in the filter table,
  // not to a cleared bit. In "-all -mfg" one such option refuses the whole line.
  std::memset (AllowAll, 0xFF, sizeof (AllowAll));
  const struct { const char16_t *Text; bool Allowed; } Cases[] = {
    { u"-all", true }, { u"-bios", true }, { u"-mfg", false }, { u"-edt01:abc", false }, { u"-all -mfg", false } };
  for (const auto &C : Cases) {
    CHAR16 Refused[FILTER_REFUSED_OPTION_CHARS] = {};
    std::u16string Text = C.Text;
    EXPECT_EQ (ChkFilterTblArgv (AllowAll, sizeof (AllowAll), Text.data (), Refused) != FALSE, C.Allowed) << Narrow (Text);
  }
  World.ClearScreen ();
  World.Keys.assign (8, EFI_INPUT_KEY { 0, u' ' });
  DisplayUsage (AllowAll, sizeof (AllowAll));
  EXPECT_EQ (Screen ().find ("-ESP"), std::string::npos);
  EXPECT_EQ (Screen ().find ("-SRC"), std::string::npos);
  // Finding "-ALL" proves that the usage text was printed; on an empty screen the two searches
  // above would pass as well.
  EXPECT_NE (Screen ().find ("-ALL"), std::string::npos);
}

TEST_F (EarlierTest, ComparePlatformNameCopiesTheInputs)
{
  CHAR16 Name[256], Version[256];
  std::u16string Model = u"KORVEL-S1", Ver = u"2.00";
  Protocol->ComparePlatformName (Model.data (), Ver.data (), Name, Version);
  EXPECT_EQ (Narrow (Name), "KORVEL-S1");
  EXPECT_EQ (Narrow (Version), "2.00");
}

}  // namespace
}  // namespace zapci_test
