/** @file
  SHA-1 and SHA-256 in software (FIPS 180-4).

  Each public operation rests on an inner routine that answers 0 or
  SOFT_SHA_NULL_POINTER; the public operation returns TRUE exactly when the
  inner routine answered 0. Whole 64-byte blocks are compressed straight from
  the caller's data; only a trailing partial block is copied into the context.
**/
#include <Library/SoftShaLib.h>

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
Rotl (UINT32 Value, unsigned Count)
{
  return (Value << Count) | (Value >> (32 - Count));
}

inline UINT32
Rotr (UINT32 Value, unsigned Count)
{
  return (Value >> Count) | (Value << (32 - Count));
}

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
// CTX is SHA1_CTX or SHA256_CTX; COMPRESS runs one 64-byte block.
//
template <typename CTX>
INT32
ShaUpdateBlocks (CTX *Ctx, const UINT8 *Data, UINTN Length, VOID (*Compress)(UINT32 *, const UINT8 *))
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

    Compress (Ctx->State, Ctx->Block);
    Ctx->Waiting = 0;
  }

  while (Length >= 64) {
    Compress (Ctx->State, Data);
    Data   += 64;
    Length -= 64;
  }

  ShaCopyBytes (Ctx->Block, Data, Length);
  Ctx->Waiting = (INT32)Length;
  return kOk;
}

template <typename CTX>
VOID
ShaPadAndCompress (CTX *Ctx, VOID (*Compress)(UINT32 *, const UINT8 *))
{
  UINT32  Fill = (UINT32)Ctx->Waiting;

  Ctx->Block[Fill++] = 0x80;
  if (Fill > 56) {
    while (Fill < 64) {
      Ctx->Block[Fill++] = 0;
    }

    Compress (Ctx->State, Ctx->Block);
    Fill = 0;
  }

  while (Fill < 56) {
    Ctx->Block[Fill++] = 0;
  }

  UINT32  BitsHigh = (Ctx->CountHigh << 3) | (Ctx->CountLow >> 29);
  UINT32  BitsLow  = Ctx->CountLow << 3;
  StoreBe32 (Ctx->Block + 56, BitsHigh);
  StoreBe32 (Ctx->Block + 60, BitsLow);
  Compress (Ctx->State, Ctx->Block);
  Ctx->Waiting = 0;
}

#ifndef SOFT_SHA_SHA256_ONLY

VOID
Sha1Compress (UINT32 State[5], const UINT8 *Block)
{
  UINT32  W[16];

  for (unsigned Index = 0; Index < 16; Index++) {
    W[Index] = LoadBe32 (Block + 4 * Index);
  }

  UINT32  A = State[0];
  UINT32  B = State[1];
  UINT32  C = State[2];
  UINT32  D = State[3];
  UINT32  E = State[4];

  for (unsigned Round = 0; Round < 80; Round++) {
    UINT32  Wt;
    if (Round < 16) {
      Wt = W[Round];
    } else {
      Wt = Rotl (W[(Round + 13) & 15] ^ W[(Round + 8) & 15] ^ W[(Round + 2) & 15] ^ W[Round & 15], 1);
      W[Round & 15] = Wt;
    }

    UINT32  F;
    UINT32  K;
    if (Round < 20) {
      F = (B & C) | (~B & D);
      K = 0x5A827999;
    } else if (Round < 40) {
      F = B ^ C ^ D;
      K = 0x6ED9EBA1;
    } else if (Round < 60) {
      F = (B & C) | (B & D) | (C & D);
      K = 0x8F1BBCDC;
    } else {
      F = B ^ C ^ D;
      K = 0xCA62C1D6;
    }

    UINT32  T = Rotl (A, 5) + F + E + K + Wt;
    E = D;
    D = C;
    C = Rotl (B, 30);
    B = A;
    A = T;
  }

  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
  State[4] += E;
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
  return ShaUpdateBlocks (Ctx, Data, Length, Sha1Compress);
}

INT32
Sha1FinalInner (SHA1_CTX *Ctx, UINT8 *Digest)
{
  if ((Ctx == NULL) || (Digest == NULL)) {
    return SOFT_SHA_NULL_POINTER;
  }

  ShaPadAndCompress (Ctx, Sha1Compress);

  for (unsigned Index = 0; Index < SHA1_DIGEST_SIZE / 4; Index++) {
    StoreBe32 (Digest + 4 * Index, Ctx->State[Index]);
  }

  return kOk;
}

#endif // !SOFT_SHA_SHA256_ONLY

// -------------------------------------------------------------- SHA-256

const UINT32  kSha256K[64] = {
  0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
  0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
  0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
  0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
  0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
  0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
  0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
  0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2
};

VOID
Sha256Compress (UINT32 State[8], const UINT8 *Block)
{
  UINT32  W[64];

  for (unsigned Index = 0; Index < 16; Index++) {
    W[Index] = LoadBe32 (Block + 4 * Index);
  }

  for (unsigned Index = 16; Index < 64; Index++) {
    UINT32  W15 = W[Index - 15];
    UINT32  W2  = W[Index - 2];
    UINT32  S0  = Rotr (W15, 7) ^ Rotr (W15, 18) ^ (W15 >> 3);
    UINT32  S1  = Rotr (W2, 17) ^ Rotr (W2, 19) ^ (W2 >> 10);
    W[Index] = W[Index - 16] + S0 + W[Index - 7] + S1;
  }

  UINT32  A = State[0];
  UINT32  B = State[1];
  UINT32  C = State[2];
  UINT32  D = State[3];
  UINT32  E = State[4];
  UINT32  F = State[5];
  UINT32  G = State[6];
  UINT32  H = State[7];

  for (unsigned Round = 0; Round < 64; Round++) {
    UINT32  Sum1 = Rotr (E, 6) ^ Rotr (E, 11) ^ Rotr (E, 25);
    UINT32  Ch   = G ^ (E & (F ^ G));
    UINT32  T1   = H + Sum1 + Ch + kSha256K[Round] + W[Round];
    UINT32  Sum0 = Rotr (A, 2) ^ Rotr (A, 13) ^ Rotr (A, 22);
    UINT32  Maj  = (A & B) | (C & (A | B));
    UINT32  T2   = Sum0 + Maj;

    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }

  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
  State[4] += E;
  State[5] += F;
  State[6] += G;
  State[7] += H;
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
  return ShaUpdateBlocks (Ctx, Data, Length, Sha256Compress);
}

INT32
Sha256FinalInner (SHA256_CTX *Ctx, UINT8 *Digest, UINTN DigestLength)
{
  if ((Ctx == NULL) || (Digest == NULL)) {
    return SOFT_SHA_NULL_POINTER;
  }

  ShaPadAndCompress (Ctx, Sha256Compress);

  for (UINTN Index = 0; Index < DigestLength / 4; Index++) {
    StoreBe32 (Digest + 4 * Index, Ctx->State[Index]);
  }

  return kOk;
}

} // namespace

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
