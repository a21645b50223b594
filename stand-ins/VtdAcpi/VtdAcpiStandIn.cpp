/*
 * Assembles an ACPI DMAR table in one pool buffer and offers it through a boot-services protocol.
 * Install allocates the private record and the buffer, writes the header and leaves TableUsed just
 * behind it. Each insert builds its structure in a temporary vector and copies it to the end of
 * the table only once it is complete, so a refused record leaves the table as it was. GetTable
 * fills in length and checksum and therefore has to run after the last insert. Both calls find the
 * shared record from the interface pointer through From.
 */
#include "VtdAcpiStandIn.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace standin {

namespace {

EFI_GUID kVtdAcpiGuid = VTD_ACPI_PROTOCOL_GUID;

// Callers hold a pointer to Protocol only and the other fields are reached by stepping back from
// it, so the layout is fixed: the test reads the record at these raw offsets too.
struct Private {
  UINT32 Signature;
  UINT32 Reserved;
  UINT64 TableUsed;  // bytes of the table written so far
  VTD_ACPI_PROTOCOL Protocol;
  UINT8* Dmar;
};
static_assert(offsetof(Private, Protocol) == 16, "the interface lies 16 bytes into the private record");
static_assert(offsetof(Private, Dmar) == 40, "the table pointer lies at offset 40 of the private record");

constexpr size_t kHeaderSize = 48;  // the ACPI header, host address width, flags, 10 reserved

// A null interface or one without the signature in front of it gives nullptr, which both protocol
// calls turn into EFI_INVALID_PARAMETER.
Private* From(VTD_ACPI_PROTOCOL* This) {
  if (This == nullptr) return nullptr;
  auto* p = reinterpret_cast<Private*>(reinterpret_cast<UINT8*>(This) - offsetof(Private, Protocol));
  return p->Signature == VTD_ACPI_PRIVATE_SIGNATURE ? p : nullptr;
}

// Overwrites two bytes that must already exist, so callers resize the vector first.
void Put16(std::vector<uint8_t>& out, size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); }
void Append(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// One scope entry: type, length, reserved, enumeration id, start bus, then
// (device, function) per PCI node of the device path after PciRoot.
EFI_STATUS AppendScope(std::vector<uint8_t>& out, const VTD_DEVICE_SCOPE& scope) {
  if (scope.DeviceType < VTD_SCOPE_ENDPOINT || scope.DeviceType > VTD_SCOPE_HPET || scope.DevicePath == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto* node = reinterpret_cast<const UINT8*>(scope.DevicePath);
  auto length = [](const UINT8* n) { return static_cast<size_t>(n[2] | (n[3] << 8)); };
  if (node[0] != ACPI_DEVICE_PATH || node[1] != ACPI_DP || length(node) != sizeof(ACPI_HID_DEVICE_PATH)) {
    return EFI_INVALID_PARAMETER;
  }
  node += sizeof(ACPI_HID_DEVICE_PATH);
  std::vector<uint8_t> path;
  for (int count = 0;; ++count) {
    // Bounds the walk over a path that lacks its end node. At most 32 PCI nodes pass, which makes
    // 64 path bytes and an entry of 70, so the one-byte length below cannot overflow.
    if (count > 32) return EFI_INVALID_PARAMETER;  // no path is that deep
    if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    if (node[0] != HARDWARE_DEVICE_PATH || node[1] != HW_PCI_DP || length(node) != sizeof(PCI_DEVICE_PATH)) {
      return EFI_INVALID_PARAMETER;
    }
    const auto* pci = reinterpret_cast<const PCI_DEVICE_PATH*>(node);
    path.push_back(pci->Device);
    path.push_back(pci->Function);
    node += sizeof(PCI_DEVICE_PATH);
  }
  if (path.empty()) return EFI_INVALID_PARAMETER;
  // Pci(1,0)/Pci(0,0) gives the path bytes 1, 0, 0, 0 and the length 6 + 4 = 10.
  const uint8_t head[6] = {scope.DeviceType, static_cast<uint8_t>(6 + path.size()), 0, 0, scope.EnumerationId,
                           scope.StartBusNumber};
  Append(out, head, sizeof head);
  Append(out, path.data(), path.size());
  return EFI_SUCCESS;
}

EFI_STATUS AppendScopes(std::vector<uint8_t>& out, UINT64 count, const VTD_DEVICE_SCOPE* scopes) {
  // With at most 70 bytes per entry, 256 scopes stay below 18 KiB, well within the structure's
  // 16-bit length.
  if (count == 0 || scopes == nullptr || count > 256) return EFI_INVALID_PARAMETER;
  for (UINT64 i = 0; i < count; ++i) {
    // Earlier entries may already be in the vector when a later scope fails; Insert then drops the
    // whole vector.
    const EFI_STATUS status = AppendScope(out, scopes[i]);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Insert(VTD_ACPI_PROTOCOL* This, UINTN Kind, VOID* Record) {
  Private* p = From(This);
  if (p == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> s;
  EFI_STATUS status = EFI_SUCCESS;
  // All four record types start with their tag, so it can be read before Kind selects the type.
  const UINT32 tag = *static_cast<const UINT32*>(Record);
  switch (Kind) {
    case VTD_DMAR_DRHD: {
      const auto* r = static_cast<const VTD_DRHD*>(Record);
      if (tag != SIGNATURE_32('D', 'H', 'R', 'D')) return EFI_INVALID_PARAMETER;
      s.resize(16);
      // Only the INCLUDE_PCI_ALL bit is passed on; resize has already zeroed the reserved byte 5.
      s[4] = r->Flags & VTD_DRHD_INCLUDE_PCI_ALL;
      Put16(s, 6, r->SegmentNumber);
      std::memcpy(s.data() + 8, &r->RegisterBase, 8);
      status = AppendScopes(s, r->DeviceScopeNumber, r->DeviceScope);
      break;
    }
    case VTD_DMAR_RMRR: {
      const auto* r = static_cast<const VTD_RMRR*>(Record);
      if (tag != SIGNATURE_32('R', 'R', 'M', 'R')) return EFI_INVALID_PARAMETER;
      // The limit is the region's last byte, not the one after it: 0x7F000000 to 0x7F002FFF is
      // three whole 4 KiB pages.
      if (r->ReservedMemoryRegionLimitAddress < r->ReservedMemoryRegionBaseAddress ||
          (r->ReservedMemoryRegionBaseAddress & 0xFFF) != 0 || (r->ReservedMemoryRegionLimitAddress & 0xFFF) != 0xFFF) {
        return EFI_INVALID_PARAMETER;
      }
      s.resize(24);
      Put16(s, 6, r->SegmentNumber);
      std::memcpy(s.data() + 8, &r->ReservedMemoryRegionBaseAddress, 8);
      std::memcpy(s.data() + 16, &r->ReservedMemoryRegionLimitAddress, 8);
      status = AppendScopes(s, r->DeviceScopeNumber, r->DeviceScope);
      break;
    }
    case VTD_DMAR_ATSR: {
      const auto* r = static_cast<const VTD_ATSR*>(Record);
      if (tag != SIGNATURE_32('R', 'S', 'T', 'A')) return EFI_INVALID_PARAMETER;
      s.resize(8);
      s[4] = r->Flags & 1;
      Put16(s, 6, r->SegmentNumber);
      status = AppendScopes(s, r->DeviceScopeNumber, r->DeviceScope);
      break;
    }
    case VTD_DMAR_RHSA: {
      const auto* r = static_cast<const VTD_RHSA*>(Record);
      if (tag != SIGNATURE_32('R', 'H', 'S', 'A')) return EFI_INVALID_PARAMETER;
      s.resize(20);
      std::memcpy(s.data() + 8, &r->RegisterBase, 8);
      std::memcpy(s.data() + 16, &r->ProximityDomain, 4);
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(status)) return status;
  // Type and length go in last because the size is known only after the scopes are appended.
  Put16(s, 0, static_cast<uint16_t>(Kind));
  Put16(s, 2, static_cast<uint16_t>(s.size()));
  // Tested before the copy, so a structure that does not fit changes neither the table nor
  // TableUsed.
  if (s.size() > 0xFFFF || p->TableUsed + s.size() > VtdAcpi::kTableCapacity) return EFI_OUT_OF_RESOURCES;
  std::memcpy(p->Dmar + p->TableUsed, s.data(), s.size());
  p->TableUsed += s.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTable(VTD_ACPI_PROTOCOL* This, VOID** Table) {
  Private* p = From(This);
  if (p == nullptr || Table == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 length = static_cast<UINT32>(p->TableUsed);
  std::memcpy(p->Dmar + 4, &length, 4);
  // The checksum byte is cleared first, or the value from an earlier call would enter the new sum.
  p->Dmar[9] = 0;
  uint8_t sum = 0;
  for (UINT32 i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + p->Dmar[i]);
  // Brings the sum of all bytes to 0 modulo 256: a sum of 0xF3 gives 0x0D. The caller receives the
  // live buffer, so anything changed afterwards needs another call.
  p->Dmar[9] = static_cast<uint8_t>(0 - sum);
  *Table = p->Dmar;
  return EFI_SUCCESS;
}

}  // namespace

VtdAcpi::~VtdAcpi() {
  if (bs_ == nullptr) return;
  auto* p = static_cast<Private*>(private_);
  // The interface is withdrawn before its memory is freed. A null handle_ means publishing failed,
  // and only the pool blocks go back.
  if (handle_ != nullptr) bs_->UninstallProtocolInterface(handle_, &kVtdAcpiGuid, &p->Protocol);
  bs_->FreePool(p->Dmar);
  bs_->FreePool(private_);
}

VTD_ACPI_PROTOCOL* VtdAcpi::protocol() {
  return private_ == nullptr ? nullptr : &static_cast<Private*>(private_)->Protocol;
}

EFI_STATUS VtdAcpi::Install(EFI_BOOT_SERVICES* boot_services, bool usable) {
  if (boot_services == nullptr || bs_ != nullptr) return EFI_INVALID_PARAMETER;
  void* record = nullptr;
  void* table = nullptr;
  if (EFI_ERROR(boot_services->AllocatePool(EfiBootServicesData, sizeof(Private), &record))) return EFI_OUT_OF_RESOURCES;
  // ACPI reclaim memory outlives ExitBootServices, so the operating system can still read the
  // table; the private record is needed only during boot.
  if (EFI_ERROR(boot_services->AllocatePool(EfiACPIReclaimMemory, kTableCapacity, &table))) {
    boot_services->FreePool(record);
    return EFI_OUT_OF_RESOURCES;
  }
  // Stored before the protocol is installed, so the destructor frees both blocks even if that last
  // step fails.
  bs_ = boot_services;
  private_ = record;
  auto* p = static_cast<Private*>(record);
  std::memset(p, 0, sizeof *p);
  p->Signature = VTD_ACPI_PRIVATE_SIGNATURE;
  p->Protocol.Usable = usable ? TRUE : FALSE;
  p->Protocol.InsertDmarStructure = &Insert;
  p->Protocol.GetDmarTable = &GetTable;
  p->Dmar = static_cast<UINT8*>(table);
  // Pool memory comes uncleared. Zeroing leaves address width, flags and the reserved bytes (36 to
  // 47) at 0 for the protocol's user to fill in through the table pointer.
  std::memset(p->Dmar, 0, kTableCapacity);
  // The header: signature, revision 1, OEM ids, creator; length and checksum at GetDmarTable.
  std::memcpy(p->Dmar, "DMAR", 4);
  p->Dmar[8] = 1;
  std::memcpy(p->Dmar + 10, "TAMRIK", 6);
  std::memcpy(p->Dmar + 16, "TAMRIK  ", 8);
  const UINT32 oem_revision = 1, creator_revision = 1;
  std::memcpy(p->Dmar + 24, &oem_revision, 4);
  std::memcpy(p->Dmar + 28, "TMRK", 4);
  std::memcpy(p->Dmar + 32, &creator_revision, 4);
  p->TableUsed = kHeaderSize;
  return boot_services->InstallProtocolInterface(&handle_, &kVtdAcpiGuid, EFI_NATIVE_INTERFACE, &p->Protocol);
}

}  // namespace standin
