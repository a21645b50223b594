/** @file
  Flash part support: the current part record and its operations,
  dispatched by part type to the LPC command sets or to the SPI controller.
  Program and erase are always bracketed by the flash write enable; the
  disable runs on every path once the enable succeeded.
**/
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/FdSupportLib.h>
#include <Library/FlashWriteEnableLib.h>
#include <Library/IoLib.h>
#include <Library/KoltRegistrationLib.h>
#include <Library/SpiAccessLib.h>
#include <Library/TimerLib.h>

namespace {

// Holds one current flash part and routes recognise, read, program, erase and block-size requests
// by its DeviceType. LPC parts are driven here with command bytes written straight to
// memory-mapped addresses, and SPI parts are handed to the SpiRom calls. SetFlashDevice has to
// come first: until then the dispatchers assert in debug builds and otherwise return
// EFI_NOT_READY, or 0 for the block size. The LPC command routines rely on the dispatchers for the
// write enable and do not open the part themselves.
FLASH_DEVICE  *mFlashDevice = NULL;

constexpr UINTN  k4KB  = 0x1000;
constexpr UINTN  k64KB = 0x10000;

LPC_FLASH_CONFIG *
LpcConfig (
  IN FLASH_DEVICE  *Device
  )
{
  // Valid only for the two LPC types, because an SPI part keeps a different structure behind
  // DeviceConfig.
  return (LPC_FLASH_CONFIG *)Device->DeviceConfig;
}

/// LPC type 1: waits until bit 6 of the unit's first byte stops toggling
/// and the unit's first CheckBytes read erased. FALSE when the bound ran out.
BOOLEAN
LpcType1WaitErased (
  IN UINTN  Address,
  IN UINTN  CheckBytes
  )
{
  // While an erase runs, bit 6 flips on successive reads, so two equal reads in a row mean the
  // part has stopped working on it.
  UINT8  Previous = (UINT8)(MmioRead8 (Address) & BIT6);
  for (UINTN Round = 0; Round < LPC_TYPE1_ERASE_POLL_ROUNDS; Round++) {
    MicroSecondDelay (2);
    UINT8  Current = (UINT8)(MmioRead8 (Address) & BIT6);
    if (Current == Previous) {
      BOOLEAN  Erased = TRUE;
      // A steady bit 6 alone is not taken as success. If one of the checked bytes is not yet 0xFF,
      // polling goes on until the rounds run out.
      for (UINTN Index = 0; Index < CheckBytes; Index++) {
        if (MmioRead8 (Address + Index) != 0xFF) {
          Erased = FALSE;
          break;
        }
      }
      if (Erased) {
        MicroSecondDelay (2);
        return TRUE;
      }
    }
    Previous = Current;
  }
  return FALSE;
}

/// LPC type 2: polls the status byte until bit 7 (ready). FALSE on time-out.
BOOLEAN
LpcType2WaitReady (
  IN UINTN  Address
  )
{
  // Waited adds up only the 2 microsecond delays, not the time the reads take, so the real wait
  // can be somewhat longer than the limit. The caller must already have written 0x70, otherwise
  // the address returns array data instead of status.
  for (UINTN Waited = 0; Waited < LPC_TYPE2_POLL_LIMIT_US; Waited += 2) {
    if ((MmioRead8 (Address) & BIT7) != 0) {
      return TRUE;
    }
    MicroSecondDelay (2);
  }
  return FALSE;
}

}  // namespace

EFI_STATUS
EFIAPI
LpcType1Recognize (
  IN FLASH_DEVICE  *Device
  )
{
  if ((Device == NULL) || (Device->DeviceType != LpcFlashType1) || (Device->DeviceConfig == NULL)) {
    return EFI_UNSUPPORTED;
  }
  LPC_FLASH_CONFIG  *Config = LpcConfig (Device);
  // The 0xAA, 0x55 unlock pair followed by 0x90 switches the part to ID mode, in which IdAddress
  // returns the ID instead of array contents.
  MmioWrite8 ((UINTN)Config->Command1Address, 0xAA);
  MmioWrite8 ((UINTN)Config->Command2Address, 0x55);
  MmioWrite8 ((UINTN)Config->Command1Address, 0x90);
  UINT16  Id = MmioRead16 ((UINTN)Config->IdAddress);
  // Leaves ID mode before the comparison, so the part is back to normal reads whether or not the
  // ID matches.
  MmioWrite8 ((UINTN)Config->Command1Address, 0xF0);
  // Only the low 16 bits of the configured Id take part in the comparison.
  return (Id == (UINT16)Device->DeviceInfo.Id) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
LpcType1Program (
  IN     FLASH_DEVICE  *Device,
  IN     UINTN         Address,
  IN     CONST UINT8   *Source,
  IN OUT UINTN         *NumBytes
  )
{
  // A toggle that does not settle within the poll bound is recorded (the
  // count and EFI_DEVICE_ERROR) and the program goes on while the byte reads
  // back as written; a byte that reads back different ends it at once.
  LPC_FLASH_CONFIG  *Config = LpcConfig (Device);
  // The requested count is saved because *NumBytes is overwritten with an index on failure while
  // the loop may still go on. On full success *NumBytes keeps the caller's value.
  UINTN             Count   = *NumBytes;
  EFI_STATUS        Status  = EFI_SUCCESS;
  for (UINTN Index = 0; Index < Count; Index++) {
    UINTN  Target = Address + Index;
    // Bytes that already hold the wanted value are skipped, which saves a program cycle for each
    // of them.
    if (MmioRead8 (Target) == Source[Index]) {
      continue;
    }
    // The unlock pair and 0xA0 arm the part for a single byte, so the whole sequence is repeated
    // for each byte written.
    MmioWrite8 ((UINTN)Config->Command1Address, 0xAA);
    MmioWrite8 ((UINTN)Config->Command2Address, 0x55);
    MmioWrite8 ((UINTN)Config->Command1Address, 0xA0);
    MmioWrite8 (Target, Source[Index]);
    MicroSecondDelay (2);
    UINT8    Previous = MmioRead8 (Target);
    BOOLEAN  Settled  = FALSE;
    for (UINTN Round = 0; Round < LPC_TYPE1_PROGRAM_POLL_ROUNDS; Round++) {
      MicroSecondDelay (2);
      UINT8  Current = MmioRead8 (Target);
      // The whole byte is compared here, not just bit 6: two equal reads 2 microseconds apart
      // count as settled, and the read-back below then decides whether the value is right.
      if (Current == Previous) {
        Settled = TRUE;
        break;
      }
      Previous = Current;
    }
    if (!Settled) {
      *NumBytes = Index;
      Status    = EFI_DEVICE_ERROR;
    }
    if (MmioRead8 (Target) != Source[Index]) {
      *NumBytes = Index;
      return EFI_DEVICE_ERROR;
    }
  }
  return Status;
}

EFI_STATUS
EFIAPI
LpcType1Erase (
  IN FLASH_DEVICE  *Device,
  IN UINTN         Address,
  IN UINTN         Size
  )
{
  if ((Size == 0) || ((Size % k4KB) != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  LPC_FLASH_CONFIG  *Config  = LpcConfig (Device);
  // The whole size picks the unit. 0x20000 is a multiple of 64 KB and takes two block erases with
  // 0x50, while 0x11000 is not and takes seventeen 4 KB sector erases with 0x30. Address alignment
  // is not checked, so the caller must pass a unit boundary.
  BOOLEAN           Blocks   = (BOOLEAN)((Size >= k64KB) && ((Size % k64KB) == 0));
  UINTN             Unit     = Blocks ? k64KB : k4KB;
  UINT8             Command  = Blocks ? 0x50 : 0x30;
  EFI_STATUS        Result   = EFI_SUCCESS;

  for (UINTN Offset = 0; Offset < Size; Offset += Unit) {
    UINTN  UnitAddress = Address + Offset;
    // Erase needs two unlock rounds: the first arms it with 0x80, the second precedes the unit
    // command, which goes to the unit's own address.
    MmioWrite8 ((UINTN)Config->Command1Address, 0xAA);
    MmioWrite8 ((UINTN)Config->Command2Address, 0x55);
    MmioWrite8 ((UINTN)Config->Command1Address, 0x80);
    MmioWrite8 ((UINTN)Config->Command1Address, 0xAA);
    MmioWrite8 ((UINTN)Config->Command2Address, 0x55);
    MmioWrite8 (UnitAddress, Command);
    if (!LpcType1WaitErased (UnitAddress, Blocks ? 8 : 4)) {
      // A unit that did not erase ends the call: later units stay as they are.
      Result = EFI_DEVICE_ERROR;
      break;
    }
  }
  return Result;
}

EFI_STATUS
EFIAPI
LpcType2Recognize (
  IN FLASH_DEVICE  *Device
  )
{
  if ((Device == NULL) || (Device->DeviceType != LpcFlashType2) || (Device->DeviceConfig == NULL)) {
    return EFI_UNSUPPORTED;
  }
  // This command set needs no unlock writes, so the ID command, the ID read and the return to
  // array reads with 0xFF use the same address.
  UINTN  IdAddress = (UINTN)LpcConfig (Device)->IdAddress;
  MmioWrite8 (IdAddress, 0x90);
  UINT16  Id = MmioRead16 (IdAddress);
  MmioWrite8 (IdAddress, 0xFF);
  return (Id == (UINT16)Device->DeviceInfo.Id) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
LpcType2Program (
  IN     FLASH_DEVICE  *Device,
  IN     UINTN         Address,
  IN     CONST UINT8   *Source,
  IN OUT UINTN         *NumBytes,
  IN     UINTN         LbaWriteAddress
  )
{
  EFI_STATUS  Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < *NumBytes; Index++) {
    UINTN  Target = Address + Index;
    // 0x40 announces a byte program, the next write carries the data, and 0x70 makes the address
    // return the status byte that LpcType2WaitReady polls. Unlike type 1, bytes that already match
    // are written again.
    MmioWrite8 (Target, 0x40);
    MmioWrite8 (Target, Source[Index]);
    MmioWrite8 (Target, 0x70);
    if (!LpcType2WaitReady (Target)) {
      *NumBytes = Index;
      Status    = EFI_DEVICE_ERROR;
      break;
    }
  }
  // Runs after success and after a time-out alike: 0x50 clears the status register and 0xFF
  // returns the part to array reads. Without the latter, later reads would return status instead
  // of data.
  MmioWrite8 (LbaWriteAddress, 0x50);
  MmioWrite8 (LbaWriteAddress, 0xFF);
  return Status;
}

EFI_STATUS
EFIAPI
LpcType2Erase (
  IN FLASH_DEVICE  *Device,
  IN UINTN         Address,
  IN UINTN         Size
  )
{
  // A size of 0 passes this check and returns success without touching the part, whereas type 1
  // rejects it.
  if ((Size % k64KB) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS  Result = EFI_SUCCESS;
  for (UINTN Offset = 0; Offset < Size; Offset += k64KB) {
    UINTN  Block = Address + Offset;
    // 0x20 followed by the confirm byte 0xD0 starts the block erase; 0x70 then selects status
    // reads for the poll.
    MmioWrite8 (Block, 0x20);
    MmioWrite8 (Block, 0xD0);
    MmioWrite8 (Block, 0x70);
    BOOLEAN  Ready = LpcType2WaitReady (Block);
    MmioWrite8 (Block, 0x50);
    // The return to array reads is written at offset 0xC0000 of the 1 MB range holding the block.
    // For a block at 0xFFE30000 that is 0xFFEC0000.
    MmioWrite8 ((Block & ~(UINTN)0xFFFFF) | 0xC0000, 0xFF);
    if (!Ready) {
      // A block that timed out ends the call with the failure.
      Result = EFI_DEVICE_ERROR;
      break;
    }
  }
  return Result;
}

EFI_STATUS
EFIAPI
SetFlashDevice (
  IN FLASH_DEVICE  *Device
  )
{
  if (Device == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the pointer is kept, so the record and the configuration it points to must stay valid as
  // long as the part is in use.
  mFlashDevice = Device;
  return EFI_SUCCESS;
}

FLASH_DEVICE *
EFIAPI
GetFlashDevice (
  VOID
  )
{
  return mFlashDevice;
}

EFI_STATUS
EFIAPI
FlashDeviceRecognize (
  VOID
  )
{
  ASSERT (mFlashDevice != ((void *) 0));
  if (mFlashDevice == NULL) {
    return EFI_NOT_READY;
  }
  switch (mFlashDevice->DeviceType) {
    case LpcFlashType1: return LpcType1Recognize (mFlashDevice);
    case LpcFlashType2: return LpcType2Recognize (mFlashDevice);
    case SpiRomType:    return SpiRomRecognize (mFlashDevice);
    default:            return EFI_UNSUPPORTED;
  }
}

EFI_STATUS
EFIAPI
FlashDeviceRead (
  OUT UINT8  *Dest,
  IN  UINTN  FlashAddress,
  IN  UINTN  Size
  )
{
  ASSERT (mFlashDevice != ((void *) 0));
  if (mFlashDevice == NULL) {
    return EFI_NOT_READY;
  }
  switch (mFlashDevice->DeviceType) {
    case LpcFlashType1:
    case LpcFlashType2:
      // LPC parts are memory-mapped, so FlashAddress is read directly; an SPI part has to go
      // through its controller routine.
      MmioReadBuffer8 (FlashAddress, Size, Dest);
      return EFI_SUCCESS;
    case SpiRomType:
      return SpiRomRead (mFlashDevice, Dest, FlashAddress, Size);
    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS
EFIAPI
FlashDeviceProgram (
  IN     UINT8  *FlashAddress,
  IN     UINT8  *Source,
  IN OUT UINTN  *NumBytes,
  IN     UINTN  LbaWriteAddress
  )
{
  ASSERT (mFlashDevice != ((void *) 0));
  if (mFlashDevice == NULL) {
    return EFI_NOT_READY;
  }
  // Arguments are checked before the write enable, so a rejected call never opens the part for
  // writing.
  if ((NumBytes == NULL) || (Source == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS  Status = FlashWriteEnable (mFlashDevice);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  UINTN  Address = (UINTN)FlashAddress;
  switch (mFlashDevice->DeviceType) {
    case LpcFlashType1: Status = LpcType1Program (mFlashDevice, Address, Source, NumBytes); break;
    case LpcFlashType2: Status = LpcType2Program (mFlashDevice, Address, Source, NumBytes, LbaWriteAddress); break;
    case SpiRomType:    Status = SpiRomProgram (mFlashDevice, Address, Source, NumBytes); break;
    // An unknown type breaks out of the switch instead of returning, so the write disable below
    // still runs.
    default:            Status = EFI_UNSUPPORTED; break;
  }
  FlashWriteDisable (mFlashDevice);
  return Status;
}

EFI_STATUS
EFIAPI
FlashDeviceErase (
  IN UINTN  FlashAddress,
  IN UINTN  Size
  )
{
  ASSERT (mFlashDevice != ((void *) 0));
  if (mFlashDevice == NULL) {
    return EFI_NOT_READY;
  }
  EFI_STATUS  Status = FlashWriteEnable (mFlashDevice);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  switch (mFlashDevice->DeviceType) {
    case LpcFlashType1: Status = LpcType1Erase (mFlashDevice, FlashAddress, Size); break;
    case LpcFlashType2: Status = LpcType2Erase (mFlashDevice, FlashAddress, Size); break;
    case SpiRomType:    Status = SpiRomErase (mFlashDevice, FlashAddress, (INTN)Size); break;
    default:            Status = EFI_UNSUPPORTED; break;
  }
  // Status keeps the result of the erase itself, which is what the caller receives.
  FlashWriteDisable (mFlashDevice);
  return Status;
}

UINTN
EFIAPI
FlashDeviceBlockSize (
  VOID
  )
{
  ASSERT (mFlashDevice != ((void *) 0));
  // BlockSize counts units of 256 bytes: 0x10 gives 0x1000 (4 KB) and 0x100 gives 0x10000 (64 KB).
  return (mFlashDevice == NULL) ? 0 : (UINTN)mFlashDevice->DeviceInfo.BlockSize * 256;
}

EFI_STATUS
EFIAPI
FdSupportLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // The address of the variable is registered, not its present value, since SetFlashDevice may
  // change the pointer later.
  KoltAddRuntimePointer ((VOID **)&mFlashDevice);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
FdSupportLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // Must name the same address as the constructor did, because the variable goes away with the
  // image.
  KoltRemoveRuntimePointer ((VOID **)&mFlashDevice);
  return EFI_SUCCESS;
}
