/** @file
  VT-d ACPI protocol: assembles the DMA remapping (DMAR) table from the
  remapping structures the VT-d set-up hands it. Produced outside the
  system.

  The interface: a BOOLEAN that reads 1 when the protocol is usable, the
  insert member (structure kind and record) and the member returning the
  assembled table. Its private record begins 16 bytes before the interface
  with the signature "DMAR"; at offset 40 of that record lies the pointer to
  the table being built, whose Host Address Width (offset 36) and Flags
  (offset 37) the caller writes there.

  Records (natural alignment), each beginning with its four-character tag:
  DRHD "DHRD", RMRR "RRMR", ATSR "RSTA", RHSA "RHSA"; device scopes are
  16-byte entries pointing at UEFI device paths that begin with PciRoot.
**/
#ifndef FIRMWARE_PROTOCOL_VTD_ACPI_H_
#define FIRMWARE_PROTOCOL_VTD_ACPI_H_

#include <Uefi.h>
#include <Protocol/DevicePath.h>

#define VTD_ACPI_PROTOCOL_GUID \
  { 0x4E873773, 0x8391, 0x4E47, { 0xB7, 0xF4, 0xCA, 0xFB, 0xDC, 0xC4, 0xB2, 0x04 } }

#define VTD_ACPI_PRIVATE_SIGNATURE  SIGNATURE_32 ('D', 'M', 'A', 'R')

/// Structure kinds of the insert member.
#define VTD_DMAR_DRHD  0
#define VTD_DMAR_RMRR  1
#define VTD_DMAR_ATSR  2
#define VTD_DMAR_RHSA  3

/// Device scope types.
#define VTD_SCOPE_ENDPOINT  1
#define VTD_SCOPE_BRIDGE    2
#define VTD_SCOPE_IOAPIC    3
#define VTD_SCOPE_HPET      4

typedef struct {
  UINT8                     DeviceType;
  UINT8                     EnumerationId;
  UINT8                     StartBusNumber;
  UINT8                     Reserved[5];
  EFI_DEVICE_PATH_PROTOCOL  *DevicePath;
} VTD_DEVICE_SCOPE;

#define VTD_DRHD_INCLUDE_PCI_ALL  0x01

typedef struct {
  UINT32            Signature;   ///< "DHRD"
  UINT8             Flags;
  UINT16            SegmentNumber;
  UINT64            RegisterBase;
  UINT64            DeviceScopeNumber;
  VTD_DEVICE_SCOPE  *DeviceScope;
} VTD_DRHD;

typedef struct {
  UINT32            Signature;   ///< "RRMR"
  UINT16            SegmentNumber;
  UINT64            ReservedMemoryRegionBaseAddress;
  UINT64            ReservedMemoryRegionLimitAddress;
  UINT64            DeviceScopeNumber;
  VTD_DEVICE_SCOPE  *DeviceScope;
} VTD_RMRR;

typedef struct {
  UINT32            Signature;   ///< "RSTA"
  UINT8             Flags;
  UINT16            SegmentNumber;
  UINT64            DeviceScopeNumber;
  VTD_DEVICE_SCOPE  *DeviceScope;
} VTD_ATSR;

typedef struct {
  UINT32  Signature;             ///< "RHSA"
  UINT64  RegisterBase;
  UINT32  ProximityDomain;
  UINT32  NumberOfSockets;
} VTD_RHSA;

typedef struct _VTD_ACPI_PROTOCOL VTD_ACPI_PROTOCOL;

typedef
EFI_STATUS
(EFIAPI *VTD_ACPI_INSERT_DMAR_STRUCTURE)(
  IN VTD_ACPI_PROTOCOL  *This,
  IN UINTN              Kind,
  IN VOID               *Record
  );

/// Finishes the table (length, checksum) and returns it.
typedef
EFI_STATUS
(EFIAPI *VTD_ACPI_GET_DMAR_TABLE)(
  IN  VTD_ACPI_PROTOCOL  *This,
  OUT VOID               **DmarTable
  );

struct _VTD_ACPI_PROTOCOL {
  BOOLEAN                         Usable;
  VTD_ACPI_INSERT_DMAR_STRUCTURE  InsertDmarStructure;
  VTD_ACPI_GET_DMAR_TABLE         GetDmarTable;
};

#endif // FIRMWARE_PROTOCOL_VTD_ACPI_H_
