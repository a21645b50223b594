// ACPI tables stand-in: the tables the platform's ACPI drivers would install
// (root pointers, RSDT, XSDT, FADT, FACS and a minimal DSDT), laid out in a
// caller's buffer as they will sit in memory at a given physical address.
// The DXE core stand-in publishes the RSDP addresses in the configuration
// table; the flash tool finds the SMI command port through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace acpi_standin {

/// Values the tables carry. The defaults are this board's.
struct AcpiTablesConfig {
  std::string oemId = "BRDSIM";        // 6 characters at most
  std::string oemTableId = "STANDIN";  // 8 characters at most
  std::uint32_t oemRevision = 1;
  std::string creatorId = "BSIM";      // 4 characters at most
  std::uint32_t creatorRevision = 1;

  std::uint16_t pmBase = 0x400;        // ACPI PM I/O base (PMBASE)
  std::uint32_t smiCmd = 0xB2;         // SMI command port
  std::uint8_t acpiEnable = 0xA0;      // software SMI that enables ACPI mode
  std::uint8_t acpiDisable = 0xA1;     // software SMI that disables it
  std::uint16_t sciInt = 9;
  std::uint8_t pmProfile = 4;          // enterprise server
  std::uint16_t gpe0Offset = 0x20;     // GPE0 block at PMBASE + 0x20 (status, then enable)
  std::uint8_t gpe0Length = 0x10;
  std::uint16_t resetPort = 0xCF9;
  std::uint8_t resetValue = 0x06;

  /// Further complete tables (header included) listed after the FADT in the
  /// RSDT and XSDT; their checksums are recomputed when they are placed.
  std::vector<std::vector<std::uint8_t>> extraTables;

  /// Complete tables that replace the built ones (empty: built from the
  /// values above). The FADT's FACS and DSDT pointers and every checksum are
  /// set where the tables are placed.
  std::vector<std::uint8_t> fadt;
  std::vector<std::uint8_t> facs;
  std::vector<std::uint8_t> dsdt;
};

/// Where each table landed (physical addresses).
struct AcpiTablesLayout {
  std::uint64_t rsdp20 = 0;  // 36-byte RSDP, revision 2 (ACPI 2.0 configuration entry)
  std::uint64_t rsdp10 = 0;  // 20-byte RSDP, revision 0 (ACPI 1.0 configuration entry)
  std::uint64_t xsdt = 0;
  std::uint64_t rsdt = 0;
  std::uint64_t fadt = 0;
  std::uint64_t dsdt = 0;
  std::uint64_t facs = 0;
  std::vector<std::uint64_t> extra;
  std::size_t size = 0;      // bytes of the buffer used
};

class AcpiTablesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Bytes BuildAcpiTables needs for this configuration (a buffer of this
/// size fits at any 16-byte aligned base).
std::size_t AcpiTablesSize(const AcpiTablesConfig& config = {});

/// Lays the tables out in `buffer`, which the firmware sees at physical
/// address `physicalBase`, and returns the address of the ACPI 2.0 RSDP.
/// Every table gets its checksum, both RSDPs their checksums (and the 2.0
/// one its extended checksum); RSDT entries and FADT 32-bit fields hold the
/// same addresses as the XSDT entries and the FADT X_ fields.
/// Throws AcpiTablesError when the base is not 16-byte aligned, the buffer
/// is too small, the tables would not lie below 4 GiB, or a text or extra
/// table is malformed.
std::uint64_t BuildAcpiTables(std::uint64_t physicalBase, std::span<std::uint8_t> buffer,
                              const AcpiTablesConfig& config = {}, AcpiTablesLayout* layout = nullptr);

/// The AML body of the minimal DSDT (after its 36-byte header):
///   Scope (\_SB) { Name (PMBS, <pmBase>) }
///   Name (\_S5, Package (4) { 7, 7, 0, 0 })
std::vector<std::uint8_t> MinimalDsdtAml(std::uint16_t pmBase);

/// The AML body of the board's DSDT: the minimal one and what the platform
/// code patches at boot:
///   OperationRegion (GNVS, SystemMemory, 0xFFFF0000, 0x0400)  (the global
///     NVS area; its producer writes the real address and size)
///   OperationRegion (IO_D, SystemIO, 0xFFFF, 0x04)            (the thermal
///     driver's I/O-trap address)
///   Device (WDT0) { Method (_STA) { Return (0x00) } Name (_UID, Zero) }
///     (one-byte package length; the ACPI OEM update writes the status)
///   Device (LDRC) { Name (_HID, EisaId ("PNP0C02"))
///     Name (_CRS, ResourceTemplate () { IO (Decode16, 0xFFFF, 0xFFFF, 1, 4) }) }
std::vector<std::uint8_t> PlatformDsdtAml(std::uint16_t pmBase);

/// A complete DSDT (header and AML) with the configuration's identifiers.
std::vector<std::uint8_t> BuildDsdt(const std::vector<std::uint8_t>& aml, const AcpiTablesConfig& config = {});

/// The 8-bit checksum byte that makes a table's bytes sum to zero.
std::uint8_t TableChecksum(const std::uint8_t* table, std::size_t size);

}  // namespace acpi_standin
