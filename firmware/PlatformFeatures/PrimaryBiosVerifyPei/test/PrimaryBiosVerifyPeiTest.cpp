// The primary-BIOS integrity check against a model 8 MiB flash window
// (0xFF800000-0xFFFFFFFF) on the fake host bridge: the map parser with good
// and malformed maps, the digest walk, the local hash service, the map scan
// and the failure path (FPGA writes, waits, ME check, reset or halt). Built
// once per board variant.
#include <gtest/gtest.h>

#include <FpgaRegisters.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/SpsMeChipsetLib.h>
#include <Protocol/PcdProtocols.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FakeHostBridge.h"
#include "FirmwareBuild.h"
#include "PrimaryBiosVerifyPei.h"
#include "TestFlashMap.h"

namespace {

constexpr uint64_t kWindow     = PRIMARY_BIOS_FLASH_BASE;
// The window ends at 0xFF800000 + 0x800000 = 0x100000000, exactly 4 GiB. That sum does not fit in
// 32 bits, so addresses and sizes here are kept as uint64_t; a narrower type would turn the end of
// the window into 0.
constexpr uint64_t kWindowSize = 0x800000;
constexpr int      kVariant    = BOARD_VARIANT;
constexpr uint64_t kMapAddress = (kVariant == 2) ? FLASH_DEVICE_MAP_ADDRESS_V2 : FLASH_DEVICE_MAP_ADDRESS_V1;

constexpr uint64_t kFpgaStatus = FPGA_WINDOW_BASE + FPGA_REG_BIOS_STATUS;
constexpr uint64_t kEcam       = 0x80000000;
// Configuration space addresses for bus 0, function 0: the device number is shifted left by 15, so
// device 31 starts at 0x80000000 + 0xF8000 = 0x800F8000 and device 22, used for the two HECI
// status registers below, at 0x800B0000.
constexpr uint64_t kLpcRcba    = kEcam + (31u << 15) + R_SPS_ME_LPC_RCBA;
constexpr uint64_t kRcba       = 0xFED1C000;
constexpr uint64_t kFd2        = kRcba + R_SPS_ME_RCBA_FD2;
constexpr uint64_t kFwsts1     = kEcam + (22u << 15) + R_SPS_ME_HECI_FWSTS1;
constexpr uint64_t kFwsts2     = kEcam + (22u << 15) + R_SPS_ME_HECI_FWSTS2;

// Regions of the model image (offsets from the window base).
struct Region {
  EFI_GUID  Type;
  uint64_t  Offset;
  uint64_t  Size;
};
// These regions must not overlap one another or any address where a test puts a map. Digests are
// taken before the map is written, so a map landing inside a hashed region would look like damage
// to it.
const Region kFvBoot   = { gFdmRegionTypeFvGuid, 0x600000, 0x20000 };
const Region kFvMain   = { gFdmRegionTypeFvGuid, 0x020000, 0x40000 };
// The region starts 0x100 bytes before a 4 KB boundary and ends 0x100 bytes after it (0x5A8F00 to
// 0x5A9100), so hashing it takes neither an aligned start nor a whole number of blocks.
const Region kBvdt     = { gFdmRegionTypeBvdtGuid, 0x5A8F00, 0x200 };
const Region kUcode    = { gFdmRegionTypeMicrocodeGuid, 0x56E000, 0x24000 };
const Region kGpnv     = { gFdmRegionTypeGpnvGuid, 0x593000, 0x20 };
const Region kMapBlock = { gFdmRegionTypeDeviceMapGuid, kMapAddress - kWindow, 0x1000 };

// ---------------------------------------------------------------- the world

// The flash window, the FPGA's status register, the LPC/RCBA registers and
// HECI-1, plus minimal PEI services (PCD PPI for the second variant).
class World {
 public:
  // Builds an erased window, fills the regions, then installs the hooks and services. Only one
  // World may exist at a time: the service callbacks find it through the static gWorld, which a
  // second instance would overwrite and then clear on destruction. The hooks capture this, so a
  // World must also stay where it was built.
  World () : Bridge (kWindow, kWindowSize)
  {
    std::memset (Bridge.Arena (), 0xFF, kWindowSize);
    // A fixed seed makes the region bytes the same in every test. The generator runs on from one
    // region to the next, so reordering the list below changes the contents of the regions.
    uint32_t Seed = 0x2468ACE1;
    // kMapBlock is left out on purpose: its bytes stay 0xFF until PutMap writes there, and the
    // scan tests depend on finding nothing at the variant's own address.
    for (const Region &R : { kFvBoot, kFvMain, kBvdt, kUcode, kGpnv }) {
      for (uint64_t Index = 0; Index < R.Size; Index++) {
        Seed = Seed * 1103515245u + 12345u;
        Bridge.Arena ()[R.Offset + Index] = static_cast<uint8_t> (Seed >> 16);
      }
    }
    Bridge.OnMmioRead  = [this](uint64_t Address, uint8_t Width) { return MmioRead (Address, Width); };
    Bridge.OnMmioWrite = [this](uint64_t Address, uint8_t Width, uint64_t Value) { MmioWrite (Address, Width, Value); };

    Services.LocatePpi = &World::LocatePpi;
    Services.GetHobList = [](CONST EFI_PEI_SERVICES **, VOID **) -> EFI_STATUS { return EFI_NOT_FOUND; };
    // Get64 is a plain function pointer, so the lambda cannot capture this and reads the static
    // gPcdMapBase instead. Any other token reads as 0.
    Pcd.Get64 = [](CONST EFI_GUID *, UINTN Token) -> UINT64 { return Token == PCD_FLASH_DEVICE_MAP_BASE_TOKEN ? gPcdMapBase : 0; };
    gWorld = this;
    // Each new World resets the setting, so a test that wants another map address has to assign
    // gPcdMapBase after constructing its World.
    gPcdMapBase = kMapAddress;
    SetPeiServicesTablePointer (&ServicesPointer);
  }
  ~World ()
  {
    // The table pointer refers to a member of this object, so it has to be withdrawn before the
    // object goes away.
    SetPeiServicesTablePointer (nullptr);
    gWorld = nullptr;
  }

  // The default map: every region of the image, digests of its bytes.
  testmap::Map DefaultMap ()
  {
    testmap::Map M;
    M.Variant = kVariant;
    for (const Region &R : { kFvMain, kUcode, kMapBlock, kGpnv, kBvdt, kFvBoot }) {
      M.Entries.push_back (EntryFor (R));
    }
    return M;
  }
  testmap::Entry EntryFor (const Region &R)
  {
    testmap::Entry E{ R.Type, R.Offset, R.Size };
    // The map lies inside this region, so a digest of the block stored in the map would change the
    // very bytes it covers. The entry therefore keeps the digest it was created with.
    if (!CompareGuid (&R.Type, &gFdmRegionTypeDeviceMapGuid)) {
      E.Digest = testmap::Sha256 ({ Bridge.Arena () + R.Offset, R.Size });
    }
    return E;
  }
  // Writes the map bytes at Address (erasing its 4 KB block first).
  const uint8_t *PutMap (const testmap::Map &M, uint64_t Address = kMapAddress)
  {
    std::vector<uint8_t> Bytes = M.Bytes ();
    EXPECT_LE (Address - kWindow + Bytes.size (), kWindowSize);
    // Near the top of the window less than 4 KB may remain, so both the erase and the copy are cut
    // at 4 GiB. The expectation above only reports a map that is too long; these limits are what
    // keep the writes inside the arena.
    std::memset (Bridge.Arena () + (Address - kWindow), 0xFF, std::min<uint64_t> (0x1000, kWindow + kWindowSize - Address));
    std::memcpy (Bridge.Arena () + (Address - kWindow), Bytes.data (), std::min<uint64_t> (Bytes.size (), kWindow + kWindowSize - Address));
    return Bridge.Arena () + (Address - kWindow);
  }
  // Takes an absolute flash address, not an offset, and does no range check: the caller must stay
  // within the window.
  uint8_t &Byte (uint64_t Address) { return Bridge.Arena ()[Address - kWindow]; }

  std::string Debug () const { return Bridge.DebugLines (); }
  // Keeps the order of the writes but drops those to other registers, such as the function disable
  // register, which land in the same log.
  std::vector<uint8_t> FpgaWrites () const
  {
    std::vector<uint8_t> Out;
    for (const auto &A : Bridge.MmioWrites ()) {
      if (A.Address == kFpgaStatus) {
        Out.push_back (static_cast<uint8_t> (A.Value));
      }
    }
    return Out;
  }
  std::vector<std::pair<uint16_t, uint8_t>> IoWrites () const
  {
    std::vector<std::pair<uint16_t, uint8_t>> Out;
    for (const auto &A : Bridge.IoWrites ()) {
      Out.push_back ({ static_cast<uint16_t> (A.Address), static_cast<uint8_t> (A.Value) });
    }
    return Out;
  }

  FakeHostBridge     Bridge;
  uint8_t            FpgaStatus = 0x00;
  uint16_t           Fd2        = 0;
  uint32_t           Fwsts1     = 0x00000002;   // ME in recovery
  uint32_t           Fwsts2     = 0x00000006;   // cause 3
  std::vector<uint64_t> StallAtWrite;           // virtual time of each FPGA status write
  // Set to false to make LocatePpi answer EFI_NOT_FOUND, as if no settings service were there.
  bool               PcdInstalled = true;
  EFI_PEI_SERVICES   Services{};
  const EFI_PEI_SERVICES *ServicesPointer = &Services;
  EFI_PEI_PCD_PPI    Pcd{};

  static inline World  *gWorld      = nullptr;
  static inline UINT64 gPcdMapBase  = 0;

 private:
  // Models just the registers the failure path needs. Any other address fails the test but still
  // returns all-ones, so the run goes on and can report more than one stray access.
  uint64_t MmioRead (uint64_t Address, uint8_t Width)
  {
    if (Address == kFpgaStatus) {
      return FpgaStatus;
    }
    if (Address == kLpcRcba) {
      // Bit 0 is set next to the base address, so a reader has to mask it off before adding
      // R_SPS_ME_RCBA_FD2. Otherwise the next access misses kFd2 and is reported as unexpected.
      return kRcba | 1;
    }
    if (Address == kFd2) {
      return Fd2;
    }
    if ((Address == kFwsts1) || (Address == kFwsts2)) {
      if ((Fd2 & B_SPS_ME_RCBA_FD2_HECI1) != 0) {
        return ~0ULL;   // a hidden function answers all-ones
      }
      return Address == kFwsts1 ? Fwsts1 : Fwsts2;
    }
    ADD_FAILURE () << "unexpected MMIO read at 0x" << std::hex << Address << " width " << int (Width);
    return ~0ULL;
  }
  void MmioWrite (uint64_t Address, uint8_t, uint64_t Value)
  {
    if (Address == kFpgaStatus) {
      // The written value is stored back unchanged, so a second read-modify-write starts from the
      // result of the first. FailurePath relies on this: 0x24 becomes 0x14, and the toggle then
      // turns that 0x14 into 0x10.
      FpgaStatus = static_cast<uint8_t> (Value);
      StallAtWrite.push_back (Bridge.TotalStallNs);
    } else if (Address == kFd2) {
      Fd2 = static_cast<uint16_t> (Value);
    } else {
      ADD_FAILURE () << "unexpected MMIO write at 0x" << std::hex << Address;
    }
  }
  // Static because the services table holds a plain function pointer; the state comes from gWorld,
  // which must be set before the first call. Only instance 0 exists, so a caller that loops over
  // instances comes to an end.
  static EFI_STATUS EFIAPI LocatePpi (CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid, UINTN Instance,
                                      EFI_PEI_PPI_DESCRIPTOR **, VOID **Ppi)
  {
    if ((Instance == 0) && gWorld->PcdInstalled && CompareGuid (Guid, &gEfiPeiPcdPpiGuid)) {
      *Ppi = &gWorld->Pcd;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
};

// -------------------------------------------------------- CheckFdmHeader

struct HeaderCase {
  const char                          *Name;
  std::function<void (testmap::Map &)> Change;
  EFI_STATUS                           Expected;
  int                                  Count;   // for EFI_SUCCESS
};

class CheckFdmHeaderTable : public ::testing::TestWithParam<HeaderCase> {};

TEST_P (CheckFdmHeaderTable, JudgesTheMap)
{
  World         W;
  testmap::Map  M = W.DefaultMap ();
  GetParam ().Change (M);
  const uint8_t *Map = W.PutMap (M);
  // 0xEE (238) is not the count of any row, so a success that leaves Count unwritten is noticed.
  UINT8         Count = 0xEE;
  EXPECT_EQ (CheckFdmHeader (Map, &Count), GetParam ().Expected);
  if (GetParam ().Expected == EFI_SUCCESS) {
    EXPECT_EQ (Count, GetParam ().Count);
  }
}

// Header length of the variant being built. Together with the 84-byte entries it gives the sizes
// below: 6 entries plus 40 spare bytes still count as 6, since 544 / 84 rounds down.
const uint32_t kOwnHeader = (kVariant == 2) ? 28 : 20;

// Several rows sit right on a limit. An entry of 83 bytes is one short of the 84 needed to hold
// the digest. A count of 256 would become 0 when cut to a byte and pass as an empty map, and
// 0x10100 has a low byte of 0 too, so the range must be tested before narrowing. The zero entry
// size must be refused before it is used as a divisor.
INSTANTIATE_TEST_SUITE_P (
  Maps, CheckFdmHeaderTable,
  ::testing::Values (
    HeaderCase{ "Intact", [](testmap::Map &) {}, EFI_SUCCESS, 6 },
    HeaderCase{ "NoEntries", [](testmap::Map &M) { M.Entries.clear (); }, EFI_SUCCESS, 0 },
    HeaderCase{ "ForeignSignature", [](testmap::Map &M) { M.Signature = SIGNATURE_32 ('V', 'F', 'D', 'N'); }, EFI_NOT_FOUND, 0 },
    HeaderCase{ "Erased", [](testmap::Map &M) { M.Signature = 0xFFFFFFFF; M.FixChecksum = false; }, EFI_NOT_FOUND, 0 },
    HeaderCase{ "HeaderSumNotZero", [](testmap::Map &M) { M.FixChecksum = false; }, EFI_SECURITY_VIOLATION, 0 },
    HeaderCase{ "EntrySizeZero", [](testmap::Map &M) { M.EntrySize = 0; M.Entries.clear (); M.Size = 200; }, EFI_VOLUME_CORRUPTED, 0 },
    HeaderCase{ "EntryTooShortForTheDigest", [](testmap::Map &M) { M.EntrySize = 83; }, EFI_VOLUME_CORRUPTED, 0 },
    HeaderCase{ "LargerEntriesStillCount", [](testmap::Map &M) { M.EntrySize = 100; }, EFI_SUCCESS, 6 },
    HeaderCase{ "HeaderLengthAboveSize", [](testmap::Map &M) { M.Size = kOwnHeader - 1; M.HeaderLength = kOwnHeader; }, EFI_VOLUME_CORRUPTED, 0 },
    HeaderCase{ "HeaderLengthShortOfTheHeader", [](testmap::Map &M) { M.HeaderLength = kOwnHeader - 4; M.ChecksumReach = kOwnHeader; }, EFI_VOLUME_CORRUPTED, 0 },
    HeaderCase{ "HeaderLengthZero", [](testmap::Map &M) { M.Entries.clear (); M.HeaderLength = 0; M.Size = 28; M.ChecksumReach = 28; }, EFI_VOLUME_CORRUPTED, 0 },
    HeaderCase{ "TrailingPartialEntryIgnored", [](testmap::Map &M) { M.Size = kOwnHeader + 6 * 84 + 40; }, EFI_SUCCESS, 6 },
    HeaderCase{ "Count255", [](testmap::Map &M) { M.Entries.clear (); M.Size = kOwnHeader + 255 * 84; }, EFI_SUCCESS, 255 },
    HeaderCase{ "Count256IsNotZero", [](testmap::Map &M) { M.Entries.clear (); M.Size = kOwnHeader + 256 * 84; }, EFI_VOLUME_CORRUPTED, 0 },
    HeaderCase{ "CountFarAboveAByte", [](testmap::Map &M) { M.Entries.clear (); M.Size = kOwnHeader + 0x10100 * 84; }, EFI_VOLUME_CORRUPTED, 0 },
    HeaderCase{ "LongerHeaderSummedOverItsLength",
                [](testmap::Map &M) { M.HeaderLength = 32; M.ChecksumReach = 32; }, EFI_SUCCESS, 6 }),
  [](const ::testing::TestParamInfo<HeaderCase> &Info) { return std::string (Info.param.Name); });

TEST (CheckFdmHeader, ChecksumReachIsTheVariantsOwn)
{
  // Bytes between 20 and HeaderLength count for the second variant's sum,
  // not for the first's.
  World         W;
  testmap::Map  M = W.DefaultMap ();
  M.HeaderLength  = 32;
  M.ChecksumReach = 20;
  const uint8_t *Map   = W.PutMap (M);
  uint8_t       *Bytes = const_cast<uint8_t *> (Map);
  // Changed after PutMap, so the stored checksum no longer accounts for it. Byte 30 lies beyond
  // even the 28-byte header of the second variant, so the refusal there shows that its sum runs to
  // HeaderLength and not to a fixed size.
  Bytes[30]          = 0x5A;   // inside the long header, past byte 28
  UINT8  Count       = 0;
  EXPECT_EQ (CheckFdmHeader (Map, &Count), kVariant == 2 ? EFI_SECURITY_VIOLATION : EFI_SUCCESS);
}

TEST (CheckFdmHeader, MapRunningPastFourGigabytesIsRefused)
{
  World         W;
  testmap::Map  M = W.DefaultMap ();
  M.Entries.clear ();
  // 0xFFFFF000 + 0x2000 = 0x100001000, which wraps to 0x1000 in 32 bits and would then look like a
  // small, valid end address.
  M.Size = 0x2000;     // from 0xFFFFF000: 4 KB past the top of the window
  const uint8_t *Map = W.PutMap (M, 0xFFFFF000);
  UINT8          Count = 0;
  EXPECT_EQ (CheckFdmHeader (Map, &Count), EFI_VOLUME_CORRUPTED);
  M.Size = 0x1000;     // ending exactly at 4 GiB is fine
  Map    = W.PutMap (M, 0xFFFFF000);
  EXPECT_EQ (CheckFdmHeader (Map, &Count), EFI_SUCCESS);
  // Both variants give 48: 4068 / 84 and 4076 / 84 each round down to it.
  EXPECT_EQ (Count, (0x1000 - kOwnHeader) / 84);
}

TEST (CheckFdmHeader, NullArguments)
{
  World  W;
  UINT8  Count = 0;
  // A missing map gets the same answer as a foreign signature, while a missing output pointer
  // counts as a caller error.
  EXPECT_EQ (CheckFdmHeader (nullptr, &Count), EFI_NOT_FOUND);
  EXPECT_EQ (CheckFdmHeader (W.PutMap (W.DefaultMap ()), nullptr), EFI_INVALID_PARAMETER);
}

// ------------------------------------------------- VerifyFdmEntryDigest

struct EntryCase {
  const char                                   *Name;
  std::function<void (World &, testmap::Map &)> Change;
  // Counted from 1, so row index 1 goes with M.Entries[0]. Index 0 is refused as a bad argument
  // and 7 as past the six entries.
  int                                           Index;
  EFI_STATUS                                    Expected;
  // Only RegionBelowTheWindow overrides this: 0xFF000000 + 0x20000 = 0xFF020000 lies under the
  // window's start at 0xFF800000.
  uint32_t                                      FlashBase = PRIMARY_BIOS_FLASH_BASE;
};

// The range rows aim at arithmetic that could hide a bad value. Offset 0x100020000 cut to 32 bits
// is 0x20000, the real volume with a matching digest, so it must be refused before narrowing. Size
// 0xFFFFFFFFFFFFFFEF added to offset 0x20000 wraps to 0x1FFEF, which looks in range. An offset of
// 0x800000 is refused even with size 0, because the region would start at 4 GiB.
class VerifyEntryTable : public ::testing::TestWithParam<EntryCase> {};

TEST_P (VerifyEntryTable, JudgesTheEntry)
{
  World         W;
  testmap::Map  M = W.DefaultMap ();
  // Change runs after DefaultMap has taken the digests and before PutMap writes the map, so a row
  // can damage either the image or the map and the two will disagree.
  GetParam ().Change (W, M);
  const uint8_t *Map = W.PutMap (M);
  EXPECT_EQ (VerifyFdmEntryDigest (Map, GetParam ().FlashBase, static_cast<UINT8> (GetParam ().Index)), GetParam ().Expected);
}

// Entries of the default map: 1 FvMain, 2 microcode, 3 map block, 4 GPNV, 5 BVDT, 6 FvBoot.
INSTANTIATE_TEST_SUITE_P (
  Entries, VerifyEntryTable,
  ::testing::Values (
    EntryCase{ "FvIntact", [](World &, testmap::Map &) {}, 1, EFI_SUCCESS },
    EntryCase{ "MicrocodeIntact", [](World &, testmap::Map &) {}, 2, EFI_SUCCESS },
    EntryCase{ "BvdtIntact", [](World &, testmap::Map &) {}, 5, EFI_SUCCESS },
    EntryCase{ "LastByteOfVolumeChanged", [](World &W, testmap::Map &) { W.Byte (kWindow + kFvMain.Offset + kFvMain.Size - 1) ^= 1; }, 1, EFI_SECURITY_VIOLATION },
    EntryCase{ "LastByteOfBvdtChanged", [](World &W, testmap::Map &) { W.Byte (kWindow + kBvdt.Offset + kBvdt.Size - 1) ^= 0x80; }, 5, EFI_SECURITY_VIOLATION },
    EntryCase{ "LastByteOfMicrocodeChanged", [](World &W, testmap::Map &) { W.Byte (kWindow + kUcode.Offset + kUcode.Size - 1) ^= 2; }, 2, EFI_SECURITY_VIOLATION },
    EntryCase{ "DigestDiffersInItsLastByte", [](World &, testmap::Map &M) { M.Entries[0].Digest[31] ^= 1; }, 1, EFI_SECURITY_VIOLATION },
    EntryCase{ "UnhashedTypeWithWrongDigestPasses", [](World &, testmap::Map &M) { M.Entries[3].Digest[0] ^= 1; }, 4, EFI_SUCCESS },
    EntryCase{ "MapBlockEntryNotHashed", [](World &, testmap::Map &) {}, 3, EFI_SUCCESS },
    EntryCase{ "HashTypeOneFailsHashedTypes", [](World &, testmap::Map &M) { M.HashType = 1; }, 1, EFI_SECURITY_VIOLATION },
    EntryCase{ "HashTypeOneFailsBvdt", [](World &, testmap::Map &M) { M.HashType = 1; }, 5, EFI_SECURITY_VIOLATION },
    EntryCase{ "HashTypeOneLeavesOtherTypes", [](World &, testmap::Map &M) { M.HashType = 1; }, 4, EFI_SUCCESS },
    EntryCase{ "IndexZero", [](World &, testmap::Map &) {}, 0, EFI_INVALID_PARAMETER },
    EntryCase{ "IndexPastTheLastEntry", [](World &, testmap::Map &) {}, 7, EFI_NOT_FOUND },
    EntryCase{ "OffsetWithHighBitsSet", [](World &, testmap::Map &M) { M.Entries[0].Offset += 0x100000000ULL; }, 1, EFI_SECURITY_VIOLATION },
    EntryCase{ "OffsetPastTheWindow", [](World &, testmap::Map &M) { M.Entries[0].Offset = 0x800000; M.Entries[0].Size = 0; }, 1, EFI_SECURITY_VIOLATION },
    EntryCase{ "RegionRunningPastFourGigabytes", [](World &, testmap::Map &M) { M.Entries[0].Offset = 0x7FF000; M.Entries[0].Size = 0x2000; }, 1, EFI_SECURITY_VIOLATION },
    EntryCase{ "SizeWithHighBitsSet", [](World &, testmap::Map &M) { M.Entries[0].Size += 0x100000000ULL; }, 1, EFI_SECURITY_VIOLATION },
    EntryCase{ "SizeNearUint64Max", [](World &, testmap::Map &M) { M.Entries[0].Size = ~0ULL - 0x10; }, 1, EFI_SECURITY_VIOLATION },
    EntryCase{ "RegionBelowTheWindow", [](World &, testmap::Map &) {}, 1, EFI_SECURITY_VIOLATION, 0xFF000000 },
    EntryCase{ "LargerEntriesSteppedByEntrySize", [](World &, testmap::Map &M) { M.EntrySize = 120; }, 6, EFI_SUCCESS },
    EntryCase{ "LargerEntriesStillCatchDamage", [](World &W, testmap::Map &M) { M.EntrySize = 120; W.Byte (kWindow + kFvBoot.Offset) ^= 1; }, 6, EFI_SECURITY_VIOLATION },
    EntryCase{ "EmptyRegionWithTheEmptyDigest", [](World &, testmap::Map &M) { M.Entries[0].Size = 0; M.Entries[0].Digest = testmap::Sha256 ({}); }, 1, EFI_SUCCESS },
    EntryCase{ "DamagedHeaderFailsEveryEntry", [](World &, testmap::Map &M) { M.FixChecksum = false; }, 4, EFI_SECURITY_VIOLATION }),
  [](const ::testing::TestParamInfo<EntryCase> &Info) { return std::string (Info.param.Name); });

// ------------------------------------------------------ local hash service

TEST (LocalHashService, GetHashSize)
{
  World     W;
  UINTN     Size = 0;
  EFI_GUID  Sha1 = { 0x2ae9d80f, 0x3fb2, 0x4095, { 0xb7, 0xb1, 0xe9, 0x31, 0x57, 0xb9, 0x46, 0xb6 } };
  EFI_GUID  Zero = {};
  EXPECT_EQ (GetHashSize (&mPrimaryBiosHashService, &gEfiHashAlgorithmSha256Guid, &Size), EFI_SUCCESS);
  EXPECT_EQ (Size, 32u);
  EXPECT_EQ (GetHashSize (nullptr, &gEfiHashAlgorithmSha256Guid, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ (GetHashSize (&mPrimaryBiosHashService, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ (GetHashSize (&mPrimaryBiosHashService, &gEfiHashAlgorithmSha256Guid, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (GetHashSize (&mPrimaryBiosHashService, &Sha1, &Size), EFI_UNSUPPORTED);
  // An all-zero GUID is treated as one more unknown algorithm, not as a missing argument.
  EXPECT_EQ (GetHashSize (&mPrimaryBiosHashService, &Zero, &Size), EFI_UNSUPPORTED);
}

TEST (LocalHashService, HashRefusesWhatItCannotDo)
{
  World            W;
  const uint8_t   *Message = W.Bridge.Arena ();
  EFI_SHA256_HASH  Digest;
  EFI_HASH_OUTPUT  Out{};
  Out.Sha256Hash = &Digest;
  EFI_HASH_OUTPUT  Empty{};
  EFI_GUID         Sha1 = { 0x2ae9d80f, 0x3fb2, 0x4095, { 0xb7, 0xb1, 0xe9, 0x31, 0x57, 0xb9, 0x46, 0xb6 } };
  const EFI_HASH_PROTOCOL *S = &mPrimaryBiosHashService;
  EXPECT_EQ (Hash (nullptr, &gEfiHashAlgorithmSha256Guid, FALSE, Message, 3, &Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Hash (S, nullptr, FALSE, Message, 3, &Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Hash (S, &gEfiHashAlgorithmSha256Guid, FALSE, nullptr, 3, &Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Hash (S, &gEfiHashAlgorithmSha256Guid, FALSE, Message, 3, nullptr), EFI_INVALID_PARAMETER);
  // Out is valid here but the digest pointer inside it is null, so both levels have to be checked
  // before the result is written.
  EXPECT_EQ (Hash (S, &gEfiHashAlgorithmSha256Guid, FALSE, Message, 3, &Empty), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Hash (S, &Sha1, FALSE, Message, 3, &Out), EFI_UNSUPPORTED);
  // TRUE asks to extend an earlier hash. The service handles only complete messages and refuses
  // it.
  EXPECT_EQ (Hash (S, &gEfiHashAlgorithmSha256Guid, TRUE, Message, 3, &Out), EFI_UNSUPPORTED);
}

class HashLengths : public ::testing::TestWithParam<size_t> {};

TEST_P (HashLengths, MatchesOpenSsl)
{
  World            W;
  const uint8_t   *Message = W.Bridge.Arena () + kFvMain.Offset;
  EFI_SHA256_HASH  Digest;
  EFI_HASH_OUTPUT  Out{};
  Out.Sha256Hash = &Digest;
  ASSERT_EQ (Hash (&mPrimaryBiosHashService, &gEfiHashAlgorithmSha256Guid, FALSE, Message, GetParam (), &Out), EFI_SUCCESS);
  auto Expected = testmap::Sha256 ({ Message, GetParam () });
  EXPECT_EQ (0, std::memcmp (Digest, Expected.data (), 32));
}

// The lengths surround the SHA-256 padding limits. Padding takes at least 9 bytes, so 55 bytes
// still fit one 64-byte block (55 + 9 = 64) while 56 need a second. 63, 64 and 65 surround the
// block size itself, and 0x40000 covers the whole kFvMain region.
INSTANTIATE_TEST_SUITE_P (Lengths, HashLengths, ::testing::Values (0u, 3u, 55u, 56u, 63u, 64u, 65u, 4096u, 0x40000u),
                          [](const auto &Info) { return "Bytes" + std::to_string (Info.param); });

TEST (LocalHashService, AbcGivesTheStandardDigest)
{
  World            W;
  uint8_t         *Message = W.Bridge.Arena ();
  std::memcpy (Message, "abc", 3);
  EFI_SHA256_HASH  Digest;
  EFI_HASH_OUTPUT  Out{};
  Out.Sha256Hash = &Digest;
  ASSERT_EQ (Hash (&mPrimaryBiosHashService, &gEfiHashAlgorithmSha256Guid, FALSE, Message, 3, &Out), EFI_SUCCESS);
  // The published test vector is written out here, so this check does not depend on the
  // testmap::Sha256 helper that HashLengths compares with.
  const uint8_t kAbc[32] = { 0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                             0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad };
  EXPECT_EQ (0, std::memcmp (Digest, kAbc, 32));
}

// ------------------------------------------ VerifyPrimaryBiosRegions (scan)

TEST (VerifyPrimaryBiosRegions, IntactImagePasses)
{
  World W;
  W.PutMap (W.DefaultMap ());
  EXPECT_EQ (VerifyPrimaryBiosRegions (), EFI_SUCCESS);
}

TEST (VerifyPrimaryBiosRegions, MapWithNoEntriesPasses)
{
  World         W;
  testmap::Map  M = W.DefaultMap ();
  M.Entries.clear ();
  W.PutMap (M);
  // A count of 0 is a valid result of CheckFdmHeader, so there is no entry to fail and the map is
  // accepted.
  EXPECT_EQ (VerifyPrimaryBiosRegions (), EFI_SUCCESS);
}

TEST (VerifyPrimaryBiosRegions, StopsAtTheFirstDamagedRegion)
{
  World W;
  W.PutMap (W.DefaultMap ());
  // Entry 1 is still intact, so the walk has to get past a matching region before it reaches the
  // damage in entry 2.
  W.Byte (kWindow + kUcode.Offset + 7) ^= 0x10;
  EXPECT_EQ (VerifyPrimaryBiosRegions (), EFI_SECURITY_VIOLATION);
}

TEST (VerifyPrimaryBiosRegions, ErasedMapWithAValidOneLowerIsFoundByTheScan)
{
  World W;
  W.PutMap (W.DefaultMap (), 0xFFD10000);        // lower, on a 4 KB boundary
  // Guards the setup: if a region or map ever covered this address, the test could pass without
  // scanning at all.
  EXPECT_EQ (W.Byte (kMapAddress), 0xFF);       // nothing where the variant looks first
  EXPECT_EQ (VerifyPrimaryBiosRegions (), EFI_SUCCESS);
  // The scanned map is checked like any other: damage under it fails.
  W.Byte (kWindow + kFvBoot.Offset + 100) ^= 4;
  EXPECT_EQ (VerifyPrimaryBiosRegions (), EFI_SECURITY_VIOLATION);
}

TEST (VerifyPrimaryBiosRegions, ScanTakesTheFirstUsableMapFromTheTop)
{
  World W;
  testmap::Map Bad = W.DefaultMap ();
  Bad.Entries[0].Digest[0] ^= 1;               // usable map, wrong digest
  W.PutMap (Bad, 0xFFF00000);
  testmap::Map Unusable = W.DefaultMap ();
  Unusable.EntrySize = 0;                      // higher, but not usable: skipped
  W.PutMap (Unusable, 0xFFFF0000);
  W.PutMap (W.DefaultMap (), 0xFF900000);      // good, but lower
  // Going down from the top, the scan skips 0xFFFF0000 because its header check fails, then
  // settles on 0xFFF00000. The wrong digest there is the final answer; EFI_SUCCESS would mean that
  // the scan had carried on to the good map at 0xFF900000.
  EXPECT_EQ (VerifyPrimaryBiosRegions (), EFI_SECURITY_VIOLATION);
}

TEST (VerifyPrimaryBiosRegions, NoMapAnywhereReturnsTheLastFailure)
{
  World W;
  // The random region bytes also lie on 4 KB boundaries that the scan visits, and none of them may
  // be taken for a map.
  EXPECT_EQ (VerifyPrimaryBiosRegions (), EFI_NOT_FOUND);
  // A map at the very bottom of the window is still found.
  W.PutMap (W.DefaultMap (), PRIMARY_BIOS_FLASH_BASE);
  EXPECT_EQ (VerifyPrimaryBiosRegions (), EFI_SUCCESS);
}

TEST (VerifyPrimaryBiosRegions, MapAddressOutsideTheWindowIsNeverRead)
{
  if (kVariant != 2) {
    GTEST_SKIP () << "the first variant looks at a fixed address";
  }
  World W;
  W.PutMap (W.DefaultMap (), 0xFFC00000);
  // 0xFF7FF000 is one block below the window. 0xFFFFFFF0 is inside it but leaves 16 bytes, fewer
  // than the 28-byte header. 0x100000000 becomes 0 if cut to 32 bits. Each must be dropped in
  // favour of the scan, which finds the good map at 0xFFC00000.
  for (UINT64 Base : { 0x0ULL, 0x1000ULL, 0xFF7FF000ULL, 0xFFFFFFF0ULL, 0x100000000ULL, ~0ULL }) {
    World::gPcdMapBase = Base;
    EXPECT_EQ (VerifyPrimaryBiosRegions (), EFI_SUCCESS) << std::hex << Base;   // the fake bridge faults on any read outside
  }
  // Without the settings service there is no address to try, and the scan must again find the map.
  W.PcdInstalled = false;
  EXPECT_EQ (VerifyPrimaryBiosRegions (), EFI_SUCCESS);
}

TEST (VerifyPrimaryBiosRegions, SecondVariantFollowsTheSetting)
{
  if (kVariant != 2) {
    GTEST_SKIP () << "the first variant has no setting";
  }
  World W;
  testmap::Map Damaged = W.DefaultMap ();
  Damaged.Entries[1].Digest[5] ^= 1;
  W.PutMap (Damaged, 0xFFFFF000);       // what the scan would find first
  W.PutMap (W.DefaultMap (), 0xFFD20000);
  World::gPcdMapBase = 0xFFD20000;
  // Success is possible only if the setting is followed first, since the damaged map in the
  // topmost block would otherwise decide the result.
  EXPECT_EQ (VerifyPrimaryBiosRegions (), EFI_SUCCESS);
}

// ---------------------------------------------------- IntegrityCheckNotify

TEST (IntegrityCheckNotify, PassPrintsAndTouchesNothing)
{
  World W;
  W.PutMap (W.DefaultMap ());
  EXPECT_EQ (IntegrityCheckNotify (nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ (W.Debug (), DebugOutput ("\nChecking Primary BIOS code integrity...Passed!\n"));
  EXPECT_TRUE (W.FpgaWrites ().empty ());
  EXPECT_TRUE (W.IoWrites ().empty ());
  EXPECT_EQ (W.Bridge.TotalStallNs, 0u);
}

// Status is the FPGA register before the check, and First and Second are the two values that must
// be written to it. Fwsts1 and Fd2 set what the ME reports and whether HECI-1 starts out hidden.
struct FailureCase {
  const char *Name;
  uint8_t     Status;
  uint32_t    Fwsts1;
  uint16_t    Fd2;
  uint8_t     First;
  uint8_t     Second;
  const char *MeMessage;   // nullptr: none
};

class FailurePath : public ::testing::TestWithParam<FailureCase> {};

TEST_P (FailurePath, TellsTheFpgaSwitchesOnceAndResets)
{
  const FailureCase &C = GetParam ();
  World W;
  W.PutMap (W.DefaultMap ());
  // Flips one bit in the last byte of entry 5, after the digests were taken, so the check has to
  // hash that region to its very end to fail.
  W.Byte (kWindow + kBvdt.Offset + kBvdt.Size - 1) ^= 1;
  W.FpgaStatus = C.Status;
  W.Fwsts1     = C.Fwsts1;
  W.Fd2        = C.Fd2;
  EXPECT_EQ (IntegrityCheckNotify (nullptr, nullptr, nullptr), EFI_SECURITY_VIOLATION);   // the reset did not happen
  EXPECT_EQ (W.FpgaWrites (), (std::vector<uint8_t>{ C.First, C.Second }));
  // Bit 4 first, then 3 s, then the toggle, then 2 s, then the reset.
  ASSERT_EQ (W.StallAtWrite.size (), 2u);
  EXPECT_EQ (W.StallAtWrite[0], 0u);
  // Times are virtual nanoseconds added up by the fake bridge. The second write comes at 3 s and
  // the total is 5 s, so the remaining 2 s fall after the toggle.
  EXPECT_EQ (W.StallAtWrite[1], 3000000000ULL);
  EXPECT_EQ (W.Bridge.TotalStallNs, 5000000000ULL);
  auto Io = W.IoWrites ();
  ASSERT_FALSE (Io.empty ());
  // Only the last I/O write is compared, so earlier port writes are allowed, but nothing may
  // follow the reset request to port 0xCF9.
  EXPECT_EQ (Io.back (), (std::pair<uint16_t, uint8_t>{ 0xCF9, 0x0E }));
  EXPECT_EQ (W.Fd2, C.Fd2) << "the HECI-1 hide bit is restored";
  std::string Expected = "\nChecking Primary BIOS code integrity...\nPrimary BIOS failed code integrity check!!! Reset to Golden BIOS...\n";
  std::string Debug    = W.Debug ();
  if (kReleaseFirmware) {
    EXPECT_EQ (Debug, "") << "release builds print no debug output";
    return;
  }
  // rfind with position 0 can match only at the start, so this is a prefix test; the ME message
  // may follow the expected text.
  EXPECT_EQ (Debug.rfind (Expected, 0), 0u) << Debug;
  if (C.MeMessage != nullptr) {
    EXPECT_NE (Debug.find (C.MeMessage), std::string::npos) << Debug;
  } else {
    EXPECT_EQ (Debug.find ("Forcing ME"), std::string::npos) << Debug;
  }
}

// The first write sets bit 4 and clears bit 5, and the second flips bit 2: 0x24 gives 0x14 then
// 0x10, and 0x01 gives 0x11 then 0x15. In the hidden case HECI-1 reads as all-ones until its
// disable bit is cleared, so the recovery state is seen only if the code unhides it first.
INSTANTIATE_TEST_SUITE_P (
  Cases, FailurePath,
  ::testing::Values (
    FailureCase{ "LatchedBitClearedMeInRecovery", 0x24, 0x00000002, 0, 0x14, 0x10, nullptr },
    FailureCase{ "FlashAMeNormal", 0x01, 0x00000005, 0, 0x11, 0x15, "\nForcing ME into recovery mode failed!  Current mode:(0x5)\n" },
    FailureCase{ "HeciHiddenMeInRecovery", 0x00, 0x00000002, B_SPS_ME_RCBA_FD2_HECI1, 0x10, 0x14, nullptr },
    FailureCase{ "ToggleAlreadySet", 0x04, 0x00000005, 0, 0x14, 0x10, "Current mode:(0x5)" }),
  [](const ::testing::TestParamInfo<FailureCase> &Info) { return std::string (Info.param.Name); });

TEST (IntegrityCheckNotify, NoUsableMapTakesTheFailurePath)
{
  World W;
  // The status of the failed map search is passed on unchanged, unlike the EFI_SECURITY_VIOLATION
  // that a wrong digest gives.
  EXPECT_EQ (IntegrityCheckNotify (nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ (W.FpgaWrites (), (std::vector<uint8_t>{ 0x10, 0x14 }));
}

TEST (IntegrityCheckNotify, FailureOnTheGoldenChipHaltsInsteadOfSwitchingBack)
{
  World W;
  W.PutMap (W.DefaultMap ());
  W.Byte (kWindow + kFvBoot.Offset + kFvBoot.Size - 1) ^= 1;
  // Differs from the 0x24 of LatchedBitClearedMeInRecovery only in bit 1, and that bit alone turns
  // a switch and reset into a halt.
  W.FpgaStatus = 0x26;   // running from flash B (toggled once), latched bit 5 set
  // The fake turns the endless loop into an exception. The call therefore never returns a status,
  // and the writes recorded before the halt can still be examined below.
  EXPECT_THROW (IntegrityCheckNotify (nullptr, nullptr, nullptr), FakeDeadLoop);
  EXPECT_EQ (W.FpgaWrites (), (std::vector<uint8_t>{ 0x16 }));   // bit 4 set, bit 5 written as 0, no toggle
  // Compares the complete list of I/O writes, so it also proves that no reset through port 0xCF9
  // was requested.
  EXPECT_EQ (W.IoWrites (), (std::vector<std::pair<uint16_t, uint8_t>>{ { 0x80, PRIMARY_BIOS_GOLDEN_FAILED_POST_CODE } }));
  EXPECT_DEBUG_TRACE (W.Debug (), "Primary BIOS failed code integrity check!!! Reset to Golden BIOS...");
  EXPECT_DEBUG_TRACE (W.Debug (), "Golden BIOS failed code integrity check too! System halted.");
}

}  // namespace
