/** @file
  PCH platform queries over the LPC bridge and the SPI registers.

  Nothing is cached: PEI calls these before memory, DXE and SMM after the
  root-complex block has moved, and each answer must be the hardware's at
  the time of the call.

  An unknown LPC device id is reported, not stopped on: callers go on with
  the unknown series (no ports, no series-specific set-up), so the report
  keeps the assertion's form ("ASSERT <file>(<line>): <expression>") on the
  error output without halting the platform.
**/
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Library/PchPlatformLib.h>

namespace {

#define LPC_ADDRESS(Register)  PCI_LIB_ADDRESS (PCH_LPC_BUS, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, (Register))

CONST UINT16  mSeries1Ids[] = {
  0x8C41, 0x8C42, 0x8C44, 0x8C46, 0x8C49, 0x8C4A, 0x8C4B, 0x8C4C,
  0x8C4E, 0x8C4F, 0x8C50, 0x8C52, 0x8C54, 0x8C56, 0x8C58, 0x8C5C
};

BOOLEAN
IsSeries1Id (
  IN UINT16  DeviceId
  )
{
  for (UINTN Index = 0; Index < sizeof (mSeries1Ids) / sizeof (mSeries1Ids[0]); Index++) {
    if (mSeries1Ids[Index] == DeviceId) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN
IsSeries2Id (
  IN UINT16  DeviceId
  )
{
  return (BOOLEAN)(DeviceId >= 0x9C41 && DeviceId <= 0x9C47);
}

UINT16
LpcDeviceId (
  VOID
  )
{
  return PciRead16 (LPC_ADDRESS (R_PCH_LPC_DEVICE_ID));
}

//
// Port counts of the first and second series (unknown: none).
//
UINT8
CountBySeries (
  IN UINT8  Series1Count,
  IN UINT8  Series2Count
  )
{
  switch (QueryPchSeries ()) {
    case PchSeries1:
      return Series1Count;
    case PchSeries2:
      return Series2Count;
    default:
      return 0;
  }
}

}  // namespace

PCH_SERIES
EFIAPI
QueryPchSeries (
  VOID
  )
{
  UINT16  DeviceId = LpcDeviceId ();

  if (IsSeries1Id (DeviceId)) {
    return PchSeries1;
  }
  if (IsSeries2Id (DeviceId)) {
    return PchSeries2;
  }
  DEBUG ((DEBUG_ERROR, "Unsupported PCH SKU, LpcDeviceId: 0x%04x!\n", DeviceId));
  DEBUG ((DEBUG_ERROR, "ASSERT %a(%d): %a\n", __FILE__, __LINE__, "((BOOLEAN)(0==1))"));
  return PchUnknownSeries;
}

PCH_STEPPING
EFIAPI
QueryPchStepping (
  VOID
  )
{
  UINT8   Revision = PciRead8 (LPC_ADDRESS (R_PCH_LPC_REVISION_ID));
  UINT16  DeviceId = LpcDeviceId ();

  if (IsSeries1Id (DeviceId)) {
    switch (Revision) {
      case 0:
      case 1:
      case 2:
        return PchSeries1SteppingA;
      case 3:
        return PchSeries1SteppingB;
      case 4:
        return PchSeries1SteppingC;
      case 5:
        return PchSeries1SteppingD;
      default:
        return PchSteppingUnknown;
    }
  }
  if (IsSeries2Id (DeviceId)) {
    switch (Revision) {
      case 2:
        return PchSeries2SteppingA;
      case 3:
        return PchSeries2SteppingB;
      case 4:
        return PchSeries2SteppingC;
      default:
        return PchSteppingUnknown;
    }
  }
  return PchSteppingUnknown;
}

UINT8 EFIAPI QueryPchUsb2PortCount (VOID) { return CountBySeries (14, 8); }
UINT8 EFIAPI QueryPchUsb3PortCount (VOID) { return CountBySeries (6, 4); }
UINT8 EFIAPI QueryPchSataPortCount (VOID) { return CountBySeries (6, 4); }
UINT8 EFIAPI QueryPchPcieRootPortCount (VOID) { return CountBySeries (8, 6); }

BOOLEAN
EFIAPI
QueryPchFlashDescriptorValid (
  IN UINT64  Rcba
  )
{
  if ((MmioRead16 ((UINTN)(Rcba + R_PCH_SPI_HSFS)) & B_PCH_SPI_HSFS_FDV) == 0) {
    return FALSE;
  }
  //
  // Section 0, dword 0: the descriptor's signature.
  //
  MmioAnd32 ((UINTN)(Rcba + R_PCH_SPI_FDOC), B_PCH_SPI_FDOC_KEEP);
  return (BOOLEAN)(MmioRead32 ((UINTN)(Rcba + R_PCH_SPI_FDOD)) == V_PCH_FLASH_DESCRIPTOR_SIGNATURE);
}

BOOLEAN
EFIAPI
QueryPchGbeRegionValid (
  IN UINT64  Rcba
  )
{
  if (!QueryPchFlashDescriptorValid (Rcba)) {
    return FALSE;
  }
  return (BOOLEAN)(MmioRead32 ((UINTN)(Rcba + R_PCH_SPI_FREG3_GBE)) != V_PCH_SPI_FREG_UNUSED);
}

BOOLEAN
EFIAPI
QueryPchSupported (
  VOID
  )
{
  UINT16  VendorId = PciRead16 (LPC_ADDRESS (R_PCH_LPC_VENDOR_ID));
  UINT16  DeviceId = LpcDeviceId ();

  if (VendorId == PCH_LPC_VENDOR_ID_INTEL && (IsSeries1Id (DeviceId) || IsSeries2Id (DeviceId))) {
    return TRUE;
  }
  DEBUG ((DEBUG_ERROR, "PCH code doesn't support the LpcDeviceId: 0x%04x!\n", DeviceId));
  return FALSE;
}
