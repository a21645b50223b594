/** @file
  Files of the engine's current directory on the tool volume, the log file
  with levels and time stamps, function traces, the three console printers,
  the vendor id and the power-status decision with its warning boxes.
**/
#ifndef FLASH_ENGINE_LOG_H_
#define FLASH_ENGINE_LOG_H_

#include <Uefi.h>
#include <Protocol/SimpleFileSystem.h>

#define ENGINE_LOG_LEVEL_MAX      4
#define ENGINE_LOG_PATH_LENGTH    512
#define ENGINE_PRINT_MAX_CHARS    1023
#define ENGINE_FILE_PATH_LENGTH   512
#define ENGINE_FILE_INFO_SIZE     1104
#define ENGINE_READ_CHUNK         0x1000
#define ENGINE_PACKAGE_READ_LIMIT 0x100000
#define ENGINE_PACKAGE_SIZE_OFFSET 0x108
#define ENGINE_DOT_INTERVAL       0x40000
#define ENGINE_REPLACE_BUFFER     1024

//
// OEM vendor ids with special behaviour.
//
#define ENGINE_VENDOR_ID_DEFAULT  0x1656
#define ENGINE_VENDOR_ID_OEM1     0x1028
#define ENGINE_VENDOR_ID_OEM2     0x17AA
#define ENGINE_VENDOR_ID_OEM3     0x1179
#define ENGINE_VENDOR_ID_OEM4     0x1025

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

/// The cached root of the tool volume (NULL when there is none).
EFI_FILE_PROTOCOL *GetToolRoot (VOID);

/// Forgets (and closes) the cached tool root and the log file.
VOID    ResetFileLayer (VOID);

/// Package-loading flag: limits LoadFileToBuffer to the leading package data of a file.
VOID    SetPackageLoadingFlag (IN BOOLEAN Loading);
BOOLEAN GetPackageLoadingFlag (VOID);

BOOLEAN LoadFileToBuffer (IN CONST CHAR16 *Name, OUT VOID **Buffer OPTIONAL, OUT UINTN *Size OPTIONAL);
BOOLEAN WriteFileAt (IN CONST CHAR16 *Name, IN CONST VOID *Data, IN UINTN Size);
BOOLEAN WriteArchiveFile (IN CONST CHAR16 *Name, IN CONST VOID *Data, IN UINTN Size);
BOOLEAN DeleteFileIfPresent (IN CONST CHAR16 *Name);

EFI_STATUS OpenToolVolume (OUT EFI_FILE_PROTOCOL **Root);
EFI_STATUS OpenToolFile (IN CONST CHAR16 *Path, IN UINT64 Mode, OUT EFI_FILE_PROTOCOL **Root,
                         OUT EFI_FILE_PROTOCOL **File);
EFI_STATUS WriteToolFile (IN CONST CHAR16 *Path, IN CONST VOID *Data, IN UINTN Size);
EFI_STATUS ReadToolFile (IN CONST CHAR16 *Path, OUT VOID **Buffer OPTIONAL, OUT UINTN *Size OPTIONAL,
                         OUT BOOLEAN *IsDirectory OPTIONAL);

/// Out (OutChars characters of room) = current directory followed by Name.
/// FALSE (Out empty) when the result does not fit; nothing for a NULL Name.
BOOLEAN BuildPath (OUT CHAR16 *Out, IN UINTN OutChars, IN CONST CHAR16 *Name);

/// Keeps Path when "." followed by Path names a directory of the tool
/// volume; otherwise cuts it back to (and keeping) its last backslash.
VOID    CutToDirectory (IN OUT CHAR16 *Path);

// ---------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------

BOOLEAN SetLogLevel (IN UINTN Level);
UINTN   GetLogLevel (VOID);
VOID    SetLogFileName (IN CONST CHAR16 *Name, IN BOOLEAN InsertDriver);
CONST CHAR16 *GetLogFilePath (VOID);
BOOLEAN OpenLogFile (IN BOOLEAN Enable);
BOOLEAN IsLogActive (VOID);
VOID    CloseLogFile (VOID);

VOID    EFIAPI LevelPrint (IN UINTN Level, IN CONST CHAR16 *Format, ...);
VOID    LevelVPrint (IN UINTN Level, IN CONST CHAR16 *Format, IN VA_LIST Marker);
VOID    PrintTimeStamp (IN UINTN Level, IN BOOLEAN Date, IN BOOLEAN Time);

// ---------------------------------------------------------------------------
// Trace
// ---------------------------------------------------------------------------

VOID    TraceEnter (IN CONST CHAR16 *Name);
VOID    TraceExit (IN CONST CHAR16 *Name);

// ---------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------

VOID    EFIAPI PrintMessage (IN CONST CHAR16 *Format, ...);
VOID    EFIAPI PrintError (IN CONST CHAR16 *Format, ...);
VOID    EFIAPI PrintDebug (IN CONST CHAR16 *Format, ...);

/// Plain console print (shows in every mode, not through the printers).
VOID    EFIAPI ConsolePrint (IN CONST CHAR16 *Format, ...);

/// Writes 8-bit text to the serial port (used in summarize-display mode).
VOID    SerialWriteText (IN CONST CHAR8 *Text, IN UINTN Length);

// ---------------------------------------------------------------------------
// Vendor id and power
// ---------------------------------------------------------------------------

VOID    SetVendorId (IN UINT16 VendorId);
UINT16  GetVendorId (VOID);
BOOLEAN IsVendorId (IN UINT16 Id);

BOOLEAN CheckPowerStatus (IN UINT32 PowerStatus);

/// Replaces Marker by Value in Text (TextChars bytes of room), only the
/// first occurrence unless All. Returns the number of replacements, or -1
/// (Text unchanged) when the result would not fit.
INTN    ReplaceText (IN OUT CHAR8 *Text, IN UINTN TextChars, IN CONST CHAR8 *Marker,
                     IN CONST CHAR8 *Value, IN BOOLEAN All);

/// Back to load defaults (log closed, level 0, vendor id 1656h).
VOID    ResetLogState (VOID);

#endif // FLASH_ENGINE_LOG_H_
