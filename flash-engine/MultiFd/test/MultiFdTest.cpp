// Multi-FD image selection against a scripted machine: the I/O ports and
// PCI configuration values come from the CPU I/O and root bridge producers'
// stand-in, memory from the fixture's arena behind a small memory map.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <Library/PhysicalAddressLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "EngineFixture.h"
#include "RootBridgeIoStandIn.h"

#include "FlashEngine.h"
#include "FunctionalSwitch.h"
#include "EngineHelpers.h"
#include "EngineInit.h"
#include "EngineLog.h"
#include "MultiFd.h"
#include "PlatformIni.h"

using engine_test::EngineFixture;
using engine_test::Narrow;
using engine_test::U16;
using standin::RootBridgeAccess;
using standin::RootBridgeIo;

namespace {

// Start of the one page that the fake memory map reports as memory-mapped I/O. The "MEMORY device
// range" case names this address and expects a refusal.
constexpr uint64_t kMmioBase = 0xFED00000;

// Memory map of the fixture: its arena is RAM, the legacy area reserved,
// one device range.
EFI_STATUS EFIAPI FakeGetMemoryMap (UINTN *Size, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescriptorSize, UINT32 *Version)
{
  // Each descriptor gives type, physical start, virtual start, number of 4096-byte pages and
  // attributes, hence the divisions. An address in none of the three ranges, such as 80000000h,
  // counts as unmapped.
  const EFI_MEMORY_DESCRIPTOR Ranges[] = {
    { EfiReservedMemoryType, EngineFixture::kLegacyBase, 0, (EngineFixture::kLegacyEnd - EngineFixture::kLegacyBase) / 4096, 0 },
    { EfiConventionalMemory, EngineFixture::kArenaBase, 0, EngineFixture::kArenaSize / 4096, 0 },
    { EfiMemoryMappedIO, kMmioBase, 0, 1, 0 },
  };
  *DescriptorSize = sizeof (EFI_MEMORY_DESCRIPTOR);
  *Version        = 1;
  *Key            = 1;
  // A caller first asks with a buffer that is too small, learns the size needed and calls again.
  // The descriptor size is stored before this check, so it is already known after the failing
  // call.
  if (*Size < sizeof (Ranges)) {
    *Size = sizeof (Ranges);
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy (Map, Ranges, sizeof (Ranges));
  *Size = sizeof (Ranges);
  return EFI_SUCCESS;
}

// Runs the engine on a scripted machine. The maps answer port and configuration reads through
// Bridge, which also records them, while memory conditions read real bytes in the arena of World.
// The engine keeps its settings in globals, so SetUp and TearDown both reset them to keep one test
// from leaking into the next.
class MultiFdTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    FlashEngineResetModuleState ();
    InitialFunctionalSwitch (TRUE);
    SetIniDefaults ();
    // Memory conditions are checked against the map this service returns, so it must be in place
    // before an entry is tested.
    World.BootServices.GetMemoryMap = FakeGetMemoryMap;
    // Ports C0h-C3h hold 5AABFE02h, port 1F6h F4h, port 538h/539h 0100h.
    Ports = { { 0xC0, 0x02 }, { 0xC1, 0xFE }, { 0xC2, 0xAB }, { 0xC3, 0x5A }, { 0x1F6, 0xF4 }, { 0x538, 0x00 }, { 0x539, 0x01 } };
    // Keys are bus, device, function and offset. The entry "PCI,0,1F,2,80" finds 00007006h, and
    // "PCI,0,1F,0,0" finds 3B0B8086h.
    Config = { { { 0, 0x1F, 2, 0x80 }, 0x00007006 }, { { 0, 0x1F, 0, 0x00 }, 0x3B0B8086 } };
    ASSERT_EQ (Bridge.Install (gBS), EFI_SUCCESS);
    // With AllocateMaxAddress this is the highest acceptable address on input and the allocated
    // page on output, so the page lies below 4 GiB.
    EFI_PHYSICAL_ADDRESS A = 0xFFFFFFFF;
    ASSERT_EQ (gBS->AllocatePages (AllocateMaxAddress, EfiBootServicesData, 1, &A), EFI_SUCCESS);
    MemoryPage = A;
    const UINT32 Value = 0x1234ABCD;
    // Memory conditions compare the masked value: 1234ABCDh under mask FFFF0000h gives 12340000h,
    // which the "MEMORY holds" case expects.
    std::memcpy (PhysicalToPointer (MemoryPage + 0x10), &Value, sizeof (Value));
    // ProcessMultiFd compares ID entries with this name. Tests that call MultiFdCmp directly pass
    // the model name themselves.
    StrCopyBounded (g_sCurrentPlatformInfo.ModelName, PLATFORM_INFO_MODEL_LENGTH, u"RIZO-A");
  }
  void TearDown () override
  {
    Bridge.Uninstall ();
    gBS->FreePages (MemoryPage, 1);
    FreeKeptIniText ();
    FlashEngineResetModuleState ();
  }

  // Loads [MULTI_FD] entries the way the settings file gives them.
  void Entries (const std::vector<std::string> &Lines)
  {
    std::string Text = "[MULTI_FD]\nFlag=1\n";
    for (size_t I = 0; I < Lines.size (); I++) {
      // An empty string leaves its number out of the text but still uses it up: with an empty
      // second line, the third becomes FD#02 and FD#01 is missing.
      if (!Lines[I].empty ()) {
        char Key[32];
        std::snprintf (Key, sizeof (Key), "FD#%02zu=", I);
        Text += Key + Lines[I] + "\n";
      }
    }
    // One test loads several lists in turn. Clearing all entries first keeps those of a longer
    // earlier list from being tried after a shorter one.
    for (size_t I = 0; I < INI_FD_COUNT; I++) {
      gPlatformIniSettings.FdFile[I][0] = 0;
    }
    UINTN Length = Text.size ();
    CheckLoadOption (Text.data (), &Length);
    // ProcessMultiFd tries no entry while this switch is 0. It is set directly, so the tests do
    // not depend on how Flag=1 reaches it.
    g_sFunctionalSwitch.EnableMultiFd = 1;
  }

  // Gives upper-case digits without a prefix, because an entry value written with "0x" reads as 0.
  std::string Hex (uint64_t Value) const
  {
    char Text[32];
    std::snprintf (Text, sizeof (Text), "%llX", static_cast<unsigned long long> (Value));
    return Text;
  }

  // One byte for each port; a wider value is spread over consecutive ports, lowest byte first. A
  // port not listed reads as FFh.
  std::map<uint16_t, uint8_t> Ports;
  // A double word is found only at its exact offset; any other location reads as FFFFFFFFh.
  std::map<std::tuple<int, int, int, int>, uint32_t> Config;
  // While TRUE, both callbacks of Bridge report a failed access, even though they still fill in a
  // value.
  bool DeviceError = false;
  EngineFixture World;
  // The callbacks look into the maps and DeviceError at each access, so a test can change these
  // after SetUp has installed the bridge.
  RootBridgeIo Bridge {
    [this] (uint16_t Port, uint8_t *Value) {
      auto It = Ports.find (Port);
      *Value  = (It == Ports.end ()) ? 0xFF : It->second;
      return !DeviceError;
    },
    [this] (uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Offset, uint32_t *Value) {
      auto It = Config.find ({ Bus, Device, Function, Offset });
      *Value  = (It == Config.end ()) ? 0xFFFFFFFF : It->second;
      return !DeviceError;
    }
  };
  EFI_PHYSICAL_ADDRESS MemoryPage = 0;
};

// An expected port read is one request of byte width with a count: Io (0xC0, 4) covers ports C0h
// to C3h.
RootBridgeAccess Io (uint64_t Port, uint64_t Count) { return { RootBridgeAccess::kIo, Port, 1, Count }; }
RootBridgeAccess Pci (uint64_t Bus, uint64_t Device, uint64_t Function, uint64_t Offset)
{
  return { RootBridgeAccess::kPci, (Bus << 24) | (Device << 16) | (Function << 8) | Offset, 4, 1 };
}

struct ConditionCase {
  const char *Name;
  std::string Entry;    // "@" stands for the address of the test's memory value
  bool Holds;
  // The three names are compared only when the condition holds, so failing cases leave them null.
  const char16_t *Bios;
  const char16_t *Me;
  const char16_t *Ini;
  // The exact port and configuration reads, in order. Memory reads do not pass through the bridge,
  // so MEMORY cases list none.
  std::vector<RootBridgeAccess> Reads;
};

TEST_F (MultiFdTest, ConditionsReadTheMachineAndChooseTheFiles)
{
  // A condition holds when the value read, ANDed with the mask, equals the expected value: F4h
  // under E7h gives E4h. Two mask digits read a byte, four a word and eight a double word. MPCIIO
  // gives a count, then that many conditions joined by OR; reading stops at the first that holds.
  // Empty fields are dropped, so in "OS,64,64bios.bin,,64.ini" the settings name lands in the ME
  // output.
  const ConditionCase Cases[] = {
    // I/O: the mask's length gives the width.
    { "IO double word", "IO,C0,5AABFE02,5AABFE02,9.fd,ME.fd", true, u"9.fd", u"ME.fd", u"", { Io (0xC0, 4) } },
    { "IO byte", "IO,1F6,E7,E4,7.fd", true, u"7.fd", u"", u"", { Io (0x1F6, 1) } },
    { "IO mask of 3 characters is a byte", "IO,1F6,FF0,F0,w.fd", true, u"w.fd", u"", u"", { Io (0x1F6, 1) } },
    { "IO mask of 6 characters", "IO,1F6,E7E7E7,E4,x.fd", false, nullptr, nullptr, nullptr, {} },
    { "IO value differs", "IO,538,0100,0000,9.fd", false, nullptr, nullptr, nullptr, { Io (0x538, 2) } },
    { "IO 0x prefix reads as 0", "IO,0x10,FF,FF,z.fd", true, u"z.fd", u"", u"", { Io (0, 1) } },
    { "IO too few fields", "IO,C0,5AABFE02", false, nullptr, nullptr, nullptr, {} },
    // PCI.
    { "PCI value not under the mask", "PCI,0,1F,2,80,00007006,00007007,9.fd,ME.fd", false, nullptr, nullptr, nullptr, { Pci (0, 0x1F, 2, 0x80) } },
    { "PCI holds", "PCI,0,1F,2,80,0000FFFF,00007006,9.fd,ME.fd,p.ini", true, u"9.fd", u"ME.fd", u"p.ini", { Pci (0, 0x1F, 2, 0x80) } },
    { "PCI too few fields", "PCI,0,1F,2,80,00007006", false, nullptr, nullptr, nullptr, {} },
    // Memory.
    { "MEMORY holds", "MEMORY,@,FFFF0000,12340000,m.fd,m.me,m.ini", true, u"m.fd", u"m.me", u"m.ini", {} },
    { "MEMORY differs", "MEMORY,@,FFFFFFFF,12340000,m.fd", false, nullptr, nullptr, nullptr, {} },
    // Model name and OS width.
    { "ID equal", "ID,RIZO-A,a.fd,a.me,a.ini", true, u"a.fd", u"a.me", u"a.ini", {} },
    { "ID differs in case", "ID,rizo-a,a.fd", false, nullptr, nullptr, nullptr, {} },
    { "OS 32 never holds", "OS,32,32bios.bin,,32.ini", false, nullptr, nullptr, nullptr, {} },
    { "OS 64: the empty ME field is skipped", "OS,64,64bios.bin,,64.ini", true, u"64bios.bin", u"64.ini", u"", {} },
    { "OS 0x64 reads as 0", "OS,0x64,a.fd", false, nullptr, nullptr, nullptr, {} },
    // Lists of conditions.
    { "MPCIIO first condition holds", "MPCIIO,2,PCI-0-1F-0-00-FFFFFFFF-3B0B8086,IO-538-0100-0000,9.fd,ME.fd", true, u"9.fd", u"ME.fd", u"",
      { Pci (0, 0x1F, 0, 0) } },
    { "MPCIIO second condition holds", "MPCIIO,2,PCI-0-1F-0-00-FFFFFFFF-12345678,IO-538-0100-0100,9.fd", true, u"9.fd", u"", u"",
      { Pci (0, 0x1F, 0, 0), Io (0x538, 2) } },
    { "MPCIIO unknown condition is skipped", "MPCIIO,2,XYZ-1,IO-538-0100-0100,a.fd", true, u"a.fd", u"", u"", { Io (0x538, 2) } },
    { "MPCIIO none holds", "MPCIIO,2,PCI-0-1F-0-00-FFFFFFFF-1,IO-538-0100-0000,a.fd", false, nullptr, nullptr, nullptr,
      { Pci (0, 0x1F, 0, 0), Io (0x538, 2) } },
    { "MPCIIO empty condition ends the test", "MPCIIO,2,--,IO-538-0100-0100,a.fd", false, nullptr, nullptr, nullptr, {} },
    { "MPCIIO count 0", "MPCIIO,0,IO-538-0100-0100,a.fd", false, nullptr, nullptr, nullptr, {} },
    { "MPCIIO too few fields for its count", "MPCIIO,2,IO-538-0100-0100,a.fd", false, nullptr, nullptr, nullptr, {} },
    { "MPCIIO huge count", "MPCIIO,FFFFFFFFFFFFFFFF,IO-538-0100-0100,a.fd", false, nullptr, nullptr, nullptr, {} },
    // Keywords are upper case; splitting rules.
    { "keyword Io", "Io,1F6,E7,E4,7.fd", false, nullptr, nullptr, nullptr, {} },
    { "keyword id", "id,RIZO-A,a.fd", false, nullptr, nullptr, nullptr, {} },
    { "unknown keyword", "HELLO,1,2,3", false, nullptr, nullptr, nullptr, {} },
    { "blanks around fields", " IO , 1F6 , E7 , E4 , 7.fd ", true, u"7.fd", u"", u"", { Io (0x1F6, 1) } },
    { "runs of commas", ",,IO,,1F6,,E7,E4,,7.fd,,", true, u"7.fd", u"", u"", { Io (0x1F6, 1) } },
  };
  for (const ConditionCase &C : Cases) {
    std::string Entry = C.Entry;
    // The page is allocated at run time, so its address can only be put into the entry here.
    if (size_t At = Entry.find ('@'); At != std::string::npos) {
      Entry.replace (At, 1, Hex (MemoryPage + 0x10));
    }
    Bridge.accesses.clear ();
    // MultiFdCmp takes a non-const entry, so each case gets its own writable copy.
    std::u16string Wide = U16 (Entry);
    // The old text shows what was written: a match must replace all three names, with an empty
    // string where the entry has no field, and a failure must leave the BIOS name alone.
    CHAR16 Bios[MFD_FILE_NAME_LENGTH] = u"old";
    CHAR16 Me[MFD_FILE_NAME_LENGTH]   = u"old";
    CHAR16 Ini[MFD_FILE_NAME_LENGTH]  = u"old";
    EFI_STATUS Status = MultiFdCmp (reinterpret_cast<CHAR16 *> (Wide.data ()), const_cast<CHAR16 *> (u"RIZO-A"), Bios, Me, Ini);
    EXPECT_EQ (!EFI_ERROR (Status), C.Holds) << C.Name;
    if (C.Holds) {
      EXPECT_EQ (std::u16string (Bios), C.Bios) << C.Name;
      EXPECT_EQ (std::u16string (Me), C.Me) << C.Name;
      EXPECT_EQ (std::u16string (Ini), C.Ini) << C.Name;
    } else {
      EXPECT_EQ (std::u16string (Bios), u"old") << C.Name;
    }
    // Comparing the whole list also catches extra, missing or reordered reads, such as a second
    // MPCIIO condition read after the first held.
    EXPECT_EQ (Bridge.accesses, C.Reads) << C.Name;
  }
}

// Values of an entry that would read outside what the machine has are
// refused before any read; a memory address is read only inside RAM.
TEST_F (MultiFdTest, OutOfRangeValuesAreRefusedBeforeTheRead)
{
  struct Case {
    const char *Name;
    std::string Entry;
  };
  // First address past the arena. A four-byte read at ArenaEnd - 2 would take two bytes from
  // outside, while ArenaEnd - 4 is the last one that fits.
  const uint64_t ArenaEnd = EngineFixture::kArenaBase + EngineFixture::kArenaSize;
  // Each entry breaks one limit. Offset 82h is in range but not a multiple of 4, a word at port
  // FFFFh would need port 10000h, and the 17-digit numbers do not fit in 64 bits.
  const Case Cases[] = {
    { "PCI bus 100h", "PCI,100,0,0,0,0,0,a.fd" },
    { "PCI device 20h", "PCI,0,20,0,0,0,0,a.fd" },
    { "PCI function 8", "PCI,0,0,8,0,0,0,a.fd" },
    { "PCI offset 100h", "PCI,0,0,0,100,0,0,a.fd" },
    { "PCI offset not a double word", "PCI,0,0,0,82,0,0,a.fd" },
    { "PCI bus past 64 bits", "PCI,1FFFFFFFFFFFFFFFF,0,0,0,0,0,a.fd" },
    { "IO past the last port", "IO,FFFF,FFFF,0,a.fd" },
    { "IO port 10000h", "IO,10000,FF,0,a.fd" },
    { "MEMORY device range", "MEMORY," + Hex (kMmioBase) + ",0,0,a.fd" },
    { "MEMORY reserved range", "MEMORY,F0000,0,0,a.fd" },
    { "MEMORY unmapped", "MEMORY,80000000,0,0,a.fd" },
    { "MEMORY across the end of RAM", "MEMORY," + Hex (ArenaEnd - 2) + ",0,0,a.fd" },
    { "MEMORY past 64 bits", "MEMORY,1FFFFFFFFFFFFFFFF,0,0,a.fd" },
  };
  for (const Case &C : Cases) {
    Bridge.accesses.clear ();
    std::u16string Wide = U16 (C.Entry);
    CHAR16 Bios[MFD_FILE_NAME_LENGTH] = u"", Me[MFD_FILE_NAME_LENGTH] = u"", Ini[MFD_FILE_NAME_LENGTH] = u"";
    // Mask 0 and value 0 would hold for any value read.
    EXPECT_TRUE (EFI_ERROR (MultiFdCmp (reinterpret_cast<CHAR16 *> (Wide.data ()), nullptr, Bios, Me, Ini))) << C.Name;
    // An empty record proves that ports and configuration space were not touched. For MEMORY
    // entries, only the returned error shows the refusal.
    EXPECT_TRUE (Bridge.accesses.empty ()) << C.Name;
    EXPECT_EQ (std::u16string (Bios), u"") << C.Name;
  }
  // The edges that are inside hold.
  for (const std::string &Entry : { std::string ("PCI,FF,1F,7,FC,0,0,a.fd"), std::string ("IO,FFFE,FFFF,FFFF,a.fd"),
                                    "MEMORY," + Hex (ArenaEnd - 4) + ",0,0,a.fd" }) {
    // The word at FFFEh uses the last two ports. Neither is listed, so they read as FFFFh, which
    // matches under mask FFFFh. The other two entries have mask 0 and value 0 and hold for
    // whatever is read.
    std::u16string Wide = U16 (Entry);
    CHAR16 Bios[MFD_FILE_NAME_LENGTH] = u"", Me[MFD_FILE_NAME_LENGTH] = u"", Ini[MFD_FILE_NAME_LENGTH] = u"";
    EXPECT_FALSE (EFI_ERROR (MultiFdCmp (reinterpret_cast<CHAR16 *> (Wide.data ()), nullptr, Bios, Me, Ini))) << Entry;
  }
}

TEST_F (MultiFdTest, MissingProducerOrDeviceErrorFailsTheCondition)
{
  // Both entries would hold if their reads succeeded: F4h under E7h is E4h, and mask 0 with value
  // 0 accepts anything. An error can therefore only come from the read.
  std::u16string Io = U16 ("IO,1F6,E7,E4,7.fd"), Pci = U16 ("PCI,0,1F,2,80,0,0,9.fd");
  CHAR16 Bios[MFD_FILE_NAME_LENGTH] = u"", Me[MFD_FILE_NAME_LENGTH] = u"", Ini[MFD_FILE_NAME_LENGTH] = u"";
  DeviceError = true;
  EXPECT_TRUE (EFI_ERROR (MultiFdCmp (reinterpret_cast<CHAR16 *> (Io.data ()), nullptr, Bios, Me, Ini)));
  EXPECT_TRUE (EFI_ERROR (MultiFdCmp (reinterpret_cast<CHAR16 *> (Pci.data ()), nullptr, Bios, Me, Ini)));
  // Cleared again so that the next two failures come from the missing producers and not from the
  // device error.
  DeviceError = false;
  // TearDown uninstalls the bridge again, so Uninstall must accept a second call.
  Bridge.Uninstall ();
  EXPECT_TRUE (EFI_ERROR (MultiFdCmp (reinterpret_cast<CHAR16 *> (Io.data ()), nullptr, Bios, Me, Ini)));
  EXPECT_TRUE (EFI_ERROR (MultiFdCmp (reinterpret_cast<CHAR16 *> (Pci.data ()), nullptr, Bios, Me, Ini)));
  EXPECT_EQ (std::u16string (Bios), u"");
}

TEST_F (MultiFdTest, EntriesAreTriedInNumberOrderAndTheFirstMatchWins)
{
  struct Case {
    const char *Name;
    std::vector<std::string> Entries;
    bool Matched;
    const char16_t *Bios;
  };
  // In the second list FD#00 fails because F4h is not 0, FD#01 is absent and FD#02 matches, so
  // FD#03 must not be used. The last list holds 99 failing entries, to which the loop adds the
  // matching FD#99.
  const Case Cases[] = {
    { "FD#00 before FD#01", { "OS,64,first.fd", "OS,64,second.fd" }, true, u"first.fd" },
    { "a failing entry is passed over", { "IO,1F6,FF,00,no.fd", "", "PCI,0,1F,0,0,FFFFFFFF,3B0B8086,pci.fd,pci.me,pci.ini", "OS,64,later.fd" },
      true, u"pci.fd" },
    { "nothing holds", { "OS,32,a.fd", "ID,OTHER,b.fd" }, false, nullptr },
    { "the last entry", std::vector<std::string> (99, "OS,32,x.fd"), false, nullptr },
  };
  for (const Case &C : Cases) {
    std::vector<std::string> List = C.Entries;
    if (List.size () == 99) {
      List.push_back ("ID,RIZO-A,99.fd");
    }
    Entries (List);
    StrCopyBounded (g_sFunctionalSwitch.MFDFileBios, MFD_FILE_NAME_LENGTH, u"untouched");
    bool Matched = ProcessMultiFd (&g_sFunctionalSwitch) != 0;
    // The full list of 100 has its own expectations here; the Matched and Bios values in its table
    // row are not used.
    if (List.size () == 100) {
      EXPECT_TRUE (Matched) << C.Name;
      EXPECT_EQ (std::u16string (g_sFunctionalSwitch.MFDFileBios), u"99.fd") << C.Name;
      continue;
    }
    EXPECT_EQ (Matched, C.Matched) << C.Name;
    EXPECT_EQ (std::u16string (g_sFunctionalSwitch.MFDFileBios), C.Matched ? C.Bios : u"untouched") << C.Name;
  }
  // Multi-FD mode off: nothing is tried.
  Entries ({ "OS,64,first.fd" });
  // Must come after Entries, which turns the switch on.
  g_sFunctionalSwitch.EnableMultiFd = 0;
  StrCopyBounded (g_sFunctionalSwitch.MFDFileBios, MFD_FILE_NAME_LENGTH, u"untouched");
  Bridge.accesses.clear ();
  EXPECT_FALSE (ProcessMultiFd (&g_sFunctionalSwitch));
  EXPECT_EQ (std::u16string (g_sFunctionalSwitch.MFDFileBios), u"untouched");
}

TEST_F (MultiFdTest, FileNamesThatAreNotPlainNamesAreRefused)
{
  struct Case {
    const char *Name;
    std::string Entry;
    bool Refused;
  };
  // Sixty characters: adding "b.fd" makes 64, which is refused, and adding ".fd" makes 63, the
  // longest name accepted.
  const std::string Long (60, 'b');
  // The names are tried in different fields, since one bad name refuses the whole entry. In the
  // backslash case the empty field is dropped, so the bad name arrives as the ME file.
  const Case Cases[] = {
    { "parent directory", "OS,64,..\\bios.fd", true },
    { "parent directory in the ME field", "OS,64,bios.fd,..", true },
    { "device prefix", "OS,64,fs0:bios.fd", true },
    { "backslash", "OS,64,bios.fd,,dir\\p.ini", true },
    { "slash", "OS,64,dir/bios.fd", true },
    { "two dots inside", "OS,64,bios..fd", true },
    { "a lone dot", "OS,64,.", true },
    { "64 characters", "OS,64," + Long + "b.fd", true },
    { "63 characters", "OS,64," + Long + ".fd", false },
    { "plain names", "OS,64,BIOS_v2.fd,me-2.bin,x.ini", false },
  };
  for (const Case &C : Cases) {
    // Without this, the message of an earlier refused case would still be found on the screen.
    World.ClearScreen ();
    // The second entry always holds. It would be chosen if the search went on after a refused
    // name, but a refusal must end the search without a match.
    Entries ({ C.Entry, "OS,64,fallback.fd" });
    StrCopyBounded (g_sFunctionalSwitch.MFDFileBios, MFD_FILE_NAME_LENGTH, u"untouched");
    StrCopyBounded (g_sFunctionalSwitch.MFDFileIni, MFD_FILE_NAME_LENGTH, u"untouched");
    bool Matched = ProcessMultiFd (&g_sFunctionalSwitch) != 0;
    EXPECT_EQ (Matched, !C.Refused) << C.Name;
    if (C.Refused) {
      // Neither the refused entry nor a later one is taken.
      EXPECT_EQ (std::u16string (g_sFunctionalSwitch.MFDFileBios), u"untouched") << C.Name;
      EXPECT_EQ (std::u16string (g_sFunctionalSwitch.MFDFileIni), u"untouched") << C.Name;
      EXPECT_NE (Narrow (World.Screen).find ("is not a plain file name"), std::string::npos) << C.Name;
    } else {
      // An accepted name must come from FD#00, not from the fallback entry behind it.
      EXPECT_NE (std::u16string (g_sFunctionalSwitch.MFDFileBios), u"fallback.fd") << C.Name;
      EXPECT_EQ (Narrow (World.Screen).find ("is not a plain file name"), std::string::npos) << C.Name;
    }
  }
}

}  // namespace
