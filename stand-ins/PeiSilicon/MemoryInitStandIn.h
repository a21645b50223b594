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
#pragma once

#include <Uefi.h>

#include <string>
#include <vector>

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

}  // namespace standin
