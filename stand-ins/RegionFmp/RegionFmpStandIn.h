// The region firmware management driver of the board: a runtime DXE driver
// outside the system that offers whole flash regions (the variable store's
// NV-storage volume, the factory copy of the variables) as the images of one
// EFI_FIRMWARE_MANAGEMENT_PROTOCOL, installed on its own image handle. Its
// loaded image's FilePath is the firmware-file node of its file name
// (REGION_FMP_DRIVER_FILE_GUID), which is how firmware tells it apart from
// other firmware management protocols.
//
//   GetImageInfo  one descriptor per region, of version 2 (96 bytes apart,
//                 the step firmware walks them in): ImageIndex 1..N in the
//                 order given, ImageTypeId = the region type, Size = the
//                 region size; a size smaller than the descriptors answers
//                 EFI_BUFFER_TOO_SMALL with the size needed.
//   GetImage      the whole region; a size smaller than the region (0 with
//                 no buffer included) answers EFI_BUFFER_TOO_SMALL with the
//                 region size.
//   SetImage      the whole region: the image must be exactly the region's
//                 size and a VendorCode must be given whose first byte is
//                 the 8-bit sum of the image. Only 4 KiB sectors that
//                 differ are erased and programmed, then the region is read
//                 back. Progress (when given) is told 1..100 as sectors are
//                 done. Bad input is refused before anything is written, with
//                 the reason in AbortReason (while boot services last) and in
//                 problems().
//   CheckImage, GetPackageInfo, SetPackageInfo: EFI_UNSUPPORTED.
//
// Writes go through the SMM firmware-block service over the board's SPI part
// (the chip in use at each boot), so they leave the part's counters and meet
// its power cuts.
//
//   standin::RegionFmpDriver fmp(*flash, partBase, {{kVariableRegion, base, size, u"Variable region"}, ...});
//   runner.AddComponent(&fmp);
#pragma once

#include <Uefi.h>
#include <Protocol/FirmwareManagement.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cores/BootRunner.h"

namespace board::spi {
class AttachedFlash;
}

namespace standin {

class SpiPartFlash;

inline constexpr const char* kRegionFmpDxe = "RegionFmpDxe";

struct FlashRegion {
  EFI_GUID type;        // ImageTypeId of its descriptor
  uint32_t base = 0;    // CPU address, 4 KiB aligned
  uint32_t size = 0;    // a whole number of 4 KiB sectors
  std::u16string name;  // ImageIdName
};

class RegionFmpDriver : public cores::BootComponent {
 public:
  // `partBase`: CPU address of the part's first byte. Throws
  // std::invalid_argument for a region outside the part, not sector
  // aligned, or a region type given twice.
  RegionFmpDriver(board::spi::AttachedFlash& flash, uint32_t partBase, std::vector<FlashRegion> regions);
  ~RegionFmpDriver() override;
  RegionFmpDriver(const RegionFmpDriver&) = delete;
  RegionFmpDriver& operator=(const RegionFmpDriver&) = delete;

  // Loads and starts the driver image, which installs the protocol.
  void StartDxe(cores::BootContext& ctx) override;
  void EndBoot() override;

  // This boot's protocol and image handle (null before DXE and after the boot).
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL* protocol() const;
  EFI_HANDLE image_handle() const { return image_; }
  // The firmware-block service this boot writes through (null outside a boot).
  SpiPartFlash* service() const { return service_.get(); }
  // Every refusal and failure over the driver's life, one line each.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  struct Record;
  static RegionFmpDriver* From(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* p);
  EFI_STATUS Entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st);
  const FlashRegion* RegionAt(UINT8 index) const;
  // Records the refusal, hands it out as abort reason (while boot services
  // last) and returns `status`.
  EFI_STATUS Refuse(EFI_STATUS status, const std::string& why, CHAR16** abortReason);
  EFI_STATUS Write(const FlashRegion& region, const uint8_t* image, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress);

  static EFI_STATUS EFIAPI GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINTN*, EFI_FIRMWARE_IMAGE_DESCRIPTOR*,
                                        UINT32*, UINT8*, UINTN*, UINT32*, CHAR16**);
  static EFI_STATUS EFIAPI GetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT8, VOID*, UINTN*);
  static EFI_STATUS EFIAPI SetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT8, CONST VOID*, UINTN, CONST VOID*,
                                    EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS, CHAR16**);
  static EFI_STATUS EFIAPI CheckImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT8, CONST VOID*, UINTN, UINT32*);
  static EFI_STATUS EFIAPI GetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, UINT32*, CHAR16**, UINT32*, UINT64*,
                                          UINT64*);
  static EFI_STATUS EFIAPI SetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, CONST VOID*, UINTN, CONST VOID*, UINT32,
                                          CONST CHAR16*);

  board::spi::AttachedFlash& flash_;
  uint32_t partBase_;
  std::vector<FlashRegion> regions_;
  cores::DxeCore* dxe_ = nullptr;
  std::unique_ptr<SpiPartFlash> service_;
  Record* record_ = nullptr;  // in runtime pool: the firmware sees it at OS time too
  EFI_HANDLE image_ = nullptr;
  std::vector<std::string> problems_;
};

// How firmware finds the region protocol (tests and scenarios play that
// firmware): the firmware management protocol on the handle whose loaded
// image's FilePath begins with the firmware-file node of
// REGION_FMP_DRIVER_FILE_GUID; null when none.
EFI_FIRMWARE_MANAGEMENT_PROTOCOL* FindRegionFmp(EFI_BOOT_SERVICES* bs);

}  // namespace standin
