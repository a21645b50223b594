/** @file
  64-bit division helpers of the IA32 MSVC-style ABI (_aulldiv, _aullrem,
  _alldiv, _allrem): arguments on the stack, result in EDX:EAX, the callee
  pops 16 bytes. The work is a shift-and-subtract loop in C.
**/
#include <Base.h>

extern "C" {

UINT64 IntrinUDivMod (UINT64 Dividend, UINT64 Divisor, UINT32 WantRemainder) __asm__ ("IntrinUDivMod");
INT64  IntrinSDivMod (INT64 Dividend, INT64 Divisor, UINT32 WantRemainder) __asm__ ("IntrinSDivMod");

#define DIVISION_HELPER(Name, Helper, WantRemainder)  \
  __attribute__ ((naked)) VOID Name (VOID)            \
  {                                                   \
    __asm__ __volatile__ (                            \
      "pushl $" #WantRemainder "\n\t"                 \
      "pushl 20(%esp)\n\t"                            \
      "pushl 20(%esp)\n\t"                            \
      "pushl 20(%esp)\n\t"                            \
      "pushl 20(%esp)\n\t"                            \
      "call " #Helper "\n\t"                          \
      "addl $20, %esp\n\t"                            \
      "ret $16\n\t");                                 \
  }

DIVISION_HELPER (_aulldiv, IntrinUDivMod, 0)
DIVISION_HELPER (_aullrem, IntrinUDivMod, 1)
DIVISION_HELPER (_alldiv, IntrinSDivMod, 0)
DIVISION_HELPER (_allrem, IntrinSDivMod, 1)

}  // extern "C"
