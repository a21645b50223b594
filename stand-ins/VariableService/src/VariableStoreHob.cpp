/*
 * Copies a variable store image into a GUID HOB during PEI, labelled with the authenticated
 * variable GUID.
 */
#include "VariableService/VariableStoreHob.h"

#include <Guid/VariableStoreFormat.h>

#include <cstring>

namespace varsvc {

// Returns false only if the HOB cannot be built; an empty store still gets a HOB, without data.
bool HandStoreToPei(cores::PeiCore& pei, std::span<const uint8_t> store) {
  static constexpr EFI_GUID kStoreHob = EFI_AUTHENTICATED_VARIABLE_GUID;
  auto* data = static_cast<uint8_t*>(pei.BuildGuidHob(kStoreHob, store.size()));
  if (data == nullptr) return false;
  if (!store.empty()) std::memcpy(data, store.data(), store.size());
  return true;
}

void VariableStoreHobProducer::StartPei(cores::BootContext& ctx) {
  if (store_.empty() || ctx.pei == nullptr) return;
  HandStoreToPei(*ctx.pei, store_);
}

}  // namespace varsvc
