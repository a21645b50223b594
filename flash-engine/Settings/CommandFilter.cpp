/** @file
  The BIOS's command filter over the command line and the settings, the
  usage text, the power status value and the flash block flag helpers.
**/
#include "CommandFilter.h"
#include "EngineBuild.h"
#include "VersionCompare.h"
#include "SettingsExternal.h"
#include "SettingsInternal.h"

// Decides which command-line options, settings and help lines stay in force under a bitmap of
// permitted positions, each a byte index and a bit number. Three tables map option names, record
// fields and usage lines to such positions, and IsFilterPositionPermitted answers for all three; a
// bitmap length of zero means no filter. Command text with a refused option is rejected as a
// whole, while a refused setting is silently overwritten with a fixed value. The rest packs power
// readings into one word and marks flags in BlockTable, where SetBlockCount has to run first
// because the flag helpers do nothing while the count is zero.
#define FILTER_TEXT_CHARS   512
#define FILTER_TOKEN_CHARS  128

#define SETTING_KIND_BOOL   0
#define SETTING_KIND_INT    1

#define TARGET_SWITCH       0
#define TARGET_SETTINGS     1

// One field to overwrite when its position is not permitted. Value is what gets written, Kind
// chooses between a one-byte and a 32-bit store, and Record with Offset locates the field inside
// either the switch record or the settings record.
typedef struct {
  UINT8   Byte;
  UINT8   Bit;
  INT32   Value;
  UINT8   Kind;
  UINT8   Record;
  UINTN   Offset;
} SETTING_FILTER_ROW;

// Names are matched whole against the normalised token, so they must be lower case, start with '-'
// and end at the ':' if the option takes a value. Two names may share a position, as -h and -? do.
// The loop stops on the Byte of the last row, not on its NULL name.
CONST OPTION_FILTER_ROW  gOptionFilterTable[] = {
  { 0, 0, "-all"    }, { 0, 1, "-b"    }, { 0, 2, "-fm"   }, { 0, 3, "-fv"     },
  { 0, 4, "-fd"     }, { 0, 5, "-fe"   }, { 0, 6, "-fl"   }, { 0, 7, "-fp"     },
  { 1, 0, "-fn"     }, { 1, 1, "-ft:"  }, { 1, 2, "-pbi:" }, { 1, 3, "-e:"     },
  { 1, 4, "-edt##:" }, { 1, 5, "-unvs" }, { 1, 6, "-ufc"  }, { 1, 7, "-alp"    },
  { 2, 0, "-bios"   }, { 2, 1, "-gbe"  }, { 2, 2, "-me"   }, { 2, 3, "-desc"   },
  { 2, 4, "-pdr"    },
  { 3, 1, "-ec"     }, { 3, 2, "-ecp"  }, { 3, 3, "-ecb"  }, { 3, 4, "-ecbp"   },
  { 4, 0, "-ab"     }, { 4, 1, "-ac"   }, { 4, 2, "-acb"  }, { 4, 3, "-mc"     },
  { 4, 6, "-mfg"    }, { 4, 7, "-skipsbp" },
  { 6, 0, "-h"      }, { 6, 0, "-?"    },
  { 6, 1, "-z"      }, { 6, 2, "-g"    }, { 6, 3, "-u"    }, { 6, 4, "-iv"     },
  { 6, 5, "-pq"     }, { 6, 6, "-pr"   }, { 6, 7, "-dc"   },
  { 7, 0, "-n"      }, { 7, 1, "-r"    }, { 7, 2, "-s"    },
  { FILTER_TABLE_END, 0, NULL }
};

// Each of these macros fills two members of a row, Record and Offset, so the pair cannot name a
// field of one record with the base of the other.
#define SW(Field)          TARGET_SWITCH, OFFSET_OF (FUNCTIONAL_SWITCH, Field)
// The flash type is added as a byte offset, which relies on FlashType having one-byte entries.
#define SW_TYPE(Type)      TARGET_SWITCH, (OFFSET_OF (FUNCTIONAL_SWITCH, FlashType) + (Type))
#define INI(Field)         TARGET_SETTINGS, OFFSET_OF (PLATFORM_INI_SETTINGS, Field)

// A position may own several rows, and all of them are applied: without 5,3 BiosVersionCheckFlag
// becomes 2 while CheckByBios and BIOSVFEnable become 0. Values are not always "off": AcFlag is
// forced to 1 without 5,1, and EcProgressBar is forced to 1 as soon as any one of 3,2, 3,3 or 3,4
// is missing.
STATIC CONST SETTING_FILTER_ROW  mSettingFilterTable[] = {
  { 0, 0, 0, SETTING_KIND_BOOL, SW (FlashAll)                           },
  { 0, 1, 0, SETTING_KIND_BOOL, SW_TYPE (0x00)                          },
  { 0, 2, 0, SETTING_KIND_BOOL, SW_TYPE (0x01)                          },
  { 0, 3, 0, SETTING_KIND_BOOL, SW_TYPE (0x02)                          },
  { 0, 4, 0, SETTING_KIND_BOOL, SW_TYPE (0x03)                          },
  { 0, 5, 0, SETTING_KIND_BOOL, SW_TYPE (0x04)                          },
  { 0, 6, 0, SETTING_KIND_BOOL, SW_TYPE (0x05)                          },
  { 0, 7, 0, SETTING_KIND_BOOL, SW_TYPE (0x0F)                          },
  { 1, 0, 0, SETTING_KIND_BOOL, SW_TYPE (0x10)                          },
  { 1, 5, 0, SETTING_KIND_BOOL, INI (UpdateNvStorage)                   },
  { 1, 6, 0, SETTING_KIND_BOOL, INI (UpdateFactoryCopy)                 },
  { 2, 0, 0, SETTING_KIND_BOOL, SW (Bios)                               },
  { 2, 1, 0, SETTING_KIND_BOOL, SW (GbE)                                },
  { 2, 2, 0, SETTING_KIND_BOOL, SW (ME)                                 },
  { 2, 3, 0, SETTING_KIND_BOOL, SW (DESC)                               },
  { 2, 4, 0, SETTING_KIND_BOOL, SW (PlatformData)                       },
  { 2, 5, 0, SETTING_KIND_BOOL, SW (SkipRegionCheck)                    },
  { 3, 2, 1, SETTING_KIND_BOOL, INI (EcProgressBar)                     },
  { 3, 3, 1, SETTING_KIND_BOOL, INI (EcProgressBar)                     },
  { 3, 4, 1, SETTING_KIND_BOOL, INI (EcProgressBar)                     },
  { 4, 7, 0, SETTING_KIND_BOOL, INI (SkipSecureBootProtectionCheck)     },
  { 5, 0, 0, SETTING_KIND_INT,  INI (BatteryCheck)                      },
  { 5, 1, 1, SETTING_KIND_INT,  INI (AcFlag)                            },
  { 5, 2, 3, SETTING_KIND_INT,  INI (PlatformCheckFlag)                 },
  { 5, 2, 0, SETTING_KIND_INT,  INI (PlatformVersionFlag)               },
  { 5, 3, 2, SETTING_KIND_INT,  INI (BiosVersionCheckFlag)              },
  { 5, 3, 0, SETTING_KIND_BOOL, INI (CheckByBios)                       },
  { 5, 3, 0, SETTING_KIND_BOOL, INI (BIOSVFEnable)                      },
  { 7, 3, 2, SETTING_KIND_INT,  INI (FlashCompleteAction)               },
  { 7, 4, 0, SETTING_KIND_BOOL, INI (EnableFlashSecureBIOSOverride)     },
  { 7, 4, 1, SETTING_KIND_INT,  INI (SecureOverrideAction)              },
  { FILTER_TABLE_END, 0, 0, 0, 0, 0 }
};

// The last member is what a row adds to the page counter of DisplayUsage. A position with bit 0x80
// set, such as 0x81, is refused by every non-empty filter, so those lines appear only when Length
// is zero. The table ends at the NULL text, since byte 0 is a valid position here.
CONST USAGE_ROW  gUsageTable[] = {
  { 6, 0,    u"-? , H            This flash utility help.", 1 },
  { 4, 0,    u"-AB               Check battery life percent.", 1 },
  { 4, 1,    u"-AC               Do not check ac plug in.", 1 },
  { 4, 2,    u"-ACB              Check AC plug-in & battery percentage.", 1 },
  { 0, 0,    u"-ALL              Flash all.", 1 },
  { 0, 1,    u"-B                Flash PEI volume.", 1 },
  { 2, 0,    u"-BIOS             Flash BIOS region.", 1 },
  { 0, 0x81, u"-C                Clear CMOS.", 1 },
  { 9, 3,    u"-CM               Clear CMOS after flash complete.", 1 },
  { 6, 7,    u"-DC               Disable comparison in force flash process.", 1 },
  { 2, 3,    u"-DESC             Flash DESC region.", 1 },
  { 0, 0x81, u"-DI               Disable ID display.", 1 },
  { 9, 8,    u"-DF               Use Direct Flash to Update Flash", 1 },
  { 8, 0,    u"-E                Flash EC", 1 },
  { 0, 0x81, u"-E:Offset(Hex),Size(Hex),Address(Hex)\n\r                          Update fix size from file offset to physical address.", 2 },
  { 3, 4,    u"-ECBP             Flash EC with BIOS with percentage", 1 },
  { 3, 3,    u"-ECB              Flash EC with BIOS", 1 },
  { 3, 2,    u"-ECP              Flash EC with percentage", 1 },
  { 3, 1,    u"-EC               Flash EC", 1 },
  { 3, 1,    u"-EP               Pause while error occurred.", 1 },
  { 3, 8,    u"-ESP              Secure Flash via ESP.", 1 },
  { 0, 4,    u"-FD               Flash DXE.", 1 },
  { 0, 5,    u"-FE               Flash EC.", 1 },
  { 0, 6,    u"-FL               Flash Logo.", 1 },
  { 0, 2,    u"-FM               Flash CPU Microcode.", 1 },
  { 1, 0,    u"-FN               Flash OEM NVS.", 1 },
  { 0, 7,    u"-FP               Flash password.", 1 },
  { 1, 1,    u"-FT:Type          Flash OEM special type.", 1 },
  { 0, 3,    u"-FV               Flash Variable", 1 },
  { 6, 2,    u"-G                Save current BIOS to file.", 1 },
  { 2, 1,    u"-GbE              Flash GbE region.", 1 },
  { 2, 2,    u"-ME               Flash ME region.", 1 },
  { 7, 0,    u"-N                Do not reboot after flash.", 1 },
  { 8, 1,    u"-NV               Flash OEM NVS.", 1 },
  { 8, 2,    u"-O                Save current BIOS to file. ", 1 },
  { 8, 3,    u"-P                Flash DXE. ", 1 },
  { 2, 4,    u"-PDR              Flash Platform Data region.", 1 },
  { 0, 0x81, u"-PN               Flash non-SPI flash part.", 1 },
  { 6, 5,    u"-PQ               Query ROM protection MAP in current ROM.", 1 },
  { 6, 6,    u"-PR               Query region MAP in current ROM.", 1 },
  { 0, 0x81, u"-PS               Flash SPI flash part.", 1 },
  { 8, 4,    u"-Q                Quiet Mode", 1 },
  { 7, 1,    u"-R                Reboot after flash.", 1 },
  { 8, 5,    u"-RA               Preserve all SMBIOS Structure. ", 1 },
  { 8, 6,    u"-REBOOT           Reboot after flash.", 1 },
  { 0, 0x81, u"-RT:Times,Delay   When SMI error, retry how many times and\n\r                          delay how many milliseconds between each retry.", 1 },
  { 9, 9,    u"-RVA              Preserve Variable Region. ", 1 },
  { 8, 7,    u"-Rx               Preserve Typex SMBIOS Structure. ", 1 },
  { 7, 2,    u"-S                Shutdown after flash.", 1 },
  { 9, 0,    u"-SB               Get and Display New Bios ID.", 1 },
  { 9, 1,    u"-SC               Display Current Bios ID.", 1 },
  { 9, 1,    u"-SDT              Display Buuld Date and Time.", 1 },
  { 9, 3,    u"-SPN              Flash NV Storage on security platform.", 1 },
  { 9, 4,    u"-SPO              Flash OEM Data Area.", 1 },
  { 9, 5,    u"-SPV              Flash Variable Area.", 1 },
  { 9, 6,    u"-SP:Type(Hex)     Flash TypeXX Area.", 1 },
  { 2, 5,    u"-SRC              Skip Platform Region Check", 1 },
  { 9, 7,    u"-SSB              Skip Secure Boot Protect NV region.", 1 },
  { 6, 3,    u"-U                Show confirm message.", 1 },
  { 0, 0x81, u"-V                Verify file integrity.", 1 },
  { 0, 0x81, u"-VRT:Times        When verify error, retry how many times.", 1 },
  { 0, 0, NULL, 0 }
};

// Number of BlockTable entries in use; the loops below trust it as their bound, so it must change
// only through SetBlockCount, which clamps it.
STATIC UINT32  mBlockCount = 0;

// Tests one bit of the bitmap. Byte 2, bit 3 gives mask 0x08 and is permitted when Bitmap[2] has
// that bit set.
BOOLEAN
IsFilterPositionPermitted (
  IN CONST UINT8  *Bitmap,
  IN UINT32       Length,
  IN UINT8        Byte,
  IN UINT8        Bit
  )
{
  UINT8  Mask;

  // Must come before the NULL test: no filter means everything is allowed, even with a NULL
  // bitmap.
  if (Length == 0) {
    return TRUE;
  }
  // With a filter present, doubt means refusal: a missing bitmap, a flagged bit number or a byte
  // beyond the bitmap is not permitted. The range test also keeps the read below inside Length
  // bytes.
  if (Bitmap == NULL || (Bit & 0x80) != 0 || Byte >= Length) {
    return FALSE;
  }
  // Bit numbers 8 to 127 give an empty mask, so such positions are refused whatever the bitmap
  // holds.
  Mask = (UINT8)(Bit < 8 ? (1U << Bit) : 0);
  return (BOOLEAN)((Bitmap[Byte] & Mask) != 0);
}

// Hands the caller the text to report, cut to FILTER_REFUSED_OPTION_CHARS - 1 characters and
// always terminated. A NULL token yields an empty string.
STATIC VOID
SetRefusedOption (
  OUT CHAR16       *RefusedOption,
  IN  CONST CHAR8  *Token
  )
{
  UINTN  Index;

  if (RefusedOption == NULL) {
    return;
  }
  // The step through UINT8 stops a character of 0x80 or more from being sign-extended into a
  // different CHAR16 where CHAR8 is signed.
  for (Index = 0; Token != NULL && Index < FILTER_REFUSED_OPTION_CHARS - 1 && Token[Index] != '\0'; Index++) {
    RefusedOption[Index] = (CHAR16)(UINT8)Token[Index];
  }
  RefusedOption[Index] = 0;
}

//
// Rows the earlier engine does not have: the options "-edt##:" and "-mfg",
// and the usage lines of "-ESP" and "-SRC".
//
STATIC BOOLEAN
IsOptionOfThisBuild (
  IN CONST OPTION_FILTER_ROW  *Row
  )
{
  // The rows stay in the table for either build; in the earlier one a match on them still ends the
  // search but counts as refused.
  if constexpr (kEarlierEngineBuild) {
    return (BOOLEAN)((SettingsAsciiCompare (Row->Option, "-edt##:") != 0) && (SettingsAsciiCompare (Row->Option, "-mfg") != 0));
  }
  return TRUE;
}

STATIC BOOLEAN
IsUsageOfThisBuild (
  IN CONST USAGE_ROW  *Row
  )
{
  // The trailing space is part of the five compared characters, so only the option of exactly that
  // name matches, not a longer one beginning the same way.
  if constexpr (kEarlierEngineBuild) {
    return (BOOLEAN)((StrnCmp (Row->Text, u"-ESP ", 5) != 0) && (StrnCmp (Row->Text, u"-SRC ", 5) != 0));
  }
  return TRUE;
}

//
// Normalises one token into Work: lower case, the first '/' read as '-',
// cut after the first ':', any -edt form read as "-edt##:". FALSE when the
// token does not fit the work buffer.
//
STATIC BOOLEAN
NormalizeFilterToken (
  IN  CONST CHAR8  *Token,
  OUT CHAR8        *Work
  )
{
  UINTN  Length;
  UINTN  Index;

  // Length ends up counting the ':' itself, so "-FT:1F" is measured as 4 and later compares equal
  // to "-ft:".
  for (Length = 0; Token[Length] != '\0'; Length++) {
    if (Token[Length] == ':') {
      Length++;
      break;
    }
    if (Length >= FILTER_TOKEN_CHARS - 1) {
      return FALSE;
    }
  }
  // Needed besides the test in the loop: a ':' at index 127 leaves through the break with Length
  // 128, and the terminator would then land one past the end of Work.
  if (Length >= FILTER_TOKEN_CHARS) {
    return FALSE;
  }
  for (Index = 0; Index < Length; Index++) {
    CHAR8  Char = Token[Index];
    Work[Index] = (Char >= 'A' && Char <= 'Z') ? (CHAR8)(Char - 'A' + 'a') : Char;
  }
  Work[Length] = '\0';
  // Only the first slash is changed, wherever it stands, so "/B" becomes "-b" while a second slash
  // would stay and prevent a match.
  for (Index = 0; Index < Length; Index++) {
    if (Work[Index] == '/') {
      Work[Index] = '-';
      break;
    }
  }
  // The characters after -edt vary, so they are replaced by the fixed spelling in the table;
  // "/EDT12:" ends as "-edt##:". This has to follow the lower-casing and the slash change, which
  // it depends on.
  if (Length >= 4 && Work[0] == '-' && Work[1] == 'e' && Work[2] == 'd' && Work[3] == 't') {
    SettingsAsciiCopy (Work, FILTER_TOKEN_CHARS, "-edt##:");
  }
  return TRUE;
}

// Checks the tokens in order and stops at the first one refused, which is put in RefusedOption. A
// token that is not in the table, or too long to normalise, is refused as well, so a new option
// needs a row here before it works under a filter. RefusedOption is left untouched when the result
// is TRUE.
BOOLEAN
ChkFilterTblArgv (
  IN  UINT8         *Bitmap,
  IN  UINT32        Length,
  IN  CHAR16        *CommandText,
  OUT CHAR16        *RefusedOption
  )
{
  CHAR8    Text[FILTER_TEXT_CHARS];
  CHAR8    Work[FILTER_TOKEN_CHARS];
  CHAR8    *Token;
  UINTN    Index;
  UINTN    Row;
  BOOLEAN  Permitted;

  TraceEnter (u"ChkFilterTblArgv");
  if (Length == 0 || CommandText == NULL) {
    return TRUE;
  }
  for (Index = 0; Index < FILTER_TEXT_CHARS - 1 && CommandText[Index] != 0; Index++) {
    Text[Index] = (CHAR8)CommandText[Index];
  }
  Text[Index] = '\0';
  // The copy stops after 511 characters, so a character still waiting here means the text did not
  // fit. 511 characters pass, 512 are refused; checking only the cut text would let later options
  // go unexamined.
  if (CommandText[Index] != 0) {
    // A command text longer than the filter's buffer is refused whole.
    SetRefusedOption (RefusedOption, Text);
    return FALSE;
  }

  // The tokeniser keeps its place between calls, with NULL meaning continue, so nothing in this
  // loop may start another tokenisation with it. Text is a local copy, which leaves the caller's
  // command text unchanged.
  for (Token = AsciiNextToken (Text, " "); Token != NULL; Token = AsciiNextToken (NULL, " ")) {
    Permitted = FALSE;
    if (NormalizeFilterToken (Token, Work)) {
      for (Row = 0; gOptionFilterTable[Row].Byte != FILTER_TABLE_END; Row++) {
        if (SettingsAsciiCompare (Work, gOptionFilterTable[Row].Option) == 0) {
          Permitted = (BOOLEAN)(IsOptionOfThisBuild (&gOptionFilterTable[Row]) &&
                                (((gOptionFilterTable[Row].Bit & 0x80) != 0) ||
                                 IsFilterPositionPermitted (Bitmap, Length, gOptionFilterTable[Row].Byte,
                                                            gOptionFilterTable[Row].Bit)));
          break;
        }
      }
    }
    if (!Permitted) {
      // Reports the token as it was typed rather than the normalised form in Work.
      SetRefusedOption (RefusedOption, Token);
      return FALSE;
    }
  }
  TraceExit (u"ChkFilterTblArgv");
  return TRUE;
}

// Overwrites fields in place and returns TRUE in every case, so the result does not tell whether
// anything was changed. It works on the values present at the time of the call; a field set
// afterwards is not filtered.
BOOLEAN
ChkFilterTblIni (
  IN     UINT8                          *Bitmap,
  IN     UINT32                         Length,
  IN OUT FUNCTIONAL_SWITCH              *Switch,
  IN OUT struct _PLATFORM_INI_SETTINGS  *Settings
  )
{
  UINTN  Row;
  UINTN  Type;

  TraceEnter (u"ChkFilterTblIni");
  if (Length == 0 || Switch == NULL || Settings == NULL) {
    return TRUE;
  }
  for (Row = 0; mSettingFilterTable[Row].Byte != FILTER_TABLE_END; Row++) {
    CONST SETTING_FILTER_ROW  *Entry = &mSettingFilterTable[Row];
    UINT8                     *Base;
    if (IsFilterPositionPermitted (Bitmap, Length, Entry->Byte, Entry->Bit)) {
      continue;
    }
    Base = (Entry->Record == TARGET_SWITCH) ? (UINT8 *)Switch : (UINT8 *)Settings;
    if (Entry->Kind == SETTING_KIND_BOOL) {
      Base[Entry->Offset] = (UINT8)(Entry->Value == 1 ? 1 : 0);
    } else {
      // Copied as four bytes, so a SETTING_KIND_INT row must point at a 32-bit field; a narrower
      // one would have its neighbours overwritten.
      INT32  Value = Entry->Value;
      CopyMem (&Base[Entry->Offset], &Value, sizeof (Value));
    }
  }
  // Position 1,1 is that of "-ft:" and governs every flash type without its own row in the table.
  // The types skipped in the loop are the ones with rows, already decided above; keep the two
  // lists in step when a type gains a row.
  if (!IsFilterPositionPermitted (Bitmap, Length, 1, 1)) {
    for (Type = 0; Type < FLASH_TYPE_COUNT; Type++) {
      if (Type <= 0x05 || Type == 0x0F || Type == 0x10) {
        continue;
      }
      Switch->FlashType[Type] = 0;
    }
  }
  TraceExit (u"ChkFilterTblIni");
  return TRUE;
}

// Prints the permitted usage lines page by page, blocking for a key between pages. Hidden rows are
// skipped before counting, so they take up no room on a page.
VOID
DisplayUsage (
  IN UINT8   *Bitmap,
  IN UINT32  Length
  )
{
  UINTN   Row;
  UINT32  Counter;

  TraceEnter (u"DisplayUsage");
  // The first page starts at 4 and so holds fewer usage lines than later ones, which start from 0.
  Counter = 4;
  for (Row = 0; gUsageTable[Row].Text != NULL; Row++) {
    CONST USAGE_ROW  *Entry = &gUsageTable[Row];
    if ((Length != 0 && !IsFilterPositionPermitted (Bitmap, Length, Entry->Byte, Entry->Bit)) || !IsUsageOfThisBuild (Entry)) {
      continue;
    }
    // Tested before printing, so a row is not split across pages. With no filter, the first 18
    // rows, one of them counting 2, bring the counter to 23; "-EC" would make it 24, so the pause
    // comes before it.
    if (Counter + Entry->Lines >= 24) {
      ConsolePrint (u"\r\n Press a key to continue");
      WaitForKey (NULL);
      Counter = 0;
    }
    ConsolePrint (u"\r\n        %s", Entry->Text);
    Counter += Entry->Lines;
  }
  ConsolePrint (u"\n\nIf you found any bugs for feedback, please mail to %s. Thanks.", USAGE_SUPPORT_ADDRESS);
  ConsolePrint (u"\r\n");
  TraceExit (u"DisplayUsage");
}

// Packs four readings into one word, from the low byte up: AC, DC, battery bound, battery life. AC
// 1, DC 0, bound 30 and life 80 give 0x501E0001.
VOID
GetPowerStatus (
  OUT UINT32  *PowerStatus
  )
{
  UINT32  Bound;

  TraceEnter (u"GetPowerStatus");
  if (PowerStatus == NULL) {
    TraceExit (u"GetPowerStatus");
    return;
  }
  // A non-zero bound from the settings takes precedence over the one in gPowerStatus. It is cut to
  // eight bits because higher bits would run into the battery life byte.
  if (gPlatformIniSettings.BatteryBound != 0) {
    Bound = (UINT32)gPlatformIniSettings.BatteryBound & 0xFF;
  } else {
    Bound = gPowerStatus.BatBound;
  }
  *PowerStatus = (UINT32)gPowerStatus.AC |
                 ((UINT32)gPowerStatus.DC << 8) |
                 (Bound << 16) |
                 ((UINT32)gPowerStatus.BatLife << 24);
  TraceExit (u"GetPowerStatus");
}

// A count above FLASH_BLOCK_TABLE_MAX is cut to it without notice, so GetBlockCount may return
// less than was passed in. BlockTable entries are not touched.
VOID
SetBlockCount (
  IN UINT32  Count
  )
{
  mBlockCount = (Count > FLASH_BLOCK_TABLE_MAX) ? FLASH_BLOCK_TABLE_MAX : Count;
}

UINT32
GetBlockCount (
  VOID
  )
{
  return mBlockCount;
}

// Reaches only the first mBlockCount entries; flags beyond them keep their old value.
VOID
SetAllBlockFlags (
  IN UINT8  Flag
  )
{
  UINT32  Index;

  for (Index = 0; Index < mBlockCount; Index++) {
    BlockTable[Index].Flag = Flag;
  }
}

// Flags the blocks whose start address lies between Start, rounded down to a block boundary, and
// End inclusive. Other blocks keep their flag, so calls for several ranges add up.
VOID
SetBlockFlagByAddress (
  IN UINT32  Start,
  IN UINT32  End,
  IN UINT8   Flag
  )
{
  UINT32  Unit;
  UINT32  First;
  UINT32  Index;

  if (mBlockCount == 0) {
    return;
  }
  // The size of the first block stands for all of them, so the rounding is right only for a table
  // of equal blocks. Zero must be turned away before the modulo below.
  Unit = BlockTable[0].Size;
  if (Unit == 0) {
    return;
  }
  // Without rounding down, a range that begins inside a block would miss it. With 0x1000 blocks,
  // Start 0x1800 gives First 0x1000, so End 0x2FFF flags the blocks at 0x1000 and 0x2000.
  First = Start - (Start % Unit);
  for (Index = 0; Index < mBlockCount; Index++) {
    // End is the last address of the range, not the one after it: passing 0x3000 instead of 0x2FFF
    // would also flag the block at 0x3000.
    if (BlockTable[Index].Address >= First && BlockTable[Index].Address <= End) {
      BlockTable[Index].Flag = Flag;
    }
  }
}
