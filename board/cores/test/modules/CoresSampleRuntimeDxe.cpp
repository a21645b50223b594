// Sample runtime driver: keeps a pointer to runtime memory and converts it at
// the virtual-address change.
#include <Uefi.h>

#include "SampleHelpers.h"
#include "SampleModules.h"

// Allocates runtime memory, publishes a record about the pointer to it as a protocol, and
// registers a notification that later converts the pointer in place.
static EFI_GUID mRuntimeGuid = SAMPLE_RUNTIME_PROTOCOL_GUID;
static EFI_RUNTIME_SERVICES     *mRt;
static VOID                     *mKept;
static SAMPLE_RUNTIME_PROTOCOL  mInfo;
static EFI_EVENT                mEvent;

static VOID EFIAPI OnVirtualAddressChange (EFI_EVENT Event, VOID *Context)
{
  (void)Event;
  (void)Context;
  // A disposition of 0 means the pointer must not be null. Converted is set only when the
  // conversion succeeds.
  if (!EFI_ERROR (mRt->ConvertPointer (0, &mKept))) {
    mInfo.Converted = TRUE;
  }
}

EFI_STATUS EFIAPI CoresSampleRuntimeDxeEntry (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)
{
  mRt = SystemTable->RuntimeServices;
  EFI_STATUS Status = SystemTable->BootServices->AllocatePool (EfiRuntimeServicesData, 64, &mKept);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Holds the address of mKept, so a reader sees the converted value there, while Before keeps the
  // original.
  mInfo.KeptPointer = &mKept;
  mInfo.Before = mKept;
  Status = SystemTable->BootServices->CreateEvent (EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualAddressChange,
             NULL, &mEvent);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return SystemTable->BootServices->InstallProtocolInterface (&ImageHandle, &mRuntimeGuid, EFI_NATIVE_INTERFACE, &mInfo);
}
