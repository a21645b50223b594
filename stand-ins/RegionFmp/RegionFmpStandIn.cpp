/*
 * Offers regions of the board's flash part as updatable images through a firmware management
 * protocol. StartDxe builds a flash service for the selected chip, then registers, loads and
 * starts the driver, whose Entry installs the protocol on its own image handle. Calls arrive
 * through static functions, which find the driver object again through the record around the
 * interface; reads and writes then go to the flash service. Refuse records failures and can hand
 * the caller a text. EndBoot drops all per-boot state, so each boot has to go through StartDxe
 * again. FindRegionFmp picks this instance out by the driver's file GUID.
 */
#include "RegionFmpStandIn.h"

#include <Guid/SecureFlash.h>
#include <Protocol/DevicePath.h>
#include <Protocol/LoadedImage.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "SpiPartFlash.h"
#include "board/board.h"
#include "board/spi/flash.h"
#include "cores/DispatchLog.h"
#include "cores/DxeCore.h"
#include "cores/Loader.h"

namespace standin {
namespace {

EFI_GUID kFmpGuid = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;
const EFI_GUID kDriverFile = REGION_FMP_DRIVER_FILE_GUID;
constexpr uint32_t kSector = board::spi::kSectorSize;
constexpr uint32_t kPage = board::spi::kPageSize;
constexpr CHAR16 kVersionName[] = u"1";

// Descriptors of version 2: the fields up to LowestSupportedImageVersion, in
// 96-byte steps (the natural padding of a 64-bit build), which is the step
// the firmware's region access walks.
constexpr UINT32 kDescriptorVersion = 2;
// LastAttemptVersion is the first field that version 2 lacks, so its offset is where the copied
// fields end.
constexpr size_t kDescriptorFields = offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, LastAttemptVersion);
// Rounds up to a multiple of 8: fields ending at byte 92 give (92 + 7) & ~7 = 96.
constexpr size_t kDescriptorSize = (kDescriptorFields + 7) & ~size_t{7};
static_assert(kDescriptorSize == 96, "version-2 descriptors are 96 bytes apart");

using board::Hex;

// The driver's FilePath as a volume's dispatcher gives it: the node of its
// firmware file, then the end.
struct DriverFilePath {
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH file;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(DriverFilePath) == 24, "file node and end node, packed");

DriverFilePath MakeDriverFilePath() {
  DriverFilePath path{};
  path.file.Header.Type = MEDIA_DEVICE_PATH;
  path.file.Header.SubType = MEDIA_PIWG_FW_FILE_DP;
  // Only the low length byte is set: the nodes are 20 and 4 bytes long, and the high byte is
  // already 0 from the initialisation.
  path.file.Header.Length[0] = sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH);
  path.file.FvFileName = kDriverFile;
  path.end.Type = END_DEVICE_PATH_TYPE;
  path.end.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  path.end.Length[0] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  return path;
}

// Turns the firmware-block service's write access off again on every way
// out, a power cut's unwinding included.
class WriteAccess {
 public:
  explicit WriteAccess(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* service) : service_(service) {
    service_->SetWriteAccess(service_, TRUE);
  }
  ~WriteAccess() { service_->SetWriteAccess(service_, FALSE); }
  WriteAccess(const WriteAccess&) = delete;
  WriteAccess& operator=(const WriteAccess&) = delete;

 private:
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* service_;
};

}  // namespace

// The protocol first: From() turns the interface back into the record.
struct RegionFmpDriver::Record {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL protocol;
  RegionFmpDriver* self;
};

// Everything the later calls rely on is checked here, once: whole sectors, regions inside the
// part, distinct types. Write and GetImage do not check the bounds again.
RegionFmpDriver::RegionFmpDriver(board::spi::AttachedFlash& flash, uint32_t partBase, std::vector<FlashRegion> regions)
    : flash_(flash), partBase_(partBase), regions_(std::move(regions)) {
  static_assert(offsetof(Record, protocol) == 0, "interface first in its record");
  // Image indexes and the descriptor count are single bytes, and indexes start at 1, so the number
  // of regions has to stay within a byte.
  if (regions_.empty() || regions_.size() > 0xFE) throw std::invalid_argument("region FMP: 1 to 254 regions");
  const uint64_t partSize = flash_.selected().size();
  for (size_t i = 0; i < regions_.size(); ++i) {
    const FlashRegion& r = regions_[i];
    // The base is compared with partBase_ before the subtraction, which could otherwise wrap, and
    // 64-bit arithmetic keeps the sum from overflowing. In an 8 MiB part at 0xFF800000, base
    // 0xFFFF0000 with size 0x10000 gives 0x7F0000 + 0x10000 = 0x800000, which just fits.
    if (r.size == 0 || r.base % kSector != 0 || r.size % kSector != 0 || r.base < partBase_ ||
        uint64_t{r.base} - partBase_ + r.size > partSize) {
      throw std::invalid_argument("region FMP: region " + Hex(r.base) + "+" + Hex(r.size) +
                                  " is not whole sectors inside the part");
    }
    for (size_t j = 0; j < i; ++j) {
      // Descriptors carry the type as their GUID, so two regions of one type could not be told
      // apart by it.
      if (std::memcmp(&regions_[j].type, &r.type, sizeof r.type) == 0) {
        throw std::invalid_argument("region FMP: a region type given twice");
      }
    }
  }
}

RegionFmpDriver::~RegionFmpDriver() = default;

EFI_FIRMWARE_MANAGEMENT_PROTOCOL* RegionFmpDriver::protocol() const {
  return record_ != nullptr ? &record_->protocol : nullptr;
}

// The service has to exist before the image starts, because the protocol can be called as soon as
// Entry has installed it. A failed load or start is noted in problems_ and does not stop the boot.
void RegionFmpDriver::StartDxe(cores::BootContext& ctx) {
  dxe_ = ctx.dxe;
  // The chip in use is chosen at every reset.
  service_ = std::make_unique<SpiPartFlash>(ctx.board.clock(), partBase_, flash_.selected(),
                                            std::vector<FW_BLOCK_REGION_ENTRY>{});
  // The lambda keeps a plain pointer to this object, which therefore has to outlive any start of
  // the registered image.
  ctx.runner.Loader().Register(kRegionFmpDxe, [this](void* image, void* st) {
    return Entry(static_cast<EFI_HANDLE>(image), static_cast<EFI_SYSTEM_TABLE*>(st));
  });
  DriverFilePath path = MakeDriverFilePath();
  cores::DxeCore::LoadOptions options;
  options.kind = cores::ImageKind::RuntimeDriver;
  options.filePath = &path.file.Header;
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = ctx.dxe->LoadModule(kRegionFmpDxe, options, &image);
  if (!EFI_ERROR(status)) status = ctx.dxe->StartImage(image);
  if (EFI_ERROR(status)) problems_.push_back("driver not started: " + cores::StatusText(status));
}

void RegionFmpDriver::EndBoot() {
  // The pool went with the boot's memory.
  record_ = nullptr;
  image_ = nullptr;
  dxe_ = nullptr;
  service_.reset();
}

EFI_STATUS RegionFmpDriver::Entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  EFI_BOOT_SERVICES* bs = st->BootServices;
  VOID* memory = nullptr;
  // Runtime memory, because the interface stays in use after ExitBootServices, when boot-services
  // memory may be reused.
  EFI_STATUS status = bs->AllocatePool(EfiRuntimeServicesData, sizeof(Record), &memory);
  if (EFI_ERROR(status) || memory == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* record = static_cast<Record*>(memory);
  // The initialisers follow the member order of the protocol structure.
  record->protocol = {GetImageInfo, GetImage, SetImage, CheckImage, GetPackageInfo, SetPackageInfo};
  record->self = this;
  // Installing on the image's own handle puts the interface beside the loaded image protocol,
  // which is where FindRegionFmp looks for the file GUID.
  status = bs->InstallProtocolInterface(&image, &kFmpGuid, EFI_NATIVE_INTERFACE, &record->protocol);
  if (EFI_ERROR(status)) {
    bs->FreePool(memory);
    return status;
  }
  // Remembered only after the installation succeeded, so protocol() does not return an interface
  // whose record was freed.
  record_ = record;
  image_ = image;
  return EFI_SUCCESS;
}

// The cast holds only because the protocol sits at offset 0 of Record, and only for interfaces
// that Entry created. Null is passed on for the callers to refuse.
RegionFmpDriver* RegionFmpDriver::From(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* p) {
  return p == nullptr ? nullptr : reinterpret_cast<Record*>(p)->self;
}

// Indexes are 1-based: with three regions, 1 to 3 are valid, while 0 and 4 give null.
const FlashRegion* RegionFmpDriver::RegionAt(UINT8 index) const {
  return index >= 1 && index <= regions_.size() ? &regions_[index - 1] : nullptr;
}

// The problem is recorded and the given status returned whether or not the text can be delivered:
// a failed allocation only leaves the abort reason null. A delivered text belongs to the caller,
// as nothing here frees it.
EFI_STATUS RegionFmpDriver::Refuse(EFI_STATUS status, const std::string& why, CHAR16** abortReason) {
  problems_.push_back(why + " (" + cores::StatusText(status) + ")");
  if (abortReason == nullptr) return status;
  *abortReason = nullptr;
  // Pool allocation ends with ExitBootServices, so from then on the caller gets the status alone.
  if (dxe_ == nullptr || dxe_->BootServicesExited()) return status;
  VOID* memory = nullptr;
  // One extra character for the terminator: a three-letter reason takes (3 + 1) * 2 = 8 bytes.
  const size_t size = (why.size() + 1) * sizeof(CHAR16);
  if (EFI_ERROR(dxe_->BootServices()->AllocatePool(EfiBootServicesData, size, &memory)) || memory == nullptr) {
    return status;
  }
  auto* text = static_cast<CHAR16*>(memory);
  // Going through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (size_t i = 0; i < why.size(); ++i) text[i] = static_cast<unsigned char>(why[i]);
  text[why.size()] = 0;
  *abortReason = text;
  return status;
}

EFI_STATUS EFIAPI RegionFmpDriver::GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* p, UINTN* infoSize,
                                                EFI_FIRMWARE_IMAGE_DESCRIPTOR* info, UINT32* descriptorVersion,
                                                UINT8* descriptorCount, UINTN* descriptorSize, UINT32* packageVersion,
                                                CHAR16** packageVersionName) {
  RegionFmpDriver* self = From(p);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (infoSize == nullptr) return self->Refuse(EFI_INVALID_PARAMETER, "GetImageInfo: no size", nullptr);
  const UINTN needed = self->regions_.size() * kDescriptorSize;
  // Tested before the other pointers, so a caller can ask for the size with 0 and null outputs;
  // two regions answer 192. Such a query is normal use and is not recorded as a problem.
  if (*infoSize < needed) {
    *infoSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (info == nullptr || descriptorVersion == nullptr || descriptorCount == nullptr || descriptorSize == nullptr ||
      packageVersion == nullptr || packageVersionName == nullptr) {
    return self->Refuse(EFI_INVALID_PARAMETER, "GetImageInfo: an output pointer is missing", nullptr);
  }
  for (size_t i = 0; i < self->regions_.size(); ++i) {
    const FlashRegion& r = self->regions_[i];
    EFI_FIRMWARE_IMAGE_DESCRIPTOR d{};
    d.ImageIndex = static_cast<UINT8>(i + 1);
    d.ImageTypeId = r.type;
    d.ImageId = i + 1;
    // Points into regions_, so the name is valid only while this object lives.
    d.ImageIdName = const_cast<CHAR16*>(r.name.c_str());
    d.Version = 1;
    d.VersionName = const_cast<CHAR16*>(kVersionName);
    d.Size = r.size;
    d.AttributesSupported = IMAGE_ATTRIBUTE_IMAGE_UPDATABLE | IMAGE_ATTRIBUTE_IN_USE;
    d.AttributesSetting = IMAGE_ATTRIBUTE_IMAGE_UPDATABLE | IMAGE_ATTRIBUTE_IN_USE;
    d.LowestSupportedImageVersion = 1;
    // The step is counted in bytes, since the full structure is larger than a version-2 descriptor
    // and indexing `info` would go too far.
    auto* at = reinterpret_cast<uint8_t*>(info) + i * kDescriptorSize;
    // Clears the padding after the last copied field too, so no old buffer contents remain in the
    // 96 bytes.
    std::memset(at, 0, kDescriptorSize);
    std::memcpy(at, &d, kDescriptorFields);
  }
  *infoSize = needed;
  *descriptorVersion = kDescriptorVersion;
  *descriptorCount = static_cast<UINT8>(self->regions_.size());
  *descriptorSize = kDescriptorSize;
  *packageVersion = 0xFFFFFFFF;  // no package version
  *packageVersionName = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegionFmpDriver::GetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* p, UINT8 index, VOID* image,
                                            UINTN* imageSize) {
  RegionFmpDriver* self = From(p);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (imageSize == nullptr) return self->Refuse(EFI_INVALID_PARAMETER, "GetImage: no size", nullptr);
  const FlashRegion* region = self->RegionAt(index);
  if (region == nullptr) {
    return self->Refuse(EFI_INVALID_PARAMETER, "GetImage: no image " + std::to_string(index), nullptr);
  }
  // Also serves as the size query, and therefore comes before the check of the buffer pointer.
  if (*imageSize < region->size) {
    *imageSize = region->size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (image == nullptr) return self->Refuse(EFI_INVALID_PARAMETER, "GetImage: no buffer", nullptr);
  if (self->service_ == nullptr) return self->Refuse(EFI_NOT_READY, "GetImage: no flash service", nullptr);
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* fwb = self->service_->protocol();
  UINTN n = region->size;
  // A read that succeeds but returns fewer bytes than the region holds counts as a failure too.
  if (EFI_ERROR(fwb->Read(fwb, region->base, 0, &n, static_cast<UINT8*>(image))) || n != region->size) {
    return self->Refuse(EFI_DEVICE_ERROR, "GetImage: the region at " + Hex(region->base) + " did not read", nullptr);
  }
  *imageSize = region->size;
  return EFI_SUCCESS;
}

// Index, image, size, vendor code and sum are all checked before Write is called, so an image
// refused by them leaves the flash untouched.
EFI_STATUS EFIAPI RegionFmpDriver::SetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* p, UINT8 index, CONST VOID* image,
                                            UINTN imageSize, CONST VOID* vendorCode,
                                            EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress,
                                            CHAR16** abortReason) {
  RegionFmpDriver* self = From(p);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // Cleared first, so the caller finds null after a success as well.
  if (abortReason != nullptr) *abortReason = nullptr;
  const FlashRegion* region = self->RegionAt(index);
  if (region == nullptr) {
    return self->Refuse(EFI_INVALID_PARAMETER, "SetImage: no image " + std::to_string(index), abortReason);
  }
  if (image == nullptr) {
    return self->Refuse(EFI_INVALID_PARAMETER, "SetImage: no image", abortReason);
  }
  // The size has to match exactly; a shorter image would make Write read past its end.
  if (imageSize != region->size) {
    return self->Refuse(EFI_INVALID_PARAMETER,
                        "SetImage: the image is " + std::to_string(imageSize) + " bytes, the region " +
                            std::to_string(region->size),
                        abortReason);
  }
  const auto* bytes = static_cast<const uint8_t*>(image);
  // The firmware's region access always hands over the image's 8-bit sum. A
  // caller without it is not that access: the capsule hand-over at boot gives
  // every firmware management protocol a NULL vendor code, and without this
  // refusal an operating-system capsule carrying a region's GUID and size
  // would rewrite the variable store or the factory copy.
  if (vendorCode == nullptr) {
    return self->Refuse(EFI_INVALID_PARAMETER,
                        "SetImage: no vendor code (the image's 8-bit sum); a region is written only with it",
                        abortReason);
  }
  uint8_t sum = 0;
  // The sum wraps at 256: bytes 0xFF and 0x02 add up to 0x01.
  for (UINTN i = 0; i < imageSize; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  const uint8_t expected = *static_cast<const uint8_t*>(vendorCode);
  if (sum != expected) {
    return self->Refuse(EFI_INVALID_PARAMETER,
                        "SetImage: the image sums to " + Hex(sum) + ", the vendor code says " + Hex(expected),
                        abortReason);
  }
  if (self->service_ == nullptr) return self->Refuse(EFI_NOT_READY, "SetImage: no flash service", abortReason);
  const EFI_STATUS status = self->Write(*region, bytes, progress);
  if (EFI_ERROR(status)) {
    return self->Refuse(status, "SetImage: writing the region at " + Hex(region->base) + " failed", abortReason);
  }
  return EFI_SUCCESS;
}

// Works in two passes: each differing sector is erased and programmed, then the whole region is
// compared with the image. There is no rollback, so an error part way leaves the sectors before it
// already rewritten.
EFI_STATUS RegionFmpDriver::Write(const FlashRegion& region, const uint8_t* image,
                                  EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress) {
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* fwb = service_->protocol();
  // Held until the function returns, so the early error returns below also end write access.
  WriteAccess access(fwb);
  const uint32_t sectors = region.size / kSector;
  std::vector<uint8_t> current(kSector);
  if (progress != nullptr) progress(1);
  for (uint32_t s = 0; s < sectors; ++s) {
    const uint32_t address = region.base + s * kSector;
    const uint8_t* wanted = image + size_t{s} * kSector;
    UINTN n = kSector;
    if (EFI_ERROR(fwb->Read(fwb, address, 0, &n, current.data()))) return EFI_DEVICE_ERROR;
    // Sectors that already match are neither erased nor programmed, which means writing the same
    // image again changes nothing.
    if (std::memcmp(current.data(), wanted, kSector) != 0) {
      n = kSector;
      // Programming flash only clears bits, so the sector has to be brought back to 0xFF first.
      if (EFI_ERROR(fwb->EraseBlocks(fwb, address, &n))) return EFI_DEVICE_ERROR;
      // Erased pages stay as they are.
      for (uint32_t at = 0; at < kSector; at += kPage) {
        if (std::all_of(wanted + at, wanted + at + kPage, [](uint8_t b) { return b == 0xFF; })) continue;
        n = kPage;
        if (EFI_ERROR(fwb->Write(fwb, address + at, &n, const_cast<uint8_t*>(wanted + at)))) return EFI_DEVICE_ERROR;
      }
    }
    // Maps the finished sectors to the range up to 100, after the 1 reported at the start: four
    // sectors give 25, 50, 75 and 100. Skipped sectors count too.
    if (progress != nullptr) progress(1 + (s + 1) * 99 / sectors);
  }
  // The service does not read back what it programmed.
  for (uint32_t s = 0; s < sectors; ++s) {
    UINTN n = kSector;
    if (EFI_ERROR(fwb->Read(fwb, region.base + s * kSector, 0, &n, current.data())) ||
        std::memcmp(current.data(), image + size_t{s} * kSector, kSector) != 0) {
      return EFI_DEVICE_ERROR;
    }
  }
  return EFI_SUCCESS;
}

// Other drivers may publish the same protocol, so the match is made on the firmware file name in
// the loaded image's path. Returns null when no handle matches.
EFI_FIRMWARE_MANAGEMENT_PROTOCOL* FindRegionFmp(EFI_BOOT_SERVICES* bs) {
  EFI_GUID loadedImage = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (bs == nullptr || EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &kFmpGuid, nullptr, &count, &handles))) {
    return nullptr;
  }
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL* found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i) {
    void* li = nullptr;
    void* fmp = nullptr;
    // Handles without a loaded image are skipped, since they offer no file path to compare.
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &loadedImage, &li)) || li == nullptr ||
        EFI_ERROR(bs->HandleProtocol(handles[i], &kFmpGuid, &fmp))) {
      continue;
    }
    const EFI_DEVICE_PATH_PROTOCOL* node = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(li)->FilePath;
    // Only the first path node is examined, and its type is checked before the cast to a file
    // node.
    if (node == nullptr || node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_PIWG_FW_FILE_DP) continue;
    const EFI_GUID& name = reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(node)->FvFileName;
    if (std::memcmp(&name, &kDriverFile, sizeof name) == 0) found = static_cast<EFI_FIRMWARE_MANAGEMENT_PROTOCOL*>(fmp);
  }
  // The buffer from LocateHandleBuffer belongs to the caller. The interface found is not part of
  // it and stays valid.
  bs->FreePool(handles);
  return found;
}

// This and the two package functions fill their slots in the protocol, so a caller gets a status
// rather than jumping through a null pointer.
EFI_STATUS EFIAPI RegionFmpDriver::CheckImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT8, CONST VOID*, UINTN, UINT32*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI RegionFmpDriver::GetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT32*, CHAR16**, UINT32*, UINT64*,
                                                  UINT64*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI RegionFmpDriver::SetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, CONST VOID*, UINTN, CONST VOID*,
                                                  UINT32, CONST CHAR16*) {
  return EFI_UNSUPPORTED;
}

}  // namespace standin
