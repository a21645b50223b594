// A producer of the variable-store HOB from outside the system: at the start
// of PEI it hands PEI a "$VSS" store (bytes its owner built, whole or broken)
// in a gEfiAuthenticatedVariableGuid HOB, the copy PEI's variable reader
// searches before the store in the flash.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cores/BootRunner.h"
#include "cores/PeiCore.h"

namespace varsvc {

// Builds the HOB with `store` as its data on this PEI core; false when the
// core has no room for it.
bool HandStoreToPei(cores::PeiCore& pei, std::span<const uint8_t> store);

class VariableStoreHobProducer : public cores::BootComponent {
 public:
  explicit VariableStoreHobProducer(std::vector<uint8_t> store = {}) : store_(std::move(store)) {}

  // The store handed at the next boots; an empty one hands no HOB.
  void SetStore(std::vector<uint8_t> store) { store_ = std::move(store); }
  const std::vector<uint8_t>& store() const { return store_; }

  void StartPei(cores::BootContext& ctx) override;

 private:
  std::vector<uint8_t> store_;
};

}  // namespace varsvc
