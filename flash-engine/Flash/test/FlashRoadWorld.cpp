// The flash road's world: the interface found over the ACPI stand-in's
// tables (only the ACPI 1.0 pointer), shared by the test programs that
// build on FlashRoadFixture.h.
#include "FlashRoadFixture.h"

namespace zapci_test {

static const EFI_GUID kAcpi10 = { 0xEB9D2D30, 0x2D88, 0x11D3, { 0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } };

void ZapciTest::InstallAcpi (uint32_t SmiCmd, bool)
{
  acpi_standin::AcpiTablesConfig Config;
  Config.smiCmd = SmiCmd;
  size_t Size   = acpi_standin::AcpiTablesSize (Config);
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
  ASSERT_EQ (gBS->AllocatePages (AllocateMaxAddress, EfiACPIReclaimMemory, EFI_SIZE_TO_PAGES (Size), &Address), EFI_SUCCESS);
  acpi_standin::AcpiTablesLayout Layout;
  acpi_standin::BuildAcpiTables (Address, std::span<uint8_t> (World.ArenaPointer (Address, Size), Size), Config, &Layout);
  AcpiBase = Address;
  Tables[0].VendorGuid  = kAcpi10;
  Tables[0].VendorTable = World.ArenaPointer (Layout.rsdp10, 20);
  World.SystemTable.ConfigurationTable   = Tables;
  World.SystemTable.NumberOfTableEntries = 1;
}

void ZapciTest::Discover ()
{
  PlaceMarker (0xE0000, 0xEF);
  InstallAcpi (0xB2);
  ASSERT_TRUE (FindSMICommadPort ());
}

}  // namespace zapci_test
