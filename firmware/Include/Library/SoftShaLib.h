/** @file
  Software SHA-1 and SHA-256 for modules that have no cryptographic library
  (PEI modules in particular).

  The operations carry the names and shapes of the hash part of the
  cryptographic library class, so hash-instance libraries link against this
  library unchanged. Contexts are opaque caller-owned buffers of the size the
  *GetContextSize functions report; the library never allocates.

  Two builds exist: the full build (SHA-1 and SHA-256) and a SHA-256-only
  build (SOFT_SHA_SHA256_ONLY defined) that adds Sha256Duplicate and drops
  every SHA-1 operation.
**/
#ifndef FIRMWARE_SOFT_SHA_LIB_H_
#define FIRMWARE_SOFT_SHA_LIB_H_

#include <Base.h>

#define SHA1_DIGEST_SIZE    20
#define SHA256_DIGEST_SIZE  32

#define SOFT_SHA1_CONTEXT_SIZE    104
#define SOFT_SHA256_CONTEXT_SIZE  112

///
/// Status of the inner routines: 0 success, this value for a NULL pointer
/// that the routine needs.
///
#define SOFT_SHA_NULL_POINTER  (-6001)

#ifdef __cplusplus
extern "C" {
#endif

#ifndef SOFT_SHA_SHA256_ONLY
UINTN   EFIAPI Sha1GetContextSize (VOID);
BOOLEAN EFIAPI Sha1Init (OUT VOID *Sha1Context);
BOOLEAN EFIAPI Sha1Update (IN OUT VOID *Sha1Context, IN CONST VOID *Data, IN UINTN DataSize);
BOOLEAN EFIAPI Sha1Final (IN OUT VOID *Sha1Context, OUT UINT8 *HashValue);
#endif

UINTN   EFIAPI Sha256GetContextSize (VOID);
BOOLEAN EFIAPI Sha256Init (OUT VOID *Sha256Context);
BOOLEAN EFIAPI Sha256Update (IN OUT VOID *Sha256Context, IN CONST VOID *Data, IN UINTN DataSize);
BOOLEAN EFIAPI Sha256Final (IN OUT VOID *Sha256Context, OUT UINT8 *HashValue);

#ifdef SOFT_SHA_SHA256_ONLY
BOOLEAN EFIAPI Sha256Duplicate (IN CONST VOID *Sha256Context, OUT VOID *NewSha256Context);
#endif

#ifdef __cplusplus
}
#endif

#endif // FIRMWARE_SOFT_SHA_LIB_H_
