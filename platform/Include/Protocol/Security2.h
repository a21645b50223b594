/** @file
  The security architecture protocols the DXE core consults before it loads
  an image: Security2 judges the file (its path and its bytes), Security the
  authentication status of a file found in a firmware volume.
**/
#ifndef PLATFORM_PROTOCOL_SECURITY2_H_
#define PLATFORM_PROTOCOL_SECURITY2_H_

#include <Uefi.h>
#include <Protocol/DevicePath.h>

#define EFI_SECURITY_ARCH_PROTOCOL_GUID \
  { 0xA46423E3, 0x4617, 0x49F1, { 0xB9, 0xFF, 0xD1, 0xBF, 0xA9, 0x11, 0x58, 0x39 } }
#define EFI_SECURITY2_ARCH_PROTOCOL_GUID \
  { 0x94AB2F58, 0x1438, 0x4EF1, { 0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68 } }

typedef struct _EFI_SECURITY_ARCH_PROTOCOL EFI_SECURITY_ARCH_PROTOCOL;
typedef struct _EFI_SECURITY2_ARCH_PROTOCOL EFI_SECURITY2_ARCH_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_SECURITY_FILE_AUTHENTICATION_STATE) (
  IN CONST EFI_SECURITY_ARCH_PROTOCOL *This, IN UINT32 AuthenticationStatus,
  IN CONST EFI_DEVICE_PATH_PROTOCOL *File);

struct _EFI_SECURITY_ARCH_PROTOCOL {
  EFI_SECURITY_FILE_AUTHENTICATION_STATE  FileAuthenticationState;
};

// EFI_SUCCESS: the file may be loaded. EFI_SECURITY_VIOLATION: it is not
// loaded (the verdict is recorded by the layer). EFI_ACCESS_DENIED: never.
typedef EFI_STATUS (EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION) (
  IN CONST EFI_SECURITY2_ARCH_PROTOCOL *This, IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL,
  IN VOID *FileBuffer, IN UINTN FileSize, IN BOOLEAN BootPolicy);

struct _EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION  FileAuthentication;
};

#endif // PLATFORM_PROTOCOL_SECURITY2_H_
