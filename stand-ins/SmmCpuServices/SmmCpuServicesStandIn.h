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
// At SMM init it also fills the SMM S3 resume state ("SMMS3_64") at the
// CpuStart of the SMRAM descriptor the ACPI-variable HOB carries: the entry
// of its S3 work (code placed on the board in SMRAM), that code's stack, the
// control registers it runs with, the SMST. On an S3 resume the resume code
// writes where to come back (ReturnEntryPoint, its two contexts) and jumps
// to the entry; the S3 work done, the entry calls ReturnEntryPoint when it
// is code of a loaded image, and halts, saying why, when it is not.
//
// RegisterSmmCpuServices makes the name known to a loader; a boot plan lists
// it as an SMM driver:
//
//   standin::RegisterSmmCpuServices(loader);
//   plan.drivers = {{standin::kSmmCpuServicesSmm, cores::DriverKind::Smm}, ...};
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <string>
#include <vector>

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

// The control registers the SMM code runs with (long mode, paging, write
// protection; PAE and the SSE state bits).
inline constexpr uint64_t kSmmCr0 = 0x80010033;
inline constexpr uint64_t kSmmCr4 = 0x00000620;
inline constexpr uint64_t kSmmS3StackSize = 0x2000;

// What the SMM S3 resume state of this system holds and what its resume
// entry did.
struct SmmS3Resume {
  uint64_t context1 = 0;          // as the resume code handed them over
  uint64_t context2 = 0;
  bool smramOpen = false;         // SMRAM was open when the entry ran
  uint64_t returnEntryPoint = 0;  // where it went back (0: it halted)
};
struct SmmS3ResumeState {
  uint64_t address = 0;           // the state in SMRAM (0: none filled)
  std::string problem;            // why none was filled, or why a resume halted
  std::vector<SmmS3Resume> resumes;
};
const SmmS3ResumeState& SmmS3State();

// Fills the SMM S3 resume state at the CpuStart of the ACPI-variable HOB of
// `hobList` (nullptr or no HOB: nothing to fill). The descriptor must lie in
// SMRAM and hold the state.
EFI_STATUS InitSmmS3ResumeState(cores::SmmCore& smm, const void* hobList);

void RegisterSmmCpuServices(cores::ImageLoader& loader);

}  // namespace standin
