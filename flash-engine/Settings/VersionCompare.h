/** @file
  Model and version comparison and the engine's small string helpers.
**/
#ifndef FLASH_ENGINE_VERSION_COMPARE_H_
#define FLASH_ENGINE_VERSION_COMPARE_H_

#include <Base.h>
#include <FunctionalSwitch.h>

/* Counts characters without the terminator, so buffers need one more. It limits the padded form of
   a version as well as the version itself. */
#define VERSION_TEXT_MAX  255

VOID     AsciiStrLower (IN OUT CHAR8 *Text);
VOID     StrLower (IN OUT CHAR16 *Text);
/* Pass the text once, then NULL for each further token. The text is modified, and BiosVerCmp runs
   walks of its own on the same cursor, so do not call it in the middle of one. */
CHAR8   *AsciiNextToken (IN CHAR8 *Text OPTIONAL, IN CONST CHAR8 *Delimiters);
CHAR16  *StrNextToken (IN CHAR16 *Text OPTIONAL, IN CONST CHAR16 *Delimiters);
VOID     AsciiStrTrimChar (IN OUT CHAR8 *Text, IN CHAR8 Char);
VOID     StrTrimChar (IN OUT CHAR16 *Text, IN CHAR16 Char);
VOID     StrHexDigitsToUint32 (IN OUT CHAR16 *Text, OUT UINT32 *Value);

EFI_STATUS PlatformCmp (IN CONST FUNCTIONAL_SWITCH *Switch, IN CONST CHAR8 *NewModel,
                        IN CONST CHAR8 *RunningModel, OUT INTN *Index);
INTN     VersionCmp (IN CONST FUNCTIONAL_SWITCH *Switch, IN CONST CHAR8 *NewVersion,
                     IN CONST CHAR8 *RunningVersion);
INTN     BiosVerCmp (IN CONST CHAR8 *NewVersion, IN CONST CHAR8 *RunningVersion);
INTN     BiosVerFmtCmp (IN CONST CHAR8 *Format, IN CONST CHAR8 *NewVersion,
                        IN CONST CHAR8 *RunningVersion);

#endif
