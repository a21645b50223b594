// Stand-in for the VT-d ACPI protocol (outside the system): assembles the
// DMA remapping table from the DRHD, RMRR, ATSR and RHSA records the VT-d
// set-up inserts, turning each device scope's UEFI device path
// (PciRoot(...)/Pci(d,f)/...) into the DMAR scope path. Structures keep
// their insertion order. Records are checked before anything is written: a
// wrong tag or kind, a scope list without entries, a device path that does
// not begin with PciRoot or holds anything but PCI nodes is refused with
// EFI_INVALID_PARAMETER; a table that would outgrow its buffer with
// EFI_OUT_OF_RESOURCES.
#pragma once

#include <Uefi.h>
#include <Protocol/VtdAcpi.h>

#include <cstdint>

namespace standin {

class VtdAcpi {
 public:
  static constexpr UINTN kTableCapacity = 0x10000;

  VtdAcpi() = default;
  ~VtdAcpi();
  VtdAcpi(const VtdAcpi&) = delete;
  VtdAcpi& operator=(const VtdAcpi&) = delete;

  // Allocates the private record and the table, installs the protocol.
  EFI_STATUS Install(EFI_BOOT_SERVICES* boot_services, bool usable = true);
  VTD_ACPI_PROTOCOL* protocol();
  // The boot is over and its boot-services memory went with the cores:
  // forget the handles and pool blocks instead of giving them back.
  void BootEnded() { bs_ = nullptr; }

 private:
  EFI_BOOT_SERVICES* bs_ = nullptr;
  void* private_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace standin
