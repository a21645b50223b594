/** @file
  Shifts, rotations, 64-bit multiply/divide, bit scans, byte swaps, unaligned
  access, bit fields and checksums. Written without compiler helper calls
  except the 64-bit division the intrinsic library provides on IA32.
**/
#include <Library/BaseLib.h>

// Implements fixed-width integer arithmetic and byte-level helpers that keep no mutable state of
// their own. Shift counts, rotation counts, zero operands and zero divisors are sorted out before
// the operator or builtin runs, so those inputs get a defined result. The 32-bit divisor functions
// funnel into the 64-bit unsigned division, the 64-bit unaligned accesses are built from the
// 32-bit ones, and the bit field family shares one mask builder. The CRC reads a table computed at
// compile time, so no setup call has to come first.
UINT64 EFIAPI LShiftU64 (IN UINT64 Operand, IN UINTN Count) { return (Count >= 64) ? 0 : Operand << Count; }
// Shifting a 64-bit value by 64 or more is undefined in C++, hence the explicit zero, which is
// what remains once every bit is pushed out. The left shift relies on the same test.
UINT64 EFIAPI RShiftU64 (IN UINT64 Operand, IN UINTN Count) { return (Count >= 64) ? 0 : Operand >> Count; }

// Fills from the top with copies of the sign bit: 0x8000000000000000 shifted by 4 gives
// 0xF800000000000000, where RShiftU64 gives 0x0800000000000000. From 64 on only sign copies are
// left, so the answer is all ones or zero.
UINT64 EFIAPI ARShiftU64 (IN UINT64 Operand, IN UINTN Count)
{
  if (Count >= 64) {
    return ((INT64)Operand < 0) ? MAX_UINT64 : 0;
  }
  return (UINT64)((INT64)Operand >> Count);
}

UINT32 EFIAPI LRotU32 (IN UINT32 Operand, IN UINTN Count)
{
  // Takes the count modulo 32, so 33 rotates by 1. Zero is then split off because the opposite
  // shift would be by 32, the full width, which is undefined.
  Count &= 31;
  return (Count == 0) ? Operand : (UINT32)((Operand << Count) | (Operand >> (32 - Count)));
}

UINT32 EFIAPI RRotU32 (IN UINT32 Operand, IN UINTN Count)
{
  Count &= 31;
  return (Count == 0) ? Operand : (UINT32)((Operand >> Count) | (Operand << (32 - Count)));
}

UINT64 EFIAPI LRotU64 (IN UINT64 Operand, IN UINTN Count)
{
  // Same scheme modulo 64: a count of 64 becomes 0 and returns the operand unchanged.
  Count &= 63;
  return (Count == 0) ? Operand : ((Operand << Count) | (Operand >> (64 - Count)));
}

UINT64 EFIAPI RRotU64 (IN UINT64 Operand, IN UINTN Count)
{
  Count &= 63;
  return (Count == 0) ? Operand : ((Operand >> Count) | (Operand << (64 - Count)));
}

UINT64 EFIAPI MultU64x32 (IN UINT64 Multiplicand, IN UINT32 Multiplier) { return Multiplicand * Multiplier; }
UINT64 EFIAPI MultU64x64 (IN UINT64 Multiplicand, IN UINT64 Multiplier) { return Multiplicand * Multiplier; }
// Multiplies as unsigned because signed overflow is undefined. The low 64 bits are the same either
// way, so the product simply wraps.
INT64  EFIAPI MultS64x64 (IN INT64 Multiplicand, IN INT64 Multiplier) { return (INT64)((UINT64)Multiplicand * (UINT64)Multiplier); }

// For a zero divisor the remainder is the whole dividend, and the quotient of all ones can also be
// a genuine result (MAX_UINT64 / 1), so callers cannot use it alone to detect the fault.
UINT64 EFIAPI DivU64x64Remainder (IN UINT64 Dividend, IN UINT64 Divisor, OUT UINT64 *Remainder OPTIONAL)
{
  if (Divisor == 0) {
    // Division by zero is a caller fault; answer with all ones rather than trap.
    if (Remainder != NULL) {
      *Remainder = Dividend;
    }
    return MAX_UINT64;
  }
  if (Remainder != NULL) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}

UINT64 EFIAPI DivU64x32Remainder (IN UINT64 Dividend, IN UINT32 Divisor, OUT UINT32 *Remainder OPTIONAL)
{
  UINT64  Rem    = 0;
  // The remainder is collected in 64 bits and narrowed afterwards. With a nonzero 32-bit divisor
  // it is below the divisor and fits; with a zero divisor it is the dividend, of which the low 32
  // bits are kept.
  UINT64  Result = DivU64x64Remainder (Dividend, Divisor, &Rem);
  if (Remainder != NULL) {
    *Remainder = (UINT32)Rem;
  }
  return Result;
}

UINT64 EFIAPI DivU64x32 (IN UINT64 Dividend, IN UINT32 Divisor) { return DivU64x32Remainder (Dividend, Divisor, NULL); }

UINT32 EFIAPI ModU64x32 (IN UINT64 Dividend, IN UINT32 Divisor)
{
  UINT32  Rem = 0;
  DivU64x32Remainder (Dividend, Divisor, &Rem);
  return Rem;
}

INT64 EFIAPI DivS64x64Remainder (IN INT64 Dividend, IN INT64 Divisor, OUT INT64 *Remainder OPTIONAL)
{
  // MIN_INT64 / -1 would be 2^63, one more than INT64 can hold, and the processor's divide faults
  // on it. It is answered with the wrapped quotient MIN_INT64 and remainder 0. A zero divisor
  // yields 0 for both, unlike the unsigned version.
  if ((Divisor == 0) || ((Divisor == -1) && (Dividend == MIN_INT64))) {
    if (Remainder != NULL) {
      *Remainder = 0;
    }
    return (Divisor == 0) ? 0 : MIN_INT64;
  }
  if (Remainder != NULL) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}

// The builtin is undefined for 0, so -1 reports that no bit is set. For 0x50 there are 25 leading
// zeros, and 31 - 25 gives bit 6.
INTN EFIAPI HighBitSet32 (IN UINT32 Operand) { return (Operand == 0) ? -1 : 31 - __builtin_clz (Operand); }
INTN EFIAPI HighBitSet64 (IN UINT64 Operand) { return (Operand == 0) ? -1 : 63 - __builtin_clzll (Operand); }
// Counts trailing zeros, which equals the index of the lowest set bit: 0x50 gives 4. Zero needs
// the same guard as in HighBitSet32.
INTN EFIAPI LowBitSet32 (IN UINT32 Operand) { return (Operand == 0) ? -1 : __builtin_ctz (Operand); }
INTN EFIAPI LowBitSet64 (IN UINT64 Operand) { return (Operand == 0) ? -1 : __builtin_ctzll (Operand); }
// Rounds down to a power of two: 0x50 has its top bit at 6 and gives 0x40. The zero test also
// keeps the -1 from HighBitSet32 out of the shift count.
UINT32 EFIAPI GetPowerOfTwo32 (IN UINT32 Operand) { return (Operand == 0) ? 0 : (1U << HighBitSet32 (Operand)); }
UINT64 EFIAPI GetPowerOfTwo64 (IN UINT64 Operand) { return (Operand == 0) ? 0 : (1ULL << HighBitSet64 (Operand)); }

// Value is promoted to int, so the left shift keeps the high byte above bit 15 until the cast
// drops it: 0x1234 becomes 0x123412, then 0x3412.
UINT16 EFIAPI SwapBytes16 (IN UINT16 Value) { return (UINT16)((Value << 8) | (Value >> 8)); }
UINT32 EFIAPI SwapBytes32 (IN UINT32 Value)
{
  return ((Value & 0xFF) << 24) | ((Value & 0xFF00) << 8) | ((Value >> 8) & 0xFF00) | (Value >> 24);
}
UINT64 EFIAPI SwapBytes64 (IN UINT64 Value)
{
  // Reverses each half and exchanges them, so the low word's bytes end up on top.
  return ((UINT64)SwapBytes32 ((UINT32)Value) << 32) | SwapBytes32 ((UINT32)(Value >> 32));
}

//
// Unaligned access byte by byte (little endian, as the processor).
//
UINT16 EFIAPI ReadUnaligned16 (IN CONST UINT16 *Buffer)
{
  const UINT8  *B = (const UINT8 *)Buffer;
  return (UINT16)(B[0] | (B[1] << 8));
}

UINT16 EFIAPI WriteUnaligned16 (OUT UINT16 *Buffer, IN UINT16 Value)
{
  UINT8  *B = (UINT8 *)Buffer;
  B[0] = (UINT8)Value;
  B[1] = (UINT8)(Value >> 8);
  return Value;
}

UINT32 EFIAPI ReadUnaligned24 (IN CONST UINT32 *Buffer)
{
  const UINT8  *B = (const UINT8 *)Buffer;
  // Touches three bytes only, so a 24-bit field at the very end of a buffer can be read although
  // the pointer type is 32 bits wide.
  return (UINT32)B[0] | ((UINT32)B[1] << 8) | ((UINT32)B[2] << 16);
}

UINT32 EFIAPI WriteUnaligned24 (OUT UINT32 *Buffer, IN UINT32 Value)
{
  UINT8  *B = (UINT8 *)Buffer;
  B[0] = (UINT8)Value;
  B[1] = (UINT8)(Value >> 8);
  B[2] = (UINT8)(Value >> 16);
  // Returns what was stored, without the top byte of Value, which is not written.
  return Value & 0xFFFFFF;
}

UINT32 EFIAPI ReadUnaligned32 (IN CONST UINT32 *Buffer)
{
  const UINT8  *B = (const UINT8 *)Buffer;
  // Each byte is widened before shifting; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return (UINT32)B[0] | ((UINT32)B[1] << 8) | ((UINT32)B[2] << 16) | ((UINT32)B[3] << 24);
}

UINT32 EFIAPI WriteUnaligned32 (OUT UINT32 *Buffer, IN UINT32 Value)
{
  UINT8  *B = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < 4; Index++) {
    B[Index] = (UINT8)(Value >> (8 * Index));
  }
  return Value;
}

UINT64 EFIAPI ReadUnaligned64 (IN CONST UINT64 *Buffer)
{
  const UINT32  *W = (const UINT32 *)Buffer;
  return (UINT64)ReadUnaligned32 (W) | ((UINT64)ReadUnaligned32 ((const UINT32 *)((const UINT8 *)Buffer + 4)) << 32);
}

UINT64 EFIAPI WriteUnaligned64 (OUT UINT64 *Buffer, IN UINT64 Value)
{
  WriteUnaligned32 ((UINT32 *)Buffer, (UINT32)Value);
  WriteUnaligned32 ((UINT32 *)((UINT8 *)Buffer + 4), (UINT32)(Value >> 32));
  return Value;
}

//
// Bit fields.
//
namespace {

UINT64
FieldMask (UINTN StartBit, UINTN EndBit)
{
  // Both bit numbers are inclusive, and nothing checks them: StartBit must not exceed EndBit, and
  // EndBit must lie inside the operand. Bits 4 to 7 give width 4, ones 0xF and mask 0xF0.
  UINTN  Width = EndBit - StartBit + 1;
  // A full-width field needs its own case, since 1ULL << 64 is undefined.
  UINT64 Ones  = (Width >= 64) ? MAX_UINT64 : ((1ULL << Width) - 1);
  return Ones << StartBit;
}

UINT64
FieldRead (UINT64 Operand, UINTN StartBit, UINTN EndBit)
{
  return (Operand & FieldMask (StartBit, EndBit)) >> StartBit;
}

// Clears field bits that are 0 in AndData, then sets those that are 1 in OrData, leaving bits
// outside the field alone. Both data values are given relative to bit 0 and trimmed to the field.
// With operand 0xAB, bits 4 to 7, AndData 0x3 and OrData 0x4: 0xAB & 0x3F is 0x2B, and OR 0x40
// gives 0x6B.
UINT64
FieldAndThenOr (UINT64 Operand, UINTN StartBit, UINTN EndBit, UINT64 AndData, UINT64 OrData)
{
  UINT64  Mask = FieldMask (StartBit, EndBit);
  UINT64  And  = (AndData << StartBit) & Mask;
  UINT64  Or   = (OrData << StartBit) & Mask;
  return ((Operand & (~Mask | And)) | Or);
}

}  // namespace

// Stamps out the five operations for one width. Write is AND with 0 followed by OR, Or passes all
// ones as AndData so that nothing is cleared, and And passes 0 as OrData so that nothing is set.
#define BIT_FIELD_FUNCTIONS(Bits)                                                                       \
  UINT##Bits EFIAPI BitFieldRead##Bits (IN UINT##Bits Operand, IN UINTN StartBit, IN UINTN EndBit)      \
  {                                                                                                    \
    return (UINT##Bits)FieldRead (Operand, StartBit, EndBit);                                          \
  }                                                                                                    \
  UINT##Bits EFIAPI BitFieldWrite##Bits (IN UINT##Bits Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT##Bits Value) \
  {                                                                                                    \
    return (UINT##Bits)FieldAndThenOr (Operand, StartBit, EndBit, 0, Value);                           \
  }                                                                                                    \
  UINT##Bits EFIAPI BitFieldOr##Bits (IN UINT##Bits Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT##Bits OrData) \
  {                                                                                                    \
    return (UINT##Bits)FieldAndThenOr (Operand, StartBit, EndBit, MAX_UINT64, OrData);                 \
  }                                                                                                    \
  UINT##Bits EFIAPI BitFieldAnd##Bits (IN UINT##Bits Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT##Bits AndData) \
  {                                                                                                    \
    return (UINT##Bits)FieldAndThenOr (Operand, StartBit, EndBit, AndData, 0);                         \
  }                                                                                                    \
  UINT##Bits EFIAPI BitFieldAndThenOr##Bits (IN UINT##Bits Operand, IN UINTN StartBit, IN UINTN EndBit, IN UINT##Bits AndData, IN UINT##Bits OrData) \
  {                                                                                                    \
    return (UINT##Bits)FieldAndThenOr (Operand, StartBit, EndBit, AndData, OrData);                    \
  }

BIT_FIELD_FUNCTIONS (8)
BIT_FIELD_FUNCTIONS (16)
BIT_FIELD_FUNCTIONS (32)
BIT_FIELD_FUNCTIONS (64)

//
// Checksums.
//
UINT8 EFIAPI CalculateSum8 (IN CONST UINT8 *Buffer, IN UINTN Length)
{
  UINT8  Sum = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    Sum = (UINT8)(Sum + Buffer[Index]);
  }
  return Sum;
}

// Gives the two's complement of the sum, so data and checksum together add up to 0 modulo 256: a
// sum of 0xF0 gives 0x10. A sum of 0 gives 0x100, which the cast turns into 0.
UINT8 EFIAPI CalculateCheckSum8 (IN CONST UINT8 *Buffer, IN UINTN Length) { return (UINT8)(0x100 - CalculateSum8 (Buffer, Length)); }

// Length is in bytes although the pointer is to UINT16; an odd last byte is left out of the sum.
UINT16 EFIAPI CalculateSum16 (IN CONST UINT16 *Buffer, IN UINTN Length)
{
  UINT16  Sum = 0;
  for (UINTN Index = 0; Index < Length / sizeof (UINT16); Index++) {
    Sum = (UINT16)(Sum + ReadUnaligned16 (Buffer + Index));
  }
  return Sum;
}

UINT16 EFIAPI CalculateCheckSum16 (IN CONST UINT16 *Buffer, IN UINTN Length) { return (UINT16)(0x10000 - CalculateSum16 (Buffer, Length)); }

namespace {

struct Crc32Table {
  UINT32  Entry[256];
  constexpr Crc32Table () : Entry ()
  {
    for (UINT32 Index = 0; Index < 256; Index++) {
      UINT32  Value = Index;
      for (UINTN Bit = 0; Bit < 8; Bit++) {
        // Advances the remainder by one bit, lowest bit first. Index 128 shifts down to 1 in seven
        // steps, and the eighth makes Entry[128] equal to the constant itself.
        Value = (Value & 1) ? (0xEDB88320U ^ (Value >> 1)) : (Value >> 1);
      }
      Entry[Index] = Value;
    }
  }
};

constexpr Crc32Table  mCrc32Table;

}  // namespace

UINT32 EFIAPI CalculateCrc32 (IN CONST VOID *Buffer, IN UINTN Length)
{
  const UINT8  *Data = (const UINT8 *)Buffer;
  UINT32       Crc   = 0xFFFFFFFFU;
  for (UINTN Index = 0; Index < Length; Index++) {
    // The low byte of Crc combined with the next data byte selects the entry that stands for eight
    // single-bit steps. The table and this right shift must keep the same bit order.
    Crc = mCrc32Table.Entry[(Crc ^ Data[Index]) & 0xFF] ^ (Crc >> 8);
  }
  // The final inversion mirrors the starting value, so an empty buffer yields 0.
  return Crc ^ 0xFFFFFFFFU;
}
