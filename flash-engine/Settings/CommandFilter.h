/** @file
  The BIOS's command filter, the usage text, the power status value and the
  flash block flag helpers.
**/
#ifndef FLASH_ENGINE_COMMAND_FILTER_H_
#define FLASH_ENGINE_COMMAND_FILTER_H_

#include <Base.h>
#include <FunctionalSwitch.h>
#include "PlatformIni.h"

#ifndef FILTER_REFUSED_OPTION_CHARS
// A build can set its own value by defining this before the header is included.
#define FILTER_REFUSED_OPTION_CHARS  12
#endif
// Has the same value as FILTER_ALWAYS, so 81h by itself does not tell the two apart; only the
// place it is found in can.
#define FILTER_TABLE_END             0x81
#define FILTER_ALWAYS                0x81
#define USAGE_SUPPORT_ADDRESS        u"flash-support@example.com"

typedef struct {
  UINT8         Byte;
  UINT8         Bit;
  CONST CHAR8   *Option;
} OPTION_FILTER_ROW;

typedef struct {
  UINT8          Byte;
  UINT8          Bit;
  CONST CHAR16   *Text;
  UINT32         Lines;
} USAGE_ROW;

// Both arrays are declared without a size, so sizeof and ARRAY_SIZE do not compile on them through
// this header; a loop in another file needs an end mark in the rows or a separate count.
extern CONST OPTION_FILTER_ROW  gOptionFilterTable[];
extern CONST USAGE_ROW          gUsageTable[];

/// Permission of position (Byte, Bit) under the bitmap.
BOOLEAN  IsFilterPositionPermitted (IN CONST UINT8 *Bitmap, IN UINT32 Length, IN UINT8 Byte, IN UINT8 Bit);

BOOLEAN  ChkFilterTblArgv (IN UINT8 *Bitmap, IN UINT32 Length, IN CHAR16 *CommandText,
                           OUT CHAR16 *RefusedOption);
BOOLEAN  ChkFilterTblIni (IN UINT8 *Bitmap, IN UINT32 Length, IN OUT FUNCTIONAL_SWITCH *Switch,
                          IN OUT struct _PLATFORM_INI_SETTINGS *Settings);
VOID     DisplayUsage (IN UINT8 *Bitmap, IN UINT32 Length);
VOID     GetPowerStatus (OUT UINT32 *PowerStatus);

VOID     SetBlockCount (IN UINT32 Count);
UINT32   GetBlockCount (VOID);
VOID     SetAllBlockFlags (IN UINT8 Flag);
VOID     SetBlockFlagByAddress (IN UINT32 Start, IN UINT32 End, IN UINT8 Flag);

#endif
