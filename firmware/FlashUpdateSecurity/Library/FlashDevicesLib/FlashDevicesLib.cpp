/** @file
  Selection of the board's flash part: walks the supported-part settings,
  builds a FLASH_DEVICE for each candidate and has the flash part support
  recognise it. The token of the part found is remembered for later modules.
**/
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DualModePcdLib.h>
#include <Library/FdSupportLib.h>
#include <Library/FlashDevicesLib.h>

namespace {

// Finds the flash part by trying candidate tokens until one is recognised. For each token the
// settings are copied into a static record and buffer, turned into a FLASH_DEVICE, made the
// current part and then checked against the hardware. This storage is shared by all candidates, so
// each probe overwrites the previous one and returned pointers describe only the latest. The
// constructor runs the selection once, and the token found is written back so that a later
// selection tries it first.
FLASH_DEVICE             mFlashDeviceInstance;
FLASH_DEVICE_PCD_RECORD  mFlashDeviceRecord;
UINT8                    mLpcConfigValue[32];
UINT8                    mSpiConfigValue[SPI_CONFIG_VALUE_SIZE];
// A built device's DeviceConfig points to this or to mSpiConfig, so building another device of the
// same kind changes the configuration of the earlier one.
LPC_FLASH_CONFIG         mLpcConfig;
SPI_FLASH_CONFIG         mSpiConfig;

/// Fixed setting of the second variant: admits the common-ID entry.
[[maybe_unused]] constexpr BOOLEAN  PcdCommonvidCommondidSpiEnable = TRUE;

UINT32
ReadSelectedToken (
  VOID
  )
{
#if BOARD_VARIANT == 2
  return LibPcdGetEx32 (&gFlashDeviceInfoPcdGuid, FLASH_DEVICE_SELECTED_TOKEN_V2);
#else
  return LibPcdGet32 (FLASH_DEVICE_SELECTED_TOKEN_V1);
#endif
}

VOID
WriteSelectedToken (
  IN UINT32  Token
  )
{
#if BOARD_VARIANT == 2
  LibPcdSetEx32 (&gFlashDeviceInfoPcdGuid, FLASH_DEVICE_SELECTED_TOKEN_V2, Token);
#else
  LibPcdSet32 (FLASH_DEVICE_SELECTED_TOKEN_V1, Token);
#endif
}

VOID
CopyName (
  OUT CHAR8        *Dest,
  IN  CONST CHAR8  *Source,
  IN  UINTN        SourceSize
  )
{
  // Clearing first pads short names with zeros and leaves an absent name empty. A source of
  // FLASH_NAME_LENGTH bytes or more is cut there, with no terminator added.
  ZeroMem (Dest, FLASH_NAME_LENGTH);
  if (Source == NULL) {
    return;
  }
  UINTN  Length = (SourceSize < FLASH_NAME_LENGTH) ? SourceSize : FLASH_NAME_LENGTH;
  CopyMem (Dest, Source, Length);
}

#if BOARD_VARIANT == 2
/// Next token of the info space, passing over the remembering setting and
/// the common-ID entry (second variant).
UINTN
NextCandidate (
  IN UINTN  Token
  )
{
  do {
    // A token of 0 marks the end of the space and is passed on to stop the caller's walk.
    Token = LibPcdGetNextToken (&gFlashDeviceInfoPcdGuid, Token);
  } while ((Token == FLASH_DEVICE_SELECTED_TOKEN_V2) || (Token == FLASH_DEVICE_COMMON_ID));
  return Token;
}
#endif

}  // namespace

UINT8
EFIAPI
FlashDevicesSizeCode (
  IN UINT64  Bytes
  )
{
  // Code n stands for exactly 64 KB shifted left by n: 0x20000 gives 1, 0x800000 gives 7 and
  // 0x1000000 gives 8. Sizes in between are not rounded but reported as unknown.
  for (UINT8 Code = 1; Code <= 8; Code++) {
    if (Bytes == (0x10000ULL << Code)) {
      return Code;
    }
  }
#if BOARD_VARIANT == 2
  // 32 MB continues the same series (0x10000 shifted by 9) but has a code only on this variant.
  if (Bytes == 0x2000000ULL) {
    return 9;
  }
#endif
  return FLASH_SIZE_CODE_UNKNOWN;
}

EFI_STATUS
EFIAPI
FlashDevicesBuildDevice (
  IN  FLASH_DEVICE_PCD_RECORD  *Record,
  OUT FLASH_DEVICE             *Device
  )
{
  // All refusals come before the first write, so a rejected record leaves Device and the static
  // configurations as they were.
  if ((Record == NULL) || (Device == NULL) || (Record->DeviceConfig == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Record->Info.DeviceType > SpiRomType) {
    return EFI_DEVICE_ERROR;
  }
  ZeroMem (Device, sizeof (*Device));
  Device->DeviceType             = Record->Info.DeviceType;
  Device->DeviceInfo.Id          = Record->Info.Id;
  Device->DeviceInfo.ExtId       = Record->Info.ExtId;
  Device->DeviceInfo.BlockSize   = Record->Info.BlockSize;
  Device->DeviceInfo.BlockCount  = Record->Info.BlockCount;
  Device->DeviceInfo.BlockMapEnd = 0xFFFF;
  CopyMem (Device->DeviceInfo.VendorName, Record->VendorName, FLASH_NAME_LENGTH);
  CopyMem (Device->DeviceInfo.DeviceName, Record->DeviceName, FLASH_NAME_LENGTH);
  // Widened to 64 bits before multiplying so the product cannot wrap at 32 bits. BlockSize counts
  // 256-byte units: 0x10 times 0x1000 blocks times 256 is 0x1000000, or 16 MB, which gives size
  // code 8.
  UINT64  PartSize = (UINT64)Record->Info.BlockSize * Record->Info.BlockCount * 256;
  Device->DeviceInfo.SizeCode = FlashDevicesSizeCode (PartSize);

  if (Record->Info.DeviceType != SpiRomType) {
    // The stored LPC value starts with a 32-bit field that is not part of LPC_FLASH_CONFIG, so the
    // copy begins after it.
    CopyMem (&mLpcConfig, (UINT8 *)Record->DeviceConfig + sizeof (UINT32), sizeof (mLpcConfig));
    Device->DeviceConfig = &mLpcConfig;
    return EFI_SUCCESS;
  }
  CONST SPI_FLASH_CONFIG_VALUE  *Value = (CONST SPI_FLASH_CONFIG_VALUE *)Record->DeviceConfig;
  ZeroMem (&mSpiConfig, sizeof (mSpiConfig));
  CopyMem (mSpiConfig.Opcode, Value->Opcode, sizeof (mSpiConfig.Opcode));
  mSpiConfig.OpcodeType      = Value->OpcodeType;
  mSpiConfig.PrefixOpcode[0] = Value->PrefixOpcode[0];
  mSpiConfig.PrefixOpcode[1] = Value->PrefixOpcode[1];
  // Packs seven bytes into one word: bytes 0 to 3 give bits 0 to 3, byte 4 bits 4 to 6, byte 5
  // bits 7 to 9 and byte 6 bit 10. The masks keep a large byte from spilling into its neighbour's
  // bits. The bytes 1, 0, 1, 0, 2, 3, 1 give 0x5A5.
  mSpiConfig.Flags = (UINT32)(Value->FlagBytes[0] & 1) |
                     ((UINT32)(Value->FlagBytes[1] & 1) << 1) |
                     ((UINT32)(Value->FlagBytes[2] & 1) << 2) |
                     ((UINT32)(Value->FlagBytes[3] & 1) << 3) |
                     ((UINT32)(Value->FlagBytes[4] & 7) << 4) |
                     ((UINT32)(Value->FlagBytes[5] & 7) << 7) |
                     ((UINT32)(Value->FlagBytes[6] & 1) << 10);
  CopyMem (mSpiConfig.Reserved, Value->Carried, sizeof (mSpiConfig.Reserved));
  mSpiConfig.FlashSize      = (UINT32)PartSize;
  mSpiConfig.EraseBlockSize = Value->EraseBlockSize;
  mSpiConfig.Reserved2      = Value->SecondSize;
  Device->DeviceConfig = &mSpiConfig;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
FlashDevicesAttach (
  IN FLASH_DEVICE_PCD_RECORD  *Record
  )
{
  EFI_STATUS  Status = FlashDevicesBuildDevice (Record, &mFlashDeviceInstance);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Has to precede the recognition, which takes no argument and works on the current part.
  SetFlashDevice (&mFlashDeviceInstance);
  return FlashDeviceRecognize ();
}

FLASH_DEVICE_PCD_RECORD *
EFIAPI
FlashDevicesProbeEntry (
  IN UINTN  *Token
  )
{
  if (Token == NULL) {
    return NULL;
  }
  // A missing setting makes the candidate fail: an assertion in debug
  // builds, silently in release builds (the walk goes on).
  UINTN  Size           = LibPcdGetExSize (&gFlashDeviceInfoPcdGuid, *Token);
  VOID   *PcdFlashDevice = LibPcdGetExPtr (&gFlashDeviceInfoPcdGuid, *Token);
  ASSERT (PcdFlashDevice != ((void *) 0));
  // A value shorter than the fixed information structure is refused, since the copy below would
  // read past its end.
  if ((PcdFlashDevice == NULL) || (Size < sizeof (FLASH_DEVICE_INFO_VALUE))) {
    return NULL;
  }
  ZeroMem (&mFlashDeviceRecord, sizeof (mFlashDeviceRecord));
  mFlashDeviceRecord.Size = (UINT32)(Size + 12);
  CopyMem (&mFlashDeviceRecord.Info, PcdFlashDevice, sizeof (FLASH_DEVICE_INFO_VALUE));

  UINT8  *Buffer;
  UINTN  BufferSize;
  // The type decides which buffer receives the configuration. A type in this range without an LPC
  // command set gets through here but is turned down later by FlashDeviceRecognize.
  if (mFlashDeviceRecord.Info.DeviceType <= FlashTypeNotSupported) {
    Buffer = mLpcConfigValue;
    BufferSize = sizeof (mLpcConfigValue);
  } else if (mFlashDeviceRecord.Info.DeviceType == SpiRomType) {
    Buffer = mSpiConfigValue;
    BufferSize = sizeof (mSpiConfigValue);
  } else {
    ASSERT_EFI_ERROR (EFI_DEVICE_ERROR);
    return NULL;
  }
  VOID   *DeviceConfig = LibPcdGetExPtr (&gFlashDeviceConfigPcdGuid, *Token);
  UINTN  ConfigSize    = LibPcdGetExSize (&gFlashDeviceConfigPcdGuid, *Token);
  ASSERT (DeviceConfig != ((void *) 0));
  if (DeviceConfig == NULL) {
    return NULL;
  }
  // A value longer than its static buffer, or shorter than the
  // configuration it must hold, is refused rather than copied.
  UINTN  Needed = (Buffer == mSpiConfigValue) ? SPI_CONFIG_VALUE_SIZE : LPC_CONFIG_VALUE_SIZE;
  if ((ConfigSize > BufferSize) || (ConfigSize < Needed)) {
    return NULL;
  }
  // Clears what a previous candidate with a longer value may have left behind.
  ZeroMem (Buffer, BufferSize);
  CopyMem (Buffer, DeviceConfig, ConfigSize);
  mFlashDeviceRecord.DeviceConfig = Buffer;

  // Names are optional: a missing one leaves the field empty and does not fail the candidate.
  CopyName (mFlashDeviceRecord.VendorName, (CONST CHAR8 *)LibPcdGetExPtr (&gFlashDeviceVendorNamePcdGuid, *Token),
            LibPcdGetExSize (&gFlashDeviceVendorNamePcdGuid, *Token));
  CopyName (mFlashDeviceRecord.DeviceName, (CONST CHAR8 *)LibPcdGetExPtr (&gFlashDevicePartNamePcdGuid, *Token),
            LibPcdGetExSize (&gFlashDevicePartNamePcdGuid, *Token));

  // The device is attached as part of the probe, so a non-NULL result means the hardware answered
  // with the expected ID.
  return (FlashDevicesAttach (&mFlashDeviceRecord) == EFI_SUCCESS) ? &mFlashDeviceRecord : NULL;
}

FLASH_DEVICE *
EFIAPI
FlashDevicesSelect (
  VOID
  )
{
#if BOARD_VARIANT == 2
  // The remembered part is probed first (the common-ID entry too) and the
  // walk goes on after it: tokens before it are not retried.
  UINTN  Token = ReadSelectedToken ();
  // With nothing remembered, or with the remembering setting's own token stored, the walk starts
  // at the next real candidate.
  if ((Token == 0) || (Token == FLASH_DEVICE_SELECTED_TOKEN_V2)) {
    Token = NextCandidate (Token);
  }
  while (Token != 0) {
    if ((Token != FLASH_DEVICE_COMMON_ID) || PcdCommonvidCommondidSpiEnable) {
      if (FlashDevicesProbeEntry (&Token) != NULL) {
        WriteSelectedToken ((UINT32)Token);
        return &mFlashDeviceInstance;
      }
    }
    Token = NextCandidate (Token);
  }
  ASSERT (PcdCommonvidCommondidSpiEnable);
  if (!PcdCommonvidCommondidSpiEnable) {
    return NULL;
  }
  // NextCandidate passes over the common-ID entry, so it is tried here as the last resort, after
  // the specific parts have failed.
  Token = FLASH_DEVICE_COMMON_ID;
  FLASH_DEVICE_PCD_RECORD  *FlashDeviceInstance = FlashDevicesProbeEntry (&Token);
  ASSERT (FlashDeviceInstance);
  if (FlashDeviceInstance == NULL) {
    return NULL;
  }
  WriteSelectedToken (FLASH_DEVICE_COMMON_ID);
  return &mFlashDeviceInstance;
#else
  UINTN    Token   = ReadSelectedToken ();
  // A remembered token is probed once before any walking; a token of 0 means there is none and the
  // walk starts at once.
  BOOLEAN  Walking = (BOOLEAN)(Token == 0);
  for (;;) {
    if (Walking) {
      Token = LibPcdGetNextToken (&gFlashDeviceInfoPcdGuid, Token);
      if (Token == 0) {
        // The end of the walk clears the remembered token, so the next selection starts with a
        // full walk.
        WriteSelectedToken (0);
        return NULL;
      }
    }
    if (FlashDevicesProbeEntry (&Token) != NULL) {
      WriteSelectedToken ((UINT32)Token);
      return &mFlashDeviceInstance;
    }
    if (!Walking) {
      // When the remembered part fails, the walk restarts from the beginning, so unlike on the
      // second variant the tokens before it are tried too.
      Token   = 0;
      Walking = TRUE;
    }
  }
#endif
}

EFI_STATUS
EFIAPI
FlashDevicesLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // The result is not passed on: the constructor succeeds even when no part was recognised.
  FlashDevicesSelect ();
  return EFI_SUCCESS;
}
