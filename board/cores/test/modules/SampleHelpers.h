// Small helpers of the sample modules.
#pragma once

#include <Uefi.h>
#include <Library/IoLib.h>
#include <Library/PhysicalAddressLib.h>

// Compares two GUIDs byte by byte, stopping at the first difference; both pointers must be valid
// for 16 bytes.
static inline BOOLEAN SampleGuidEqual (const EFI_GUID *A, const EFI_GUID *B)
{
  const UINT8 *a = (const UINT8 *)A;
  const UINT8 *b = (const UINT8 *)B;
  for (UINTN i = 0; i < sizeof (EFI_GUID); i++) {
    if (a[i] != b[i]) {
      return FALSE;
    }
  }
  return TRUE;
}
