/** @file
  The copy of a secure image on the EFI system partition: the choice of
  the volume (eMMC, then SATA, then USB) and the file the BIOS takes after
  the reset.
**/
#include <Uefi.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SimpleFileSystem.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "EngineHelpers.h"
#include "EngineLog.h"
#include "EngineSupport.h"

/// Nodes of one device path looked at, at most (a path without an end
/// node stops there).
#define ESP_DEVICE_PATH_MAX_NODES  64
#define ESP_VOLUME_NOT_FOUND       0xFF

/// The root of the chosen volume, open for the rest of the run.
STATIC EFI_FILE_PROTOCOL  *mEspRoot = NULL;

VOID
ResetSupportState (
  VOID
  )
{
  mEspRoot = NULL;
}

//
// TRUE when the device path has a node of Type/SubType.
//
STATIC
BOOLEAN
HasDevicePathNode (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *Path,
  IN UINT8                           Type,
  IN UINT8                           SubType
  )
{
  UINTN   Count;
  UINT16  Length;

  for (Count = 0; (Path != NULL) && (Count < ESP_DEVICE_PATH_MAX_NODES); Count++) {
    if (Path->Type == END_DEVICE_PATH_TYPE) {
      return FALSE;
    }
    if ((Path->Type == Type) && (Path->SubType == SubType)) {
      return TRUE;
    }
    Length = (UINT16)(Path->Length[0] | (Path->Length[1] << 8));
    if (Length < sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
      return FALSE;
    }
    Path = (CONST EFI_DEVICE_PATH_PROTOCOL *)((CONST UINT8 *)Path + Length);
  }
  return FALSE;
}

typedef enum {
  EspVolumeEmmc,
  EspVolumeSata,
  EspVolumeUsb,
  EspVolumeKinds
} ESP_VOLUME_KIND;

STATIC
BOOLEAN
IsVolumeOfKind (
  IN CONST EFI_DEVICE_PATH_PROTOCOL  *Path,
  IN ESP_VOLUME_KIND                 Kind
  )
{
  switch (Kind) {
    case EspVolumeEmmc:
      return (BOOLEAN)(HasDevicePathNode (Path, HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP) &&
                       HasDevicePathNode (Path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP));
    case EspVolumeSata:
      return HasDevicePathNode (Path, MESSAGING_DEVICE_PATH, MSG_SATA_DP);
    case EspVolumeUsb:
      return HasDevicePathNode (Path, MESSAGING_DEVICE_PATH, MSG_USB_DP);
    default:
      return FALSE;
  }
}

SUPPORT_REPLACEABLE
BOOLEAN
OpenVolume (
  VOID
  )
{
  STATIC CONST CHAR16  *CONST  Messages[EspVolumeKinds] = {
    u"Device Path |eMMC| (0x%x)\r\n",
    u"Device Path |SATA| (0x%x)\r\n",
    u"Device Path |USB| (0x%x)\r\n"
  };
  EFI_HANDLE                       *Handles;
  UINTN                            Count;
  UINTN                            Index;
  UINTN                            Kind;
  UINTN                            Chosen;
  EFI_DEVICE_PATH_PROTOCOL         *Path;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *FileSystem;
  EFI_FILE_PROTOCOL                *Root;

  Handles = NULL;
  Count   = 0;
  if ((gBS == NULL) ||
      EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiSimpleFileSystemProtocolGuid, NULL, &Count, &Handles)) ||
      (Handles == NULL))
  {
    return FALSE;
  }

  Chosen = Count;
  for (Kind = 0; (Kind < EspVolumeKinds) && (Chosen == Count); Kind++) {
    for (Index = 0; Index < Count; Index++) {
      Path = NULL;
      if (EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gEfiDevicePathProtocolGuid, (VOID **)&Path))) {
        continue;
      }
      if (IsVolumeOfKind (Path, (ESP_VOLUME_KIND)Kind)) {
        LevelPrint (4, Messages[Kind], Index);
        Chosen = Index;
        break;
      }
    }
  }
  if (Chosen == Count) {
    LevelPrint (4, u"Device Path viaESP() |N.FUND| (0x%x)\r\n", (UINTN)ESP_VOLUME_NOT_FOUND);
    gBS->FreePool (Handles);
    return FALSE;
  }

  FileSystem = NULL;
  Root       = NULL;
  if (EFI_ERROR (gBS->HandleProtocol (Handles[Chosen], &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem)) ||
      (FileSystem == NULL) || EFI_ERROR (FileSystem->OpenVolume (FileSystem, &Root)) || (Root == NULL))
  {
    LevelPrint (4, u"OpenVolume() |fail|\r\n");
    gBS->FreePool (Handles);
    return FALSE;
  }
  if (mEspRoot != NULL) {
    mEspRoot->Close (mEspRoot);
  }
  mEspRoot = Root;
  gBS->FreePool (Handles);
  return TRUE;
}

//
// Opens Name under the ESP root (the handle is closed at once when File is
// NULL).
//
STATIC
EFI_STATUS
OpenOnEsp (
  IN  CONST CHAR16       *Name,
  IN  UINT64             Mode,
  IN  UINT64             Attributes,
  OUT EFI_FILE_PROTOCOL  **File OPTIONAL
  )
{
  EFI_FILE_PROTOCOL  *Handle;
  EFI_STATUS         Status;

  Handle = NULL;
  Status = mEspRoot->Open (mEspRoot, &Handle, (CHAR16 *)Name, Mode, Attributes);
  if (!EFI_ERROR (Status) && (Handle == NULL)) {
    Status = EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (File != NULL) {
    *File = Handle;
  } else {
    Handle->Close (Handle);
  }
  return Status;
}

#define ESP_MODE_CREATE  (EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)

SUPPORT_REPLACEABLE
BOOLEAN
SecureUpdateViaEsp (
  IN VOID    *Image,
  IN UINT32  ImageSize
  )
{
  EFI_FILE_PROTOCOL  *File;
  EFI_STATUS         Status;
  UINTN              Written;

  if (Image == NULL) {
    return FALSE;
  }
  LevelPrint (4, u"Secure update |viaESP|\r\n");
  if (!OpenVolume ()) {
    return FALSE;
  }

  //
  // A volume without an "\EFI" folder (a plain stick) gets one first.
  //
  OpenOnEsp (u"\\EFI", ESP_MODE_CREATE, EFI_FILE_DIRECTORY, NULL);
  if (EFI_ERROR (OpenOnEsp (ESP_COPY_DIRECTORY, ESP_MODE_CREATE, EFI_FILE_DIRECTORY, NULL))) {
    LevelPrint (0, u"Create Dir |fail| (%s)\r\n", ESP_COPY_DIRECTORY);
    PrintError (u"Create Dir |fail| (%s)\r\n", ESP_COPY_DIRECTORY);
    return FALSE;
  }

  //
  // An earlier copy is removed, so the new one is never appended to it.
  //
  File = NULL;
  if (!EFI_ERROR (OpenOnEsp (ESP_COPY_FILE, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0, &File))) {
    Status = File->Delete (File);
    if (Status != EFI_SUCCESS) {
      LevelPrint (0, u"Delete FD in ESP |fail| (%s)\r\n", ESP_COPY_FILE);
      PrintError (u"Delete FD in ESP |fail| (%s)\r\n", ESP_COPY_FILE);
      return FALSE;
    }
  }

  File = NULL;
  if (EFI_ERROR (OpenOnEsp (ESP_COPY_FILE, ESP_MODE_CREATE, 0, &File))) {
    LevelPrint (0, u"Copy To ESP |fail| (%s)\r\n", ESP_COPY_FILE);
    PrintError (u"Copy To ESP |fail| (%s)\r\n", ESP_COPY_FILE);
    return FALSE;
  }

  Written = ImageSize;
  Status  = File->Write (File, &Written, Image);
  if (!EFI_ERROR (Status) && (Written != ImageSize)) {
    // A short write is no copy the BIOS could use.
    Status = EFI_VOLUME_FULL;
  }
  if (!EFI_ERROR (Status)) {
    Status = File->Flush (File);
  }
  if (EFI_ERROR (Status)) {
    PrintError (u"Copy To ESP |fail| -- %r", Status);
    // A partial copy must not be taken for an image after the reset.
    File->Delete (File);
    return FALSE;
  }
  File->Close (File);
  LevelPrint (0, u"via | ESP| (size=0x%x)\r\n", Written);
  return TRUE;
}
