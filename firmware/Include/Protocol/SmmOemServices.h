/** @file
  SMM OEM services: 14 board hooks for SMM callers. Every hook is called as
  (This, NumberOfArguments, arguments...) and answers EFI_UNSUPPORTED (not
  handled, the caller uses its default) or EFI_MEDIA_CHANGED (the hook
  supplied the data).
**/
#ifndef FIRMWARE_PROTOCOL_SMM_OEM_SERVICES_H_
#define FIRMWARE_PROTOCOL_SMM_OEM_SERVICES_H_

#include <Uefi.h>

#define SMM_OEM_SERVICES_PROTOCOL_GUID \
  { 0xA03B8F9B, 0x1DE4, 0x4D1A, { 0x80, 0x49, 0x54, 0x22, 0x99, 0x7E, 0xA6, 0xD2 } }

#define SMM_OEM_SERVICES_COUNT  14

typedef struct _SMM_OEM_SERVICES_PROTOCOL SMM_OEM_SERVICES_PROTOCOL;
typedef EFI_STATUS (EFIAPI *SMM_OEM_SERVICE) (IN SMM_OEM_SERVICES_PROTOCOL *This, IN UINTN NumberOfArguments, ...);

/// The interface: its first member points to the hook table.
struct _SMM_OEM_SERVICES_PROTOCOL {
  SMM_OEM_SERVICE  *Funcs;
};

/// The published record: a handle, then the interface.
typedef struct {
  EFI_HANDLE                 Handle;
  SMM_OEM_SERVICES_PROTOCOL  Interface;
} SMM_OEM_SERVICES_RECORD;

/// Hook 1: the flash ranges the board keeps.
#define SMM_OEM_SERVICE_FLASH_RANGES         1
/// Hook 13: the protected variables.
#define SMM_OEM_SERVICE_PROTECTED_VARIABLES  13

#pragma pack(1)
typedef struct {
  UINT16  Index;
  UINT64  Base;
  UINT64  Size;
} SMM_OEM_FLASH_RANGE;
#pragma pack()
static_assert (sizeof (SMM_OEM_FLASH_RANGE) == 18, "flash range row is 18 bytes");

typedef struct {
  EFI_GUID  VendorGuid;
  CHAR16    *Name;
} SMM_OEM_PROTECTED_VARIABLE;

extern EFI_GUID  gSmmOemServicesProtocolGuid;

#endif // FIRMWARE_PROTOCOL_SMM_OEM_SERVICES_H_
