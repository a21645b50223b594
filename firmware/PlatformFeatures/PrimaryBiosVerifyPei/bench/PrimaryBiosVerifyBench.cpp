// Cost of the primary-BIOS integrity check over a full board image: the
// whole check (map lookup, header checks per entry, the local hash service
// over every hashed region) against the bare SHA-256 of the same bytes.
// The check runs before memory on every boot, so what it adds to the
// hashing must stay small (goal: at most 1.1 times the bare hash time).
//
// The BIOS region of build/images/board-v<N>.bin sits in a model flash
// window (0xFF800000-0xFFFFFFFF) on the fake host bridge.
#include <benchmark/benchmark.h>

#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/SoftShaLib.h>
#include <Protocol/PcdProtocols.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FakeHostBridge.h"
#include "PrimaryBiosVerifyPei.h"

namespace {

constexpr uint64_t kWindowSize = 0x800000;
constexpr uint64_t kPartSize   = 0x1000000;
constexpr uint64_t kMapAddress = (BOARD_VARIANT == 2) ? FLASH_DEVICE_MAP_ADDRESS_V2 : FLASH_DEVICE_MAP_ADDRESS_V1;

struct Region {
  const uint8_t *Bytes;
  uint64_t       Size;
};

EFI_PEI_PCD_PPI   mPcd;
EFI_PEI_SERVICES  mServices;
const EFI_PEI_SERVICES *mServicesPointer = &mServices;

EFI_STATUS EFIAPI
BenchLocatePpi (CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid, UINTN, EFI_PEI_PPI_DESCRIPTOR **, VOID **Ppi)
{
  if (CompareGuid (Guid, &gEfiPeiPcdPpiGuid)) {
    *Ppi = &mPcd;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// The board image in the window, the PEI services with the map setting, and
// the regions the map hashes (for the bare hash).
struct Image {
  Image () : Bridge (PRIMARY_BIOS_FLASH_BASE, kWindowSize)
  {
    std::string   Path = std::string (FIRMWARE_IMAGE_DIR) + "/board-v" + std::to_string (BOARD_VARIANT) + ".bin";
    std::ifstream File (Path, std::ios::binary);
    std::vector<uint8_t> Bytes ((std::istreambuf_iterator<char> (File)), std::istreambuf_iterator<char> ());
    if (Bytes.size () != kPartSize) {
      std::fprintf (stderr, "%s: not a 16 MiB board image\n", Path.c_str ());
      std::abort ();
    }
    std::memcpy (Bridge.Arena (), Bytes.data () + (kPartSize - kWindowSize), kWindowSize);

    mPcd.Get64           = [](CONST EFI_GUID *, UINTN) -> UINT64 { return kMapAddress; };
    mServices.LocatePpi  = BenchLocatePpi;
    mServices.GetHobList = [](CONST EFI_PEI_SERVICES **, VOID **) -> EFI_STATUS { return EFI_NOT_FOUND; };
    SetPeiServicesTablePointer (&mServicesPointer);

    const uint8_t *Map   = Bridge.Arena () + (kMapAddress - PRIMARY_BIOS_FLASH_BASE);
    UINT32         Size, HeaderLength, EntrySize;
    std::memcpy (&Size, Map + 4, 4);
    std::memcpy (&HeaderLength, Map + 8, 4);
    std::memcpy (&EntrySize, Map + 12, 4);
    for (UINT32 At = HeaderLength; At + EntrySize <= Size; At += EntrySize) {
      EFI_GUID Type;
      std::memcpy (&Type, Map + At, sizeof (Type));
      if (CompareGuid (&Type, &gFdmRegionTypeFvGuid) || CompareGuid (&Type, &gFdmRegionTypeBvdtGuid) ||
          CompareGuid (&Type, &gFdmRegionTypeMicrocodeGuid)) {
        UINT64 Offset, Length;
        std::memcpy (&Offset, Map + At + 32, 8);
        std::memcpy (&Length, Map + At + 40, 8);
        Regions.push_back ({ Bridge.Arena () + Offset, Length });
        Hashed += Length;
      }
    }
  }
  FakeHostBridge       Bridge;
  std::vector<Region>  Regions;
  uint64_t             Hashed = 0;
};

Image &TheImage ()
{
  static Image kImage;
  return kImage;
}

void BareHash (const Image &I)
{
  alignas (8) uint8_t Context[SOFT_SHA256_CONTEXT_SIZE];
  uint8_t             Digest[SHA256_DIGEST_SIZE];
  for (const Region &R : I.Regions) {
    Sha256Init (Context);
    Sha256Update (Context, R.Bytes, R.Size);
    Sha256Final (Context, Digest);
    benchmark::DoNotOptimize (Digest);
  }
}

void Verify ()
{
  if (VerifyPrimaryBiosRegions () != EFI_SUCCESS) {
    std::fprintf (stderr, "the board image does not pass its own check\n");
    std::abort ();
  }
}

void BM_VerifyPrimaryBiosRegions (benchmark::State &State)
{
  Image &I = TheImage ();
  for (auto _ : State) {
    Verify ();
  }
  State.SetBytesProcessed ((int64_t)State.iterations () * (int64_t)I.Hashed);
  State.counters["hashed_MiB"] = (double)I.Hashed / (1024.0 * 1024.0);
}

void BM_BareSha256 (benchmark::State &State)
{
  Image &I = TheImage ();
  for (auto _ : State) {
    BareHash (I);
  }
  State.SetBytesProcessed ((int64_t)State.iterations () * (int64_t)I.Hashed);
}

// Both in every iteration: the check's time over the bare hash time.
void BM_VerifyOverBareHash (benchmark::State &State)
{
  using Clock = std::chrono::steady_clock;
  Image  &I      = TheImage ();
  double VerifyS = 0;
  double BareS   = 0;
  for (auto _ : State) {
    auto Start = Clock::now ();
    Verify ();
    auto Middle = Clock::now ();
    BareHash (I);
    auto End = Clock::now ();
    VerifyS += std::chrono::duration<double> (Middle - Start).count ();
    BareS   += std::chrono::duration<double> (End - Middle).count ();
  }
  State.counters["verify_per_bare"] = VerifyS / BareS;
  State.counters["hashed_MiB"]      = (double)I.Hashed / (1024.0 * 1024.0);
}

BENCHMARK (BM_VerifyPrimaryBiosRegions)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_BareSha256)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_VerifyOverBareHash)->Unit (benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN ();
