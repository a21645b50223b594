/** @file
  SHA-1 and SHA-256 block functions for x86-64 processors with SSSE3 and the
  bit-manipulation extensions (BMI1, BMI2): the message schedule is computed
  four words at a time in vector registers, interleaved with the scalar
  rounds, and each round takes its word with the round constant already
  added. The rounds are those of the portable functions.

  Which functions serve is decided once, from the processor the code runs on
  (CPUID leaf 1 ECX bit 9, leaf 7 EBX bits 3 and 8): this is a property of
  the instruction stream, not of the board. SSSE3 needs only the SSE state
  every 64-bit UEFI phase enables and the bit-manipulation instructions work
  on general registers, so nothing depends on extended state being enabled.
  The 32-bit build has no vector path.
**/
#include "SoftShaInternal.h"

#if defined (__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

namespace {

#define VEC_TARGET  __attribute__ ((target ("ssse3,bmi,bmi2")))
#define VEC_INLINE  __attribute__ ((always_inline)) inline

VEC_TARGET inline __m128i
LoadBigEndian (CONST UINT8 *Data)
{
  const __m128i  Swap = _mm_set_epi8 (12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  return _mm_shuffle_epi8 (_mm_loadu_si128 ((const __m128i *)Data), Swap);
}

template <int N>
VEC_TARGET inline __m128i
Rotl32x4 (__m128i Value)
{
  return _mm_or_si128 (_mm_slli_epi32 (Value, N), _mm_srli_epi32 (Value, 32 - N));
}

// ---------------------------------------------------------------- SHA-1

constexpr UINT32  kSha1K[4] = { 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6 };

///
/// Schedule vector G (words 4G..4G+3) from the ones before it. Below word
/// 32: W[t] = rol1 (W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]), the fourth lane
/// fixed up for its dependence on the first. From word 32 on: W[t] = rol2
/// (W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]), with no dependence inside a
/// vector.
///
template <unsigned G>
VEC_TARGET VEC_INLINE __m128i
Sha1Schedule (CONST __m128i *X)
{
  if constexpr (G < 8) {
    __m128i  W3   = _mm_srli_si128 (X[G - 1], 4);                     // W[t-3..t-1], 0
    __m128i  W14  = _mm_alignr_epi8 (X[G - 3], X[G - 4], 8);          // W[t-14..t-11]
    __m128i  Temp = _mm_xor_si128 (_mm_xor_si128 (W3, X[G - 2]), _mm_xor_si128 (W14, X[G - 4]));
    return _mm_xor_si128 (Rotl32x4<1> (Temp), Rotl32x4<2> (_mm_slli_si128 (Temp, 12)));
  } else {
    __m128i  W6   = _mm_alignr_epi8 (X[G - 1], X[G - 2], 8);          // W[t-6..t-3]
    __m128i  Temp = _mm_xor_si128 (_mm_xor_si128 (W6, X[G - 4]), _mm_xor_si128 (X[G - 7], X[G - 8]));
    return Rotl32x4<2> (Temp);
  }
}

///
/// Round I on the working variables S (their roles turn by one each round)
/// with W[I] + K from WK. Every fourth round also works out the schedule
/// vector sixteen words ahead.
///
template <unsigned I>
VEC_TARGET VEC_INLINE VOID
Sha1Rounds (UINT32 (&S)[5], __m128i *X, UINT32 *WK)
{
  if constexpr ((I % 4 == 0) && (I / 4 + 4 < 20)) {
    constexpr unsigned  G = I / 4 + 4;
    X[G] = Sha1Schedule<G> (X);
    _mm_store_si128 ((__m128i *)&WK[4 * G], _mm_add_epi32 (X[G], _mm_set1_epi32 ((int)kSha1K[G / 5])));
  }
  UINT32  &A = S[(5 - I % 5) % 5];
  UINT32  &B = S[(6 - I % 5) % 5];
  UINT32  &C = S[(7 - I % 5) % 5];
  UINT32  &D = S[(8 - I % 5) % 5];
  UINT32  &E = S[(9 - I % 5) % 5];
  //
  // W + K is read back from memory, one scalar load a round: left to
  // itself the compiler pulls the words out of the vector registers one by
  // one, which costs more than the store and the loads.
  //
  const UINT32  KW = ((volatile UINT32 *)WK)[I];
  if constexpr (I < 20) {
    SOFT_SHA1_ROUND (A, B, C, D, E, SOFT_SHA1_F0, KW);
  } else if constexpr ((I >= 40) && (I < 60)) {
    SOFT_SHA1_ROUND (A, B, C, D, E, SOFT_SHA1_F2, KW);
  } else {
    SOFT_SHA1_ROUND (A, B, C, D, E, SOFT_SHA1_F1, KW);
  }
  if constexpr (I + 1 < 80) {
    Sha1Rounds<I + 1> (S, X, WK);
  }
}

VEC_TARGET VOID
Sha1BlocksVector (UINT32 *State, CONST UINT8 *Data, UINTN Blocks)
{
  UINT32  S[5] = { State[0], State[1], State[2], State[3], State[4] };

  for ( ; Blocks != 0; Blocks--, Data += 64) {
    alignas (16) UINT32  WK[80];
    __m128i               X[20];
    for (unsigned Index = 0; Index < 4; Index++) {
      X[Index] = LoadBigEndian (Data + 16 * Index);
      _mm_store_si128 ((__m128i *)&WK[4 * Index], _mm_add_epi32 (X[Index], _mm_set1_epi32 ((int)kSha1K[0])));
    }
    UINT32  Saved[5] = { S[0], S[1], S[2], S[3], S[4] };
    Sha1Rounds<0> (S, X, WK);
    for (unsigned Index = 0; Index < 5; Index++) {
      S[Index] += Saved[Index];
    }
  }

  for (unsigned Index = 0; Index < 5; Index++) {
    State[Index] = S[Index];
  }
}

// -------------------------------------------------------------- SHA-256

#define V2_R(a, b, c, d, e, f, g, h, i)  SOFT_SHA256_ROUND (a, b, c, d, e, f, g, h, WK[(i)])
#define V2_R4(a, b, c, d, e, f, g, h, i)       \
  V2_R (a, b, c, d, e, f, g, h, (i));         \
  V2_R (h, a, b, c, d, e, f, g, (i) + 1);     \
  V2_R (g, h, a, b, c, d, e, f, (i) + 2);     \
  V2_R (f, g, h, a, b, c, d, e, (i) + 3)

///
/// The next four schedule words from the last sixteen (X0 oldest).
///
VEC_TARGET inline __m128i
Sha256Schedule (__m128i X0, __m128i X1, __m128i X2, __m128i X3)
{
  __m128i  W15 = _mm_alignr_epi8 (X1, X0, 4);                   // W[t-15..t-12]
  __m128i  W7  = _mm_alignr_epi8 (X3, X2, 4);                   // W[t-7..t-4]
  __m128i  S0  = _mm_xor_si128 (_mm_xor_si128 (_mm_srli_epi32 (W15, 7), _mm_slli_epi32 (W15, 25)),
                                _mm_xor_si128 (_mm_srli_epi32 (W15, 18), _mm_slli_epi32 (W15, 14)));
  S0 = _mm_xor_si128 (S0, _mm_srli_epi32 (W15, 3));
  __m128i  Sum = _mm_add_epi32 (_mm_add_epi32 (X0, S0), W7);

  // sigma1 of two words held twice in 64-bit lanes: a 64-bit shift leaves
  // the 32-bit rotate in the low half.
  __m128i  Two = _mm_shuffle_epi32 (X3, 0xFA);                  // W[t-2] W[t-2] W[t-1] W[t-1]
  __m128i  S1  = _mm_xor_si128 (_mm_xor_si128 (_mm_srli_epi64 (Two, 17), _mm_srli_epi64 (Two, 19)), _mm_srli_epi32 (Two, 10));
  S1  = _mm_shuffle_epi32 (S1, 0x08);                           // lanes 0, 2 -> 0, 1
  S1  = _mm_and_si128 (S1, _mm_set_epi32 (0, 0, -1, -1));
  Sum = _mm_add_epi32 (Sum, S1);                                // W[t], W[t+1] done

  Two = _mm_shuffle_epi32 (Sum, 0x50);                          // W[t] W[t] W[t+1] W[t+1]
  S1  = _mm_xor_si128 (_mm_xor_si128 (_mm_srli_epi64 (Two, 17), _mm_srli_epi64 (Two, 19)), _mm_srli_epi32 (Two, 10));
  S1  = _mm_shuffle_epi32 (S1, 0x80);                           // lanes 0, 2 -> 2, 3
  S1  = _mm_and_si128 (S1, _mm_set_epi32 (-1, -1, 0, 0));
  return _mm_add_epi32 (Sum, S1);
}

VEC_TARGET VOID
Sha256BlocksVector (UINT32 *State, CONST UINT8 *Data, UINTN Blocks)
{
  UINT32  A = State[0];
  UINT32  B = State[1];
  UINT32  C = State[2];
  UINT32  D = State[3];
  UINT32  E = State[4];
  UINT32  F = State[5];
  UINT32  G = State[6];
  UINT32  H = State[7];
  CONST __m128i  *K = (CONST __m128i *)mSoftSha256K;

  for ( ; Blocks != 0; Blocks--, Data += 64) {
    alignas (16) UINT32  WK[64];
    __m128i  X0 = LoadBigEndian (Data);
    __m128i  X1 = LoadBigEndian (Data + 16);
    __m128i  X2 = LoadBigEndian (Data + 32);
    __m128i  X3 = LoadBigEndian (Data + 48);
    _mm_store_si128 ((__m128i *)&WK[0], _mm_add_epi32 (X0, _mm_loadu_si128 (K + 0)));
    _mm_store_si128 ((__m128i *)&WK[4], _mm_add_epi32 (X1, _mm_loadu_si128 (K + 1)));
    _mm_store_si128 ((__m128i *)&WK[8], _mm_add_epi32 (X2, _mm_loadu_si128 (K + 2)));
    _mm_store_si128 ((__m128i *)&WK[12], _mm_add_epi32 (X3, _mm_loadu_si128 (K + 3)));

    //
    // Rounds 0..47, four at a time, each group working out four words of
    // the schedule sixteen rounds ahead.
    //
    for (unsigned Round = 0; Round < 48; Round += 16) {
      X0 = Sha256Schedule (X0, X1, X2, X3);
      _mm_store_si128 ((__m128i *)&WK[Round + 16], _mm_add_epi32 (X0, _mm_loadu_si128 (K + Round / 4 + 4)));
      V2_R4 (A, B, C, D, E, F, G, H, Round);
      X1 = Sha256Schedule (X1, X2, X3, X0);
      _mm_store_si128 ((__m128i *)&WK[Round + 20], _mm_add_epi32 (X1, _mm_loadu_si128 (K + Round / 4 + 5)));
      V2_R4 (E, F, G, H, A, B, C, D, Round + 4);
      X2 = Sha256Schedule (X2, X3, X0, X1);
      _mm_store_si128 ((__m128i *)&WK[Round + 24], _mm_add_epi32 (X2, _mm_loadu_si128 (K + Round / 4 + 6)));
      V2_R4 (A, B, C, D, E, F, G, H, Round + 8);
      X3 = Sha256Schedule (X3, X0, X1, X2);
      _mm_store_si128 ((__m128i *)&WK[Round + 28], _mm_add_epi32 (X3, _mm_loadu_si128 (K + Round / 4 + 7)));
      V2_R4 (E, F, G, H, A, B, C, D, Round + 12);
    }
    V2_R4 (A, B, C, D, E, F, G, H, 48);
    V2_R4 (E, F, G, H, A, B, C, D, 52);
    V2_R4 (A, B, C, D, E, F, G, H, 56);
    V2_R4 (E, F, G, H, A, B, C, D, 60);

    A = (State[0] += A);
    B = (State[1] += B);
    C = (State[2] += C);
    D = (State[3] += D);
    E = (State[4] += E);
    F = (State[5] += F);
    G = (State[6] += G);
    H = (State[7] += H);
  }
}

BOOLEAN
HasVectorPath (
  VOID
  )
{
  static INT32  Known = -1;   // -1 not asked yet, else 0 or 1
  if (Known < 0) {
    unsigned int  Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
    BOOLEAN       Ssse3 = (__get_cpuid (1, &Eax, &Ebx, &Ecx, &Edx) != 0) && ((Ecx & bit_SSSE3) != 0);
    BOOLEAN       Bmi   = (__get_cpuid_count (7, 0, &Eax, &Ebx, &Ecx, &Edx) != 0) &&
                          ((Ebx & bit_BMI) != 0) && ((Ebx & bit_BMI2) != 0);
    Known = (Ssse3 && Bmi) ? 1 : 0;
  }
  return Known == 1;
}

} // namespace

SOFT_SHA_BLOCKS
SoftShaVectorSha1Blocks (
  VOID
  )
{
  return HasVectorPath () ? Sha1BlocksVector : NULL;
}

SOFT_SHA_BLOCKS
SoftShaVectorSha256Blocks (
  VOID
  )
{
  return HasVectorPath () ? Sha256BlocksVector : NULL;
}

#else // !__x86_64__

SOFT_SHA_BLOCKS
SoftShaVectorSha1Blocks (
  VOID
  )
{
  return NULL;
}

SOFT_SHA_BLOCKS
SoftShaVectorSha256Blocks (
  VOID
  )
{
  return NULL;
}

#endif
