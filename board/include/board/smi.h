// System management interrupts as the board raises them. The SMM core
// registers one sink with Board::SetSmiSink; the board calls it
// synchronously for every SMI, with the register record when the SMI was
// raised through the bridge's SmiWithRegisters (the sink reads and writes
// the save state through it).
#pragma once

#include <Host/HostBridge.h>

#include <cstdint>
#include <functional>

namespace board {

enum class SmiSource : uint8_t {
  kSoftware,     // write to the APM control port 0xB2
  kSleep,        // SLP_EN with SMI_ON_SLP_EN set
  kTcoTimeout,   // first TCO time-out
  kPowerButton,  // power button while SCI_EN is clear
  kInjected,     // Board::InjectSmi from a test
  kBiosWrite,    // BIOS write-protect SMI (raised by the flash controller model)
  kDevice,       // any other device SMI; SmiEvent::detail tells which
  kIpi,          // an SMI interprocessor interrupt (detail: the ICR's low half)
  kThermal,      // a thermal event through an LVT entry routed to SMI (detail: the thread)
};

const char* SmiSourceName(SmiSource source);

struct SmiEvent {
  SmiSource source = SmiSource::kSoftware;
  uint8_t command = 0;    // value written to 0xB2 (software SMIs)
  uint8_t data = 0;       // APM status port 0xB3 at the time of the SMI
  uint16_t port = 0;      // port written (software SMIs)
  uint32_t sleep_type = 0;  // SLP_TYP (sleep SMIs)
  uint32_t detail = 0;      // source-specific (device SMIs)
  // A trapped I/O cycle (I/O trap and keyboard trap SMIs): width, direction
  // and the data of a write; `port` is the port.
  uint8_t io_width = 0;
  bool io_write = false;
  uint32_t io_data = 0;
  // The caller's registers for SMIs raised through SmiWithRegisters, else
  // nullptr. Changes made here are what the caller reads back.
  HOST_SMI_REGISTERS* registers = nullptr;
};

using SmiSink = std::function<void(SmiEvent& event)>;

// Bits of the PM block's SMI_EN (PMBASE + 0x30) and SMI_STS (PMBASE + 0x34).
constexpr uint32_t kSmiEnGlobal = 1u << 0;     // GBL_SMI_EN
constexpr uint32_t kSmiEnEos = 1u << 1;        // EOS
constexpr uint32_t kSmiEnSleep = 1u << 4;      // SMI_ON_SLP_EN
constexpr uint32_t kSmiEnApmc = 1u << 5;       // APMC_EN
constexpr uint32_t kSmiEnTco = 1u << 13;       // TCO_EN
constexpr uint32_t kSmiStsSleep = 1u << 4;     // SLP_SMI_STS
constexpr uint32_t kSmiStsApm = 1u << 5;       // APM_STS
constexpr uint32_t kSmiStsPm1 = 1u << 8;       // PM1_STS_REG
constexpr uint32_t kSmiStsTco = 1u << 13;      // TCO_STS

}  // namespace board
