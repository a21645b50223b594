/** @file
  Spin locks and interlocked operations over the compiler's atomic
  builtins (a locked instruction on the target). A lock that is held is
  retried after CpuPause, which on the host board is where another
  processor running firmware in SMM takes over, so a waiter never starves
  the holder.
**/
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/SynchronizationLib.h>

UINTN
EFIAPI
GetSpinLockProperties (
  VOID
  )
{
  // One lock per cache line keeps two locks from sharing a line.
  return 64;
}

SPIN_LOCK *
EFIAPI
InitializeSpinLock (
  OUT SPIN_LOCK  *SpinLock
  )
{
  ASSERT (SpinLock != NULL);
  __atomic_store_n (SpinLock, SPIN_LOCK_RELEASED, __ATOMIC_RELEASE);
  return SpinLock;
}

BOOLEAN
EFIAPI
AcquireSpinLockOrFail (
  IN OUT SPIN_LOCK  *SpinLock
  )
{
  UINTN  Expected;

  ASSERT (SpinLock != NULL);
  Expected = SPIN_LOCK_RELEASED;
  return __atomic_compare_exchange_n (SpinLock, &Expected, SPIN_LOCK_ACQUIRED, FALSE, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)
           ? TRUE : FALSE;
}

SPIN_LOCK *
EFIAPI
AcquireSpinLock (
  IN OUT SPIN_LOCK  *SpinLock
  )
{
  while (!AcquireSpinLockOrFail (SpinLock)) {
    CpuPause ();
  }
  return SpinLock;
}

SPIN_LOCK *
EFIAPI
ReleaseSpinLock (
  IN OUT SPIN_LOCK  *SpinLock
  )
{
  ASSERT (SpinLock != NULL);
  __atomic_store_n (SpinLock, SPIN_LOCK_RELEASED, __ATOMIC_RELEASE);
  return SpinLock;
}

UINT32
EFIAPI
InterlockedIncrement (
  IN volatile UINT32  *Value
  )
{
  return __atomic_add_fetch (Value, 1, __ATOMIC_SEQ_CST);
}

UINT32
EFIAPI
InterlockedDecrement (
  IN volatile UINT32  *Value
  )
{
  return __atomic_sub_fetch (Value, 1, __ATOMIC_SEQ_CST);
}

UINT16
EFIAPI
InterlockedCompareExchange16 (
  IN OUT volatile UINT16  *Value,
  IN UINT16               CompareValue,
  IN UINT16               ExchangeValue
  )
{
  __atomic_compare_exchange_n (Value, &CompareValue, ExchangeValue, FALSE, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return CompareValue;
}

UINT32
EFIAPI
InterlockedCompareExchange32 (
  IN OUT volatile UINT32  *Value,
  IN UINT32               CompareValue,
  IN UINT32               ExchangeValue
  )
{
  __atomic_compare_exchange_n (Value, &CompareValue, ExchangeValue, FALSE, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return CompareValue;
}

UINT64
EFIAPI
InterlockedCompareExchange64 (
  IN OUT volatile UINT64  *Value,
  IN UINT64               CompareValue,
  IN UINT64               ExchangeValue
  )
{
  __atomic_compare_exchange_n (Value, &CompareValue, ExchangeValue, FALSE, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return CompareValue;
}

VOID *
EFIAPI
InterlockedCompareExchangePointer (
  IN OUT VOID * volatile  *Value,
  IN VOID                 *CompareValue,
  IN VOID                 *ExchangeValue
  )
{
  __atomic_compare_exchange_n (Value, &CompareValue, ExchangeValue, FALSE, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return CompareValue;
}
