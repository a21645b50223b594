/** @file
  The engine protocol's GUID, the context a front end hands over (current
  directory, arguments, tool image handle, two callbacks) with its setters,
  EndProgram, the console text mode and the reset of the module state.
**/
#include <Uefi.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DevicePath.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FlashEngine.h"
#include "EngineBuild.h"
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

// Holds what the front end tells the engine before a run and brings the engine back to its initial
// state afterwards. The setters store the tool's image handle, arguments and callbacks in globals
// that the main entry points and other modules read. SetCurrentDirectory works out the directory
// from the image handle, so SetImageHandle has to be called first. EndProgram closes a run, while
// FlashEngineResetModuleState clears the state of the modules and then this context.
EFI_GUID  gFlashEngineProtocolGuid = FLASH_ENGINE_PROTOCOL_GUID;


//
// Front-end context.
//
CHAR16                    gEngineCurrentDirectory[ENGINE_CURRENT_DIRECTORY_LENGTH];
EFI_HANDLE                gEngineToolImageHandle = NULL;
UINT32                    gEngineArgc            = 0;
CHAR16                    **gEngineArgv          = NULL;
SHELL_EXECUTE_CALLBACK    gEngineShellExecute    = NULL;
SHELL_OPEN_FILE_CALLBACK  gEngineShellOpenFile   = NULL;
// ---------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------

STATIC
VOID
SetEngineCurrentDirectory (
  IN CONST CHAR16  *Directory
  )
{
  // A directory that does not fit is replaced by an empty one, since a cut path could name a
  // different directory.
  if (!StrCopyBounded (gEngineCurrentDirectory, ARRAY_SIZE (gEngineCurrentDirectory), Directory)) {
    gEngineCurrentDirectory[0] = 0;
    PrintError (u"Error: current directory is longer than %d characters\r\n", (UINT32)(ENGINE_CURRENT_DIRECTORY_LENGTH - 1));
  }
}

//
// The directory of the tool image, "." followed by its path on the tool
// volume; FALSE when it cannot be derived or does not fit.
//
STATIC
BOOLEAN
DeriveToolDirectory (
  OUT CHAR16  *Derived,
  IN  UINTN   DerivedChars
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage;
  EFI_DEVICE_PATH_PROTOCOL   *Node;
  CONST CHAR16               *PathName;
  CHAR16                     Path[ENGINE_FILE_PATH_LENGTH];
  UINTN                      NodeLength;
  UINTN                      MaxChars;
  UINTN                      Index;
  UINTN                      Used;

  if (gEngineToolImageHandle == NULL) {
    return FALSE;
  }
  LoadedImage = NULL;
  if (EFI_ERROR (gBS->OpenProtocol (gEngineToolImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage,
                                    gImageHandle, NULL, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      (LoadedImage == NULL))
  {
    return FALSE;
  }
  Node = LoadedImage->FilePath;
  // Only a path whose first node is a media file path is accepted; any other kind gives no
  // directory.
  if ((Node == NULL) || (Node->Type != MEDIA_DEVICE_PATH) || (Node->SubType != MEDIA_FILEPATH_DP)) {
    return FALSE;
  }
  // The node length is stored as two bytes, low byte first. Bytes 0x2C and 0x00 give 44; less the
  // 4-byte node header that leaves 40 bytes, or 20 characters.
  NodeLength = (UINTN)Node->Length[0] | ((UINTN)Node->Length[1] << 8);
  // A length below the header size would make the unsigned subtraction below wrap to a huge
  // character count.
  if (NodeLength < sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
    return FALSE;
  }
  //
  // The path name ends at its terminator or at the end of the node.
  //
  PathName = (CONST CHAR16 *)((CONST UINT8 *)Node + sizeof (EFI_DEVICE_PATH_PROTOCOL));
  MaxChars = (NodeLength - sizeof (EFI_DEVICE_PATH_PROTOCOL)) / sizeof (CHAR16);
  Used     = 0;
  // Ensures a leading backslash, so that the "." put in front later gives a valid relative path.
  // "Tools\Flash.efi" becomes "\Tools\Flash.efi" here.
  if ((MaxChars == 0) || (ReadUnaligned16 ((CONST UINT16 *)PathName) != '\\')) {
    Path[Used++] = '\\';
  }
  for (Index = 0; Index < MaxChars; Index++) {
    // Device path nodes are byte-packed, so the name may start at an odd address and is read with
    // the unaligned helper.
    CHAR16  Char = (CHAR16)ReadUnaligned16 ((CONST UINT16 *)(PathName + Index));
    if (Char == 0) {
      break;
    }
    // Keeps one place free for the terminator written after the loop.
    if (Used + 1 >= ARRAY_SIZE (Path)) {
      return FALSE;
    }
    Path[Used++] = Char;
  }
  Path[Used] = 0;

  CutToDirectory (Path);

  if (DerivedChars < 2) {
    return FALSE;
  }
  Derived[0] = '.';
  Derived[1] = 0;
  // When the append fails, Derived may not hold the full path; the caller uses it only on TRUE.
  return StrAppendBounded (Derived, DerivedChars, Path);
}

// Directory is in effect an output: whatever the caller put there is dropped and replaced by the
// derived path. The buffer needs room for 128 characters including the terminator.
VOID
EFIAPI
SetCurrentDirectory (
  IN OUT CHAR16  *Directory
  )
{
  CHAR16  Derived[ENGINE_FILE_PATH_LENGTH];
  UINTN   Length;

  if (Directory == NULL) {
    return;
  }
  // Leaves an empty string when no directory can be derived, and that empty string is then stored
  // as the engine's directory too.
  SetMem (Directory, 4 * sizeof (CHAR16), 0);
  if (DeriveToolDirectory (Derived, ARRAY_SIZE (Derived))) {
    Length = StrLen (Derived);
    if (Length < ENGINE_CURRENT_DIRECTORY_LENGTH) {
      // The added 1 copies the terminator, so a path of 127 characters moves 128.
      CopyMem (Directory, Derived, (Length + 1) * sizeof (CHAR16));
    } else {
      //
      // The engine keeps at most 127 characters; a longer directory is
      // refused rather than cut.
      //
      PrintError (u"Error: current directory is longer than %d characters\r\n", (UINT32)(ENGINE_CURRENT_DIRECTORY_LENGTH - 1));
      LevelPrint (0, u"Current directory %s is too long\n", Derived);
    }
  } else if (gEngineToolImageHandle != NULL) {
    LevelPrint (4, u"Current directory of the tool image not derived\n");
  }
  SetEngineCurrentDirectory (Directory);
}

VOID
EFIAPI
SetCommandLineArgument (
  IN UINT32  Argc,
  IN CHAR16  **Argv
  )
{
  // Only the pointer is kept. The vector and its strings must stay valid for the whole run, and
  // the extract check works on this same vector.
  gEngineArgc = Argc;
  gEngineArgv = Argv;
}

VOID
EFIAPI
SetImageHandle (
  IN EFI_HANDLE  Handle
  )
{
  gEngineToolImageHandle = Handle;
}

VOID
EFIAPI
SetShellExecuteCallback (
  IN SHELL_EXECUTE_CALLBACK  Callback
  )
{
  gEngineShellExecute = Callback;
}

VOID
EFIAPI
SetShellOpenFileCallback (
  IN SHELL_OPEN_FILE_CALLBACK  Callback
  )
{
  gEngineShellOpenFile = Callback;
}

// The end hook is the counterpart of the start hook that both main entry points send, and it is
// sent last, after resources are freed and secrets wiped.
VOID
EFIAPI
EndProgram (
  VOID
  )
{
  FreeResource ();
  WipeSettingsSecrets ();
  SMI_APHookPoint (AP_HOOK_TOOL_END);
}

// ---------------------------------------------------------------------------
// Console text mode
// ---------------------------------------------------------------------------

VOID
SelectTextMode80x25 (
  VOID
  )
{
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL  *ConOut;
  UINTN                            Mode;
  UINTN                            Columns;
  UINTN                            Rows;

  if ((gST == NULL) || (gST->ConOut == NULL) || (gST->ConOut->Mode == NULL)) {
    return;
  }
  ConOut = gST->ConOut;
  // The search starts at mode 2 and takes the first 80 by 25 match. Mode 0, which UEFI defines as
  // 80 by 25, is the fallback below.
  for (Mode = 2; Mode < (UINTN)ConOut->Mode->MaxMode; Mode++) {
    if (!EFI_ERROR (ConOut->QueryMode (ConOut, Mode, &Columns, &Rows)) && (Columns == 80) && (Rows == 25)) {
      ConOut->SetMode (ConOut, Mode);
      return;
    }
  }
  ConOut->SetMode (ConOut, 0);
}

// ---------------------------------------------------------------------------
// Module state
// ---------------------------------------------------------------------------

VOID
FlashEngineResetModuleState (
  VOID
  )
{
  // Runs while the module still holds its support data, because this call frees a pool buffer and
  // does not merely clear variables.
  ResetMainState ();
  ResetInitState ();
  ResetPackageBlocks ();
  ResetFileLayer ();
  ResetLogState ();
  ResetHelperState ();
  ResetZapciState ();
  ResetZapci2State ();
  ResetOemHookState ();
  ResetSecureState ();
  ResetSupportState ();
  ResetFrontEndPackageState ();
  // This is not a template, so the call must still compile when the constant is false and the
  // function must be declared in every build.
  if constexpr (kEarlierEngineBuild) {
    ResetEarlierEngineState ();
  }
  SetMem (gEngineCurrentDirectory, sizeof (gEngineCurrentDirectory), 0);
  gEngineToolImageHandle = NULL;
  gEngineArgc            = 0;
  // The vector is only forgotten here, not freed.
  gEngineArgv            = NULL;
  gEngineShellExecute    = NULL;
  gEngineShellOpenFile   = NULL;
}
