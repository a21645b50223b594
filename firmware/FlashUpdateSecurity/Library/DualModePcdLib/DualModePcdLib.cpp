/** @file
  Settings access for images that run as boot-service drivers, as runtime
  drivers after the virtual-address change, and in SMM. In SMM the SMM
  settings service is asked first; otherwise the pointers cached by the
  constructor (converted at the virtual-address change in runtime images).
**/
#include <PiSmm.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SmmBase2.h>
#include <Library/DebugLib.h>
#include <Library/DualModePcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// Two settings interfaces are kept side by side: mPcd takes a token number alone and serves the
// plain accessors, while mPiPcd takes a token space GUID with the token and serves the Ex
// accessors. Both may be NULL until LocateCached finds the service.
PCD_PROTOCOL               *mPcd         = NULL;
EFI_PCD_PROTOCOL           *mPiPcd       = NULL;
GET_PCD_INFO_PROTOCOL      *mPcdInfo     = NULL;
EFI_GET_PCD_INFO_PROTOCOL  *mPiPcdInfo   = NULL;
// Set only when the constructor ran in SMM; a non-NULL value switches LocateCached to the SMM
// protocol database.
EFI_SMM_SYSTEM_TABLE2      *mPcdSmst     = NULL;
EFI_EVENT                  mPcdVirtualEvent = NULL;

VOID
EFIAPI
DualModePcdVirtualNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  // ConvertPointer rewrites each variable in place and works only while the virtual-address change
  // is in progress. Without this step LocateCached would go on returning physical addresses to a
  // runtime driver.
  gRT->ConvertPointer (0, (VOID **)&mPcd);
  gRT->ConvertPointer (0, (VOID **)&mPiPcd);
  gRT->ConvertPointer (0, (VOID **)&mPcdInfo);
  gRT->ConvertPointer (0, (VOID **)&mPiPcdInfo);
}

// Resolves an interface in a fixed order: the SMM database, the cached pointer, then boot
// services. Returns NULL when none of them has it, so callers must check the result.
VOID *
LocateCached (
  IN EFI_GUID  *Guid,
  IN VOID      **Cache
  )
{
  VOID  *Interface = NULL;

  // The SMM result is not written to the cache, so each call in SMM asks again and a service
  // installed there later is picked up.
  if ((mPcdSmst != NULL) &&
      !EFI_ERROR (mPcdSmst->SmmLocateProtocol (Guid, NULL, &Interface)) && (Interface != NULL)) {
    return Interface;
  }
  // Testing the cache before gBS means that a pointer found during boot is returned without
  // calling a boot service, which an image running after ExitBootServices relies on.
  if (*Cache != NULL) {
    return *Cache;
  }
  // Covers a driver whose constructor ran before the settings service was installed: the first
  // successful lookup fills the cache. An image in SMM never takes this path.
  if ((mPcdSmst == NULL) && (gBS != NULL) &&
      !EFI_ERROR (gBS->LocateProtocol (Guid, NULL, &Interface))) {
    *Cache = Interface;
  }
  return *Cache;
}

}  // namespace

EFI_PCD_PROTOCOL *
EFIAPI
LocatePiPcdInterface (
  VOID
  )
{
  return (EFI_PCD_PROTOCOL *)LocateCached (&gEfiPcdProtocolGuid, (VOID **)&mPiPcd);
}

PCD_PROTOCOL *
EFIAPI
LocatePcdInterface (
  VOID
  )
{
  return (PCD_PROTOCOL *)LocateCached (&gPcdProtocolGuid, (VOID **)&mPcd);
}

UINT32
EFIAPI
LibPcdGet32 (
  IN UINTN  TokenNumber
  )
{
  PCD_PROTOCOL  *Pcd = LocatePcdInterface ();
  ASSERT (Pcd != NULL);
  // Where ASSERT is compiled out, a missing service reads as 0, which a caller cannot tell from a
  // setting that holds 0.
  return (Pcd != NULL) ? Pcd->Get32 (TokenNumber) : 0;
}

UINT32
EFIAPI
LibPcdSet32 (
  IN UINTN   TokenNumber,
  IN UINT32  Value
  )
{
  PCD_PROTOCOL  *Pcd = LocatePcdInterface ();
  ASSERT (Pcd != NULL);
  if (Pcd != NULL) {
    Pcd->Set32 (TokenNumber, Value);
  }
  // Value comes back as passed in, whatever the service answered, so the result does not confirm
  // that the setting was stored.
  return Value;
}

UINT32
EFIAPI
LibPcdGetEx32 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           TokenNumber
  )
{
  EFI_PCD_PROTOCOL  *Pcd = LocatePiPcdInterface ();
  ASSERT (Pcd != NULL);
  return (Pcd != NULL) ? Pcd->Get32 (Guid, TokenNumber) : 0;
}

UINT64
EFIAPI
LibPcdGetEx64 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           TokenNumber
  )
{
  EFI_PCD_PROTOCOL  *Pcd = LocatePiPcdInterface ();
  ASSERT (Pcd != NULL);
  return (Pcd != NULL) ? Pcd->Get64 (Guid, TokenNumber) : 0;
}

VOID *
EFIAPI
LibPcdGetExPtr (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           TokenNumber
  )
{
  EFI_PCD_PROTOCOL  *Pcd = LocatePiPcdInterface ();
  ASSERT (Pcd != NULL);
  return (Pcd != NULL) ? Pcd->GetPtr (Guid, TokenNumber) : NULL;
}

UINTN
EFIAPI
LibPcdGetExSize (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           TokenNumber
  )
{
  EFI_PCD_PROTOCOL  *Pcd = LocatePiPcdInterface ();
  ASSERT (Pcd != NULL);
  return (Pcd != NULL) ? Pcd->GetSize (Guid, TokenNumber) : 0;
}

UINT32
EFIAPI
LibPcdSetEx32 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           TokenNumber,
  IN UINT32          Value
  )
{
  EFI_PCD_PROTOCOL  *Pcd = LocatePiPcdInterface ();
  ASSERT (Pcd != NULL);
  if (Pcd != NULL) {
    Pcd->Set32 (Guid, TokenNumber, Value);
  }
  return Value;
}

UINT64
EFIAPI
LibPcdSetEx64 (
  IN CONST EFI_GUID  *Guid,
  IN UINTN           TokenNumber,
  IN UINT64          Value
  )
{
  EFI_PCD_PROTOCOL  *Pcd = LocatePiPcdInterface ();
  ASSERT (Pcd != NULL);
  if (Pcd != NULL) {
    Pcd->Set64 (Guid, TokenNumber, Value);
  }
  return Value;
}

UINTN
EFIAPI
LibPcdGetNextToken (
  IN CONST EFI_GUID  *Guid OPTIONAL,
  IN UINTN           TokenNumber
  )
{
  EFI_PCD_PROTOCOL  *Pcd = LocatePiPcdInterface ();
  ASSERT (Pcd != NULL);
  // TokenNumber is this function's own copy, which the service advances in place. A missing
  // service and a failed step both give 0, so a caller can loop until it gets 0.
  if ((Pcd == NULL) || EFI_ERROR (Pcd->GetNextToken (Guid, &TokenNumber))) {
    return 0;
  }
  return TokenNumber;
}

EFI_STATUS
EFIAPI
DualModePcdLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_BOOT_SERVICES          *Bs        = SystemTable->BootServices;
  EFI_SMM_BASE2_PROTOCOL     *SmmBase2  = NULL;
  EFI_LOADED_IMAGE_PROTOCOL  *Loaded    = NULL;
  BOOLEAN                    InSmram    = FALSE;

  mPcd = NULL;
  mPiPcd = NULL;
  mPcdInfo = NULL;
  mPiPcdInfo = NULL;
  mPcdSmst = NULL;
  mPcdVirtualEvent = NULL;

  // Lookup failures are tolerated here: a missing protocol leaves its pointer NULL and does not
  // stop the image from loading.
  Bs->LocateProtocol (&gPcdProtocolGuid, NULL, (VOID **)&mPcd);
  Bs->LocateProtocol (&gEfiPcdProtocolGuid, NULL, (VOID **)&mPiPcd);
  Bs->LocateProtocol (&gGetPcdInfoProtocolGuid, NULL, (VOID **)&mPcdInfo);
  Bs->LocateProtocol (&gEfiGetPcdInfoProtocolGuid, NULL, (VOID **)&mPiPcdInfo);

  if (!EFI_ERROR (Bs->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2))) {
    SmmBase2->InSmm (SmmBase2, &InSmram);
    if (InSmram) {
      SmmBase2->GetSmstLocation (SmmBase2, &mPcdSmst);
      // Leaving here keeps an SMM image from registering for the virtual-address change; its
      // boot-time pointers stay as a fallback for LocateCached.
      return EFI_SUCCESS;
    }
  }

  // Only an image loaded as runtime code outlives boot services, so a boot-service driver gets no
  // event and mPcdVirtualEvent stays NULL.
  if (!EFI_ERROR (Bs->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) &&
      (Loaded != NULL) && (Loaded->ImageCodeType == EfiRuntimeServicesCode)) {
    Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, DualModePcdVirtualNotify, NULL,
                       &gEfiEventVirtualAddressChangeGuid, &mPcdVirtualEvent);
  }
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
DualModePcdLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // The event must be closed before the image goes away, or the firmware would later call a notify
  // function that is no longer in memory.
  if (mPcdVirtualEvent != NULL) {
    SystemTable->BootServices->CloseEvent (mPcdVirtualEvent);
    mPcdVirtualEvent = NULL;
  }
  return EFI_SUCCESS;
}
