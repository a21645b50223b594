/** @file
  Flash write enable: opens the BIOS write window (BIOSWE) and, on the first
  enable, masks the timer interrupt and runs with caches and MTRRs off until
  the matching disable. Write mode is not counted: one disable ends it.
**/
#include <Library/BaseLib.h>
#include <Library/FlashWriteEnableLib.h>
#include <Library/IoLib.h>
#include <Library/KoltRegistrationLib.h>
#include <Library/SpiAccessLib.h>
#include <Protocol/PfatProtocol.h>

namespace {

constexpr UINT32  kPciConfigAddressPort = 0xCF8;
constexpr UINT32  kPciConfigDataPort    = 0xCFC;
constexpr UINT32  kBiosCntlConfigAddress =
  0x80000000U | (PCH_LPC_BUS << 16) | (PCH_LPC_DEVICE << 11) | (PCH_LPC_FUNCTION << 8) | (R_PCH_LPC_BIOS_CNTL & 0xFC);
constexpr UINT32  kPic1MaskPort = 0x21;
constexpr UINT32  kMsrMtrrDefType = 0x2FF;
constexpr UINT64  kMtrrDefTypeEnable = BIT11;
constexpr UINT32  kMsrWriteProtectControl = 0x1FE;
constexpr UINTN   kCr0Cd = BIT30;
constexpr UINTN   kCr0Nw = BIT29;

BOOLEAN  mInWriteMode = FALSE;
UINT8    mSavedPic1Mask = 0;
/// Register whose value goes to the write-protect MSR while BLE and SMM_BWP
/// are both set.
VOID     *mWriteProtectRegister = (VOID *)(UINTN)0xFED30880U;

UINT8
ReadBiosCntl (
  VOID
  )
{
  IoWrite32 (kPciConfigAddressPort, kBiosCntlConfigAddress);
  return IoRead8 (kPciConfigDataPort + (R_PCH_LPC_BIOS_CNTL & 3));
}

VOID
WriteBiosCntl (
  IN UINT8  Value
  )
{
  IoWrite32 (kPciConfigAddressPort, kBiosCntlConfigAddress);
  IoWrite8 (kPciConfigDataPort + (R_PCH_LPC_BIOS_CNTL & 3), Value);
}

}  // namespace

/// Set by SpiAccessLib when the PFAT service is present (weak default: none).
extern "C" PFAT_PROTOCOL  *mPfatProtocol;

namespace {

EFI_STATUS
FlashWriteControl (
  IN BOOLEAN  Enable
  )
{
  if (mPfatProtocol != NULL) {
    return EFI_SUCCESS;
  }
  UINT8  BiosCntl = ReadBiosCntl ();
  if (Enable) {
    BiosCntl |= B_PCH_LPC_BIOS_CNTL_BIOSWE;
    if (!mInWriteMode) {
      mSavedPic1Mask = IoRead8 (kPic1MaskPort);
      IoWrite8 (kPic1MaskPort, (UINT8)(mSavedPic1Mask | BIT0));
      AsmWriteCr0 ((AsmReadCr0 () | kCr0Cd) & ~kCr0Nw);
      AsmWbinvd ();
      AsmWriteMsr64 (kMsrMtrrDefType, AsmReadMsr64 (kMsrMtrrDefType) & ~kMtrrDefTypeEnable);
      mInWriteMode = TRUE;
    }
  } else {
    BiosCntl = (UINT8)(BiosCntl & ~B_PCH_LPC_BIOS_CNTL_BIOSWE);
    if (mInWriteMode) {
      AsmWbinvd ();
      AsmWriteCr0 (AsmReadCr0 () & ~(kCr0Cd | kCr0Nw));
      AsmWriteMsr64 (kMsrMtrrDefType, AsmReadMsr64 (kMsrMtrrDefType) | kMtrrDefTypeEnable);
      IoWrite8 (kPic1MaskPort, mSavedPic1Mask);
      mInWriteMode = FALSE;
    }
  }
  WriteBiosCntl (BiosCntl);
  BiosCntl = ReadBiosCntl ();
  if (((BiosCntl & B_PCH_LPC_BIOS_CNTL_BLE) != 0) && ((BiosCntl & B_PCH_LPC_BIOS_CNTL_SMM_BWP) != 0)) {
    UINT32  Value = MmioRead32 ((UINTN)mWriteProtectRegister);
    Value = Enable ? (Value | BIT0) : (Value & ~BIT0);
    AsmWriteMsr64 (kMsrWriteProtectControl, Value);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS
EFIAPI
FlashWriteEnable (
  IN FLASH_DEVICE  *Device
  )
{
  return FlashWriteControl (TRUE);
}

EFI_STATUS
EFIAPI
FlashWriteDisable (
  IN FLASH_DEVICE  *Device
  )
{
  return FlashWriteControl (FALSE);
}

BOOLEAN
EFIAPI
FlashWriteModeActive (
  VOID
  )
{
  return mInWriteMode;
}

EFI_STATUS
EFIAPI
FlashWriteEnableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  mInWriteMode = FALSE;
  KoltAddRuntimePointer (&mWriteProtectRegister);
  return EFI_SUCCESS;
}
