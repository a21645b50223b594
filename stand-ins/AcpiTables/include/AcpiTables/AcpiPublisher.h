// The platform's ACPI table producer on the simulated board: at the start of
// DXE of every boot it lays the board's tables out in ACPI reclaim memory
// below 4 GiB and publishes both RSDP entries in the configuration table, as
// the platform's ACPI drivers would. The layer that composes a board run adds
// it to the boot runner:
//
//   acpi_standin::AcpiPublisher acpi;
//   runner.AddComponent(&acpi);
#pragma once

#include <cstdint>

#include "AcpiTables/AcpiTables.h"
#include "cores/BootRunner.h"

namespace acpi_standin {

class AcpiPublisher : public cores::BootComponent {
 public:
  explicit AcpiPublisher(AcpiTablesConfig config = {}) : config_(std::move(config)) {}

  void StartDxe(cores::BootContext& ctx) override;

  // Where the tables of the last boot landed (physical addresses).
  const AcpiTablesLayout& layout() const { return layout_; }

 private:
  AcpiTablesConfig config_;
  AcpiTablesLayout layout_;
};

}  // namespace acpi_standin
