// The flash road's test world: the engine fixture, the scripted fake BIOS
// and a fake 256 KiB flash part of four 64 KiB blocks behind it.
#pragma once

#include "ZapciTestSupport.h"

#include <AcpiTables/AcpiTables.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "EngineInit.h"
#include "FlashEngineFlash.h"
#include "PlatformIni.h"

namespace zapci_test {

// The part ends exactly at 4 GiB: 0xFFFC0000 + 0x40000 is 0x100000000, which wraps to 0 in 32
// bits. Offsets into Flash are therefore formed as address minus kBase, and an end address is best
// kept inclusive. The four blocks start at 0xFFFC0000, 0xFFFD0000, 0xFFFE0000 and 0xFFFF0000.
static constexpr uint32_t kRom   = 0x40000;
static constexpr uint32_t kBase  = 0xFFFC0000;
static constexpr uint32_t kBlock = 0x10000;

// Offset counts from the start of the part and is not a physical address. An Access of 0 closes
// the region.
struct Region { uint8_t Type; uint32_t Offset, Size; uint8_t Access; };

// The handlers registered in SetUp capture this and look at the members at call time. A test can
// therefore change Flash, the region lists, FailWrites or MapStatus after SetUp and the next BIOS
// call sees it.
class FlashRoadTest : public ZapciTest {
 protected:
  void SetUp () override
  {
    ZapciTest::SetUp ();
    Discover ();
    ResetFlashState ();
    // Tables a run's set-up refills; a test starts without them.
    std::memset (&gProtectAreaTable, 0, sizeof (gProtectAreaTable));
    std::memset (gSecureDataMap, 0, sizeof (gSecureDataMap));
    ASSERT_TRUE (EnsureWorkBuffers ());
    // The running BIOS: filler, with its version table where the images the
    // tests load keep theirs (the layout check compares the two).
    Flash.assign (kRom, 0x5A);
    {
      // Only the 0x200 bytes of the table are copied. Everything else stays 0x5A, the value by
      // which tests recognise flash bytes that were kept.
      const auto Running = MakeImage ("KORVEL-S1", "1.05");
      std::copy (Running.begin () + 2 * kBlock, Running.begin () + 2 * kBlock + 0x200, Flash.begin () + 2 * kBlock);
    }
    // 13h: 256 KiB, four 64 KiB blocks.
    Bios.On (0x13, [this] (HOST_SMI_REGISTERS &R) {
      *Bios.Mem (R.Rdi & 0xFFFFFFFF) = 2;
      uint8_t *Map = Bios.Mem (R.Rsi & 0xFFFFFFFF, 8);
      // The block size is given in units of 256 bytes, as 0x10000 itself would not fit 16 bits:
      // 0x10000 / 256 = 0x100, followed by the count 4.
      Put16 (Map, kBlock / 256);
      Put16 (Map + 2, kRom / kBlock);
      Put16 (Map + 4, 0);
      return uint8_t (0);
    });
    Bios.On (0x14, [this] (HOST_SMI_REGISTERS &R) {
      uint32_t Address = R.Rdi & 0xFFFFFFFF, Size = R.Rcx & 0xFFFFFFFF;
      // RDI carries a physical address, so 0xFFFD0000 reads from offset 0x10000. The request has
      // to lie inside the part.
      Bios.Write (R.Rsi & 0xFFFFFFFF, Flash.data () + (Address - kBase), Size);
      return uint8_t (0);
    });
    Bios.On (0x15, [this] (HOST_SMI_REGISTERS &R) {
      uint32_t Address = R.Rdi & 0xFFFFFFFF, Size = R.Rcx & 0xFFFFFFFF;
      // The address is noted before the outcome is known, so Writes holds failed tries too and a
      // retried block appears several times.
      Writes.push_back (Address);
      // One entry is used up per call, front first: { false, true } lets the first write land and
      // fails the second. Once the list is empty, writes succeed.
      if (!FailWrites.empty () && FailWrites.front ()) {
        FailWrites.erase (FailWrites.begin ());
        return uint8_t (0x01);
      }
      if (!FailWrites.empty ()) {
        FailWrites.erase (FailWrites.begin ());
      }
      auto Data = Bios.Read (R.Rsi & 0xFFFFFFFF, Size);
      std::copy (Data.begin (), Data.end (), Flash.begin () + (Address - kBase));
      return uint8_t (0);
    });
    Bios.On (0x17, [this] (HOST_SMI_REGISTERS &R) {
      uint8_t *Out = Bios.Mem (R.Rdi & 0xFFFFFFFF, 512);
      std::memset (Out, 0, 512);
      auto Put = [&] (uint8_t *Map, const std::vector<Region> &List) {
        size_t At = 0;
        for (const auto &E : List) {
          // A row takes 10 bytes: type at 0, offset at 1, size at 5, access at 9. Each list has
          // 256 bytes, enough for 25 rows and the closing FFh.
          Map[At] = E.Type; Put32 (Map + At + 1, E.Offset); Put32 (Map + At + 5, E.Size); Map[At + 9] = E.Access;
          At += 10;
        }
        Map[At] = 0xFF;
      };
      Put (Out, PlatformRegions);
      Put (Out + 256, FileRegions);
      return MapStatus;
    });
    Bios.Status (0x1A, 0);
    Bios.Status (0x1F, 0);
    Bios.Status (0x16, 0);
    Bios.Status (0x12, 0xEF);
    g_sFunctionalSwitch.SMIErrorRetryCount    = 2;
    g_sFunctionalSwitch.SMIErrorRetryDelay    = 0;
    g_sFunctionalSwitch.VerifyErrorRetryCount = 2;
    // With the compare off, the expected Writes do not depend on what the flash already holds.
    g_sFunctionalSwitch.CompareBeforeWrite    = 0;
    g_sFunctionalSwitch.VerifyAfterWrite      = 0;
    g_sFunctionalSwitch.Confirm               = 0;
    g_sFunctionalSwitch.CheckModelName        = 1;
    g_sFunctionalSwitch.CheckVersion          = 1;
    uint32_t Size = 0, BlockSize = 0;
    // This fills BlockTable through the 13h handler, so it has to come after that handler is
    // registered.
    ASSERT_TRUE (SMI_GetFlashPartInfo (&Size, &BlockSize, BlockTable));
    ASSERT_EQ (Size, kRom);
    RomSize = kRom;
    std::u16string M = u"KORVEL-S1", V = u"1.05";
    std::memcpy (g_sCurrentPlatformInfo.ModelName, M.c_str (), (M.size () + 1) * 2);
    std::memcpy (g_sCurrentPlatformInfo.Version, V.c_str (), (V.size () + 1) * 2);
    World.ClearScreen ();
    // The baselines are taken last, so that memory allocated by the set-up does not count against
    // the test.
    StartPools = World.LivePoolAllocations ();
    StartPages = World.LivePageAllocations ();
  }
  void TearDown () override
  {
    ResetFlashState ();
    ZapciTest::TearDown ();
  }

public:
  // A full image with its version table at the start of block 2.
  std::vector<uint8_t> MakeImage (const std::string &Model, const std::string &Version)
  {
    std::vector<uint8_t> Image (kRom);
    for (size_t I = 0; I < kRom; I++) {
      // The step 13 is odd, so 256 neighbouring bytes are all different; the pattern then repeats,
      // which makes all blocks alike apart from the table.
      Image[I] = static_cast<uint8_t> (I * 13 + 7);
    }
    uint8_t *Bvdt = Image.data () + 2 * kBlock;
    std::memset (Bvdt, 0, 96);
    std::memcpy (Bvdt, "$BVDT", 5);
    // The hex digits are read as decimal ones, 0x26 as 26. Bytes 6 to 8 hold year, month and day,
    // bytes 10 to 12 the time.
    Bvdt[6] = 0x26; Bvdt[7] = 0x12; Bvdt[8] = 0x17; Bvdt[10] = 0x20; Bvdt[11] = 0x15; Bvdt[12] = 0x09;
    std::string V = "$" + Version, M = "$" + Model;
    // The '$' stands at 13 and the text starts at 14. The model's '$' at 38 leaves the version 24
    // characters.
    std::memcpy (Bvdt + 13, V.c_str (), V.size () + 1);
    std::memcpy (Bvdt + 38, M.c_str (), M.size () + 1);
    std::memcpy (Bvdt + 0x200 - 10, "$ENDOFBVDT", 10);   // a whole table ends with its marker
    return Image;
  }

  // Lets the lambdas in the case tables, which are not members of the fixture, script the BIOS.
  FakeBios &Fake () { return Bios; }
  std::vector<uint8_t> Flash;
  std::vector<uint32_t> Writes;
  std::vector<bool> FailWrites;
  std::vector<Region> PlatformRegions { { 1, 0, kRom, 1 } };
  std::vector<Region> FileRegions { { 1, 0, kRom, 1 } };
  uint8_t MapStatus = 0;
};

class ShellRunTest : public FlashRoadTest {
 protected:
  void SetUp () override
  {
    FlashRoadTest::SetUp ();
    Bios.On (0x10, [this] (HOST_SMI_REGISTERS &R) {
      uint8_t *Page = Bios.Mem (R.Rdi & 0xFFFFFFFF, 0x1000);
      Page[0] = 1; Page[1] = 100; Page[2] = 10;
      SetCh (R, 0x18); SetCl (R, 0x08); SetAh (R, 0x10);
      return uint8_t (0);
    });
    // Whole ROM map: empty.
    Bios.On (0x1E, [this] (HOST_SMI_REGISTERS &R) {
      for (uint64_t Address : { R.Rdi & 0xFFFFFFFF, R.Rsi & 0xFFFFFFFF }) {
        if (Address != 0) {
          std::memset (Bios.Mem (Address, 0x1000), 0, 0x1000);
        }
      }
      return uint8_t (0);
    });
    // Protected areas: a private block at the top and an OEM area that
    // does not fill its block.
    Bios.On (0x12, [this] (HOST_SMI_REGISTERS &R) {
      uint8_t *M = Bios.Mem (R.Rdi & 0xFFFFFFFF, 0x1000);
      uint8_t *P = Bios.Mem (R.Rsi & 0xFFFFFFFF, 0x1000);
      size_t I = 0;
      // Private rows take 8 bytes (base, size), area rows 9 (type, base, size). An FFh in place of
      // the next row's first byte closes either list.
      for (const auto &[Base, Size] : Private) {
        Put32 (P + 8 * I, Base); Put32 (P + 8 * I + 4, Size); I++;
      }
      P[8 * I] = 0xFF;
      I = 0;
      for (const auto &[Type, Base, Size] : Areas) {
        M[9 * I] = Type; Put32 (M + 9 * I + 1, Base); Put32 (M + 9 * I + 5, Size); I++;
      }
      M[9 * I] = 0xFF;
      return uint8_t (0);
    });
    Bios.Status (0x1C, 0);
    g_sFunctionalSwitch.Reboot  = 1;
    g_sFunctionalSwitch.CheckAC = 0;
    g_sFunctionalSwitch.CheckDC = 0;
    ResetZapciWriteState ();
  }

  EFI_STATUS WriteCommand (const std::vector<uint8_t> &Image)
  {
    World.WriteHostFile ("new.rom", std::string (Image.begin (), Image.end ()));
    std::u16string Name = u"new.rom";
    return AppCmdWriteRomFromFile (Name.data (), FALSE);
  }

  // Actions (CL) of the 16h calls, in order.
  std::vector<uint8_t> Completions () const
  {
    std::vector<uint8_t> Out;
    for (const auto &Call : Bios.CallsOf (0x16)) {
      Out.push_back (Cl (Call.In));
    }
    return Out;
  }

  std::vector<std::pair<uint32_t, uint32_t>> Private { { kBase + 3 * kBlock, kBlock } };
  std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> Areas { { 0x10, kBase + 0x1000, 0x1000 } };
};

// A "$DMI" area: records of the given types (byte 2 FFh = carried over).
inline std::vector<uint8_t> DmiArea (const std::vector<std::pair<uint8_t, uint16_t>> &Records)
{
  std::vector<uint8_t> Out { '$', 'D', 'M', 'I' };
  for (const auto &[Type, Length] : Records) {
    std::vector<uint8_t> R (Length, Type);
    // The five header bytes overwrite the filler, so Length counts them and must be at least 5. A
    // length of 1500 (0x05DC) is stored as DCh, 05h.
    R[0] = Type; R[1] = 0; R[2] = 0xFF; R[3] = uint8_t (Length); R[4] = uint8_t (Length >> 8);
    Out.insert (Out.end (), R.begin (), R.end ());
  }
  Out.push_back (0xFF);
  return Out;
}

}  // namespace zapci_test
