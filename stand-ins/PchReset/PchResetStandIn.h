// The PCH reset protocol of the chipset code outside the system, as a C++
// DXE driver for the simulated board:
//
//   "PchResetDxe"   PCH_RESET_PROTOCOL in runtime memory; Reset(This, type):
//                   0 cold and 1 warm through port 0xCF9 (0x02 then 0x06,
//                   0x00 then 0x04), 2 shutdown: the sleep SMI is taken off
//                   and PM1_CNT gets SLP_TYP S5, then SLP_EN. Any other type
//                   is refused with EFI_INVALID_PARAMETER and nothing is
//                   written. It reaches the hardware only (no boot service),
//                   so the operating system may call it.
//
//   standin::RegisterPchReset(loader);
//   plan.drivers = {{standin::kPchResetDxe}, ...};
#pragma once

#include <Uefi.h>

namespace cores {
class ImageLoader;
}

namespace standin {

inline constexpr const char* kPchResetDxe = "PchResetDxe";

EFI_STATUS PchResetDxeEntry(void* image, void* systemTable);

void RegisterPchReset(cores::ImageLoader& loader);

}  // namespace standin
