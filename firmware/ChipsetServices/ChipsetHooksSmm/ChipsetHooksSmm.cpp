/** @file
  SMM chipset services: the chipset side of the ZAPCI flash interface.

  The ZAPCI dispatcher calls the slots of SMM_CHIPSET_SERVICES_PROTOCOL while
  the flash tool updates the flash. A write that reaches the ME region is
  handed to the SPS ME upgrade service; until the write is over GBL_SMI_EN
  stays clear, and the driver puts SMI_EN back on every path that can follow
  the write (after-write, write-access off, after-access, completion, power
  off and resets, the next before-write), so the board never stays with
  SMIs off when the dispatcher skips the after-write slot.
**/
#include <PiSmm.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DualModePcdLib.h>
#include <Library/IoLib.h>
#include <Library/PciLib.h>
#include <Library/SmmOemSvcChipsetLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SmmSpsBiosLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <FlashDeviceMap.h>
#include <FlashLayout.h>
#include <Protocol/PcdProtocols.h>
#include <Protocol/SmmReadyToLock.h>

#include "ChipsetHooksSmm.h"

CHIPSET_HOOKS_STATE  mChipsetHooks = { NULL, TRUE, FALSE, { FALSE, 0, 0, 0, FALSE }, { 0 }, 0, NULL, NULL, FALSE, 0, FALSE, 0, NULL, CHIPSET_SPI_BIOS_WRITE_MMIO };

//
// The platform ROM map and the private (protected) map handed out by slot 8.
// The ROM map names the areas of the board variant's flash layout, the one
// its flash device map describes: the main volume (DXE), the variable store
// of the NV-storage volume, the microcode, the fault-tolerant-write working
// block and spare area, and the boot volume (PEI). Each variant hands out
// its own: the second variant's main volume is shorter and its data areas
// lie lower.
//
static SMM_CS_ROM_MAP_ENTRY  mRomMap[] = {
  { 3,    FLASH_FV_MAIN_BASE,           FLASH_FV_MAIN_SIZE           },
  { 2,    FLASH_NV_VARIABLE_STORE_BASE, FLASH_NV_VARIABLE_STORE_SIZE },
  { 1,    FLASH_MICROCODE_BASE,         FLASH_MICROCODE_SIZE         },
  { 8,    FLASH_FTW_WORKING_BASE,       FLASH_FTW_WORKING_SIZE       },
  { 7,    FLASH_FTW_SPARE_BASE,         FLASH_FTW_SPARE_SIZE         },
  { 0,    FLASH_FV_BOOT_BASE,           FLASH_FV_BOOT_SIZE           },
  { 0xFF, 0,                            0                            }
};

#if BOARD_VARIANT == 1
//
// The first variant's map as the ZAPCI dispatcher has always been handed it.
//
static_assert ((FLASH_FV_MAIN_BASE == 0xFF820000U) && (FLASH_FV_MAIN_SIZE == 0x51F000U), "variant 1 main volume");
static_assert ((FLASH_NV_VARIABLE_STORE_BASE == 0xFFDB0000U) && (FLASH_NV_VARIABLE_STORE_SIZE == 0x16000U), "variant 1 variable store");
static_assert ((FLASH_MICROCODE_BASE == 0xFFD7F000U) && (FLASH_MICROCODE_SIZE == 0x24000U), "variant 1 microcode");
static_assert ((FLASH_FTW_WORKING_BASE == 0xFFDC6000U) && (FLASH_FTW_WORKING_SIZE == 0x1000U), "variant 1 working block");
static_assert ((FLASH_FTW_SPARE_BASE == 0xFFDC7000U) && (FLASH_FTW_SPARE_SIZE == 0x17000U), "variant 1 spare area");
static_assert ((FLASH_FV_BOOT_BASE == 0xFFE00000U) && (FLASH_FV_BOOT_SIZE == 0x200000U), "variant 1 boot volume");
#endif

static SMM_CS_PRIVATE_MAP_ENTRY  mPrivateMap[] = {
  { SMM_CS_OA30_ADDRESS, 0x100 },
  { 0xFF,                0     }
};

//
// Flash-size codes: 1 MiB to 16 MiB parts below 4 GiB.
//
typedef struct {
  UINT8   Code;
  UINT32  FlashBase;
} FLASH_SIZE_CODE;

static CONST FLASH_SIZE_CODE  mFlashSizeCodes[] = {
  { 4, 0xFFF00000 }, { 5, 0xFFE00000 }, { 6, 0xFFC00000 }, { 7, 0xFF800000 }, { 8, 0xFF000000 }
};

//
// Port masks of ResetSataPort by port index.
//
static CONST UINT16  mAhciPortMask[8] = { 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0, 0 };
static CONST UINT16  mIdePortMask[8]  = { 0x01, 0x02, 0x04, 0x08, 0x01, 0x02, 0, 0 };

#define TRACE_HOOK(Name, Status)  DEBUG ((DEBUG_INFO, "SmmOemSvcChipsetLib " Name ", Status : %r\n", (Status)))

VOID
ChipsetHooksResetState (
  VOID
  )
{
  mChipsetHooks.GlobalNvsArea      = NULL;
  mChipsetHooks.BootServicesUsable = TRUE;
  mChipsetHooks.NvsLocked          = FALSE;
  ZeroMem (&mChipsetHooks.Pfat, sizeof (mChipsetHooks.Pfat));
  ZeroMem (mChipsetHooks.SataRows, sizeof (mChipsetHooks.SataRows));
  mChipsetHooks.SataRowCount       = 0;
  mChipsetHooks.FwBlock            = NULL;
  mChipsetHooks.ZapciRegisters     = NULL;
  mChipsetHooks.MeRegionWritten    = FALSE;
  mChipsetHooks.SavedSmiEn         = 0;
  mChipsetHooks.SmiEnCleared       = FALSE;
  mChipsetHooks.SmiEnPort          = 0;
  mChipsetHooks.Table              = NULL;
  mChipsetHooks.SpiBiosWriteMmio   = CHIPSET_SPI_BIOS_WRITE_MMIO;
  SmmSpsBiosLibReset ();
}

UINT8 *
ChipsetLocateNvsArea (
  VOID
  )
{
  GLOBAL_NVS_AREA_PROTOCOL  *Nvs = NULL;

  //
  // Boot services are asked only while they exist: once SMM is locked the
  // area is either known or missing for good.
  //
  if ((mChipsetHooks.GlobalNvsArea == NULL) && mChipsetHooks.BootServicesUsable && (gBS != NULL)) {
    if (!EFI_ERROR (gBS->LocateProtocol (&gGlobalNvsAreaProtocolGuid, NULL, (VOID **)&Nvs)) && (Nvs != NULL)) {
      mChipsetHooks.GlobalNvsArea = (UINT8 *)Nvs->Area;
    }
  }
  return mChipsetHooks.GlobalNvsArea;
}

EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *
ChipsetLocateFwBlock (
  VOID
  )
{
  if ((mChipsetHooks.FwBlock == NULL) && (gSmst != NULL)) {
    if (EFI_ERROR (gSmst->SmmLocateProtocol (&gEfiSmmFwBlockServiceProtocolGuid, NULL, (VOID **)&mChipsetHooks.FwBlock))) {
      mChipsetHooks.FwBlock = NULL;
    }
  }
  return mChipsetHooks.FwBlock;
}

ZAPCI_REGISTER_ACCESS_PROTOCOL *
ChipsetLocateZapciRegisters (
  VOID
  )
{
  if ((mChipsetHooks.ZapciRegisters == NULL) && (gSmst != NULL)) {
    if (EFI_ERROR (gSmst->SmmLocateProtocol (&gZapciRegisterAccessProtocolGuid, NULL, (VOID **)&mChipsetHooks.ZapciRegisters))) {
      mChipsetHooks.ZapciRegisters = NULL;
    }
  }
  return mChipsetHooks.ZapciRegisters;
}

//
// Copies the PFAT values of the NVS area into SMRAM and checks the area they
// name: it must be memory the firmware reserved (the boot-services memory
// map says so while it exists), below 4 GiB and outside SMRAM. Runs only
// before the lock, while no code but the firmware's has run.
//
static VOID
ChipsetCaptureNvsValues (
  VOID
  )
{
  CHIPSET_PFAT_SETTINGS  *Pfat = &mChipsetHooks.Pfat;
  CONST UINT8            *Nvs;

  if (mChipsetHooks.NvsLocked) {
    return;
  }
  Nvs = ChipsetLocateNvsArea ();
  if (Nvs == NULL) {
    ZeroMem (Pfat, sizeof (*Pfat));
    return;
  }
  Pfat->AreaFound  = TRUE;
  Pfat->Buffer     = ReadUnaligned64 ((CONST UINT64 *)(Nvs + GLOBAL_NVS_PFAT_BUFFER_OFFSET));
  Pfat->AreaSize   = (UINT64)Nvs[GLOBAL_NVS_PFAT_AREA_SIZE_OFFSET] * SIZE_1MB;
  Pfat->IoPort     = ReadUnaligned16 ((CONST UINT16 *)(Nvs + GLOBAL_NVS_PFAT_IO_TRAP_OFFSET));
  Pfat->AreaUsable = FALSE;
  if (Pfat->Buffer == 0) {
    return;
  }
  if ((Pfat->AreaSize != 0) && (Pfat->Buffer < BASE_4GB) && (Pfat->AreaSize <= BASE_4GB - Pfat->Buffer) &&
      SmmIsBufferOutsideSmram (Pfat->Buffer, Pfat->AreaSize) && mChipsetHooks.BootServicesUsable &&
      SmmIsBufferOfMemoryType (gBS, Pfat->Buffer, Pfat->AreaSize, CHIPSET_PFAT_AREA_MEMORY_TYPES))
  {
    Pfat->AreaUsable = TRUE;
    return;
  }
  DEBUG ((DEBUG_ERROR, "PFAT buffer %lx (%lx bytes) is not memory reserved for it below 4 GiB: not used\n", Pfat->Buffer, Pfat->AreaSize));
}

//
// Copies the IDE-mode SATA port rows of the settings (up to and with the
// all-zero end row) into SMRAM; before the lock only, like the NVS values.
//
static VOID
ChipsetCaptureSataRows (
  VOID
  )
{
  CONST UINT8  *Row;
  UINTN        Rows;
  VOID         *Pcd = NULL;

  if (mChipsetHooks.NvsLocked) {
    return;
  }
  mChipsetHooks.SataRowCount = 0;
  //
  // The settings service may not be there (yet): ask only when it is.
  //
  if (((gSmst == NULL) || EFI_ERROR (gSmst->SmmLocateProtocol (&gEfiPcdProtocolGuid, NULL, &Pcd))) &&
      (!mChipsetHooks.BootServicesUsable || (gBS == NULL) || EFI_ERROR (gBS->LocateProtocol (&gEfiPcdProtocolGuid, NULL, &Pcd))))
  {
    return;
  }
  Row = (CONST UINT8 *)LibPcdGetExPtr (&gPlatformDynamicExTokenSpaceGuid, CHIPSET_PCD_SATA_PORT_LIST);
  if (Row == NULL) {
    return;
  }
  for (Rows = 0; Rows < CHIPSET_SATA_ROWS_MAX; Rows++, Row += CHIPSET_SATA_ROW_SIZE) {
    CopyMem (&mChipsetHooks.SataRows[Rows * CHIPSET_SATA_ROW_SIZE], Row, CHIPSET_SATA_ROW_SIZE);
    mChipsetHooks.SataRowCount = Rows + 1;
    if ((Row[0] | Row[1] | Row[2] | Row[3] | Row[4] | Row[5]) == 0) {
      break;
    }
  }
}

CONST CHIPSET_PFAT_SETTINGS *
ChipsetPfatSettings (
  VOID
  )
{
  ChipsetCaptureNvsValues ();
  return mChipsetHooks.Pfat.AreaFound ? &mChipsetHooks.Pfat : NULL;
}

//
// A PFAT buffer is published: flash writes go through PFAT, not through this
// driver (also when the area is not usable, so nothing is written directly).
//
static BOOLEAN
PfatPublishedOrNoNvs (
  VOID
  )
{
  CONST CHIPSET_PFAT_SETTINGS  *Pfat = ChipsetPfatSettings ();

  return (BOOLEAN)((Pfat == NULL) || (Pfat->Buffer != 0));
}

VOID
ChipsetRestoreSmiEn (
  VOID
  )
{
  if (mChipsetHooks.SmiEnCleared) {
    IoWrite32 (mChipsetHooks.SmiEnPort, mChipsetHooks.SavedSmiEn);
    mChipsetHooks.SmiEnCleared = FALSE;
  }
}

static UINT16
AcpiBase (
  IN UINT16  Mask
  )
{
  return (UINT16)(PciRead16 (CHIPSET_LPC_PMBASE) & Mask);
}

//
// Waits Microseconds on the ACPI PM timer (24 bits, 3.579545 MHz), counting
// each wrap. A timer that stops moving ends the wait.
//
static VOID
PmTimerDelay (
  IN UINTN  Microseconds
  )
{
  UINT32  Ticks;
  UINT32  Elapsed = 0;
  UINT32  Previous;
  UINT32  Now;
  UINT32  Unchanged = 0;

  Ticks    = (UINT32)(Microseconds * 358 / 100 + 1);
  Previous = IoRead32 (CHIPSET_PM_TIMER_PORT) & 0xFFFFFF;
  while (Elapsed < Ticks) {
    Now = IoRead32 (CHIPSET_PM_TIMER_PORT) & 0xFFFFFF;
    if (Now == Previous) {
      if (++Unchanged >= 100000) {
        DEBUG ((DEBUG_ERROR, "PM timer does not count!\n"));
        return;
      }
      continue;
    }
    Unchanged = 0;
    Elapsed  += (Now - Previous) & 0xFFFFFF;
    Previous  = Now;
  }
}

EFI_STATUS
EFIAPI
FlashWriteAccessCtrl (
  IN BOOLEAN  Enable
  )
{
  UINT8   BiosCntl;
  UINT32  Value;

  if (!Enable) {
    ChipsetRestoreSmiEn ();
  }
  BiosCntl = PciRead8 (CHIPSET_LPC_BIOS_CNTL);
  if (((AsmReadMsr64 (CHIPSET_MSR_PLATFORM_INFO) & BIT35) != 0) &&
      ((AsmReadMsr64 (CHIPSET_MSR_PFAT_CONTROL) & 0x3) == 0x3) &&
      ((BiosCntl & (CHIPSET_BIOS_CNTL_BLE | CHIPSET_BIOS_CNTL_SMM_BWP)) == (CHIPSET_BIOS_CNTL_BLE | CHIPSET_BIOS_CNTL_SMM_BWP)))
  {
    return EFI_SUCCESS;          // writes go through PFAT
  }

  BiosCntl = PciRead8 (CHIPSET_LPC_BIOS_CNTL);
  BiosCntl = Enable ? (UINT8)(BiosCntl | CHIPSET_BIOS_CNTL_BIOSWE) : (UINT8)(BiosCntl & ~CHIPSET_BIOS_CNTL_BIOSWE);
  PciWrite8 (CHIPSET_LPC_BIOS_CNTL, BiosCntl);

  BiosCntl = PciRead8 (CHIPSET_LPC_BIOS_CNTL);
  if ((BiosCntl & (CHIPSET_BIOS_CNTL_BLE | CHIPSET_BIOS_CNTL_SMM_BWP)) == (CHIPSET_BIOS_CNTL_BLE | CHIPSET_BIOS_CNTL_SMM_BWP)) {
    Value = MmioRead32 (mChipsetHooks.SpiBiosWriteMmio);
    Value = Enable ? (Value | BIT0) : (Value & ~BIT0);
    AsmWriteMsr64 (CHIPSET_MSR_BIOS_WRITE, Value);
  }
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
LegacyRegionAccessCtrl (
  IN UINT32  Start,
  IN UINT32  Length,
  IN UINT32  Mode
  )
{
  if ((Mode > 1) || (Start < 0xC0000) || (((UINT32)(Start + Length - 1) & 0xF0000) < 0xC0000)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SmmResetSystem (
  IN UINTN  ResetType
  )
{
  switch (ResetType) {
    case 0:
      IoWrite8 (CHIPSET_RESET_PORT, 0x02);
      IoWrite8 (CHIPSET_RESET_PORT, 0x06);
      break;
    case 1:
      IoWrite8 (CHIPSET_RESET_PORT, 0x00);
      IoWrite8 (CHIPSET_RESET_PORT, 0x04);
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  CpuDeadLoop ();                // the reset ends the run
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ResetSataPort (
  IN UINTN  PortIndex
  )
{
  UINT8        SubClass;
  UINT8        Bus      = 0;
  UINT8        Function = 2;
  UINT16       Mask;
  CONST UINT8  *Row;
  UINTN        Rows;
  UINTN        Register;

  if (PortIndex >= ARRAY_SIZE (mAhciPortMask)) {
    return EFI_INVALID_PARAMETER;
  }
  SubClass = PciRead8 (CHIPSET_SATA_SUB_CLASS);
  if ((SubClass == 0x06) || (SubClass == 0x04)) {
    Mask = mAhciPortMask[PortIndex];
  } else if (SubClass == 0x01) {
    ChipsetCaptureSataRows ();
    if (mChipsetHooks.SataRowCount == 0) {
      return EFI_DEVICE_ERROR;
    }
    Row = mChipsetHooks.SataRows;
    for (Rows = 0; Rows < mChipsetHooks.SataRowCount; Rows++, Row += CHIPSET_SATA_ROW_SIZE) {
      if ((Row[0] | Row[1] | Row[2] | Row[3] | Row[4] | Row[5]) == 0) {
        return EFI_DEVICE_ERROR;         // end of the list: no such port
      }
      if (Row[5] == PortIndex) {
        break;
      }
    }
    if (Rows == mChipsetHooks.SataRowCount) {
      return EFI_DEVICE_ERROR;
    }
    if (Row[1] != 31) {
      return EFI_SUCCESS;                // not a PCH port
    }
    Bus      = Row[0];
    Function = Row[2];
    Mask     = mIdePortMask[PortIndex];
  } else {
    return EFI_DEVICE_ERROR;
  }

  Register = PCI_LIB_ADDRESS (Bus, 31, Function, CHIPSET_SATA_PORT_CONTROL);
  PciAnd16 (Register, (UINT16)~Mask);
  PmTimerDelay (400);
  PciOr16 (Register, Mask);
  PmTimerDelay (400);
  return EFI_SUCCESS;
}

VOID
EFIAPI
ZapciS10HookGetPermission (
  IN  VOID    *ToolInfo,
  OUT UINT16  *Permission
  )
{
  EFI_STATUS  Status;

  if ((ToolInfo == NULL) || (Permission == NULL)) {
    return;
  }
  *Permission = (CompareMem (ToolInfo, "$VER", 4) == 0) ? 0x100 : 0;
  Status      = OemSvcZapciS10HookGetPermission (Permission);
  DEBUG ((DEBUG_INFO, "SmmOemSvcChipsetLib  OemSvcZapciS10HookGetPermission, Status : %r\n", Status));
}

UINT8
EFIAPI
ZapciS10HookGetACStatus (
  VOID
  )
{
  UINT8       Value = 1;
  EFI_STATUS  Status;

  Status = OemSvcZapciS10HookGetACStatus (&Value);
  TRACE_HOOK ("OemSvcZapciS10HookGetACStatus", Status);
  return Value;
}

UINT8
EFIAPI
ZapciS10HookGetBatterylife (
  VOID
  )
{
  UINT8       Value = 100;
  EFI_STATUS  Status;

  Status = OemSvcZapciS10HookGetBatterylife (&Value);
  TRACE_HOOK ("OemSvcZapciS10HookGetBatterylife", Status);
  return Value;
}

UINT8
EFIAPI
ZapciS11HookDovoApCheck (
  VOID
  )
{
  UINT8       Value = 0;
  EFI_STATUS  Status;

  Status = OemSvcZapciS11HookDovoApCheck (&Value);
  TRACE_HOOK ("OemSvcZapciS11HookDovoApCheck", Status);
  return Value;
}

EFI_STATUS
EFIAPI
ZapciS12HookGetOemFlashMap (
  OUT VOID  **RomMap,
  OUT VOID  **PrivateMap
  )
{
  UINTN       RomCount     = ARRAY_SIZE (mRomMap);
  UINTN       PrivateCount = ARRAY_SIZE (mPrivateMap);
  VOID        *Rom         = mRomMap;
  VOID        *Private     = mPrivateMap;
  EFI_STATUS  Status;

  if ((RomMap == NULL) || (PrivateMap == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  Status = OemSvcZapciS12HookGetOemFlashMap (&RomCount, &Rom, &PrivateCount, &Private);
  TRACE_HOOK ("OemSvcZapciS12HookGetOemFlashMap", Status);
  if ((RomCount == 0) || (PrivateCount == 0)) {
    return EFI_OUT_OF_RESOURCES;
  }
  *RomMap     = Rom;
  *PrivateMap = Private;
  return EFI_SUCCESS;
}

//
// Does the write [Address, Address + Size) reach the ME region? The flash
// address becomes a flash offset by the part's size code; the region table
// of the firmware-block service gives the ME region as its entry 2 (rows at
// CPU addresses in the flash window are turned into offsets the same way).
//
static BOOLEAN
WriteTouchesMeRegion (
  IN EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL  *FwBlock,
  IN UINTN                              Address,
  IN UINTN                              Size
  )
{
  FLASH_DEVICE           Device;
  UINT8                  FlashCount = 0;
  UINT32                 FlashBase  = 0;
  UINT32                 FlashSize;
  UINT32                 Offset     = 0;
  UINT8                  Code;
  UINTN                  Index;
  FW_BLOCK_REGION_ENTRY  Regions[10];
  UINTN                  RegionCount = ARRAY_SIZE (Regions);
  UINT32                 MeBase;
  UINT32                 MeLength;

  if ((FwBlock == NULL) || (FwBlock->FlashDevice == NULL) || EFI_ERROR (FwBlock->GetFlashCount (FwBlock, &FlashCount))) {
    DEBUG ((DEBUG_ERROR, "Get ROM Information Failure!\n"));
    return FALSE;
  }
  CopyMem (&Device, FwBlock->FlashDevice, sizeof (Device));

  Code = Device.DeviceInfo.SizeCode;
  if (Code == 0xFF) {
    FlashSize = (UINT32)Device.DeviceInfo.BlockCount * Device.DeviceInfo.BlockSize * 256;
    FlashBase = (UINT32)(0 - FlashSize);
    Offset    = (UINT32)Address - FlashBase;
  } else {
    if (FlashCount == 2) {
      Code++;
    }
    for (Index = 0; Index < ARRAY_SIZE (mFlashSizeCodes); Index++) {
      if (mFlashSizeCodes[Index].Code == Code) {
        FlashBase = mFlashSizeCodes[Index].FlashBase;
        Offset    = (UINT32)Address - FlashBase;
        break;
      }
    }
  }

  ZeroMem (Regions, sizeof (Regions));
  if (EFI_ERROR (FwBlock->GetRegionTable (FwBlock, Regions, &RegionCount)) || (RegionCount < 3)) {
    DEBUG ((DEBUG_ERROR, "Get ROM Map Information Failure!\n"));
    return FALSE;
  }
  MeBase   = Regions[2].Base;
  MeLength = Regions[2].Size;
  if ((FlashBase != 0) && (MeBase >= FlashBase)) {
    MeBase -= FlashBase;
  }
  if ((Size == 0) || (MeLength == 0)) {
    return FALSE;
  }
  return (BOOLEAN)(((UINT32)(Offset + (UINT32)Size - 1) >= MeBase) && ((UINT32)(MeBase + MeLength - 1) >= Offset));
}

EFI_STATUS
EFIAPI
BeforeFlashWrite (
  IN     UINTN  Reserved,
  IN OUT UINTN  *Size,
  IN OUT UINTN  *Address
  )
{
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL  *FwBlock;
  EFI_STATUS                         Status;
  UINT16                             SmiEnPort;

  if ((Size == NULL) || (Address == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  //
  // A clear left behind by a write whose after-write slot never came is
  // undone first, so the saved value is always the board's own.
  //
  ChipsetRestoreSmiEn ();

  if (PfatPublishedOrNoNvs ()) {
    return EFI_UNSUPPORTED;
  }
  FwBlock = ChipsetLocateFwBlock ();
  if ((FwBlock != NULL) && !FwBlock->WriteAccess) {
    FwBlock->SetWriteAccess (FwBlock, TRUE);
  }

  if (!mChipsetHooks.MeRegionWritten && WriteTouchesMeRegion (FwBlock, *Address, *Size)) {
    mChipsetHooks.MeRegionWritten = TRUE;
  }

  if (mChipsetHooks.MeRegionWritten) {
    SmiEnPort                  = (UINT16)(AcpiBase (0xFFFC) + CHIPSET_SMI_EN_OFFSET);
    mChipsetHooks.SavedSmiEn   = IoRead32 (SmiEnPort);
    mChipsetHooks.SmiEnPort    = SmiEnPort;
    mChipsetHooks.SmiEnCleared = TRUE;
    IoWrite32 (SmiEnPort, mChipsetHooks.SavedSmiEn & ~CHIPSET_GBL_SMI_EN);
  }

  Status = SmmSpsBiosMeRegionWriteHook (*Address, *Size);
  if (mChipsetHooks.MeRegionWritten && (Status == EFI_WRITE_PROTECTED)) {
    ChipsetRestoreSmiEn ();
    mChipsetHooks.MeRegionWritten = FALSE;
    DEBUG ((DEBUG_INFO, "[SPS UPGRADE] INFO: ZapciStatus (%d)\n", SMM_CHIPSET_ME_WRITE_REFUSED));
    return CHIPSET_ZAPCI_ME_REFUSED;
  }
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS UPGRADE] INFO: SPS Upgrade Progress (%r)\n", Status));
  }
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
AfterFlashWrite (
  IN EFI_STATUS  WriteStatus
  )
{
  ChipsetRestoreSmiEn ();
  if (EFI_ERROR (WriteStatus) && mChipsetHooks.MeRegionWritten) {
    mChipsetHooks.MeRegionWritten = FALSE;
    DEBUG ((DEBUG_ERROR, "Write ME Failure!\n"));
  }
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
BeforeFlashAccess (
  VOID
  )
{
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL  *FwBlock;

  if (PfatPublishedOrNoNvs ()) {
    return EFI_UNSUPPORTED;
  }
  FwBlock = ChipsetLocateFwBlock ();
  if (FwBlock != NULL) {
    FwBlock->SetWriteAccess (FwBlock, TRUE);
  }
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
AfterFlashAccess (
  VOID
  )
{
  UINT32  Count = 0;

  ChipsetRestoreSmiEn ();
  SmmSpsBiosGetProtectMap (NULL, &Count);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ChipsetReservedSuccess (VOID) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI ChipsetReservedUnsupported (VOID) { return EFI_UNSUPPORTED; }

EFI_STATUS
EFIAPI
FlashCompleteHook (
  IN UINT8  Action
  )
{
  EFI_STATUS  Status;

  ChipsetRestoreSmiEn ();
  if (CHIPSET_HOOKS_EXTRA_CHECK && !mChipsetHooks.MeRegionWritten) {
    SmmSpsBiosCmosWrite (CHIPSET_UPPER_CMOS_INDEX, CHIPSET_UPPER_CMOS_DATA, CHIPSET_CMOS_SPS_FLAG_INDEX, CHIPSET_CMOS_EXTRA_CHECK);
  }
  Status = SmmSpsBiosUpgradeComplete ();
  if (EFI_ERROR (Status) && (Status != EFI_UNSUPPORTED)) {
    DEBUG ((DEBUG_INFO, "[SPS UPGRADE] INFO: SPS Upgrade Complete (%r)\n", Status));
  }
  if (mChipsetHooks.MeRegionWritten && (Action != 2)) {
    SmmSpsBiosCmosWrite (CHIPSET_UPPER_CMOS_INDEX, CHIPSET_UPPER_CMOS_DATA, CHIPSET_CMOS_SPS_FLAG_INDEX, CHIPSET_CMOS_SPS_UPGRADED);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
PowerOffSystem (
  VOID
  )
{
  UINT16  PmBase;
  UINT32  Value;

  ChipsetRestoreSmiEn ();
  PmBase = AcpiBase (0xFFFE);
  IoAnd32 (PmBase + CHIPSET_SMI_EN_OFFSET, (UINT32)~CHIPSET_SLP_SMI_EN);
  Value  = IoRead32 (PmBase + CHIPSET_PM1_CNT_OFFSET);
  Value  = (Value & ~CHIPSET_SLP_EN) | CHIPSET_SLP_TYP_S5;
  IoWrite32 (PmBase + CHIPSET_PM1_CNT_OFFSET, Value);
  IoWrite32 (PmBase + CHIPSET_PM1_CNT_OFFSET, Value | CHIPSET_SLP_EN);
  mChipsetHooks.MeRegionWritten = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
RebootSystem (
  VOID
  )
{
  ChipsetRestoreSmiEn ();
  if (mChipsetHooks.MeRegionWritten) {
    PciOr32 (CHIPSET_LPC_GEN_PMCON_3, CHIPSET_CF9GR);
  }
  mChipsetHooks.MeRegionWritten = FALSE;
  IoWrite8 (CHIPSET_RESET_PORT, 0x06);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ZapciS20HookFetsDoBeforeFlashing (
  VOID
  )
{
  EFI_STATUS  Status = OemSvcZapciS20HookFetsDoBeforeFlashing ();

  TRACE_HOOK ("OemSvcZapciS20HookFetsDoBeforeFlashing", Status);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ZapciS20HookFetsEcFlash (
  VOID
  )
{
  EFI_STATUS  Status = OemSvcZapciS20HookFetsEcFlash ();

  TRACE_HOOK ("OemSvcZapciS20HookFetsEcFlash ", Status);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ZapciS20HookFetsDoAfterFlashing (
  VOID
  )
{
  EFI_STATUS  Status = OemSvcZapciS20HookFetsDoAfterFlashing ();

  TRACE_HOOK ("OemSvcZapciS20HookFetsDoAfterFlashing", Status);
  return (Status == EFI_SUCCESS) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
PowerCycleReset (
  VOID
  )
{
  ChipsetRestoreSmiEn ();
  IoWrite8 (CHIPSET_RESET_PORT, 0x0E);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ZapciS20HookFetsEcIdle (
  VOID
  )
{
  EFI_STATUS  Status = OemSvcZapciS20HookFetsEcIdle ();

  TRACE_HOOK ("OemSvcZapciS20HookFetsEcIdle ", Status);
  return EFI_SUCCESS;
}

UINT32
EFIAPI
ZapciS21FetsGetPartInfoHook (
  IN UINTN  Argument
  )
{
  UINT32      Value = 0;
  EFI_STATUS  Status;

  Status = OemSvcZapciS21FetsGetPartInfoHook (&Value, Argument);
  TRACE_HOOK ("OemSvcZapciS21FetsGetPartInfoHook", Status);
  return Value;
}

#define FILL_SLOT(N, Member, Function) \
  if (Size >= SMM_CS_SIZE_FOR_SLOT (N)) { Table->Member = Function; }

VOID
EFIAPI
ChipsetServicesFillTable (
  IN OUT SMM_CHIPSET_SERVICES_PROTOCOL  *Table,
  IN     UINT32                         Size
  )
{
  Table->Size = Size;
  FILL_SLOT (0, FlashWriteAccessCtrl, FlashWriteAccessCtrl);
  FILL_SLOT (1, LegacyRegionAccessCtrl, LegacyRegionAccessCtrl);
  FILL_SLOT (2, SmmResetSystem, SmmResetSystem);
  FILL_SLOT (3, ResetSataPort, ResetSataPort);
  FILL_SLOT (4, ZapciS10HookGetPermission, ZapciS10HookGetPermission);
  FILL_SLOT (5, ZapciS10HookGetACStatus, ZapciS10HookGetACStatus);
  FILL_SLOT (6, ZapciS10HookGetBatterylife, ZapciS10HookGetBatterylife);
  FILL_SLOT (7, ZapciS11HookDovoApCheck, ZapciS11HookDovoApCheck);
  FILL_SLOT (8, ZapciS12HookGetOemFlashMap, ZapciS12HookGetOemFlashMap);
  FILL_SLOT (9, BeforeFlashWrite, BeforeFlashWrite);
  FILL_SLOT (10, AfterFlashWrite, AfterFlashWrite);
  FILL_SLOT (11, BeforeFlashAccess, BeforeFlashAccess);
  FILL_SLOT (12, AfterFlashAccess, AfterFlashAccess);
  FILL_SLOT (13, Reserved13, ChipsetReservedSuccess);
  FILL_SLOT (14, Reserved14, ChipsetReservedUnsupported);
  FILL_SLOT (15, Reserved15, ChipsetReservedSuccess);
  FILL_SLOT (16, FlashCompleteHook, FlashCompleteHook);
  FILL_SLOT (17, PowerOffSystem, PowerOffSystem);
  FILL_SLOT (18, RebootSystem, RebootSystem);
  FILL_SLOT (19, Reserved19, ChipsetReservedSuccess);
  FILL_SLOT (20, ZapciS20HookFetsDoBeforeFlashing, ZapciS20HookFetsDoBeforeFlashing);
  FILL_SLOT (21, ZapciS20HookFetsEcFlash, ZapciS20HookFetsEcFlash);
  FILL_SLOT (22, ZapciS20HookFetsDoAfterFlashing, ZapciS20HookFetsDoAfterFlashing);
  FILL_SLOT (23, PowerCycleReset, PowerCycleReset);
  FILL_SLOT (24, PowerOffSystem2, PowerOffSystem);
  FILL_SLOT (25, ZapciS20HookFetsEcIdle, ZapciS20HookFetsEcIdle);
  FILL_SLOT (26, ZapciS21FetsGetPartInfoHook, ZapciS21FetsGetPartInfoHook);
  FILL_SLOT (27, OemExtraDataCommHook, OemExtraDataCommHook);
  FILL_SLOT (28, OemExtraDataWriteHook, OemExtraDataWriteHook);
  FILL_SLOT (29, Reserved29, ChipsetReservedUnsupported);
}

//
// Notifications: a service installed after the driver loaded is kept.
//
static EFI_STATUS
EFIAPI
OnSmmReadyToLock (
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  )
{
  //
  // The last moment only firmware has run: the NVS values are copied once
  // more and frozen; from here on nothing is read from the area.
  //
  ChipsetCaptureNvsValues ();
  ChipsetCaptureSataRows ();
  mChipsetHooks.NvsLocked          = TRUE;
  mChipsetHooks.BootServicesUsable = FALSE;     // no boot-services call from here on
  return EFI_SUCCESS;
}

static EFI_STATUS
EFIAPI
OnFwBlockInstalled (
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  )
{
  ChipsetLocateFwBlock ();
  return EFI_SUCCESS;
}

static EFI_STATUS
EFIAPI
OnZapciRegistersInstalled (
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  )
{
  ChipsetLocateZapciRegisters ();
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ChipsetHooksSmmEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS                     Status;
  VOID                           *Registration;
  SMM_CHIPSET_SERVICES_PROTOCOL  *Table = NULL;
  EFI_HANDLE                     Handle = NULL;

  if (gSmst == NULL) {
    return EFI_UNSUPPORTED;
  }
  mChipsetHooks.BootServicesUsable = TRUE;
  ChipsetCaptureNvsValues ();
  ChipsetCaptureSataRows ();
  gSmst->SmmRegisterProtocolNotify (&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock, &Registration);

  if (ChipsetLocateZapciRegisters () == NULL) {
    gSmst->SmmRegisterProtocolNotify (&gZapciRegisterAccessProtocolGuid, OnZapciRegistersInstalled, &Registration);
  }
  if (ChipsetLocateFwBlock () == NULL) {
    gSmst->SmmRegisterProtocolNotify (&gEfiSmmFwBlockServiceProtocolGuid, OnFwBlockInstalled, &Registration);
  }

  Status = gSmst->SmmAllocatePool (EfiRuntimeServicesData, sizeof (SMM_CHIPSET_SERVICES_PROTOCOL), (VOID **)&Table);
  if (EFI_ERROR (Status) || (Table == NULL)) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroMem (Table, sizeof (*Table));
  ChipsetServicesFillTable (Table, SMM_CHIPSET_SERVICES_SIZE);
  Status = gSmst->SmmInstallProtocolInterface (&Handle, &gSmmChipsetServicesProtocolGuid, EFI_NATIVE_INTERFACE, Table);
  if (EFI_ERROR (Status)) {
    gSmst->SmmFreePool (Table);
    return Status;
  }
  mChipsetHooks.Table = Table;
  return EFI_SUCCESS;
}
