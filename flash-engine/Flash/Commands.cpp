/** @file
  The write and save commands of a shell run.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "FlashEngineFlash.h"
#include "FrontEndPackage.h"

// The engine's flow tests replace the commands with doubles.
#if defined(PLATFORM_HOST_BUILD)
#define FLASH_COMMAND_REPLACEABLE  __attribute__((weak))
#else
#define FLASH_COMMAND_REPLACEABLE
#endif

FLASH_COMMAND_REPLACEABLE
EFI_STATUS
SaveCurrentRomToFile (
  IN CHAR16  *FileName
  )
{
  EFI_STATUS  Status;
  UINT32      Size;
  UINT8       *Buffer;
  BOOLEAN     BiosOnly;

  TraceEnter (u"SaveCurrentRomToFile");
  BiosOnly = (BOOLEAN)(gCommandLineOptions.Bios != 0);
  Size     = 0;
  Status   = BiosOnly ? GetOnboardBiosOnlyImage (NULL, &Size) : GetOnboardBiosImage (NULL, &Size);
  if (EFI_ERROR (Status) || (Size == 0)) {
    PrintError (u"Error: Run command - %r\n", EFI_ERROR (Status) ? Status : EFI_DEVICE_ERROR);
    TraceExit (u"SaveCurrentRomToFile (Get ROM size failed)");
    return EFI_ERROR (Status) ? Status : EFI_DEVICE_ERROR;
  }
  Buffer = (UINT8 *)AllocateZeroPoolWithStatus (Size, EfiBootServicesData, &Status);
  if (Buffer == NULL) {
    PrintError (u"Error: Allocate ROM buffer failed - %r\n", Status);
    TraceExit (u"SaveCurrentRomToFile (Allocate buffer failed)");
    return Status;
  }
  ShowBanner (FALSE);
  PrintMessage (u"                           Read current ROM start!\n");
  Status = BiosOnly ? GetOnboardBiosOnlyImage (Buffer, &Size) : GetOnboardBiosImage (Buffer, &Size);
  if (EFI_ERROR (Status)) {
    PrintError (u"Error: Run command - %r\n", Status);
    FreePool (Buffer);
    TraceExit (u"SaveCurrentRomToFile (Read ROM failed)");
    return Status;
  }
  PrintMessage (u"                           Read Progress: Completed  \n");
  Status = WriteFileAt (FileName, Buffer, Size) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  FreePool (Buffer);
  TraceExit (EFI_ERROR (Status) ? u"SaveCurrentRomToFile (Write file failed)" : u"SaveCurrentRomToFile");
  return Status;
}

FLASH_COMMAND_REPLACEABLE
EFI_STATUS
AppCmdWriteRomFromFile (
  IN CHAR16   *FileName,
  IN BOOLEAN  Packaged
  )
{
  VOID           *File;
  UINTN          FileSize;
  PLATFORM_INFO  NewInfo;
  EFI_STATUS     Status;
  UINT32         Power;
  CONST UINT8    *PackageImage;
  UINT32         PackageImageSize;

  TraceEnter (u"AppCmdWriteRomFromFile");
  ShowBanner (FALSE);
  if (!g_sFunctionalSwitch.SummarizeDisplay) {
    PrintMessage (u"                           Loading New BIOS Image File: ");
  }
  File     = NULL;
  FileSize = 0;
  if (Packaged) {
    //
    // The image the front end's package carries, as a copy of its own.
    //
    PackageImage = GetPackageRomImage (&PackageImageSize);
    if ((PackageImage != NULL) && (PackageImageSize != 0)) {
      File = AllocateCopyPool (PackageImageSize, PackageImage);
      FileSize = (File != NULL) ? PackageImageSize : 0;
    }
  } else if ((FileName == NULL) || !LoadFileToBuffer (FileName, &File, &FileSize)) {
    File = NULL;
  }
  if ((File == NULL) || (FileSize == 0) || (FileSize > 0xFFFFFFFFULL)) {
    ConsolePrint (u"ERROR\n");
    FreePoolAndClear (&File);
    TraceExit (u"AppCmdWriteRomFromFile (Read file failed)");
    return EFI_UNSUPPORTED;
  }
  if (!g_sFunctionalSwitch.SummarizeDisplay) {
    PrintMessage (u"Done\n\n");
  }
  IsSecureImageCheck ((CONST UINT8 *)File, (UINT32)FileSize);

  if (!gCommandLineOptions.EcOnlyRequest) {
    SetMem (&NewInfo, sizeof (NewInfo), 0);
    Status = GetPlatformInfoFromImageBuffer ((CONST UINT8 *)File, (UINT32)FileSize, &NewInfo);
    if (EFI_ERROR (Status)) {
      PrintError (u"Error: Get image platform info - %r\n", Status);
      FreePoolAndClear (&File);
      TraceExit (u"AppCmdWriteRomFromFile (Get image platform information failed)");
      return Status;
    }
    if (NewInfo.ModelName[0] == 0) {
      StrCpyS (NewInfo.ModelName, PLATFORM_INFO_MODEL_LENGTH, u"N/A");
    }
    if (NewInfo.Version[0] == 0) {
      StrCpyS (NewInfo.Version, PLATFORM_INFO_VERSION_LENGTH, u"N/A");
    }
    if (g_sFunctionalSwitch.ShowNewBiosId || g_sFunctionalSwitch.ShowCurrentBiosId) {
      if (g_sFunctionalSwitch.ShowCurrentBiosId) {
        PrintMessage (u"                  Current BIOS Model Name: %s\n", g_sCurrentPlatformInfo.ModelName);
      }
      if (g_sFunctionalSwitch.ShowNewBiosId) {
        PrintMessage (u"                  New     BIOS Model Name: %s\n", NewInfo.ModelName);
      }
      if (g_sFunctionalSwitch.ShowCurrentBiosId) {
        PrintMessage (u"                  Current BIOS Version: %s%s\n", g_sCurrentPlatformInfo.Version, g_sCurrentPlatformInfo.OemLabel);
      }
      if (g_sFunctionalSwitch.ShowNewBiosId) {
        PrintMessage (u"                  New     BIOS Version: %s%s\n", NewInfo.Version, NewInfo.OemLabel);
      }
      if (g_sFunctionalSwitch.ShowCurrentBiosId) {
        PrintMessage (u"                  Current BIOS Build: %s\n", g_sCurrentPlatformInfo.BuildDate);
      }
      if (g_sFunctionalSwitch.ShowNewBiosId) {
        PrintMessage (u"                  New     BIOS Build: %s\n", NewInfo.BuildDate);
      }
      FreePoolAndClear (&File);
      TraceExit (u"AppCmdWriteRomFromFile");
      return EFI_SUCCESS;
    }
    if (g_sFunctionalSwitch.ShowModelName) {
      PrintMessage (u"                  Current BIOS Model Name: %s\n", g_sCurrentPlatformInfo.ModelName);
      PrintMessage (u"                  New     BIOS Model Name: %s\n", NewInfo.ModelName);
    }
    if (g_sFunctionalSwitch.ShowVersion) {
      PrintMessage (u"                  Current BIOS Version: %s%s\n", g_sCurrentPlatformInfo.Version, g_sCurrentPlatformInfo.OemLabel);
      PrintMessage (u"                  New     BIOS Version: %s%s\n", NewInfo.Version, NewInfo.OemLabel);
    }
  }

  ConsolePrint (u"\n\n");
  if (!InitialSmi (TRUE)) {
    ConsolePrint (u"Flash interface initial failure! \n");
    FreePoolAndClear (&File);
    TraceExit (u"AppCmdWriteRomFromFile (Init SMI failed)");
    return EFI_UNSUPPORTED;
  }
  GetPowerStatus (&Power);
  if (!CheckPowerStatus (Power)) {
    // The BIOS is in its flash state since InitialSmi: leave it cancelled.
    SMI_FlashComplete (TRUE);
    FreePoolAndClear (&File);
    TraceExit (u"AppCmdWriteRomFromFile (AC DC check failed)");
    return EFI_UNSUPPORTED;
  }
  if (RunShellUpdate ((CONST UINT8 *)File, (UINT32)FileSize)) {
    PrintMessage (g_sFunctionalSwitch.SummarizeDisplay ? u"\n" : u"                           Update Progress: Completed  \n\n");
    Status = EFI_SUCCESS;
  } else {
    Status = EFI_UNSUPPORTED;
  }
  FreePoolAndClear (&File);
  TraceExit (u"AppCmdWriteRomFromFile");
  return Status;
}

VOID
FillChar16 (
  OUT CHAR16  *Buffer,
  IN  UINTN   Count,
  IN  CHAR16  Value
  )
{
  UINTN  Index;

  for (Index = 0; (Buffer != NULL) && (Index < Count); Index++) {
    Buffer[Index] = Value;
  }
}

#define POWER_WARNING_WIDTH  79

FLASH_COMMAND_REPLACEABLE
VOID
ShowPowerWarning (
  VOID
  )
{
  CHAR16  Line[POWER_WARNING_WIDTH + 1];
  CHAR16  Blank[POWER_WARNING_WIDTH + 1];
  CHAR16  Text[MESSAGE_STRING3_LENGTH + 1];
  UINTN   Length;
  UINTN   Lead;
  UINTN   Index;

  if (g_sFunctionalSwitch.Silent || g_sFunctionalSwitch.SummarizeDisplay) {
    return;
  }
  // A console may leave out any of its services.
  if ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->ClearScreen != NULL)) {
    gST->ConOut->ClearScreen (gST->ConOut);
  }
  if ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->SetAttribute != NULL)) {
    gST->ConOut->SetAttribute (gST->ConOut, 0x4F);
  }
  FillChar16 (Line, POWER_WARNING_WIDTH, u' ');
  Line[POWER_WARNING_WIDTH] = 0;
  FillChar16 (Blank, POWER_WARNING_WIDTH, u' ');
  Blank[POWER_WARNING_WIDTH] = 0;
  if (IsVendorId (0x1179)) {
    StrCpyS (Line, POWER_WARNING_WIDTH + 1, u"     Do Not Remove the AC Power and Turn Off Computer During BIOS Flashing!    ");
  } else if (g_sFunctionalSwitch.MessageString3[0] != 0) {
    for (Length = 0; (Length < MESSAGE_STRING3_LENGTH) && (g_sFunctionalSwitch.MessageString3[Length] != 0); Length++) {
      Text[Length] = (CHAR16)(UINT8)g_sFunctionalSwitch.MessageString3[Length];
    }
    // The line holds 79 characters: a longer text is cut there.
    if (Length > POWER_WARNING_WIDTH) {
      Length = POWER_WARNING_WIDTH;
    }
    Lead = (POWER_WARNING_WIDTH - Length) / 2;
    for (Index = 0; Index < Length; Index++) {
      Line[Lead + Index] = Text[Index];
    }
  } else {
    StrCpyS (Line, POWER_WARNING_WIDTH + 1, u"                       Please do not remove the AC power!                      ");
  }
  PrintError (u"%s\n%s\n%s", Blank, Line, Blank);
  if ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->SetCursorPosition != NULL)) {
    gST->ConOut->SetCursorPosition (gST->ConOut, 0, 6);
  }
  if ((gST != NULL) && (gST->ConOut != NULL) && (gST->ConOut->SetAttribute != NULL)) {
    gST->ConOut->SetAttribute (gST->ConOut, 0x0F);
  }
}

/// Reads the CHAR16 hexadecimal number of an extra-data value.
STATIC
UINT32
ParseHexValue (
  IN CONST CHAR16  *Text
  )
{
  UINT32  Value;
  CHAR16  C;

  while ((*Text == u' ') || (*Text == u'\t')) {
    Text++;
  }
  if ((Text[0] == u'0') && ((Text[1] == u'x') || (Text[1] == u'X'))) {
    Text += 2;
  }
  Value = 0;
  for (;; Text++) {
    C = *Text;
    if ((C >= u'0') && (C <= u'9')) {
      Value = (Value << 4) | (UINT32)(C - u'0');
    } else if ((C >= u'a') && (C <= u'f')) {
      Value = (Value << 4) | (UINT32)(C - u'a' + 10);
    } else if ((C >= u'A') && (C <= u'F')) {
      Value = (Value << 4) | (UINT32)(C - u'A' + 10);
    } else {
      break;
    }
  }
  return Value;
}

BOOLEAN
GetDataBuffer_Edt (
  IN  UINT8         Kind,
  IN  CONST CHAR16  *Value,
  OUT VOID          **Buffer,
  OUT UINTN         *Size
  )
{
  EFI_STATUS  Status;
  UINT32      Number;
  UINTN       Length;

  *Buffer = NULL;
  *Size   = 0;
  switch (Kind) {
    case 1:
      if (EFI_ERROR (ReadToolFile (Value, Buffer, Size, NULL)) || (*Buffer == NULL)) {
        PrintError (u"Read file failed. (edt command)\n");
        *Size = 0;
        TraceExit (u"GetDataBuffer_Edt (Read file failed)");
        return FALSE;
      }
      return TRUE;
    case 2:
      Length  = StrLen (Value);
      *Buffer = AllocateZeroPoolWithStatus ((Length + 1) * sizeof (CHAR16), EfiBootServicesData, &Status);
      if (*Buffer == NULL) {
        return FALSE;
      }
      CopyMem (*Buffer, Value, (Length + 1) * sizeof (CHAR16));
      *Size = (Length + 1) * sizeof (CHAR16);
      return TRUE;
    case 3:
    case 4:
      Number  = ParseHexValue (Value);
      *Size   = (Kind == 3) ? 2 : 4;
      *Buffer = AllocateZeroPoolWithStatus (*Size, EfiBootServicesData, &Status);
      if (*Buffer == NULL) {
        *Size = 0;
        return FALSE;
      }
      CopyMem (*Buffer, &Number, *Size);
      return TRUE;
    default:
      TraceExit (u"GetDataBuffer_Edt (Format not support)");
      return FALSE;
  }
}

#define EXTRA_DATA_SLICE  0x10000U

FLASH_COMMAND_REPLACEABLE
EFI_STATUS
AppCmdQuery (
  IN CHAR16  *FilePath
  )
{
  VOID        *File;
  UINTN       FileSize;
  EFI_STATUS  Status;
  UINT32      Index;
  VOID        *Data;
  UINTN       Size;
  UINT32      Slices;
  UINT32      Slice;
  BOOLEAN     Done;

  TraceEnter (u"AppCmdQuery");
  File     = NULL;
  FileSize = 0;
  Status   = EFI_SUCCESS;
  if (g_sFunctionalSwitch.QueryBvdtMap) {
    if ((FilePath == NULL) || EFI_ERROR (ReadToolFile (FilePath, &File, &FileSize, NULL)) || (File == NULL)) {
      ConsolePrint (u"ERROR\n");
      TraceExit (u"AppCmdQuery (Read file failed)");
      return EFI_UNSUPPORTED;
    }
  }
  if (gCommandLineOptions.ExtraDataCount > 0) {
    for (Index = 0; (Index < gCommandLineOptions.ExtraDataCount) && (Index < EXTRA_DATA_COUNT); Index++) {
      if (!GetDataBuffer_Edt (gCommandLineOptions.ExtraDataKind[Index], gCommandLineOptions.ExtraDataValue[Index], &Data, &Size)) {
        FreePoolAndClear (&File);
        TraceExit (u"AppCmdQuery (Get Edt Buffer failed)");
        return EFI_UNSUPPORTED;
      }
      if (!SMI_OemExtraDataComm (gCommandLineOptions.ExtraDataIndex[Index], 0xFF, (UINT32)Size, NULL, 0)) {
        FreePoolAndClear (&Data);
        FreePoolAndClear (&File);
        TraceExit (u"AppCmdQuery (Oem Extra Data Comm failed)");
        return EFI_UNSUPPORTED;
      }
      // Slices of 64 KiB; the number of slices is counted in 8 bits.
      Slices = (UINT32)((UINT8)(Size / EXTRA_DATA_SLICE)) + (((Size % EXTRA_DATA_SLICE) != 0) ? 1 : 0);
      Done   = TRUE;
      for (Slice = 0; Done && (Slice < Slices); Slice++) {
        Done = SMI_OemExtraDataWrite ((Slice + 1 == Slices) ? 0 : 0xEF, Data, (UINT32)Size, (UINT8)Slice);
      }
      FreePoolAndClear (&Data);
      if (!Done) {
        FreePoolAndClear (&File);
        TraceExit (u"AppCmdQuery (Oem Extra Data Write failed)");
        return EFI_UNSUPPORTED;
      }
    }
    FreePoolAndClear (&File);
    TraceExit (u"AppCmdQuery");
    return Status;
  }
  ShowBanner (FALSE);
  ConsolePrint (u"\n\n");
  Status = RunShellUpdate ((CONST UINT8 *)File, (UINT32)FileSize) ? EFI_SUCCESS : EFI_UNSUPPORTED;
  FreePoolAndClear (&File);
  TraceExit (u"AppCmdQuery");
  return Status;
}

BOOLEAN
UpdataSpecificProtectBlockByBuffer (
  IN UINT8        Type,
  IN CONST UINT8  *Buffer,
  IN UINT32       Size
  )
{
  UINT32  Block;
  UINT32  Part;
  UINT32  Platform;
  UINT32  Base;
  UINT32  Used;
  UINTN   Row;

  TraceEnter (u"UpdataSpecificProtectBlockByBuffer");
  if ((Buffer == NULL) || (Size == 0) || (m_pbyNewBiosImage == NULL)) {
    TraceExit (u"UpdataSpecificProtectBlockByBuffer (Invalid parameter)");
    return FALSE;
  }
  if (!SMI_GetPlatformRomMap () || !SMI_GetFlashPartInfo (&Part, &Block, BlockTable)) {
    TraceExit (u"UpdataSpecificProtectBlockByBuffer (Get ROM map failed)");
    return FALSE;
  }
  RomSize = Part;
  SetBlockCount (GetFlashBlockCount ());
  Base     = GetRomBaseAddress ();
  Platform = 0;
  for (Row = 0; (Row < PROTECT_AREA_ROWS) && (gProtectAreaTable.Type[Row] != ROM_MAP_TYPE_END); Row++) {
    if ((gProtectAreaTable.Type[Row] == Type) && (gProtectAreaTable.Start[Row] != 0) &&
        (gProtectAreaTable.End[Row] >= gProtectAreaTable.Start[Row])) {
      Platform += gProtectAreaTable.End[Row] - gProtectAreaTable.Start[Row] + 1;
    }
  }
  LevelPrint (4, u"Type 0x%02x (Image = 0x%x, Platform = 0x%x)\n", (UINTN)Type, Size, Platform);
  if (Platform < Size) {
    TraceExit (u"UpdataSpecificProtectBlockByBuffer (image size too big)");
    return FALSE;
  }
  SetAllBlockFlags (1);
  Used = 0;
  for (Row = 0; (Row < PROTECT_AREA_ROWS) && (gProtectAreaTable.Type[Row] != ROM_MAP_TYPE_END) && (Used < Size); Row++) {
    UINT32  Start = gProtectAreaTable.Start[Row];
    UINT32  End   = gProtectAreaTable.End[Row];
    UINT32  Length;
    if ((gProtectAreaTable.Type[Row] != Type) || (Start == 0) || (End < Start) || (Start < Base) ||
        ((UINT64)End - Base + 1 > RomSize)) {
      continue;
    }
    Length = End - Start + 1;
    // The buffer may be smaller than the areas: copy only what it holds.
    if (Length > Size - Used) {
      Length = Size - Used;
    }
    CopyMem (m_pbyNewBiosImage + (Start - Base), Buffer + Used, Length);
    Used += Length;
    SetBlockFlagByAddress (Start, End, 0);
  }
  if (!RunNormalFlash (NULL, 0)) {
    TraceExit (u"UpdataSpecificProtectBlockByBuffer (flash failed)");
    return FALSE;
  }
  TraceExit (u"UpdataSpecificProtectBlockByBuffer");
  return TRUE;
}
