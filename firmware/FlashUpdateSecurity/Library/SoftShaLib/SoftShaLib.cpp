/** @file
  SHA-1 and SHA-256 in software (FIPS 180-4).

  Each public operation rests on an inner routine that answers 0 or
  SOFT_SHA_NULL_POINTER; the public operation returns TRUE exactly when the
  inner routine answered 0. Whole 64-byte blocks are compressed straight from
  the caller's data; only a trailing partial block is copied into the context.
**/
#include <Library/SoftShaLib.h>

#include "SoftShaInternal.h"

// SHA-256 round constants (shared with the vector block functions).
CONST UINT32  mSoftSha256K[64] = {
  0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
  0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
  0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
  0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
  0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
  0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
  0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
  0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2
};

namespace {

//
// Context layouts. The byte count is kept as two 32-bit words so that PEI
// code (IA32) needs no 64-bit arithmetic helpers; the explicit padding keeps
// both contexts at the sizes the library reports on every architecture.
//
struct SHA1_CTX {
  UINT32  State[5];
  UINT32  Reserved0;
  UINT32  CountLow;
  UINT32  CountHigh;
  INT32   Waiting;
  UINT8   Block[64];
  UINT32  Reserved1;
};
static_assert (sizeof (SHA1_CTX) == SOFT_SHA1_CONTEXT_SIZE, "SHA-1 context size");

struct SHA256_CTX {
  UINT32  State[8];
  UINT32  CountLow;
  UINT32  CountHigh;
  INT32   Waiting;
  UINT8   Block[64];
  UINT32  Reserved1;
};
static_assert (sizeof (SHA256_CTX) == SOFT_SHA256_CONTEXT_SIZE, "SHA-256 context size");

constexpr INT32 kOk = 0;


inline UINT32
LoadBe32 (const UINT8 *Bytes)
{
  return ((UINT32)Bytes[0] << 24) | ((UINT32)Bytes[1] << 16) | ((UINT32)Bytes[2] << 8) | (UINT32)Bytes[3];
}

inline VOID
StoreBe32 (UINT8 *Bytes, UINT32 Value)
{
  Bytes[0] = (UINT8)(Value >> 24);
  Bytes[1] = (UINT8)(Value >> 16);
  Bytes[2] = (UINT8)(Value >> 8);
  Bytes[3] = (UINT8)Value;
}

//
// Byte copy into the block buffer. The volatile-free loop is written out so
// that the freestanding target build does not depend on a C library.
//
INT32
ShaCopyBytes (UINT8 *Destination, const UINT8 *Source, UINTN Length)
{
  if ((Destination == NULL) || (Source == NULL)) {
    return SOFT_SHA_NULL_POINTER;
  }

  for (UINTN Index = 0; Index < Length; Index++) {
    Destination[Index] = Source[Index];
  }

  return kOk;
}

//
// Clears Length bytes. The SHA-256-only build clears for any non-zero length,
// the full build only for a positive one; both callers pass the context size.
//
INT32
ShaClearBuffer (VOID *Buffer, INT32 Length)
{
  if (Buffer == NULL) {
    return SOFT_SHA_NULL_POINTER;
  }

 #ifdef SOFT_SHA_SHA256_ONLY
  if (Length != 0) {
 #else
  if (Length > 0) {
 #endif
    volatile UINT8  *Bytes = (volatile UINT8 *)Buffer;
    for (UINT32 Index = 0; Index < (UINT32)Length; Index++) {
      Bytes[Index] = 0;
    }
  }

  return kOk;
}

inline VOID
AddCount (UINT32 &Low, UINT32 &High, UINTN Length)
{
  UINT64  Count = ((UINT64)High << 32) | Low;

  Count += (UINT64)Length;
  Low    = (UINT32)Count;
  High   = (UINT32)(Count >> 32);
}

// ---------------------------------------------------------------- SHA-1

//
// The message schedule both hashes share: buffer a partial block, compress
// every whole one, then pad with 0x80, zeros and the bit count (big-endian).
// CTX is SHA1_CTX or SHA256_CTX; Blocks compresses a run of whole 64-byte
// blocks with the chaining values kept in registers across them.
//
template <typename CTX>
INT32
ShaUpdateBlocks (CTX *Ctx, const UINT8 *Data, UINTN Length, VOID (*Blocks)(UINT32 *, const UINT8 *, UINTN))
{
  if ((Ctx == NULL) || (Data == NULL)) {
    return SOFT_SHA_NULL_POINTER;
  }

  AddCount (Ctx->CountLow, Ctx->CountHigh, Length);

  if (Ctx->Waiting != 0) {
    UINTN  Take = 64 - (UINTN)Ctx->Waiting;
    if (Take > Length) {
      Take = Length;
    }

    ShaCopyBytes (Ctx->Block + Ctx->Waiting, Data, Take);
    Ctx->Waiting += (INT32)Take;
    Data         += Take;
    Length       -= Take;
    if (Ctx->Waiting < 64) {
      return kOk;
    }

    Blocks (Ctx->State, Ctx->Block, 1);
    Ctx->Waiting = 0;
  }

  if (Length >= 64) {
    UINTN  Whole = Length / 64;
    Blocks (Ctx->State, Data, Whole);
    Data   += Whole * 64;
    Length -= Whole * 64;
  }

  ShaCopyBytes (Ctx->Block, Data, Length);
  Ctx->Waiting = (INT32)Length;
  return kOk;
}

template <typename CTX>
VOID
ShaPadAndCompress (CTX *Ctx, VOID (*Blocks)(UINT32 *, const UINT8 *, UINTN))
{
  UINT32  Fill = (UINT32)Ctx->Waiting;

  Ctx->Block[Fill++] = 0x80;
  if (Fill > 56) {
    while (Fill < 64) {
      Ctx->Block[Fill++] = 0;
    }

    Blocks (Ctx->State, Ctx->Block, 1);
    Fill = 0;
  }

  while (Fill < 56) {
    Ctx->Block[Fill++] = 0;
  }

  UINT32  BitsHigh = (Ctx->CountHigh << 3) | (Ctx->CountLow >> 29);
  UINT32  BitsLow  = Ctx->CountLow << 3;
  StoreBe32 (Ctx->Block + 56, BitsHigh);
  StoreBe32 (Ctx->Block + 60, BitsLow);
  Blocks (Ctx->State, Ctx->Block, 1);
  Ctx->Waiting = 0;
}

#ifndef SOFT_SHA_SHA256_ONLY

//
// SHA-1 rounds, unrolled: the five working variables change roles from round
// to round instead of moving, and the message schedule lives in a 16-word
// ring that each round of 16 and above refreshes in place.
//
#define SHA1_W(i)       (W[(i) & 15] = SoftShaRotl (W[((i) + 13) & 15] ^ W[((i) + 8) & 15] ^ W[((i) + 2) & 15] ^ W[(i) & 15], 1))
#define SHA1_R(a, b, c, d, e, F, K, Wt)  SOFT_SHA1_ROUND (a, b, c, d, e, F, (K) + (Wt))
#define SHA1_R5(F, K, Wi, i)                       \
  SHA1_R (A, B, C, D, E, F, K, Wi ((i)));          \
  SHA1_R (E, A, B, C, D, F, K, Wi ((i) + 1));      \
  SHA1_R (D, E, A, B, C, F, K, Wi ((i) + 2));      \
  SHA1_R (C, D, E, A, B, F, K, Wi ((i) + 3));      \
  SHA1_R (B, C, D, E, A, F, K, Wi ((i) + 4))
#define SHA1_WLOAD(i)  W[(i)]

VOID
Sha1BlocksPortable (UINT32 *State, const UINT8 *Data, UINTN Blocks)
{
  UINT32  A = State[0];
  UINT32  B = State[1];
  UINT32  C = State[2];
  UINT32  D = State[3];
  UINT32  E = State[4];

  for ( ; Blocks != 0; Blocks--, Data += 64) {
    UINT32  W[16];
    for (unsigned Index = 0; Index < 16; Index++) {
      W[Index] = LoadBe32 (Data + 4 * Index);
    }

    UINT32  SavedA = A;
    UINT32  SavedB = B;
    UINT32  SavedC = C;
    UINT32  SavedD = D;
    UINT32  SavedE = E;

    SHA1_R5 (SOFT_SHA1_F0, 0x5A827999, SHA1_WLOAD, 0);
    SHA1_R5 (SOFT_SHA1_F0, 0x5A827999, SHA1_WLOAD, 5);
    SHA1_R5 (SOFT_SHA1_F0, 0x5A827999, SHA1_WLOAD, 10);
    SHA1_R (A, B, C, D, E, SOFT_SHA1_F0, 0x5A827999, W[15]);
    SHA1_R (E, A, B, C, D, SOFT_SHA1_F0, 0x5A827999, SHA1_W (16));
    SHA1_R (D, E, A, B, C, SOFT_SHA1_F0, 0x5A827999, SHA1_W (17));
    SHA1_R (C, D, E, A, B, SOFT_SHA1_F0, 0x5A827999, SHA1_W (18));
    SHA1_R (B, C, D, E, A, SOFT_SHA1_F0, 0x5A827999, SHA1_W (19));
    SHA1_R5 (SOFT_SHA1_F1, 0x6ED9EBA1, SHA1_W, 20);
    SHA1_R5 (SOFT_SHA1_F1, 0x6ED9EBA1, SHA1_W, 25);
    SHA1_R5 (SOFT_SHA1_F1, 0x6ED9EBA1, SHA1_W, 30);
    SHA1_R5 (SOFT_SHA1_F1, 0x6ED9EBA1, SHA1_W, 35);
    SHA1_R5 (SOFT_SHA1_F2, 0x8F1BBCDC, SHA1_W, 40);
    SHA1_R5 (SOFT_SHA1_F2, 0x8F1BBCDC, SHA1_W, 45);
    SHA1_R5 (SOFT_SHA1_F2, 0x8F1BBCDC, SHA1_W, 50);
    SHA1_R5 (SOFT_SHA1_F2, 0x8F1BBCDC, SHA1_W, 55);
    SHA1_R5 (SOFT_SHA1_F1, 0xCA62C1D6, SHA1_W, 60);
    SHA1_R5 (SOFT_SHA1_F1, 0xCA62C1D6, SHA1_W, 65);
    SHA1_R5 (SOFT_SHA1_F1, 0xCA62C1D6, SHA1_W, 70);
    SHA1_R5 (SOFT_SHA1_F1, 0xCA62C1D6, SHA1_W, 75);

    A += SavedA;
    B += SavedB;
    C += SavedC;
    D += SavedD;
    E += SavedE;
  }

  State[0] = A;
  State[1] = B;
  State[2] = C;
  State[3] = D;
  State[4] = E;
}

VOID
Sha1Blocks (UINT32 *State, const UINT8 *Data, UINTN Blocks)
{
  SOFT_SHA_BLOCKS  Vector = SoftShaVectorSha1Blocks ();
  (Vector != NULL ? Vector : Sha1BlocksPortable) (State, Data, Blocks);
}

INT32
Sha1InitInner (SHA1_CTX *Ctx)
{
  if (Ctx == NULL) {
    return SOFT_SHA_NULL_POINTER;
  }

  Ctx->State[0]  = 0x67452301;
  Ctx->State[1]  = 0xEFCDAB89;
  Ctx->State[2]  = 0x98BADCFE;
  Ctx->State[3]  = 0x10325476;
  Ctx->State[4]  = 0xC3D2E1F0;
  Ctx->Reserved0 = 0;
  Ctx->CountLow  = 0;
  Ctx->CountHigh = 0;
  Ctx->Waiting   = 0;
  Ctx->Reserved1 = 0;
  return kOk;
}

INT32
Sha1UpdateInner (SHA1_CTX *Ctx, const UINT8 *Data, UINTN Length)
{
  return ShaUpdateBlocks (Ctx, Data, Length, Sha1Blocks);
}

INT32
Sha1FinalInner (SHA1_CTX *Ctx, UINT8 *Digest)
{
  if ((Ctx == NULL) || (Digest == NULL)) {
    return SOFT_SHA_NULL_POINTER;
  }

  ShaPadAndCompress (Ctx, Sha1Blocks);

  for (unsigned Index = 0; Index < SHA1_DIGEST_SIZE / 4; Index++) {
    StoreBe32 (Digest + 4 * Index, Ctx->State[Index]);
  }

  return kOk;
}

#endif // !SOFT_SHA_SHA256_ONLY

// -------------------------------------------------------------- SHA-256


//
// SHA-256 rounds, unrolled by 16: the eight working variables change roles
// instead of moving, and the schedule is refreshed in a 16-word ring.
//
#define SHA256_s0(x)   (SoftShaRotr (x, 7) ^ SoftShaRotr (x, 18) ^ ((x) >> 3))
#define SHA256_s1(x)   (SoftShaRotr (x, 17) ^ SoftShaRotr (x, 19) ^ ((x) >> 10))
#define SHA256_W(i)    (W[(i) & 15] += SHA256_s1 (W[((i) + 14) & 15]) + W[((i) + 9) & 15] + SHA256_s0 (W[((i) + 1) & 15]))
#define SHA256_R(a, b, c, d, e, f, g, h, Kt, Wt)  SOFT_SHA256_ROUND (a, b, c, d, e, f, g, h, (Kt) + (Wt))
#define SHA256_R8(K, Wi, i)                                  \
  SHA256_R (A, B, C, D, E, F, G, H, K[(i)], Wi ((i)));         \
  SHA256_R (H, A, B, C, D, E, F, G, K[(i) + 1], Wi ((i) + 1)); \
  SHA256_R (G, H, A, B, C, D, E, F, K[(i) + 2], Wi ((i) + 2)); \
  SHA256_R (F, G, H, A, B, C, D, E, K[(i) + 3], Wi ((i) + 3)); \
  SHA256_R (E, F, G, H, A, B, C, D, K[(i) + 4], Wi ((i) + 4)); \
  SHA256_R (D, E, F, G, H, A, B, C, K[(i) + 5], Wi ((i) + 5)); \
  SHA256_R (C, D, E, F, G, H, A, B, K[(i) + 6], Wi ((i) + 6)); \
  SHA256_R (B, C, D, E, F, G, H, A, K[(i) + 7], Wi ((i) + 7))
#define SHA256_WLOAD(i)  W[(i)]

VOID
Sha256BlocksPortable (UINT32 *State, const UINT8 *Data, UINTN Blocks)
{
  UINT32  A = State[0];
  UINT32  B = State[1];
  UINT32  C = State[2];
  UINT32  D = State[3];
  UINT32  E = State[4];
  UINT32  F = State[5];
  UINT32  G = State[6];
  UINT32  H = State[7];

  for ( ; Blocks != 0; Blocks--, Data += 64) {
    UINT32  W[16];
    for (unsigned Index = 0; Index < 16; Index++) {
      W[Index] = LoadBe32 (Data + 4 * Index);
    }

    SHA256_R8 (mSoftSha256K, SHA256_WLOAD, 0);
    SHA256_R8 (mSoftSha256K, SHA256_WLOAD, 8);
    for (unsigned Round = 16; Round < 64; Round += 16) {
      const UINT32  *K = mSoftSha256K + Round;
      SHA256_R8 (K, SHA256_W, 0);
      SHA256_R8 (K, SHA256_W, 8);
    }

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

VOID
Sha256Blocks (UINT32 *State, const UINT8 *Data, UINTN Blocks)
{
  SOFT_SHA_BLOCKS  Vector = SoftShaVectorSha256Blocks ();
  (Vector != NULL ? Vector : Sha256BlocksPortable) (State, Data, Blocks);
}

INT32
Sha256InitInner (SHA256_CTX *Ctx)
{
  if (Ctx == NULL) {
    return SOFT_SHA_NULL_POINTER;
  }

  Ctx->State[0]  = 0x6A09E667;
  Ctx->State[1]  = 0xBB67AE85;
  Ctx->State[2]  = 0x3C6EF372;
  Ctx->State[3]  = 0xA54FF53A;
  Ctx->State[4]  = 0x510E527F;
  Ctx->State[5]  = 0x9B05688C;
  Ctx->State[6]  = 0x1F83D9AB;
  Ctx->State[7]  = 0x5BE0CD19;
  Ctx->CountLow  = 0;
  Ctx->CountHigh = 0;
  Ctx->Waiting   = 0;
  Ctx->Reserved1 = 0;
  return kOk;
}

INT32
Sha256UpdateInner (SHA256_CTX *Ctx, const UINT8 *Data, UINTN Length)
{
  return ShaUpdateBlocks (Ctx, Data, Length, Sha256Blocks);
}

INT32
Sha256FinalInner (SHA256_CTX *Ctx, UINT8 *Digest, UINTN DigestLength)
{
  if ((Ctx == NULL) || (Digest == NULL)) {
    return SOFT_SHA_NULL_POINTER;
  }

  ShaPadAndCompress (Ctx, Sha256Blocks);

  for (UINTN Index = 0; Index < DigestLength / 4; Index++) {
    StoreBe32 (Digest + 4 * Index, Ctx->State[Index]);
  }

  return kOk;
}

} // namespace

#ifndef SOFT_SHA_SHA256_ONLY
VOID
SoftShaPortableSha1Blocks (UINT32 *State, CONST UINT8 *Data, UINTN Blocks)
{
  Sha1BlocksPortable (State, Data, Blocks);
}
#endif

VOID
SoftShaPortableSha256Blocks (UINT32 *State, CONST UINT8 *Data, UINTN Blocks)
{
  Sha256BlocksPortable (State, Data, Blocks);
}

extern "C" {

#ifndef SOFT_SHA_SHA256_ONLY

UINTN
EFIAPI
Sha1GetContextSize (
  VOID
  )
{
  return SOFT_SHA1_CONTEXT_SIZE;
}

BOOLEAN
EFIAPI
Sha1Init (
  OUT VOID  *Sha1Context
  )
{
  return (BOOLEAN)(Sha1InitInner ((SHA1_CTX *)Sha1Context) == kOk);
}

BOOLEAN
EFIAPI
Sha1Update (
  IN OUT VOID   *Sha1Context,
  IN CONST VOID *Data,
  IN UINTN      DataSize
  )
{
  return (BOOLEAN)(Sha1UpdateInner ((SHA1_CTX *)Sha1Context, (const UINT8 *)Data, DataSize) == kOk);
}

BOOLEAN
EFIAPI
Sha1Final (
  IN OUT VOID  *Sha1Context,
  OUT UINT8    *HashValue
  )
{
  return (BOOLEAN)(Sha1FinalInner ((SHA1_CTX *)Sha1Context, HashValue) == kOk);
}

#endif // !SOFT_SHA_SHA256_ONLY

UINTN
EFIAPI
Sha256GetContextSize (
  VOID
  )
{
  return SOFT_SHA256_CONTEXT_SIZE;
}

BOOLEAN
EFIAPI
Sha256Init (
  OUT VOID  *Sha256Context
  )
{
  return (BOOLEAN)(Sha256InitInner ((SHA256_CTX *)Sha256Context) == kOk);
}

BOOLEAN
EFIAPI
Sha256Update (
  IN OUT VOID   *Sha256Context,
  IN CONST VOID *Data,
  IN UINTN      DataSize
  )
{
  return (BOOLEAN)(Sha256UpdateInner ((SHA256_CTX *)Sha256Context, (const UINT8 *)Data, DataSize) == kOk);
}

BOOLEAN
EFIAPI
Sha256Final (
  IN OUT VOID  *Sha256Context,
  OUT UINT8    *HashValue
  )
{
  INT32  Status = Sha256FinalInner ((SHA256_CTX *)Sha256Context, HashValue, SHA256_DIGEST_SIZE);

  //
  // The chaining values are the digest: whatever the outcome, a context the
  // caller handed in is wiped so no intermediate state lingers in memory.
  //
  if (Sha256Context != NULL) {
    ShaClearBuffer (Sha256Context, SOFT_SHA256_CONTEXT_SIZE);
  }

  return (BOOLEAN)(Status == kOk);
}

#ifdef SOFT_SHA_SHA256_ONLY

BOOLEAN
EFIAPI
Sha256Duplicate (
  IN CONST VOID  *Sha256Context,
  OUT VOID       *NewSha256Context
  )
{
  INT32  Status = ShaCopyBytes ((UINT8 *)NewSha256Context, (const UINT8 *)Sha256Context, SOFT_SHA256_CONTEXT_SIZE);

  return (BOOLEAN)(Status == kOk);
}

#endif // SOFT_SHA_SHA256_ONLY

} // extern "C"
