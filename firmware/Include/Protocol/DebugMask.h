/** @file
  The debug-mask protocol each DXE module that links the print-level library
  installs on its own image handle.
**/
#ifndef FIRMWARE_PROTOCOL_DEBUG_MASK_H_
#define FIRMWARE_PROTOCOL_DEBUG_MASK_H_

#include <Guid/DebugMask.h>

#define EFI_DEBUG_MASK_REVISION  0x00010000

typedef struct _EFI_DEBUG_MASK_PROTOCOL EFI_DEBUG_MASK_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_GET_DEBUG_MASK) (IN EFI_DEBUG_MASK_PROTOCOL *This, IN OUT UINTN *CurrentDebugMask);
typedef EFI_STATUS (EFIAPI *EFI_SET_DEBUG_MASK) (IN EFI_DEBUG_MASK_PROTOCOL *This, IN UINTN NewDebugMask);

struct _EFI_DEBUG_MASK_PROTOCOL {
  INT64               Revision;
  EFI_GET_DEBUG_MASK  GetDebugMask;
  EFI_SET_DEBUG_MASK  SetDebugMask;
};

#endif // FIRMWARE_PROTOCOL_DEBUG_MASK_H_
