/** @file
  KOLT registration protocol: registry of KOLT functions by service table and
  number, the list of runtime pointers converted at the virtual-address
  change, and a shared work buffer. Its producer is outside the system.
**/
#ifndef FIRMWARE_PROTOCOL_KOLT_REGISTRATION_H_
#define FIRMWARE_PROTOCOL_KOLT_REGISTRATION_H_

#include <Uefi.h>

#define KOLT_REGISTRATION_PROTOCOL_GUID \
  { 0x5d54d405, 0xf28c, 0x4836, { 0xa0, 0x0e, 0x31, 0xa9, 0x73, 0xde, 0xb7, 0xa3 } }

typedef struct _KOLT_REGISTRATION_PROTOCOL KOLT_REGISTRATION_PROTOCOL;

typedef EFI_STATUS (EFIAPI *KOLT_FUNCTION) (IN OUT VOID *Buffer);

typedef EFI_STATUS (EFIAPI *KOLT_REGISTER_FUNCTION) (IN EFI_GUID *TableGuid, IN UINT32 FunctionNumber, IN KOLT_FUNCTION Function);
typedef EFI_STATUS (EFIAPI *KOLT_EXECUTE_FUNCTION) (IN EFI_GUID *TableGuid, IN UINT32 FunctionNumber, IN OUT VOID *Buffer, IN UINT32 BufferSize);
typedef EFI_STATUS (EFIAPI *KOLT_ADD_RUNTIME_POINTER) (IN VOID **Pointer);
typedef EFI_STATUS (EFIAPI *KOLT_REMOVE_RUNTIME_POINTER) (IN VOID **Pointer);
typedef EFI_STATUS (EFIAPI *KOLT_GET_SHARED_BUFFER) (OUT VOID **Buffer, OUT UINTN *Size);

/// Slots in this order; callers rely on it.
struct _KOLT_REGISTRATION_PROTOCOL {
  KOLT_REGISTER_FUNCTION       RegisterFunction;
  KOLT_EXECUTE_FUNCTION        ExecuteFunction;
  KOLT_ADD_RUNTIME_POINTER     AddRuntimePointer;
  KOLT_REMOVE_RUNTIME_POINTER  RemoveRuntimePointer;
  KOLT_GET_SHARED_BUFFER       GetSharedBuffer;
};

#pragma pack(1)
/// First 32 bytes of every KOLT buffer.
typedef struct {
  UINT32  FunctionNumber;
  UINT32  StructureSize;
  UINT32  ReturnStatus;
  UINT8   Unused[20];
} KOLT_HEADER;
#pragma pack()
static_assert (sizeof (KOLT_HEADER) == 32, "KOLT header is 32 bytes");

/// A service table's dispatcher: Buffer begins with a KOLT_HEADER.
typedef UINT32 (EFIAPI *KOLT_SERVICES_DISPATCHER) (IN OUT VOID *Buffer, IN UINT32 BufferSize);

extern EFI_GUID  gKoltRegistrationProtocolGuid;
extern EFI_GUID  gKoltMainServicesTableGuid;
extern EFI_GUID  gKoltServicesTable2Guid;
extern EFI_GUID  gKoltServicesTable3Guid;

#endif // FIRMWARE_PROTOCOL_KOLT_REGISTRATION_H_
