// The platform's ACPI table producer on the simulated board. At the start of
// DXE of every boot it lays the board's tables out (FADT, FACS, the board's
// DSDT with the objects the platform code patches, RSDT, XSDT, both RSDPs)
// in ACPI reclaim memory below 4 GiB, publishes both RSDP entries in the
// configuration table, and installs the two protocols through which drivers
// add, read and change tables:
//   - EFI_ACPI_TABLE_PROTOCOL: InstallAcpiTable / UninstallAcpiTable;
//   - EFI_ACPI_SUPPORT_PROTOCOL: GetAcpiTable by index (a pool copy the
//     caller frees; FADT, FACS, DSDT, then the added tables), SetAcpiTable
//     (handle 0 adds, a known handle replaces, no table removes; the table
//     is copied and, when asked, its checksum recomputed), PublishTables.
// Every change lays the tables out again, so the RSDT and XSDT list every
// table and the FADT points at the current FACS and DSDT.
//
//   acpi_standin::AcpiPublisher acpi;
//   runner.AddComponent(&acpi);
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <vector>

#include "AcpiTables/AcpiTables.h"
#include "cores/BootRunner.h"

namespace acpi_standin {

class AcpiPublisher : public cores::BootComponent {
 public:
  // Default: the board's tables with the platform DSDT.
  explicit AcpiPublisher(AcpiTablesConfig config = {});
  ~AcpiPublisher() override;

  void StartDxe(cores::BootContext& ctx) override;
  void EndBoot() override;

  // Where the tables of the last layout landed (physical addresses).
  const AcpiTablesLayout& layout() const { return layout_; }
  // The tables as they stand, in GetAcpiTable order (FADT, FACS, DSDT, added).
  struct Table {
    UINTN handle;
    UINT32 version;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Table>& tables() const { return tables_; }
  // Root tables of the last layout, as the operating system reads them.
  std::vector<uint8_t> Rsdt() const;
  std::vector<uint8_t> Xsdt() const;

  // The protocol members' work (also for tests).
  EFI_STATUS Get(INTN index, void** table, UINT32* version, UINTN* handle);
  EFI_STATUS Set(const void* table, bool checksum, UINT32 version, UINTN* handle);

 private:
  EFI_STATUS Publish();
  std::vector<uint8_t> Root(uint64_t address) const;
  AcpiTablesConfig config_;
  std::vector<Table> tables_;
  UINTN nextHandle_ = 1;
  AcpiTablesLayout layout_;
  cores::DxeCore* dxe_ = nullptr;
  board::Board* board_ = nullptr;
};

}  // namespace acpi_standin
