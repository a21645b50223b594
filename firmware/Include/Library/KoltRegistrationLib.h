/** @file
  The way every module reaches the KOLT registration protocol: runtime
  pointers, KOLT functions and service tables.
**/
#ifndef FIRMWARE_LIBRARY_KOLT_REGISTRATION_LIB_H_
#define FIRMWARE_LIBRARY_KOLT_REGISTRATION_LIB_H_

#include <Protocol/KoltRegistration.h>

// Functions are addressed by table GUID and number together, so KoltExecuteFunction must be given
// the same pair that KoltRegisterFunction received.
EFI_STATUS EFIAPI KoltAddRuntimePointer (IN VOID **Pointer);
EFI_STATUS EFIAPI KoltRemoveRuntimePointer (IN VOID **Pointer);
EFI_STATUS EFIAPI KoltRegisterFunction (IN EFI_GUID *TableGuid, IN UINT32 Number, IN KOLT_FUNCTION Function);
// Buffer carries both input and output, but BufferSize is passed by value, so a changed length
// cannot come back through it.
EFI_STATUS EFIAPI KoltExecuteFunction (IN EFI_GUID *TableGuid, IN UINT32 Number, IN OUT VOID *Buffer, IN UINT32 BufferSize);
// Size is output only: callers learn the capacity here and cannot request one.
EFI_STATUS EFIAPI KoltGetSharedBuffer (OUT VOID **Buffer, OUT UINTN *Size);
EFI_STATUS EFIAPI KoltRegisterServicesTable (IN EFI_GUID *TableGuid, IN KOLT_SERVICES_DISPATCHER Dispatcher);

EFI_STATUS EFIAPI KoltRegistrationLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI KoltRegistrationLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif // FIRMWARE_LIBRARY_KOLT_REGISTRATION_LIB_H_
