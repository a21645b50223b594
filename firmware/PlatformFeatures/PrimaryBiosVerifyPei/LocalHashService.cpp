/** @file
  The integrity check's own hash service: the layout of EFI_HASH_PROTOCOL
  over an algorithm table of eight slots, of which only SHA-256 (the
  software SHA library) is filled. It runs before memory, from the stack:
  the table and the service are constant, the work areas live in the caller's
  frame and are cleared before and after each hash.
**/
#include <Library/BaseMemoryLib.h>
#include <Library/SoftShaLib.h>

#include "PrimaryBiosVerifyPei.h"

namespace {

VOID
EFIAPI
Sha256CopyDigest (
  IN  CONST UINT8  *Digest,
  OUT UINT8        *Output
  )
{
  CopyMem (Output, Digest, SHA256_DIGEST_SIZE);
}

CONST LOCAL_HASH_ALGORITHM  mHashAlgorithms[LOCAL_HASH_ALGORITHM_SLOTS] = {
  { &gEfiHashAlgorithmSha256Guid, 0, Sha256GetContextSize, Sha256Init, Sha256Final, Sha256Update, Sha256CopyDigest },
};

///
/// One Update call takes a UINTN length; longer messages go in whole-block
/// pieces so that no length is cut to its low bits.
///
constexpr UINT64  kLargestUpdate = 0x80000000ULL;

CONST LOCAL_HASH_ALGORITHM *
FindAlgorithm (
  IN CONST EFI_GUID  *Algorithm
  )
{
  for (UINTN Slot = 0; Slot < LOCAL_HASH_ALGORITHM_SLOTS; Slot++) {
    CONST EFI_GUID  *Name = mHashAlgorithms[Slot].Algorithm;
    if ((Name != NULL) && CompareGuid (Name, Algorithm)) {
      return &mHashAlgorithms[Slot];
    }
  }
  return NULL;
}

UINTN
DigestSize (
  IN CONST LOCAL_HASH_ALGORITHM  *Slot
  )
{
  return (Slot->Algorithm == &gEfiHashAlgorithmSha256Guid) ? SHA256_DIGEST_SIZE : 0;
}

} // namespace

CONST EFI_HASH_PROTOCOL  mPrimaryBiosHashService = { GetHashSize, Hash };

EFI_STATUS
EFIAPI
GetHashSize (
  IN  CONST EFI_HASH_PROTOCOL  *This,
  IN  CONST EFI_GUID           *HashAlgorithm,
  OUT UINTN                    *HashSize
  )
{
  if ((This == NULL) || (HashAlgorithm == NULL) || (HashSize == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  CONST LOCAL_HASH_ALGORITHM  *Slot = FindAlgorithm (HashAlgorithm);
  if ((Slot == NULL) || (Slot->Init == NULL) || (DigestSize (Slot) == 0)) {
    return EFI_UNSUPPORTED;
  }
  *HashSize = DigestSize (Slot);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
Hash (
  IN CONST EFI_HASH_PROTOCOL  *This,
  IN CONST EFI_GUID           *HashAlgorithm,
  IN BOOLEAN                  Extend,
  IN CONST UINT8              *Message,
  IN UINT64                   MessageSize,
  IN OUT EFI_HASH_OUTPUT      *Output
  )
{
  if ((This == NULL) || (HashAlgorithm == NULL) || (Message == NULL) || (Output == NULL) ||
      (Output->Sha256Hash == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  CONST LOCAL_HASH_ALGORITHM  *Slot = FindAlgorithm (HashAlgorithm);
  if ((Slot == NULL) || (Slot->Init == NULL)) {
    return EFI_UNSUPPORTED;
  }
  UINTN  ContextSize = Slot->Prepare ();
  UINTN  Size        = 0;
  EFI_STATUS  Status = GetHashSize (This, HashAlgorithm, &Size);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if ((ContextSize > LOCAL_HASH_WORK_AREA_SIZE) || (Size > LOCAL_HASH_WORK_AREA_SIZE)) {
    return EFI_UNSUPPORTED;
  }
  if ((Slot->BlockAligned != 0) && ((MessageSize % 64) != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Extend) {
    return EFI_UNSUPPORTED;
  }

  UINT64  Context[LOCAL_HASH_WORK_AREA_SIZE / sizeof (UINT64)];
  UINT8   Digest[LOCAL_HASH_WORK_AREA_SIZE];
  ZeroMem (Context, sizeof (Context));
  ZeroMem (Digest, sizeof (Digest));

  BOOLEAN  Ok = Slot->Init (Context);
  while (Ok && (MessageSize > kLargestUpdate)) {
    Ok           = Slot->Update (Context, Message, (UINTN)kLargestUpdate);
    Message     += kLargestUpdate;
    MessageSize -= kLargestUpdate;
  }
  Ok = Ok && Slot->Update (Context, Message, (UINTN)MessageSize) && Slot->Final (Context, Digest);
  if (Ok) {
    Slot->CopyDigest (Digest, (UINT8 *)Output->Sha256Hash);
  }
  ZeroMem (Context, sizeof (Context));
  ZeroMem (Digest, sizeof (Digest));
  return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
