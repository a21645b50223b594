// The memory initialisation of the board's silicon code, a component outside
// the system, as far as the firmware relies on it. When the platform offers
// PLATFORM_MEMORY_SIZE_PPI it asks for the memory PEI needs and the
// memory-range choice (PLATFORM_MEMORY_RANGE_PPI, when offered), describes
// the memory map in resource HOBs, reserves SMRAM (the SMRAM reserve HOB,
// cacheable unless the choice says otherwise) and installs PEI memory at the
// top of the highest free range below SMRAM. Without the size PPI it does so
// with its default size once dispatch stalls. A boot with capsules waiting
// (EFI_PEI_CAPSULE_PPI) runs in flash-update mode, and once memory is there
// the capsules are gathered into PEI pages and described in capsule HOBs.
// Once PEI memory is installed it leaves
//  - the memory-initialisation data HOB (gMemoryInitDataHobGuid) describing
//    the configured DIMMs at the offsets of the variant;
//  - the training-data HOB (gMemoryNvDataHobGuid): the flash record at
//    0xFFD4F000 is reused, in place, when its size is sane and its CRC holds;
//    otherwise fresh training data in PEI memory;
//  - the IIO configuration HOB (gIioUdsHobGuid) with one stack record per
//    socket of the board's topology (bus range and uncore bus), or the
//    configured stacks;
// and offers the SEC platform information PPI (one BIST record per thread).
// Beside the SMRAM reserve it leaves, on every boot, the ACPI-variable HOB
// (gEfiAcpiVariableGuid): an SMRAM descriptor of the first SMRAM page, kept
// from the SMM allocator, where the SMM CPU code keeps its S3 resume state.
//
// PchSiliconInitStandIn offers PCH_SILICON_INIT_PPI (its steps recorded in
// call order) and the DMI TC/VC map PPI, which firmware changes in place.
// Its post-memory step performs the HSIO-version handshake through the
// callbacks of the platform's PCH_PLATFORM_POLICY_PPI and, in the first
// `resetRequests` boots, asks for a reset with the reset-request signal.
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
  std::vector<IioStack> iio;    // empty: one stack per socket of the board
  size_t trainingBytes = 8192;  // fresh training data
  // The memory map in resource HOBs (empty: RAM as system memory, SMRAM
  // reserved).
  std::vector<cores::MemoryResource> memoryMap;
  // PEI memory when no memory-size PPI came before dispatch stalled.
  uint64_t peiMemoryWithoutSizePpi = 0x1000000;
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

  // Per boot: where PEI memory went and why, whether the flash record was
  // reused (and why not), the capsules gathered.
  struct Run {
    std::string sizeFrom;          // "memory-size PPI" or "default"
    uint64_t peiMemoryBase = 0;
    uint64_t peiMemorySize = 0;
    bool rangeChoice = false;      // the memory-range PPI answered
    uint32_t masks[4] = {};
    bool keptRam = false;          // an S3 resume: RAM holds the sleeping system
    std::string problem;           // memory not installed by this stand-in, and why
    bool reusedRecord = false;
    std::string freshBecause;
    uint64_t nvDataAddress = 0;
    uint32_t nvDataSize = 0;
    size_t capsuleHobs = 0;
    uint64_t smmS3State = 0;       // CpuStart of the ACPI-variable HOB (0: none built)
    std::string smmS3Problem;      // why none was built
  };
  // SMRAM kept for the SMM S3 resume state.
  static constexpr uint64_t kSmmS3StateArea = 0x1000;
  const std::vector<Run>& Runs() const { return runs_; }

  void SizeOffered(void* sizePpi);
  void CapsuleOffered(void* capsulePpi);
  void AfterMemory();
  EFI_STATUS PlatformInformation(UINT64* size, void* record) const;

 private:
  void InstallMemory(uint64_t size, const char* from);
  void GatherCapsules();
  void ReserveSmmS3State(bool cacheable);

  MemoryInitConfig config_;
  cores::BootContext* ctx_ = nullptr;
  std::vector<Run> runs_;
  bool installed_ = false;
};

struct PchSiliconConfig {
  // Boots, from the first of a run, whose post-memory step asks for a reset
  // (settings that take effect only after one).
  unsigned resetRequests = 0;
};

// The HSIO-version handshake of the last post-memory step.
struct HsioHandshake {
  bool policy = false;                  // the PCH policy PPI was there
  std::string problem;                  // why no handshake was made
  EFI_STATUS version = EFI_NOT_STARTED; // MphyGetHsioVersion's answer
  UINT32 elapsedUs = 0;
  UINT32 value = 0;                     // MphyReadHsioVersion's value
  bool ended = false;                   // MphyEndHsioHandshake called
};

class PchSiliconInitStandIn : public cores::BootComponent {
 public:
  explicit PchSiliconInitStandIn(PchSiliconConfig config = {}) : config_(config) {}
  void StartPei(cores::BootContext& ctx) override;
  void EndBoot() override;
  // The steps called in this boot, in order ("DmiPreInit", "DmiTcVcProg",
  // "DmiTcVcCommit", "PostMemoryInit").
  const std::vector<std::string>& Calls() const { return calls_; }
  // The map as firmware left it.
  const PCH_DMI_TC_VC_MAP& Map() const { return map_; }

  const HsioHandshake& Hsio() const { return hsio_; }
  unsigned ResetsRequested() const { return resetsRequested_; }

  EFI_STATUS Step(const char* name);

 private:
  void PostMemory();

  PchSiliconConfig config_;
  cores::BootContext* ctx_ = nullptr;
  HsioHandshake hsio_;
  unsigned resetsRequested_ = 0;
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
