/** @file
  Shift-and-subtract 64-bit division for the IA32 division helpers (kept
  apart from the assembly wrappers so the host tests can check it).
**/
#include <Base.h>

extern "C" {

// Divides 64-bit integers one bit at a time and returns either quotient or remainder, as
// WantRemainder selects. The signed function works on magnitudes through the unsigned one and then
// restores the sign. The assembler labels fix the symbol names that outside code links to.
UINT64 IntrinUDivMod (UINT64 Dividend, UINT64 Divisor, UINT32 WantRemainder) __asm__ ("IntrinUDivMod");
INT64  IntrinSDivMod (INT64 Dividend, INT64 Divisor, UINT32 WantRemainder) __asm__ ("IntrinSDivMod");

__attribute__ ((used)) UINT64
IntrinUDivMod (UINT64 Dividend, UINT64 Divisor, UINT32 WantRemainder)
{
  // Traps on a zero divisor, where DivU64x64Remainder returns a value instead.
  if (Divisor == 0) {
    __builtin_trap ();
  }
  UINT64  Quotient  = 0;
  UINT64  Remainder = 0;
  for (INTN Bit = 63; Bit >= 0; Bit--) {
    // Long division in binary: no bit is lost, as Remainder never exceeds the dividend bits taken
    // so far.
    Remainder = (Remainder << 1) | ((Dividend >> Bit) & 1);
    if (Remainder >= Divisor) {
      Remainder -= Divisor;
      Quotient  |= (1ULL << Bit);
    }
  }
  return WantRemainder ? Remainder : Quotient;
}

__attribute__ ((used)) INT64
IntrinSDivMod (INT64 Dividend, INT64 Divisor, UINT32 WantRemainder)
{
  BOOLEAN  NegDividend = (BOOLEAN)(Dividend < 0);
  BOOLEAN  NegDivisor  = (BOOLEAN)(Divisor < 0);
  // Negating as unsigned also handles MIN_INT64, whose magnitude 2^63 has no INT64 form.
  UINT64   A           = NegDividend ? 0 - (UINT64)Dividend : (UINT64)Dividend;
  UINT64   B           = NegDivisor ? 0 - (UINT64)Divisor : (UINT64)Divisor;
  UINT64   Result      = IntrinUDivMod (A, B, WantRemainder);
  // The remainder follows the dividend's sign: -7 by 2 gives -3 and -1.
  BOOLEAN  Negative    = WantRemainder ? NegDividend : (BOOLEAN)(NegDividend != NegDivisor);
  return Negative ? (INT64)(0 - Result) : (INT64)Result;
}

}  // extern "C"
