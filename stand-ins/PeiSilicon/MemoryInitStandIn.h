// The memory initialisation of the board's silicon code, a component outside
// the system, as far as the firmware relies on it: once PEI memory is
// installed it leaves
//  - the memory-initialisation data HOB (gMemoryInitDataHobGuid) describing
//    the configured DIMMs at the offsets of the variant;
//  - the training-data HOB (gMemoryNvDataHobGuid): the flash record at
//    0xFFD4F000 is reused, in place, when its size is sane and its CRC holds;
//    otherwise fresh training data in PEI memory;
//  - the IIO configuration HOB (gIioUdsHobGuid) with the stack records of
//    the configured topology;
// and offers the SEC platform information PPI (one BIST record per thread).
//
// PchSiliconInitStandIn offers PCH_SILICON_INIT_PPI (its steps recorded in
// call order) and the DMI TC/VC map PPI, which firmware changes in place.
#pragma once

#include <Uefi.h>

#include <string>
#include <vector>

#include <Ppi/PchSiliconInit.h>

#include "cores/BootRunner.h"

namespace standin {

struct DimmSpec {
  int node = 0;
  int channel = 0;
  int dimm = 0;
  uint16_t sizeUnits = 128;     // 64 MB units (8 GB)
  uint8_t ranks = 2;
  uint8_t width = 0x0B;         // 64-bit data (code 3) with ECC
  uint16_t manufacturer = 0xCE00;
  uint32_t tckFs = 938000;      // DDR4-2133
  std::string part = "M393A1G40DB0-CPB";
  uint32_t serial = 0x12345678;
};

struct IioStack {
  uint8_t number;
  uint8_t busBase;
  uint8_t busLimit;
};

struct MemoryInitConfig {
  uint8_t vcEnable = 0;         // IIO data: DMI VC1/VCp, VCm enables
  uint8_t vcmEnable = 0;
  uint16_t speedMhz = 2133;
  uint16_t ddrType = 12;        // DDR4
  uint8_t dimmType = 0;         // registered
  uint8_t voltage = 3;          // 1.2 V
  std::vector<DimmSpec> dimms = {{0, 0, 0}, {0, 1, 0}};
  std::vector<IioStack> iio = {{0, 0x00, 0x7F}, {1, 0x80, 0xFF}};
  size_t trainingBytes = 8192;  // fresh training data
  std::vector<uint32_t> bist;   // one per thread (0 passed); empty: every thread of the board passed
};

// CRC-16 of the training-data record (polynomial 0x1021, initial 0, MSB
// first, no final XOR) over the last min(size, 4096) bytes of `data`.
uint16_t NvDataCrc(const uint8_t* data, size_t size);

class MemoryInitStandIn : public cores::BootComponent {
 public:
  explicit MemoryInitStandIn(MemoryInitConfig config = {}) : config_(std::move(config)) {}

  void StartPei(cores::BootContext& ctx) override;
  void EndBoot() override;

  // Per boot: whether the flash record was reused, and why not.
  struct Run {
    bool reusedRecord = false;
    std::string freshBecause;
    uint64_t nvDataAddress = 0;
    uint32_t nvDataSize = 0;
  };
  const std::vector<Run>& Runs() const { return runs_; }

  void AfterMemory();
  EFI_STATUS PlatformInformation(UINT64* size, void* record) const;

 private:
  MemoryInitConfig config_;
  cores::BootContext* ctx_ = nullptr;
  std::vector<Run> runs_;
};

class PchSiliconInitStandIn : public cores::BootComponent {
 public:
  void StartPei(cores::BootContext& ctx) override;
  void EndBoot() override;
  // The steps called in this boot, in order ("DmiPreInit", "DmiTcVcProg",
  // "DmiTcVcCommit", "PostMemoryInit").
  const std::vector<std::string>& Calls() const { return calls_; }
  // The map as firmware left it.
  const PCH_DMI_TC_VC_MAP& Map() const { return map_; }

  EFI_STATUS Step(const char* name);

 private:
  std::vector<std::string> calls_;
  PCH_DMI_TC_VC_MAP map_{};
};

// A recovery medium: offers one EFI_PEI_DEVICE_RECOVERY_MODULE_PPI serving
// the configured capsule file (none: it reports no capsule).
struct RecoveryDeviceConfig {
  std::vector<uint8_t> capsule;   // the file's bytes
  EFI_GUID type{};                // the medium (RECOVERY_ON_*_GUID)
};

class RecoveryDeviceStandIn : public cores::BootComponent {
 public:
  explicit RecoveryDeviceStandIn(RecoveryDeviceConfig config = {}) : config_(std::move(config)) {}
  RecoveryDeviceConfig& Config() { return config_; }
  void StartPei(cores::BootContext& ctx) override;
  void EndBoot() override;
  // Loads served in this run.
  unsigned Loads() const { return loads_; }

  EFI_STATUS Count(UINTN* count) const;
  EFI_STATUS Info(UINTN instance, UINTN* size, EFI_GUID* type) const;
  EFI_STATUS Load(UINTN instance, void* buffer);

 private:
  RecoveryDeviceConfig config_;
  cores::BootContext* ctx_ = nullptr;
  unsigned loads_ = 0;
};

}  // namespace standin
