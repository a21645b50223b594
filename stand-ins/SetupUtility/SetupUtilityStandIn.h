// The setup utility on the simulated board, as the BIOS modules meet it:
//   - PEI: a copy of "Setup" in a gSetupDataHobGuid HOB (the variant's
//     defaults while "Setup" does not exist), built before the first PEIM,
//     so that the load-default request of PEI can mark byte 0xF09 in it;
//   - DXE: "Setup" created with the variant's defaults (attributes 7) when
//     it is absent or of another size, the defaults written again when the
//     HOB copy's load-default flag is set, and SETUP_UTILITY_PROTOCOL with
//     SetupData pointing at a live copy of the record.
//
//   standin::SetupUtility setup;          // after the variable service
//   runner.AddComponent(&setup);
#pragma once

#include <Uefi.h>
#include <Guid/SetupVariable.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cores/BootRunner.h"

namespace standin {

// The variant's default record (4248 or 4176 bytes).
std::vector<uint8_t> SetupDefaults(int variant);

class SetupUtility : public cores::BootComponent {
 public:
  void StartPei(cores::BootContext& ctx) override;
  void StartDxe(cores::BootContext& ctx) override;
  void EndBoot() override;

  // What the last boot did.
  bool created() const { return created_; }
  bool defaultsLoaded() const { return defaultsLoaded_; }
  unsigned launches() const { return launches_; }
  const std::vector<std::string>& faults() const { return faults_; }

 private:
  friend struct SetupUtilityThunks;
  bool created_ = false;
  bool defaultsLoaded_ = false;
  unsigned launches_ = 0;
  std::vector<std::string> faults_;
};

}  // namespace standin
