// Stand-in for the PCI bus driver and the processor drivers around it
// (outside the system): enumerates the board's PCI tree from each socket's
// root bus, assigns bus numbers depth-first, sizes and places every BAR in
// the root bridge's windows (bridge windows follow their subtree), calls
// the platform's EFI_PCI_PLATFORM_PROTOCOL at every host-bridge phase and
// before each controller is prepared, and installs on one handle per
// function EFI_PCI_IO_PROTOCOL (configuration, memory and I/O through the
// BARs, DMA mapping, location, attributes, BAR attributes, option ROM) with
// its PciRoot(socket)/Pci(...)/... device path; then the enumeration
// complete protocol. Alongside: the framework CPU I/O protocol and
// EFI_CPU_ARCH_PROTOCOL (GetTimerValue: the running processor's time-stamp
// counter and its period in femtoseconds).
//
// The devices' registers behind their BARs answer where the board models
// them (reads elsewhere float to all-ones). The option ROM image is read
// through the ROM BAR.
#pragma once

#include <Uefi.h>
#include <Protocol/Cpu.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FrameworkCpuIo.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciPlatform.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace board {
class Board;
}

namespace standin {

struct PciBar {
  enum Kind : uint8_t { kNone, kMem32, kMem64, kIo } kind = kNone;
  bool prefetchable = false;
  uint64_t base = 0;
  uint64_t size = 0;
};

struct PciIoDevice {
  EFI_PCI_IO_PROTOCOL io{};  // first: the protocol pointer is the device
  board::Board* board = nullptr;
  EFI_BOOT_SERVICES* bs = nullptr;
  uint8_t socket = 0, bus = 0, dev = 0, fn = 0;
  bool bridge = false;
  PciBar bars[6];
  uint64_t rom_base = 0;
  uint64_t rom_size = 0;      // of the ROM BAR
  uint64_t attributes = 0;
  uint64_t supports = 0;
  std::vector<uint8_t> path;  // the device path, End included
  EFI_HANDLE handle = nullptr;
  VOID* rom_copy = nullptr;   // pool copy of the option ROM
};

// One platform call as the driver made it (tests read the order).
struct PciPlatformCall {
  bool controller;  // PlatformPrepController, else PlatformNotify
  uint32_t phase;
  uint32_t chipset_phase;
  uint64_t address;  // the controller's address (EFI_PCI_ADDRESS form)
};

class PciBusDriver {
 public:
  PciBusDriver(board::Board& board, EFI_BOOT_SERVICES* boot_services);
  ~PciBusDriver();
  PciBusDriver(const PciBusDriver&) = delete;
  PciBusDriver& operator=(const PciBusDriver&) = delete;

  // Runs the enumeration once; a second call answers EFI_ALREADY_STARTED.
  EFI_STATUS Enumerate();
  const std::vector<std::unique_ptr<PciIoDevice>>& devices() const { return devices_; }
  const PciIoDevice* Find(uint8_t bus, uint8_t dev, uint8_t fn) const;
  const std::vector<PciPlatformCall>& platform_calls() const { return calls_; }
  // What refused or went wrong, one line each.
  const std::vector<std::string>& problems() const { return problems_; }
  // The boot is over and its boot-services memory went with the cores:
  // forget the handles and pool blocks instead of giving them back.
  void BootEnded() { bs_ = nullptr; }

 private:
  struct Node;
  void ScanBus(unsigned socket, uint8_t bus, uint8_t& next_bus, const std::vector<uint8_t>& parent_path,
               std::vector<Node>& out);
  void SizeBars(PciIoDevice& d);
  void Place(std::vector<Node>& nodes, uint64_t& mem, uint32_t& io);
  void Notify(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE phase);
  void Prep(const PciIoDevice& d, EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE phase);
  EFI_STATUS Publish(PciIoDevice& d);
  EFI_STATUS ReadOptionRom(PciIoDevice& d);

  board::Board& board_;
  EFI_BOOT_SERVICES* bs_;
  EFI_PCI_PLATFORM_PROTOCOL* platform_ = nullptr;
  bool enumerated_ = false;
  std::vector<std::unique_ptr<PciIoDevice>> devices_;
  std::vector<PciPlatformCall> calls_;
  std::vector<std::string> problems_;
  EFI_HANDLE complete_handle_ = nullptr;
  EFI_HANDLE host_bridge_ = reinterpret_cast<EFI_HANDLE>(1);
};

// The framework CPU I/O and the CPU architectural protocols.
class CpuServices {
 public:
  explicit CpuServices(board::Board& board);
  EFI_STATUS Install(EFI_BOOT_SERVICES* boot_services);
  EFI_CPU_IO_PROTOCOL* cpu_io() { return &cpu_io_; }
  EFI_CPU_ARCH_PROTOCOL* cpu_arch() { return &cpu_arch_; }

 private:
  EFI_CPU_IO_PROTOCOL cpu_io_{};
  EFI_CPU_ARCH_PROTOCOL cpu_arch_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace standin
