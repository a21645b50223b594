/*
 * Supplies three small DXE drivers that publish a global NVS area, a platform type record and a
 * table of chipset services, each as a protocol on a new handle. RegisterPlatformProtocols hands
 * their entry points to the image loader; the work happens later, when the loader runs an entry
 * with a system table. The chipset driver stores its boot services and flash variant in file-level
 * globals, which the protect-table callback reads afterwards. The NVS driver also rewrites the
 * DSDT so that ACPI code finds the allocated area.
 */
#include "PlatformProtocolsStandIn.h"

#include <Protocol/AcpiSupport.h>
#include <Protocol/GlobalNvsArea.h>
#include <Protocol/PlatformType.h>

#include <cstring>

#include "FlashLayoutV1.h"
#include "FlashLayoutV2.h"
#include "board/host_bridge.h"
#include "cores/Loader.h"

namespace standin {

namespace {

EFI_GUID kGlobalNvsGuid = GLOBAL_NVS_AREA_PROTOCOL_GUID;
EFI_GUID kChipsetServicesGuid = DXE_CHIPSET_SERVICES_PROTOCOL_GUID;
EFI_GUID kPlatformTypeGuid = PLATFORM_TYPE_PROTOCOL_GUID;

// The boot-services table of the running driver (one DXE phase at a time).
EFI_BOOT_SERVICES* gBs = nullptr;
// Set together with gBs when the chipset services driver starts. GetBiosProtectTable is a plain
// function pointer without captures, so it can get the variant only from here.
int gVariant = 1;

// Returns null on any allocation failure. The zero fill matters to callers: protocol members they
// leave unset read as null.
VOID* ZeroPool(EFI_BOOT_SERVICES* bs, EFI_MEMORY_TYPE type, UINTN size) {
  VOID* p = nullptr;
  if (EFI_ERROR(bs->AllocatePool(type, size, &p)) || p == nullptr) return nullptr;
  std::memset(p, 0, size);
  return p;
}

EFI_STATUS EFIAPI LegacyRegionAccessCtrl(UINT32 start, UINT32 length, UINT32 mode) {
  // The legacy region is E0000-FFFFF plus the option-ROM area from C0000.
  if (mode != LEGACY_REGION_ACCESS_UNLOCK && mode != LEGACY_REGION_ACCESS_LOCK) return EFI_INVALID_PARAMETER;
  // The sum is widened to 64 bits so it cannot wrap: 0xFFFFF000 + 0x2000 would be 0x1000 in 32
  // bits and pass. The end is exclusive, so E0000 with length 0x20000 gives exactly 0x100000 and
  // is accepted.
  if (start < 0xC0000 || length == 0 || static_cast<UINT64>(start) + length > 0x100000) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// The chipset programs no subsystem ids of its own: callers fall back to
// their generic path.
EFI_STATUS EFIAPI ProgramChipsetSsid(UINT8, UINT8, UINT8, UINT16, UINT16, UINT32) { return EFI_UNSUPPORTED; }

// No option ROM is skipped.
EFI_STATUS EFIAPI SkipGetPciRom(UINTN) { return EFI_UNSUPPORTED; }

// Hands out a fresh pool copy on each call, which the caller then owns. Both outputs are written
// only on success.
EFI_STATUS EFIAPI GetBiosProtectTable(BIOS_PROTECT_TABLE_ENTRY** table, UINT8* count) {
  if (table == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  const auto rows = BiosProtectTable(gVariant);
  VOID* buffer = nullptr;
  if (gBs == nullptr || EFI_ERROR(gBs->AllocatePool(EfiBootServicesData, rows.size() * sizeof(rows[0]), &buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(buffer, rows.data(), rows.size() * sizeof(rows[0]));
  *table = static_cast<BIOS_PROTECT_TABLE_ENTRY*>(buffer);
  *count = static_cast<UINT8>(rows.size());
  return EFI_SUCCESS;
}

EFI_STATUS InstallOnNewHandle(EFI_BOOT_SERVICES* bs, EFI_GUID* guid, VOID* iface) {
  // A null handle asks the boot services to create a new one for the interface.
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, guid, EFI_NATIVE_INTERFACE, iface);
}

// Points the DSDT's "GNVS" region (OperationRegion (GNVS, SystemMemory,
// DWord, Word)) at the area, through the ACPI support protocol when it is
// there; nothing to do without it.
void PatchDsdtRegion(EFI_BOOT_SERVICES* bs, const void* area, UINT16 size) {
  EFI_GUID supportGuid = EFI_ACPI_SUPPORT_PROTOCOL_GUID;
  EFI_ACPI_SUPPORT_PROTOCOL* support = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&supportGuid, nullptr, reinterpret_cast<VOID**>(&support)))) return;
  // Walks the installed tables by index until GetAcpiTable fails, which also ends the search when
  // there is no DSDT.
  for (INTN index = 0;; ++index) {
    VOID* table = nullptr;
    EFI_ACPI_TABLE_VERSION version = 0;
    UINTN handle = 0;
    if (EFI_ERROR(support->GetAcpiTable(support, index, &table, &version, &handle))) return;
    auto* t = static_cast<UINT8*>(table);
    const bool dsdt = std::memcmp(t, "DSDT", 4) == 0;
    if (dsdt) {
      UINT32 length;
      std::memcpy(&length, t + 4, 4);
      // The region's offset is a DWord in the AML, so the address must fit in 32 bits.
      const UINT32 address = static_cast<UINT32>(board::BoardHostBridge()->PointerToPhysical(area));
      // The ACPI header takes 36 bytes, so at = 38 puts the two opcode bytes at - 2 and at - 1 on
      // the first AML bytes. The bound keeps the furthest access, at + 12, inside the table.
      for (UINT32 at = 38; at + 15 <= length; ++at) {
        // Matches the encoded OperationRegion: opcode 5B 80, the name, space 00 (SystemMemory),
        // then a 0C DWord prefix and a 0B Word prefix. Their operands sit at at + 6 and at + 11
        // and are overwritten in place, so the table length stays the same.
        if (t[at - 2] == 0x5B && t[at - 1] == 0x80 && std::memcmp(t + at, "GNVS", 4) == 0 && t[at + 4] == 0x00 &&
            t[at + 5] == 0x0C && t[at + 10] == 0x0B) {
          std::memcpy(t + at + 6, &address, 4);
          std::memcpy(t + at + 11, &size, 2);
        }
      }
      // Passing back the handle from GetAcpiTable updates the existing table instead of adding a
      // second one; TRUE has the checksum recomputed after the edit.
      support->SetAcpiTable(support, t, TRUE, version, &handle);
    }
    // GetAcpiTable returned a pool copy, so it is released for each table visited, DSDT or not.
    bs->FreePool(table);
    if (dsdt) return;
  }
}

}  // namespace

// Lists the flash ranges to protect as base and size pairs. Any variant other than 2 gets the V1
// layout.
std::vector<BIOS_PROTECT_TABLE_ENTRY> BiosProtectTable(int variant) {
  if (variant == 2) {
    return {{FLASH_V2_FV_MAIN_BASE, FLASH_V2_FV_MAIN_SIZE},
            {FLASH_V2_DEVICE_MAP_BASE, FLASH_V2_DEVICE_MAP_SIZE},
            {FLASH_V2_MICROCODE_BASE, FLASH_V2_MICROCODE_SIZE},
            {FLASH_V2_BVDT_BASE & ~0xFFFU, 0x2000},  // the version table's two blocks
            {FLASH_V2_FV_BOOT_BASE, FLASH_V2_FV_BOOT_SIZE}};
  }
  return {{FLASH_V1_FV_MAIN_BASE, FLASH_V1_FV_MAIN_SIZE},
          {FLASH_V1_MICROCODE_BASE, FLASH_V1_MICROCODE_SIZE},
          {FLASH_V1_DEVICE_MAP_BASE, FLASH_V1_DEVICE_MAP_SIZE},
          {FLASH_V1_BVDT_BASE, 0x1000},
          {FLASH_V1_FV_BOOT_BASE, FLASH_V1_FV_BOOT_SIZE}};
}

EFI_STATUS GlobalNvsAreaDxeEntry(void*, void* systemTable) {
  auto* bs = static_cast<EFI_SYSTEM_TABLE*>(systemTable)->BootServices;
  auto* protocol = static_cast<GLOBAL_NVS_AREA_PROTOCOL*>(ZeroPool(bs, EfiBootServicesData, sizeof(GLOBAL_NVS_AREA_PROTOCOL)));
  if (protocol == nullptr) return EFI_OUT_OF_RESOURCES;
  // ACPI NVS pool lies in the board's RAM, below 4 GiB, where the DSDT's
  // region can reach it.
  protocol->Area = ZeroPool(bs, EfiACPIMemoryNVS, GLOBAL_NVS_AREA_SIZE);
  protocol->Area2 = ZeroPool(bs, EfiACPIMemoryNVS, GLOBAL_NVS_AREA2_SIZE);
  if (protocol->Area == nullptr || protocol->Area2 == nullptr) return EFI_OUT_OF_RESOURCES;
  // Runs before the protocol is installed, so whoever finds the protocol also finds the DSDT
  // already pointing at Area. Area2 is not patched into the table.
  PatchDsdtRegion(bs, protocol->Area, GLOBAL_NVS_AREA_SIZE);
  return InstallOnNewHandle(bs, &kGlobalNvsGuid, protocol);
}

EFI_STATUS PlatformTypeDxeEntry(void*, void* systemTable) {
  auto* bs = static_cast<EFI_SYSTEM_TABLE*>(systemTable)->BootServices;
  auto* record = static_cast<PLATFORM_TYPE_PROTOCOL*>(ZeroPool(bs, EfiBootServicesData, sizeof(PLATFORM_TYPE_PROTOCOL)));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  record->PlatformType = PLATFORM_TYPE_BOARD_DEFAULT;
  return InstallOnNewHandle(bs, &kPlatformTypeGuid, record);
}

// Names already registered are left alone, so an earlier registration wins. On a repeated call
// with the same loader, the new variant and options have no effect.
void RegisterPlatformProtocols(cores::ImageLoader& loader, int variant, DxeChipsetServicesOptions options) {
  if (!loader.IsRegistered(kGlobalNvsAreaDxe)) loader.Register(kGlobalNvsAreaDxe, GlobalNvsAreaDxeEntry);
  if (!loader.IsRegistered(kPlatformTypeDxe)) loader.Register(kPlatformTypeDxe, PlatformTypeDxeEntry);
  if (loader.IsRegistered(kDxeChipsetServicesDxe)) return;
  // Captures by value because the loader runs the entry after this function's parameters are gone.
  loader.Register(kDxeChipsetServicesDxe, [variant, options](void*, void* systemTable) -> EFI_STATUS {
    auto* bs = static_cast<EFI_SYSTEM_TABLE*>(systemTable)->BootServices;
    gBs = bs;
    gVariant = variant;
    auto* cs = static_cast<DXE_CHIPSET_SERVICES_PROTOCOL*>(
        ZeroPool(bs, EfiBootServicesData, sizeof(DXE_CHIPSET_SERVICES_PROTOCOL)));
    if (cs == nullptr) return EFI_OUT_OF_RESOURCES;
    // The reported size comes from the options, while the allocation always covers the full
    // structure. Services not selected below stay null from ZeroPool.
    cs->Size = options.size;
    if (options.withLegacyRegion) cs->LegacyRegionAccessCtrl = LegacyRegionAccessCtrl;
    if (options.withSsid) cs->ProgramChipsetSsid = ProgramChipsetSsid;
    if (options.withSkipPciRom) cs->SkipGetPciRom = SkipGetPciRom;
    if (options.withProtectTable) cs->GetBiosProtectTable = GetBiosProtectTable;
    return InstallOnNewHandle(bs, &kChipsetServicesGuid, cs);
  });
}

}  // namespace standin
