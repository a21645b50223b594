// The variables kept across a secure-flash reset: the OEM command bytes,
// the settings text written for the run after the reset and its deletion,
// and the copy of the embedded settings block.
#include "SupportTestSupport.h"

#include "PlatformIni.h"

namespace support_test {
namespace {

// Tests what one run leaves in UEFI variables for the next, and how the next run reads and removes
// it. Most tests seed the variable store or the kept settings text, call one function and then
// inspect the store. Old records are often seeded with runtime access, because UEFI refuses to
// rewrite an existing variable with different attributes, so the code has to cope with such
// leftovers. The last tests leave the store aside and copy the settings block embedded in the
// package, where ownership of the pool buffer matters.
constexpr UINT32 kNvBs   = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

class KeptVariablesTest : public SupportTest {
 protected:
  // Keeps Text as the run's settings text (normalised as platform.ini is).
  void KeepSettings (const std::string &Text)
  {
    std::vector<CHAR8> Buffer (Text.begin (), Text.end ());
    // The zeroed spare room lets LoadOption lengthen the text in place. A text of 13 characters
    // gets a buffer of 42.
    Buffer.resize (Text.size () * 2 + 16, 0);
    UINTN Length = Text.size ();
    LoadOption (Buffer.data (), &Length);
  }
};

// ---------------------------------------------------------------------------
// KorvelCommandData
// ---------------------------------------------------------------------------

TEST_F (KeptVariablesTest, OemCommandBytesAreWrittenNonVolatileBootServiceOnly)
{
  // The bytes differ in a pattern, so a shifted or shortened record would not compare equal below.
  const std::vector<uint8_t> Flags { 1, 0, 1, 0, 0, 1, 0, 0, 1 };
  std::copy (Flags.begin (), Flags.end (), g_sFunctionalSwitch.OemCommand);
  // A record of an earlier run, still readable by the operating system.
  Seed (KORVEL_COMMAND_VARIABLE_NAME, kNvBsRt, { 9, 9, 9 });

  EXPECT_EQ (WriteKorvelCommandToVariable (), EFI_SUCCESS);

  const auto *R = Variable (KORVEL_COMMAND_VARIABLE_NAME);
  ASSERT_NE (R, nullptr);
  // The seeded record had runtime access too. Finding the narrower attributes shows that it was
  // replaced and not merely updated.
  EXPECT_EQ (R->attributes, kNvBs);
  EXPECT_EQ (R->data, Flags);
}

TEST_F (KeptVariablesTest, FailedWriteReturnsTheStatus)
{
  // A store that refuses writes shows that the error reaches the caller unchanged.
  Store.SetReadOnly (true);
  EXPECT_EQ (WriteKorvelCommandToVariable (), EFI_WRITE_PROTECTED);
}

// Stored is the record as seeded, and Expected is the switch after reading. They differ only for
// the factory byte: { 0, 0, 0, 0, 0, 0, 0, 1, 0 } comes back with the nopause and noreboot bytes
// set as well. SecureDataNvStorage becomes 1 for factory or noreboot and stays 0 for the plain
// case.
struct KorvelCase {
  const char *Name;
  std::vector<uint8_t> Stored;
  std::vector<uint8_t> Expected;
  UINT8 SecureDataNvStorage;
};

class KorvelReadTest : public KeptVariablesTest, public ::testing::WithParamInterface<KorvelCase> {};

TEST_P (KorvelReadTest, BytesComeBackWithTheirImpliedFlagsAndTheRecordGoes)
{
  const auto &C = GetParam ();
  Seed (KORVEL_COMMAND_VARIABLE_NAME, kNvBs, C.Stored);
  // Cleared first, so a 1 found afterwards must come from the read.
  g_sFunctionalSwitch.SecureDataNvStorage = 0;

  EXPECT_EQ (GetKorvelCommandFromVariable (), EFI_SUCCESS);

  EXPECT_EQ (std::vector<uint8_t> (g_sFunctionalSwitch.OemCommand, g_sFunctionalSwitch.OemCommand + OEM_COMMAND_COUNT),
             C.Expected);
  EXPECT_EQ (g_sFunctionalSwitch.SecureDataNvStorage, C.SecureDataNvStorage);
  // The record is good for one read, so its commands cannot act again on a later run.
  EXPECT_EQ (Variable (KORVEL_COMMAND_VARIABLE_NAME), nullptr);
}

//                                     forceit forcetype nopause rebrand ret2dos hdr wipe factory noreboot
INSTANTIATE_TEST_SUITE_P (
  Flags, KorvelReadTest,
  ::testing::Values (
    KorvelCase { "Factory", { 0, 0, 0, 0, 0, 0, 0, 1, 0 }, { 0, 0, 1, 0, 0, 0, 0, 1, 1 }, 1 },
    KorvelCase { "NoReboot", { 0, 0, 0, 0, 0, 0, 0, 0, 1 }, { 0, 0, 0, 0, 0, 0, 0, 0, 1 }, 1 },
    KorvelCase { "Plain", { 1, 1, 0, 1, 1, 1, 1, 0, 0 }, { 1, 1, 0, 1, 1, 1, 1, 0, 0 }, 0 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (KeptVariablesTest, RecordWrittenWithRuntimeAccessIsStillReadAndDeleted)
{
  // Deleting uses the attributes read back, whatever they are.
  Seed (KORVEL_COMMAND_VARIABLE_NAME, kNvBsRt, { 1, 0, 0, 0, 0, 0, 0, 0, 0 });
  EXPECT_EQ (GetKorvelCommandFromVariable (), EFI_SUCCESS);
  EXPECT_EQ (g_sFunctionalSwitch.OemCommand[OEM_COMMAND_FORCEIT], 1);
  EXPECT_EQ (Variable (KORVEL_COMMAND_VARIABLE_NAME), nullptr);
}

TEST_F (KeptVariablesTest, MissingOrOversizedRecordLeavesTheSwitchAlone)
{
  g_sFunctionalSwitch.OemCommand[OEM_COMMAND_REBRAND] = 1;
  EXPECT_EQ (GetKorvelCommandFromVariable (), EFI_NOT_FOUND);

  // Sixteen bytes exceed the nine command bytes. The read must fail as a whole: no byte reaches
  // the switch, and the record is not deleted.
  Seed (KORVEL_COMMAND_VARIABLE_NAME, kNvBs, std::vector<uint8_t> (16, 1));
  EXPECT_EQ (GetKorvelCommandFromVariable (), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (g_sFunctionalSwitch.OemCommand[OEM_COMMAND_FACTORY], 0);
  EXPECT_EQ (g_sFunctionalSwitch.OemCommand[OEM_COMMAND_REBRAND], 1);
  EXPECT_NE (Variable (KORVEL_COMMAND_VARIABLE_NAME), nullptr);
}

TEST_F (KeptVariablesTest, WrittenBytesSurviveTheRoundTrip)
{
  g_sFunctionalSwitch.OemCommand[OEM_COMMAND_FACTORY] = 1;
  ASSERT_EQ (WriteKorvelCommandToVariable (), EFI_SUCCESS);
  // Clears the switch so that the values checked below can come only from the variable. Only the
  // factory byte was set before writing; the read path adds nopause and noreboot.
  std::fill_n (g_sFunctionalSwitch.OemCommand, OEM_COMMAND_COUNT, 0);
  ASSERT_EQ (GetKorvelCommandFromVariable (), EFI_SUCCESS);
  EXPECT_EQ (g_sFunctionalSwitch.OemCommand[OEM_COMMAND_FACTORY], 1);
  EXPECT_EQ (g_sFunctionalSwitch.OemCommand[OEM_COMMAND_NOPAUSE], 1);
  EXPECT_EQ (g_sFunctionalSwitch.OemCommand[OEM_COMMAND_NOREBOOT], 1);
  EXPECT_EQ (g_sFunctionalSwitch.SecureDataNvStorage, 1);
}

// ---------------------------------------------------------------------------
// FlashINISettings: deletion
// ---------------------------------------------------------------------------

TEST_F (KeptVariablesTest, ClearDeletesTheSettingsWhateverTheirAttributes)
{
  for (UINT32 Attributes : { kNvBs, kNvBsRt }) {
    Seed (FLASH_INI_SETTINGS_NAME, Attributes, { 'x' });
    EXPECT_TRUE (ClearIniInVariable ());
    EXPECT_EQ (Variable (FLASH_INI_SETTINGS_NAME), nullptr);
  }
  // The loop has deleted the last copy, so this call finds nothing and reports FALSE.
  EXPECT_FALSE (ClearIniInVariable ());
}

// ---------------------------------------------------------------------------
// FlashINISettings: what the run after the reset gets
// ---------------------------------------------------------------------------

struct IniCase {
  const char *Name;
  std::string Settings;
  // Without a value, no variable may exist afterwards, not even the old one seeded by the test.
  std::optional<std::string> Stored;
};

class IniOverrideTest : public KeptVariablesTest, public ::testing::WithParamInterface<IniCase> {};

TEST_P (IniOverrideTest, LeftOutSectionsStayOut)
{
  const auto &C = GetParam ();
  KeepSettings (C.Settings);
  Seed (FLASH_INI_SETTINGS_NAME, kNvBsRt, { 'o', 'l', 'd' });
  // Taken after KeepSettings, so memory that the kept settings go on using is not counted as a
  // leak of the call under test.
  StartPools = World.LivePoolAllocations ();

  SetIniOverrideVariable ();

  EXPECT_EQ (VariableText (FLASH_INI_SETTINGS_NAME), C.Stored);
  if (C.Stored.has_value ()) {
    const auto *R = Variable (FLASH_INI_SETTINGS_NAME);
    EXPECT_EQ (R->attributes, kNvBs);
    // The reader has to take the length from the variable size, since no zero byte marks the end.
    EXPECT_EQ (R->data.size (), C.Stored->size ()) << "no terminator";
  }
  EXPECT_TRUE (BuffersBalanced ());
}

// Section names come out in lower case and whole sections are dropped. In the bracket case,
// password=[secret] must not pass for a section header, or the rest of the left-out section would
// be kept. [Options] stays while [Option] goes, so names are compared in full. A last line without
// a line feed is lost, as y=4 shows.
INSTANTIATE_TEST_SUITE_P (
  Texts, IniOverrideTest,
  ::testing::Values (
    IniCase { "KeptAroundLeftOut", "[ForceFlash]\nall=1\n[ReturnErrorCode]\nerr=2\n[Others]\nx=3\n",
              "[forceflash]\nall=1\n[others]\nx=3\n" },
    IniCase { "KeyBeforeAnySection", "loose=1\n[Others]\nx=3\n", "[others]\nx=3\n" },
    IniCase { "LastLineWithoutLineFeedDropped", "[Others]\nx=3\ny=4", "[others]\nx=3\n" },
    IniCase { "BracketInsideAValueDoesNotEndALeftOutSection",
              "[PasswordCheck]\npassword=[secret]\n[Others]\nx=3\n", "[others]\nx=3\n" },
    IniCase { "NameThatOnlyStartsLikeALeftOutOne", "[Options]\na=1\n[Option]\nb=2\n", "[options]\na=1\n" },
    IniCase { "OnlyLeftOutSections", "[Version]\nv=1\n[PasswordCheck]\npassword=abc\n", std::nullopt }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (KeptVariablesTest, EveryLeftOutSectionStaysOut)
{
  const char *Names[] = { "Version", "FDFile", "BackupROM", "UpdateBlock", "FlashSecureBIOSOverride", "Option",
                          "ReturnErrorCode", "UpdateExtraData", "UpdateOEMME", "ReturnCodeDefinition", "Variable",
                          "MULTI_FD", "PermitFlashVersion", "PasswordCheck" };
  std::string Text;
  // A kept section follows each left-out one, so every name must both start the skipping and let
  // the next header end it. The kept sections are not merged, which gives 14 copies in the
  // expected text.
  for (const char *Name : Names) {
    Text += std::string ("[") + Name + "]\nkey=1\n[Kept]\nk=1\n";
  }
  KeepSettings (Text);
  EXPECT_TRUE (SetIniOverrideVariable ());
  std::string Expected;
  for (size_t I = 0; I < std::size (Names); I++) {
    Expected += "[kept]\nk=1\n";
  }
  EXPECT_EQ (VariableText (FLASH_INI_SETTINGS_NAME), Expected);
}

TEST_F (KeptVariablesTest, EmptySettingsTextTouchesNothing)
{
  KeepSettings ("");
  Seed (FLASH_INI_SETTINGS_NAME, kNvBs, { 'o', 'l', 'd' });
  // Success with an empty text means there was nothing to hand over, and the old variable stays.
  // This differs from a text made up only of left-out sections, which removes it.
  EXPECT_TRUE (SetIniOverrideVariable ());
  EXPECT_EQ (VariableText (FLASH_INI_SETTINGS_NAME), std::string ("old"));
}

TEST_F (KeptVariablesTest, FailedWriteLeavesNoVariable)
{
  KeepSettings ("[Others]\nx=3\n");
  Seed (FLASH_INI_SETTINGS_NAME, kNvBs, { 'o', 'l', 'd' });
  // Makes pool allocations of one byte or more fail; setting it back to 0 lifts this. The old
  // value survives because the buffer is needed before the variable is touched.
  World.PoolFailAtOrAbove = 1;
  EXPECT_FALSE (SetIniOverrideVariable ());
  World.PoolFailAtOrAbove = 0;
  EXPECT_EQ (VariableText (FLASH_INI_SETTINGS_NAME), std::string ("old")) << "nothing written without a buffer";

  cores::VariableStore::Limits Small;
  // Eight bytes hold the seeded text but not the 13 characters of the new one. The old variable is
  // gone by the time the write fails, so the next run finds no settings instead of outdated ones.
  Small.maxVariableSize = 8;
  Store = cores::VariableStore (Small);
  Seed (FLASH_INI_SETTINGS_NAME, kNvBs, { 'o', 'l', 'd' });
  EXPECT_FALSE (SetIniOverrideVariable ());
  EXPECT_EQ (Variable (FLASH_INI_SETTINGS_NAME), nullptr);
}

TEST_F (KeptVariablesTest, StoredTextIsWhatTheNextRunLoads)
{
  // The second section is one of those left out, so the next run must not see its enable key.
  KeepSettings ("[Others]\nx=3\n[FlashSecureBIOSOverride]\nenable=1\n");
  ASSERT_TRUE (SetIniOverrideVariable ());
  EXPECT_TRUE (LoadOptionFromVariable ());
  UINTN Length = 0;
  const CHAR8 *Kept = GetKeptIniText (&Length);
  EXPECT_EQ (std::string (Kept, Length), "[others]\nx=3\n");
  // Loading also uses the variable up, so the settings apply to a single run.
  EXPECT_EQ (Variable (FLASH_INI_SETTINGS_NAME), nullptr);
}

// ---------------------------------------------------------------------------
// The embedded settings block
// ---------------------------------------------------------------------------

TEST_F (KeptVariablesTest, EmbeddedSettingsAreCopiedToPool)
{
  SetBlock (PackageSlotIni, engine_test::Bytes ("[Others]\nx=3\n"));
  CHAR8 *Copy = nullptr;
  UINTN Size = 0;
  ASSERT_TRUE (GetEmbeddedIniCopy (&Copy, &Size));
  EXPECT_EQ (std::string (Copy, Size), "[Others]\nx=3\n");
  EXPECT_TRUE (World.IsLivePool (Copy));
  // The copy must not point into the package block, whose data starts right after its header.
  EXPECT_NE (static_cast<const void *> (Copy), Blocks[PackageSlotIni].data () + sizeof (PACKAGE_BLOCK_HEADER));
  // The caller owns the copy and has to free it.
  gBS->FreePool (Copy);
}

TEST_F (KeptVariablesTest, EmbeddedSettingsEmptyOrUnallocatable)
{
  CHAR8 *Copy = nullptr;
  UINTN Size = 0;
  EXPECT_FALSE (GetEmbeddedIniCopy (&Copy, &Size));
  EXPECT_NE (ScreenLf ().find ("Error: Settings buffer is empty!\n"), std::string::npos);

  // Without clearing, the message from the previous call would satisfy the next search. The three
  // calls cover an absent block, an empty block and a failed allocation.
  World.ClearScreen ();
  SetBlock (PackageSlotIni, {});
  EXPECT_FALSE (GetEmbeddedIniCopy (&Copy, &Size));
  EXPECT_NE (ScreenLf ().find ("Error: Settings buffer is empty!\n"), std::string::npos);

  World.ClearScreen ();
  SetBlock (PackageSlotIni, engine_test::Bytes ("[Others]\n"));
  World.PoolFailAtOrAbove = 1;
  EXPECT_FALSE (GetEmbeddedIniCopy (&Copy, &Size));
  World.PoolFailAtOrAbove = 0;
  EXPECT_NE (ScreenLf ().find ("Error: AllocatePool file buffer - Out of Resources\n"), std::string::npos);
  EXPECT_TRUE (BuffersBalanced ());
}

}  // namespace
}  // namespace support_test
