// The ZAPCI test world's interface: the SMI value marker and the command
// port found over the ACPI stand-in's tables, shared by every test program
// built on ZapciTestSupport.h that discovers the interface.
#include "ZapciTestSupport.h"

#include <AcpiTables/AcpiTables.h>

namespace zapci_test {

static const EFI_GUID kAcpi20 = { 0x8868E871, 0xE4F1, 0x11D3, { 0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81 } };
static const EFI_GUID kAcpi10 = { 0xEB9D2D30, 0x2D88, 0x11D3, { 0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } };

void ZapciTest::InstallAcpi (uint32_t SmiCmd, bool Acpi20)
{
  acpi_standin::AcpiTablesConfig Config;
  Config.smiCmd = SmiCmd;
  size_t Size   = acpi_standin::AcpiTablesSize (Config);
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
  ASSERT_EQ (gBS->AllocatePages (AllocateMaxAddress, EfiACPIReclaimMemory, EFI_SIZE_TO_PAGES (Size), &Address), EFI_SUCCESS);
  acpi_standin::AcpiTablesLayout Layout;
  acpi_standin::BuildAcpiTables (Address, std::span<uint8_t> (World.ArenaPointer (Address, Size), Size), Config, &Layout);
  AcpiBase = Address;
  size_t Count = 0;
  if (Acpi20) {
    Tables[Count].VendorGuid  = kAcpi20;
    Tables[Count].VendorTable = World.ArenaPointer (Layout.rsdp20, 36);
    Count++;
  }
  Tables[Count].VendorGuid  = kAcpi10;
  Tables[Count].VendorTable = World.ArenaPointer (Layout.rsdp10, 20);
  Count++;
  World.SystemTable.ConfigurationTable   = Tables;
  World.SystemTable.NumberOfTableEntries = Count;
  StartPages = World.LivePageAllocations ();
}

void ZapciTest::Discover ()
{
  PlaceMarker (0xE0000, 0xEF);
  InstallAcpi (0xB2);
  ASSERT_TRUE (FindSMICommadPort ());
}

}  // namespace zapci_test
