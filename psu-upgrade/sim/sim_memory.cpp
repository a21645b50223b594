/*
 * Creates one file laid out like physical memory and maps two windows of it, the PCIe
 * configuration space and the FPGA registers. The mappings are shared, so another process that
 * maps the same file sees each write, and the reverse.
 */
#include "sim_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

SimMemory::SimMemory(std::string path, uint32_t fpga_base) : path_(std::move(path)), fpga_base_(fpga_base)
{
  int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot create memory file " + path_);
  }
  // The sums are 64-bit because a window near the top of the 32-bit range could wrap. With the
  // base 0xFB800000 the file ends at 0xFB820000, past the ECAM end at 0xF0000000.
  uint64_t end = static_cast<uint64_t>(kEcamBase) + kEcamSize;
  uint64_t fpga_end = static_cast<uint64_t>(fpga_base) + kFpgaWindow;
  if (fpga_end > end) {
    end = fpga_end;
  }
  if (ftruncate(fd, static_cast<off_t>(end)) != 0) {
    close(fd);
    throw std::runtime_error("cannot size memory file " + path_);
  }
  void *ecam = mmap(nullptr, kEcamSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kEcamBase);
  // mmap needs a page-aligned file offset, so fpga_base has to be a multiple of the page size.
  void *fpga = mmap(nullptr, kFpgaWindow, PROT_READ | PROT_WRITE, MAP_SHARED, fd, fpga_base);
  close(fd);
  if (ecam == MAP_FAILED || fpga == MAP_FAILED) {
    throw std::runtime_error("cannot map memory file " + path_);
  }
  ecam_ = static_cast<volatile uint8_t *>(ecam);
  fpga_ = static_cast<volatile uint8_t *>(fpga);
}

SimMemory::~SimMemory()
{
  munmap(const_cast<uint8_t *>(ecam_), kEcamSize);
  munmap(const_cast<uint8_t *>(fpga_), kFpgaWindow);
}

uint32_t SimMemory::fpga_read(uint32_t offset) const
{
  return *reinterpret_cast<volatile const uint32_t *>(fpga_ + offset);
}

void SimMemory::fpga_write(uint32_t offset, uint32_t value)
{
  *reinterpret_cast<volatile uint32_t *>(fpga_ + offset) = value;
}

void SimMemory::config_write32(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg, uint32_t value)
{
  // Each function has 4 KiB of registers. Bus 0x0B, device 0, function 0, register 0x10 gives
  // 0x00B00010. Nothing is range-checked here.
  uint32_t offset = (bus << 20) | (dev << 15) | (fn << 12) | reg;
  *reinterpret_cast<volatile uint32_t *>(ecam_ + offset) = value;
}

uint32_t SimMemory::config_read32(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg) const
{
  uint32_t offset = (bus << 20) | (dev << 15) | (fn << 12) | reg;
  return *reinterpret_cast<volatile const uint32_t *>(ecam_ + offset);
}

void SimMemory::add_device(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t bar0)
{
  config_write32(bus, dev, fn, 0x00, 0x00011D0Fu);  // vendor and device id
  config_write32(bus, dev, fn, 0x08, 0x11800001u);  // class: signal processing controller
  config_write32(bus, dev, fn, 0x10, bar0);
}
