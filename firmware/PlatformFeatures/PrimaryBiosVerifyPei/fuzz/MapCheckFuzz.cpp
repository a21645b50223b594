// libFuzzer target of the integrity check's map parser and digest walk: the
// input becomes a flash device map placed on a 4 KB boundary of a model
// 8 MiB flash window (0xFF800000-0xFFFFFFFF) on the fake host bridge, whose
// other bytes follow a fixed pattern. The fake bridge stops the run on any
// read outside the window, so a finding is a read the rules should have
// prevented, a crash, or a sanitizer report.
//
// Input: byte 0 flags (bit 0: the map sits where the variant looks first;
// bit 1: the settings service is there, second variant), bytes 1-2 the 4 KB
// block (low 11 bits) when it does not, bytes 3-10 the map address the
// setting gives (second variant), then up to 4 KB of map bytes.
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/BaseMemoryLib.h>
#include <Protocol/PcdProtocols.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FakeHostBridge.h"
#include "PrimaryBiosVerifyPei.h"

namespace {

constexpr uint64_t kWindow     = PRIMARY_BIOS_FLASH_BASE;
constexpr uint64_t kWindowSize = 0x800000;
constexpr uint64_t kVariantMap = (BOARD_VARIANT == 2) ? FLASH_DEVICE_MAP_ADDRESS_V2 : FLASH_DEVICE_MAP_ADDRESS_V1;

UINT64            gSetting     = 0;
bool              gPcdPresent  = false;
EFI_PEI_PCD_PPI   gPcd;
EFI_PEI_SERVICES  gServices;
const EFI_PEI_SERVICES *gServicesPointer = &gServices;

EFI_STATUS EFIAPI
FuzzLocatePpi (CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid, UINTN, EFI_PEI_PPI_DESCRIPTOR **, VOID **Ppi)
{
  if (gPcdPresent && CompareGuid (Guid, &gEfiPeiPcdPpiGuid)) {
    *Ppi = &gPcd;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

uint8_t Pattern (uint64_t Offset)
{
  return static_cast<uint8_t> ((Offset * 0x9E3779B1u) >> 24);
}

FakeHostBridge &Window ()
{
  static FakeHostBridge *Bridge = [] {
    auto *B = new FakeHostBridge (kWindow, kWindowSize);
    for (uint64_t Offset = 0; Offset < kWindowSize; Offset++) {
      B->Arena ()[Offset] = Pattern (Offset);
    }
    gPcd.Get64           = [](CONST EFI_GUID *, UINTN) -> UINT64 { return gSetting; };
    gServices.LocatePpi  = FuzzLocatePpi;
    gServices.GetHobList = [](CONST EFI_PEI_SERVICES **, VOID **) -> EFI_STATUS { return EFI_NOT_FOUND; };
    SetPeiServicesTablePointer (&gServicesPointer);
    return B;
  }();
  return *Bridge;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  if (Size < 11) {
    return 0;
  }
  FakeHostBridge &Bridge = Window ();
  const uint8_t   Flags  = Data[0];
  uint64_t        Block  = (static_cast<uint64_t> (Data[1]) | (static_cast<uint64_t> (Data[2]) << 8)) & 0x7FF;
  uint64_t        At     = (Flags & 1) ? kVariantMap : kWindow + Block * 0x1000;
  std::memcpy (&gSetting, Data + 3, 8);
  gPcdPresent = (Flags & 2) != 0;
  Data += 11;
  Size -= 11;
  if (Size > 0x1000) {
    Size = 0x1000;
  }

  uint8_t *Map = Bridge.Arena () + (At - kWindow);
  std::memset (Map, 0xFF, 0x1000);
  std::memcpy (Map, Data, Size);

  UINT8 Count = 0;
  if (!EFI_ERROR (CheckFdmHeader (Map, &Count))) {
    for (unsigned Index = 0; Index <= static_cast<unsigned> (Count) + 1 && Index <= 255; Index++) {
      (void)VerifyFdmEntryDigest (Map, PRIMARY_BIOS_FLASH_BASE, static_cast<UINT8> (Index));
    }
  }
  (void)VerifyPrimaryBiosRegions ();

  for (uint64_t Offset = 0; Offset < 0x1000; Offset++) {
    Map[Offset] = Pattern (At - kWindow + Offset);
  }
  return 0;
}
