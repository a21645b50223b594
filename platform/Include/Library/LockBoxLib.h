/** @file
  Lock boxes: copies of boot-time data kept in SMRAM by the SMM lock-box
  service, reached over SMM communication. DXE saves, updates and sets
  attributes until SMM is ready to lock; from then on the boxes are fixed
  and can be restored only on an S3 resume (the PEI instance restores).
**/
#ifndef PLATFORM_LIBRARY_LOCK_BOX_LIB_H_
#define PLATFORM_LIBRARY_LOCK_BOX_LIB_H_

#include <Base.h>

/// The box is copied back to the address it was saved from by RestoreAllLockBoxInPlace.
#define LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE  BIT0

#ifdef __cplusplus
extern "C" {
#endif

/// Saves Length bytes at Buffer in a new box named Guid.
RETURN_STATUS EFIAPI SaveLockBox (IN GUID *Guid, IN VOID *Buffer, IN UINTN Length);
/// Sets the attributes of a box (LOCK_BOX_ATTRIBUTE_*).
RETURN_STATUS EFIAPI SetLockBoxAttributes (IN GUID *Guid, IN UINT64 Attributes);
/// Replaces Length bytes of a box from Offset on.
RETURN_STATUS EFIAPI UpdateLockBox (IN GUID *Guid, IN UINTN Offset, IN VOID *Buffer, IN UINTN Length);
/// Copies a box to Buffer (*Length bytes of room; the box's size comes back),
/// or, with Buffer and Length NULL, to where it was saved from.
RETURN_STATUS EFIAPI RestoreLockBox (IN GUID *Guid, IN VOID *Buffer OPTIONAL, IN OUT UINTN *Length OPTIONAL);
/// Copies every box with LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE to where it was saved from.
RETURN_STATUS EFIAPI RestoreAllLockBoxInPlace (VOID);

#ifdef __cplusplus
}
#endif

#endif // PLATFORM_LIBRARY_LOCK_BOX_LIB_H_
