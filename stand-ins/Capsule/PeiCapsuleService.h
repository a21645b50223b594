// The PEI capsule service of the board, a component outside the system:
// after a warm reset it finds the block list UpdateCapsule left (the
// "CapsuleBlockList" variable), gathers the capsules it describes from the
// RAM the reset kept, and offers them to PEI through EFI_PEI_CAPSULE_PPI
// (CheckCapsuleUpdate, Coalesce, CreateState: one capsule HOB per capsule;
// the caller owns the area it hands over). The memory initialisation
// decides the flash-update boot mode and gathers the capsules through it.
#pragma once

#include <Uefi.h>

#include <string>
#include <vector>

#include "cores/BootRunner.h"

namespace standin {

class PeiCapsuleService : public cores::BootComponent {
 public:
  void StartBoot(cores::BootContext& ctx) override;  // gathers what RAM kept
  void StartPei(cores::BootContext& ctx) override;
  void EndBoot() override;

  // Capsules found at the start of the last boot (whole, checked).
  const std::vector<std::vector<uint8_t>>& Found() const { return found_; }
  // Why a block list that was left was not used, per boot.
  const std::vector<std::string>& Problems() const { return problems_; }
  // Capsule HOBs built in the last boot.
  size_t HobsBuilt() const { return hobs_; }

  // The PPI's functions (firmware calls them through the PPI).
  EFI_STATUS Coalesce(void** memoryBase, UINTN* memSize);
  EFI_STATUS CheckCapsuleUpdate() const;
  EFI_STATUS CreateState(void* base, UINTN size);

 private:
  cores::BootContext* ctx_ = nullptr;
  std::vector<std::vector<uint8_t>> found_;
  std::vector<std::string> problems_;
  size_t hobs_ = 0;
};

}  // namespace standin
