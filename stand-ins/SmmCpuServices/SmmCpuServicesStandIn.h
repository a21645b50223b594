// The processor's SMM services, as a C++ SMM driver for the simulated board
// ("SmmCpuServicesSmm"):
//
//   SMM_CPU_SYNC_PROTOCOL    arrival check, sync mode, the number of held
//                            processors and the processor running the caller
//                            (the SMM core's executing processor)
//   CPU_CSR_ACCESS_PROTOCOL  uncore CSRs of each socket (the board's
//                            packages), uncore PCI registers on the socket's
//                            uncore bus (MSR 0x300 bits 15:8) and the
//                            power-control unit's mailbox
//
// RegisterSmmCpuServices makes the name known to a loader; a boot plan lists
// it as an SMM driver:
//
//   standin::RegisterSmmCpuServices(loader);
//   plan.drivers = {{standin::kSmmCpuServicesSmm, cores::DriverKind::Smm}, ...};
#pragma once

#include <Uefi.h>

#include <cstdint>

namespace cores {
class ImageLoader;
class SmmCore;
}  // namespace cores

namespace standin {

inline constexpr const char* kSmmCpuServicesSmm = "SmmCpuServicesSmm";

// CSR addresses in the protocol: bits 27:20 box type, 19:15 device, 14:12
// function, 11:0 register of the uncore function that holds the CSR.
constexpr uint32_t CsrDevice(uint32_t offset) { return (offset >> 15) & 0x1F; }
constexpr uint32_t CsrFunction(uint32_t offset) { return (offset >> 12) & 7; }
constexpr uint32_t CsrRegister(uint32_t offset) { return offset & 0xFFF; }

// Installs both protocols in the SMM database of `smm`.
EFI_STATUS InstallSmmCpuServices(cores::SmmCore& smm);

void RegisterSmmCpuServices(cores::ImageLoader& loader);

}  // namespace standin
