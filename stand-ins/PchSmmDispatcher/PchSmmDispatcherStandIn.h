// The PCH's SMM dispatcher, as a C++ SMM driver for the simulated board
// ("PchSmmDispatcherSmm"). In SMM it produces the PCH SMI-source dispatch
// and its extended instance; in boot services the Framework software-SMI
// dispatch, the Framework USB-SMI dispatch and the Framework SMM control.
// Every SMI it looks at the chipset's status registers (TCO1/TCO2_STS,
// PM1_STS, SMI_STS, the legacy keyboard trap) and calls the handlers of the
// sources that are set, then clears those statuses.
//
//   standin::RegisterPchSmmDispatcher(loader);
//   plan.drivers = {{standin::kPchSmmDispatcherSmm, cores::DriverKind::Smm}, ...};
//
// The sleep-state, power-button, periodic, I/O-trap and GPI dispatchers are
// the SMM core's (their I/O traps and GPIs run on the board's registers).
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

inline constexpr const char* kPchSmmDispatcherSmm = "PchSmmDispatcherSmm";

// What the dispatcher did, for tests: "source <type>", "usb <type>", "sw <value>".
const std::vector<std::string>& PchDispatchLog();
// Values registered now through the Framework software-SMI dispatch.
std::vector<UINTN> FrameworkSwValues();

// Installs the protocols (boot services through `bootServices`, SMM through
// `smm`) and the dispatcher's root SMI handler.
EFI_STATUS InstallPchSmmDispatcher(cores::SmmCore& smm, EFI_BOOT_SERVICES* bootServices);

void RegisterPchSmmDispatcher(cores::ImageLoader& loader);

}  // namespace standin
