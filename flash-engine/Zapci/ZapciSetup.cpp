/** @file
  ZAPCI set-up of a flash run (InitialSmi), the secure-boot test, the query
  options, the reads of the current ROM and the settings kept across a
  secure-flash reset in the FlashINISettings variable.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "EngineHelpers.h"
#include "EngineInit.h"
#include "EngineLog.h"
#include "PlatformIni.h"
#include "ZapciCalls.h"
#include "ZapciInternal.h"
#include "EngineBuild.h"

EFI_GUID  gFlashToolVariableGuid = { 0x382AF2BB, 0xFFFF, 0xABCD, { 0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77 } };

/// Size of the new image a flash run works with (the ROM size once set up).
UINT32  NewImageSize = 0;

STATIC BOOLEAN  mInitialSmiDone   = FALSE;
STATIC BOOLEAN  mSecureBootFlag   = FALSE;
STATIC BOOLEAN  mMeLocked         = FALSE;

//
// Secure-boot ranges: kept only by the secure-boot check
// (GetProtectRegionInfoForSecureBootFeature), zero when it has not run.
//
STATIC ENGINE_ROM_AREA  mSecureBootNvStorage;
STATIC ENGINE_ROM_AREA  mSecureBootFactoryCopy;

/// The kept range of Type (NV storage or factory copy); NULL for other types.
STATIC
ENGINE_ROM_AREA *
SecureBootRangeOf (
  IN UINT8  Type
  )
{
  if (Type == ROM_AREA_TYPE_NV_STORAGE) {
    return &mSecureBootNvStorage;
  }
  if (Type == ROM_AREA_TYPE_FACTORY_COPY) {
    return &mSecureBootFactoryCopy;
  }
  return NULL;
}

#define SETUP_MODE_MAX_SIZE  256
#define OEM4_VENDOR_ID       ENGINE_VENDOR_ID_OEM4

VOID
ResetZapciSetupState (
  VOID
  )
{
  mInitialSmiDone = FALSE;
  KeepSecureBootRanges (NULL, 0);
}

VOID
KeepSecureBootRanges (
  IN CONST WHOLE_ROM_MAP_ITEM  *Items OPTIONAL,
  IN UINTN                     Count
  )
{
  UINTN  Index;

  SetMem (&mSecureBootNvStorage, sizeof (mSecureBootNvStorage), 0);
  SetMem (&mSecureBootFactoryCopy, sizeof (mSecureBootFactoryCopy), 0);
  if (Items == NULL) {
    return;
  }
  for (Index = 0; (Index < Count) && (Items[Index].Size != 0); Index++) {
    ENGINE_ROM_AREA  *Range = SecureBootRangeOf (Items[Index].Type);
    if (Range == NULL) {
      continue;
    }
    Range->Type  = Items[Index].Type;
    Range->Start = Items[Index].StartAddress;
    Range->End   = Items[Index].EndAddress;
  }
}

ZAPCI_REPLACEABLE
BOOLEAN
GetSecureBootRange (
  IN  UINT8            Type,
  OUT ENGINE_ROM_AREA  *Area
  )
{
  CONST ENGINE_ROM_AREA  *Range = SecureBootRangeOf (Type);

  if ((Range == NULL) || (Area == NULL) || ((Range->Start == 0) && (Range->End == 0))) {
    return FALSE;
  }
  *Area = *Range;
  return TRUE;
}

BOOLEAN
IsInitialSmiDone (
  VOID
  )
{
  return mInitialSmiDone;
}

BOOLEAN
IsMeLocked (
  VOID
  )
{
  return mMeLocked;
}

ZAPCI_REPLACEABLE
BOOLEAN
IsSecureBootPresent (
  VOID
  )
{
  return mSecureBootFlag;
}

BOOLEAN
IsSecureBootSupport (
  OUT BOOLEAN  *OneEhFailed
  )
{
  UINT8       Data[SETUP_MODE_MAX_SIZE];
  UINTN       Size;
  UINT32      Attributes;
  EFI_STATUS  Status;

  TraceEnter (u"IsSecureBootSupport");
  *OneEhFailed = FALSE;
  KeepSecureBootRanges (NULL, 0);
  Size         = sizeof (Data);
  Status       = EFI_UNSUPPORTED;
  if ((gRT != NULL) && (gRT->GetVariable != NULL)) {
    Status = gRT->GetVariable ((CHAR16 *)u"SetupMode", &gEfiGlobalVariableGuid, &Attributes, &Size, Data);
  }
  if (EFI_ERROR (Status)) {
    mSecureBootFlag = FALSE;
    TraceExit (u"IsSecureBootSupport (Not support)");
    return FALSE;
  }
  mSecureBootFlag = TRUE;
  if (GetProtectRegionInfoForSecureBootFeature ()) {
    TraceExit (u"IsSecureBootSupport (Support)");
    return TRUE;
  }
  *OneEhFailed = TRUE;
  TraceExit (u"IsSecureBootSupport (Support, call 1E fail)");
  return FALSE;
}

STATIC
BOOLEAN
InitialSmiFail (
  IN CONST CHAR16  *Message,
  IN CONST CHAR16  *Trace
  )
{
  SMI_FlashComplete (TRUE);
  if (Message != NULL) {
    PrintError (Message);
  }
  TraceExit (Trace);
  return FALSE;
}

BOOLEAN
InitialSmi (
  IN BOOLEAN  CommonFlashCheck
  )
{
  ZAPCI_SUPPORT_INFO  Info;
  INT32               Result;
  BOOLEAN             OneEhFailed;
  BOOLEAN             SecureBoot;
  BOOLEAN             BvdtMap;
  UINT32              BlockSize;

  TraceEnter (u"InitialSmi");
  if (mInitialSmiDone) {
    TraceExit (u"InitialSmi (Already initialed)");
    return TRUE;
  }

  //
  // A new run: the write state starts clean.
  //
  ResetZapciWriteState ();

  ZeroMem (&Info, sizeof (Info));
  Result = SMI_IsSupport (&Info);
  if (Info.FilterData != 0) {
    // The set-up has no use for the command filter copy.
    FreePool ((VOID *)(UINTN)Info.FilterData);
    Info.FilterData = 0;
  }
  if (Result != 1) {
    SMI_FlashComplete (TRUE);
    PrintError (u"InitialSmi (SMI_IsSupport fail Status = %x)\n", (UINT32)Result);
    TraceExit (u"InitialSmi (SMI_IsSupport fail)");
    return FALSE;
  }

  if (CommonFlashCheck && gPlatformIniSettings.EnableCommonFlash) {
    if (!CommonFlashFeatureCheck (&g_sCurrentPlatformInfo, &g_sNewPlatformInfo)) {
      return InitialSmiFail (u"InitialSmi (CommonFlashFeatureCheck fail)\n", u"InitialSmi (CommonFlashFeatureCheck fail)");
    }
  }

  if (g_sFunctionalSwitch.DisableSecureCapsuleFlash && IsSecureImageFlagSet () && !IsSecureFlashPlatform ()) {
    if (IsVendorId (OEM4_VENDOR_ID)) {
      ConsolePrint (u"Please update to the same type of BIOS (v1.x)\r\n");
    } else {
      ConsolePrint (u"Not allow to flash secure BIOS on current platform.\r\n");
    }
    TraceExit (u"Not allow to flash secure BIOS on current platform.\n");
    return FALSE;
  }

  SecureBoot = IsSecureBootSupport (&OneEhFailed);
  (VOID)SecureBoot;
  if (mSecureBootFlag && OneEhFailed && !g_sFunctionalSwitch.SkipSecureBootProtectionCheck) {
    ConsolePrint (
      u"Flash process will be terminated!\r\n\r\nCurrent platform supports secure boot feature,\r\n"
      u" it must provide NV storage location by ZAPCI interface.\r\nPlease contact OEM BIOS engineer to add the feature.\r\n\r\n");
    ConsolePrint (
      u"Without this ZAPCI interface,\r\n the authenticate variables will be modified or cleared by flash process.\r\n\r\n"
      u"If you understand the risk and still want to flash.\r\nYou can use following command or platform.ini settings to ignore this error.\r\n");
    ConsolePrint (
      u"Command:\r\n        -skipsbp\r\nplatform.ini:\r\n        [EngineeringErrorDisable]\r\n        SkipSecureBootProtectionCheck=1\r\n\r\n");
    return InitialSmiFail (NULL, u"InitialSmi (ZAPCI 1E fail)");
  }

  BvdtMap = (BOOLEAN)(g_sFunctionalSwitch.UseBvdtRomMap && IsBvdtRomMapLoaded ());
  if (BvdtMap ? !GetPlatformRomMapBvdt () : !SMI_GetPlatformRomMap ()) {
    return InitialSmiFail (u"InitialSmi (SMI_GetPlatformRomMap fail)\n", u"InitialSmi (SMI_GetPlatformRomMap fail)");
  }

  if (!SMI_GetFlashPartInfo (&RomSize, &BlockSize, BlockTable)) {
    return InitialSmiFail (u"InitialSmi (SMI_GetFlashPartInfo fail)\n", u"InitialSmi (SMI_GetFlashPartInfo fail)");
  }
  NewWriteOffset = 0;
  NewImageSize   = RomSize;

  if (!g_sFunctionalSwitch.UseBvdtRomMap || IsBvdtRomMapLoaded ()) {
    mInitialSmiDone = TRUE;
  }
  TraceExit (u"InitialSmi");
  return TRUE;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// ROM reads
// ---------------------------------------------------------------------------

EFI_STATUS
ReadRomData (
  OUT UINT8    *Buffer,
  IN  BOOLEAN  ShowProgress
  )
{
  UINT32   Index;
  UINT32   Done;
  UINT32   Count;
  UINT32   Size;
  UINT8    Status;
  BOOLEAN  MeNote;

  TraceEnter (u"ReadRomData");
  Count = GetFlashBlockCount ();
  if (ShowProgress && (Count != 0)) {
    ShowFlashProgress (BlockTable[0].Address, BlockTable[0].Size);
  }
  SMI_APHookPoint (AP_HOOK_BEFORE_READ);

  MeNote = FALSE;
  Done   = 0;
  for (Index = 0; (Index < Count) && (Done < RomSize); Index++) {
    Size = BlockTable[Index].Size;
    if (Size > RomSize - Done) {
      // The block list never reads past the ROM size into the buffer.
      Size = RomSize - Done;
    }
    Status = SMI_ReadRom (BlockTable[Index].Address, Size, Buffer + Done);
    if (Status == ZAPCI_ME_LOCKED) {
      MeNote = TRUE;
    } else if (Status != ZAPCI_SUCCESS) {
      TraceExit (u"ReadRomData (SMI_ReadRom fail)");
      return EFI_UNSUPPORTED;
    }
    Done += Size;
    if (ShowProgress) {
      ShowFlashProgress (BlockTable[Index].Address, Size);
    }
  }
  if (ShowProgress) {
    EndProgress ();
  }
  //
  // The earlier engine clears the ME-lock flag after every ROM read.
  //
  mMeLocked = kEarlierEngineBuild ? FALSE : MeNote;
  if (mMeLocked) {
    ConsolePrint (u"ME is locked. The ME region of the saved file is invalid.");
  }
  LevelPrint (4, u"ME lock status = %d\r\n", (UINT32)mMeLocked);
  TraceExit (u"ReadRomData");
  return EFI_SUCCESS;
}

EFI_STATUS
ReadRomBiosOnlyData (
  OUT UINT8    *Buffer,
  IN  UINT32   RegionOffset,
  IN  UINT32   Size,
  IN  BOOLEAN  ShowProgress
  )
{
  UINT32  Index;
  UINT32  Done;
  UINT32  Count;
  UINT32  Start;
  UINT32  Chunk;
  UINT8   Status;

  TraceEnter (u"ReadRomBiosOnlyData");
  Count = GetFlashBlockCount ();
  if (Count == 0) {
    TraceExit (u"ReadRomBiosOnlyData (SMI_ReadRom fail)");
    return EFI_UNSUPPORTED;
  }
  Start = BlockTable[0].Address + RegionOffset;
  SMI_APHookPoint (AP_HOOK_BEFORE_READ);
  Done = 0;
  for (Index = 0; (Index < Count) && (Done < Size); Index++) {
    if (BlockTable[Index].Address < Start) {
      continue;
    }
    Chunk = BlockTable[Index].Size;
    if (Chunk > Size - Done) {
      Chunk = Size - Done;
    }
    Status = SMI_ReadRom (BlockTable[Index].Address, Chunk, Buffer + Done);
    if (Status != ZAPCI_SUCCESS) {
      TraceExit (u"ReadRomBiosOnlyData (SMI_ReadRom fail)");
      return EFI_UNSUPPORTED;
    }
    Done += Chunk;
    if (ShowProgress) {
      ShowFlashProgress (BlockTable[Index].Address, Chunk);
    }
  }
  if (ShowProgress) {
    EndProgress ();
  }
  TraceExit (u"ReadRomBiosOnlyData");
  return EFI_SUCCESS;
}

EFI_STATUS
ReadRomToBuffer (
  OUT UINT8      *Buffer,
  IN OUT UINT32  *Size
  )
{
  if ((Buffer == NULL) || (Size == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  if (*Size < RomSize) {
    return EFI_BUFFER_TOO_SMALL;
  }
  return ReadRomData (Buffer, TRUE);
}

EFI_STATUS
GetOnboardBiosImage (
  OUT UINT8      *Buffer OPTIONAL,
  IN OUT UINT32  *Size
  )
{
  EFI_STATUS  Status;

  TraceEnter (u"GetOnboardBiosImage");
  if (!InitialSmi (FALSE)) {
    TraceExit (u"GetOnboardBiosImage (InitialSmi fail)");
    return EFI_UNSUPPORTED;
  }
  if (Buffer == NULL) {
    *Size = RomSize;
    TraceExit (u"GetOnboardBiosImage (Query success)");
    return EFI_SUCCESS;
  }
  ShowConsoleCursor (FALSE);
  Status = ReadRomToBuffer (Buffer, Size);
  ShowConsoleCursor (TRUE);
  SMI_FlashComplete (TRUE);
  TraceExit (u"GetOnboardBiosImage");
  return Status;
}

EFI_STATUS
GetOnboardBiosOnlyImage (
  OUT UINT8      *Buffer OPTIONAL,
  IN OUT UINT32  *Size
  )
{
  EFI_STATUS  Status;
  BOOLEAN     Found;
  UINT32      RegionOffset;
  UINT32      RegionSize;

  TraceEnter (u"GetOnboardBiosOnlyImage");
  if (!InitialSmi (FALSE)) {
    TraceExit (u"GetOnboardBiosImage (InitialSmi fail)");
    return EFI_UNSUPPORTED;
  }
  Found        = FALSE;
  RegionOffset = 0;
  RegionSize   = 0;
  if (!GetExternalBiosRegion (&Found, &RegionOffset, &RegionSize)) {
    TraceExit (u"GetOnboardBiosOnlyImage");
    return EFI_SUCCESS;
  }
  if (!Found) {
    RegionOffset = 0;
    RegionSize   = RomSize;
  }
  if (Buffer == NULL) {
    *Size = RegionSize;
    TraceExit (u"GetOnboardBiosImage (Query success)");
    return EFI_SUCCESS;
  }
  ShowConsoleCursor (FALSE);
  Status = ReadRomBiosOnlyData (Buffer, RegionOffset, *Size, TRUE);
  ShowConsoleCursor (TRUE);
  SMI_FlashComplete (TRUE);
  TraceExit (u"GetOnboardBiosOnlyImage");
  return Status;
}

// ---------------------------------------------------------------------------
// FlashINISettings
// ---------------------------------------------------------------------------

ZAPCI_REPLACEABLE
BOOLEAN
LoadOptionFromVariable (
  VOID
  )
{
  VOID        *Data;
  UINTN       Capacity;
  UINTN       Size;
  UINT32      Attributes;
  EFI_STATUS  Status;
  CHAR8       *Copy;
  UINTN       Length;
  BOOLEAN     Applied;

  TraceEnter (u"LoadOptionFromVariable");
  if ((gRT == NULL) || (gRT->GetVariable == NULL)) {
    LevelPrint (4, u"Error: %r\n", EFI_UNSUPPORTED);
    TraceExit (u"LoadOptionFromVariable (Error occur)");
    return FALSE;
  }
  Data     = NULL;
  Capacity = 0;
  Size     = 0;
  Status   = gRT->GetVariable ((CHAR16 *)FLASH_INI_SETTINGS_NAME, &gFlashToolVariableGuid, &Attributes, &Size, Data);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    GrowBuffer (&Data, &Capacity, Size, EfiBootServicesData, &Status);
    if (EFI_ERROR (Status) || (Data == NULL)) {
      LevelPrint (4, u"Enlarge variable data buffer failed! %r\n", Status);
      TraceExit (u"LoadOptionFromVariable (Enlarge memory failed)");
      return FALSE;
    }
    Size   = Capacity;
    Status = gRT->GetVariable ((CHAR16 *)FLASH_INI_SETTINGS_NAME, &gFlashToolVariableGuid, &Attributes, &Size, Data);
  }
  if (EFI_ERROR (Status)) {
    FreePoolAndClear (&Data);
    LevelPrint (4, u"Error: %r\n", Status);
    TraceExit (u"LoadOptionFromVariable (Error occur)");
    return FALSE;
  }
  if (Size == 0) {
    FreePoolAndClear (&Data);
    TraceExit (u"LoadOptionFromVariable");
    return FALSE;
  }

  Copy = (CHAR8 *)AllocateZeroPool (Capacity * 2);
  if (Copy == NULL) {
    FreePoolAndClear (&Data);
    LevelPrint (4, u"Allocate variable data memory failed! %r\n", EFI_OUT_OF_RESOURCES);
    TraceExit (u"LoadOptionFromVariable (Allocate memory failed)");
    return FALSE;
  }
  CopyMem (Copy, Data, Size);
  Length = Size;

  if (gPlatformIniSettings.SecureFlashPlatformIniFlag == 0) {
    LoadOption (Copy, &Length);
  }
  // Decided after the load: a kept text that sets the flag itself makes the
  // settings embedded in the image count again.
  Applied = (BOOLEAN)(gPlatformIniSettings.SecureFlashPlatformIniFlag == 0);

  Status = gRT->SetVariable ((CHAR16 *)FLASH_INI_SETTINGS_NAME, &gFlashToolVariableGuid, 0, 0, NULL);
  FreePool (Copy);
  FreePoolAndClear (&Data);
  if (EFI_ERROR (Status)) {
    TraceExit (u"LoadOptionFromVariable (Clear variable failed)");
  } else {
    TraceExit (u"LoadOptionFromVariable");
  }
  return Applied;
}
