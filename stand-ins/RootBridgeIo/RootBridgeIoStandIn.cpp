// Stand-in for the CPU I/O and PCI root bridge I/O producers (see the header).
#include "RootBridgeIoStandIn.h"

#include <cstring>
#include <stdexcept>

namespace standin {

// The protocol functions are static and get no context argument, so they reach the object and its
// readers through this pointer. That is why only one instance can exist at a time.
RootBridgeIo* RootBridgeIo::current_ = nullptr;

RootBridgeIo::RootBridgeIo(IoReader io, PciReader pci) : io_(std::move(io)), pci_(std::move(pci)) {
  // Throwing before the assignment keeps current_ on the first object. The destructor does not run
  // for an object whose constructor threw, so it cannot clear the pointer either.
  if (current_ != nullptr) throw std::logic_error("one root bridge stand-in at a time");
  current_ = this;
  cpu_io_.Io.Read = &RootBridgeIo::IoRead;
  root_bridge_.Pci.Read = &RootBridgeIo::PciRead;
}

// Uninstall calls through the stored boot services table, so that table must still be valid here
// unless Uninstall has already run.
RootBridgeIo::~RootBridgeIo() {
  Uninstall();
  current_ = nullptr;
}

EFI_STATUS RootBridgeIo::Install(EFI_BOOT_SERVICES* boot_services, bool cpu_io, bool root_bridge) {
  if (boot_services == nullptr || bs_ != nullptr) return EFI_INVALID_PARAMETER;
  // Set before either install, so even after a failure a further Install is refused until
  // Uninstall has run. If the second install fails, the first protocol stays in place until then.
  bs_ = boot_services;
  EFI_STATUS status = EFI_SUCCESS;
  if (cpu_io) {
    status = bs_->InstallProtocolInterface(&cpu_io_handle_, &gEfiCpuIo2ProtocolGuid, EFI_NATIVE_INTERFACE, &cpu_io_);
  }
  if (!EFI_ERROR(status) && root_bridge) {
    status = bs_->InstallProtocolInterface(&root_bridge_handle_, &gEfiPciRootBridgeIoProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &root_bridge_);
  }
  return status;
}

void RootBridgeIo::Uninstall() {
  if (bs_ == nullptr) return;
  // A handle starts null and is filled by a successful install, so a null one means that protocol
  // was not installed.
  if (cpu_io_handle_ != nullptr) bs_->UninstallProtocolInterface(cpu_io_handle_, &gEfiCpuIo2ProtocolGuid, &cpu_io_);
  if (root_bridge_handle_ != nullptr) {
    bs_->UninstallProtocolInterface(root_bridge_handle_, &gEfiPciRootBridgeIoProtocolGuid, &root_bridge_);
  }
  cpu_io_handle_ = nullptr;
  root_bridge_handle_ = nullptr;
  bs_ = nullptr;
}

EFI_STATUS EFIAPI RootBridgeIo::IoRead(EFI_CPU_IO2_PROTOCOL* self, EFI_CPU_IO_PROTOCOL_WIDTH width, UINT64 address,
                                       UINTN count, VOID* buffer) {
  RootBridgeIo* s = current_;
  if (s == nullptr || self != &s->cpu_io_ || buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (width != EfiCpuIoWidthUint8) return EFI_UNSUPPORTED;  // what the engine asks for
  if (address + count > 0x10000) return EFI_INVALID_PARAMETER;
  // Logged before the reader runs: a read that fails in the reader is recorded, one refused above
  // is not. A call adds one entry whatever its count.
  s->accesses.push_back({RootBridgeAccess::kIo, address, 1, count});
  auto* out = static_cast<uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    // A failure part way leaves the bytes already read in the buffer.
    if (!s->io_ || !s->io_(static_cast<uint16_t>(address + i), &out[i])) return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RootBridgeIo::PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* self,
                                        EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH width, UINT64 address, UINTN count,
                                        VOID* buffer) {
  RootBridgeIo* s = current_;
  if (s == nullptr || self != &s->root_bridge_ || buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (width != EfiPciWidthUint32 || count != 1) return EFI_UNSUPPORTED;
  // Extended register numbers sit in the upper 32 bits of the address, so they are refused here.
  if ((address & 3) != 0 || address > 0xFFFFFFFFull) return EFI_INVALID_PARAMETER;
  s->accesses.push_back({RootBridgeAccess::kPci, address, 4, count});
  uint32_t value = 0;
  // The address splits into bus, device, function and register, one byte each: 0x00020310 is bus
  // 0, device 2, function 3, register 0x10.
  if (!s->pci_ || !s->pci_(static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                            static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), &value)) {
    return EFI_DEVICE_ERROR;
  }
  // Copied only after the reader succeeds, so a failed read leaves the caller's buffer as it was.
  std::memcpy(buffer, &value, sizeof(value));
  return EFI_SUCCESS;
}

}  // namespace standin
