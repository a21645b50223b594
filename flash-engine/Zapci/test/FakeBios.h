// A small scripted BIOS side of ZAPCI for the engine's unit tests.
//
// It sits on the engine fixture's host bridge: every software SMI the engine
// raises lands in Dispatch, which logs the registers in and out and answers
// from a handler per function (default: status EFh, not supported). A
// scripted failure sequence (FailNext) answers the next calls of a function
// with given statuses before the handler runs again. Memory (the legacy
// area E0000h-FFFFFh included) is the fixture's.
#pragma once

#include <Uefi.h>
#include <Host/HostBridge.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "EngineFixture.h"

namespace zapci_test {

struct SmiRecord {
  uint16_t Port;
  uint8_t Command;
  uint8_t Function;
  HOST_SMI_REGISTERS In;
  HOST_SMI_REGISTERS Out;
  // Addresses of the buffers handed in RSI/RDI/ECX (as seen by the BIOS).
  bool operator== (const SmiRecord &) const = default;
};

class FakeBios {
 public:
  using Handler = std::function<uint8_t (HOST_SMI_REGISTERS &Regs)>;

  explicit FakeBios (engine_test::EngineFixture &World);
  ~FakeBios ();

  // Answer of a function: the handler returns AL (other registers may be
  // changed through Regs). The handler runs after AL/AH were parsed.
  void On (uint8_t Function, Handler Answer) { Handlers[Function] = std::move (Answer); }
  // Plain status answer.
  void Status (uint8_t Function, uint8_t Al);
  // The next calls of Function answer these statuses (handler not run).
  void FailNext (uint8_t Function, std::vector<uint8_t> Statuses);

  // Calls seen, in order.
  std::vector<SmiRecord> Log;
  std::vector<SmiRecord> CallsOf (uint8_t Function) const;
  size_t CountOf (uint8_t Function) const { return CallsOf (Function).size (); }

  // Memory of the simulated machine as the BIOS sees it.
  uint8_t *Mem (uint64_t Address, uint64_t Length = 1);
  std::vector<uint8_t> Read (uint64_t Address, size_t Length);
  void Write (uint64_t Address, const void *Data, size_t Length);
  void Write (uint64_t Address, const std::string &Text) { Write (Address, Text.data (), Text.size ()); }

  engine_test::EngineFixture &World;

  // Largest buffer address handed to the BIOS (checks the 4 GiB limit).
  uint64_t HighestBufferEnd = 0;

  static FakeBios *Current;

 private:
  static VOID Smi (UINT16 Port, UINT8 Command, HOST_SMI_REGISTERS *Registers);

  std::map<uint8_t, Handler> Handlers;
  std::map<uint8_t, std::deque<uint8_t>> Failures;
};

// Register helpers.
inline uint8_t Al (const HOST_SMI_REGISTERS &R) { return static_cast<uint8_t> (R.Rax); }
inline uint8_t Ah (const HOST_SMI_REGISTERS &R) { return static_cast<uint8_t> (R.Rax >> 8); }
inline uint8_t Cl (const HOST_SMI_REGISTERS &R) { return static_cast<uint8_t> (R.Rcx); }
inline uint8_t Ch (const HOST_SMI_REGISTERS &R) { return static_cast<uint8_t> (R.Rcx >> 8); }
inline void SetCl (HOST_SMI_REGISTERS &R, uint8_t V) { R.Rcx = (R.Rcx & ~0xFFULL) | V; }
inline void SetCh (HOST_SMI_REGISTERS &R, uint8_t V) { R.Rcx = (R.Rcx & ~0xFF00ULL) | (uint64_t (V) << 8); }
inline void SetAh (HOST_SMI_REGISTERS &R, uint8_t V) { R.Rax = (R.Rax & ~0xFF00ULL) | (uint64_t (V) << 8); }

}  // namespace zapci_test
