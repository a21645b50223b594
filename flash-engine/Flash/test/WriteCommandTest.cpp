// The write command's steps before the flash: the ".hdr" file of a packaged
// HDR BIOS, the specific-area update (-pbi:), settings carried inside a
// secure image, the native-ME-only hand-over and the model/version display.
#include "FlashRoadFixture.h"

#include <map>
#include <utility>

#include <Library/PhysicalAddressLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "CommandLine.h"
#include "FrontEndPackage.h"

namespace zapci_test {
namespace {

// ---------------------------------------------------------------------------
// Image pieces
// ---------------------------------------------------------------------------

void Append32 (std::vector<uint8_t> &Out, uint32_t Value)
{
  uint8_t B[4];
  Put32 (B, Value);
  Out.insert (Out.end (), B, B + 4);
}

// A "$_QFLASH_*" block: 16-byte signature, BlockLength, DataSize, data.
std::vector<uint8_t> EngineBlock (const std::string &Signature, const std::vector<uint8_t> &Data)
{
  std::vector<uint8_t> Out (Signature.begin (), Signature.end ());
  // The three signatures these tests use are exactly 16 characters long, so this changes nothing
  // for them. A shorter one would be filled up with zeros and a longer one cut, which keeps
  // BlockLength at offset 16.
  Out.resize (16, 0);
  // The block covers its 24 header bytes and the data, rounded up to a multiple of 32. With 0x200
  // data bytes, 24 + 512 = 536 becomes 544; with no data, 24 becomes 32.
  uint32_t Length = (24 + static_cast<uint32_t> (Data.size ()) + 31) & ~31u;
  Append32 (Out, Length);
  // DataSize keeps the true byte count at offset 20, so a reader can tell the data from the
  // padding that BlockLength includes.
  Append32 (Out, static_cast<uint32_t> (Data.size ()));
  Out.insert (Out.end (), Data.begin (), Data.end ());
  // Zero padding up to BlockLength, so that the next block appended by SecureImage starts right
  // where this one's length says it ends.
  Out.resize (Length, 0);
  return Out;
}

std::vector<uint8_t> Bytes (const std::string &Text) { return std::vector<uint8_t> (Text.begin (), Text.end ()); }

// The marker of a signed image.
std::vector<uint8_t> SecureMarker ()
{
  std::vector<uint8_t> M = { '$', 'Q', 'S', 'B', 0x33, 0x38, 0xA1, 0xDD, 0x42, 0xC3,
                             0xAE, 0x4E, 0xB5, 0xC9, 0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8 };
  // The 20 marker bytes are filled up to 32, which puts the first block of a SecureImage at 64 +
  // 32 = 96.
  M.resize (32, 0);
  return M;
}

// A signed image: the marker, then the given blocks.
std::vector<uint8_t> SecureImage (const std::vector<std::vector<uint8_t>> &Blocks)
{
  // Filler in front of the marker: the marker sits at offset 64, not at the start of the file.
  // Tests that patch a block's fields count from here.
  std::vector<uint8_t> Out (64, 0x11);
  auto Marker = SecureMarker ();
  Out.insert (Out.end (), Marker.begin (), Marker.end ());
  for (const auto &B : Blocks) {
    Out.insert (Out.end (), B.begin (), B.end ());
  }
  return Out;
}

// An HDR ("$RBU") BIOS: header of 0x20 bytes, the BIOS, two CRC words.
std::vector<uint8_t> HdrImage (const std::vector<uint8_t> &Bios)
{
  // The header is filled with 0xA5 apart from the signature and byte 4, so a saved copy can be
  // compared byte for byte, header included.
  std::vector<uint8_t> Out (0x20, 0xA5);
  std::memcpy (Out.data (), "$RBU", 4);
  Out[4] = 0x20;
  Out.insert (Out.end (), Bios.begin (), Bios.end ());
  // The CRC words stay zero; no checksum is worked out over the BIOS.
  Out.insert (Out.end (), 8, 0);
  return Out;
}

// A front end's file carrying Image in its "$ROM_PACK" block.
std::vector<uint8_t> FrontEndFile (const std::vector<uint8_t> &Image)
{
  std::vector<uint8_t> Out = { 'M', 'Z' };
  // The package block starts at offset 64, behind a stub that has nothing but the two letters "MZ"
  // in it.
  Out.resize (64, 0);
  std::vector<uint8_t> Header (ROM_PACK_HEADER_SIZE, 0);
  std::memcpy (Header.data (), "$ROM_PACK", ROM_PACK_SIGNATURE_LENGTH);
  // The data offset counts from the start of the package block, not of the file: the image lies at
  // 64 + ROM_PACK_HEADER_SIZE in the file, but the stored value is ROM_PACK_HEADER_SIZE alone.
  Put32 (Header.data () + ROM_PACK_DATA_OFFSET_AT, ROM_PACK_HEADER_SIZE);
  Put32 (Header.data () + ROM_PACK_DATA_SIZE_AT, static_cast<uint32_t> (Image.size ()));
  Out.insert (Out.end (), Header.begin (), Header.end ());
  Out.insert (Out.end (), Image.begin (), Image.end ());
  return Out;
}

// ---------------------------------------------------------------------------
// Variables of the runtime services: name and GUID must both match.
// ---------------------------------------------------------------------------

using VariableKey = std::pair<std::u16string, std::vector<uint8_t>>;
// Shared by all tests of this file, so SetUp and TearDown both empty it. A test fills it through
// PutTextVariable and the code under test reads it through FakeGetVariable.
std::map<VariableKey, std::vector<uint8_t>> gVariables;

// The key holds copies of the name and of the 16 raw GUID bytes, so it stays valid after the
// caller's buffers are gone. Name must be zero-terminated.
VariableKey KeyOf (const CHAR16 *Name, const EFI_GUID *Guid)
{
  const uint8_t *G = reinterpret_cast<const uint8_t *> (Guid);
  return { std::u16string (reinterpret_cast<const char16_t *> (Name)), std::vector<uint8_t> (G, G + sizeof (EFI_GUID)) };
}

// Stands in for the runtime service and keeps its two-call habit: a caller may ask with a small
// buffer, learn the needed size and call again.
EFI_STATUS EFIAPI FakeGetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID *Out)
{
  if (Attributes != nullptr) {
    *Attributes = 0;
  }
  auto It = gVariables.find (KeyOf (Name, Guid));
  if (It == gVariables.end ()) {
    return EFI_NOT_FOUND;
  }
  // Nothing is copied when the buffer is too small; Size then reports the bytes needed. On success
  // Size is set to the bytes copied, so a caller must reload it before the next read.
  if (*Size < It->second.size ()) {
    *Size = It->second.size ();
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = It->second.size ();
  std::memcpy (Out, It->second.data (), It->second.size ());
  return EFI_SUCCESS;
}

void PutTextVariable (const std::u16string &Name, const EFI_GUID &Guid, const std::u16string &Text)
{
  const uint8_t *P = reinterpret_cast<const uint8_t *> (Text.c_str ());
  // The terminator is stored as part of the value: "Acme Box 9" has 10 characters and takes (10 +
  // 1) * 2 = 22 bytes. An existing value under the same key is replaced.
  gVariables[KeyOf (reinterpret_cast<const CHAR16 *> (Name.c_str ()), &Guid)].assign (P, P + (Text.size () + 1) * 2);
}

// The display GUID of the reseller's system name, and the one the
// permission rules read the same name under.
constexpr EFI_GUID kDisplayGuid = { 0xD710A718, 0xC02A, 0x4658, { 0xA0, 0xCE, 0x69, 0x82, 0x0A, 0x7E, 0x8D, 0x24 } };
// Differs from kDisplayGuid in a single byte, 0xBD against 0x8D in the next to last place, so a
// lookup has to compare the whole GUID to tell them apart.
constexpr EFI_GUID kRulesGuid   = { 0xD710A718, 0xC02A, 0x4658, { 0xA0, 0xCE, 0x69, 0x82, 0x0A, 0x7E, 0xBD, 0x24 } };

// Keeps the low byte of each character, which is exact for the plain ASCII names compared here and
// loses information for anything else.
std::string Narrow16 (const CHAR16 *Text)
{
  std::string Out;
  for (; *Text != 0; Text++) {
    Out.push_back (static_cast<char> (*Text));
  }
  return Out;
}

// Pool taken from the fixture's physical arena, so that a buffer may be
// handed to the BIOS by its address as firmware pool can.
std::map<void *, std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> gArenaPools;
// Null means that the pool services have not been replaced; TearDown uses this to decide whether
// there is something to put back.
EFI_ALLOCATE_POOL gHostAllocatePool = nullptr;
EFI_FREE_POOL gHostFreePool = nullptr;

// Serves each request with whole pages and notes the page count, because FreePool is given nothing
// but the pointer while FreePages needs address and count.
EFI_STATUS EFIAPI ArenaAllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer)
{
  // With AllocateMaxAddress this is a limit on the way in and the chosen address on the way out.
  // It keeps the buffer below 4 GiB, where a 32-bit register can carry its address.
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
  // A request for zero bytes still gets one page, so the caller receives a usable pointer.
  UINTN Pages = EFI_SIZE_TO_PAGES (Size == 0 ? 1 : Size);
  EFI_STATUS Status = gBS->AllocatePages (AllocateMaxAddress, Type, Pages, &Address);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  *Buffer = PhysicalToPointer (Address);
  gArenaPools[*Buffer] = { Address, Pages };
  return EFI_SUCCESS;
}

// Takes back buffers from both pools. A pointer missing from gArenaPools was handed out before
// PoolInArena replaced the services and goes to the saved host function.
EFI_STATUS EFIAPI ArenaFreePool (VOID *Buffer)
{
  auto It = gArenaPools.find (Buffer);
  if (It == gArenaPools.end ()) {
    return gHostFreePool (Buffer);
  }
  gBS->FreePages (It->second.first, It->second.second);
  // The entry must go with the pages; a stale one would send a later host buffer at the same
  // pointer down the wrong path.
  gArenaPools.erase (It);
  return EFI_SUCCESS;
}

}  // namespace

class WriteCommandTest : public ShellRunTest {
 protected:
  void SetUp () override
  {
    ShellRunTest::SetUp ();
    // Records other tests may leave behind.
    ResetCommandLineOptions (&gCommandLineOptions);
    SetIniDefaults ();
    // Marking the settings as loaded makes the write command ignore settings text inside an image.
    // Tests about that text set this back to FALSE themselves.
    SetIniSettingsLoaded (TRUE);
    SetVendorId (0);
    gVariables.clear ();
    World.RuntimeServices.GetVariable = &FakeGetVariable;
    g_sFunctionalSwitch.DebugMode = 1;
  }
  void TearDown () override
  {
    gVariables.clear ();
    // Settings text loaded from an image is kept in this test's pool.
    FreeKeptIniText ();
    // The engine's buffers are freed first, arena pool through its own path.
    ShellRunTest::TearDown ();
    // The original services come back after the base class has cleaned up, because its frees may
    // still concern arena buffers. Clearing the saved pointer keeps the next test's TearDown from
    // restoring again.
    if (gHostAllocatePool != nullptr) {
      World.BootServices.AllocatePool = gHostAllocatePool;
      World.BootServices.FreePool     = gHostFreePool;
      gHostAllocatePool = nullptr;
    }
  }

  // The line end right after Exit makes this an exact match: "AppCmdWriteRomFromFile" is not found
  // in "<=== AppCmdWriteRomFromFile (Updata Native Me failed)".
  bool Traced (const std::string &Exit) const { return Screen ().find ("<=== " + Exit + "\r\n") != std::string::npos; }
  // What the user saw: the screen, or the serial line in summarized mode;
  // line ends as the messages write them.
  std::string Seen () const
  {
    std::string Out = Screen () + World.Serial, Plain;
    for (size_t I = 0; I < Out.size (); I++) {
      // Drops a carriage return when a line feed follows, so expected texts can use a bare "\n". A
      // carriage return standing alone is kept.
      if (!(Out[I] == '\r' && I + 1 < Out.size () && Out[I + 1] == '\n')) {
        Plain.push_back (Out[I]);
      }
    }
    return Plain;
  }
  bool Shows (const std::string &Text) const { return Seen ().find (Text) != std::string::npos; }

  // Makes the front end "flash.efi" in the current directory carry Image.
  void Package (const std::vector<uint8_t> &Image, const std::u16string &Name = u"flash.efi")
  {
    auto File = FrontEndFile (Image);
    // The name is narrowed character by character, so it must be plain ASCII. The file has to
    // exist and be set as the application before SetPackageStatus can find the block in it.
    World.WriteHostFile (std::string (Name.begin (), Name.end ()), std::string (File.begin (), File.end ()));
    SetApplication (reinterpret_cast<const CHAR16 *> (Name.c_str ()));
    ASSERT_TRUE (SetPackageStatus ()) << Screen ();
    ASSERT_TRUE (IsPackaged ());
  }

  // 48h: the probe (no image) answers Probe, the hand-over Handover with
  // the BIOS's action in CL.
  void SecureBios (uint8_t Probe, uint8_t Handover, uint8_t Action = 3)
  {
    // The answers are captured by value because the handler runs long after this function has
    // returned; HandedOver is reached through the fixture object.
    Bios.On (0x48, [=, this] (HOST_SMI_REGISTERS &R) {
      // The low 32 bits of RCX tell the two calls apart: zero is the probe, anything else a
      // hand-over. The probe leaves HandedOver alone, so tests can demand exactly one hand-over.
      bool IsProbe = (R.Rcx & 0xFFFFFFFF) == 0;
      if (!IsProbe) {
        HandedOver++;
      }
      SetCl (R, Action);
      return IsProbe ? Probe : Handover;
    });
  }

  // Pool from here on lies in the physical arena.
  void PoolInArena ()
  {
    // Call this once per test at most. A second call would save the arena functions as the host's,
    // and ArenaFreePool would then call itself for a pointer it does not know.
    gHostAllocatePool = World.BootServices.AllocatePool;
    gHostFreePool     = World.BootServices.FreePool;
    World.BootServices.AllocatePool = ArenaAllocatePool;
    World.BootServices.FreePool     = ArenaFreePool;
  }

  // Counts up over the whole test; a test that loops over cases has to set it to zero for each
  // one.
  int HandedOver = 0;
};

// ---------------------------------------------------------------------------
// ".hdr" file of a packaged HDR BIOS
// ---------------------------------------------------------------------------

struct HdrNameCase {
  const char16_t *Tool;
  // Size of the output passed to GetHdrFileName, in characters and with the terminator included,
  // not in bytes.
  size_t OutChars;
  const char *Expected;    // nullptr: refused
};

TEST_F (WriteCommandTest, HdrFileNameRule)
{
  // The last dot starts the extension, so "my.tool.efi" keeps "my.tool". The needed size counts
  // the result, not the input: "abcdefghij.hdr" takes 10 + 4 + 1 = 15, and "abcdefgh.efi" gets by
  // with 8 + 4 + 1 = 13.
  const HdrNameCase Cases[] = {
    { u"flash.efi", 64, "flash.hdr" },
    { u"flash", 64, "flash.hdr" },
    { u"my.tool.efi", 64, "my.tool.hdr" },
    { u"Flash.EFI", 64, "Flash.hdr" },
    // A dot in front only is no extension.
    { u".efi", 64, ".efi.hdr" },
    { u"a.", 64, "a.hdr" },
    // Bounded by the output: name, ".hdr" and the terminator must fit.
    { u"abcdefghij", 15, "abcdefghij.hdr" },
    { u"abcdefghij", 14, nullptr },
    { u"abcdefgh.efi", 13, "abcdefgh.hdr" },
    { u"abcdefgh.efi", 12, nullptr },
    { u"", 64, nullptr },
  };
  for (const auto &C : Cases) {
    CHAR16 Out[64];
    // The filler makes stray writes visible: an element that the function left alone still reads
    // '#'.
    std::fill (std::begin (Out), std::end (Out), CHAR16 (u'#'));
    BOOLEAN Done = GetHdrFileName (reinterpret_cast<const CHAR16 *> (C.Tool), Out, C.OutChars);
    std::string Tool (C.Tool, C.Tool + std::char_traits<char16_t>::length (C.Tool));
    if (C.Expected == nullptr) {
      EXPECT_FALSE (Done) << Tool;
      // A refusal leaves an empty string behind, so a caller that uses the name anyway does not
      // read old contents.
      EXPECT_EQ (Out[0], 0) << Tool;
      // Nothing written past the first character.
      EXPECT_EQ (Out[1], u'#') << Tool;
    } else {
      ASSERT_TRUE (Done) << Tool;
      EXPECT_EQ (Narrow16 (Out), C.Expected);
      // Looks for a write past the stated size. For 15 this reads Out[15], the first element out
      // of bounds for the function; for 64 there is no such element, so the last one is read,
      // which these short names do not reach.
      EXPECT_EQ (Out[C.OutChars - 1 < 63 ? C.OutChars : 63], u'#') << Tool;
    }
  }
}

struct HdrRunCase {
  const char *Name;
  bool Hdr;
  bool WriteHdr;             // the writehdrfile OEM command
  const char16_t *Tool;
  const char *File;          // the .hdr file expected, nullptr: none
  const char *Message;
};

class HdrRunTest : public WriteCommandTest, public ::testing::WithParamInterface<HdrRunCase> {};

TEST_P (HdrRunTest, PackagedImage)
{
  const auto &C = GetParam ();
  auto BiosImage = MakeImage ("KORVEL-S1", "2.00");
  // The same BIOS is packaged with or without the HDR wrapping, so the header is the one thing
  // that separates the saved case from the refused one.
  auto Image = C.Hdr ? HdrImage (BiosImage) : BiosImage;
  Package (Image, C.Tool);
  g_sFunctionalSwitch.OemCommand[OEM_COMMAND_WRITEHDRFILE] = C.WriteHdr ? 1 : 0;
  // No file name is given: the image comes from the package set up above. Even the refused "not a
  // HDR BIOS" case returns success and differs in message and file alone.
  EXPECT_EQ (AppCmdWriteRomFromFile (nullptr, TRUE), EFI_SUCCESS) << Screen ();
  if (C.File != nullptr) {
    ASSERT_TRUE (World.HostFileExists (C.File)) << Screen ();
    // The saved file is the whole packaged image, with header and CRC words, not the bare BIOS
    // inside.
    EXPECT_TRUE (World.ReadHostFile (C.File) == std::string (Image.begin (), Image.end ()));
  } else {
    EXPECT_FALSE (World.HostFileExists ("flash.hdr"));
  }
  EXPECT_TRUE (Shows (C.Message)) << Screen ();
  // Both writehdrfile cases, the saved and the refused one, leave through this same exit in spite
  // of its wording. The command thus ends the run in either case.
  if (C.WriteHdr) {
    // Nothing flashed, the BIOS never told a flash starts.
    EXPECT_TRUE (Traced ("main (Not HDR BIOS)")) << Screen ();
    EXPECT_EQ (Fake ().CountOf (0x15), 0u);
    EXPECT_EQ (Fake ().CountOf (0x16), 0u);
  }
  // The package's own buffers outlive the command, so they are released before the balance is
  // checked.
  FreePackageResources ();
  EXPECT_TRUE (BuffersBalanced ());
}

INSTANTIATE_TEST_SUITE_P (
  Flash, HdrRunTest,
  ::testing::Values (
    HdrRunCase { "HdrBiosSaved", true, true, u"flash.efi", "flash.hdr", "File save success!\n" },
    HdrRunCase { "NotHdrBios", false, true, u"flash.efi", nullptr, "The BIOS in package is not a HDR BIOS.\n" },
    // Without the command the packaged image is flashed as usual.
    HdrRunCase { "PlainRunFlashes", false, false, u"flash.efi", nullptr, "Update Progress: Completed" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (WriteCommandTest, HdrFileOfAFrontEndWithoutExtension)
{
  // The body is 0x100 filler bytes and no real BIOS, which shows that the "$RBU" header is enough
  // for the image to be accepted and saved.
  auto Image = HdrImage (std::vector<uint8_t> (0x100, 0x77));
  auto File = FrontEndFile (Image);
  World.WriteHostFile ("flash", std::string (File.begin (), File.end ()));
  ASSERT_TRUE (WriteHdrFile (reinterpret_cast<const CHAR16 *> (u"flash")));
  EXPECT_TRUE (World.ReadHostFile ("flash.hdr") == std::string (Image.begin (), Image.end ()));
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (WriteCommandTest, HdrFileRefusesAnImageBeyondTheFrontEnd)
{
  // The image has 0x20 + 0x100 + 8 = 296 bytes and the patched size says 297. The package block
  // starts at 64, so its size field lies at 64 + ROM_PACK_DATA_SIZE_AT.
  auto File = FrontEndFile (HdrImage (std::vector<uint8_t> (0x100, 0x77)));
  // DataSize one byte past the file's end.
  Put32 (File.data () + 64 + ROM_PACK_DATA_SIZE_AT, static_cast<uint32_t> (File.size () - 64 - ROM_PACK_HEADER_SIZE + 1));
  World.WriteHostFile ("flash.efi", std::string (File.begin (), File.end ()));
  EXPECT_FALSE (WriteHdrFile (reinterpret_cast<const CHAR16 *> (u"flash.efi")));
  EXPECT_FALSE (World.HostFileExists ("flash.hdr"));
  // No package block at all.
  World.WriteHostFile ("plain.efi", "MZ plain front end");
  EXPECT_FALSE (WriteHdrFile (reinterpret_cast<const CHAR16 *> (u"plain.efi")));
  EXPECT_FALSE (World.HostFileExists ("plain.hdr"));
  EXPECT_TRUE (BuffersBalanced ());
}

// ---------------------------------------------------------------------------
// -pbi: one protected area type from the image file
// ---------------------------------------------------------------------------

TEST_F (WriteCommandTest, SpecificAreaFromTheCommand)
{
  struct Case { const char *Name; size_t Size; EFI_STATUS Status; const char *Exit; };
  // The limit is 0x1000 bytes for this area type: a file of exactly that size is written, one byte
  // more is refused before any write.
  const Case Cases[] = {
    { "fits", 0x1000, EFI_SUCCESS, "AppCmdWriteRomFromFile (Flash specific block successed)" },
    { "larger than the areas", 0x1001, EFI_UNSUPPORTED, "AppCmdWriteRomFromFile (Flash specific block failed)" },
  };
  for (const auto &C : Cases) {
    Writes.clear ();
    // The flash starts with a value that differs from the file's 0xC3, so bytes that were replaced
    // and bytes that were kept can be told apart.
    Flash.assign (kRom, 0x5A);
    World.ClearScreen ();
    g_sFunctionalSwitch.FlashProtectArea = 1;
    g_sFunctionalSwitch.FlashAreaType    = 0x10;
    // Plain filler without a version table is enough here, since this road does not read platform
    // information from the file.
    std::vector<uint8_t> Data (C.Size, 0xC3);
    EXPECT_EQ (WriteCommand (Data), C.Status) << C.Name << Screen ();
    EXPECT_TRUE (Traced (C.Exit)) << C.Name << Screen ();
    // No model display and no whole-image flash on this road.
    EXPECT_FALSE (Shows ("BIOS Model Name")) << C.Name;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ (Flash[0x1000], 0xC3);
      EXPECT_EQ (Flash[0x1FFF], 0xC3);
      EXPECT_EQ (Flash[0x2000], 0x5A);
      // One write, addressed to kBase, although the changed bytes begin at offset 0x1000: the area
      // goes out as part of its block, and the neighbouring bytes have to keep their old contents.
      EXPECT_EQ (Writes, (std::vector<uint32_t> { kBase }));
    } else {
      EXPECT_TRUE (Writes.empty ()) << C.Name;
    }
  }
}

// ---------------------------------------------------------------------------
// Settings carried inside a secure image
// ---------------------------------------------------------------------------

TEST_F (WriteCommandTest, SecureImageSettingsLoadAndTheCommandLineWins)
{
  struct Case {
    const char *Name;
    bool Loaded;            // settings already loaded (platform.ini or $INI_PACK)
    bool CommandLineSd;     // summarized display asked on the command line
    bool FullLines;         // "Current BIOS Model Name" shown
    bool SummaryLine;       // "Platform    Name" shown
  };
  // The image's settings turn the model display on and the summary off.
  const Case Cases[] = {
    { "image settings apply", false, false, true, false },
    { "command line wins", false, true, false, true },
    { "already loaded: image settings ignored", true, false, false, false },
  };
  // These two settings are the opposite of the switches set in the loop. Applied in full they give
  // the full lines; with the command line's summary kept, DisplayID still turns the model on, so
  // the summary line appears; ignored, the model stays off and neither line shows.
  auto Ini = Bytes ("[UI]\r\nSummarizeDisplay=0\r\nDisplayID=1\r\n");
  for (const auto &C : Cases) {
    World.ClearScreen ();
    World.Serial.clear ();
    ResetCommandLineOptions (&gCommandLineOptions);
    g_sFunctionalSwitch.DebugMode        = 1;
    g_sFunctionalSwitch.SummarizeDisplay = 1;
    g_sFunctionalSwitch.ShowModelName    = 0;
    // This is the record of what the user typed, kept apart from the active switch above. The
    // active switch is 1 in all three cases, so this flag is what decides whether the image may
    // turn the summary off.
    gCommandLineOptions.SummarizeDisplay = C.CommandLineSd ? 1 : 0;
    SetIniSettingsLoaded (C.Loaded ? TRUE : FALSE);
    // A secure image with its BIOS and its settings text.
    auto BiosImage = MakeImage ("KORVEL-S1", "2.00");
    auto Image = SecureImage ({ EngineBlock ("$_QFLASH_INI_IMG", Ini), EngineBlock ("$_QFLASH_BIOSIMG", BiosImage) });
    WriteCommand (Image);
    EXPECT_EQ (Shows ("Current BIOS Model Name: KORVEL-S1"), C.FullLines) << C.Name << Screen ();
    EXPECT_EQ (Shows ("        Platform    Name: KORVEL-S1\n"), C.SummaryLine) << C.Name << Seen ();
    // Clears what this pass left in the engine, so the next case loads its image from a fresh
    // start.
    ResetFlashState ();
  }
}

TEST_F (WriteCommandTest, SecureImageSettingsBlockMustLieInTheFile)
{
  // The patched word at 64 + 32 + 20 = 116 is the DataSize of this single block. Its BlockLength
  // keeps the matching value 32, from 24 + 6 rounded up.
  auto Image = SecureImage ({ EngineBlock ("$_QFLASH_INI_IMG", Bytes ("[UI]\r\n")) });
  // DataSize far beyond the file.
  Put32 (Image.data () + 64 + 32 + 20, 0x00FFFFFF);
  SetIniSettingsLoaded (FALSE);
  // A settings block that is present but broken stops the command, unlike a missing one, which
  // SecureImageWithoutSettingsGoesOn lets pass.
  EXPECT_EQ (WriteCommand (Image), EFI_UNSUPPORTED);
  EXPECT_TRUE (Shows ("Error: Load settings failed!")) << Screen ();
  EXPECT_TRUE (Traced ("AppCmdWriteRomFromFile (Load ini from secure capsule failed)"));
  EXPECT_EQ (Fake ().CountOf (0x15), 0u);
  EXPECT_TRUE (BuffersBalanced ());
}

TEST_F (WriteCommandTest, SecureImageWithoutSettingsGoesOn)
{
  std::u16string Name = u"signed.bin";
  // Settings loaded from nothing: the command goes on to the display.
  auto BiosImage = MakeImage ("KORVEL-S1", "2.00");
  auto Image = SecureImage ({ EngineBlock ("$_QFLASH_BIOSIMG", BiosImage) });
  SetIniSettingsLoaded (FALSE);
  // Called before the file is written: a file that is absent counts as having no settings and is
  // no failure. The second call meets an existing signed image without a settings block and gets
  // the same answer.
  EXPECT_TRUE (LoadIniFromImageFile (reinterpret_cast<const CHAR16 *> (Name.c_str ())));   // no such file
  World.WriteHostFile ("signed.bin", std::string (Image.begin (), Image.end ()));
  EXPECT_TRUE (LoadIniFromImageFile (reinterpret_cast<const CHAR16 *> (Name.c_str ())));
  EXPECT_TRUE (Traced ("LoadIniFromImageFile (No settings)"));
  EXPECT_TRUE (BuffersBalanced ());
}

// ---------------------------------------------------------------------------
// Native-ME-only image on a secure platform
// ---------------------------------------------------------------------------

TEST_F (WriteCommandTest, NativeMeOnlyImageIsHandedOver)
{
  struct Case { const char *Name; uint8_t Handover; EFI_STATUS Status; const char *Exit; };
  // The accepted case returns status 1 and not EFI_SUCCESS. The high bit is clear, so EFI_ERROR
  // does not see it as a failure, but a comparison with EFI_SUCCESS does not hold.
  const Case Cases[] = {
    { "accepted", 0x00, EFI_STATUS (1), "AppCmdWriteRomFromFile" },
    { "refused", 0x01, EFI_UNSUPPORTED, "AppCmdWriteRomFromFile (Updata Native Me failed)" },
  };
  // Installed once in front of the loop, because the hand-over gives the BIOS a buffer address
  // that must lie in the simulated physical memory.
  PoolInArena ();
  for (const auto &C : Cases) {
    World.ClearScreen ();
    HandedOver = 0;
    // The call counters run on through the test, so each case compares with the values from before
    // its own run.
    size_t Writes15 = Fake ().CountOf (0x15), Done16 = Fake ().CountOf (0x16);
    // The probe succeeds in both cases; the answer to the hand-over is the one thing that changes.
    SecureBios (0x00, C.Handover, 3);
    g_sFunctionalSwitch.NativeMeOnlyImage = 0;
    SetIniSettingsLoaded (TRUE);
    // A BIOS block without data next to an ME block with 0x200 bytes is what makes this a
    // native-ME-only image. The blocks take 32 and 544 bytes.
    auto Image = SecureImage ({ EngineBlock ("$_QFLASH_BIOSIMG", {}), EngineBlock ("$_QFLASH_ME_IMG_", std::vector<uint8_t> (0x200, 0x4D)) });
    EXPECT_EQ (WriteCommand (Image), C.Status) << C.Name << Screen ();
    EXPECT_TRUE (Traced (C.Exit)) << C.Name << Screen ();
    EXPECT_EQ (HandedOver, 1) << C.Name;
    // Never the flash road: no model lines, no writes.
    EXPECT_FALSE (Shows ("BIOS Model Name")) << C.Name;
    EXPECT_EQ (Fake ().CountOf (0x15), Writes15) << C.Name;
    if (C.Status == EFI_UNSUPPORTED) {
      EXPECT_TRUE (Shows ("Updata Native Me failed \n")) << C.Name;
      EXPECT_EQ (Fake ().CountOf (0x16), Done16) << C.Name;
    } else {
      // The BIOS's action (3: do nothing) reaches 16h as its "leave" form.
      ASSERT_EQ (Fake ().CountOf (0x16), Done16 + 1) << C.Name;
      EXPECT_EQ (Completions ().back (), 0) << C.Name;
    }
    ResetFlashState ();
  }
}

// ---------------------------------------------------------------------------
// Model, version and build display
// ---------------------------------------------------------------------------

struct DisplayCase {
  const char *Name;
  // Run by the test after the platform record and the two show switches have their defaults, so a
  // case can overrule any of them.
  std::function<void ()> Set;
  EFI_STATUS Status;
  bool Flashed;
  std::vector<std::string> Lines;     // shown
  std::vector<std::string> Absent;    // not shown
};

class DisplayTest : public WriteCommandTest, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P (DisplayTest, Lines)
{
  const auto &C = GetParam ();
  // The label is joined to the version on display: version 1.05 with "-A" is expected as "1.05-A".
  // The date is shown in this form for the running BIOS, while the new image's build also carries
  // a time.
  std::u16string Build = u"2026/12/17", Label = u"-A";
  std::memcpy (g_sCurrentPlatformInfo.BuildDate, Build.c_str (), (Build.size () + 1) * 2);
  std::memcpy (g_sCurrentPlatformInfo.OemLabel, Label.c_str (), (Label.size () + 1) * 2);
  g_sFunctionalSwitch.ShowModelName = 0;
  g_sFunctionalSwitch.ShowVersion   = 0;
  C.Set ();
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  EXPECT_EQ (WriteCommand (Image), C.Status) << Screen ();
  for (const auto &L : C.Lines) {
    EXPECT_TRUE (Shows (L)) << "missing: " << L << "\n" << Seen ();
  }
  for (const auto &L : C.Absent) {
    EXPECT_FALSE (Shows (L)) << "unexpected: " << L << "\n" << Seen ();
  }
  // Asking for the current or new ID ends the command with success before the flash, so a
  // successful status alone does not say that something was written.
  EXPECT_EQ (!Writes.empty (), C.Flashed);
  // The running BIOS's record is only shown, never changed.
  EXPECT_EQ (Narrow16 (g_sCurrentPlatformInfo.ModelName), C.Name == std::string ("EmptyCurrentIsNa") ? "" : "KORVEL-S1");
}

// The build text expected for images made by MakeImage, line end included.
const std::string kImageBuild = "12/17/2026 20:15:09\n";
const std::string kCurModel = "                  Current BIOS Model Name: ";
const std::string kNewModel = "                  New     BIOS Model Name: ";
const std::string kCurVer   = "                  Current BIOS Version: ";
const std::string kNewVer   = "                  New     BIOS Version: ";
const std::string kCurBuild = "                  Current BIOS Build: ";
const std::string kNewBuild = "                  New     BIOS Build: ";

// Texts joined into one string must appear directly after each other, so they check order as well;
// separate entries are looked up on their own and check presence alone. In NewIdWithBuildDate the
// new build line is therefore expected twice, once before and once after the current one.
INSTANTIATE_TEST_SUITE_P (
  Flash, DisplayTest,
  ::testing::Values (
    DisplayCase { "NewIdOnly", [] { g_sFunctionalSwitch.ShowNewBiosId = 1; }, EFI_SUCCESS, false,
                  { kNewModel + "KORVEL-S1\n", kNewVer + "2.00\n", kNewBuild + kImageBuild },
                  { kCurModel, kCurVer, kCurBuild } },
    DisplayCase { "CurrentIdOnly", [] { g_sFunctionalSwitch.ShowCurrentBiosId = 1; }, EFI_SUCCESS, false,
                  { kCurModel + "KORVEL-S1\n", kCurVer + "1.05-A\n", kCurBuild + "2026/12/17\n" },
                  { kNewModel, kNewVer, kNewBuild } },
    DisplayCase { "NewIdWithBuildDate",
                  [] { g_sFunctionalSwitch.ShowNewBiosId = 1; g_sFunctionalSwitch.ShowBuildDateTime = 1; }, EFI_SUCCESS, false,
                  { kNewBuild + kImageBuild + kCurBuild + "2026/12/17\n" + kNewBuild + kImageBuild }, {} },
    DisplayCase { "EmptyCurrentIsNa",
                  [] { g_sCurrentPlatformInfo.ModelName[0] = 0; g_sCurrentPlatformInfo.Version[0] = 0;
                       // With no version the display falls back to "N/A", but the label is still
                       // added, hence "N/A-A".
                       g_sFunctionalSwitch.ShowCurrentBiosId = 1; }, EFI_SUCCESS, false,
                  { kCurModel + "N/A\n", kCurVer + "N/A-A\n" }, {} },
    DisplayCase { "SummarizeLines",
                  [] { g_sFunctionalSwitch.SummarizeDisplay = 1; g_sFunctionalSwitch.ShowModelName = 1;
                       // The summary has one platform line for both images, so the model names are
                       // not repeated as current and new.
                       g_sFunctionalSwitch.ShowVersion = 1; }, EFI_SUCCESS, true,
                  { "        Platform    Name: KORVEL-S1\n", "        Current  Version: 1.05-A\n",
                    "        Update   Version: 2.00\n" },
                  { kCurModel, kNewModel, "Loading New BIOS Image File", "Update Progress: Completed" } },
    DisplayCase { "FullLines",
                  [] { g_sFunctionalSwitch.ShowModelName = 1; g_sFunctionalSwitch.ShowVersion = 1;
                       g_sFunctionalSwitch.ShowBuildDateTime = 1; }, EFI_SUCCESS, true,
                  { kCurModel + "KORVEL-S1\n" + kNewModel + "KORVEL-S1\n", kCurVer + "1.05-A\n" + kNewVer + "2.00\n",
                    kCurBuild + "2026/12/17\n" + kNewBuild + kImageBuild },
                  { "Platform    Name" } },
    DisplayCase { "PlatformListNamesTheNewModel",
                  [] {
                    g_sFunctionalSwitch.ShowCurrentBiosId = 1; g_sFunctionalSwitch.ShowNewBiosId = 1;
                    g_sFunctionalSwitch.MultiModelName = 1;
                    // Entry 0 equals the image's model. Entry 1 supplies the name and, with
                    // PlatformVersionFlag set, the version shown for the new BIOS: "R2" in place
                    // of "2.00". The current model keeps its own name.
                    std::strcpy (gPlatformIniSettings.PlatformName[0], "KORVEL-S1");
                    std::strcpy (gPlatformIniSettings.PlatformName[1], "Korvel Server One");
                    std::strcpy (gPlatformIniSettings.Version[1], "R2");
                    gPlatformIniSettings.PlatformVersionFlag = 1;
                  }, EFI_SUCCESS, false,
                  { kNewModel + "Korvel Server One\n", kNewVer + "R2\n", kCurModel + "KORVEL-S1\n" }, {} },
    DisplayCase { "ResellerNameOn1028h",
                  [] {
                    // The reseller's name needs this vendor and the variable under kDisplayGuid
                    // together. It then replaces the model on both sides, the current and the new
                    // one; the next two cases take away one condition each.
                    SetVendorId (0x1028);
                    g_sFunctionalSwitch.ShowCurrentBiosId = 1; g_sFunctionalSwitch.ShowNewBiosId = 1;
                    PutTextVariable (u"EfiR7KResellerSysName", kDisplayGuid, u"Acme Box 9");
                  }, EFI_SUCCESS, false,
                  { kCurModel + "Acme Box 9\n", kNewModel + "Acme Box 9\n" }, { "KORVEL-S1" } },
    DisplayCase { "ResellerNameUnderTheOtherGuidIgnored",
                  [] {
                    SetVendorId (0x1028);
                    g_sFunctionalSwitch.ShowCurrentBiosId = 1; g_sFunctionalSwitch.ShowNewBiosId = 1;
                    PutTextVariable (u"EfiR7KResellerSysName", kRulesGuid, u"Acme Box 9");
                  }, EFI_SUCCESS, false,
                  { kCurModel + "KORVEL-S1\n", kNewModel + "KORVEL-S1\n" }, { "Acme" } },
    DisplayCase { "ResellerNameOtherVendorIgnored",
                  [] {
                    // The vendor stays 0 from SetUp, so the variable is present but must not be
                    // used.
                    g_sFunctionalSwitch.ShowNewBiosId = 1;
                    PutTextVariable (u"EfiR7KResellerSysName", kDisplayGuid, u"Acme Box 9");
                  }, EFI_SUCCESS, false, { kNewModel + "KORVEL-S1\n" }, { "Acme" } },
    DisplayCase { "LongResellerNameIsCut",
                  [] {
                    SetVendorId (0x1028);
                    g_sFunctionalSwitch.ShowNewBiosId = 1;
                    // The value takes 401 * 2 = 802 bytes with its terminator. The display is
                    // expected to stop after exactly 255 characters, as the line end follows right
                    // behind them.
                    PutTextVariable (u"EfiR7KResellerSysName", kDisplayGuid, std::u16string (400, u'R'));
                  }, EFI_SUCCESS, false, { kNewModel + std::string (255, 'R') + "\n" }, {} },
    DisplayCase { "EcOnlyReadsNoPlatformInfo",
                  [] { gCommandLineOptions.EcOnlyRequest = 1; g_sFunctionalSwitch.ShowNewBiosId = 1; }, EFI_SUCCESS, true,
                  {}, { kNewModel } }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (WriteCommandTest, PlatformInfoFailureNamesItsSide)
{
  struct Case { const char *Name; bool Flat; const char *Message; const char *Exit; };
  const Case Cases[] = {
    { "image", false, "Error: Get image platform info - ", "AppCmdWriteRomFromFile (Get image platform information failed)" },
    { "flat force flash", true, "Error: Get target platform info - ", "AppCmdWriteRomFromFile (Get onboard platform information failed)" },
  };
  for (const auto &C : Cases) {
    World.ClearScreen ();
    // The same all-zero image fails both times. The flag changes which side is blamed: without it
    // the image's platform information, with it the target's.
    gCommandLineOptions.FlatForceFlash = C.Flat ? 1 : 0;
    // No version table at all.
    std::vector<uint8_t> Image (kRom, 0x00);
    EXPECT_TRUE (EFI_ERROR (WriteCommand (Image))) << C.Name;
    EXPECT_TRUE (Shows (C.Message)) << C.Name << Screen ();
    EXPECT_TRUE (Traced (C.Exit)) << C.Name;
    EXPECT_EQ (Fake ().CountOf (0x15), 0u) << C.Name;
  }
}

// The update summary sent for the BIOS's verdict (44h) carries the new
// image's version and model, next to the running BIOS's.
TEST_F (WriteCommandTest, CommonFlashSummaryCarriesTheNewImage)
{
  // Filled while the BIOS call is running, as a copy, since the engine's buffer may be gone by the
  // time the test looks at it.
  std::vector<uint8_t> Info;
  Bios.On (0x44, [&] (HOST_SMI_REGISTERS &R) {
    Info = Bios.Read (R.Rsi & 0xFFFFFFFF, 1024);
    uint8_t *Answer = Bios.Mem (R.Rdi & 0xFFFFFFFF, 6);
    // The answer is three 16-bit words, 1, 0 and 0, which lets the update go on to success.
    Put16 (Answer, 1); Put16 (Answer + 2, 0); Put16 (Answer + 4, 0);
    return uint8_t (0);
  });
  gPlatformIniSettings.EnableCommonFlash = TRUE;
  auto Image = MakeImage ("KORVEL-S1", "2.07");
  EXPECT_EQ (WriteCommand (Image), EFI_SUCCESS) << Screen ();
  gPlatformIniSettings.EnableCommonFlash = FALSE;
  // An empty vector here means that 44h was not called; the parsing below would then find no tags.
  ASSERT_EQ (Info.size (), 1024u);
  // The tag-value list: tag, value, FFh.
  std::map<uint8_t, std::string> Tags;
  // A zero where a tag is expected ends the list, since the rest of the 1024 bytes is unused. The
  // bytes 05h '2' '.' '0' '7' FFh give Tags[5] = "2.07".
  for (size_t At = 0; At < Info.size () && Info[At] != 0;) {
    const uint8_t Tag = Info[At++];
    std::string Value;
    while (At < Info.size () && Info[At] != 0xFF) {
      Value.push_back (static_cast<char> (Info[At++]));
    }
    // Steps over the FFh, so that the next round starts on a tag.
    At++;
    Tags[Tag] = Value;
  }
  // Tags 4 and 5 are the running and the new version, 6 and 7 the two model names. The versions
  // differ on purpose of the check, so a swap of 4 and 5 would fail.
  EXPECT_EQ (Tags[4], "1.05");
  EXPECT_EQ (Tags[5], "2.07");
  EXPECT_EQ (Tags[6], "KORVEL-S1");
  EXPECT_EQ (Tags[7], "KORVEL-S1");
}

TEST_F (WriteCommandTest, SwitchesAreLoggedAtLevelFour)
{
  ASSERT_TRUE (SetLogLevel (4));
  SetLogFileName (u"flash.log", FALSE);
  ASSERT_TRUE (OpenLogFile (TRUE));
  // The two sets of switches get opposite values, so a section that printed the other set would
  // not match.
  g_sFunctionalSwitch.ShowModelName   = 1;
  g_sFunctionalSwitch.ShowVersion     = 0;
  g_sBiosControlSwitch.bShowModelName = 0;
  g_sBiosControlSwitch.bShowVersion   = 1;
  // Limits the command to the ID display, so the log is written without a flash.
  g_sFunctionalSwitch.ShowNewBiosId   = 1;
  auto Image = MakeImage ("KORVEL-S1", "2.00");
  EXPECT_EQ (WriteCommand (Image), EFI_SUCCESS);
  // The log is closed before it is read back, so that everything written to it is in the file.
  CloseLogFile ();
  std::string Log = World.ReadHostFile ("flash.log");
  std::string Plain;
  for (char Ch : Log) {
    // Dropping zero bytes turns 16-bit ASCII text into plain characters, and dropping carriage
    // returns leaves "\n" as line end, so the expected texts can be written simply.
    if (Ch != '\r' && Ch != '\0') {
      Plain.push_back (Ch);
    }
  }
  EXPECT_NE (Plain.find (" [Functional Switch]\n Model Name : 1\n Version : 0\n"), std::string::npos) << Plain;
  EXPECT_NE (Plain.find (" [BIOS Control Switch]\n Model Name : 0\n Version : 1\n"), std::string::npos) << Plain;
  // The resulting display values, 1 and 0, follow the functional switches and not the BIOS control
  // ones, which are 0 and 1.
  EXPECT_NE (Plain.find (" Display Platform : 1\n Display Version : 0\n"), std::string::npos) << Plain;
}


// ---------------------------------------------------------------------------
// The flash step's own endings
// ---------------------------------------------------------------------------

TEST_F (WriteCommandTest, FlatForceWritesEveryBlock)
{
  // The top block is the BIOS's private area: kept unless flat force.
  for (bool Flat : { false, true }) {
    Writes.clear ();
    // The ROM map is read anew for each pass, before the image is loaded against it.
    ASSERT_TRUE (SMI_GetPlatformRomMap ());
    auto Image = MakeImage ("KORVEL-S1", "2.00");
    ASSERT_TRUE (LoadFileEx (Image.data (), kRom)) << Flat;
    g_sFunctionalSwitch.FlatForceFlash = Flat ? 1 : 0;
    EXPECT_TRUE (FlashROM (Image.data (), kRom)) << Flat;
    // The image has four blocks, and the top one starts at kBase + 3 * kBlock. A normal flash
    // writes the three below it; flat force writes all four.
    EXPECT_EQ (std::count (Writes.begin (), Writes.end (), kBase + 3 * kBlock), Flat ? 1 : 0) << Flat;
    EXPECT_EQ (Writes.size (), Flat ? 4u : 3u) << Flat;
  }
}

TEST_F (WriteCommandTest, ReturnToShellEndsTheFlashStateAfterAWrite)
{
  struct Case { const char *Name; UINT16 Vendor; bool Ret2Dos; size_t Completions; };
  // Both conditions are needed for the extra 16h call: vendor 1028h and the ret2dos command. Each
  // of the other two cases lacks one of them.
  const Case Cases[] = {
    { "vendor 1028h with ret2dos", 0x1028, true, 1 },
    { "vendor 1028h without it", 0x1028, false, 0 },
    { "other vendor with ret2dos", 0x8086, true, 0 },
  };
  for (const auto &C : Cases) {
    auto Image = MakeImage ("KORVEL-S1", "2.00");
    // The image is loaded under vendor 0 and the case's vendor is set afterwards, so the vendor
    // affects the flash step and not the load.
    SetVendorId (0);
    ASSERT_TRUE (LoadFileEx (Image.data (), kRom)) << C.Name;
    SetVendorId (C.Vendor);
    g_sFunctionalSwitch.OemCommand[OEM_COMMAND_RET2DOS] = C.Ret2Dos ? 1 : 0;
    size_t Before = Fake ().CountOf (0x16);
    EXPECT_TRUE (FlashROM (Image.data (), kRom)) << C.Name;
    ASSERT_EQ (Fake ().CountOf (0x16) - Before, C.Completions) << C.Name;
    if (C.Completions != 0) {
      // The cancel form: no final action by the BIOS.
      EXPECT_NE (Completions ().back (), 2) << C.Name;
    }
  }
}


// ---------------------------------------------------------------------------
// Query command: extra-data writes (41h, then 42h in 64 KiB slices)
// ---------------------------------------------------------------------------

TEST_F (WriteCommandTest, ExtraDataGoesInSlicesOf64K)
{
  // The engine reads the file from the tool's volume.
  World.WriteHostFile ("tools/FlashTool.efi", "MZ");
  SetImageHandle (World.AddToolImage (u"\\tools\\FlashTool.efi"));
  // 70000 bytes are one full slice of 65536 and a rest of 4464, so two 42h calls are needed.
  World.WriteHostFile ("edt.bin", std::string (70000, 'e'));
  Bios.Status (0x41, 0);
  std::vector<std::pair<uint8_t, uint8_t>> Slices;     // flag (CL), slice (CH)
  std::vector<uint32_t> Sizes;
  Bios.On (0x42, [&] (HOST_SMI_REGISTERS &R) {
    Slices.push_back ({ Cl (R), Ch (R) });
    // RDI carries the size of the whole data, not of the slice, which is why 70000 is expected
    // twice.
    Sizes.push_back (static_cast<uint32_t> (R.Rdi));
    return uint8_t (0);
  });
  gCommandLineOptions.ExtraDataCount    = 2;
  gCommandLineOptions.ExtraDataIndex[0] = 3;
  gCommandLineOptions.ExtraDataKind[0]  = 1;
  std::u16string File = u"\\edt.bin";
  std::memcpy (gCommandLineOptions.ExtraDataValue[0], File.c_str (), (File.size () + 1) * 2);
  gCommandLineOptions.ExtraDataIndex[1] = 4;
  gCommandLineOptions.ExtraDataKind[1]  = 3;
  // The leading space has to be skipped by the number parser; kind 3 then gives a 2-byte value.
  std::u16string Number = u" 0x1234";
  std::memcpy (gCommandLineOptions.ExtraDataValue[1], Number.c_str (), (Number.size () + 1) * 2);
  EXPECT_EQ (AppCmdQuery (nullptr), EFI_SUCCESS) << Screen ();
  // One 41h per entry, whatever the number of slices that follow it.
  EXPECT_EQ (Fake ().CountOf (0x41), 2u);
  // 70000 bytes: two slices (EFh, then 0); the 2-byte number: one.
  EXPECT_EQ (Slices, (std::vector<std::pair<uint8_t, uint8_t>> { { 0xEF, 0 }, { 0, 1 }, { 0, 0 } }));
  EXPECT_EQ (Sizes, (std::vector<uint32_t> { 70000, 70000, 2 }));
  EXPECT_EQ (Fake ().CountOf (0x15), 0u);
  EXPECT_TRUE (BuffersBalanced ());
}


struct EdtCase { const char *Name; uint8_t Kind; std::u16string Value; bool Ok; std::vector<uint8_t> Data; };
class EdtBufferTest : public WriteCommandTest, public ::testing::WithParamInterface<EdtCase> {};

TEST_P (EdtBufferTest, Kinds)
{
  const auto &C = GetParam ();
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  std::u16string Value = C.Value;
  EXPECT_EQ (GetDataBuffer_Edt (C.Kind, Value.c_str (), &Buffer, &Size) != FALSE, C.Ok);
  std::vector<uint8_t> Got;
  // The caller owns the buffer and gives it back to the pool. A refused kind or a missing file has
  // to leave the pointer null, and Got then stays empty as the case expects.
  if (Buffer != nullptr) {
    Got.assign (static_cast<uint8_t *> (Buffer), static_cast<uint8_t *> (Buffer) + Size);
    gBS->FreePool (Buffer);
  }
  EXPECT_EQ (Got, C.Data);
}

// Text keeps its 16-bit terminator, so "AB" takes 6 bytes. Hex numbers skip leading white space,
// accept a missing "0x" and stop at the first other character: "0x12G4" gives 12h. They are stored
// low byte first, so DEADbeef becomes EF BE AD DE.
INSTANTIATE_TEST_SUITE_P (
  Flash, EdtBufferTest,
  ::testing::Values (
    EdtCase { "Text", 2, u"AB", true, { 'A', 0, 'B', 0, 0, 0 } },
    EdtCase { "Hex16", 3, u"\t0x12G4", true, { 0x12, 0 } },
    EdtCase { "Hex32", 4, u"DEADbeef", true, { 0xEF, 0xBE, 0xAD, 0xDE } },
    EdtCase { "MissingFile", 1, u"nofile.bin", false, {} },
    EdtCase { "UnknownKind", 7, u"1", false, {} }),
  [] (const auto &Info) { return std::string (Info.param.Name); });


// ---------------------------------------------------------------------------
// ROM selection around the flash step (54h)
// ---------------------------------------------------------------------------

TEST_F (WriteCommandTest, SelectedRomIsSwitchedToAndBack)
{
  struct Case { const char *Name; uint32_t Current, Selected; bool WriteFails; std::vector<uint32_t> Switches; bool Result; };
  const Case Cases[] = {
    { "already current", 1, 1, false, {}, true },
    { "other rom", 0, 1, false, { 1, 0 }, true },
    { "failed flash still switches back", 0, 1, true, { 1, 0 }, false },
  };
  for (const auto &C : Cases) {
    // The simulated BIOS's state for this case. The handler changes it through a reference and is
    // installed anew for each case, so it always refers to the present variable.
    uint32_t Current = C.Current;
    std::vector<uint32_t> Switches;
    // Two ROMs: a read (ECX 0) answers count and current; bit 7 selects.
    Bios.On (0x54, [&] (HOST_SMI_REGISTERS &R) {
      uint32_t Ecx = static_cast<uint32_t> (R.Rcx);
      // A select call carries the ROM number in its low three bits: 81h selects ROM 1. These calls
      // are recorded in order; plain reads are not.
      if ((Ecx & 0x80) != 0) {
        Current = Ecx & 0x7;
        Switches.push_back (Current);
      } else {
        // The count goes in from bit 4 up and the current ROM in the low bits: two ROMs with ROM 1
        // current answer 21h.
        R.Rcx = (2u << 4) | Current;
      }
      return uint8_t (0);
    });
    g_sFunctionalSwitch.SelectFlashRom = 1;
    g_sFunctionalSwitch.SelectNumber   = C.Selected;
    auto Image = MakeImage ("KORVEL-S1", "2.00");
    ASSERT_TRUE (LoadFileEx (Image.data (), kRom)) << C.Name;
    if (C.WriteFails) {
      // Sixteen failing answers in a row, so that repeated attempts at the write fail as well and
      // not just the first one.
      Fake ().FailNext (0x15, std::vector<uint8_t> (16, 0x01));
    }
    EXPECT_EQ (FlashROM (Image.data (), kRom) != FALSE, C.Result) << C.Name;
    // The order matters: { 1, 0 } means ROM 1 was selected for the write and ROM 0 again
    // afterwards, also when the write failed. If the wanted ROM is already current, no select call
    // is made at all.
    EXPECT_EQ (Switches, C.Switches) << C.Name;
    EXPECT_EQ (Current, C.Current) << C.Name;
  }
}

}  // namespace zapci_test
