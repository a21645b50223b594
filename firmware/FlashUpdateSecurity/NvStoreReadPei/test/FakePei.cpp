/*
 * Backs four PEI services with ordinary vectors, so that code calling through a services table
 * runs in a host process. The services are free functions with no context of their own and reach
 * the instance through gActive, which the constructor sets before it hands the table out. HOBs
 * made by CreateHob and by AddGuidHob both go through Append, which keeps an end HOB behind the
 * last one.
 */
#include "FakePei.h"

#include <Library/HobLib.h>

#include <cstring>
#include <stdexcept>

EFI_STATUS EFIAPI PeiHobLibConstructor (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);

namespace nvfake {
namespace {

FakePei* gActive = nullptr;
constexpr size_t kHobCapacity = 1 << 20;

EFI_STATUS EFIAPI InstallPpi(const EFI_PEI_SERVICES**, const EFI_PEI_PPI_DESCRIPTOR* list) {
  for (const auto* d = list;; ++d) {
    // Only the pointer is kept, so the descriptors must outlive their entry. The one carrying the
    // terminate flag is recorded too.
    gActive->ppis.push_back(d);
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) return EFI_SUCCESS;
  }
}

EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES**, const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** desc,
                            VOID** ppi) {
  for (const auto* d : gActive->ppis) {
    // The count drops only on a GUID match: instance 1 passes over the first match and takes the
    // second.
    if (std::memcmp(d->Guid, guid, sizeof *guid) != 0 || instance-- != 0) continue;
    if (desc != nullptr) *desc = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(d);
    *ppi = d->Ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES**, VOID** list) {
  *list = gActive->hobs.data();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES**, UINT16 type, UINT16 length, VOID** hob);

}  // namespace

FakePei::FakePei(uint64_t volumeBase, uint64_t volumeSize) : bridge_(volumeBase, volumeSize) {
  // A throw here skips the destructor, so the first instance stays active.
  if (gActive != nullptr) throw std::logic_error("one FakePei at a time");
  gActive = this;
  table_.InstallPpi = InstallPpi;
  table_.LocatePpi = LocatePpi;
  table_.GetHobList = GetHobList;
  table_.CreateHob = nvfake::CreateHob;
  hobs.reserve(kHobCapacity);
  Reset();
  std::memset(Volume(), 0xFF, volumeSize);
  PeiHobLibConstructor(nullptr, Services());
}

FakePei::~FakePei() {
  PeiHobLibConstructor(nullptr, nullptr);
  gActive = nullptr;
}

void FakePei::Reset() {
  ppis.clear();
  hobs.assign(8, 0);
  end_ = 0;
  const UINT16 type = EFI_HOB_TYPE_END_OF_HOB_LIST, length = 8;
  std::memcpy(&hobs[0], &type, 2);
  std::memcpy(&hobs[2], &length, 2);
}

void* FakePei::Append(uint16_t type, uint16_t length) {
  const size_t at = end_;
  // The extra 8 bytes are for the end HOB. Staying within the reserved capacity keeps resize from
  // reallocating.
  if (at + length + 8 > kHobCapacity) return nullptr;
  hobs.resize(at + length + 8, 0);
  // Also clears the old end HOB, which the new HOB overwrites.
  std::memset(&hobs[at], 0, length + 8u);
  std::memcpy(&hobs[at], &type, 2);
  std::memcpy(&hobs[at + 2], &length, 2);
  end_ = at + length;
  const UINT16 endType = EFI_HOB_TYPE_END_OF_HOB_LIST, endLength = 8;
  std::memcpy(&hobs[end_], &endType, 2);
  std::memcpy(&hobs[end_ + 2], &endLength, 2);
  return &hobs[at];
}

void FakePei::AddGuidHob(const EFI_GUID& name, const uint8_t* data, size_t size) {
  // HOBs are 8-byte multiples: the data is padded with zeros.
  const size_t length = (sizeof(EFI_HOB_GUID_TYPE) + size + 7) & ~static_cast<size_t>(7);
  // The largest multiple of 8 that fits the 16-bit length; longer data adds no HOB. Five data
  // bytes give 24 + 5, rounded up to 32.
  if (length > 0xFFF8) return;
  auto* hob = static_cast<uint8_t*>(Append(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(length)));
  if (hob == nullptr) return;
  std::memcpy(hob + sizeof(EFI_HOB_GENERIC_HEADER), &name, sizeof name);
  if (size != 0) std::memcpy(hob + sizeof(EFI_HOB_GUID_TYPE), data, size);
}

namespace {
EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES**, UINT16 type, UINT16 length, VOID** hob) {
  if (gActive->failCreateHob) return EFI_OUT_OF_RESOURCES;
  *hob = gActive->Append(type, length);
  return *hob == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
}  // namespace

}  // namespace nvfake
