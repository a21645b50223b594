/** @file
  DebugLib: DEBUG () messages filtered by the error-level mask, ASSERT ()
  and friends. The output goes to the debug sink of the build (the host
  bridge's DebugWrite, or the serial port at 0x3F8 in the target build). A
  failed assertion prints "ASSERT <file>(<line>): <expression>" and dead-loops.

  Release builds define MDEPKG_NDEBUG: DEBUG (), ASSERT (), ASSERT_EFI_ERROR (),
  DEBUG_CODE () and the signature check of CR () are compiled out (the
  expressions are not evaluated). The library functions themselves stay.
**/
#ifndef PLATFORM_LIBRARY_DEBUG_LIB_H_
#define PLATFORM_LIBRARY_DEBUG_LIB_H_

#include <Base.h>

#define DEBUG_INIT      0x00000001
#define DEBUG_WARN      0x00000002
#define DEBUG_LOAD      0x00000004
#define DEBUG_FS        0x00000008
#define DEBUG_POOL      0x00000010
#define DEBUG_PAGE      0x00000020
#define DEBUG_INFO      0x00000040
#define DEBUG_DISPATCH  0x00000080
#define DEBUG_VARIABLE  0x00000100
#define DEBUG_BM        0x00000400
#define DEBUG_BLKIO     0x00001000
#define DEBUG_NET       0x00004000
#define DEBUG_UNDI      0x00010000
#define DEBUG_LOADFILE  0x00020000
#define DEBUG_EVENT     0x00080000
#define DEBUG_GCD       0x00100000
#define DEBUG_CACHE     0x00200000
#define DEBUG_VERBOSE   0x00400000
#define DEBUG_MANAGEABILITY 0x00800000
#define DEBUG_ERROR     0x80000000

#define EFI_D_INIT      DEBUG_INIT
#define EFI_D_WARN      DEBUG_WARN
#define EFI_D_LOAD      DEBUG_LOAD
#define EFI_D_FS        DEBUG_FS
#define EFI_D_POOL      DEBUG_POOL
#define EFI_D_PAGE      DEBUG_PAGE
#define EFI_D_INFO      DEBUG_INFO
#define EFI_D_DISPATCH  DEBUG_DISPATCH
#define EFI_D_VARIABLE  DEBUG_VARIABLE
#define EFI_D_BM        DEBUG_BM
#define EFI_D_BLKIO     DEBUG_BLKIO
#define EFI_D_NET       DEBUG_NET
#define EFI_D_UNDI      DEBUG_UNDI
#define EFI_D_LOADFILE  DEBUG_LOADFILE
#define EFI_D_EVENT     DEBUG_EVENT
#define EFI_D_VERBOSE   DEBUG_VERBOSE
#define EFI_D_ERROR     DEBUG_ERROR

///
/// Longest message DebugPrint formats (longer text is cut, still terminated).
///
#define MAX_DEBUG_MESSAGE_LENGTH  0x200

VOID     EFIAPI DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...);
VOID     EFIAPI DebugVPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, IN VA_LIST VaListMarker);
VOID     EFIAPI DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description);
VOID *   EFIAPI DebugClearMemory (OUT VOID *Buffer, IN UINTN Length);
BOOLEAN  EFIAPI DebugAssertEnabled (VOID);
BOOLEAN  EFIAPI DebugPrintEnabled (VOID);
BOOLEAN  EFIAPI DebugCodeEnabled (VOID);
BOOLEAN  EFIAPI DebugClearMemoryEnabled (VOID);
BOOLEAN  EFIAPI DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel);

#define _ASSERT(Expression)  DebugAssert (__FILE__, __LINE__, #Expression)
#define _DEBUG(Expression)   DebugPrint Expression

#if !defined(MDEPKG_NDEBUG)

#define ASSERT(Expression)          \
  do {                              \
    if (DebugAssertEnabled ()) {    \
      if (!(Expression)) {          \
        _ASSERT (Expression);       \
      }                             \
    }                               \
  } while (FALSE)

#define DEBUG(Expression)           \
  do {                              \
    if (DebugPrintEnabled ()) {     \
      _DEBUG (Expression);          \
    }                               \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter)                                              \
  do {                                                                                 \
    if (DebugAssertEnabled ()) {                                                       \
      if (EFI_ERROR (StatusParameter)) {                                               \
        DEBUG ((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", StatusParameter));  \
        _ASSERT (!EFI_ERROR (StatusParameter));                                        \
      }                                                                                \
    }                                                                                  \
  } while (FALSE)

#define ASSERT_RETURN_ERROR(StatusParameter)                                             \
  do {                                                                                   \
    if (DebugAssertEnabled ()) {                                                         \
      if (RETURN_ERROR (StatusParameter)) {                                              \
        DEBUG ((DEBUG_ERROR, "\nASSERT_RETURN_ERROR (Status = %r)\n", StatusParameter)); \
        _ASSERT (!RETURN_ERROR (StatusParameter));                                       \
      }                                                                                  \
    }                                                                                    \
  } while (FALSE)

#define DEBUG_CODE_BEGIN()  do { if (DebugCodeEnabled ()) { UINT8 __DebugCodeLocal
#define DEBUG_CODE_END()    __DebugCodeLocal = 0; (void)__DebugCodeLocal; } } while (FALSE)
#define DEBUG_CODE(Expression)  DEBUG_CODE_BEGIN (); Expression DEBUG_CODE_END ()

#define DEBUG_CLEAR_MEMORY(Address, Length)  \
  do {                                       \
    if (DebugClearMemoryEnabled ()) {        \
      DebugClearMemory (Address, Length);    \
    }                                        \
  } while (FALSE)

#else

// The operands stay behind sizeof: never evaluated and no code or text is
// emitted, but names used only in checks and messages still count as used.
#define ASSERT(Expression)                    do { (VOID) sizeof ((Expression) ? 1 : 0); } while (FALSE)
#define DEBUG(Expression)                     do { (VOID) sizeof ((_DEBUG (Expression)), 0); } while (FALSE)
#define ASSERT_EFI_ERROR(StatusParameter)     do { (VOID) sizeof (EFI_ERROR (StatusParameter)); } while (FALSE)
#define ASSERT_RETURN_ERROR(StatusParameter)  do { (VOID) sizeof (RETURN_ERROR (StatusParameter)); } while (FALSE)
#define DEBUG_CODE_BEGIN()                    do { if (FALSE) { UINT8 __DebugCodeLocal
#define DEBUG_CODE_END()                      __DebugCodeLocal = 0; (void)__DebugCodeLocal; } } while (FALSE)
#define DEBUG_CODE(Expression)                DEBUG_CODE_BEGIN (); Expression DEBUG_CODE_END ()
#define DEBUG_CLEAR_MEMORY(Address, Length)   do { } while (FALSE)

#endif

///
/// Turns a pointer to Field back into its TYPE record and checks the
/// record's Signature member ("CR has Bad Signature" on a mismatch).
///
#if !defined(MDEPKG_NDEBUG)
#define CR(Record, TYPE, Field, TestSignature)                                              \
  (DebugAssertEnabled () && (BASE_CR (Record, TYPE, Field)->Signature != (TestSignature)) ? \
   (TYPE *) (_ASSERT (CR has Bad Signature), Record) :                                      \
   BASE_CR (Record, TYPE, Field))
#else
#define CR(Record, TYPE, Field, TestSignature)  BASE_CR (Record, TYPE, Field)
#endif

#endif // PLATFORM_LIBRARY_DEBUG_LIB_H_
