/** @file
  PCI platform protocol: the platform's hooks into PCI enumeration (notices
  at each host-bridge phase and before each controller is prepared), its
  PCI policy and the option ROMs it carries for on-board devices.
**/
#ifndef PLATFORM_PROTOCOL_PCI_PLATFORM_H_
#define PLATFORM_PROTOCOL_PCI_PLATFORM_H_

#include <Uefi.h>
#include <Protocol/PciRootBridgeIo.h>

#define EFI_PCI_PLATFORM_PROTOCOL_GUID \
  { 0x07D75280, 0x27D4, 0x4D69, { 0x90, 0xD0, 0x56, 0x43, 0xE2, 0x38, 0xB3, 0x41 } }

typedef struct _EFI_PCI_PLATFORM_PROTOCOL EFI_PCI_PLATFORM_PROTOCOL;

/// Phases of the host bridge's resource allocation.
typedef enum {
  EfiPciHostBridgeBeginEnumeration,
  EfiPciHostBridgeBeginBusAllocation,
  EfiPciHostBridgeEndBusAllocation,
  EfiPciHostBridgeBeginResourceAllocation,
  EfiPciHostBridgeAllocateResources,
  EfiPciHostBridgeSetResources,
  EfiPciHostBridgeFreeResources,
  EfiPciHostBridgeEndResourceAllocation,
  EfiPciHostBridgeEndEnumeration,
  EfiMaxPciHostBridgeEnumerationPhase
} EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE;

/// Phases of one controller's preparation.
typedef enum {
  EfiPciBeforeChildBusEnumeration,
  EfiPciBeforeResourceCollection
} EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE;

typedef enum {
  ChipsetEntry,
  ChipsetExit,
  MaximumChipsetPhase
} EFI_PCI_CHIPSET_EXECUTION_PHASE;

typedef UINT32  EFI_PCI_PLATFORM_POLICY;

#define EFI_RESERVE_NONE_IO_ALIAS   0x0000
#define EFI_RESERVE_ISA_IO_ALIAS    0x0001
#define EFI_RESERVE_ISA_IO_NO_ALIAS 0x0002
#define EFI_RESERVE_VGA_IO_ALIAS    0x0004
#define EFI_RESERVE_VGA_IO_NO_ALIAS 0x0008

/// PCI address in the root bridge I/O form (register, function, device, bus).
typedef UINT64  EFI_PCI_CONFIGURATION_ADDRESS_FORM;

typedef
EFI_STATUS
(EFIAPI *EFI_PCI_PLATFORM_PHASE_NOTIFY)(
  IN EFI_PCI_PLATFORM_PROTOCOL                      *This,
  IN EFI_HANDLE                                     HostBridge,
  IN EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE  Phase,
  IN EFI_PCI_CHIPSET_EXECUTION_PHASE                ChipsetPhase
  );

typedef
EFI_STATUS
(EFIAPI *EFI_PCI_PLATFORM_PREPROCESS_CONTROLLER)(
  IN EFI_PCI_PLATFORM_PROTOCOL                     *This,
  IN EFI_HANDLE                                    HostBridge,
  IN EFI_HANDLE                                    RootBridge,
  IN EFI_PCI_CONFIGURATION_ADDRESS_FORM            PciAddress,
  IN EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE  Phase,
  IN EFI_PCI_CHIPSET_EXECUTION_PHASE               ChipsetPhase
  );

typedef
EFI_STATUS
(EFIAPI *EFI_PCI_PLATFORM_GET_PLATFORM_POLICY)(
  IN  CONST EFI_PCI_PLATFORM_PROTOCOL  *This,
  OUT EFI_PCI_PLATFORM_POLICY          *PciPolicy
  );

typedef
EFI_STATUS
(EFIAPI *EFI_PCI_PLATFORM_GET_PCI_ROM)(
  IN  CONST EFI_PCI_PLATFORM_PROTOCOL  *This,
  IN  EFI_HANDLE                       PciHandle,
  OUT VOID                             **RomImage,
  OUT UINTN                            *RomSize
  );

struct _EFI_PCI_PLATFORM_PROTOCOL {
  EFI_PCI_PLATFORM_PHASE_NOTIFY           PlatformNotify;
  EFI_PCI_PLATFORM_PREPROCESS_CONTROLLER  PlatformPrepController;
  EFI_PCI_PLATFORM_GET_PLATFORM_POLICY    GetPlatformPolicy;
  EFI_PCI_PLATFORM_GET_PCI_ROM            GetPciRom;
};

extern EFI_GUID  gEfiPciPlatformProtocolGuid;

#endif // PLATFORM_PROTOCOL_PCI_PLATFORM_H_
