/** @file
  The flash engine's protocol and its front-end contract: the protocol that a
  shell front end finds on the engine's image, the table of exported
  functions it looks up by name, and the context the front end hands over
  (current directory, argument vector, tool image handle, two callbacks).
**/
#ifndef FLASH_ENGINE_H_
#define FLASH_ENGINE_H_

#include <Uefi.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/ComponentName.h>

#define FLASH_ENGINE_PROTOCOL_GUID \
  { 0x530D4469, 0x5683, 0x4EAD, { 0xAF, 0x79, 0x54, 0xD1, 0x88, 0x2B, 0x8A, 0x35 } }

extern EFI_GUID  gFlashEngineProtocolGuid;

///
/// Returns the address of the named export or NULL. Takes no This pointer.
///
typedef VOID *(EFIAPI *FLASH_ENGINE_GET_FUNCTION_BY_NAME)(IN CONST CHAR16 *Name);

typedef struct {
  FLASH_ENGINE_GET_FUNCTION_BY_NAME  GetFunctionByName;
} FLASH_ENGINE_PROTOCOL;

#define FLASH_ENGINE_EXPORT_NAME_LENGTH  64

///
/// One row of the export table: a zero-padded name and the function. A row
/// whose Function is NULL ends the table.
///
typedef struct {
  CHAR16  Name[FLASH_ENGINE_EXPORT_NAME_LENGTH];
  VOID    *Function;
} FLASH_ENGINE_EXPORT_ENTRY;

#define FLASH_ENGINE_EXPORT_COUNT  8

//
// Front-end callbacks.
//
typedef EFI_STATUS (EFIAPI *SHELL_EXECUTE_CALLBACK)(IN CHAR16 *ScriptFileName);
typedef EFI_STATUS (EFIAPI *SHELL_OPEN_FILE_CALLBACK)(IN CHAR16 *Path, OUT EFI_FILE_PROTOCOL **FileHandle);

//
// Signatures of the eight exports, as the front end calls them.
//
typedef VOID    (EFIAPI *FLASH_ENGINE_SET_CURRENT_DIRECTORY)(IN OUT CHAR16 *Directory);
typedef VOID    (EFIAPI *FLASH_ENGINE_SET_COMMAND_LINE_ARGUMENT)(IN UINT32 Argc, IN CHAR16 **Argv);
typedef VOID    (EFIAPI *FLASH_ENGINE_SET_IMAGE_HANDLE)(IN EFI_HANDLE Handle);
typedef VOID    (EFIAPI *FLASH_ENGINE_SET_SHELL_EXECUTE_CALLBACK)(IN SHELL_EXECUTE_CALLBACK Callback);
typedef VOID    (EFIAPI *FLASH_ENGINE_SET_SHELL_OPEN_FILE_CALLBACK)(IN SHELL_OPEN_FILE_CALLBACK Callback);
typedef VOID    (EFIAPI *FLASH_ENGINE_END_PROGRAM)(VOID);
typedef BOOLEAN (EFIAPI *FLASH_ENGINE_MAIN)(VOID);

//
// Current directory: at most 127 characters and a terminator.
//
#define ENGINE_CURRENT_DIRECTORY_LENGTH  128

//
// Text of the driver name for "eng".
//
#define FLASH_ENGINE_DRIVER_NAME  u"200.00.00.02"
/// The earlier engine's.
#define FLASH_ENGINE_EARLIER_DRIVER_NAME  u"100.00.06.15"

// ---------------------------------------------------------------------------
// Driver entry and unload
// ---------------------------------------------------------------------------

EFI_STATUS EFIAPI FlashEngineEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FlashEngineUnload (IN EFI_HANDLE ImageHandle);

///
/// The component name the entry installs on the image handle.
///
extern EFI_COMPONENT_NAME_PROTOCOL  gFlashEngineComponentName;

// ---------------------------------------------------------------------------
// The exports
// ---------------------------------------------------------------------------

VOID    *EFIAPI GetFunctionByName (IN CONST CHAR16 *Name);
VOID    EFIAPI SetCurrentDirectory (IN OUT CHAR16 *Directory);
VOID    EFIAPI SetCommandLineArgument (IN UINT32 Argc, IN CHAR16 **Argv);
VOID    EFIAPI SetImageHandle (IN EFI_HANDLE Handle);
VOID    EFIAPI SetShellExecuteCallback (IN SHELL_EXECUTE_CALLBACK Callback);
VOID    EFIAPI SetShellOpenFileCallback (IN SHELL_OPEN_FILE_CALLBACK Callback);
VOID    EFIAPI EndProgram (VOID);
BOOLEAN EFIAPI ShellFlashMain (VOID);
BOOLEAN EFIAPI UefrOderuMain (VOID);

///
/// The export table (read-only; row order matters for lookup).
///
extern CONST FLASH_ENGINE_EXPORT_ENTRY  gFlashEngineExportTable[FLASH_ENGINE_EXPORT_COUNT + 1];

// ---------------------------------------------------------------------------
// Front-end context (set only by the exports)
// ---------------------------------------------------------------------------

extern CHAR16                    gEngineCurrentDirectory[ENGINE_CURRENT_DIRECTORY_LENGTH];
extern EFI_HANDLE                gEngineToolImageHandle;
extern UINT32                    gEngineArgc;
extern CHAR16                    **gEngineArgv;
extern SHELL_EXECUTE_CALLBACK    gEngineShellExecute;
extern SHELL_OPEN_FILE_CALLBACK  gEngineShellOpenFile;

///
/// The marker text kept beside the vendor-id word: "I#EFI#DRV_" and the
/// secure-flash method version.
///
extern CONST CHAR8  gEngineDriverMarker[];

///
/// The 20-byte block beginning "$QSB38" (its first byte rewritten at entry).
///
#define ENGINE_QSB_BLOCK_SIZE  20
extern UINT8  gEngineQsbBlock[ENGINE_QSB_BLOCK_SIZE];

///
/// Selects an 80 by 25 text mode (mode 0 when no mode of that size exists).
///
VOID SelectTextMode80x25 (VOID);

///
/// Module state back to load defaults (tests and a fresh load of the
/// object library): context, flags and caches of every engine layer.
///
VOID FlashEngineResetModuleState (VOID);

/// The earlier engine's own state back to load defaults (qFlash only).
VOID ResetEarlierEngineState (VOID);

/// Clears the work buffers and support answer kept by the main flows.
VOID ResetMainState (VOID);

#endif // FLASH_ENGINE_H_
