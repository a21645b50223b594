/** @file
  Shared helpers of the flash engine: number parsing, case-folded comparison,
  pattern and marker search, pool and page allocation with status, the data
  buffers handed to the BIOS for ZAPCI calls, key waiting and a few small
  tables and engine-wide values.

  Every engine source may include this header; none of these helpers keeps
  state except the cached BIOS command buffer, the ROM base address and the
  anti-theft flag.
**/
#ifndef FLASH_ENGINE_HELPERS_H_
#define FLASH_ENGINE_HELPERS_H_

#include <Uefi.h>

//
// Longest text the copy helpers move (a terminator follows).
//
#define ENGINE_COPY_MAX_CHARS  255

//
// Kinds of a ZAPCI data buffer.
//
#define SMI_BUFFER_KIND_NONE            0
#define SMI_BUFFER_KIND_COMMAND_BUFFER  1
#define SMI_BUFFER_KIND_PAGES           2

typedef struct {
  UINT64  Address;
  UINT64  Pages;
  UINT32  Kind;
} SMI_BUFFER;

//
// Highest address of the pages taken "below 32 MiB".
//
#define ENGINE_BELOW_32M_LIMIT  0x1FFFFFFULL

// ---------------------------------------------------------------------------
// Numbers and strings
// ---------------------------------------------------------------------------

/// Decimal value of Text after leading spaces; all bits set on overflow,
/// 0 for an empty or non-digit start.
UINT64  AsciiStrToDecimal (IN CONST CHAR8 *Text);

/// Hexadecimal value after spaces/tabs and an optional 0x/0X; no overflow check.
UINT32  AsciiStrToHex (IN CONST CHAR8 *Text);

/// Strict number reader for option values: the Length characters at Text
/// (up to the terminator when fewer) must all be digits of Base (10 or 16;
/// base 16 takes an optional 0x prefix), at least one, and the value must not
/// exceed Max. FALSE for anything else, with *Value untouched.
BOOLEAN AsciiReadNumber (IN CONST CHAR8 *Text, IN UINTN Length, IN UINT32 Base, IN UINT32 Max, OUT UINT32 *Value);

/// As AsciiStrToHex without the 0x prefix rule (stops at the 'x').
UINT32  AsciiHexToUint32 (IN CONST CHAR8 *Text);

/// AsciiStrToHex on CHAR16 text.
UINT32  StrHexToUint32 (IN CONST CHAR16 *Text);

/// Widens at most 255 characters of Src into Dst (room for 256) and
/// terminates. Returns the number of characters copied. NULL Src gives "".
UINTN   AsciiToUnicodeCopy (IN CONST CHAR8 *Src, OUT CHAR16 *Dst);

/// Narrows (low byte) at most 255 characters of Src into Dst (room for 256)
/// and terminates. Returns the number of characters copied.
UINTN   UnicodeToAsciiCopy (IN CONST CHAR16 *Src, OUT CHAR8 *Dst);

/// TRUE when the first Count characters are equal with A-Z folded to a-z.
/// Comparison stops early, with TRUE, when both texts end together.
BOOLEAN StrnCmpNoCase (IN CONST CHAR16 *A, IN CONST CHAR16 *B, IN UINTN Count);

/// The same on 8-bit text.
BOOLEAN AsciiStrnCmpNoCase (IN CONST CHAR8 *A, IN CONST CHAR8 *B, IN UINTN Count);

/// A-Z folded to a-z for one character (no other folding).
CHAR16  CharToLowerAZ (IN CHAR16 Char);

BOOLEAN IsAsciiStrEmpty (IN CONST CHAR8 *Text);
BOOLEAN IsStrEmpty (IN CONST CHAR16 *Text);

/// Folds a-z to A-Z over Length bytes in place (stops early at a terminator).
VOID    AsciiToUpperN (IN OUT CHAR8 *Text, IN UINTN Length);

/// Classic tokeniser on 8-bit text with its own cursor: a non-NULL Text
/// starts a new scan, NULL continues. Leading delimiters are skipped, the
/// token is ended by a zero written over the next delimiter. NULL when no
/// token is left.
CHAR8   *AsciiStrTokenize (IN CHAR8 *Text, IN CONST CHAR8 *Delimiters);

/// Bounded copy of CHAR16 text into a buffer of DstChars characters.
/// Returns FALSE (and leaves an empty string) when Src does not fit.
BOOLEAN StrCopyBounded (OUT CHAR16 *Dst, IN UINTN DstChars, IN CONST CHAR16 *Src);

/// Bounded append of Src to the text in Dst (DstChars characters of room).
/// Returns FALSE and leaves Dst unchanged when the result does not fit.
BOOLEAN StrAppendBounded (IN OUT CHAR16 *Dst, IN UINTN DstChars, IN CONST CHAR16 *Src);

/// Bounded copy of 8-bit text; FALSE (empty result) when Src does not fit.
BOOLEAN AsciiStrCopyBounded (OUT CHAR8 *Dst, IN UINTN DstChars, IN CONST CHAR8 *Src);

// ---------------------------------------------------------------------------
// Memory and comparison
// ---------------------------------------------------------------------------

/// Fills with zero through the boot services; NULL does nothing.
VOID    ZeroBuffer (IN VOID *Buffer, IN UINTN Length);
BOOLEAN IsSameBytes (IN CONST VOID *A, IN CONST VOID *B, IN UINTN Length);
/// Low <= Value <= High.
BOOLEAN IsValueInRange (IN UINT64 Value, IN UINT64 High, IN UINT64 Low);
BOOLEAN IsSameGuid (IN CONST EFI_GUID *A, IN CONST EFI_GUID *B);

VOID    *AllocatePoolWithStatus (IN UINTN Size, IN EFI_MEMORY_TYPE PoolType, OUT EFI_STATUS *Status);
VOID    *AllocateZeroPoolWithStatus (IN UINTN Size, IN EFI_MEMORY_TYPE PoolType, OUT EFI_STATUS *Status);

/// When *Capacity is below Needed: frees the old buffer and allocates a new
/// zero-filled one of Needed bytes (contents are not kept).
VOID    GrowBuffer (IN OUT VOID **Buffer, IN OUT UINTN *Capacity, IN UINTN Needed,
                    IN EFI_MEMORY_TYPE PoolType, OUT EFI_STATUS *Status);

/// Frees a non-NULL pool buffer and clears the pointer.
VOID    FreePoolAndClear (IN OUT VOID **Buffer);

/// Zero-filled boot-services-data pages for Size bytes at an address no
/// higher than 1FFFFFFh. Returns the address (0 = failure, *Status tells).
EFI_PHYSICAL_ADDRESS AllocatePagesBelow32M (IN UINTN Size, OUT EFI_PHYSICAL_ADDRESS *Address,
                                            OUT UINTN *Pages, OUT EFI_STATUS *Status);

/// Frees Pages pages at *Address (when non-zero) and clears *Address.
VOID    FreePagesAndClear (IN OUT EFI_PHYSICAL_ADDRESS *Address, IN UINTN Pages);

// ---------------------------------------------------------------------------
// ZAPCI data buffers
// ---------------------------------------------------------------------------

/// The BIOS command buffer (ZAPCI 83h, asked once per engine load). A pair
/// is handed out only when both its address and size are non-zero. Any
/// pointer may be NULL. Returns TRUE when the first pair is present.
BOOLEAN GetBiosCommandBuffer (OUT UINT32 *Address1 OPTIONAL, OUT UINT32 *Size1 OPTIONAL,
                              OUT UINT32 *Address2 OPTIONAL, OUT UINT32 *Size2 OPTIONAL);
BOOLEAN IsBiosCommandBufferAvailable (VOID);

/// Forgets the cached 83h answer (the next request asks the BIOS again).
VOID    ResetBiosCommandBufferCache (VOID);

/// A buffer for a ZAPCI call of Pages pages: the BIOS command buffer when
/// offered (EFI_OUT_OF_RESOURCES when it is too small), otherwise pages of
/// AllocateType below *Address. Zero-filled. *Address gets the address.
EFI_STATUS AllocateSmiBuffer (IN EFI_ALLOCATE_TYPE AllocateType, IN UINTN Pages,
                              IN OUT EFI_PHYSICAL_ADDRESS *Address, OUT SMI_BUFFER *Buffer);
VOID       ReleaseSmiBuffer (IN OUT SMI_BUFFER *Buffer);

// ---------------------------------------------------------------------------
// Search
// ---------------------------------------------------------------------------

/// First offset of Pattern in Data; a match ending at the last byte counts.
// A name from a package, a settings file or a selection entry that can only
// mean a file in the current folder: not empty, at most MaxLength
// characters, no path separator or device prefix, no "..", no control
// character.
BOOLEAN IsPlainFileNameA (IN CONST CHAR8 *Name, IN UINTN MaxLength);
BOOLEAN IsPlainFileNameW (IN CONST CHAR16 *Name, IN UINTN MaxLength);

BOOLEAN FindPattern (IN CONST VOID *Data, IN UINTN DataLength, IN CONST VOID *Pattern,
                     IN UINTN PatternLength, OUT UINT32 *Offset);
BOOLEAN FindMarker (IN CONST VOID *Data, IN UINTN DataLength, IN CONST VOID *Pattern,
                    IN UINTN PatternLength, OUT UINT32 *Offset OPTIONAL, OUT UINT32 *Length OPTIONAL);

BOOLEAN FindPtaMarker (IN CONST VOID *Data, IN UINTN DataLength, OUT UINT32 *Offset OPTIONAL, OUT UINT32 *Length OPTIONAL);
BOOLEAN FindBvdtMarker (IN CONST VOID *Data, IN UINTN DataLength, OUT UINT32 *Offset OPTIONAL, OUT UINT32 *Length OPTIONAL);

//
// The BIOS version data table as the engine reads it in an image: 512
// bytes from its "$BVDT" signature, its end marker "$ENDOFBVDT" inside
// them. The version and model texts stand behind a '$' each and are read
// within their field sizes.
//
#define ENGINE_BVDT_SIZE            0x200
#define ENGINE_BVDT_VERSION_OFFSET  13      ///< '$', then the version text
#define ENGINE_BVDT_VERSION_CHARS   24
#define ENGINE_BVDT_MODEL_OFFSET    38      ///< '$', then the model name
#define ENGINE_BVDT_MODEL_CHARS     25

/// The first "$BVDT" in Data that starts a whole table: its end marker lies
/// within the table's 512 bytes and within Data. A signature without one is
/// not a table (the search goes on behind it).
BOOLEAN FindBvdtTable (IN CONST VOID *Data, IN UINTN DataLength, OUT UINT32 *Offset OPTIONAL);
BOOLEAN FindOpLabelMarker (IN CONST VOID *Data, IN UINTN DataLength, OUT UINT32 *Offset OPTIONAL, OUT UINT32 *Length OPTIONAL);
BOOLEAN FindEfiDriverMarker (IN CONST VOID *Data, IN UINTN DataLength, OUT UINT32 *Offset OPTIONAL, OUT UINT32 *Length OPTIONAL);
BOOLEAN FindRomPackMarker (IN CONST VOID *Data, IN UINTN DataLength, OUT UINT32 *Offset OPTIONAL, OUT UINT32 *Length OPTIONAL);
BOOLEAN FindIniPackMarker (IN CONST VOID *Data, IN UINTN DataLength, OUT UINT32 *Offset OPTIONAL, OUT UINT32 *Length OPTIONAL);
BOOLEAN FindIniImageMarker (IN CONST VOID *Data, IN UINTN DataLength, OUT UINT32 *Offset OPTIONAL, OUT UINT32 *Length OPTIONAL);
BOOLEAN FindExtPackMarker (IN CONST VOID *Data, IN UINTN DataLength, OUT UINT32 *Offset OPTIONAL, OUT UINT32 *Length OPTIONAL);
/// "$ROM_Pnn_" for package numbers 1-99; number 0 looks for "$ROM_PACK".
/// Numbers above 99 are not found.
BOOLEAN FindRomPackNumberMarker (IN CONST VOID *Data, IN UINTN DataLength, IN UINT32 Number,
                                 OUT UINT32 *Offset OPTIONAL, OUT UINT32 *Length OPTIONAL);

/// Builds a signature in Buffer (Length bytes, no terminator written) from
/// Text whose first character may be '#' standing for '$'.
VOID    BuildSignature (OUT CHAR8 *Buffer, IN CONST CHAR8 *Text, IN UINTN Length);

// ---------------------------------------------------------------------------
// Console and keys
// ---------------------------------------------------------------------------

/// Tells the BIOS the tool waits (hook point 5), reads one key from the
/// console and then hook point 6. Not-ready answers are polled with a short
/// stall; the wait is bounded by ENGINE_KEY_WAIT_LIMIT_US (EFI_TIMEOUT).
#define ENGINE_KEY_WAIT_POLL_US   10000U
#define ENGINE_KEY_WAIT_LIMIT_US  (10ULL * 60ULL * 1000000ULL)
/// The same bound in whole minutes, for the messages of a wait that ran out.
#define ENGINE_KEY_WAIT_LIMIT_MINUTES  ((UINT32)(ENGINE_KEY_WAIT_LIMIT_US / (60ULL * 1000000ULL)))
EFI_STATUS WaitForKey (OUT EFI_INPUT_KEY *Key OPTIONAL);

/// Shows or hides the console cursor (nothing without a console).
VOID    ShowConsoleCursor (IN BOOLEAN Visible);

// ---------------------------------------------------------------------------
// Small tables and values
// ---------------------------------------------------------------------------

VOID    ReadRomMapEntry8 (IN CONST UINT8 *Entry, OUT UINT32 *First, OUT UINT32 *Second);
VOID    ReadRomMapEntry9 (IN CONST UINT8 *Entry, OUT UINT8 *Type, OUT UINT32 *Address, OUT UINT32 *Size);
VOID    ReadRomMapEntry13 (IN CONST UINT8 *Entry, OUT UINT8 *Type, OUT UINT32 *Value1,
                           OUT UINT32 *Value2, OUT UINT32 *Value3);

UINT32  EcSizeCodeToBytes (IN UINT32 Code);
UINT8   EcSizeToCode (IN UINT32 Size);
BOOLEAN RotateBytesRight (IN OUT UINT8 *Buffer, IN UINTN Length);

VOID    SetRomBaseAddress (IN UINT32 Address);
UINT32  GetRomBaseAddress (VOID);
VOID    SetAntiTheftFlag (IN BOOLEAN Flag);
BOOLEAN GetAntiTheftFlag (VOID);

/// Back to load defaults (tokeniser cursor, 83h cache, ROM base, anti-theft).
VOID    ResetHelperState (VOID);

#endif // FLASH_ENGINE_HELPERS_H_
