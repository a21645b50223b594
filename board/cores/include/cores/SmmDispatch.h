// SMM child dispatch protocols beyond the software SMI one (sleep states,
// power button, periodic timer, I/O trap and GPI; platform/Include/Protocol)
// and the board's buffer check protocol.
#pragma once

#include <PiSmm.h>
#include <Protocol/SmmGpiDispatch2.h>
#include <Protocol/SmmIoTrapDispatch2.h>
#include <Protocol/SmmPeriodicTimerDispatch2.h>
#include <Protocol/SmmPowerButtonDispatch2.h>
#include <Protocol/SmmSxDispatch2.h>

// The board's check that a buffer handed to an SMI handler lies outside SMRAM.
#define SMM_BUFFER_CHECK_PROTOCOL_GUID \
  { 0x7c1f5e3a, 0x2b64, 0x4d0e, { 0x9a, 0x41, 0x3e, 0x77, 0x0c, 0x5b, 0xd2, 0x18 } }

typedef struct {
  // TRUE when [Buffer, Buffer + Length) is valid memory that does not touch
  // SMRAM (and does not wrap around the address space).
  BOOLEAN (EFIAPI *IsBufferOutsideSmmValid) (IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length);
} SMM_BUFFER_CHECK_PROTOCOL;

namespace cores {
inline EFI_GUID kSmmSxDispatch2Guid = EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID;
inline EFI_GUID kSmmPowerButtonDispatch2Guid = EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL_GUID;
inline EFI_GUID kSmmPeriodicTimerDispatch2Guid = EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL_GUID;
inline EFI_GUID kSmmIoTrapDispatch2Guid = EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL_GUID;
inline EFI_GUID kSmmGpiDispatch2Guid = EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID;
inline EFI_GUID kSmmBufferCheckGuid = SMM_BUFFER_CHECK_PROTOCOL_GUID;
}  // namespace cores
