/** @file
  I/O-trap SMI dispatch (PI): a handler for accesses to a port range; an
  Address of 0 asks the dispatcher for a free range.
**/
#ifndef PLATFORM_PROTOCOL_SMM_IO_TRAP_DISPATCH_2_H_
#define PLATFORM_PROTOCOL_SMM_IO_TRAP_DISPATCH_2_H_

#include <PiSmm.h>

#define EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL_GUID \
  { 0x58dc368d, 0x7bfa, 0x4e77, { 0xab, 0xbc, 0x0e, 0x29, 0x41, 0x8d, 0xf9, 0x30 } }

typedef enum { WriteTrap, ReadTrap, ReadWriteTrap, IoTrapTypeMaximum } EFI_SMM_IO_TRAP_DISPATCH_TYPE;
typedef struct {
  UINT16                         Address;
  UINT16                         Length;
  EFI_SMM_IO_TRAP_DISPATCH_TYPE  Type;
} EFI_SMM_IO_TRAP_REGISTER_CONTEXT;
typedef struct {
  UINT32  WriteData;
} EFI_SMM_IO_TRAP_CONTEXT;
typedef struct _EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL;
struct _EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL {
  EFI_STATUS (EFIAPI *Register) (IN CONST EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL *This, IN EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                 IN OUT EFI_SMM_IO_TRAP_REGISTER_CONTEXT *RegisterContext, OUT EFI_HANDLE *DispatchHandle);
  EFI_STATUS (EFIAPI *UnRegister) (IN CONST EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL *This, IN EFI_HANDLE DispatchHandle);
};

#endif // PLATFORM_PROTOCOL_SMM_IO_TRAP_DISPATCH_2_H_
