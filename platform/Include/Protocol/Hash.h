/** @file
  The UEFI hash protocol: the size of an algorithm's digest and a one-shot
  hash of a message, with the algorithm named by GUID.
**/
#ifndef PLATFORM_PROTOCOL_HASH_H_
#define PLATFORM_PROTOCOL_HASH_H_

#include <Uefi.h>

#define EFI_HASH_PROTOCOL_GUID \
  { 0xc5184932, 0xdba5, 0x46db, { 0xa5, 0xba, 0xcc, 0x0b, 0xda, 0x9c, 0x14, 0x35 } }
#define EFI_HASH_ALGORITHM_SHA256_GUID \
  { 0x51aa59de, 0xfdf2, 0x4ea3, { 0xbc, 0x63, 0x87, 0x5f, 0xb7, 0x84, 0x2e, 0xe9 } }

typedef UINT8  EFI_MD5_HASH[16];
typedef UINT8  EFI_SHA1_HASH[20];
typedef UINT8  EFI_SHA224_HASH[28];
typedef UINT8  EFI_SHA256_HASH[32];
typedef UINT8  EFI_SHA384_HASH[48];
typedef UINT8  EFI_SHA512_HASH[64];

/// Where the digest goes: a pointer to a buffer of the algorithm's size.
typedef union {
  EFI_MD5_HASH     *Md5Hash;
  EFI_SHA1_HASH    *Sha1Hash;
  EFI_SHA224_HASH  *Sha224Hash;
  EFI_SHA256_HASH  *Sha256Hash;
  EFI_SHA384_HASH  *Sha384Hash;
  EFI_SHA512_HASH  *Sha512Hash;
} EFI_HASH_OUTPUT;

typedef struct _EFI_HASH_PROTOCOL EFI_HASH_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_HASH_GET_HASH_SIZE) (
  IN  CONST EFI_HASH_PROTOCOL  *This,
  IN  CONST EFI_GUID           *HashAlgorithm,
  OUT UINTN                    *HashSize
  );

typedef EFI_STATUS (EFIAPI *EFI_HASH_HASH) (
  IN CONST EFI_HASH_PROTOCOL  *This,
  IN CONST EFI_GUID           *HashAlgorithm,
  IN BOOLEAN                  Extend,
  IN CONST UINT8              *Message,
  IN UINT64                   MessageSize,
  IN OUT EFI_HASH_OUTPUT      *Hash
  );

struct _EFI_HASH_PROTOCOL {
  EFI_HASH_GET_HASH_SIZE  GetHashSize;
  EFI_HASH_HASH           Hash;
};

extern EFI_GUID  gEfiHashProtocolGuid;
extern EFI_GUID  gEfiHashAlgorithmSha256Guid;

#endif // PLATFORM_PROTOCOL_HASH_H_
