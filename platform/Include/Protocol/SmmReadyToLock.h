/** @file
  Marker protocols of the SMM lock point (DXE and SMM side) and end of DXE.
**/
#ifndef PLATFORM_PROTOCOL_SMM_READY_TO_LOCK_H_
#define PLATFORM_PROTOCOL_SMM_READY_TO_LOCK_H_

#include <Base.h>

#define EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID \
  { 0x47b7fa8c, 0xf4bd, 0x4af6, { 0x82, 0x00, 0x33, 0x30, 0x86, 0xf0, 0xd2, 0xc8 } }
#define EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID \
  { 0x60ff8964, 0xe906, 0x41d0, { 0xaf, 0xed, 0xf2, 0x41, 0xe9, 0x74, 0xe0, 0x8e } }
#define EFI_SMM_END_OF_DXE_PROTOCOL_GUID \
  { 0x24e70042, 0xd5c5, 0x4260, { 0x8c, 0x39, 0x0a, 0xd3, 0xaa, 0x32, 0xe9, 0x3d } }

extern EFI_GUID  gEfiSmmReadyToLockProtocolGuid;
extern EFI_GUID  gEfiDxeSmmReadyToLockProtocolGuid;
extern EFI_GUID  gEfiSmmEndOfDxeProtocolGuid;

#endif // PLATFORM_PROTOCOL_SMM_READY_TO_LOCK_H_
