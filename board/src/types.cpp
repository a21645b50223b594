/*
 * Turns board values into text for messages: a number into hex and three enums into short names.
 * The name functions hand out string literals, so callers need not free or copy them. Their
 * switches have no default case, so a value outside the listed ones drops to the return behind the
 * switch.
 */
#include "board/types.h"

#include <cinttypes>
#include <cstdio>

#include "board/smi.h"

namespace board {

std::string Hex(uint64_t value) {
  char buffer[32];
  // PRIX64 matches uint64_t whatever its underlying type. The longest result is "0x", 16 digits
  // and the terminator, 19 bytes, so the buffer cannot truncate it. Digits are not padded: 255
  // gives 0xFF.
  std::snprintf(buffer, sizeof(buffer), "0x%" PRIX64, value);
  return buffer;
}

const char* ResetKindName(ResetKind kind) {
  switch (kind) {
    case ResetKind::kNone: return "none";
    case ResetKind::kWarm: return "warm";
    case ResetKind::kCold: return "cold";
    case ResetKind::kFull: return "full";
    case ResetKind::kGlobal: return "global";
    case ResetKind::kSleepS3: return "S3";
    case ResetKind::kSleepS4: return "S4";
    case ResetKind::kPowerOff: return "S5 power-off";
    case ResetKind::kWatchdog: return "TCO watchdog";
    case ResetKind::kPowerLoss: return "power loss";
  }
  return "unknown";
}

const char* SpaceName(Space space) {
  switch (space) {
    case Space::kIo: return "I/O";
    case Space::kMmio: return "MMIO";
    case Space::kPci: return "PCI";
    case Space::kMsr: return "MSR";
    case Space::kCmos: return "CMOS";
  }
  return "?";
}

const char* SmiSourceName(SmiSource source) {
  switch (source) {
    case SmiSource::kSoftware: return "software";
    case SmiSource::kSleep: return "sleep";
    case SmiSource::kTcoTimeout: return "TCO time-out";
    case SmiSource::kPowerButton: return "power button";
    case SmiSource::kInjected: return "injected";
    case SmiSource::kBiosWrite: return "BIOS write";
    case SmiSource::kDevice: return "device";
    case SmiSource::kIpi: return "SMI IPI";
    case SmiSource::kThermal: return "thermal";
  }
  return "?";
}

}  // namespace board
