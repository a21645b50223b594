/** @file
  Sample PEIM: prints, allocates from the PEI services, reads a port.
**/
#include <PiPei.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include "SampleLib.h"

EFI_STATUS
EFIAPI
SamplePeiEntry (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices)
{
  DEBUG ((DEBUG_INFO, "SamplePei: board variant %d\n", BOARD_VARIANT));
  VOID        *Buffer = NULL;
  EFI_STATUS  Status  = (*PeiServices)->AllocatePool (PeiServices, 32, &Buffer);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "SamplePei: AllocatePool %r\n", Status));
    return Status;
  }
  UINT8  Value = IoRead8 (0x61);
  DEBUG ((DEBUG_INFO, "SamplePei: port 0x61 = 0x%02x\n", Value));
  // 64-bit arithmetic in a 32-bit image (the division helpers of the IA32 ABI).
  UINT64  Big     = LShiftU64 (Value, 40) + 12345;
  UINT64  Divisor = 1000 + (UINT64)Value;
  DEBUG ((DEBUG_INFO, "SamplePei: %ld / %ld = %ld rem %ld\n", (INT64)Big, (INT64)Divisor, (INT64)(Big / Divisor), (INT64)(Big % Divisor)));
  return EFI_SUCCESS;
}
