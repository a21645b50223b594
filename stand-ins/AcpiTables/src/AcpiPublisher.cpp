#include "AcpiTables/AcpiPublisher.h"

#include <span>

#include "cores/CoreGuids.h"

namespace acpi_standin {

void AcpiPublisher::StartDxe(cores::BootContext& ctx) {
  cores::DxeCore& dxe = *ctx.dxe;
  const std::size_t size = AcpiTablesSize(config_);
  // Reclaim memory below 4 GiB (the board's RAM lies there), 16-byte aligned.
  auto* pool = static_cast<uint8_t*>(dxe.AllocateCorePool(EfiACPIReclaimMemory, size + 16));
  if (pool == nullptr) {
    dxe.Fault("no memory for the ACPI tables");
    return;
  }
  uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(pool) + 15) & ~uintptr_t{15});
  const uint64_t physical = ctx.board.PointerToPhysical(base);
  layout_ = {};
  BuildAcpiTables(physical, std::span<uint8_t>(base, size), config_, &layout_);
  dxe.InstallConfigurationTable(&cores::kAcpi20TableGuid, base + (layout_.rsdp20 - physical));
  dxe.InstallConfigurationTable(&cores::kAcpi10TableGuid, base + (layout_.rsdp10 - physical));
}

}  // namespace acpi_standin
