// The long division behind the IA32 _aulldiv/_alldiv helpers of the target
// images, checked against the host's own division.
#include <gtest/gtest.h>

#include <random>

#include <Base.h>

// Feeds the same operands to the helpers and to the host's / and % operators and requires equal
// results. WantRemainder selects the remainder when 1 and the quotient when 0. The asm labels fix
// the exact symbol names to link against.
extern "C" UINT64 IntrinUDivMod (UINT64 Dividend, UINT64 Divisor, UINT32 WantRemainder) __asm__ ("IntrinUDivMod");
extern "C" INT64  IntrinSDivMod (INT64 Dividend, INT64 Divisor, UINT32 WantRemainder) __asm__ ("IntrinSDivMod");

namespace {

TEST (Ia32DivisionHelpers, MatchNativeDivisionOnEdgesAndRandomValues)
{
  std::vector<std::pair<UINT64, UINT64>>  Cases = {
    { 0, 1 }, { 1, 1 }, { MAX_UINT64, 1 }, { MAX_UINT64, MAX_UINT64 }, { MAX_UINT64, 2 },
    { 0x100000000ULL, 0xFFFFFFFFULL }, { 12345, 1000 }, { 5, 7 }, { 1ULL << 63, 3 },
  };
  std::mt19937_64  Random (42);
  for (int Index = 0; Index < 2000; Index++) {
    // The random shift spreads operands over all magnitudes, and a divisor shifted down to 0
    // becomes 1.
    UINT64  Divisor = Random () >> (Random () % 64);
    Cases.push_back ({ Random () >> (Random () % 64), Divisor == 0 ? 1 : Divisor });
  }
  for (const auto &[A, B] : Cases) {
    ASSERT_EQ (IntrinUDivMod (A, B, 0), A / B) << A << " / " << B;
    ASSERT_EQ (IntrinUDivMod (A, B, 1), A % B) << A << " % " << B;
    const INT64  SA = (INT64)A, SB = (INT64)B;
    // The quotient here would be 2^63, which INT64 cannot hold, so the native division is
    // undefined.
    if (!(SA == MIN_INT64 && SB == -1)) {
      ASSERT_EQ (IntrinSDivMod (SA, SB, 0), SA / SB) << SA << " / " << SB;
      ASSERT_EQ (IntrinSDivMod (SA, SB, 1), SA % SB) << SA << " % " << SB;
    }
  }
  // Division truncates towards zero and the remainder takes the dividend's sign.
  EXPECT_EQ (IntrinSDivMod (-7, 2, 0), -3);
  EXPECT_EQ (IntrinSDivMod (-7, 2, 1), -1);
  EXPECT_EQ (IntrinSDivMod (7, -2, 1), 1);
}

}  // namespace
