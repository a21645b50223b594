/** @file
  SMM CPU synchronisation protocol of the processor's SMM code: how the
  processors gather in an SMI, and which one runs the caller's code. An
  SMM protocol; no member may be called outside SMM.
**/
#ifndef FIRMWARE_PROTOCOL_SMM_CPU_SYNC_H_
#define FIRMWARE_PROTOCOL_SMM_CPU_SYNC_H_

#include <PiSmm.h>

#define SMM_CPU_SYNC_PROTOCOL_GUID \
  { 0xD2E6A494, 0xB595, 0x4412, { 0xB4, 0x3B, 0xF5, 0xA7, 0x76, 0x8C, 0xB7, 0x92 } }

typedef struct _SMM_CPU_SYNC_PROTOCOL SMM_CPU_SYNC_PROTOCOL;

typedef enum {
  SmmCpuSyncModeTradition = 0,   ///< every processor enters each SMI
  SmmCpuSyncModeRelaxedAp = 1,   ///< the others enter only when started
  SmmCpuSyncModeMax
} SMM_CPU_SYNC_MODE;

/// EFI_SUCCESS when every present processor has arrived in this SMI.
typedef EFI_STATUS (EFIAPI *SMM_CPU_SYNC_CHECK_AP_ARRIVAL) (IN SMM_CPU_SYNC_PROTOCOL *This);
typedef EFI_STATUS (EFIAPI *SMM_CPU_SYNC_SET_MODE) (IN SMM_CPU_SYNC_PROTOCOL *This, IN SMM_CPU_SYNC_MODE Mode);
typedef EFI_STATUS (EFIAPI *SMM_CPU_SYNC_GET_MODE) (IN SMM_CPU_SYNC_PROTOCOL *This, OUT SMM_CPU_SYNC_MODE *Mode);
/// The number of processors held in SMM besides the monarch.
typedef EFI_STATUS (EFIAPI *SMM_CPU_SYNC_GET_AP_COUNT) (IN SMM_CPU_SYNC_PROTOCOL *This, OUT UINTN *Count);
/// The index (as the SMM system table counts processors) of the processor running the caller.
typedef EFI_STATUS (EFIAPI *SMM_CPU_SYNC_GET_EXECUTING_CPU) (IN SMM_CPU_SYNC_PROTOCOL *This, OUT UINTN *CpuIndex);

struct _SMM_CPU_SYNC_PROTOCOL {
  SMM_CPU_SYNC_CHECK_AP_ARRIVAL   CheckApArrival;
  SMM_CPU_SYNC_SET_MODE           SetMode;
  SMM_CPU_SYNC_GET_MODE           GetMode;
  SMM_CPU_SYNC_GET_AP_COUNT       GetApCount;
  SMM_CPU_SYNC_GET_EXECUTING_CPU  GetExecutingCpu;   ///< the fifth member
};

extern EFI_GUID  gSmmCpuSyncProtocolGuid;

#endif // FIRMWARE_PROTOCOL_SMM_CPU_SYNC_H_
