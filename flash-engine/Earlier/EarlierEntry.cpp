/** @file
  Driver entry and unload of the earlier engine: the 33-member engine
  protocol on the image handle, the component name, the engine
  initialisation, and the name table of the two late-bound exports.

  A failed initialisation fails the load: the image is freed by its loader,
  so nothing the entry installed may stay behind pointing into it. The
  entry removes what it installed itself and frees the engine's buffers
  before it returns the failure.
**/
#include <Uefi.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/ComponentName.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/MemoryAllocationLib.h>

#include "EarlierEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "EngineInit.h"
#include "EnginePackage.h"
#include "PlatformIni.h"
#include "ZapciCalls.h"
#include "EarlierInternal.h"

CHAR16  gApplicationName[EARLIER_APPLICATION_NAME_LENGTH];

// ---------------------------------------------------------------------------
// Name table (slot 32)
// ---------------------------------------------------------------------------

CONST FLASH_ENGINE_EXPORT_ENTRY  gEarlierExportTable[3] = {
  { u"SetImageHandle_Launcher", (VOID *)SetImageHandle_Launcher },
  { u"SetApplicationName",      (VOID *)SetApplicationName },
  { { 0 }, NULL }
};

STATIC
CHAR16
FoldAZ (
  IN CHAR16  Char
  )
{
  return ((Char >= u'A') && (Char <= u'Z')) ? (CHAR16)(Char - u'A' + u'a') : Char;
}

///
/// A row matches when each character of its name equals the request's at
/// the same place (A-Z folded): the row name's length decides, the request
/// may go on.
///
STATIC
BOOLEAN
RowNameMatches (
  IN CONST CHAR16  *RowName,
  IN CONST CHAR16  *Request
  )
{
  UINTN  Index;

  for (Index = 0; (Index < EARLIER_EXPORT_NAME_LENGTH) && (RowName[Index] != 0); Index++) {
    if (FoldAZ (RowName[Index]) != FoldAZ (Request[Index])) {
      return FALSE;
    }
  }
  return TRUE;
}

VOID *
EFIAPI
EarlierGetFunctionByName (
  IN CONST CHAR16  *Name
  )
{
  UINTN  Row;

  if (Name == NULL) {
    return NULL;
  }
  for (Row = 0; gEarlierExportTable[Row].Function != NULL; Row++) {
    if (RowNameMatches (gEarlierExportTable[Row].Name, Name)) {
      return gEarlierExportTable[Row].Function;
    }
  }
  ConsolePrint (u"// \r\n// Engineering Warning\r\n// \r\n +---------+\r\n |not found| ptr (%s)\r\n +---------+\r\n\r\n", Name);
  return NULL;
}

VOID
EFIAPI
SetImageHandle_Launcher (
  IN EFI_HANDLE  Handle
  )
{
  //
  // Its device's file system holds the tool files (GetRootDirectory).
  //
  SetImageHandle (Handle);
}

VOID
EFIAPI
SetApplicationName (
  IN CONST CHAR16  *Name
  )
{
  UINTN  Index;

  if (Name == NULL) {
    return;
  }
  for (Index = 0; (Index < EARLIER_APPLICATION_NAME_LENGTH - 1) && (Name[Index] != 0); Index++) {
    gApplicationName[Index] = Name[Index];
  }
  gApplicationName[Index] = 0;
  //
  // The shared resource reader opens the front end's file by this name.
  //
  SetApplication (gApplicationName);
}

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------

EFI_STATUS
Initialize (
  IN EFI_SYSTEM_TABLE  *SystemTable,
  IN EFI_HANDLE        ImageHandle
  )
{
  EFI_STATUS          Status;
  ZAPCI_SUPPORT_INFO  Info;
  INT32               Supported;

  (VOID)SystemTable;
  TraceEnter (u"Initialize");

  //
  // The BIOS, settings and EC blocks must all be there (the EC block may
  // carry no data).
  //
  if (EFI_ERROR (InitialModuleVariable (ImageHandle)) || (g_sBiosImage == NULL) || (g_sIniImage == NULL) ||
      (g_sEcImage == NULL) || (g_sEcImage == &gEmptyPackageBlock))
  {
    TraceExit (u"Initialize (InitialModuleVariable fail)");
    return EFI_UNSUPPORTED;
  }

  Status = AllocateWorkBuffer (&m_pbyNewBiosImage, ENGINE_NEW_BIOS_IMAGE_SIZE);
  if (EFI_ERROR (Status)) {
    TraceExit (u"Initialize (AllocatePool m_pbyNewBiosImage fail)");
    return Status;
  }
  Status = AllocateWorkBuffer (&m_pbyEcImage, ENGINE_EC_IMAGE_SIZE);
  if (EFI_ERROR (Status)) {
    FreeResource ();
    TraceExit (u"Initialize (AllocatePool m_pbyEcImage fail)");
    return Status;
  }

  InitialFunctionalSwitch (FALSE);
  SetIniDefaults ();

  if (!FindSMICommadPort ()) {
    FreeResource ();
    TraceExit (u"Initialize (FindSMICommadPort fail)");
    return EFI_UNSUPPORTED;
  }

  ZeroMem (&Info, sizeof (Info));
  Supported = SMI_IsSupport (&Info);
  if (Info.FilterData != 0) {
    FreePool ((VOID *)(UINTN)Info.FilterData);
  }
  if (Supported != 1) {
    TraceExit (u"Initialize (SMI_IsSupport fail)");
    return EFI_UNSUPPORTED;
  }

  ZeroMem (&g_sCurrentPlatformInfo, sizeof (g_sCurrentPlatformInfo));
  MergeBiosSettingsToSwitch (&g_sFunctionalSwitch, &g_sBiosControlSwitch, &gPlatformIniSettings);
  TraceExit (u"Initialize");
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Entry and unload
// ---------------------------------------------------------------------------

EFI_STATUS
EFIAPI
FlashEngineUnload (
  IN EFI_HANDLE  ImageHandle
  )
{
  FreeResource ();
  gBS->UninstallProtocolInterface (ImageHandle, &gEfiComponentNameProtocolGuid, &gFlashEngineComponentName);
  gBS->UninstallProtocolInterface (ImageHandle, &gFlashEngineProtocolGuid, &gEarlierFlashEngineProtocol);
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
  BOOLEAN                    TableInstalled;
  BOOLEAN                    NameInstalled;

  TableInstalled = FALSE;
  Existing       = NULL;
  if (EFI_ERROR (gBS->LocateProtocol (&gFlashEngineProtocolGuid, NULL, &Existing))) {
    Handle = ImageHandle;
    Status = gBS->InstallProtocolInterface (&Handle, &gFlashEngineProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &gEarlierFlashEngineProtocol);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    TableInstalled = TRUE;
  }

  LoadedImage = NULL;
  if (!EFI_ERROR (gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage)) &&
      (LoadedImage != NULL))
  {
    LoadedImage->Unload = FlashEngineUnload;
  }

  Handle        = ImageHandle;
  NameInstalled = (BOOLEAN)!EFI_ERROR (gBS->InstallProtocolInterface (&Handle, &gEfiComponentNameProtocolGuid,
                                                                       EFI_NATIVE_INTERFACE, &gFlashEngineComponentName));

  Status = Initialize (SystemTable, ImageHandle);
  if (EFI_ERROR (Status)) {
    FreeResource ();
    if (NameInstalled) {
      gBS->UninstallProtocolInterface (ImageHandle, &gEfiComponentNameProtocolGuid, &gFlashEngineComponentName);
    }
    if (TableInstalled) {
      gBS->UninstallProtocolInterface (ImageHandle, &gFlashEngineProtocolGuid, &gEarlierFlashEngineProtocol);
    }
  }
  return Status;
}

VOID
ResetEarlierEngineState (
  VOID
  )
{
  SetMem (gApplicationName, sizeof (gApplicationName), 0);
  ResetEarlierMemberState ();
  ResetEarlierSwitchState ();
  ResetEarlierImageState ();
  ResetRegionMapState ();
}
