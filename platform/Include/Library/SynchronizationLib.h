/** @file
  Spin locks and interlocked operations: the serialisation primitives code
  running on several processors at once (SMM rendezvous, per-thread work)
  shares memory with.
**/
#ifndef PLATFORM_LIBRARY_SYNCHRONIZATION_LIB_H_
#define PLATFORM_LIBRARY_SYNCHRONIZATION_LIB_H_

#include <Base.h>

///
/// A spin lock: one naturally aligned UINTN, released or acquired.
///
typedef volatile UINTN  SPIN_LOCK;

#define SPIN_LOCK_RELEASED  ((UINTN) 1)
#define SPIN_LOCK_ACQUIRED  ((UINTN) 2)

UINTN       EFIAPI GetSpinLockProperties (VOID);
SPIN_LOCK * EFIAPI InitializeSpinLock (OUT SPIN_LOCK *SpinLock);
/// Spins (pausing between tries) until the lock is taken.
SPIN_LOCK * EFIAPI AcquireSpinLock (IN OUT SPIN_LOCK *SpinLock);
/// One try: TRUE when the lock was taken.
BOOLEAN     EFIAPI AcquireSpinLockOrFail (IN OUT SPIN_LOCK *SpinLock);
SPIN_LOCK * EFIAPI ReleaseSpinLock (IN OUT SPIN_LOCK *SpinLock);

UINT32  EFIAPI InterlockedIncrement (IN volatile UINT32 *Value);
UINT32  EFIAPI InterlockedDecrement (IN volatile UINT32 *Value);
UINT16  EFIAPI InterlockedCompareExchange16 (IN OUT volatile UINT16 *Value, IN UINT16 CompareValue, IN UINT16 ExchangeValue);
UINT32  EFIAPI InterlockedCompareExchange32 (IN OUT volatile UINT32 *Value, IN UINT32 CompareValue, IN UINT32 ExchangeValue);
UINT64  EFIAPI InterlockedCompareExchange64 (IN OUT volatile UINT64 *Value, IN UINT64 CompareValue, IN UINT64 ExchangeValue);
VOID *  EFIAPI InterlockedCompareExchangePointer (IN OUT VOID * volatile *Value, IN VOID *CompareValue, IN VOID *ExchangeValue);

#endif // PLATFORM_LIBRARY_SYNCHRONIZATION_LIB_H_
