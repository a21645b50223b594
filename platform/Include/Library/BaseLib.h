/** @file
  BaseLib: strings (CHAR8 and CHAR16, with the bounded *S forms), linked
  lists, bit and 64-bit math helpers, CRC-32 and processor accessors.

  The processor accessors execute instructions in the target build and go
  through the host bridge in the host build.
**/
#ifndef PLATFORM_LIBRARY_BASE_LIB_H_
#define PLATFORM_LIBRARY_BASE_LIB_H_

#include <Base.h>

///
/// Upper bound (in characters, terminator included) accepted by the *S
/// string functions for a destination size.
///
#define RSIZE_MAX        1000000
// Both limits are 1000000 characters, not bytes, so a CHAR16 destination may span 2000000 bytes
// while a CHAR8 one may span 1000000.
#define ASCII_RSIZE_MAX  1000000

//
// CHAR16 strings.
//
UINTN         EFIAPI StrLen (IN CONST CHAR16 *String);
// Counts bytes and includes the terminator: L"abc" has StrLen 3 but StrSize 8, which is the amount
// to allocate or copy.
UINTN         EFIAPI StrSize (IN CONST CHAR16 *String);
// Looks at no more than MaxSize characters, so a result equal to MaxSize means that no terminator
// was found within the bound.
UINTN         EFIAPI StrnLenS (IN CONST CHAR16 *String, IN UINTN MaxSize);
UINTN         EFIAPI StrnSizeS (IN CONST CHAR16 *String, IN UINTN MaxSize);
// DestMax counts CHAR16 units with the terminator. For a CHAR16 array of 16 elements pass 16; its
// sizeof, 32, would claim twice the real room.
RETURN_STATUS EFIAPI StrCpyS (OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source);
RETURN_STATUS EFIAPI StrnCpyS (OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source, IN UINTN Length);
RETURN_STATUS EFIAPI StrCatS (IN OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source);
// DestMax is the size of the whole destination, not the room left. With L"ab" already in a 6-unit
// buffer, 3 more characters and the terminator fit.
RETURN_STATUS EFIAPI StrnCatS (IN OUT CHAR16 *Destination, IN UINTN DestMax, IN CONST CHAR16 *Source, IN UINTN Length);
INTN          EFIAPI StrCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString);
INTN          EFIAPI StrnCmp (IN CONST CHAR16 *FirstString, IN CONST CHAR16 *SecondString, IN UINTN Length);
CHAR16 *      EFIAPI StrStr (IN CONST CHAR16 *String, IN CONST CHAR16 *SearchString);
CHAR16        EFIAPI CharToUpper (IN CHAR16 Char);
// The status reports failure apart from the value, so a parsed 0 is distinguishable from an error.
// EndPointer receives the place where parsing stopped: L"12ab" stores 12 and points at L"ab". The
// range follows UINTN, so 4294967296 fits a 64-bit build but overflows a 32-bit one.
RETURN_STATUS EFIAPI StrDecimalToUintnS (IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINTN *Data);
RETURN_STATUS EFIAPI StrDecimalToUint64S (IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINT64 *Data);
RETURN_STATUS EFIAPI StrHexToUintnS (IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINTN *Data);
RETURN_STATUS EFIAPI StrHexToUint64S (IN CONST CHAR16 *String, OUT CHAR16 **EndPointer OPTIONAL, OUT UINT64 *Data);
// The forms without S return just the number, so a caller cannot tell L"0" from text that has no
// digits. Use the S forms where that matters.
UINTN         EFIAPI StrDecimalToUintn (IN CONST CHAR16 *String);
UINT64        EFIAPI StrDecimalToUint64 (IN CONST CHAR16 *String);
UINTN         EFIAPI StrHexToUintn (IN CONST CHAR16 *String);
UINT64        EFIAPI StrHexToUint64 (IN CONST CHAR16 *String);

//
// CHAR8 strings.
//
UINTN         EFIAPI AsciiStrLen (IN CONST CHAR8 *String);
UINTN         EFIAPI AsciiStrSize (IN CONST CHAR8 *String);
UINTN         EFIAPI AsciiStrnLenS (IN CONST CHAR8 *String, IN UINTN MaxSize);
UINTN         EFIAPI AsciiStrnSizeS (IN CONST CHAR8 *String, IN UINTN MaxSize);
RETURN_STATUS EFIAPI AsciiStrCpyS (OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source);
RETURN_STATUS EFIAPI AsciiStrnCpyS (OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source, IN UINTN Length);
RETURN_STATUS EFIAPI AsciiStrCatS (IN OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source);
RETURN_STATUS EFIAPI AsciiStrnCatS (IN OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source, IN UINTN Length);
INTN          EFIAPI AsciiStrCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString);
INTN          EFIAPI AsciiStrnCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString, IN UINTN Length);
INTN          EFIAPI AsciiStriCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString);
INTN          EFIAPI AsciiStrniCmp (IN CONST CHAR8 *FirstString, IN CONST CHAR8 *SecondString, IN UINTN Length);
CHAR8 *       EFIAPI AsciiStrStr (IN CONST CHAR8 *String, IN CONST CHAR8 *SearchString);
CHAR8         EFIAPI AsciiCharToUpper (IN CHAR8 Chr);
RETURN_STATUS EFIAPI AsciiStrDecimalToUintnS (IN CONST CHAR8 *String, OUT CHAR8 **EndPointer OPTIONAL, OUT UINTN *Data);
RETURN_STATUS EFIAPI AsciiStrDecimalToUint64S (IN CONST CHAR8 *String, OUT CHAR8 **EndPointer OPTIONAL, OUT UINT64 *Data);
RETURN_STATUS EFIAPI AsciiStrHexToUintnS (IN CONST CHAR8 *String, OUT CHAR8 **EndPointer OPTIONAL, OUT UINTN *Data);
RETURN_STATUS EFIAPI AsciiStrHexToUint64S (IN CONST CHAR8 *String, OUT CHAR8 **EndPointer OPTIONAL, OUT UINT64 *Data);
UINTN         EFIAPI AsciiStrDecimalToUintn (IN CONST CHAR8 *String);
UINT64        EFIAPI AsciiStrDecimalToUint64 (IN CONST CHAR8 *String);
UINTN         EFIAPI AsciiStrHexToUintn (IN CONST CHAR8 *String);
UINT64        EFIAPI AsciiStrHexToUint64 (IN CONST CHAR8 *String);

//
// Conversions between the two. Characters above 0xFF have no CHAR8 form and
// are refused with RETURN_INVALID_PARAMETER (nothing is truncated silently).
//
RETURN_STATUS EFIAPI UnicodeStrToAsciiStrS (IN CONST CHAR16 *Source, OUT CHAR8 *Destination, IN UINTN DestMax);
// Length caps the characters taken from Source, and DestinationLength receives the count without
// the terminator. L"abcdef" with Length 4 gives "abcd" and 4, and needs a DestMax of at least 5.
RETURN_STATUS EFIAPI UnicodeStrnToAsciiStrS (IN CONST CHAR16 *Source, IN UINTN Length, OUT CHAR8 *Destination, IN UINTN DestMax, OUT UINTN *DestinationLength);
// DestMax is in CHAR16 units, so "abc" needs 4 units, which take 8 bytes.
RETURN_STATUS EFIAPI AsciiStrToUnicodeStrS (IN CONST CHAR8 *Source, OUT CHAR16 *Destination, IN UINTN DestMax);
RETURN_STATUS EFIAPI AsciiStrnToUnicodeStrS (IN CONST CHAR8 *Source, IN UINTN Length, OUT CHAR16 *Destination, IN UINTN DestMax, OUT UINTN *DestinationLength);

//
// Doubly linked lists (the head is a LIST_ENTRY of its own).
//
#define INITIALIZE_LIST_HEAD_VARIABLE(ListHead)  {&(ListHead), &(ListHead)}

// Points both links of the head at the head itself, which is how an empty list is represented. Do
// this, or use the static initializer above, before any other list call on the head.
LIST_ENTRY *  EFIAPI InitializeListHead (IN OUT LIST_ENTRY *ListHead);
// Adding at the head and taking the first node gives last-in, first-out order; InsertTailList
// gives first-in, first-out. The links live inside the caller's record, so an entry must not
// already be on a list when it is inserted.
LIST_ENTRY *  EFIAPI InsertHeadList (IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry);
LIST_ENTRY *  EFIAPI InsertTailList (IN OUT LIST_ENTRY *ListHead, IN OUT LIST_ENTRY *Entry);
LIST_ENTRY *  EFIAPI GetFirstNode (IN CONST LIST_ENTRY *List);
// The list is circular: after the last node this returns the head, not a NULL pointer. Loops
// therefore end on IsNull (List, Node).
LIST_ENTRY *  EFIAPI GetNextNode (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
LIST_ENTRY *  EFIAPI GetPreviousNode (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
BOOLEAN       EFIAPI IsListEmpty (IN CONST LIST_ENTRY *ListHead);
// Tests whether Node is the list head, the end mark of a traversal; it is not a test for a NULL
// pointer.
BOOLEAN       EFIAPI IsNull (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
BOOLEAN       EFIAPI IsNodeAtEnd (IN CONST LIST_ENTRY *List, IN CONST LIST_ENTRY *Node);
LIST_ENTRY *  EFIAPI SwapListEntries (IN OUT LIST_ENTRY *FirstEntry, IN OUT LIST_ENTRY *SecondEntry);
// Unlinks the entry and returns the one that followed it, so a loop can continue from the result
// after freeing the record. Memory of the record stays with the caller.
LIST_ENTRY *  EFIAPI RemoveEntryList (IN CONST LIST_ENTRY *Entry);

//
// Bits and 64-bit arithmetic (safe on IA32 without compiler helpers).
//
UINT64  EFIAPI LShiftU64 (IN UINT64 Operand, IN UINTN Count);
UINT64  EFIAPI RShiftU64 (IN UINT64 Operand, IN UINTN Count);
// Fills with copies of bit 63 where RShiftU64 fills with zeros: 0x8000000000000000 shifted by 4
// gives 0xF800000000000000 here and 0x0800000000000000 there. Count must be below 64 for both.
UINT64  EFIAPI ARShiftU64 (IN UINT64 Operand, IN UINTN Count);
// Bits leaving the top come back at the bottom: 0x80000001 rotated left by 4 gives 0x00000018.
UINT32  EFIAPI LRotU32 (IN UINT32 Operand, IN UINTN Count);
UINT32  EFIAPI RRotU32 (IN UINT32 Operand, IN UINTN Count);
UINT64  EFIAPI LRotU64 (IN UINT64 Operand, IN UINTN Count);
UINT64  EFIAPI RRotU64 (IN UINT64 Operand, IN UINTN Count);
// Only the low 64 bits of the product are returned, so a larger product wraps.
UINT64  EFIAPI MultU64x32 (IN UINT64 Multiplicand, IN UINT32 Multiplier);
UINT64  EFIAPI MultU64x64 (IN UINT64 Multiplicand, IN UINT64 Multiplier);
INT64   EFIAPI MultS64x64 (IN INT64 Multiplicand, IN INT64 Multiplier);
UINT64  EFIAPI DivU64x32 (IN UINT64 Dividend, IN UINT32 Divisor);
UINT32  EFIAPI ModU64x32 (IN UINT64 Dividend, IN UINT32 Divisor);
// Returns the quotient and stores the remainder if a pointer is given: 100 by 7 returns 14 and
// stores 2. Divisor must not be zero.
UINT64  EFIAPI DivU64x32Remainder (IN UINT64 Dividend, IN UINT32 Divisor, OUT UINT32 *Remainder OPTIONAL);
UINT64  EFIAPI DivU64x64Remainder (IN UINT64 Dividend, IN UINT64 Divisor, OUT UINT64 *Remainder OPTIONAL);
// Rounds toward zero and the remainder takes the sign of the dividend: -7 by 2 returns -3 and
// stores -1.
INT64   EFIAPI DivS64x64Remainder (IN INT64 Dividend, IN INT64 Divisor, OUT INT64 *Remainder OPTIONAL);

// Returns a 0-based bit index, or -1 when no bit is set, hence the signed type. For 0x00012000 the
// high bit is 16 and the low bit is 13.
INTN    EFIAPI HighBitSet32 (IN UINT32 Operand);
INTN    EFIAPI HighBitSet64 (IN UINT64 Operand);
INTN    EFIAPI LowBitSet32 (IN UINT32 Operand);
INTN    EFIAPI LowBitSet64 (IN UINT64 Operand);
// Gives the largest power of two not above Operand, so it rounds down: 0x1234 becomes 0x1000. Zero
// gives zero.
UINT32  EFIAPI GetPowerOfTwo32 (IN UINT32 Operand);
UINT64  EFIAPI GetPowerOfTwo64 (IN UINT64 Operand);

UINT16  EFIAPI SwapBytes16 (IN UINT16 Value);
// Reverses the byte order, 0x12345678 to 0x78563412; applying it twice restores the value.
UINT32  EFIAPI SwapBytes32 (IN UINT32 Value);
UINT64  EFIAPI SwapBytes64 (IN UINT64 Value);

// Buffer may have any byte address despite its pointer type, as with fields of packed structures,
// where a plain dereference could be misaligned.
UINT16  EFIAPI ReadUnaligned16 (IN CONST UINT16 *Buffer);
UINT16  EFIAPI WriteUnaligned16 (OUT UINT16 *Buffer, IN UINT16 Value);
UINT32  EFIAPI ReadUnaligned24 (IN CONST UINT32 *Buffer);
// Stores the low three bytes of Value and leaves the fourth byte at Buffer unchanged.
UINT32  EFIAPI WriteUnaligned24 (OUT UINT32 *Buffer, IN UINT32 Value);
UINT32  EFIAPI ReadUnaligned32 (IN CONST UINT32 *Buffer);
UINT32  EFIAPI WriteUnaligned32 (OUT UINT32 *Buffer, IN UINT32 Value);
UINT64  EFIAPI ReadUnaligned64 (IN CONST UINT64 *Buffer);
UINT64  EFIAPI WriteUnaligned64 (OUT UINT64 *Buffer, IN UINT64 Value);

//
// Bit fields: bits StartBit..EndBit inclusive (0-based). Bits of Value or
// AndData/OrData above the field width are ignored.
//
UINT8   EFIAPI BitFieldRead8 (IN UINT8 Operand, IN UINTN StartBit, IN UINTN EndBit);
// Clears the field, then inserts Value shifted to StartBit: 0xFF with bits 4..6 set to 2 becomes
// 0x8F, then 0xAF.
UINT8   EFIAPI BitFieldWrite8 (IN UINT8 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT8 Value);
UINT8   EFIAPI BitFieldOr8 (IN UINT8 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT8 OrData);
// Bits outside the field are kept, not cleared: 0xDF with bits 4..6 ANDed with 4 turns the field
// from 5 to 4 and gives 0xCF.
UINT8   EFIAPI BitFieldAnd8 (IN UINT8 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT8 AndData);
UINT8   EFIAPI BitFieldAndThenOr8 (IN UINT8 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT8 AndData, IN UINT8 OrData);
UINT16  EFIAPI BitFieldRead16 (IN UINT16 Operand, IN UINTN StartBit, IN UINTN EndBit);
UINT16  EFIAPI BitFieldWrite16 (IN UINT16 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT16 Value);
UINT16  EFIAPI BitFieldOr16 (IN UINT16 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT16 OrData);
UINT16  EFIAPI BitFieldAnd16 (IN UINT16 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT16 AndData);
UINT16  EFIAPI BitFieldAndThenOr16 (IN UINT16 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT16 AndData, IN UINT16 OrData);
UINT32  EFIAPI BitFieldRead32 (IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit);
UINT32  EFIAPI BitFieldWrite32 (IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT32 Value);
UINT32  EFIAPI BitFieldOr32 (IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT32 OrData);
UINT32  EFIAPI BitFieldAnd32 (IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT32 AndData);
UINT32  EFIAPI BitFieldAndThenOr32 (IN UINT32 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT32 AndData, IN UINT32 OrData);
UINT64  EFIAPI BitFieldRead64 (IN UINT64 Operand, IN UINTN StartBit, IN UINTN EndBit);
UINT64  EFIAPI BitFieldWrite64 (IN UINT64 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT64 Value);
UINT64  EFIAPI BitFieldOr64 (IN UINT64 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT64 OrData);
UINT64  EFIAPI BitFieldAnd64 (IN UINT64 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT64 AndData);
UINT64  EFIAPI BitFieldAndThenOr64 (IN UINT64 Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT64 AndData, IN UINT64 OrData);

//
// Checksums.
//
UINT32  EFIAPI CalculateCrc32 (IN CONST VOID *Buffer, IN UINTN Length);
UINT8   EFIAPI CalculateSum8 (IN CONST UINT8 *Buffer, IN UINTN Length);
// Two's complement of the byte sum, so a table whose checksum byte holds it sums to zero. Bytes
// 0xFF and 0x02 sum to 0x01, giving 0xFF. Zero the checksum byte before computing.
UINT8   EFIAPI CalculateCheckSum8 (IN CONST UINT8 *Buffer, IN UINTN Length);
// Length is in bytes although the sum runs over 16-bit values, so it must be even.
UINT16  EFIAPI CalculateSum16 (IN CONST UINT16 *Buffer, IN UINTN Length);
UINT16  EFIAPI CalculateCheckSum16 (IN CONST UINT16 *Buffer, IN UINTN Length);

//
// Processor.
//
VOID     EFIAPI CpuDeadLoop (VOID);
VOID     EFIAPI CpuPause (VOID);
VOID     EFIAPI CpuBreakpoint (VOID);
VOID     EFIAPI CpuSleep (VOID);
VOID     EFIAPI EnableInterrupts (VOID);
VOID     EFIAPI DisableInterrupts (VOID);
// Returns the earlier interrupt state. Hand it to SetInterruptState afterwards instead of calling
// EnableInterrupts, or a nested section would turn interrupts on while its caller still needs them
// off.
BOOLEAN  EFIAPI SaveAndDisableInterrupts (VOID);
BOOLEAN  EFIAPI SetInterruptState (IN BOOLEAN InterruptState);
BOOLEAN  EFIAPI GetInterruptState (VOID);
UINT64   EFIAPI AsmReadMsr64 (IN UINT32 Index);
UINT64   EFIAPI AsmWriteMsr64 (IN UINT32 Index, IN UINT64 Value);
UINT32   EFIAPI AsmReadMsr32 (IN UINT32 Index);
// Writes the whole 64-bit register with its upper half zero; use a 64-bit form when those bits
// must survive.
UINT32   EFIAPI AsmWriteMsr32 (IN UINT32 Index, IN UINT32 Value);
UINT64   EFIAPI AsmMsrOr64 (IN UINT32 Index, IN UINT64 OrData);
UINT64   EFIAPI AsmMsrAnd64 (IN UINT32 Index, IN UINT64 AndData);
// A read, an AND, an OR and a write back in that order, so a bit cleared by AndData can be set
// again by OrData.
UINT64   EFIAPI AsmMsrAndThenOr64 (IN UINT32 Index, IN UINT64 AndData, IN UINT64 OrData);
UINT32   EFIAPI AsmCpuid (IN UINT32 Index, OUT UINT32 *RegisterEax OPTIONAL, OUT UINT32 *RegisterEbx OPTIONAL, OUT UINT32 *RegisterEcx OPTIONAL, OUT UINT32 *RegisterEdx OPTIONAL);
// SubIndex goes in ECX. Leaves that have subleaves need this form, since AsmCpuid has no way to
// choose one.
UINT32   EFIAPI AsmCpuidEx (IN UINT32 Index, IN UINT32 SubIndex, OUT UINT32 *RegisterEax OPTIONAL, OUT UINT32 *RegisterEbx OPTIONAL, OUT UINT32 *RegisterEcx OPTIONAL, OUT UINT32 *RegisterEdx OPTIONAL);
UINTN    EFIAPI AsmReadCr0 (VOID);
UINTN    EFIAPI AsmReadCr3 (VOID);
UINTN    EFIAPI AsmReadCr4 (VOID);
UINTN    EFIAPI AsmWriteCr0 (IN UINTN Cr0);
UINTN    EFIAPI AsmWriteCr3 (IN UINTN Cr3);
UINTN    EFIAPI AsmWriteCr4 (IN UINTN Cr4);
VOID     EFIAPI AsmWbinvd (VOID);
// Drops cache contents without writing them back, so modified data not yet in memory is lost;
// AsmWbinvd writes it back first.
VOID     EFIAPI AsmInvd (VOID);
UINT64   EFIAPI AsmReadTsc (VOID);
VOID     EFIAPI CpuFlushTlb (VOID);

#endif // PLATFORM_LIBRARY_BASE_LIB_H_
