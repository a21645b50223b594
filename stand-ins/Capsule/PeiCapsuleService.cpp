/*
 * Gathers the capsules that a block list describes out of RAM at the start of a boot, keeps copies
 * in found_, and serves them through a PPI whose plain functions forward to the service in
 * gActive. StartBoot has to run before StartPei and before the boot uses RAM; StartPei sets ctx_
 * and gActive, and EndBoot clears them. In between, Coalesce packs the copies into the caller's
 * memory, and CreateState walks such a packed area and builds a HOB for each capsule it finds.
 */
#include "PeiCapsuleService.h"

#include <Ppi/Capsule.h>

#include <cstring>

#include "cores/Capsule.h"
#include "cores/PeiCore.h"

namespace standin {
namespace {

PeiCapsuleService* gActive = nullptr;

EFI_STATUS EFIAPI PpiCoalesce(EFI_PEI_SERVICES**, void** base, UINTN* size) {
  return gActive != nullptr ? gActive->Coalesce(base, size) : EFI_NOT_READY;
}
EFI_STATUS EFIAPI PpiCheck(EFI_PEI_SERVICES**) { return gActive != nullptr ? gActive->CheckCapsuleUpdate() : EFI_NOT_READY; }
EFI_STATUS EFIAPI PpiCreateState(EFI_PEI_SERVICES**, void* base, UINTN size) {
  return gActive != nullptr ? gActive->CreateState(base, size) : EFI_NOT_READY;
}

EFI_PEI_CAPSULE_PPI gPpi = {PpiCoalesce, PpiCheck, PpiCreateState};
EFI_GUID gPpiGuid = EFI_PEI_CAPSULE_PPI_GUID;
EFI_PEI_PPI_DESCRIPTOR gPpiList = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPpiGuid, &gPpi};

// Rounds up to a multiple of 8: 29 gives 36 & ~7 = 32, and 32 stays 32. Coalesce and CreateState
// must step by the same rule, or the walk would miss the second header.
size_t Aligned(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

void PeiCapsuleService::StartBoot(cores::BootContext& ctx) {
  found_.clear();
  hobs_ = 0;
  UINT64 list = 0;
  UINTN size = sizeof list;
  UINT32 attributes = 0;
  const EFI_STATUS s = ctx.runner.VariableService().GetVariable(
      reinterpret_cast<const CHAR16*>(cores::capsule::kBlockListVariable), &cores::capsule::kBlockListVariableGuid,
      &attributes, &size, &list);
  // A variable of another size or a zero list address falls to the else branch; only EFI_NOT_FOUND
  // passes without a recorded problem.
  if (s == EFI_SUCCESS && size == sizeof list && list != 0) {
    // The capsules are read while nothing of this boot has used the RAM yet.
    board::MemoryMap& memory = ctx.board.memory();
    cores::capsule::Limits limits;
    limits.maxTotal = 64ull << 20;
    auto gathered = cores::capsule::Coalesce(
        [&memory](uint64_t address, void* out, size_t length) {
          // Refusing a range here makes the gathering fail, so neither SMRAM content nor an
          // address without RAM behind it gets into a capsule.
          if (!memory.IsRam(address, length) || memory.OverlapsSmram(address, length)) return false;
          std::memcpy(out, memory.PhysicalToPointer(address, length), length);
          return true;
        },
        list, limits);
    if (gathered.error.empty()) {
      found_ = std::move(gathered.capsules);
    } else {
      problems_.push_back("capsule block list: " + gathered.error + ": no capsule update");
    }
  } else if (s != EFI_NOT_FOUND) {
    problems_.push_back("capsule block list variable unreadable or malformed: no capsule update");
  }
}

void PeiCapsuleService::StartPei(cores::BootContext& ctx) {
  ctx_ = &ctx;
  gActive = this;
  ctx.pei->InstallPpi(&gPpiList);
}

void PeiCapsuleService::EndBoot() {
  if (gActive == this) gActive = nullptr;
  ctx_ = nullptr;
}

EFI_STATUS PeiCapsuleService::CheckCapsuleUpdate() const { return found_.empty() ? EFI_NOT_FOUND : EFI_SUCCESS; }

EFI_STATUS PeiCapsuleService::Coalesce(void** memoryBase, UINTN* memSize) {
  if (memoryBase == nullptr || memSize == nullptr || *memoryBase == nullptr || ctx_ == nullptr) return EFI_INVALID_PARAMETER;
  if (found_.empty()) return EFI_NOT_FOUND;
  size_t need = 0;
  // Sizes of 100 and 60 bytes need 104 + 64 = 168.
  for (const auto& c : found_) need += Aligned(c.size());
  if (*memSize < need) {
    *memSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  board::MemoryMap& memory = ctx_->board.memory();
  uint64_t at = 0;
  try {
    // A BoardStop thrown for the pointer becomes a status here instead of leaving through the PPI
    // call.
    at = memory.PointerToPhysical(*memoryBase);
  } catch (const board::BoardStop&) {
    return EFI_INVALID_PARAMETER;
  }
  if (!memory.IsRam(at, need)) return EFI_INVALID_PARAMETER;
  auto* out = static_cast<uint8_t*>(*memoryBase);
  size_t offset = 0;
  for (const auto& c : found_) {
    std::memcpy(out + offset, c.data(), c.size());
    std::memset(out + offset + c.size(), 0, Aligned(c.size()) - c.size());
    offset += Aligned(c.size());
  }
  *memSize = need;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCapsuleService::CreateState(void* base, UINTN size) {
  if (base == nullptr || size == 0 || ctx_ == nullptr) return EFI_INVALID_PARAMETER;
  board::MemoryMap& memory = ctx_->board.memory();
  uint64_t at = 0;
  try {
    at = memory.PointerToPhysical(base);
  } catch (const board::BoardStop&) {
    return EFI_INVALID_PARAMETER;
  }
  if (!memory.IsRam(at, size)) return EFI_INVALID_PARAMETER;
  const auto* bytes = static_cast<const uint8_t*>(base);
  // Check every capsule first: HOBs only for a sound area.
  std::vector<std::pair<uint64_t, uint64_t>> capsules;
  size_t offset = 0;
  while (offset + sizeof(EFI_CAPSULE_HEADER) <= size) {
    cores::capsule::Header h;
    // An empty string means that the header passed. A bad first header fails the whole area, while
    // a later one only ends the walk, since the area may be larger than its capsules.
    if (!cores::capsule::CheckHeader({bytes + offset, size - offset}, &h, true).empty()) {
      if (capsules.empty()) return EFI_VOLUME_CORRUPTED;
      break;  // the rest of the area is padding
    }
    capsules.push_back({at + offset, h.imageSize});
    offset += Aligned(h.imageSize);
  }
  // Still empty here only when the area is shorter than one capsule header.
  if (capsules.empty()) return EFI_VOLUME_CORRUPTED;
  for (const auto& [address, length] : capsules) {
    auto* hob = static_cast<EFI_HOB_UEFI_CAPSULE*>(ctx_->pei->CreateHob(EFI_HOB_TYPE_UEFI_CAPSULE, sizeof(EFI_HOB_UEFI_CAPSULE)));
    if (hob == nullptr) return EFI_OUT_OF_RESOURCES;
    // The HOB refers to the capsule where it lies in the caller's area; nothing is copied.
    hob->BaseAddress = address;
    hob->Length = length;
    ++hobs_;
  }
  return EFI_SUCCESS;
}

}  // namespace standin
