/** @file
  Blocks of the shell front end's own file: the BIOS image with its option
  text and argument list ("$ROM_PACK"), the settings text ("$INI_PACK"), the
  extra ROM files ("$EXT_PACK" and "$ROM_Pnn_") and the named resources
  ("$EXT_RESRC"). The engine reads them from the front end's file in the
  current directory.
**/
#ifndef FLASH_ENGINE_FRONT_END_PACKAGE_H_
#define FLASH_ENGINE_FRONT_END_PACKAGE_H_

#include <Uefi.h>

//
// Layout of the blocks (offsets from the first byte of the signature).
//
#define ROM_PACK_SIGNATURE_LENGTH      9
#define ROM_PACK_DATA_OFFSET_AT        9
#define ROM_PACK_DATA_SIZE_AT          13
#define ROM_PACK_OPTIONS_AT            17
#define ROM_PACK_OPTIONS_LENGTH        48
#define ROM_PACK_RESTRICT_AT           65
#define ROM_PACK_ALLOWED_AT            66
#define ROM_PACK_ALLOWED_LENGTH        256
#define ROM_PACK_HEADER_SIZE           322

#define INI_PACK_HEADER_SIZE           17

#define EXT_PACK_FILE_COUNT_AT         13
#define EXT_PACK_FILE_NAME_AT          14

#define ROM_PNN_FILE_NAME_AT           17

#define EXT_RESRC_SIGNATURE_LENGTH     10
#define EXT_RESRC_CHECK_VALUE_AT       10
#define EXT_RESRC_DATA_SIZE_AT         12
#define EXT_RESRC_NAME_AT              16
#define EXT_RESRC_HEADER_SIZE          64
#define EXT_RESRC_CHECK_VALUE          0x55AA

/// The front end's file name: at most 511 characters and a terminator.
#define FRONT_END_APPLICATION_LENGTH   512
/// Longest file name a package block may carry.
#define PACKAGE_FILE_NAME_MAX          255
/// Extraction directory and the paths built from it.
#define EXTRACT_PATH_LENGTH            512

/// Records the front end's file name (the part after its last '\', else
/// after its first ':'), with ".efi" appended when it holds none.
VOID          SetApplication (IN CONST CHAR16 *Argv0);
/// The recorded name (empty before SetApplication).
CONST CHAR16  *GetApplication (VOID);

/// Reads the front end's file and evaluates "$ROM_PACK" and "$INI_PACK".
/// FALSE when the file cannot be read, a block is damaged or the user gave
/// an argument the package does not allow.
BOOLEAN       SetPackageStatus (VOID);
BOOLEAN       IsPackaged (VOID);
CHAR8         *GetPackageOptions (VOID);
CHAR8         *GetPackageIniText (OUT UINTN *Size);

/// The BIOS image of "$ROM_PACK" (at header offset 322) inside the loaded
/// front-end file; NULL when there is none or it does not lie in the file.
CONST UINT8   *GetPackageRomImage (OUT UINT32 *Size);

/// Argv[*Index] .. Argv[Argc-1] searched for Option (whole argument, A-Z
/// folded); *Index gets the position.
BOOLEAN       IsCommandFound (IN UINTN Argc, IN CHAR16 **Argv, IN CONST CHAR16 *Option, IN OUT UINTN *Index);

/// Detects "-extrfd" with its optional directory and blanks both arguments,
/// so that the option parser does not see them.
VOID          CheckExtractCommand (IN UINTN Argc, IN CHAR16 **Argv);
/// Whether CheckExtractCommand found "-extrfd"; the directory it chose.
BOOLEAN       IsExtractRequested (VOID);
CONST CHAR16  *GetExtractDirectory (VOID);

/// Writes the package's ROM files into the extraction directory through the
/// front end's open-file callback. Every name is checked before anything is
/// written.
EFI_STATUS    FuncCommand_extrfd (IN CHAR16 *ToolFile);

/// Writes the resource whose name equals Name (A-Z folded, whole name) into
/// the current directory.
BOOLEAN       GetResourceFile (IN CONST CHAR8 *Name);

/// TRUE when Name may become a file of a directory: not empty, at most 255
/// characters, no '\', '/', ':' and no "..".
BOOLEAN       IsPlainFileName (IN CONST CHAR8 *Name);

/// Frees the front-end file buffer and the decoded settings text.
VOID          FreePackageResources (VOID);
/// Back to the state before any shell run.
VOID          ResetFrontEndPackageState (VOID);

/// The ME update through the shell's script runner, before a flash.
BOOLEAN       ProcUpdOemME_extern (VOID);
/// TRUE when Text holds no character the shell would treat as control:
/// < > | ; & " ' % ^ ` and no control characters (line ends included).
BOOLEAN       IsShellSafeText (IN CONST CHAR8 *Text);

#endif // FLASH_ENGINE_FRONT_END_PACKAGE_H_
