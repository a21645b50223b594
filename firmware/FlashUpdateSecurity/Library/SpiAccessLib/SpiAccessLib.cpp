/** @file
  SPI flash access through the PCH SPI controller: recognition of the part,
  read (BIOS-region data from the memory-mapped window, the rest by SPI
  cycles), program and erase with hardware sequencing when the flash
  descriptor is valid and software sequencing otherwise.

  Every wait on the controller is bounded: a cycle that neither finishes
  nor fails within SPI_CYCLE_TIMEOUT_US ends with EFI_DEVICE_ERROR.
**/
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/KoltRegistrationLib.h>
#include <Library/PciLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/S3BootScriptLib.h>
#include <Library/SpiAccessLib.h>
#include <Library/TimerLib.h>
#include <Protocol/PfatProtocol.h>

extern "C" PFAT_PROTOCOL  *mPfatProtocol;
// Program and erase requests go to the PFAT protocol instead of to controller cycles when this
// flag is set and the protocol pointer is not null. Reads do not consult either.
extern BOOLEAN            gSpiPfatEnable;

namespace {

// Kept as a 64-bit constant because 4 GiB does not fit a 32-bit UINTN. The whole-part view places
// the last byte of the flash just below this address.
constexpr UINT64  k4GiB = 0x100000000ULL;
#if BOARD_VARIANT == 2
constexpr UINT32  kBfprFieldMask = 0x7FFF;   // 15-bit region fields
#else
constexpr UINT32  kBfprFieldMask = 0x1FFF;
#endif
constexpr UINT32  kFreg1TranslateMask = 0x1FFF;
constexpr UINT32  kFreg1SplitMask     = 0x7FFF;

// Zero means not computed yet; Spi fills it in on first use.
UINTN             mSpiBase = 0;
UINTN             mBiosBase = SPI_BIOS_BASE_DEFAULT;
UINTN             mBiosSize = SPI_BIOS_SIZE_DEFAULT;
SPI_FLASH_CONFIG  mSpiConfig;
BOOLEAN           mDescriptorMode = FALSE;
// The writable range is held as linear addresses in the part, not CPU addresses, and the limit is
// inclusive. SpiRomRecognize sets both, and program and erase compare against them.
UINTN             mWriteBase = 0;
UINTN             mWriteLimit = 0;
/// BIOS_CNTL bits 3:2 (read configuration): a fixed value of the module.
UINT8             mSpiReadConfiguration = 0;

/// The controller registers recognition sets that an S3 resume must set
/// again (SSFS/SSFC, PREOP/OPTYPE, OPMENU, LVSCC, UVSCC), in this order.
constexpr UINT32  kS3SavedRegisters[] = {
  R_PCH_SPI_SSFS, R_PCH_SPI_PREOP, R_PCH_SPI_OPMENU, R_PCH_SPI_OPMENU + 4, R_PCH_SPI_LVSCC, R_PCH_SPI_UVSCC
};

// Bit 0 of the RCBA register is not part of the address, so it is cleared before the SPI block's
// offset is added.
UINTN
ComputeSpiBase (
  VOID
  )
{
  UINT32  Rcba = PciRead32 (PCI_LIB_ADDRESS (PCH_LPC_BUS, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, R_PCH_LPC_RCBA));
  return (UINTN)(Rcba & ~BIT0) + R_PCH_RCBA_SPI_BASE;
}

UINTN
Spi (
  IN UINTN  Offset
  )
{
  if (mSpiBase == 0) {
    mSpiBase = ComputeSpiBase ();
  }
  return mSpiBase + Offset;
}

/// Linear address in the part of a CPU address in the whole-part view.
UINTN
LinearOf (
  IN UINTN  Address
  )
{
  // With an 8 MiB part, 0xFF800000 maps to 0 and 0xFFFFFFFF to 0x7FFFFF. The sum is formed in 64
  // bits because adding the flash size can pass 4 GiB before the subtraction brings it back.
  return (UINTN)((UINT64)Address + mSpiConfig.FlashSize - k4GiB);
}

// Count is not checked here; callers keep it within SPI_MAX_DATA. The data registers hold the
// result of the latest cycle, so they must be drained before another one starts.
VOID
ReadFdata (
  OUT UINT8  *Dest,
  IN  UINTN  Count
  )
{
  for (UINTN Index = 0; Index < Count; Index++) {
    Dest[Index] = MmioRead8 (Spi (R_PCH_SPI_FDATA00 + Index));
  }
}

// Has to run before the cycle is started, since SpiRunCycle sends whatever the data registers hold
// at that moment.
VOID
WriteFdata (
  IN CONST UINT8  *Source,
  IN UINTN        Count
  )
{
  for (UINTN Index = 0; Index < Count; Index++) {
    MmioWrite8 (Spi (R_PCH_SPI_FDATA00 + Index), Source[Index]);
  }
}

// Each step of the code doubles the size from 512 KiB, so code 4 is 8 MiB. A code outside the
// table clears Known and returns 0, which callers can add to a total without changing it.
UINT32
DecodeDensity (
  IN UINT8    Code,
  OUT BOOLEAN *Known
  )
{
  *Known = TRUE;
  switch (Code) {
    case 0: return 0x80000;
    case 1: return 0x100000;
    case 2: return 0x200000;
    case 3: return 0x400000;
    case 4: return 0x800000;
    case 5: return 0x1000000;
#if BOARD_VARIANT == 2
    case 6: return 0x2000000;
    case 7: return 0x4000000;
#endif
    default:
      *Known = FALSE;
      return 0;
  }
}

// Codes run from 1 for 128 KiB to 8 for 16 MiB. Other sizes, including the 32 and 64 MiB that
// DecodeDensity can return on variant 2, yield the unknown code.
UINT8
SizeCodeOf (
  IN UINT32  Bytes
  )
{
  switch (Bytes) {
    case 0x20000:   return 1;
    case 0x40000:   return 2;
    case 0x80000:   return 3;
    case 0x100000:  return 4;
    case 0x200000:  return 5;
    case 0x400000:  return 6;
    case 0x800000:  return 7;
    case 0x1000000: return 8;
    default:        return FLASH_SIZE_CODE_UNKNOWN;
  }
}

}  // namespace

UINTN   EFIAPI SpiGetBase (VOID) { return Spi (0); }
BOOLEAN EFIAPI SpiDescriptorMode (VOID) { return mDescriptorMode; }
UINT32  EFIAPI SpiFlashSize (VOID) { return mSpiConfig.FlashSize; }

VOID
EFIAPI
SpiGetWriteRange (
  OUT UINTN  *WriteBase,
  OUT UINTN  *WriteLimit
  )
{
  *WriteBase  = mWriteBase;
  *WriteLimit = mWriteLimit;
}

// Run before a cycle is set up. It waits until no cycle is in progress and then clears leftover
// status, so that SpiWaitCycleDone cannot mistake the previous cycle's result for the new one.
EFI_STATUS
EFIAPI
SpiWaitCycleIdle (
  IN BOOLEAN  Hardware
  )
{
  for (UINTN Waited = 0;; Waited++) {
    BOOLEAN  Busy = Hardware ? ((MmioRead16 (Spi (R_PCH_SPI_HSFS)) & B_HSFS_SCIP) != 0)
                             : ((MmioRead8 (Spi (R_PCH_SPI_SSFS)) & B_SSFS_SCIP) != 0);
    if (!Busy) {
      break;
    }
    // Waited counts polls, not microseconds. The test follows the register read, so the status is
    // looked at once more after the last delay before giving up.
    if (Waited >= SPI_CYCLE_TIMEOUT_US / SPI_POLL_INTERVAL_US) {
      DEBUG ((DEBUG_ERROR, "SPI controller still busy after %d us\n", SPI_CYCLE_TIMEOUT_US));
      return EFI_DEVICE_ERROR;
    }
    MicroSecondDelay (SPI_POLL_INTERVAL_US);
  }
  // These status bits are cleared by writing ones to them.
  if (Hardware) {
    MmioWrite16 (Spi (R_PCH_SPI_HSFS), (UINT16)(B_HSFS_FDONE | B_HSFS_FCERR | B_HSFS_AEL));
  } else {
    MmioWrite8 (Spi (R_PCH_SPI_SSFS), (UINT8)(B_SSFS_CDS | B_SSFS_FCERR | B_SSFS_AEL));
  }
  return EFI_SUCCESS;
}

// A cycle ends when either the done or the error bit appears. The access error bit does not end
// the wait by itself, but turns a finished cycle into a failure.
EFI_STATUS
EFIAPI
SpiWaitCycleDone (
  IN BOOLEAN  Hardware
  )
{
  for (UINTN Waited = 0;; Waited++) {
    if (Hardware) {
      UINT16  Hsfs = MmioRead16 (Spi (R_PCH_SPI_HSFS));
      if ((Hsfs & (B_HSFS_FDONE | B_HSFS_FCERR)) != 0) {
        // The result is judged from the value read before this write, because the write clears the
        // very bits that carry it.
        MmioWrite16 (Spi (R_PCH_SPI_HSFS), (UINT16)(B_HSFS_FDONE | B_HSFS_FCERR | B_HSFS_AEL));
        return ((Hsfs & (B_HSFS_FCERR | B_HSFS_AEL)) != 0) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
      }
    } else {
      UINT8  Ssfs = MmioRead8 (Spi (R_PCH_SPI_SSFS));
      if ((Ssfs & (B_SSFS_CDS | B_SSFS_FCERR)) != 0) {
        MmioWrite8 (Spi (R_PCH_SPI_SSFS), (UINT8)(B_SSFS_CDS | B_SSFS_FCERR | B_SSFS_AEL));
        return ((Ssfs & (B_SSFS_FCERR | B_SSFS_AEL)) != 0) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
      }
    }
    if (Waited >= SPI_CYCLE_TIMEOUT_US / SPI_POLL_INTERVAL_US) {
      DEBUG ((DEBUG_ERROR, "SPI cycle did not complete in %d us\n", SPI_CYCLE_TIMEOUT_US));
      return EFI_DEVICE_ERROR;
    }
    MicroSecondDelay (SPI_POLL_INTERVAL_US);
  }
}

// Runs one complete cycle: wait for idle, set the address, start, wait for the end. Data to write
// must already be in the data registers, and data read may be taken after success.
// CycleOrOpcodeIndex is a two-bit cycle type for hardware sequencing and a three-bit opcode menu
// index for software sequencing. Prefix1, Atomic and DataCycle affect software sequencing alone.
EFI_STATUS
EFIAPI
SpiRunCycle (
  IN BOOLEAN  Hardware,
  IN UINT32   LinearAddress,
  IN UINT8    CountMinus1,
  IN UINT8    CycleOrOpcodeIndex,
  IN BOOLEAN  Prefix1,
  IN BOOLEAN  Atomic,
  IN BOOLEAN  DataCycle
  )
{
  EFI_STATUS  Status = SpiWaitCycleIdle (Hardware);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  MmioWrite32 (Spi (R_PCH_SPI_FADDR), LinearAddress);
  if (Hardware) {
    UINTN  Hsfc = Spi (R_PCH_SPI_HSFC);
    MmioWrite16 (Hsfc, (UINT16)((MmioRead16 (Hsfc) & ~(0x3FU << 8)) | ((UINT16)(CountMinus1 & 0x3F) << 8)));
    MmioWrite16 (Hsfc, (UINT16)((MmioRead16 (Hsfc) & ~(0x3U << 1)) | ((UINT16)(CycleOrOpcodeIndex & 0x3) << 1)));
    // The go bit is written last and separately, so the controller starts with the count and cycle
    // type already in place.
    MmioWrite16 (Hsfc, (UINT16)(MmioRead16 (Hsfc) | B_HSFC_FGO));
  } else {
    UINTN   Ssfc  = Spi (R_PCH_SPI_SSFC);
    UINT16  Value = (UINT16)(MmioRead16 (Ssfc) & B_SSFC_PRESERVED);
    // The count is stored minus one, so 2 requests three bytes. With opcode index 1 the fields
    // give 0x200 | 0x10 = 0x210, and the go bit is added to the same value. A single register
    // write then sets up and starts the cycle.
    Value |= (UINT16)((CountMinus1 & 0x3F) << 8) | (UINT16)((CycleOrOpcodeIndex & 0x7) << 4) | B_SSFC_SCGO;
    if (Prefix1) {
      Value |= B_SSFC_SPOP;
    }
    if (Atomic) {
      Value |= B_SSFC_ACS;
    }
    if (DataCycle) {
      Value |= B_SSFC_DS;
    }
    MmioWrite16 (Ssfc, Value);
  }
  return SpiWaitCycleDone (Hardware);
}

EFI_STATUS
EFIAPI
SpiGetComponentCount (
  OUT UINT8  *Count
  )
{
  if ((MmioRead16 (Spi (R_PCH_SPI_HSFS)) & B_HSFS_FDV) == 0) {
    return EFI_UNSUPPORTED;
  }
  // FDOC selects which descriptor word FDOD shows, so this write must come directly before the
  // read. Bits 9:8 of the word hold the count minus one: a field of 1 means two components.
  MmioWrite32 (Spi (R_PCH_SPI_FDOC), FDOC_FLMAP0);
  *Count = (UINT8)(((MmioRead32 (Spi (R_PCH_SPI_FDOD)) >> 8) & 0x3) + 1);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SpiReadDescriptorDensity (
  IN UINT8                  Count,
  IN OUT FLASH_DEVICE_INFO  *Info,
  IN OUT SPI_FLASH_CONFIG   *Config
  )
{
  MmioWrite32 (Spi (R_PCH_SPI_FDOC), FDOC_COMPONENT_SECTION);
  UINT32      Flcomp = MmioRead32 (Spi (R_PCH_SPI_FDOD));
  EFI_STATUS  Status = EFI_SUCCESS;
  BOOLEAN     Known;
  UINT32      Component1 = DecodeDensity ((UINT8)(Flcomp & 0xF), &Known);
  if (!Known) {
    Status = EFI_DEVICE_ERROR;
  }
  UINT32  Total = Component1;
  if (Count == 2) {
    UINT32  Component2 = DecodeDensity ((UINT8)((Flcomp >> 4) & 0xF), &Known);
    if (!Known) {
      Status = EFI_DEVICE_ERROR;
    }
    Total += Component2;
  }
  // The module's copy gets the size of both components together, which address conversion needs.
  // An unknown density counts as 0 in the sum and is reported through the status.
  mSpiConfig.FlashSize = Total;
  // A device entry with the common ID carries no size of its own, so it is filled in from the
  // first component. Entries for a specific part keep their values.
  if ((Info != NULL) && (Config != NULL) && (Info->Id == FLASH_DEVICE_COMMON_ID) && (Component1 != 0)) {
    Config->FlashSize = Component1;
    Info->SizeCode    = SizeCodeOf (Component1);
    if (Info->BlockSize != 0) {
      // BlockSize is in units of 256 bytes. For an 8 MiB component and a BlockSize of 0x10 this is
      // 0x800000 / 0x1000 = 2048 blocks.
      Info->BlockCount = (UINT16)(Component1 / ((UINT32)Info->BlockSize * 256));
    }
  }
  return Status;
}

// Programs the controller for the candidate part, checks its ID, then derives size and write
// range. An ID mismatch returns before the module's configuration copy is replaced, but the opcode
// and VSCC registers have by then been rewritten for the candidate.
EFI_STATUS
EFIAPI
SpiRomRecognize (
  IN FLASH_DEVICE  *Device
  )
{
  if ((Device == NULL) || (Device->DeviceConfig == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  SPI_FLASH_CONFIG  *Config = (SPI_FLASH_CONFIG *)Device->DeviceConfig;
  mSpiBase = ComputeSpiBase ();

  //
  // Opcode menu (write status kept out of it), types and prefixes.
  //
  UINT32  MenuLow  = (UINT32)Config->Opcode[0] | ((UINT32)Config->Opcode[1] << 8) | ((UINT32)Config->Opcode[2] << 16);
  // Opcode[3] is left out of the low word and its byte stays zero, so the remaining opcodes keep
  // the menu positions that the SPI_OPCODE indices refer to.
  UINT32  MenuHigh = (UINT32)Config->Opcode[4] | ((UINT32)Config->Opcode[5] << 8) | ((UINT32)Config->Opcode[6] << 16) |
                     ((UINT32)Config->Opcode[7] << 24);
  MmioWrite32 (Spi (R_PCH_SPI_OPMENU), MenuLow);
  MmioWrite32 (Spi (R_PCH_SPI_OPMENU + 4), MenuHigh);
  MmioWrite16 (Spi (R_PCH_SPI_OPTYPE), Config->OpcodeType);
  MmioWrite16 (Spi (R_PCH_SPI_PREOP), (UINT16)(Config->PrefixOpcode[0] | (Config->PrefixOpcode[1] << 8)));

  UINT32  Vscc = (UINT32)Config->Opcode[SPI_OPCODE_ERASE] << 8;
  if ((Config->Flags & SPI_FLAG_64_BYTE_GRANULARITY) != 0) {
    Vscc |= BIT2;
  }
  if ((Config->Flags & SPI_FLAG_WRITE_STATUS_PREFIX_50) != 0) {
    Vscc |= BIT3;
  }
  // The low two bits encode the erase size. An erase opcode of 0x20 with 4 KiB blocks, 64-byte
  // granularity and prefix 0x06 gives 0x2000 | 0x04 | 0x01 | 0x10 = 0x2015.
  Vscc |= (Config->EraseBlockSize == 4096) ? 1U : (Config->EraseBlockSize == 65536) ? 3U : 0U;
  if ((Config->Flags & SPI_FLAG_NO_PREFIX_VSCC) == 0) {
    if ((Config->PrefixOpcode[0] == 0x06) || (Config->PrefixOpcode[1] == 0x06)) {
      Vscc |= 0x10;
    } else if ((Config->PrefixOpcode[0] == 0x50) || (Config->PrefixOpcode[1] == 0x50)) {
      Vscc |= 0x08;
    }
  }
  MmioWrite32 (Spi (R_PCH_SPI_LVSCC), Vscc);
  MmioWrite32 (Spi (R_PCH_SPI_UVSCC), Vscc);

  // The common ID is a catch-all entry: it skips the ID read, so recognition cannot fail on a
  // mismatch.
  if (Device->DeviceInfo.Id != FLASH_DEVICE_COMMON_ID) {
    // An ID is usually three bytes but the comparison covers all 32 bits, so the byte the cycle
    // does not fill must be zero beforehand.
    MmioWrite32 (Spi (R_PCH_SPI_FDATA00), 0);
    UINT32  IdLength = (Config->Flags & SPI_FLAG_ID_LENGTH_MASK) >> SPI_FLAG_ID_LENGTH_SHIFT;
    if (IdLength == 0) {
      IdLength = 3;
    }
    // Uses software sequencing even when the descriptor is valid, because the read-ID opcode is
    // taken from the menu programmed above.
    EFI_STATUS  Status = SpiRunCycle (FALSE, 0, (UINT8)(IdLength - 1), SPI_OPCODE_READ_ID, FALSE, TRUE, TRUE);
    UINT32      Fdata0 = MmioRead32 (Spi (R_PCH_SPI_FDATA00));
    DEBUG ((DEBUG_INFO, "R_PCH_SPI_FDATA00 = 0x%x...FlashDevice->DeviceInfo.Id = 0x%x\n", Fdata0, Device->DeviceInfo.Id));
    if (EFI_ERROR (Status) || (Fdata0 != Device->DeviceInfo.Id)) {
      return EFI_UNSUPPORTED;
    }
  }

  // The PCI configuration write is left out at runtime. Otherwise both bits are cleared first and
  // then set from the module's read configuration.
  if (!SpiAccessAtRuntime ()) {
    PciAndThenOr8 (PCI_LIB_ADDRESS (PCH_LPC_BUS, PCH_LPC_DEVICE, PCH_LPC_FUNCTION, R_PCH_LPC_BIOS_CNTL),
                   (UINT8)~(BIT3 | BIT2), (UINT8)((mSpiReadConfiguration & 0x3) << 2));
  }

  // Must precede the density read, which overwrites FlashSize in this copy; copying afterwards
  // would lose the total of both components.
  CopyMem (&mSpiConfig, Config, sizeof (mSpiConfig));

  UINT8  Count;
  if (!EFI_ERROR (SpiGetComponentCount (&Count))) {
    EFI_STATUS  Status = SpiReadDescriptorDensity (Count, &Device->DeviceInfo, Config);
    ASSERT_EFI_ERROR (Status);
    (VOID)Status;
  }

  mWriteBase  = 0;
  mWriteLimit = (UINTN)mSpiConfig.FlashSize - 1;
  if ((MmioRead16 (Spi (R_PCH_SPI_HSFS)) & B_HSFS_FDV) != 0) {
    mDescriptorMode = TRUE;
    MmioWrite32 (Spi (R_PCH_SPI_FDOC), FDOC_MASTER_SECTION);
    UINT32  Flmstr1 = MmioRead32 (Spi (R_PCH_SPI_FDOD));
    UINT32  Bfpr    = MmioRead32 (Spi (R_PCH_SPI_BFPR));
    UINT32  Base    = Bfpr & kBfprFieldMask;
    UINT32  Limit   = (Bfpr >> 16) & kBfprFieldMask;
    // The range is narrowed to the BIOS region only if bits 27:24 of the master word are clear and
    // the region is not degenerate; otherwise the whole part stays writable. Fields count 4 KiB
    // units: base 0x200 and limit 0x7FF give 0x200000 to 0x7FFFFF.
    if (((Flmstr1 & (0xFU << 24)) == 0) && (Base < Limit)) {
      mWriteBase  = (UINTN)Base << 12;
      mWriteLimit = ((UINTN)Limit << 12) | 0xFFF;
    }
  } else {
    mDescriptorMode = FALSE;
  }
  // Comes after the controller has been programmed and reads the values back, so the boot script
  // records what the registers actually hold.
  for (UINTN Index = 0; Index < ARRAY_SIZE (kS3SavedRegisters); Index++) {
    UINT32  Value = MmioRead32 (Spi (kS3SavedRegisters[Index]));
    S3BootScriptSaveMemWrite (EfiBootScriptWidthUint32, Spi (kS3SavedRegisters[Index]), 1, &Value);
  }
  return EFI_SUCCESS;
}

// Converts an address in the memory-mapped BIOS window to the whole-part view. With mBiosBase
// 0xFF800000, a region base field of 0x200 and a 16 MiB part, 0xFF801000 becomes 0x1000 + 0x200000
// + 0xFF000000 = 0xFF201000, which LinearOf turns into 0x201000. On failure Out is not written and
// callers keep the address they had.
EFI_STATUS
EFIAPI
SpiTranslateAddress (
  IN  UINTN  Address,
  OUT UINTN  *Out
  )
{
  if (!mDescriptorMode || (Address < mBiosBase)) {
    return EFI_UNSUPPORTED;
  }
  UINT32  Freg1 = MmioRead32 (Spi (R_PCH_SPI_FREG1));
  *Out = (UINTN)((UINT64)Address - mBiosBase + ((UINT64)(Freg1 & kFreg1TranslateMask) << 12) + k4GiB - mSpiConfig.FlashSize);
  return EFI_SUCCESS;
}

// Copies the part of the read that lies in the BIOS region from the memory window and returns the
// rest as pieces for SPI cycles. The result is 0 when the range is fully inside, and 2 when it
// sticks out at both ends.
UINTN
EFIAPI
SpiMapBiosRegionRead (
  IN  UINTN           LinearAddress,
  OUT UINT8           *Dest,
  IN  UINTN           Size,
  OUT SPI_READ_PIECE  Pieces[2]
  )
{
  UINT32  Freg1     = MmioRead32 (Spi (R_PCH_SPI_FREG1));
  UINTN   RegionLow = (UINTN)(Freg1 & kFreg1SplitMask) << 12;
  UINTN   RegionEnd = RegionLow + mBiosSize;          // exclusive
  UINTN   End       = LinearAddress + Size;           // exclusive
  UINTN   Count     = 0;

  if ((End <= RegionLow) || (LinearAddress >= RegionEnd)) {
    Pieces[0].LinearAddress = LinearAddress;
    Pieces[0].Buffer        = Dest;
    Pieces[0].Size          = Size;
    return 1;
  }
  // Clips the request to the region. For a region from 0x200000 to 0x7FFFFF, a read of 0x100 bytes
  // at 0x1FFFC0 leaves a 0x40-byte piece in front and copies 0xC0 bytes from the window.
  UINTN  InsideStart = (LinearAddress > RegionLow) ? LinearAddress : RegionLow;
  UINTN  InsideEnd   = (End < RegionEnd) ? End : RegionEnd;
  if (LinearAddress < InsideStart) {
    Pieces[Count].LinearAddress = LinearAddress;
    Pieces[Count].Buffer        = Dest;
    Pieces[Count].Size          = InsideStart - LinearAddress;
    Count++;
  }
  CONST UINT8  *Window = (CONST UINT8 *)PhysicalRangeToPointer (mBiosBase + (InsideStart - RegionLow), InsideEnd - InsideStart);
  CopyMem (Dest + (InsideStart - LinearAddress), Window, InsideEnd - InsideStart);
  if (InsideEnd < End) {
    Pieces[Count].LinearAddress = InsideEnd;
    Pieces[Count].Buffer        = Dest + (InsideEnd - LinearAddress);
    Pieces[Count].Size          = End - InsideEnd;
    Count++;
  }
  return Count;
}

EFI_STATUS
EFIAPI
SpiRomRead (
  IN  FLASH_DEVICE  *Device,
  OUT UINT8         *Dest,
  IN  UINTN         Address,
  IN  UINTN         Size
  )
{
  if ((Dest == NULL) && (Size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!mDescriptorMode) {
    // Without a valid descriptor the address is taken as a directly readable CPU address, with no
    // translation or region split.
    CopyMem (Dest, PhysicalRangeToPointer (Address, Size), Size);
    return EFI_SUCCESS;
  }
  UINTN  Translated;
  if (!EFI_ERROR (SpiTranslateAddress (Address, &Translated))) {
    Address = Translated;
  }
  SPI_READ_PIECE  Pieces[2];
  UINTN           PieceCount = SpiMapBiosRegionRead (LinearOf (Address), Dest, Size, Pieces);
  for (UINTN Piece = 0; Piece < PieceCount; Piece++) {
    UINTN  Linear = Pieces[Piece].LinearAddress;
    UINT8  *Out   = Pieces[Piece].Buffer;
    UINTN  Left   = Pieces[Piece].Size;
    while (Left > 0) {
      UINTN       Chunk  = (Left > SPI_MAX_DATA) ? SPI_MAX_DATA : Left;
      // The transfer count is passed minus one, which works because the loop condition guarantees
      // a nonzero chunk. If a cycle fails, the bytes already read remain in Dest.
      EFI_STATUS  Status = SpiRunCycle (TRUE, (UINT32)Linear, (UINT8)(Chunk - 1), HSFC_CYCLE_READ, FALSE, FALSE, TRUE);
      if (EFI_ERROR (Status)) {
        return Status;
      }
      ReadFdata (Out, Chunk);
      Linear += Chunk;
      Out    += Chunk;
      Left   -= Chunk;
    }
  }
  return EFI_SUCCESS;
}

// NumBytes is an input here and is not updated. A failure part way through leaves the earlier
// bytes programmed.
EFI_STATUS
EFIAPI
SpiRomProgram (
  IN     FLASH_DEVICE  *Device,
  IN     UINTN         Address,
  IN     CONST UINT8   *Source,
  IN OUT UINTN         *NumBytes
  )
{
  if ((NumBytes == NULL) || ((Source == NULL) && (*NumBytes != 0))) {
    return EFI_INVALID_PARAMETER;
  }
  if (*NumBytes == 0) {
    return EFI_SUCCESS;
  }
  UINTN  Translated;
  if (!EFI_ERROR (SpiTranslateAddress (Address, &Translated))) {
    Address = Translated;
  }
  UINTN  Linear = LinearOf (Address);
  // Last is the inclusive end, to match the inclusive write limit. It can be formed because a zero
  // length has already returned, and the Last < Linear test catches a range that wraps around.
  UINTN  Last   = Linear + *NumBytes - 1;
  if ((Linear < mWriteBase) || (Last > mWriteLimit) || (Last < Linear)) {
    return EFI_INVALID_PARAMETER;
  }
  if (gSpiPfatEnable && (mPfatProtocol != NULL)) {
    // The protocol is given the address in the whole-part CPU view, not the linear address used
    // for controller cycles.
    mPfatProtocol->Write (mPfatProtocol, (UINT32)Address, (UINT32)*NumBytes, (UINT8 *)Source);
    mPfatProtocol->Execute (mPfatProtocol, FALSE);
    return EFI_SUCCESS;
  }
  if (!mDescriptorMode) {
    // Software sequencing programs one byte per cycle. Each cycle is atomic, so the controller
    // sends the first prefix opcode ahead of each program opcode.
    for (UINTN Index = 0; Index < *NumBytes; Index++) {
      MmioWrite8 (Spi (R_PCH_SPI_FDATA00), Source[Index]);
      EFI_STATUS  Status = SpiRunCycle (FALSE, (UINT32)(Linear + Index), 0, SPI_OPCODE_PROGRAM, FALSE, TRUE, TRUE);
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }
    return EFI_SUCCESS;
  }
  UINTN  Done = 0;
  while (Done < *NumBytes) {
    UINTN  Position = Linear + Done;
    // The first chunk stops at the next multiple of SPI_MAX_DATA, and later ones start aligned.
    // With a maximum of 64, a write at 0x1030 begins with 16 bytes. This keeps a cycle from
    // straddling a flash page, where a page program would wrap.
    UINTN  Chunk    = SPI_MAX_DATA - (Position % SPI_MAX_DATA);
    if (Chunk > *NumBytes - Done) {
      Chunk = *NumBytes - Done;
    }
    WriteFdata (Source + Done, Chunk);
    EFI_STATUS  Status = SpiRunCycle (TRUE, (UINT32)Position, (UINT8)(Chunk - 1), HSFC_CYCLE_WRITE, FALSE, FALSE, TRUE);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    Done += Chunk;
  }
  return EFI_SUCCESS;
}

// Size is signed and is used up one block at a time, so a partial block counts as a full one:
// 0x1800 bytes with 4 KiB blocks erase two. Zero or a negative size erases nothing.
EFI_STATUS
EFIAPI
SpiRomErase (
  IN FLASH_DEVICE  *Device,
  IN UINTN         Address,
  IN INTN          Size
  )
{
  UINTN  BlockSize = mSpiConfig.EraseBlockSize;
  // The constructor zeroes the configuration, so this also stops an erase before a part has been
  // recognised.
  if (BlockSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN  Translated;
  if (!EFI_ERROR (SpiTranslateAddress (Address, &Translated))) {
    Address = Translated;
  }
  // Rounds down to the start of the block; the mask is valid only for block sizes that are powers
  // of two.
  Address &= ~(BlockSize - 1);
  UINTN  Linear = LinearOf (Address);

  if (gSpiPfatEnable && (mPfatProtocol != NULL)) {
    for (INTN Left = Size; Left > 0; Left -= (INTN)BlockSize, Address += BlockSize) {
      mPfatProtocol->Erase (mPfatProtocol, (UINT32)Address);
    }
    // The block erases are issued one by one and followed by a single Execute for the whole batch.
    mPfatProtocol->Execute (mPfatProtocol, FALSE);
    return EFI_SUCCESS;
  }
  for (INTN Left = Size; Left > 0; Left -= (INTN)BlockSize, Linear += BlockSize) {
    // Blocks outside the writable range are passed over without an error, so a request that
    // overlaps the edge still erases the blocks inside it.
    if ((Linear < mWriteBase) || (Linear + BlockSize - 1 > mWriteLimit)) {
      continue;
    }
    EFI_STATUS  Status = mDescriptorMode
                         ? SpiRunCycle (TRUE, (UINT32)Linear, 0, HSFC_CYCLE_ERASE, FALSE, FALSE, FALSE)
                         : SpiRunCycle (FALSE, (UINT32)Linear, 0, SPI_OPCODE_ERASE, FALSE, TRUE, FALSE);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SpiAccessLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // The module state is reset before DxeSpiAccessInit runs, so that a configuration set during
  // that call is not wiped afterwards.
  mSpiBase  = ComputeSpiBase ();
  mBiosBase = SPI_BIOS_BASE_DEFAULT;
  mBiosSize = SPI_BIOS_SIZE_DEFAULT;
  mDescriptorMode = FALSE;
  ZeroMem (&mSpiConfig, sizeof (mSpiConfig));
  EFI_STATUS  Status = DxeSpiAccessInit (ImageHandle, SystemTable);
  // The addresses of the variables are registered, not their current values, and this happens
  // whatever status the initialisation returned. The destructor has to remove the same two
  // addresses.
  KoltAddRuntimePointer ((VOID **)&mBiosBase);
  KoltAddRuntimePointer ((VOID **)&mSpiBase);
  return Status;
}

EFI_STATUS
EFIAPI
SpiAccessLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  DxeSpiAccessFini ();
  KoltRemoveRuntimePointer ((VOID **)&mBiosBase);
  KoltRemoveRuntimePointer ((VOID **)&mSpiBase);
  return EFI_SUCCESS;
}
