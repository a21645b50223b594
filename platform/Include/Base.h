/** @file
  Base types of the firmware environment: fixed-width integers, status codes,
  GUIDs and the small helpers every firmware source relies on.

  Written for two builds: the host build (g++, LP64 Linux, the board model
  standing in for the machine) and the target builds (clang for IA32 and X64
  UEFI). Nothing here includes a standard-library header.
**/
#ifndef PLATFORM_BASE_H_
#define PLATFORM_BASE_H_

// Gives firmware code its integer types, status codes and helper macros, built from the compiler's
// own types and builtins. The compiler's architecture macros choose the native word, and that
// choice flows onward: UINTN follows it, MAX_BIT marks its top bit, and the error codes are built
// on MAX_BIT. An error name therefore has a different numeric value in 32-bit and 64-bit builds.
// Static assertions stop the build when the chosen widths do not match the compiler.
typedef unsigned char       UINT8;
typedef signed char         INT8;
typedef unsigned short      UINT16;
typedef short               INT16;
typedef unsigned int        UINT32;
typedef int                 INT32;
typedef unsigned long long  UINT64;
typedef long long           INT64;
// A plain byte, not C++ bool: storing 2 keeps 2, and storing 256 keeps 0. Test it for zero or
// nonzero, since a comparison with TRUE matches only 1.
typedef unsigned char       BOOLEAN;
typedef char                CHAR8;
// char16_t matches the type of u"..." literals and stays 2 bytes wide, whereas wchar_t is 4 bytes
// on Linux.
typedef char16_t            CHAR16;
typedef void                VOID;

#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
// On LP64 Linux this is unsigned long long while size_t is unsigned long: the same size but
// distinct types, so pointers to them do not convert implicitly.
typedef UINT64              UINTN;
typedef INT64               INTN;
#define MAX_BIT             0x8000000000000000ULL
#define MAX_ADDRESS         0xFFFFFFFFFFFFFFFFULL
#else
typedef UINT32              UINTN;
typedef INT32               INTN;
#define MAX_BIT             0x80000000U
#define MAX_ADDRESS         0xFFFFFFFFU
#endif

#define MAX_UINTN           ((UINTN)-1)
// Shifting the all-ones word right by one clears the sign bit, which leaves the largest signed
// value at either word size.
#define MAX_INTN            ((INTN)(MAX_UINTN >> 1))
#define MAX_UINT8           ((UINT8)0xFF)
#define MAX_UINT16          ((UINT16)0xFFFF)
#define MAX_UINT32          ((UINT32)0xFFFFFFFF)
#define MAX_UINT64          ((UINT64)0xFFFFFFFFFFFFFFFFULL)
#define MAX_INT32           ((INT32)0x7FFFFFFF)
#define MAX_INT64           ((INT64)0x7FFFFFFFFFFFFFFFLL)
#define MAX_INT8            ((INT8)0x7F)
#define MAX_INT16           ((INT16)0x7FFF)
// Written as a subtraction because 2147483648 does not fit in an int, so negating that literal
// would not give an INT32 expression.
#define MIN_INT32           (((INT32)-2147483647) - 1)
#define MIN_INT64           (((INT64)-9223372036854775807LL) - 1)

//
// Which build is this? The host build defines PLATFORM_HOST_BUILD, the target
// builds define PLATFORM_TARGET_BUILD together with MDE_CPU_IA32 or MDE_CPU_X64.
//
#if !defined(PLATFORM_HOST_BUILD) && !defined(PLATFORM_TARGET_BUILD)
#define PLATFORM_HOST_BUILD  1
#endif
#if defined(PLATFORM_TARGET_BUILD) && !defined(MDE_CPU_IA32) && !defined(MDE_CPU_X64)
#if defined(__x86_64__)
#define MDE_CPU_X64  1
#else
#define MDE_CPU_IA32  1
#endif
#endif

static_assert (sizeof (UINT8) == 1 && sizeof (UINT16) == 2 && sizeof (UINT32) == 4 && sizeof (UINT64) == 8, "integer widths");
static_assert (sizeof (CHAR16) == 2, "CHAR16 is UCS-2");
// Catches a 64-bit processor missing from the architecture test above: it would fall into the
// 32-bit branch and leave UINTN too small to hold a pointer.
static_assert (sizeof (UINTN) == sizeof (VOID *), "UINTN is the native word");

#define TRUE   ((BOOLEAN)(1 == 1))
#define FALSE  ((BOOLEAN)(0 == 1))
#ifndef NULL
#define NULL   nullptr
#endif

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define STATIC static
#define GLOBAL_REMOVE_IF_UNREFERENCED

// The target builds use clang's *-windows targets, whose default calling
// convention already is the UEFI one (MS x64, cdecl on IA32); the host build
// is SysV throughout. EFIAPI therefore needs no attribute in any build.
#define EFIAPI

typedef UINTN   RETURN_STATUS;
typedef RETURN_STATUS EFI_STATUS;

// Sets the top bit of the native word: code 14 becomes 0x800000000000000E in a 64-bit build and
// 0x8000000E in a 32-bit one. A status stored in a UINT32 loses that bit in 64-bit builds and no
// longer tests as an error.
#define ENCODE_ERROR(StatusCode)    ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode)  ((RETURN_STATUS)(StatusCode))
// The error bit is also the sign bit, so a signed comparison with zero is enough. Success and
// warnings are not negative and yield false.
#define RETURN_ERROR(StatusCode)    (((INTN)(RETURN_STATUS)(StatusCode)) < 0)
#define EFI_ERROR(StatusCode)       RETURN_ERROR (StatusCode)

#define EFI_SUCCESS                 ((EFI_STATUS)0)
// These numbers are part of the UEFI interface shared with separately built images, so keep them
// as they are, including the jump from 28 to 31.
#define EFI_LOAD_ERROR              ENCODE_ERROR (1)
#define EFI_INVALID_PARAMETER       ENCODE_ERROR (2)
#define EFI_UNSUPPORTED             ENCODE_ERROR (3)
#define EFI_BAD_BUFFER_SIZE         ENCODE_ERROR (4)
#define EFI_BUFFER_TOO_SMALL        ENCODE_ERROR (5)
#define EFI_NOT_READY               ENCODE_ERROR (6)
#define EFI_DEVICE_ERROR            ENCODE_ERROR (7)
#define EFI_WRITE_PROTECTED         ENCODE_ERROR (8)
#define EFI_OUT_OF_RESOURCES        ENCODE_ERROR (9)
#define EFI_VOLUME_CORRUPTED        ENCODE_ERROR (10)
#define EFI_VOLUME_FULL             ENCODE_ERROR (11)
#define EFI_NO_MEDIA                ENCODE_ERROR (12)
#define EFI_MEDIA_CHANGED           ENCODE_ERROR (13)
#define EFI_NOT_FOUND               ENCODE_ERROR (14)
#define EFI_ACCESS_DENIED           ENCODE_ERROR (15)
#define EFI_NO_RESPONSE             ENCODE_ERROR (16)
#define EFI_NO_MAPPING              ENCODE_ERROR (17)
#define EFI_TIMEOUT                 ENCODE_ERROR (18)
#define EFI_NOT_STARTED             ENCODE_ERROR (19)
#define EFI_ALREADY_STARTED         ENCODE_ERROR (20)
#define EFI_ABORTED                 ENCODE_ERROR (21)
#define EFI_ICMP_ERROR              ENCODE_ERROR (22)
#define EFI_TFTP_ERROR              ENCODE_ERROR (23)
#define EFI_PROTOCOL_ERROR          ENCODE_ERROR (24)
#define EFI_INCOMPATIBLE_VERSION    ENCODE_ERROR (25)
#define EFI_SECURITY_VIOLATION      ENCODE_ERROR (26)
#define EFI_CRC_ERROR               ENCODE_ERROR (27)
#define EFI_END_OF_MEDIA            ENCODE_ERROR (28)
#define EFI_END_OF_FILE             ENCODE_ERROR (31)
#define EFI_INVALID_LANGUAGE        ENCODE_ERROR (32)
#define EFI_COMPROMISED_DATA        ENCODE_ERROR (33)
#define EFI_IP_ADDRESS_CONFLICT     ENCODE_ERROR (34)
#define EFI_HTTP_ERROR              ENCODE_ERROR (35)

// Warnings reuse the low numbers of the errors: 1 is also the code inside EFI_LOAD_ERROR, and only
// the top bit tells them apart. EFI_ERROR is false for them, so a caller that must notice a
// warning has to compare with EFI_SUCCESS.
#define EFI_WARN_UNKNOWN_GLYPH      ENCODE_WARNING (1)
#define EFI_WARN_DELETE_FAILURE     ENCODE_WARNING (2)
#define EFI_WARN_WRITE_FAILURE      ENCODE_WARNING (3)
#define EFI_WARN_BUFFER_TOO_SMALL   ENCODE_WARNING (4)
#define EFI_WARN_STALE_DATA         ENCODE_WARNING (5)
#define EFI_WARN_FILE_SYSTEM        ENCODE_WARNING (6)
#define EFI_WARN_RESET_REQUIRED     ENCODE_WARNING (7)

#define RETURN_SUCCESS              EFI_SUCCESS
#define RETURN_INVALID_PARAMETER    EFI_INVALID_PARAMETER
#define RETURN_UNSUPPORTED          EFI_UNSUPPORTED
#define RETURN_BUFFER_TOO_SMALL     EFI_BUFFER_TOO_SMALL
#define RETURN_NOT_FOUND            EFI_NOT_FOUND
#define RETURN_OUT_OF_RESOURCES     EFI_OUT_OF_RESOURCES
#define RETURN_DEVICE_ERROR         EFI_DEVICE_ERROR
#define RETURN_ACCESS_DENIED        EFI_ACCESS_DENIED
#define RETURN_TIMEOUT              EFI_TIMEOUT
#define RETURN_LOAD_ERROR           EFI_LOAD_ERROR
#define RETURN_BAD_BUFFER_SIZE      EFI_BAD_BUFFER_SIZE
#define RETURN_NOT_READY            EFI_NOT_READY
#define RETURN_WRITE_PROTECTED      EFI_WRITE_PROTECTED
#define RETURN_VOLUME_CORRUPTED     EFI_VOLUME_CORRUPTED
#define RETURN_ABORTED              EFI_ABORTED
#define RETURN_NOT_STARTED          EFI_NOT_STARTED
#define RETURN_ALREADY_STARTED      EFI_ALREADY_STARTED
#define RETURN_SECURITY_VIOLATION   EFI_SECURITY_VIOLATION
#define RETURN_CRC_ERROR            EFI_CRC_ERROR
#define RETURN_MEDIA_CHANGED        EFI_MEDIA_CHANGED

// The first three fields are integers in native byte order and Data4 is a byte string, so a
// little-endian memory dump shows Data1 to Data3 with their bytes reversed relative to the
// initializer.
typedef struct {
  UINT32  Data1;
  UINT16  Data2;
  UINT16  Data3;
  UINT8   Data4[8];
} GUID;
typedef GUID EFI_GUID;
static_assert (sizeof (GUID) == 16, "GUID layout");

// Stays 64 bits wide even where UINTN is 32, so narrowing it to a pointer on IA32 drops the upper
// half. Check that the address is below 4 GB first.
typedef UINT64  EFI_PHYSICAL_ADDRESS;
typedef UINT64  EFI_VIRTUAL_ADDRESS;
typedef UINT64  PHYSICAL_ADDRESS;
typedef UINT64  EFI_LBA;
typedef UINTN   EFI_TPL;
// Handles and events are both VOID pointers, so the compiler does not notice when one is passed in
// place of the other.
typedef VOID    *EFI_HANDLE;
typedef VOID    *EFI_EVENT;

typedef struct _LIST_ENTRY LIST_ENTRY;
// Holds links only. It is embedded in a larger record, and BASE_CR turns a link address back into
// the record's address.
struct _LIST_ENTRY {
  LIST_ENTRY  *ForwardLink;
  LIST_ENTRY  *BackLink;
};

// BIT0 to BIT31 are 32-bit constants. Inverting one to mask a UINT64 also clears the upper half:
// ~BIT3 is 0xFFFFFFF7, which widens with zeros. Cast to UINT64 before inverting.
#define BIT0   0x00000001U
#define BIT1   0x00000002U
#define BIT2   0x00000004U
#define BIT3   0x00000008U
#define BIT4   0x00000010U
#define BIT5   0x00000020U
#define BIT6   0x00000040U
#define BIT7   0x00000080U
#define BIT8   0x00000100U
#define BIT9   0x00000200U
#define BIT10  0x00000400U
#define BIT11  0x00000800U
#define BIT12  0x00001000U
#define BIT13  0x00002000U
#define BIT14  0x00004000U
#define BIT15  0x00008000U
#define BIT16  0x00010000U
#define BIT17  0x00020000U
#define BIT18  0x00040000U
#define BIT19  0x00080000U
#define BIT20  0x00100000U
#define BIT21  0x00200000U
#define BIT22  0x00400000U
#define BIT23  0x00800000U
#define BIT24  0x01000000U
#define BIT25  0x02000000U
#define BIT26  0x04000000U
#define BIT27  0x08000000U
#define BIT28  0x10000000U
#define BIT29  0x20000000U
#define BIT30  0x40000000U
#define BIT31  0x80000000U
// From here on the constants are 64-bit, so their complements keep all the other bits of a UINT64.
#define BIT32  0x0000000100000000ULL
#define BIT33  0x0000000200000000ULL
#define BIT34  0x0000000400000000ULL
#define BIT35  0x0000000800000000ULL
#define BIT36  0x0000001000000000ULL
#define BIT37  0x0000002000000000ULL
#define BIT38  0x0000004000000000ULL
#define BIT39  0x0000008000000000ULL
#define BIT40  0x0000010000000000ULL
#define BIT41  0x0000020000000000ULL
#define BIT42  0x0000040000000000ULL
#define BIT43  0x0000080000000000ULL
#define BIT44  0x0000100000000000ULL
#define BIT45  0x0000200000000000ULL
#define BIT46  0x0000400000000000ULL
#define BIT47  0x0000800000000000ULL
#define BIT48  0x0001000000000000ULL
#define BIT49  0x0002000000000000ULL
#define BIT50  0x0004000000000000ULL
#define BIT51  0x0008000000000000ULL
#define BIT52  0x0010000000000000ULL
#define BIT53  0x0020000000000000ULL
#define BIT54  0x0040000000000000ULL
#define BIT55  0x0080000000000000ULL
#define BIT56  0x0100000000000000ULL
#define BIT57  0x0200000000000000ULL
#define BIT58  0x0400000000000000ULL
#define BIT59  0x0800000000000000ULL
#define BIT60  0x1000000000000000ULL
#define BIT61  0x2000000000000000ULL
#define BIT62  0x4000000000000000ULL
#define BIT63  0x8000000000000000ULL

#define SIZE_1KB    0x00000400U
#define SIZE_4KB    0x00001000U
#define SIZE_64KB   0x00010000U
#define SIZE_1MB    0x00100000U
#define SIZE_8MB    0x00800000U
#define SIZE_16MB   0x01000000U
#define SIZE_32MB   0x02000000U
// Needs 33 bits, hence the 64-bit suffix; converted to a 32-bit UINTN it becomes 0. The smaller
// sizes are 32-bit, so SIZE_2GB * 2 wraps to 0 unless one operand is widened first.
#define SIZE_4GB    0x0000000100000000ULL
#define SIZE_2KB    0x00000800U
#define SIZE_8KB    0x00002000U
#define SIZE_16KB   0x00004000U
#define SIZE_32KB   0x00008000U
#define SIZE_128KB  0x00020000U
#define SIZE_256KB  0x00040000U
#define SIZE_512KB  0x00080000U
#define SIZE_2MB    0x00200000U
#define SIZE_4MB    0x00400000U
#define SIZE_64MB   0x04000000U
#define SIZE_128MB  0x08000000U
#define SIZE_256MB  0x10000000U
#define SIZE_512MB  0x20000000U
#define SIZE_1GB    0x40000000U
#define SIZE_2GB    0x80000000U
#define BASE_1MB    SIZE_1MB
#define BASE_4GB    SIZE_4GB

// Gives the bytes missing up to the next boundary, or 0 when already aligned: for 0x1234 and
// 0x1000 it is 0xDCC, and the sum is 0x2000. The mask works only if Alignment is a power of two,
// which holds for the other alignment macros too.
#define ALIGN_VALUE_ADDEND(Value, Alignment)  (((Alignment) - (Value)) & ((Alignment) - 1U))
#define IS_ALIGNED(Value, Alignment)     (((Value) & ((Alignment) - 1U)) == 0U)
// Works on true arrays only; an array parameter has decayed to a pointer, and the quotient is then
// meaningless.
#define ARRAY_SIZE(Array)                (sizeof (Array) / sizeof ((Array)[0]))
#define OFFSET_OF(TYPE, Field)           ((UINTN) __builtin_offsetof (TYPE, Field))
// Steps back from a member to the record that contains it. Nothing is checked, so Record must
// point at that very Field of a TYPE.
#define BASE_CR(Record, TYPE, Field)     ((TYPE *) ((CHAR8 *) (Record) - OFFSET_OF (TYPE, Field)))
// Evaluates Value twice, so pass no expression with side effects. Close to the type's maximum the
// sum wraps: a 32-bit 0xFFFFF001 aligned to 0x1000 gives 0.
#define ALIGN_VALUE(Value, Alignment)    ((Value) + (((Alignment) - (Value)) & ((Alignment) - 1)))
#define ALIGN_POINTER(Pointer, Alignment) ((VOID *) (ALIGN_VALUE ((UINTN)(Pointer), (Alignment))))
// The chosen argument is evaluated twice, and mixed signedness compares as unsigned: MIN (-1, 1U)
// yields 1.
#define MIN(a, b)                        (((a) < (b)) ? (a) : (b))
#define MAX(a, b)                        (((a) > (b)) ? (a) : (b))
// Puts the first character in the lowest byte, so the text reads in order in little-endian memory.
// SIGNATURE_32 ('F', 'A', 'C', 'P') is 0x50434146.
#define SIGNATURE_16(A, B)               ((A) | ((B) << 8))
#define SIGNATURE_32(A, B, C, D)         (SIGNATURE_16 (A, B) | (SIGNATURE_16 (C, D) << 16))
// The upper half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
#define SIGNATURE_64(A, B, C, D, E, F, G, H) \
    (SIGNATURE_32 (A, B, C, D) | ((UINT64) (SIGNATURE_32 (E, F, G, H)) << 32))

#define RETURN_ADDRESS(L)                __builtin_return_address (L)

#define EFI_PAGE_SIZE             0x1000
#define EFI_PAGE_MASK             0xFFF
#define EFI_PAGE_SHIFT            12
// Rounds up: 0x1001 bytes need 2 pages and 0 bytes need none. Adding the remainder as a separate
// page avoids the overflow that adding 0xFFF first would cause near the maximum size.
#define EFI_SIZE_TO_PAGES(Size)   (((Size) >> EFI_PAGE_SHIFT) + (((Size) & EFI_PAGE_MASK) ? 1 : 0))
// Shifts in the type of Pages: a UINT32 count of 0x100000 pages, which is 4 GB, wraps to 0. Widen
// the count first.
#define EFI_PAGES_TO_SIZE(Pages)  ((Pages) << EFI_PAGE_SHIFT)

typedef __builtin_va_list VA_LIST;
#define VA_START(Marker, Parameter)  __builtin_va_start (Marker, Parameter)
// Name the type after default promotion: UINT8, UINT16 and CHAR16 arguments arrive as int, so
// fetching them by their own narrow type is undefined.
#define VA_ARG(Marker, TYPE)         __builtin_va_arg (Marker, TYPE)
#define VA_END(Marker)               __builtin_va_end (Marker)
// A copy needs its own VA_END. Use one when the arguments must be walked twice, as a list cannot
// be reused once consumed.
#define VA_COPY(Dest, Start)         __builtin_va_copy (Dest, Start)

#endif // PLATFORM_BASE_H_
