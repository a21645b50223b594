/** @file
  What the portable SHA code and the x86-64 block functions share.
**/
#ifndef SOFT_SHA_INTERNAL_H_
#define SOFT_SHA_INTERNAL_H_

#include <Base.h>

extern CONST UINT32  mSoftSha256K[64];

inline UINT32
SoftShaRotl (UINT32 Value, unsigned Count)
{
  return (Value << Count) | (Value >> (32 - Count));
}

inline UINT32
SoftShaRotr (UINT32 Value, unsigned Count)
{
  return (Value >> Count) | (Value << (32 - Count));
}

//
// The rounds both block paths run. The working variables change roles from
// round to round instead of moving; KW is the round's message word with the
// round constant added. The additions are ordered so that the one that
// waits for the previous round comes last.
//
#define SOFT_SHA1_F0(b, c, d)  (((b) & (c)) + ((d) & ~(b)))   // two steps deep: b is the newest input
#define SOFT_SHA1_F1(b, c, d)  ((b) ^ (c) ^ (d))
#define SOFT_SHA1_F2(b, c, d)  (((b) & (c)) + ((d) & ((b) ^ (c))))
#define SOFT_SHA1_ROUND(a, b, c, d, e, F, KW)  \
  do {                                         \
    (e) += (KW) + F (b, c, d);                 \
    (b)  = SoftShaRotl (b, 30);                \
    (e) += SoftShaRotl (a, 5);                 \
  } while (0)

#define SOFT_SHA256_S0(x)  (SoftShaRotr (x, 2) ^ SoftShaRotr (x, 13) ^ SoftShaRotr (x, 22))
#define SOFT_SHA256_S1(x)  (SoftShaRotr (x, 6) ^ SoftShaRotr (x, 11) ^ SoftShaRotr (x, 25))
#define SOFT_SHA256_ROUND(a, b, c, d, e, f, g, h, KW)          \
  do {                                                         \
    (h) += (KW);                                               \
    (h) += ((g) ^ ((e) & ((f) ^ (g))));                        \
    (h) += SOFT_SHA256_S1 (e);                                 \
    (d) += (h);                                                \
    (h) += SOFT_SHA256_S0 (a);                                 \
    (h) += (((a) & (b)) | ((c) & ((a) | (b))));                \
  } while (0)

///
/// Block functions that use the processor's vector unit for the message
/// schedule (x86-64 with SSSE3). NULL where the processor or the build has
/// none; the portable functions serve then.
///
typedef VOID (*SOFT_SHA_BLOCKS) (UINT32 *State, CONST UINT8 *Data, UINTN Blocks);

SOFT_SHA_BLOCKS  SoftShaVectorSha1Blocks (VOID);
SOFT_SHA_BLOCKS  SoftShaVectorSha256Blocks (VOID);

///
/// The portable block functions (every processor, the 32-bit build).
///
VOID  SoftShaPortableSha1Blocks (UINT32 *State, CONST UINT8 *Data, UINTN Blocks);
VOID  SoftShaPortableSha256Blocks (UINT32 *State, CONST UINT8 *Data, UINTN Blocks);

#endif // SOFT_SHA_INTERNAL_H_
