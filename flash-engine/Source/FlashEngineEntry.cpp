/** @file
  Driver entry and unload of the current engine: the one-member engine
  protocol (GetFunctionByName) on the image handle, the component name,
  the engine initialisation; the driver marker and the "$QSB" block.
**/
#include <Uefi.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DevicePath.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineInterfaces.h"
#include "EngineLog.h"
#include "EngineInit.h"
#include "EnginePackage.h"
#include "ZapciCalls.h"
#include "ZapciCalls2.h"
#include "OemFlashHooks.h"
#include "SecureFlash.h"
#include "EngineSupport.h"
#include "FrontEndPackage.h"


//
// Marker data kept beside the vendor-id word.
//
CONST CHAR8  gEngineDriverMarker[] = "I#EFI#DRV_1.2d";
UINT8        gEngineQsbBlock[ENGINE_QSB_BLOCK_SIZE] = {
  '$', 'Q', 'S', 'B', '3', '8', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
};

STATIC FLASH_ENGINE_PROTOCOL  mFlashEngineProtocol = {
  GetFunctionByName
};

// ---------------------------------------------------------------------------
// Entry and unload
// ---------------------------------------------------------------------------

EFI_STATUS
EFIAPI
FlashEngineUnload (
  IN EFI_HANDLE  ImageHandle
  )
{
  gBS->UninstallProtocolInterface (ImageHandle, &gEfiComponentNameProtocolGuid, &gFlashEngineComponentName);
  gBS->UninstallProtocolInterface (ImageHandle, &gFlashEngineProtocolGuid, &mFlashEngineProtocol);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
FlashEngineEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS                 Status;
  VOID                       *Existing;
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage;
  EFI_HANDLE                 Handle;

  gEngineQsbBlock[0] = 0x24;
  //
  // The driver marker is read by image checks of engine files, not by the
  // engine itself: one read here keeps the linker from dropping it.
  //
  (VOID)*(volatile CONST CHAR8 *)gEngineDriverMarker;

  Existing = NULL;
  if (EFI_ERROR (gBS->LocateProtocol (&gFlashEngineProtocolGuid, NULL, &Existing))) {
    Handle = ImageHandle;
    Status = gBS->InstallProtocolInterface (&Handle, &gFlashEngineProtocolGuid, EFI_NATIVE_INTERFACE, &mFlashEngineProtocol);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  LoadedImage = NULL;
  Status      = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
  if (EFI_ERROR (Status) || (LoadedImage == NULL)) {
    FlashEngineUnload (ImageHandle);
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }
  LoadedImage->Unload = FlashEngineUnload;

  Handle = ImageHandle;
  Status = gBS->InstallProtocolInterface (&Handle, &gEfiComponentNameProtocolGuid, EFI_NATIVE_INTERFACE, &gFlashEngineComponentName);
  if (EFI_ERROR (Status)) {
    FlashEngineUnload (ImageHandle);
    return Status;
  }

  Status = Initialize (SystemTable, ImageHandle);
  if (EFI_ERROR (Status)) {
    //
    // The image is unloaded after a failed entry: its protocols must not
    // outlive it.
    //
    FlashEngineUnload (ImageHandle);
  }
  return Status;
}
