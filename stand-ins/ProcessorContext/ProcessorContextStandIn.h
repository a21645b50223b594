// The processor initialisation code's configuration context (outside the
// system), as a C++ DXE driver for the simulated board
// ("ProcessorContextDxe"): one record per thread of the board (package,
// core, thread, APIC id, the CPUID basic leaves the thread answers), the
// P-state ratios from the platform information MSR (0xCE: the maximum
// non-turbo ratio in bits 15:8 down to the maximum efficiency ratio in bits
// 47:40, 16 at most) on the first thread of each package; its address goes
// to PCD_PROCESSOR_CONFIG_CONTEXT.
//
//   standin::RegisterProcessorContext(loader);
//   plan.drivers = {{standin::kProcessorContextDxe}, ...};
#pragma once

#include <Uefi.h>

#include <ProcessorConfigContext.h>

namespace board {
class Board;
}
namespace cores {
class ImageLoader;
}

namespace standin {

inline constexpr const char* kProcessorContextDxe = "ProcessorContextDxe";
inline constexpr unsigned kMaxPStates = 16;

// Builds the context of `board` in boot-services pool; nullptr when the pool
// runs out (nothing is left allocated then).
PROCESSOR_CONFIG_CONTEXT* BuildProcessorContext(board::Board& board, EFI_BOOT_SERVICES* bs);

void RegisterProcessorContext(cores::ImageLoader& loader);

}  // namespace standin
