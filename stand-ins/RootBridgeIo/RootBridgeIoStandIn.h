// Stand-in for the producers of EFI_CPU_IO2_PROTOCOL and
// EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL. The accesses are served by callbacks (a
// test's script, or the board model's I/O and PCI buses); every read is
// logged. Only reads are offered; writes and the other services answer
// EFI_UNSUPPORTED. One instance is live at a time.
#pragma once

#include <Uefi.h>
#include <Protocol/CpuIo2.h>
#include <Protocol/PciRootBridgeIo.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace standin {

struct RootBridgeAccess {
  enum Kind { kIo, kPci } kind;
  uint64_t address;   // port, or the EFI_PCI_ADDRESS form
  unsigned width;     // bytes of one access
  uint64_t count;
  bool operator==(const RootBridgeAccess&) const = default;
};

class RootBridgeIo {
 public:
  // One byte port; false answers EFI_DEVICE_ERROR.
  using IoReader = std::function<bool(uint16_t port, uint8_t* value)>;
  // One configuration dword at (bus, device, function, offset).
  using PciReader = std::function<bool(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset, uint32_t* value)>;

  RootBridgeIo(IoReader io, PciReader pci);
  ~RootBridgeIo();
  RootBridgeIo(const RootBridgeIo&) = delete;
  RootBridgeIo& operator=(const RootBridgeIo&) = delete;

  // Installs the CPU I/O and/or the root bridge protocol on new handles.
  EFI_STATUS Install(EFI_BOOT_SERVICES* boot_services, bool cpu_io = true, bool root_bridge = true);
  void Uninstall();

  std::vector<RootBridgeAccess> accesses;

 private:
  static EFI_STATUS EFIAPI IoRead(EFI_CPU_IO2_PROTOCOL* self, EFI_CPU_IO_PROTOCOL_WIDTH width, UINT64 address,
                                  UINTN count, VOID* buffer);
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width,
                                   UINT64 address, UINTN count, VOID* buffer);
  static RootBridgeIo* current_;

  IoReader io_;
  PciReader pci_;
  EFI_CPU_IO2_PROTOCOL cpu_io_{};
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL root_bridge_{};
  EFI_BOOT_SERVICES* bs_ = nullptr;
  EFI_HANDLE cpu_io_handle_ = nullptr;
  EFI_HANDLE root_bridge_handle_ = nullptr;
};

}  // namespace standin
