/** @file
  What the portable SHA code and the x86-64 block functions share.
**/
#ifndef SOFT_SHA_INTERNAL_H_
#define SOFT_SHA_INTERNAL_H_

#include <Base.h>

extern CONST UINT32  mSoftSha256K[64];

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
