// Byte layouts and member orders of the UEFI/PI structures on the host
// (LP64): offsets every other UEFI component relies on.
#include <gtest/gtest.h>

#include <PiPei.h>
#include <PiSmm.h>
#include <Guid/FileInfo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmSwDispatch2.h>
#include <Ppi/ReadOnlyVariable2.h>

namespace {

// Pins structure sizes, member offsets and constant values that separately built components must
// agree on. Offsets in the service tables are written as a 24-byte table header plus a number of
// pointers of size P, so inserting, dropping or reordering a service shifts a checked slot and
// fails. Offsets given as plain numbers include padding and hold for 8-byte pointers. The HOB test
// differs in that it walks a small hand-built list with the macros.
constexpr size_t  P = sizeof (void *);

TEST (Layout, UefiServiceTables)
{
  // Two pointers come before AllocatePages, which puts it at 24 + 16 = 40.
  EXPECT_EQ (OFFSET_OF (EFI_BOOT_SERVICES, AllocatePages), 24 + 2 * P);
  EXPECT_EQ (OFFSET_OF (EFI_BOOT_SERVICES, HandleProtocol), 24 + 16 * P);
  EXPECT_EQ (OFFSET_OF (EFI_BOOT_SERVICES, LocateProtocol), 24 + 37 * P);
  EXPECT_EQ (sizeof (EFI_BOOT_SERVICES), 24 + 44 * P);
  EXPECT_EQ (OFFSET_OF (EFI_RUNTIME_SERVICES, GetVariable), 24 + 6 * P);
  EXPECT_EQ (OFFSET_OF (EFI_RUNTIME_SERVICES, ResetSystem), 24 + 10 * P);
  EXPECT_EQ (OFFSET_OF (EFI_SYSTEM_TABLE, BootServices), 96u);
  EXPECT_EQ (OFFSET_OF (EFI_SYSTEM_TABLE, ConfigurationTable), 112u);
  // The 4-byte type is followed by 4 bytes of padding, then four 64-bit fields: 8 + 32 = 40.
  EXPECT_EQ (sizeof (EFI_MEMORY_DESCRIPTOR), 40u);
  EXPECT_EQ (sizeof (EFI_TIME), 16u);
  EXPECT_EQ (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, ImageBase), 64u);
  EXPECT_EQ (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType), 80u);
  EXPECT_EQ (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, Unload), 88u);
  EXPECT_EQ (OFFSET_OF (EFI_FILE_PROTOCOL, Flush), 80u);
  // Counts the fixed part only; the variable-length file name follows it.
  EXPECT_EQ (SIZE_OF_EFI_FILE_INFO, 80u);
}

TEST (Layout, PeiServicesAndHobs)
{
  EXPECT_EQ (OFFSET_OF (EFI_PEI_SERVICES, LocatePpi), 24 + 2 * P);
  EXPECT_EQ (OFFSET_OF (EFI_PEI_SERVICES, CreateHob), 24 + 7 * P);
  EXPECT_EQ (OFFSET_OF (EFI_PEI_SERVICES, ResetSystem), 24 + 17 * P);
  EXPECT_EQ (OFFSET_OF (EFI_PEI_SERVICES, PciCfg), 24 + 19 * P);
  EXPECT_EQ (OFFSET_OF (EFI_PEI_SERVICES, ResetSystem2), 24 + 26 * P);
  EXPECT_EQ (sizeof (EFI_PEI_PPI_DESCRIPTOR), 3 * P);
  EXPECT_EQ (OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), 48u);
  EXPECT_EQ (OFFSET_OF (EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart), 32u);
  // 8 bytes of header, a 16-byte GUID, an 8-byte base and an 8-byte length come first.
  EXPECT_EQ (OFFSET_OF (EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryType), 40u);
}

TEST (Layout, HobWalkingMacros)
{
  // Room for a 24-byte GUID HOB header, 8 bytes of data and an 8-byte end marker.
  alignas (8) UINT8  List[24 + 8 + 8] = {};
  auto  *Guid = (EFI_HOB_GUID_TYPE *)List;
  Guid->Header.HobType   = EFI_HOB_TYPE_GUID_EXTENSION;
  // HobLength covers header and data, so the data size comes out as 32 - 24 = 8.
  Guid->Header.HobLength = 32;
  auto  *End = (EFI_HOB_GENERIC_HEADER *)(List + 32);
  End->HobType   = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = 8;
  VOID  *Hob = List;
  EXPECT_EQ (GET_HOB_TYPE (Hob), EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ (GET_GUID_HOB_DATA (Hob), List + 24);
  EXPECT_EQ (GET_GUID_HOB_DATA_SIZE (Hob), 8u);
  Hob = GET_NEXT_HOB (Hob);
  EXPECT_TRUE (END_OF_HOB_LIST (Hob));
}

TEST (Layout, SmmTables)
{
  EXPECT_EQ (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmIo), 24 + 3 * P);
  EXPECT_EQ (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool), 24 + 7 * P);
  EXPECT_EQ (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, NumberOfCpus), 24 + 13 * P);
  EXPECT_EQ (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol), 24 + 23 * P);
  EXPECT_EQ (OFFSET_OF (EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister), 24 + 26 * P);
  EXPECT_EQ (OFFSET_OF (EFI_SMM_SW_DISPATCH2_PROTOCOL, MaximumSwiValue), 2 * P);
  EXPECT_EQ (OFFSET_OF (EFI_SMM_SW_CONTEXT, CommandPort), P);
  // These enumerators have fixed numbers in the interface, so their values matter and not just
  // their order.
  EXPECT_EQ ((int)EFI_SMM_SAVE_STATE_REGISTER_RAX, 38);
  EXPECT_EQ ((int)EFI_SMM_SAVE_STATE_REGISTER_RFLAGS, 51);
}

TEST (Layout, DevicePathNodesArePacked)
{
  EXPECT_EQ (sizeof (PCI_DEVICE_PATH), 6u);
  EXPECT_EQ (sizeof (ACPI_HID_DEVICE_PATH), 12u);
  // The fields add up to 42 bytes; natural alignment would pad the structure to 48, so this fails
  // if packing is lost.
  EXPECT_EQ (sizeof (HARDDRIVE_DEVICE_PATH), 42u);
  EXPECT_EQ (OFFSET_OF (HARDDRIVE_DEVICE_PATH, Signature), 24u);
  // Only the 4-byte node header counts, as the path text has variable length.
  EXPECT_EQ (SIZE_OF_FILEPATH_DEVICE_PATH, 4u);
  // The product number goes in the upper 16 bits and the compressed vendor code 0x41D0 in the
  // lower.
  EXPECT_EQ (EISA_PNP_ID (0x0A03), 0x0A0341D0u);
}

TEST (Layout, StatusCodesAndGuids)
{
  EXPECT_TRUE (EFI_ERROR (EFI_NOT_FOUND));
  // Errors have the top bit set and warnings do not, so EFI_ERROR is false for a warning.
  EXPECT_FALSE (EFI_ERROR (EFI_WARN_BUFFER_TOO_SMALL));
  EXPECT_EQ (EFI_NOT_FOUND, 0x800000000000000EULL);
  EXPECT_EQ (gEfiLoadedImageProtocolGuid.Data1, 0x5B1B31A1u);
  EXPECT_EQ (gEfiSmmSwDispatch2ProtocolGuid.Data4[7], 0x99);
  EXPECT_EQ (gEfiPeiReadOnlyVariable2PpiGuid.Data2, 0xecb5);
}

}  // namespace
