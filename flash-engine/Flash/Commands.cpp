/** @file
  The write and save commands of a shell run.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "FlashEngineFlash.h"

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

  TraceEnter (u"AppCmdWriteRomFromFile");
  ShowBanner (FALSE);
  if (!g_sFunctionalSwitch.SummarizeDisplay) {
    PrintMessage (u"                           Loading New BIOS Image File: ");
  }
  File     = NULL;
  FileSize = 0;
  // Images carried in the front end's package are taken by the package
  // layer; this build loads the named file only.
  if (Packaged || (FileName == NULL) || !LoadFileToBuffer (FileName, &File, &FileSize) || (File == NULL) ||
      (FileSize == 0) || (FileSize > 0xFFFFFFFFULL)) {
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
