// The file that stands in for /dev/mem: a sparse file holding the PCIe configuration
// window (ECAM at 0xE0000000) and the chassis FPGA's BAR, at the same offsets the tool
// maps.
#pragma once

#include <cstdint>
#include <string>

class SimMemory {
 public:
  static constexpr uint32_t kEcamBase = 0xE0000000u;
  static constexpr uint32_t kEcamSize = 0x10000000u;
  static constexpr uint32_t kFpgaWindow = 0x20000u;

  SimMemory(std::string path, uint32_t fpga_base);
  ~SimMemory();
  SimMemory(const SimMemory &) = delete;
  SimMemory &operator=(const SimMemory &) = delete;

  const std::string &path() const { return path_; }
  uint32_t fpga_base() const { return fpga_base_; }

  uint32_t fpga_read(uint32_t offset) const;
  void fpga_write(uint32_t offset, uint32_t value);

  void config_write32(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg, uint32_t value);
  uint32_t config_read32(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg) const;
  // Places a device with a 32-bit memory BAR0 in the configuration space.
  void add_device(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t bar0);

 private:
  std::string path_;
  uint32_t fpga_base_;
  volatile uint8_t *ecam_ = nullptr;
  volatile uint8_t *fpga_ = nullptr;
};
