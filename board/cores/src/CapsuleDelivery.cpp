/*
 * Hands one capsule to the firmware management protocol that claims its GUID.
 * DeliverToFirmwareManagement checks the header, copies the list of protocol handles, reads their
 * image descriptors and calls SetImage on the first whose ImageTypeId equals the capsule GUID.
 * That call ends the search whatever its status, and why receives a text for the outcome.
 */
#include <Protocol/FirmwareManagement.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cores/Capsule.h"

namespace cores::capsule {

EFI_STATUS DeliverToFirmwareManagement(EFI_BOOT_SERVICES* bs, std::span<const uint8_t> capsule, std::string* why,
                                       bool* handedOver) {
  if (handedOver != nullptr) *handedOver = false;
  auto note = [why](std::string text) {
    if (why != nullptr) *why = std::move(text);
  };
  Header header;
  if (std::string bad = CheckHeader(capsule, &header, true); !bad.empty()) {
    note("capsule refused: " + bad);
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID fmpGuid = EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &fmpGuid, nullptr, &count, &handles))) {
    note("no firmware management protocol");
    return EFI_UNSUPPORTED;
  }
  std::vector<EFI_HANDLE> list(handles, handles + count);
  // The handles were copied to list first, because the buffer belongs to the caller and must go
  // back to pool.
  bs->FreePool(handles);
  for (EFI_HANDLE h : list) {
    void* iface = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(h, &fmpGuid, &iface)) || iface == nullptr) continue;
    auto* fmp = static_cast<EFI_FIRMWARE_MANAGEMENT_PROTOCOL*>(iface);
    UINTN infoSize = 0;
    UINT32 descriptorVersion = 0, packageVersion = 0;
    UINT8 descriptorCount = 0;
    UINTN descriptorSize = 0;
    CHAR16* packageName = nullptr;
    // A null buffer of size 0 asks for the needed size; an answer other than too small, an empty
    // one or one above 1 MiB skips this handle.
    if (fmp->GetImageInfo(fmp, &infoSize, nullptr, &descriptorVersion, &descriptorCount, &descriptorSize, &packageVersion,
                          &packageName) != EFI_BUFFER_TOO_SMALL ||
        infoSize == 0 || infoSize > 0x100000) {
      continue;
    }
    std::vector<uint8_t> info(infoSize);
    if (EFI_ERROR(fmp->GetImageInfo(fmp, &infoSize, reinterpret_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR*>(info.data()),
                                    &descriptorVersion, &descriptorCount, &descriptorSize, &packageVersion,
                                    &packageName))) {
      continue;
    }
    if (packageName != nullptr) bs->FreePool(packageName);
    // Descriptors of this size or larger; the fields read are in every version.
    const size_t step = descriptorSize;
    if (step < offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageId) || step > info.size()) continue;
    // step, not sizeof d, separates entries: with step 112, entry 2 starts at 224, and an entry
    // reaching past the buffer is not read.
    for (size_t i = 0; i < descriptorCount && (i + 1) * step <= info.size(); ++i) {
      EFI_FIRMWARE_IMAGE_DESCRIPTOR d{};
      // Bytes missing from a shorter descriptor stay zero in d.
      std::memcpy(&d, info.data() + i * step, std::min(step, sizeof d));
      if (std::memcmp(&d.ImageTypeId, &header.guid, sizeof d.ImageTypeId) != 0) continue;
      // The image goes over in pool, where firmware can reach it.
      void* copy = nullptr;
      if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, header.imageSize, &copy)) || copy == nullptr) {
        note("no pool for the capsule");
        return EFI_OUT_OF_RESOURCES;
      }
      std::memcpy(copy, capsule.data(), header.imageSize);
      CHAR16* abort = nullptr;
      const EFI_STATUS s = fmp->SetImage(fmp, d.ImageIndex, copy, header.imageSize, nullptr, nullptr, &abort);
      // Set even when SetImage failed, since the firmware has been given the capsule by then.
      if (handedOver != nullptr) *handedOver = true;
      if (abort != nullptr) bs->FreePool(abort);
      bs->FreePool(copy);
      note(EFI_ERROR(s) ? "the firmware management protocol refused the capsule" : "delivered");
      return s;
    }
  }
  note("no firmware management protocol takes this capsule's GUID");
  return EFI_UNSUPPORTED;
}

}  // namespace cores::capsule
