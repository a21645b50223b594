// Host-image glue of the sample modules: the exported attach function that
// receives the board's bridge, and a helper to reach it.
#pragma once

#include <Host/HostBridge.h>

static const HOST_BRIDGE *mSampleBridge;

extern "C" __attribute__ ((visibility ("default"))) VOID HostImageAttach (const HOST_BRIDGE *Bridge)
{
  mSampleBridge = Bridge;
}

#define SAMPLE_ENTRY  extern "C" __attribute__ ((visibility ("default")))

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
