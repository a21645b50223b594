/** @file
  ACPI support protocol (framework): the installed tables by index, as
  copies the caller frees; SetAcpiTable adds (handle 0), replaces (a known
  handle) or removes (no table) one, copying it and recomputing its checksum
  when asked; PublishTables makes the versions' root tables current.
**/
#ifndef PLATFORM_PROTOCOL_ACPI_SUPPORT_H_
#define PLATFORM_PROTOCOL_ACPI_SUPPORT_H_

#include <Uefi/UefiBaseType.h>

#define EFI_ACPI_SUPPORT_PROTOCOL_GUID \
  { 0xdbff9d55, 0x89b7, 0x46da, { 0xbd, 0xdf, 0x67, 0x7d, 0x3d, 0xc0, 0x24, 0x1d } }

typedef UINT32 EFI_ACPI_TABLE_VERSION;
#define EFI_ACPI_TABLE_VERSION_NONE  (1 << 0)
#define EFI_ACPI_TABLE_VERSION_1_0B  (1 << 1)
#define EFI_ACPI_TABLE_VERSION_2_0   (1 << 2)
#define EFI_ACPI_TABLE_VERSION_3_0   (1 << 3)
#define EFI_ACPI_TABLE_VERSION_ALL   (EFI_ACPI_TABLE_VERSION_1_0B | EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0)

typedef struct _EFI_ACPI_SUPPORT_PROTOCOL EFI_ACPI_SUPPORT_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_ACPI_GET_ACPI_TABLE)(IN EFI_ACPI_SUPPORT_PROTOCOL *This, IN INTN Index,
                                                     OUT VOID **Table, OUT EFI_ACPI_TABLE_VERSION *Version,
                                                     OUT UINTN *Handle);
typedef EFI_STATUS (EFIAPI *EFI_ACPI_SET_ACPI_TABLE)(IN EFI_ACPI_SUPPORT_PROTOCOL *This, IN VOID *Table OPTIONAL,
                                                     IN BOOLEAN Checksum, IN EFI_ACPI_TABLE_VERSION Version,
                                                     IN OUT UINTN *Handle);
typedef EFI_STATUS (EFIAPI *EFI_ACPI_PUBLISH_TABLES)(IN EFI_ACPI_SUPPORT_PROTOCOL *This,
                                                     IN EFI_ACPI_TABLE_VERSION Version);

struct _EFI_ACPI_SUPPORT_PROTOCOL {
  EFI_ACPI_GET_ACPI_TABLE  GetAcpiTable;
  EFI_ACPI_SET_ACPI_TABLE  SetAcpiTable;
  EFI_ACPI_PUBLISH_TABLES  PublishTables;
};

extern EFI_GUID  gEfiAcpiSupportProtocolGuid;

#endif // PLATFORM_PROTOCOL_ACPI_SUPPORT_H_
