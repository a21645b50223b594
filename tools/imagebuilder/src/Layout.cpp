/*
 * Describes which area lies where in the flash part for the two board variants. BoardLayoutFor
 * picks a table of areas, whose addresses and sizes come from the flash layout headers, and adds
 * the descriptor regions. An area may name a parent, which makes the flat list a tree. Validate
 * checks that tree, but BoardLayoutFor doesn't call it; BuildImage does so before it uses a
 * layout. Find and Get are the lookups by name.
 */
#include "imagebuilder/Layout.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <FlashLayoutV1.h>
#include <FlashLayoutV2.h>

namespace imagebuilder {

namespace {

// Names of the volumes, carried in their extended headers and in the device map.
const Guid kFvMainName = Guid::Parse("AA550B70-5EDB-431B-BDCE-A7373C3A75B4");
const Guid kFvBootName = Guid::Parse("08705F92-F9FA-4364-8127-796126529501");

// Fills the fields common to every kind of area; Volume and Nv call it and then change the kind.
// An empty parent marks a top-level area, which Validate treats differently from a nested one.
Area Data(std::string_view name, std::uint32_t base, std::uint32_t size, std::string owner,
          std::string_view parent = {}) {
  Area a;
  a.name = std::string(name);
  a.base = base;
  a.size = size;
  a.kind = AreaKind::Data;
  a.parent = std::string(parent);
  a.owner = std::move(owner);
  return a;
}

// Volumes made here are top-level, since no parent is passed on. BuildImage copies volumeName into
// the volume's spec, from where it reaches the extended header.
Area Volume(std::string_view name, std::uint32_t base, std::uint32_t size, const Guid& volumeName, std::string owner) {
  Area a = Data(name, base, size, std::move(owner));
  a.kind = AreaKind::FirmwareVolume;
  a.volumeName = volumeName;
  return a;
}

// The area name is fixed, so a layout can hold one such volume; a second would fail the duplicate
// check in Validate.
Area Nv(std::uint32_t base, std::uint32_t size) {
  Area a = Data(area::kNvStorage, base, size, "NV-storage volume: FVB services, variable services");
  a.kind = AreaKind::NvStorage;
  return a;
}

// Expands to the general-purpose area followed by the areas nested in it. V is pasted into the
// constant names, so V1 reads FLASH_V1_GPNV_BASE. The list ends without a comma, which the place
// of use has to add.
#define GPNV_AREAS(V)                                                                                          \
  Data(area::kGpnv, FLASH_##V##_GPNV_BASE, FLASH_##V##_GPNV_SIZE, "general-purpose NV area"),                 \
      Data(area::kGpnvHeader, FLASH_##V##_GPNV_HEADER_BASE, FLASH_##V##_GPNV_HEADER_SIZE, "GPNV header",      \
           area::kGpnv),                                                                                       \
      Data(area::kEventLog, FLASH_##V##_EVENT_LOG_BASE, FLASH_##V##_EVENT_LOG_SIZE,                            \
           "flash event log (event-log service)", area::kGpnv),                                                \
      Data(area::kGpnvBlock1, FLASH_##V##_GPNV_BLOCK1_BASE, FLASH_##V##_GPNV_BLOCK1_SIZE, "GPNV block",        \
           area::kGpnv),                                                                                       \
      Data(area::kGpnvBlock2, FLASH_##V##_GPNV_BLOCK2_BASE, FLASH_##V##_GPNV_BLOCK2_SIZE, "GPNV block",        \
           area::kGpnv),                                                                                       \
      Data(area::kGpnvBlock3, FLASH_##V##_GPNV_BLOCK3_BASE, FLASH_##V##_GPNV_BLOCK3_SIZE, "GPNV block",        \
           area::kGpnv)

// Works like GPNV_AREAS but nests two levels deep: the update flag block names the spare area as
// its parent, and the spare area names the NV-storage volume. Validate compares siblings with each
// other, so the flag block doesn't count as an overlap with the spare area around it. The variable
// store area has to begin at the base of the volume, or BuildNvStorage throws.
#define NV_AREAS(V)                                                                                            \
  Nv(FLASH_##V##_NV_STORAGE_BASE, FLASH_##V##_NV_STORAGE_SIZE),                                                \
      Data(area::kNvVariableStore, FLASH_##V##_NV_VARIABLE_STORE_BASE, FLASH_##V##_NV_VARIABLE_STORE_SIZE,     \
           "volume header and \"$VSS\" variable store", area::kNvStorage),                                     \
      Data(area::kFtwWorking, FLASH_##V##_FTW_WORKING_BASE, FLASH_##V##_FTW_WORKING_SIZE,                      \
           "fault-tolerant-write working block", area::kNvStorage),                                            \
      Data(area::kFtwSpare, FLASH_##V##_FTW_SPARE_BASE, FLASH_##V##_FTW_SPARE_SIZE,                            \
           "fault-tolerant-write spare area", area::kNvStorage),                                               \
      Data(area::kUpdateFlag, FLASH_##V##_UPDATE_FLAG_BASE, FLASH_##V##_UPDATE_FLAG_SIZE,                      \
           "update-in-progress block (capsule update, early policy)", area::kFtwSpare),                        \
      Data(area::kFactoryCopy, FLASH_##V##_FACTORY_COPY_BASE, FLASH_##V##_FACTORY_COPY_SIZE,                   \
           "factory default copy of the variables", area::kNvStorage)

// The order of the entries has no effect on the checks, because Validate sorts by address. The
// top-level entries together must cover the BIOS region without gaps, which is why reserved ranges
// are listed as areas too.
std::vector<Area> Variant1Areas() {
  return {
      Data(area::kHeadData, FLASH_V1_HEAD_DATA_BASE, FLASH_V1_HEAD_DATA_SIZE, "data outside the volumes"),
      Volume(area::kFvMain, FLASH_V1_FV_MAIN_BASE, FLASH_V1_FV_MAIN_SIZE, kFvMainName,
             "main volume: DXE, SMM and runtime modules"),
      Data(area::kErstStore, FLASH_V1_ERST_STORE_BASE, FLASH_V1_ERST_STORE_SIZE, "APEI error-record store"),
      Data(area::kMemoryConfig, FLASH_V1_MEMORY_CONFIG_BASE, FLASH_V1_MEMORY_CONFIG_SIZE,
           "memory configuration record"),
      Data(area::kMicrocode, FLASH_V1_MICROCODE_BASE, FLASH_V1_MICROCODE_SIZE, "CPU microcode updates"),
      Data(area::kDmi, FLASH_V1_DMI_BASE, FLASH_V1_DMI_SIZE, "\"$DMI\" block of the DMI tool"),
      Data(area::kDeviceMap, FLASH_V1_DEVICE_MAP_BASE, FLASH_V1_DEVICE_MAP_SIZE, "flash device map"),
      GPNV_AREAS(V1),
      Data(area::kOemActivation, FLASH_V1_OEM_ACTIVATION_BASE, FLASH_V1_OEM_ACTIVATION_SIZE,
           "OEM activation data"),
      Data(area::kBvdt, FLASH_V1_BVDT_BASE, FLASH_V1_BVDT_SIZE, "BIOS version data table"),
      Data(area::kReserved1, FLASH_V1_RESERVED1_BASE, FLASH_V1_RESERVED1_SIZE, "reserved, erased"),
      NV_AREAS(V1),
      Data(area::kReserved2, FLASH_V1_RESERVED2_BASE, FLASH_V1_RESERVED2_SIZE, "reserved, erased"),
      Volume(area::kFvBoot, FLASH_V1_FV_BOOT_BASE, FLASH_V1_FV_BOOT_SIZE, kFvBootName,
             "boot volume: SEC, PEI core, PEIMs"),
  };
}

// Compared with variant 1, this table adds the default variables, the interface table block and
// one more reserved range, and has no OEM activation area. Code that asks for such an area by name
// must expect Get to throw, or use Find, for the other variant.
std::vector<Area> Variant2Areas() {
  return {
      Data(area::kHeadData, FLASH_V2_HEAD_DATA_BASE, FLASH_V2_HEAD_DATA_SIZE, "data outside the volumes"),
      Volume(area::kFvMain, FLASH_V2_FV_MAIN_BASE, FLASH_V2_FV_MAIN_SIZE, kFvMainName,
             "main volume: DXE, SMM and runtime modules"),
      Data(area::kErstStore, FLASH_V2_ERST_STORE_BASE, FLASH_V2_ERST_STORE_SIZE, "APEI error-record store"),
      Data(area::kVariableDefaults, FLASH_V2_VARIABLE_DEFAULTS_BASE, FLASH_V2_VARIABLE_DEFAULTS_SIZE,
           "\"$VSS\" store of default variables"),
      Data(area::kDeviceMap, FLASH_V2_DEVICE_MAP_BASE, FLASH_V2_DEVICE_MAP_SIZE, "flash device map"),
      Data(area::kMemoryConfig, FLASH_V2_MEMORY_CONFIG_BASE, FLASH_V2_MEMORY_CONFIG_SIZE,
           "memory configuration record"),
      Data(area::kMicrocode, FLASH_V2_MICROCODE_BASE, FLASH_V2_MICROCODE_SIZE, "CPU microcode updates"),
      Data(area::kDmi, FLASH_V2_DMI_BASE, FLASH_V2_DMI_SIZE, "\"$DMI\" block of the DMI tool"),
      GPNV_AREAS(V2),
      Data(area::kReserved0, FLASH_V2_RESERVED0_BASE, FLASH_V2_RESERVED0_SIZE, "reserved, erased"),
      Data(area::kBvdt, FLASH_V2_BVDT_BASE, FLASH_V2_BVDT_SIZE, "BIOS version data table"),
      Data(area::kReserved1, FLASH_V2_RESERVED1_BASE, FLASH_V2_RESERVED1_SIZE, "reserved, erased"),
      Data(area::kFit, FLASH_V2_FIT_BASE, FLASH_V2_FIT_SIZE, "firmware interface table block"),
      NV_AREAS(V2),
      Data(area::kReserved2, FLASH_V2_RESERVED2_BASE, FLASH_V2_RESERVED2_SIZE, "reserved, erased"),
      Volume(area::kFvBoot, FLASH_V2_FV_BOOT_BASE, FLASH_V2_FV_BOOT_SIZE, kFvBootName,
             "boot volume: SEC, PEI core, PEIMs"),
  };
}

std::string Hex(std::uint64_t v) {
  // The longest result is "0x" plus 16 digits and the terminator, 19 bytes, so the buffer is large
  // enough for any 64-bit value.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// Returns null for an unknown name. The pointer leads into the areas vector, so it becomes invalid
// when the vector grows or the layout is destroyed.
const Area* BoardLayout::Find(std::string_view name) const {
  for (const auto& a : areas) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// For callers that can't go on without the area: an unknown name throws instead of giving null.
// BuildImage uses this to reject fillers for areas that the variant lacks.
const Area& BoardLayout::Get(std::string_view name) const {
  const Area* a = Find(name);
  if (!a) throw ImageBuildError("variant " + std::to_string(variant) + " has no area named \"" + std::string(name) + "\"");
  return *a;
}

// Collects the problems instead of stopping at the first, so one run shows them together; an empty
// result means the layout passed. The first loop checks each area by itself and against its
// parent, and the second checks areas that share a parent against each other.
std::vector<std::string> BoardLayout::Validate() const {
  std::vector<std::string> errors;
  // The sum is 64-bit because a region that reaches 4 GiB has an end that doesn't fit in 32 bits:
  // 0xFF800000 + 0x800000 = 0x100000000. The other end addresses below are widened for the same
  // reason.
  const std::uint64_t biosEnd = static_cast<std::uint64_t>(biosBase) + biosSize;
  std::map<std::string, std::vector<const Area*>> children;
  for (std::size_t i = 0; i < areas.size(); ++i) {
    const Area& a = areas[i];
    // Comparing with the earlier areas alone reports each pair of equal names once.
    for (std::size_t j = 0; j < i; ++j) {
      if (areas[j].name == a.name) errors.push_back("area name " + a.name + " used twice");
    }
    if (a.size == 0) errors.push_back(a.name + " is empty");
    if (a.base < biosBase || static_cast<std::uint64_t>(a.base) + a.size > biosEnd) {
      errors.push_back(a.name + " [" + Hex(a.base) + ", +" + Hex(a.size) + ") lies outside the BIOS region");
    }
    // Applies to the NV-storage volume as well as to firmware volumes. BuildNvStorage describes
    // its volume in blocks of 0x1000 bytes, and a size that isn't a multiple of that would make
    // EncodeVolumeHeader throw.
    if (a.kind != AreaKind::Data && (a.base % 0x1000 != 0 || a.size % 0x1000 != 0)) {
      errors.push_back(a.name + " is a volume but not a whole number of 4 KiB blocks");
    }
    if (!a.parent.empty()) {
      const Area* p = Find(a.parent);
      if (!p) {
        errors.push_back(a.name + " names an unknown parent " + a.parent);
      } else if (a.base < p->base || static_cast<std::uint64_t>(a.base) + a.size > static_cast<std::uint64_t>(p->base) + p->size) {
        errors.push_back(a.name + " does not lie inside its parent " + p->name);
      }
    }
    // Top-level areas are collected under the empty name. An area with an unknown parent is still
    // grouped, so overlaps with its siblings are reported as well.
    children[a.parent].push_back(&a);
  }
  for (auto& [parent, list] : children) {
    // Once the list is sorted by base, comparing neighbours is enough to notice an overlap: an
    // area that reaches into any later one also reaches into the next. With areas at 0x0 of size
    // 0x3000 and at 0x2000, the end 0x3000 lies above 0x2000 and is reported.
    std::sort(list.begin(), list.end(), [](const Area* x, const Area* y) { return x->base < y->base; });
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (static_cast<std::uint64_t>(list[i - 1]->base) + list[i - 1]->size > list[i]->base) {
        errors.push_back(list[i - 1]->name + " overlaps " + list[i]->name);
      }
    }
    // Children may leave parts of their parent uncovered, but the top level has to fill the BIOS
    // region from its base to its end.
    if (parent.empty()) {
      std::uint64_t at = biosBase;
      for (const Area* a : list) {
        if (a->base > at) errors.push_back("gap before " + a->name + " at " + Hex(at));
        // The maximum keeps the position from moving back when a short area lies inside a longer
        // one before it. Such a pair is reported as an overlap above and shouldn't cause a false
        // gap as well.
        at = std::max<std::uint64_t>(at, static_cast<std::uint64_t>(a->base) + a->size);
      }
      if (at != biosEnd) errors.push_back("top-level areas end at " + Hex(at) + ", not at the end of the BIOS region");
    }
  }
  return errors;
}

// Accepts variants 1 and 2 and throws for others. Part size, BIOS region and descriptor regions
// are the same for both; the list of areas is what differs.
BoardLayout BoardLayoutFor(int variant) {
  BoardLayout layout;
  layout.variant = variant;
  layout.partBase = FLASH_PART_BASE;
  layout.partSize = FLASH_PART_SIZE;
  layout.biosBase = FLASH_BIOS_BASE;
  layout.biosSize = FLASH_BIOS_SIZE;
  if (variant == 1) {
    layout.areas = Variant1Areas();
  } else if (variant == 2) {
    layout.areas = Variant2Areas();
  } else {
    throw ImageBuildError("unknown board variant " + std::to_string(variant) + " (1 or 2)");
  }
  layout.descriptor.partSize = FLASH_PART_SIZE;
  layout.descriptor.descriptor = {FLASH_REGION_DESCRIPTOR_OFFSET, FLASH_REGION_DESCRIPTOR_SIZE};
  // The BIOS region is given here as an offset in the part and above as an address. BuildImage
  // compares the two and refuses a layout in which they disagree.
  layout.descriptor.bios = {FLASH_REGION_BIOS_OFFSET, FLASH_REGION_BIOS_SIZE};
  layout.descriptor.me = {FLASH_REGION_ME_OFFSET, FLASH_REGION_ME_SIZE};
  layout.descriptor.gbe = {FLASH_REGION_GBE_OFFSET, FLASH_REGION_GBE_SIZE};
  layout.descriptor.pdr = {FLASH_REGION_PDR_OFFSET, FLASH_REGION_PDR_SIZE};
  return layout;
}

}  // namespace imagebuilder
